"""Stop strings end the generation where they first appear, wherever they fall against token
boundaries: `generate` and `run`, the per-request and the batched server paths, streamed and not,
and persistent sessions. Expectations come from the greedy reference of the fixture decoder."""

import json

import pytest

from openai_serving import USER, serve, stream_text, without_chat_template

STEPS = 8


def pieces_of(ref, prompt_ids):
    """The text that each greedy token adds to the decoded sequence."""
    ids = ref.greedy(prompt_ids, STEPS)
    assert len(ids) == STEPS, "the fixture ends early"
    texts = [ref.text(ids[:k]) for k in range(STEPS + 1)]
    assert all(texts[k + 1].startswith(texts[k]) for k in range(STEPS))
    return [texts[k + 1][len(texts[k]) :] for k in range(STEPS)]


def outcome(pieces, stops):
    """(text, generated tokens, finish reason): the generation ends at the first token after which
    the text holds a stop string, and its text ends where the earliest occurrence begins."""
    text = ""
    for k, piece in enumerate(pieces):
        text += piece
        found = [text.find(s) for s in stops if s and s in text]
        if found:
            return text[: min(found)], k + 1, "stop"
    return text, len(pieces), "length"


def cases(p):
    """Stop strings that end at a token boundary, inside a token, across two tokens, in the first
    token, never, and two of which the later-listed occurs first."""
    assert all(len(p[k]) >= 3 for k in range(1, 5)), p
    return {
        "boundary": [p[2]],
        "inside": [p[3][1:-1]],
        "spanning": [p[1][-2:] + p[2][:2]],
        "first": [p[0][:1]],
        "never": ["\u0001never"],
        "later-listed": [p[4][1:], p[1][1:3]],
    }


CASES = ["boundary", "inside", "spanning", "first", "never", "later-listed"]


@pytest.fixture(scope="module")
def roads(model_ref, fixtures_dir):
    """Pieces of the raw prompt (CLI and completions) and of the chat prompt (chat)."""
    reference = json.loads((model_ref.dirs / "reference.json").read_text())
    prompt = reference["prompt"]
    return {
        "prompt": prompt,
        "completion": pieces_of(model_ref, reference["prompt_ids"]),
        "chat": pieces_of(model_ref, model_ref.ids(model_ref.chat_prompt(USER))),
    }


@pytest.fixture(scope="module")
def server(corvane_bin, model_ref, fixtures_dir, tmp_path_factory):
    # "plain" runs per request (a past/present decoder); "static" (the same weights with a static
    # cache) runs in a continuous batch; "untemplated" is "plain" without a chat template, whose
    # session chat turns append the raw last message.
    static = fixtures_dir / "batcher_dirs" / "static"
    if not static.exists():
        pytest.skip("batcher model directories were not built")
    tmp = tmp_path_factory.mktemp("stops")
    untemplated = without_chat_template(model_ref.dirs / "plain", tmp / "untemplated")
    models = {"plain": model_ref.dirs / "plain", "static": static, "untemplated": untemplated}
    with serve(corvane_bin, tmp, models) as s:
        yield s


def streamed(server, path, body, headers=None):
    status, _, events = stream_text(server, path, {**body, "stream": True}, headers)
    assert status == 200 and events[-1] == "[DONE]", events
    chunks = events[:-1]
    assert all("event" not in c for c in chunks), chunks
    choices = [c["choices"][0] for c in chunks]
    if path.endswith("chat/completions"):
        text = "".join(c["delta"].get("content", "") for c in choices)
    else:
        text = "".join(c["text"] for c in choices)
    assert all(c["finish_reason"] is None for c in choices[:-1])
    return text, choices[-1]["finish_reason"]


@pytest.mark.parametrize("model", ["plain", "static"])
@pytest.mark.parametrize("case", CASES)
def test_server_roads(server, roads, model, case):
    completion = cases(roads["completion"])[case]
    text, tokens, reason = outcome(roads["completion"], completion)
    body = {"model": model, "prompt": roads["prompt"], "max_tokens": STEPS, "stop": completion}
    r = server.complete(body).json()
    assert (r["choices"][0]["text"], r["choices"][0]["finish_reason"]) == (text, reason), r
    assert r["usage"]["completion_tokens"] == tokens
    assert streamed(server, "/v1/completions", body) == (text, reason)

    chat = cases(roads["chat"])[case]
    text, tokens, reason = outcome(roads["chat"], chat)
    body = {"model": model, "messages": USER, "max_tokens": STEPS, "stop": chat}
    r = server.chat(body).json()
    assert (r["choices"][0]["message"]["content"], r["choices"][0]["finish_reason"]) == (text, reason), r
    assert r["usage"]["completion_tokens"] == tokens
    assert streamed(server, "/v1/chat/completions", body) == (text, reason)


@pytest.mark.parametrize("case", CASES)
def test_session_road(server, roads, case):
    stops = cases(roads["completion"])[case]
    text, tokens, reason = outcome(roads["completion"], stops)
    body = {"model": "untemplated", "prompt": roads["prompt"], "max_tokens": STEPS, "stop": stops}
    headers = {"X-Session-Id": f"stops-{case}"}
    r = server.complete(body, headers=headers).json()
    assert (r["choices"][0]["text"], r["choices"][0]["finish_reason"]) == (text, reason), r
    assert r["usage"]["completion_tokens"] == tokens
    # The session keeps the committed tokens, the one that completed the stop included (a chat turn
    # on a model without a template appends its message).
    turn = {"model": "untemplated", "messages": USER, "max_tokens": 1}
    after = server.chat(turn, headers=headers).json()
    assert after["session_token_count"] == r["usage"]["total_tokens"] + after["usage"]["total_tokens"]
    headers = {"X-Session-Id": f"stops-streamed-{case}"}
    assert streamed(server, "/v1/completions", body, headers) == (text, reason)


def stop_flags(stops):
    return [arg for s in stops for arg in ("--stop", s)]


@pytest.mark.parametrize("case", CASES)
def test_command_line_roads(run_corvane, model_ref, roads, case):
    stops = cases(roads["completion"])[case]
    text, _, _ = outcome(roads["completion"], stops)
    model = ["--model", str(model_ref.dirs / "plain"), "--max-new-tokens", str(STEPS), *stop_flags(stops)]
    whole = run_corvane("generate", *model, roads["prompt"])
    assert (whole.returncode, whole.stdout) == (0, text + "\n"), whole.stderr
    streamed = run_corvane("generate", "--stream", *model, roads["prompt"])
    assert (streamed.returncode, streamed.stdout) == (0, text + "\n"), streamed.stderr
    run = run_corvane("run", *model, input=roads["prompt"] + "\n")
    assert (run.returncode, run.stdout) == (0, ">>> " + text + "\n>>> "), run.stderr

