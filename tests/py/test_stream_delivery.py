"""Streams whose readers pause: every piece and the final chunk still arrive, on the per-request path
(a past/present decoder) and in a continuous batch (a shared-buffer decoder with a declared maximum
length); a reader that hangs up mid-stream frees its row and its permit."""

import time

import pytest

from openai_serving import USER, serve

MODELS = {"plain": ("model_dirs", "plain"), "batched": ("batcher_dirs", "shared_long")}


def model_dir(fixtures_dir, name):
    directory = fixtures_dir.joinpath(*MODELS[name])
    if not directory.exists():
        pytest.skip("model directory fixtures not built")
    return directory


@pytest.mark.parametrize("model", sorted(MODELS))
def test_reader_that_sleeps_after_the_first_chunk_gets_every_piece(corvane_bin, fixtures_dir, tmp_path, model):
    with serve(corvane_bin, tmp_path, {model: model_dir(fixtures_dir, model)}) as s:
        body = {"model": model, "messages": USER, "max_tokens": 600, "temperature": 0}
        whole = s.chat(body).json()["choices"][0]
        client = s.client()
        stream = iter(client.chat.completions.create(**body, stream=True))
        first = next(stream)
        # The generation runs on while nobody reads.
        time.sleep(2)
        chunks = [first, *stream]
        text = "".join(c.choices[0].delta.content or "" for c in chunks if c.choices)
        assert text == whole["message"]["content"]
        assert chunks[-1].choices[0].finish_reason == whole["finish_reason"]
        assert s.proc.poll() is None


@pytest.mark.parametrize("model", sorted(MODELS))
def test_reader_that_hangs_up_frees_its_row_and_permit(corvane_bin, fixtures_dir, tmp_path, model):
    with serve(corvane_bin, tmp_path, {model: model_dir(fixtures_dir, model)}, "--max-queue-depth", "1") as s:
        body = {"model": model, "messages": USER, "max_tokens": 400, "temperature": 0, "stream": True}
        with s.http.stream("POST", "/v1/chat/completions", json=body) as r:
            assert r.status_code == 200
            lines = r.iter_lines()
            for _ in range(3):
                next(lines)
        # The one permit comes back once the driver stops the request (at its next token on the
        # per-request path, before the next step in a batch).
        deadline = time.time() + 60
        while True:
            answer = s.chat({"model": model, "messages": USER, "max_tokens": 2})
            if answer.status_code == 200:
                break
            assert answer.status_code == 429 and time.time() < deadline
            time.sleep(0.05)
        # The gauges settle once the driver has dropped the last request's record.
        while True:
            m = s.metrics()
            if m["corvane_batch_size_current"] == 0 and m["corvane_requests_waiting"] == 0:
                break
            assert time.time() < deadline, m
            time.sleep(0.05)
