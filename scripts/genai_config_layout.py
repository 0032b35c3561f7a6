"""genai_config.json in the layout ONNX Runtime GenAI's model builder writes for a decoder-only
Llama export (CPU, past/present KV per layer, greedy search defaults).

Used by scripts/demo_model.py and by the GenAI package fixtures, so that the demo model and the
fixtures describe their graphs the same way.
"""
from __future__ import annotations


def decoder_genai_config(*, layers: int, hidden: int, heads: int, kv_heads: int, head_size: int, vocab: int,
                         context: int, eos_token_id: int | list[int], pad_token_id: int,
                         share_buffer: bool = True) -> dict:
    """The whole document; keys in the builder's order, so the JSON text reads like its output."""
    return {
        "model": {
            "bos_token_id": 1,
            "context_length": context,
            "decoder": {
                "session_options": {"log_id": "onnxruntime-genai", "provider_options": []},
                "filename": "model.onnx",
                "head_size": head_size,
                "hidden_size": hidden,
                "inputs": {
                    "input_ids": "input_ids",
                    "attention_mask": "attention_mask",
                    "past_key_names": "past_key_values.%d.key",
                    "past_value_names": "past_key_values.%d.value",
                },
                "outputs": {
                    "logits": "logits",
                    "present_key_names": "present.%d.key",
                    "present_value_names": "present.%d.value",
                },
                "num_attention_heads": heads,
                "num_hidden_layers": layers,
                "num_key_value_heads": kv_heads,
            },
            "eos_token_id": eos_token_id,
            "pad_token_id": pad_token_id,
            "type": "llama",
            "vocab_size": vocab,
        },
        "search": {
            "diversity_penalty": 0.0,
            "do_sample": False,
            "early_stopping": True,
            "length_penalty": 1.0,
            "max_length": context,
            "min_length": 0,
            "no_repeat_ngram_size": 0,
            "num_beams": 1,
            "num_return_sequences": 1,
            "past_present_share_buffer": share_buffer,
            "repetition_penalty": 1.0,
            "temperature": 1.0,
            "top_k": 1,
            "top_p": 1.0,
        },
    }
