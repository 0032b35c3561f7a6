#pragma once
// The binding layer's error: every wrapper of ONNX Runtime returns OrtResult<T>.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

namespace corvane::ort {

class OrtError {
  public:
    // A non-null status returned by an ONNX Runtime function.
    struct Runtime {
        std::int32_t code;
        std::string message;
    };
    // ONNX Runtime handed back a null pointer where an object was expected.
    struct NullPointer {};
    // The API base's GetApi entry or a needed table slot is missing.
    struct ApiUnavailable {
        const char* function;
    };
    struct InvalidArgument {
        std::string message;
    };
    struct SessionCreation {
        std::string message;
    };
    struct Tokenizer {
        std::string message;
    };
    // An operating-system I/O error: its kind and its own text.
    struct Io {
        std::error_code code;
        std::string message;
        bool custom = false;  // a message made by us, not the operating system's text for `code`
    };
    using Variant = std::variant<Runtime, NullPointer, ApiUnavailable, InvalidArgument, SessionCreation, Tokenizer, Io>;

    // Implicit from any variant alternative.
    template <typename T>
    requires std::is_constructible_v<Variant, T&&> OrtError(T&& value)
        : value_(std::forward<T>(value)) {}  // NOLINT(google-explicit-constructor)

    static OrtError runtime(std::int32_t code, std::string message) { return Runtime{code, std::move(message)}; }
    static OrtError null_pointer() { return NullPointer{}; }
    static OrtError api_unavailable(const char* function) { return ApiUnavailable{function}; }
    static OrtError invalid_argument(std::string message) { return InvalidArgument{std::move(message)}; }
    // A step that failed on a lower binding error, kept as the cause: its text reads on with the
    // cause's ("Invalid argument: bind past 'k' shape [1]: ORT error: … (code: 2)").
    static OrtError invalid_argument(std::string message, OrtError cause);
    static OrtError session_creation(std::string message) { return SessionCreation{std::move(message)}; }
    static OrtError tokenizer(std::string message) { return Tokenizer{std::move(message)}; }
    // An I/O error with our own text ("Model file not found: …").
    static OrtError io_custom(std::errc kind, std::string message) {
        return Io{std::make_error_code(kind), std::move(message), true};
    }
    static OrtError io(std::error_code code) { return Io{code, code.message(), false}; }

    const Variant& value() const { return value_; }
    template <typename T>
    const T* as() const {
        return std::get_if<T>(&value_);
    }
    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value_);
    }

    // The lower error this one wraps, if any.
    const OrtError* cause() const { return cause_.get(); }

    // "ORT error: {message} (code: {code})", "Invalid argument: {}", …
    std::string to_string() const;
    // The structured form: Runtime { code: 1, message: "…" }, NullPointer, InvalidArgument("…").
    std::string debug_string() const;

  private:
    // A payload message followed by the cause's text.
    std::string with_cause(const std::string& message) const;

    Variant value_;
    std::shared_ptr<const OrtError> cause_;  // shared: errors are copied as they pass up
};

template <typename T>
using OrtResult = std::expected<T, OrtError>;

inline std::unexpected<OrtError> ort_fail(OrtError error) { return std::unexpected(std::move(error)); }
inline std::unexpected<OrtError> invalid_argument(std::string message) {
    return std::unexpected(OrtError::invalid_argument(std::move(message)));
}
inline std::unexpected<OrtError> invalid_argument(std::string message, OrtError cause) {
    return std::unexpected(OrtError::invalid_argument(std::move(message), std::move(cause)));
}

}  // namespace corvane::ort
