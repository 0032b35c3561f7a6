#pragma once
// Finding stop entries in a generation as it grows: text entries anywhere in the text that the
// newest commit completed, id entries at the end of the generated ids.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/request.hpp"

namespace corvane::engine {

// A matched stop entry. For a text entry, `text_end` is where its first occurrence begins: the
// generation's text ends there. An id entry leaves the text whole.
struct StopMatch {
    std::uint64_t index = 0;
    std::optional<std::size_t> text_end;
    bool operator==(const StopMatch&) const = default;
};

// The stop entry that the newest commit completed. `new_from` is the text's length before that
// commit: only occurrences that end after it are new, so each search covers at most the new text
// plus one entry's length before it. Text entries win over id entries (a text match must cut the
// text); among text entries the earliest occurrence wins, at equal positions the entry listed
// first; among id entries the first listed. Empty entries never match.
std::optional<StopMatch> find_new_stop(std::span<const StopSequence> stop, std::string_view text, std::size_t new_from,
                                       std::span<const TokenId> generated_ids);

}  // namespace corvane::engine
