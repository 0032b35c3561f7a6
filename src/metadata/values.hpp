#pragma once
// Enumerations and small values of the metadata records.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace corvane::metadata {

// Enumerations without content, written as their spelling (or a one-key map with a null value).
enum class SequenceLengthScalarBroadcast { UnitBatch };
enum class SequenceInputKind { TokenIds, InputsEmbeds };
enum class KvOwnership { Owned, Shared };
enum class AbsentInputKind { Zeros };
enum class MtpHiddenLayout { Bsh, Bshc };
enum class MtpKvMode { ProposalLocal, AcceptedPrefix };
enum class MtpWeightSource { TargetInitializer };

// The spellings of each unit enumeration, indexed by the enumerator's value.
template <typename E>
struct EnumSpellings;
template <>
struct EnumSpellings<SequenceLengthScalarBroadcast> {
    static constexpr std::array<std::string_view, 1> names{"unit_batch"};
};
template <>
struct EnumSpellings<SequenceInputKind> {
    static constexpr std::array<std::string_view, 2> names{"token_ids", "inputs_embeds"};
};
template <>
struct EnumSpellings<KvOwnership> {
    static constexpr std::array<std::string_view, 2> names{"owned", "shared"};
};
template <>
struct EnumSpellings<AbsentInputKind> {
    static constexpr std::array<std::string_view, 1> names{"zeros"};
};
template <>
struct EnumSpellings<MtpHiddenLayout> {
    static constexpr std::array<std::string_view, 2> names{"BSH", "BSHC"};
};
template <>
struct EnumSpellings<MtpKvMode> {
    static constexpr std::array<std::string_view, 2> names{"proposal_local", "accepted_prefix"};
};
template <>
struct EnumSpellings<MtpWeightSource> {
    static constexpr std::array<std::string_view, 1> names{"target_initializer"};
};

template <typename E>
constexpr std::string_view spelling(E e) {
    return EnumSpellings<E>::names[static_cast<std::size_t>(e)];
}

// Kinds read from a string with several accepted spellings; any other text is kept as `Other`.
struct ProposalType {
    enum class Kind { Eagle3, PEagle, Mtp, DFlash, SharedKv, Other };
    Kind kind = Kind::Other;
    std::string other;  // the text as written, for `Other`

    // Known spellings compare after ASCII lower-casing.
    static ProposalType from_text(std::string text);
    std::string_view name() const;  // "Eagle3" ... or the `Other` text
    friend bool operator==(const ProposalType&, const ProposalType&) = default;
};

struct RunOn {
    enum class Kind { PromptOnly, EveryStep, FinalOnly, OnDemand, Other };
    Kind kind = Kind::Other;
    std::string other;

    static RunOn from_text(std::string text);
    std::string_view name() const;
    friend bool operator==(const RunOn&, const RunOn&) = default;
};

struct PipelineStrategyKind {
    enum class Kind { Autoregressive, Iterative, SinglePass, Composite, NestedAutoregressive, Other };
    Kind kind = Kind::Other;
    std::string other;

    static PipelineStrategyKind from_text(std::string text);
    std::string_view name() const;
    friend bool operator==(const PipelineStrategyKind&, const PipelineStrategyKind&) = default;
};

// One tensor dimension: a fixed non-negative size or a non-empty symbol.
struct Representation {
    std::variant<std::int64_t, std::string> value;

    static Representation fixed(std::int64_t n) { return {n}; }
    static Representation symbol(std::string s) { return {std::move(s)}; }
    bool is_fixed() const { return value.index() == 0; }
    std::int64_t as_fixed() const { return std::get<0>(value); }
    const std::string& as_symbol() const { return std::get<1>(value); }
    friend bool operator==(const Representation&, const Representation&) = default;
};

// The target size of an image resize: one edge length, or width and height.
struct ImageSizeSpec {
    struct Dimensions {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        friend bool operator==(const Dimensions&, const Dimensions&) = default;
    };
    std::variant<std::uint32_t, Dimensions> value;

    bool is_single() const { return value.index() == 0; }
    friend bool operator==(const ImageSizeSpec&, const ImageSizeSpec&) = default;
};

}  // namespace corvane::metadata
