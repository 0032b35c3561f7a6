"""Several configured models behind a small loaded-model limit: concurrent requests for different
models overlap their lazy loads, evictions and generations. Deselect with `-m "not load"`."""

import json
import os
import time
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

import pytest

from openai_serving import serve_args

pytestmark = pytest.mark.load


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def eventually(condition, timeout=30):
    deadline = time.time() + timeout
    while not condition():
        if time.time() > deadline:
            return False
        time.sleep(0.05)
    return True


def serve_config(corvane_bin, tmp_path, entries, *flags):
    """`corvane serve --models-config` over (id, directory, eager) entries."""
    config = tmp_path / "models.json"
    config.write_text(json.dumps({"models": [{"id": i, "path": str(p), "eager": e} for i, p, e in entries]}))
    return serve_args(corvane_bin, tmp_path, "--models-config", str(config), *flags)


def model_entries(fixtures_dir):
    plain = fixtures_dir / "model_dirs" / "plain"
    meta = fixtures_dir / "model_dirs" / "with_metadata"
    static = fixtures_dir / "batcher_dirs" / "static"
    if not all(d.exists() for d in (plain, meta, static)):
        pytest.skip("model directory fixtures not built")
    # The per-request path twice and a continuous batch; only the first is loaded at start-up.
    return [("a", plain, True), ("b", meta, False), ("c", static, False)]


@pytest.mark.parametrize("limit", [1, 2])
def test_concurrent_requests_across_evicted_models(corvane_bin, fixtures_dir, tmp_path, limit):
    with serve_config(corvane_bin, tmp_path, model_entries(fixtures_dir), "--max-loaded-models", str(limit)) as s:
        client = s.client(timeout=120)
        resident = "ab"[:limit]

        def settle():
            # The same models loaded as at the start: the least recently used ones are evicted.
            for model in resident:
                client.completions.create(model=model, prompt="x", max_tokens=1)
            return thread_count(s.proc.pid)

        idle_threads = settle()

        def ask(i):
            model = "abc"[i % 3]
            messages = [{"role": "user", "content": f"Request {i}"}]
            # Under 16 pieces: a slow reader on a busy machine still gets every event.
            if i % 2:
                r = client.chat.completions.create(model=model, messages=messages, max_tokens=10)
                assert r.model == model and r.choices[0].finish_reason in ("stop", "length")
                return model, r.choices[0].message.content
            chunks = list(client.chat.completions.create(model=model, messages=messages, max_tokens=10, stream=True))
            assert chunks[-1].choices[0].finish_reason in ("stop", "length")
            assert all(c.model == model for c in chunks)
            return model, "".join(c.choices[0].delta.content or "" for c in chunks)

        with ThreadPoolExecutor(12) as pool:
            answers = list(pool.map(ask, range(72)))
        assert Counter(m for m, _ in answers) == {"a": 24, "b": 24, "c": 24}
        # A model answers a repeated request the same way however often it was evicted in between.
        assert ask(7) == answers[7] and ask(8) == answers[8]

        listed = [m["id"] for m in s.http.get("/v1/models").json()["data"]]
        assert 1 <= len(listed) <= limit and set(listed) <= {"a", "b", "c"}

        def idle_metrics():
            m = s.metrics()
            return m["corvane_requests_waiting"] == 0 and m["corvane_batch_size_current"] == 0

        assert eventually(idle_metrics), s.metrics()
        # Evicted models' driver threads (and their engines' pools) end.
        settle()
        assert eventually(lambda: thread_count(s.proc.pid) == idle_threads), (thread_count(s.proc.pid), idle_threads)
        assert s.proc.poll() is None


def test_loading_and_evicting_in_turn_keeps_resident_memory_bounded(corvane_bin, fixtures_dir, tmp_path):
    entries = model_entries(fixtures_dir)[:2]
    with serve_config(corvane_bin, tmp_path, entries, "--max-loaded-models", "1") as s:

        def alternate(times):
            for _ in range(times):
                for model in ("a", "b"):
                    body = {"model": model, "messages": [{"role": "user", "content": "hi"}], "max_tokens": 4}
                    r = s.chat(body)
                    assert r.status_code == 200, r.text

        alternate(3)
        baseline = rss_kib(s.proc.pid)
        alternate(20)
        # Each load of a ~20 MB model used to leave its pages in the loading threads' allocator
        # arenas: forty loads grew the process by several hundred MB.
        assert rss_kib(s.proc.pid) < baseline + 192 * 1024
