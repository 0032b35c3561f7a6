#pragma once
// Helpers for the metadata reader tests: read a document and show the result as canonical JSON or
// as the error text.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "metadata/document.hpp"
#include "metadata/writer.hpp"

namespace corvane::metadata::testing {

// The document read from JSON text, written back as compact JSON, or "error: <text>".
inline std::string read_json(std::string_view text) {
    auto doc = InferenceMetadata::from_json_str(text);
    if (!doc) return "error: " + doc.error().to_string();
    return to_json_value(*doc).dump();
}

// The same through the in-memory reader.
inline std::string read_value(std::string_view text) {
    auto doc = InferenceMetadata::from_json_value(nlohmann::json::parse(text));
    if (!doc) return "error: " + doc.error().to_string();
    return to_json_value(*doc).dump();
}

struct Case {
    std::string_view document;
    std::string_view expected;  // canonical JSON of the document, or "error: ..."
};

}  // namespace corvane::metadata::testing
