#pragma once
// Value readers shared by every source: unit-enumeration names and the untagged values, which are
// read from a buffered value and then tried against their shapes.
#include <optional>
#include <span>
#include <string_view>

#include "base/json_value.hpp"
#include "base/read_error.hpp"
#include "base/try.hpp"
#include "metadata/values.hpp"

namespace corvane::metadata {

// The position of `name` among the spellings, or a "unknown variant" message.
ReadResult<std::size_t> match_variant(std::string_view name, std::span<const std::string_view> spellings);

template <typename E>
ReadResult<E> unit_variant(std::string_view name) {
    auto index = CORVANE_TRY(match_variant(name, EnumSpellings<E>::names));
    return static_cast<E>(index);
}

// An integer from 0 to 4294967295, else a width-and-height map; else the untagged mismatch message.
ReadResult<ImageSizeSpec> image_size_from_content(const JsonValue& content);
// A signed 64-bit integer (never negative) or a non-empty text.
ReadResult<Representation> representation_from_content(const JsonValue& content);

}  // namespace corvane::metadata
