#pragma once
// Reading request records from JSON text: the parse (nesting budget, trailing data,
// duplicate keys), value paths ("messages[1].content"), and the reading rules shared by
// every record (unknown members skipped, duplicates and missing fields rejected).
//
// The document is held as nlohmann::json for now. The project's strict reader replaces
// `parse_document` and `Value`; the error texts below are written to its format, except
// that data errors carry no " at line L column C" suffix and syntax errors other than
// "trailing characters" and "recursion limit exceeded" are approximations.
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::http::jsonread {

using Value = nlohmann::ordered_json;  // members keep document order (tool schemas, templates)

struct Error {
    enum class Kind { syntax, data };
    Kind kind = Kind::data;
    std::string detail;  // path prefix included
};

template <typename T>
using Read = std::expected<T, Error>;

struct Document {
    Value root;
    std::set<std::string> duplicate_paths;  // paths of members given more than once
};

inline constexpr int kNestingBudget = 128;

Read<Document> parse_document(std::string_view bytes);

// Tracks where the reader is and writes errors with the path prefix.
class Reader {
public:
    explicit Reader(const Document& doc) : doc_(doc) {}

    void push_key(std::string_view key) { segments_.push_back({std::string(key), 0, true}); }
    void push_index(std::size_t index) { segments_.push_back({{}, index, false}); }
    void pop() { segments_.pop_back(); }
    std::string path() const;
    bool current_is_duplicate() const { return doc_.duplicate_paths.contains(path()); }

    Error data_error(std::string message) const;
    Error invalid_type(const Value& v, std::string_view expected) const;

private:
    struct Segment {
        std::string key;
        std::size_t index;
        bool is_key;
    };
    const Document& doc_;
    std::vector<Segment> segments_;
};

// "string \"x\"", "integer `5`", "map", ... as in "invalid type: {}, expected {}".
std::string describe_unexpected(const Value& v);

// Primitive readers.
Read<std::string> read_string(Reader& r, const Value& v);
Read<bool> read_bool(Reader& r, const Value& v);
Read<std::uint64_t> read_u64(Reader& r, const Value& v);
Read<float> read_f32(Reader& r, const Value& v);
// Any value, kept as is (already checked for well-formedness by the parse).
inline Read<Value> read_any(Reader&, const Value& v) { return v; }

// Reads the members of one object: declare fields in any order, then `finish()`.
class ObjectFields {
public:
    // Fails with "invalid type: …, expected struct X" when `v` is not an object.
    static Read<ObjectFields> open(Reader& r, const Value& v, std::string_view expected);

    template <typename T, typename F>
    std::optional<Error> required(std::string_view key, T& out, F read) {
        auto it = object_->find(std::string(key));
        if (it == object_->end()) return reader_->data_error("missing field `" + std::string(key) + "`");
        return field(key, *it, out, read);
    }

    // Absent or null: nothing.
    template <typename T, typename F>
    std::optional<Error> optional(std::string_view key, std::optional<T>& out, F read) {
        auto it = object_->find(std::string(key));
        if (it == object_->end() || it->is_null()) {
            if (it != object_->end()) return duplicate_check(key);
            return std::nullopt;
        }
        T value{};
        if (auto e = field(key, *it, value, read)) return e;
        out = std::move(value);
        return std::nullopt;
    }

private:
    ObjectFields(Reader& r, const Value& v) : reader_(&r), object_(&v) {}

    std::optional<Error> duplicate_check(std::string_view key) {
        reader_->push_key(key);
        bool dup = reader_->current_is_duplicate();
        reader_->pop();
        if (dup) return reader_->data_error("duplicate field `" + std::string(key) + "`");
        return std::nullopt;
    }

    template <typename T, typename F>
    std::optional<Error> field(std::string_view key, const Value& v, T& out, F read) {
        if (auto e = duplicate_check(key)) return e;
        reader_->push_key(key);
        auto result = read(*reader_, v);
        reader_->pop();
        if (!result) return std::move(result.error());
        out = std::move(*result);
        return std::nullopt;
    }

    Reader* reader_;
    const Value* object_;
};

// A list whose elements `read` reads.
template <typename F>
auto read_list(Reader& r, const Value& v, F read) -> Read<std::vector<typename decltype(read(r, v))::value_type>> {
    using T = typename decltype(read(r, v))::value_type;
    if (!v.is_array()) return std::unexpected(r.invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        r.push_index(i);
        auto item = read(r, v[i]);
        r.pop();
        if (!item) return std::unexpected(std::move(item.error()));
        out.push_back(std::move(*item));
    }
    return out;
}

}  // namespace corvane::http::jsonread
