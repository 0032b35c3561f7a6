"""A `corvane serve` process on loopback for route tests, and a small HTTP client."""

import json
import os
import pathlib
import socket
import subprocess
import time
import urllib.error
import urllib.request

import pytest

OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


# Set when the package under test is the sanitizer build, its runtime preloaded (scripts/test.sh).
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def tool_env():
    """The environment for a tool that is not corvane (curl, espeak-ng, sox): without the sanitizer
    runtime a sanitized test run preloads for the module, under which they stall."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, corvane_bin, *args, env=None, timeout=60, preexec_fn=None):
        self.port = free_port()
        self.proc = subprocess.Popen(
            [corvane_bin, "serve", *map(str, args), "--addr", f"127.0.0.1:{self.port}"],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env={**os.environ, **(env or {})},
            preexec_fn=preexec_fn,
        )
        deadline = time.time() + timeout
        seen = []
        while time.time() < deadline:
            line = self.proc.stderr.readline()
            if not line:
                break
            seen.append(line)
            if "starting corvane server" in line:
                break
        else:
            self.close()
            raise AssertionError(f"server did not start; saw {seen!r}")
        if self.proc.poll() is not None:
            raise AssertionError(f"server exited: {seen!r} {self.proc.stderr.read()!r}")
        self.startup_log = "".join(seen)
        # The server logs that it starts just before it binds its socket.
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
                break
            except ConnectionRefusedError:
                if time.time() > deadline or self.proc.poll() is not None:
                    self.close()
                    raise AssertionError(f"server did not listen; saw {seen!r}")
                time.sleep(0.02)

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.port}"

    def request(self, method, path, body=None, headers=None):
        """(status, headers with lower-case names, body text)."""
        headers = dict(headers or {})
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            headers.setdefault("content-type", "application/json")
        elif isinstance(body, str):
            body = body.encode()
        req = urllib.request.Request(self.base_url + path, method=method, data=body, headers=headers)
        for _ in range(100):
            try:
                with OPENER.open(req, timeout=60) as r:
                    return r.status, {k.lower(): v for k, v in r.headers.items()}, r.read().decode()
            except urllib.error.HTTPError as e:
                return e.code, {k.lower(): v for k, v in e.headers.items()}, e.read().decode()
            except urllib.error.URLError as e:
                if not isinstance(e.reason, ConnectionRefusedError):
                    raise
                time.sleep(0.05)
        raise AssertionError("server did not accept connections")

    def get_json(self, path, expect=200):
        status, _, body = self.request("GET", path)
        assert status == expect, (path, status, body)
        return json.loads(body)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()


def error_body(message):
    return json.dumps({"error": {"message": message, "type": "server_error"}}, separators=(",", ":"))


def model_dirs(fixtures_dir):
    d = pathlib.Path(fixtures_dir) / "model_dirs"
    if not (d / "reference.json").exists():
        pytest.skip("model directories not built (tokenizer cache missing)")
    return d


def models_config(tmp_path, entries):
    """A JSON models configuration file of (id, path, eager) entries."""
    path = tmp_path / "models.json"
    path.write_text(json.dumps({"models": [{"id": i, "path": str(p), "eager": e} for i, p, e in entries]}))
    return path


@pytest.fixture
def dirs(fixtures_dir):
    return model_dirs(fixtures_dir)


@pytest.fixture
def serve(corvane_bin):
    """Starts servers with the given `serve` arguments; all are stopped after the test."""
    servers = []

    def start(*args, env=None):
        servers.append(Server(corvane_bin, *args, env=env))
        return servers[-1]

    yield start
    for s in servers:
        s.close()
