#pragma once
// Reading request records from JSON text with the strict pull reader of base/json_cursor.hpp:
// one pass in document order, exact syntax errors with their line and column, a nesting budget
// for the values a record reads (skipped members are only checked for well-formedness), and
// value paths ("messages[1].content") in front of every message.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_cursor.hpp"
#include "base/json_path.hpp"
#include "base/try.hpp"

namespace corvane::jsonread {

// Free values held by records (tool parameters); members keep document order.
using Value = nlohmann::ordered_json;

// The final error of a body: its kind and the text after the rejection prefix.
struct Error {
    enum class Kind { syntax, data };
    Kind kind = Kind::data;
    std::string detail;
};

// An error while reading: where it was raised, and its position once known.
struct Fault {
    Error::Kind kind = Error::Kind::data;
    ReadError error;
    std::string path;
};

template <typename T>
using Read = std::expected<T, Fault>;

// A member a record knows.
struct Field {
    std::string_view name;
    bool required = false;
};

class Reader {
  public:
    explicit Reader(std::string_view text) : cursor_(text) {}

    Read<std::string> string();
    Read<bool> boolean();
    Read<std::uint64_t> u64();
    Read<float> f32();
    // Any value, built whole (counts against the nesting budget).
    Read<Value> any();
    // Whether a value built by `any` repeated the member at the current path plus `suffix`
    // (".type", "[1].text"): records read from a built value refuse repeated known members.
    bool repeated(std::string_view suffix) const;
    // Consumes a null at the cursor.
    Read<bool> null();
    // A unit variant by its spelling (or as {"name":null}); the index into `names`.
    Read<std::size_t> unit_variant(std::span<const std::string_view> names);

    template <typename F>
    auto optional(F read) -> Read<std::optional<typename decltype(read(*this))::value_type>> {
        using T = typename decltype(read(*this))::value_type;
        if (CORVANE_TRY(null())) return std::optional<T>{};
        return std::optional<T>(CORVANE_TRY(read(*this)));
    }

    // A list whose elements `read(Reader&)` reads.
    template <typename F>
    auto list(F read) -> Read<std::vector<typename decltype(read(*this))::value_type>> {
        using T = typename decltype(read(*this))::value_type;
        CORVANE_TRY(open('[', "a sequence"));
        std::vector<T> out;
        std::optional<Fault> inner;
        bool first = true;
        for (std::size_t i = 0;; ++i) {
            auto more = cursor_.has_next_element(first);
            if (!more) {
                inner = syntax(std::move(more.error()));
                break;
            }
            if (!*more) break;
            path_.push_index(i);
            auto item = read(*this);
            path_.pop();
            if (!item) {
                inner = std::move(item.error());
                break;
            }
            out.push_back(std::move(*item));
        }
        cursor_.leave();
        CORVANE_TRY(close(std::move(inner), false));
        return out;
    }

    // An object with named members: `read(Reader&, index)` reads the value of fields[index];
    // unknown members are skipped; a repeated or missing member fails.
    template <typename F>
    Read<void> object(std::string_view expected, std::span<const Field> fields, F read) {
        CORVANE_TRY(open('{', expected));
        std::uint64_t seen = 0;
        auto st = members(
            [&](std::string_view key) -> Read<void> {
                auto index = field_index(fields, key);
                if (index && (seen >> *index & 1U))
                    return std::unexpected(data_error(read_text::duplicate_field(fields[*index].name)));
                if (auto colon = cursor_.object_colon(); !colon)
                    return std::unexpected(syntax(std::move(colon.error())));
                if (!index) {
                    auto skipped = cursor_.skip_value();
                    if (!skipped) return std::unexpected(syntax(std::move(skipped.error())));
                    return {};
                }
                seen |= std::uint64_t{1} << *index;
                path_.push_key(fields[*index].name);
                auto value = read(*this, *index);
                path_.pop();
                return value;
            },
            [&]() -> Read<void> {
                for (std::size_t i = 0; i < fields.size(); ++i)
                    if (fields[i].required && !(seen >> i & 1U))
                        return std::unexpected(data_error(read_text::missing_field(fields[i].name)));
                return {};
            });
        return st;
    }

    // Only white space may follow the value.
    Read<void> end();

    // An error of the record's own rules at the current path; its position is that of the
    // enclosing object or list once it is closed.
    Fault data_error(std::string message) const;
    // A value of the wrong type at the cursor (consumed when it is a scalar).
    Fault invalid_type_here(std::string_view expected);
    Fault syntax(ReadError error) const;

    // "path: message at line L column C".
    static Error finish(Fault fault);

  private:
    // After an opening brace: `member(key)` for each member (cursor after the key), then
    // `at_end()` before the closing brace, then the brace. Errors take the position after it.
    template <typename M, typename E>
    Read<void> members(M member, E at_end) {
        std::optional<Fault> inner;
        bool first = true;
        while (true) {
            auto key = next_key(first);
            if (!key) {
                inner = std::move(key.error());
                break;
            }
            if (!*key) break;
            if (auto st = member(**key); !st) {
                inner = std::move(st.error());
                break;
            }
        }
        if (!inner) {
            if (auto st = at_end(); !st) inner = std::move(st.error());
        }
        cursor_.leave();
        return close(std::move(inner), true);
    }

    Read<void> open(char bracket, std::string_view expected);
    Read<void> close(std::optional<Fault> inner, bool object);
    Read<std::optional<std::string_view>> next_key(bool& first);
    static std::optional<std::size_t> field_index(std::span<const Field> fields, std::string_view key);
    Read<Value> any_inner();

    JsonCursor cursor_;
    JsonPath path_;
    std::vector<std::string> repeated_;  // paths of members given twice inside built values
};

// One record from the whole text: `read(Reader&) -> Read<T>`, then only white space.
template <typename F>
auto read_document(std::string_view text, F read)
    -> std::expected<typename decltype(read(std::declval<Reader&>()))::value_type, Error> {
    Reader reader(text);
    auto record = read(reader);
    if (!record) return std::unexpected(Reader::finish(std::move(record.error())));
    if (auto st = reader.end(); !st) return std::unexpected(Reader::finish(std::move(st.error())));
    return std::move(*record);
}

}  // namespace corvane::jsonread
