#pragma once
// The image road of a chat request: each image URL to bytes (data URI or bounded fetch), decode and
// program run, endpoint checks, and placeholder expansion of the already tokenized prompt.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/memory_budget.hpp"
#include "media/outputs.hpp"
#include "media/processor.hpp"
#include "media/url_fetch.hpp"
#include "ort/tensor.hpp"

namespace corvane::media {

inline constexpr std::size_t kMaxDataUriPayload = 27'962'028;  // 4 x ceil(kMaxImageBytes / 3)

// A checked image tensor for one model input.
struct ImageInputTensor {
    std::string model_input_name;
    ort::TensorElementType type = ort::TensorElementType::Float32;
    std::vector<std::int64_t> declared_shape;
    std::vector<std::int64_t> shape;
    ImageTensorData data;
};

// The older form of an image input: the Float32 pixels of every tile in one tensor. A tile count
// cannot say which placeholder a tile belongs to, so an entry that carries one is refused.
struct LegacyAggregateImageInput {
    std::string model_input_name;
    std::optional<std::uint64_t> tile_count;
    std::vector<float> data;
    std::vector<std::int64_t> shape;
};

// One tensor handed to a pipeline, by endpoint.
using ImageInputEntry = std::variant<ImageInputTensor, LegacyAggregateImageInput>;

const std::string& input_name(const ImageInputEntry& entry);

struct ChatImageInputs {
    std::vector<ImageInputEntry> tensors;
    std::vector<ImageExpansionSummary> summaries;
    // The decoded pixels' share of the server's image memory, held while the inputs are in flight.
    MemoryReservation memory;
};

// 400 for what the request got wrong; 413 when its images alone decode to more than the image
// memory; 503 (retry later) when the images of other requests hold it; 500 for a broken order.
struct ChatImageError {
    int status = 400;
    std::string message;
};

inline constexpr std::string_view kImageMemoryFull = "too many decoded images in flight; retry later";

// The size an image decodes to (three bytes per pixel), from its header; 0 for bytes that decoding
// refuses before it allocates (no readable header, too many pixels).
std::size_t decoded_image_bytes(std::span<const std::uint8_t> bytes);
// Reserves `bytes` more of decoded images in `memory`: 503 when other requests hold the room, 413
// when the request's images alone pass the budget.
std::expected<void, ChatImageError> reserve_decoded_images(std::size_t bytes, MemoryReservation& memory);

// One image URL to its encoded bytes: a data:image/…;base64, URI, or an http(s) fetch under `policy`.
Result<std::vector<std::uint8_t>> resolve_image_url(std::string_view url, const FetchPolicy& policy);

// The bundle tensor of an endpoint, or the "was not produced" error.
Result<const ImageOutputTensor*> require_endpoint_tensor(const ImageOutputTensor* tensor,
                                                         const ImageProcessorEndpoint& endpoint);

// Whether the image of a URL is fetched from another host (http or https).
bool is_fetched_image_url(std::string_view url);

// Encoded images by URL position, for the URLs resolved before the rest of the preparation.
using ResolvedImages = std::vector<std::optional<std::vector<std::uint8_t>>>;

// The network part of prepare_chat_images, for a pool of its own: the checks that come before any
// fetch, then every http(s) URL fetched in order, one at a time (the other entries stay empty).
// Each fetched image's decoded size is reserved in `memory` as soon as it has arrived (so a request
// refused for room while others hold it may learn only later that its images alone never fit).
std::expected<ResolvedImages, ChatImageError> fetch_chat_images(std::optional<std::uint64_t> context_limit,
                                                                std::span<const std::string> urls,
                                                                std::uint64_t max_tokens, const FetchPolicy& policy,
                                                                MemoryReservation& memory);

// The prompt's placeholders are expanded in place (`prompt` null: the prompt is still text, an
// internal-order fault). The images of `resolved` are taken as they are (their memory already
// reserved); the other URLs are resolved here, fetches included (blocking, one at a time), and
// their decoded sizes reserved together before any is decoded. The result holds `memory` from then on.
std::expected<ChatImageInputs, ChatImageError> prepare_chat_images(
    std::optional<std::uint64_t> context_limit, std::span<const std::string> urls, const ImageProcessor& processor,
    std::vector<std::uint32_t>* prompt, std::uint64_t& prompt_token_count, std::uint64_t max_tokens,
    const FetchPolicy& policy, MemoryReservation& memory, ResolvedImages resolved = {});

}  // namespace corvane::media
