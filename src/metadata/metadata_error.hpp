#pragma once
// The error of metadata loading and of the capability check.
#include <string>
#include <variant>

#include "metadata/records.hpp"

namespace corvane::metadata {

struct MetadataError {
    // Reading the file failed (missing, unreadable, not UTF-8): the system's description.
    struct Io {
        std::string description;
    };
    // The reader's message.
    struct Parse {
        std::string message;
    };
    struct UnsupportedCapabilities {
        Strings names;
    };
    std::variant<Io, Parse, UnsupportedCapabilities> value;

    static MetadataError io(std::string description) { return {Io{std::move(description)}}; }
    static MetadataError parse(std::string message) { return {Parse{std::move(message)}}; }
    static MetadataError unsupported(Strings names) { return {UnsupportedCapabilities{std::move(names)}}; }

    bool is_io() const { return value.index() == 0; }
    bool is_parse() const { return value.index() == 1; }
    bool is_unsupported_capabilities() const { return value.index() == 2; }

    // "IO error: {}", "Parse error: {}", "Unsupported capabilities: [\"a\", \"b\"]".
    std::string to_string() const;
};

}  // namespace corvane::metadata
