// PNG and JPEG only, from memory only.
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include "media/stb_decoder.hpp"

namespace corvane::media::stb {

// Asking for 3 channels makes stb_image convert every PNG or JPEG to packed 8-bit RGB; `channels`
// gets the file's own channel count, which is not used.
std::uint8_t* load_rgb(const std::uint8_t* data, int length, int* width, int* height) {
    int channels = 0;
    return stbi_load_from_memory(data, length, width, height, &channels, 3);
}

void release(std::uint8_t* pixels) { stbi_image_free(pixels); }

// stb_image may have no recorded reason, so a fixed text replaces a null pointer.
const char* failure_reason() {
    const char* reason = stbi_failure_reason();
    return reason != nullptr ? reason : "unknown decoder failure";
}

}  // namespace corvane::media::stb
