// The processor configuration's operations as a typed image program, and the proof that the image
// preprocessor compiles it.
#include <cstdint>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "base/try.hpp"
#include "genai/vision.hpp"
#include "media/program.hpp"

namespace corvane::genai {
namespace {

using Failure = std::unexpected<GenAiConfigError>;

// Every rejection in this file is a MissingSemantics error whose detail names the fact that was
// absent or unusable, so callers report it with the regeneration advice from
// GenAiConfigError::to_string.
Failure missing(std::string text) { return std::unexpected(GenAiConfigError::missing_semantics(std::move(text))); }

// Returns null both when attrs is not an object and when the key is absent; callers treat either
// case like a value of the wrong type.
const JsonValue* attribute(const ProcessorOperation& op, std::string_view name) {
    return op.attrs.is_object() ? op.attrs.find(name) : nullptr;
}

// An integer written without sign, fraction or exponent, from 1 up.
GenAiResult<std::uint64_t> positive_integer(const ProcessorOperation& op, std::string_view name) {
    const JsonValue* v = attribute(op, name);
    // Absent keys, non-integers and 0 all give one message, e.g. a Resize with width 0 reports
    // "processor Resize.attrs.width".
    if (!v || !v->is_unsigned() || v->as_unsigned() == 0)
        return missing(fmt::format("processor {}.attrs.{}", op.type, name));
    return v->as_unsigned();
}

GenAiResult<std::uint32_t> positive_u32(const ProcessorOperation& op, std::string_view name) {
    auto value = CORVANE_TRY(positive_integer(op, name));
    // Narrowing comes after the positive check, so only values above 4294967295 reach this branch,
    // e.g. a height of 5000000000.
    if (value > std::numeric_limits<std::uint32_t>::max())
        return missing(fmt::format("processor {}.attrs.{} fits in u32", op.type, name));
    return static_cast<std::uint32_t>(value);
}

// Any JSON number is accepted, including 0 and negatives; strings, booleans and null give nullopt,
// which callers turn into a missing-fact error.
std::optional<double> real(const JsonValue& v) {
    if (v.is_unsigned()) return static_cast<double>(v.as_unsigned());
    if (v.is_signed()) return static_cast<double>(v.as_signed());
    if (v.is_float()) return v.as_float();
    return std::nullopt;
}

// Each element rounded to single precision and written back widened exactly.
GenAiResult<JsonValue> real_list(const ProcessorOperation& op, std::string_view name) {
    const JsonValue* v = attribute(op, name);
    if (!v || !v->is_array()) return missing(fmt::format("processor {}.attrs.{}", op.type, name));
    JsonValue::Array out;
    for (const auto& element : v->as_array()) {
        auto x = real(element);
        if (!x) return missing(fmt::format("processor {}.attrs.{}", op.type, name));
        // The float round trip makes the stored value match single precision, e.g. 0.1 is stored
        // as 0.10000000149011612; an empty array passes and gives an empty list.
        out.emplace_back(static_cast<double>(static_cast<float>(*x)));
    }
    return JsonValue(std::move(out));
}

GenAiResult<JsonValue> resize(const ProcessorOperation& op) {
    const std::uint32_t width = CORVANE_TRY(positive_u32(op, "width"));
    const std::uint32_t height = CORVANE_TRY(positive_u32(op, "height"));
    const JsonValue* smart = attribute(op, "smart_resize");
    // smart_resize must be present as the unsigned integer 0 or 1; any other value or kind is
    // rejected before its meaning is checked.
    if (!smart || !smart->is_unsigned() || smart->as_unsigned() > 1)
        return missing(fmt::format("processor {}.attrs.{} must be the numeric flag 0 or 1", op.type, "smart_resize"));
    // Only the flag 0 maps to a fixed stretch to width by height; 1 cannot be expressed by the
    // runtime's resize modes, so it is refused.
    if (smart->as_unsigned() == 1)
        return missing(
            "processor Resize.attrs.smart_resize=false; smart resize is not representable by the runtime's "
            "stretch/crop/pad resize modes");
    JsonValue size{JsonValue::Object{}};
    size.set("width", std::uint64_t{width});
    size.set("height", std::uint64_t{height});
    JsonValue t{JsonValue::Object{}};
    t.set("op", "resize");
    t.set("size", std::move(size));
    t.set("mode", "stretch");
    return t;
}

// The factor is copied as a double, without the single-precision rounding that real_list applies
// to mean and std.
GenAiResult<JsonValue> rescale(const ProcessorOperation& op) {
    const JsonValue* factor = attribute(op, "rescale_factor");
    std::optional<double> value = factor ? real(*factor) : std::nullopt;
    if (!value) return missing("processor Rescale.attrs.rescale_factor");
    JsonValue t{JsonValue::Object{}};
    t.set("op", "rescale");
    t.set("scale", *value);
    return t;
}

// mean and std are read independently; their lengths are not compared here.
GenAiResult<JsonValue> normalize(const ProcessorOperation& op) {
    auto mean = CORVANE_TRY(real_list(op, "mean"));
    auto std_dev = CORVANE_TRY(real_list(op, "std"));
    JsonValue t{JsonValue::Object{}};
    t.set("op", "normalize");
    t.set("mean", std::move(mean));
    t.set("std", std::move(std_dev));
    return t;
}

// The patch geometry must agree with model.vision; an absent size there compares as 0.
GenAiResult<JsonValue> patchify(const ProcessorOperation& op, const GenAiVision& vision) {
    auto patch = CORVANE_TRY(positive_integer(op, "patch_size"));
    auto temporal = CORVANE_TRY(positive_integer(op, "temporal_patch_size"));
    auto merge = CORVANE_TRY(positive_integer(op, "merge_size"));
    // positive_integer already requires 1 or more, so an absent model size never matches, e.g.
    // patch_size 14 against an absent model.vision.patch_size reports (14) and (0).
    const std::uint64_t model_patch = vision.patch_size.value_or(0);
    const std::uint64_t model_merge = vision.spatial_merge_size.value_or(0);
    if (patch != model_patch)
        return missing(fmt::format("processor PatchImage patch_size ({}) must match model.vision.patch_size ({})",
                                   patch, model_patch));
    if (merge != model_merge)
        return missing(
            fmt::format("processor PatchImage merge_size ({}) must match model.vision.spatial_merge_size ({})", merge,
                        model_merge));
    JsonValue t{JsonValue::Object{}};
    t.set("op", "patchify");
    t.set("patch_size", model_patch);
    // temporal_patch_size is copied from the processor config without any comparison against
    // model.vision.
    t.set("temporal_patch_size", temporal);
    t.set("merge_size", model_merge);
    t.set("channel_order", "channels_first");
    t.set("flatten", true);
    return t;
}

// The binding's name is the graph input named in model.vision.inputs, and its dtype comes from the
// matching graph port.
JsonValue output_binding(const std::string& name, std::string content, const GraphPort& port) {
    JsonValue out{JsonValue::Object{}};
    out.set("name", name);
    out.set("content", std::move(content));
    out.set("dtype", port.dtype);
    return out;
}

}  // namespace

// Walks the transforms in file order and emits one typed step per operation, then binds the two
// vision graph inputs as outputs, giving {"image": {"transforms": [...], "outputs": [...]}}; the
// first unknown type or bad attribute ends the walk.
GenAiResult<JsonValue> translate_processor_transforms(const std::vector<ProcessorTransform>& transforms,
                                                      const GenAiVision& vision, const GraphPort& pixel_values,
                                                      const GraphPort& image_grid_thw) {
    JsonValue::Array list;
    std::set<std::string, std::less<>> seen;
    for (const auto& transform : transforms) {
        const ProcessorOperation& op = transform.operation;
        GenAiResult<JsonValue> translated;
        std::string_view name;
        if (op.type == "DecodeImage" || op.type == "ConvertRGB") {
            // DecodeImage and ConvertRGB collapse into a single decode_rgb step, placed where the
            // first of them appears; later ones are dropped.
            if (!seen.insert("decode_rgb").second) continue;
            JsonValue t{JsonValue::Object{}};
            t.set("op", "decode_rgb");
            list.push_back(std::move(t));
            continue;
        } else if (op.type == "Resize") {
            translated = resize(op);
            name = "resize";
        } else if (op.type == "Rescale") {
            translated = rescale(op);
            name = "rescale";
        } else if (op.type == "Normalize") {
            translated = normalize(op);
            name = "normalize";
        } else if (op.type == "PatchImage") {
            translated = patchify(op, vision);
            name = "patchify";
        } else {
            return missing(fmt::format("processor operation '{}' has no typed compatibility mapping", op.type));
        }
        // The step is recorded as seen only after it translated; a repeated Resize or other mapped
        // operation is appended again rather than merged.
        list.push_back(CORVANE_TRY(std::move(translated)));
        seen.emplace(name);
    }
    // Only presence is checked: each of the five steps must occur at least once, in any order.
    for (std::string_view required : {"decode_rgb", "resize", "rescale", "normalize", "patchify"})
        if (!seen.contains(required))
            return missing(fmt::format("processor transform program operation '{}'", required));
    const auto& in = vision.inputs;
    // Both graph input names must be present and pass has_non_space before any binding is built.
    if (!in.pixel_values || !has_non_space(*in.pixel_values)) return missing("model.vision.inputs.pixel_values");
    if (!in.image_grid_thw || !has_non_space(*in.image_grid_thw)) return missing("model.vision.inputs.image_grid_thw");

    JsonValue::Array outputs;
    outputs.push_back(output_binding(*in.pixel_values, "pixels", pixel_values));
    outputs.push_back(output_binding(*in.image_grid_thw, "grid_dimensions", image_grid_thw));
    JsonValue image{JsonValue::Object{}};
    image.set("transforms", std::move(list));
    image.set("outputs", std::move(outputs));
    JsonValue preprocessing{JsonValue::Object{}};
    preprocessing.set("image", std::move(image));
    return preprocessing;
}

// Compiles the synthesized image program against the pixel input's shape, so a program
// ImagePreprocessor rejects fails here with that error's text appended.
GenAiResult<void> check_image_program_executable(const metadata::InferenceMetadata& metadata,
                                                 const GraphPort& pixel_values) {
    if (!metadata.preprocessing || !metadata.preprocessing->image)
        return missing("synthesized typed image preprocessing program");
    std::vector<std::int64_t> shape;
    for (const auto& dim : pixel_values.dims) {
        if (dim && *dim < 0)
            return missing(fmt::format("vision pixel input '{}' dimension {} fits in i64", pixel_values.name, *dim));
        // A dimension without a known size becomes -1, e.g. dims [unknown, 3, 224, 224] give the
        // shape [-1, 3, 224, 224]; a negative known size is rejected above.
        shape.push_back(dim.value_or(-1));
    }
    auto preprocessor = media::ImagePreprocessor::from_program(shape, *metadata.preprocessing->image);
    if (!preprocessor)
        return missing("synthesized image preprocessing program is not executable by ImagePreprocessor: " +
                       preprocessor.error().to_string());
    return {};
}

}  // namespace corvane::genai
