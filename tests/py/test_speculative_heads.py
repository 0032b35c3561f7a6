"""Model directories with a proposer head: the head is loaded and checked with the model, through the
installed command line (MTP from the metadata, shared-KV from config.json)."""

import shutil

import pytest


@pytest.fixture(scope="module")
def head_dirs(fixtures_dir):
    d = fixtures_dir / "speculative_heads" / "dirs"
    if not (d / "mtp_meta" / "tokenizer.json").exists():
        pytest.skip("speculative model directories need the fetched llama2 tokenizer")
    return d


@pytest.mark.parametrize("directory", ["mtp_meta", "shared_kv_config", "shared_kv_meta"])
def test_generate_with_a_head_beside_the_model(run_corvane, head_dirs, directory):
    r = run_corvane("generate", "--model", str(head_dirs / directory), "--max-new-tokens", "3", "hello")
    assert r.returncode == 0, r.stderr


def test_show_reports_the_speculator(run_corvane, head_dirs):
    r = run_corvane("show", str(head_dirs / "shared_kv_config"))
    assert r.returncode == 0, r.stderr
    assert "speculator:      detected" in r.stdout


def test_a_head_that_does_not_fit_fails_the_load(run_corvane, head_dirs, tmp_path):
    d = tmp_path / "broken"
    shutil.copytree(head_dirs / "shared_kv_config", d)
    shutil.copyfile(head_dirs / "mtp_meta" / "mtp.onnx", d / "shared_kv.onnx")
    r = run_corvane("generate", "--model", str(d), "--max-new-tokens", "1", "hello")
    assert r.returncode == 1
    assert "configured shared-KV proposer model does not expose proposer I/O" in r.stderr

    shutil.rmtree(d)
    shutil.copytree(head_dirs / "mtp_accepted_prefix", d)
    r = run_corvane("generate", "--model", str(d), "--max-new-tokens", "1", "hello")
    assert r.returncode == 1
    assert "MTP kv_mode accepted_prefix is declared but not executable" in r.stderr
