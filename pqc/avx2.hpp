// Attributes of the AVX2 code. Such code is compiled for AVX2 whatever the build's flags (the
// program is built for every x86-64 processor) and runs only when use_avx2() says so.
#pragma once

// A function compiled for AVX2 (with POPCNT, which every AVX2 processor has).
#define QM_AVX2 [[gnu::target("avx2,popcnt")]]

// A helper of such functions, always inlined into them.
#define QM_AVX2_INLINE [[gnu::target("avx2,popcnt"), gnu::always_inline]] inline
