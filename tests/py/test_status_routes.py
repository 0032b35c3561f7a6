"""GET /v1/models, /v1/status, /v1/resources and /metrics against `corvane serve`."""

import json
import re
import time

from serving import dirs, error_body, models_config, serve  # noqa: F401 (fixtures)


def test_loaded_default_model_is_reported(serve, dirs):
    s = serve("--model", dirs / "hidden", "--node-id", "node-7")
    before = int(time.time())
    models = s.get_json("/v1/models")
    assert models["object"] == "list"
    [card] = models["data"]
    assert list(card) == ["id", "object", "created", "owned_by"]
    assert (card["id"], card["object"], card["owned_by"]) == ("hidden", "model", "corvane")
    assert before <= card["created"] <= int(time.time())

    status, headers, body = s.request("GET", "/v1/status")
    assert (status, headers["content-type"]) == (200, "application/json")
    assert body == (
        '{"node_id":"node-7","healthy":true,"kv_usage":0.0,"kv_pages_used":0,"kv_pages_total":0,'
        '"kv_pages_shared":0,"queue_depth":0,"active_sessions":0,"paused_sessions":0,'
        '"tokens_per_second":0.0,"batch_utilization":0.0,"sessions":[],"prefix_hashes":[]}'
    )

    resources = s.get_json("/v1/resources")
    assert list(resources) == ["configured_limits", "resolved_limits", "derived_kv_budget", "vram", "host_ram", "disk_spill"]
    # The engine's configured limits: 0.9 of VRAM and 0.25 of host RAM.
    assert resources["configured_limits"] == {"vram": "0.9", "host_ram": "0.25", "disk_spill": None}
    assert resources["resolved_limits"]["disk_spill_bytes"] is None
    assert resources["disk_spill"] is None
    assert list(resources["derived_kv_budget"]) == ["bytes", "total_pages", "max_total_tokens", "reserved_bytes"]
    for part in ("vram", "host_ram"):
        usage = resources[part]
        assert list(usage) == ["used", "limit", "headroom"]
        assert usage["limit"] == resources["resolved_limits"][f"{part}_bytes"]
        assert usage["used"] + usage["headroom"] == usage["limit"]

    status, headers, text = s.request("GET", "/metrics")
    assert (status, headers["content-type"]) == (200, "text/plain; version=0.0.4; charset=utf-8")
    gauges = dict(re.findall(r"^(corvane_\w+_bytes) (\d+)$", text, re.M))
    assert int(gauges["corvane_vram_limit_bytes"]) == resources["vram"]["limit"]
    assert int(gauges["corvane_host_ram_limit_bytes"]) == resources["host_ram"]["limit"]
    assert int(gauges["corvane_kv_budget_bytes"]) == resources["derived_kv_budget"]["bytes"]
    assert "corvane_disk_spill_used_bytes" not in gauges
    assert 'corvane_requests_total{endpoint="/v1/status",status="200"} 1\n' in text


def test_sessions_are_listed_redacted_in_byte_order(serve, dirs):
    s = serve("--model", dirs / "hidden")
    ids = []
    for _ in range(3):
        status, _, body = s.request("POST", "/v1/sessions")
        assert status == 200, body
        ids.append(json.loads(body)["id"])
    status = s.get_json("/v1/status")
    assert status["active_sessions"] == 3
    listed = [entry["id"] for entry in status["sessions"]]
    assert listed == sorted(i[:13] + "\u2026" for i in ids)
    assert all(e["priority"] == "unknown" and e["kv_pages"] == 0 and e["state"] == "unknown" for e in status["sessions"])
    assert not any(i in s.request("GET", "/v1/status")[2] for i in ids)


def test_default_model_not_loaded(serve, dirs, tmp_path):
    config = models_config(tmp_path, [("lazy", dirs / "hidden", False)])
    s = serve("--models-config", config)
    assert s.request("GET", "/health")[2] == '{"status":"ok","model":"lazy"}'
    assert s.get_json("/v1/models") == {"object": "list", "data": []}
    assert s.get_json("/v1/status")["healthy"] is True
    status, headers, body = s.request("GET", "/v1/resources")
    assert (status, headers["content-type"], body) == (500, "application/json", error_body("no model loaded"))
    status, _, text = s.request("GET", "/metrics")
    assert status == 200
    assert "corvane_vram_used_bytes" not in text and "corvane_kv_budget_bytes" not in text
    assert "# TYPE corvane_rejections_total counter\n" in text


def test_models_are_listed_in_load_order(serve, dirs, tmp_path):
    config = models_config(
        tmp_path, [("b-first", dirs / "hidden", True), ("a-lazy", dirs / "hidden", False), ("c-eager", dirs / "hidden", True)]
    )
    s = serve("--models-config", config, "--enable-admin-endpoints")
    ids = lambda: [m["id"] for m in s.get_json("/v1/models")["data"]]  # noqa: E731
    assert ids() == ["b-first", "c-eager"]
    status, _, body = s.request("POST", "/v1/embeddings", {"model": "a-lazy", "input": "hello"})
    assert status == 200, body
    assert ids() == ["b-first", "c-eager", "a-lazy"]
    assert s.request("DELETE", "/v1/admin/models/b-first")[0] == 204
    assert ids() == ["c-eager", "a-lazy"]
    assert s.request("GET", "/v1/resources")[2] == error_body("no model loaded")
