/*
 * Loads the probe module with RTLD_LOCAL, calls its exported probe, and checks that none of the
 * grammar library's own symbols are exported.
 */
#include <dlfcn.h>

#include <gtest/gtest.h>

namespace {

TEST(GrammarSharedObject, LinksIntoAModuleWithoutExportingTheLibrary) {
    void* handle = dlopen(CORVANE_GRAMMAR_PROBE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto probe = reinterpret_cast<int (*)()>(dlsym(handle, "corvane_grammar_probe"));
    ASSERT_NE(probe, nullptr);
    // 0b101 is bit 0 for "a" (id 0) plus bit 2 for end-of-sequence (id 2).
    EXPECT_EQ(probe(), 0b101);
    EXPECT_EQ(dlsym(handle, "llg_new_matcher"), nullptr);
    EXPECT_EQ(dlsym(handle, "rust_eh_personality"), nullptr);
    dlclose(handle);
}

}  // namespace
