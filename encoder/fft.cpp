// Windowed real transforms of the psychoacoustic analysis: one 1024-point
// spectrum and three 256-point spectra per granule and channel.
//
// Both are discrete Hartley transforms
//     X[k] = sum_n w[n] s[n] (cos(2 pi n k / N) + sin(2 pi n k / N))
// computed in place, in single precision, by a radix-4 fast Hartley
// transform. The result is in natural order and not scaled. The first pass
// fuses windowing, the int-to-float conversion, the bit-reversed reordering
// and the first 4-point stage; every later pass rotates its twiddle factors
// from one seed pair instead of evaluating them (once, into tables).
#include "fft.h"

#include <cmath>

#include "simd_kernels.h"
#ifdef __SSE__
#include <xmmintrin.h>
#endif

namespace {

constexpr int BLKSIZE = 1024;  // long transform
constexpr int BLKSIZE_S = 256;  // short transform

// Bit reversal of the 8-bit index i (i < 128, so every entry is even).
constexpr std::array<int16_t, 128> make_reversal_table()
{
    std::array<int16_t, 128> t{};
    for (int i = 0; i < 128; i++) {
        int r = 0;
        for (int bit = 0; bit < 8; bit++)
            if (i & (1 << bit)) r |= 1 << (7 - bit);
        t[i] = (int16_t)r;
    }
    return t;
}

}  // namespace

constexpr std::array<int16_t, 128> rv_tbl = make_reversal_table();

namespace {

// Rotation seeds {cos t, sin t} of the four butterfly passes, t = pi/8,
// pi/32, pi/128, pi/512 (the angle kept in single precision).
built_table<float[4][2]> build_costab()
{
    built_table<float[4][2]> t{};
    float theta = (float)(M_PI / 8.0);
    for (int s = 0; s < 4; s++) {
        t.v[s][0] = (float)std::cos((double)theta);
        t.v[s][1] = (float)std::sin((double)theta);
        theta = theta * 0.25f;
    }
    return t;
}

// The rotations of every butterfly of pass s, i = 1 .. 2 * 4^s - 1, as the
// pass computes them from its seed: {cos, sin} of i t by the recurrence
// (c, s) <- (c t0 - s t1, c t1 + s t0), and the cos and sin of twice that
// angle, 1 - 2 s^2 and 2 s c.
built_table<fht_rotations[4]> build_rotations()
{
    built_table<fht_rotations[4]> t{};
    for (int s = 0, kx = 2; s < 4; s++, kx *= 4) {
        const float t0 = fft_costab[s][0];
        const float t1 = fft_costab[s][1];
        float cr = t0;
        float sr = t1;
        for (int i = 1; i < kx; i++) {
            t.v[s].cr[i] = cr;
            t.v[s].sr[i] = sr;
            t.v[s].cd[i] = 1.0f - (2.0f * sr) * sr;
            t.v[s].sd[i] = (2.0f * sr) * cr;
            const float c = cr;
            cr = c * t0 - sr * t1;
            sr = c * t1 + sr * t0;
        }
    }
    return t;
}

// The first N values of a Hann window of n points, taken at half-integer
// points.
template <int N>
built_table<float[N]> hann(int n)
{
    built_table<float[N]> t{};
    for (int i = 0; i < N; i++) t.v[i] = (float)(0.5 * (1.0 - std::cos(2.0 * M_PI * (i + 0.5) / n)));
    return t;
}

// The short window: the Hann window of 256 points at half-integer points,
// its second half the first one mirrored.
built_table<float[BLKSIZE_S]> hann_short()
{
    built_table<float[BLKSIZE_S]> t{};
    const built_table<float[BLKSIZE_S / 2]> half = hann<BLKSIZE_S / 2>(BLKSIZE_S);
    for (int i = 0; i < BLKSIZE_S; i++) t.v[i] = half.v[i < BLKSIZE_S / 2 ? i : BLKSIZE_S - 1 - i];
    return t;
}

// The Blackman window of the alternative tuning (divisor 1023, no offset).
built_table<float[BLKSIZE]> blackman()
{
    built_table<float[BLKSIZE]> t{};
    for (int i = 0; i < BLKSIZE; i++)
        t.v[i] = (float)(0.42 - 0.5 * std::cos(2.0 * M_PI * i / (BLKSIZE - 1)) +
                         0.08 * std::cos(4.0 * M_PI * i / (BLKSIZE - 1)));
    return t;
}

}  // namespace

// In this order: the rotations are built from the seeds.
const built_table<float[4][2]> fft_costab_table = build_costab();
const built_table<fht_rotations[4]> rotations_table = build_rotations();
const built_table<float[BLKSIZE]> window_table = hann<BLKSIZE>(BLKSIZE);
const built_table<float[BLKSIZE]> window_alt_table = blackman();
const built_table<float[BLKSIZE_S]> window_s_table = hann_short();

namespace {

using rotation_table = fht_rotations;
constexpr const rotation_table (&rotations)[4] = rotations_table.v;

}  // namespace

void init_fft(encoder_flags *gfp)
{
    gfp->internal->fft_window = gfp->alt_psy_tuning ? window_alt_table.v : window_table.v;
}

namespace {

// Butterfly passes of the radix-4 Hartley transform over n = 256 or 1024
// values whose groups of four already hold 4-point transforms, with the
// vector forms of `level` (the scalar form alone at SIMD_SCALAR).
void fht(float *x, int n, simd_level level)
{
#ifdef QUOB_HAVE_AVX2_KERNELS
    if (level == SIMD_AVX2) {
        fht_avx2(x, n, rotations);
        return;
    }
#endif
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

        // The butterflies of one pass touch disjoint values (lines i and
        // k1 - i of each group), so they may run in any order: groups one
        // by one, four neighbouring i at a time where SSE is there, each
        // lane computing exactly what the one-at-a-time form computes.
        const rotation_table &rot = rotations[s];
        for (int g = 0; g < n; g += k4) {
            int i = 1;
#ifdef __SSE__
            for (; level >= SIMD_SSE2 && i + 3 < kx; i += 4) {
                float *f = x + g + i;
                float *h = x + g + k1 - i - 3;  // lines k1 - i - 3 .. k1 - i, reversed below
                auto load_rev = [](const float *p) {
                    const __m128 v = _mm_loadu_ps(p);
                    return _mm_shuffle_ps(v, v, 0x1B);
                };
                auto store_rev = [](float *p, __m128 v) { _mm_storeu_ps(p, _mm_shuffle_ps(v, v, 0x1B)); };
                const __m128 cr = _mm_loadu_ps(rot.cr + i), sr = _mm_loadu_ps(rot.sr + i);
                const __m128 cd = _mm_loadu_ps(rot.cd + i), sd = _mm_loadu_ps(rot.sd + i);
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
                _mm_storeu_ps(f + k2, _mm_sub_ps(f0, a));
                _mm_storeu_ps(f, _mm_add_ps(f0, a));
                store_rev(h + k3, _mm_sub_ps(g1, b));
                store_rev(h + k1, _mm_add_ps(g1, b));

                b = _mm_sub_ps(_mm_mul_ps(cr, g2), _mm_mul_ps(sr, f3));
                a = _mm_add_ps(_mm_mul_ps(sr, g2), _mm_mul_ps(cr, f3));
                store_rev(h + k2, _mm_sub_ps(g0, a));
                store_rev(h, _mm_add_ps(g0, a));
                _mm_storeu_ps(f + k3, _mm_sub_ps(f1, b));
                _mm_storeu_ps(f + k1, _mm_add_ps(f1, b));
            }
#endif
            for (; i < kx; i++) {
                const float cr = rot.cr[i], sr = rot.sr[i], cd = rot.cd[i], sd = rot.sd[i];
                float *f = x + g + i;
                float *h = x + g + k1 - i;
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
        }
    }
}

// The 4-point Hartley transform of p, r, q, t (samples at quarter-length
// strides), stored at out[0..3].
inline void first_stage(float *out, float p, float q, float r, float t)
{
    const float f0 = p + q;
    const float f1 = p - q;
    const float f2 = r + t;
    const float f3 = r - t;
    out[0] = f0 + f2;
    out[1] = f1 + f3;
    out[2] = f0 - f2;
    out[3] = f1 - f3;
}

}  // namespace

// Long spectrum of samples 0..1023 of buffer[chn].
void fft_long(encoder_flags *gfp, float x[1024], int chn, const int16_t *buffer[2])
{
    const float *window = gfp->internal->fft_window;
    const int16_t *s = buffer[chn];
    // The windowed samples first, in one pass the compiler vectorises (the
    // same single-precision products the first stage takes).
    float v[BLKSIZE];
    for (int n = 0; n < BLKSIZE; n++) v[n] = window[n] * s[n];
    constexpr int q1 = BLKSIZE / 4, q2 = BLKSIZE / 2, q3 = 3 * BLKSIZE / 4;
    for (int j = BLKSIZE / 8 - 1; j >= 0; j--) {
        int i = rv_tbl[j];
        first_stage(x + 4 * j, v[i], v[i + q2], v[i + q1], v[i + q3]);
        i++;
        first_stage(x + q2 + 4 * j, v[i], v[i + q2], v[i + q1], v[i + q3]);
    }
    fht(x, BLKSIZE, simd_best());
}

// Short spectra of the 256 samples starting at 192, 384 and 576 of
// buffer[chn] (the last sample read is 831).
void fft_short(encoder_flags *, float x[3][256], int chn, const int16_t *buffer[2])
{
    const simd_level level = simd_best();
    for (int b = 0; b < 3; b++) {
        const int16_t *s = buffer[chn] + 192 * (b + 1);
        float *out = x[b];
        // the windowed samples in one vectorisable pass, as for the long
        // transform
        float v[BLKSIZE_S];
        for (int n = 0; n < BLKSIZE_S; n++) v[n] = window_s[n] * s[n];
        for (int j = BLKSIZE_S / 8 - 1; j >= 0; j--) {
            int i = rv_tbl[4 * j];
            first_stage(out + 4 * j, v[i], v[i + 128], v[i + 64], v[i + 192]);
            i++;
            first_stage(out + 128 + 4 * j, v[i], v[i + 128], v[i + 64], v[i + 192]);
        }
        fht(out, BLKSIZE_S, level);
    }
}

void fht_kernel(simd_level level, float *x, int n) { fht(x, n, level); }
