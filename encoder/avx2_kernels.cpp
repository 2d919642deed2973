// The AVX2 forms of the vector kernels. The lanes of a register hold
// independent values, each computed with the operations, the order and the
// precision of the scalar form; this file is compiled for AVX2 without fused
// multiply-add, and its functions run only on processors with AVX2.
#include "simd_kernels.h"

#ifdef QUOB_HAVE_AVX2_KERNELS
#include <immintrin.h>

#include <cmath>

namespace {

inline __m256 reverse8(__m256 v) { return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0)); }
inline __m128 reverse4(__m128 v) { return _mm_shuffle_ps(v, v, 0x1B); }

// One butterfly of fft.cpp's fht, lines i (f) and k1 - i (h) of the group.
inline void fht_butterfly(float *f, float *h, int k1, int k2, int k3, float cr, float sr, float cd, float sd)
{
    float b = sd * f[k1] - cd * h[k1];
    float a = cd * f[k1] + sd * h[k1];
    const float f1 = f[0] - a;
    const float f0 = f[0] + a;
    const float g1 = h[0] - b;
    const float g0 = h[0] + b;

    b = sd * f[k3] - cd * h[k3];
    a = cd * f[k3] + sd * h[k3];
    const float f3 = f[k2] - a;
    const float f2 = f[k2] + a;
    const float g3 = h[k2] - b;
    const float g2 = h[k2] + b;

    b = sr * f2 - cr * g3;
    a = cr * f2 + sr * g3;
    f[k2] = f0 - a;
    f[0] = f0 + a;
    h[k3] = g1 - b;
    h[k1] = g1 + b;

    b = cr * g2 - sr * f3;
    a = sr * g2 + cr * f3;
    h[k2] = g0 - a;
    h[0] = g0 + a;
    f[k3] = f1 - b;
    f[k1] = f1 + b;
}

}  // namespace

void fht_avx2(float *x, int n, const fht_rotations rotations[4])
{
    const float sqrt2 = (float)M_SQRT2;
    int s = 0;
    for (int k1 = 4; k1 < n; k1 *= 4, s++) {
        const int kx = k1 / 2, k2 = 2 * k1, k3 = 3 * k1, k4 = 4 * k1;

        for (int g = 0; g < n; g += k4) {
            float *f = x + g;
            float *h = x + g + kx;
            float f1 = f[0] - f[k1];
            float f0 = f[0] + f[k1];
            float f3 = f[k2] - f[k3];
            float f2 = f[k2] + f[k3];
            f[k2] = f0 - f2;
            f[0] = f0 + f2;
            f[k3] = f1 - f3;
            f[k1] = f1 + f3;

            f1 = h[0] - h[k1];
            f0 = h[0] + h[k1];
            f3 = sqrt2 * h[k3];
            f2 = sqrt2 * h[k2];
            h[k2] = f0 - f2;
            h[0] = f0 + f2;
            h[k3] = f1 - f3;
            h[k1] = f1 + f3;
        }

        // Eight neighbouring butterflies at a time, then four, then one.
        const fht_rotations &rot = rotations[s];
        for (int g = 0; g < n; g += k4) {
            int i = 1;
            for (; i + 7 < kx; i += 8) {
                float *f = x + g + i;
                float *h = x + g + k1 - i - 7;  // lines k1 - i - 7 .. k1 - i, reversed
                auto load_rev = [](const float *p) { return reverse8(_mm256_loadu_ps(p)); };
                auto store_rev = [](float *p, __m256 v) { _mm256_storeu_ps(p, reverse8(v)); };
                const __m256 cr = _mm256_loadu_ps(rot.cr + i), sr = _mm256_loadu_ps(rot.sr + i);
                const __m256 cd = _mm256_loadu_ps(rot.cd + i), sd = _mm256_loadu_ps(rot.sd + i);
                const __m256 fk1 = _mm256_loadu_ps(f + k1), hk1 = load_rev(h + k1);
                __m256 b = _mm256_sub_ps(_mm256_mul_ps(sd, fk1), _mm256_mul_ps(cd, hk1));
                __m256 a = _mm256_add_ps(_mm256_mul_ps(cd, fk1), _mm256_mul_ps(sd, hk1));
                const __m256 f_0 = _mm256_loadu_ps(f), h_0 = load_rev(h);
                const __m256 f1 = _mm256_sub_ps(f_0, a);
                const __m256 f0 = _mm256_add_ps(f_0, a);
                const __m256 g1 = _mm256_sub_ps(h_0, b);
                const __m256 g0 = _mm256_add_ps(h_0, b);

                const __m256 fk3 = _mm256_loadu_ps(f + k3), hk3 = load_rev(h + k3);
                b = _mm256_sub_ps(_mm256_mul_ps(sd, fk3), _mm256_mul_ps(cd, hk3));
                a = _mm256_add_ps(_mm256_mul_ps(cd, fk3), _mm256_mul_ps(sd, hk3));
                const __m256 fk2 = _mm256_loadu_ps(f + k2), hk2 = load_rev(h + k2);
                const __m256 f3 = _mm256_sub_ps(fk2, a);
                const __m256 f2 = _mm256_add_ps(fk2, a);
                const __m256 g3 = _mm256_sub_ps(hk2, b);
                const __m256 g2 = _mm256_add_ps(hk2, b);

                b = _mm256_sub_ps(_mm256_mul_ps(sr, f2), _mm256_mul_ps(cr, g3));
                a = _mm256_add_ps(_mm256_mul_ps(cr, f2), _mm256_mul_ps(sr, g3));
                _mm256_storeu_ps(f + k2, _mm256_sub_ps(f0, a));
                _mm256_storeu_ps(f, _mm256_add_ps(f0, a));
                store_rev(h + k3, _mm256_sub_ps(g1, b));
                store_rev(h + k1, _mm256_add_ps(g1, b));

                b = _mm256_sub_ps(_mm256_mul_ps(cr, g2), _mm256_mul_ps(sr, f3));
                a = _mm256_add_ps(_mm256_mul_ps(sr, g2), _mm256_mul_ps(cr, f3));
                store_rev(h + k2, _mm256_sub_ps(g0, a));
                store_rev(h, _mm256_add_ps(g0, a));
                _mm256_storeu_ps(f + k3, _mm256_sub_ps(f1, b));
                _mm256_storeu_ps(f + k1, _mm256_add_ps(f1, b));
            }
            // Four at a time; the last three of a pass as four whose fourth
            // lane (line kx of the group, the group's first butterfly, done
            // above) keeps the values it read.
            const auto four = [&](int i, __m128 cr, __m128 sr, __m128 cd, __m128 sd, bool last_three) {
                float *f = x + g + i;
                float *h = x + g + k1 - i - 3;
                auto load_rev = [](const float *p) { return reverse4(_mm_loadu_ps(p)); };
                auto keep = [last_three](__m128 v, __m128 old) { return last_three ? _mm_blend_ps(v, old, 0x8) : v; };
                const __m128 fk1 = _mm_loadu_ps(f + k1), hk1 = load_rev(h + k1);
                __m128 b = _mm_sub_ps(_mm_mul_ps(sd, fk1), _mm_mul_ps(cd, hk1));
                __m128 a = _mm_add_ps(_mm_mul_ps(cd, fk1), _mm_mul_ps(sd, hk1));
                const __m128 f_0 = _mm_loadu_ps(f), h_0 = load_rev(h);
                const __m128 f1 = _mm_sub_ps(f_0, a);
                const __m128 f0 = _mm_add_ps(f_0, a);
                const __m128 g1 = _mm_sub_ps(h_0, b);
                const __m128 g0 = _mm_add_ps(h_0, b);

                const __m128 fk3 = _mm_loadu_ps(f + k3), hk3 = load_rev(h + k3);
                b = _mm_sub_ps(_mm_mul_ps(sd, fk3), _mm_mul_ps(cd, hk3));
                a = _mm_add_ps(_mm_mul_ps(cd, fk3), _mm_mul_ps(sd, hk3));
                const __m128 fk2 = _mm_loadu_ps(f + k2), hk2 = load_rev(h + k2);
                const __m128 f3 = _mm_sub_ps(fk2, a);
                const __m128 f2 = _mm_add_ps(fk2, a);
                const __m128 g3 = _mm_sub_ps(hk2, b);
                const __m128 g2 = _mm_add_ps(hk2, b);

                b = _mm_sub_ps(_mm_mul_ps(sr, f2), _mm_mul_ps(cr, g3));
                a = _mm_add_ps(_mm_mul_ps(cr, f2), _mm_mul_ps(sr, g3));
                _mm_storeu_ps(f + k2, keep(_mm_sub_ps(f0, a), fk2));
                _mm_storeu_ps(f, keep(_mm_add_ps(f0, a), f_0));
                _mm_storeu_ps(h + k3, reverse4(keep(_mm_sub_ps(g1, b), hk3)));
                _mm_storeu_ps(h + k1, reverse4(keep(_mm_add_ps(g1, b), hk1)));

                b = _mm_sub_ps(_mm_mul_ps(cr, g2), _mm_mul_ps(sr, f3));
                a = _mm_add_ps(_mm_mul_ps(sr, g2), _mm_mul_ps(cr, f3));
                _mm_storeu_ps(h + k2, reverse4(keep(_mm_sub_ps(g0, a), hk2)));
                _mm_storeu_ps(h, reverse4(keep(_mm_add_ps(g0, a), h_0)));
                _mm_storeu_ps(f + k3, keep(_mm_sub_ps(f1, b), fk3));
                _mm_storeu_ps(f + k1, keep(_mm_add_ps(f1, b), fk1));
            };
            for (; i + 3 < kx; i += 4)
                four(i, _mm_loadu_ps(rot.cr + i), _mm_loadu_ps(rot.sr + i), _mm_loadu_ps(rot.cd + i),
                     _mm_loadu_ps(rot.sd + i), false);
            if (kx - i == 3) {
                const auto three = [i](const float *t) { return _mm_set_ps(0.0f, t[i + 2], t[i + 1], t[i]); };
                four(i, three(rot.cr), three(rot.sr), three(rot.cd), three(rot.sd), true);
                i += 3;
            }
            for (; i < kx; i++)
                fht_butterfly(x + g + i, x + g + k1 - i, k1, k2, k3, rot.cr[i], rot.sr[i], rot.cd[i], rot.sd[i]);
        }
    }
}

// Eight lines at a time: a block of eight below half a step quantizes to
// 0; the limit check comes before the correction table is read.
bool quantize_checked_avx2(const double *xr, int *q, double istep, double limit, const double *adj43)
{
    const __m256d vstep = _mm256_set1_pd(istep);
    const __m256d lim = _mm256_set1_pd(limit);
    const __m256d half = _mm256_set1_pd(0.5);
    for (int i = 0; i < 576; i += 8) {
        const __m256d v0 = _mm256_loadu_pd(xr + i), v1 = _mm256_loadu_pd(xr + i + 4);
        const __m256d x0 = _mm256_mul_pd(v0, vstep);
        const __m256d x1 = _mm256_mul_pd(v1, vstep);
        const __m256d low = _mm256_and_pd(_mm256_cmp_pd(x0, half, _CMP_LT_OS), _mm256_cmp_pd(x1, half, _CMP_LT_OS));
        if (_mm256_movemask_pd(low) == 15) {
            _mm256_storeu_si256((__m256i *)(q + i), _mm256_setzero_si256());
            continue;
        }
        const __m256d above = _mm256_or_pd(_mm256_cmp_pd(v0, lim, _CMP_GT_OS), _mm256_cmp_pd(v1, lim, _CMP_GT_OS));
        if (_mm256_movemask_pd(above) != 0) return true;
        alignas(16) int t[8];
        _mm_store_si128((__m128i *)t, _mm256_cvtpd_epi32(x0));
        _mm_store_si128((__m128i *)(t + 4), _mm256_cvtpd_epi32(x1));
        const __m256d a0 = _mm256_set_pd(adj43[t[3]], adj43[t[2]], adj43[t[1]], adj43[t[0]]);
        const __m256d a1 = _mm256_set_pd(adj43[t[7]], adj43[t[6]], adj43[t[5]], adj43[t[4]]);
        _mm256_storeu_si256((__m256i *)(q + i), _mm256_set_m128i(_mm256_cvtpd_epi32(_mm256_add_pd(x1, a1)),
                                                                 _mm256_cvtpd_epi32(_mm256_add_pd(x0, a0))));
    }
    return false;
}

// Lines of +0 at the top (above the lowpass) quantize to 0 and lie below
// the limit: they are only stored.
bool quantize_checked_ISO_avx2(const double *xr, int *q, double istep, double limit)
{
    int top = 576;
    while (top >= 8) {
        const __m256i v = _mm256_or_si256(_mm256_loadu_si256((const __m256i *)(xr + top - 8)),
                                          _mm256_loadu_si256((const __m256i *)(xr + top - 4)));
        if (!_mm256_testz_si256(v, v)) break;
        top -= 8;
    }
    for (int i = top; i < 576; i += 8) _mm256_storeu_si256((__m256i *)(q + i), _mm256_setzero_si256());
    const __m256d vstep = _mm256_set1_pd(istep);
    const __m256d lim = _mm256_set1_pd(limit);
    const __m256d offset = _mm256_set1_pd(0.0946);
    __m256d above = _mm256_setzero_pd();
    // eight values to a store, so that the bit counting's reads of eight
    // come straight from the stores
    for (int i = 0; i < top; i += 8) {
        const __m256d v0 = _mm256_loadu_pd(xr + i), v1 = _mm256_loadu_pd(xr + i + 4);
        const __m256d over = _mm256_or_pd(_mm256_cmp_pd(v0, lim, _CMP_GT_OS), _mm256_cmp_pd(v1, lim, _CMP_GT_OS));
        above = _mm256_or_pd(above, over);
        const __m128i q0 = _mm256_cvtpd_epi32(_mm256_sub_pd(_mm256_mul_pd(v0, vstep), offset));
        const __m128i q1 = _mm256_cvtpd_epi32(_mm256_sub_pd(_mm256_mul_pd(v1, vstep), offset));
        _mm256_storeu_si256((__m256i *)(q + i), _mm256_set_m128i(q1, q0));
    }
    return _mm256_movemask_pd(above) != 0;
}

// Eight lines at a time; eight zero lines have xrpow 0 and leave the
// largest value alone.
double xrpow_avx2(const double *xr, double *xrpow)
{
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d zero = _mm256_setzero_pd();
    __m256d largest = zero;
    for (int i = 0; i < 576; i += 8) {
        const __m256d a0 = _mm256_andnot_pd(sign, _mm256_loadu_pd(xr + i));
        const __m256d a1 = _mm256_andnot_pd(sign, _mm256_loadu_pd(xr + i + 4));
        if (_mm256_movemask_pd(_mm256_cmp_pd(_mm256_or_pd(a0, a1), zero, _CMP_EQ_OQ)) == 15) {
            _mm256_storeu_pd(xrpow + i, zero);
            _mm256_storeu_pd(xrpow + i + 4, zero);
            continue;
        }
        _mm256_storeu_pd(xrpow + i, _mm256_sqrt_pd(_mm256_mul_pd(a0, _mm256_sqrt_pd(a0))));
        _mm256_storeu_pd(xrpow + i + 4, _mm256_sqrt_pd(_mm256_mul_pd(a1, _mm256_sqrt_pd(a1))));
        largest = _mm256_max_pd(_mm256_max_pd(largest, a0), a1);
    }
    alignas(32) double lane[4];
    _mm256_store_pd(lane, largest);
    const double lo = lane[0] > lane[2] ? lane[0] : lane[2], hi = lane[1] > lane[3] ? lane[1] : lane[3];
    return hi > lo ? hi : lo;
}

// Zeros 32 values at a time, then 8; count1 quadruples two at a time (one
// register of eight values), then one.
void count1_scan_avx2(const int *ix, const uint32_t quad_cost[16], int *count1_end, int *big_values, uint32_t *ab)
{
    int i = 576;
    const auto at = [&](int k) { return _mm256_loadu_si256((const __m256i *)(ix + k)); };
    while (i >= 32) {
        const __m256i v =
            _mm256_or_si256(_mm256_or_si256(at(i - 32), at(i - 24)), _mm256_or_si256(at(i - 16), at(i - 8)));
        if (!_mm256_testz_si256(v, v)) break;
        i -= 32;
    }
    while (i >= 8) {
        const __m256i v = at(i - 8);
        if (!_mm256_testz_si256(v, v)) break;
        i -= 8;
    }
    while (i > 1 && ix[i - 1] == 0 && ix[i - 2] == 0) i -= 2;
    *count1_end = i;
    // Values 0 and 1 only (no bit but the lowest set); each quadruple's
    // lanes reversed, their low bits give 8 v + 4 w + 2 x + y.
    const __m256i high_bits = _mm256_set1_epi32(~1);
    uint32_t sum = 0;
    while (i > 7) {
        const __m256i v = at(i - 8);
        if (!_mm256_testz_si256(v, high_bits)) break;
        const int k = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(_mm256_shuffle_epi32(v, 0x1B), 31)));
        sum += quad_cost[k >> 4] + quad_cost[k & 15];
        i -= 8;
    }
    if (i > 3) {
        const __m128i v = _mm_loadu_si128((const __m128i *)(ix + i - 4));
        if (_mm_testz_si128(v, _mm256_castsi256_si128(high_bits))) {
            sum += quad_cost[_mm_movemask_ps(_mm_castsi128_ps(_mm_slli_epi32(_mm_shuffle_epi32(v, 0x1B), 31)))];
            i -= 4;
        }
    }
    *big_values = i;
    *ab = sum;
}

// Eight lines at a time from line 1, the mirrored values read backwards;
// the last line of the half (n / 2, its own mirror) alone.
void power_spectrum_avx2(const float *x, int n, float *energy)
{
    const __m256 half = _mm256_set1_ps(0.5f);
    int j = 1;
    for (; j + 7 <= n / 2; j += 8) {
        const __m256 a = _mm256_loadu_ps(x + j);
        const __m256 b = reverse8(_mm256_loadu_ps(x + n - j - 7));
        _mm256_storeu_ps(energy + j, _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(a, a), _mm256_mul_ps(b, b)), half));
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
