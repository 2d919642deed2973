// The quantizers of count_bits and the 3/4 powers of a granule
// (quantize_pvt.cpp): each with its scalar form and its vector form, the
// latter written once for lanes of doubles of every width (simd_lanes.h)
// and compiled by quantize_pvt.cpp for SSE2 and by avx2_kernels.cpp for
// AVX2. The forms give the same results bit for bit.
#ifndef QUOB_QUANTIZE_KERNELS_H
#define QUOB_QUANTIZE_KERNELS_H

#include <cmath>
#include <cstring>

#include "simd_lanes.h"

namespace {

constexpr int GRANULE_LINES = 576;

// ---- Quantization of 576 magnitudes xr at the inverse step istep, or true
// (q then unfinished) when one of them is greater than `limit`: with the
// correction table adj43 (quantize_xrpow's rounding) or with the fixed
// offset 0.0946 (quantize_xrpow_ISO's).

// The rounding to the value whose magnitude x^(4/3) lies nearest: the first
// rounding picks the correction of its neighbourhood, which moves the
// threshold to the midpoint of the two dequantized magnitudes. Both
// roundings to nearest with ties to even (the default rounding mode).
inline int round_corrected(double x, const double *adj43) { return (int)std::lrint(x + adj43[std::lrint(x)]); }
inline int round_iso(double x) { return (int)std::lrint(x - 0.0946); }

// The scalar forms: the check first, then the rounding of every line.
inline bool any_above(const double *xr, double limit)
{
    for (int i = 0; i < GRANULE_LINES; i++)
        if (xr[i] > limit) return true;
    return false;
}

inline bool quantize_corrected_scalar(const double *xr, int *q, double istep, double limit, const double *adj43)
{
    if (any_above(xr, limit)) return true;
    for (int i = 0; i < GRANULE_LINES; i++) q[i] = round_corrected(xr[i] * istep, adj43);
    return false;
}

inline bool quantize_iso_scalar(const double *xr, int *q, double istep, double limit)
{
    if (any_above(xr, limit)) return true;
    for (int i = 0; i < GRANULE_LINES; i++) q[i] = round_iso(xr[i] * istep);
    return false;
}

// True when all values of x0 and x1 lie below half a step: they quantize to
// 0 (the first rounding gives 0, whose correction is 0; magnitudes are
// never negative).
template <typename D>
QUOB_INLINE bool below_half(D x0, D x1)
{
    const D half = D::all(0.5);
    return all_lanes(less(x0, half) & less(x1, half));
}

#ifdef __SSE2__
// The corrected rounding of four scaled values (x0: lines i, i + 1; x1:
// lines i + 2, i + 3) into q[0..3]: the conversion instruction rounds to
// nearest with ties to even, as lrint does, into the two low integer lanes;
// the corrections are read through those integers (lane 1 brought to lane
// 0 by the selector 1), and the two pairs of results joined into one
// register (the low 64 bits of each).
QUOB_INLINE void round_corrected(f64x2 x0, f64x2 x1, const double *adj43, int *q)
{
    const __m128i t0 = _mm_cvtpd_epi32(x0.v), t1 = _mm_cvtpd_epi32(x1.v);
    const f64x2 a0 = f64x2::load_two(&adj43[_mm_cvtsi128_si32(t0)], &adj43[_mm_cvtsi128_si32(_mm_shuffle_epi32(t0, 1))]);
    const f64x2 a1 = f64x2::load_two(&adj43[_mm_cvtsi128_si32(t1)], &adj43[_mm_cvtsi128_si32(_mm_shuffle_epi32(t1, 1))]);
    const __m128i r0 = _mm_cvtpd_epi32((x0 + a0).v), r1 = _mm_cvtpd_epi32((x1 + a1).v);
    _mm_storeu_si128((__m128i *)q, _mm_unpacklo_epi64(r0, r1));
}

// The offset rounding of four values of v0, v1 at the step into q[0..3].
QUOB_INLINE void round_iso(f64x2 v0, f64x2 v1, f64x2 step, int *q)
{
    const f64x2 offset = f64x2::all(0.0946);
    const __m128i r0 = _mm_cvtpd_epi32((v0 * step - offset).v), r1 = _mm_cvtpd_epi32((v1 * step - offset).v);
    _mm_storeu_si128((__m128i *)q, _mm_unpacklo_epi64(r0, r1));
}
#endif

#ifdef __AVX2__
// The eight-line forms of the two roundings: the conversions as with SSE2,
// the corrections read through the first conversion's integers in memory.
QUOB_INLINE void round_corrected(f64x4 x0, f64x4 x1, const double *adj43, int *q)
{
    alignas(16) int t[8];
    _mm_store_si128((__m128i *)t, _mm256_cvtpd_epi32(x0.v));
    _mm_store_si128((__m128i *)(t + 4), _mm256_cvtpd_epi32(x1.v));
    const f64x4 a0{_mm256_set_pd(adj43[t[3]], adj43[t[2]], adj43[t[1]], adj43[t[0]])};
    const f64x4 a1{_mm256_set_pd(adj43[t[7]], adj43[t[6]], adj43[t[5]], adj43[t[4]])};
    _mm256_storeu_si256((__m256i *)q, _mm256_set_m128i(_mm256_cvtpd_epi32((x1 + a1).v), _mm256_cvtpd_epi32((x0 + a0).v)));
}

QUOB_INLINE void round_iso(f64x4 v0, f64x4 v1, f64x4 step, int *q)
{
    const f64x4 offset = f64x4::all(0.0946);
    const __m128i r0 = _mm256_cvtpd_epi32((v0 * step - offset).v), r1 = _mm256_cvtpd_epi32((v1 * step - offset).v);
    _mm256_storeu_si256((__m256i *)q, _mm256_set_m128i(r1, r0));
}
#endif

// The vector form of the corrected quantizer: two registers of lines at a
// time. The blocks below half a step at the top (above the lowpass, or
// too quiet at this gain) quantize to 0 and are only stored; below them
// every block is rounded (a value below half a step rounds to 0, whose
// correction is 0), without a branch on its values that would follow no
// pattern. The check rides on the loads and comes before the table is
// read, so the table sees only values up to 8206; a block below half a
// step holds none above the limit, which lies near 8206 quantizer steps.
template <typename D>
QUOB_INLINE bool quantize_corrected_lanes(const double *xr, int *q, double istep, double limit, const double *adj43)
{
    constexpr int B = 2 * D::width;
    const D step = D::all(istep), lim = D::all(limit);
    int top = GRANULE_LINES;
    while (top >= B && below_half(D::load(xr + top - B) * step, D::load(xr + top - D::width) * step)) top -= B;
    for (int i = top; i < GRANULE_LINES; i += B) std::memset(q + i, 0, B * sizeof *q);
    for (int i = 0; i < top; i += B) {
        const D v0 = D::load(xr + i), v1 = D::load(xr + i + D::width);
        if (any_lane(greater(v0, lim) | greater(v1, lim))) return true;
        round_corrected(v0 * step, v1 * step, adj43, q + i);
    }
    return false;
}

// The vector form of the offset quantizer. Lines of +0 at the top (above
// the lowpass) quantize to 0 and lie below the limit: they are only
// stored. Below them every block is rounded, and the check is made once
// on the largest values of the two registers' lanes: a value is above the
// limit exactly when the largest of its lane is (max(v, m) keeps m where v
// is NaN, as the comparison with the limit ignores it).
template <typename D>
QUOB_INLINE bool quantize_iso_lanes(const double *xr, int *q, double istep, double limit)
{
    constexpr int B = 2 * D::width;
    int top = GRANULE_LINES;
    while (top >= B && all_bits_zero(D::load(xr + top - B) | D::load(xr + top - D::width))) top -= B;
    for (int i = top; i < GRANULE_LINES; i += B) std::memset(q + i, 0, B * sizeof *q);
    const D step = D::all(istep), lim = D::all(limit);
    D largest0 = D::all(-HUGE_VAL), largest1 = D::all(-HUGE_VAL);
    for (int i = 0; i < top; i += B) {
        const D v0 = D::load(xr + i), v1 = D::load(xr + i + D::width);
        largest0 = max(v0, largest0);
        largest1 = max(v1, largest1);
        round_iso(v0, v1, step, q + i);
    }
    return any_lane(greater(largest0, lim) | greater(largest1, lim));
}

// ---- xrpow = |xr|^(3/4) of 576 lines as sqrt(|xr| sqrt(|xr|)), returning
// the largest |xr|.

inline double xrpow_scalar(const double *xr, double *xrpow)
{
    double largest = 0.0;
    for (int i = 0; i < GRANULE_LINES; i++) {
        const double a = std::fabs(xr[i]);
        xrpow[i] = std::sqrt(a * std::sqrt(a));
        if (a > largest) largest = a;
    }
    return largest;
}

// The vector form: two registers of lines at a time; a block of zero lines
// (above the lowpass) has xrpow 0 and leaves the largest value alone.
template <typename D>
QUOB_INLINE double xrpow_lanes(const double *xr, double *xrpow)
{
    constexpr int W = D::width;
    const D zero = D::all(0.0);
    D largest = zero;
    for (int i = 0; i < GRANULE_LINES; i += 2 * W) {
        const D a0 = abs(D::load(xr + i)), a1 = abs(D::load(xr + i + W));
        if (all_lanes(equal(a0 | a1, zero))) {
            zero.store(xrpow + i);
            zero.store(xrpow + i + W);
            continue;
        }
        sqrt(a0 * sqrt(a0)).store(xrpow + i);
        sqrt(a1 * sqrt(a1)).store(xrpow + i + W);
        largest = max(max(largest, a0), a1);
    }
    return largest_lane(largest);
}

// ---- x[i] *= factor for the lines from .. to - 1 (the amplification of a
// band's xrpow): W lines at a time, each product the scalar one.
template <typename D>
QUOB_INLINE void scale_lines(double *x, int from, int to, double factor)
{
    int i = from;
    for (; i + D::width <= to; i += D::width) (D::load(x + i) * factor).store(x + i);
    for (; i < to; i++) x[i] *= factor;
}

}  // namespace

#endif
