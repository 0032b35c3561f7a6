// The plain fixture model's tokenizer, which the route tests' engine-less models share.
#pragma once

#include <filesystem>

namespace corvane::server::testing {

inline const std::filesystem::path kPlainTokenizer =
    std::filesystem::path(CORVANE_FIXTURES_DIR) / "model_dirs" / "plain" / "tokenizer.json";

}  // namespace corvane::server::testing
