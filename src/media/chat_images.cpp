// Chat image inputs: URL resolution, the program run, endpoint checks and placeholder expansion.
#include "media/chat_images.hpp"

#include <algorithm>

#include "base/try.hpp"
#include "media/base64.hpp"
#include "media/decode.hpp"

namespace corvane::media {
namespace {

std::string scheme_of(std::string_view url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 32) return "<missing or invalid>";
    const std::string_view scheme = url.substr(0, colon);
    const bool valid = std::all_of(scheme.begin(), scheme.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '+' ||
               ch == '-' || ch == '.';
    });
    return valid ? std::string(scheme) : "<missing or invalid>";
}

// The caller has already matched the "data:image/" prefix. The encoded length is checked before
// decoding, so an oversized payload is never decoded. The decoded size is checked again because
// the encoded cap rounds up to whole base64 groups, which lets a payload under it decode to
// slightly more than kMaxImageBytes.
Result<std::vector<std::uint8_t>> decode_data_uri(std::string_view url) {
    constexpr std::string_view kPrefix = "data:image/";
    constexpr std::string_view kMarker = ";base64,";
    // The search starts after the prefix, so the media type is whatever lies between "data:image/"
    // and the first ";base64,".
    const std::size_t marker = url.find(kMarker, kPrefix.size());
    if (marker == std::string_view::npos) {
        return fail(
            "What: image data URI parsing failed. Why: the URI is missing the required ';base64,' marker after "
            "its image media type. How: send data:image/<type>;base64,<standard-base64-payload>.");
    }
    const std::string_view payload = url.substr(marker + kMarker.size());
    if (payload.size() > kMaxDataUriPayload) {
        return fail(
            "What: image data URI exceeds the input limit. Why: its base64 payload is {} bytes, above the "
            "maximum encoded length of {} bytes for a {}-byte image. How: resize or recompress the image so its "
            "decoded bytes are at most {}.",
            payload.size(), kMaxDataUriPayload, kMaxImageBytes, kMaxImageBytes);
    }
    auto bytes = decode_base64(payload);
    if (!bytes) {
        return std::unexpected(
            std::move(bytes.error())
                .context("What: image data URI decoding failed. Why: the payload after ';base64,' is "
                         "not valid standard base64. How: encode the image bytes with standard "
                         "base64 and send data:image/<type>;base64,<payload>."));
    }
    if (bytes->size() > kMaxImageBytes) {
        return fail(
            "What: decoded image data exceeds the input limit. Why: the data URI decoded to {} bytes, above the "
            "{}-byte limit. How: resize or recompress the image before encoding it.",
            bytes->size(), kMaxImageBytes);
    }
    return bytes;
}

// A negative expected dimension matches any size, but the ranks must be equal. For example, {-1,
// 3, 224, 224} matches {2, 3, 224, 224} but not {2, 3, 224}.
bool shape_matches(std::span<const std::int64_t> expected, std::span<const std::int64_t> actual) {
    if (expected.size() != actual.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] >= 0 && expected[i] != actual[i]) return false;
    }
    return true;
}

// Every request-side failure below is reported through this as status 400, with its message
// prefixed.
ChatImageError invalid_input(const Error& error) { return {400, "invalid image input: " + error.to_string()}; }

}  // namespace

// Only the header is read, so the size is known before anything is decoded or reserved. A 1000x800
// image gives 1000 * 800 * 3 = 2,400,000 bytes. A return of 0 reserves nothing for images that
// decoding will refuse anyway.
std::size_t decoded_image_bytes(std::span<const std::uint8_t> bytes) {
    auto header = read_image_header(bytes);
    // Decoding refuses what has no readable header or too many pixels, before it allocates.
    if (!header || std::uint64_t{header->width} * header->height > kMaxImagePixels) return 0;
    return std::size_t{header->width} * header->height * 3;
}

// busy means other requests hold the room, so the client may retry (503). too_large, and any
// result the switch does not return on, falls through to 413. That message reports reserved() +
// bytes, which is what the reservation would have reached.
std::expected<void, ChatImageError> reserve_decoded_images(std::size_t bytes, MemoryReservation& memory) {
    switch (memory.grow_by(bytes)) {
        case Reserved::ok: return {};
        case Reserved::busy: return std::unexpected(ChatImageError{503, std::string(kImageMemoryFull)});
        case Reserved::too_large: break;
    }
    return std::unexpected(ChatImageError{
        413, fmt::format("What: the request's images exceed the server's image memory. Why: they decode to at least "
                         "{} bytes of pixels, above the {} bytes that the decoded images in flight may hold together. "
                         "How: send fewer or smaller images.",
                         memory.reserved() + bytes, memory.budget()->limit())});
}

bool is_fetched_image_url(std::string_view url) {
    return (url.size() >= 7 && url.starts_with("http://")) || (url.size() >= 8 && url.starts_with("https://"));
}

// Both variant alternatives carry model_input_name, so the generic lambda compiles for each one.
const std::string& input_name(const ImageInputEntry& entry) {
    return std::visit([](const auto& e) -> const std::string& { return e.model_input_name; }, entry);
}

// Data URIs are tried first, then http(s); everything else is refused with its scheme named. A
// "data:" URI that is not "data:image/" ends here too, reported as scheme "data".
Result<std::vector<std::uint8_t>> resolve_image_url(std::string_view url, const FetchPolicy& policy) {
    if (url.size() >= 11 && url.starts_with("data:image/")) return decode_data_uri(url);
    if (is_fetched_image_url(url)) return fetch_image_url(url, policy);
    return fail(
        "What: image URL scheme is unsupported. Why: the request used scheme '{}', but image_url accepts only "
        "data:image/...;base64, http, or https inputs. How: embed the image as a base64 data URI or host it at "
        "an HTTP(S) URL.",
        scheme_of(url));
}

// A non-null tensor passes through unchanged; null becomes the error naming the endpoint's
// declared output and content.
Result<const ImageOutputTensor*> require_endpoint_tensor(const ImageOutputTensor* tensor,
                                                         const ImageProcessorEndpoint& e) {
    if (tensor) return tensor;
    return fail(
        "What: image processor endpoint '{}' was not produced. Why: preprocessing.image.outputs declared '{}' "
        "({}, expected {} {}), but its operation emitted no tensor. How: add or fix the '{}' output operation in "
        "typed metadata.",
        e.model_input_name, e.output_name, e.content, ort::to_string(e.expected_type), shape_text(e.expected_shape),
        e.content);
}

namespace {

// The prefill budget left for the prompt and its images, or why the request cannot have images:
// checked before anything is fetched or decoded.
std::expected<std::uint64_t, ChatImageError> image_budget(std::optional<std::uint64_t> context_limit,
                                                          std::size_t url_count, std::uint64_t max_tokens) {
    // Without a context limit, only the server-wide prefill cap applies.
    std::uint64_t budget = kMaxPrefillTokens;
    if (context_limit) {
        // max_tokens equal to the limit passes and leaves a budget of 0. Because of this check,
        // the subtraction below cannot wrap. For example, a limit of 8192 with max_tokens 1024
        // gives min(7168, kMaxPrefillTokens).
        if (max_tokens > *context_limit) {
            return std::unexpected(ChatImageError{
                400,
                fmt::format("What: image request cannot fit within the model context. Why: max_tokens ({}) already "
                            "exceeds the model context limit ({}) before prompt and image tokens are counted. How: "
                            "reduce max_tokens below the model context limit.",
                            max_tokens, *context_limit)});
        }
        budget = std::min(*context_limit - max_tokens, kMaxPrefillTokens);
    }
    // More images than one run takes are refused before anything is fetched or decoded.
    if (url_count > kMaxImagesPerRun) {
        return std::unexpected(invalid_input(
            Error(fmt::format("image batch contains more than the supported limit of {} images; split the request into "
                              "smaller batches",
                              kMaxImagesPerRun))));
    }
    return budget;
}

}  // namespace

std::expected<ResolvedImages, ChatImageError> fetch_chat_images(std::optional<std::uint64_t> context_limit,
                                                                std::span<const std::string> urls,
                                                                std::uint64_t max_tokens, const FetchPolicy& policy,
                                                                MemoryReservation& memory) {
    // The same checks run again in prepare_chat_images, which may also be called without this
    // step.
    CORVANE_TRY(image_budget(context_limit, urls.size(), max_tokens));
    // One slot per URL; data URIs and unsupported URLs stay nullopt here, for prepare_chat_images
    // to resolve.
    ResolvedImages resolved(urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) {
        if (!is_fetched_image_url(urls[i])) continue;
        auto bytes = fetch_image_url(urls[i], policy);
        if (!bytes) return std::unexpected(invalid_input(bytes.error()));
        // Each image is reserved as soon as it arrives, so a busy or too_large result stops the
        // loop before any later URL is fetched.
        CORVANE_TRY(reserve_decoded_images(decoded_image_bytes(*bytes), memory));
        resolved[i] = std::move(*bytes);
    }
    return resolved;
}

std::expected<ChatImageInputs, ChatImageError> prepare_chat_images(
    std::optional<std::uint64_t> context_limit, std::span<const std::string> urls, const ImageProcessor& processor,
    std::vector<std::uint32_t>* prompt, std::uint64_t& prompt_token_count, std::uint64_t max_tokens,
    const FetchPolicy& policy, MemoryReservation& memory, ResolvedImages resolved) {
    // The budget is recomputed rather than passed in, because `resolved` may come from
    // fetch_chat_images or be empty.
    auto budget = CORVANE_TRY(image_budget(context_limit, urls.size(), max_tokens));
    std::vector<std::vector<std::uint8_t>> encoded;
    encoded.reserve(urls.size());
    // The images resolved here are reserved together, so that a request whose images alone pass
    // the budget learns so (413) rather than being told to retry.
    std::size_t unreserved = 0;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        // The size guard lets `resolved` be empty or shorter than `urls`. These images were
        // reserved when fetched, so they are not added to `unreserved`.
        if (i < resolved.size() && resolved[i]) {
            encoded.push_back(std::move(*resolved[i]));
            continue;
        }
        auto bytes = resolve_image_url(urls[i], policy);
        if (!bytes) return std::unexpected(invalid_input(bytes.error()));
        unreserved += decoded_image_bytes(*bytes);
        encoded.push_back(std::move(*bytes));
    }
    // One reservation covers every image resolved in this call, so the 413 check sees their
    // combined size rather than one image at a time.
    CORVANE_TRY(reserve_decoded_images(unreserved, memory));
    // The moved-from entries are released before the pixels are decoded.
    resolved.clear();
    auto bundle = processor.preprocess_images(encoded);
    // The encoded bytes are freed once preprocessing has returned, before the endpoint checks.
    encoded.clear();
    if (!bundle) {
        return std::unexpected(
            invalid_input(std::move(bundle.error())
                              .context("What: image preprocessing failed. Why: encoded image data "
                                       "did not satisfy the typed preprocessing program. How: inspect "
                                       "preprocessing.image transforms, output dtypes, and endpoint "
                                       "shapes.")));
    }
    ChatImageInputs result;
    // The result's tensors follow the order of processor.endpoints, and each endpoint must have a
    // bundle tensor of its name.
    for (const ImageProcessorEndpoint& e : processor.endpoints) {
        auto found = require_endpoint_tensor(bundle->tensor(e.output_name), e);
        if (!found) return std::unexpected(invalid_input(found.error()));
        const ImageOutputTensor& t = **found;
        const ort::TensorElementType type = tensor_element_type(t.dtype);
        // Both the element type and the shape must agree; the shape comparison treats negative
        // declared dimensions as wildcards.
        if (type != e.expected_type || !shape_matches(e.expected_shape, t.shape)) {
            return std::unexpected(invalid_input(Error(fmt::format(
                "What: image processor endpoint '{}' has an incompatible tensor. Why: expected dtype {} shape {}, got "
                "dtype {} shape {}. How: correct preprocessing.image.outputs '{}' and its typed transform operation.",
                e.model_input_name, ort::to_string(e.expected_type), shape_text(e.expected_shape), ort::to_string(type),
                shape_text(t.shape), e.output_name))));
        }
        // The declared shape, wildcards included, is kept beside the actual shape.
        result.tensors.push_back(ImageInputTensor{e.model_input_name, type, e.expected_shape, t.shape, t.data});
    }
    // This status-500 case is checked only after the images have been preprocessed.
    if (!prompt) {
        return std::unexpected(ChatImageError{
            500,
            "What: image placeholder expansion received an untokenized prompt. Why: the server preprocessing order "
            "was violated. How: tokenize before preprocessing and expansion."});
    }
    // `budget` is the prefill room left after max_tokens, which the expansion is given to stay
    // within.
    auto expanded = processor.expand_placeholders(*prompt, bundle->summaries, bundle->thumbnail_order, budget);
    if (!expanded) return std::unexpected(invalid_input(expanded.error()));
    *prompt = std::move(*expanded);
    // The caller's token count is replaced by the length of the expanded prompt, placeholders
    // included.
    prompt_token_count = prompt->size();
    result.summaries = std::move(bundle->summaries);
    // The reservation moves into the result, so the decoded pixels' memory stays held for as long
    // as the inputs live; the caller's `memory` is left moved-from.
    result.memory = std::move(memory);
    return result;
}

}  // namespace corvane::media
