#pragma once
// Reading tokenizer.json: a JSON tree of everything but the model's vocabulary and merges, which are
// read entry by entry into compact tables (a JSON tree of a large vocabulary costs about ten times
// its text).
#include <istream>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "text/tokenizer/models.hpp"

namespace corvane::text {

enum class JsonRead { Ok, Invalid, TooDeep };

// Reads one JSON value, from text or straight from a stream (a file is never held whole in memory).
// The tree keeps an empty object or list in place of the streamed members "model"."vocab" (object
// or list) and "model"."merges" (list). Arrays and objects nested deeper than `max_depth` stop the
// read (TooDeep).
JsonRead read_tokenizer_json(std::string_view text, nlohmann::json& tree, ModelTables& tables, std::size_t max_depth);
JsonRead read_tokenizer_json(std::istream& in, nlohmann::json& tree, ModelTables& tables, std::size_t max_depth);

}  // namespace corvane::text
