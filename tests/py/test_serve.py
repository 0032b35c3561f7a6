"""`corvane serve` over real HTTP on loopback."""

import json
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request

import pytest

from serving import tool_env


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_line(proc, text, timeout=30):
    """Reads log lines (standard error) until one holds `text`; gives every line read."""
    deadline = time.time() + timeout
    seen = []
    while time.time() < deadline:
        line = proc.stderr.readline()
        if not line:
            break
        seen.append(line)
        if text in line:
            return "".join(seen)
    raise AssertionError(f"{text!r} not logged; saw {seen!r}")


OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def get(port, path, method="GET", body=None, headers=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method, data=body, headers=headers or {})
    # The start line is written just before the socket opens: retry a refused connection briefly.
    for _ in range(100):
        try:
            with OPENER.open(req, timeout=10) as r:
                return r.status, dict(r.headers), r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read().decode()
        except urllib.error.URLError as e:
            if not isinstance(e.reason, ConnectionRefusedError):
                raise
            time.sleep(0.05)
    raise AssertionError("server did not accept connections")


@pytest.fixture
def tiny_model(fixtures_dir, tmp_path):
    """The plain fixture model under the directory name "tiny"."""
    model = tmp_path / "tiny"
    model.mkdir()
    for name in ("model.onnx", "tokenizer.json", "tokenizer_config.json"):
        (model / name).symlink_to(fixtures_dir / "model_dirs" / "plain" / name)
    return model


@pytest.fixture
def serve(corvane_bin):
    """Starts `corvane serve` with the given arguments on a free port; waits for the start line and
    gives the port, the process and its output so far."""
    procs = []

    def start(*args):
        port = free_port()
        proc = subprocess.Popen(
            [corvane_bin, "serve", *args, "--addr", f"127.0.0.1:{port}"],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        procs.append(proc)
        return port, proc, wait_for_line(proc, "starting corvane server")

    yield start
    for proc in procs:
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=10)


@pytest.fixture
def server(serve, tiny_model):
    return serve("--model", str(tiny_model) + "/")


def test_serve_answers_health_and_metrics(server):
    port, _, line = server
    assert "corvane_server::cli: starting corvane server" in line
    assert f"addr=127.0.0.1:{port} model=tiny" in line
    status, headers, body = get(port, "/health")
    assert (status, body) == (200, '{"status":"ok","model":"tiny"}')
    assert headers["content-type"] == "application/json"
    status, headers, body = get(port, "/metrics")
    assert status == 200
    assert headers["content-type"] == "text/plain; version=0.0.4; charset=utf-8"
    assert 'corvane_requests_total{endpoint="/health",status="200"} 1\n' in body
    # The default model is loaded: its driver reports the resource gauges.
    assert "\ncorvane_kv_budget_bytes " in body
    assert get(port, "/v1/debug/config")[0] == 404
    status, headers, body = get(port, "/health", method="POST", body=b"")
    assert (status, headers["allow"], body) == (405, "GET,HEAD", "")


def curl(port, path):
    r = subprocess.run(
        ["curl", "-sS", "--noproxy", "*", "-w", "\n%{http_code}", f"http://127.0.0.1:{port}{path}"],
        capture_output=True,
        text=True,
        timeout=30,
        env=tool_env(),
    )
    assert r.returncode == 0, r.stderr
    body, _, status = r.stdout.rpartition("\n")
    return int(status), body


def test_serve_answers_curl(server):
    port = server[0]
    get(port, "/health")  # waits until the socket accepts
    assert curl(port, "/health") == (200, '{"status":"ok","model":"tiny"}')
    status, body = curl(port, "/metrics")
    assert status == 200
    assert 'corvane_requests_total{endpoint="/health",status="200"} 2\n' in body


def test_default_model_not_loaded_yet(serve, tiny_model, fixtures_dir, tmp_path):
    config = tmp_path / "models.json"
    lazy = fixtures_dir / "model_dirs" / "with_metadata"
    config.write_text(json.dumps({"models": [{"id": "lazy", "path": str(lazy), "eager": False},
                                             {"id": "tiny", "path": str(tiny_model)}]}))
    port, proc, out = serve("--models-config", str(config))
    assert "starting corvane server addr=127.0.0.1:" in out and "model=lazy" in out
    assert "loading model id=tiny" in out
    status, _, body = get(port, "/health")
    assert (status, body) == (200, '{"status":"ok","model":"lazy"}')
    status, _, body = get(port, "/metrics")
    assert status == 200
    assert "corvane_requests_total" in body
    assert "corvane_kv_budget_bytes" not in body
    proc.kill()
    out += proc.stderr.read()
    assert "lazy-loading model" not in out
    assert "loading model id=lazy" not in out


def test_bad_model_directory_fails_start_up(run_corvane, tmp_path):
    model = tmp_path / "broken"
    model.mkdir()
    r = run_corvane("serve", "--model", str(model), "--addr", f"127.0.0.1:{free_port()}", timeout=60)
    assert r.returncode == 1
    # Log lines, then the error as the last line.
    assert r.stderr.endswith(
        f"\nerror: failed to load model 'broken' from '{model}': Failed to resolve model directory: "
        f"IO error: tokenizer.json not found in {model}\n"
    )
    assert sum(line.startswith("error: ") for line in r.stderr.splitlines()) == 1
    assert "loading model id=broken" in r.stderr
    assert "starting corvane server" not in r.stderr
    assert r.stdout == ""


def test_ctrl_c_stops_the_server(server):
    # Nothing in flight: the drain ends at once and the process exits cleanly.
    _, proc, _ = server
    proc.send_signal(signal.SIGINT)
    assert proc.wait(timeout=10) == 0


def test_port_in_use_fails_after_the_start_line(run_corvane, tiny_model):
    model = tiny_model
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        port = s.getsockname()[1]
        r = run_corvane("serve", "--model", str(model), "--addr", f"127.0.0.1:{port}")
    assert r.returncode == 1
    assert "starting corvane server" in r.stderr
    assert r.stderr.endswith("\nerror: Address already in use\n")
    assert r.stdout == ""


def test_configuration_checks_end_before_the_start_line(run_corvane, tmp_path):
    r = run_corvane("serve", "--model", str(tmp_path), "--max-queue-depth", "0", "--addr", "127.0.0.1:1")
    assert r.returncode == 1
    assert r.stderr == "error: max_queue_depth must be greater than zero\n"
    assert r.stdout == ""
