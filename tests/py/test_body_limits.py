"""Slow and held request bodies against `corvane serve` on loopback: a body that trickles in is
answered 408 at its deadline and its connection closes, however steadily each byte comes; the
bodies in flight hold no more memory than the server's body budget, the rest are answered 503;
Host and Origin keep browsers out of a server without a key. Bounded in count and time;
deselect with `-m "not load"`."""

import socket
import time

import httpx2 as httpx
import pytest

from openai_serving import serve

pytestmark = pytest.mark.load

BOUNDARY = "corvaneboundary"


@pytest.fixture(scope="module")
def plain(fixtures_dir):
    directory = fixtures_dir / "model_dirs" / "plain"
    if not directory.exists():
        pytest.skip("model directory fixtures not built")
    return directory


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def answer_of(conn, wait):
    """What the server sent before closing `conn` (or before `wait` seconds of silence), and
    whether it closed."""
    conn.settimeout(wait)
    data = b""
    try:
        while chunk := conn.recv(65536):
            data += chunk
    except (ConnectionResetError, BrokenPipeError):
        return data, True
    except socket.timeout:
        return data, False
    return data, True


def status_of(answer):
    return int(answer[9:12]) if answer.startswith(b"HTTP/1.1 ") else None


def test_a_trickled_body_is_408_at_its_deadline(corvane_bin, plain, tmp_path):
    # One byte every 0.2 s is progress enough for the body timeout, but the whole body of 1000
    # bytes is due 1 s + 1000 B / 1000 B/s after its first byte.
    flags = ("--body-timeout", "30", "--request-timeout", "1", "--body-min-rate", "1000", "--max-connections", "24")
    with serve(corvane_bin, tmp_path, {"plain": plain}, *flags) as s:
        conns = []
        for _ in range(20):
            c = socket.create_connection(("127.0.0.1", s.port), timeout=10)
            c.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{")
            conns.append(c)
        answers = [b""] * len(conns)
        trickling = set(range(len(conns)))
        for _ in range(60):  # at most 12 s of trickling, far past the 2 s deadline
            time.sleep(0.2)
            for i in list(trickling):
                try:
                    conns[i].sendall(b" ")
                    conns[i].setblocking(False)
                    got = conns[i].recv(65536)
                    answers[i] += got
                    if not got:
                        trickling.discard(i)
                except BlockingIOError:
                    pass
                except OSError:
                    trickling.discard(i)
                finally:
                    conns[i].settimeout(10)
                if answers[i]:
                    trickling.discard(i)
            if not trickling:
                break
        for i, c in enumerate(conns):
            rest, closed = answer_of(c, 10)
            answers[i] += rest
            assert closed, "a trickling client kept its connection"
            assert status_of(answers[i]) == 408, answers[i][:120]
            assert b"did not arrive in time" in answers[i]
            c.close()
        # The connections are free again for new clients.
        assert s.http.get("/health").status_code == 200


def multipart_head(port, size):
    return (f"POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
            f"Content-Length: {size}\r\nConnection: close\r\n\r\n").encode()


def test_held_uploads_take_no_more_than_the_body_memory(corvane_bin, plain, tmp_path):
    size = 10 * 1024 * 1024
    budget = 24 * 1024 * 1024  # room for two of them
    flags = ("--max-body-memory", str(budget), "--body-timeout", "60")
    with serve(corvane_bin, tmp_path, {"plain": plain}, *flags) as s:
        assert s.http.get("/health").status_code == 200
        baseline = rss_kib(s.proc.pid)
        part = f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\n".encode()
        body = part + b"\0" * (size - len(part))
        conns = []
        for _ in range(40):
            c = socket.create_connection(("127.0.0.1", s.port), timeout=10)
            c.sendall(multipart_head(s.port, size) + body[:65536])
            conns.append(c)
        time.sleep(1)
        refused, held = [], []
        for c in conns:
            c.setblocking(False)
            try:
                answer = c.recv(65536)
            except BlockingIOError:
                answer = b""
            c.settimeout(10)
            (refused if answer else held).append((c, answer))
        for _, answer in refused:
            assert status_of(answer) == 503, answer[:120]
            assert b"retry-after: 1" in answer.lower() and b"too many request bodies" in answer
        assert len(held) == 2, (len(held), len(refused))
        # The held uploads send all but their last bytes and wait there.
        for c, _ in held:
            c.sendall(body[65536:-16])
        time.sleep(0.5)
        grown = rss_kib(s.proc.pid) - baseline
        print(f"resident KiB: baseline {baseline}, with {len(held)} held uploads of {size >> 20} MiB "
              f"and {len(refused)} refused: +{grown}")
        assert grown < 100_000, grown  # 40 held uploads would be 400 MiB
        # Finished, they are handled (refused by the model, which takes no audio, but not for memory),
        # and the room is free for the next.
        for c, _ in held:
            c.sendall(body[-16:])
            answer, _ = answer_of(c, 30)
            assert status_of(answer) not in (None, 408, 503), answer[:120]
        for c, _ in refused + held:
            c.close()
        fresh = socket.create_connection(("127.0.0.1", s.port), timeout=10)
        fresh.sendall(multipart_head(s.port, size) + body)
        answer, _ = answer_of(fresh, 30)
        assert status_of(answer) not in (None, 408, 503), answer[:120]
        fresh.close()


def raw(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
        c.sendall(request)
        answer, _ = answer_of(c, 10)
    return answer


def test_a_server_without_a_key_keeps_browsers_out(corvane_bin, plain, tmp_path):
    with serve(corvane_bin, tmp_path, {"plain": plain}, "--enable-admin-endpoints",
               "--allowed-hosts", "corvane.internal, proxy.example") as s:
        # A page elsewhere posting text/plain to the admin route does not evict the model.
        evict = (f"POST /v1/admin/models/plain/load HTTP/1.1\r\nHost: 127.0.0.1:{s.port}\r\n"
                 "Origin: http://evil.example\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
                 "Connection: close\r\n\r\n").encode()
        answer = raw(s.port, evict)
        assert status_of(answer) == 403, answer[:200]
        assert b'"error":{"message":"cross-origin request refused' in answer
        # A rebound name reaches nothing, however harmless the route.
        for host in ("evil.example", f"evil.example:{s.port}", "127.0.0.1.nip.io"):
            answer = raw(s.port, f"GET /v1/models HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
            assert status_of(answer) == 403, (host, answer[:200])
        # Its own address, localhost and the allowed names are served.
        for host in (f"127.0.0.1:{s.port}", "localhost", "corvane.internal", f"PROXY.example:{s.port}"):
            answer = raw(s.port, f"GET /v1/models HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
            assert status_of(answer) == 200, (host, answer[:200])
        # The same-origin and Origin-less admin calls still work; JSON routes still need JSON.
        r = s.http.post("/v1/admin/models/plain/load", headers={"Origin": s.base})
        assert r.status_code == 200, r.text
        assert s.http.post("/v1/admin/models/plain/load").status_code == 200
        r = s.http.post("/v1/chat/completions", content=b'{"model":"plain","messages":[]}',
                        headers={"Content-Type": "text/plain"})
        assert r.status_code == 415
        models = s.http.get("/v1/admin/models").json()
        assert [m["loaded"] for m in models["data"] if m["id"] == "plain"] == [True]


def test_with_a_key_the_key_is_the_guard(corvane_bin, plain, tmp_path):
    with serve(corvane_bin, tmp_path, {"plain": plain}, "--api-key", "sk-test") as s:
        answer = raw(s.port, b"GET /v1/models HTTP/1.1\r\nHost: evil.example\r\nAuthorization: Bearer sk-test\r\n"
                             b"Origin: http://evil.example\r\nConnection: close\r\n\r\n")
        assert status_of(answer) == 200, answer[:200]
        answer = raw(s.port, b"GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        assert status_of(answer) == 401, answer[:200]
        assert httpx.get(s.base + "/health", trust_env=False).status_code == 200
