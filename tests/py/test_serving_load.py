"""A bounded reliability run: 64 concurrent streamed chats, clients that hang up mid-stream and
clients that never read. Deselect with `-m "not load"`."""

import json
import socket
import time
from concurrent.futures import ThreadPoolExecutor

import httpx2 as httpx
import pytest

from openai_serving import serve, sse_events

pytestmark = pytest.mark.load

READERS = 64
HANGUPS = 8
SILENT = 4


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def body(i, max_tokens, model):
    messages = [{"role": "user", "content": f"Request number {i}: tell me a story"}]
    return {"model": model, "messages": messages, "max_tokens": max_tokens, "stream": True}


def well_formed(events):
    """Role chunk, content chunks, one finish chunk, then "[DONE]"."""
    assert events[-1] == "[DONE]" and "[DONE]" not in events[:-1]
    chunks = events[:-1]
    assert chunks[0]["choices"][0]["delta"] == {"role": "assistant"}
    assert chunks[-1]["choices"][0]["finish_reason"] in ("stop", "length")
    assert all(c["choices"][0]["finish_reason"] is None for c in chunks[:-1])
    assert all("content" in c["choices"][0]["delta"] for c in chunks[1:-1])
    assert len({c["id"] for c in chunks}) == 1
    return "".join(c["choices"][0]["delta"].get("content", "") for c in chunks)


def silent_client(port, payload):
    """Sends a long streamed request and never reads the answer."""
    conn = socket.create_connection(("127.0.0.1", port), timeout=30)
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    data = json.dumps(payload).encode()
    conn.sendall(
        (
            "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(data)}\r\n\r\n"
        ).encode()
        + data
    )
    return conn


# The per-request engine path (a past/present decoder), and a continuous batch (a static-cache
# decoder of 64 positions, so its generations stay short).
@pytest.mark.parametrize("model, long_tokens", [("plain", 1500), ("static", 40)])
def test_concurrent_streams_hangups_and_silent_clients(corvane_bin, fixtures_dir, tmp_path, model, long_tokens):
    directory = fixtures_dir / ("model_dirs" if model == "plain" else "batcher_dirs") / model
    if not directory.exists():
        pytest.skip("model directory fixtures not built")
    with serve(corvane_bin, tmp_path, {model: directory}) as s:
        limits = httpx.Limits(max_connections=READERS + HANGUPS + 8)
        client = httpx.Client(base_url=s.base, timeout=120, trust_env=False, limits=limits)
        # Warm up, then take the resident size as the baseline.
        assert well_formed(sse_events(client.post("/v1/chat/completions", json=body(0, 8, model)).text))
        baseline = rss_kib(s.proc.pid)

        silent = [silent_client(s.port, body(1000 + i, long_tokens, model)) for i in range(SILENT)]

        def read_whole(i):
            # Fewer events than the driver's event channel holds: a busy server can always
            # deliver them (a longer generation may outrun its stream and end with an error event).
            r = client.post("/v1/chat/completions", json=body(i, 12, model))
            assert r.status_code == 200
            return well_formed(sse_events(r.text))

        def hang_up(i):
            with client.stream("POST", "/v1/chat/completions", json=body(500 + i, long_tokens, model)) as r:
                lines = r.iter_lines()
                for _ in range(3):
                    next(lines)
            return None

        with ThreadPoolExecutor(READERS + HANGUPS) as pool:
            futures = [pool.submit(hang_up, i) for i in range(HANGUPS)]
            futures += [pool.submit(read_whole, i) for i in range(READERS)]
            results = [f.result() for f in futures]
        texts = results[HANGUPS:]
        assert len(texts) == READERS and all(isinstance(t, str) for t in texts)

        # Every request's answer is its own: a repeat of one prompt streams the same text.
        assert read_whole(7) == texts[7]

        for conn in silent:
            conn.close()
        deadline = time.time() + 120
        while True:
            m = s.metrics()
            if m["corvane_requests_waiting"] == 0 and m["corvane_batch_size_current"] == 0:
                break
            assert time.time() < deadline, m
            time.sleep(0.2)
        assert s.proc.poll() is None
        assert client.get("/health").status_code == 200
        assert well_formed(sse_events(client.post("/v1/chat/completions", json=body(1, 8, model)).text))
        # Resident memory comes back near the baseline (allocator slack and caches allowed).
        assert rss_kib(s.proc.pid) < baseline * 1.5 + 64 * 1024
        client.close()
