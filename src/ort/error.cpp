/*
 * Renders OrtError as text in two forms: to_string for people and debug_string for a structured
 * view of the alternative and its fields. Both visit the variant with one lambda per alternative.
 * Only the InvalidArgument forms read the cause, and with_cause appends that cause's to_string,
 * recursing through nested causes. io_kind names the kind of an Io error for the debug form.
 */
#include "ort/error.hpp"

#include <fmt/format.h>

#include "base/debug_text.hpp"

namespace corvane::ort {
namespace {

// The using-declaration puts every lambda's operator() into one overload set, so std::visit calls
// the one whose parameter matches the held alternative.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};

// The kind name of an I/O error code, as in NotFound, PermissionDenied.
std::string_view io_kind(const std::error_code& code) {
    // Each test compares against a portable std::errc condition, so for example ENOENT gives
    // NotFound; a code matching none of them gives Uncategorized.
    if (code == std::errc::no_such_file_or_directory) return "NotFound";
    if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) return "PermissionDenied";
    if (code == std::errc::file_exists) return "AlreadyExists";
    if (code == std::errc::invalid_argument) return "InvalidInput";
    if (code == std::errc::illegal_byte_sequence) return "InvalidData";
    if (code == std::errc::is_a_directory) return "IsADirectory";
    if (code == std::errc::not_a_directory) return "NotADirectory";
    if (code == std::errc::interrupted) return "Interrupted";
    if (code == std::errc::io_error) return "Other";
    return "Uncategorized";
}

}  // namespace

OrtError OrtError::invalid_argument(std::string message, OrtError cause) {
    OrtError error = InvalidArgument{std::move(message)};
    error.cause_ = std::make_shared<const OrtError>(std::move(cause));
    return error;
}

std::string OrtError::with_cause(const std::string& message) const {
    // Without a cause the message comes back unchanged; a cause that wraps a cause of its own
    // appends it in turn, so a chain of any depth reads left to right.
    return cause_ ? fmt::format("{}: {}", message, cause_->to_string()) : message;
}

std::string OrtError::to_string() const {
    return std::visit(
        Overloaded{
            [](const Runtime& e) { return fmt::format("ORT error: {} (code: {})", e.message, e.code); },
            [](const NullPointer&) { return std::string("Null pointer returned from ORT API"); },
            [](const ApiUnavailable& e) { return fmt::format("ORT API function unavailable: {}", e.function); },
            [this](const InvalidArgument& e) { return fmt::format("Invalid argument: {}", with_cause(e.message)); },
            [](const SessionCreation& e) { return fmt::format("Session creation failed: {}", e.message); },
            [](const Tokenizer& e) { return fmt::format("Tokenizer error: {}", e.message); },
            [](const Io& e) { return fmt::format("IO error: {}", e.message); },
        },
        value_);
}

std::string OrtError::debug_string() const {
    return std::visit(
        Overloaded{
            [](const Runtime& e) {
                return fmt::format("Runtime {{ code: {}, message: {} }}", e.code, debug_quoted(e.message));
            },
            [](const NullPointer&) { return std::string("NullPointer"); },
            [](const ApiUnavailable& e) { return fmt::format("ApiUnavailable({})", debug_quoted(e.function)); },
            [this](const InvalidArgument& e) {
                // The cause is embedded in its to_string form inside the quoted payload, not as a
                // nested debug form.
                return fmt::format("InvalidArgument({})", debug_quoted(with_cause(e.message)));
            },
            [](const SessionCreation& e) { return fmt::format("SessionCreation({})", debug_quoted(e.message)); },
            [](const Tokenizer& e) { return fmt::format("Tokenizer({})", debug_quoted(e.message)); },
            [](const Io& e) {
                // A custom error's code holds only the kind passed to io_custom, so its number is
                // left out; an operating-system error shows it.
                if (e.custom)
                    return fmt::format("Io(Custom {{ kind: {}, error: {} }})", io_kind(e.code),
                                       debug_quoted(e.message));
                return fmt::format("Io(Os {{ code: {}, kind: {}, message: {} }})", e.code.value(), io_kind(e.code),
                                   debug_quoted(e.message));
            },
        },
        value_);
}

}  // namespace corvane::ort
