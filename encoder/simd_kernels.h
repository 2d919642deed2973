// The AVX2 forms of the vector kernels (avx2_kernels.cpp, compiled for AVX2
// without fused multiply-add), and the tables the kernels are given. Each
// is the AVX2 instance of a kernel of fft_kernels.h, quantize_kernels.h,
// bitcount_kernels.h or mdct_kernels.h, whose scalar forms stand beside
// them, and computes exactly what they compute; the callers choose them
// through simd_best().
#ifndef QUOB_SIMD_KERNELS_H
#define QUOB_SIMD_KERNELS_H

#include <cstdint>

#include "simd.h"

// The rotations of every butterfly of one pass of the Hartley transform,
// i = 1 .. 2 * 4^s - 1: {cos, sin} of i t and of 2 i t.
struct fht_rotations {
    float cr[128], sr[128], cd[128], sd[128];
};

// The tables of mdct.cpp's transforms. The filterbank: the analysis window
// C[1..256], its coefficients arranged for the window sums, the factors of
// the 32-point DCT-III and the position of each band in a slot. The MDCT:
// the prepared windows (row 2: the short transform's tangents),
// tan((i + 9.5) pi / 36), cos(n pi / 18) and the short transform's
// rotations.
struct filterbank_factors {
    const double *enwindow;
    const double (*win_a)[64];
    const double (*win_b)[64];
    const double *dct32_costab;
    const int32_t *order;
};
struct mdct_factors {
    const double (*win)[36];
    const double *tantab_l;
    const double *cos18;
    const double (*tritab_s)[2];
};

#ifdef QUOB_HAVE_AVX2_KERNELS
// The butterfly passes of the radix-4 Hartley transform over n = 256 or
// 1024 values (fft_kernels.h's hartley_passes).
void fht_avx2(float *x, int n, const fht_rotations rot[4]);
// The whole transform of n windowed samples v into out: the first stage
// and first pass (fft_kernels.h's first_passes), then the other passes; rv
// is the 8-bit bit reversal.
// fft_kernels.h's window_samples: v[i] = window[i] s[i], i < n (n a
// multiple of 8).
void window_samples_avx2(const float *window, const int16_t *s, float *v, int n);
void fht_windowed_avx2(const float *v, float *out, int n, const int16_t *rv, const fht_rotations rot[4]);
// The quantizers of count_bits over 576 magnitudes at step istep
// (quantize_kernels.h): the rounding with the correction table adj43, or
// with the fixed offset 0.0946 (ISO); true when a value is above `limit`.
bool quantize_checked_avx2(const double *xr, int *q, double istep, double limit, const double *adj43);
bool quantize_checked_ISO_avx2(const double *xr, int *q, double istep, double limit);
// bitcount.cpp's count1_scan (bitcount_kernels.h): count1_end, big_values
// and the packed count1 lengths (quad_cost: tables A and B of each
// quadruple index; quad_pair_cost: of two quadruples' indices at once).
void count1_scan_avx2(const int *ix, const uint32_t quad_cost[16], const uint32_t quad_pair_cost[256],
                      int *count1_end, int *big_values, uint32_t *ab);
// bitcount.cpp's packed lengths in tables 2 and 3 of the value pairs of
// begin .. end, values 0..2 (bitcount_kernels.h's pair_sum_2_3_scalar).
uint32_t pair_sum_2_3_avx2(const int *begin, const int *end, const uint32_t cost[9]);
// psymodel.cpp's power spectrum of a Hartley spectrum of n values, lines
// 1 .. n / 2 (its scalar and SSE2 forms are psymodel.cpp's).
void power_spectrum_avx2(const float *x, int n, float *energy);
// psymodel.cpp's spreading of the long partitions, four rows at a time
// (psy_kernels.h's spread_rows).
// psymodel.cpp's spreading of the three short windows, before its floor of
// 1e-6: nb_s[w][b] = the sum of spread[b][k] eb_s[w][k] over row b's range,
// in that order, for rows b < used.
void short_spread_avx2(const double (*spread)[64], const int32_t (*range)[2], int used, const double eb_s[3][64],
                       double nb_s[3][64]);
// psymodel.cpp's unpredictability of four lines, one in each lane
// (psy_kernels.h's unpredictability_lanes): in[f][n] is field f of line n,
// in the order an, bn, rn, a1, b1, r1, power1, a2, b2, r2.
void unpredictability4_avx2(const double in[10][4], float u[4]);
// psymodel.cpp's unpredictability from the short spectra ws and their power
// spectra, four groups of four lines j at a time from j while four fit
// below hi; returns the first j not done.
int unpredictability_short_avx2(const float (*ws)[256], const float (*energy)[129], int j, int hi, float *unpred);
void long_spread_avx2(const double (*columns)[64], const int32_t (*range)[2], int used, const double *eb,
                      const double *cb, double *ecb, double *ctb);
// mdct_kernels.h's mdct_bands_at: the MDCT (long, start, stop or short by
// block_type) of the four bands stored at positions position ..
// position + 3 of the slots, band j from prev[t][position + j] and
// cur[t][position + j], its 18 lines to line[j].
void mdct4_avx2(const double (*prev)[32], const double (*cur)[32], int position, int block_type,
                const mdct_factors *f, double *const line[4]);
// quantize_pvt.cpp's xrpow_of (quantize_kernels.h): xrpow =
// sqrt(|xr| sqrt(|xr|)) of 576 lines, returning the largest |xr|.
double xrpow_avx2(const double *xr, double *xrpow);
// Four slots of the analysis filterbank (mdct_kernels.h's window_subbands):
// slot j reads X[n] = x[j][n], n = 1..511, and stores band k at
// out[j][order[k]].
void window_subband4_avx2(const double *const x[4], double *const out[4], const filterbank_factors *f);
#endif

#endif
