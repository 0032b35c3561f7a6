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

// The same through the YAML reader; errors as their whole display text (path, message, position).
inline std::string read_yaml(std::string_view text) {
    auto doc = InferenceMetadata::from_yaml_str(text);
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

namespace corvane::metadata::testing {

// Which reader a table case goes through.
enum class Reader { JsonText, Value, Yaml };

// The canonical JSON of the value at `path` in the document read by `reader`, "<absent>" when the
// path names nothing, or "error: <message>" (without the position, except for YAML, whose message
// is its whole display text).
inline std::string read_at(Reader reader, std::string_view document, std::initializer_list<std::string_view> path) {
    ReadResult<InferenceMetadata> doc = reader == Reader::JsonText ? InferenceMetadata::from_json_str(document)
                                        : reader == Reader::Yaml
                                            ? InferenceMetadata::from_yaml_str(document)
                                            : InferenceMetadata::from_json_value(nlohmann::json::parse(document));
    if (!doc) return "error: " + doc.error().message;
    JsonValue written = to_json_value(*doc);
    const JsonValue* v = &written;
    for (auto key : path) {
        v = v->find(key);
        if (!v) return "<absent>";
    }
    return v->dump();
}

struct PathCase {
    std::string document;
    std::string expected;
};

}  // namespace corvane::metadata::testing
