#pragma once
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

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

// The model.onnx files of the onnx package's node tests, sorted; empty without the test data.
inline std::vector<std::filesystem::path> node_test_models() {
    std::filesystem::path root = std::filesystem::path(CORVANE_ONNX_PKG_DIR) / "backend" / "test" / "data" / "node";
    std::vector<std::filesystem::path> files;
    if (!std::filesystem::exists(root)) return files;
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
        if (std::filesystem::exists(entry.path() / "model.onnx")) files.push_back(entry.path() / "model.onnx");
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace corvane::onnx::test
