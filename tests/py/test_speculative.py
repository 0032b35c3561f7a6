"""Speculative decoding end to end: `generate` and `serve` (per-request path) with a draft model and
with prompt lookup give the plain greedy output, and the engine reports that it speculated."""

import pytest

from openai_serving import serve, stream_text

PROMPT = "The quick brown fox jumps over the lazy dog. The lazy dog"
METHODS = {
    "prompt_lookup": lambda d: ["--prompt-lookup", "2:4"],
    "draft_model": lambda d: ["--draft-model", str(d / "draft_partial"), "--num-speculative-tokens", "3"],
}


@pytest.fixture(scope="module")
def spec_dirs(fixtures_dir):
    d = fixtures_dir / "speculative"
    if not (d / "copier" / "model.onnx").exists():
        pytest.skip("speculative fixtures need the fetched llama2 tokenizer")
    return d


@pytest.fixture(scope="module")
def plain_output(corvane_bin, spec_dirs):
    import subprocess

    r = subprocess.run(
        [corvane_bin, "generate", "--model", str(spec_dirs / "copier"), "--max-new-tokens", "40", PROMPT],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert r.returncode == 0, r.stderr
    assert len(r.stdout) > 20
    return r.stdout


@pytest.mark.parametrize("method", sorted(METHODS))
def test_generate_speculates_to_the_plain_output(run_corvane, spec_dirs, plain_output, method):
    args = ["generate", "--model", str(spec_dirs / "copier"), "--max-new-tokens", "40", *METHODS[method](spec_dirs)]
    whole = run_corvane(*args, PROMPT, env={"SPDLOG_LEVEL": "debug"})
    assert whole.returncode == 0, whole.stderr
    assert whole.stdout == plain_output
    assert f"speculative generation method={method}" in whole.stderr
    streamed = run_corvane(*args, "--stream", PROMPT)
    assert streamed.returncode == 0, streamed.stderr
    assert streamed.stdout == plain_output


def test_generate_speculation_flags_fall_back_to_the_environment(run_corvane, spec_dirs, plain_output):
    r = run_corvane(
        "generate", "--model", str(spec_dirs / "copier"), "--max-new-tokens", "40", PROMPT,
        env={"CORVANE_PROMPT_LOOKUP": "1:6", "SPDLOG_LEVEL": "debug"},
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout == plain_output
    assert "speculative generation method=prompt_lookup" in r.stderr


@pytest.mark.parametrize("value", ["2", "a:4", "2:", ":3"])
def test_prompt_lookup_flag_needs_two_numbers(run_corvane, spec_dirs, value):
    r = run_corvane("generate", "--model", str(spec_dirs / "copier"), "--prompt-lookup", value, PROMPT)
    assert r.returncode == 2
    assert "NGRAM:MAX_TOKENS" in r.stderr


@pytest.mark.parametrize("value", ["0:0", "0:4", "3:0"])
@pytest.mark.parametrize("command", ["generate", "serve"])
def test_prompt_lookup_zero_is_refused_with_the_arguments(run_corvane, tmp_path, command, value):
    # The model directory does not exist: the refusal comes before anything is loaded.
    missing = str(tmp_path / "no-model")
    args = ["--model", missing, "--prompt-lookup", value] + ([PROMPT] if command == "generate" else [])
    r = run_corvane(command, *args, timeout=30)
    assert r.returncode == 2, r.stderr
    assert f"NGRAM and MAX_TOKENS must be greater than zero, got '{value}'" in r.stderr
    r = run_corvane(command, *args[:2], *args[4:], env={"CORVANE_PROMPT_LOOKUP": value}, timeout=30)
    assert r.returncode == 2, r.stderr
    assert "must be greater than zero" in r.stderr


def test_draft_with_another_vocabulary_is_refused(run_corvane, spec_dirs):
    r = run_corvane("generate", "--model", str(spec_dirs / "copier"), "--draft-model",
                    str(spec_dirs / "draft_other_vocab"), PROMPT)
    assert r.returncode == 1
    assert "draft model vocabulary differs from the model's" in r.stderr


def test_draft_proposing_ids_past_the_model_is_not_a_failure(run_corvane, spec_dirs, plain_output):
    r = run_corvane("generate", "--model", str(spec_dirs / "copier"), "--max-new-tokens", "40", "--draft-model",
                    str(spec_dirs / "draft_padded"), PROMPT, env={"SPDLOG_LEVEL": "debug"})
    assert r.returncode == 0, r.stderr
    assert r.stdout == plain_output
    assert "speculative generation method=draft_model" in r.stderr


def _completion_texts(server):
    """A greedy completion, its streamed form, and two turns of one persistent session."""
    body = {"model": "copier", "prompt": PROMPT, "max_tokens": 32, "temperature": 0}
    r = server.complete(body)
    assert r.status_code == 200, r.text
    whole = r.json()
    status, _, events = stream_text(server, "/v1/completions", {**body, "stream": True})
    assert status == 200
    streamed = "".join(e["choices"][0]["text"] for e in events if isinstance(e, dict) and e.get("choices"))
    turns = []
    for content in (PROMPT, " and then the fox"):
        r = server.complete({**body, "prompt": content}, headers={"X-Session-Id": "spec-session"})
        assert r.status_code == 200, r.text
        turns.append(r.json()["choices"][0]["text"])
    return whole["choices"][0]["text"], streamed, turns


@pytest.fixture(scope="module")
def plain_serving(corvane_bin, spec_dirs, tmp_path_factory):
    with serve(corvane_bin, tmp_path_factory.mktemp("plain"), {"copier": spec_dirs / "copier"}) as server:
        yield _completion_texts(server)


@pytest.mark.parametrize("method", sorted(METHODS))
def test_serve_speculates_to_the_plain_output(corvane_bin, spec_dirs, tmp_path, plain_serving, monkeypatch, method):
    monkeypatch.setenv("SPDLOG_LEVEL", "debug")
    with serve(corvane_bin, tmp_path, {"copier": spec_dirs / "copier"}, *METHODS[method](spec_dirs)) as server:
        got = _completion_texts(server)
        log = server.log.read_text()
    whole, streamed, turns = got
    assert whole == plain_serving[0]
    assert streamed == plain_serving[1] == whole
    assert turns == plain_serving[2]
    assert len(whole) > 10
    # Every generation (one-shot and session turns) ran through the speculative driver.
    assert log.count(f"speculative generation method={method}") >= 4
    assert "ok=false" not in log
