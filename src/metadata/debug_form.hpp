#pragma once
// The debug form of records that reports print as they are ("QuantizationIntent { default: ... }").
#include <string>

#include "metadata/records.hpp"

namespace corvane::metadata {

// QuantizationIntent { default: Some("int4"), overrides: Some([QuantizationOverride { layers: None,
// component: Some("mlp"), precision: "fp16" }]) }
std::string debug_form(const QuantizationIntent& intent);
std::string debug_form(const QuantizationOverride& entry);

}  // namespace corvane::metadata
