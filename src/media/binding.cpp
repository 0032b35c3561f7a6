// Binding a pipeline's image program outputs to its components' graph inputs at load time.
//
// An output names its endpoint as "component.input", or by the input's name alone when exactly one
// component has such an input. Its dtype must be the graph input's own, as the tensors are bound
// without conversion, and no input may be fed twice. The first pixels endpoint fixes the pixel shape
// the preprocessor checks its output against.
#include <set>
#include <utility>

#include "media/outputs.hpp"
#include "media/processor.hpp"
#include "onnx_ir/dtype.hpp"

namespace corvane::media {

// Tries the eight listed types by their onnx display names first and then the four short
// spellings, so "half" and "fp16" both give Float16; any other word, including a differently cased
// one, gives nullopt.
std::optional<ort::TensorElementType> image_dtype_element_type(std::string_view word) {
    using T = ort::TensorElementType;
    // Image outputs take these types by their display names, plus the short float spellings; the
    // words are matched exactly (no case folding or trimming, unlike package dtype fields).
    constexpr T kTypes[] = {T::Float32, T::Float16, T::BFloat16, T::Int64, T::Int32, T::Int8, T::Uint8, T::Bool};
    constexpr std::pair<std::string_view, T> kShort[] = {
        {"fp32", T::Float32}, {"fp16", T::Float16}, {"half", T::Float16}, {"bf16", T::BFloat16}};
    for (T type : kTypes) {
        if (word == onnx::display_name(ort::onnx_code(type))) return type;
    }
    for (const auto& [spelling, type] : kShort) {
        if (word == spelling) return type;
    }
    return std::nullopt;
}

// Resolves each declared output to one component input in declaration order, checks it and turns
// it into an endpoint; the first failure ends the binding. Names split at the first dot, so if
// "vision" is a component, "vision.pixel.values" means component "vision" and input
// "pixel.values".
Result<ImageProcessor> bind_image_processor(const metadata::ImagePreprocessingProgram& program,
                                            const std::optional<metadata::PipelineVisionConfig>& vision,
                                            std::span<const ComponentInput> inputs) {
    if (!vision) {
        return fail(
            "What: typed image processor binding discovery failed. Why: preprocessing.image is declared, but "
            "pipeline.vision has no placeholder expansion contract. How: add typed pipeline.vision metadata "
            "before serving image chat requests.");
    }
    // These component names decide the split: a dotted output name is read as qualified only when
    // its prefix names a real component.
    std::set<std::string_view> components;
    for (const ComponentInput& in : inputs) components.insert(in.component);
    std::vector<ImageProcessorEndpoint> endpoints;
    std::optional<std::vector<std::int64_t>> pixel_shape;
    std::set<std::string> bound;
    for (const metadata::ImageOutputBinding& b : program.outputs) {
        const ComponentInput* found = nullptr;
        const std::size_t dot = b.name.find('.');
        // A qualified name never falls back to the unqualified search, so if the component lacks
        // that input, the output is missing.
        if (dot != std::string::npos && components.contains(std::string_view(b.name).substr(0, dot))) {
            const std::string_view component = std::string_view(b.name).substr(0, dot);
            const std::string_view input = std::string_view(b.name).substr(dot + 1);
            for (const ComponentInput& in : inputs) {
                if (in.component == component && in.name == input) found = &in;
            }
        } else {
            // A dotted name whose prefix is not a component, such as "pixel.values" with no
            // "pixel" component, is matched whole against input names; two or more matches are
            // rejected rather than one being picked.
            std::size_t matches = 0;
            for (const ComponentInput& in : inputs) {
                if (in.name == b.name) {
                    if (!found) found = &in;
                    ++matches;
                }
            }
            if (matches > 1) {
                return fail(
                    "What: image processor endpoint '{}' is ambiguous. Why: {} ONNX component inputs share that "
                    "unqualified name. How: use an exact component.input name in preprocessing.image.outputs.",
                    b.name, matches);
            }
        }
        if (!found) {
            // An optional output with no matching input is skipped, adding neither an endpoint nor
            // a pixel shape.
            if (b.optional.value_or(false)) continue;
            return fail(
                "What: image processor endpoint '{}' is missing. Why: preprocessing.image.outputs declares "
                "content '{}' dtype '{}' but no ONNX component input matches that metadata endpoint. How: name "
                "the exact component.input endpoint or add the missing graph input operation.",
                b.name, b.content, b.dtype);
        }
        const std::string qualified = found->component + "." + found->name;
        // The dtype is mapped only after the endpoint is found, so an unknown dtype on a skipped
        // optional output is never reported.
        const auto type = image_dtype_element_type(b.dtype);
        if (!type) {
            return fail(
                "What: image output dtype metadata is unsupported. Why: '{}' has no typed tensor mapping. How: "
                "declare float32, float16, bfloat16, int64, int32, int8, uint8, or bool.",
                b.dtype);
        }
        if (*type != found->type) {
            return fail(
                "What: image processor endpoint '{}' has an incompatible dtype. Why: typed metadata declares {}, "
                "but the ONNX input expects {} shape {}. How: correct preprocessing.image.outputs '{}' dtype or "
                "the graph input type.",
                qualified, ort::to_string(*type), ort::to_string(found->type), shape_text(found->dims), b.name);
        }
        // Duplicates are found by the resolved component.input, so "pixel_values" and
        // "vision.pixel_values" collide when both resolve to the same input.
        if (!bound.insert(qualified).second) {
            return fail(
                "What: image processor endpoint '{}' is bound more than once. Why: multiple "
                "preprocessing.image.outputs resolve to the same ONNX input. How: give every typed output a "
                "unique component.input endpoint.",
                qualified);
        }
        // Only the first pixels endpoint sets the shape; later pixels endpoints are still bound
        // with their own dims.
        if (b.content == "pixels" && !pixel_shape) pixel_shape = found->dims;
        endpoints.push_back({b.name, qualified, b.content, found->dims, found->type});
    }
    // This also fails when the only pixels output was optional and was skipped.
    if (!pixel_shape) {
        return fail(
            "What: image processor initialization failed. Why: preprocessing.image.outputs has no resolved "
            "content='pixels' endpoint with an expected dtype/shape. How: declare a pixels output bound to the "
            "pipeline's primary image tensor input.");
    }
    return ImageProcessor::create(std::move(endpoints), *pixel_shape, program, *vision);
}

}  // namespace corvane::media
