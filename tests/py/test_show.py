import json


def make_model_dir(root, metadata=None):
    root.mkdir(parents=True, exist_ok=True)
    (root / "tokenizer.json").write_text("{}")
    (root / "model.onnx").write_bytes(b"")
    for name, text in (metadata or {}).items():
        (root / name).write_text(text)
    return root


def test_show_without_metadata(run_corvane, tmp_path):
    d = make_model_dir(tmp_path / "m")
    r = run_corvane("show", str(d))
    assert r.returncode == 0, r.stderr
    assert r.stdout == (
        f"model directory: {d}\n"
        f"model file:      {d / 'model.onnx'}\n"
        f"tokenizer:       {d / 'tokenizer.json'}\n"
        "metadata:        (none)\n"
    )


def test_show_given_a_file_reports_its_directory(run_corvane, tmp_path):
    d = make_model_dir(tmp_path / "m", {"inference_metadata.yaml": "model:\n  max_sequence_length: 64\n"})
    for name in ("tokenizer.json", "inference_metadata.yaml"):
        r = run_corvane("show", str(d / name))
        assert r.returncode == 0, r.stderr
        assert r.stdout.splitlines()[0] == f"model directory: {d}"
        assert "max sequence:    64" in r.stdout.splitlines()


def test_show_prefers_yml_over_json(run_corvane, tmp_path):
    d = make_model_dir(tmp_path / "m", {"inference_metadata.yml": "{}\n", "inference_metadata.json": "{}"})
    r = run_corvane("show", str(d))
    assert f"metadata:        {d / 'inference_metadata.yml'}" in r.stdout.splitlines()


def test_show_missing_directory(run_corvane, tmp_path):
    r = run_corvane("show", str(tmp_path / "absent"))
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == f"error: Invalid argument: model directory does not exist: {tmp_path / 'absent'}\n"


def test_show_missing_tokenizer(run_corvane, tmp_path):
    d = tmp_path / "m"
    d.mkdir()
    r = run_corvane("show", str(d))
    assert r.returncode == 1
    assert r.stderr == f"error: IO error: tokenizer.json not found in {d}\n"


def test_show_metadata_summary(run_corvane, tmp_path):
    document = {
        "required_capabilities": ["text", "tools"],
        "model": {"max_sequence_length": 2048, "attention": {"type": "gqa", "num_kv_heads": 2}},
        "quantization": {"default": "int4"},
    }
    d = make_model_dir(tmp_path / "m", {"inference_metadata.json": json.dumps(document)})
    (d / "genai_config.json").write_text("{}")
    r = run_corvane("show", str(d))
    lines = r.stdout.splitlines()
    assert f"genai config:    {d / 'genai_config.json'}" in lines
    assert "capabilities:    text, tools" in lines
    assert "max sequence:    2048" in lines
    assert (
        'attention:       AttentionConfig { attention_type: "gqa", num_kv_heads: Some(2), num_attention_heads: None, '
        "head_dim: None, sliding_window: None, sink_tokens: None, key_sequence_lengths: None, fallback_behavior: None }"
    ) in lines
    assert 'quantization:    QuantizationIntent { default: Some("int4"), overrides: None }' in lines


def test_show_bad_metadata_keeps_file_lines(run_corvane, tmp_path):
    d = make_model_dir(tmp_path / "m", {"inference_metadata.json": '{"model": 3}'})
    r = run_corvane("show", str(d))
    assert r.returncode == 1
    assert r.stdout.splitlines()[3] == f"metadata:        {d / 'inference_metadata.json'}"
    assert r.stderr.startswith("error: ")


def test_show_reports_how_a_batch_runs_a_prompt(run_corvane, fixtures_dir, tmp_path):
    import onnx
    from onnx import TensorProto, helper

    plain = fixtures_dir / "model_dirs" / "plain"
    if not plain.exists():
        import pytest

        pytest.skip("model directory fixtures not built")
    r = run_corvane("show", str(plain))
    assert r.returncode == 0, r.stderr
    padded = "; prompts admitted together share a pass, padded to the longest"
    assert "batch prefill:   up to 256 prompt tokens per pass" + padded in r.stdout.splitlines()
    r = run_corvane("show", str(plain), env={"CORVANE_PREFILL_CHUNK": "64"})
    assert "batch prefill:   up to 64 prompt tokens per pass" + padded in r.stdout.splitlines()

    # Logits of the last position only: rows of different lengths cannot share a pass.
    graph = helper.make_graph(
        [helper.make_node("ReduceMax", ["input_ids"], ["logits"], axes=[1], keepdims=1)],
        "last_only",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "sequence"])],
        [helper.make_tensor_value_info("logits", TensorProto.INT64, ["batch", 1])],
    )
    d = make_model_dir(tmp_path / "last")
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(d / "model.onnx"))
    r = run_corvane("show", str(d))
    assert r.returncode == 0, r.stderr
    assert (
        "batch prefill:   up to 256 prompt tokens per pass; prompts admitted together share a pass only in chunks "
        "of equal length (the logits hold the last position only)"
    ) in r.stdout.splitlines()

    # A decoder whose token input takes one token per row.
    graph = helper.make_graph(
        [helper.make_node("Identity", ["input_ids"], ["logits"])],
        "one_token",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", 1])],
        [helper.make_tensor_value_info("logits", TensorProto.INT64, ["batch", 1])],
    )
    d = make_model_dir(tmp_path / "one")
    onnx.save(helper.make_model(graph), str(d / "model.onnx"))
    r = run_corvane("show", str(d))
    assert r.returncode == 0, r.stderr
    assert "batch prefill:   one prompt token per pass (the decoder takes one token at a time)" in r.stdout.splitlines()
