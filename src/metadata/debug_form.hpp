#pragma once
// The debug form of records that reports print as they are ("QuantizationIntent { default: ... }").
#include <string>

#include "metadata/records.hpp"

namespace corvane::metadata {

// QuantizationIntent { default: Some("int4"), overrides: Some([QuantizationOverride { layers: None,
// component: Some("mlp"), precision: "fp16" }]) }
std::string debug_form(const QuantizationIntent& intent);
std::string debug_form(const QuantizationOverride& entry);
// AttentionConfig { attention_type: "gqa", num_kv_heads: Some(2), ... }
std::string debug_form(const AttentionConfig& attention);

}  // namespace corvane::metadata
