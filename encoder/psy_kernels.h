// Kernels of psymodel.cpp written once for lanes of doubles (simd_lanes.h):
// the long partitions' spreading for every width (one row at a time in its
// scalar form and in psymodel.cpp's rows with an infinite or undefined
// energy, two rows side by side with SSE2 in psymodel.cpp, four with AVX2
// in avx2_kernels.cpp), and the unpredictability of two (SSE2) or four
// (AVX2) lines at once beside psymodel.cpp's scalar psy_unpredictability.
#ifndef QUOB_PSY_KERNELS_H
#define QUOB_PSY_KERNELS_H

#include <cmath>
#include <cstdint>

#include "simd_lanes.h"

namespace {

// The spread energies ecb[b] = sum of s3[b][k] eb[k] and ctb[b] = sum of
// s3[b][k] cb[k] over k = kf .. kl of row b's range, in that order, for
// rows b < used; `columns` is the matrix transposed (columns[k][b] =
// s3[b][k]), so that W neighbouring rows' values of one k lie side by side.
// Each lane runs over the ranges of all W rows, and outside its own range
// its row holds zeros: with finite energies those products are zeros
// too, which leave the sum as it is (it starts at +0, and a sum of
// non-zero values that cancels is +0 as well). Lanes past `used` are
// computed and stored as well (the arrays hold 64 rows), never read.
template <typename V>
QUOB_INLINE void spread_rows(const double (*columns)[64], const int32_t (*range)[2], int used, const double *eb,
                             const double *cb, double *ecb, double *ctb)
{
    for (int b = 0; b < used; b += V::width) {
        int kf = range[b][0], kl = range[b][1];
        for (int r = b + 1; r < b + V::width && r < used; r++) {
            if (range[r][0] < kf) kf = range[r][0];
            if (range[r][1] > kl) kl = range[r][1];
        }
        V e = V::all(0.0), c = V::all(0.0);
        for (int k = kf; k <= kl; k++) {
            const V s3 = V::load(columns[k] + b);
            e = e + s3 * eb[k];
            c = c + s3 * cb[k];
        }
        e.store(ecb + b);
        c.store(ctb + b);
    }
}

#ifdef __SSE2__
// psy_unpredictability of W lines, one in each lane (an, bn, rn of the line
// now; a1, b1, r1, power1 and a2, b2, r2 of the granules before), with the
// scalar form's operations in its order; its branches become selections,
// and a result that is not finite, or whose divisor d is 0, becomes 0.
template <typename V>
QUOB_INLINE V unpredictability_lanes(V an, V bn, V rn, V a1, V b1, V r1, V power1, V a2, V b2, V r2)
{
    const V zero = V::all(0.0), half = V::all(0.5), one = V::all(1.0);
    const V has1 = not_equal(r1, zero);
    V numre = select(has1, a1 * b1, one);
    V numim = select(has1, (a1 * a1 - b1 * b1) * half, zero);
    V den = select(has1, power1, one);

    const V has2 = not_equal(r2, zero);
    const V t = ((numim + numre) * (a2 + b2)) * half;
    const V re = t - b2 * numim;
    numim = select(has2, t - a2 * numre, numim);
    numre = select(has2, re, numre);
    den = select(has2, den * r2, den);

    const V step = (r1 + r1) - r2;
    const V q = step / den;
    numre = numre * q;
    numim = numim * q;
    const V d = rn + abs(step);
    const V x = (an + bn) * half - numre;
    const V y = (an - bn) * half - numim;
    const V u = sqrt(x * x + y * y) / d;
    // 0 where d is 0 or u is not finite (|u| not below infinity, or NaN)
    const V finite = less(abs(u), V::all(HUGE_VAL));
    return (finite & not_equal(d, zero)) & u;
}
#endif

}  // namespace

#endif
