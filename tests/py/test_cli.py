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


def test_failing_command_prints_one_error_line(run_corvane, tmp_path):
    r = run_corvane("generate", "--model", str(tmp_path), "hello")
    assert r.returncode == 1
    lines = r.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("error: ")
