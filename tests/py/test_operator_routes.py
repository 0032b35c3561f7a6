"""Debug and admin routes of `corvane serve`: absent unless switched on, then their answers."""

import json
import re


from serving import dirs, error_body, models_config, serve  # noqa: F401 (fixtures)

OVERRIDE_DISABLED = (
    "runtime resource-limit override is disabled; set serving.memory.limits.allow_runtime_override: true "
    "or construct EngineConfig with allow_runtime_override = true before calling set_vram_limit"
)


DEBUG_PATHS = ["/v1/debug/config", "/v1/debug/sessions", "/v1/debug/kv", "/v1/debug/trace", "/v1/debug/trace/perfetto"]
ADMIN_ROUTES = [
    ("GET", "/v1/admin/models"),
    ("POST", "/v1/admin/models/hidden/load"),
    ("DELETE", "/v1/admin/models/hidden"),
    ("POST", "/v1/admin/resources/vram-limit"),
]


def test_switched_off_routes_are_unknown_paths(serve, dirs):
    s = serve("--model", dirs / "hidden", "--enable-debug-endpoints")
    for method, path in ADMIN_ROUTES:
        assert s.request(method, path)[::2] == (404, ""), path
    assert s.request("GET", "/v1/debug/config")[0] == 200
    s = serve("--model", dirs / "hidden", "--enable-admin-endpoints")
    for path in DEBUG_PATHS:
        assert s.request("GET", path)[::2] == (404, ""), path
    assert s.request("GET", "/v1/admin/models")[0] == 200


def test_debug_routes(serve, dirs):
    s = serve("--model", dirs / "hidden", "--enable-debug-endpoints", "--max-queue-depth", "8", "--max-sessions", "5")
    trace = s.get_json("/v1/debug/trace")
    first = int(trace["latest_trace_id"], 16)
    assert re.fullmatch("[0-9a-f]{16}", trace["latest_trace_id"])
    assert trace["tracing_span"] == "http.request"
    assert trace["perfetto_export"]["endpoint"] == "/v1/debug/trace/perfetto"
    assert list(trace["perfetto_export"]) == ["endpoint", "recorded_events", "collecting", "note"]
    assert trace["perfetto_export"]["collecting"] is False
    assert trace["otlp_export"].startswith("deferred: OTLP span export is not implemented")
    assert int(s.get_json("/v1/debug/trace")["latest_trace_id"], 16) == first + 1

    config = s.get_json("/v1/debug/config")
    assert list(config) == ["model_id", "pipeline", "max_output_tokens", "max_sessions", "max_queue_depth", "model_max_context"]
    assert config["model_id"] == "hidden" and config["pipeline"] is False
    assert (config["max_sessions"], config["max_queue_depth"], config["max_output_tokens"]) == (5, 8, 4096)

    status, _, body = s.request("GET", "/v1/debug/kv")
    assert status == 200
    assert body == (
        '{"prefix_cache_hits":0,"prefix_cache_lookups":0,"prefix_cache_hit_rate":0,"active_batch_size":0,'
        '"pending_queue_depth":0,"available_admission_slots":8,"rejected_requests":0,'
        '"engine_kv_introspection":"unavailable: engine does not yet expose KV page statistics"}'
    )

    assert s.get_json("/v1/debug/sessions") == {"active_sessions": 0, "max_sessions": 5, "sessions": []}
    ids = [json.loads(s.request("POST", "/v1/sessions")[2])["id"] for _ in range(2)]
    listed = s.get_json("/v1/debug/sessions")
    assert listed["active_sessions"] == 2
    assert listed["sessions"] == sorted(i[:13] + "\u2026" for i in ids)

    status, headers, body = s.request("GET", "/v1/debug/trace/perfetto")
    assert status == 200
    assert headers["content-type"] == "application/json"
    assert headers["content-disposition"] == 'attachment; filename="corvane-trace.json"'
    assert "traceEvents" in json.loads(body)


def test_trace_capture_is_reported_and_exported(serve, dirs):
    s = serve("--model", dirs / "hidden", "--enable-debug-endpoints", env={"CORVANE_TRACE": "1"})
    chat = {"model": "hidden", "messages": [{"role": "user", "content": "hi"}], "max_tokens": 3}
    assert s.request("POST", "/v1/chat/completions", chat)[0] == 200
    export = s.get_json("/v1/debug/trace")["perfetto_export"]
    assert export["collecting"] is True and export["recorded_events"] > 0
    events = s.get_json("/v1/debug/trace/perfetto")["traceEvents"]
    assert len(events) >= export["recorded_events"]


def test_debug_routes_without_a_loaded_default_model(serve, dirs, tmp_path):
    s = serve("--models-config", models_config(tmp_path, [("lazy", dirs / "hidden", False)]), "--enable-debug-endpoints")
    for path in ("/v1/debug/config", "/v1/debug/kv"):
        assert s.request("GET", path)[::2] == (500, error_body("no model loaded"))
    assert s.request("GET", "/v1/debug/trace")[0] == 200


def test_admin_model_routes(serve, dirs, tmp_path):
    config = models_config(tmp_path, [("zeta", dirs / "hidden", True), ("alpha", dirs / "hidden", False)])
    s = serve("--models-config", config, "--enable-admin-endpoints")
    listing = s.get_json("/v1/admin/models")
    assert listing["object"] == "list"
    entries = listing["data"]
    assert [(e["id"], e["loaded"], e["is_default"]) for e in entries] == [("alpha", False, False), ("zeta", True, True)]
    assert list(entries[0]) == ["id", "loaded", "is_default", "last_request_at"]
    assert entries[0]["last_request_at"] is None and isinstance(entries[1]["last_request_at"], int)

    for _ in range(2):  # the second load finds it loaded
        status, _, body = s.request("POST", "/v1/admin/models/alpha/load")
        assert (status, body) == (200, '{"id":"alpha","loaded":true}')
    assert [m["id"] for m in s.get_json("/v1/models")["data"]] == ["zeta", "alpha"]
    assert s.request("POST", "/v1/admin/models/nope/load")[::2] == (404, error_body("model 'nope' not found"))

    assert s.request("DELETE", "/v1/admin/models/zeta")[::2] == (204, "")
    for missing in ("zeta", "nope"):
        assert s.request("DELETE", f"/v1/admin/models/{missing}")[::2] == (404, error_body(f"model '{missing}' is not loaded"))
    zeta = [e for e in s.get_json("/v1/admin/models")["data"] if e["id"] == "zeta"][0]
    assert zeta == {"id": "zeta", "loaded": False, "is_default": True, "last_request_at": None}
    assert s.request("GET", "/v1/resources")[::2] == (500, error_body("no model loaded"))
    assert s.request("POST", "/v1/admin/resources/vram-limit", {"limit": "auto"})[::2] == (
        500,
        error_body("no model loaded"),
    )
    # A request without a model name loads the default model again.
    assert s.request("POST", "/v1/embeddings", {"model": "", "input": "x"})[0] == 200
    assert s.get_json("/v1/resources")["configured_limits"]["vram"] == "0.9"


def test_vram_limit_route(serve, dirs):
    s = serve("--model", dirs / "hidden", "--enable-admin-endpoints")
    for limit in ("auto", "AUTO", "8GiB", "8GB", "8589934592", "0.9"):
        status, _, body = s.request("POST", "/v1/admin/resources/vram-limit", {"limit": limit})
        assert (status, body) == (403, error_body(OVERRIDE_DISABLED)), limit
    for limit in ("1.5", "lots"):
        status, _, body = s.request("POST", "/v1/admin/resources/vram-limit", {"limit": limit})
        assert status == 400, limit
        message = json.loads(body)["error"]["message"]
        assert message.startswith("invalid resource limit ") and message.endswith('or "auto"'), message
    status, _, body = s.request("POST", "/v1/admin/resources/vram-limit", {"limit": 5})
    assert status == 422 and body.startswith("Failed to deserialize the JSON body into the target type: ")
    status, _, body = s.request("POST", "/v1/admin/resources/vram-limit", "auto", {"content-type": "text/plain"})
    assert (status, body) == (415, "Expected request with `Content-Type: application/json`")
