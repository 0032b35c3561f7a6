#include <gtest/gtest.h>

#include "base/json_writer.hpp"
#include "server/core/sse.hpp"

using namespace corvane;
using namespace corvane::core;

TEST(Sse, Events) {
    EXPECT_EQ(sse_data_event("{}"), "data: {}\n\n");
    // The raw newline in the message is JSON-escaped to \n, so the whole payload stays on one SSE
    // data line.
    EXPECT_EQ(
        sse_error_event("generation failed: x\ny"),
        "event: error\ndata: {\"error\":{\"message\":\"generation failed: x\\ny\",\"type\":\"server_error\"}}\n\n");
    EXPECT_EQ(sse_done_event(), "data: [DONE]\n\n");
}

TEST(JsonWriter, Floats) {
    const std::pair<float, const char*> cases[] = {
        {1.0f, "1.0"}, {0.1f, "0.1"}, {-0.25f, "-0.25"}, {1e-7f, "1e-07"}, {3.4028235e38f, "3.4028235e+38"},
        {0.3f, "0.3"},
    };
    for (auto [value, text] : cases) {
        std::string out;
        json::write_f32(out, value);
        EXPECT_EQ(out, text);
    }
    std::string list;
    float values[] = {1.5f, std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity(), 2.0f};
    json::write_f32_list(list, values);
    EXPECT_EQ(list, "[1.5,null,null,2.0]");
    std::string empty;
    json::write_f32_list(empty, {});
    EXPECT_EQ(empty, "[]");
    std::string control;
    // The explicit length 3 keeps the leading control byte and the two following bytes as one
    // string.
    json::write_string(control, std::string("\x01\xc3\xa9", 3));
    EXPECT_EQ(control, "\"\\u0001\xc3\xa9\"");
}
