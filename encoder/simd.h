// Instruction sets of the vector kernels, chosen at run time by the
// processor the program runs on. Every kernel has a scalar form, compiled in
// every build, with the same results bit for bit; the SSE2 forms are the
// x86-64 baseline, the AVX2 forms (compiled without fused multiply-add) are
// taken when the processor has AVX2.
#ifndef QUOB_SIMD_H
#define QUOB_SIMD_H

enum simd_level { SIMD_SCALAR = 0, SIMD_SSE2 = 1, SIMD_AVX2 = 2 };

// For the small helpers of hot loops (the kernels, the bit counting and
// the bit writer), where a call would cost more than the body.
// QUOB_INLINE_LAMBDA goes between a lambda's parameters and its body.
#define QUOB_INLINE inline __attribute__((always_inline))
#define QUOB_INLINE_LAMBDA __attribute__((always_inline))

// The best level that this build and this processor offer.
inline simd_level simd_best()
{
#if defined(QUOB_HAVE_AVX2_KERNELS) && (defined(__GNUC__) || defined(__clang__))
    if (__builtin_cpu_supports("avx2")) return SIMD_AVX2;
#endif
#ifdef __SSE2__
    return SIMD_SSE2;
#else
    return SIMD_SCALAR;
#endif
}

// Scalar source whose loops gain from AVX2 as the compiler vectorises them
// (integer table sums and maxima, exact in any lane order): the function is
// compiled twice, for the baseline and for AVX2 (no fused multiply-add), and
// the loader binds the one the processor runs. Not under ThreadSanitizer:
// the loader runs the choosing function before the sanitizer's run-time is
// set up, and its instrumented code would crash there.
#if defined(__SANITIZE_THREAD__)
#define QUOB_NO_LOADER_CHOICE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUOB_NO_LOADER_CHOICE 1
#endif
#endif
// Only with GCC: clang binds a call from another file to a copy that only
// the defining file's choice emits, so the program would not link.
#if defined(QUOB_HAVE_AVX2_KERNELS) && defined(__GNUC__) && !defined(__clang__) && !defined(__AVX2__) && \
    !defined(QUOB_NO_LOADER_CHOICE)
#define QUOB_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QUOB_AVX2_CLONES
#endif

#endif
