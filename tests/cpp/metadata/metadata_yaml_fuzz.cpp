// libFuzzer target for the YAML metadata reader (built with -DCORVANE_FUZZ=ON and clang):
//   cmake -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCORVANE_FUZZ=ON && cmake --build build/fuzz --target
//   metadata_yaml_fuzz build/fuzz/tests/cpp/metadata/metadata_yaml_fuzz -max_total_time=60 -rss_limit_mb=1024
//   tests/cpp/metadata/data
// clang 16 with GCC 12's standard library needs -U__cpp_concepts -D__cpp_concepts=202002L (and
// -Wno-builtin-macro-redefined) in CMAKE_CXX_FLAGS, or <expected> stays empty.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metadata/yaml_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = corvane::metadata::read_yaml_metadata(text);
    if (!doc) (void)doc.error().to_string();
    return 0;
}
