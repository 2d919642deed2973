// Polyphase analysis filterbank, band filter, MDCT and alias reduction.
//
// Per granule and channel: 18 slots of 32 subband samples (raw sample units),
// the band gains of the polyphase lowpass/highpass, zeroing of the bands
// outside the pass band, a 36-point MDCT per band (three 12-point MDCTs in a
// short-block granule) and the alias-reduction butterflies between
// neighbouring bands of long-block granules.
#include "mdct.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "mdct_kernels.h"
#include "simd_kernels.h"

namespace mdct_tables {

const double enwindow[256] = {
    -0.000000477, -0.000000477, -0.000000477, -0.000000477, -0.000000477, -0.000000477,
    -0.000000954, -0.000000954, -0.000000954, -0.000000954, -0.000001431, -0.000001431,
    -0.000001907, -0.000001907, -0.000002384, -0.000002384, -0.000002861, -0.000003338,
    -0.000003338, -0.000003815, -0.000004292, -0.000004768, -0.000005245, -0.000006199,
    -0.000006676, -0.000007629, -0.000008106, -0.000009060, -0.000010014, -0.000011444,
    -0.000012398, -0.000013828, -0.000014782, -0.000016689, -0.000018120, -0.000019550,
    -0.000021458, -0.000023365, -0.000025272, -0.000027657, -0.000030041, -0.000032425,
    -0.000034809, -0.000037670, -0.000040531, -0.000043392, -0.000046253, -0.000049591,
    -0.000052929, -0.000055790, -0.000059605, -0.000062943, -0.000066280, -0.000070095,
    -0.000073433, -0.000076771, -0.000080585, -0.000083923, -0.000087261, -0.000090599,
    -0.000093460, -0.000096321, -0.000099182, 0.000101566, 0.000103951, 0.000105858,
    0.000107288, 0.000108242, 0.000108719, 0.000108719, 0.000108242, 0.000106812,
    0.000105381, 0.000102520, 0.000099182, 0.000095367, 0.000090122, 0.000084400,
    0.000077724, 0.000069618, 0.000060558, 0.000050545, 0.000039577, 0.000027180,
    0.000013828, -0.000000954, -0.000017166, -0.000034332, -0.000052929, -0.000072956,
    -0.000093937, -0.000116348, -0.000140190, -0.000165462, -0.000191212, -0.000218868,
    -0.000247478, -0.000277042, -0.000307560, -0.000339031, -0.000371456, -0.000404358,
    -0.000438213, -0.000472546, -0.000507355, -0.000542164, -0.000576973, -0.000611782,
    -0.000646591, -0.000680923, -0.000714302, -0.000747204, -0.000779152, -0.000809669,
    -0.000838757, -0.000866413, -0.000891685, -0.000915051, -0.000935555, -0.000954151,
    -0.000968933, -0.000980854, -0.000989437, -0.000994205, -0.000995159, -0.000991821,
    -0.000983715, 0.000971317, 0.000953674, 0.000930786, 0.000902653, 0.000868797,
    0.000829220, 0.000783920, 0.000731945, 0.000674248, 0.000610352, 0.000539303,
    0.000462532, 0.000378609, 0.000288486, 0.000191689, 0.000088215, -0.000021458,
    -0.000137329, -0.000259876, -0.000388145, -0.000522137, -0.000661850, -0.000806808,
    -0.000956535, -0.001111031, -0.001269817, -0.001432419, -0.001597881, -0.001766682,
    -0.001937389, -0.002110004, -0.002283096, -0.002457142, -0.002630711, -0.002803326,
    -0.002974033, -0.003141880, -0.003306866, -0.003467083, -0.003622532, -0.003771782,
    -0.003914356, -0.004048824, -0.004174709, -0.004290581, -0.004395962, -0.004489899,
    -0.004570484, -0.004638195, -0.004691124, -0.004728317, -0.004748821, -0.004752159,
    -0.004737377, -0.004703045, -0.004649162, -0.004573822, -0.004477024, -0.004357815,
    -0.004215240, -0.004049301, -0.003858566, -0.003643036, -0.003401756, 0.003134727,
    0.002841473, 0.002521515, 0.002174854, 0.001800537, 0.001399517, 0.000971317,
    0.000515938, 0.000033379, -0.000475883, -0.001011848, -0.001573563, -0.002161503,
    -0.002774239, -0.003411293, -0.004072189, -0.004756451, -0.005462170, -0.006189346,
    -0.006937027, -0.007703304, -0.008487225, -0.009287834, -0.010103703, -0.010933399,
    -0.011775017, -0.012627602, -0.013489246, -0.014358521, -0.015233517, -0.016112804,
    -0.016994476, -0.017876148, -0.018756866, -0.019634247, -0.020506859, -0.021372318,
    -0.022228718, -0.023074150, -0.023907185, -0.024725437, -0.025527000, -0.026310921,
    -0.027073860, -0.027815342, -0.028532982, -0.029224873, -0.029890060, -0.030526638,
    -0.031132698, -0.031706810, -0.032248020, -0.032754898, -0.033225536, -0.033659935,
    -0.034055710, -0.034412861, -0.034730434, -0.035007000, -0.035242081, -0.035435200,
    -0.035586357, -0.035694122, -0.035758972, 0.035780907,
};

const int32_t order[32] = {0, 16, 8, 24, 4, 20, 12, 28, 2, 18, 10, 26, 6, 22, 14, 30,
                           1, 17, 9, 25, 5, 21, 13, 29, 3, 19, 11, 27, 7, 23, 15, 31};

const double alias_c[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};

}  // namespace mdct_tables

using namespace mdct_tables;

namespace {

constexpr double pi = std::numbers::pi;

// cos(n pi / 18), n = 0..8, for the 9-point transforms of the long MDCT
// (n = 3 and n = 6 are sqrt(3)/2 and 0.5).
extern const built_table<double[9]> cos18_table;
constexpr const double (&cos18)[9] = cos18_table.v;

// Window coefficients of the filterbank sums, arranged for subband_fold
// (mdct_kernels.h): for 1 <= i <= 63 and block b < 4, Y[i] takes in turn
// C[64b + i] X[64b + i] (coefficient win_a[b][i] = enwindow[64b + i - 1])
// and, through the symmetry C[n] = -C[512 - n], C[64b + 64 - i] X[512 - 64b - 64 + i]
// (coefficient win_b[b][i] = -enwindow[64b + 63 - i]).
extern const built_table<double[4][64]> win_a_table, win_b_table;
constexpr const double (&win_a)[4][64] = win_a_table.v;
constexpr const double (&win_b)[4][64] = win_b_table.v;

const filterbank_factors filterbank_table_set{enwindow, win_a, win_b, dct32_costab, order};
const mdct_factors mdct_table_set{mdct_win, tantab_l, cos18, tritab_s};

// Alias-reduction butterflies between the band starting at `lines` and the
// band below it: lines[-1 - i] and lines[i], i < 8.
void alias_butterfly(double *lines)
{
    for (int i = 0; i < 8; i++) {
        const double lo = lines[-1 - i];
        const double hi = lines[i];
        lines[-1 - i] = lo * cs[i] + hi * ca[i];
        lines[i] = hi * cs[i] - lo * ca[i];
    }
}

}  // namespace

namespace {

built_table<double[4][64]> window_coefficients(bool second)
{
    built_table<double[4][64]> t{};
    for (int b = 0; b < 4; b++)
        for (int i = 1; i < 64; i++) t.v[b][i] = second ? -enwindow[64 * b + 63 - i] : enwindow[64 * b + i - 1];
    return t;
}

// ca (the sines) or cs (the cosines) of the butterflies.
built_table<double[8]> butterfly_factors(bool sines)
{
    built_table<double[8]> t{};
    for (int i = 0; i < 8; i++) {
        const double c = alias_c[i];
        const double sq = std::sqrt(1.0 + c * c);
        t.v[i] = sines ? c / sq : 1.0 / sq;
    }
    return t;
}

built_table<double[30]> build_dct32_costab()
{
    built_table<double[30]> t{};
    int idx = 0;
    for (int n = 4; n <= 32; n *= 2)
        for (int i = 0; i < n / 2; i++) t.v[idx++] = 1.0 / (2.0 * std::cos((2 * i + 1) * pi / (2.0 * n)));
    return t;
}

built_table<double[9]> build_cos18()
{
    built_table<double[9]> t{};
    for (int n = 0; n < 9; n++) t.v[n] = std::cos(n * pi / 18);
    return t;
}

built_table<double[4][36]> build_mdct_win()
{
    built_table<double[4][36]> t{};
    double(&mdct_win)[4][36] = t.v;
    // The standard's windows: normal, start, stop.
    for (int i = 0; i < 36; i++) mdct_win[0][i] = std::sin((i + 0.5) * pi / 36);
    for (int i = 0; i < 18; i++) mdct_win[1][i] = std::sin((i + 0.5) * pi / 36);
    for (int i = 18; i < 24; i++) mdct_win[1][i] = 1.0;
    for (int i = 24; i < 30; i++) mdct_win[1][i] = std::cos((i + 0.5) * pi / 12);
    for (int i = 30; i < 36; i++) mdct_win[1][i] = 0.0;
    for (int i = 0; i < 36; i++) mdct_win[3][i] = mdct_win[1][35 - i];

    // Prepared for the fold of mdct_long: elements 9..17 and 27..35
    // reversed, the pre-rotation cos((i mod 9 + 9.5) pi / 36) and the output
    // scale 1/(9 * 32768) folded in, the second half negated.
    for (int row : {0, 1, 3}) {
        double *w = mdct_win[row];
        for (int i = 0; i < 4; i++) {
            std::swap(w[9 + i], w[17 - i]);
            std::swap(w[27 + i], w[35 - i]);
        }
        for (int i = 0; i < 36; i++) w[i] *= std::cos(((i % 9) + 9.5) * pi / 36) / (9 * 32768.0);
        for (int i = 18; i < 36; i++) w[i] = -w[i];
    }

    for (int i = 0; i < 36; i++) mdct_win[2][i] = 0.0;
    for (int i = 0; i < 3; i++) mdct_win[2][i] = std::tan((i + 0.5) * pi / 12);
    return t;
}

built_table<double[9]> build_tantab_l()
{
    built_table<double[9]> t{};
    for (int i = 0; i < 9; i++) t.v[i] = std::tan((i + 9.5) * pi / 36);
    return t;
}

built_table<double[3][2]> build_tritab_s()
{
    built_table<double[3][2]> t{};
    for (int i = 0; i < 3; i++) {
        const double scale = std::cos((i + 0.5) * pi / 12) / (3 * 32768.0);
        t.v[i][0] = std::cos((2.5 - i) * pi / 12) * scale;
        t.v[i][1] = std::sin((2.5 - i) * pi / 12) * scale;
    }
    return t;
}

const built_table<double[4][64]> win_a_table = window_coefficients(false);
const built_table<double[4][64]> win_b_table = window_coefficients(true);
const built_table<double[9]> cos18_table = build_cos18();

}  // namespace

const built_table<double[30]> mdct_tables::dct32_costab_table = build_dct32_costab();
const built_table<double[8]> mdct_tables::ca_table = butterfly_factors(true);
const built_table<double[8]> mdct_tables::cs_table = butterfly_factors(false);
const built_table<double[4][36]> mdct_tables::mdct_win_table = build_mdct_win();
const built_table<double[9]> mdct_tables::tantab_l_table = build_tantab_l();
const built_table<double[3][2]> mdct_tables::tritab_s_table = build_tritab_s();

namespace {

// Band k of the polyphase filter lies outside the pass band.
bool outside_pass_band(const encoder_state *gfc, int k) { return k >= gfc->lowpass_band || k <= gfc->highpass_band; }

// The granule's input as doubles, newest first: rev[m] = last[-m],
// m = 1..1055 (rev[0] = 0: the sample at X[0] has weight 0), so that slot t
// reads X[n] = rev[32 (17 - t) + n]. Eight samples at a time with SSE2.
#ifdef __SSE2__
// The eight samples p[0..7] in reverse order as doubles, out[k] = p[7 - k]:
// the four 32-bit pairs reversed (selector 0x1B), then the two 16-bit
// halves of every pair swapped (selector 0xB1 on each 64-bit half); each
// value widened to 32 bits with its sign (unpacked beside itself and
// shifted right arithmetically by 16) and converted to double, which holds
// every 16-bit value exactly. The upper two integers of each group of four
// reach the conversion with the 64-bit halves swapped (selector 0x4E).
inline void reversed_eight(const int16_t *p, double *out)
{
    __m128i v = _mm_loadu_si128((const __m128i *)p);
    v = _mm_shuffle_epi32(v, 0x1B);
    v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
    const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
    const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
    _mm_storeu_pd(out, _mm_cvtepi32_pd(lo));
    _mm_storeu_pd(out + 2, _mm_cvtepi32_pd(_mm_shuffle_epi32(lo, 0x4E)));
    _mm_storeu_pd(out + 4, _mm_cvtepi32_pd(hi));
    _mm_storeu_pd(out + 6, _mm_cvtepi32_pd(_mm_shuffle_epi32(hi, 0x4E)));
}
#endif

void reversed_samples(simd_level level, const int16_t *last, double rev[1056])
{
    rev[0] = 0.0;
    int m = 1;
#ifdef __SSE2__
    if (level >= SIMD_SSE2)
        for (; m + 7 < 1056; m += 8) reversed_eight(last - m - 7, rev + m);
#else
    (void)level;
#endif
    for (; m < 1056; m++) rev[m] = last[-m];
}

// The 18 slots of a granule: slot t from X[n] = rev[32 (17 - t) + n] into
// out[t] (mdct_kernels.h's window_subbands), four slots at a time with
// AVX2, two with SSE2, one in the scalar form.
void filterbank_slots(simd_level level, const double *rev, double out[18][32])
{
    const auto slots = [rev, out](int t, int count, const double **x, double **o) {
        for (int j = 0; j < count; j++) {
            x[j] = rev + 32 * (17 - t - j);
            o[j] = out[t + j];
        }
    };
    const double *x[4];
    double *o[4];
    int t = 0;
#ifdef QUOB_HAVE_AVX2_KERNELS
    if (level == SIMD_AVX2)
        for (; t + 3 < 18; t += 4) {
            slots(t, 4, x, o);
            window_subband4_avx2(x, o, &filterbank_table_set);
        }
#endif
#ifdef __SSE2__
    if (level >= SIMD_SSE2)
        for (; t + 1 < 18; t += 2) {
            slots(t, 2, x, o);
            window_subbands<f64x2>(x, o, filterbank_table_set);
        }
#endif
    for (; t < 18; t++) {
        slots(t, 1, x, o);
        window_subbands<f64x1>(x, o, filterbank_table_set);
    }
}

// The analysis filterbank of granule gr of the channel's input wk into the
// slots `cur`, the odd bands of the odd slots negated (the frequency
// inversion of the odd subbands undone).
void analysis_filterbank(simd_level level, const int16_t *wk, int gr, double cur[18][32])
{
    double rev[1056];
    reversed_samples(level, wk + 576 * gr + 1055, rev);
    filterbank_slots(level, rev, cur);
    for (int t = 1; t < 18; t += 2)
        for (int k = 1; k < 32; k += 2) cur[t][order[k]] = -cur[t][order[k]];
}

// The gain ramps of the polyphase highpass and lowpass: the bands first ..
// last (none when first > last) of the slots multiplied by amp[k]. Applied
// once to the stored samples, so they also act as the next granule's
// history.
void band_gains(double cur[18][32], int first, int last, const double *amp)
{
    for (int k = first; k <= last; k++)
        for (int t = 0; t < 18; t++) cur[t][order[k]] *= amp[k];
}

// The MDCT of a granule's bands into its lines with the kernels of `level`
// (mdct_kernels.h's mdct_bands_at): the bands stored side by side in the
// slots, four at a time with AVX2, one by one otherwise; then the bands
// outside the pass band cleared and the butterflies between bands, in
// increasing band order (each touches the lines of its two bands nearest
// to their border, which no other butterfly touches; in a long-block
// granule also next to a zeroed band).
void mdct_bands(simd_level level, const encoder_state *gfc, const double (*prev)[32], const double (*cur)[32],
                int block_type, double *spectrum)
{
    const int width = level == SIMD_AVX2 ? 4 : 1;
    for (int p = 0; p < 32; p += width) {
        bool any = false;
        double *line[4];
        for (int j = 0; j < width; j++) {
            line[j] = spectrum + 18 * order[p + j];
            any = any || !outside_pass_band(gfc, order[p + j]);
        }
        if (!any) continue;
#ifdef QUOB_HAVE_AVX2_KERNELS
        if (width == 4) {
            mdct4_avx2(prev, cur, p, block_type, &mdct_table_set, line);
            continue;
        }
#endif
        mdct_bands_at<f64x1>(prev, cur, p, block_type, mdct_table_set, line);
    }
    for (int k = 0; k < 32; k++) {
        double *lines = spectrum + 18 * k;
        if (outside_pass_band(gfc, k))
            for (int m = 0; m < 18; m++) lines[m] = 0.0;
        if (block_type != BLOCK_SHORT && k > 0) alias_butterfly(lines);
    }
}

// One channel of mdct_sub48 with the kernels of `level`, from its samples wk.
void mdct_channel_at(simd_level level, encoder_flags *gfp, int ch, const int16_t *wk, double mdct_freq[2][2][576],
                     const frame_side_info *l3_side)
{
    encoder_state *gfc = gfp->internal;
    const int granules = gfc->granules_per_frame;
    for (int gr = 0; gr < granules; gr++) {
        // Granule gr writes its slots into half 1 - gr; half gr holds
        // the granule before it.
        double(*cur)[32] = gfc->subband_samples[ch][1 - gr];
        const double(*prev)[32] = gfc->subband_samples[ch][gr];
        analysis_filterbank(level, wk, gr, cur);
        if (gfc->filter_type == 0) {
            band_gains(cur, gfc->highpass_start_band, gfc->highpass_end_band, gfc->amp_highpass);
            band_gains(cur, gfc->lowpass_start_band, gfc->lowpass_end_band, gfc->amp_lowpass);
        }
        mdct_bands(level, gfc, prev, cur, l3_side->gr[gr][ch].block_type, mdct_freq[gr][ch]);
    }
    // One granule per frame: the next frame's granule finds this one in half 0.
    if (granules == 1)
        std::memcpy(gfc->subband_samples[ch][0], gfc->subband_samples[ch][1], sizeof gfc->subband_samples[ch][0]);
}

void mdct_sub48_at(simd_level level, encoder_flags *gfp, const int16_t *w0, const int16_t *w1,
                   double mdct_freq[2][2][576], const frame_side_info *l3_side)
{
    for (int ch = 0; ch < gfp->internal->channels; ch++)
        mdct_channel_at(level, gfp, ch, ch == 0 ? w0 : w1, mdct_freq, l3_side);
}

}  // namespace

void mdct_sub48(encoder_flags *gfp, const int16_t *w0, const int16_t *w1, double mdct_freq[2][2][576],
                const frame_side_info *l3_side)
{
    mdct_sub48_at(simd_best(), gfp, w0, w1, mdct_freq, l3_side);
}

void mdct_sub48_channel(encoder_flags *gfp, int ch, const int16_t *wk, double mdct_freq[2][2][576],
                        const frame_side_info *l3_side)
{
    mdct_channel_at(simd_best(), gfp, ch, wk, mdct_freq, l3_side);
}

void mdct_kernel(simd_level level, encoder_flags *gfp, const int16_t *w0, const int16_t *w1,
                 double mdct_freq[2][2][576], const frame_side_info *l3_side)
{
    mdct_sub48_at(level, gfp, w0, w1, mdct_freq, l3_side);
}

void filterbank_kernel(simd_level level, const double rev[1056], double out[18][32])
{
    filterbank_slots(level, rev, out);
}
