// Windowed real transforms of the psychoacoustic analysis: one 1024-point
// spectrum and three 256-point spectra per granule and channel.
//
// Both are discrete Hartley transforms
//     X[k] = sum_n w[n] s[n] (cos(2 pi n k / N) + sin(2 pi n k / N))
// computed in place, in single precision, by a radix-4 fast Hartley
// transform. The result is in natural order and not scaled. The windowed
// samples go through the bit-reversed reordering and the first 4-point
// stage together with the first butterfly pass, several groups at a time;
// every pass rotates its twiddle factors from one seed pair instead of
// evaluating them (once, into tables).
#include "fft.h"

#include <cmath>

#include "fft_kernels.h"
#include "simd_kernels.h"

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

constexpr const fht_rotations (&rotations)[4] = rotations_table.v;

}  // namespace

void init_fft(encoder_flags *gfp)
{
    gfp->internal->fft_window = gfp->alt_psy_tuning ? window_alt_table.v : window_table.v;
}

namespace {

// Butterfly passes of the radix-4 Hartley transform over n = 256 or 1024
// values whose groups of four already hold 4-point transforms
// (fft_kernels.h), from pass `first` on, in the form of `level`: eight and
// four butterflies at a time with AVX2, four with SSE2, one in the scalar
// form.
void fht(float *x, int n, simd_level level, int first)
{
#ifdef QUOB_HAVE_AVX2_KERNELS
    if (level == SIMD_AVX2 && first == 0) {
        fht_avx2(x, n, rotations);
        return;
    }
#endif
    hartley_passes(
        x, n, rotations,
        [level](float *group, int k1, const fht_rotations &rot) QUOB_INLINE_LAMBDA {
            int i = 1;
#ifdef __SSE2__
            if (level >= SIMD_SSE2) i = butterflies_while_fit<f32x4>(group, k1, i, rot);
#else
            (void)level;
#endif
            butterflies_while_fit<f32x1>(group, k1, i, rot);
        },
        first);
}

// The Hartley transform of n = 1024 or 256 windowed samples v into out:
// the first stage with the first pass (fft_kernels.h's first_passes: eight
// groups at a time with AVX2, four with SSE2, one in the scalar form),
// then the other butterfly passes.
void fht_windowed(const float *v, float *out, int n, simd_level level)
{
#ifdef QUOB_HAVE_AVX2_KERNELS
    if (level == SIMD_AVX2) {
        fht_windowed_avx2(v, out, n, rv_tbl.data(), rotations);
        return;
    }
#endif
#ifdef __SSE2__
    if (level >= SIMD_SSE2)
        first_passes<f32x4>(v, out, n, rv_tbl.data(), rotations[0]);
    else
#endif
        first_passes<f32x1>(v, out, n, rv_tbl.data(), rotations[0]);
    fht(out, n, level, 1);
}

// The n samples s under `window` into v (fft_kernels.h's window_samples):
// eight at a time with AVX2, four with SSE2, one in the scalar form.
void window_of(const float *window, const int16_t *s, float *v, int n, simd_level level)
{
#ifdef QUOB_HAVE_AVX2_KERNELS
    if (level == SIMD_AVX2) {
        window_samples_avx2(window, s, v, n);
        return;
    }
#endif
#ifdef __SSE2__
    if (level >= SIMD_SSE2) {
        window_samples<f32x4>(window, s, v, n);
        return;
    }
#endif
    window_samples<f32x1>(window, s, v, n);
}

// The Hartley transform of the N samples s under `window` into out
// (N = 1024 or 256): the windowed samples first (the single-precision
// products the first stage takes), then the transform of those.
template <int N>
void hartley_transform(const float *window, const int16_t *s, float *out, simd_level level)
{
    float v[N];
    window_of(window, s, v, N, level);
    fht_windowed(v, out, N, level);
}

}  // namespace

// Long spectrum of samples 0..1023 of buffer[chn].
void fft_long(encoder_flags *gfp, float x[1024], int chn, const int16_t *buffer[2])
{
    hartley_transform<BLKSIZE>(gfp->internal->fft_window, buffer[chn], x, simd_best());
}

// Short spectra of the 256 samples starting at 192, 384 and 576 of
// buffer[chn] (the last sample read is 831).
void fft_short(encoder_flags *, float x[3][256], int chn, const int16_t *buffer[2])
{
    const simd_level level = simd_best();
    for (int b = 0; b < 3; b++) hartley_transform<BLKSIZE_S>(window_s, buffer[chn] + 192 * (b + 1), x[b], level);
}

void fht_kernel(simd_level level, float *x, int n) { fht(x, n, level, 0); }

void fht_windowed_kernel(simd_level level, const float *v, float *out, int n) { fht_windowed(v, out, n, level); }

void window_kernel(simd_level level, const float *window, const int16_t *s, float *v, int n)
{
    window_of(window, s, v, n, level);
}
