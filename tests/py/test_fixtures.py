"""The decoder fixtures are self-consistent: cached decoding equals recomputing the whole sequence."""

import sys

import numpy as np
import pytest

from conftest import ROOT

sys.path.insert(0, str(ROOT / "tests" / "fixtures"))
import reference  # noqa: E402

PROMPT = [1, 450, 4996, 17354, 1701, 432, 17204]


@pytest.mark.parametrize("name", ["llama_f32.onnx", "llama_f16.onnx"])
def test_llama_cached_matches_full(fixtures_dir, name):
    path = fixtures_dir / "decoders" / name
    expected = reference.greedy_reference(path, PROMPT, 8)
    assert reference.greedy_cached(path, PROMPT, 8) == expected
    # The fixture is not degenerate: it does not just repeat one token.
    assert len(set(expected)) > 2


def test_llama_logits_depend_on_position(fixtures_dir):
    path = fixtures_dir / "decoders" / "llama_f32.onnx"
    a = reference.full_logits(path, [5, 6, 7])
    b = reference.full_logits(path, [6, 5, 7])
    assert not np.allclose(a[-1], b[-1], atol=1e-3)


def test_counter_is_closed_form(fixtures_dir):
    path = fixtures_dir / "decoders" / "counter.onnx"
    assert reference.greedy_cached(path, [10, 31998], 3) == [31999, 0, 1]
