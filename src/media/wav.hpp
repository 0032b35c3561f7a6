#pragma once
// RIFF/WAVE container reader: the format chunk and the samples of the data chunk. Plain PCM,
// IEEE float and WAVE_FORMAT_EXTENSIBLE headers are understood; chunks may come in any order.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace corvane::media {

enum class WavSampleFormat { Int, Float };

std::string to_string(WavSampleFormat format);

struct WavInfo {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits_per_sample = 0;
    WavSampleFormat sample_format = WavSampleFormat::Int;
};

// A parsed file: the header and a view of the data chunk's bytes inside the caller's buffer.
struct WavFile {
    WavInfo info;
    std::span<const std::uint8_t> data;

    // The number of signed 16-bit samples in file (interleaved) order; fails unless the data is
    // 16-bit integer PCM made of whole samples.
    Result<std::size_t> count_i16() const;
    // Sample i of 16-bit data (i < count_i16()).
    std::int16_t sample_i16(std::size_t i) const {
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(data[2 * i] | (data[2 * i + 1] << 8)));
    }
};

// Parses the header; the data view borrows from `bytes`.
Result<WavFile> read_wav(std::span<const std::uint8_t> bytes);

}  // namespace corvane::media
