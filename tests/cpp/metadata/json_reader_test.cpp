#include <gtest/gtest.h>

#include "metadata/document.hpp"

namespace corvane::metadata {
namespace {

TEST(JsonReader, Smoke) {
    auto doc = InferenceMetadata::from_json_str(R"({"schema_version": "v1"})");
    ASSERT_TRUE(doc) << doc.error().to_string();
    EXPECT_EQ(doc->schema_version, "v1");
}

}  // namespace
}  // namespace corvane::metadata
