"""ONNX Runtime GenAI packages (genai_config.json, no metadata document of ours) end to end: show,
generate and serve on the GroupQueryAttention fixture package, against a plain ONNX Runtime greedy
loop over the same model.onnx."""

import concurrent.futures
import json
import re
import shutil

import pytest

from openai_serving import reference, serve

tokenizers = pytest.importorskip("tokenizers")

PROMPTS = ["The quick brown fox jumps over the lazy dog", "Once upon a time", "1, 2, 3, 4,"]
STEPS = 12
EOS = 2


@pytest.fixture(scope="module")
def packages(fixtures_dir):
    d = fixtures_dir / "genai_packages"
    if not (d / "llama_gqa" / "tokenizer.json").exists():
        pytest.skip("GenAI package fixtures need the fetched llama2 tokenizer")
    return d


@pytest.fixture(scope="module")
def tokenizer(packages):
    return tokenizers.Tokenizer.from_file(str(packages / "llama_gqa" / "tokenizer.json"))


@pytest.fixture(scope="module")
def expected(packages, tokenizer):
    """prompt -> greedy ids of the plain ONNX Runtime loop (whole sequence each step, no cache)."""
    out = {}
    for prompt in PROMPTS:
        ids = reference.genai_greedy(packages / "llama_gqa", tokenizer.encode(prompt).ids, STEPS, eos=EOS)
        out[prompt] = ids[: ids.index(EOS)] if EOS in ids else ids
    return out


def without_log_lines(stderr):
    """Standard error without the log lines (time stamp, level, target)."""
    return "".join(line for line in stderr.splitlines(keepends=True) if not re.match(r"\d{4}-\d\d-\d\dT", line))


def test_reference_loops_agree(packages, tokenizer, expected):
    # Past/present fed back by hand gives the same tokens as recomputing the whole sequence.
    for prompt in PROMPTS[:2]:
        cached = reference.genai_greedy(packages / "llama_gqa", tokenizer.encode(prompt).ids, STEPS, cached=True, eos=EOS)
        assert cached[: len(expected[prompt])] == expected[prompt]


def test_show_prints_the_synthesised_metadata(run_corvane, packages):
    r = run_corvane("show", str(packages / "llama_gqa"))
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert "metadata:        (none)" in lines
    assert f"genai config:    {packages / 'llama_gqa' / 'genai_config.json'}" in lines
    assert "max sequence:    2048" in lines
    attention = [line for line in lines if line.startswith("attention:       ")]
    assert len(attention) == 1
    assert 'attention_type: "group_query_attention"' in attention[0]
    assert "num_kv_heads: Some(2)" in attention[0] and "head_dim: Some(16)" in attention[0]


def test_show_reports_a_broken_package(run_corvane, packages, tmp_path):
    d = edited_copy(packages, tmp_path, lambda c: c["model"].pop("decoder"))
    r = run_corvane("show", str(d))
    assert r.returncode == 1
    assert "metadata:        (none)" in r.stdout.splitlines()
    assert without_log_lines(r.stderr).startswith(
        "error: Failed to convert genai_config.json: failed to parse genai_config.json: missing field `decoder` "
        "at line 1 column "
    ), r.stderr


@pytest.mark.parametrize("directory", ["llama_gqa", "llama_gqa_native"])
def test_generate_matches_the_onnx_runtime_loop(run_corvane, packages, tokenizer, expected, directory):
    for prompt in PROMPTS:
        r = run_corvane("generate", "--model", str(packages / directory), "--max-new-tokens", str(STEPS), prompt)
        assert r.returncode == 0, r.stderr
        assert r.stdout == tokenizer.decode(expected[prompt], skip_special_tokens=True) + "\n"
    if directory == "llama_gqa":
        assert "derived inference metadata from genai_config.json" in r.stderr


def edited_copy(packages, tmp_path, edit):
    """A copy of the fixture package whose genai_config.json `edit` changed."""
    d = tmp_path / "package"
    shutil.copytree(packages / "llama_gqa", d)
    config = json.loads((d / "genai_config.json").read_text())
    edit(config)
    (d / "genai_config.json").write_text(json.dumps(config))
    return d


def test_generate_without_a_shared_buffer(run_corvane, packages, tmp_path, tokenizer, expected):
    d = edited_copy(packages, tmp_path, lambda c: c["search"].update(past_present_share_buffer=False))
    prompt = PROMPTS[0]
    r = run_corvane("generate", "--model", str(d), "--max-new-tokens", str(STEPS), prompt)
    assert r.returncode == 0, r.stderr
    assert r.stdout == tokenizer.decode(expected[prompt], skip_special_tokens=True) + "\n"


def test_generate_refuses_names_the_graph_lacks(run_corvane, packages, tmp_path):
    # Discovery finds no port for the key template, so the template names stand and the graph lacks them.
    d = edited_copy(packages, tmp_path, lambda c: c["model"]["decoder"]["inputs"].update(past_key_names="past.%d.k"))
    r = run_corvane("generate", "--model", str(d), "--max-new-tokens", "2", "hi")
    assert r.returncode == 1
    assert without_log_lines(r.stderr).startswith(
        "error: io.kv_inputs declares input 'past.0.k' but the graph does not expose it"
    ), r.stderr


def test_generate_reports_a_broken_package(run_corvane, packages, tmp_path):
    broken = tmp_path / "broken"
    shutil.copytree(packages / "llama_gqa", broken)
    (broken / "genai_config.json").write_text('{"model": {"decoder": {}, "eos_token_id": "2"}}')
    r = run_corvane("generate", "--model", str(broken), "--max-new-tokens", "2", "hi")
    assert r.returncode == 1
    assert without_log_lines(r.stderr).startswith(
        "error: Failed to convert genai_config.json: failed to parse genai_config.json: "
        "data did not match any variant of untagged enum EosTokenId at line 1 column"
    ), r.stderr


def test_serve_answers_from_the_package(corvane_bin, packages, tokenizer, expected, tmp_path):
    with serve(corvane_bin, tmp_path, {"gqa": packages / "llama_gqa"}) as server:
        client = server.client()

        def complete(prompt):
            r = client.completions.create(model="gqa", prompt=prompt, max_tokens=STEPS, temperature=0)
            return prompt, r.choices[0].text

        # Concurrent requests share the continuous batch.
        with concurrent.futures.ThreadPoolExecutor(len(PROMPTS)) as pool:
            answers = dict(pool.map(complete, PROMPTS))
        for prompt in PROMPTS:
            assert answers[prompt] == tokenizer.decode(expected[prompt], skip_special_tokens=True)
        chat = client.chat.completions.create(
            model="gqa", messages=[{"role": "user", "content": "hello"}], max_tokens=4, temperature=0)
        assert chat.choices[0].message.content
        log = server.log_text()
    assert "derived inference metadata from genai_config.json" in log
    assert "continuous batch driver disabled" not in log


def test_serve_refuses_a_broken_package(corvane_bin, packages, tmp_path, run_corvane):
    broken = tmp_path / "broken"
    shutil.copytree(packages / "llama_gqa", broken)
    config = json.loads((broken / "genai_config.json").read_text())
    config["search"]["max_length"] = -1
    (broken / "genai_config.json").write_text(json.dumps(config))
    r = run_corvane("serve", "--model", str(broken), "--addr", "127.0.0.1:0", timeout=60)
    assert r.returncode == 1
    assert "Failed to discover pipeline directory: Invalid argument: failed to parse genai_config.json: " \
           "invalid value: integer `-1`, expected usize" in r.stderr, r.stderr


def test_a_prompt_past_the_context_is_refused_like_a_declared_one(corvane_bin, packages, tokenizer, tmp_path):
    # The package's length comes from genai_config.json (synthesised), the native copy's from its metadata
    # document: both refuse the same prompt with the same 400, never a 200 with nothing generated.
    prompt = "hello " * 2100
    n = len(tokenizer.encode(prompt).ids)
    assert n > 2048
    with serve(corvane_bin, tmp_path, {"gqa": packages / "llama_gqa", "native": packages / "llama_gqa_native"}) as server:
        for model in ["gqa", "native"]:
            r = server.complete({"model": model, "prompt": prompt, "max_tokens": 4})
            assert r.status_code == 400, (model, r.status_code, r.text)
            assert r.json()["error"]["message"] == (
                "What: request admission exceeded the model context limit. Why: final prefill length "
                f"({n}) after placeholder expansion plus max_tokens (4) is {n + 4}, above 2048. How: reduce the "
                "prompt, image count/expansion size, or max_tokens."), model
            chat = server.chat({"model": model, "messages": [{"role": "user", "content": prompt}], "max_tokens": 4})
            assert chat.status_code == 400, (model, chat.status_code, chat.text)
            assert "exceeded the model context limit" in chat.json()["error"]["message"]
        # Within the length the package still answers.
        ok = server.complete({"model": "gqa", "prompt": "hello " * 100, "max_tokens": 2})
        assert ok.status_code == 200, ok.text
