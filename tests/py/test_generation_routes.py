"""Chat completions and completions over real HTTP, with the `openai` client and raw requests:
answers checked against greedy references of the fixture decoder."""

import json
import math
import socket

import numpy as np
import openai
import pytest

from openai_serving import USER, error_body, serve, stream_text, untold_positions



@pytest.fixture(scope="module")
def ref(model_ref):
    return model_ref


@pytest.fixture(scope="module")
def server(corvane_bin, ref, tmp_path_factory):
    models = {name: ref.dirs / name for name in ("fim", "plain", "tools", "with_metadata")}
    with serve(corvane_bin, tmp_path_factory.mktemp("gen"), models, "--max-output-tokens", "300") as s:
        yield s


def chat_expected(ref, messages, steps):
    prompt = ref.ids(ref.chat_prompt(messages))
    out = ref.greedy(prompt, steps)
    return prompt, out, ref.text(out)


def test_chat_answer_is_the_greedy_continuation(server, ref):
    prompt, out, text = chat_expected(ref, USER, 10)
    r = server.client().chat.completions.create(model="plain", messages=USER, max_tokens=10)
    again = server.chat({"model": "plain", "messages": USER, "max_tokens": 1}).json()
    if again["created"] == r.created:
        assert again["id"] == r.id  # ids are whole seconds
    assert r.id.startswith("chatcmpl-") and r.object == "chat.completion" and r.model == "plain"
    choice = r.choices[0]
    assert (choice.index, choice.message.role, choice.message.content) == (0, "assistant", text)
    assert choice.finish_reason == ("length" if len(out) == 10 else "stop")
    assert choice.logprobs is None and choice.message.tool_calls is None
    assert (r.usage.prompt_tokens, r.usage.completion_tokens) == (len(prompt), len(out))
    assert r.usage.total_tokens == len(prompt) + len(out)
    raw = server.chat({"model": "plain", "messages": USER, "max_tokens": 10}).json()
    assert list(raw) == ["id", "object", "created", "model", "choices", "usage"]


def test_chat_stream_is_role_content_finish_done(server, ref):
    _, out, text = chat_expected(ref, USER, 10)
    status, headers, events = stream_text(
        server, "/v1/chat/completions", {"model": "plain", "messages": USER, "max_tokens": 10, "stream": True}
    )
    assert status == 200 and headers["content-type"].startswith("text/event-stream")
    assert events[-1] == "[DONE]" and events.count("[DONE]") == 1
    chunks = events[:-1]
    assert all(c["object"] == "chat.completion.chunk" and c["model"] == "plain" for c in chunks)
    assert len({c["id"] for c in chunks}) == 1
    assert chunks[0]["choices"][0]["delta"] == {"role": "assistant"}
    assert chunks[-1]["choices"][0]["delta"] == {}
    assert chunks[-1]["choices"][0]["finish_reason"] == ("length" if len(out) == 10 else "stop")
    middle = chunks[1:-1]
    assert middle and all(c["choices"][0]["finish_reason"] is None for c in middle)
    assert "".join(c["choices"][0]["delta"]["content"] for c in middle) == text
    assert all("usage" not in c for c in chunks)


def test_openai_stream_with_include_usage(server, ref):
    _, _, text = chat_expected(ref, USER, 10)
    stream = server.client().chat.completions.create(
        model="plain", messages=USER, max_tokens=10, stream=True, stream_options={"include_usage": True}
    )
    chunks = list(stream)
    assert chunks[0].choices[0].delta.role == "assistant"
    assert "".join(c.choices[0].delta.content or "" for c in chunks) == text
    assert chunks[-1].choices[0].finish_reason in ("length", "stop")
    # The option is read leniently and ignored: streams never carry usage figures.
    assert all(c.usage is None for c in chunks)


def test_stop_strings_are_held_back(server, ref):
    _, out, text = chat_expected(ref, USER, 10)
    # A stop string that ends a token (text stops are matched where a token ends) and first occurs there.
    for k in range(2, len(out)):
        prefix = ref.text(out[:k])
        stop = prefix[-2:]
        if text.index(stop) == len(prefix) - 2:
            break
    expected = prefix[:-2]
    body = {"model": "plain", "messages": USER, "max_tokens": 10, "stop": ["never-seen", stop]}
    r = server.chat(body).json()
    assert (r["choices"][0]["message"]["content"], r["choices"][0]["finish_reason"]) == (expected, "stop")
    _, _, events = stream_text(server, "/v1/chat/completions", {**body, "stream": True})
    assert "".join(e["choices"][0]["delta"].get("content", "") for e in events[:-1]) == expected
    assert events[-2]["choices"][0]["finish_reason"] == "stop"
    c = server.complete({"model": "plain", "prompt": ref.chat_prompt(USER), "max_tokens": 10, "stop": stop}).json()
    assert (c["choices"][0]["text"], c["choices"][0]["finish_reason"]) == (expected, "stop")
    # A stop string that starts but never completes: held back, then released whole.
    body = {"model": "plain", "messages": USER, "max_tokens": 10, "stop": stop + "\u0001"}
    _, _, events = stream_text(server, "/v1/chat/completions", {**body, "stream": True})
    assert "".join(e["choices"][0]["delta"].get("content", "") for e in events[:-1]) == text
    assert server.chat(body).json()["choices"][0]["message"]["content"] == text


def test_max_tokens_checks_and_the_context_limit(server, ref):
    r = server.chat({"model": "plain", "messages": USER, "max_tokens": 301})
    assert (r.status_code, r.json()) == (400, error_body("max_tokens must be less than or equal to the server cap of 300"))
    assert r.headers["content-type"] == "application/json" and "retry-after" not in r.headers
    r = server.chat({"model": "plain", "messages": USER, "max_tokens": 0})
    assert (r.status_code, r.json()) == (400, error_body("max_tokens must be greater than zero"))
    # with_metadata declares 256 positions: prefill + max_tokens == 256 passes, one more is refused.
    prompt = len(ref.ids(ref.chat_prompt(USER)))
    room = 256 - prompt
    r = server.chat({"model": "with_metadata", "messages": USER, "max_tokens": room + 1})
    assert r.status_code == 400
    assert r.json() == error_body(
        f"What: request admission exceeded the model context limit. Why: final prefill length ({prompt}) after "
        f"placeholder expansion plus max_tokens ({room + 1}) is 257, above 256. How: reduce the prompt, image "
        "count/expansion size, or max_tokens."
    )
    with server.http.stream(
        "POST", "/v1/chat/completions", json={"model": "with_metadata", "messages": USER, "max_tokens": room, "stream": True}
    ) as r:
        assert r.status_code == 200 and r.headers["content-type"].startswith("text/event-stream")
    prompt = len(ref.ids("Tell me"))
    c = server.complete({"model": "with_metadata", "prompt": "Tell me", "max_tokens": 257 - prompt})
    assert c.status_code == 400 and f"({prompt}) after" in c.json()["error"]["message"]


def test_json_object_answers_json(server):
    # The "tools" decoder closes strings at once. Any JSON value, it would answer an empty string;
    # json_object makes it an object, of empty keys and a number as it happens.
    body = {"model": "tools", "messages": [{"role": "user", "content": "Tell me"}], "max_tokens": 40,
            "response_format": {"type": "json_object"}}
    r = server.chat(body).json()
    content = r["choices"][0]["message"]["content"]
    assert isinstance(json.loads(content), dict) and r["choices"][0]["finish_reason"] == "stop", r
    assert r["usage"]["completion_tokens"] > 2  # the decoder's own object, not the answer to a cut value
    _, _, events = stream_text(server, "/v1/chat/completions", {**body, "stream": True})
    assert [e["choices"][0]["delta"].get("content") for e in events[1:-1]] == [content, None]
    assert events[-2]["choices"][0]["finish_reason"] == "stop"
    # A value still open when the tokens run out answers "{}" with no tokens, streamed or not.
    body = {"model": "plain", "messages": USER, "max_tokens": 3, "response_format": {"type": "json_object"}}
    r = server.chat(body).json()
    assert (r["choices"][0]["message"]["content"], r["choices"][0]["finish_reason"]) == ("{}", "stop")
    assert r["usage"]["completion_tokens"] == 0
    _, _, events = stream_text(server, "/v1/chat/completions", {**body, "stream": True})
    assert [e["choices"][0]["delta"].get("content") for e in events[1:-1]] == ["{}", None]
    assert events[-2]["choices"][0]["finish_reason"] == "stop"


def test_json_schema_is_not_a_response_format(server):
    r = server.chat({"model": "plain", "messages": USER, "response_format": {"type": "json_schema"}})
    assert r.status_code == 422
    assert r.headers["content-type"].startswith("text/plain")
    assert r.text.startswith("Failed to deserialize the JSON body into the target type: response_format")
    assert "unknown variant `json_schema`" in r.text


WEATHER = {
    "type": "function",
    "function": {
        "name": "get_weather",
        "description": "Weather of a city",
        "parameters": {
            "type": "object",
            "properties": {"city": {"type": "string"}},
            "required": ["city"],
            "additionalProperties": False,
        },
    },
}


def test_tool_choice_required_answers_tool_calls(server):
    # The "tools" decoder prefers closing quotes and no whitespace: the forced call ends quickly.
    client = server.client()
    create = lambda **kw: client.chat.completions.create(  # noqa: E731
        model="tools", messages=USER, max_tokens=100, tools=[WEATHER], **kw
    )
    r = create(tool_choice="required")
    choice = r.choices[0]
    assert choice.finish_reason == "tool_calls" and choice.message.content is None
    call = choice.message.tool_calls[0]
    assert call.type == "function" and call.function.name == "get_weather"
    assert json.loads(call.function.arguments) == {"city": ""}
    assert call.id == "call_0"
    # Naming the function forces it the same way.
    named = {"type": "function", "function": {"name": "get_weather"}}
    assert create(tool_choice=named).choices[0].finish_reason == "tool_calls"

    chunks = list(create(tool_choice="required", stream=True))
    calls = [c for c in chunks if c.choices[0].delta.tool_calls]
    assert len(calls) == 1 and calls[0].choices[0].delta.tool_calls[0].function.name == "get_weather"
    assert chunks[-1].choices[0].finish_reason == "tool_calls"


def test_tool_choice_auto_and_none_answer_text(server, ref):
    _, _, text = chat_expected(ref, USER, 10)
    client = server.client()
    for choice in ("auto", "none"):
        r = client.chat.completions.create(model="plain", messages=USER, max_tokens=10, tools=[WEATHER], tool_choice=choice)
        # The fixture template ignores tools: the model writes its plain answer, which holds no call.
        assert r.choices[0].message.content == text and r.choices[0].message.tool_calls is None
        assert r.choices[0].finish_reason in ("length", "stop")
    r = server.chat(
        {"model": "plain", "messages": USER, "tools": [WEATHER], "tool_choice": {"type": "function", "function": {"name": "nope"}}}
    )
    assert (r.status_code, r.json()) == (400, error_body("tool_choice function 'nope' was not provided in tools"))


def log_softmax(row):
    row = row.astype(np.float64)
    m = row.max()
    return row - m - math.log(np.exp(row - m).sum())


def test_logprobs_with_top_logprobs(server, ref):
    prompt, out, text = chat_expected(ref, USER, 6)
    r = server.client().chat.completions.create(model="plain", messages=USER, max_tokens=6, logprobs=True, top_logprobs=3)
    entries = r.choices[0].logprobs.content
    assert len(entries) == len(out)
    logits = ref.logits(prompt + out)
    for i, entry in enumerate(entries):
        expected = log_softmax(logits[len(prompt) - 1 + i])
        assert entry.logprob == pytest.approx(expected[out[i]], abs=1e-3)
        assert len(entry.top_logprobs) == 3
        assert entry.top_logprobs[0].logprob == pytest.approx(expected.max(), abs=1e-3)
        assert [t.logprob for t in entry.top_logprobs] == sorted((t.logprob for t in entry.top_logprobs), reverse=True)
    assert "".join(e.token for e in entries) == text
    # Streamed: one content chunk per token, each with its one entry.
    _, _, events = stream_text(
        server,
        "/v1/chat/completions",
        {"model": "plain", "messages": USER, "max_tokens": 6, "logprobs": True, "top_logprobs": 2, "stream": True},
    )
    content = [e for e in events[1:-2]]
    assert all(len(e["choices"][0]["logprobs"]["content"]) == 1 for e in content)
    assert "".join(e["choices"][0]["delta"]["content"] for e in content) == text
    r = server.chat({"model": "plain", "messages": USER, "logprobs": True, "top_logprobs": 21})
    assert (r.status_code, r.json()) == (400, error_body("top_logprobs must be between 0 and 20"))


def test_completion_and_its_stream(server, ref):
    data = json.loads((ref.dirs / "reference.json").read_text())
    text = ref.text(data["greedy"][:8])
    r = server.client().completions.create(model="plain", prompt=data["prompt"], max_tokens=8)
    assert r.id.startswith("cmpl-") and r.object == "text_completion" and r.model == "plain"
    assert (r.choices[0].text, r.choices[0].index, r.choices[0].finish_reason) == (text, 0, "length")
    assert (r.usage.prompt_tokens, r.usage.completion_tokens) == (len(data["prompt_ids"]), 8)
    _, _, events = stream_text(
        server, "/v1/completions", {"model": "plain", "prompt": data["prompt"], "max_tokens": 8, "stream": True}
    )
    assert events[-1] == "[DONE]"
    assert "".join(e["choices"][0]["text"] for e in events[:-1]) == text
    assert events[-2]["choices"][0]["finish_reason"] == "length"
    assert all(e["object"] == "text_completion" for e in events[:-1])


def test_completion_logprobs_zero_has_empty_alternatives(server, ref):
    r = server.complete({"model": "plain", "prompt": "Tell me", "max_tokens": 3, "logprobs": 0}).json()
    lp = r["choices"][0]["logprobs"]
    assert len(lp["tokens"]) == len(lp["token_logprobs"]) == len(lp["text_offset"]) == 3
    assert lp["top_logprobs"] == [{}, {}, {}]
    r = server.complete({"model": "plain", "prompt": "Tell me", "logprobs": 6})
    assert (r.status_code, r.json()) == (400, error_body("logprobs must be between 0 and 5"))


def test_fill_in_the_middle(server, ref):
    prefix, suffix = "def add(a, b):\n    return ", "\n\nprint(add(1, 2))\n"
    r = server.client().completions.create(model="fim", prompt=prefix, suffix=suffix, max_tokens=6)
    marked = f"<|fim_prefix|>{prefix}<|fim_suffix|>{suffix}<|fim_middle|>"
    assert r.usage.prompt_tokens == len(ref.ids(marked))  # the whole marked-up prompt
    assert r.choices[0].text == ref.text(ref.greedy(ref.ids(marked), r.usage.completion_tokens))
    body = r.model_dump()
    _, _, events = stream_text(
        server, "/v1/completions", {"model": "fim", "prompt": prefix, "suffix": suffix, "max_tokens": 6, "stream": True}
    )
    assert "".join(e["choices"][0]["text"] for e in events[:-1]) == body["choices"][0]["text"]


@pytest.mark.parametrize(
    "model, headers, message",
    [
        ("plain", {}, "FIM is not supported by this model because its tokenizer configuration does not declare recognized FIM tokens"),
        ("plain", {"X-Session-Id": "s1"}, "FIM is not supported by this model because its tokenizer configuration does not declare recognized FIM tokens"),
        ("fim", {"X-Session-Id": "s1"}, "X-Session-Id is not supported for FIM completions"),
    ],
)
def test_fill_in_the_middle_refusals(server, model, headers, message):
    r = server.complete({"model": model, "prompt": "a", "suffix": "b", "stream": True}, headers=headers)
    assert (r.status_code, r.json()) == (400, error_body(message))


@pytest.mark.parametrize(
    "path, body, headers, status, message",
    [
        ("/v1/chat/completions", {"model": "nope", "messages": USER}, {}, 404, "model 'nope' not found"),
        ("/v1/completions", {"model": "nope", "prompt": "a"}, {}, 404, "model 'nope' not found"),
        ("/v1/chat/completions", {"model": "plain", "messages": []}, {}, 400, "messages must not be empty"),
        ("/v1/chat/completions", {"model": "plain", "messages": USER, "temperature": -1}, {}, 400, "temperature must be finite and non-negative"),
        ("/v1/chat/completions", {"model": "plain", "messages": USER, "top_logprobs": 2}, {}, 400, "top_logprobs requires logprobs to be true"),
        ("/v1/chat/completions", {"model": "plain", "messages": USER, "tool_choice": "required"}, {}, 400, "tool_choice required requires at least one function tool"),
        ("/v1/chat/completions", {"model": "plain", "messages": USER}, {"X-Session-Id": "x" * 129}, 400, "X-Session-Id must be at most 128 bytes"),
        ("/v1/completions", {"model": "plain", "prompt": "a", "min_p": 2}, {}, 400, "min_p must be finite and between 0 and 1"),
        ("/v1/chat/completions", {"model": "plain", "messages": [{"role": "user", "content": [{"type": "image_url", "image_url": {"url": "data:,"}}]}]}, {}, 400, "this model does not support image input"),
    ],
)
def test_refusals_are_json_errors_even_when_streaming(server, path, body, headers, status, message):
    r = server.post(path, {**body, "stream": True}, headers=headers)
    assert r.headers["content-type"] == "application/json"
    assert (r.status_code, r.json()) == (status, error_body(message))


def test_blank_session_header_is_refused(server):
    # HTTP clients refuse to send a blank header value: write the request by hand.
    body = json.dumps({"model": "plain", "messages": USER}).encode()
    head = (
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        f"X-Session-Id: \t \r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n"
    )
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as conn:
        conn.sendall(head.encode() + body)
        answer = b""
        while chunk := conn.recv(65536):
            answer += chunk
    head, _, payload = answer.decode().partition("\r\n\r\n")
    assert head.startswith("HTTP/1.1 400 ")
    assert json.loads(payload) == error_body("X-Session-Id must not be empty")


def test_framework_rejections_are_plain_text(server):
    r = server.post("/v1/chat/completions", content=b"{}", headers={"content-type": "text/plain"})
    assert (r.status_code, r.text) == (415, "Expected request with `Content-Type: application/json`")
    r = server.post("/v1/chat/completions", content=b"{", headers={"content-type": "application/json"})
    assert r.status_code == 400 and r.text.startswith("Failed to parse the request body as JSON")
    r = server.post("/v1/completions", {"model": "plain", "prompt": ["a", "b"]})
    assert r.status_code == 422 and r.text.startswith("Failed to deserialize the JSON body into the target type: prompt")


def test_openai_client_raises_api_errors(server):
    with pytest.raises(openai.NotFoundError) as err:
        server.client().chat.completions.create(model="nope", messages=USER)
    assert err.value.body == {"message": "model 'nope' not found", "type": "server_error"}


def test_prompt_tokens_are_counted(server, ref):
    before = server.metrics()["corvane_prompt_tokens_total"]
    prompt = len(ref.ids(ref.chat_prompt(USER)))
    server.chat({"model": "plain", "messages": USER, "max_tokens": 2})
    stream_text(server, "/v1/chat/completions", {"model": "plain", "messages": USER, "max_tokens": 2, "stream": True})
    assert server.metrics()["corvane_prompt_tokens_total"] == before + 2 * prompt


@pytest.fixture(scope="module")
def untold_server(corvane_bin, ref, tmp_path_factory):
    # plain/ whose graph no longer tells its 2048 positions: a longer prompt fails inside ONNX Runtime.
    tmp = tmp_path_factory.mktemp("untold")
    with serve(corvane_bin, tmp, {"plain": untold_positions(ref.dirs / "plain", tmp / "plain")}) as s:
        yield s


def test_failed_generations(untold_server):
    server = untold_server
    long_prompt = "hello " * 2100
    count = lambda: server.metrics()["corvane_prompt_tokens_total"]  # noqa: E731
    before = count()
    r = server.complete({"model": "plain", "prompt": long_prompt, "max_tokens": 2})
    assert r.status_code == 500 and r.json()["error"]["message"].startswith("generation failed: ")
    assert count() == before  # a failed non-streamed completion counts nothing
    _, _, events = stream_text(server, "/v1/completions", {"model": "plain", "prompt": long_prompt, "max_tokens": 2, "stream": True})
    prompt_tokens = count() - before
    assert prompt_tokens > 2048  # counted once the submission succeeded
    assert events[0]["event"] == "error" and events[0]["error"]["message"].startswith("generation failed: ")
    assert events[0]["error"]["type"] == "server_error" and events[1:] == ["[DONE]"]
    messages = [{"role": "user", "content": long_prompt}]
    r = server.chat({"model": "plain", "messages": messages, "max_tokens": 2})
    assert r.status_code == 500 and r.json()["error"]["message"].startswith("generation failed: ")
    assert count() > before + prompt_tokens  # a chat counts its prompt whatever the outcome
    _, _, events = stream_text(server, "/v1/chat/completions", {"model": "plain", "messages": messages, "max_tokens": 2, "stream": True})
    assert events[0]["choices"][0]["delta"] == {"role": "assistant"}
    assert events[1]["event"] == "error" and events[2:] == ["[DONE]"]
