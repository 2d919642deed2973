// The top of a granule's spectrum for bit counting (bitcount.cpp's
// count1_scan): its scalar form and its vector form, the latter written
// once for lanes of integers of every width (simd_lanes.h) and compiled by
// bitcount.cpp for SSE2 and by avx2_kernels.cpp for AVX2. The forms give
// the same results.
//
// Scanned downward from line 576: count1_end, above the last pair that is
// not (0, 0); big_values, below the quadruples under count1_end whose
// values are all 0 or 1; and the lengths of those quadruples in the count1
// tables A and B, packed in the high and low 16 bits of ab (quad_cost:
// both lengths of each quadruple index 8 v + 4 w + 2 x + y).
#ifndef QUOB_BITCOUNT_KERNELS_H
#define QUOB_BITCOUNT_KERNELS_H

#include <cstdint>

#include "simd_lanes.h"

namespace {

// The line below which the pairs of zeros under line i end.
QUOB_INLINE int below_zero_pairs(const int *ix, int i)
{
    while (i > 1 && ix[i - 1] == 0 && ix[i - 2] == 0) i -= 2;
    return i;
}

inline void count1_scan_scalar(const int *ix, const uint32_t quad_cost[16], int *count1_end, int *big_values,
                               uint32_t *ab)
{
    int i = below_zero_pairs(ix, 576);
    *count1_end = i;
    uint32_t sum = 0;
    while (i > 3) {
        const int v = ix[i - 4], w = ix[i - 3], x = ix[i - 2], y = ix[i - 1];
        if ((unsigned)(v | w | x | y) > 1) break;
        sum += quad_cost[8 * v + 4 * w + 2 * x + y];
        i -= 4;
    }
    *big_values = i;
    *ab = sum;
}

// Every lane 0 or 1: no bit but the lowest set (as unsigned numbers, so a
// negative value is none of them).
template <typename I>
QUOB_INLINE bool zeros_and_ones(I v)
{
    return all_zero_in(v, ~1);
}

#ifdef __SSE2__
// The index 8 v + 4 w + 2 x + y of the quadruple (v, w, x, y) of 0s and 1s
// in the four lanes: the lanes reversed, so that y comes first, and each
// value's only bit moved to the sign bit, which the mask instruction
// gathers lane by lane into bits 0..3.
QUOB_INLINE int quadruple_indices(i32x4 v)
{
    return _mm_movemask_ps(_mm_castsi128_ps(_mm_slli_epi32(reverse_lanes(v.v), 31)));
}
#endif

#ifdef __AVX2__
// The indices of the two quadruples in the eight lanes, the lower one's in
// bits 0..3 and the upper one's in bits 4..7: the same reversal within
// each half of the register (lanes 0..3 and 4..7 are the two quadruples).
QUOB_INLINE int quadruple_indices(i32x8 v)
{
    return _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(_mm256_shuffle_epi32(v.v, 0x1B), 31)));
}
#endif

// The summed lengths of the quadruples in the lanes of v: `cost` holds
// the lengths of every index that quadruple_indices gives (W = 4: one
// quadruple, quad_cost; W = 8: two, quad_pair_cost, whose entry k is
// quad_cost[k & 15] + quad_cost[k >> 4]: the same sum, as the packed
// integer sums are exact in any order).
template <typename I>
QUOB_INLINE uint32_t quadruple_costs(I v, const uint32_t *cost)
{
    return cost[quadruple_indices(v)];
}

// The count1 quadruples under line i, W / 4 at a time while they are all
// 0 or 1 (2 W at a time first: two registers are 0s and 1s when their
// bits or'ed are); returns the line below the last one taken.
template <typename I>
QUOB_INLINE int count1_quadruples(const int *ix, int i, const uint32_t *cost, uint32_t *sum)
{
    constexpr int W = I::width;
    for (; i >= 2 * W; i -= 2 * W) {
        const I lo = I::load(ix + i - 2 * W), hi = I::load(ix + i - W);
        if (!zeros_and_ones(lo | hi)) break;
        *sum += quadruple_costs(hi, cost) + quadruple_costs(lo, cost);
    }
    for (; i >= W; i -= W) {
        const I v = I::load(ix + i - W);
        if (!zeros_and_ones(v)) break;
        *sum += quadruple_costs(v, cost);
    }
    return i;
}

// The vector form: the zeros 4 W and W values at a time, then pair by
// pair; the quadruples W / 4 at a time, then (with AVX2) one more.
// quad_pair_cost: the lengths of two quadruples at once (AVX2 only).
template <typename I>
QUOB_INLINE void count1_scan_lanes(const int *ix, const uint32_t quad_cost[16], const uint32_t quad_pair_cost[256],
                                   int *count1_end, int *big_values, uint32_t *ab)
{
    constexpr int W = I::width;
    const auto at = [ix](int k) QUOB_INLINE_LAMBDA { return I::load(ix + k); };
    int i = 576;
    while (i >= 4 * W && all_zero(at(i - 4 * W) | at(i - 3 * W) | at(i - 2 * W) | at(i - W))) i -= 4 * W;
    while (i >= W && all_zero(at(i - W))) i -= W;
    i = below_zero_pairs(ix, i);
    *count1_end = i;
    uint32_t sum = 0;
    if constexpr (W > 4) {
        i = count1_quadruples<I>(ix, i, quad_pair_cost, &sum);
        i = count1_quadruples<i32x4>(ix, i, quad_cost, &sum);
    } else {
        (void)quad_pair_cost;
        i = count1_quadruples<I>(ix, i, quad_cost, &sum);
    }
    *big_values = i;
    *ab = sum;
}

// ---- The packed lengths in tables 2 (high 16 bits) and 3 (low 16 bits)
// of the value pairs (x, y) of begin .. end, values 0..2 (the region's
// largest value is 2): cost[3 x + y] summed. Integer sums, exact in any
// order, so that the lanes may sum pairs of their own.
inline uint32_t pair_sum_2_3_scalar(const int *begin, const int *end, const uint32_t cost[9])
{
    uint32_t sum = 0;
    for (const int *p = begin; p < end; p += 2) sum += cost[p[0] * 3 + p[1]];
    return sum;
}

#ifdef __AVX2__
// Four pairs at a time: each pair (x, y) in a 64-bit lane, x in its low
// half, so that the low half of 3 v + (v >> 32) is the index 3 x + y; the
// permutation reads entries 0..7 of the table by the index's low three
// bits, index 8 takes the last entry, and the high halves are cleared
// before they are added.
QUOB_INLINE uint32_t pair_sum_2_3_lanes(const int *begin, const int *end, const uint32_t cost[9])
{
    const __m256i table = _mm256_loadu_si256((const __m256i *)cost);
    const __m256i last = _mm256_set1_epi32((int)cost[8]), eight = _mm256_set1_epi32(8);
    const __m256i low_halves = _mm256_set1_epi64x(0xFFFFFFFF);
    __m256i sums = _mm256_setzero_si256();
    const int *p = begin;
    for (; end - p >= 8; p += 8) {
        const __m256i v = _mm256_loadu_si256((const __m256i *)p);
        const __m256i index = _mm256_add_epi32(_mm256_add_epi32(v, _mm256_slli_epi32(v, 1)), _mm256_srli_epi64(v, 32));
        const __m256i entry = _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(table, index), last,
                                                 _mm256_cmpeq_epi32(index, eight));
        sums = _mm256_add_epi32(sums, _mm256_and_si256(entry, low_halves));
    }
    alignas(32) uint32_t lane[8];
    _mm256_store_si256((__m256i *)lane, sums);
    uint32_t sum = lane[0] + lane[2] + lane[4] + lane[6];
    return sum + pair_sum_2_3_scalar(p, end, cost);
}
#endif

}  // namespace

#endif
