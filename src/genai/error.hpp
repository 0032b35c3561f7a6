#pragma once
// The error of the GenAI package import.
#include <string>

namespace corvane::genai {

struct GenAiConfigError {
    enum class Kind { Read, Parse, MissingSemantics };
    Kind kind;
    // The operating system's or JSON reader's message, or the missing fact.
    std::string detail;

    static GenAiConfigError read(std::string detail) { return {Kind::Read, std::move(detail)}; }
    static GenAiConfigError parse(std::string detail) { return {Kind::Parse, std::move(detail)}; }
    static GenAiConfigError missing_semantics(std::string detail) {
        return {Kind::MissingSemantics, std::move(detail)};
    }

    // The display text.
    std::string to_string() const;
    bool operator==(const GenAiConfigError&) const = default;
};

}  // namespace corvane::genai
