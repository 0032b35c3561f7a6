"""Hostile clients at small scale, bounded in count and time, on loopback: streams dropped after their
first chunk and chats whose clients leave at once stop their generations early (in a continuous batch and on the per-request path) and a
new request is then answered; image URL fetches from a host that sends one byte a second hold only
their own pool, so a plain chat is answered while they hang. Deselect with `-m "not load"`."""

import json
import socket
import socketserver
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import httpx2 as httpx
import pytest

from openai_serving import ROOT, USER, serve, sse_events

pytestmark = pytest.mark.load

DROPS = 8
LONG = 1500
# The server's cap on image fetches at once (kDefaultFetchThreads).
FETCH_CAP = 8
IMAGE_REQUESTS = 40

DEMO = ROOT / ".cache" / "models" / "smollm2-135m-instruct"


def chat_body(model, i, max_tokens, stream):
    messages = [{"role": "user", "content": f"Story number {i}: write a very long story about a dragon."}]
    return {"model": model, "messages": messages, "max_tokens": max_tokens, "temperature": 0, "stream": stream}


def drop(port, payload):
    """Sends a chat and hangs up: a streamed one once its first event has arrived, another at once."""
    data = json.dumps(payload).encode()
    with socket.create_connection(("127.0.0.1", port), timeout=60) as conn:
        conn.sendall(
            (
                "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(data)}\r\n\r\n"
            ).encode()
            + data
        )
        if not payload["stream"]:
            return
        seen = b""
        while b"data: " not in seen:
            chunk = conn.recv(4096)
            assert chunk, seen
            seen += chunk
        assert seen.startswith(b"HTTP/1.1 200"), seen


def settle(server, deadline_s=120):
    """Metrics once no generation is queued or running."""
    deadline = time.time() + deadline_s
    while True:
        m = server.metrics()
        if m["corvane_requests_waiting"] == 0 and m["corvane_batch_size_current"] == 0:
            return m
        assert time.time() < deadline, m
        time.sleep(0.05)


def model_dir(fixtures_dir, name):
    directory = DEMO if name == "demo" else fixtures_dir / "model_dirs" / "plain"
    if not directory.exists():
        pytest.skip(f"{directory} not built")
    return directory


# The demo model batches (a shared past/present buffer); the plain fixture runs one request at a
# time on the per-request path.
@pytest.mark.parametrize("model", ["demo", "plain"])
def test_dropped_requests_stop_early_and_a_new_request_is_answered(corvane_bin, fixtures_dir, tmp_path, model):
    with serve(corvane_bin, tmp_path, {model: model_dir(fixtures_dir, model)}) as s:
        warm = s.chat(chat_body(model, 0, 2, False))
        assert warm.status_code == 200, warm.text
        before = settle(s)

        # Six streams dropped after their first chunk, two answers nobody waits for.
        with ThreadPoolExecutor(DROPS) as pool:
            list(pool.map(lambda i: drop(s.port, chat_body(model, i, LONG, i % 4 != 3)), range(DROPS)))
        fresh = s.client().chat.completions.create(model=model, messages=USER, max_tokens=8, temperature=0)
        assert fresh.choices[0].finish_reason in ("stop", "length")

        after = settle(s)
        delta = {k: after[k] - before[k] for k in after if k in before}
        # Every dropped generation was stopped before its end (one that ran to its end is not counted),
        # queued ones included, and together they generated a small part of what they asked for.
        assert delta["corvane_generations_abandoned_total"] == DROPS, delta
        assert delta["corvane_abandoned_tokens_total"] < DROPS * LONG / 10, delta
        # Only the new request finished and counts its tokens.
        assert delta["corvane_completion_tokens_total"] == fresh.usage.completion_tokens, delta
        assert s.proc.poll() is None


class SlowImageHost(socketserver.ThreadingTCPServer):
    """Answers every GET with an image header, then one body byte a second until stopped; afterwards
    it closes every connection at once. Counts the connections open now and at most."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), SlowImageHandler)
        self.stopped = threading.Event()
        self.lock = threading.Lock()
        self.open = 0
        self.most = 0
        self.accepted = 0

    def enter(self):
        with self.lock:
            self.open += 1
            self.accepted += 1
            self.most = max(self.most, self.open)

    def leave(self):
        with self.lock:
            self.open -= 1

    def counts(self):
        with self.lock:
            return self.open, self.most, self.accepted


class SlowImageHandler(socketserver.BaseRequestHandler):
    def handle(self):
        host = self.server
        host.enter()
        try:
            if host.stopped.is_set():
                return
            self.request.settimeout(1)
            try:
                self.request.recv(4096)
                self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 100000\r\n\r\n")
                while not host.stopped.wait(1):
                    self.request.sendall(b"\x89")
            except OSError:
                pass
        finally:
            host.leave()


def image_chat(url):
    content = [{"type": "text", "text": "<image> t3"}, {"type": "image_url", "image_url": {"url": url}}]
    return {"model": "vision", "messages": [{"role": "user", "content": content}], "max_tokens": 2}


def test_slow_image_hosts_hold_only_the_fetch_pool(corvane_bin, fixtures_dir, tmp_path):
    vision = fixtures_dir / "media_pipelines" / "vision_chat"
    plain = fixtures_dir / "model_dirs" / "plain"
    if not vision.exists() or not plain.exists():
        pytest.skip("pipeline or model directory fixtures not built")
    host = SlowImageHost()
    threading.Thread(target=host.serve_forever, daemon=True).start()
    origin = f"http://127.0.0.1:{host.server_address[1]}"
    url = origin + "/slow.png"
    try:
        with serve(corvane_bin, tmp_path, {"vision": vision, "plain": plain}, "--allow-private-image-urls") as s:
            limits = httpx.Limits(max_connections=IMAGE_REQUESTS + 4)
            client = httpx.Client(base_url=s.base, timeout=120, trust_env=False, limits=limits)
            done = []
            with ThreadPoolExecutor(IMAGE_REQUESTS) as pool:
                images = [pool.submit(lambda: done.append(client.post("/v1/chat/completions", json=image_chat(url))))
                          for _ in range(IMAGE_REQUESTS)]
                deadline = time.time() + 60
                while host.counts()[0] < FETCH_CAP:
                    assert time.time() < deadline, host.counts()
                    time.sleep(0.05)

                # More fetches than their pool runs at once are waiting on the slow host; the plain
                # chat's prompt preparation does not wait for them.
                answer = s.chat({"model": "plain", "messages": USER, "max_tokens": 4})
                assert answer.status_code == 200, answer.text
                open_now, _, _ = host.counts()
                assert done == [] and open_now > 0
                streamed = s.http.post("/v1/chat/completions", json={**chat_body("plain", 1, 4, True)})
                assert sse_events(streamed.text)[-1] == "[DONE]"
                assert done == []

                host.stopped.set()
                for f in images:
                    f.result()
            assert len(done) == IMAGE_REQUESTS
            assert all(r.status_code == 400 for r in done), [r.text for r in done if r.status_code != 400]
            # Cut short (a partial body) or refused once the host stops.
            messages = {r.json()["error"]["message"] for r in done}
            assert all(m.startswith("invalid image input: What: image URL ") and origin in m for m in messages), messages
            # The fetches never ran more at once than their pool's cap.
            _, most, accepted = host.counts()
            assert most == FETCH_CAP
            assert s.proc.poll() is None
            client.close()
    finally:
        host.stopped.set()
        host.shutdown()
        host.server_close()
