"""Pipeline packages on the command line: `show` reports the admitted plan, loading refuses generation."""

import socket

import pytest

PACKAGES = {
    "vlm": ("autoregressive", ["decoder (decoder)", "embedding (embedding)", "vision (vision_encoder)"],
            ["decoder:  decoder", "prologue: vision", "every step: embedding"]),
    "audio": ("nested_autoregressive", ["codes_embed (embedding)", "inner (decoder)", "outer (decoder)", "text (text_encoder)"],
              ["outer:    outer (last_hidden_state -> inner.inputs_embeds)", "pre-embedder: codes_embed",
               "code groups: 4, max frames: 16"]),
    "single": ("single_pass", ["classifier (classifier)", "features (encoder)"], ["model:    classifier", "prologue: features"]),
    "diffusion": ("iterative", ["text_encoder (text_encoder)", "unet (denoiser)", "vae_decoder (vae_decoder)"],
                  ["loop ports: noise_pred -> sample", "final:    vae_decoder", "scheduler: euler"]),
    "masked": ("iterative", ["llada (denoiser)"], ["scheduler: masked_diffusion", "steps:    8 (start 0)"]),
    "composite": ("composite", ["first (encoder)", "second (decoder)"], ["stage:    encode (first)", "stage:    decode (second)"]),
}

BROKEN = {
    "broken_missing_endpoint": "package admission rejected decoder.inputs_embedz: dataflow destination "
    "'decoder.inputs_embedz' is not an ONNX graph input.",
    "broken_two_sources": "package admission rejected decoder.inputs_embeds: required ONNX graph input has multiple "
    "binding sources, so execution would be ambiguous.",
    "broken_cycle": 'invalid pipeline spec: ["pipeline dataflow contains a cycle: classifier -> features -> classifier"]',
    "broken_unreadable": "package admission rejected component 'classifier': the ONNX model could not be loaded: ",
    "broken_dtype": "has incompatible dtypes: producer is float16, consumer is float32",
}


@pytest.mark.parametrize("name", sorted(PACKAGES))
def test_show_prints_components_and_plan(run_corvane, fixtures_dir, name):
    kind, components, plan_lines = PACKAGES[name]
    d = fixtures_dir / "pipelines" / name
    r = run_corvane("show", str(d))
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == f"model directory: {d}"
    assert lines[1] == f"metadata:        {d / 'inference_metadata.json'}"
    start = lines.index("components:")
    listed = [line.strip().split(":")[0] for line in lines[start + 1 : start + 1 + len(components)]]
    assert listed == components
    assert f"plan:            {kind}" in lines
    for line in plan_lines:
        assert f"  {line}" in lines


@pytest.mark.parametrize("name", sorted(BROKEN))
def test_show_refuses_a_broken_package(run_corvane, fixtures_dir, name):
    r = run_corvane("show", str(fixtures_dir / "pipelines" / name))
    assert r.returncode == 1
    assert r.stderr.startswith("error: Invalid argument: ")
    assert BROKEN[name] in r.stderr


def test_generate_admits_then_refuses(run_corvane, fixtures_dir):
    d = fixtures_dir / "pipelines" / "vlm"
    r = run_corvane("generate", "--model", str(d), "hello")
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1] == f"error: pipeline generation is not supported yet: {d} (autoregressive plan)"
    broken = fixtures_dir / "pipelines" / "broken_dtype"
    r = run_corvane("generate", "--model", str(broken), "hello")
    assert r.returncode == 1
    assert "Failed to resolve pipeline models: Invalid argument: package admission rejected" in r.stderr


def test_serve_fails_start_up_on_a_pipeline(run_corvane, fixtures_dir):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    d = fixtures_dir / "pipelines" / "diffusion"
    r = run_corvane("serve", "--model", str(d), "--addr", f"127.0.0.1:{port}", timeout=60)
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1] == (
        f"error: failed to load model 'diffusion' from '{d}': pipeline generation is not supported yet: {d} (iterative plan)"
    )
