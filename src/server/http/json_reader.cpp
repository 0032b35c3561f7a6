/*
 * Turns JSON text into a Document and supplies the pieces record readers use to pull typed fields
 * out of it with errors that carry a path. parse_document runs the nlohmann parser with an event
 * callback that keeps a stack of frames mirroring the open objects and arrays. This stack enforces
 * the nesting budget and records the path of every repeated key. Reader later rebuilds paths in
 * the same format from its own key and index segments, so ObjectFields can look a field's path up
 * in that set. Parse failures become syntax errors with a line and column; type mismatches become
 * data errors naming what was found.
 */
#include "server/http/json_reader.hpp"

#include <fmt/format.h>

namespace corvane::http::jsonread {
namespace {

// Thrown from the callback to abort the parse once nesting reaches the budget; caught in
// parse_document.
struct RecursionLimit {};

// One open container: an array counts its finished elements in index, and an object remembers the
// keys it has seen and its current key.
struct Frame {
    bool is_array = false;
    std::size_t index = 0;
    std::set<std::string> keys;
    std::string key;
};

// Writes "[i]" for an array and ".key" for an object, with no dot in first position; this is the
// same format as Reader::path.
void append_segment(std::string& path, const Frame& frame, bool first) {
    if (frame.is_array) {
        path.append(fmt::format("[{}]", frame.index));
    } else {
        if (!first) path.push_back('.');
        path.append(frame.key);
    }
}

std::string frames_path(const std::vector<Frame>& frames) {
    std::string path;
    // At a duplicate key the top frame already holds that key, so {"a":[{"b":1,"b":2}]} records
    // "a[0].b".
    for (std::size_t i = 0; i < frames.size(); ++i) append_segment(path, frames[i], path.empty());
    return path;
}

// Lines count from 1; the column is the number of bytes since the last newline before position,
// which is clamped to the text's length.
std::pair<std::size_t, std::size_t> line_column(std::string_view bytes, std::size_t position) {
    position = std::min(position, bytes.size());
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < position; ++i) {
        if (bytes[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return {line, column};
}

}  // namespace

Read<Document> parse_document(std::string_view bytes) {
    Document doc;
    std::vector<Frame> frames;
    auto on_event = [&](int, Value::parse_event_t event, Value& parsed) {
        using E = Value::parse_event_t;
        auto value_done = [&] {
            // Advances the enclosing array's index after each element, whether a scalar or a
            // nested container that has just closed.
            if (!frames.empty() && frames.back().is_array) ++frames.back().index;
        };
        switch (event) {
            case E::object_start:
            case E::array_start:
                frames.push_back(Frame{event == E::array_start});
                // Tested after the push, so the 128th nested container aborts the parse and at
                // most 127 levels succeed.
                if (frames.size() >= static_cast<std::size_t>(kNestingBudget)) throw RecursionLimit{};
                break;
            case E::key: {
                auto& frame = frames.back();
                frame.key = parsed.get<std::string>();
                // A failed insert means this object already had the key; only its path is
                // recorded, and the parse goes on.
                if (!frame.keys.insert(frame.key).second) doc.duplicate_paths.insert(frames_path(frames));
                break;
            }
            case E::object_end:
            case E::array_end:
                frames.pop_back();
                value_done();
                break;
            case E::value:
                value_done();
                break;
        }
        // Returning true keeps every value in the result.
        return true;
    };
    try {
        // The final true makes parse errors throw, so they reach the handlers below.
        doc.root = Value::parse(bytes, on_event, true);
    } catch (const RecursionLimit&) {
        return std::unexpected(Error{Error::Kind::syntax, "recursion limit exceeded"});
    } catch (const nlohmann::json::parse_error& e) {
        std::string what = e.what();
        auto [line, column] = line_column(bytes, e.byte);
        std::string detail;
        // The kind of error is chosen by matching the parser's message text; any other message is
        // reported as "expected value".
        if (what.find("expected end of input") != std::string::npos)
            detail = fmt::format("trailing characters at line {} column {}", line, column);
        else if (what.find("unexpected end of input") != std::string::npos)
            detail = fmt::format("EOF while parsing a value at line {} column {}", line, column);
        else
            detail = fmt::format("expected value at line {} column {}", line, column);
        return std::unexpected(Error{Error::Kind::syntax, std::move(detail)});
    }
    return doc;
}

std::string Reader::path() const {
    std::string path;
    for (const auto& s : segments_) {
        if (s.is_key) {
            if (!path.empty()) path.push_back('.');
            path.append(s.key);
        } else {
            path.append(fmt::format("[{}]", s.index));
        }
    }
    return path;
}

// With a named path the message reads like "messages[1].content: invalid type: …".
Error Reader::data_error(std::string message) const {
    // A path of list positions only carries no name and is left out.
    bool named = false;
    for (const auto& s : segments_) named = named || s.is_key;
    if (!named) return Error{Error::Kind::data, std::move(message)};
    return Error{Error::Kind::data, path() + ": " + message};
}

std::string describe_unexpected(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Value::value_t::number_float: {
            auto d = v.get<double>();
            auto text = fmt::format("{}", d);
            // A float with no dot, no exponent and no 'n' (as in nan or inf) gets ".0" appended,
            // so 3.0 reads "floating point `3.0`".
            if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
            return fmt::format("floating point `{}`", text);
        }
        // Dumped as JSON, so the text appears quoted and escaped.
        case Value::value_t::string: return "string " + nlohmann::json(v.get<std::string>()).dump();
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        default: return "value";
    }
}

Error Reader::invalid_type(const Value& v, std::string_view expected) const {
    return data_error(fmt::format("invalid type: {}, expected {}", describe_unexpected(v), expected));
}

Read<std::string> read_string(Reader& r, const Value& v) {
    if (!v.is_string()) return std::unexpected(r.invalid_type(v, "a string"));
    return v.get<std::string>();
}

Read<bool> read_bool(Reader& r, const Value& v) {
    if (!v.is_boolean()) return std::unexpected(r.invalid_type(v, "a boolean"));
    return v.get<bool>();
}

Read<std::uint64_t> read_u64(Reader& r, const Value& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // A non-negative integer parses as unsigned, so an integer reaching this check is negative: -1
    // yields "invalid value: integer `-1`, expected u64". Floats and other types get an
    // invalid-type error instead.
    if (v.is_number_integer())
        return std::unexpected(
            r.data_error(fmt::format("invalid value: integer `{}`, expected u64", v.get<std::int64_t>())));
    return std::unexpected(r.invalid_type(v, "u64"));
}

Read<float> read_f32(Reader& r, const Value& v) {
    if (!v.is_number()) return std::unexpected(r.invalid_type(v, "f32"));
    // Any number is accepted, integers included, and is narrowed from double to float.
    return static_cast<float>(v.get<double>());
}

// On success the result holds pointers to r and v, so both must outlive it.
Read<ObjectFields> ObjectFields::open(Reader& r, const Value& v, std::string_view expected) {
    if (!v.is_object()) return std::unexpected(r.invalid_type(v, expected));
    return ObjectFields(r, v);
}

}  // namespace corvane::http::jsonread
