#pragma once
#include <filesystem>
#include <string>

#include "onnx/load.hpp"

namespace corvane::onnx::test {

inline std::filesystem::path fixture(const std::string& rel) {
    return std::filesystem::path(CORVANE_FIXTURES_DIR) / "onnx_loader" / rel;
}

inline std::expected<Model, LoadError> load_fixture(const std::string& rel) { return load_model_file(fixture(rel)); }

// The value of a graph by name (first match), or nullptr.
inline const Value* find_value(const Graph& g, const std::string& name) {
    for (ValueId id : g.value_ids()) {
        const Value& v = g.value(id);
        if (v.name && *v.name == name) return &v;
    }
    return nullptr;
}

}  // namespace corvane::onnx::test
