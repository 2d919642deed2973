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
#include "psy_kernels.h"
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

#ifdef __SSE2__
// ---- SSE2 lanes: two doubles side by side, lane 0 the first of a pair.
// Each helper does to each lane what the scalar code does to one value, so
// a pair's results are those of its two values one by one.

// The pair (first, second) in lanes 0 and 1 (_mm_set_pd names them from
// the top lane down).
inline __m128d pair_pd(double first, double second)
{
    return _mm_set_pd(second, first);
}

// Lane 0 and lane 1 as doubles: the lanes' bits as they are.
inline double lane0(__m128d v)
{
    return _mm_cvtsd_f64(v);
}

inline double lane1(__m128d v)
{
    return _mm_cvtsd_f64(_mm_unpackhi_pd(v, v));
}

// The two lanes rounded to single precision, as a (float) conversion of
// each rounds it: cvtpd_ps rounds both lanes (to nearest, the mode in
// force) into the two lowest floats, and the shuffle brings the second one
// down.
inline void lanes_to_floats(__m128d v, float *first, float *second)
{
    const __m128 f = _mm_cvtpd_ps(v);
    *first = _mm_cvtss_f32(f);
    *second = _mm_cvtss_f32(_mm_shuffle_ps(f, f, 1));
}

// Four floats in reverse order (0x1B picks lanes 3, 2, 1, 0): the mirrored
// values of a Hartley spectrum read backwards, line by line beside their
// partners.
inline __m128 reversed_ps(__m128 v)
{
    return _mm_shuffle_ps(v, v, 0x1B);
}
#endif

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
// psy_unpredictability of two lines, one in each lane (psy_kernels.h).
inline __m128d unpredictability_pair(__m128d an, __m128d bn, __m128d rn, __m128d a1, __m128d b1, __m128d r1,
                                     __m128d power1, __m128d a2, __m128d b2, __m128d r2)
{
    return unpredictability_lanes<f64x2>({an}, {bn}, {rn}, {a1}, {b1}, {r1}, {power1}, {a2}, {b2}, {r2}).v;
}
}  // namespace
#endif

void psy_unpredictability_pair(const spectral_line now[2], const spectral_line past1[2], const spectral_line past2[2],
                               float u[2])
{
#ifdef __SSE2__
    const auto lanes = [](const spectral_line *l, double spectral_line::*f) { return pair_pd(l[0].*f, l[1].*f); };
    const __m128d v = unpredictability_pair(
        lanes(now, &spectral_line::a), lanes(now, &spectral_line::b), lanes(now, &spectral_line::r),
        lanes(past1, &spectral_line::a), lanes(past1, &spectral_line::b), lanes(past1, &spectral_line::r),
        lanes(past1, &spectral_line::power), lanes(past2, &spectral_line::a), lanes(past2, &spectral_line::b),
        lanes(past2, &spectral_line::r));
    lanes_to_floats(v, &u[0], &u[1]);
#else
    for (int n = 0; n < 2; n++) u[n] = psy_unpredictability(now[n], past1[n], past2[n]);
#endif
}

void psy_unpredictability_quad(const spectral_line now[4], const spectral_line past1[4], const spectral_line past2[4],
                               float u[4])
{
#ifdef QUOB_HAVE_AVX2_KERNELS
    if (simd_best() == SIMD_AVX2) {
        double in[10][4];
        for (int n = 0; n < 4; n++) {
            const double v[10] = {now[n].a,   now[n].b,   now[n].r,   past1[n].a, past1[n].b,
                                  past1[n].r, past1[n].power, past2[n].a, past2[n].b, past2[n].r};
            for (int f = 0; f < 10; f++) in[f][n] = v[f];
        }
        unpredictability4_avx2(in, u);
        return;
    }
#endif
    psy_unpredictability_pair(now, past1, past2, u);
    psy_unpredictability_pair(now + 2, past1 + 2, past2 + 2, u + 2);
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

// energy[j] = (x[j]^2 + x[n - j]^2) / 2 in single precision. The SSE2 form
// takes four lines at once, their mirrored partners read backwards
// (reversed_ps); each lane makes the scalar form's float operations in its
// order, so every line's value is the same.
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
    if (level >= SIMD_SSE2)
        for (; j + 3 <= n / 2; j += 4) {
            const __m128 a = _mm_loadu_ps(x + j);
            const __m128 b = reversed_ps(_mm_loadu_ps(x + n - j - 3));
            _mm_storeu_ps(energy + j, _mm_mul_ps(_mm_add_ps(_mm_mul_ps(a, a), _mm_mul_ps(b, b)), _mm_set1_ps(0.5f)));
        }
#endif
    for (; j <= n / 2; j++) energy[j] = (x[j] * x[j] + x[n - j] * x[n - j]) * 0.5f;
}

// The long partitions' spread energies (psy_kernels.h's spread_rows):
// four rows at a time with AVX2, two with SSE2, where every energy is
// finite; otherwise, and in the scalar form, row by row over its own range.
void psy_long_spread(simd_level level, const encoder_state *gfc, const double eb[64], const double cb[64],
                     double ecb[64], double ctb[64])
{
    const int used = gfc->partitions_used_l;
    bool finite = true;
    for (int k = 0; k < gfc->partitions_l; k++) finite = finite && std::isfinite(eb[k]) && std::isfinite(cb[k]);
    if (!finite) level = SIMD_SCALAR;
#ifdef QUOB_HAVE_AVX2_KERNELS
    if (level == SIMD_AVX2) {
        long_spread_avx2(gfc->spread_l_columns, gfc->spread_range_l, used, eb, cb, ecb, ctb);
        return;
    }
#endif
#ifdef __SSE2__
    if (level >= SIMD_SSE2) {
        spread_rows<f64x2>(gfc->spread_l_columns, gfc->spread_range_l, used, eb, cb, ecb, ctb);
        return;
    }
#endif
    spread_rows<f64x1>(gfc->spread_l_columns, gfc->spread_range_l, used, eb, cb, ecb, ctb);
}

// nb_s[w][b] = the sum of spread_s[b][k] eb_s[w][k] over row b's range, at
// least 1e-6, for the three short windows. The SSE2 form sums windows 0 and
// 1 in the two lanes of one register and window 2 beside them, the AVX2
// form all three in one register: each sum adds the same products in the
// same order as the scalar form's.
void psy_short_spread(simd_level level, const encoder_state *gfc, const double eb_s[3][64], double nb_s[3][64])
{
    const int used = gfc->partitions_used_s;
#ifdef QUOB_HAVE_AVX2_KERNELS
    if (level == SIMD_AVX2) {
        short_spread_avx2(gfc->spread_s, gfc->spread_range_s, used, eb_s, nb_s);
        for (int w = 0; w < 3; w++)
            for (int b = 0; b < used; b++) nb_s[w][b] = larger(nb_s[w][b], 1e-6);
        return;
    }
#endif
#ifdef __SSE2__
    if (level >= SIMD_SSE2) {
        for (int b = 0; b < used; b++) {
            __m128d e01 = _mm_setzero_pd();
            double e2 = 0;
            for (int k = gfc->spread_range_s[b][0]; k <= gfc->spread_range_s[b][1]; k++) {
                const double sp = gfc->spread_s[b][k];
                e01 = _mm_add_pd(e01, _mm_mul_pd(_mm_set1_pd(sp), pair_pd(eb_s[0][k], eb_s[1][k])));
                e2 += sp * eb_s[2][k];
            }
            nb_s[0][b] = larger(lane0(e01), 1e-6);
            nb_s[1][b] = larger(lane1(e01), 1e-6);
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

namespace {

// ---- the steps of one channel's analysis, in their order

// Hands out what the previous call computed for channel chn: left and
// right as the masking ratios and pe of the granule gr_out, mid and side as
// its mid/side ones.
void hand_out(const encoder_state *gfc, int chn, int gr_out, psy_ratio masking_ratio[2][2],
              psy_ratio masking_ms_ratio[2][2], double pe[2], double pe_ms[2])
{
    psy_ratio *to = chn < 2 ? &masking_ratio[gr_out][chn] : &masking_ms_ratio[gr_out][chn - 2];
    (chn < 2 ? pe[chn] : pe_ms[chn - 2]) = gfc->pe_next[chn];
    to->threshold = gfc->psy_threshold[chn];
    to->energy = gfc->psy_energy[chn];
}

// Mid (l + r) or side (l - r) of n spectral values, times the
// single-precision sqrt(1/2).
void mid_side(const float *l, const float *r, int n, bool mid, float *out)
{
    for (int j = 0; j < n; j++) out[j] = (mid ? l[j] + r[j] : l[j] - r[j]) * SQRT_HALF;
}

// The long and the three short spectra of a channel.
struct channel_spectra {
    const float *lng;
    const float (*shrt)[BLKSIZE_S];
};

// The spectra channel chn analyses: left and right as psy_spectra left
// them, mid and side formed from both into the scratch.
channel_spectra spectra_of(const encoder_state *gfc, psy_scratch *sc, int chn)
{
    if (chn < 2) return {gfc->fft_long_out[chn], gfc->fft_short_out[chn]};
    const bool mid = chn == 2;
    mid_side(gfc->fft_long_out[0], gfc->fft_long_out[1], BLKSIZE, mid, sc->ms_long);
    for (int w = 0; w < 3; w++)
        mid_side(gfc->fft_short_out[0][w], gfc->fft_short_out[1][w], BLKSIZE_S, mid, sc->ms_short[w]);
    return {sc->ms_long, sc->ms_short};
}

// Unpredictability of the lines below predict_lo_line, each predicted
// from the channel's long spectra of the last two granules; the history
// moves on by this granule.
void unpredictability_long(encoder_state *gfc, psy_scratch *sc, int chn, const float *wl)
{
    const float *energy = sc->energy_long;
    float *ha = gfc->hartley_hist_a[chn][0], *ha1 = gfc->hartley_hist_a[chn][1];
    float *hb = gfc->hartley_hist_b[chn][0], *hb1 = gfc->hartley_hist_b[chn][1];
    float *hr = gfc->magnitude_hist[chn][0], *hr1 = gfc->magnitude_hist[chn][1];
    for (int j = 0; j < gfc->predict_lo_line; j++) {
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
        sc->unpredictability[j] = psy_unpredictability({an, bn, rn, 0}, past1, past2);
    }
}

// One unpredictability value for the four lines from u4 on.
inline void set_group(float *u4, float u)
{
    u4[0] = u4[1] = u4[2] = u4[3] = u;
}

// Unpredictability of the lines from predict_lo_line up to
// predict_hi_line, one value per four lines j: line k = (j + 2) / 4 of the
// middle short spectrum, predicted from the outer two. Four groups at a
// time with AVX2, two in the two lanes where SSE2 is there
// (unpredictability_pair), the rest one by one, with the same result for
// each.
void unpredictability_short(const encoder_state *gfc, simd_level level, psy_scratch *sc,
                            const float (*ws)[BLKSIZE_S])
{
    float *unpred = sc->unpredictability;
    const int hi = gfc->predict_hi_line;
    int j = gfc->predict_lo_line;
#ifdef QUOB_HAVE_AVX2_KERNELS
    if (level == SIMD_AVX2) j = unpredictability_short_avx2(ws, sc->energy_short, j, hi, unpred);
#else
    (void)level;
#endif
#ifdef __SSE2__
    for (; j + 4 < hi; j += 8) {
        const int k0 = (j + 2) / 4, k1 = (j + 6) / 4;
        // window w's lines k and 256 - k (the Hartley pair) and power of the two groups
        const auto a = [&](int w) { return pair_pd(ws[w][k0], ws[w][k1]); };
        const auto b = [&](int w) { return pair_pd(ws[w][BLKSIZE_S - k0], ws[w][BLKSIZE_S - k1]); };
        const auto power = [&](int w) { return pair_pd(sc->energy_short[w][k0], sc->energy_short[w][k1]); };
        const __m128d p1 = power(0), p2 = power(2);
        float u0, u1;
        lanes_to_floats(unpredictability_pair(a(1), b(1), _mm_sqrt_pd(power(1)), a(0), b(0), _mm_sqrt_pd(p1), p1,
                                              a(2), b(2), _mm_sqrt_pd(p2)),
                        &u0, &u1);
        set_group(unpred + j, u0);
        set_group(unpred + j + 4, u1);
    }
#endif
    for (; j < hi; j += 4) {
        const int k = (j + 2) / 4;
        const double p1 = sc->energy_short[0][k], p2 = sc->energy_short[2][k];
        const spectral_line past1 = {ws[0][k], ws[0][BLKSIZE_S - k], std::sqrt(p1), p1};
        const spectral_line past2 = {ws[2][k], ws[2][BLKSIZE_S - k], std::sqrt(p2), p2};
        const spectral_line now = {ws[1][k], ws[1][BLKSIZE_S - k], std::sqrt((double)sc->energy_short[1][k]), 0};
        set_group(unpred + j, psy_unpredictability(now, past1, past2));
    }
}

// Partition energies eb and unpredictability-weighted energies cb of the
// long power spectrum; above predict_hi_line the weight is the start value
// 0.4. With want_total (mid and side) the same pass also sums the channel's
// total energy for their energy ratio (line 0, then lines 11 and up in
// their order, one after another beside the partition sums), which it
// returns; otherwise 0. want_total is a template parameter, so that the
// left and right channels' pass carries no per-line test for it.
template <bool want_total>
float partition_energies(const encoder_state *gfc, const psy_scratch *sc, double eb[64], double cb[64])
{
    const float *energy = sc->energy_long;
    const float *unpred = sc->unpredictability;
    const int npart = gfc->partitions_l, hi = gfc->predict_hi_line;
    float total = energy[0];
    int b = 0, j = 0;
    for (; b < npart && j < hi; b++) {
        double e = 0, c = 0;
        for (const int end = j + gfc->lines_l[b]; j < end; j++) {
            e += energy[j];
            c += (double)energy[j] * unpred[j];
            if (want_total && j >= 11 && j < HBLKSIZE) total += energy[j];
        }
        eb[b] = e;
        cb[b] = c;
    }
    for (; b < npart; b++) {
        double e = 0;
        for (const int end = j + gfc->lines_l[b]; j < end; j++) {
            e += energy[j];
            if (want_total && j >= 11 && j < HBLKSIZE) total += energy[j];
        }
        eb[b] = e;
        cb[b] = (double)UNPREDICTABILITY_START * e;
    }
    if (!want_total) return 0;
    for (j = j < 11 ? 11 : j; j < HBLKSIZE; j++) total += energy[j];
    return total;
}

// The energies the alternative tuning spreads: eb2[b] = eb[b] g, with g
// from x = b times the partition's largest line over its energy: 1 up to
// x = 19, 0.3 above 21, linear between (it spreads less of the peaky upper
// partitions).
void alt_spread_energies(const encoder_state *gfc, const float *energy, const double eb[64], double eb2[64])
{
    for (int b = 0, i = 0; b < gfc->partitions_l; b++) {
        double peak = 0;
        for (const int end = i + gfc->lines_l[b]; i < end; i++)
            if (energy[i] > peak) peak = energy[i];
        const double x = eb[b] == 0 ? 0 : b * peak / eb[b];
        const double g = x <= 19 ? 1.0 : x > 21 ? 0.3 : 1 - 0.35 * (x - 19);
        eb2[b] = eb[b] * g;
    }
}

// Row b of the alternative tuning's spreading: the spread energy of eb2
// by mask_add, the weighted one of cb by plain sums.
void alt_spread_row(const encoder_state *gfc, int b, const double eb2[64], const double cb[64], double *ecb,
                    double *ctb)
{
    const int kf = gfc->spread_range_l[b][0], kl = gfc->spread_range_l[b][1];
    const double *s3 = gfc->spread_l[b];
    double e = 0, c = 0;
    for (int k = kf; k <= kl; k++) {
        const double y = s3[k] * eb2[k];
        e = e == 0 ? y : mask_add(e, y, k - b);
    }
    for (int k = kf; k <= kl; k++) c += s3[k] * cb[k];
    *ecb = e;
    *ctb = c;
}

// The raw threshold of long partition b from its spread energies: the
// tonality's factor, at most the partition's cap (below the tonal factor
// the cap is the smaller one, whatever the tonality); 6 dB below the
// spread energy under the alternative tuning.
inline double raw_threshold(const encoder_state *gfc, int b, bool alt, double ecb, double ctb)
{
    if (alt) return ecb * NOISY_SNR;
    const double cap = gfc->snr_cap_l[b];
    return cap < CAP_BELOW_TONAL ? ecb * cap : ecb * smaller(psy_snr_factor(ecb, ctb), cap);
}

// Spreading, thresholds with pre-echo control, and the perceptual entropy
// of the long partitions: nb[b] for the used partitions; returns the pe.
// The raw thresholds move into the channel's history.
double partition_thresholds(encoder_state *gfc, int chn, bool alt, const double eb[64], const double cb[64],
                            const double eb2[64], double nb[64])
{
    // after a short granule the threshold follows the raw one without limit
    const bool after_short = gfc->block_type_prev[chn & 1] == BLOCK_SHORT;
    double *hist1 = gfc->thr_history_1[chn], *hist2 = gfc->thr_history_2[chn];
    double ecb_l[64], ctb_l[64];
    if (!alt) psy_long_spread(simd_best(), gfc, eb, cb, ecb_l, ctb_l);
    double pe = 0;
    for (int b = 0; b < gfc->partitions_used_l; b++) {
        double ecb, ctb;
        if (alt) {
            alt_spread_row(gfc, b, eb2, cb, &ecb, &ctb);
        } else {
            ecb = ecb_l[b];
            ctb = ctb_l[b];
        }
        const double thr = raw_threshold(gfc, b, alt, ecb, ctb);
        nb[b] = after_short ? thr : smaller(thr, smaller(2 * hist1[b], 16 * hist2[b]));
        hist2[b] = hist1[b];
        hist1[b] = thr;

        const double t = larger(nb[b], gfc->ath_partition_l[b]);
        if (eb[b] > t) pe += gfc->lines_l[b] * std::log(eb[b] / t);
    }
    return pe;
}

// The smallest and the largest of the three short windows' energies over
// the upper halves of their spectra.
void short_contrast(const psy_scratch *sc, double *emin, double *emax)
{
    double e3[3] = {0, 0, 0};
    for (int j = HBLKSIZE_S / 2; j < HBLKSIZE_S; j++)
        for (int w = 0; w < 3; w++) e3[w] += sc->energy_short[w][j];
    *emin = e3[0];
    *emax = e3[0];
    for (int w = 1; w < 3; w++) {
        if (e3[w] < *emin) *emin = e3[w];
        if (e3[w] > *emax) *emax = e3[w];
    }
}

// Long-band energies and thresholds of channel chn from the partitions:
// weighted sums (band_sum); under the alternative tuning the threshold is
// the partitions' count times their smallest threshold.
void long_band_values(encoder_state *gfc, int chn, bool alt, const double eb[64], const double nb[64])
{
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
}

// Short-band energies and thresholds of each window of channel chn: the
// windows' partition energies, spread (the SNR weights are inside the
// matrix; no tonality, pre-echo control or absolute threshold), and summed
// into bands with the short weights.
void short_band_values(encoder_state *gfc, simd_level level, const psy_scratch *sc, int chn)
{
    double eb_s[3][64], nb_s[3][64];
    for (int b = 0, j = 0; b < gfc->partitions_s; b++) {
        double e0 = 0, e1 = 0, e2 = 0;  // the three windows side by side, each sum in its order
        for (int i = 0; i < gfc->lines_s[b]; i++, j++) {
            e0 += sc->energy_short[0][j];
            e1 += sc->energy_short[1][j];
            e2 += sc->energy_short[2][j];
        }
        eb_s[0][b] = e0;
        eb_s[1][b] = e1;
        eb_s[2][b] = e2;
    }
    psy_short_spread(level, gfc, eb_s, nb_s);

    band_values &thr_out = gfc->psy_threshold[chn];
    band_values &en_out = gfc->psy_energy[chn];
    for (int w = 0; w < 3; w++)
        for (int sb = 0; sb < SBMAX_S; sb++) {
            const int bu = gfc->sfb_first_part_s[sb], bo = gfc->sfb_last_part_s[sb];
            const double w1 = gfc->sfb_weight_first_s[sb], w2 = gfc->sfb_weight_last_s[sb];
            en_out.short_sfb[sb][w] = band_sum(eb_s[w], bu, bo, w1, w2);
            thr_out.short_sfb[sb][w] = band_sum(nb_s[w], bu, bo, w1, w2);
        }
}

}  // namespace

void psy_channel(encoder_flags *gfp, psy_scratch *sc, int chn, int gr_out, psy_ratio masking_ratio[2][2],
                 psy_ratio masking_ms_ratio[2][2], double pe[2], double pe_ms[2], psy_channel_result *out)
{
    encoder_state *gfc = gfp->internal;
    const bool alt = gfp->alt_psy_tuning != 0;
    const simd_level level = simd_best();
    hand_out(gfc, chn, gr_out, masking_ratio, masking_ms_ratio, pe, pe_ms);

    // FFT and energies: the spectra (left and right transformed by
    // psy_spectra) and their power spectra
    const channel_spectra x = spectra_of(gfc, sc, chn);
    psy_power_spectrum(level, x.lng, BLKSIZE, sc->energy_long);
    for (int w = 0; w < 3; w++) psy_power_spectrum(level, x.shrt[w], BLKSIZE_S, sc->energy_short[w]);

    // unpredictability
    unpredictability_long(gfc, sc, chn, x.lng);
    unpredictability_short(gfc, level, sc, x.shrt);

    // partition energies and spreading, thresholds and pe
    double eb[64], cb[64], eb2[64], nb[64];
    out->tot_ener = chn >= 2 ? partition_energies<true>(gfc, sc, eb, cb) : partition_energies<false>(gfc, sc, eb, cb);
    if (alt) alt_spread_energies(gfc, sc->energy_long, eb, eb2);
    double pe_chn = partition_thresholds(gfc, chn, alt, eb, cb, eb2, nb);

    // the short windows' energy contrast raises the pe and, for left and
    // right, feeds the attack test of the block-type decision (psy_end)
    double emin, emax;
    short_contrast(sc, &emin, &emax);
    if (emin < emax) pe_chn = larger(pe_chn, 400 * std::log(emax / (emin + 1e-12)));
    gfc->pe_next[chn] = pe_chn;
    out->short_wish = chn < 2 ? psy_wants_short(pe_chn, emin, emax, gfp->no_short_blocks) : 0;

    // per-band values, from which the rate loops take the ratios
    long_band_values(gfc, chn, alt, eb, nb);
    short_band_values(gfc, level, sc, chn);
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
