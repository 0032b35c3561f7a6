#pragma once
// Audio longer than the model's window goes to it window after window. Each cut goes at the
// quietest 100 ms within the last tenth of the window, so a word near the boundary is heard whole
// in one window rather than half in each; in silence the cut falls at the full window length.
#include <cstddef>
#include <span>
#include <vector>

namespace corvane::media {

// Samples [begin, end) of the audio.
struct AudioWindow {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool operator==(const AudioWindow&) const = default;
};

// Consecutive windows of at most `window` samples (> 0) of 16 kHz audio covering all of it; one
// window, possibly empty, when it fits in one.
std::vector<AudioWindow> split_audio_windows(std::span<const float> samples, std::size_t window);

// True when no sample reaches -60 dBFS (2^-10, 32 steps of 16-bit audio). Whisper hears words in
// silence ("you", "Thank you."), so a silent window of long audio is not sent to the model.
bool is_silent(std::span<const float> samples);

}  // namespace corvane::media
