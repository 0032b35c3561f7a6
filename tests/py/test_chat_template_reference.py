"""Differential test: our template interpreter against the jinja2 package.

Renders real chat templates (tests/fixtures/models/chat_templates.py fetches them; more model
directories come from CORVANE_EXTRA_TEMPLATES, colon-separated), hand-written family templates and a
table of feature templates, with jinja2 configured as the chat template environment (trim_blocks,
lstrip_blocks, json.dumps-style tojson, raise_exception, the immutable sandbox), and requires the
same text or a failure on both sides.
"""

import copy
import json
import os
import pathlib
import subprocess
import sys
import tempfile

import pytest

jinja2 = pytest.importorskip("jinja2")
from jinja2.ext import loopcontrols  # noqa: E402
from jinja2.sandbox import ImmutableSandboxedEnvironment  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
HERE = pathlib.Path(__file__).resolve().parent
DEFAULT_TEMPLATE = (
    "{% for message in messages %}{{ message.role }}: {{ message.content }}\n{% endfor %}"
    "{% if add_generation_prompt %}assistant: {% endif %}"
)


class Raised(Exception):
    pass


def _raise_exception(message):
    raise Raised(message)


def _tojson(x, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
    return json.dumps(x, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys)


def reference_env():
    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True, extensions=[loopcontrols])
    env.filters["tojson"] = _tojson
    env.globals["raise_exception"] = _raise_exception
    return env


ENV = reference_env()


def reference_render(source, context):
    """("ok", text) or ("error", message)."""
    context = copy.deepcopy(context)  # jinja2's indent filter can extend a list argument in place
    try:
        return "ok", ENV.from_string(source).render(**context)
    except Raised as exc:
        return "raised", str(exc)
    except Exception as exc:  # noqa: BLE001 - any failure counts as a failure
        return "error", str(exc)


def _token_text(config, key):
    value = config.get(key)
    if isinstance(value, str):
        return value
    if isinstance(value, dict) and isinstance(value.get("content"), str):
        return value["content"]
    return None


def load_model_dir(path):
    """The template source and token texts, as ChatTemplate::load picks them."""
    path = pathlib.Path(path)
    config = None
    if (path / "tokenizer_config.json").is_file():
        config = json.loads((path / "tokenizer_config.json").read_text(encoding="utf-8"))
    bos = _token_text(config, "bos_token") if isinstance(config, dict) else None
    eos = _token_text(config, "eos_token") if isinstance(config, dict) else None
    if (path / "chat_template.jinja").is_file():
        source = (path / "chat_template.jinja").read_bytes().decode("utf-8")
    elif isinstance(config, dict) and isinstance(config.get("chat_template"), str):
        source = config["chat_template"]
    else:
        source = DEFAULT_TEMPLATE
    return source, bos, eos


def chat_context(messages, tools, add_generation_prompt, bos, eos):
    msgs = []
    for m in messages:
        d = {"role": m["role"], "content": m.get("content", "")}
        if "tool_calls" in m:
            d["tool_calls"] = m["tool_calls"]
        msgs.append(d)
    return {
        "messages": msgs,
        "tools": json.loads(tools) if tools is not None else None,
        "add_generation_prompt": add_generation_prompt,
        "bos_token": bos or "",
        "eos_token": eos or "",
    }


# ---- conversations ------------------------------------------------------------------------------

WEATHER_TOOL = {
    "type": "function",
    "function": {
        "name": "get_weather",
        "description": "Weather for a city — «quoted» \"text\"",
        "parameters": {
            "type": "object",
            "properties": {
                "city": {"type": "string", "description": "City name"},
                "unit": {"type": "string", "enum": ["c", "f"]},
                "days": {"type": "integer", "minimum": 1, "maximum": 7.5},
            },
            "required": ["city"],
        },
    },
}
CALL = [{"id": "call_1", "type": "function", "function": {"name": "get_weather", "arguments": "{\"city\": \"Paris\"}"}}]
CALL_OBJ = [{"id": "call_2", "type": "function", "function": {"name": "get_weather", "arguments": {"city": "Zürich", "days": 2}}}]

NUMBERS_CALL = [{"type": "function", "function": {"name": "calc", "arguments": {"a": -0.0, "b": 1e21, "c": -7, "d": 0.1, "e": [True, None, "\u00e9"]}}}]

CONVERSATIONS = {
    "empty": [],
    "user_only": [{"role": "user", "content": "hi"}],
    "system_user": [{"role": "system", "content": "You are terse."}, {"role": "user", "content": "Hello!"}],
    "multi_turn": [
        {"role": "system", "content": "Be kind."},
        {"role": "user", "content": "  padded question  \n"},
        {"role": "assistant", "content": "An answer."},
        {"role": "user", "content": "Another?"},
    ],
    "no_system_multi": [
        {"role": "user", "content": "a"},
        {"role": "assistant", "content": "b"},
        {"role": "user", "content": "c"},
        {"role": "assistant", "content": "d"},
    ],
    "thinking": [
        {"role": "user", "content": "2+2?"},
        {"role": "assistant", "content": "<think>\nadd them\n</think>\n\n4"},
        {"role": "user", "content": "and 3+3?"},
    ],
    "tool_round": [
        {"role": "system", "content": "Use tools."},
        {"role": "user", "content": "Weather in Paris?"},
        {"role": "assistant", "content": "", "tool_calls": CALL},
        {"role": "tool", "content": "{\"temp\": 21}"},
        {"role": "tool", "content": "second result"},
        {"role": "assistant", "content": "It is 21 degrees."},
    ],
    "tool_call_object_args": [
        {"role": "user", "content": "Weather in Zürich?"},
        {"role": "assistant", "content": "Let me check.", "tool_calls": CALL_OBJ},
        {"role": "tool", "content": "sunny"},
    ],
    "empty_content": [{"role": "user", "content": ""}, {"role": "assistant", "content": ""}, {"role": "user", "content": ""}],
    "non_ascii": [{"role": "user", "content": "Grüße, 世界! 🎉 \u2028 tab\tend"}],
    "other_roles": [{"role": "System", "content": "capitalised"}, {"role": "user", "content": "x"}, {"role": "", "content": "y"}],
    "starts_with_assistant": [{"role": "assistant", "content": "I speak first"}, {"role": "user", "content": "ok"}],
    "tool_response_user": [{"role": "user", "content": "<tool_response>x</tool_response>"}],
    "numbers_in_tool_call": [
        {"role": "user", "content": "compute"},
        {"role": "assistant", "content": "", "tool_calls": NUMBERS_CALL},
        {"role": "tool", "content": "done"},
        {"role": "assistant", "content": "ok"},
    ],
    "tool_first": [{"role": "tool", "content": "orphan result"}, {"role": "user", "content": "what?"}],
}
TOOLS = {"no_tools": None, "tools": json.dumps([WEATHER_TOOL], ensure_ascii=False), "empty_tools": "[]"}


def _template_dirs():
    dirs = []
    fixtures = pathlib.Path(os.environ.get("CORVANE_FIXTURES_DIR", ROOT / "build/py/fixtures"))
    real = fixtures / "chat_templates"
    if not real.is_dir():
        # Fixtures not built by CMake: fetch into a directory of this process's own.
        sys.path.insert(0, str(ROOT / "tests/fixtures/models"))
        import chat_templates  # noqa: PLC0415

        fixtures = pathlib.Path(tempfile.mkdtemp(prefix="corvane_templates_"))
        chat_templates.build(fixtures)
        real = fixtures / "chat_templates"
    for family in ["qwen3", "gemma3", "llama3", "llama3_1", "deepseek_v3", "gemini"]:
        dirs.append(pytest.param(str(real / family), id=f"real-{family}"))
    for d in sorted((ROOT / "tests/fixtures/chat_templates").iterdir()):
        if d.is_dir():
            dirs.append(pytest.param(str(d), id=f"family-{d.name}"))
    for extra in filter(None, os.environ.get("CORVANE_EXTRA_TEMPLATES", "").split(":")):
        dirs.append(pytest.param(extra, id=f"extra-{pathlib.Path(extra).name}"))
    return dirs


@pytest.fixture(scope="module")
def renderer():
    path = pathlib.Path(os.environ.get("CORVANE_TEMPLATE_CLI", ROOT / "build/py/tests/cpp/template/template_render_cli"))
    assert path.exists(), f"template_render_cli not built at {path} (run scripts/setup.sh)"
    proc = subprocess.Popen([str(path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, encoding="utf-8")

    def render(request):
        proc.stdin.write(json.dumps(request, ensure_ascii=False) + "\n")
        proc.stdin.flush()
        reply = json.loads(proc.stdout.readline())
        return ("ok", reply["ok"]) if "ok" in reply else ("error", reply["error"])

    yield render
    proc.stdin.close()
    proc.wait(timeout=10)


def _mismatch(ours, theirs, what):
    """None when both sides agree: the same text, or failures (raise_exception's message kept)."""
    if theirs[0] == "ok":
        return None if ours == theirs else f"{what}:\n  ours:   {ours!r}\n  theirs: {theirs!r}"
    if ours[0] != "error":
        return f"{what}: reference failed ({theirs[1]}) but we rendered {ours[1]!r}"
    if theirs[0] == "raised" and theirs[1] not in ours[1]:
        return f"{what}: raise_exception message {theirs[1]!r} missing from {ours[1]!r}"
    return None


@pytest.mark.parametrize("model_dir", _template_dirs())
def test_real_templates_match_reference(renderer, model_dir):
    if not pathlib.Path(model_dir).is_dir():
        pytest.skip(f"{model_dir} not available (npm fetch failed?)")
    source, bos, eos = load_model_dir(model_dir)
    failures = []
    for conv_name, messages in CONVERSATIONS.items():
        for tools_name, tools in TOOLS.items():
            for agp in (False, True):
                what = f"{conv_name}/{tools_name}/agp={agp}"
                theirs = reference_render(source, chat_context(messages, tools, agp, bos, eos))
                ours = renderer({"dir": model_dir, "messages": messages, "tools": tools, "add_generation_prompt": agp})
                problem = _mismatch(ours, theirs, what)
                if problem:
                    failures.append(problem)
    assert not failures, f"{len(failures)} mismatches; first ones:\n" + "\n".join(failures[:3])


# ---- features ----------------------------------------------------------------------------------

FEATURE_CONTEXT = {
    "x": [3, 1, 2],
    "s": "  Hello, World  ",
    "d": {"b": 2, "a": 1, "items": "shadowed", "nested": {"k": [1, {"z": "deep"}]}},
    "people": [{"name": "bo", "age": 30, "tags": ["a"]}, {"name": "Al", "age": 25}, {"name": "cy", "age": 30, "tags": []}],
    "n": None,
    "t": True,
    "f": 2.5,
    "u": "ünïcödé ß",
    "msgs": [{"role": "user", "content": "q"}, {"role": "assistant", "content": "a", "tool_calls": CALL}],
}

FEATURES = pathlib.Path(HERE / "template_features.txt").read_text(encoding="utf-8").split("\n=====\n")


@pytest.mark.parametrize("source", [f for f in FEATURES if f.strip()], ids=lambda s: s.strip().splitlines()[0][:60])
def test_feature_templates_match_reference(renderer, source):
    theirs = reference_render(source, FEATURE_CONTEXT)
    ours = renderer({"template": source, "context": FEATURE_CONTEXT})
    problem = _mismatch(ours, theirs, "feature")
    assert problem is None, problem


# ---- whitespace control: every combination of markers and surrounding whitespace ---------------

PADS = ["", "x", " ", "  \t", "\n", "x\n", "\n  ", "x\n \t", " \n\n  ", "\r\n  ", "\n\n"]


def _whitespace_cases():
    for a in ("", "-", "+"):
        for b in ("", "-", "+"):
            for pad in PADS:
                yield f"{pad}{{%{a} if true {b}%}}{pad}Y{pad}{{%{a} endif {b}%}}{pad}"
                yield f"{pad}{{#{a} note {b}#}}{pad}Z{pad}"
                yield f"{pad}{{%{a} raw {b}%}}{pad}{{{{ r }}}}{pad}{{%{a} endraw {b}%}}{pad}"
                yield f"{pad}{{%{a} for i in [1, 2] {b}%}}{pad}{{{{{a.replace('+', '')} i {b.replace('+', '')}}}}}{pad}{{%{a} endfor {b}%}}{pad}"
                yield f"{pad}{{%{a} set v {b}%}}{pad}V{pad}{{%{a} endset {b}%}}[{{{{ v }}}}]{pad}"


def test_whitespace_control_matches_reference(renderer):
    failures = []
    for source in _whitespace_cases():
        problem = _mismatch(renderer({"template": source, "context": {}}), reference_render(source, {}), repr(source))
        if problem:
            failures.append(problem)
    assert not failures, f"{len(failures)} mismatches; first ones:\n" + "\n".join(failures[:5])


# ---- random expressions ----------------------------------------------------------------------------

NAMES = ["x", "s", "d", "n", "t", "f", "u", "people", "msgs", "missing", "d.a", "d['b']", "x[0]", "x[-1]", "people[0].name",
         "msgs[1].tool_calls", "s.strip()"]
ITERABLE_NAMES = ["x", "s", "d", "people", "msgs", "u"]
LITERALS = ["1", "0", "-3", "2.5", "'ab'", "''", "'A b'", "none", "true", "false", "[1, 2]", "[]", "{'k': 1}", "(1, 'a')"]
BINOPS = ["+", "-", "*", "/", "//", "%", "**", "~", "==", "!=", "<", ">", "<=", ">=", "in", "not in", "and", "or"]
FILTERS = ["length", "trim", "upper", "lower", "title", "capitalize", "list", "first", "last", "string", "int", "float", "abs",
           "sort", "reverse", "tojson", "join(',')", "default('D')", "d(0, true)", "count", "replace('a', 'b')", "indent(2)",
           "round(1)", "max", "min", "sum", "dictsort", "center(7)", "tojson(indent=1)", "format(1)"]
LAZY_FILTERS = ["select", "reject", "unique", "batch(2)", "items", "map('upper')", "selectattr('age')", "map(attribute='name')"]
TESTS = ["defined", "undefined", "none", "string", "number", "integer", "float", "mapping", "sequence", "iterable", "boolean",
         "true", "false", "odd", "even", "divisibleby 2", "eq 1", "lt 3", "in [1, 2]", "lower", "upper", "callable"]
METHODS = ["strip()", "upper()", "split()", "split(',')", "startswith('a')", "endswith('b')", "replace('a', 'z')", "find('b')",
           "count('a')", "lstrip('A')", "rstrip()", "title()", "isalpha()", "isdigit()", "get('a')", "get('zz', 5)", "count(1)",
           "index(1)", "join(['p', 'q'])", "format(1, 2)", "splitlines()", "capitalize()", "items() | list", "keys() | list"]


def _random_expr(r, depth):
    """An expression over FEATURE_CONTEXT that avoids the reference's compile-time folding of constant
    subscripts and its lazily evaluated generator filters (their errors surface only when iterated)."""
    if depth <= 0 or r.random() < 0.25:
        return r.choice(NAMES + LITERALS)
    k = r.random()
    if k < 0.3:
        return f"({_random_expr(r, depth - 1)} {r.choice(BINOPS)} {_random_expr(r, depth - 1)})"
    if k < 0.5:
        return f"({_random_expr(r, depth - 1)} | {r.choice(FILTERS)})"
    if k < 0.55:
        return f"({r.choice(ITERABLE_NAMES)} | {r.choice(LAZY_FILTERS)} | list)"
    if k < 0.65:
        return f"({_random_expr(r, depth - 1)} is {'not ' if r.random() < 0.3 else ''}{r.choice(TESTS)})"
    if k < 0.78:
        return f"{r.choice(NAMES + LITERALS)}.{r.choice(METHODS)}"
    if k < 0.82:
        return f"(not {_random_expr(r, depth - 1)})"
    if k < 0.92:
        return f"({_random_expr(r, depth - 1)} if {_random_expr(r, depth - 1)} else {_random_expr(r, depth - 1)})"
    return f"{r.choice(NAMES)}[{r.choice(['0', '-1', '1:', '::-1', repr('a'), ':2'])}]"


def test_random_expressions_match_reference(renderer):
    import random  # noqa: PLC0415
    import warnings  # noqa: PLC0415

    r = random.Random(20261213)
    failures = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for _ in range(1500):
            source = "{{ " + _random_expr(r, 3) + " }}"
            theirs = reference_render(source, FEATURE_CONTEXT)
            if theirs[0] == "ok" and "object at 0x" in theirs[1]:
                continue  # object addresses cannot match
            problem = _mismatch(renderer({"template": source, "context": FEATURE_CONTEXT}), theirs, source)
            if problem:
                failures.append(problem)
    assert not failures, f"{len(failures)} mismatches; first ones:\n" + "\n".join(failures[:8])
