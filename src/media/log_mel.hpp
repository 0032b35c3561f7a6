#pragma once
// Whisper-style log-mel features: 25 ms periodic-Hann frames every 10 ms at 16 kHz, a Slaney mel
// filter bank of 80 or 128 bands, log10 with a dynamic-range clamp of 8 and an affine rescale.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "media/audio.hpp"

namespace corvane::media {

inline constexpr std::size_t kFftSize = 400;
inline constexpr std::size_t kHopLength = 160;
inline constexpr std::size_t kFftBins = kFftSize / 2 + 1;
inline constexpr std::uint32_t kWhisperSampleRate = 16000;
inline constexpr std::size_t kPaddedSamples = 480000;  // 30 seconds

struct LogMelFeatures {
    std::vector<float> data;  // n_mels x frames, band major
    std::uint64_t n_mels = 0;
    std::uint64_t frames = 0;
};

class WhisperFeatureExtractor {
  public:
    static std::expected<WhisperFeatureExtractor, AudioError> create(std::uint64_t n_mels, std::uint32_t sample_rate);
    ~WhisperFeatureExtractor();
    WhisperFeatureExtractor(WhisperFeatureExtractor&&) noexcept;
    WhisperFeatureExtractor& operator=(WhisperFeatureExtractor&&) noexcept;

    // Resamples, cuts or zero-pads to 30 seconds: always 3000 frames.
    std::expected<LogMelFeatures, AudioError> extract_padded(std::vector<float> samples,
                                                             std::uint32_t sample_rate) const;
    // Resamples and keeps every sample: floor(n / 160) frames.
    std::expected<LogMelFeatures, AudioError> extract(std::vector<float> samples, std::uint32_t sample_rate) const;

    std::uint64_t n_mels() const { return n_mels_; }
    std::span<const float> window() const { return window_; }
    // n_mels rows of 201 weights.
    std::span<const float> mel_filters() const { return mel_filters_; }

    // The spectrogram of 16 kHz samples (see log_mel_spectrogram).
    LogMelFeatures spectrogram(std::span<const float> samples) const;

  private:
    struct Fft;
    WhisperFeatureExtractor() = default;

    std::vector<float> window_;
    std::vector<float> mel_filters_;
    // Per band, the first and one-past-last FFT bin of non-zero weight.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> band_ranges_;
    std::unique_ptr<Fft> fft_;
    std::uint64_t n_mels_ = 0;
    std::uint32_t sample_rate_ = kWhisperSampleRate;
};

LogMelFeatures log_mel_spectrogram(const WhisperFeatureExtractor& extractor, std::span<const float> samples);

}  // namespace corvane::media
