/*
 * Turns audio parts into model inputs: base64 `input_audio` data becomes WAV bytes,
 * decode_wav_mono reads 16-bit PCM and averages channels into floats, resample_sinc brings any
 * rate to 16 kHz through SincPhases, and features_for_input runs the Whisper log-mel extractor
 * while fit_to_input pads or cuts the frames to the shape that AudioInputSpec::from_model_input
 * read from the model. Long audio goes through samples_at_16k and audio_samples_16k, which check
 * the 16 kHz length against a limit before resampling, and then through audio_window_features once
 * per window. The three entry points that build features or 16 kHz samples catch std::bad_alloc
 * and return it as an error result.
 */
#include "media/audio.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <numeric>

#include "base/try.hpp"
#include "media/base64.hpp"
#include "media/log_mel.hpp"
#include "media/wav.hpp"

namespace corvane::media {
namespace {

// Formats a shape for error messages, e.g. {1, 80, -1} becomes "[1, 80, -1]"; an empty span gives
// "[]".
std::string shape_text(std::span<const std::int64_t> shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + "]";
}

std::unexpected<AudioError> unsupported(std::string detail) {
    return std::unexpected(AudioError{AudioError::Kind::UnsupportedWav, std::move(detail)});
}

// Normalised sinc, sin(pi u) / (pi u); at u = 0 the ratio would be 0/0, so for magnitudes below
// 2^-52 its limit 1 is returned.
double sinc(double u) {
    if (std::abs(u) < 0x1p-52) return 1.0;
    const double x = M_PI * u;
    return std::sin(x) / x;
}

// Windowed-sinc resampling by a rational ratio. Output i sits at input position i * p / q (the
// rates divided by their greatest common divisor): at input `base`, plus the fraction phase / q.
// Its 32 taps are the inputs base - 15 .. base + 16 and their weights depend on the phase only, so
// the q phases' weights and their sums are computed once and every output reuses its phase's.
// The sums run over the taps in input order, as a direct computation would, so a ratio whose
// positions are exact in binary (8 kHz to 16 kHz) gives the same bits as computing each weight anew.
class SincPhases {
  public:
    // With kBefore, the taps reach from 15 inputs before the base to 16 after it, so the tap
    // distances x run from fraction + 15 down to fraction - 16.
    static constexpr std::size_t kTaps = 32;
    static constexpr std::int64_t kBefore = 15;  // taps before the base input
    // Without a table (more phases than outputs, so none repeats, or more than this many phases:
    // 250 KiB of weights per 1,000) each output computes its weights as it goes. Any rate to 16 kHz
    // has at most 16,000 phases.
    static constexpr std::uint64_t kMaxPhases = 16000;

    // p and q are the input and output rates divided by their gcd, so each output advances p / q
    // inputs; e.g. 44,100 Hz to 16,000 Hz gives p = 441, q = 160. Because gcd(p, q) = 1, the first
    // q outputs cover every phase, so the table of q x 32 weights and q sums is built only when
    // there are at least q outputs and q stays within kMaxPhases.
    SincPhases(std::uint64_t p, std::uint64_t q, double cutoff, std::size_t count)
        : p_(p), q_(q), cutoff_(cutoff), table_(q <= count && q <= kMaxPhases) {
        weights_.resize(table_ ? q * kTaps : kTaps);
        sums_.resize(table_ ? q : 1);
        if (table_)
            for (std::uint64_t phase = 0; phase < q; ++phase) sums_[phase] = fill(phase, &weights_[phase * kTaps]);
    }

    // Walks the input position forward with advanced rather than computing i * p, so positions
    // stay exact integers. A block of four takes the table path only when the first and fourth
    // positions are interior; bases never decrease, so the middle two are interior as well.
    // Outputs near either end of the input, a final run of fewer than four, and every output
    // without a table go through one.
    void run(std::span<const float> samples, std::span<float> out) {
        const auto n = static_cast<std::int64_t>(samples.size());
        // Outputs whose taps all lie inside the input, four at a time: four independent sums.
        Position at;
        std::size_t i = 0;
        while (i < out.size()) {
            Position next[4] = {at, {}, {}, {}};
            for (int r = 1; r < 4; ++r) next[r] = advanced(next[r - 1]);
            if (table_ && i + 4 <= out.size() && interior(next[0], n) && interior(next[3], n)) {
                interior_block(samples, next, out.data() + i);
                at = advanced(next[3]);
                i += 4;
                continue;
            }
            out[i] = one(samples, at);
            at = advanced(at);
            ++i;
        }
    }

  private:
    struct Position {
        std::uint64_t base = 0;
        std::uint64_t phase = 0;
    };

    // Steps a position by one output in integer arithmetic: base gains p / q and phase gains p %
    // q, carrying into base when the phase reaches q. E.g. p = 441, q = 160 steps by 2 and 121:
    // (0, 0), (2, 121), then (4, 242) carries to (5, 82), matching 2 * 441 / 160 = 5 + 82 / 160.
    Position advanced(Position at) const {
        at.base += p_ / q_;
        at.phase += p_ % q_;
        if (at.phase >= q_) {
            at.phase -= q_;
            ++at.base;
        }
        return at;
    }

    // True when all 32 taps lie in [0, n): with n = 32, base 15 is interior, while base 14 (first
    // tap -1) and base 16 (last tap 32) are not.
    static bool interior(Position at, std::int64_t n) {
        const auto first = static_cast<std::int64_t>(at.base) - kBefore;
        return first >= 0 && first + static_cast<std::int64_t>(kTaps) <= n;
    }

    // The weights of one phase into w; returns their sum in tap order.
    double fill(std::uint64_t phase, double* w) const {
        const double fraction = static_cast<double>(phase) / static_cast<double>(q_);
        double sum = 0.0;
        for (std::size_t k = 0; k < kTaps; ++k) {
            // x is the distance from the output position, base + fraction, to input base - 15 + k.
            // The weight is a low-pass sinc at cutoff, scaled by cutoff, times a window sinc(x /
            // 16) that falls to zero at |x| = 16.
            const double x = fraction + static_cast<double>(kBefore - static_cast<std::int64_t>(k));
            w[k] = cutoff_ * sinc(cutoff_ * x) * sinc(x / 16.0);
            sum += w[k];
        }
        return sum;
    }

    // Dividing by the weight sum makes the weights used add up to one, so a constant signal passes
    // unchanged; a sum within 2^-52 of zero yields 0 instead of a huge or non-finite value.
    static float normalised(double acc, double sum) {
        return std::abs(sum) <= 0x1p-52 ? 0.0f : static_cast<float>(acc / sum);
    }

    // Each of the four outputs reads 32 consecutive inputs from base - 15 with its phase's row of
    // the table; the inner loop interleaves the four independent sums, but each still adds its own
    // taps in order k = 0..31.
    void interior_block(std::span<const float> samples, const Position* at, float* out) const {
        const double* w[4];
        const float* s[4];
        for (int r = 0; r < 4; ++r) {
            w[r] = &weights_[at[r].phase * kTaps];
            s[r] = samples.data() + (at[r].base - kBefore);
        }
        double acc[4] = {0.0, 0.0, 0.0, 0.0};
        for (std::size_t k = 0; k < kTaps; ++k)
            for (int r = 0; r < 4; ++r) acc[r] += w[r][k] * s[r][k];
        for (int r = 0; r < 4; ++r) out[r] = normalised(acc[r], sums_[at[r].phase]);
    }

    // One output, its taps clipped to the input.
    float one(std::span<const float> samples, Position at) {
        // Without a table, the single row in weights_ is refilled with this phase's weights on
        // every call, which is why one is not const.
        const double* w = weights_.data();
        if (table_)
            w += at.phase * kTaps;
        else
            fill(at.phase, weights_.data());
        const auto n = static_cast<std::int64_t>(samples.size());
        // Taps outside the input are skipped and sum counts only the weights used, so edge outputs
        // are renormalised: output 0 has base 0 and first -15, so it uses taps 15..31 over inputs
        // 0..16 (fewer when n < 17).
        const auto first = static_cast<std::int64_t>(at.base) - kBefore;
        const std::int64_t lo = std::max<std::int64_t>(first, 0);
        const std::int64_t hi = std::min<std::int64_t>(first + static_cast<std::int64_t>(kTaps), n);
        double acc = 0.0, sum = 0.0;
        for (std::int64_t j = lo; j < hi; ++j) {
            const double weight = w[j - first];
            acc += weight * samples[static_cast<std::size_t>(j)];
            sum += weight;
        }
        return normalised(acc, sum);
    }

    std::uint64_t p_;
    std::uint64_t q_;
    double cutoff_;
    bool table_;
    std::vector<double> weights_;  // q x 32 with the table, else one phase's
    std::vector<double> sums_;
};

constexpr float kPadValue = -1.5f;  // what silence yields: (max(-10, -18) + 4) / 4

}  // namespace

// A Wav error with a cause shows the reader's own message; the final return covers a kind value
// outside the enumerators.
std::string AudioError::to_string() const {
    switch (kind) {
        case Kind::InvalidConfig: return "invalid audio configuration: " + detail;
        case Kind::InvalidSampleRate: return "sample rate must be greater than zero";
        case Kind::UnsupportedWav: return "unsupported WAV input: " + detail;
        case Kind::Wav: return "failed to decode WAV: " + (cause ? cause->to_string() : detail);
    }
    return detail;
}

// Accepts shapes of the form [1 or -1, 80 or 128, frames]. A frame dimension of zero or below,
// such as a dynamic -1, falls back to 3000, so [-1, 128, -1] gives n_mels 128 and frames 3000; the
// mel dimension must be fixed, and -1 there fails.
Result<AudioInputSpec> AudioInputSpec::from_model_input(std::string name, std::span<const std::int64_t> shape,
                                                        std::optional<std::uint64_t> pipeline_count) {
    if (shape.size() != 3)
        return fail("audio input '{}' must have rank 3 [batch, mel, frames], got {}", name, shape_text(shape));
    if (shape[0] != 1 && shape[0] != -1) return fail("audio input '{}' must have batch dimension 1 or dynamic", name);
    if (shape[1] != 80 && shape[1] != 128)
        return fail("audio input '{}' must declare 80 or 128 mel bins, got {}", name, shape[1]);
    AudioInputSpec spec;
    spec.pipeline_count = pipeline_count;
    spec.name = std::move(name);
    spec.n_mels = static_cast<std::uint64_t>(shape[1]);
    spec.frames = shape[2] > 0 ? static_cast<std::uint64_t>(shape[2]) : 3000;
    return spec;
}

// The format is compared exactly, so "WAV" gets the generic unsupported message; the decoded bytes
// are returned without any WAV check, which decode_wav_mono makes later.
Result<std::vector<std::uint8_t>> decode_input_audio(std::string_view data, std::string_view format) {
    if (format == "wav") {
        auto bytes = decode_base64(data);
        if (!bytes) return fail("input_audio.data must be valid base64");
        return std::move(*bytes);
    }
    if (format == "mp3") return fail("MP3 audio is not supported yet; provide a PCM16 WAV file");
    return fail("unsupported input_audio format '{}'", format);
}

std::expected<MonoAudio, AudioError> decode_wav_mono(std::span<const std::uint8_t> bytes) {
    auto file = read_wav(bytes);
    if (!file) return std::unexpected(AudioError::wav(std::move(file.error())));
    const WavInfo& info = file->info;
    if (info.sample_format != WavSampleFormat::Int || info.bits_per_sample != 16)
        return unsupported(fmt::format("expected 16-bit integer PCM, got {} with {} bits",
                                       to_string(info.sample_format), info.bits_per_sample));
    if (info.channels == 0) return unsupported("channel count is zero");
    auto count = file->count_i16();
    if (!count) return std::unexpected(AudioError::wav(std::move(count.error())));

    const std::size_t c = info.channels;
    MonoAudio out;
    out.sample_rate = info.sample_rate;
    // count_i16 counts samples across all channels; the integer division drops a trailing partial
    // frame, e.g. 5 stereo samples give 2 frames.
    out.samples.resize(*count / c);
    if (c == 1) {
        for (std::size_t i = 0; i < out.samples.size(); ++i)
            out.samples[i] = static_cast<float>(file->sample_i16(i)) * 0x1p-15f;
        return out;
    }
    const float channels = static_cast<float>(c);
    for (std::size_t i = 0; i < out.samples.size(); ++i) {
        float sum = 0.0f;
        // Channels are summed and averaged in float before scaling: stereo 16384 and -16384 give
        // 0, while 16384 and 16384 give 0.5.
        for (std::size_t ch = 0; ch < c; ++ch) sum += static_cast<float>(file->sample_i16(i * c + ch));
        out.samples[i] = (sum / channels) * 0x1p-15f;
    }
    return out;
}

std::expected<std::vector<float>, AudioError> resample_sinc(std::span<const float> samples, std::uint32_t from_rate,
                                                            std::uint32_t to_rate, std::size_t keep) {
    if (from_rate == 0 || to_rate == 0) return std::unexpected(AudioError{AudioError::Kind::InvalidSampleRate, {}});
    // Empty input or equal rates skip filtering and copy at most keep leading samples unchanged.
    if (samples.empty() || from_rate == to_rate) {
        const std::size_t n = std::min(samples.size(), keep);
        return std::vector<float>(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // The length is the input length scaled by the rate ratio and rounded, e.g. 44,100 samples at
    // 44,100 Hz give 16,000 at 16 kHz. It is checked against the limit before keep shortens it, so
    // the limit applies to the full signal.
    const double total = std::round(static_cast<double>(samples.size()) * to_rate / from_rate);
    if (total > static_cast<double>(kMaxResampledSamples))
        return unsupported(
            fmt::format("{} samples at {} Hz resample to {:.0f} samples at {} Hz, more than the limit of {}",
                        samples.size(), from_rate, total, to_rate, kMaxResampledSamples));
    const std::size_t count = std::min(static_cast<std::size_t>(total), keep);
    // When downsampling, the cutoff drops to to_rate / from_rate (about 0.363 from 44.1 kHz), so
    // frequencies above the new Nyquist are suppressed; when upsampling it stays at 1.
    const double cutoff = std::min(static_cast<double>(to_rate) / from_rate, 1.0);
    const std::uint64_t divisor = std::gcd(from_rate, to_rate);
    SincPhases phases(from_rate / divisor, to_rate / divisor, cutoff, count);
    std::vector<float> out(count);
    phases.run(samples, out);
    return out;
}

namespace {

// The extractor's features as the input's tensor: padded with -1.5 or cut to the declared frames.
AudioFeatureTensor fit_to_input(LogMelFeatures features, const AudioInputSpec& spec) {
    AudioFeatureTensor out;
    out.name = spec.name;
    out.shape = {1, static_cast<std::int64_t>(spec.n_mels), static_cast<std::int64_t>(spec.frames)};
    // Equal frame counts move the buffer without copying. Otherwise each band's leading frames go
    // to the start of that band's row in a tensor filled with kPadValue: 1,200 extracted frames
    // against 1,500 declared leave 300 padding values per band, and 3,500 extracted are cut to the
    // first 1,500.
    if (features.frames == spec.frames) {
        out.data = std::move(features.data);
        return out;
    }
    out.data.assign(spec.n_mels * spec.frames, kPadValue);
    const std::size_t copied = std::min(spec.frames, features.frames);
    for (std::size_t b = 0; b < spec.n_mels; ++b)
        std::copy_n(features.data.begin() + static_cast<std::ptrdiff_t>(b * features.frames), copied,
                    out.data.begin() + static_cast<std::ptrdiff_t>(b * spec.frames));
    return out;
}

// The padded (30-second) path for a model declaring 3000 frames, the variable path otherwise.
Result<AudioFeatureTensor> features_for_input(std::vector<float> samples, std::uint32_t sample_rate,
                                              const AudioInputSpec& spec) {
    // The extractor is created for the input's mel count at 16 kHz on every call, and a failure in
    // creation or extraction returns early through CORVANE_TRY.
    auto extractor = CORVANE_TRY(WhisperFeatureExtractor::create(spec.n_mels, kWhisperSampleRate));
    auto features = CORVANE_TRY(spec.frames == 3000 ? extractor.extract_padded(std::move(samples), sample_rate)
                                                    : extractor.extract(std::move(samples), sample_rate));
    return fit_to_input(std::move(features), spec);
}

}  // namespace

Result<AudioFeatureTensor> audio_features_from_wav(std::span<const std::uint8_t> bytes, const AudioInputSpec& spec) {
    // Allocation failure anywhere in decoding or feature extraction becomes an error result
    // instead of escaping.
    try {
        auto mono = CORVANE_TRY(decode_wav_mono(bytes));
        return features_for_input(std::move(mono.samples), mono.sample_rate, spec);
    } catch (const std::bad_alloc&) {
        return fail("failed to allocate the audio features");
    }
}

// E.g. 3000 frames at a hop of 160 give 480,000 samples.
std::uint64_t window_samples(const AudioInputSpec& spec) { return spec.frames * kHopLength; }

// For a 3000-frame input, 20 x 480,000 = 9,600,000, which equals kMaxResampledSamples. A shorter
// window lowers the limit, and a longer one is capped at kMaxResampledSamples.
std::uint64_t max_transcription_samples(const AudioInputSpec& spec) {
    return std::min(kMaxResampledSamples, kMaxAudioWindows * window_samples(spec));
}

std::uint64_t samples_at_16k(const MonoAudio& mono) {
    const std::size_t n = mono.samples.size();
    // Computes the same rounded length as resample_sinc, so the limit check matches the real
    // output. Empty audio, 16 kHz audio and a zero rate return the count unchanged;
    // audio_samples_16k rejects a zero rate separately.
    if (n == 0 || mono.sample_rate == 0 || mono.sample_rate == kWhisperSampleRate) return n;
    // E.g. 10 samples at 1 Hz give 160,000. The double is compared with 2^63 before the conversion
    // because larger values do not fit in std::uint64_t.
    const double total = std::round(static_cast<double>(n) * kWhisperSampleRate / mono.sample_rate);
    // Saturates rather than overflowing the conversion for an absurdly low rate.
    return total >= 0x1p63 ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(total);
}

Result<std::vector<float>> audio_samples_16k(MonoAudio mono, std::uint64_t max_samples) {
    try {
        if (mono.sample_rate == 0) return fail("{}", AudioError{AudioError::Kind::InvalidSampleRate, {}}.to_string());
        // The 16 kHz length is checked before any resampling buffer is allocated, but the message
        // reports the original duration: 48,000,000 samples at 48 kHz read as 1000.00 s against a
        // 600 s limit.
        if (samples_at_16k(mono) > max_samples)
            return fail("audio lasts {:.2f} s, longer than the limit of {:g} s",
                        static_cast<double>(mono.samples.size()) / mono.sample_rate,
                        static_cast<double>(max_samples) / kWhisperSampleRate);
        // 16 kHz input is moved out as is, without filtering.
        if (mono.sample_rate == kWhisperSampleRate) return std::move(mono.samples);
        return CORVANE_TRY(resample_sinc(mono.samples, mono.sample_rate, kWhisperSampleRate));
    } catch (const std::bad_alloc&) {
        return fail("failed to allocate the audio samples");
    }
}

Result<AudioFeatureTensor> audio_window_features(std::span<const float> samples, const AudioInputSpec& spec) {
    try {
        // The window's samples are copied because features_for_input takes its samples by value;
        // they are passed as 16 kHz audio.
        return features_for_input(std::vector<float>(samples.begin(), samples.end()), kWhisperSampleRate, spec);
    } catch (const std::bad_alloc&) {
        return fail("failed to allocate the audio features");
    }
}

}  // namespace corvane::media
