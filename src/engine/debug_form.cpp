/*
 * Renders values as debug text in either a compact one-line form or, when `alternate` is set, a
 * multi-line form with one entry per line. The helpers compose: callers render each field or item
 * to a string first and pass the strings in. indent_value then shifts the inner lines of nested
 * multi-line values, so each nesting level adds four spaces. to_debug for the resource governor
 * error visits the error's variant and builds one record per alternative, quoting string fields
 * and printing numbers in decimal.
 */
#include "engine/debug_form.hpp"

#include <fmt/format.h>

#include "base/debug_text.hpp"

namespace corvane::engine {
namespace debug_form {
namespace {

// Indents every line after the first by four spaces (the value starts after "    ").
std::string indent_value(const std::string& value) {
    std::string out;
    for (char c : value) {
        out += c;
        // Only lines after a newline are shifted, because the first line already sits after the
        // caller's prefix. For example, "A {\n    x: 1,\n}" becomes "A {\n        x: 1,\n    }"
        // and lines up under the enclosing field.
        if (c == '\n') out += "    ";
    }
    return out;
}

}  // namespace

std::string record(std::string_view name, const std::vector<Field>& fields, bool alternate) {
    // With no fields, both forms give the bare name, so record("Unit", {}) is "Unit".
    if (fields.empty()) return std::string(name);
    std::string out(name);
    if (alternate) {
        out += " {\n";
        // Every field ends with a comma, the last one included.
        for (const auto& [field, value] : fields) out += fmt::format("    {}: {},\n", field, indent_value(value));
        return out + "}";
    }
    out += " { ";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // The separator goes before every field except the first: fields x=1 and y=2 give "P { x:
        // 1, y: 2 }". Compact values are inserted without re-indenting.
        out += fmt::format("{}{}: {}", i ? ", " : "", fields[i].first, fields[i].second);
    }
    return out + " }";
}

std::string tuple(std::string_view name, const std::string& value, bool alternate) {
    // The alternate form puts the value on its own line: tuple("Some", "1", true) gives "Some(\n
    // 1,\n)".
    if (alternate) return fmt::format("{}(\n    {},\n)", name, indent_value(value));
    return fmt::format("{}({})", name, value);
}

std::string list(std::span<const std::string> items, bool alternate) {
    // An empty list is "[]" in both forms, never an opened bracket followed by a newline.
    if (items.empty()) return "[]";
    std::string out = "[";
    if (alternate) {
        out += "\n";
        for (const auto& item : items) out += "    " + indent_value(item) + ",\n";
        return out + "]";
    }
    // Unlike record, there are no spaces inside the brackets: items a and b give "[a, b]".
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out + "]";
}

std::string map(const std::vector<std::pair<std::string, std::string>>& entries, bool alternate) {
    if (entries.empty()) return "{}";
    std::string out = "{";
    if (alternate) {
        out += "\n";
        // Both the key and the value are re-indented, so a multi-line key also keeps its later
        // lines aligned.
        for (const auto& [key, value] : entries) out += "    " + indent_value(key) + ": " + indent_value(value) + ",\n";
        return out + "}";
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The compact form has no spaces inside the braces: one entry a=1 gives "{a: 1}".
        out += (i ? ", " : "") + entries[i].first + ": " + entries[i].second;
    }
    return out + "}";
}

std::string optional(const std::optional<std::string>& value, bool alternate) {
    // A present value is a Some tuple and follows the tuple layout; an absent value is "None" in
    // both forms.
    return value ? tuple("Some", *value, alternate) : std::string("None");
}

}  // namespace debug_form

// Any layout other than Bsh renders as "Bshc", and on the next line any mode other than
// ProposalLocal renders as "AcceptedPrefix".
std::string to_debug(MtpHiddenLayout layout) { return layout == MtpHiddenLayout::Bsh ? "Bsh" : "Bshc"; }
std::string to_debug(MtpKvMode mode) { return mode == MtpKvMode::ProposalLocal ? "ProposalLocal" : "AcceptedPrefix"; }

std::string to_debug(const kv::ResourceGovernorError& error, bool alternate) {
    using E = kv::ResourceGovernorError;
    // String fields go through debug_quoted, while numeric fields are printed with std::to_string.
    auto q = [](const std::string& text) { return debug_quoted(text); };
    using debug_form::record;
    auto n = [](std::uint64_t v) { return std::to_string(v); };
    return std::visit(
        [&](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            // Each if constexpr branch is compiled only for its own alternative type; the final
            // else takes every remaining type and reads operation and reason as
            // HostLedgerInvariant.
            if constexpr (std::is_same_v<T, E::CannotSatisfyLoweredLimit>) {
                return record("CannotSatisfyLoweredLimit",
                              {{"requested_bytes", n(e.requested_bytes)},
                               {"minimum_bytes", n(e.minimum_bytes)},
                               {"reason", q(e.reason)}},
                              alternate);
            } else if constexpr (std::is_same_v<T, E::InvalidFraction>) {
                // fraction is inserted as it is, without the quoting applied to tier.
                return record("InvalidFraction", {{"tier", q(e.tier)}, {"fraction", e.fraction}}, alternate);
            } else if constexpr (std::is_same_v<T, E::MissingDiskCapacityProvider>) {
                // An alternative with no fields is just its name, which matches what record gives
                // for an empty field list.
                return "MissingDiskCapacityProvider";
            } else if constexpr (std::is_same_v<T, E::BudgetArithmeticOverflow>) {
                return record("BudgetArithmeticOverflow", {{"operation", q(e.operation)}, {"reason", q(e.reason)}},
                              alternate);
            } else if constexpr (std::is_same_v<T, E::InvalidHostRequest>) {
                return record("InvalidHostRequest", {{"reason", q(e.reason)}}, alternate);
            } else if constexpr (std::is_same_v<T, E::HostQuotaDenied>) {
                return record("HostQuotaDenied",
                              {{"requested_bytes", n(e.requested_bytes)},
                               {"reclaimable_budget_bytes", n(e.reclaimable_budget_bytes)}},
                              alternate);
            } else if constexpr (std::is_same_v<T, E::HostMailboxBackpressure>) {
                return record("HostMailboxBackpressure", {{"capacity", n(e.capacity)}}, alternate);
            } else if constexpr (std::is_same_v<T, E::HostPressureTimeout>) {
                return record("HostPressureTimeout", {{"request_id", n(e.request_id)}}, alternate);
            } else if constexpr (std::is_same_v<T, E::HostReconfigurationInvalidated>) {
                return record("HostReconfigurationInvalidated",
                              {{"request_id", n(e.request_id)},
                               {"stale_generation", n(e.stale_generation)},
                               {"current_generation", n(e.current_generation)}},
                              alternate);
            } else {
                return record("HostLedgerInvariant", {{"operation", q(e.operation)}, {"reason", q(e.reason)}},
                              alternate);
            }
        },
        error.value);
}

}  // namespace corvane::engine
