/*
 * Builds Whisper-style log-mel features. create precomputes the Hann window, the triangular mel
 * filter bank with each band's non-zero bin span, and a kiss_fftr plan. spectrogram then frames
 * the 16 kHz samples with reflected edges, takes power spectra and sums them through the filters.
 * It then takes log10 and applies a dynamic-range clamp and rescale over the whole output. extract
 * and extract_padded resample to the extractor's rate when needed, the padded form fixing the
 * length before calling spectrogram.
 */
#include "base/try.hpp"
#include "media/log_mel.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include <kiss_fftr.h>

namespace corvane::media {

// A planned real-input forward transform of 400 points (the same spectrum as the complex one).
struct WhisperFeatureExtractor::Fft {
    // Held only through the extractor's unique_ptr, so each plan is freed once, when its owner is
    // destroyed.
    kiss_fftr_cfg cfg = nullptr;
    ~Fft() { kiss_fftr_free(cfg); }
};

namespace {

constexpr double kMaxMel = 45.245640471924965;        // Slaney mel of 8000 Hz
constexpr double kLinearMelTop = 14.999999999999998;  // Slaney mel of 1000 Hz
constexpr double kHzPerLinearMel = 66.66666666666667;
constexpr double kLogStep = 0.06875177742094912;  // ln(6.4) / 27

// log10 of a positive normal float to about 1e-7: the exponent, then log of the mantissa folded
// into [sqrt(1/2), sqrt(2)) by the atanh series (5 terms). Written so that a loop over it vectorises.
inline float log10_positive(float x) {
    // Splits the IEEE single into its unbiased exponent e and a mantissa m rebuilt in [1, 2) by
    // forcing the exponent field to 127.
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    std::int32_t e = static_cast<std::int32_t>(bits >> 23) - 127;
    float m = std::bit_cast<float>((bits & 0x007FFFFFu) | 0x3F800000u);
    // If m is at or above sqrt(2), halving it and adding 1 to e keeps t = (m-1)/(m+1) small, so
    // five terms of ln m = 2 atanh t suffice.
    const bool high = m > 1.41421356f;
    m = high ? m * 0.5f : m;
    e += high ? 1 : 0;
    const float t = (m - 1.0f) / (m + 1.0f);
    const float t2 = t * t;
    const float series = t * (2.0f + t2 * (0.6666666667f + t2 * (0.4f + t2 * (0.2857142857f + t2 * 0.2222222222f))));
    // The result is log10 x = e * log10(2) + ln(m) / ln(10).
    return static_cast<float>(e) * 0.30102999566f + series * 0.43429448190f;
}

double mel_to_hz(double m) {
    // Below 1000 Hz the Slaney scale is linear; above it, the scale is logarithmic with kLogStep
    // per mel.
    return m < kLinearMelTop ? m * kHzPerLinearMel : 1000.0 * std::exp((m - kLinearMelTop) * kLogStep);
}

}  // namespace

// The destructor and moves are defaulted here, where Fft is a complete type, because
// std::unique_ptr<Fft> must see the complete type to delete it.
WhisperFeatureExtractor::~WhisperFeatureExtractor() = default;
WhisperFeatureExtractor::WhisperFeatureExtractor(WhisperFeatureExtractor&&) noexcept = default;
WhisperFeatureExtractor& WhisperFeatureExtractor::operator=(WhisperFeatureExtractor&&) noexcept = default;

std::expected<WhisperFeatureExtractor, AudioError> WhisperFeatureExtractor::create(std::uint64_t n_mels,
                                                                                   std::uint32_t sample_rate) {
    if (n_mels != 80 && n_mels != 128)
        return std::unexpected(AudioError{AudioError::Kind::InvalidConfig,
                                          fmt::format("Whisper supports 80 or 128 mel bins, got {}", n_mels)});
    if (sample_rate != kWhisperSampleRate)
        return std::unexpected(
            AudioError{AudioError::Kind::InvalidConfig,
                       fmt::format("Whisper requires a {} Hz target sample rate", kWhisperSampleRate)});
    WhisperFeatureExtractor ex;
    ex.n_mels_ = n_mels;
    ex.sample_rate_ = sample_rate;

    ex.window_.resize(kFftSize);
    const float two_pi = static_cast<float>(2.0 * M_PI);
    // Dividing by kFftSize rather than kFftSize - 1 gives the periodic Hann window.
    for (std::size_t k = 0; k < kFftSize; ++k)
        ex.window_[k] = 0.5f - 0.5f * std::cos(static_cast<float>(k) * two_pi / static_cast<float>(kFftSize));

    // There are n_mels + 2 points, equally spaced in mel from 0 to the mel of 8000 Hz. Band b uses
    // points b, b+1 and b+2 as its lower edge, peak and upper edge.
    std::vector<double> hz(n_mels + 2);
    for (std::size_t j = 0; j < hz.size(); ++j)
        hz[j] = mel_to_hz(static_cast<double>(j) * kMaxMel / static_cast<double>(n_mels + 1));
    std::vector<double> bin_hz(kFftBins);
    // Bins are 16000 / 400 = 40 Hz apart.
    for (std::size_t k = 0; k + 1 < kFftBins; ++k)
        bin_hz[k] = static_cast<double>(k) * kWhisperSampleRate / static_cast<double>(kFftSize);
    // The top bin is set to exactly the Nyquist frequency (bin 200 is 8000 Hz) rather than
    // computed.
    bin_hz[kFftBins - 1] = kWhisperSampleRate / 2.0;

    ex.mel_filters_.assign(n_mels * kFftBins, 0.0f);
    ex.band_ranges_.resize(n_mels);
    for (std::size_t b = 0; b < n_mels; ++b) {
        const double lower = hz[b], centre = hz[b + 1], upper = hz[b + 2];
        // Scaling by 2 / (upper - lower) gives every triangle the same area (Slaney
        // normalisation), so wider high bands are not louder.
        const double norm = 2.0 / (upper - lower);
        std::uint32_t first = kFftBins, last = 0;
        for (std::size_t k = 0; k < kFftBins; ++k) {
            const double rise = (bin_hz[k] - lower) / (centre - lower);
            const double fall = (upper - bin_hz[k]) / (upper - centre);
            const float w = static_cast<float>(norm * std::max(0.0, std::min(rise, fall)));
            ex.mel_filters_[b * kFftBins + k] = w;
            if (w != 0.0f) {
                first = std::min<std::uint32_t>(first, static_cast<std::uint32_t>(k));
                last = static_cast<std::uint32_t>(k + 1);
            }
        }
        // A band with no non-zero weight gets the empty range {0, 0}, so spectrogram skips it and
        // writes 0 energy.
        ex.band_ranges_[b] = first < last ? std::pair{first, last} : std::pair{0u, 0u};
    }

    ex.fft_ = std::make_unique<Fft>();
    ex.fft_->cfg = kiss_fftr_alloc(static_cast<int>(kFftSize), 0, nullptr, nullptr);
    // A failed plan is reported as a config error rather than left as a null cfg for kiss_fftr.
    if (ex.fft_->cfg == nullptr)
        return std::unexpected(AudioError{AudioError::Kind::InvalidConfig, "failed to plan the FFT"});
    return ex;
}

LogMelFeatures WhisperFeatureExtractor::spectrogram(std::span<const float> samples) const {
    const std::size_t n = samples.size();
    LogMelFeatures out;
    out.n_mels = n_mels_;
    // There is one frame per whole hop. For example, 480000 samples give 3000 frames, and fewer
    // than 160 samples give none.
    out.frames = n / kHopLength;
    out.data.assign(n_mels_ * out.frames, 0.0f);
    if (n < kHopLength) return out;

    std::vector<float> frame(kFftSize);
    std::vector<kiss_fft_cpx> spectrum(kFftBins);
    std::vector<float> power(kFftBins);
    // A block of frames, frame major, so each frame's bands are written together; the block's log
    // values then go band major into the output.
    constexpr std::size_t kBlock = 64;
    std::vector<float> energies(kBlock * n_mels_);
    // Reflection without repeating the edge sample has period 2n - 2.
    const std::size_t h = 2 * n - 2;
    const auto reflect = [n, h](std::ptrdiff_t p) {
        // n >= 160 here, so h > 0.
        std::ptrdiff_t u = p % static_cast<std::ptrdiff_t>(h);
        if (u < 0) u += static_cast<std::ptrdiff_t>(h);
        const auto uu = static_cast<std::size_t>(u);
        // Example with n = 1000 (h = 1998): p = -3 gives u = 1995, which maps to 3, and p = 1002
        // maps to 996.
        return uu < n ? uu : h - uu;
    };
    float top = -10.0f;
    for (std::size_t g0 = 0; g0 < out.frames; g0 += kBlock) {
        const std::size_t g1 = std::min(out.frames, g0 + kBlock);
        for (std::size_t g = g0; g < g1; ++g) {
            // Frame g is centred on sample 160g, so its 400-sample window starts 200 samples
            // earlier.
            const std::ptrdiff_t start =
                static_cast<std::ptrdiff_t>(kHopLength * g) - static_cast<std::ptrdiff_t>(kFftSize / 2);
            // Frames lying wholly inside the signal are read directly; only edge frames pay for
            // the reflect mapping.
            if (start >= 0 && static_cast<std::size_t>(start) + kFftSize <= n) {
                const float* s = samples.data() + start;
                for (std::size_t k = 0; k < kFftSize; ++k) frame[k] = s[k] * window_[k];
            } else {
                for (std::size_t k = 0; k < kFftSize; ++k)
                    frame[k] = samples[reflect(start + static_cast<std::ptrdiff_t>(k))] * window_[k];
            }
            kiss_fftr(fft_->cfg, frame.data(), spectrum.data());
            for (std::size_t k = 0; k < kFftBins; ++k)
                power[k] = spectrum[k].r * spectrum[k].r + spectrum[k].i * spectrum[k].i;
            float* row = energies.data() + (g - g0) * n_mels_;
            for (std::size_t b = 0; b < n_mels_; ++b) {
                const float* w = mel_filters_.data() + b * kFftBins;
                float e = 0.0f;
                // Only the band's recorded non-zero span is summed, which gives the same total as
                // the full row of 201 weights.
                for (std::uint32_t k = band_ranges_[b].first; k < band_ranges_[b].second; ++k) e += w[k] * power[k];
                row[b] = e;
            }
        }
        // The floor maps to exactly -10, so silence gives exactly -1.5 after the rescale.
        const std::size_t used = (g1 - g0) * n_mels_;
        for (std::size_t i = 0; i < used; ++i) {
            const float x = energies[i];
            // Clamping first keeps the argument a positive normal float, as log10_positive
            // requires.
            const float v = log10_positive(std::max(x, 1e-10f));
            energies[i] = x <= 1e-10f ? -10.0f : v;
        }
        // top is the largest log energy over every frame of the whole signal, so the clamp below
        // is global, not per block.
        for (std::size_t i = 0; i < used; ++i) top = energies[i] > top ? energies[i] : top;
        for (std::size_t b = 0; b < n_mels_; ++b)
            for (std::size_t g = g0; g < g1; ++g) out.data[b * out.frames + g] = energies[(g - g0) * n_mels_ + b];
    }
    // Values more than 8 below the peak are raised to peak - 8, then mapped by (x + 4) / 4. For
    // example, a peak of -2 gives a floor of -10, which becomes -1.5.
    const float floor = top - 8.0f;
    for (float& x : out.data) x = (std::max(x, floor) + 4.0f) * 0.25f;
    return out;
}

std::expected<LogMelFeatures, AudioError> WhisperFeatureExtractor::extract_padded(std::vector<float> samples,
                                                                                  std::uint32_t sample_rate) const {
    // A zero rate is refused before resampling, which would otherwise divide by it.
    if (sample_rate == 0) return std::unexpected(AudioError{AudioError::Kind::InvalidSampleRate, {}});
    if (sample_rate != sample_rate_) {
        auto resampled = CORVANE_TRY(resample_sinc(samples, sample_rate, sample_rate_, kPaddedSamples));
        samples = std::move(resampled);
    }
    // Cuts longer audio or zero-pads shorter audio to 480000 samples, giving 3000 frames.
    samples.resize(kPaddedSamples, 0.0f);
    return spectrogram(samples);
}

std::expected<LogMelFeatures, AudioError> WhisperFeatureExtractor::extract(std::vector<float> samples,
                                                                           std::uint32_t sample_rate) const {
    if (sample_rate == 0) return std::unexpected(AudioError{AudioError::Kind::InvalidSampleRate, {}});
    if (sample_rate != sample_rate_) {
        // At the extractor's own rate the samples are used as given, with no resampling.
        auto resampled = CORVANE_TRY(resample_sinc(samples, sample_rate, sample_rate_));
        samples = std::move(resampled);
    }
    return spectrogram(samples);
}

LogMelFeatures log_mel_spectrogram(const WhisperFeatureExtractor& extractor, std::span<const float> samples) {
    return extractor.spectrogram(samples);
}

}  // namespace corvane::media
