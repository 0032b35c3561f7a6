#pragma once
// Audio inputs: a model's log-mel input binding, `input_audio` parts, WAV decoding to mono,
// resampling to 16 kHz and the feature tensor a model input receives.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvane::media {

// A model's Float32 audio-features input [batch, mel, frames].
struct AudioInputSpec {
    std::optional<std::uint64_t> pipeline_count;  // from the pipeline strategy; carried for the caller
    std::string name;
    std::uint64_t n_mels = 0;  // 80 or 128
    std::uint64_t frames = 0;  // declared frame count, 3000 when dynamic

    static Result<AudioInputSpec> from_model_input(std::string name, std::span<const std::int64_t> shape,
                                                   std::optional<std::uint64_t> pipeline_count);
};

// Mel band major: all frames of band 0, then band 1, ...; shape [1, n_mels, frames].
struct AudioFeatureTensor {
    std::string name;
    std::vector<float> data;
    std::vector<std::int64_t> shape;
};

struct AudioError {
    enum class Kind { InvalidConfig, InvalidSampleRate, UnsupportedWav, Wav };
    Kind kind;
    std::string detail;          // InvalidConfig, UnsupportedWav
    std::optional<Error> cause;  // Wav: the WAV reader's error
    static AudioError wav(Error cause) { return {Kind::Wav, {}, std::move(cause)}; }
    std::string to_string() const;
};

struct MonoAudio {
    std::vector<float> samples;  // in [-1, 1)
    std::uint32_t sample_rate = 0;
};

// Longest resampled signal accepted: ten minutes at 16 kHz. Checked before anything is allocated,
// so a header declaring a tiny sample rate cannot expand a small file into a huge buffer.
inline constexpr std::uint64_t kMaxResampledSamples = 16000ull * 600;

// WAV bytes to mono samples (16-bit integer PCM only, channels averaged) and the header's rate.
std::expected<MonoAudio, AudioError> decode_wav_mono(std::span<const std::uint8_t> bytes);

// Windowed-sinc resampling (32 taps, Hann-like sinc window of 16). `keep` bounds how many leading
// output samples are computed; the length check covers the whole output.
std::expected<std::vector<float>, AudioError> resample_sinc(std::span<const float> samples, std::uint32_t from_rate,
                                                            std::uint32_t to_rate,
                                                            std::size_t keep = static_cast<std::size_t>(-1));

// The bytes of an `input_audio` part: base64 `data` for format "wav".
Result<std::vector<std::uint8_t>> decode_input_audio(std::string_view data, std::string_view format);

// WAV bytes to the log-mel tensor the audio input expects, padded with -1.5 or cut to its frames.
Result<AudioFeatureTensor> audio_features_from_wav(std::span<const std::uint8_t> bytes, const AudioInputSpec& spec);

// Longer audio goes to the model window after window (see audio_windows.hpp).

// The 16 kHz samples one window of the input covers: its frames at 160 samples (10 ms) each, so
// 30 seconds for Whisper's 3000 frames.
std::uint64_t window_samples(const AudioInputSpec& spec);

// The longest audio one request may transcribe, in windows: it bounds the encoder runs and decodes
// one upload can ask for (cuts at quiet points add at most a ninth more windows).
inline constexpr std::uint64_t kMaxAudioWindows = 20;

// That limit in 16 kHz samples, and never more than kMaxResampledSamples (Whisper: 600 s either way).
std::uint64_t max_transcription_samples(const AudioInputSpec& spec);

// How many samples `mono` has once resampled to 16 kHz (as resample_sinc counts them).
std::uint64_t samples_at_16k(const MonoAudio& mono);

// `mono` resampled to 16 kHz. Audio longer than `max_samples` there fails before any resampling:
// "audio lasts {} s, longer than the limit of {} s".
Result<std::vector<float>> audio_samples_16k(MonoAudio mono, std::uint64_t max_samples);

// The feature tensor of one window of 16 kHz samples (at most window_samples of them), as
// audio_features_from_wav computes it for a file of those samples.
Result<AudioFeatureTensor> audio_window_features(std::span<const float> samples, const AudioInputSpec& spec);

}  // namespace corvane::media
