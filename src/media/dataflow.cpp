/*
 * Compiles an image preprocessing program into the pixel arithmetic that each named value carries,
 * after checking that the program is well typed. type_values walks the transforms in order and
 * gives every named output a value kind and the structural steps on its path, while also building
 * the program-wide set of those steps. check_bindings then requires each output binding to select
 * a value of a fitting kind whose structural path matches the program's. collect_branches walks
 * the transforms a second time and accumulates, for each value, the normalize and rescale steps
 * taken since its decode. A transform without declared inputs reads the single value produced just
 * before it.
 */
#include "base/try.hpp"
#include "media/dataflow.hpp"

#include <optional>
#include <vector>

namespace corvane::media {
namespace {

using metadata::ImageTransform;
using Names = std::vector<std::string>;

// A typed value: what it holds, and which structural steps (resize, tile, patchify, flatten, pad)
// lie on the way to it.
struct Value {
    ImageValueKind kind;
    StructuralPath path;
};

bool is_decode(const std::string& op) { return op == "decode" || op == "decode_rgb"; }

// The inputs a transform reads: declared, else the one preceding value, else none for a decode.
Result<Names> transform_inputs(std::size_t index, const ImageTransform& t, const Names& preceding) {
    if (t.inputs) return *t.inputs;
    if (preceding.size() == 1) return preceding;
    if (is_decode(t.op)) return Names{};
    return fail("image transform {} ('{}') must declare inputs because the preceding transform produced {} values",
                index, t.op, preceding.size());
}

// One-input operations: accepted input kinds, and the produced kind (none: same as the input).
struct UnaryRule {
    std::string_view op;
    std::vector<ImageValueKind> accepts;
    std::optional<ImageValueKind> produces;
    bool StructuralPath::*flag;
};

const std::vector<UnaryRule>& unary_rules() {
    using K = ImageValueKind;
    // Built once and searched linearly; each op name appears only once, so find_unary's first
    // match is the only one.
    static const std::vector<UnaryRule> rules{
        {"convert_rgb", {K::Raster}, K::Raster, nullptr},
        {"resize", {K::Raster}, K::Raster, &StructuralPath::resize},
        {"rescale", {K::Raster, K::Tiles}, std::nullopt, nullptr},
        {"normalize", {K::Raster, K::Tiles}, std::nullopt, nullptr},
        {"tile", {K::Raster}, K::Tiles, &StructuralPath::tile},
        {"patchify", {K::Raster, K::Tiles}, K::Patches, &StructuralPath::patchify},
        {"flatten", {K::Patches}, K::FlatPatches, &StructuralPath::flatten},
        {"emit_original_size", {K::Raster}, K::OriginalSize, nullptr},
        {"emit_transformed_size", {K::Raster, K::Tiles}, K::TransformedSize, nullptr},
        {"emit_validity_mask", {K::Tiles}, K::ValidityMask, nullptr},
        {"emit_patch_coordinates", {K::Patches, K::FlatPatches}, K::Coordinates, nullptr},
        {"emit_grid_coordinates", {K::Patches, K::FlatPatches}, K::Grid, nullptr},
    };
    return rules;
}

const UnaryRule* find_unary(const std::string& op) {
    for (const auto& rule : unary_rules()) {
        if (rule.op == op) return &rule;
    }
    return nullptr;
}

// Typing: the kind and path of every named value; returns the program-wide path.
Result<StructuralPath> type_values(const metadata::ImagePreprocessingProgram& program,
                                   std::map<std::string, Value>& values) {
    // An OR of the structural flags over every transform. check_bindings compares each bound
    // value's own path against it.
    StructuralPath program_path;
    Names preceding;
    for (std::size_t i = 0; i < program.transforms.size(); ++i) {
        const ImageTransform& t = program.transforms[i];
        const auto inputs = CORVANE_TRY(transform_inputs(i, t, preceding));
        std::vector<const Value*> in;
        for (const auto& name : inputs) {
            // `values` holds only the outputs of earlier transforms, so a transform can read
            // values defined before it, never after.
            const auto it = values.find(name);
            if (it == values.end()) {
                return fail(
                    "image transform {} ('{}') consumes unknown value '{}'; declare a preceding transform "
                    "output with that name",
                    i, t.op, name);
            }
            in.push_back(&it->second);
        }

        std::vector<Value> produced;
        if (is_decode(t.op)) {
            if (!in.empty()) return fail("image transform {} ('{}') must not declare inputs", i, t.op);
            // Each decode starts a new Raster with an empty path.
            produced.push_back({ImageValueKind::Raster, {}});
        } else if (t.op == "pad") {
            // pad gives one output per input, in input order, and each keeps its input's path with
            // pad added.
            if (in.empty()) return fail("image transform {} ('pad') expects at least one input", i);
            for (const Value* v : in) {
                ImageValueKind kind;
                if (v->kind == ImageValueKind::Patches || v->kind == ImageValueKind::FlatPatches) {
                    kind = ImageValueKind::PaddedPatches;
                } else if (v->kind == ImageValueKind::Coordinates) {
                    kind = ImageValueKind::PaddedCoordinates;
                } else {
                    return fail("image transform {} ('pad') cannot pad input {}; expected patches or coordinates", i,
                                to_string(v->kind));
                }
                StructuralPath path = v->path;
                path.pad = true;
                produced.push_back({kind, path});
            }
            program_path.pad = true;
        } else if (const UnaryRule* rule = find_unary(t.op)) {
            if (in.size() != 1) return fail("image transform {} ('{}') expects one input, got {}", i, t.op, in.size());
            const Value& v = *in.front();
            bool accepted = false;
            // The input's kind must appear in the rule's accepts list.
            for (ImageValueKind k : rule->accepts) accepted = accepted || k == v.kind;
            if (!accepted) {
                return fail("image transform {} ('{}') received incompatible input {}", i, t.op, to_string(v.kind));
            }
            StructuralPath path = v.path;
            if (rule->flag != nullptr) {
                // The structural step is recorded both on this value's path and in the
                // program-wide path.
                path.*(rule->flag) = true;
                program_path.*(rule->flag) = true;
            }
            // With no produced kind, the input's kind is kept; for example, rescale applied to
            // Tiles yields Tiles.
            produced.push_back({rule->produces.value_or(v.kind), path});
        } else {
            return fail("unsupported required image transform '{}' at preprocessing.image.transforms[{}]", t.op, i);
        }

        // Outputs are required here, so type checking works only for programs that name their
        // values.
        if (!t.outputs) {
            return fail("image transform {} ('{}') must declare outputs in an explicitly named preprocessing program",
                        i, t.op);
        }
        if (t.outputs->size() != produced.size()) {
            return fail(
                "image transform {} ('{}') declares {} outputs, but this operation produces {}; fix "
                "preprocessing.image.transforms[{}].outputs",
                i, t.op, t.outputs->size(), produced.size(), i);
        }
        for (std::size_t o = 0; o < produced.size(); ++o) {
            const std::string& name = (*t.outputs)[o];
            if (name.empty()) return fail("image transform {} declares an empty output name", i);
            // A name may be defined only once across the whole program; an empty name is refused
            // just before this check.
            if (values.contains(name)) {
                return fail("image transform {} ('{}') redefines value '{}'; transform output names must be unique", i,
                            t.op, name);
            }
            values.emplace(name, produced[o]);
        }
        // The declared names, not the produced values, become the default input of the next
        // transform.
        preceding = *t.outputs;
    }
    return program_path;
}

// resize and tile are always compared. patchify_flags adds patchify. all_flags adds patchify,
// flatten and pad. For example, a validity mask on resize→tile in a program that also patchifies
// passes, because patchify is not compared for it.
bool same_flags(const StructuralPath& a, const StructuralPath& b, bool patchify_flags, bool all_flags) {
    if (a.resize != b.resize || a.tile != b.tile) return false;
    if (patchify_flags && a.patchify != b.patchify) return false;
    if (all_flags && (a.patchify != b.patchify || a.flatten != b.flatten || a.pad != b.pad)) return false;
    return true;
}

// Bindings: every binding selects a value of a fitting kind on the program's structural chain.
Result<void> check_bindings(const metadata::ImagePreprocessingProgram& program,
                            const std::map<std::string, Value>& values, const StructuralPath& program_path) {
    using K = ImageValueKind;
    bool has_patchify = false, has_pad = false;
    for (const auto& t : program.transforms) {
        has_patchify = has_patchify || t.op == "patchify";
        has_pad = has_pad || t.op == "pad";
    }
    for (const auto& binding : program.outputs) {
        if (!binding.source) {
            return fail("image output '{}' must declare source in an explicitly named preprocessing program",
                        binding.name);
        }
        const auto it = values.find(*binding.source);
        if (it == values.end()) {
            return fail("image output '{}' selects unknown source '{}'; choose a declared transform output",
                        binding.name, *binding.source);
        }
        const Value& v = it->second;
        bool fits = false;
        // Which flags must match the program path: None (original_size) accepts a value from any
        // branch.
        enum { None, ResizeTile, UpToPatchify, All } flags = None;
        // Any content not listed below leaves `fits` false and is refused as incompatible.
        const std::string& c = binding.content;
        if (c == "pixels") {
            // The expected pixel kind follows the program's last structural stage: padded patches
            // if any pad exists, else patches if any patchify exists, else raster or tiles.
            if (has_pad)
                fits = v.kind == K::PaddedPatches;
            else if (has_patchify)
                fits = v.kind == K::Patches || v.kind == K::FlatPatches;
            else
                fits = v.kind == K::Raster || v.kind == K::Tiles;
            flags = All;
        } else if (c == "original_size") {
            fits = v.kind == K::OriginalSize;
        } else if (c == "validity_mask") {
            fits = v.kind == K::ValidityMask;
            flags = ResizeTile;
        } else if (c == "transformed_size") {
            fits = v.kind == K::TransformedSize;
            flags = ResizeTile;
        } else if (c == "patch_coordinates") {
            // Coordinates must be the padded kind whenever the program pads.
            fits = v.kind == (has_pad ? K::PaddedCoordinates : K::Coordinates);
            flags = UpToPatchify;
        } else if (c == "grid_dimensions") {
            fits = v.kind == K::Grid;
            flags = UpToPatchify;
        }
        if (!fits) {
            return fail(
                "image output '{}' declares content '{}' but source '{}' carries {}; bind the output to a "
                "compatible transform value",
                binding.name, c, *binding.source, to_string(v.kind));
        }
        if (flags != None && !same_flags(v.path, program_path, flags == UpToPatchify, flags == All)) {
            return fail(
                "image output '{}' selects source '{}' from a structural branch that the current packer "
                "cannot execute independently; resize, tile, patchify, flatten, and pad must follow the "
                "output's selected dataflow path",
                binding.name, *binding.source);
        }
    }
    return {};
}

// Missing values and any count other than three both fail, with the key named in the message.
Result<std::array<float, 3>> three_values(const std::optional<std::vector<float>>& values, std::string_view key) {
    if (!values) return fail("image normalize transform requires {}", key);
    if (values->size() != 3) {
        return fail("image normalize transform {} must contain 3 RGB values, got {}", key, values->size());
    }
    return std::array<float, 3>{(*values)[0], (*values)[1], (*values)[2]};
}

// Branches: the pixel steps from a decode to every named value.
Result<std::map<std::string, PixelSteps>> collect_branches(const metadata::ImagePreprocessingProgram& program) {
    // type_values has already run and refused unknown names, so at() finds every input when this
    // is reached from compile_image_dataflow.
    std::map<std::string, PixelSteps> branches;
    Names preceding;
    for (std::size_t i = 0; i < program.transforms.size(); ++i) {
        const ImageTransform& t = program.transforms[i];
        auto inputs = CORVANE_TRY(transform_inputs(i, t, preceding));
        std::vector<PixelSteps> produced;
        if (is_decode(t.op)) {
            produced.emplace_back();
        } else if (t.op == "pad") {
            // Each pad output inherits its input's steps unchanged.
            for (const auto& name : inputs) produced.push_back(branches.at(name));
        } else {
            if (inputs.size() != 1) {
                return fail("image transform {} ('{}') expects one input, got {}", i, t.op, inputs.size());
            }
            // Structural and emit operations copy the input's steps without adding any; only
            // normalize and rescale append. For example, decode→rescale(1/255)→normalize gives
            // [multiply, normalize].
            PixelSteps steps = branches.at(inputs.front());
            if (t.op == "normalize") {
                auto mean = CORVANE_TRY(three_values(t.mean, "mean"));
                auto deviation = CORVANE_TRY(three_values(t.std, "std"));
                steps.push_back(PixelStep::normalize(mean, deviation));
            } else if (t.op == "rescale") {
                if (!t.scale) return fail("image rescale transform requires scale metadata");
                steps.push_back(PixelStep::multiply(static_cast<float>(*t.scale)));
            }
            produced.push_back(std::move(steps));
        }
        // Outputs were already required during typing; value_or only guards against a missing
        // list.
        const Names outputs = t.outputs.value_or(Names{});
        if (outputs.size() != produced.size()) {
            return fail("image transform {} ('{}') declares {} outputs, but compiled {} value branches", i, t.op,
                        outputs.size(), produced.size());
        }
        // Each output's steps are stored under its name, where later transforms and the returned
        // map find them.
        for (std::size_t o = 0; o < outputs.size(); ++o) branches[outputs[o]] = std::move(produced[o]);
        preceding = outputs;
    }
    return branches;
}

}  // namespace

// "Unknown" covers values outside the listed enumerators.
std::string_view to_string(ImageValueKind kind) {
    switch (kind) {
        case ImageValueKind::Raster: return "Raster";
        case ImageValueKind::Tiles: return "Tiles";
        case ImageValueKind::Patches: return "Patches";
        case ImageValueKind::FlatPatches: return "FlatPatches";
        case ImageValueKind::PaddedPatches: return "PaddedPatches";
        case ImageValueKind::Coordinates: return "Coordinates";
        case ImageValueKind::PaddedCoordinates: return "PaddedCoordinates";
        case ImageValueKind::Grid: return "Grid";
        case ImageValueKind::OriginalSize: return "OriginalSize";
        case ImageValueKind::TransformedSize: return "TransformedSize";
        case ImageValueKind::ValidityMask: return "ValidityMask";
    }
    return "Unknown";
}

// A single declared inputs list, outputs list or binding source is enough to make the program
// explicitly named.
bool is_explicitly_named(const metadata::ImagePreprocessingProgram& program) {
    for (const auto& t : program.transforms) {
        if (t.inputs || t.outputs) return true;
    }
    for (const auto& binding : program.outputs) {
        if (binding.source) return true;
    }
    return false;
}

// Typing must come first, since the binding check reads its values and path and the branch pass
// assumes that names already resolve.
Result<std::map<std::string, PixelSteps>> compile_image_dataflow(const metadata::ImagePreprocessingProgram& program) {
    std::map<std::string, Value> values;
    auto program_path = CORVANE_TRY(type_values(program, values));
    CORVANE_TRY(check_bindings(program, values, program_path));
    return collect_branches(program);
}

}  // namespace corvane::media
