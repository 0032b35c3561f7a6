/*
 * Holds back streamed text that might be the start of a stop sequence. push appends each piece to
 * a pending buffer and returns only the text that no stop can still claim. Once a stop appears,
 * push returns the text before it, drops the rest and marks the stop as found. take_pending hands
 * over the held tail when the stream ends.
 */
#include "server/core/stop_holdback.hpp"

#include <algorithm>

namespace corvane::core {
namespace {

// UTF-8 continuation bytes have the form 10xxxxxx; every other byte starts a character.
bool is_char_start(unsigned char c) { return (c & 0xC0) != 0x80; }

}  // namespace

// Empty stops are dropped, because find("") would match at 0 and cut everything.
StopHoldback::StopHoldback(std::vector<std::string> stops) {
    for (auto& s : stops)
        if (!s.empty()) stops_.push_back(std::move(s));
}

std::string StopHoldback::push(std::string_view piece) {
    if (stops_.empty()) return std::string(piece);
    pending_.append(piece);
    std::size_t cut = std::string::npos;
    // The earliest match among all the stops wins.
    for (const auto& stop : stops_) cut = std::min(cut, pending_.find(stop));
    if (cut != std::string::npos) {
        std::string out = pending_.substr(0, cut);
        pending_.clear();
        found_stop_ = true;
        return out;
    }
    // Holds the longest suffix that is a proper prefix of a stop. For example, with the stop "END"
    // and pending "abcEN", the hold is 2 and "abc" is returned.
    std::size_t hold = 0;
    for (const auto& stop : stops_) {
        // Proper prefixes ending at a character boundary: lengths at which a character starts.
        for (std::size_t len = 1; len < stop.size(); ++len) {
            if (!is_char_start(static_cast<unsigned char>(stop[len]))) continue;
            if (len > hold && std::string_view(pending_).ends_with(std::string_view(stop).substr(0, len))) hold = len;
        }
    }
    // The whole buffer may still begin a stop, in which case nothing is returned yet.
    if (hold >= pending_.size()) return {};
    std::string out = pending_.substr(0, pending_.size() - hold);
    pending_.erase(0, pending_.size() - hold);
    return out;
}

std::string StopHoldback::take_pending() {
    std::string out;
    out.swap(pending_);
    return out;
}

}  // namespace corvane::core
