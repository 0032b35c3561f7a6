"""Constrained output on the demo model: `json_object` answers are JSON objects, a forced tool call
follows a wide schema, and a grammar that cannot be followed ends the request with its error."""
import json
import pathlib
from concurrent.futures import ThreadPoolExecutor

import pytest

from serving import Server

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODEL = ROOT / ".cache" / "models" / "smollm2-135m-instruct"
NAME = "smollm2-135m-instruct"

PROMPTS = [
    "What is 1+1?", "Give me a number.", "Describe a cat in JSON.", "List three colours.", "Hello!",
    "What is the capital of France?", "Return a JSON object with a name and an age.", "Say yes or no.",
    "Pi to five digits.", "Write a haiku.", "Tell me a joke.", "What's the weather like?", "Convert 3 km to miles.",
    "Name a fruit.", "Who wrote Hamlet?", "Is water wet?", "Count to five.", "Give a user profile.",
    "What day is it?", "Summarise: the quick brown fox.",
]


@pytest.fixture(scope="module")
def server(corvane_bin):
    if not (MODEL / "genai_config.json").exists():
        pytest.skip("the demo model is built by set-up (scripts/demo_model.py)")
    s = Server(corvane_bin, "--model", MODEL, timeout=180)
    yield s
    s.close()


def chat(server, body):
    status, _, text = server.request("POST", "/v1/chat/completions", {"model": NAME, "temperature": 0, **body})
    return status, json.loads(text) if status != 200 or not body.get("stream") else text


def object_schema(properties, prefix="p"):
    return {"type": "object", "properties": {f"{prefix}{i}": {"type": "integer"} for i in range(properties)}}


def forced_call(parameters, **extra):
    return {"messages": [{"role": "user", "content": "Call f."}], "tool_choice": "required", "max_tokens": 200,
            "tools": [{"type": "function", "function": {"name": "f", "parameters": parameters}}], **extra}


def test_json_object_answers_are_json_objects(server):
    """Any JSON value would do for the engine's JSON check; the API's json_object is an object. Before,
    this mix came back as numbers and strings for 18 of 20 prompts. Sent together, so they share batches."""

    def ask(prompt):
        return chat(server, {"messages": [{"role": "user", "content": prompt}], "max_tokens": 64,
                             "response_format": {"type": "json_object"}})

    with ThreadPoolExecutor(len(PROMPTS)) as pool:
        answers = list(pool.map(ask, PROMPTS))
    for prompt, (status, body) in zip(PROMPTS, answers):
        assert status == 200, body
        content = body["choices"][0]["message"]["content"]
        assert isinstance(json.loads(content), dict), (prompt, content)


def test_forced_call_with_500_properties_follows_the_schema(server):
    """500 optional properties open about 2000 parser items after the arguments' brace: past the grammar
    library's default row limit, where every later token used to be id 0."""
    status, body = chat(server, forced_call(object_schema(500)))
    assert status == 200, body
    choice = body["choices"][0]
    assert choice["finish_reason"] == "tool_calls", choice
    (call,) = choice["message"]["tool_calls"]
    assert call["function"]["name"] == "f"
    arguments = json.loads(call["function"]["arguments"])
    assert isinstance(arguments, dict)
    for key, value in arguments.items():
        if key in object_schema(500)["properties"]:
            assert isinstance(value, int), arguments


def test_schemas_past_our_caps_are_refused_before_generation(server):
    status, body = chat(server, forced_call(object_schema(1001)))
    assert status == 400, body
    assert body["error"]["message"] == ("tool 'f' parameters declare 1001 properties in one object; a forced tool "
                                        "call takes at most 1000 per object")


def test_a_grammar_past_the_row_limit_ends_with_the_limit_named(server):
    """Three objects of 1000 properties as alternatives: each fits our cap, but all three are open after
    the brace, 12000 items at once. The generation ends there with 400, streamed with an error event."""
    three = {"anyOf": [object_schema(1000, prefix) for prefix in "abc"]}
    status, body = chat(server, forced_call(three))
    assert status == 400, body
    message = body["error"]["message"]
    assert message.startswith("output grammar too complex: the grammar library's limit max_items_in_row (10000) "
                              "was reached: "), message

    status, text = chat(server, forced_call(three, stream=True))
    assert status == 200
    events = [json.loads(line[len("data: "):]) for line in text.splitlines()
              if line.startswith("data: ") and line != "data: [DONE]"]
    errors = [e["error"]["message"] for e in events if "error" in e]
    assert len(errors) == 1 and "output grammar too complex" in errors[0] and "max_items_in_row" in errors[0], text
    # The server goes on serving.
    status, body = chat(server, {"messages": [{"role": "user", "content": "Hi"}], "max_tokens": 4})
    assert status == 200, body
