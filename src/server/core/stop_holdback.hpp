#pragma once
// The stop-string hold-back of text streamed to a reader (the API's streams, the command line's
// printer). The engine ends a generation at a stop string, but its pieces arrive before the
// engine knows: whatever could be the start of a stop stays pending until the next piece
// shows whether it was one.
#include <string>
#include <string_view>
#include <vector>

namespace corvane::core {

// Keeps stop strings, and whatever could be the start of one, from reaching a stream.
class StopHoldback {
  public:
    explicit StopHoldback(std::vector<std::string> stops);

    // Appends `piece` and returns the text that may be sent now.
    std::string push(std::string_view piece);
    std::string take_pending();
    void clear_pending() { pending_.clear(); }
    const std::string& pending() const { return pending_; }
    // Whether some push has met a stop string: the text that follows it is not the client's.
    bool found_stop() const { return found_stop_; }

  private:
    std::vector<std::string> stops_;
    std::string pending_;
    bool found_stop_ = false;
};

}  // namespace corvane::core
