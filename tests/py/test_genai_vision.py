"""A vision-language ONNX Runtime GenAI package (genai_config.json, processor_config.json, config.json and
three graphs, no metadata document of ours) served as a pipeline through the `openai` client; broken
packages refused at start-up with the missing fact."""

import base64
import struct
import zlib

import openai
import pytest

from openai_serving import free_port, serve


@pytest.fixture(scope="module")
def package(fixtures_dir):
    d = fixtures_dir / "genai_vision" / "qwen_vl"
    if not d.exists():
        pytest.skip("GenAI vision fixtures not built")
    return d


def png(width, height, color):
    """A solid RGB PNG."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    rows = (b"\x00" + bytes(color) * width) * height
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


# The image is decoded, resized, rescaled, normalised and patchified by the program translated from
# processor_config.json; the placeholder contract is the synthesised pipeline.vision (token 31, counts
# from the image grid). Grid-derived counts have no expansion operation yet, so a matching request
# stops there with the expansion's own refusal.
@pytest.mark.parametrize("text,error", [
    ("t3 t7 <|image_pad|>",
     "invalid image input: What: grid-derived image expansion metadata is incomplete. Why: "
     "token_count_source='from_grid' does not name the processor-summary endpoint whose dtype/shape supplies each "
     "image grid. How: add a typed grid-summary endpoint operation to pipeline.vision, then bind it to the declared "
     "preprocessing output."),
    ("t3 t7",
     "invalid image input: What: image placeholder expansion count mismatch. Why: the tokenized prompt contains 0 "
     "placeholder(s) for endpoint token ID 31, but preprocessing produced 1 image summary record(s). How: include "
     "exactly one matching placeholder for every image content part, in prompt order."),
])
def test_image_chat_reaches_the_synthesised_program(corvane_bin, tmp_path, package, text, error):
    url = "data:image/png;base64," + base64.b64encode(png(40, 30, (200, 120, 40))).decode()
    messages = [{"role": "user", "content": [{"type": "text", "text": text},
                                             {"type": "image_url", "image_url": {"url": url}}]}]
    with serve(corvane_bin, tmp_path, {"qwen-vl": package}) as server:
        with pytest.raises(openai.BadRequestError) as refused:
            server.client().chat.completions.create(model="qwen-vl", messages=messages, max_tokens=4, temperature=0)
        assert refused.value.body["message"] == error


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
