"""Limits that answer for themselves, against `corvane serve` on loopback: a body that can never fit
the body memory is 413, not a 503 to retry forever; decoded images in flight share one budget (503
with retry-after while other requests hold it, 413 for a request that alone passes it); a context
that CORVANE_KV_MAX_LEN made shorter than the prompt is the context-limit 400; settings that change
nothing say so when the model loads."""

import base64
import contextlib
import http.server
import io
import json
import re
import socket
import threading

import pytest
from PIL import Image

from openai_serving import ROOT, send_png
from serving import Server

import media_pipelines  # noqa: E402 (tests/fixtures/models, on the path through openai_serving)

DEMO = ROOT / ".cache" / "models" / "smollm2-135m-instruct"


@contextlib.contextmanager
def started(corvane_bin, *args, env=None):
    server = Server(corvane_bin, *args, env=env, timeout=180)
    try:
        yield server
    finally:
        server.close()


def demo_model():
    if not DEMO.exists():
        pytest.skip(f"{DEMO} not built")
    return DEMO


def fixture_dir(fixtures_dir, *parts):
    directory = fixtures_dir.joinpath(*parts)
    if not directory.exists():
        pytest.skip(f"{directory} not built")
    return directory


def raw_post(port, body):
    """(status, lower-cased head, body text) of one chat POST on a connection of its own."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as c:
        c.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  + f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body)
        data = b""
        while chunk := c.recv(65536):
            data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return int(head[9:12]), head.decode().lower(), rest.decode()


def test_a_body_larger_than_the_body_memory_is_413_on_an_idle_server(corvane_bin, fixtures_dir):
    plain = fixture_dir(fixtures_dir, "model_dirs", "plain")
    with started(corvane_bin, "--model", plain, "--model-id", "plain", "--max-body-memory", "100") as s:
        body = b'{"model":"plain","max_tokens":2,"messages":[{"role":"user","content":"' + b"x" * 56 + b'"}]}'
        assert len(body) == 130
        status, head, text = raw_post(s.port, body)
        assert status == 413, text
        assert "retry-after" not in head
        assert text == "Failed to buffer the request body: the body is larger than the server's body memory of 100 bytes"
        # A body within the budget is read and answered.
        small = b'{"model":"plain","max_tokens":2,"messages":[{"role":"user","content":"hi"}]}'
        status, _, text = raw_post(s.port, small)
        assert status == 200, text


# ---- decoded images ----


def png_bytes(rgb, size):
    out = io.BytesIO()
    Image.new("RGB", size, rgb).save(out, format="PNG")
    return out.getvalue()


def data_uri(rgb, size):
    return "data:image/png;base64," + base64.b64encode(png_bytes(rgb, size)).decode()


def image_chat(urls, max_tokens=2):
    content = [{"type": "text", "text": " ".join(["<image>"] * len(urls)) + " t3"}]
    content += [{"type": "image_url", "image_url": {"url": url}} for url in urls]
    return {"model": "vision", "messages": [{"role": "user", "content": content}], "max_tokens": max_tokens}


class HeldImageHost(http.server.ThreadingHTTPServer):
    """/now.png answers a 200 x 200 image at once; /held.png says it was asked, then waits for
    `release` before it answers a small one."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), HeldImageHandler)
        self.asked = threading.Event()
        self.release = threading.Event()

    def url(self, path):
        return f"http://127.0.0.1:{self.server_address[1]}{path}"


class HeldImageHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/held.png":
            self.server.asked.set()
            self.server.release.wait(60)
            body = png_bytes((10, 10, 10), (7, 5))
        else:
            body = png_bytes((240, 240, 240), (200, 200))
        send_png(self, body)

    def log_message(self, *args):
        pass


def assert_decoded_two(answer):
    status, _, text = answer
    assert status == 400, text
    assert json.loads(text)["error"]["message"].endswith(
        "image pixel output 'vision.pixel_values' produced shape [2, 3, 4, 4], but the model declares [1, 3, 4, 4]; "
        "axis 0 expected 1, got 2"), text


def test_decoded_images_in_flight_share_one_budget(corvane_bin, fixtures_dir):
    vision = fixture_dir(fixtures_dir, "media_pipelines", "vision_chat")
    host = HeldImageHost()
    threading.Thread(target=host.serve_forever, daemon=True).start()
    # Body memory 64 KiB: the images in flight may hold 256 KiB of pixels, two 200 x 200 images
    # (120,000 bytes each) but not three.
    flags = ("--model", vision, "--model-id", "vision", "--max-body-memory", "65536", "--allow-private-image-urls")
    try:
        with started(corvane_bin, *flags) as s:
            image = data_uri((0, 0, 0), (200, 200))
            # The first request's first image has arrived (and holds its room) while it waits for its second.
            held = {}
            waiting = threading.Thread(target=lambda: held.update(
                answer=s.request("POST", "/v1/chat/completions", image_chat([host.url("/now.png"),
                                                                             host.url("/held.png")]))))
            waiting.start()
            assert host.asked.wait(60)

            status, headers, text = s.request("POST", "/v1/chat/completions", image_chat([image, image]))
            assert (status, headers.get("retry-after")) == (503, "1"), text
            assert json.loads(text)["error"]["message"] == "too many decoded images in flight; retry later"
            # One image still fits beside it.
            status, _, text = s.request("POST", "/v1/chat/completions", image_chat([image]))
            assert status == 200, text
            assert json.loads(text)["choices"][0]["message"]["content"] == " ".join(
                [f"t{media_pipelines.vision_token((0, 0, 0))}"] * 2)
            # Three never fit, however idle the server: no retry-after to obey.
            status, headers, text = s.request("POST", "/v1/chat/completions", image_chat([image] * 3))
            assert status == 413 and "retry-after" not in headers, text
            assert json.loads(text)["error"]["message"] == (
                "What: the request's images exceed the server's image memory. Why: they decode to at least 360000 "
                "bytes of pixels, above the 262144 bytes that the decoded images in flight may hold together. "
                "How: send fewer or smaller images.")

            # Released, the first request's images are decoded and prepared: the fixture's graph takes one
            # image, so two end at its shape check, past the memory.
            host.release.set()
            waiting.join(60)
            assert_decoded_two(held["answer"])
            # Its room is free again.
            assert_decoded_two(s.request("POST", "/v1/chat/completions", image_chat([image, image])))
    finally:
        host.release.set()
        host.shutdown()
        host.server_close()


# ---- context ----

LONG = "Summarise: " + " ".join(f"w{i}" for i in range(40))
CONTEXT_REFUSAL = re.compile(
    r"What: request admission exceeded the model context limit\. Why: final prefill length \((\d+)\) after "
    r"placeholder expansion plus max_tokens \(8\) is (\d+), above 40\. How: reduce the prompt, image "
    r"count/expansion size, or max_tokens\.")


def test_a_context_shorter_than_the_prompt_is_the_context_limit_400(corvane_bin):
    with started(corvane_bin, "--model", demo_model(), "--model-id", "m", env={"CORVANE_KV_MAX_LEN": "40"}) as s:
        refusals = [
            ("/v1/chat/completions", {"messages": [{"role": "user", "content": LONG}]}),
            ("/v1/completions", {"prompt": LONG}),
        ]
        for path, request in refusals:
            status, _, text = s.request("POST", path, {"model": "m", "max_tokens": 8, **request})
            assert status == 400, (path, text)
            found = CONTEXT_REFUSAL.fullmatch(json.loads(text)["error"]["message"])
            assert found and int(found[1]) > 40 and int(found[2]) == int(found[1]) + 8, text
        # A prompt that fits the shortened context is answered.
        status, _, text = s.request("POST", "/v1/completions", {"model": "m", "max_tokens": 8, "prompt": "Hello"})
        assert status == 200, text
        answer = json.loads(text)
        assert answer["choices"][0]["text"] and answer["usage"]["total_tokens"] <= 40, answer


# ---- settings that change nothing ----

KV_DTYPE_UNUSED = "--kv-cache-dtype int8 has no effect on model '{}': its KV cache is not paged, so it is never quantised"
CHUNK_INVALID = "Ignoring invalid CORVANE_PREFILL_CHUNK={}; expected a positive integer"


def model_directory(fixtures_dir, model):
    if model == "demo":
        return demo_model()
    if model == "mtp":
        return fixture_dir(fixtures_dir, "speculative_heads", "dirs", "mtp_meta")
    return fixture_dir(fixtures_dir, "model_dirs", "plain")


# The demo model's cache and the plain fixture's are a runner's buffers; a model with an MTP head keeps
# its sessions' KV in the paged cache, which the setting quantises.
@pytest.mark.parametrize("model,chunk,dtype_unused,chunk_invalid", [
    ("demo", "0", True, True),
    ("plain", "abc", True, True),
    ("mtp", "7", False, False),
])
def test_settings_that_change_nothing_are_reported_at_load(corvane_bin, fixtures_dir, model, chunk, dtype_unused,
                                                           chunk_invalid):
    args = ("--model", model_directory(fixtures_dir, model), "--model-id", model, "--kv-cache-dtype", "int8")
    with started(corvane_bin, *args, env={"CORVANE_PREFILL_CHUNK": chunk}) as s:
        log = s.startup_log
    assert (KV_DTYPE_UNUSED.format(model) in log) == dtype_unused, log
    assert (CHUNK_INVALID.format(chunk) in log) == chunk_invalid, log
