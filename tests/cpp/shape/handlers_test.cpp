#include <gtest/gtest.h>

#include "shape/registry.hpp"

namespace corvane::shape {
namespace {

TEST(Handlers, Placeholder) { EXPECT_NE(HandlerRegistry::with_builtins().lookup("", "Add", 17), nullptr); }

}  // namespace
}  // namespace corvane::shape
