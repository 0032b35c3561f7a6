#pragma once
// A thin wall around stb_image, whose implementation lives in stb_decoder.cpp only.
#include <cstdint>

namespace corvane::media::stb {

// 8-bit RGB pixels to hand back with release(), or null.
std::uint8_t* load_rgb(const std::uint8_t* data, int length, int* width, int* height);
void release(std::uint8_t* pixels);
// The reason of the calling thread's last failure.
const char* failure_reason();

}  // namespace corvane::media::stb
