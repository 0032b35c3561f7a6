/*
 * Tests the audio input path, which turns a request's base64 WAV into model features. The steps
 * covered are decode_input_audio, the WAV reader and stereo mixdown, the windowed-sinc resampler,
 * the Whisper log-mel extractor, binding a model input's shape to an AudioInputSpec, and cutting
 * long audio into windows. The builders put16, put32, put_tag, chunk, fmt_body, riff and wav16
 * assemble little-endian RIFF/WAVE files byte by byte, so each header case can break exactly one
 * field. features_error runs the full audio_features_from_wav path and returns the error text, or
 * an empty string on success. The golden cases compare against feature files listed in a manifest
 * that is parsed once and shared by all tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/audio.hpp"
#include "media/audio_windows.hpp"
#include "media/log_mel.hpp"
#include "media/wav.hpp"

namespace corvane::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The directory comes from the CORVANE_MEDIA_GOLDENS_DIR definition supplied to the build.
std::string golden(const std::string& name) { return std::string(CORVANE_MEDIA_GOLDENS_DIR) + "/" + name; }

// Returns the whole file as bytes. A missing file gives an empty vector, not an error.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const nlohmann::json& audio_manifest() {
    // A function-local static parses the manifest on first use only, and later calls return the
    // same document. nlohmann::json::parse throws if the file is missing or malformed.
    static const nlohmann::json doc = [] {
        std::ifstream in(golden("audio_manifest.json"));
        return nlohmann::json::parse(in);
    }();
    return doc;
}

// Writes the low byte first; put32 writes the low half before the high half, so 0x12345678 becomes
// 78 56 34 12.
void put16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
void put_tag(Bytes& b, const char* tag) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(tag[i]));
}

// declared replaces the size field so a test can write a header that lies about a real body. An
// odd-sized body gets a pad byte that the size field does not count, as RIFF chunks require.
Bytes chunk(const char* tag, const Bytes& body, std::optional<std::uint32_t> declared = std::nullopt) {
    Bytes b;
    put_tag(b, tag);
    put32(b, declared.value_or(static_cast<std::uint32_t>(body.size())));
    b.insert(b.end(), body.begin(), body.end());
    if (body.size() % 2) b.push_back(0);
    return b;
}

// Builds the 16-byte base format body, deriving byte rate and block alignment from channels and
// bits. Mono 16-bit at 16000 Hz gives 32000 bytes per second and block align 2.
Bytes fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    Bytes b;
    put16(b, tag);
    put16(b, channels);
    put32(b, rate);
    put32(b, rate * channels * (bits / 8));
    put16(b, static_cast<std::uint16_t>(channels * (bits / 8)));
    put16(b, bits);
    return b;
}

Bytes pcm16(const std::vector<std::int16_t>& samples) {
    Bytes b;
    for (std::int16_t s : samples) put16(b, static_cast<std::uint16_t>(s));
    return b;
}

// The RIFF size field counts the "WAVE" tag plus every chunk, but not the 8-byte RIFF header
// itself.
Bytes riff(const std::vector<Bytes>& chunks) {
    Bytes body;
    put_tag(body, "WAVE");
    for (const auto& c : chunks) body.insert(body.end(), c.begin(), c.end());
    Bytes b;
    put_tag(b, "RIFF");
    put32(b, static_cast<std::uint32_t>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Builds a file with format tag 1, which the 8-bit and 24-bit error cases report as Int, followed
// by the samples as one data chunk.
Bytes wav16(const std::vector<std::int16_t>& samples, std::uint32_t rate = 16000, std::uint16_t channels = 1) {
    return riff({chunk("fmt ", fmt_body(1, channels, rate, 16)), chunk("data", pcm16(samples))});
}

// The default spec asks for 80 mel bins and 100 frames.
std::string features_error(const Bytes& wav, AudioInputSpec spec = {std::nullopt, "x", 80, 100}) {
    auto r = audio_features_from_wav(wav, spec);
    return r ? std::string() : r.error().to_string();
}

TEST(AudioFeatures, MatchTheNumpyReference) {
    const auto& cases = audio_manifest()["cases"];
    ASSERT_GE(cases.size(), 8u);
    // Each manifest case names a WAV file and a raw float file of the expected features, plus the
    // mel count and frame count to request.
    for (const auto& c : cases) {
        const std::string name = c["name"];
        AudioInputSpec spec{std::nullopt, "input_features", c["n_mels"], c["frames"]};
        auto ours = audio_features_from_wav(read_file(golden(name + ".wav")), spec);
        ASSERT_TRUE(ours.has_value()) << name << ": " << ours.error().to_string();
        const Bytes raw = read_file(golden(name + ".f32"));
        std::vector<float> ref(raw.size() / 4);
        // The .f32 file is copied straight into floats, so it is read in host byte order.
        std::memcpy(ref.data(), raw.data(), raw.size());
        ASSERT_EQ(ours->data.size(), ref.size()) << name;
        EXPECT_EQ(ours->shape,
                  (std::vector<std::int64_t>{1, spec.n_mels == 80 ? 80 : 128, static_cast<std::int64_t>(spec.frames)}));
        EXPECT_EQ(ours->name, "input_features");
        double worst = 0;
        for (std::size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::abs(double(ours->data[i]) - ref[i]));
        // The reference runs in float64 and this build in float32: the FFT's and the resampler's
        // float rounding dominate (up to ~3e-5 measured). libm's part is far below: the window's
        // cosf values, two ulps apart at most between libraries, move a band's power by ~5e-7
        // relative, a feature ((log10 + 4) / 4) by ~5e-8.
        EXPECT_LE(worst, 1e-4) << name;
    }
}

// The filters are laid out row-major, one row of kFftBins weights per mel band. The window is
// expected to start at 0 and reach 1 at index 200.
TEST(AudioFeatures, FilterBankMatchesTheReference) {
    auto ex = WhisperFeatureExtractor::create(80, 16000);
    ASSERT_TRUE(ex.has_value());
    const auto& ref = audio_manifest()["mel80"];
    ASSERT_EQ(ref.size(), 80u);
    for (std::size_t b = 0; b < 80; ++b)
        for (std::size_t k = 0; k < kFftBins; ++k)
            ASSERT_NEAR(ex->mel_filters()[b * kFftBins + k], ref[b][k].get<double>(), 1e-7) << b << " " << k;
    EXPECT_FLOAT_EQ(ex->window()[0], 0.0f);
    EXPECT_FLOAT_EQ(ex->window()[200], 1.0f);
}

// Only 80 or 128 mel bins and a 16000 Hz target rate are accepted, and each failure has its own
// message.
TEST(AudioFeatures, ExtractorConfigErrors) {
    auto bad_mels = WhisperFeatureExtractor::create(64, 16000);
    ASSERT_FALSE(bad_mels.has_value());
    EXPECT_EQ(bad_mels.error().to_string(), "invalid audio configuration: Whisper supports 80 or 128 mel bins, got 64");
    auto bad_rate = WhisperFeatureExtractor::create(80, 8000);
    ASSERT_FALSE(bad_rate.has_value());
    EXPECT_EQ(bad_rate.error().to_string(),
              "invalid audio configuration: Whisper requires a 16000 Hz target sample rate");
}

TEST(AudioInputBinding, Table) {
    struct Case {
        std::vector<std::int64_t> shape;
        std::uint64_t mels, frames;
        std::string error;
    };
    // A dynamic (-1) batch is accepted. A frame count of -1 or 0 falls back to 3000, while a fixed
    // count such as 1500 is kept. The mel dimension must be exactly 80 or 128; -1 is rejected. The
    // pipeline count 448 is passed through unchanged.
    const std::vector<Case> cases = {
        {{1, 80, 3000}, 80, 3000, ""},
        {{-1, 128, -1}, 128, 3000, ""},
        {{1, 80, 1500}, 80, 1500, ""},
        {{1, 80, 0}, 80, 3000, ""},
        {{1, 80}, 0, 0, "audio input 'enc.input_features' must have rank 3 [batch, mel, frames], got [1, 80]"},
        {{1, 80, 3000, 1},
         0,
         0,
         "audio input 'enc.input_features' must have rank 3 [batch, mel, frames], got [1, 80, 3000, 1]"},
        {{2, 80, 3000}, 0, 0, "audio input 'enc.input_features' must have batch dimension 1 or dynamic"},
        {{1, 64, 3000}, 0, 0, "audio input 'enc.input_features' must declare 80 or 128 mel bins, got 64"},
        {{1, -1, 3000}, 0, 0, "audio input 'enc.input_features' must declare 80 or 128 mel bins, got -1"},
    };
    for (const auto& c : cases) {
        auto spec = AudioInputSpec::from_model_input("enc.input_features", c.shape, 448);
        if (c.error.empty()) {
            ASSERT_TRUE(spec.has_value()) << spec.error().to_string();
            EXPECT_EQ(spec->n_mels, c.mels);
            EXPECT_EQ(spec->frames, c.frames);
            EXPECT_EQ(spec->pipeline_count, 448u);
            EXPECT_EQ(spec->name, "enc.input_features");
        } else {
            ASSERT_FALSE(spec.has_value());
            EXPECT_EQ(spec.error().to_string(), c.error);
        }
    }
}

TEST(InputAudio, DecodeTable) {
    struct Case {
        std::string data, format, error;
        Bytes bytes;
    };
    // Empty data decodes to empty bytes. Base64 without its padding, with the shown bad final
    // symbol, or with an inner space is rejected. The format name is matched case-sensitively, and
    // mp3 gets its own message.
    const std::vector<Case> cases = {
        {"UklGRg==", "wav", "", {'R', 'I', 'F', 'F'}},
        {"", "wav", "", {}},
        {"UklGRg", "wav", "input_audio.data must be valid base64", {}},
        {"UklGRh==", "wav", "input_audio.data must be valid base64", {}},
        {"Ukl GRg=", "wav", "input_audio.data must be valid base64", {}},
        {"UklGRg==", "WAV", "unsupported input_audio format 'WAV'", {}},
        {"UklGRg==", "mp3", "MP3 audio is not supported yet; provide a PCM16 WAV file", {}},
        {"UklGRg==", "flac", "unsupported input_audio format 'flac'", {}},
    };
    for (const auto& c : cases) {
        auto r = decode_input_audio(c.data, c.format);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << c.data;
            EXPECT_EQ(*r, c.bytes);
        } else {
            ASSERT_FALSE(r.has_value()) << c.data;
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
}

TEST(WavReader, HeaderTable) {
    const Bytes one_second = pcm16(std::vector<std::int16_t>(16000, 100));
    const Bytes fmt16 = chunk("fmt ", fmt_body(1, 1, 16000, 16));
    // The extensible format body follows the 16-byte base with its extension fields, ending in the
    // sub-format and zero bytes.
    Bytes extensible = fmt_body(0xFFFE, 1, 16000, 16);
    put16(extensible, 22);
    put16(extensible, 16);
    put32(extensible, 4);
    put16(extensible, 1);  // sub-format: PCM
    for (int i = 0; i < 14; ++i) extensible.push_back(0);
    // The RIFF size of 4 covers only the "WAVE" tag, so this file has no chunks at all.
    Bytes riff_only;
    put_tag(riff_only, "RIFF");
    put32(riff_only, 4);
    put_tag(riff_only, "WAVE");
    Bytes truncated_header = wav16({1, 2, 3});
    // The 12-byte RIFF header plus the 8-byte chunk header is 20 bytes, so the 16-byte format body
    // would need 36. Cutting at 30 leaves it incomplete.
    truncated_header.resize(30);
    Bytes lying_riff = wav16(std::vector<std::int16_t>(400, 7));
    // Byte 4 is the low byte of the RIFF size field.
    lying_riff[4] = 0xFF;  // RIFF size much larger than the file: ignored
    struct Case {
        std::string name;
        Bytes wav;
        std::string error;  // "" = accepted by audio_features_from_wav
    };
    // Chunks are found in any order and unknown chunks are skipped, including the padded 7-byte
    // LIST. A data size of 0xFFFFFFFF is read as running to the end of the file, while a concrete
    // size larger than what remains (5000 against 100) is an error. 101 bytes cannot hold whole
    // 16-bit samples.
    const std::vector<Case> cases = {
        {"mono 16-bit", wav16(std::vector<std::int16_t>(1600, 50)), ""},
        {"stereo 16-bit", wav16(std::vector<std::int16_t>(3200, 50), 16000, 2), ""},
        {"extensible PCM", riff({chunk("fmt ", extensible), chunk("data", one_second)}), ""},
        {"list chunk first", riff({chunk("LIST", Bytes(7, 'x')), fmt16, chunk("data", one_second)}), ""},
        {"data before fmt", riff({chunk("data", one_second), fmt16}), ""},
        {"unknown length data", riff({fmt16, chunk("data", one_second, 0xFFFFFFFFu)}), ""},
        {"RIFF size lies", lying_riff, ""},
        {"8-bit", riff({chunk("fmt ", fmt_body(1, 1, 16000, 8)), chunk("data", Bytes(100, 128))}),
         "unsupported WAV input: expected 16-bit integer PCM, got Int with 8 bits"},
        {"24-bit", riff({chunk("fmt ", fmt_body(1, 1, 16000, 24)), chunk("data", Bytes(99, 0))}),
         "unsupported WAV input: expected 16-bit integer PCM, got Int with 24 bits"},
        {"32-bit float", riff({chunk("fmt ", fmt_body(3, 1, 16000, 32)), chunk("data", Bytes(64, 0))}),
         "unsupported WAV input: expected 16-bit integer PCM, got Float with 32 bits"},
        {"zero channels", riff({chunk("fmt ", fmt_body(1, 0, 16000, 16)), chunk("data", one_second)}),
         "unsupported WAV input: channel count is zero"},
        {"not RIFF", Bytes{'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "failed to decode WAV: not a RIFF/WAVE file"},
        {"empty", Bytes{}, "failed to decode WAV: not a RIFF/WAVE file"},
        {"RIFF header only", riff_only, "failed to decode WAV: missing format chunk"},
        {"truncated header", truncated_header, "failed to decode WAV: chunk of 16 bytes runs past the end of the file"},
        {"no data", riff({fmt16}), "failed to decode WAV: missing data chunk"},
        {"data size lies", riff({fmt16, chunk("data", Bytes(100, 0), 5000)}),
         "failed to decode WAV: data chunk declares 5000 bytes but only 100 remain"},
        {"half sample", riff({fmt16, chunk("data", Bytes(101, 0))}),
         "failed to decode WAV: data chunk ends inside a sample"},
        {"short fmt", riff({chunk("fmt ", Bytes(10, 0)), chunk("data", one_second)}),
         "failed to decode WAV: format chunk of 10 bytes is too short"},
        {"compressed", riff({chunk("fmt ", fmt_body(0x55, 1, 16000, 16)), chunk("data", one_second)}),
         "failed to decode WAV: unsupported format tag 0x0055"},
        {"two data chunks", riff({fmt16, chunk("data", one_second), chunk("data", one_second)}),
         "failed to decode WAV: more than one data chunk"},
    };
    for (const auto& c : cases) EXPECT_EQ(features_error(c.wav), c.error) << c.name;
}

TEST(WavReader, BlockAlignMustMatch) {
    Bytes f = fmt_body(1, 2, 16000, 16);
    // Block alignment is at bytes 12 and 13 of the format body, after the tag, channels, rate and
    // byte rate. Two 16-bit channels need 4.
    f[12] = 2;  // block align 2 for two 16-bit channels
    EXPECT_EQ(features_error(riff({chunk("fmt ", f), chunk("data", Bytes(16, 0))})),
              "failed to decode WAV: block alignment 2 does not match 2 channels of 16 bits");
}

TEST(WavMono, StereoMixdownAndPartialFrames) {
    // Each stereo frame is averaged and divided by 32768: (16384 + 0) / 2 gives 0.25, and two
    // -32768 samples give -1.0. The lone trailing 5 does not fill a frame.
    auto mono = decode_wav_mono(wav16({16384, 0, 16384, 0, -32768, -32768, 5}, 16000, 2));
    ASSERT_TRUE(mono.has_value());
    EXPECT_EQ(mono->sample_rate, 16000u);
    EXPECT_EQ(mono->samples, (std::vector<float>{0.25f, 0.25f, -1.0f}));  // the trailing half frame is dropped
}

TEST(AudioResample, LengthsAndErrors) {
    // 44100 samples at 44100 Hz last one second, so they become 16000 samples at 16000 Hz. Equal
    // rates return the input unchanged, a zero source rate fails, and empty input gives empty
    // output.
    const std::vector<float> s(44100, 0.5f);
    auto down = resample_sinc(s, 44100, 16000);
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(down->size(), 16000u);
    for (float v : *down) ASSERT_NEAR(v, 0.5f, 1e-5);  // weights are normalised: DC passes unchanged
    auto same = resample_sinc(s, 16000, 16000);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(*same, s);
    auto zero = resample_sinc(s, 0, 16000);
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().to_string(), "sample rate must be greater than zero");
    auto empty = resample_sinc({}, 44100, 16000);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

// The windowed sinc with every weight computed anew for every output: the computation that the
// per-phase weights replace.
std::vector<float> direct_sinc(const std::vector<float>& samples, std::uint32_t from_rate, std::uint32_t to_rate,
                               std::size_t keep) {
    // The output length is round(n · to/from). The cutoff drops below 1 only when downsampling,
    // and the step is the number of input samples advanced per output.
    const auto total = static_cast<std::size_t>(std::round(static_cast<double>(samples.size()) * to_rate / from_rate));
    const double cutoff = std::min(static_cast<double>(to_rate) / from_rate, 1.0);
    const double step = static_cast<double>(from_rate) / to_rate;
    const auto n = static_cast<std::int64_t>(samples.size());
    // u below 2^-52 returns 1 so the sinc never evaluates 0/0 at a sample position.
    auto sinc = [](double u) { return std::abs(u) < 0x1p-52 ? 1.0 : std::sin(M_PI * u) / (M_PI * u); };
    // keep limits how many outputs are computed, not the length that total would imply.
    std::vector<float> out(std::min(total, keep));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = step * static_cast<double>(i);
        const auto base = static_cast<std::int64_t>(std::floor(t));
        double acc = 0.0, weights = 0.0;
        // The taps run from base-15 to base+16, 32 in all, clipped to the input. The weight is the
        // cutoff-scaled sinc times a sinc taper 16 samples wide.
        for (std::int64_t j = std::max<std::int64_t>(base - 15, 0); j <= base + 16 && j < n; ++j) {
            const double x = t - static_cast<double>(j);
            const double w = cutoff * sinc(cutoff * x) * sinc(x / 16.0);
            acc += w * samples[static_cast<std::size_t>(j)];
            weights += w;
        }
        // The sum is normalised by the weights so DC passes unchanged; a near-zero weight sum
        // gives 0 instead of a division blow-up.
        out[i] = std::abs(weights) <= 0x1p-52 ? 0.0f : static_cast<float>(acc / weights);
    }
    return out;
}

TEST(AudioResample, PhaseWeightsGiveTheDirectComputation) {
    struct Case {
        const char* name;
        std::uint32_t from;
        std::uint32_t to;
        std::size_t length;
        std::size_t keep;
        // same_bits cases have a step that is exact in binary, for example 8000 to 16000 gives 0.5
        // and 48000 to 16000 gives 3. Those must match the direct computation bit for bit.
        bool same_bits;  // positions exact in binary: the same weights to the bit
    };
    const Case cases[] = {
        {"8 kHz", 8000, 16000, 20000, SIZE_MAX, true},
        {"8 kHz, first 1000 kept", 8000, 16000, 20000, 1000, true},
        {"4 kHz", 4000, 16000, 5000, SIZE_MAX, true},
        {"32 kHz down", 32000, 16000, 20000, SIZE_MAX, true},
        {"shorter than the taps", 8000, 16000, 20, SIZE_MAX, true},
        {"44.1 kHz", 44100, 16000, 44100, SIZE_MAX, false},
        {"22.05 kHz", 22050, 16000, 30000, SIZE_MAX, false},
        {"48 kHz", 48000, 16000, 30000, SIZE_MAX, true},
        {"11.025 kHz", 11025, 16000, 12000, SIZE_MAX, false},
        {"a rate of 16,000 phases, too short to repeat one", 44101, 16000, 5000, SIZE_MAX, false},
        {"shorter than the taps at 44.1 kHz", 44100, 16000, 25, SIZE_MAX, false},
    };
    for (const auto& c : cases) {
        std::vector<float> s(c.length);
        // The test signal mixes 440 Hz and 3100 Hz sines with a pseudo-random term from i·i mod
        // 977, so no output is trivially smooth.
        for (std::size_t i = 0; i < s.size(); ++i) {
            const double t = static_cast<double>(i) / c.from;
            s[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * t) + 0.25 * std::sin(2 * M_PI * 3100 * t) +
                                      0.1 * std::sin(static_cast<double>(i * i % 977)));
        }
        auto got = resample_sinc(s, c.from, c.to, c.keep);
        ASSERT_TRUE(got.has_value()) << c.name;
        const auto expected = direct_sinc(s, c.from, c.to, c.keep);
        ASSERT_EQ(got->size(), expected.size()) << c.name;
        if (c.same_bits) {
            EXPECT_EQ(*got, expected) << c.name;
            continue;
        }
        // Positions such as i * 2.75625 are not exact in binary: the direct computation's position
        // carries the rounding of the step times i, the phase's does not. Within a few float ulps.
        for (std::size_t i = 0; i < expected.size(); ++i)
            ASSERT_NEAR((*got)[i], expected[i], 4e-7F * std::max(1.0F, std::abs(expected[i]))) << c.name << " @" << i;
    }
}

TEST(AudioResample, TinySampleRateIsRefusedBeforeAllocating) {
    // 1 Hz: 1,000 samples would become 16,000,000; 10,000 would become 160,000,000.
    const std::vector<std::int16_t> pcm(10000, 1000);
    // The limit of 9600000 equals 600 s at 16 kHz, the Whisper transcription limit below.
    const std::string err = features_error(wav16(pcm, 1));
    EXPECT_EQ(err,
              "unsupported WAV input: 10000 samples at 1 Hz resample to 160000000 samples at 16000 Hz, "
              "more than the limit of 9600000");
    // Below the limit, the 30-second path computes only what it keeps.
    auto ok = audio_features_from_wav(wav16(std::vector<std::int16_t>(300, 1000), 1),
                                      AudioInputSpec{std::nullopt, "x", 80, 3000});
    ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
    EXPECT_EQ(ok->data.size(), 80u * 3000u);
}

// Produces a sine sampled at 16 kHz and rounded to int16, with amplitude 8000 by default.
std::vector<std::int16_t> tone(std::size_t n, double hz = 440, double amp = 8000) {
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::int16_t>(std::lround(amp * std::sin(2 * M_PI * hz * double(i) / 16000)));
    return out;
}

TEST(AudioFeatures, PaddedPathEdges) {
    const AudioInputSpec spec{std::nullopt, "x", 80, 3000};
    // 10 seconds: frames that lie wholly in the appended zeros hold the clamp floor.
    auto ten = audio_features_from_wav(wav16(tone(160000)), spec);
    ASSERT_TRUE(ten.has_value());
    ASSERT_EQ(ten->data.size(), 80u * 3000u);
    // Features are (log10 + 4) / 4, so the maximum feature times 4 minus 4 recovers the loudest
    // log10. The floor is 8 decades below it but never below -10.
    const float m = (*std::max_element(ten->data.begin(), ten->data.end())) * 4.0f - 4.0f;
    const float floor = (std::max(-10.0f, m - 8.0f) + 4.0f) * 0.25f;
    for (std::size_t b = 0; b < 80; ++b)
        for (std::size_t g = 1002; g < 3000; ++g) ASSERT_FLOAT_EQ(ten->data[b * 3000 + g], floor) << b << " " << g;
    // 40 seconds are cut to the first 30.
    auto forty_pcm = tone(640000, 300);
    auto forty = audio_features_from_wav(wav16(forty_pcm), spec);
    forty_pcm.resize(480000);
    auto thirty = audio_features_from_wav(wav16(forty_pcm), spec);
    ASSERT_TRUE(forty.has_value() && thirty.has_value());
    EXPECT_EQ(forty->data, thirty->data);
    // No samples at all: silence everywhere.
    auto empty = audio_features_from_wav(wav16({}), spec);
    ASSERT_TRUE(empty.has_value());
    // With no audio every log10 is clamped at -10, so every feature is (-10 + 4) / 4 = -1.5.
    EXPECT_TRUE(std::all_of(empty->data.begin(), empty->data.end(), [](float v) { return v == -1.5f; }));
}

TEST(AudioFeatures, VariablePathPadsAndCuts) {
    const AudioInputSpec spec{std::nullopt, "x", 80, 1500};
    // 320000 samples are 2000 frames of 160, and only the first 1500 are kept.
    auto cut = audio_features_from_wav(wav16(tone(320000)), spec);  // 2000 frames
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->data.size(), 80u * 1500u);
    auto padded = audio_features_from_wav(wav16(tone(80000)), spec);  // 500 frames
    ASSERT_TRUE(padded.has_value());
    for (std::size_t b = 0; b < 80; ++b) {
        // 80000 samples give 500 computed frames. Frame 499 is real, and every frame from 500 to
        // 1499 is filled with the silence value -1.5.
        EXPECT_NE(padded->data[b * 1500 + 499], -1.5f);
        for (std::size_t g = 500; g < 1500; ++g) ASSERT_EQ(padded->data[b * 1500 + g], -1.5f);
    }
    // 159 samples are shorter than one 160-sample frame, so no frame is computed and everything is
    // -1.5.
    auto tiny = audio_features_from_wav(wav16(tone(159)), spec);
    ASSERT_TRUE(tiny.has_value());
    EXPECT_TRUE(std::all_of(tiny->data.begin(), tiny->data.end(), [](float v) { return v == -1.5f; }));
}

TEST(AudioFeatures, ClampKeepsEightDecadesBelowTheLoudestFrame) {
    // An amplitude-2 tone has a 400-sample 1 kHz burst at amplitude 30000 written at sample 16000.
    // 32000 samples give 200 frames.
    auto pcm = tone(32000, 440, 2);
    const auto loud = tone(400, 1000, 30000);
    std::copy(loud.begin(), loud.end(), pcm.begin() + 16000);
    auto ex = WhisperFeatureExtractor::create(80, 16000);
    auto mono = decode_wav_mono(wav16(pcm));
    ASSERT_TRUE(ex.has_value() && mono.has_value());
    const auto f = log_mel_spectrogram(*ex, mono->samples);
    ASSERT_EQ(f.frames, 200u);
    const float top = *std::max_element(f.data.begin(), f.data.end());
    const float bottom = *std::min_element(f.data.begin(), f.data.end());
    // Eight decades on the log10 scale are 2 on the feature scale, since features are divided by
    // 4. The quiet tone falls below that floor, so the minimum equals the maximum minus 2.
    EXPECT_GE(bottom, top - 2.0f - 1e-6f);  // (M - 4) / 4 .. (M + 4) / 4
    EXPECT_EQ(bottom, top - 2.0f);          // the quiet tone sits below the floor
}

TEST(AudioWindows, CutsAtTheQuietestPointOfTheLastTenth) {
    // A tenth of a 16000-sample window is 1600 samples, 100 ms at 16 kHz.
    constexpr std::size_t kWindow = 16000;  // 1 s windows, a 100 ms span to search
    const auto loud = [](std::size_t n) {
        std::vector<float> out(n);
        for (std::size_t i = 0; i < n; ++i) out[i] = 0.5f * static_cast<float>(std::sin(0.3 * double(i)));
        return out;
    };
    const auto windows = [&](const std::vector<float>& s) { return split_audio_windows(s, kWindow); };
    using W = std::vector<AudioWindow>;
    // Up to one window: one window, empty audio included.
    EXPECT_EQ(windows({}), (W{{0, 0}}));
    EXPECT_EQ(windows(loud(kWindow)), (W{{0, kWindow}}));
    // Silence at every boundary: plain consecutive windows.
    std::vector<float> silent(40000, 0.0f);
    // Silence everywhere takes every cut exactly at the window boundary, and the last window holds
    // the 8000-sample remainder.
    EXPECT_EQ(windows(silent), (W{{0, 16000}, {16000, 32000}, {32000, 40000}}));
    // A pause ending 30 ms before the boundary takes the cut: the latest candidate whose 100 ms lie
    // wholly in it. A pause ending 140 ms before the boundary is out of reach.
    auto speech = loud(30000);
    std::fill(speech.begin() + 13500, speech.begin() + 15500, 0.0f);
    EXPECT_EQ(windows(speech), (W{{0, 14560}, {14560, 30000}}));
    speech = loud(30000);
    std::fill(speech.begin() + 11000, speech.begin() + 13000, 0.0f);
    const auto far = windows(speech);
    ASSERT_EQ(far.size(), 2u);
    // With no pause in reach the cut still lands in the last tenth, at or past sample 14400.
    EXPECT_GE(far[0].end, 14400u);
    // Contiguous, each at most a window and at least nine tenths of one but the last.
    for (const auto& audio : {loud(100000), speech}) {
        const auto w = windows(audio);
        // The windows must tile the audio without gaps or overlap, from 0 to its full length.
        std::size_t at = 0;
        for (std::size_t i = 0; i < w.size(); ++i) {
            EXPECT_EQ(w[i].begin, at);
            EXPECT_LE(w[i].end - w[i].begin, kWindow);
            if (i + 1 < w.size()) {
                EXPECT_GE(w[i].end - w[i].begin, kWindow * 9 / 10);
            }
            at = w[i].end;
        }
        EXPECT_EQ(at, audio.size());
    }
}

TEST(AudioWindows, SilenceIsBelowSixtyDecibelsUnderFullScale) {
    // Samples of magnitude 31/32768 of either sign count as silent, as does empty input. A single
    // sample at 32/32768 makes the span not silent.
    std::vector<float> quiet(100, 31.0f * 0x1p-15f);
    quiet[50] = -31.0f * 0x1p-15f;
    EXPECT_TRUE(is_silent(quiet));
    EXPECT_TRUE(is_silent({}));
    quiet[70] = -32.0f * 0x1p-15f;
    EXPECT_FALSE(is_silent(quiet));
}

TEST(AudioWindows, WindowLengthAndTheTranscriptionLimit) {
    const AudioInputSpec whisper{std::nullopt, "x", 80, 3000};
    const AudioInputSpec short_frames{std::nullopt, "x", 80, 100};
    // A window holds frames × 160 samples: 3000 frames give 480000 and 100 frames give 16000.
    EXPECT_EQ(window_samples(whisper), 480000u);
    EXPECT_EQ(window_samples(short_frames), 16000u);
    // The transcription limit is 600 s for the 3000-frame spec and 20 s for the 100-frame spec. A
    // 6000-frame spec is capped at kMaxResampledSamples.
    EXPECT_EQ(max_transcription_samples(whisper), 600u * 16000u);
    EXPECT_EQ(max_transcription_samples(short_frames), 20u * 16000u);
    EXPECT_EQ(max_transcription_samples(AudioInputSpec{std::nullopt, "x", 80, 6000}), kMaxResampledSamples);

    // Lengths at 16 kHz as the resampler counts them, and the limit checked before resampling.
    EXPECT_EQ(samples_at_16k(MonoAudio{std::vector<float>(44100), 44100}), 16000u);
    EXPECT_EQ(samples_at_16k(MonoAudio{std::vector<float>(7), 16000}), 7u);
    // 16001 samples at 8000 Hz count as 32002 at 16 kHz, one past the limit of 32000, and 32002 /
    // 16000 is reported as 2.00 s. Exactly 16000 samples reach 32000 and pass.
    auto over = audio_samples_16k(MonoAudio{std::vector<float>(16001), 8000}, 32000);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().to_string(), "audio lasts 2.00 s, longer than the limit of 2 s");
    auto at_limit = audio_samples_16k(MonoAudio{std::vector<float>(16000, 0.25f), 8000}, 32000);
    ASSERT_TRUE(at_limit.has_value());
    EXPECT_EQ(at_limit->size(), 32000u);
    auto no_rate = audio_samples_16k(MonoAudio{std::vector<float>(4), 0}, 32000);
    ASSERT_FALSE(no_rate.has_value());
    EXPECT_EQ(no_rate.error().to_string(), "sample rate must be greater than zero");
}

TEST(AudioWindows, WindowFeaturesEqualThoseOfAFileOfTheWindow) {
    const auto pcm = tone(48000, 300);
    // The middle second is taken from a three-second 300 Hz tone.
    const std::vector<std::int16_t> middle(pcm.begin() + 16000, pcm.begin() + 32000);
    for (const AudioInputSpec& spec :
         {AudioInputSpec{std::nullopt, "x", 80, 3000}, AudioInputSpec{std::nullopt, "x", 80, 100}}) {
        auto mono = decode_wav_mono(wav16(pcm));
        ASSERT_TRUE(mono.has_value());
        auto samples = audio_samples_16k(std::move(*mono), max_transcription_samples(spec));
        ASSERT_TRUE(samples.has_value());
        ASSERT_EQ(samples->size(), 48000u);
        // Features computed from a one-second slice of the resampled audio must equal those of a
        // WAV file holding just that slice. This is checked for both the 3000-frame padded spec
        // and the 100-frame spec.
        auto ours = audio_window_features(std::span<const float>(samples->data() + 16000, 16000), spec);
        auto file = audio_features_from_wav(wav16(middle), spec);
        ASSERT_TRUE(ours.has_value() && file.has_value());
        EXPECT_EQ(ours->data, file->data);
        EXPECT_EQ(ours->shape, file->shape);
        EXPECT_EQ(ours->name, "x");
    }
}

}  // namespace
}  // namespace corvane::media
