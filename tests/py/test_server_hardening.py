"""The server against hostile and careless clients on loopback: idle and slow connections time out,
the accept loop backs off at the descriptor limit, request smuggling is refused, a shutdown ends
every stream with "[DONE]", and memory comes back after a burst of large prompts. Bounded in count
and time; deselect with `-m "not load"`."""

import json
import os
import random
import signal
import socket
import subprocess
import threading
import time

import httpx2 as httpx
import pytest

from openai_serving import USER, free_port, serve, sse_events
from serving import SANITIZED

pytestmark = pytest.mark.load


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def closed(conn, wait):
    """Whether the server closed `conn` within `wait` seconds (end of stream or reset)."""
    conn.settimeout(wait)
    try:
        while True:
            data = conn.recv(4096)
            if not data:
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


def health_seconds(base):
    """Seconds for GET /health on a fresh connection (a raw socket: no client set-up in the figure)."""
    host, port = base.removeprefix("http://").split(":")
    start = time.monotonic()
    with socket.create_connection((host, int(port)), timeout=10) as conn:
        conn.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        answer = b""
        while chunk := conn.recv(4096):
            answer += chunk
    assert answer.startswith(b"HTTP/1.1 200"), answer[:80]
    return time.monotonic() - start


@pytest.fixture(scope="module")
def plain(fixtures_dir):
    directory = fixtures_dir / "model_dirs" / "plain"
    if not directory.exists():
        pytest.skip("model directory fixtures not built")
    return directory


def test_idle_and_slow_connections_close_on_time(corvane_bin, plain, tmp_path):
    flags = ("--idle-timeout", "1", "--header-timeout", "1", "--body-timeout", "1")
    with serve(corvane_bin, tmp_path, {"plain": plain}, *flags) as s:
        silent = [socket.create_connection(("127.0.0.1", s.port)) for _ in range(100)]
        slow = []
        for _ in range(100):
            c = socket.create_connection(("127.0.0.1", s.port))
            c.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            slow.append(c)
        stalled = socket.create_connection(("127.0.0.1", s.port))
        stalled.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n{")
        # Headers that keep dribbling in still have to be complete within the header timeout.
        for _ in range(3):
            time.sleep(0.4)
            for c in slow[:10]:
                c.sendall(b"X-Slow: 1\r\n")
        health_seconds(s.base)  # answers 200 while they hold their connections
        # Each timeout closes its connection; the wait is only a bound for a server that never would.
        deadline = time.monotonic() + 60
        for c in silent + slow + [stalled]:
            assert closed(c, max(0.1, deadline - time.monotonic()))
            c.close()
        health_seconds(s.base)


def spawn_limited(corvane_bin, tmp_path, plain, nofile, *flags):
    port = free_port()
    log = tmp_path / f"serve-{port}.log"
    with open(log, "w") as out:
        proc = subprocess.Popen(
            ["prlimit", f"--nofile={nofile}:{nofile}", corvane_bin, "serve", "--model", str(plain),
             "--addr", f"127.0.0.1:{port}", *flags],
            stdout=out, stderr=subprocess.STDOUT, env={**os.environ, "NO_COLOR": "1"},
        )
    serves_health_after(proc, port, log, wait=60)
    return proc, port, log


def serves_health_after(proc, port, log, wait=20):
    """Waits for the server to answer GET /health; fails at once when it has died."""
    deadline = time.monotonic() + wait
    while True:
        assert proc.poll() is None, f"server died ({proc.returncode}): {log.read_text()[-2000:]}"
        try:
            if httpx.get(f"http://127.0.0.1:{port}/health", timeout=5, trust_env=False).status_code == 200:
                return
        except httpx.TransportError:
            pass
        assert time.monotonic() < deadline, "server did not answer /health"
        time.sleep(0.05)


def test_descriptor_limit_backs_off_and_logs_boundedly(corvane_bin, plain, tmp_path):
    # No connection cap: 300 idle connections run the process out of descriptors.
    proc, port, log = spawn_limited(corvane_bin, tmp_path, plain, 256, "--max-connections", "100000",
                                    "--idle-timeout", "4")
    try:
        conns = []
        for _ in range(300):
            c = socket.socket()
            c.settimeout(5)
            try:
                c.connect(("127.0.0.1", port))
            except OSError:
                c.close()
                break
            conns.append(c)
        start_cpu, start = cpu_seconds(proc.pid), time.monotonic()
        time.sleep(2.5)
        busy = (cpu_seconds(proc.pid) - start_cpu) / (time.monotonic() - start)
        assert busy < 0.5, f"accept loop spins: {busy:.0%} of a core"
        size = log.stat().st_size
        assert size < 100_000, f"log grew to {size} bytes"
        assert log.read_text().count("accept failed") <= 3
        # Once the idle connections time out, descriptors are free again.
        for c in conns:
            assert closed(c, 10)
            c.close()
        serves_health_after(proc, port, log)
    finally:
        proc.kill()
        proc.wait(timeout=10)


def test_connections_beyond_the_default_cap_get_503(corvane_bin, plain, tmp_path):
    # The default cap is half the descriptor limit: 128 here.
    proc, port, _ = spawn_limited(corvane_bin, tmp_path, plain, 256, "--idle-timeout", "30")
    try:
        conns = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(160)]
        time.sleep(1)
        refused = 0
        for c in conns:
            c.settimeout(0.01)
            try:
                if c.recv(4096).startswith(b"HTTP/1.1 503"):
                    refused += 1
            except socket.timeout:
                pass
        assert 20 <= refused <= 40, refused
        for c in conns:
            c.close()
    finally:
        proc.kill()
        proc.wait(timeout=10)


def test_refused_clients_that_send_at_the_refusal_deadline_leave_the_server_serving(corvane_bin, plain, tmp_path):
    # One idle connection holds the cap; every other client is refused and sends its request just
    # as the refusal's one-second deadline passes.
    proc, port, log = spawn_limited(corvane_bin, tmp_path, plain, 4096, "--max-connections", "1")
    try:
        holder = socket.create_connection(("127.0.0.1", port), timeout=5)
        time.sleep(0.2)
        end = time.monotonic() + 4
        refused = []

        def client(seed):
            rng = random.Random(seed)
            while time.monotonic() < end:
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
                        time.sleep(rng.uniform(0.9, 1.1))
                        c.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                        if c.recv(64).startswith(b"HTTP/1.1 503"):
                            refused.append(1)
                except OSError:
                    pass

        threads = [threading.Thread(target=client, args=(i,)) for i in range(100)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert refused
        holder.close()
        serves_health_after(proc, port, log)
    finally:
        proc.kill()
        proc.wait(timeout=10)


def test_a_burst_past_the_default_cap_leaves_the_server_serving(corvane_bin, plain, tmp_path):
    # 400 connections at once against the default cap of 128 (half of 256 descriptors).
    proc, port, log = spawn_limited(corvane_bin, tmp_path, plain, 256)
    try:
        for _ in range(3):
            conns = []
            for _ in range(400):
                c = socket.socket()
                c.setblocking(False)
                c.connect_ex(("127.0.0.1", port))
                conns.append(c)
            time.sleep(1.2)
            for c in conns:
                try:
                    c.send(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                except OSError:
                    pass
                c.close()
            serves_health_after(proc, port, log)
    finally:
        proc.kill()
        proc.wait(timeout=10)


SMUGGLED = b"DELETE /v1/admin/models/plain HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


@pytest.mark.parametrize("coding, status", [
    ("chunked, identity", 400), ("identity", 400), ("xchunked", 400), ("gzip, chunked", 501),
])
def test_smuggled_requests_never_run(corvane_bin, plain, tmp_path, coding, status):
    with serve(corvane_bin, tmp_path, {"plain": plain}, "--enable-admin-endpoints") as s:
        conn = socket.create_connection(("127.0.0.1", s.port), timeout=10)
        conn.sendall(
            f"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Transfer-Encoding: {coding}\r\n\r\n".encode() + SMUGGLED
        )
        answer = b""
        while chunk := conn.recv(4096):
            answer += chunk
        conn.close()
        assert answer.startswith(f"HTTP/1.1 {status}".encode()), answer[:80]
        assert answer.count(b"HTTP/1.1") == 1
        models = s.http.get("/v1/admin/models").json()
        assert [m["loaded"] for m in models["data"] if m["id"] == "plain"] == [True]


def read_stream(sock_file):
    """The event-stream body of a raw chunked response, to its end."""
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        head += sock_file.read(1)
    assert head.startswith(b"HTTP/1.1 200"), head
    body = b""
    while True:
        size = int(sock_file.readline().strip(), 16)
        if size == 0:
            sock_file.readline()
            return body.decode()
        body += sock_file.read(size)
        sock_file.read(2)


def start_stream(port, model, max_tokens):
    conn = socket.create_connection(("127.0.0.1", port), timeout=60)
    payload = json.dumps({"model": model, "messages": USER, "max_tokens": max_tokens, "stream": True}).encode()
    conn.sendall(
        b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        + f"Content-Length: {len(payload)}\r\n\r\n".encode() + payload
    )
    return conn


def test_shutdown_ends_every_stream_with_done(corvane_bin, plain, tmp_path):
    with serve(corvane_bin, tmp_path, {"plain": plain}, "--shutdown-timeout", "2", "--max-output-tokens", "4000") as s:
        keep = socket.create_connection(("127.0.0.1", s.port), timeout=10)
        keep.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        assert keep.recv(4096).startswith(b"HTTP/1.1 200")
        # Two short ones finish within the drain; the long ones may still be running at its end,
        # and the request whose body never arrives certainly is.
        streams = [start_stream(s.port, "plain", 4 if i < 2 else 2000) for i in range(16)]
        waiting = partial_body(s.port)
        time.sleep(1)
        bodies = [None] * len(streams)

        def read(i):
            bodies[i] = read_stream(streams[i].makefile("rb"))

        readers = [threading.Thread(target=read, args=(i,)) for i in range(len(streams))]
        for t in readers:
            t.start()
        s.proc.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        keep.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        assert keep.recv(4096).startswith(b"HTTP/1.1 503")
        for t in readers:
            t.join(timeout=20)
        assert s.proc.wait(timeout=20) == 0
        for body in bodies:
            events = sse_events(body)
            assert events[-1] == "[DONE]"
            assert "[DONE]" not in events[:-1]
        answer = waiting.recv(4096)
        assert answer.startswith(b"HTTP/1.1 503") and b"server is shutting down" in answer, answer
        log = s.log_text()
        assert "shutting down signal=15" in log and "server stopped" in log


def partial_body(port):
    """A request whose body never finishes arriving: in flight until the body timeout."""
    conn = socket.create_connection(("127.0.0.1", port), timeout=30)
    conn.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 b"Content-Length: 1000\r\n\r\n{")
    return conn


def test_second_signal_exits_at_once(corvane_bin, plain, tmp_path):
    with serve(corvane_bin, tmp_path, {"plain": plain}, "--shutdown-timeout", "30") as s:
        conn = partial_body(s.port)
        time.sleep(0.3)
        s.proc.send_signal(signal.SIGINT)
        time.sleep(0.5)
        assert s.proc.poll() is None
        # The body still in flight would hold a graceful shutdown for 30 s; the second signal ends the process.
        s.proc.send_signal(signal.SIGINT)
        assert s.proc.wait(timeout=20) == -signal.SIGINT
        conn.close()


@pytest.mark.skipif(SANITIZED, reason="the address sanitizer holds freed memory in quarantine")
def test_memory_returns_after_a_burst_of_large_prompts(corvane_bin, fixtures_dir, tmp_path):
    # This model states its context limit, so the long prompts are refused once tokenised.
    model = fixtures_dir / "model_dirs" / "with_metadata"
    with serve(corvane_bin, tmp_path, {"plain": model}) as s:
        client = httpx.Client(base_url=s.base, timeout=120, trust_env=False)
        prompt = "word " * 380_000  # 1.9 MB
        assert client.post("/v1/completions", json={"model": "plain", "prompt": "hi", "max_tokens": 1}).status_code == 200
        baseline = rss_kib(s.proc.pid)
        timings = []

        def big(i):
            r = client.post("/v1/completions", json={"model": "plain", "prompt": prompt + str(i), "max_tokens": 1})
            assert r.status_code in (200, 400), r.text

        threads = [threading.Thread(target=big, args=(i,)) for i in range(16)]
        for t in threads:
            t.start()
        time.sleep(0.2)
        while any(t.is_alive() for t in threads):
            timings.append(health_seconds(s.base))
            time.sleep(0.1)
        for t in threads:
            t.join()
        assert timings, "/health was not asked during the burst"  # each answered 200 (health_seconds checks)
        time.sleep(3)
        after = rss_kib(s.proc.pid)
        print(f"resident KiB: baseline {baseline}, after the burst {after}; slowest /health {max(timings):.3f}s")
        assert after - baseline < 300_000, (baseline, after)
