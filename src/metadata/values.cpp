/*
 * Converts text into the kind values ProposalType, RunOn and PipelineStrategyKind, with name() as
 * the inverse, matches enumeration spellings, and reads the untagged image-size and
 * tensor-dimension values from JsonValue. Each from_text looks its key up in a static spelling
 * table through text_kind, and text with no matching spelling is kept in `other`. Only
 * ProposalType lowercases ASCII letters before the lookup; the other two match exactly. name()
 * returns one canonical spelling per kind, or the kept text for Other.
 */
#include <algorithm>
#include <array>
#include <limits>

#include "metadata/value_readers.hpp"

namespace corvane::metadata {

namespace {

// The value of a text kind: the first spelling equal to `key`, else `Other` holding the text.
template <typename T, std::size_t N>
// An unknown spelling is kept as Other with its text rather than refused while reading, so that
// the code that needs the value can say which one it does not know.
T text_kind(std::string text, std::string_view key,
            const std::array<std::pair<std::string_view, typename T::Kind>, N>& table) {
    T out;
    // The first matching spelling wins; on a match, `other` is left empty.
    for (const auto& [spelling, kind] : table) {
        if (spelling == key) {
            out.kind = kind;
            return out;
        }
    }
    out.other = std::move(text);
    return out;
}

}  // namespace

ProposalType ProposalType::from_text(std::string text) {
    using K = Kind;
    // Several spellings map to one kind, and the array size must equal the number of entries.
    static constexpr std::array<std::pair<std::string_view, K>, 10> table{{
        {"eagle", K::Eagle3},
        {"eagle3", K::Eagle3},
        {"eagle-3", K::Eagle3},
        {"peagle", K::PEagle},
        {"p-eagle", K::PEagle},
        {"mtp", K::Mtp},
        {"dflash", K::DFlash},
        {"d-flash", K::DFlash},
        {"shared_kv", K::SharedKv},
        {"shared-kv", K::SharedKv},
    }};
    // Only ASCII A–Z are lowered, so "EAGLE-3" matches "eagle-3" and becomes Eagle3. Unmatched
    // text is kept in its original case.
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text_kind<ProposalType>(std::move(text), lower, table);
}

// For Other the returned view points into `other`, so it is valid only while this object lives.
std::string_view ProposalType::name() const {
    switch (kind) {
        case Kind::Eagle3: return "Eagle3";
        case Kind::PEagle: return "PEagle";
        case Kind::Mtp: return "Mtp";
        case Kind::DFlash: return "DFlash";
        case Kind::SharedKv: return "SharedKv";
        case Kind::Other: break;
    }
    return other;
}

RunOn RunOn::from_text(std::string text) {
    using K = Kind;
    static constexpr std::array<std::pair<std::string_view, K>, 5> table{{
        {"prompt_only", K::PromptOnly},
        {"every_step", K::EveryStep},
        {"always", K::EveryStep},
        {"final_only", K::FinalOnly},
        {"on_demand", K::OnDemand},
    }};
    // Matching is exact and case-sensitive, so "Always" is kept as Other while "always" becomes
    // EveryStep.
    std::string key = text;
    return text_kind<RunOn>(std::move(text), key, table);
}

std::string_view RunOn::name() const {
    switch (kind) {
        case Kind::PromptOnly: return "prompt_only";
        case Kind::EveryStep: return "every_step";
        case Kind::FinalOnly: return "final_only";
        case Kind::OnDemand: return "on_demand";
        case Kind::Other: break;
    }
    return other;
}

PipelineStrategyKind PipelineStrategyKind::from_text(std::string text) {
    using K = Kind;
    static constexpr std::array<std::pair<std::string_view, K>, 9> table{{
        {"autoregressive", K::Autoregressive},
        {"iterative", K::Iterative},
        {"diffusion_steps", K::Iterative},
        {"diffusion-steps", K::Iterative},
        {"single_pass", K::SinglePass},
        {"single-pass", K::SinglePass},
        {"composite", K::Composite},
        {"nested_autoregressive", K::NestedAutoregressive},
        {"nested-autoregressive", K::NestedAutoregressive},
    }};
    std::string key = text;
    return text_kind<PipelineStrategyKind>(std::move(text), key, table);
}

// Aliases print back in canonical form: "diffusion-steps" reads as Iterative and names itself
// "iterative".
std::string_view PipelineStrategyKind::name() const {
    switch (kind) {
        case Kind::Autoregressive: return "autoregressive";
        case Kind::Iterative: return "iterative";
        case Kind::SinglePass: return "single_pass";
        case Kind::Composite: return "composite";
        case Kind::NestedAutoregressive: return "nested_autoregressive";
        case Kind::Other: break;
    }
    return other;
}

// Exact, case-sensitive comparison; the index of the first equal spelling is returned.
ReadResult<std::size_t> match_variant(std::string_view name, std::span<const std::string_view> spellings) {
    for (std::size_t i = 0; i < spellings.size(); ++i) {
        if (spellings[i] == name) return i;
    }
    return read_failure(read_text::unknown_variant(name, spellings));
}

namespace {

// Only an unsigned-form value from 0 to 4294967295 converts; signed, float and larger values give
// none.
std::optional<std::uint32_t> as_u32(const JsonValue& v) {
    if (v.is_unsigned() && v.as_unsigned() <= std::numeric_limits<std::uint32_t>::max()) {
        return static_cast<std::uint32_t>(v.as_unsigned());
    }
    return std::nullopt;
}

}  // namespace

// A bare integer wins first. In a map, keys other than width and height are ignored, and a
// repeated or non-u32 width or height fails the map. For example, {"width": 640, "height": 480,
// "x": 1} gives 640 by 480, while {"width": 640} falls through to the mismatch message.
ReadResult<ImageSizeSpec> image_size_from_content(const JsonValue& content) {
    if (auto single = as_u32(content)) return ImageSizeSpec{*single};
    if (content.is_object()) {
        std::optional<std::uint32_t> width, height;
        bool ok = true;
        for (const auto& [key, value] : content.as_object()) {
            std::optional<std::uint32_t>* slot = key == "width" ? &width : key == "height" ? &height : nullptr;
            if (!slot) continue;
            auto n = as_u32(value);
            if (!n || slot->has_value()) {
                ok = false;
                break;
            }
            *slot = n;
        }
        if (ok && width && height) return ImageSizeSpec{ImageSizeSpec::Dimensions{*width, *height}};
    }
    return read_failure("data did not match any variant of untagged enum ImageSizeSpec");
}

ReadResult<Representation> representation_from_content(const JsonValue& content) {
    // A signed-form value is refused here. An unsigned value up to 9223372036854775807 becomes a
    // fixed size, and a non-empty string becomes a symbol.
    if (content.is_signed()) return read_failure("tensor dimensions must be non-negative");
    if (content.is_unsigned() &&
        content.as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Representation::fixed(static_cast<std::int64_t>(content.as_unsigned()));
    }
    if (content.is_string()) {
        if (content.as_string().empty()) return read_failure("tensor symbols must not be empty");
        return Representation::symbol(content.as_string());
    }
    return read_failure("data did not match any variant of untagged enum Representation");
}

}  // namespace corvane::metadata
