#include "media/audio.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "base/try.hpp"
#include "media/base64.hpp"
#include "media/log_mel.hpp"
#include "media/wav.hpp"

namespace corvane::media {
namespace {

std::string shape_text(std::span<const std::int64_t> shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + "]";
}

std::unexpected<AudioError> unsupported(std::string detail) {
    return std::unexpected(AudioError{AudioError::Kind::UnsupportedWav, std::move(detail)});
}

double sinc(double u) {
    if (std::abs(u) < 0x1p-52) return 1.0;
    const double x = M_PI * u;
    return std::sin(x) / x;
}

constexpr float kPadValue = -1.5f;  // what silence yields: (max(-10, -18) + 4) / 4

}  // namespace

std::string AudioError::to_string() const {
    switch (kind) {
        case Kind::InvalidConfig: return "invalid audio configuration: " + detail;
        case Kind::InvalidSampleRate: return "sample rate must be greater than zero";
        case Kind::UnsupportedWav: return "unsupported WAV input: " + detail;
        case Kind::Wav: return "failed to decode WAV: " + detail;
    }
    return detail;
}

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
    if (!file) return std::unexpected(AudioError{AudioError::Kind::Wav, file.error().to_string()});
    const WavInfo& info = file->info;
    if (info.sample_format != WavSampleFormat::Int || info.bits_per_sample != 16)
        return unsupported(fmt::format("expected 16-bit integer PCM, got {} with {} bits",
                                       to_string(info.sample_format), info.bits_per_sample));
    if (info.channels == 0) return unsupported("channel count is zero");
    auto count = file->count_i16();
    if (!count) return std::unexpected(AudioError{AudioError::Kind::Wav, count.error().to_string()});

    const std::size_t c = info.channels;
    MonoAudio out;
    out.sample_rate = info.sample_rate;
    out.samples.resize(*count / c);
    if (c == 1) {
        for (std::size_t i = 0; i < out.samples.size(); ++i)
            out.samples[i] = static_cast<float>(file->sample_i16(i)) * 0x1p-15f;
        return out;
    }
    const float channels = static_cast<float>(c);
    for (std::size_t i = 0; i < out.samples.size(); ++i) {
        float sum = 0.0f;
        for (std::size_t ch = 0; ch < c; ++ch) sum += static_cast<float>(file->sample_i16(i * c + ch));
        out.samples[i] = (sum / channels) * 0x1p-15f;
    }
    return out;
}

std::expected<std::vector<float>, AudioError> resample_sinc(std::span<const float> samples, std::uint32_t from_rate,
                                                            std::uint32_t to_rate, std::size_t keep) {
    if (from_rate == 0 || to_rate == 0) return std::unexpected(AudioError{AudioError::Kind::InvalidSampleRate, {}});
    if (samples.empty() || from_rate == to_rate) {
        const std::size_t n = std::min(samples.size(), keep);
        return std::vector<float>(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
    }
    const double total = std::round(static_cast<double>(samples.size()) * to_rate / from_rate);
    if (total > static_cast<double>(kMaxResampledSamples))
        return unsupported(
            fmt::format("{} samples at {} Hz resample to {:.0f} samples at {} Hz, more than the limit of {}",
                        samples.size(), from_rate, total, to_rate, kMaxResampledSamples));
    const std::size_t count = std::min(static_cast<std::size_t>(total), keep);
    const double cutoff = std::min(static_cast<double>(to_rate) / from_rate, 1.0);
    const double step = static_cast<double>(from_rate) / to_rate;
    const auto n = static_cast<std::int64_t>(samples.size());
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = step * static_cast<double>(i);
        const auto base = static_cast<std::int64_t>(std::floor(t));
        double acc = 0.0, weights = 0.0;
        for (std::int64_t j = std::max<std::int64_t>(base - 15, 0); j <= base + 16 && j < n; ++j) {
            const double x = t - static_cast<double>(j);
            const double w = cutoff * sinc(cutoff * x) * sinc(x / 16.0);
            acc += w * samples[static_cast<std::size_t>(j)];
            weights += w;
        }
        out[i] = std::abs(weights) <= 0x1p-52 ? 0.0f : static_cast<float>(acc / weights);
    }
    return out;
}

Result<AudioFeatureTensor> audio_features_from_wav(std::span<const std::uint8_t> bytes, const AudioInputSpec& spec) {
    try {
        auto mono = CORVANE_TRY(decode_wav_mono(bytes));
        auto extractor = CORVANE_TRY(WhisperFeatureExtractor::create(spec.n_mels, kWhisperSampleRate));
        auto features =
            CORVANE_TRY(spec.frames == 3000 ? extractor.extract_padded(std::move(mono.samples), mono.sample_rate)
                                            : extractor.extract(std::move(mono.samples), mono.sample_rate));

        AudioFeatureTensor out;
        out.name = spec.name;
        out.shape = {1, static_cast<std::int64_t>(spec.n_mels), static_cast<std::int64_t>(spec.frames)};
        if (features.frames == spec.frames) {
            out.data = std::move(features.data);
        } else {
            out.data.assign(spec.n_mels * spec.frames, kPadValue);
            const std::size_t copied = std::min(spec.frames, features.frames);
            for (std::size_t b = 0; b < spec.n_mels; ++b)
                std::copy_n(features.data.begin() + static_cast<std::ptrdiff_t>(b * features.frames), copied,
                            out.data.begin() + static_cast<std::ptrdiff_t>(b * spec.frames));
        }
        return out;
    } catch (const std::bad_alloc&) {
        return fail("failed to allocate the audio features");
    }
}

}  // namespace corvane::media
