#include "text/tokenizer/incremental_decoder.hpp"

#include "base/try.hpp"

namespace corvane::text {

TokenizerResult<std::optional<std::string>> IncrementalDecoder::step(std::uint32_t id) {
    ids_.push_back(id);
    const std::string text = CORVANE_TRY(tokenizer_->decode(ids_, skip_special_));
    if (text.size() <= prefix_.size() || text.ends_with("\xEF\xBF\xBD")) return std::optional<std::string>{};
    if (!text.starts_with(prefix_)) {
        // The decoder rewrote earlier text (for example a stripped leading space); emit the part
        // after the common start and restart from here.
        std::size_t common = 0;
        while (common < prefix_.size() && text[common] == prefix_[common]) ++common;
        while (common > 0 && (static_cast<unsigned char>(text[common]) & 0xC0) == 0x80) --common;
        std::string fresh = text.substr(common);
        ids_.erase(ids_.begin(), ids_.end() - 1);
        prefix_ = CORVANE_TRY(tokenizer_->decode(ids_, skip_special_));
        prefix_index_ = ids_.size();
        return std::optional<std::string>(std::move(fresh));
    }
    std::string fresh = text.substr(prefix_.size());
    // Keep the ids after the previous prefix: they give the next step its context.
    ids_.erase(ids_.begin(), ids_.begin() + static_cast<std::ptrdiff_t>(prefix_index_));
    prefix_ = CORVANE_TRY(tokenizer_->decode(ids_, skip_special_));
    prefix_index_ = ids_.size();
    return std::optional<std::string>(std::move(fresh));
}

TokenizerResult<std::string> IncrementalDecoder::flush() {
    auto text = CORVANE_TRY(tokenizer_->decode(ids_, skip_special_));
    std::string rest = text.size() > prefix_.size() && text.starts_with(prefix_) ? text.substr(prefix_.size()) : "";
    ids_.clear();
    prefix_.clear();
    prefix_index_ = 0;
    return rest;
}

}  // namespace corvane::text
