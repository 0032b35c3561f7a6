#pragma once
// Diagnostic forms: the text of a value rendered for debugging, naming its variant and every
// field. Compact: `Name { field: value, other: 1 }`, `Name(value)`, `[a, b]`, `Some(x)`, `None`.
// Alternate: one field or item per line, indented by four spaces and followed by a comma.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/request.hpp"
#include "kv/governor_error.hpp"
#include "metadata/speculator.hpp"

namespace corvane::engine {

namespace debug_form {

using Field = std::pair<std::string_view, std::string>;

// A record or a variant with named fields; a record without fields is its name alone.
std::string record(std::string_view name, const std::vector<Field>& fields, bool alternate = false);
// A variant with one unnamed value.
std::string tuple(std::string_view name, const std::string& value, bool alternate = false);
std::string list(std::span<const std::string> items, bool alternate = false);
std::string optional(const std::optional<std::string>& value, bool alternate = false);
// A map as {key: value, ...} in the given order.
std::string map(const std::vector<std::pair<std::string, std::string>>& entries, bool alternate = false);
}  // namespace debug_form

std::string to_debug(MtpHiddenLayout layout);       // "Bsh", "Bshc"
std::string to_debug(MtpKvMode mode);               // "ProposalLocal", "AcceptedPrefix"
std::string to_debug(metadata::ProposerKind kind);  // "Eagle3", "PEagle", "Mtp", "DFlash"
std::string to_debug(const kv::ResourceGovernorError& error, bool alternate = false);
std::string to_debug(const metadata::MtpProposerSpec& spec, bool alternate = false);
std::string to_debug(const metadata::SharedKvProposerSpec& spec, bool alternate = false);
std::string to_debug(const metadata::ModelIoSpec& io, bool alternate = false);
// SharedKv(..), Mtp(..), NotYetSupported(kind) or Unknown("message").
std::string to_debug(const metadata::ProposerStatus& status, bool alternate = false);

}  // namespace corvane::engine
