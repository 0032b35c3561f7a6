"""Persistent sessions (X-Session-Id, POST and DELETE /v1/sessions) and the capacity refusal."""

import re
import threading
import time

import httpx2 as httpx
import pytest

from openai_serving import USER, error_body, serve, sse_events, stream_text, without_chat_template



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


def conversation_turn(server, session, messages, content, max_tokens=4):
    """Adds the user's message and the answer's to `messages`; the answer's JSON."""
    messages.append({"role": "user", "content": content})
    body = {"model": "plain", "messages": messages, "max_tokens": max_tokens}
    r = server.chat(body, headers={"X-Session-Id": session})
    assert r.status_code == 200, r.text
    messages.append({"role": "assistant", "content": r.json()["choices"][0]["message"]["content"]})
    return r.json()


def test_a_session_keeps_its_tokens_across_requests(server):
    # Each turn sends the whole conversation, which the chat template renders; the session holds it
    # and the answer.
    messages = []
    a = conversation_turn(server, "conversation-1", messages, "Hello there")
    assert list(a)[-2:] == ["session_id", "session_token_count"]
    assert a["session_id"] == "conversation-1"
    assert a["session_token_count"] == a["usage"]["total_tokens"]
    second = conversation_turn(server, "conversation-1", messages, "And then?")
    assert second["session_token_count"] == second["usage"]["total_tokens"] > a["session_token_count"]
    # A streamed turn extends the same session.
    messages.append({"role": "user", "content": "More"})
    status, _, events = stream_text(
        server,
        "/v1/chat/completions",
        {"model": "plain", "messages": messages, "max_tokens": 2, "stream": True},
        headers={"X-Session-Id": "conversation-1"},
    )
    assert status == 200 and events[-1] == "[DONE]"
    messages.append({"role": "assistant", "content": "".join(
        e["choices"][0]["delta"].get("content") or "" for e in events if isinstance(e, dict) and e.get("choices"))})
    third = conversation_turn(server, "conversation-1", messages, "Last")
    assert third["session_token_count"] > second["session_token_count"]
    # Completions may use the session too (their prompt is appended as it is); their answer carries
    # no session fields.
    c = server.complete({"model": "plain", "prompt": " ok", "max_tokens": 2}, headers={"X-Session-Id": "conversation-1"})
    assert c.status_code == 200 and "session_id" not in c.json()
    # The next chat turn renders the conversation again: the completion's tokens are rewound.
    fourth = conversation_turn(server, "conversation-1", messages, "x")
    assert fourth["session_token_count"] == fourth["usage"]["total_tokens"] > third["session_token_count"]


def test_a_session_answers_as_the_same_conversation_without_one(server):
    # Greedy (the route's default), so the answers must be equal; also after an edited turn, which
    # rewinds the session to the part it shares with the new conversation.
    questions = ["Hello there", "And then?", "Last"]
    answers = {}
    for session in (None, "same-answers"):
        messages, answers[session] = [], []
        for content in questions:
            messages.append({"role": "user", "content": content})
            body = {"model": "plain", "messages": messages, "max_tokens": 6}
            r = server.chat(body, headers={"X-Session-Id": session} if session else None)
            assert r.status_code == 200, r.text
            answers[session].append((r.json()["choices"][0]["message"], r.json()["usage"]))
            messages.append({"role": "assistant", "content": r.json()["choices"][0]["message"]["content"]})
        messages[0]["content"] = "Hello there, edited"
        r = server.chat({"model": "plain", "messages": messages, "max_tokens": 6},
                        headers={"X-Session-Id": session} if session else None)
        answers[session].append((r.json()["choices"][0]["message"], r.json()["usage"]))
    assert answers["same-answers"] == answers[None]
    assert all(message["content"] for message, _ in answers[None])


def test_a_session_on_a_model_without_a_chat_template_takes_the_raw_last_message(corvane_bin, ref, tmp_path):
    bare = without_chat_template(ref.dirs / "plain", tmp_path / "bare")
    with serve(corvane_bin, tmp_path, {"bare": bare}) as s:
        counts = [0]
        for content in ("Hello there", "And then?"):
            body = {"model": "bare", "messages": [{"role": "user", "content": content}], "max_tokens": 3}
            r = s.chat(body, headers={"X-Session-Id": "raw"})
            assert r.status_code == 200, r.text
            # The turn's prompt is the message's text as a completion would tokenise it, appended
            # to what the session held.
            raw = s.complete({"model": "bare", "prompt": content, "max_tokens": 1}).json()["usage"]["prompt_tokens"]
            usage = r.json()["usage"]
            assert usage["prompt_tokens"] == raw
            counts.append(r.json()["session_token_count"])
            assert counts[-1] == counts[-2] + usage["total_tokens"]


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


def test_session_work_is_served_while_a_batch_runs(corvane_bin, fixtures_dir, tmp_path):
    """Creating a session, a turn in it and deleting it are answered between two steps of a running
    batch, not once the batch has drained: a long batched generation is still running afterwards."""
    static = fixtures_dir / "batcher_dirs" / "static_long"
    if not static.exists():
        pytest.skip("batcher model directories were not built")
    with serve(corvane_bin, tmp_path, {"static": static}) as s:
        long = {"model": "static", "prompt": "Once upon a time", "max_tokens": 1900, "stream": True}
        with httpx.Client(base_url=s.base, timeout=120, trust_env=False) as reader:
            # Its events wait in its channel while nobody reads them; the generation runs on.
            with reader.stream("POST", "/v1/completions", json=long) as held:
                assert held.status_code == 200
                session = s.post("/v1/sessions").json()["id"]
                messages = [{"role": "user", "content": "Hello there"}]
                turn = s.chat({"model": "static", "messages": messages, "max_tokens": 3},
                              headers={"X-Session-Id": session})
                assert turn.status_code == 200, turn.text
                assert s.http.delete(f"/v1/sessions/{session}").status_code == 204
                assert s.metrics()["corvane_batch_size_current"] == 1
                events = sse_events(held.read().decode())
        assert events[-1] == "[DONE]"
        # It ran to its length (nothing ended it early), one piece per token.
        assert events[-2]["choices"][0]["finish_reason"] == "length"
        assert len(events) > 1000
