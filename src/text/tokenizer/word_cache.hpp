#pragma once
// A bounded, thread-safe cache from words to their token ids.
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/try.hpp"
#include "text/tokenizer/models.hpp"

namespace corvane::text {

class WordCache {
  public:
    static constexpr std::size_t kCapacity = 20000;
    static constexpr std::size_t kMaxWordBytes = 256;

    // Appends the cached ids of `word` to `ids`; false when it is not cached.
    bool get(std::string_view word, std::vector<std::uint32_t>& ids) const {
        if (word.size() > kMaxWordBytes) return false;
        std::shared_lock lock(mutex_);
        auto it = map_.find(word);
        if (it == map_.end()) return false;
        ids.insert(ids.end(), it->second.begin(), it->second.end());
        return true;
    }
    void put(std::string_view word, const std::uint32_t* first, const std::uint32_t* last) {
        if (word.size() > kMaxWordBytes) return;
        std::unique_lock lock(mutex_);
        if (map_.size() >= kCapacity) return;
        map_.emplace(std::string(word), std::vector<std::uint32_t>(first, last));
    }

    // Appends the ids of `word`, from the cache or from compute(word, ids), which is then cached.
    template <typename Compute>
    Expected<void> tokenize(std::string_view word, std::vector<std::uint32_t>& ids, Compute&& compute) {
        if (get(word, ids)) return {};
        std::size_t first = ids.size();
        CORVANE_TRY(compute(word, ids));
        put(word, ids.data() + first, ids.data() + ids.size());
        return {};
    }

  private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, std::vector<std::uint32_t>, StringViewHash, std::equal_to<>> map_;
};

}  // namespace corvane::text
