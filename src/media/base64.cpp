/*
 * Decodes strict base64: the length must be a multiple of four, there may be at most two trailing
 * "=", every other character must be in the 64-symbol alphabet, and the leftover bits of the last
 * symbol must be zero.
 */
#include "media/base64.hpp"

#include <array>
#include <new>

namespace corvane::media {
namespace {

// Maps each byte to its 6-bit value, or to -1 for anything outside the alphabet, including "=", so
// a "=" before the trailing padding fails as an invalid symbol.
constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kTable = make_table();

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return fail("invalid base64 length {}", text.size());
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::vector<std::uint8_t> out;
    try {
        out.reserve(text.size() / 4 * 3);
    } catch (const std::bad_alloc&) {
        return fail("failed to allocate decoded base64 data");
    }
    const std::size_t data_end = text.size() - padding;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_end; ++i) {
        const std::int8_t v = kTable[static_cast<unsigned char>(text[i])];
        if (v < 0) return fail("invalid base64 symbol at offset {}", i);
        // Bits accumulate six at a time, and a byte is emitted once eight are held, leaving fewer
        // than eight. E.g. "TQ==" gives 19 and 16, so acc is 1232 over 12 bits, which emits the
        // byte 77 and leaves four zero bits.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1u;
        }
    }
    // Canonical padding: the unused low bits of the last symbol are zero.
    if (acc != 0) return fail("invalid base64 trailing bits at offset {}", data_end - 1);
    return out;
}

}  // namespace corvane::media
