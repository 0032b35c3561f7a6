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
};

struct ChatImageError {
    int status = 400;
    std::string message;
};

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
std::expected<ResolvedImages, ChatImageError> fetch_chat_images(std::optional<std::uint64_t> context_limit,
                                                                std::span<const std::string> urls,
                                                                std::uint64_t max_tokens, const FetchPolicy& policy);

// The prompt's placeholders are expanded in place (`prompt` null: the prompt is still text, an
// internal-order fault). The images of `resolved` are taken as they are; the other URLs are resolved
// here, fetches included (blocking, one at a time).
std::expected<ChatImageInputs, ChatImageError> prepare_chat_images(
    std::optional<std::uint64_t> context_limit, std::span<const std::string> urls, const ImageProcessor& processor,
    std::vector<std::uint32_t>* prompt, std::uint64_t& prompt_token_count, std::uint64_t max_tokens,
    const FetchPolicy& policy, ResolvedImages resolved = {});

}  // namespace corvane::media
