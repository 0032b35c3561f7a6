"""Mixed load on the demo model's continuous batch: clients loop over chat and completion requests,
streamed and not, with several max_tokens, over eight prompts that share a long prefix. Every
answer must be the one the request gets alone (greedy), and no request may fail.

The server prefills in chunks of CORVANE_LOAD_PREFILL_CHUNK tokens (64 by default; "default" leaves
the server's own), so that prompts arriving together share a first pass and continue in chunks
beside rows that decode. The run lasts CORVANE_LOAD_SECONDS (20 by default, so that CI runs it) with
CORVANE_LOAD_CLIENTS clients (8 by default); set them higher for a soak."""

import itertools
import os
import pathlib
import random
import threading
import time

import httpx2 as httpx
import pytest

from openai_serving import serve_args, sse_events

pytestmark = pytest.mark.load

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODEL = ROOT / ".cache" / "models" / "smollm2-135m-instruct"
SECONDS = float(os.environ.get("CORVANE_LOAD_SECONDS", "20"))
CLIENTS = int(os.environ.get("CORVANE_LOAD_CLIENTS", "8"))
CHUNK = os.environ.get("CORVANE_LOAD_PREFILL_CHUNK", "64")
MAX_TOKENS = (8, 20)

# The shared prefix makes every prompt long enough to be prefilled in more than one pass when
# several arrive together, and repeats across the run.
PREFIX = (
    "You are a careful assistant for a small library. Answer in one or two plain sentences, without lists, "
    "and never invent titles that are not in the catalogue. The catalogue holds novels, atlases, cookbooks, "
    "poetry, and a few local history pamphlets."
)
QUESTIONS = [
    "Which section would hold an atlas of rivers?",
    "Can I borrow a cookbook for two weeks?",
    "What is a pamphlet?",
    "Suggest a poem for a rainy day.",
    "Where do novels about the sea go?",
    "How do I find local history?",
    "Is there a book about bread?",
    "What should a first-time visitor read?",
]


def rss_mib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) // 1024
    return -1


def body(kind, question, max_tokens, stream):
    if kind == "chat":
        messages = [{"role": "system", "content": PREFIX}, {"role": "user", "content": question}]
        return "/v1/chat/completions", {"model": "m", "messages": messages, "max_tokens": max_tokens, "stream": stream}
    prompt = f"{PREFIX}\n\nQuestion: {question}\nAnswer:"
    return "/v1/completions", {"model": "m", "prompt": prompt, "max_tokens": max_tokens, "stream": stream}


def answer(client, kind, question, max_tokens, stream):
    """(text, finish_reason) of one request; an AssertionError describes anything else."""
    path, payload = body(kind, question, max_tokens, stream)
    r = client.post(path, json=payload)
    assert r.status_code == 200, f"{r.status_code} {r.text[:300]}"
    if not stream:
        choice = r.json()["choices"][0]
        text = choice["message"]["content"] if kind == "chat" else choice["text"]
        return text, choice["finish_reason"]
    events = sse_events(r.text)
    errors = [e for e in events if isinstance(e, dict) and e.get("event") == "error"]
    assert not errors, errors
    assert events and events[-1] == "[DONE]", events[-3:]
    text, finish = "", None
    for event in events[:-1]:
        for choice in event["choices"]:
            piece = (choice.get("delta") or {}).get("content") if kind == "chat" else choice.get("text")
            text += piece or ""
            finish = choice.get("finish_reason") or finish
    return text, finish


@pytest.fixture(scope="module")
def server(corvane_bin, tmp_path_factory):
    if not (MODEL / "genai_config.json").exists():
        pytest.skip("the demo model was not built (scripts/setup.sh)")
    env = {} if CHUNK == "default" else {"CORVANE_PREFILL_CHUNK": CHUNK}
    with serve_args(corvane_bin, tmp_path_factory.mktemp("load"), "--model", str(MODEL), "--model-id", "m",
                    env=env) as s:
        yield s


def test_mixed_load_answers_as_alone_without_errors(server):
    cases = list(itertools.product(("chat", "completion"), QUESTIONS, MAX_TOKENS))
    started = time.monotonic()
    with httpx.Client(base_url=server.base, timeout=120, trust_env=False) as client:
        alone = {case: answer(client, *case, stream=False) for case in cases}
    print(f"alone: {len(cases)} requests in {time.monotonic() - started:.1f} s, server {rss_mib(server.proc.pid)} MiB")
    assert len({text for text, _ in alone.values()}) > len(QUESTIONS), "the prompts should answer differently"

    errors, done = [], []
    lock = threading.Lock()
    deadline = time.monotonic() + SECONDS

    def run_client(seed):
        rng = random.Random(seed)
        with httpx.Client(base_url=server.base, timeout=120, trust_env=False) as client:
            while time.monotonic() < deadline:
                case, stream = rng.choice(cases), rng.random() < 0.5
                try:
                    got = answer(client, *case, stream=stream)
                    assert got == alone[case], f"answered {got!r}, alone {alone[case]!r}"
                    outcome = None
                except (AssertionError, httpx.HTTPError) as e:
                    outcome = f"{case} stream={stream}: {e}"
                with lock:
                    (errors if outcome else done).append(outcome or case)

    threads = [threading.Thread(target=run_client, args=(seed,)) for seed in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, f"{len(errors)} of {len(errors) + len(done)} requests went wrong, first: {errors[:3]}"
    print(f"load: {len(done)} requests in {SECONDS:.0f} s by {CLIENTS} clients, server {rss_mib(server.proc.pid)} MiB")
    assert len(done) >= CLIENTS
    assert "continuous request failed" not in server.log_text()
