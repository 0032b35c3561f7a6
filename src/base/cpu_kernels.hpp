#pragma once
// Hot loops get an AVX2 variant beside the baseline one, picked when the program loads (an ifunc).
// ThreadSanitizer cannot run ifunc resolvers (they run before it is set up), so its builds keep the
// baseline only.
#if defined(__x86_64__) && defined(__GNUC__) && defined(__linux__) && !defined(__SANITIZE_THREAD__)
#define CORVANE_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define CORVANE_AVX2_CLONES
#endif
