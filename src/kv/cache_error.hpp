/*
 * Each failure kind is its own small struct, and an error holds exactly one of them in a
 * std::variant. Callers build an error by returning an alternative, test its kind with is<V>() and
 * read its fields with as<V>(). KvResult<T> pairs a success value with this error through
 * std::expected. The defaulted equality lets tests compare whole errors field by field.
 */
#pragma once
// Errors of the paged KV cache and its storage.
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

namespace corvane::kv {

struct KvCacheError {
    struct SequenceNotFound {
        std::uint64_t sequence_id;
        bool operator==(const SequenceNotFound&) const = default;
    };
    // need and have are kept as the raising code measured them; nothing here checks how they
    // relate.
    struct OutOfMemory {
        std::uint64_t need;
        std::uint64_t have;
        bool operator==(const OutOfMemory&) const = default;
    };
    struct InvalidPosition {
        std::uint64_t position;
        std::uint64_t length;
        bool operator==(const InvalidPosition&) const = default;
    };
    struct PositionEvicted {
        std::uint64_t position;
        std::uint64_t first_retained;
        bool operator==(const PositionEvicted&) const = default;
    };
    // Even field-less alternatives declare operator==, because the variant's defaulted comparison,
    // and so KvCacheError's, only compiles when every alternative is equality-comparable.
    struct ZeroSlidingWindow {
        bool operator==(const ZeroSlidingWindow&) const = default;
    };
    struct StorageNotConfigured {
        bool operator==(const StorageNotConfigured&) const = default;
    };
    struct InvalidTensorShape {
        std::string reason;
        bool operator==(const InvalidTensorShape&) const = default;
    };
    struct UnsupportedDtype {
        std::string text;
        bool operator==(const UnsupportedDtype&) const = default;
    };
    struct UnsupportedQuantizationAxis {
        std::string axis;
        bool operator==(const UnsupportedQuantizationAxis&) const = default;
    };
    struct InvalidLayer {
        std::uint32_t layer;
        std::uint64_t layer_count;
        bool operator==(const InvalidLayer&) const = default;
    };
    struct InvalidQuantizationConfig {
        std::string reason;
        bool operator==(const InvalidQuantizationConfig&) const = default;
    };
    struct PageNotFound {
        std::uint32_t page;
        bool operator==(const PageNotFound&) const = default;
    };

    using Value = std::variant<SequenceNotFound, OutOfMemory, InvalidPosition, PositionEvicted, ZeroSlidingWindow,
                               StorageNotConfigured, InvalidTensorShape, UnsupportedDtype, UnsupportedQuantizationAxis,
                               InvalidLayer, InvalidQuantizationConfig, PageNotFound>;

    // Deliberately implicit, so returning std::unexpected(KvCacheError::PageNotFound{7}) from a
    // KvResult function converts without naming KvCacheError. A type that is not one of the
    // alternatives fails to compile in the variant constructor.
    template <typename V>
    KvCacheError(V v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)

    template <typename V>
    bool is() const {
        return std::holds_alternative<V>(value);
    }
    // std::get throws std::bad_variant_access when another alternative is held, so check is<V>()
    // first.
    template <typename V>
    const V& as() const {
        return std::get<V>(value);
    }

    std::string to_string() const;
    bool operator==(const KvCacheError&) const = default;

    Value value;
};

// For T = void only the error side carries data.
template <typename T>
using KvResult = std::expected<T, KvCacheError>;

}  // namespace corvane::kv
