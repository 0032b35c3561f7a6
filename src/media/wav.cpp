/*
 * Parses a RIFF/WAVE byte buffer into a format description and the bytes of its data chunk.
 * read_wav walks the chunk list from offset 12 and hands the fmt chunk to read_format. It keeps
 * the data chunk as a subspan of the caller's buffer and does not copy it. count_i16 then checks
 * for 16-bit integer samples and returns how many there are. Only PCM and float formats are
 * accepted, in plain or extensible form.
 */
#include "base/try.hpp"
#include "media/wav.hpp"

#include <optional>

namespace corvane::media {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
// An extensible format keeps its real tag inside the sub-format GUID, so read_format reads the tag
// a second time from there.
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// A data chunk size that streaming writers leave when the length is unknown: the data runs to the end.
constexpr std::uint32_t kSizeUnknown = 0xFFFFFFFFu;

// These are little-endian reads, as in every RIFF field. Span indexing is unchecked, so callers
// must make sure that the last byte read is inside b.
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
// Compares four bytes with a four-letter literal and ignores the literal's terminator. The caller
// guarantees that four bytes exist at at.
bool tag_is(std::span<const std::uint8_t> b, std::size_t at, const char (&tag)[5]) {
    for (std::size_t i = 0; i < 4; ++i)
        if (b[at + i] != static_cast<std::uint8_t>(tag[i])) return false;
    return true;
}

Result<WavInfo> read_format(std::span<const std::uint8_t> chunk) {
    if (chunk.size() < 16) return fail("format chunk of {} bytes is too short", chunk.size());
    std::uint16_t tag = u16(chunk, 0);
    WavInfo info;
    info.channels = u16(chunk, 2);
    info.sample_rate = u32(chunk, 4);
    const std::uint16_t block_align = u16(chunk, 12);
    info.bits_per_sample = u16(chunk, 14);
    if (tag == kFormatExtensible) {
        // cbSize, valid bits, channel mask, then the sub-format GUID whose first two bytes are the tag.
        if (chunk.size() < 40) return fail("extensible format chunk of {} bytes is too short", chunk.size());
        tag = u16(chunk, 24);
    }
    if (tag == kFormatPcm)
        info.sample_format = WavSampleFormat::Int;
    else if (tag == kFormatFloat)
        info.sample_format = WavSampleFormat::Float;
    else
        return fail("unsupported format tag {:#06x}", tag);
    // Only whole bytes up to 64 bits pass. For example, 8, 16, 24 and 64 are accepted, while 0 and
    // 12 fail.
    if (info.bits_per_sample == 0 || info.bits_per_sample % 8 != 0 || info.bits_per_sample > 64)
        return fail("unsupported bits per sample {}", info.bits_per_sample);
    // A channel count of 0 skips this check. Otherwise, 2 channels of 16 bits need a block
    // alignment of 2 * 2 = 4.
    if (info.channels != 0 && block_align != info.channels * (info.bits_per_sample / 8))
        return fail("block alignment {} does not match {} channels of {} bits", block_align, info.channels,
                    info.bits_per_sample);
    return info;
}

}  // namespace

// Any value other than Float prints as Int.
std::string to_string(WavSampleFormat format) { return format == WavSampleFormat::Float ? "Float" : "Int"; }

Result<WavFile> read_wav(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 12 || !tag_is(bytes, 0, "RIFF") || !tag_is(bytes, 8, "WAVE"))
        return fail("not a RIFF/WAVE file");
    // The RIFF size is often wrong in the wild; the chunks are bounded by the buffer instead.
    std::optional<WavInfo> info;
    std::optional<std::span<const std::uint8_t>> data;
    std::size_t at = 12;
    // The walk stops once fewer than 8 bytes remain for a chunk header, and any trailing bytes are
    // ignored.
    while (at + 8 <= bytes.size()) {
        const std::uint32_t declared = u32(bytes, at + 4);
        const std::size_t body = at + 8;
        const std::size_t available = bytes.size() - body;
        if (tag_is(bytes, at, "data")) {
            if (data) return fail("more than one data chunk");
            // An unknown-size data chunk takes the rest of the buffer and ends the walk below,
            // because its size cannot locate a following chunk.
            if (declared == kSizeUnknown) {
                data = bytes.subspan(body);
            } else {
                if (declared > available)
                    return fail("data chunk declares {} bytes but only {} remain", declared, available);
                data = bytes.subspan(body, declared);
            }
        } else if (declared > available) {
            return fail("chunk of {} bytes runs past the end of the file", declared);
        } else if (tag_is(bytes, at, "fmt ")) {
            if (info) return fail("more than one format chunk");
            auto parsed = CORVANE_TRY(read_format(bytes.subspan(body, declared)));
            info = parsed;
        }
        if (declared == kSizeUnknown && tag_is(bytes, at, "data")) break;
        // Chunks are padded to an even size.
        const std::size_t next = body + declared + (declared & 1u);
        // Stops the walk if the offset would not move forward.
        if (next <= at) break;
        at = next;
    }
    // Both chunks are checked only after the walk, so their order in the file does not matter.
    if (!info) return fail("missing format chunk");
    if (!data) return fail("missing data chunk");
    return WavFile{*info, *data};
}

// Counts 16-bit samples over all channels together. A 1,000-byte data chunk gives 500 whatever the
// channel count, and an odd byte count fails.
Result<std::size_t> WavFile::count_i16() const {
    if (info.sample_format != WavSampleFormat::Int || info.bits_per_sample != 16)
        return fail("samples are not 16-bit integers");
    if (data.size() % 2 != 0) return fail("data chunk ends inside a sample");
    return data.size() / 2;
}

}  // namespace corvane::media
