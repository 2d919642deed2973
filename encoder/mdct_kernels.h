// The transforms of mdct.cpp, written once for lanes of doubles of every
// width (simd_lanes.h), so that each is one source for its scalar form
// (one value, compiled by mdct.cpp), its SSE2 form (two slots of the
// filterbank side by side, mdct.cpp) and its AVX2 form (four slots or four
// bands side by side, avx2_kernels.cpp): the analysis filterbank of a slot
// and the MDCT of a band. The tables come with the calls (the factor
// records of simd_kernels.h).
#ifndef QUOB_MDCT_KERNELS_H
#define QUOB_MDCT_KERNELS_H

#include "simd_kernels.h"
#include "simd_lanes.h"

namespace {

constexpr double sqrt_half = 0.70710678118654752440;   // sqrt(1/2)
constexpr double sqrt3_half = 0.86602540378443864676;  // sqrt(3)/2 = cos(pi/6)
constexpr float sqrt3_half_f = 0.86602540378443864676f;

// ---- Analysis filterbank

// Unnormalised DCT-III of N values: out[k] = sum_m in[m] cos(pi (2k + 1) m / (2N)).
// Halving: with G the transform of the even-numbered inputs and H that of
// in[2n + 1] + in[2n - 1] (in[-1] = 0), out[k] = G[k] + H[k] / (2 cos(pi (2k + 1) / (2N)))
// and out[N - 1 - k] = G[k] - H[k] / (2 cos(...)); the 2-point stage's factor
// is sqrt(1/2). costab holds the factors 1 / (2 cos(...)) of the stages
// N = 4, 8, 16, 32 in turn (the N-point stage's from N / 2 - 2 on).
template <int N, typename V>
QUOB_INLINE void dct3(const V *in, V *out, const double *costab)
{
    if constexpr (N == 2) {
        const V h = in[1] * sqrt_half;
        out[0] = in[0] + h;
        out[1] = in[0] - h;
    } else {
        constexpr int H = N / 2;
        V even[H], odd[H], g[H], h[H];
        even[0] = in[0];
        odd[0] = in[1];
        for (int n = 1; n < H; n++) {
            even[n] = in[2 * n];
            odd[n] = in[2 * n + 1] + in[2 * n - 1];
        }
        dct3<H>(even, g, costab);
        dct3<H>(odd, h, costab);
        const double *f = costab + (N / 2 - 2);
        for (int k = 0; k < H; k++) {
            const V t = h[k] * f[k];
            out[k] = g[k] + t;
            out[N - 1 - k] = g[k] - t;
        }
    }
}

// The window sums of one slot folded into the 32 inputs a[] of its DCT-III.
// x[n] is the standard's X[n] (x[n] for n = 1..511 is read; the sample at
// n = 0 has weight C[0] = 0): Y[i] = sum_{j<8} C[i + 64j] X[i + 64j], in raw
// sample units, with the coefficients of win_a and win_b (mdct.cpp).
//
// Each Y[i] adds its eight products in the order of their sample index n
// (the products of X[n] and X[512 - n] share one coefficient): in block b
// the two products of Y[i] come at n = 64b + i and n = 64b + 64 - i, the
// first one first for i <= 32. The loops run over i with the blocks
// inside, so that the compiler keeps the sums of neighbouring i in the
// lanes of registers across the blocks; each sum keeps that order. One
// source for every instruction set: the compiler vectorises it for the
// file's.
QUOB_INLINE void subband_fold(const double *x, const filterbank_factors &t, double a[32])
{
    double y[64];
    const double *enwindow = t.enwindow;
    y[0] = 0.0;
    y[0] += enwindow[63] * x[64];
    y[0] += enwindow[63] * x[448];
    y[0] += enwindow[127] * x[128];
    y[0] += enwindow[127] * x[384];
    y[0] += enwindow[191] * x[192];
    y[0] += enwindow[191] * x[320];
    y[0] += enwindow[255] * x[256];
    for (int i = 1; i <= 32; i++) {
        double sum = 0.0;
        for (int b = 0; b < 4; b++) {
            sum += t.win_a[b][i] * x[64 * b + i];
            sum += t.win_b[b][i] * x[448 - 64 * b + i];
        }
        y[i] = sum;
    }
    for (int i = 33; i < 64; i++) {
        double sum = 0.0;
        for (int b = 0; b < 4; b++) {
            sum += t.win_b[b][i] * x[448 - 64 * b + i];
            sum += t.win_a[b][i] * x[64 * b + i];
        }
        y[i] = sum;
    }

    // Fold the 64 sums into the 32 inputs of a DCT-III, using the evenness
    // of cos in (i - 16) and cos((2k + 1)(64 - m) pi / 64) = -cos((2k + 1) m pi / 64).
    // Y[48] has weight cos((2k + 1) pi / 2) = 0 for every band.
    a[0] = y[16];
    for (int m = 1; m <= 16; m++) a[m] = y[16 + m] + y[16 - m];
    for (int m = 17; m < 32; m++) a[m] = y[16 + m] - y[80 - m];
}

// W slots of the analysis filterbank side by side, slot j in lane j: from
// X[n] = x[j][n] it computes S[k] = sum_{i<64} cos((2k + 1)(i - 16) pi / 64) Y[i]
// and stores band k at out[j][order[k]].
template <typename V>
QUOB_INLINE void window_subbands(const double *const x[], double *const out[], const filterbank_factors &t)
{
    constexpr int W = V::width;
    double a[W][32];
    for (int j = 0; j < W; j++) subband_fold(x[j], t, a[j]);
    V in[32], s[32];
    for (int m = 0; m < 32; m++) in[m] = V::gather(&a[0][m], 32);
    dct3<32>(in, s, t.dct32_costab);
    for (int k = 0; k < 32; k++) s[k].scatter(out, t.order[k]);
}

// ---- MDCT

// Unnormalised 9-point DCT-II: out[s] = sum_j in[j] cos(pi (2j + 1) s / 18),
// from the sums and differences of in[j] and in[8 - j]; cos18[n] = cos(n pi / 18).
template <typename V>
QUOB_INLINE void dct9(const V in[9], V out[9], const double *cos18)
{
    const double c1 = cos18[1], c2 = cos18[2], c4 = cos18[4], c5 = cos18[5], c7 = cos18[7], c8 = cos18[8];
    const V y0 = in[0] + in[8], y1 = in[1] + in[7], y2 = in[2] + in[6], y3 = in[3] + in[5], y4 = in[4];
    const V d0 = in[0] - in[8], d1 = in[1] - in[7], d2 = in[2] - in[6], d3 = in[3] - in[5];
    out[0] = y0 + y1 + y2 + y3 + y4;
    out[2] = y0 * c2 + y1 * 0.5 - y2 * c8 - y3 * c4 - y4;
    out[4] = y0 * c4 - y1 * 0.5 - y2 * c2 + y3 * c8 + y4;
    out[6] = (y0 + y2 + y3) * 0.5 - y1 - y4;
    out[8] = y0 * c8 - y1 * 0.5 + y2 * c4 - y3 * c2 + y4;
    out[1] = d0 * c1 + d1 * sqrt3_half + d2 * c5 + d3 * c7;
    out[3] = (d0 - d2 - d3) * sqrt3_half;
    out[5] = d0 * c5 - d1 * sqrt3_half - d2 * c7 + d3 * c1;
    out[7] = d0 * c7 - d1 * sqrt3_half + d2 * c1 - d3 * c5;
}

// 36-point MDCT of one band: x[0..17] the previous granule's subband
// samples, x[18..35] the current ones, W a prepared row of mdct_win.
// out[m] = 1/(9 * 32768) sum_i x[i] w[i] cos(pi/72 (2i + 19)(2m + 1)), m < 18.
//
// The window folds the 36 values into 18 DCT-IV inputs u (scaled by
// cos(phi_j) / (9 * 32768), phi_j = (j + 9.5) pi / 36); the pair
// (u[8 - j], u[9 + j]) is rotated by phi_j into A_j, B_j; then with
// DA = DCT-II_9((-1)^j A_j) and DB = DCT-II_9(B):
// out[2r] = (-1)^r (DB[r] + DA[9 - r]), out[2r + 1] = (-1)^(r+1) (DB[r + 1] - DA[8 - r])
// (DA[9] and DB[9] are 0).
template <typename V>
QUOB_INLINE void mdct_long(const V x[36], const double W[36], const mdct_factors &f, V out[18])
{
    V av[9], bv[9];
    for (int j = 0; j < 9; j++) {
        const V a = x[18 + j] * W[18 + j] + x[35 - j] * W[27 + j];
        const V b = x[j] * W[j] - x[17 - j] * W[9 + j];
        const V rot_a = a - b * f.tantab_l[j];
        av[j] = (j & 1) ? -rot_a : rot_a;
        bv[j] = a * f.tantab_l[j] + b;
    }
    V da[9], db[9];
    dct9(av, da, f.cos18);
    dct9(bv, db, f.cos18);
    out[0] = db[0];
    for (int r = 1; r < 9; r++) {
        const V v = db[r] + da[9 - r];
        out[2 * r] = (r & 1) ? -v : v;
    }
    for (int r = 0; r < 8; r++) {
        const V v = db[r + 1] - da[8 - r];
        out[2 * r + 1] = (r & 1) ? v : -v;
    }
    out[17] = da[0];
}

// Three 12-point MDCTs of one band over x[6..17], x[12..23] and x[18..29]
// (window w = 0, 1, 2): X_w[m] = 1/(3 * 32768) sum_i x[6 + 6w + i] sin((i + 0.5) pi / 12)
// cos(pi/24 (2i + 7)(2m + 1)), m < 6, stored at out[3m + w].
// Same scheme as the long transform with 3-point stages: the fold and the
// rotation in double precision, the 3-point transforms and the output
// combination in single precision.
template <typename V>
QUOB_INLINE void mdct_short(const V x[36], const mdct_factors &f, V out[18])
{
    using S = decltype(to_single(x[0]));
    for (int w = 0; w < 3; w++) {
        const V *xs = x + 6 + 6 * w;
        S av[3], bv[3];
        for (int i = 0; i < 3; i++) {
            const double t = f.win[2][i];
            const V f1 = xs[i] * t - xs[5 - i];
            const V f2 = -(xs[6 + i] + xs[11 - i] * t);
            av[i] = to_single(f2 * f.tritab_s[i][1] - f1 * f.tritab_s[i][0]);
            bv[i] = to_single(f2 * f.tritab_s[i][0] + f1 * f.tritab_s[i][1]);
        }
        av[1] = -av[1];
        const S da0 = av[0] + av[1] + av[2];
        const S da1 = (av[0] - av[2]) * sqrt3_half_f;
        const S da2 = (av[0] + av[2]) * 0.5f - av[1];
        const S db0 = bv[0] + bv[1] + bv[2];
        const S db1 = (bv[0] - bv[2]) * sqrt3_half_f;
        const S db2 = (bv[0] + bv[2]) * 0.5f - bv[1];
        out[w] = to_double(db0);
        out[3 + w] = to_double(da2 - db1);
        out[6 + w] = to_double(-(db1 + da2));
        out[9 + w] = to_double(db2 - da1);
        out[12 + w] = to_double(db2 + da1);
        out[15 + w] = to_double(da0);
    }
}

// The 18 lines out[m] of one band to line[0][m].
QUOB_INLINE void store_band_lines(const f64x1 out[18], double *const line[1])
{
    for (int m = 0; m < 18; m++) out[m].store(line[0] + m);
}

#ifdef __AVX2__
// The 18 lines out[m] of four bands, band j in lane j, to line[j][m]: each
// block of four lines transposed in registers (lines m and m + 1
// interleaved lane by lane within each 128-bit half, as m + 2 and m + 3;
// then the low halves of two such registers joined (selector 0x20) give
// bands 0 and 1, their high halves (0x31) bands 2 and 3), lines 16 and 17
// lane by lane; values move unchanged.
QUOB_INLINE void store_band_lines(const f64x4 out[18], double *const line[4])
{
    for (int m = 0; m < 16; m += 4) {
        const __m256d t0 = _mm256_unpacklo_pd(out[m].v, out[m + 1].v), t1 = _mm256_unpackhi_pd(out[m].v, out[m + 1].v);
        const __m256d t2 = _mm256_unpacklo_pd(out[m + 2].v, out[m + 3].v);
        const __m256d t3 = _mm256_unpackhi_pd(out[m + 2].v, out[m + 3].v);
        _mm256_storeu_pd(line[0] + m, _mm256_permute2f128_pd(t0, t2, 0x20));
        _mm256_storeu_pd(line[1] + m, _mm256_permute2f128_pd(t1, t3, 0x20));
        _mm256_storeu_pd(line[2] + m, _mm256_permute2f128_pd(t0, t2, 0x31));
        _mm256_storeu_pd(line[3] + m, _mm256_permute2f128_pd(t1, t3, 0x31));
    }
    out[16].scatter(line, 16);
    out[17].scatter(line, 17);
}
#endif

// The MDCT (by block type: long, start, stop or short) of the W bands
// stored side by side at positions position .. position + W - 1 of the
// slots, band j from prev[t][position + j] and cur[t][position + j], its
// 18 lines to line[j].
template <typename V>
QUOB_INLINE void mdct_bands_at(const double (*prev)[32], const double (*cur)[32], int position, int block_type,
                               const mdct_factors &f, double *const line[])
{
    V x[36];
    for (int t = 0; t < 18; t++) {
        x[t] = V::load(prev[t] + position);
        x[18 + t] = V::load(cur[t] + position);
    }
    V out[18];
    if (block_type == 2)
        mdct_short(x, f, out);
    else
        mdct_long(x, f.win[block_type], f, out);
    store_band_lines(out, line);
}

}  // namespace

#endif
