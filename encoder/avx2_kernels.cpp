// The AVX2 forms of the vector kernels. The lanes of a register hold
// independent values, each computed with the operations, the order and the
// precision of the scalar form; this file is compiled for AVX2 without fused
// multiply-add, and its functions run only on processors with AVX2.
#include "simd_kernels.h"

#ifdef QUOB_HAVE_AVX2_KERNELS
#include <immintrin.h>

#include <cmath>

#include "bitcount_kernels.h"
#include "fft_kernels.h"
#include "quantize_kernels.h"

// Eight neighbouring butterflies at a time, then four, then the last three
// as four, then one.
void fht_avx2(float *x, int n, const fht_rotations rotations[4])
{
    hartley_passes(x, n, rotations, [](float *group, int k1, const fht_rotations &rot) QUOB_INLINE_LAMBDA {
        int i = butterflies_while_fit<f32x8>(group, k1, 1, rot);
        i = butterflies_while_fit<f32x4>(group, k1, i, rot);
        if (k1 / 2 - i == 3) {
            last_three_butterflies(group, k1, rot);
            i += 3;
        }
        butterflies_while_fit<f32x1>(group, k1, i, rot);
    });
}

bool quantize_checked_avx2(const double *xr, int *q, double istep, double limit, const double *adj43)
{
    return quantize_corrected_lanes<f64x4>(xr, q, istep, limit, adj43);
}

bool quantize_checked_ISO_avx2(const double *xr, int *q, double istep, double limit)
{
    return quantize_iso_lanes<f64x4>(xr, q, istep, limit);
}

double xrpow_avx2(const double *xr, double *xrpow) { return xrpow_lanes<f64x4>(xr, xrpow); }

void count1_scan_avx2(const int *ix, const uint32_t quad_cost[16], int *count1_end, int *big_values, uint32_t *ab)
{
    count1_scan_lanes<i32x8>(ix, quad_cost, count1_end, big_values, ab);
}

// Eight lines at a time from line 1, the mirrored values read backwards;
// the last line of the half (n / 2, its own mirror) alone.
void power_spectrum_avx2(const float *x, int n, float *energy)
{
    int j = 1;
    for (; j + 7 <= n / 2; j += 8) {
        const f32x8 a = f32x8::load(x + j), b = f32x8::load_reversed(x + n - j - 7);
        ((a * a + b * b) * 0.5f).store(energy + j);
    }
    for (; j <= n / 2; j++) energy[j] = (x[j] * x[j] + x[n - j] * x[n - j]) * 0.5f;
}

namespace {

// mdct.cpp's dct9, four transforms side by side.
inline void dct9_quad(const __m256d in[9], __m256d out[9], const double cos18[9])
{
    const auto mul = [](__m256d a, double c) { return _mm256_mul_pd(a, _mm256_set1_pd(c)); };
    const auto add = [](__m256d a, __m256d b) { return _mm256_add_pd(a, b); };
    const auto sub = [](__m256d a, __m256d b) { return _mm256_sub_pd(a, b); };
    const double c1 = cos18[1], c2 = cos18[2], c4 = cos18[4], c5 = cos18[5], c7 = cos18[7], c8 = cos18[8];
    const double s3 = 0.86602540378443864676;
    const __m256d y0 = add(in[0], in[8]), y1 = add(in[1], in[7]), y2 = add(in[2], in[6]), y3 = add(in[3], in[5]),
                  y4 = in[4];
    const __m256d d0 = sub(in[0], in[8]), d1 = sub(in[1], in[7]), d2 = sub(in[2], in[6]), d3 = sub(in[3], in[5]);
    out[0] = add(add(add(add(y0, y1), y2), y3), y4);
    out[2] = sub(sub(sub(add(mul(y0, c2), mul(y1, 0.5)), mul(y2, c8)), mul(y3, c4)), y4);
    out[4] = add(add(sub(sub(mul(y0, c4), mul(y1, 0.5)), mul(y2, c2)), mul(y3, c8)), y4);
    out[6] = sub(sub(mul(add(add(y0, y2), y3), 0.5), y1), y4);
    out[8] = add(sub(add(sub(mul(y0, c8), mul(y1, 0.5)), mul(y2, c4)), mul(y3, c2)), y4);
    out[1] = add(add(add(mul(d0, c1), mul(d1, s3)), mul(d2, c5)), mul(d3, c7));
    out[3] = mul(sub(sub(d0, d2), d3), s3);
    out[5] = add(sub(sub(mul(d0, c5), mul(d1, s3)), mul(d2, c7)), mul(d3, c1));
    out[7] = sub(add(sub(mul(d0, c7), mul(d1, s3)), mul(d2, c1)), mul(d3, c5));
}

inline __m256d negate(__m256d v) { return _mm256_xor_pd(v, _mm256_set1_pd(-0.0)); }

// Stores the 18 lines out[m] of four bands (one per lane) at line[j] + m.
inline void store_lines4(const __m256d out[18], double *const line[4])
{
    for (int m = 0; m < 16; m += 4) {
        const __m256d t0 = _mm256_unpacklo_pd(out[m], out[m + 1]), t1 = _mm256_unpackhi_pd(out[m], out[m + 1]);
        const __m256d t2 = _mm256_unpacklo_pd(out[m + 2], out[m + 3]), t3 = _mm256_unpackhi_pd(out[m + 2], out[m + 3]);
        _mm256_storeu_pd(line[0] + m, _mm256_permute2f128_pd(t0, t2, 0x20));
        _mm256_storeu_pd(line[1] + m, _mm256_permute2f128_pd(t1, t3, 0x20));
        _mm256_storeu_pd(line[2] + m, _mm256_permute2f128_pd(t0, t2, 0x31));
        _mm256_storeu_pd(line[3] + m, _mm256_permute2f128_pd(t1, t3, 0x31));
    }
    alignas(32) double a[4], b[4];
    _mm256_store_pd(a, out[16]);
    _mm256_store_pd(b, out[17]);
    for (int j = 0; j < 4; j++) {
        line[j][16] = a[j];
        line[j][17] = b[j];
    }
}

}  // namespace

void mdct4_avx2(const double (*prev)[32], const double (*cur)[32], int position, int block_type,
                const mdct_factors *f, double *const line[4])
{
    __m256d x[36];
    for (int t = 0; t < 18; t++) {
        x[t] = _mm256_loadu_pd(prev[t] + position);
        x[18 + t] = _mm256_loadu_pd(cur[t] + position);
    }
    __m256d out[18];
    const auto mul = [](__m256d a, double c) { return _mm256_mul_pd(a, _mm256_set1_pd(c)); };
    if (block_type != 2) {
        // mdct.cpp's mdct_long
        const double *W = f->win[block_type];
        __m256d av[9], bv[9];
        for (int j = 0; j < 9; j++) {
            const __m256d a = _mm256_add_pd(mul(x[18 + j], W[18 + j]), mul(x[35 - j], W[27 + j]));
            const __m256d b = _mm256_sub_pd(mul(x[j], W[j]), mul(x[17 - j], W[9 + j]));
            const __m256d rot_a = _mm256_sub_pd(a, mul(b, f->tantab_l[j]));
            av[j] = (j & 1) ? negate(rot_a) : rot_a;
            bv[j] = _mm256_add_pd(mul(a, f->tantab_l[j]), b);
        }
        __m256d da[9], db[9];
        dct9_quad(av, da, f->cos18);
        dct9_quad(bv, db, f->cos18);
        out[0] = db[0];
        for (int r = 1; r < 9; r++) {
            const __m256d v = _mm256_add_pd(db[r], da[9 - r]);
            out[2 * r] = (r & 1) ? negate(v) : v;
        }
        for (int r = 0; r < 8; r++) {
            const __m256d v = _mm256_sub_pd(db[r + 1], da[8 - r]);
            out[2 * r + 1] = (r & 1) ? v : negate(v);
        }
        out[17] = da[0];
    } else {
        // mdct.cpp's mdct_short
        const __m128 s3 = _mm_set1_ps(0.86602540378443864676f), half = _mm_set1_ps(0.5f);
        for (int w = 0; w < 3; w++) {
            const __m256d *xs = x + 6 + 6 * w;
            __m128 av[3], bv[3];
            for (int i = 0; i < 3; i++) {
                const double t = f->win[2][i];
                const __m256d f1 = _mm256_sub_pd(mul(xs[i], t), xs[5 - i]);
                const __m256d f2 = negate(_mm256_add_pd(xs[6 + i], mul(xs[11 - i], t)));
                av[i] = _mm256_cvtpd_ps(_mm256_sub_pd(mul(f2, f->tritab_s[i][1]), mul(f1, f->tritab_s[i][0])));
                bv[i] = _mm256_cvtpd_ps(_mm256_add_pd(mul(f2, f->tritab_s[i][0]), mul(f1, f->tritab_s[i][1])));
            }
            av[1] = _mm_xor_ps(av[1], _mm_set1_ps(-0.0f));
            const __m128 da0 = _mm_add_ps(_mm_add_ps(av[0], av[1]), av[2]);
            const __m128 da1 = _mm_mul_ps(_mm_sub_ps(av[0], av[2]), s3);
            const __m128 da2 = _mm_sub_ps(_mm_mul_ps(_mm_add_ps(av[0], av[2]), half), av[1]);
            const __m128 db0 = _mm_add_ps(_mm_add_ps(bv[0], bv[1]), bv[2]);
            const __m128 db1 = _mm_mul_ps(_mm_sub_ps(bv[0], bv[2]), s3);
            const __m128 db2 = _mm_sub_ps(_mm_mul_ps(_mm_add_ps(bv[0], bv[2]), half), bv[1]);
            out[w] = _mm256_cvtps_pd(db0);
            out[3 + w] = _mm256_cvtps_pd(_mm_sub_ps(da2, db1));
            out[6 + w] = _mm256_cvtps_pd(_mm_xor_ps(_mm_add_ps(db1, da2), _mm_set1_ps(-0.0f)));
            out[9 + w] = _mm256_cvtps_pd(_mm_sub_ps(db2, da1));
            out[12 + w] = _mm256_cvtps_pd(_mm_add_ps(db2, da1));
            out[15 + w] = _mm256_cvtps_pd(da0);
        }
    }
    store_lines4(out, line);
}

namespace {

// mdct.cpp's dct3 with four transforms side by side, one per lane.
template <int N>
inline void dct3_quad(const __m256d *in, __m256d *out, const double *costab)
{
    if constexpr (N == 2) {
        const __m256d h = _mm256_mul_pd(in[1], _mm256_set1_pd(0.70710678118654752440));
        out[0] = _mm256_add_pd(in[0], h);
        out[1] = _mm256_sub_pd(in[0], h);
    } else {
        constexpr int H = N / 2;
        __m256d even[H], odd[H], g[H], h[H];
        even[0] = in[0];
        odd[0] = in[1];
        for (int n = 1; n < H; n++) {
            even[n] = in[2 * n];
            odd[n] = _mm256_add_pd(in[2 * n + 1], in[2 * n - 1]);
        }
        dct3_quad<H>(even, g, costab);
        dct3_quad<H>(odd, h, costab);
        const double *f = costab + (N / 2 - 2);
        for (int k = 0; k < H; k++) {
            const __m256d t = _mm256_mul_pd(h[k], _mm256_set1_pd(f[k]));
            out[k] = _mm256_add_pd(g[k], t);
            out[N - 1 - k] = _mm256_sub_pd(g[k], t);
        }
    }
}

// mdct.cpp's subband_fold: the 64 sums Y[i] over the four blocks, four
// neighbouring i per register and each group of sums held in registers
// across the blocks, every sum adding its products in the scalar order
// (first C[64b + i] X[64b + i] for i <= 32, first the mirrored product above).
inline void subband_fold_quad(const double *x, const double win_a[4][64], const double win_b[4][64],
                              const double *enwindow, double a[32])
{
    alignas(32) double y[64];
    y[0] = 0.0;
    y[0] += enwindow[63] * x[64];
    y[0] += enwindow[63] * x[448];
    y[0] += enwindow[127] * x[128];
    y[0] += enwindow[127] * x[384];
    y[0] += enwindow[191] * x[192];
    y[0] += enwindow[191] * x[320];
    y[0] += enwindow[255] * x[256];

    // Y[1..32]: the direct product first.
    __m256d lo[8];
    for (int j = 0; j < 8; j++) lo[j] = _mm256_setzero_pd();
    for (int b = 0; b < 4; b++) {
        const double *xa = x + 64 * b + 1;
        const double *xb = x + 448 - 64 * b + 1;
        const double *wa = win_a[b] + 1;
        const double *wb = win_b[b] + 1;
        for (int j = 0; j < 8; j++) {
            lo[j] = _mm256_add_pd(lo[j], _mm256_mul_pd(_mm256_loadu_pd(wa + 4 * j), _mm256_loadu_pd(xa + 4 * j)));
            lo[j] = _mm256_add_pd(lo[j], _mm256_mul_pd(_mm256_loadu_pd(wb + 4 * j), _mm256_loadu_pd(xb + 4 * j)));
        }
    }
    for (int j = 0; j < 8; j++) _mm256_storeu_pd(y + 1 + 4 * j, lo[j]);

    // Y[33..60] four at a time, Y[61..63] one by one: the mirrored product first.
    __m256d hi[7];
    for (int j = 0; j < 7; j++) hi[j] = _mm256_setzero_pd();
    double y61 = 0.0, y62 = 0.0, y63 = 0.0;
    for (int b = 0; b < 4; b++) {
        const double *xa = x + 64 * b + 33;
        const double *xb = x + 448 - 64 * b + 33;
        const double *wa = win_a[b] + 33;
        const double *wb = win_b[b] + 33;
        for (int j = 0; j < 7; j++) {
            hi[j] = _mm256_add_pd(hi[j], _mm256_mul_pd(_mm256_loadu_pd(wb + 4 * j), _mm256_loadu_pd(xb + 4 * j)));
            hi[j] = _mm256_add_pd(hi[j], _mm256_mul_pd(_mm256_loadu_pd(wa + 4 * j), _mm256_loadu_pd(xa + 4 * j)));
        }
        y61 += wb[28] * xb[28];
        y61 += wa[28] * xa[28];
        y62 += wb[29] * xb[29];
        y62 += wa[29] * xa[29];
        y63 += wb[30] * xb[30];
        y63 += wa[30] * xa[30];
    }
    for (int j = 0; j < 7; j++) _mm256_storeu_pd(y + 33 + 4 * j, hi[j]);
    y[61] = y61;
    y[62] = y62;
    y[63] = y63;

    a[0] = y[16];
    for (int m = 1; m <= 16; m++) a[m] = y[16 + m] + y[16 - m];
    for (int m = 17; m < 32; m++) a[m] = y[16 + m] - y[80 - m];
}

}  // namespace

void window_subband4_avx2(const double *const x[4], double *const out[4], const double win_a[4][64],
                          const double win_b[4][64], const double enwindow[256], const double dct32_costab[30],
                          const int32_t order[32])
{
    alignas(32) double a[4][32];
    for (int j = 0; j < 4; j++) subband_fold_quad(x[j], win_a, win_b, enwindow, a[j]);
    __m256d in[32], s[32];
    for (int m = 0; m < 32; m++) in[m] = _mm256_set_pd(a[3][m], a[2][m], a[1][m], a[0][m]);
    dct3_quad<32>(in, s, dct32_costab);
    for (int k = 0; k < 32; k++) {
        alignas(32) double lane[4];
        _mm256_store_pd(lane, s[k]);
        for (int j = 0; j < 4; j++) out[j][order[k]] = lane[j];
    }
}

#endif
