// libFuzzer target for the JSON metadata readers (built with -DCORVANE_FUZZ=ON and clang):
//   cmake -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCORVANE_FUZZ=ON && cmake --build build/fuzz --target
//   metadata_json_fuzz build/fuzz/tests/cpp/metadata/metadata_json_fuzz -max_total_time=60 -rss_limit_mb=512
//   tests/cpp/metadata/data
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metadata/document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    using namespace corvane::metadata;
    auto doc = InferenceMetadata::from_json_str(text);
    if (!doc) (void)doc.error().to_string();
    (void)HuggingFaceModelConfig::from_json_str(text);
    (void)json_value_from_str(text);
    return 0;
}
