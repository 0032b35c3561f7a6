/*
 * Checks how HandlerRegistry resolves a handler from domain, operator name and opset version, and
 * that each registry built by with_builtins keeps its own entries apart from every other one.
 */
#include <gtest/gtest.h>

#include "shape/registry.hpp"

namespace corvane::shape {
namespace {

HandlerResult h1(InferenceContext&) { return {}; }
HandlerResult h2(InferenceContext&) { return {}; }
HandlerResult h3(InferenceContext&) { return {}; }

TEST(Registry, SinceVersions) {
    HandlerRegistry r;
    r.register_handler("", "Op", 13, h2);
    r.register_handler("", "Op", 10, h1);
    // Registered out of order, a lookup still takes the entry with the highest since version not
    // above the asked one: 12 finds h1 (since 10), 24 finds h2 (since 13), and 9 is below both.
    EXPECT_EQ(r.lookup("", "Op", 9), nullptr);
    EXPECT_EQ(r.lookup("", "Op", 12), h1);
    EXPECT_EQ(r.lookup("", "Op", 13), h2);
    EXPECT_EQ(r.lookup("", "Op", 24), h2);
    EXPECT_EQ(r.lookup("", "Other", 24), nullptr);
}

TEST(Registry, Domains) {
    HandlerRegistry r;
    r.register_handler("ai.onnx", "Op", 1, h1);
    // The empty domain and ai.onnx reach the same entry, so registering h3 under "" replaces h1
    // and leaves one key.
    EXPECT_EQ(r.lookup("", "Op", 1), h1);
    EXPECT_EQ(r.lookup("ai.onnx", "Op", 1), h1);
    EXPECT_EQ(r.lookup("com.microsoft", "Op", 1), nullptr);
    r.register_handler("", "Op", 1, h3);  // the later registration wins
    EXPECT_EQ(r.lookup("", "Op", 5), h3);
    EXPECT_EQ(r.key_count(), 1u);
}

TEST(Registry, RegisteringIntoOneBuiltinRegistryLeavesOthersAlone) {
    auto a = HandlerRegistry::with_builtins();
    auto b = HandlerRegistry::with_builtins();
    a.register_handler("", "Identity", 1, h1);
    a.register_handler("x", "New", 1, h2);
    EXPECT_EQ(a.lookup("", "Identity", 17), h1);
    EXPECT_NE(b.lookup("", "Identity", 17), h1);
    EXPECT_EQ(b.lookup("x", "New", 1), nullptr);
    // A fresh builtin registry counts as many keys as b, so a's additions reached neither b nor
    // the builtins.
    EXPECT_EQ(HandlerRegistry::with_builtins().key_count(), b.key_count());
}

TEST(Registry, BuiltinsHaveIdentity) {
    auto r = HandlerRegistry::with_builtins();
    EXPECT_NE(r.lookup("", "Identity", 17), nullptr);
}

}  // namespace
}  // namespace corvane::shape
