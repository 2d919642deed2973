// Lanes of the vector kernels: one value (the scalar form) or a register of
// floats, doubles or 32-bit integers (SSE2 and AVX2 widths), each lane
// computing with the operations, the precision and the order of the scalar
// type. A kernel written once as a template over these types is one source
// for every width: + - * and unary - act lane by lane exactly as on the
// scalar type (no fused multiply-add anywhere), and every movement of
// values between lanes is a named helper, below or beside the kernel that
// needs it, whose comment says what it computes.
//
// Everything here has internal linkage: each file that includes this
// compiles its own copy for its own instruction set, so that no caller at
// the x86-64 baseline can be bound to a copy compiled for AVX2.
#ifndef QUOB_SIMD_LANES_H
#define QUOB_SIMD_LANES_H

#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#ifdef __AVX2__
#include <immintrin.h>
#endif

#include "simd.h"

namespace {

// ---- one value: the scalar form of a kernel written for lanes

struct f32x1 {
    static constexpr int width = 1;
    float v;
    static QUOB_INLINE f32x1 load(const float *p) { return {*p}; }
    // One lane is its own reverse.
    static QUOB_INLINE f32x1 load_reversed(const float *p) { return {*p}; }
    static QUOB_INLINE f32x1 all(float c) { return {c}; }
    // A 16-bit sample as a float (exact).
    static QUOB_INLINE f32x1 load_int16(const int16_t *p) { return {(float)*p}; }
    // Lane k of *first and *second = p[at[k]] and p[at[k] + 1].
    static QUOB_INLINE void load_pairs(const float *p, const int *at, f32x1 *first, f32x1 *second)
    {
        first->v = p[at[0]];
        second->v = p[at[0] + 1];
    }
    QUOB_INLINE void store(float *p) const { *p = v; }
    QUOB_INLINE void store_reversed(float *p) const { *p = v; }
};
// Lane k of a, b, c and d to p[k stride + 0 .. 3], in that order.
QUOB_INLINE void store_lane_rows(f32x1 a, f32x1 b, f32x1 c, f32x1 d, float *p, int)
{
    p[0] = a.v;
    p[1] = b.v;
    p[2] = c.v;
    p[3] = d.v;
}
QUOB_INLINE f32x1 operator+(f32x1 a, f32x1 b) { return {a.v + b.v}; }
QUOB_INLINE f32x1 operator-(f32x1 a, f32x1 b) { return {a.v - b.v}; }
QUOB_INLINE f32x1 operator*(f32x1 a, f32x1 b) { return {a.v * b.v}; }
QUOB_INLINE f32x1 operator*(f32x1 a, float c) { return {a.v * c}; }
QUOB_INLINE f32x1 operator-(f32x1 a) { return {-a.v}; }

struct f64x1 {
    static constexpr int width = 1;
    double v;
    static QUOB_INLINE f64x1 all(double c) { return {c}; }
    static QUOB_INLINE f64x1 load(const double *p) { return {*p}; }
    static QUOB_INLINE f64x1 gather(const double *p, int) { return {*p}; }
    QUOB_INLINE void store(double *p) const { *p = v; }
    QUOB_INLINE void scatter(double *const rows[], int at) const { rows[0][at] = v; }
};
QUOB_INLINE f64x1 operator+(f64x1 a, f64x1 b) { return {a.v + b.v}; }
QUOB_INLINE f64x1 operator-(f64x1 a, f64x1 b) { return {a.v - b.v}; }
QUOB_INLINE f64x1 operator*(f64x1 a, double c) { return {a.v * c}; }
QUOB_INLINE f64x1 operator-(f64x1 a) { return {-a.v}; }
// Rounded to single precision (nearest), and back (exact).
QUOB_INLINE f32x1 to_single(f64x1 a) { return {(float)a.v}; }
QUOB_INLINE f64x1 to_double(f32x1 a) { return {(double)a.v}; }

#ifdef __SSE2__
// ---- SSE2: four floats, two doubles, four integers

// The lanes of v in reverse order: the selector 0x1B (fields 0, 1, 2, 3
// from the top) moves lane 3 to lane 0, 2 to 1, 1 to 2 and 0 to 3; values
// move unchanged.
QUOB_INLINE __m128 reverse_lanes(__m128 v) { return _mm_shuffle_ps(v, v, 0x1B); }
QUOB_INLINE __m128i reverse_lanes(__m128i v) { return _mm_shuffle_epi32(v, 0x1B); }

struct f32x4 {
    static constexpr int width = 4;
    __m128 v;
    static QUOB_INLINE f32x4 load(const float *p) { return {_mm_loadu_ps(p)}; }
    // p[3], p[2], p[1], p[0]: the lanes of p[0..3] reversed.
    static QUOB_INLINE f32x4 load_reversed(const float *p) { return {reverse_lanes(_mm_loadu_ps(p))}; }
    // p[0], p[1], p[2] and 0 in the fourth lane, for a table that ends at p[2].
    static QUOB_INLINE f32x4 load_three(const float *p) { return {_mm_set_ps(0.0f, p[2], p[1], p[0])}; }
    static QUOB_INLINE f32x4 all(float c) { return {_mm_set1_ps(c)}; }
    // Four 16-bit samples as floats (exact): each sample into the upper half
    // of a 32-bit lane, shifted down with its sign, converted.
    static QUOB_INLINE f32x4 load_int16(const int16_t *p)
    {
        const __m128i s = _mm_loadl_epi64((const __m128i *)p);
        return {_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(s, s), 16))};
    }
    // Lane k of *first and *second = p[at[k]] and p[at[k] + 1]: the pairs
    // of at[0], at[1] and of at[2], at[3] loaded as two registers
    // (p[a], p[a + 1], p[b], p[b + 1]), whose even lanes are the firsts and
    // odd lanes the seconds.
    static QUOB_INLINE void load_pairs(const float *p, const int *at, f32x4 *first, f32x4 *second)
    {
        const __m128 lo = pairs_of(p, at[0], at[1]), hi = pairs_of(p, at[2], at[3]);
        first->v = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
        second->v = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
    }
    // p[a], p[a + 1], p[b], p[b + 1].
    static QUOB_INLINE __m128 pairs_of(const float *p, int a, int b)
    {
        return _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), (const __m64 *)(p + a)), (const __m64 *)(p + b));
    }
    QUOB_INLINE void store(float *p) const { _mm_storeu_ps(p, v); }
    QUOB_INLINE void store_reversed(float *p) const { _mm_storeu_ps(p, reverse_lanes(v)); }
};
// Lane k of a, b, c and d to p[k stride + 0 .. 3], in that order: the
// 4 x 4 transposition of the four registers, values moved unchanged.
QUOB_INLINE void store_lane_rows(f32x4 a, f32x4 b, f32x4 c, f32x4 d, float *p, int stride)
{
    _MM_TRANSPOSE4_PS(a.v, b.v, c.v, d.v);
    a.store(p);
    b.store(p + stride);
    c.store(p + 2 * stride);
    d.store(p + 3 * stride);
}
QUOB_INLINE f32x4 operator+(f32x4 a, f32x4 b) { return {_mm_add_ps(a.v, b.v)}; }
QUOB_INLINE f32x4 operator-(f32x4 a, f32x4 b) { return {_mm_sub_ps(a.v, b.v)}; }
QUOB_INLINE f32x4 operator*(f32x4 a, f32x4 b) { return {_mm_mul_ps(a.v, b.v)}; }
QUOB_INLINE f32x4 operator*(f32x4 a, float c) { return {_mm_mul_ps(a.v, _mm_set1_ps(c))}; }
// Negation flips the sign bit, as the scalar minus does.
QUOB_INLINE f32x4 operator-(f32x4 a) { return {_mm_xor_ps(a.v, _mm_set1_ps(-0.0f))}; }
#ifdef __SSE4_1__
// v in lanes 0..2 and old in lane 3.
QUOB_INLINE f32x4 keep_last_lane(f32x4 v, f32x4 old) { return {_mm_blend_ps(v.v, old.v, 0x8)}; }
#endif

struct f64x2 {
    static constexpr int width = 2;
    __m128d v;
    static QUOB_INLINE f64x2 all(double c) { return {_mm_set1_pd(c)}; }
    static QUOB_INLINE f64x2 load(const double *p) { return {_mm_loadu_pd(p)}; }
    // a[0] in the low lane, b[0] in the high one.
    static QUOB_INLINE f64x2 load_two(const double *a, const double *b) { return {_mm_loadh_pd(_mm_load_sd(a), b)}; }
    // Lane j = p[j stride].
    static QUOB_INLINE f64x2 gather(const double *p, int stride) { return load_two(p, p + stride); }
    QUOB_INLINE void store(double *p) const { _mm_storeu_pd(p, v); }
    // Lane j to rows[j][at].
    QUOB_INLINE void scatter(double *const rows[], int at) const
    {
        _mm_storel_pd(rows[0] + at, v);
        _mm_storeh_pd(rows[1] + at, v);
    }
    QUOB_INLINE double lane(int k) const { return _mm_cvtsd_f64(k == 0 ? v : _mm_unpackhi_pd(v, v)); }
};
QUOB_INLINE f64x2 operator+(f64x2 a, f64x2 b) { return {_mm_add_pd(a.v, b.v)}; }
QUOB_INLINE f64x2 operator-(f64x2 a, f64x2 b) { return {_mm_sub_pd(a.v, b.v)}; }
QUOB_INLINE f64x2 operator*(f64x2 a, f64x2 b) { return {_mm_mul_pd(a.v, b.v)}; }
QUOB_INLINE f64x2 operator*(f64x2 a, double c) { return {_mm_mul_pd(a.v, _mm_set1_pd(c))}; }
QUOB_INLINE f64x2 operator-(f64x2 a) { return {_mm_xor_pd(a.v, _mm_set1_pd(-0.0))}; }
// The bits of two registers or'ed and and'ed: for the masks below, and
// for values whose bits are all 0 (+0) only when every operand's are.
QUOB_INLINE f64x2 operator|(f64x2 a, f64x2 b) { return {_mm_or_pd(a.v, b.v)}; }
QUOB_INLINE f64x2 operator&(f64x2 a, f64x2 b) { return {_mm_and_pd(a.v, b.v)}; }
// Masks: all bits of a lane set where the comparison holds (false for a NaN).
QUOB_INLINE f64x2 less(f64x2 a, f64x2 b) { return {_mm_cmplt_pd(a.v, b.v)}; }
QUOB_INLINE f64x2 greater(f64x2 a, f64x2 b) { return {_mm_cmpgt_pd(a.v, b.v)}; }
QUOB_INLINE f64x2 equal(f64x2 a, f64x2 b) { return {_mm_cmpeq_pd(a.v, b.v)}; }
QUOB_INLINE bool all_lanes(f64x2 mask) { return _mm_movemask_pd(mask.v) == 3; }
QUOB_INLINE bool any_lane(f64x2 mask) { return _mm_movemask_pd(mask.v) != 0; }
// Every bit of every lane 0: the lanes hold +0 (not -0).
QUOB_INLINE bool all_bits_zero(f64x2 a)
{
    return _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_castpd_si128(a.v), _mm_setzero_si128())) == 0xFFFF;
}
// |a|: the sign bit cleared, as fabs does.
QUOB_INLINE f64x2 abs(f64x2 a) { return {_mm_andnot_pd(_mm_set1_pd(-0.0), a.v)}; }
// The correctly rounded square root, as sqrt is.
QUOB_INLINE f64x2 sqrt(f64x2 a) { return {_mm_sqrt_pd(a.v)}; }
// a > b ? a : b lane by lane (the instruction's rule: b where they are equal
// or one is NaN).
QUOB_INLINE f64x2 max(f64x2 a, f64x2 b) { return {_mm_max_pd(a.v, b.v)}; }
QUOB_INLINE f64x2 operator/(f64x2 a, f64x2 b) { return {_mm_div_pd(a.v, b.v)}; }
// Mask: all bits set where a != b, a NaN included (as != holds for it).
QUOB_INLINE f64x2 not_equal(f64x2 a, f64x2 b) { return {_mm_cmpneq_pd(a.v, b.v)}; }
// yes where the mask is all ones, no where it is zero: a branch with both
// of its sides computed, the side not taken dropped whole.
QUOB_INLINE f64x2 select(f64x2 mask, f64x2 yes, f64x2 no)
{
    return {_mm_or_pd(_mm_and_pd(mask.v, yes.v), _mm_andnot_pd(mask.v, no.v))};
}
// The larger lane: hi > lo ? hi : lo.
QUOB_INLINE double largest_lane(f64x2 a)
{
    const double lo = a.lane(0), hi = a.lane(1);
    return hi > lo ? hi : lo;
}

struct i32x4 {
    static constexpr int width = 4;
    __m128i v;
    static QUOB_INLINE i32x4 load(const int *p) { return {_mm_loadu_si128((const __m128i *)p)}; }
};
QUOB_INLINE i32x4 operator|(i32x4 a, i32x4 b) { return {_mm_or_si128(a.v, b.v)}; }
QUOB_INLINE i32x4 operator&(i32x4 a, int mask) { return {_mm_and_si128(a.v, _mm_set1_epi32(mask))}; }
// Every lane is 0: the byte mask of the lanes equal to 0 has all 16 bits.
QUOB_INLINE bool all_zero(i32x4 a) { return _mm_movemask_epi8(_mm_cmpeq_epi32(a.v, _mm_setzero_si128())) == 0xFFFF; }
// Every lane has 0 in the bits of `mask`.
QUOB_INLINE bool all_zero_in(i32x4 a, int mask)
{
#ifdef __SSE4_1__
    return _mm_testz_si128(a.v, _mm_set1_epi32(mask)) != 0;
#else
    return all_zero(a & mask);
#endif
}
#endif

#ifdef __AVX2__
// ---- AVX2: eight floats, four doubles, eight integers

// The eight lanes of v in reverse order: lane 7 - k to lane k.
QUOB_INLINE __m256 reverse_lanes(__m256 v) { return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0)); }

struct f32x8 {
    static constexpr int width = 8;
    __m256 v;
    static QUOB_INLINE f32x8 load(const float *p) { return {_mm256_loadu_ps(p)}; }
    // p[7], ..., p[0]: the lanes of p[0..7] reversed.
    static QUOB_INLINE f32x8 load_reversed(const float *p) { return {reverse_lanes(_mm256_loadu_ps(p))}; }
    static QUOB_INLINE f32x8 all(float c) { return {_mm256_set1_ps(c)}; }
    // Eight 16-bit samples as floats (exact), widened with their signs.
    static QUOB_INLINE f32x8 load_int16(const int16_t *p)
    {
        return {_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128((const __m128i *)p)))};
    }
    // Lane k of *first and *second = p[at[k]] and p[at[k] + 1]: as
    // f32x4's, with lanes 0..3 in the lower half and 4..7 in the upper one
    // (the shuffles act on each half alike).
    static QUOB_INLINE void load_pairs(const float *p, const int *at, f32x8 *first, f32x8 *second)
    {
        const __m256 lo = halves(f32x4::pairs_of(p, at[0], at[1]), f32x4::pairs_of(p, at[4], at[5]));
        const __m256 hi = halves(f32x4::pairs_of(p, at[2], at[3]), f32x4::pairs_of(p, at[6], at[7]));
        first->v = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
        second->v = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
    }
    // lower in lanes 0..3, upper in 4..7.
    static QUOB_INLINE __m256 halves(__m128 lower, __m128 upper)
    {
        return _mm256_insertf128_ps(_mm256_castps128_ps256(lower), upper, 1);
    }
    QUOB_INLINE void store(float *p) const { _mm256_storeu_ps(p, v); }
    QUOB_INLINE void store_reversed(float *p) const { _mm256_storeu_ps(p, reverse_lanes(v)); }
};
// Lane k of a, b, c and d to p[k stride + 0 .. 3], in that order: the
// 4 x 4 transposition of f32x4 in each half (lanes 0..3, then 4..7),
// values moved unchanged.
QUOB_INLINE void store_lane_rows(f32x8 a, f32x8 b, f32x8 c, f32x8 d, float *p, int stride)
{
    const __m256 ab_lo = _mm256_unpacklo_ps(a.v, b.v), ab_hi = _mm256_unpackhi_ps(a.v, b.v);
    const __m256 cd_lo = _mm256_unpacklo_ps(c.v, d.v), cd_hi = _mm256_unpackhi_ps(c.v, d.v);
    const __m256 rows[4] = {_mm256_shuffle_ps(ab_lo, cd_lo, _MM_SHUFFLE(1, 0, 1, 0)),
                            _mm256_shuffle_ps(ab_lo, cd_lo, _MM_SHUFFLE(3, 2, 3, 2)),
                            _mm256_shuffle_ps(ab_hi, cd_hi, _MM_SHUFFLE(1, 0, 1, 0)),
                            _mm256_shuffle_ps(ab_hi, cd_hi, _MM_SHUFFLE(3, 2, 3, 2))};
    for (int k = 0; k < 4; k++) {
        _mm_storeu_ps(p + k * stride, _mm256_castps256_ps128(rows[k]));
        _mm_storeu_ps(p + (k + 4) * stride, _mm256_extractf128_ps(rows[k], 1));
    }
}
QUOB_INLINE f32x8 operator+(f32x8 a, f32x8 b) { return {_mm256_add_ps(a.v, b.v)}; }
QUOB_INLINE f32x8 operator-(f32x8 a, f32x8 b) { return {_mm256_sub_ps(a.v, b.v)}; }
QUOB_INLINE f32x8 operator*(f32x8 a, f32x8 b) { return {_mm256_mul_ps(a.v, b.v)}; }
QUOB_INLINE f32x8 operator*(f32x8 a, float c) { return {_mm256_mul_ps(a.v, _mm256_set1_ps(c))}; }

struct f64x4 {
    static constexpr int width = 4;
    __m256d v;
    static QUOB_INLINE f64x4 all(double c) { return {_mm256_set1_pd(c)}; }
    static QUOB_INLINE f64x4 load(const double *p) { return {_mm256_loadu_pd(p)}; }
    static QUOB_INLINE f64x4 gather(const double *p, int stride)
    {
        return {_mm256_set_pd(p[3 * stride], p[2 * stride], p[stride], p[0])};
    }
    QUOB_INLINE void store(double *p) const { _mm256_storeu_pd(p, v); }
    QUOB_INLINE void scatter(double *const rows[], int at) const
    {
        alignas(32) double lane[4];
        _mm256_store_pd(lane, v);
        for (int j = 0; j < 4; j++) rows[j][at] = lane[j];
    }
};
QUOB_INLINE f64x4 operator+(f64x4 a, f64x4 b) { return {_mm256_add_pd(a.v, b.v)}; }
QUOB_INLINE f64x4 operator-(f64x4 a, f64x4 b) { return {_mm256_sub_pd(a.v, b.v)}; }
QUOB_INLINE f64x4 operator*(f64x4 a, f64x4 b) { return {_mm256_mul_pd(a.v, b.v)}; }
QUOB_INLINE f64x4 operator*(f64x4 a, double c) { return {_mm256_mul_pd(a.v, _mm256_set1_pd(c))}; }
QUOB_INLINE f64x4 operator-(f64x4 a) { return {_mm256_xor_pd(a.v, _mm256_set1_pd(-0.0))}; }
QUOB_INLINE f64x4 operator|(f64x4 a, f64x4 b) { return {_mm256_or_pd(a.v, b.v)}; }
QUOB_INLINE f64x4 operator&(f64x4 a, f64x4 b) { return {_mm256_and_pd(a.v, b.v)}; }
// The predicates of f64x2's less, greater and equal, which are those of
// the SSE2 comparisons.
QUOB_INLINE f64x4 less(f64x4 a, f64x4 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_LT_OS)}; }
QUOB_INLINE f64x4 greater(f64x4 a, f64x4 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_GT_OS)}; }
QUOB_INLINE f64x4 equal(f64x4 a, f64x4 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_EQ_OQ)}; }
QUOB_INLINE bool all_lanes(f64x4 mask) { return _mm256_movemask_pd(mask.v) == 15; }
QUOB_INLINE bool any_lane(f64x4 mask) { return _mm256_movemask_pd(mask.v) != 0; }
QUOB_INLINE bool all_bits_zero(f64x4 a)
{
    const __m256i bits = _mm256_castpd_si256(a.v);
    return _mm256_testz_si256(bits, bits) != 0;
}
QUOB_INLINE f64x4 abs(f64x4 a) { return {_mm256_andnot_pd(_mm256_set1_pd(-0.0), a.v)}; }
QUOB_INLINE f64x4 sqrt(f64x4 a) { return {_mm256_sqrt_pd(a.v)}; }
QUOB_INLINE f64x4 max(f64x4 a, f64x4 b) { return {_mm256_max_pd(a.v, b.v)}; }
// The largest lane: the larger of lanes 0 and 2 against the larger of
// lanes 1 and 3, each comparison as in f64x2's.
QUOB_INLINE double largest_lane(f64x4 a)
{
    alignas(32) double lane[4];
    _mm256_store_pd(lane, a.v);
    const double lo = lane[0] > lane[2] ? lane[0] : lane[2], hi = lane[1] > lane[3] ? lane[1] : lane[3];
    return hi > lo ? hi : lo;
}
// Each lane rounded to single precision (nearest), and back (exact).
QUOB_INLINE f32x4 to_single(f64x4 a) { return {_mm256_cvtpd_ps(a.v)}; }
QUOB_INLINE f64x4 operator/(f64x4 a, f64x4 b) { return {_mm256_div_pd(a.v, b.v)}; }
QUOB_INLINE f64x4 not_equal(f64x4 a, f64x4 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_NEQ_UQ)}; }
QUOB_INLINE f64x4 select(f64x4 mask, f64x4 yes, f64x4 no) { return {_mm256_blendv_pd(no.v, yes.v, mask.v)}; }
QUOB_INLINE f64x4 to_double(f32x4 a) { return {_mm256_cvtps_pd(a.v)}; }

struct i32x8 {
    static constexpr int width = 8;
    __m256i v;
    static QUOB_INLINE i32x8 load(const int *p) { return {_mm256_loadu_si256((const __m256i *)p)}; }
};
QUOB_INLINE i32x8 operator|(i32x8 a, i32x8 b) { return {_mm256_or_si256(a.v, b.v)}; }
QUOB_INLINE bool all_zero(i32x8 a) { return _mm256_testz_si256(a.v, a.v) != 0; }
QUOB_INLINE bool all_zero_in(i32x8 a, int mask) { return _mm256_testz_si256(a.v, _mm256_set1_epi32(mask)) != 0; }
#endif

}  // namespace

#endif
