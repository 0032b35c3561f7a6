/*
 * Turns configuration into model specs (id, path, eager flag) in one of three ways: parsing a TOML
 * or JSON models file chosen by its extension, scanning a directory for subdirectories that look
 * like models, or deriving one spec from a single path. JSON is read through a SAX builder that
 * rejects a key repeated within one object, where nlohmann's own parser keeps the last value. JSON
 * entries may be objects or short arrays, while TOML entries must be tables. load then checks the
 * whole list: valid UTF-8 text, at least one entry, ids not blank after Unicode whitespace
 * trimming, non-empty paths and unique ids.
 */
#include "server/model_sources.hpp"

#include "base/file.hpp"
#include "base/try.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

namespace corvane::server {
namespace fs = std::filesystem;
namespace {

// Unicode White_Space at either end.
std::string_view trim_unicode(std::string_view s) {
    // Each entry is a whole UTF-8 sequence matched bytewise, so a multi-byte space is removed only
    // when all its bytes are present.
    static constexpr std::string_view spaces[] = {" ",
                                                  "\t",
                                                  "\n",
                                                  "\v",
                                                  "\f",
                                                  "\r",
                                                  "\xC2\x85",
                                                  "\xC2\xA0",
                                                  "\xE1\x9A\x80",
                                                  "\xE2\x80\x80",
                                                  "\xE2\x80\x81",
                                                  "\xE2\x80\x82",
                                                  "\xE2\x80\x83",
                                                  "\xE2\x80\x84",
                                                  "\xE2\x80\x85",
                                                  "\xE2\x80\x86",
                                                  "\xE2\x80\x87",
                                                  "\xE2\x80\x88",
                                                  "\xE2\x80\x89",
                                                  "\xE2\x80\x8A",
                                                  "\xE2\x80\xA8",
                                                  "\xE2\x80\xA9",
                                                  "\xE2\x80\xAF",
                                                  "\xE2\x81\x9F",
                                                  "\xE3\x80\x80"};
    bool changed = true;
    // Passes repeat until one removes nothing, since stripping a later entry can expose an earlier
    // one: "\t x" loses the tab in the first pass and the space only in the second.
    while (changed && !s.empty()) {
        changed = false;
        for (auto sp : spaces) {
            if (s.starts_with(sp)) {
                s.remove_prefix(sp.size());
                changed = true;
            }
            if (s.ends_with(sp)) {
                s.remove_suffix(sp.size());
                changed = true;
            }
        }
    }
    return s;
}

// SAX handler building a JSON value that rejects a key repeated within one object.
class StrictJsonBuilder : public nlohmann::json_sax<nlohmann::json> {
  public:
    using json = nlohmann::json;
    json root;
    // Set by a callback that returns false; sax_parse then stops and returns false.
    std::string error;

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool v) override { return put(json(v)); }
    bool number_integer(number_integer_t v) override { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
    bool string(string_t& v) override { return put(json(v)); }
    // Binary values are stored as null.
    bool binary(binary_t&) override { return put(json()); }
    bool start_object(std::size_t) override {
        // Every object or array opens a frame, and each object frame has its own key set, so the
        // same key in two sibling objects is allowed.
        stack_.push_back({json::object(), {}, {}});
        return true;
    }
    bool key(string_t& k) override {
        auto& frame = stack_.back();
        // A key already seen in this object stops the parse: {"a":1,"a":2} fails with "duplicate
        // field `a`".
        if (!frame.keys.insert(k).second) {
            error = fmt::format("duplicate field `{}`", k);
            return false;
        }
        // Remembered for the value that follows, which put stores under it.
        frame.pending_key = k;
        return true;
    }
    bool end_object() override { return pop(); }
    bool start_array(std::size_t) override {
        stack_.push_back({json::array(), {}, {}});
        return true;
    }
    bool end_array() override { return pop(); }
    // Records nlohmann's message with the byte offset and stops the parse.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        error = fmt::format("{} at byte {}", ex.what(), position);
        return false;
    }

  private:
    struct Frame {
        json value;
        std::set<std::string> keys;
        std::string pending_key;
    };
    std::vector<Frame> stack_;

    // With no open container the value becomes the root; otherwise it goes into the innermost one,
    // under the pending key for an object or appended for an array.
    bool put(json v) {
        if (stack_.empty()) {
            root = std::move(v);
        } else if (stack_.back().value.is_object()) {
            stack_.back().value[stack_.back().pending_key] = std::move(v);
        } else {
            stack_.back().value.push_back(std::move(v));
        }
        return true;
    }
    // A closed container is handed to put like a scalar, which nests it in its parent or makes it
    // the root.
    bool pop() {
        json v = std::move(stack_.back().value);
        stack_.pop_back();
        return put(std::move(v));
    }
};

// Accepts [id, path] or [id, path, eager] arrays, or objects with a string id and path and an
// optional boolean eager; other keys in an object are ignored. Errors carry the entry's index, as
// in "models[2]: missing field `id`".
Result<ModelSpec> spec_from_json(const nlohmann::json& entry, std::size_t index) {
    ModelSpec spec;
    auto where = [&](std::string_view what) { return fmt::format("models[{}]: {}", index, what); };
    if (entry.is_array()) {
        // A one-element or four-element array is rejected before any element's type is checked.
        if (entry.size() < 2 || entry.size() > 3)
            return fail("{}", where(fmt::format("invalid length {}, expected 2 or 3 elements", entry.size())));
        if (!entry[0].is_string()) return fail("{}", where("invalid type for `id`, expected a string"));
        if (!entry[1].is_string()) return fail("{}", where("invalid type for `path`, expected a string"));
        spec.id = entry[0].get<std::string>();
        spec.path = entry[1].get<std::string>();
        if (entry.size() == 3) {
            if (!entry[2].is_boolean()) return fail("{}", where("invalid type for `eager`, expected a boolean"));
            spec.eager = entry[2].get<bool>();
        }
        return spec;
    }
    if (!entry.is_object()) return fail("{}", where("invalid type, expected an object"));
    auto id = entry.find("id");
    if (id == entry.end()) return fail("{}", where("missing field `id`"));
    if (!id->is_string()) return fail("{}", where("invalid type for `id`, expected a string"));
    auto path = entry.find("path");
    if (path == entry.end()) return fail("{}", where("missing field `path`"));
    if (!path->is_string()) return fail("{}", where("invalid type for `path`, expected a string"));
    spec.id = id->get<std::string>();
    spec.path = path->get<std::string>();
    if (auto eager = entry.find("eager"); eager != entry.end()) {
        if (!eager->is_boolean()) return fail("{}", where("invalid type for `eager`, expected a boolean"));
        spec.eager = eager->get<bool>();
    }
    return spec;
}

Result<ModelsConfig> parse_json(std::string_view text) {
    StrictJsonBuilder builder;
    bool ok = nlohmann::json::sax_parse(text, &builder);
    // Falls back to a generic message when the builder recorded none.
    if (!ok) return fail("{}", builder.error.empty() ? std::string("parse error") : builder.error);
    const auto& root = builder.root;
    // The top level must be an object holding a models array; entries are checked in order and the
    // first bad one ends the parse.
    if (!root.is_object()) return fail("invalid type, expected an object with a `models` array");
    auto models = root.find("models");
    if (models == root.end()) return fail("missing field `models`");
    if (!models->is_array()) return fail("invalid type for `models`, expected an array");
    ModelsConfig config;
    for (std::size_t i = 0; i < models->size(); ++i) {
        config.models.push_back(CORVANE_TRY(spec_from_json((*models)[i], i)));
    }
    return config;
}

Result<ModelsConfig> parse_toml(std::string_view text) {
    toml::table table;
    try {
        table = toml::parse(text);
    } catch (const toml::parse_error& e) {
        // The reported position is the start of the offending source region.
        const auto& begin = e.source().begin;
        return fail("{} at line {} column {}", e.description(), begin.line, begin.column);
    }
    auto* models = table.get("models");
    if (!models) return fail("missing field `models`");
    auto* array = models->as_array();
    if (!array) return fail("invalid type for `models`, expected an array");
    ModelsConfig config;
    std::size_t index = 0;
    for (auto& node : *array) {
        auto* entry = node.as_table();
        if (!entry) return fail("models[{}]: invalid type, expected a table", index);
        ModelSpec spec;
        // operator[] yields an empty view when the key is absent, and an empty view tests false.
        auto id = (*entry)["id"];
        if (!id) return fail("models[{}]: missing field `id`", index);
        if (!id.is_string()) return fail("models[{}]: invalid type for `id`, expected a string", index);
        auto path = (*entry)["path"];
        if (!path) return fail("models[{}]: missing field `path`", index);
        if (!path.is_string()) return fail("models[{}]: invalid type for `path`, expected a string", index);
        // value<std::string>() holds a value here because is_string was checked above.
        spec.id = *id.value<std::string>();
        spec.path = *path.value<std::string>();
        if (auto eager = (*entry)["eager"]) {
            if (!eager.is_boolean()) return fail("models[{}]: invalid type for `eager`, expected a boolean", index);
            spec.eager = *eager.value<bool>();
        }
        config.models.push_back(std::move(spec));
        ++index;
    }
    return config;
}

}  // namespace

// format must already be lowercase and carry no dot; anything besides "toml" and "json" is
// rejected. A parse error keeps its own message, with path_label added as context.
Result<ModelsConfig> ModelsConfig::parse(std::string_view text, std::string_view format, std::string_view path_label) {
    if (format == "toml") {
        auto r = parse_toml(text);
        if (!r) return std::unexpected(std::move(r.error()).context(fmt::format("invalid TOML in '{}'", path_label)));
        return r;
    }
    if (format == "json") {
        auto r = parse_json(text);
        if (!r) return std::unexpected(std::move(r.error()).context(fmt::format("invalid JSON in '{}'", path_label)));
        return r;
    }
    // Example: format "yaml" reports '.yaml', and an empty format reports '.'.
    return fail("unsupported config file format '.{}': expected '.toml' or '.json'", format);
}

Result<std::vector<ModelSpec>> ModelsConfig::load(const fs::path& path) {
    auto read = read_file(path);
    // A read failure is returned with the path as context.
    if (!read)
        return std::unexpected(
            std::move(read.error()).context(fmt::format("failed to read config file '{}'", path.string())));
    std::string text = std::move(*read);
    // The whole text must be valid UTF-8 before either parser sees it.
    if (!is_valid_utf8(text))
        return fail("failed to read config file '{}': stream did not contain valid UTF-8", path.string());

    std::string name = path.filename().string();
    std::string extension;
    // The extension is what follows the last dot unless that dot starts the name: "models.TOML"
    // gives "toml" after lowercasing, "a.b.json" gives "json", and ".toml" gives none and is
    // reported as unsupported.
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) extension = name.substr(dot + 1);
    // A non-UTF-8 extension is dropped, which also leads to the unsupported-format error.
    if (!is_valid_utf8(extension)) extension.clear();
    // Each byte is passed to std::tolower as an unsigned char, the range it requires.
    std::ranges::transform(extension, extension.begin(),
                           [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });

    auto config = CORVANE_TRY(parse(text, extension, path.string()));
    auto& models = config.models;
    if (models.empty()) return fail("models config must contain at least one entry");
    for (std::size_t i = 0; i < models.size(); ++i) {
        // Blankness is judged on the trimmed view, but the stored id keeps its surrounding
        // whitespace, so " a" and "a" are distinct ids.
        if (trim_unicode(models[i].id).empty()) return fail("models[{}]: id must not be empty or whitespace-only", i);
        if (models[i].path.empty()) return fail("models[{}] (id='{}'): path must not be empty", i, models[i].id);
    }
    // The views point into the ids held in models, which nothing adds to or removes from during
    // the check; ids are compared byte for byte, so ids differing only in case are distinct.
    std::set<std::string_view> seen;
    for (const auto& spec : models)
        if (!seen.insert(spec.id).second) return fail("duplicate model id: '{}'", spec.id);
    return std::move(models);
}

Result<std::vector<ModelSpec>> scan_models_dir(const fs::path& dir) {
    std::error_code ec;
    // The error_code forms keep filesystem failures from throwing; each one becomes a fail result
    // with the OS text.
    fs::directory_iterator it(dir, ec);
    if (ec) return fail("failed to read models directory '{}': {}", dir.string(), os_error_text(ec));
    std::vector<ModelSpec> specs;
    // Errors from advancing are checked at the top of each pass and again after the loop.
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return fail("directory entry error in '{}': {}", dir.string(), os_error_text(ec));
        const auto& entry = *it;
        std::error_code e2;
        // A failure while checking an entry or its marker files only makes that entry count as not
        // a model.
        if (!fs::is_directory(entry.path(), e2)) continue;
        bool has_model = false;
        // Any one of the three marker files makes the subdirectory a model.
        for (const char* marker : {"tokenizer.json", "model.onnx", "genai_config.json"})
            has_model = has_model || fs::is_regular_file(entry.path() / marker, e2);
        if (!has_model) continue;
        std::string name = entry.path().filename().string();
        // Names that are not valid UTF-8 are skipped instead of failing the scan.
        if (!is_valid_utf8(name)) continue;
        // The directory name becomes the id and dir/name the path.
        specs.push_back({name, dir / name, true});
    }
    if (ec) return fail("directory entry error in '{}': {}", dir.string(), os_error_text(ec));
    // Sorting by id gives a stable order whatever order the directory yields.
    std::ranges::sort(specs, {}, &ModelSpec::id);
    // Finding nothing is an error, not an empty list.
    if (specs.empty())
        return fail(
            "no model directories found in '{}' (a model directory must contain tokenizer.json, model.onnx, or "
            "genai_config.json)",
            dir.string());
    return specs;
}

// A given model_id is used unchanged, even an empty one; otherwise the id is the path's last
// meaningful component.
ModelSpec single_model_spec(const fs::path& path, const std::optional<std::string>& model_id) {
    ModelSpec spec{model_id.value_or(""), path, true};
    if (model_id) return spec;
    // The last normal component; trailing separators and "." do not count.
    std::string id;
    // Examples: "/models/qwen/" gives "qwen" because the trailing empty component is skipped, and
    // "models/." gives "models", while "/" or ".." fall back to "corvane-model".
    for (const auto& component : path) {
        std::string text = component.string();
        if (text.empty() || text == ".") continue;
        id = text;
    }
    if (id.empty() || id == ".." || id == "/" || !is_valid_utf8(id)) id = "corvane-model";
    spec.id = id;
    return spec;
}

}  // namespace corvane::server
