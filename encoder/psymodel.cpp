// Psychoacoustic analysis of one granule: masking thresholds and energies
// of every scalefactor band, perceptual entropy, block types and the
// mid/side indicators.
//
// Each call analyses the granule whose samples it is given and hands out
// what the call before computed, so the results reach the rate loops one
// granule late; the block type needs that delay, since a long granule
// before a short one must become a start block.
//
// Per channel (left, right, and in joint stereo mid and side): the long and
// short Hartley spectra give power spectra and, by predicting each line
// from the two granules before it, an unpredictability per line (near 0 for
// steady tones, up to about 1 for noise). Partition energies spread over
// the bark scale give a tonality-dependent threshold, limited against
// pre-echo by the thresholds of the last two granules and compared with the
// absolute threshold for the perceptual entropy; weights map partitions to
// scalefactor bands.
#include "psymodel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "fft.h"
#include "psy_tables.h"
#include "simd_kernels.h"
#include "util.h"

namespace {

constexpr int BLKSIZE = 1024;
constexpr int HBLKSIZE = 513;  // lines of the long power spectrum
constexpr int BLKSIZE_S = 256;
constexpr int HBLKSIZE_S = 129;  // lines of a short power spectrum
constexpr int SBMAX_L = 21;  // long bands the model fills
constexpr int SBMAX_S = 12;  // short bands the model fills

constexpr double THRESHOLD_START = 1e20;  // thresholds and energies before the first granule

// Level-dependent masking addition of the alternative tuning, indexed by
// the level difference in steps of 0.625 dB.
constexpr double mask_table1[25] = {3.3246,  3.23837, 3.15437, 3.00412, 2.86103, 2.65407, 2.46209, 2.284,   2.11879,
                                    1.96552, 1.82335, 1.69146, 1.56911, 1.46658, 1.37074, 1.31036, 1.25264, 1.20648,
                                    1.16203, 1.12765, 1.09428, 1.0659,  1.03826, 1.01895, 1.0};
constexpr double mask_table2[9] = {1.33352, 1.35879, 1.38454, 1.39497, 1.40548, 1.3537, 1.30382, 1.22321, 1.14758};
constexpr double mask_table3[14] = {2.35364, 2.29259, 2.23313, 2.12675, 2.02545, 1.87894, 1.74303,
                                    1.61695, 1.49999, 1.39148, 1.29083, 1.19746, 1.11084, 1.03826};

// Tonality from the ratio r of weighted to plain spread energy:
// tbb = -0.299 - 0.43 ln r, clipped to 0..1 at these two ratios.
const double TONAL_RATIO = std::exp(-3.0209302);  // tbb = 1
const double NOISY_RATIO = std::exp(-0.6953488);  // tbb = 0
const double TONAL_SNR = std::pow(10.0, -1.8);  // threshold 18 dB below a tonal partition
const double NOISY_SNR = std::pow(10.0, -0.6);  // 6 dB below a noise-like one

// Caps below this lie below every tonality factor psy_snr_factor gives
// (its least is TONAL_SNR, a hair less at the clipping edge).
const double CAP_BELOW_TONAL = TONAL_SNR * (1 - 1e-9);

constexpr float SQRT_HALF = 0.70710677f;  // mid and side from left and right
constexpr float UNPREDICTABILITY_START = 0.4f;

inline double sq(double x)
{
    return x * x;
}

// fmax and fmin as the C library gives them (a NaN gives way to the other
// operand; of two equal values, +0 and -0 included, the second), inline:
// the library's are calls.
inline double larger(double x, double y)
{
    if (y != y) return x;
    if (x != x) return y;
    return x > y ? x : y;
}

inline double smaller(double x, double y)
{
    if (y != y) return x;
    if (x != x) return y;
    return x < y ? x : y;
}


// The spread energies ecb[b] = sum of s3[b][k] eb[k] and ctb[b] = sum of
// s3[b][k] cb[k] over k = kf .. kl of row b, in that order. Two rows at a
// time in the two lanes of a register where SSE2 is there: each lane runs
// over both rows' ranges, and outside its own range the row holds zeros,
// whose products leave its sums as they are (finite energies only; with an
// infinite or undefined one the rows go one by one).
void spread_sums(const encoder_state *gfc, const double eb[64], const double cb[64], double ecb[64], double ctb[64])
{
    const int used = gfc->partitions_used_l;
    int b = 0;
#ifdef __SSE2__
    bool finite = true;
    for (int k = 0; k < gfc->partitions_l; k++) finite = finite && std::isfinite(eb[k]) && std::isfinite(cb[k]);
    if (finite)
        for (; b + 1 < used; b += 2) {
            const int kf = std::min(gfc->spread_range_l[b][0], gfc->spread_range_l[b + 1][0]);
            const int kl = std::max(gfc->spread_range_l[b][1], gfc->spread_range_l[b + 1][1]);
            const double *s0 = gfc->spread_l[b], *s1 = gfc->spread_l[b + 1];
            __m128d e = _mm_setzero_pd(), c = _mm_setzero_pd();
            for (int k = kf; k <= kl; k++) {
                const __m128d s3 = _mm_set_pd(s1[k], s0[k]);
                e = _mm_add_pd(e, _mm_mul_pd(s3, _mm_set1_pd(eb[k])));
                c = _mm_add_pd(c, _mm_mul_pd(s3, _mm_set1_pd(cb[k])));
            }
            _mm_storel_pd(&ecb[b], e);
            _mm_storeh_pd(&ecb[b + 1], e);
            _mm_storel_pd(&ctb[b], c);
            _mm_storeh_pd(&ctb[b + 1], c);
        }
#endif
    for (; b < used; b++) {
        const double *s3 = gfc->spread_l[b];
        double e = 0, c = 0;
        for (int k = gfc->spread_range_l[b][0]; k <= gfc->spread_range_l[b][1]; k++) {
            e += s3[k] * eb[k];
            c += s3[k] * cb[k];
        }
        ecb[b] = e;
        ctb[b] = c;
    }
}

// Lines at which the unpredictability is taken from the short spectra end
// before this line: about 8.87 kHz, or the `cw_limit_khz` setting. Clamped
// to 6..509 before the conversion, so that huge, infinite or undefined
// settings stay in range.
int predict_limit(float cw_limit_khz, double sfreq)
{
    const double f = cw_limit_khz <= 0 ? (double)8.8717f : (double)cw_limit_khz;
    const double line = f * 1000 * 1024 / sfreq;
    if (!(line <= 509)) return 509;  // also NaN
    if (line < 6) return 6;
    return (int)line;
}

// One-time set-up: tables, windows and the state before the first granule.
int psy_setup(encoder_flags *gfp)
{
    encoder_state *gfc = gfp->internal;
    gfc->psymodel_init_done = 1;

    int sfreq = gfp->out_samplerate;
    // the MPEG-2.5 rates are analysed on the scale of twice their rate
    if (sfreq == 8000) sfreq = 16000;
    if (sfreq == 11025) sfreq = 22050;
    if (sfreq == 12000) sfreq = 24000;
    switch (sfreq) {
        case 16000:
        case 22050:
        case 24000:
        case 32000:
        case 44100:
        case 48000:
            break;
        default:
            quob_errorf("error, invalid sampling frequency: %d Hz\n", gfp->out_samplerate);
            return -1;
    }

    gfc->block_type_prev[0] = BLOCK_SHORT;
    gfc->block_type_prev[1] = BLOCK_SHORT;
    gfc->ms_energy_ratio_prev = 0.25;
    for (int chn = 0; chn < 4; chn++) {
        for (int b = 0; b < 64; b++) {
            gfc->thr_history_1[chn][b] = THRESHOLD_START;
            gfc->thr_history_2[chn][b] = THRESHOLD_START;
        }
        for (int sb = 0; sb < SBMAX_L; sb++) {
            gfc->psy_threshold[chn].long_sfb[sb] = THRESHOLD_START;
            gfc->psy_energy[chn].long_sfb[sb] = THRESHOLD_START;
        }
        for (int sb = 0; sb < SBMAX_S; sb++)
            for (int w = 0; w < 3; w++) {
                gfc->psy_threshold[chn].short_sfb[sb][w] = THRESHOLD_START;
                gfc->psy_energy[chn].short_sfb[sb][w] = THRESHOLD_START;
            }
    }

    gfc->predict_lo_line = 6;
    gfc->predict_hi_line = predict_limit(gfp->cw_limit_khz, sfreq);
    for (psy_scratch &lane : gfc->psy_lane)
        for (int j = 0; j < HBLKSIZE; j++) lane.unpredictability[j] = UNPREDICTABILITY_START;

    double snr_weight_s[64] = {};
    if (L3para_read(gfp, sfreq, gfc->lines_l, gfc->lines_s, gfc->snr_cap_l, gfc->spread_l, gfc->spread_s,
                    snr_weight_s, gfc->sfb_first_part_l, gfc->sfb_last_part_l, gfc->sfb_weight_first_l,
                    gfc->sfb_weight_last_l, gfc->sfb_first_part_s, gfc->sfb_last_part_s, gfc->sfb_weight_first_s,
                    gfc->sfb_weight_last_s, &gfc->partitions_l, &gfc->partitions_used_l, &gfc->partitions_s,
                    &gfc->partitions_used_s) != 0)
        return -1;
    psy_spreading_finish(gfc, gfp->alt_psy_tuning, snr_weight_s);

    init_fft(gfp);
    return 0;
}

// Band value from partition values: the two edge partitions weighted, the
// ones between them whole.
double band_sum(const double *v, int bu, int bo, double w1, double w2)
{
    double s = w1 * v[bu] + w2 * v[bo];
    for (int b = bu + 1; b < bo; b++) s += v[b];
    return s;
}

// Long-block mid/side indicator: 0.7 times the mean over bands 5..20 of
// the left/right threshold difference in decades (at most 3), at most 0.5;
// the short one the same over bands 3..11 of all three windows.
double ms_ratio_long(const band_values &l, const band_values &r)
{
    double sum = 0;
    for (int sb = 5; sb < SBMAX_L; sb++) sum += psy_lr_distance(l.long_sfb[sb], r.long_sfb[sb]);
    return smaller(0.7 * sum / (SBMAX_L - 5), 0.5);
}

double ms_ratio_short(const band_values &l, const band_values &r)
{
    double sum = 0;
    for (int sb = 3; sb < SBMAX_S; sb++)
        for (int w = 0; w < 3; w++) sum += psy_lr_distance(l.short_sfb[sb][w], r.short_sfb[sb][w]);
    return smaller(0.7 * sum / (3 * (SBMAX_S - 3)), 0.5);
}

// Raises the mid and side thresholds of a band where left and right are
// masked alike (within a factor 1.58): each towards the other's threshold,
// but not above the other's energy times the lowering factor.
void protect_ms(double l, double r, double *m, double *s, double em, double es, double lower)
{
    if (l <= 1.58 * r && r <= 1.58 * l) {
        const double mt = *m, st = *s;
        *m = larger(mt, smaller(st, lower * es));
        *s = larger(st, smaller(mt, lower * em));
    }
}

}  // namespace

double mask_add(double m1, double m2, int k)
{
    if (m1 == 0) return m2;
    if (m2 == 0) return m1;  // unbounded level difference: the sum is m1 in every branch
    int i = std::abs((int)(16.0 * std::log10(m2 / m1)));
    k = std::abs(k);
    const double m = m1 + m2;
    if (k <= 3) {
        if (i > 8) return m;
        if (m >= 200) return m * mask_table2[i];
        const double r = m / 200;
        return m * (1 - r + r * mask_table2[i]);
    }
    if (m >= 200) return i <= 24 ? m * mask_table1[i] : m;
    if (m > 150) {
        if (i > 24) return m;
        const double a = i <= 13 ? mask_table3[i] : 1.0;
        const double f = (m - 150) / 50;
        return m * (a * (1 - f) + mask_table1[i] * f);
    }
    return i <= 13 ? m * mask_table3[i] : m;
}

float psy_unpredictability(const spectral_line &now, const spectral_line &past1, const spectral_line &past2)
{
    // z1^2 conj(z2) / (|z1|^2 |z2|) is the phase z1 advanced by the last
    // phase step; c + i s = ((a + b) / 2, (a - b) / 2) is a line's complex value
    double numre, numim, den;
    if (past1.r != 0) {
        numre = past1.a * past1.b;
        numim = (past1.a * past1.a - past1.b * past1.b) * 0.5;
        den = past1.power;
    } else {
        numre = 1;
        numim = 0;
        den = 1;
    }
    if (past2.r != 0) {
        const double t = (numim + numre) * (past2.a + past2.b) * 0.5;
        const double re = t - past2.b * numim;
        numim = t - past2.a * numre;
        numre = re;
        den *= past2.r;
    }
    // magnitude extrapolated linearly from the last two granules
    const double q = (2 * past1.r - past2.r) / den;
    numre *= q;
    numim *= q;
    const double d = now.r + std::fabs(2 * past1.r - past2.r);
    if (d == 0) return 0;
    const double u = std::sqrt(sq((now.a + now.b) * 0.5 - numre) + sq((now.a - now.b) * 0.5 - numim)) / d;
    return std::isfinite(u) ? (float)u : 0.0f;
}

#ifdef __SSE2__
namespace {
// psy_unpredictability of two lines, one in each lane, with the same
// operations in the same order; the branches become selections.
__m128d unpredictability_pair(__m128d an, __m128d bn, __m128d rn, __m128d a1, __m128d b1, __m128d r1,
                              __m128d power1, __m128d a2, __m128d b2, __m128d r2)
{
    const __m128d zero = _mm_setzero_pd(), half = _mm_set1_pd(0.5), one = _mm_set1_pd(1.0);
    const auto select = [](__m128d mask, __m128d yes, __m128d no) {
        return _mm_or_pd(_mm_and_pd(mask, yes), _mm_andnot_pd(mask, no));
    };
    const __m128d has1 = _mm_cmpneq_pd(r1, zero);
    __m128d numre = select(has1, _mm_mul_pd(a1, b1), one);
    __m128d numim = select(has1, _mm_mul_pd(_mm_sub_pd(_mm_mul_pd(a1, a1), _mm_mul_pd(b1, b1)), half), zero);
    __m128d den = select(has1, power1, one);

    const __m128d has2 = _mm_cmpneq_pd(r2, zero);
    const __m128d t = _mm_mul_pd(_mm_mul_pd(_mm_add_pd(numim, numre), _mm_add_pd(a2, b2)), half);
    const __m128d re = _mm_sub_pd(t, _mm_mul_pd(b2, numim));
    numim = select(has2, _mm_sub_pd(t, _mm_mul_pd(a2, numre)), numim);
    numre = select(has2, re, numre);
    den = select(has2, _mm_mul_pd(den, r2), den);

    const __m128d step = _mm_sub_pd(_mm_add_pd(r1, r1), r2);
    const __m128d q = _mm_div_pd(step, den);
    numre = _mm_mul_pd(numre, q);
    numim = _mm_mul_pd(numim, q);
    const __m128d d = _mm_add_pd(rn, _mm_andnot_pd(_mm_set1_pd(-0.0), step));
    const __m128d x = _mm_sub_pd(_mm_mul_pd(_mm_add_pd(an, bn), half), numre);
    const __m128d y = _mm_sub_pd(_mm_mul_pd(_mm_sub_pd(an, bn), half), numim);
    const __m128d u = _mm_div_pd(_mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(x, x), _mm_mul_pd(y, y))), d);
    // 0 where d is 0 or u is not finite (|u| not below infinity, or NaN)
    const __m128d finite = _mm_cmplt_pd(_mm_andnot_pd(_mm_set1_pd(-0.0), u), _mm_set1_pd(HUGE_VAL));
    return _mm_and_pd(_mm_and_pd(finite, _mm_cmpneq_pd(d, zero)), u);
}
}  // namespace
#endif

void psy_unpredictability_pair(const spectral_line now[2], const spectral_line past1[2], const spectral_line past2[2],
                               float u[2])
{
#ifdef __SSE2__
    const auto lanes = [](const spectral_line *l, double spectral_line::*f) { return _mm_set_pd(l[1].*f, l[0].*f); };
    const __m128d v = unpredictability_pair(
        lanes(now, &spectral_line::a), lanes(now, &spectral_line::b), lanes(now, &spectral_line::r),
        lanes(past1, &spectral_line::a), lanes(past1, &spectral_line::b), lanes(past1, &spectral_line::r),
        lanes(past1, &spectral_line::power), lanes(past2, &spectral_line::a), lanes(past2, &spectral_line::b),
        lanes(past2, &spectral_line::r));
    const __m128 f = _mm_cvtpd_ps(v);
    u[0] = _mm_cvtss_f32(f);
    u[1] = _mm_cvtss_f32(_mm_shuffle_ps(f, f, 1));
#else
    for (int n = 0; n < 2; n++) u[n] = psy_unpredictability(now[n], past1[n], past2[n]);
#endif
}

double psy_snr_factor(double ecb, double ctb)
{
    if (ecb == 0) return 0;
    const double r = ctb / ecb;
    if (r <= TONAL_RATIO) return TONAL_SNR;
    if (r >= NOISY_RATIO) return NOISY_SNR;
    const double tbb = -0.299 - 0.43 * std::log(r);
    return std::pow(10.0, -(18 * tbb + 6 * (1 - tbb)) / 10);
}

double psy_lr_distance(double l, double r)
{
    const double x1 = smaller(l, r), x2 = larger(l, r);
    if (x2 >= 1000 * x1) return 3;
    return std::log10(x2 / x1);
}

void psy_power_spectrum(simd_level level, const float *x, int n, float *energy)
{
    energy[0] = x[0] * x[0];
    int j = 1;
#ifdef QUOB_HAVE_AVX2_KERNELS
    if (level == SIMD_AVX2) {
        power_spectrum_avx2(x, n, energy);
        return;
    }
#endif
#ifdef __SSE2__
    // four lines at a time, the mirrored values read backwards
    if (level >= SIMD_SSE2)
        for (; j + 3 <= n / 2; j += 4) {
            const __m128 a = _mm_loadu_ps(x + j);
            __m128 b = _mm_loadu_ps(x + n - j - 3);
            b = _mm_shuffle_ps(b, b, 0x1B);
            _mm_storeu_ps(energy + j, _mm_mul_ps(_mm_add_ps(_mm_mul_ps(a, a), _mm_mul_ps(b, b)), _mm_set1_ps(0.5f)));
        }
#endif
    for (; j <= n / 2; j++) energy[j] = (x[j] * x[j] + x[n - j] * x[n - j]) * 0.5f;
}

void psy_short_spread(simd_level level, const encoder_state *gfc, const double eb_s[3][64], double nb_s[3][64])
{
    const int used = gfc->partitions_used_s;
#ifdef __SSE2__
    // windows 0 and 1 side by side, window 2 beside them, each sum in its
    // order
    if (level >= SIMD_SSE2) {
        for (int b = 0; b < used; b++) {
            __m128d e01 = _mm_setzero_pd();
            double e2 = 0;
            for (int k = gfc->spread_range_s[b][0]; k <= gfc->spread_range_s[b][1]; k++) {
                const double sp = gfc->spread_s[b][k];
                e01 = _mm_add_pd(e01, _mm_mul_pd(_mm_set1_pd(sp), _mm_set_pd(eb_s[1][k], eb_s[0][k])));
                e2 += sp * eb_s[2][k];
            }
            nb_s[0][b] = larger(_mm_cvtsd_f64(e01), 1e-6);
            nb_s[1][b] = larger(_mm_cvtsd_f64(_mm_unpackhi_pd(e01, e01)), 1e-6);
            nb_s[2][b] = larger(e2, 1e-6);
        }
        return;
    }
#else
    (void)level;
#endif
    for (int b = 0; b < used; b++) {
        double e0 = 0, e1 = 0, e2 = 0;
        for (int k = gfc->spread_range_s[b][0]; k <= gfc->spread_range_s[b][1]; k++) {
            const double sp = gfc->spread_s[b][k];
            e0 += sp * eb_s[0][k];
            e1 += sp * eb_s[1][k];
            e2 += sp * eb_s[2][k];
        }
        nb_s[0][b] = larger(e0, 1e-6);
        nb_s[1][b] = larger(e1, 1e-6);
        nb_s[2][b] = larger(e2, 1e-6);
    }
}

int psy_wants_short(double pe, double emin, double emax, int no_short_blocks)
{
    if (no_short_blocks) return 0;
    if (pe > 3000) return 1;
    if (emax > 30 * emin) return 1;
    return emax > 10 * emin && pe > 1000;
}

int psy_block_switch(int32_t *stored, int short_wish)
{
    int out = *stored;
    if (short_wish) {
        // a short granule follows a start or a short one
        if (out == BLOCK_NORMAL) out = BLOCK_START;
        if (out == BLOCK_STOP) out = BLOCK_SHORT;
        *stored = BLOCK_SHORT;
    } else {
        *stored = out == BLOCK_SHORT ? BLOCK_STOP : BLOCK_NORMAL;
    }
    return out;
}

// The spectra of channel chn (left or right) of the granule in buffer.
void psy_spectra(encoder_flags *gfp, int chn, const int16_t *buffer[2])
{
    encoder_state *gfc = gfp->internal;
    fft_long(gfp, gfc->fft_long_out[chn], chn, buffer);
    fft_short(gfp, gfc->fft_short_out[chn], chn, buffer);
}

void psy_channel(encoder_flags *gfp, psy_scratch *sc, int chn, int gr_out, psy_ratio masking_ratio[2][2],
                 psy_ratio masking_ms_ratio[2][2], double pe[2], double pe_ms[2], psy_channel_result *out)
{
    encoder_state *gfc = gfp->internal;
    const bool alt = gfp->alt_psy_tuning != 0;
    const simd_level level = simd_best();
    const int npart_l = gfc->partitions_l, npart_s = gfc->partitions_s;
    const int used_l = gfc->partitions_used_l;
    const int lo = gfc->predict_lo_line, hi = gfc->predict_hi_line;
    out->tot_ener = 0;

    // hand out what the previous call computed
    if (chn < 2) {
        pe[chn] = gfc->pe_next[chn];
        masking_ratio[gr_out][chn].threshold = gfc->psy_threshold[chn];
        masking_ratio[gr_out][chn].energy = gfc->psy_energy[chn];
    } else {
        pe_ms[chn - 2] = gfc->pe_next[chn];
        masking_ms_ratio[gr_out][chn - 2].threshold = gfc->psy_threshold[chn];
        masking_ms_ratio[gr_out][chn - 2].energy = gfc->psy_energy[chn];
    }

    // spectra: left and right from their transforms (psy_spectra), mid and
    // side from them
    const float *wl = gfc->fft_long_out[chn < 2 ? chn : 0];
    const float(*ws)[BLKSIZE_S] = gfc->fft_short_out[chn < 2 ? chn : 0];
    if (chn >= 2) {
        const bool mid = chn == 2;
        for (int j = 0; j < BLKSIZE; j++) {
            const float l = gfc->fft_long_out[0][j], r = gfc->fft_long_out[1][j];
            sc->ms_long[j] = (mid ? l + r : l - r) * SQRT_HALF;
        }
        for (int b = 0; b < 3; b++)
            for (int j = 0; j < BLKSIZE_S; j++) {
                const float l = gfc->fft_short_out[0][b][j], r = gfc->fft_short_out[1][b][j];
                sc->ms_short[b][j] = (mid ? l + r : l - r) * SQRT_HALF;
            }
        wl = sc->ms_long;
        ws = sc->ms_short;
    }

    // power spectra; lines 1..10 stay out of the channel's total energy
    float *energy = sc->energy_long;
    psy_power_spectrum(level, wl, BLKSIZE, energy);
    for (int b = 0; b < 3; b++) psy_power_spectrum(level, ws[b], BLKSIZE_S, sc->energy_short[b]);

    // unpredictability of the lowest lines from this channel's long
    // spectra of the last two granules
    float *unpred = sc->unpredictability;
    for (int j = 0; j < lo; j++) {
        float *ha = gfc->hartley_hist_a[chn][0], *ha1 = gfc->hartley_hist_a[chn][1];
        float *hb = gfc->hartley_hist_b[chn][0], *hb1 = gfc->hartley_hist_b[chn][1];
        float *hr = gfc->magnitude_hist[chn][0], *hr1 = gfc->magnitude_hist[chn][1];
        const spectral_line past1 = {ha[j], hb[j], hr[j], (double)hr[j] * hr[j]};
        const spectral_line past2 = {ha1[j], hb1[j], hr1[j], (double)hr1[j] * hr1[j]};
        const float an = wl[j], bn = wl[j == 0 ? 0 : BLKSIZE - j];
        const float rn = (float)std::sqrt((double)energy[j]);
        ha1[j] = ha[j];
        hb1[j] = hb[j];
        hr1[j] = hr[j];
        ha[j] = an;
        hb[j] = bn;
        hr[j] = rn;
        unpred[j] = psy_unpredictability({an, bn, rn, 0}, past1, past2);
    }
    // higher lines up to the limit from the three short spectra of this
    // granule, the middle one predicted from the outer two; one value per
    // four lines
    int j = lo;
#ifdef __SSE2__
    for (; j + 4 < hi; j += 8) {
        const int k0 = (j + 2) / 4, k1 = (j + 6) / 4;
        const auto value = [&](int w, bool upper) {
            return upper ? _mm_set_pd(ws[w][BLKSIZE_S - k1], ws[w][BLKSIZE_S - k0]) : _mm_set_pd(ws[w][k1], ws[w][k0]);
        };
        const auto power = [&](int w) { return _mm_set_pd(sc->energy_short[w][k1], sc->energy_short[w][k0]); };
        const __m128d p1 = power(0), p2 = power(2);
        const __m128 u = _mm_cvtpd_ps(unpredictability_pair(value(1, false), value(1, true), _mm_sqrt_pd(power(1)),
                                                            value(0, false), value(0, true), _mm_sqrt_pd(p1), p1,
                                                            value(2, false), value(2, true), _mm_sqrt_pd(p2)));
        const float u0 = _mm_cvtss_f32(u), u1 = _mm_cvtss_f32(_mm_shuffle_ps(u, u, 1));
        unpred[j] = unpred[j + 1] = unpred[j + 2] = unpred[j + 3] = u0;
        unpred[j + 4] = unpred[j + 5] = unpred[j + 6] = unpred[j + 7] = u1;
    }
#endif
    for (; j < hi; j += 4) {
        const int k = (j + 2) / 4;
        const double p1 = sc->energy_short[0][k], p2 = sc->energy_short[2][k];
        const spectral_line past1 = {ws[0][k], ws[0][BLKSIZE_S - k], std::sqrt(p1), p1};
        const spectral_line past2 = {ws[2][k], ws[2][BLKSIZE_S - k], std::sqrt(p2), p2};
        const spectral_line now = {ws[1][k], ws[1][BLKSIZE_S - k], std::sqrt((double)sc->energy_short[1][k]), 0};
        const float u = psy_unpredictability(now, past1, past2);
        unpred[j] = unpred[j + 1] = unpred[j + 2] = unpred[j + 3] = u;
    }

    // partition energies and unpredictability-weighted energies; the
    // alternative tuning also needs each partition's largest line. For
    // mid and side, in the same pass, the channel's total energy for
    // their energy ratio (line 0 and lines 11 and up in their order),
    // whose sum of one line after another then runs beside the
    // partition sums.
    double eb[64], cb[64], peak[64];
    {
        const bool want_total = chn >= 2;
        float total = energy[0];
        int b = 0, j = 0;
        for (; b < npart_l && j < hi; b++) {
            double e = 0, c = 0;
            for (const int end = j + gfc->lines_l[b]; j < end; j++) {
                e += energy[j];
                c += (double)energy[j] * unpred[j];
                if (want_total && j >= 11 && j < HBLKSIZE) total += energy[j];
            }
            eb[b] = e;
            cb[b] = c;
        }
        for (; b < npart_l; b++) {
            double e = 0;
            for (const int end = j + gfc->lines_l[b]; j < end; j++) {
                e += energy[j];
                if (want_total && j >= 11 && j < HBLKSIZE) total += energy[j];
            }
            eb[b] = e;
            cb[b] = (double)UNPREDICTABILITY_START * e;
        }
        if (want_total) {
            for (j = j < 11 ? 11 : j; j < HBLKSIZE; j++) total += energy[j];
            out->tot_ener = total;
        }
        if (alt)
            for (int p = 0, i = 0; p < npart_l; p++) {
                double m = 0;
                for (const int end = i + gfc->lines_l[p]; i < end; i++)
                    if (energy[i] > m) m = energy[i];
                peak[p] = m;
            }
    }
    // the alternative tuning spreads less of the peaky upper partitions
    double eb2[64];
    if (alt) {
        for (int b = 0; b < npart_l; b++) {
            const double x = eb[b] == 0 ? 0 : b * peak[b] / eb[b];
            const double g = x <= 19 ? 1.0 : x > 21 ? 0.3 : 1 - 0.35 * (x - 19);
            eb2[b] = eb[b] * g;
        }
    }

    // spread, threshold, pre-echo control and perceptual entropy
    const int prev_type = gfc->block_type_prev[chn & 1];
    double nb[64];
    double pe_chn = 0;
    double ecb_l[64], ctb_l[64];
    if (!alt) spread_sums(gfc, eb, cb, ecb_l, ctb_l);
    for (int b = 0; b < used_l; b++) {
        double ecb = 0, ctb = 0;
        if (alt) {
            const int kf = gfc->spread_range_l[b][0], kl = gfc->spread_range_l[b][1];
            const double *s3 = gfc->spread_l[b];
            for (int k = kf; k <= kl; k++) {
                const double y = s3[k] * eb2[k];
                ecb = ecb == 0 ? y : mask_add(ecb, y, k - b);
            }
            for (int k = kf; k <= kl; k++) ctb += s3[k] * cb[k];
        } else {
            ecb = ecb_l[b];
            ctb = ctb_l[b];
        }

        // Below the tonal factor the cap is the smaller one, whatever
        // the tonality.
        const double cap = gfc->snr_cap_l[b];
        const double thr = alt ? ecb * NOISY_SNR
                           : cap < CAP_BELOW_TONAL ? ecb * cap
                                                   : ecb * smaller(psy_snr_factor(ecb, ctb), cap);
        if (prev_type == BLOCK_SHORT)
            nb[b] = thr;
        else
            nb[b] = smaller(thr, smaller(2 * gfc->thr_history_1[chn][b], 16 * gfc->thr_history_2[chn][b]));
        gfc->thr_history_2[chn][b] = gfc->thr_history_1[chn][b];
        gfc->thr_history_1[chn][b] = thr;

        const double t = larger(nb[b], gfc->ath_partition_l[b]);
        if (eb[b] > t) pe_chn += gfc->lines_l[b] * std::log(eb[b] / t);
    }

    // energy contrast of the upper halves of the three short windows
    double emin = 0, emax = 0;
    {
        double e3[3] = {0, 0, 0};
        for (int j = HBLKSIZE_S / 2; j < HBLKSIZE_S; j++)
            for (int w = 0; w < 3; w++) e3[w] += sc->energy_short[w][j];
        for (int w = 0; w < 3; w++) {
            const double e = e3[w];
            if (w == 0 || e < emin) emin = e;
            if (w == 0 || e > emax) emax = e;
        }
    }
    if (emin < emax) pe_chn = larger(pe_chn, 400 * std::log(emax / (emin + 1e-12)));
    gfc->pe_next[chn] = pe_chn;
    out->short_wish = chn < 2 ? psy_wants_short(pe_chn, emin, emax, gfp->no_short_blocks) : 0;

    // long bands
    band_values &thr_out = gfc->psy_threshold[chn];
    band_values &en_out = gfc->psy_energy[chn];
    for (int sb = 0; sb < SBMAX_L; sb++) {
        const int bu = gfc->sfb_first_part_l[sb], bo = gfc->sfb_last_part_l[sb];
        const double w1 = gfc->sfb_weight_first_l[sb], w2 = gfc->sfb_weight_last_l[sb];
        en_out.long_sfb[sb] = band_sum(eb, bu, bo, w1, w2);
        if (alt) {
            double m = nb[bu];
            for (int b = bu + 1; b <= bo; b++) m = smaller(m, nb[b]);
            thr_out.long_sfb[sb] = (bo - bu + 1) * m;
        } else {
            thr_out.long_sfb[sb] = band_sum(nb, bu, bo, w1, w2);
        }
    }

    // short bands of each window: spreading only, the SNR weights are
    // inside the matrix
    // (the three windows side by side, each sum in its order)
    double eb_s3[3][64], nb_s3[3][64];
    {
        int j = 0;
        for (int b = 0; b < npart_s; b++) {
            double e0 = 0, e1 = 0, e2 = 0;
            for (int i = 0; i < gfc->lines_s[b]; i++, j++) {
                e0 += sc->energy_short[0][j];
                e1 += sc->energy_short[1][j];
                e2 += sc->energy_short[2][j];
            }
            eb_s3[0][b] = e0;
            eb_s3[1][b] = e1;
            eb_s3[2][b] = e2;
        }
        psy_short_spread(level, gfc, eb_s3, nb_s3);
    }
    for (int w = 0; w < 3; w++) {
        const double *eb_s = eb_s3[w], *nb_s = nb_s3[w];
        for (int sb = 0; sb < SBMAX_S; sb++) {
            const int bu = gfc->sfb_first_part_s[sb], bo = gfc->sfb_last_part_s[sb];
            const double w1 = gfc->sfb_weight_first_s[sb], w2 = gfc->sfb_weight_last_s[sb];
            en_out.short_sfb[sb][w] = band_sum(eb_s, bu, bo, w1, w2);
            thr_out.short_sfb[sb][w] = band_sum(nb_s, bu, bo, w1, w2);
        }
    }
}

int psy_begin(encoder_flags *gfp)
{
    encoder_state *gfc = gfp->internal;
    if (gfc->psymodel_failed) return -1;
    if (!gfc->psymodel_init_done && psy_setup(gfp) != 0) {
        gfc->psymodel_failed = 1;
        return -1;
    }
    return 0;
}

int psy_channels(const encoder_flags *gfp)
{
    return gfp->mode == JOINT_STEREO ? 4 : gfp->internal->channels;
}

int L3psycho_anal(encoder_flags *gfp, const int16_t *buffer[2], int gr_out, double *ms_ratio, double *ms_ratio_next,
                  double *ms_energy_ratio, psy_ratio masking_ratio[2][2], psy_ratio masking_ms_ratio[2][2],
                  double pe[2], double pe_ms[2], int block_type[2])
{
    if (psy_begin(gfp) != 0) return -1;
    encoder_state *gfc = gfp->internal;
    const int numchn = psy_channels(gfp);
    psy_channel_result results[4] = {};
    for (int chn = 0; chn < numchn; chn++) {
        if (chn < 2) psy_spectra(gfp, chn, buffer);
        psy_channel(gfp, &gfc->psy_lane[0], chn, gr_out, masking_ratio, masking_ms_ratio, pe, pe_ms, &results[chn]);
    }
    psy_end(gfp, results, ms_ratio, ms_ratio_next, ms_energy_ratio, block_type);
    return 0;
}

void psy_end(encoder_flags *gfp, const psy_channel_result results[4], double *ms_ratio, double *ms_ratio_next,
             double *ms_energy_ratio, int block_type[2])
{
    encoder_state *gfc = gfp->internal;
    const bool joint = gfp->mode == JOINT_STEREO;
    float tot_ener[4] = {0, 0, 0, 0};
    int short_wish[2] = {0, 0};
    for (int chn = 0; chn < psy_channels(gfp); chn++) {
        tot_ener[chn] = results[chn].tot_ener;
        if (chn < 2) short_wish[chn] = results[chn].short_wish;
    }

    double ratio_l = 0, ratio_s = 0;
    if (joint) {
        band_values *t = gfc->psy_threshold;
        const band_values *e = gfc->psy_energy;
        for (int sb = 0; sb < SBMAX_L; sb++)
            protect_ms(t[0].long_sfb[sb], t[1].long_sfb[sb], &t[2].long_sfb[sb], &t[3].long_sfb[sb],
                       e[2].long_sfb[sb], e[3].long_sfb[sb], gfc->ms_lower_l[sb]);
        for (int sb = 0; sb < SBMAX_S; sb++)
            for (int w = 0; w < 3; w++)
                protect_ms(t[0].short_sfb[sb][w], t[1].short_sfb[sb][w], &t[2].short_sfb[sb][w],
                           &t[3].short_sfb[sb][w], e[2].short_sfb[sb][w], e[3].short_sfb[sb][w], gfc->ms_lower_s[sb]);
        ratio_l = ms_ratio_long(t[0], t[1]);
        ratio_s = ms_ratio_short(t[0], t[1]);
    }

    // both channels switch together unless they may differ
    if (gfc->channels == 2 && (!gfp->allow_diff_short || joint) && (short_wish[0] || short_wish[1]))
        short_wish[0] = short_wish[1] = 1;
    for (int ch = 0; ch < gfc->channels; ch++)
        block_type[ch] = psy_block_switch(&gfc->block_type_prev[ch], short_wish[ch]);

    *ms_ratio = block_type[0] == BLOCK_SHORT ? gfc->ms_ratio_s_prev : gfc->ms_ratio_l_prev;
    gfc->ms_ratio_s_prev = ratio_s;
    gfc->ms_ratio_l_prev = ratio_l;
    *ms_ratio_next = ratio_l;

    if (joint) {
        *ms_energy_ratio = gfc->ms_energy_ratio_prev;
        const float sum = tot_ener[2] + tot_ener[3];
        gfc->ms_energy_ratio_prev = sum > 0 ? tot_ener[3] / (double)sum : 0;
    } else {
        *ms_energy_ratio = 0;
    }
}
