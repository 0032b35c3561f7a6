"""generate and run on the tiny Llama-style fixture with a real 32000-token tokenizer."""

import json
import re

import pytest

tokenizers = pytest.importorskip("tokenizers")


@pytest.fixture(scope="module")
def model_dirs(fixtures_dir):
    d = fixtures_dir / "model_dirs"
    if not (d / "plain" / "tokenizer.json").exists():
        pytest.skip("model directory fixtures need the fetched llama2 tokenizer")
    return d


@pytest.fixture(scope="module")
def reference(model_dirs):
    return json.loads((model_dirs / "reference.json").read_text())


def without_log_lines(stderr):
    """Standard error without the log lines (time stamp, level, target)."""
    return "".join(line for line in stderr.splitlines(keepends=True) if not re.match(r"\d{4}-\d\d-\d\dT", line))


def expected_text(model_dirs, ids):
    tok = tokenizers.Tokenizer.from_file(str(model_dirs / "plain" / "tokenizer.json"))
    return tok.decode(ids, skip_special_tokens=True)


@pytest.mark.parametrize("directory", ["plain", "with_metadata"])
def test_generate_matches_reference(run_corvane, model_dirs, reference, directory):
    n = len(reference["greedy"])
    r = run_corvane("generate", "--model", str(model_dirs / directory), "--max-new-tokens", str(n), reference["prompt"])
    assert r.returncode == 0, r.stderr
    assert r.stdout == expected_text(model_dirs, reference["greedy"]) + "\n"


def test_generate_stream_equals_whole(run_corvane, model_dirs, reference):
    args = ["--model", str(model_dirs / "plain" / "tokenizer.json"), "--max-new-tokens", "8", reference["prompt"]]
    whole = run_corvane("generate", *args)
    streamed = run_corvane("generate", "--stream", *args)
    assert whole.returncode == 0 and streamed.returncode == 0, (whole.stderr, streamed.stderr)
    assert streamed.stdout == whole.stdout
    assert whole.stdout.endswith("\n") and not whole.stdout.endswith("\n\n")


def test_generate_stop_sequence(run_corvane, model_dirs, reference):
    full = expected_text(model_dirs, reference["greedy"])
    word = full.split()[2]
    r = run_corvane("generate", "--model", str(model_dirs / "plain"), "--max-new-tokens", "12", "--stop", "zzzz-never",
                    "--stop", word, reference["prompt"])
    assert r.returncode == 0, r.stderr
    # The output ends where the stop text begins.
    assert r.stdout == full[: full.index(word)] + "\n"


@pytest.mark.parametrize(
    "flags,message",
    [
        (["--max-new-tokens", "0"], "max_new_tokens must be greater than zero"),
        (["--temperature", "-1"], "temperature must be finite and non-negative"),
    ],
)
def test_generate_validation_errors(run_corvane, model_dirs, flags, message):
    r = run_corvane("generate", "--model", str(model_dirs / "plain"), *flags, "hi")
    assert r.returncode == 1
    errors = without_log_lines(r.stderr)
    assert errors.startswith("error: ") and message in errors
    assert len(errors.splitlines()) == 1


def test_generate_missing_model_dir(run_corvane, tmp_path):
    r = run_corvane("generate", "--model", str(tmp_path / "absent"), "hi")
    assert r.returncode == 1
    assert without_log_lines(r.stderr).startswith("error: ")


def test_run_prompt_loop(run_corvane, model_dirs):
    single = run_corvane("generate", "--model", str(model_dirs / "plain"), "--max-new-tokens", "5", "hello")
    r = run_corvane("run", "--model", str(model_dirs / "plain"), "--max-new-tokens", "5", input="hello\r\n   \n\r\nignored\n")
    assert r.returncode == 0, r.stderr
    assert without_log_lines(r.stderr).startswith(
        "corvane interactive session. Enter a prompt, or an empty line / Ctrl-D to exit.\n"
    )
    out = r.stdout
    # hello, then a prompt of spaces, then the empty line ends the session before "ignored".
    assert out.startswith(">>> " + single.stdout)
    assert out.count(">>> ") == 3
    assert not r.stderr.endswith("\n\n")


def test_run_end_of_input(run_corvane, model_dirs):
    r = run_corvane("run", "--model", str(model_dirs / "plain"), input="")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ">>> "
    assert r.stderr.endswith("exit.\n\n")


def test_generate_from_text_format_decoder(run_corvane, fixtures_dir, model_dirs, reference, tmp_path):
    """A directory whose only model is decoder.onnx.textproto generates like the binary model."""
    import shutil

    d = tmp_path / "textproto_model"
    d.mkdir()
    for name in ("tokenizer.json", "tokenizer_config.json"):
        shutil.copy(model_dirs / "plain" / name, d / name)
    (d / "decoder.onnx.textproto").symlink_to(fixtures_dir / "textformat" / "decoder_dir" / "decoder.onnx.textproto")
    n = str(len(reference["greedy"]))
    binary = run_corvane("generate", "--model", str(model_dirs / "plain"), "--max-new-tokens", n, reference["prompt"])
    text = run_corvane("generate", "--model", str(d), "--max-new-tokens", n, reference["prompt"])
    assert text.returncode == 0, text.stderr
    assert text.stdout == binary.stdout


def default_logging_env():
    import os

    return {k: v for k, v in os.environ.items() if k not in ("SPDLOG_LEVEL", "NO_COLOR")}


def test_standard_output_holds_only_the_result(corvane_bin, model_dirs, reference):
    """Log lines go to standard error, uncoloured when it is not a terminal."""
    import subprocess

    n = str(len(reference["greedy"]))
    text = expected_text(model_dirs, reference["greedy"])
    plain = str(model_dirs / "plain")
    commands = [
        (["generate", "--model", plain, "--max-new-tokens", n, reference["prompt"]], None, text + "\n"),
        (["generate", "--stream", "--model", plain, "--max-new-tokens", n, reference["prompt"]], None, text + "\n"),
        (["run", "--model", plain, "--max-new-tokens", n], reference["prompt"] + "\n", ">>> " + text + "\n>>> "),
        (["show", plain], None, None),
        (["list", "--models-dir", str(model_dirs)], None, None),
        (["version"], None, None),
    ]
    logged = False
    for args, stdin, expected in commands:
        r = subprocess.run([corvane_bin, *args], input=stdin, capture_output=True, text=True,
                           env=default_logging_env(), timeout=120)
        assert r.returncode == 0, (args, r.stderr)
        if expected is not None:
            assert r.stdout == expected, args
        assert " INFO " not in r.stdout and " corvane_" not in r.stdout and "\x1b" not in r.stdout, args
        assert "\x1b" not in r.stderr, args
        logged |= " INFO " in r.stderr
    assert logged


@pytest.mark.parametrize("no_color, coloured", [(None, True), ("", True), ("1", False)])
def test_log_colour_needs_a_terminal_and_no_no_color(corvane_bin, model_dirs, reference, no_color, coloured):
    import os
    import pty
    import subprocess

    env = default_logging_env()
    if no_color is not None:
        env["NO_COLOR"] = no_color
    master, slave = pty.openpty()
    proc = subprocess.Popen(
        [corvane_bin, "generate", "--model", str(model_dirs / "plain"), "--max-new-tokens", "3", reference["prompt"]],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave, env=env,
    )
    os.close(slave)
    err = b""
    try:
        while chunk := os.read(master, 4096):
            err += chunk
    except OSError:  # the terminal closes when the process ends
        pass
    finally:
        os.close(master)
    out = proc.communicate(timeout=120)[0].decode()
    assert proc.returncode == 0, err
    assert out == expected_text(model_dirs, reference["greedy"][:3]) + "\n"
    assert b" corvane_" in err
    assert (b"\x1b[" in err) == coloured
