"""A vision-language ONNX Runtime GenAI package (genai_config.json, processor_config.json, config.json and
three graphs, no metadata document of ours) served as a pipeline through the `openai` client; broken
packages refused at start-up with the missing fact."""

import base64
import struct
import zlib

import numpy as np
import onnx
import onnxruntime as ort
import openai
import pytest
from onnx import numpy_helper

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


def image_chat(client, text, color, max_tokens=4):
    url = "data:image/png;base64," + base64.b64encode(png(40, 30, color)).decode()
    messages = [{"role": "user", "content": [{"type": "text", "text": text},
                                             {"type": "image_url", "image_url": {"url": url}}]}]
    return client.chat.completions.create(model="qwen-vl", messages=messages, max_tokens=max_tokens, temperature=0)


def text_greedy(package, prompt, steps):
    """Greedy ids of the package's decoder over the plain token embeddings of `prompt` (no image), run with
    ONNX Runtime: the prompt in one pass with 3-axis text positions, then one token per step with the KV."""
    table = next(numpy_helper.to_array(t) for t in onnx.load(str(package / "embedding.onnx")).graph.initializer
                 if t.name == "table")
    decoder = ort.InferenceSession(str(package / "decoder.onnx"), providers=["CPUExecutionProvider"])
    outputs = [o.name for o in decoder.get_outputs()]
    past = {name: np.zeros((1, 1, 0, table.shape[1]), np.float32)
            for name in ("past_key_values.0.key", "past_key_values.0.value")}
    ids, fed, out = list(prompt), list(prompt), []
    for _ in range(steps):
        start = len(ids) - len(fed)
        positions = np.broadcast_to(np.arange(start, len(ids), dtype=np.int64), (3, 1, len(fed))).copy()
        results = dict(zip(outputs, decoder.run(None, {
            "inputs_embeds": table[np.asarray([fed])], "attention_mask": np.ones((1, len(ids)), np.int64),
            "position_ids": positions, **past})))
        token = int(np.argmax(results["logits"][0, -1]))
        out.append(token)
        ids.append(token)
        fed = [token]
        past = {n.replace("present.", "past_key_values."): v for n, v in results.items() if n.startswith("present.")}
    return out


def words(ids):
    assert all(1 <= i <= 30 for i in ids), ids  # plain "tN" words, so the text shows the ids
    return " ".join(f"t{i}" for i in ids)


# A text-only turn skips the vision encoder: the embedding model gets no image features and the decoder
# plain text positions, so the answer is the decoder's own greedy continuation of the prompt.
def test_serve_answers_a_text_only_chat(corvane_bin, tmp_path, package):
    expected = words(text_greedy(package, [3, 7, 5, 9], 6))
    messages = [{"role": "user", "content": "t3 t7 t5 t9"}]
    with serve(corvane_bin, tmp_path, {"qwen-vl": package}) as server:
        client = server.client()
        reply = client.chat.completions.create(model="qwen-vl", messages=messages, max_tokens=6, temperature=0)
        assert reply.choices[0].message.content == expected
        assert reply.usage.prompt_tokens == 4
        stream = client.chat.completions.create(model="qwen-vl", messages=messages, max_tokens=6, temperature=0,
                                                stream=True)
        assert "".join(c.choices[0].delta.content or "" for c in stream if c.choices) == expected
        # An image turn on the same server still runs the encoder.
        assert image_chat(client, "t3 t7 <|image_pad|> t5", (10, 10, 10)).choices[0].message.content.split()[0] \
            == "t4"
        # Image tokens typed into a text-only turn have no image behind them: the request is refused.
        with pytest.raises(openai.BadRequestError) as refused:
            client.chat.completions.create(model="qwen-vl", messages=[{"role": "user", "content": "t3 <|image_pad|>"}],
                                           max_tokens=2, temperature=0)
        assert "but the request has no image" in str(refused.value)


# The image is decoded, resized to 56x56, rescaled, normalised and patchified (4x4 patches, merge 2) by the
# program translated from processor_config.json; the placeholder becomes the grid's 4 image tokens, the
# vision encoder's features replace them in the embeddings and the decoder gets grid-derived 3-axis
# positions. The fixture decoder answers first with the prompt's largest position: "t3 t7" take 0 and 1,
# the merged 2x2 grid takes 2..3 on the height and width axes, so "t5" sits at 2 + 2 = 4 (a plain count
# would put it at 6). The rest of the answer depends on the pixels: two colours answer differently, the
# same colour the same.
def test_serve_answers_an_image_chat(corvane_bin, tmp_path, package):
    with serve(corvane_bin, tmp_path, {"qwen-vl": package}) as server:
        client = server.client()
        dark = image_chat(client, "t3 t7 <|image_pad|> t5", (10, 10, 10))
        light = image_chat(client, "t3 t7 <|image_pad|> t5", (250, 250, 250))
        again = image_chat(client, "t3 t7 <|image_pad|> t5", (10, 10, 10))
        for reply in (dark, light):
            assert reply.choices[0].message.content.split()[0] == "t4"
            assert reply.usage.prompt_tokens == 2 + 4 + 1  # "t3 t7", the image's 4 tokens, "t5"
        assert dark.choices[0].message.content == again.choices[0].message.content
        assert dark.choices[0].message.content != light.choices[0].message.content

        with pytest.raises(openai.BadRequestError) as refused:
            image_chat(client, "t3 t7", (200, 120, 40))
        assert refused.value.body["message"] == (
            "invalid image input: What: image placeholder expansion count mismatch. Why: the tokenized prompt "
            "contains 0 placeholder(s) for endpoint token ID 31, but preprocessing produced 1 image summary "
            "record(s). How: include exactly one matching placeholder for every image content part, in prompt "
            "order.")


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


IMAGE = 31
MEAN, STD = (0.48145466, 0.4578275, 0.40821073), (0.26862954, 0.26130258, 0.27577711)


def grid_positions(ids, grids, merge=2):
    """[3, 1, n] prompt positions: text shares one position on all axes, an image's merged patches take
    (s + t, s + h, s + w), text after it continues from the largest + 1."""
    axes, position, i, image = [[], [], []], 0, 0, 0
    while i < len(ids):
        if ids[i] != IMAGE:
            for axis in axes:
                axis.append(position)
            position, i = position + 1, i + 1
            continue
        t, h, w = grids[image]
        for ti in range(t):
            for hi in range(h // merge):
                for wi in range(w // merge):
                    for axis, value in zip(axes, (ti, hi, wi)):
                        axis.append(position + value)
        i, image, position = i + t * (h // merge) * (w // merge), image + 1, position + max(t, h // merge, w // merge)
    return np.asarray(axes, np.int64)[:, None, :]


def image_greedy(package, prompt, colors, steps):
    """Greedy ids of the three graphs run with ONNX Runtime for a prompt whose placeholders are already
    expanded, with one solid-colour 56x56 image per colour. A solid image stays solid through the resize,
    so each of its 16 patch rows holds the three normalised channel values; the encoder only reads a row's
    mean, whatever the order of its values."""
    sessions = {name: ort.InferenceSession(str(package / f"{name}.onnx"), providers=["CPUExecutionProvider"])
                for name in ("vision", "embedding", "decoder")}
    rows = []
    for color in colors:
        channels = [(np.float32(c) * np.float32(0.00392156862745098) - np.float32(m)) / np.float32(s)
                    for c, m, s in zip(color, MEAN, STD)]
        rows.append(np.tile(np.repeat(np.asarray(channels, np.float32), 392), (16, 1)))
    grids = [(1, 4, 4)] * len(colors)
    (features,) = sessions["vision"].run(None, {"pixel_values": np.concatenate(rows),
                                                "image_grid_thw": np.asarray(grids, np.int64)})
    decoder = sessions["decoder"]
    outputs = [o.name for o in decoder.get_outputs()]
    past = {name: np.zeros((1, 1, 0, 16), np.float32) for name in ("past_key_values.0.key", "past_key_values.0.value")}
    ids, fed, out = list(prompt), list(prompt), []
    positions = grid_positions(prompt, grids)
    for _ in range(steps):
        (embeds,) = sessions["embedding"].run(None, {"input_ids": np.asarray([fed], np.int64),
                                                     "image_features": features})
        results = dict(zip(outputs, decoder.run(None, {
            "inputs_embeds": embeds, "attention_mask": np.ones((1, len(ids)), np.int64),
            "position_ids": positions, **past})))
        token = int(np.argmax(results["logits"][0, -1]))
        out.append(token)
        positions = positions.max(axis=2, keepdims=True)[:, :, -1:] + 1
        ids.append(token)
        fed = [token]
        past = {n.replace("present.", "past_key_values."): v for n, v in results.items() if n.startswith("present.")}
    return out


# Two images in one turn: each placeholder becomes its image's 4 tokens, the encoder runs once over both
# images' patches, and the features replace the image tokens in order (the answer depends on both images). With text between the images, and
# with none (one run of 8 image tokens split by the program's merge size).
@pytest.mark.parametrize("text,prompt", [
    ("t3 <|image_pad|> t8 <|image_pad|> t5", [3] + [IMAGE] * 4 + [8] + [IMAGE] * 4 + [5]),
    ("t3 <|image_pad|><|image_pad|> t5", [3] + [IMAGE] * 8 + [5]),
])
def test_serve_answers_a_two_image_chat(corvane_bin, tmp_path, package, text, prompt):
    dark, light = (10, 10, 10), (250, 250, 250)
    with serve(corvane_bin, tmp_path, {"qwen-vl": package}) as server:
        client = server.client()
        answers = []
        for colors in ((dark, light), (dark, dark)):
            parts = [{"type": "text", "text": text}] + [
                {"type": "image_url", "image_url": {"url": "data:image/png;base64," +
                                                    base64.b64encode(png(40, 30, c)).decode()}} for c in colors]
            reply = client.chat.completions.create(model="qwen-vl", messages=[{"role": "user", "content": parts}],
                                                   max_tokens=6, temperature=0)
            assert reply.usage.prompt_tokens == len(prompt)
            assert reply.choices[0].message.content == words(image_greedy(package, prompt, colors, 6))
            answers.append(reply.choices[0].message.content)
        assert answers[0] != answers[1]


# The command line takes the pipeline `serve` takes: a text prompt is the decoder's own greedy continuation.
@pytest.mark.parametrize("stream", [False, True])
def test_generate_runs_the_synthesised_pipeline(run_corvane, package, stream):
    expected = words(text_greedy(package, [3, 7, 5, 9], 6))
    r = run_corvane("generate", "--model", str(package), "--max-new-tokens", "6", *(["--stream"] if stream else []),
                    "t3 t7 t5 t9")
    assert r.returncode == 0, r.stderr
    assert r.stdout == expected + "\n"


def test_run_takes_the_same_road(run_corvane, package):
    expected = words(text_greedy(package, [3, 7, 5, 9], 6))
    r = run_corvane("run", "--model", str(package), "--max-new-tokens", "6", input="t3 t7 t5 t9\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout == f">>> {expected}\n>>> "


def test_show_prints_the_pipeline_and_its_image_program(run_corvane, package):
    r = run_corvane("show", str(package))
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[:5] == [f"model directory: {package}", "metadata:        (synthesized)",
                         f"genai config:    {package / 'genai_config.json'}",
                         f"tokenizer:       {package / 'tokenizer.json'}", "components:"]
    assert lines[5:8] == [f"  decoder (decoder): {package / 'decoder.onnx'}",
                          f"  embedding (embedding): {package / 'embedding.onnx'}",
                          f"  vision_encoder (vision_encoder): {package / 'vision.onnx'}"]
    for line in ("plan:            autoregressive", "  prologue: vision_encoder", "  every step: embedding",
                 "  gate:     vision_encoder when image"):
        assert line in lines
    program = lines[lines.index("image program:") + 1:]
    assert program == [
        "  decode_rgb",
        "  resize size=56x56 mode=stretch",
        "  rescale scale=0.00392156862745098",
        "  normalize mean=[0.48145467, 0.4578275, 0.40821072] std=[0.26862955, 0.2613026, 0.2757771]",
        "  patchify patch_size=14 temporal_patch_size=2 merge_size=2",
        "  output: pixel_values (pixels, float32)",
        "  output: image_grid_thw (grid_dimensions, int64)",
    ]


# A package missing a fact is refused by the command line as by `serve`, naming the fact.
@pytest.mark.parametrize("command", ["generate", "show"])
def test_command_line_refuses_a_package_missing_a_fact(run_corvane, fixtures_dir, package, command):
    broken = fixtures_dir / "genai_vision" / "broken" / "no_image_token_id"
    args = ["generate", "--model", str(broken), "t3"] if command == "generate" else ["show", str(broken)]
    r = run_corvane(*args)
    assert r.returncode == 1
    last = r.stderr.splitlines()[-1]
    prefix = "error: Failed to resolve pipeline models: " if command == "generate" else "error: "
    assert last.startswith(prefix + "Invalid argument: cannot synthesize compatibility pipeline metadata: "
                                    "missing required semantics: model.image_token_id. Why: "), r.stderr
