"""Images and audio reaching pipeline models through `corvane serve`: chat `image_url` parts (data
URIs and loopback fetches), chat `input_audio` parts and POST /v1/audio/transcriptions (curl -F and
the `openai` client), checked against the fixture graphs run with ONNX Runtime's Python API."""

import base64
import contextlib
import http.server
import importlib.util
import io
import json
import subprocess
import threading
import wave

import numpy as np
import onnxruntime as ort
import openai
import pytest
from PIL import Image

from openai_serving import ROOT, send_png, serve  # puts tests/fixtures/models on the path
from serving import tool_env

import media_pipelines  # noqa: E402

PROMPT = "<image> t3"


def png_bytes(rgb, size=(7, 5)):
    out = io.BytesIO()
    Image.new("RGB", size, rgb).save(out, format="PNG")
    return out.getvalue()


def data_uri(rgb):
    return "data:image/png;base64," + base64.b64encode(png_bytes(rgb)).decode()


def image_message(url, text=PROMPT):
    return [{"role": "user", "content": [{"type": "text", "text": text},
                                         {"type": "image_url", "image_url": {"url": url}}]}]


def expected_vision_text(rgb, steps):
    return " ".join([f"t{media_pipelines.vision_token(rgb)}"] * steps)


class ImageHandler(http.server.BaseHTTPRequestHandler):
    """/r,g,b.png answers that colour; /hop/PATH redirects to PATH."""

    def do_GET(self):
        if self.path.startswith("/hop/"):
            self.send_response(302)
            self.send_header("Location", self.path[len("/hop"):])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        try:
            rgb = tuple(int(v) for v in self.path.strip("/").removesuffix(".png").split(","))
            body = png_bytes(rgb)
        except ValueError:
            self.send_error(404)
            return
        send_png(self, body)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def image_host():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ImageHandler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


@pytest.fixture(scope="module")
def packages(fixtures_dir):
    root = fixtures_dir / "media_pipelines"
    return {"vision": root / "vision_chat", "speech": root / "speech"}


@pytest.fixture(scope="module")
def server(corvane_bin, tmp_path_factory, packages):
    with serve(corvane_bin, tmp_path_factory.mktemp("media"), packages, "--allow-private-image-urls") as s:
        yield s


@pytest.fixture(scope="module")
def strict_server(corvane_bin, tmp_path_factory, packages):
    with serve(corvane_bin, tmp_path_factory.mktemp("strict"), {"vision": packages["vision"]}) as s:
        yield s


def error_message(response):
    return response.json()["error"]["message"]


# ---- images ----


@pytest.mark.parametrize("rgb", [(0, 0, 0), (255, 255, 255), (128, 128, 128), (255, 0, 0), (30, 200, 90)])
def test_a_data_uri_image_decides_the_text(server, rgb):
    answer = server.client().chat.completions.create(model="vision", messages=image_message(data_uri(rgb)),
                                                     max_tokens=3, temperature=0)
    assert answer.choices[0].message.content == expected_vision_text(rgb, 3)
    # "<image>" expands to the image's 2 tokens, then "t3".
    assert answer.usage.prompt_tokens == 3
    assert answer.usage.completion_tokens == 3


def test_a_streamed_answer_carries_the_same_text(server):
    pieces = []
    for chunk in server.client().chat.completions.create(
            model="vision", messages=image_message(data_uri((200, 10, 10))), max_tokens=4, temperature=0,
            stream=True):
        if chunk.choices and chunk.choices[0].delta.content:
            pieces.append(chunk.choices[0].delta.content)
    assert "".join(pieces) == expected_vision_text((200, 10, 10), 4)


@pytest.mark.parametrize("path", ["/90,90,240.png", "/hop/90,90,240.png"])
def test_an_image_fetched_from_loopback_with_the_flag(server, image_host, path):
    answer = server.client().chat.completions.create(model="vision", messages=image_message(image_host + path),
                                                     max_tokens=2, temperature=0)
    assert answer.choices[0].message.content == expected_vision_text((90, 90, 240), 2)


def test_a_loopback_url_is_refused_without_the_flag(strict_server, image_host):
    for path in ["/1,2,3.png", "/hop/1,2,3.png"]:
        r = strict_server.chat({"model": "vision", "messages": image_message(image_host + path), "max_tokens": 2})
        assert r.status_code == 400
        assert error_message(r) == (
            f"invalid image input: What: image URL fetch failed for {image_host}. Why: the URL or one of its "
            "redirects resolves to an address that is not allowed for image fetches (not globally reachable: "
            "loopback, private, shared, link-local, unique-local, documentation, benchmarking, reserved, multicast "
            "or unspecified, or an IPv6 form of one). How: host the image at a public HTTP(S) address or embed it "
            "as a base64 data URI."
        )
    # A data URI needs no fetch.
    ok = strict_server.chat({"model": "vision", "messages": image_message(data_uri((0, 0, 0))), "max_tokens": 1})
    assert ok.status_code == 200, ok.text
    assert ok.json()["choices"][0]["message"]["content"] == "t1"


@pytest.mark.parametrize("model,content,message", [
    ("speech", [{"type": "text", "text": "t3"}, {"type": "image_url", "image_url": {"url": "data:image/png;base64,AA=="}}],
     "this pipeline model does not support image input"),
    ("vision", [{"type": "input_audio", "input_audio": {"data": "AA==", "format": "wav"}}],
     "this pipeline model does not support audio input"),
])
def test_media_a_pipeline_cannot_take(server, model, content, message):
    r = server.chat({"model": model, "messages": [{"role": "user", "content": content}], "max_tokens": 2})
    assert (r.status_code, error_message(r)) == (400, message)


@pytest.mark.parametrize("text,count", [("<image> <image> t3", 2), ("t3", 0)])
def test_placeholders_and_images_must_correspond(server, text, count):
    r = server.chat({"model": "vision", "messages": image_message(data_uri((1, 2, 3)), text), "max_tokens": 2})
    assert (r.status_code, error_message(r)) == (400, (
        f"invalid image input: What: image placeholder expansion count mismatch. Why: the tokenized prompt contains "
        f"{count} placeholder(s) for endpoint token ID 31, but preprocessing produced 1 image summary record(s). "
        "How: include exactly one matching placeholder for every image content part, in prompt order."))


def test_a_vision_request_without_an_image_fails_in_the_pipeline(server):
    r = server.chat({"model": "vision", "messages": [{"role": "user", "content": "t3"}], "max_tokens": 2})
    assert r.status_code == 500
    assert error_message(r) == "generation failed: missing required pipeline input 'vision.pixel_values'"


# ---- audio ----


def _audio_reference():
    path = ROOT / "tests" / "cpp" / "media" / "make_audio_goldens.py"
    spec = importlib.util.spec_from_file_location("audio_reference", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


AUDIO = _audio_reference()


def tone(freq, seconds=1.0, rate=16000, amplitude=0.3):
    t = np.arange(int(seconds * rate)) / rate
    return np.round(amplitude * 32767 * np.sin(2 * np.pi * freq * t)).astype(np.int16)


def wav_bytes(pcm, rate=16000):
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.astype("<i2").tobytes())
    return out.getvalue()


def expected_speech_text(package, pcm, prompt, steps=4):
    """Greedy ids of the speech package over the numpy features of `pcm`, run with ONNX Runtime."""
    features = AUDIO.fit(AUDIO.log_mel(AUDIO.mono(pcm, 1), 80), media_pipelines.FRAMES)
    features = features.astype(np.float32)[None]
    options = ort.SessionOptions()
    encoder = ort.InferenceSession(str(package / "encoder.onnx"), options, providers=["CPUExecutionProvider"])
    decoder = ort.InferenceSession(str(package / "decoder.onnx"), options, providers=["CPUExecutionProvider"])
    (hidden,) = encoder.run(None, {"input_features": features})
    ids = list(prompt)
    for _ in range(steps):
        feed = np.array([ids], np.int64)
        (logits,) = decoder.run(None, {"input_ids": feed, "attention_mask": np.ones_like(feed),
                                       "encoder_hidden_states": hidden})
        ids.append(int(np.argmax(logits[0, -1])))
    return " ".join(f"t{i}" for i in ids[len(prompt):])


# <|startoftranscript|>, <|transcribe|>, <|notimestamps|>; <|en|> (29) after the first with a language.
TRANSCRIBE_PROMPT = [28, 30, 31]


@pytest.fixture(scope="module")
def tones(packages):
    """Two tones far apart in pitch, with the text the package gives each."""
    out = {}
    for freq in (440, 3000):
        pcm = tone(freq)
        out[freq] = (wav_bytes(pcm), expected_speech_text(packages["speech"], pcm, TRANSCRIBE_PROMPT))
    assert out[440][1] != out[3000][1]
    return out


@pytest.mark.parametrize("freq", [440, 3000])
def test_curl_uploads_transcribe_in_json_and_text(server, tones, freq, tmp_path):
    wav, expected = tones[freq]
    path = tmp_path / "tone.wav"
    path.write_bytes(wav)
    url = server.base + "/v1/audio/transcriptions"
    base = ["curl", "-s", "--noproxy", "*", "-w", "\n%{http_code} %{content_type}", "-F", f"file=@{path}",
            "-F", "model=speech", url]
    r = subprocess.run(base, capture_output=True, text=True, timeout=60, check=True, env=tool_env())
    body, _, status = r.stdout.rpartition("\n")
    assert status.startswith("200 application/json")
    assert json.loads(body) == {"text": expected}

    r = subprocess.run(base + ["-F", "response_format=text"], capture_output=True, text=True, timeout=60, check=True,
                       env=tool_env())
    body, _, status = r.stdout.rpartition("\n")
    assert status == "200 text/plain; charset=utf-8"
    assert body == expected


def test_openai_client_transcribes(server, tones):
    wav, expected = tones[3000]
    client = server.client()
    result = client.audio.transcriptions.create(model="speech", file=("tone.wav", wav))
    assert result.text == expected
    text = client.audio.transcriptions.create(model="speech", file=("tone.wav", wav), response_format="text")
    assert text.strip() == expected


def test_a_language_token_joins_the_prompt(server, packages):
    pcm = tone(1000)
    expected = expected_speech_text(packages["speech"], pcm, [28, 29, 30, 31])
    client = server.client()
    result = client.audio.transcriptions.create(model="speech", file=("a.wav", wav_bytes(pcm)), language="EN")
    assert result.text == expected
    with pytest.raises(openai.BadRequestError) as refused:
        client.audio.transcriptions.create(model="speech", file=("a.wav", wav_bytes(pcm)), language="fr")
    assert refused.value.body["message"] == "language 'fr' is not supported by this model tokenizer"


def test_resampled_and_stereo_uploads_reach_the_model(server):
    # 8 kHz audio is resampled; a stereo file is mixed down. Both still end in a 4-token transcription.
    stereo = np.stack([tone(700, rate=8000), tone(700, rate=8000)], 1).reshape(-1)
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(stereo.astype("<i2").tobytes())
    result = server.client().audio.transcriptions.create(model="speech", file=("s.wav", out.getvalue()))
    words = result.text.split()
    assert len(words) == 4 and len(set(words)) == 1


def test_bad_audio_gets_the_400(server):
    r = server.post("/v1/audio/transcriptions", content=b"--b\r\nContent-Disposition: form-data; name=\"file\"; "
                    b"filename=\"a.wav\"\r\n\r\nnot a wav\r\n--b--\r\n",
                    headers={"content-type": "multipart/form-data; boundary=b"})
    assert r.status_code == 400
    assert error_message(r).startswith("invalid audio input: failed to decode WAV: ")


def test_a_chat_input_audio_part_reaches_the_same_model(server, tones):
    wav, expected = tones[440]
    content = [{"type": "text", "text": "ignored"},
               {"type": "input_audio", "input_audio": {"data": base64.b64encode(wav).decode(), "format": "wav"}}]
    answer = server.client().chat.completions.create(model="speech", messages=[{"role": "user", "content": content}],
                                                     max_tokens=4, temperature=0)
    assert answer.choices[0].message.content == expected
    assert answer.usage.prompt_tokens == len(TRANSCRIBE_PROMPT)
    # The chat request's max_tokens bounds the answer.
    short = server.client().chat.completions.create(model="speech", messages=[{"role": "user", "content": content}],
                                                    max_tokens=2, temperature=0)
    assert short.choices[0].message.content == " ".join(expected.split()[:2])


def test_a_streamed_audio_chat_and_the_prompt_token_count(server, tones):
    wav, expected = tones[3000]
    content = [{"type": "input_audio", "input_audio": {"data": base64.b64encode(wav).decode(), "format": "wav"}}]
    pieces = []
    for chunk in server.client().chat.completions.create(
            model="speech", messages=[{"role": "user", "content": content}], max_tokens=4, temperature=0,
            stream=True):
        if chunk.choices and chunk.choices[0].delta.content:
            pieces.append(chunk.choices[0].delta.content)
    assert "".join(pieces) == expected

    # A transcription adds its prompt (here with the language token) to the prompt-token counter.
    before = server.metrics()["corvane_prompt_tokens_total"]
    server.client().audio.transcriptions.create(model="speech", file=("a.wav", wav), language="en")
    assert server.metrics()["corvane_prompt_tokens_total"] == before + 4


def windowed_tones():
    """2.55 s of three tones with silence around the 1 s and 2 s marks, so the fixture's 1 s windows
    (100 frames) are cut exactly there: [0, 1), [1, 2), [2, 2.55) seconds."""
    gap = np.zeros(1600, np.int16)
    return np.concatenate([tone(440, 0.95), gap, tone(3000, 0.9), gap, tone(1000, 0.5)])


def test_audio_past_one_window_is_transcribed_window_after_window(server, packages, tmp_path):
    pcm = windowed_tones()
    texts = [expected_speech_text(packages["speech"], pcm[a:b], TRANSCRIBE_PROMPT)
             for a, b in [(0, 16000), (16000, 32000), (32000, len(pcm))]]
    assert len(set(texts)) == 3
    expected = " ".join(texts)
    path = tmp_path / "long.wav"
    path.write_bytes(wav_bytes(pcm))
    before = server.metrics()["corvane_prompt_tokens_total"]
    for fmt in ("json", "text"):
        r = subprocess.run(["curl", "-s", "--noproxy", "*", "-w", "\n%{http_code}", "-F", f"file=@{path}",
                            "-F", "model=speech", "-F", f"response_format={fmt}",
                            server.base + "/v1/audio/transcriptions"],
                           capture_output=True, text=True, timeout=60, check=True, env=tool_env())
        body, _, status = r.stdout.rpartition("\n")
        assert status == "200"
        assert (json.loads(body)["text"] if fmt == "json" else body) == expected
    # Each window sends the prompt.
    assert server.metrics()["corvane_prompt_tokens_total"] == before + 2 * 3 * len(TRANSCRIBE_PROMPT)


def test_audio_limits_name_the_length(server):
    # A chat generation hears one window (1 s here); a transcription at most 20 windows.
    wav = wav_bytes(tone(500, 1.5))
    content = [{"type": "input_audio", "input_audio": {"data": base64.b64encode(wav).decode(), "format": "wav"}}]
    with pytest.raises(openai.BadRequestError) as refused:
        server.client().chat.completions.create(model="speech", messages=[{"role": "user", "content": content}],
                                                max_tokens=4)
    assert refused.value.body["message"] == (
        "invalid audio input: audio lasts 1.50 s, longer than the 1 s one chat request takes; "
        "send longer audio to /v1/audio/transcriptions")
    # 8 kHz audio is measured at its length, before it is resampled.
    for rate in (16000, 8000):
        with pytest.raises(openai.BadRequestError) as refused:
            server.client().audio.transcriptions.create(
                model="speech", file=("long.wav", wav_bytes(np.zeros(21 * rate, np.int16), rate)))
        assert refused.value.body["message"] == "invalid audio input: audio lasts 21.00 s, longer than the limit of 20 s"


def test_silent_windows_of_long_audio_are_not_sent(server, packages):
    """Whisper hears words in silence: windows without sound add nothing. A silent upload still gets
    its one window transcribed."""
    pcm = np.concatenate([np.zeros(16800, np.int16), tone(3000, 0.9), np.zeros(24000, np.int16)])
    expected = expected_speech_text(packages["speech"], pcm[16000:32000], TRANSCRIBE_PROMPT)
    before = server.metrics()["corvane_prompt_tokens_total"]
    result = server.client().audio.transcriptions.create(model="speech", file=("a.wav", wav_bytes(pcm)))
    assert result.text == expected
    assert server.metrics()["corvane_prompt_tokens_total"] == before + len(TRANSCRIBE_PROMPT)
    silence = np.zeros(40000, np.int16)
    result = server.client().audio.transcriptions.create(model="speech", file=("a.wav", wav_bytes(silence)))
    assert result.text == expected_speech_text(packages["speech"], silence[:16000], TRANSCRIBE_PROMPT)
