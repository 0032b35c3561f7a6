#pragma once
// Thread-local scratch containers keep their capacity between inputs so that warm calls do not
// allocate; one very long input must not pin its memory for the life of the thread, though.
#include <cstddef>

namespace corvane::text {

inline constexpr std::size_t kScratchKeep = 1 << 16;

// On scope exit, gives a container's storage back once it has grown past `max` elements.
template <typename Container>
class ScratchGuard {
  public:
    explicit ScratchGuard(Container& container, std::size_t max = kScratchKeep) : container_(container), max_(max) {}
    ~ScratchGuard() {
        if (container_.capacity() > max_) Container().swap(container_);
    }
    ScratchGuard(const ScratchGuard&) = delete;
    ScratchGuard& operator=(const ScratchGuard&) = delete;

  private:
    Container& container_;
    std::size_t max_;
};

}  // namespace corvane::text
