// The long partitions' spreading of psymodel.cpp, written once for lanes of
// doubles of every width (simd_lanes.h): one row at a time in its scalar
// form and in psymodel.cpp's rows with an infinite or undefined energy, two
// rows side by side with SSE2 (psymodel.cpp), four with AVX2
// (avx2_kernels.cpp).
#ifndef QUOB_PSY_KERNELS_H
#define QUOB_PSY_KERNELS_H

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

}  // namespace

#endif
