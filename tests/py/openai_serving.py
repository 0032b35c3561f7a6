"""Running `corvane serve` for the route tests: start-up on a free loopback port, raw HTTP,
server-sent-event parsing, metrics, the `openai` client, and greedy reference outputs."""

import contextlib
import json
import os
import pathlib
import re
import socket
import subprocess
import sys
import time

import httpx2 as httpx
import openai

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "tests" / "fixtures"), str(ROOT / "tests" / "fixtures" / "models")]
import model_dirs  # noqa: E402
import reference  # noqa: E402


USER = [{"role": "user", "content": "Tell me about the quick brown fox"}]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, proc, port, log):
        self.proc = proc
        self.port = port
        self.log = log
        self.base = f"http://127.0.0.1:{port}"
        self.http = httpx.Client(base_url=self.base, timeout=60, trust_env=False)

    def client(self, **kwargs):
        return openai.OpenAI(
            base_url=self.base + "/v1",
            api_key="unused",
            max_retries=0,
            http_client=httpx.Client(trust_env=False, timeout=60),
            **kwargs,
        )

    def post(self, path, body=None, headers=None, content=None):
        if content is None and body is not None:
            return self.http.post(path, json=body, headers=headers)
        return self.http.post(path, content=content or b"", headers=headers)

    def chat(self, body, headers=None):
        return self.post("/v1/chat/completions", body, headers)

    def complete(self, body, headers=None):
        return self.post("/v1/completions", body, headers)

    def metrics(self):
        """Unlabelled samples of GET /metrics by name."""
        text = self.http.get("/metrics").text
        out = {}
        for line in text.splitlines():
            m = re.match(r"^([a-z_]+) ([0-9.e+-]+)$", line)
            if m:
                out[m.group(1)] = float(m.group(2))
        return out

    def log_text(self):
        return pathlib.Path(self.log).read_text()


@contextlib.contextmanager
def serve(corvane_bin, tmp_path, models, *flags):
    """`corvane serve` over a models directory holding `models` (id -> model directory)."""
    root = tmp_path / f"models-{len(list(tmp_path.iterdir()))}"
    root.mkdir()
    for name, path in models.items():
        (root / name).symlink_to(path, target_is_directory=True)
    with serve_args(corvane_bin, tmp_path, "--models-dir", str(root), *flags) as server:
        yield server


@contextlib.contextmanager
def serve_args(corvane_bin, tmp_path, *args, env=None):
    """`corvane serve` with `args` (and `env` added to the environment) on a free loopback port, once
    /health answers; killed at the end."""
    port = free_port()
    log = tmp_path / f"serve-{port}.log"
    with open(log, "w") as out:
        proc = subprocess.Popen(
            [corvane_bin, "serve", *args, "--addr", f"127.0.0.1:{port}"],
            stdout=out,
            stderr=subprocess.STDOUT,
            env={**os.environ, "NO_COLOR": "1", **(env or {})},
        )
    server = Server(proc, port, log)
    try:
        deadline = time.time() + 60
        while True:
            assert proc.poll() is None, f"server exited: {server.log_text()}"
            try:
                if server.http.get("/health").status_code == 200:
                    break
            except httpx.TransportError:
                pass
            assert time.time() < deadline, f"server did not start: {server.log_text()}"
            time.sleep(0.05)
        yield server
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=10)
        server.http.close()


def send_png(handler, body):
    """Answers the request of an `http.server` handler with the PNG bytes `body`."""
    handler.send_response(200)
    handler.send_header("Content-Type", "image/png")
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


def sse_events(text):
    """The data fields of an event-stream body, JSON-decoded except "[DONE]"; an error event's
    data gets the member "event": "error"."""
    events = []
    for block in text.split("\n\n"):
        if not block:
            continue
        kind = None
        if block.startswith("event: "):
            kind, _, block = block[len("event: ") :].partition("\n")
        assert block.startswith("data: "), block
        data = block[len("data: ") :]
        if data == "[DONE]":
            events.append(data)
            continue
        value = json.loads(data)
        if kind is not None:
            value["event"] = kind
        events.append(value)
    return events


def stream_text(server, path, body, headers=None):
    """Status, headers and event list of a streamed request read to its end."""
    with server.http.stream("POST", path, json=body, headers=headers) as r:
        text = r.read().decode()
        if r.headers.get("content-type", "").startswith("text/event-stream"):
            return r.status_code, r.headers, sse_events(text)
        return r.status_code, r.headers, text


def error_body(message):
    return {"error": {"message": message, "type": "server_error"}}


class Reference:
    """Greedy continuations of the fixture decoder, computed with ONNX Runtime's Python API."""

    def __init__(self, fixtures_dir):
        from tokenizers import Tokenizer

        self.dirs = fixtures_dir / "model_dirs"
        self.tokenizer = Tokenizer.from_file(str(self.dirs / "plain" / "tokenizer.json"))
        self._cache = {}

    def chat_prompt(self, messages):
        import jinja2

        template = jinja2.Template(model_dirs.CHAT_TEMPLATE)
        return template.render(messages=messages, bos_token="<s>", add_generation_prompt=True)

    def ids(self, text):
        return self.tokenizer.encode(text).ids

    def greedy(self, prompt_ids, steps):
        key = (tuple(prompt_ids), steps)
        if key not in self._cache:
            out = reference.greedy_reference(self.dirs / "plain" / "model.onnx", list(prompt_ids), steps)
            if 2 in out:  # end of sequence
                out = out[: out.index(2)]
            self._cache[key] = out
        return self._cache[key]

    def text(self, ids):
        return self.tokenizer.decode(ids, skip_special_tokens=True)

    def logits(self, ids):
        return reference.full_logits(self.dirs / "plain" / "model.onnx", list(ids))


def without_chat_template(src, dst):
    """Model directory `src` in `dst` (its model and tokenizer linked) with a tokenizer_config.json
    that declares no chat template."""
    dst = pathlib.Path(dst)
    dst.mkdir(parents=True, exist_ok=True)
    for name in ("model.onnx", "tokenizer.json"):
        (dst / name).symlink_to(pathlib.Path(src) / name)
    (dst / "tokenizer_config.json").write_text('{"bos_token": "<s>", "eos_token": "</s>"}')
    return dst


def untold_positions(src, dst):
    """A copy of model directory `src` in `dst` whose decoder adds 0 to position_ids before using them:
    the graph no longer tells its position table's length, so a prompt past it reaches ONNX Runtime."""
    import numpy as np
    import onnx
    from onnx import helper, numpy_helper

    dst = pathlib.Path(dst)
    dst.mkdir(parents=True, exist_ok=True)
    for f in pathlib.Path(src).iterdir():
        (dst / f.name).write_bytes(f.read_bytes())
    m = onnx.load(str(dst / "model.onnx"))
    for n in m.graph.node:
        n.input[:] = ["shifted_positions" if x == "position_ids" else x for x in n.input]
    m.graph.initializer.append(numpy_helper.from_array(np.array(0, dtype=np.int64), "zero"))
    m.graph.node.insert(0, helper.make_node("Add", ["position_ids", "zero"], ["shifted_positions"]))
    onnx.save(m, str(dst / "model.onnx"))
    return dst
