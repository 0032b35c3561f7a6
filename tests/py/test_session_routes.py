"""Persistent sessions (X-Session-Id, POST and DELETE /v1/sessions) and the capacity refusal."""

import re
import threading
import time

import httpx2 as httpx
import pytest

from openai_serving import USER, error_body, serve, sse_events, stream_text



@pytest.fixture(scope="module")
def ref(model_ref):
    return model_ref


@pytest.fixture(scope="module")
def server(corvane_bin, ref, tmp_path_factory):
    # "plain" sorts first: it is the default model.
    models = {"plain": ref.dirs / "plain", "with_metadata": ref.dirs / "with_metadata"}
    with serve(corvane_bin, tmp_path_factory.mktemp("sessions"), models) as s:
        yield s


def turn(server, session, content, model="plain", max_tokens=4):
    body = {"model": model, "messages": [{"role": "user", "content": content}], "max_tokens": max_tokens}
    return server.chat(body, headers={"X-Session-Id": session})


def test_a_session_keeps_its_tokens_across_requests(server):
    first = turn(server, "conversation-1", "Hello there")
    assert first.status_code == 200
    a = first.json()
    assert list(a)[-2:] == ["session_id", "session_token_count"]
    assert a["session_id"] == "conversation-1"
    second = turn(server, "conversation-1", "And then?").json()
    assert second["session_token_count"] > a["session_token_count"] >= a["usage"]["total_tokens"] - 1
    # A streamed turn extends the same session.
    status, _, events = stream_text(
        server,
        "/v1/chat/completions",
        {"model": "plain", "messages": [{"role": "user", "content": "More"}], "max_tokens": 2, "stream": True},
        headers={"X-Session-Id": "conversation-1"},
    )
    assert status == 200 and events[-1] == "[DONE]"
    third = turn(server, "conversation-1", "Last").json()
    assert third["session_token_count"] > second["session_token_count"]
    # Completions may use the session too; their answer carries no session fields.
    c = server.complete({"model": "plain", "prompt": " ok", "max_tokens": 2}, headers={"X-Session-Id": "conversation-1"})
    assert c.status_code == 200 and "session_id" not in c.json()
    assert turn(server, "conversation-1", "x").json()["session_token_count"] > third["session_token_count"]


def test_a_session_is_bound_to_its_model(server):
    assert turn(server, "bound-1", "Hi").status_code == 200
    r = turn(server, "bound-1", "Hi", model="with_metadata")
    assert (r.status_code, r.json()) == (
        400,
        error_body("session bound-1 belongs to model 'plain' and cannot be used with model 'with_metadata'"),
    )
    r = server.complete({"model": "with_metadata", "prompt": "a", "max_tokens": 1}, headers={"X-Session-Id": "bound-1"})
    assert r.status_code == 400
    # Refused streaming requests get the JSON error, not a stream.
    r = server.chat(
        {"model": "with_metadata", "messages": USER, "max_tokens": 1, "stream": True}, headers={"X-Session-Id": "bound-1"}
    )
    assert r.status_code == 400 and r.headers["content-type"] == "application/json"
    # Still usable through its own model; a session of the other model is separate.
    assert turn(server, "bound-1", "Again").status_code == 200
    assert turn(server, "bound-2", "Hi", model="with_metadata").status_code == 200
    # DELETE closes it on the model that owns it.
    assert server.http.delete("/v1/sessions/bound-2").status_code == 204


def test_create_and_delete_sessions(server):
    before = server.metrics()["corvane_sessions_active"]
    a = server.post("/v1/sessions", content=b"ignored body")
    b = server.post("/v1/sessions")
    assert a.status_code == 200 and a.headers["content-type"] == "application/json"
    ida, idb = a.json()["id"], b.json()["id"]
    assert a.json() == {"id": ida, "object": "session"}
    assert ida != idb and all(re.fullmatch(r"sess-[0-9a-f]{32}", i) for i in (ida, idb))
    assert server.metrics()["corvane_sessions_active"] == before + 2
    # A created session is used through X-Session-Id on the default model.
    assert turn(server, ida, "Hi").json()["session_id"] == ida
    r = server.http.delete(f"/v1/sessions/{ida}")
    assert (r.status_code, r.text) == (204, "")
    r = server.http.delete(f"/v1/sessions/{ida}")
    assert (r.status_code, r.json()) == (404, error_body(f"session {ida} not found"))
    assert server.http.delete(f"/v1/sessions/{idb}").status_code == 204
    assert server.metrics()["corvane_sessions_active"] == before


def test_max_sessions_evicts_the_least_recently_used(corvane_bin, ref, tmp_path):
    with serve(corvane_bin, tmp_path, {"plain": ref.dirs / "plain"}, "--max-sessions", "1") as s:
        first = s.post("/v1/sessions").json()["id"]
        assert turn(s, first, "Hi").status_code == 200
        second = s.post("/v1/sessions").json()["id"]
        assert s.metrics()["corvane_sessions_active"] == 1
        r = s.http.delete(f"/v1/sessions/{first}")
        assert (r.status_code, r.json()) == (404, error_body(f"session {first} not found"))
        once = turn(s, second, "Hi").json()["session_token_count"]
        # A client-chosen id evicts the second one and closes its engine session: the same turn
        # on the evicted id starts from an empty session again.
        assert turn(s, "mine", "Hi").status_code == 200
        assert turn(s, second, "Hi").json()["session_token_count"] == once
        assert s.metrics()["corvane_sessions_active"] == 1


def test_capacity_refusal_is_429_with_retry_after(corvane_bin, ref, tmp_path):
    refused = [
        ("/v1/chat/completions", {"model": "plain", "messages": USER, "max_tokens": 2, "stream": True}),
        ("/v1/chat/completions", {"model": "plain", "messages": USER, "max_tokens": 2}),
        ("/v1/completions", {"model": "plain", "prompt": "a", "max_tokens": 2, "stream": True}),
    ]
    with serve(corvane_bin, tmp_path, {"plain": ref.dirs / "plain"}, "--max-queue-depth", "1") as s:
        # A long generation holds the one permit while its client reads nothing yet: its events
        # wait in its channel, which has room for all of them, so it is never cut short and keeps
        # the permit until it ends.
        long = {"model": "plain", "messages": USER, "max_tokens": 1900, "stream": True}
        with httpx.Client(base_url=s.base, timeout=60, trust_env=False) as slow:
            with slow.stream("POST", "/v1/chat/completions", json=long) as held:
                assert held.status_code == 200
                answers = [s.post(path, body) for path, body in refused]
                events = sse_events(held.read().decode())
        for r in answers:
            assert (r.status_code, r.headers["retry-after"]) == (429, "1")
            assert r.headers["content-type"] == "application/json"
            assert r.json() == error_body("generation capacity exceeded; retry after the server finishes queued work")
        assert s.metrics()["corvane_rejections_total"] >= 3
        # The reader that came late still got the whole answer.
        assert not any(isinstance(e, dict) and e.get("event") == "error" for e in events), events[-3:]
        assert events[-1] == "[DONE]" and events[-2]["choices"][0]["finish_reason"] in ("length", "stop")
        # The permit is free again once the generation has ended (the driver returns it around the
        # final event).
        deadline = time.time() + 10
        while s.chat({"model": "plain", "messages": USER, "max_tokens": 1}).status_code == 429:
            assert time.time() < deadline
            time.sleep(0.05)
