"""Request-level guards over real HTTP: the optional API key, forced tool calls whose parameters use
$defs, chat templates over their rendering budget or recursion limit, out-of-vocabulary embedding ids and the boolean
environment switches."""

import json
import threading
import time

import httpx2 as httpx
import openai
import pytest

from openai_serving import USER, serve, serve_args, untold_positions
from serving import SANITIZED


@pytest.fixture(scope="module")
def dirs(fixtures_dir):
    d = fixtures_dir / "model_dirs"
    if not (d / "plain").exists():
        pytest.skip("model directory fixtures not built")
    return d


def test_api_key_protects_every_route_but_health(corvane_bin, dirs, tmp_path, monkeypatch):
    monkeypatch.setenv("CORVANE_API_KEY", "sk-local-test")
    with serve(corvane_bin, tmp_path, {"plain": dirs / "plain"}, "--enable-admin-endpoints") as s:
        assert s.http.get("/health").status_code == 200
        for method, path in [("GET", "/v1/models"), ("GET", "/metrics"), ("DELETE", "/v1/admin/models/plain"),
                             ("POST", "/v1/chat/completions"), ("GET", "/nowhere")]:
            r = s.http.request(method, path)
            assert r.status_code == 401, (method, path)
            assert r.headers["www-authenticate"] == "Bearer"
        assert s.http.get("/v1/models", headers={"Authorization": "Bearer sk-wrong"}).status_code == 401
        with pytest.raises(openai.AuthenticationError):
            s.client().chat.completions.create(model="plain", messages=USER, max_tokens=2)
        keyed = openai.OpenAI(base_url=s.base + "/v1", api_key="sk-local-test", max_retries=0,
                              http_client=httpx.Client(trust_env=False, timeout=60))
        assert keyed.chat.completions.create(model="plain", messages=USER, max_tokens=2).choices
        assert [m.id for m in keyed.models.list().data] == ["plain"]
        # The unauthenticated DELETE did not unload the model.
        admin = s.http.get("/v1/admin/models", headers={"Authorization": "Bearer sk-local-test"}).json()
        assert [m["loaded"] for m in admin["data"]] == [True]


def test_metrics_can_stay_open(corvane_bin, dirs, tmp_path):
    with serve(corvane_bin, tmp_path, {"plain": dirs / "plain"}, "--api-key", "k", "--public-metrics") as s:
        assert s.http.get("/metrics").status_code == 200
        assert s.http.get("/v1/models").status_code == 401


DEFS_TOOL = {
    "type": "function",
    "function": {
        "name": "add_item",
        "parameters": {
            "type": "object",
            "properties": {"item": {"$ref": "#/$defs/Item"}},
            "required": ["item"],
            "$defs": {"Item": {"type": "object", "properties": {"name": {"type": "string"}}, "required": ["name"]}},
        },
    },
}
LEGACY_TOOL = {
    "type": "function",
    "function": {
        "name": "set_level",
        "parameters": {"type": "object", "properties": {"level": {"$ref": "#/definitions/Level"}},
                       "definitions": {"Level": {"type": "integer"}}},
    },
}


def test_forced_tool_calls_with_defs(corvane_bin, dirs, tmp_path):
    with serve(corvane_bin, tmp_path, {"tools": dirs / "tools"}) as s:
        for tools, choice in [
            ([DEFS_TOOL], {"type": "function", "function": {"name": "add_item"}}),
            ([DEFS_TOOL, LEGACY_TOOL], "required"),
        ]:
            body = {"model": "tools", "messages": USER, "max_tokens": 60, "tools": tools, "tool_choice": choice}
            r = s.chat(body)
            # A grammar-bound generation on this tiny decoder may stop at its length limit; it must
            # never be refused for its schema.
            assert r.status_code == 200, r.text
        bad = json.loads(json.dumps(DEFS_TOOL))
        bad["function"]["parameters"]["properties"]["item"]["$ref"] = "#/$defs/Missing"
        r = s.chat({"model": "tools", "messages": USER, "max_tokens": 8, "tools": [bad], "tool_choice": "required"})
        assert r.status_code == 400, r.text
        assert r.json()["error"]["message"].startswith("invalid tool parameters schema: ")


def template_model(tmp_path, plain, template):
    d = tmp_path / "heavy"
    d.mkdir()
    for f in plain.iterdir():
        (d / f.name).symlink_to(f)
    (d / "chat_template.jinja").write_text(template)
    return d


# Sixteen renders of ten million template operations each: minutes of CPU under the sanitizers.
@pytest.mark.skipif(SANITIZED, reason="the sanitizer build interprets templates many times slower")
def test_heavy_templates_fail_fast_and_health_stays_answered(corvane_bin, dirs, tmp_path):
    heavy = template_model(tmp_path, dirs / "plain",
                           "{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}")
    with serve(corvane_bin, tmp_path, {"heavy": heavy}) as s:
        results = []

        def one():
            r = httpx.post(s.base + "/v1/chat/completions", timeout=60, trust_env=False,
                           json={"model": "heavy", "messages": USER, "max_tokens": 2})
            results.append((r.status_code, r.json()["error"]["message"]))

        threads = [threading.Thread(target=one) for _ in range(16)]
        for t in threads:
            t.start()
        health_answers = 0
        while any(t.is_alive() for t in threads):
            assert s.http.get("/health").status_code == 200
            health_answers += 1
            time.sleep(0.05)
        for t in threads:
            t.join()
        assert len(results) == 16
        for status, message in results:
            assert status == 400
            assert message.startswith("chat template render failed: limit exceeded: ")
        # The renders run off the HTTP threads: /health was answered while they ran.
        assert health_answers > 0


# Each limit of the template renderer, and the text its refusal names.
TEMPLATE_LIMITS = {
    "recursion": ("{% macro m() %}{{ m() }}{% endmacro %}{{ m() }}", "recursion limit exceeded"),
    "operations": ("{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}", "operations"),
    "size": ("{{ 'x' * 10**12 }}", "bytes"),
}


def test_every_template_limit_is_a_bad_request(corvane_bin, dirs, tmp_path):
    models = {}
    for name, (source, _) in TEMPLATE_LIMITS.items():
        (tmp_path / name).mkdir()
        models[name] = template_model(tmp_path / name, dirs / "plain", source)
    with serve(corvane_bin, tmp_path, models) as s:
        for name, (_, detail) in TEMPLATE_LIMITS.items():
            # Ten million operations take a while in a sanitizer build: wait for the answer.
            r = s.http.post("/v1/chat/completions", json={"model": name, "messages": USER, "max_tokens": 2},
                            timeout=600)
            assert r.status_code == 400, (name, r.text)
            message = r.json()["error"]["message"]
            assert message.startswith("chat template render failed: limit exceeded: "), message
            assert detail in message, message


def test_out_of_vocabulary_embedding_ids_are_400(corvane_bin, fixtures_dir, tmp_path):
    model = fixtures_dir / "model_dirs" / "hidden"
    if not model.exists():
        pytest.skip("embedding fixture not built")
    with serve(corvane_bin, tmp_path, {"hidden": model}) as s:
        r = s.post("/v1/embeddings", {"model": "hidden", "input": [[1, 2], [5, 4_000_000_000]]})
        assert r.status_code == 400
        assert r.json()["error"]["message"].startswith("token id 4000000000 is outside the model's vocabulary")


def test_the_position_table_is_the_context_of_a_model_without_a_length(corvane_bin, dirs, tmp_path):
    # plain/ and hidden/ declare no length; their decoder gathers its rotary tables (2048 rows) by
    # position_ids. Past them ONNX Runtime fails inside a Gather: the routes refuse first, with a 400.
    with serve(corvane_bin, tmp_path, {"plain": dirs / "plain", "hidden": dirs / "hidden"}) as s:
        long_text = "hello " * 2100
        r = s.chat({"model": "plain", "messages": [{"role": "user", "content": long_text}], "max_tokens": 4})
        assert r.status_code == 400, r.text
        message = r.json()["error"]["message"]
        assert message.startswith("What: request admission exceeded the model context limit. Why: final prefill "
                                  "length ("), message
        assert message.endswith(", above 2048. How: reduce the prompt, image count/expansion size, or max_tokens.")
        r = s.complete({"model": "plain", "prompt": long_text, "max_tokens": 3})
        assert r.status_code == 400, r.text
        assert "plus max_tokens (3) is " in r.json()["error"]["message"]
        assert r.json()["error"]["message"].endswith(", above 2048. How: reduce the prompt, image count/expansion "
                                                     "size, or max_tokens.")

        r = s.post("/v1/embeddings", {"model": "hidden", "input": [[5] * 3, [5] * 2049]})
        assert r.status_code == 400, r.text
        assert r.json()["error"]["message"] == (
            "What: embedding input exceeds the model context limit. Why: input 1 has 2049 tokens, above 2048. "
            "How: shorten the input or split it into several items.")
        r = s.post("/v1/embeddings", {"model": "hidden", "input": [[5] * 2048]})
        assert r.status_code == 200, r.text
        text = s.post("/v1/embeddings", {"model": "hidden", "input": long_text})
        assert text.status_code == 400, text.text


def test_past_an_unknown_position_table_the_500_says_the_context_was_exceeded(corvane_bin, dirs, tmp_path):
    # hidden/ with its positions passed through an Add: the graph no longer tells the table's length,
    # so the request reaches ONNX Runtime, whose Gather fails.
    d = untold_positions(dirs / "hidden", tmp_path / "untold")
    with serve(corvane_bin, tmp_path, {"untold": d}) as s:
        r = s.post("/v1/embeddings", {"model": "untold", "input": [[5] * 2100]})
        assert r.status_code == 500, r.text
        assert r.json()["error"]["message"].startswith("embedding failed: "), r.text
        assert "model context length exceeded" in r.json()["error"]["message"], r.text
        r = s.chat({"model": "untold", "messages": [{"role": "user", "content": "hello " * 2100}], "max_tokens": 2})
        assert r.status_code == 500, r.text
        assert r.json()["error"]["message"].startswith(
            "generation failed: model context length exceeded during ORT decode"), r.text


@pytest.mark.parametrize("value", ["1", "yes", "on", "TRUE"])
def test_boolean_switches_take_the_usual_spellings(corvane_bin, dirs, tmp_path, monkeypatch, value):
    monkeypatch.setenv("CORVANE_DEBUG_ENDPOINTS", value)
    with serve_args(corvane_bin, tmp_path, "--model", str(dirs / "plain")) as s:
        assert s.http.get("/v1/debug/config").status_code == 200
