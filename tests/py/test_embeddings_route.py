"""POST /v1/embeddings against `corvane serve`, through the `openai` client and raw HTTP."""

import base64
import json
import struct
import subprocess

import openai
import pytest

from serving import Server, error_body, model_dirs, tool_env


@pytest.fixture(scope="module")
def dirs(fixtures_dir):
    return model_dirs(fixtures_dir)


@pytest.fixture(scope="module")
def reference(dirs):
    return json.loads((dirs / "reference.json").read_text())


@pytest.fixture(scope="module")
def server(corvane_bin, dirs):
    s = Server(corvane_bin, "--model", dirs / "hidden")
    yield s
    s.close()


@pytest.fixture(scope="module")
def client(server):
    return openai.OpenAI(base_url=server.base_url + "/v1", api_key="unused", max_retries=0)


def f32(values):
    """Python floats rounded to the nearest 32-bit float."""
    return list(struct.unpack(f"<{len(values)}f", struct.pack(f"<{len(values)}f", *values)))


def floats_of(b64):
    raw = base64.b64decode(b64)
    return list(struct.unpack(f"<{len(raw) // 4}f", raw))


def test_one_text_is_the_mean_of_the_hidden_states(client, reference):
    answer = client.embeddings.create(model="hidden", input=reference["prompt"], encoding_format="float")
    assert answer.object == "list" and answer.model == "hidden"
    [item] = answer.data
    assert (item.object, item.index) == ("embedding", 0)
    assert item.embedding == pytest.approx(reference["hidden_mean"], rel=1e-4, abs=1e-5)
    n = len(reference["prompt_ids"])
    assert (answer.usage.prompt_tokens, answer.usage.total_tokens) == (n, n)


def test_float_and_base64_describe_the_same_vector(server, client, reference):
    floats = client.embeddings.create(model="hidden", input=["red", "green"], encoding_format="float")
    status, _, body = server.request(
        "POST", "/v1/embeddings", {"model": "hidden", "input": ["red", "green"], "encoding_format": "base64"}
    )
    assert status == 200, body
    encoded = json.loads(body)["data"]
    for f, b in zip(floats.data, encoded):
        assert isinstance(b["embedding"], str)
        assert len(base64.b64decode(b["embedding"])) == 4 * len(f.embedding)
        # Exactly equal: both forms carry the same 32-bit floats.
        assert floats_of(b["embedding"]) == f32(f.embedding)
    # The client's own default (base64, decoded by the client) gives the same vectors.
    default = client.embeddings.create(model="hidden", input=["red", "green"])
    assert [f32(d.embedding) for d in default.data] == [f32(d.embedding) for d in floats.data]


def test_several_inputs_in_order_with_token_ids(client, reference):
    texts = [reference["prompt"], "a second text", "third"]
    answer = client.embeddings.create(model="hidden", input=texts, encoding_format="float")
    assert [d.index for d in answer.data] == [0, 1, 2]
    singles = [client.embeddings.create(model="hidden", input=t, encoding_format="float") for t in texts]
    assert [d.embedding for d in answer.data] == [s.data[0].embedding for s in singles]
    assert answer.usage.prompt_tokens == sum(s.usage.prompt_tokens for s in singles)

    by_ids = client.embeddings.create(model="hidden", input=[reference["prompt_ids"]], encoding_format="float")
    assert by_ids.data[0].embedding == answer.data[0].embedding
    assert by_ids.usage.total_tokens == len(reference["prompt_ids"])


def test_dimensions_do_not_shorten_and_blank_model_is_the_default(server, reference):
    status, _, body = server.request(
        "POST", "/v1/embeddings", {"model": "", "input": "abc", "dimensions": 3, "encoding_format": "float"}
    )
    assert status == 200, body
    answer = json.loads(body)
    assert answer["model"] == ""
    assert len(answer["data"][0]["embedding"]) == len(reference["hidden_mean"])
    assert list(answer) == ["object", "data", "model", "usage"]
    assert list(answer["data"][0]) == ["object", "embedding", "index"]
    assert list(answer["usage"]) == ["prompt_tokens", "total_tokens"]


@pytest.mark.parametrize(
    "body,status,message",
    [
        ({"model": "hidden", "input": "x", "dimensions": 0}, 400, "dimensions must be greater than zero"),
        ({"model": "hidden", "input": []}, 400, "embedding input array must not be empty"),
        ({"model": "hidden", "input": [[1, 2], []]}, 400, "embedding input must contain at least one token"),
        ({"model": "nope", "input": "x"}, 404, "model 'nope' not found"),
        ({"model": "hidden", "input": [[1, 2], [3], [1, 99999999]]}, 400,
         "token id 99999999 is outside the model's vocabulary (size 32000)"),
    ],
)
def test_refusals_have_exact_bodies(server, body, status, message):
    got_status, headers, text = server.request("POST", "/v1/embeddings", body)
    assert got_status == status, text
    assert headers["content-type"] == "application/json"
    if message is not None:
        assert text == error_body(message)
    else:
        assert json.loads(text)["error"]["message"].startswith("embedding failed: ")


def test_openai_client_sees_the_error(client):
    with pytest.raises(openai.NotFoundError) as raised:
        client.embeddings.create(model="missing", input="x")
    assert raised.value.body == {"message": "model 'missing' not found", "type": "server_error"}


def test_curl_client(server):
    out = subprocess.run(
        ["curl", "-sS", "--noproxy", "*", "-H", "Content-Type: application/json",
         "-d", '{"model":"hidden","input":["one","two"],"encoding_format":"base64"}',
         server.base_url + "/v1/embeddings"],
        capture_output=True, text=True, check=True, timeout=60, env=tool_env(),
    )
    answer = json.loads(out.stdout)
    assert [d["index"] for d in answer["data"]] == [0, 1]
    assert all(len(base64.b64decode(d["embedding"])) % 4 == 0 for d in answer["data"])
