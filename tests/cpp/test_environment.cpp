// Linked into every test binary: the environment the tests expect, unless the caller set it.
#include <cstdlib>

namespace {

const bool g_environment_set = [] {
    ::setenv("CORVANE_FIXTURES_DIR", CORVANE_FIXTURES_DIR, 0);
    if (*CORVANE_ORT_LIBRARY_PATH) ::setenv("CORVANE_ORT_DYLIB", CORVANE_ORT_LIBRARY_PATH, 0);
    return true;
}();

}  // namespace
