import subprocess
import sys

import pytest

VERSION_REPORT = (
    "corvane 0.1.0-dev.4\n"
    "execution providers: cpu\n"
    "select an execution provider at runtime with CORVANE_EP (e.g. cpu, cuda).\n"
)


def test_version_command(run_corvane):
    r = run_corvane("version")
    assert r.returncode == 0, r.stderr
    assert r.stdout == VERSION_REPORT
    assert r.stderr == ""


def test_run_cli_from_python():
    code = "import corvane_server, sys; sys.exit(corvane_server._run_cli(['corvane', 'version']))"
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout == VERSION_REPORT


@pytest.mark.parametrize(
    "call",
    [
        "_run_cli('corvane version')",
        "_run_cli(42)",
        "_run_cli(['corvane', 7])",
        "_run_cli(args=b'corvane')",
    ],
)
def test_run_cli_rejects_non_lists(call):
    code = (
        "import corvane_server\n"
        "try:\n"
        f"    corvane_server.{call}\n"
        "except TypeError as e:\n"
        "    print('TypeError', e)\n"
    )
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("TypeError"), r.stdout
    assert "args" in r.stdout
    assert "corvane 0.1.0" not in r.stdout
    assert r.stderr == ""


def test_run_cli_accepts_keyword_and_tuple():
    code = "import corvane_server, sys; sys.exit(corvane_server._run_cli(args=('corvane', 'version')))"
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout == VERSION_REPORT


def test_module_attributes():
    code = (
        "import corvane_server._corvane_server as m\n"
        "print(m.__version__)\n"
        "print(m._run_cli.__text_signature__)\n"
        "print(m._run_cli.__doc__.splitlines()[0])\n"
    )
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "0.1.0-dev.4",
        "(args)",
        "Run the CLI with `args` (an argv list including the program name) and",
    ]


@pytest.mark.parametrize(
    "args,status,stream",
    [
        ([], 2, "stderr"),
        (["--help"], 0, "stdout"),
        (["help"], 0, "stdout"),
        (["--version"], 0, "stdout"),
        (["bogus"], 2, "stderr"),
        (["version", "--bogus"], 2, "stderr"),
        (["list"], 2, "stderr"),
    ],
)
def test_parser_exits(run_corvane, args, status, stream):
    r = run_corvane(*args, env={"CORVANE_MODELS_DIR": ""} if args == ["list"] else None)
    assert r.returncode == status, (r.stdout, r.stderr)
    out = getattr(r, stream)
    assert out.strip(), "expected output on " + stream
    if args == ["--version"]:
        assert r.stdout == "corvane 0.1.0-dev.4\n"
    if not args:
        assert "Run generative AI models with ONNX Runtime" in r.stderr
        assert r.stdout == ""


def test_help_lists_subcommands_in_order(run_corvane):
    r = run_corvane("--help")
    text = r.stdout[r.stdout.index("Subcommands:"):]
    positions = [text.index(name) for name in ("serve", "generate", "run", "show", "list", "version")]
    assert positions == sorted(positions)


def test_serve_help_offers_private_image_url_switch(run_corvane):
    r = run_corvane("serve", "--help")
    assert r.returncode == 0
    assert "--allow-private-image-urls" in r.stdout
    assert "Off by default" in r.stdout[r.stdout.index("--allow-private-image-urls"):]


def test_failing_command_prints_one_error_line(run_corvane, tmp_path):
    r = run_corvane("list", "--models-dir", str(tmp_path / "missing"))
    assert r.returncode == 1
    lines = r.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("error: ")


SERVE_ARG_ERRORS = [
    (["serve", "--models-dir", "/tmp"], {"CORVANE_MODEL": "/tmp/m"}),
    (["serve"], {}),
    (["serve", "--model", "/m", "--addr", "localhost:8080"], {}),
    (["serve", "--model", "/m", "--max-sessions", "-1"], {}),
    (["serve", "--model", "/m", "--max-sessions", "0x10"], {}),
    (["serve", "--model", "/m"], {"CORVANE_DEBUG_ENDPOINTS": "enabled"}),
    (["serve", "--model", "/m"], {"CORVANE_ADMIN_ENDPOINTS": "2"}),
    (["serve", "--model", "/m", "--idle-timeout", "0"], {}),
    (["serve", "--model", "/m", "--api-key", ""], {}),
    (["generate", "--model", "/m", "--max-new-tokens", "abc", "hi"], {}),
    (["generate", "--model", "/m", "--temperature", "warm", "hi"], {}),
    (["generate", "hi"], {}),
    (["serve", "--model", "/m", "--kv-cache-dtype", "fp8"], {}),
    (["serve", "--model", "/m"], {"CORVANE_KV_CACHE_DTYPE": "fp4"}),
]


@pytest.mark.parametrize("args,env", SERVE_ARG_ERRORS)
def test_argument_errors_exit_2(run_corvane, args, env):
    clean = {k: "" for k in ("CORVANE_MODEL", "CORVANE_MODELS_DIR", "CORVANE_MODELS_CONFIG")}
    r = run_corvane(*args, env={**clean, **env} if env else None)
    assert r.returncode == 2, (r.stdout, r.stderr)
    assert r.stderr.strip()
    assert r.stdout == ""
    if "fp8" in args:
        assert "invalid KV cache dtype 'fp8'; accepted values: f32, int8, fp8_e4m3fn, fp8_e5m2" in r.stderr


def _make_models_dir(root):
    (root / "a").mkdir()
    (root / "a" / "model.onnx").write_bytes(b"")
    (root / "B").mkdir()
    (root / "B" / "tokenizer.json").write_text("{}")
    (root / "c").mkdir()
    (root / "d.json").write_text("{}")


def test_list_and_ls(run_corvane, tmp_path):
    _make_models_dir(tmp_path)
    expected = f"B\t{tmp_path / 'B'}\na\t{tmp_path / 'a'}\n"
    for command in ("list", "ls"):
        r = run_corvane(command, "--models-dir", str(tmp_path))
        assert r.returncode == 0, r.stderr
        assert r.stdout == expected
    r = run_corvane("list", env={"CORVANE_MODELS_DIR": str(tmp_path)})
    assert r.returncode == 0, r.stderr
    assert r.stdout == expected


def test_list_without_models_fails(run_corvane, tmp_path):
    r = run_corvane("list", "--models-dir", str(tmp_path))
    assert r.returncode == 1
    assert r.stderr == (
        f"error: no model directories found in '{tmp_path}' "
        "(a model directory must contain tokenizer.json, model.onnx, or genai_config.json)\n"
    )


@pytest.mark.parametrize(
    "name,text,message",
    [
        ("m.yaml", "models: []", "unsupported config file format '.yaml': expected '.toml' or '.json'"),
        ("models", "{}", "unsupported config file format '.': expected '.toml' or '.json'"),
        ("m.toml", '[[models]]\nid = "a"\npath = ""\n', "models[0] (id='a'): path must not be empty"),
        ("m.TOML", 'models = [{id = "  ", path = "p"}]', "models[0]: id must not be empty or whitespace-only"),
        ("m.json", '{"models": []}', "models config must contain at least one entry"),
        ("m.Json", '{"models": [["a", "p"], ["a", "q"]]}', "duplicate model id: 'a'"),
    ],
)
def test_bad_models_config_fails_serve(run_corvane, tmp_path, name, text, message):
    path = tmp_path / name
    path.write_text(text)
    r = run_corvane("serve", "--models-config", str(path), "--addr", "127.0.0.1:1")
    assert r.returncode == 1
    assert r.stderr == f"error: {message}\n"


def test_bad_models_config_syntax(run_corvane, tmp_path):
    for name, text, prefix in [("m.json", '{"models": [{"id": "a", "id": "b", "path": "p"}]}', "invalid JSON in"),
                               ("m.toml", "models = [", "invalid TOML in")]:
        path = tmp_path / name
        path.write_text(text)
        r = run_corvane("serve", "--models-config", str(path))
        assert r.returncode == 1
        assert r.stderr.startswith(f"error: {prefix} '{path}': ")
