/*
 * Each stop entry is checked once per commit. Text entries get a forward search that starts just
 * early enough to catch an occurrence straddling new_from. Id entries compare the tail of the
 * generated ids.
 */
#include "engine/stop_search.hpp"

#include <algorithm>

namespace corvane::engine {

std::optional<StopMatch> find_new_stop(std::span<const StopSequence> stop, std::string_view text, std::size_t new_from,
                                       std::span<const TokenId> generated_ids) {
    // Clamping keeps the start arithmetic in range when new_from is past the end of the text.
    new_from = std::min(new_from, text.size());
    std::optional<StopMatch> by_text;
    std::optional<StopMatch> by_ids;
    for (std::size_t index = 0; index < stop.size(); ++index) {
        const auto& entry = stop[index].value;
        if (const auto* t = std::get_if<StopSequence::Text>(&entry)) {
            const std::string_view needle = t->text;
            if (needle.empty() || needle.size() > text.size()) continue;
            // An occurrence is new when it ends after new_from, i.e. starts after new_from - size.
            const std::size_t from = new_from >= needle.size() ? new_from - needle.size() + 1 : 0;
            // Example: new_from 10 and a 3-byte needle give a search from 8, so a match at bytes
            // 8..10 counts as new but one ending at 9 does not.
            const std::size_t at = text.find(needle, from);
            if (at == std::string_view::npos) continue;
            // The strict comparison keeps the earlier-listed entry when two matches start at the
            // same byte.
            if (!by_text || at < *by_text->text_end) by_text = StopMatch{index, at};
        } else if (!by_ids) {
            // Id entries are only tried until one has matched, so the first listed id entry wins.
            const auto& ids = std::get<StopSequence::Tokens>(entry).ids;
            if (!ids.empty() && ids.size() <= generated_ids.size() &&
                std::equal(ids.begin(), ids.end(), generated_ids.end() - static_cast<std::ptrdiff_t>(ids.size()))) {
                by_ids = StopMatch{index, std::nullopt};
            }
        }
    }
    // A text match is returned even when an id entry also matched.
    return by_text ? by_text : by_ids;
}

}  // namespace corvane::engine
