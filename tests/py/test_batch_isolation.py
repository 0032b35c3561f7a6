"""Requests that share a continuous batch on the demo model: prompts sent together (their prompt
passes shared, then continued in chunks) answer exactly as each does alone and as `generate` does,
and one request's own failure ends that request only."""

import pathlib
import threading

import pytest

from openai_serving import serve_args, sse_events

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODEL = ROOT / ".cache" / "models" / "smollm2-135m-instruct"


def words(n, salt):
    return " ".join(f"w{i}" for i in range(n)) + f" {salt}"


def chat_body(content, max_tokens=8, **extra):
    return {"model": "m", "max_tokens": max_tokens, "messages": [{"role": "user", "content": content}], **extra}


def together(server, path, bodies):
    """Every body posted at once (each from its own thread): the responses, in body order."""
    answers = [None] * len(bodies)
    start = threading.Barrier(len(bodies))

    def send(i):
        start.wait()
        answers[i] = server.post(path, bodies[i])

    threads = [threading.Thread(target=send, args=(i,)) for i in range(len(bodies))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return answers


def answer(r):
    assert r.status_code == 200, r.text
    choice = r.json()["choices"][0]
    return choice.get("message", {}).get("content", choice.get("text")), choice["finish_reason"]


@pytest.fixture(scope="module")
def demo():
    if not (MODEL / "genai_config.json").exists():
        pytest.skip("the demo model was not built (scripts/setup.sh)")
    return MODEL


# Requests sent together reach the driver a little apart, the more so on a busy machine: a wide
# admission window has them start one episode together, so their prompts share passes.
SERVE = ("--model-id", "m", "--admission-window-us", "300000")


@pytest.fixture(scope="module")
def default_server(demo, corvane_bin, tmp_path_factory):
    with serve_args(corvane_bin, tmp_path_factory.mktemp("batch"), "--model", str(demo), *SERVE) as s:
        yield s


@pytest.fixture(scope="module")
def chunk7_server(demo, corvane_bin, tmp_path_factory):
    with serve_args(corvane_bin, tmp_path_factory.mktemp("batch7"), "--model", str(demo), *SERVE,
                    env={"CORVANE_PREFILL_CHUNK": "7"}) as s:
        yield s


# Prompts longer than half the chunk budget (256 tokens by default, 7 with the setting), sent two or
# four at once: their first pass is shared and narrowed, and each continues alone after its KV.
@pytest.mark.parametrize(
    "server_name, count, length, prompt_tokens",
    [
        ("default_server", 2, 40, (131, 200)),
        ("default_server", 4, 17, (74, 128)),
        ("chunk7_server", 4, 1, (30, 60)),
        ("chunk7_server", 3, 1, (30, 60)),
    ],
)
def test_chats_sent_together_answer_as_alone(request, server_name, count, length, prompt_tokens):
    server = request.getfixturevalue(server_name)
    bodies = [chat_body(f"Summarise: {words(length, k)}") for k in range(count)]
    alone = []
    for body in bodies:
        r = server.chat(body)
        low, high = prompt_tokens
        assert low <= r.json()["usage"]["prompt_tokens"] <= high
        alone.append(answer(r))
    assert [answer(r) for r in together(server, "/v1/chat/completions", bodies)] == alone
    assert "continuous request failed" not in server.log_text()


def test_completions_sent_together_equal_generate(chunk7_server, run_corvane, demo):
    # Three prompts in chunks of 7: a shared first pass of 2 tokens each, then each continues alone.
    prompts = [f"List these: {words(9, k)}" for k in range(3)]
    expected = []
    for prompt in prompts:
        r = run_corvane("generate", "--model", str(demo), "--max-new-tokens", "10", prompt, timeout=300)
        assert r.returncode == 0, r.stderr
        expected.append(r.stdout.removesuffix("\n"))
    bodies = [{"model": "m", "prompt": p, "max_tokens": 10} for p in prompts]
    texts = [answer(r)[0] for r in together(chunk7_server, "/v1/completions", bodies)]
    assert texts == expected


def test_a_json_object_request_cut_short_ends_alone(default_server):
    # A JSON value cannot close in 2 tokens: that request ends as it does alone, and the plain chats
    # sent with it answer as they do alone.
    plain = [chat_body(f"Name a colour, then {words(3, k)}", max_tokens=12) for k in range(3)]
    cut = chat_body("Describe a cat as JSON with three fields.", max_tokens=2, response_format={"type": "json_object"})
    bodies = [cut, *plain]
    alone = [default_server.chat(body) for body in bodies]
    answers = together(default_server, "/v1/chat/completions", bodies)
    assert (answers[0].status_code, answers[0].json()["choices"]) == (alone[0].status_code, alone[0].json()["choices"])
    assert [answer(r) for r in answers[1:]] == [answer(r) for r in alone[1:]]


def test_a_streamed_json_object_request_cut_short_leaves_the_other_streams_whole(default_server):
    plain = [chat_body(f"Count to ten, {words(2, k)}", max_tokens=10, stream=True) for k in range(3)]
    cut = chat_body("Give a JSON object describing a dog.", max_tokens=2, stream=True,
                    response_format={"type": "json_object"})

    def text(events):
        assert events[-1] == "[DONE]", events
        assert not any(isinstance(e, dict) and e.get("event") == "error" for e in events), events
        return "".join(e["choices"][0]["delta"].get("content", "") for e in events[:-1] if e["choices"])

    alone = [text(sse_events(default_server.chat(body).text)) for body in plain]
    answers = together(default_server, "/v1/chat/completions", [cut, *plain])
    assert all(r.status_code == 200 for r in answers)
    assert [text(sse_events(r.text)) for r in answers[1:]] == alone
