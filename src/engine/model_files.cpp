/*
 * Locates and reads the files of a model directory. find_model_files checks the directory, then
 * tokenizer.json, then picks the decoder through find_decoder_model. That function prefers the
 * fixed decoder names and otherwise needs exactly one model file. read_model_text_or_binary yields
 * binary model bytes, passing text-format files through a caller-supplied converter, and
 * load_model_ir_from_file hands those bytes to the ONNX loader. Missing files are reported as
 * no_such_file_or_directory I/O errors, and ambiguous or escaping paths as invalid arguments.
 */
#include "engine/model_files.hpp"

#include "base/try.hpp"
#include "metadata/loader.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/debug_text.hpp"
#include "base/file.hpp"

namespace corvane::engine {
namespace fs = std::filesystem;
namespace {

// `lower` must already be lowercase: only `text` is folded, ASCII only, and strings of different
// lengths never compare equal.
bool equals_ascii_lower(std::string_view text, std::string_view lower) {
    return std::equal(text.begin(), text.end(), lower.begin(), lower.end(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

// The extension without its dot ("" when there is none).
bool has_extension(const fs::path& path, std::string_view lower) {
    const std::string ext = path.extension().string();
    // extension() keeps the dot and returns only the last suffix, so "model.ONNX" matches "onnx"
    // while "model.onnx.textproto" matches only "textproto".
    return !ext.empty() && equals_ascii_lower(std::string_view(ext).substr(1), lower);
}

ort::OrtError not_found(std::string message) {
    return ort::OrtError::io_custom(std::errc::no_such_file_or_directory, std::move(message));
}

}  // namespace

bool is_textproto_path(const fs::path& path) { return has_extension(path, "textproto"); }

bool is_onnx_model_file(const fs::path& path) {
    if (!is_regular_file_path(path)) return false;
    if (has_extension(path, "onnx")) return true;
    // For "m.onnx.textproto" the stem is "m.onnx", whose own extension is checked here.
    return has_extension(path, "textproto") && has_extension(path.stem(), "onnx");
}

ort::OrtResult<fs::path> find_decoder_model(const fs::path& dir) {
    for (const char* name : {"decoder.onnx", "decoder.onnx.textproto"}) {
        if (is_regular_file_path(dir / name)) return dir / name;
    }
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(ort::OrtError::io(ec));
    std::vector<fs::path> candidates;
    // An error during iteration ends the scan, and the files gathered so far are still judged.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (is_onnx_model_file(it->path())) candidates.push_back(it->path());
    }
    // Sorting fixes the order, so the listing of several candidates in the error is the same on
    // every run.
    std::sort(candidates.begin(), candidates.end());
    // A text-format model never competes with its own binary form.
    std::erase_if(candidates, [&](const fs::path& path) {
        if (!is_textproto_path(path)) return false;
        // For "dir/m.onnx.textproto" the twin is "dir/m.onnx". The text form is dropped only when
        // that binary file is also a candidate.
        const fs::path twin = path.parent_path() / path.stem();
        return std::any_of(candidates.begin(), candidates.end(), [&](const fs::path& other) {
            return has_extension(other, "onnx") && other.native() == twin.native();
        });
    });
    if (candidates.empty()) return std::unexpected(not_found(fmt::format("no .onnx model found in {}", dir.string())));
    if (candidates.size() == 1) return candidates.front();
    std::string list = "[";
    for (std::size_t i = 0; i < candidates.size(); ++i) list += (i ? ", " : "") + debug_quoted(candidates[i].string());
    list += "]";
    return ort::invalid_argument(fmt::format(
        "multiple .onnx files found in {}; expected decoder.onnx or exactly one .onnx file: {}", dir.string(), list));
}

std::optional<fs::path> find_inference_metadata_file(const fs::path& dir) { return metadata::find_metadata_file(dir); }

ort::OrtResult<ModelFiles> find_model_files(const fs::path& dir) {
    if (!is_directory_path(dir))
        return ort::invalid_argument(fmt::format("model directory does not exist: {}", dir.string()));
    const fs::path tokenizer = dir / "tokenizer.json";
    if (!is_regular_file_path(tokenizer)) {
        return std::unexpected(not_found(fmt::format("tokenizer.json not found in {}", dir.string())));
    }
    auto decoder = CORVANE_TRY(find_decoder_model(dir));
    return ModelFiles{dir, std::move(decoder), tokenizer, find_inference_metadata_file(dir),
                      metadata::load_speculator_spec(dir)};
}

ort::OrtResult<fs::path> resolve_model_relative_path(const fs::path& dir, std::string_view relative,
                                                     std::string_view label) {
    const fs::path rel(relative);
    // Any ".." component is rejected even when the path would stay inside the directory, as
    // "a/../b" does.
    const bool parent = std::any_of(rel.begin(), rel.end(), [](const fs::path& part) { return part == ".."; });
    if (rel.is_absolute() || rel.has_root_path() || parent) {
        return ort::invalid_argument(
            fmt::format("{} path must be relative to the model directory without '..': {}", label, relative));
    }
    fs::path joined = dir / rel;
    if (!is_regular_file_path(joined)) {
        return std::unexpected(not_found(fmt::format("{} file not found: {}", label, joined.string())));
    }
    return joined;
}

std::expected<std::string, onnx::LoadError> read_model_text_or_binary(const fs::path& path,
                                                                      const TextModelConverter& converter) {
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(onnx::LoadError::io(path.string(), bytes.error().to_string()));
    // Binary files are returned byte for byte; only text-format files are checked for UTF-8 and
    // converted.
    if (!is_textproto_path(path)) return std::move(*bytes);
    if (!is_valid_utf8(*bytes)) {
        return std::unexpected(onnx::LoadError::text_proto_parse(
            fmt::format("model is not valid UTF-8: invalid UTF-8 in {}", path.string())));
    }
    if (!converter) {
        return std::unexpected(onnx::LoadError::text_proto_parse(
            fmt::format("text-format models need the ONNX text-format converter: {}", path.string())));
    }
    return converter(*bytes);
}

std::expected<onnx::Model, onnx::LoadError> load_model_ir_from_file(const fs::path& path,
                                                                    const TextModelConverter& converter) {
    auto bytes = CORVANE_TRY(read_model_text_or_binary(path, converter));
    // A bare file name has no parent path, so its external weights are resolved against the
    // current directory.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    return onnx::load_model({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, dir);
}

}  // namespace corvane::engine
