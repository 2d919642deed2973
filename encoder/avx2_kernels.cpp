// The AVX2 forms of the vector kernels: the kernels of the *_kernels.h
// headers compiled with AVX2 lanes. This file is compiled for AVX2 without
// fused multiply-add, and its functions run only on processors with AVX2.
#include "simd_kernels.h"

#ifdef QUOB_HAVE_AVX2_KERNELS
#include "bitcount_kernels.h"
#include "fft_kernels.h"
#include "mdct_kernels.h"
#include "psy_kernels.h"
#include "quantize_kernels.h"

namespace {
// The butterfly passes from pass `first` on: eight neighbouring
// butterflies at a time, then four, then the last three as four, then one.
void passes_avx2(float *x, int n, const fht_rotations rotations[4], int first)
{
    hartley_passes(
        x, n, rotations,
        [](float *group, int k1, const fht_rotations &rot) QUOB_INLINE_LAMBDA {
            int i = butterflies_while_fit<f32x8>(group, k1, 1, rot);
            i = butterflies_while_fit<f32x4>(group, k1, i, rot);
            if (k1 / 2 - i == 3) {
                last_three_butterflies(group, k1, rot);
                i += 3;
            }
            butterflies_while_fit<f32x1>(group, k1, i, rot);
        },
        first);
}
}  // namespace

void fht_avx2(float *x, int n, const fht_rotations rotations[4]) { passes_avx2(x, n, rotations, 0); }

void window_samples_avx2(const float *window, const int16_t *s, float *v, int n)
{
    window_samples<f32x8>(window, s, v, n);
}

// The first stage and first pass eight groups at a time, then the other
// passes.
void fht_windowed_avx2(const float *v, float *out, int n, const int16_t *rv, const fht_rotations rotations[4])
{
    first_passes<f32x8>(v, out, n, rv, rotations[0]);
    passes_avx2(out, n, rotations, 1);
}

bool quantize_checked_avx2(const double *xr, int *q, double istep, double limit, const double *adj43)
{
    return quantize_corrected_lanes<f64x4>(xr, q, istep, limit, adj43);
}

bool quantize_checked_ISO_avx2(const double *xr, int *q, double istep, double limit)
{
    return quantize_iso_lanes<f64x4>(xr, q, istep, limit);
}

void long_spread_avx2(const double (*columns)[64], const int32_t (*range)[2], int used, const double *eb,
                      const double *cb, double *ecb, double *ctb)
{
    spread_rows<f64x4>(columns, range, used, eb, cb, ecb, ctb);
}

// The three windows side by side in lanes 0..2 of one register (lane 3 sums
// zeros): their energies interleaved first, so that one load gives a k's
// three values, each lane adding its window's products in the scalar
// form's order.
void short_spread_avx2(const double (*spread)[64], const int32_t (*range)[2], int used, const double eb_s[3][64],
                       double nb_s[3][64])
{
    alignas(32) double eb4[64][4];
    for (int k = 0; k < 64; k++) {
        eb4[k][0] = eb_s[0][k];
        eb4[k][1] = eb_s[1][k];
        eb4[k][2] = eb_s[2][k];
        eb4[k][3] = 0;
    }
    for (int b = 0; b < used; b++) {
        f64x4 e = f64x4::all(0.0);
        for (int k = range[b][0]; k <= range[b][1]; k++) e = e + f64x4::load(eb4[k]) * spread[b][k];
        alignas(32) double lane[4];
        e.store(lane);
        for (int w = 0; w < 3; w++) nb_s[w][b] = lane[w];
    }
}

void unpredictability4_avx2(const double in[10][4], float u[4])
{
    const auto f = [&](int k) { return f64x4::load(in[k]); };
    to_single(unpredictability_lanes<f64x4>(f(0), f(1), f(2), f(3), f(4), f(5), f(6), f(7), f(8), f(9))).store(u);
}

// Group g of lines j + 4 g .. j + 4 g + 3 reads line k + g of the three
// short spectra (k = (j + 2) / 4), and its Hartley partner 256 - k - g: the
// partners of four groups read backwards, the values and powers widened to
// double exactly. Each group's four lines get its value, rounded to single
// precision.
int unpredictability_short_avx2(const float (*ws)[256], const float (*energy)[129], int j, int hi, float *unpred)
{
    for (; j + 12 < hi; j += 16) {
        const int k = (j + 2) / 4;
        const auto a = [&](int w) { return to_double(f32x4::load(ws[w] + k)); };
        const auto b = [&](int w) { return to_double(f32x4::load_reversed(ws[w] + 256 - k - 3)); };
        const auto power = [&](int w) { return to_double(f32x4::load(energy[w] + k)); };
        const f64x4 p1 = power(0), p2 = power(2);
        alignas(16) float u[4];
        to_single(unpredictability_lanes<f64x4>(a(1), b(1), sqrt(power(1)), a(0), b(0), sqrt(p1), p1, a(2), b(2),
                                                sqrt(p2)))
            .store(u);
        for (int g = 0; g < 4; g++)
            for (int n = 0; n < 4; n++) unpred[j + 4 * g + n] = u[g];
    }
    return j;
}

double xrpow_avx2(const double *xr, double *xrpow) { return xrpow_lanes<f64x4>(xr, xrpow); }

void count1_scan_avx2(const int *ix, const uint32_t quad_cost[16], const uint32_t quad_pair_cost[256],
                      int *count1_end, int *big_values, uint32_t *ab)
{
    count1_scan_lanes<i32x8>(ix, quad_cost, quad_pair_cost, count1_end, big_values, ab);
}

uint32_t pair_sum_2_3_avx2(const int *begin, const int *end, const uint32_t cost[9])
{
    return pair_sum_2_3_lanes(begin, end, cost);
}

// Eight lines at a time from line 1, the mirrored values read backwards,
// the rest (none for n = 256 and 1024) one by one.
void power_spectrum_avx2(const float *x, int n, float *energy)
{
    int j = 1;
    for (; j + 7 <= n / 2; j += 8) {
        const f32x8 a = f32x8::load(x + j), b = f32x8::load_reversed(x + n - j - 7);
        ((a * a + b * b) * 0.5f).store(energy + j);
    }
    for (; j <= n / 2; j++) energy[j] = (x[j] * x[j] + x[n - j] * x[n - j]) * 0.5f;
}

void mdct4_avx2(const double (*prev)[32], const double (*cur)[32], int position, int block_type,
                const mdct_factors *f, double *const line[4])
{
    mdct_bands_at<f64x4>(prev, cur, position, block_type, *f, line);
}

void window_subband4_avx2(const double *const x[4], double *const out[4], const filterbank_factors *f)
{
    window_subbands<f64x4>(x, out, *f);
}

#endif
