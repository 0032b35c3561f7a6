"""Generation through pipeline packages: `corvane generate` and `serve` with the openai client,
checked against the package's graphs run step by step with ONNX Runtime's Python API."""

import base64
import io

import numpy as np
import onnxruntime as ort
import pytest
from PIL import Image

from openai_serving import serve, stream_text

PROMPT = "t3 t7 t1 t12"


def ids_of(text):
    return [int(word[1:]) for word in text.split()]


def text_of(ids):
    return " ".join(f"t{i}" if i else "<unk>" for i in ids)


def encdec_reference(package, prompt_ids, steps, bias=None):
    """Greedy ids: the encoder once over the prompt, then the decoder over every id at each step."""
    options = ort.SessionOptions()
    encoder = ort.InferenceSession(str(package / "encoder.onnx"), options, providers=["CPUExecutionProvider"])
    decoder = ort.InferenceSession(str(package / "decoder.onnx"), options, providers=["CPUExecutionProvider"])
    prompt = np.array([prompt_ids], np.int64)
    (hidden,) = encoder.run(None, {"input_ids": prompt})
    bias = np.zeros((1, 32), np.float32) if bias is None else bias
    ids = list(prompt_ids)
    for _ in range(steps):
        feed = np.array([ids], np.int64)
        (logits,) = decoder.run(None, {"input_ids": feed, "attention_mask": np.ones_like(feed),
                                       "encoder_hidden_states": hidden, "prompt_bias": bias})
        ids.append(int(np.argmax(logits[0, -1])))
    return ids[len(prompt_ids):]


def vlm_reference(package, prompt_ids, steps):
    """Greedy ids of the vlm package: its embedding model reads only the ids, so the image's features do not
    change the answer; the decoder runs over every id at each step."""
    options = ort.SessionOptions()
    embedding = ort.InferenceSession(str(package / "embedding.onnx"), options, providers=["CPUExecutionProvider"])
    decoder = ort.InferenceSession(str(package / "decoder.onnx"), options, providers=["CPUExecutionProvider"])
    ids = list(prompt_ids)
    for _ in range(steps):
        feed = np.array([ids], np.int64)
        (embeds,) = embedding.run(None, {"input_ids": feed, "image_features": np.zeros((4, 48), np.float32)})
        (logits,) = decoder.run(None, {"inputs_embeds": embeds, "attention_mask": np.ones_like(feed)})
        ids.append(int(np.argmax(logits[0, -1])))
    return ids[len(prompt_ids):]


@pytest.fixture(scope="module")
def encdec(fixtures_dir):
    return fixtures_dir / "pipelines" / "encdec"


def test_generate_matches_the_step_by_step_reference(run_corvane, encdec):
    expected = text_of(encdec_reference(encdec, ids_of(PROMPT), 6))
    for stream in ([], ["--stream"]):
        r = run_corvane("generate", *stream, "--model", str(encdec), "--max-new-tokens", "6", PROMPT)
        assert r.returncode == 0, r.stderr
        assert r.stdout == expected + "\n"


@pytest.mark.parametrize("name,error", [
    ("vlm", "missing required pipeline input 'vision.pixel_values'"),
    ("single", "generate() requires an autoregressive pipeline; use run_pipeline() for single-pass or iterative "
               "(diffusion) pipelines: pipeline strategy is not autoregressive"),
    ("composite", "generate() requires an autoregressive pipeline; use run_pipeline() for single-pass or iterative "
                  "(diffusion) pipelines: pipeline strategy is not autoregressive"),
])
def test_generate_refusals(run_corvane, fixtures_dir, name, error):
    r = run_corvane("generate", "--model", str(fixtures_dir / "pipelines" / name), "t3 t4")
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1] == f"error: {error}"


def test_serve_answers_chat_through_a_pipeline_beside_a_plain_model(corvane_bin, tmp_path, fixtures_dir, encdec):
    plain = fixtures_dir / "model_dirs" / "plain"
    if not plain.exists():
        pytest.skip("model directory fixtures not built")
    expected = text_of(encdec_reference(encdec, ids_of(PROMPT), 5))
    with serve(corvane_bin, tmp_path, {"encdec": encdec, "plain": plain}) as server:
        client = server.client()
        messages = [{"role": "user", "content": PROMPT}]
        answer = client.chat.completions.create(model="encdec", messages=messages, max_tokens=5, temperature=0)
        assert answer.choices[0].message.content == expected
        assert answer.choices[0].finish_reason == "length"
        assert answer.usage.completion_tokens == 5

        pieces = []
        for chunk in client.chat.completions.create(model="encdec", messages=messages, max_tokens=5, temperature=0,
                                                    stream=True):
            if chunk.choices and chunk.choices[0].delta.content:
                pieces.append(chunk.choices[0].delta.content)
        assert "".join(pieces) == expected

        other = client.chat.completions.create(model="plain", messages=[{"role": "user", "content": "hello"}],
                                               max_tokens=4, temperature=0)
        assert other.choices[0].finish_reason in ("length", "stop")
        assert other.usage.completion_tokens >= 1

        # A raw event stream from the pipeline driver ends like any other.
        status, _, events = stream_text(server, "/v1/chat/completions",
                                        {"model": "encdec", "messages": messages, "max_tokens": 2, "stream": True})
        assert status == 200
        assert events[-1] == "[DONE]"


def test_serve_fails_start_up_on_a_pipeline_without_a_tokenizer(run_corvane, fixtures_dir):
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    d = fixtures_dir / "pipelines" / "diffusion"
    r = run_corvane("serve", "--model", str(d), "--addr", f"127.0.0.1:{port}", timeout=60)
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1] == (
        f"error: failed to load model 'diffusion' from '{d}': pipeline model has no decoder or shared tokenizer"
    )


# The vlm package serves an image chat: its placeholder ("t5") becomes the image's 4 tokens, the 8x8 image
# runs through the vision encoder, and the answer is the package's greedy continuation of the expanded ids.
def test_serve_answers_an_image_chat_through_the_vlm_package(corvane_bin, tmp_path, fixtures_dir):
    vlm = fixtures_dir / "pipelines" / "vlm"
    expected = text_of(vlm_reference(vlm, [3, 5, 5, 5, 5, 7], 4))
    image = io.BytesIO()
    Image.new("RGB", (8, 8), (30, 60, 90)).save(image, format="PNG")
    url = "data:image/png;base64," + base64.b64encode(image.getvalue()).decode()
    with serve(corvane_bin, tmp_path, {"vlm": vlm}) as server:
        messages = [{"role": "user", "content": [{"type": "text", "text": "t3 t5 t7"},
                                                 {"type": "image_url", "image_url": {"url": url}}]}]
        answer = server.client().chat.completions.create(model="vlm", messages=messages, max_tokens=4, temperature=0)
        assert answer.choices[0].message.content == expected
        assert answer.usage.prompt_tokens == 6
