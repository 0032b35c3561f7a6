"""A vision-language ONNX Runtime GenAI package (genai_config.json, processor_config.json, config.json and
three graphs, no metadata document of ours) served as a pipeline; broken packages refused at start-up
with the missing fact."""

import pytest

from openai_serving import free_port


@pytest.fixture(scope="module")
def package(fixtures_dir):
    d = fixtures_dir / "genai_vision" / "qwen_vl"
    if not d.exists():
        pytest.skip("GenAI vision fixtures not built")
    return d


@pytest.mark.parametrize("name,fact", [
    ("no_image_token_id", "missing required semantics: model.image_token_id. Why: "),
    ("smart_resize", "missing required semantics: processor Resize.attrs.smart_resize=false; smart resize is not "
                     "representable by the runtime's stretch/crop/pad resize modes. Why: compatibility loading is "
                     "allowed only when"),
    ("position_rank_2", "missing required semantics: decoder position input rank 3 required by the declared "
                        "image_grid_thw processor summary (got rank 2). Why: "),
])
def test_serve_start_up_refuses_a_package_missing_a_fact(run_corvane, tmp_path, fixtures_dir, package, name, fact):
    root = tmp_path / "models"
    root.mkdir()
    (root / name).symlink_to(fixtures_dir / "genai_vision" / "broken" / name, target_is_directory=True)
    r = run_corvane("serve", "--models-dir", str(root), "--addr", f"127.0.0.1:{free_port()}", timeout=60)
    assert r.returncode == 1
    last = r.stderr.splitlines()[-1]
    assert last.startswith(f"error: failed to load model '{name}' from "), r.stderr
    assert fact in last, r.stderr
