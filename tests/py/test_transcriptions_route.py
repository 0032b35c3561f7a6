"""POST /v1/audio/transcriptions and chat `input_audio` parts against `corvane serve`: the form
reader, the order of the route's checks and its 400 answers, through raw HTTP, curl -F and the
`openai` client, against a model without an audio input binding (the speech fixture is served in test_media_pipelines.py)."""

import base64
import io
import json
import subprocess
import wave

import openai
import pytest

from serving import Server, error_body, model_dirs, tool_env

NO_AUDIO = "this model does not support audio transcription"
BOUNDARY = "corvaneTestBoundary"


@pytest.fixture(scope="module")
def server(corvane_bin, fixtures_dir):
    s = Server(corvane_bin, "--model", model_dirs(fixtures_dir) / "plain")
    yield s
    s.close()


def wav_bytes(samples=1600, rate=16000):
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"\x10\x00" * samples)
    return out.getvalue()


def form(*parts, close=True):
    """A multipart body of (name, value) or (name, value, file_name) parts."""
    body = b""
    for part in parts:
        name, value = part[0], part[1]
        disposition = f'form-data; name="{name}"'
        if len(part) > 2:
            disposition += f'; filename="{part[2]}"'
        body += f"--{BOUNDARY}\r\nContent-Disposition: {disposition}\r\n\r\n".encode()
        body += (value if isinstance(value, bytes) else value.encode()) + b"\r\n"
    if close:
        body += f"--{BOUNDARY}--\r\n".encode()
    return body


def post_form(server, body, content_type=f"multipart/form-data; boundary={BOUNDARY}"):
    return server.request("POST", "/v1/audio/transcriptions", body, {"content-type": content_type})


@pytest.mark.parametrize(
    "body,status,message",
    [
        # Model resolution comes before the file check.
        (form(("model", "nope")), 404, "model 'nope' not found"),
        (form(("model", "plain")), 400, "multipart field 'file' is required"),
        (form(("file", wav_bytes(), "a.wav"), ("response_format", "TEXT")), 400,
         "unsupported response_format 'TEXT'; expected 'json' or 'text'"),
        # Only the name is looked at: WAV content under an .MP3 name is refused as MP3.
        (form(("file", wav_bytes(), "voice.MP3")), 400, "MP3 audio is not supported yet; provide a PCM16 WAV file"),
        (form(("file", b"ID3\x04 not a wav", "voice.wav")), 400, NO_AUDIO),
        (form(("file", wav_bytes(), "a.wav"), ("language", "EN"), ("response_format", "text")), 400, NO_AUDIO),
        (form(("file", wav_bytes(), "a.wav"), ("language", b"\xff")), 400,
         "invalid language field: stream did not contain valid UTF-8"),
        (form(("file", wav_bytes(), "a.wav"), close=False), 400, "invalid multipart form: missing closing boundary"),
        (b"garbage", 400, "invalid multipart form: no opening boundary"),
    ],
)
def test_checks_in_order(server, body, status, message):
    got_status, headers, got = post_form(server, body)
    assert (got_status, got) == (status, error_body(message))
    assert headers["content-type"].startswith("application/json")


def test_a_body_that_is_not_a_form_gets_the_framework_refusal(server):
    status, headers, body = server.request("POST", "/v1/audio/transcriptions", {"file": "x"})
    assert (status, body) == (400, "Invalid `boundary` for `multipart/form-data` request")
    assert headers["content-type"].startswith("text/plain")


def test_body_limit_is_the_routes_own(server):
    # 20 MiB is read whole; over 26,214,400 bytes the form is refused.
    status, _, body = post_form(server, form(("file", b"\0" * (20 << 20), "big.wav")))
    assert (status, body) == (400, error_body(NO_AUDIO))
    status, _, body = post_form(server, form(("file", b"\0" * (26_214_400 + 10), "big.wav")))
    assert status == 400
    assert json.loads(body)["error"]["message"].startswith("invalid multipart form: ")


def test_curl_upload(server, tmp_path):
    path = tmp_path / "speech.wav"
    path.write_bytes(wav_bytes())
    out = subprocess.run(
        ["curl", "-sS", "--max-time", "30", "-w", "\n%{http_code}", "-F", f"file=@{path}", "-F", "model=plain",
         server.base_url + "/v1/audio/transcriptions"],
        capture_output=True, text=True, check=True, timeout=60, env=tool_env(),
    ).stdout
    body, code = out.rsplit("\n", 1)
    assert (code, body) == ("400", error_body(NO_AUDIO))


def test_openai_client_upload(server, tmp_path):
    client = openai.OpenAI(base_url=server.base_url + "/v1", api_key="unused", max_retries=0)
    path = tmp_path / "speech.wav"
    path.write_bytes(wav_bytes())
    with pytest.raises(openai.BadRequestError) as err, open(path, "rb") as f:
        client.audio.transcriptions.create(model="plain", file=f)
    assert err.value.body["message"] == NO_AUDIO


def audio_part(data, fmt="wav"):
    return {"type": "input_audio", "input_audio": {"data": data, "format": fmt}}


@pytest.mark.parametrize(
    "content,message",
    [
        ([audio_part(base64.b64encode(wav_bytes()).decode())], "this model does not support audio input"),
        ([audio_part("AAAA"), audio_part("AAAA")], "only one input_audio content part is supported per request"),
        ([audio_part("AAAA"), {"type": "image_url", "image_url": {"url": "data:,"}}],
         "image and audio inputs cannot be combined in one request"),
    ],
)
def test_chat_audio_parts(server, content, message):
    status, _, body = server.request(
        "POST", "/v1/chat/completions", {"model": "plain", "messages": [{"role": "user", "content": content}]}
    )
    assert (status, body) == (400, error_body(message))
