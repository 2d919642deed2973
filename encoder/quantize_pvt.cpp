// Scalefactor band tables, the quantizer's power tables and the primitives
// of every rate-control loop: absolute threshold per band, allowed noise,
// quantization at a global gain with its bit count, noise measurement, gain
// searches, mid/side conversion and the CBR bit targets.
#include "quantize_pvt.h"

#include <cmath>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "bitcount.h"
#include "reservoir.h"
#include "simd_kernels.h"
#include "util.h"

// Rows: MPEG-2 22.05, 24, 16 kHz; MPEG-1 44.1, 48, 32 kHz; MPEG-2.5 11.025,
// 12, 8 kHz (index mpeg_version * 3 + samplerate_index, + 6 below 16 kHz).
// Long edges 0..576, short edges 0..192 within one window.
const sfband_bounds sfBandIndex[9] = {
    {{0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576},
     {0, 4, 8, 12, 18, 24, 32, 42, 56, 74, 100, 132, 174, 192}},
    {{0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 114, 136, 162, 194, 232, 278, 332, 394, 464, 540, 576},
     {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 136, 180, 192}},
    {{0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576},
     {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 134, 174, 192}},
    {{0, 4, 8, 12, 16, 20, 24, 30, 36, 44, 52, 62, 74, 90, 110, 134, 162, 196, 238, 288, 342, 418, 576},
     {0, 4, 8, 12, 16, 22, 30, 40, 52, 66, 84, 106, 136, 192}},
    {{0, 4, 8, 12, 16, 20, 24, 30, 36, 42, 50, 60, 72, 88, 106, 128, 156, 190, 230, 276, 330, 384, 576},
     {0, 4, 8, 12, 16, 22, 28, 38, 50, 64, 80, 100, 126, 192}},
    {{0, 4, 8, 12, 16, 20, 24, 30, 36, 44, 54, 66, 82, 102, 126, 156, 194, 240, 296, 364, 448, 550, 576},
     {0, 4, 8, 12, 16, 22, 30, 42, 58, 78, 104, 138, 180, 192}},
    {{0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576},
     {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 134, 174, 192}},
    {{0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576},
     {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 134, 174, 192}},
    {{0, 12, 24, 36, 48, 60, 72, 88, 108, 132, 160, 192, 232, 280, 336, 400, 476, 566, 568, 570, 572, 574, 576},
     {0, 8, 16, 24, 36, 52, 72, 96, 124, 160, 162, 164, 166, 192}},
};

namespace {

built_table<double[PRECALC_SIZE]> build_pow43()
{
    built_table<double[PRECALC_SIZE]> t{};
    for (int i = 0; i < PRECALC_SIZE; i++) t.v[i] = std::pow((double)i, 4.0 / 3.0);
    return t;
}

built_table<double[PRECALC_SIZE]> build_adj43asm()
{
    built_table<double[PRECALC_SIZE]> t{};
    t.v[0] = 0.0;
    for (int i = 1; i < PRECALC_SIZE; i++) t.v[i] = i - 0.5 - std::pow(0.5 * (pow43[i - 1] + pow43[i]), 0.75);
    return t;
}

// 2^(factor (i - 210)).
built_table<double[Q_MAX]> build_powers_of_two(double factor)
{
    built_table<double[Q_MAX]> t{};
    for (int i = 0; i < Q_MAX; i++) t.v[i] = std::pow(2.0, factor * (i - 210));
    return t;
}

}  // namespace

// In this order: adj43asm is built from pow43.
const built_table<double[PRECALC_SIZE]> pow43_table = build_pow43();
const built_table<double[PRECALC_SIZE]> adj43asm_table = build_adj43asm();
const built_table<double[Q_MAX]> pow20_table = build_powers_of_two(0.25);
const built_table<double[Q_MAX]> ipow20_table = build_powers_of_two(-0.1875);

namespace {

constexpr int MAX_GAIN = 255;      // largest global_gain the 8-bit field holds
constexpr int LARGE_BITS = 100000;  // the bit count of a granule that cannot be coded
constexpr int MAX_QUANT = 8206;     // largest codable magnitude

// Quantizer step 2^(0.25 (i - 210)) of a gain index, from the table where it
// covers the index and by the same formula elsewhere (very quiet granules at
// low gain with large scalefactors reach below 0).
double step_of(int i)
{
    if (i >= 0 && i < Q_MAX) return pow20[i];
    return std::pow(2.0, 0.25 * (i - 210));
}

// Quantizes like quantize_xrpow / quantize_xrpow_ISO, but first limits every
// value to the largest codable magnitude; used only at the largest gain,
// where count_bits refuses a granule that is louder than any gain can code.
void quantize_clipped(encoder_state *gfc, const double xrpow[576], int ix[576], const granule_info *gi)
{
    const double istep = ipow20[gi->global_gain];
    for (int i = 0; i < 576; i++) {
        double x = xrpow[i] * istep;
        if (x > 8206.0) x = 8206.0;
        if (gfc->quantization == 1) {
            long t = std::lrint(x);
            ix[i] = (int)std::lrint(x + adj43asm[t]);
        } else {
            ix[i] = (int)std::lrint(x - 0.0946);
        }
    }
}

}  // namespace

double ATHmdct(encoder_flags *gfp, double f)
{
    encoder_state *gfc = gfp->internal;
    double ath = ATHformula(f) - 114 - gfp->ath_lower_db;
    if (gfp->vbr_mode != VBR_OFF) {
        ath -= gfc->ath_lower_vbr_db;
        double cap = gfp->vbr_quality - 62;
        if (cap < ath) ath = cap;
    }
    return std::pow(10.0, ath / 10.0);
}

void compute_ath(encoder_flags *gfp, double ATH_l[22], double ATH_s[13])
{
    encoder_state *gfc = gfp->internal;
    const double khz = gfp->out_samplerate / 1000.0;
    for (int sfb = 0; sfb < 22; sfb++) {
        ATH_l[sfb] = 1e99;
        for (int i = gfc->scalefac_band.l[sfb]; i < gfc->scalefac_band.l[sfb + 1]; i++) {
            double ath = ATHmdct(gfp, khz * i / 1152);
            if (ath < ATH_l[sfb]) ATH_l[sfb] = ath;
        }
    }
    for (int sfb = 0; sfb < 13; sfb++) {
        ATH_s[sfb] = 1e99;
        for (int i = gfc->scalefac_band.s[sfb]; i < gfc->scalefac_band.s[sfb + 1]; i++) {
            double ath = ATHmdct(gfp, khz * i / 384);
            if (ath < ATH_s[sfb]) ATH_s[sfb] = ath;
        }
    }
    if (gfp->no_ath) {
        for (int sfb = 0; sfb < 21; sfb++) ATH_l[sfb] = 1e-20;
        for (int sfb = 0; sfb < 12; sfb++) ATH_s[sfb] = 1e-20;
    }
}

void iteration_init(encoder_flags *gfp, frame_side_info *l3_side)
{
    encoder_state *gfc = gfp->internal;
    if (gfc->iteration_init_done == 0) {
        gfc->iteration_init_done = 1;
        l3_side->main_data_begin = 0;
        compute_ath(gfp, gfc->ath_long_sfb, gfc->ath_short_sfb);
    }
    for (int gr = 0; gr < gfc->granules_per_frame; gr++) {
        for (int ch = 0; ch < gfc->channels; ch++) {
            granule_info *gi = &l3_side->gr[gr][ch];
            if (gi->block_type == BLOCK_SHORT) {
                gi->long_sfb_limit = 0;
                gi->short_sfb_start = 0;
            } else {
                gi->long_sfb_limit = 21;
                gi->short_sfb_start = 12;
            }
        }
    }
}

int calc_xmin(encoder_flags *gfp, const double xr[576], const psy_ratio *ratio, const granule_info *cod_info,
              band_values *l3_xmin)
{
    encoder_state *gfc = gfp->internal;
    int above = 0;
    if (cod_info->block_type == BLOCK_SHORT) {
        int j = 0;
        for (int sfb = 0; sfb < 13; sfb++) {
            const int width = gfc->scalefac_band.s[sfb + 1] - gfc->scalefac_band.s[sfb];
            for (int w = 0; w < 3; w++) {
                double en0 = 0.0;
                for (int l = 0; l < width; l++, j++) en0 += xr[j] * xr[j];
                en0 /= width;
                double xmin;
                if (gfp->ath_only || gfp->ath_short) {
                    xmin = gfc->ath_short_sfb[sfb];
                } else {
                    double e = ratio->energy.short_sfb[sfb][w];
                    double x = e;
                    if (e > 0.0) x = en0 * ratio->threshold.short_sfb[sfb][w] * gfc->masking_lower / e;
                    xmin = x > gfc->ath_short_sfb[sfb] ? x : gfc->ath_short_sfb[sfb];
                }
                l3_xmin->short_sfb[sfb][w] = xmin;
                if (en0 > gfc->ath_short_sfb[sfb]) above++;
            }
        }
    } else {
        for (int sfb = 0; sfb < 22; sfb++) {
            const int start = gfc->scalefac_band.l[sfb];
            const int width = gfc->scalefac_band.l[sfb + 1] - start;
            double en0 = 0.0;
            for (int l = start; l < start + width; l++) en0 += xr[l] * xr[l];
            en0 /= width;
            double xmin;
            if (gfp->ath_only) {
                xmin = gfc->ath_long_sfb[sfb];
            } else {
                double e = ratio->energy.long_sfb[sfb];
                double x = e;
                if (e > 0.0) x = en0 * ratio->threshold.long_sfb[sfb] * gfc->masking_lower / e;
                xmin = x > gfc->ath_long_sfb[sfb] ? x : gfc->ath_long_sfb[sfb];
            }
            l3_xmin->long_sfb[sfb] = xmin;
            if (en0 > gfc->ath_long_sfb[sfb]) above++;
        }
    }
    return above;
}

namespace {

// calc_noise with the kernels of `level`.
int calc_noise_at(simd_level level, encoder_flags *gfp, const double xr[576], const int ix[576],
                  const granule_info *cod_info, double xfsf[4][22], const band_values *l3_xmin,
                  const scalefac_set *scalefac, noise_result *res)
{
    encoder_state *gfc = gfp->internal;
    const bool all_bands = gfp->vbr_mode == VBR_NEW || gfp->vbr_mode == VBR_OLD;
    double tot = 1.0, over = 1.0, max = 1e-20;
    int over_count = 0, band_count = 0;

    // Noise energy of `width` lines from `start` at quantizer step `step`;
    // with alt_psy_tuning a single line's error that dominates the band
    // counts as if spread over the whole band. Two bands at a time: each
    // sum runs over its lines in order, the two sums side by side.
    struct band_job {
        int start, width;
        double step;
        double noise;
    };
    auto line_error = [&](int l, double step) {
        const double e = std::fabs(xr[l]) - pow43[ix[l]] * step;
        return e * e;
    };
    auto finish = [&](const band_job &b, double largest) {
        if (gfp->alt_psy_tuning) {
            const double peak = b.width * largest;
            if (peak > 4 * b.noise) return peak;
        }
        return b.noise;
    };
    auto band_noise2 = [&](band_job *a, band_job *b) {
        double na = 0.0, nb = 0.0, la = 0.0, lb = 0.0;
        const int common = a->width < b->width ? a->width : b->width;
        int k = 0;
#ifdef __SSE2__
        // Band a in the low lane, band b in the high one: each lane does
        // what line_error and the sums below do, in the same order.
        if (level >= SIMD_SSE2) {
            const __m128d sign = _mm_set1_pd(-0.0);
            const __m128d steps = _mm_set_pd(b->step, a->step);
            const double *xa = xr + a->start, *xb = xr + b->start;
            const int *ia = ix + a->start, *ib = ix + b->start;
            __m128d sums = _mm_setzero_pd(), peaks = _mm_setzero_pd();
            for (; k < common; k++) {
                const __m128d x = _mm_loadh_pd(_mm_load_sd(xa + k), xb + k);
                const __m128d q = _mm_loadh_pd(_mm_load_sd(&pow43[ia[k]]), &pow43[ib[k]]);
                __m128d e = _mm_sub_pd(_mm_andnot_pd(sign, x), _mm_mul_pd(q, steps));
                e = _mm_mul_pd(e, e);
                sums = _mm_add_pd(sums, e);
                peaks = _mm_max_pd(e, peaks);  // e > peak ? e : peak
            }
            na = _mm_cvtsd_f64(sums);
            nb = _mm_cvtsd_f64(_mm_unpackhi_pd(sums, sums));
            la = _mm_cvtsd_f64(peaks);
            lb = _mm_cvtsd_f64(_mm_unpackhi_pd(peaks, peaks));
        }
#endif
        for (; k < common; k++) {
            const double ea = line_error(a->start + k, a->step), eb = line_error(b->start + k, b->step);
            na += ea;
            nb += eb;
            if (ea > la) la = ea;
            if (eb > lb) lb = eb;
        }
        for (int m = k; m < a->width; m++) {
            const double e = line_error(a->start + m, a->step);
            na += e;
            if (e > la) la = e;
        }
        for (int m = k; m < b->width; m++) {
            const double e = line_error(b->start + m, b->step);
            nb += e;
            if (e > lb) lb = e;
        }
        a->noise = na;
        b->noise = nb;
        a->noise = finish(*a, la);
        b->noise = finish(*b, lb);
    };
    auto band_noise1 = [&](band_job *a) {
        double n = 0.0, largest = 0.0;
        for (int l = a->start; l < a->start + a->width; l++) {
            const double e = line_error(l, a->step);
            n += e;
            if (e > largest) largest = e;
        }
        a->noise = n;
        a->noise = finish(*a, largest);
    };
    // Pairs from the widest band down (the last bands are the widest in
    // every layout), so that a band left alone is the narrowest: four bands
    // side by side in wider registers run no faster on processors with
    // AVX2, whose lanes would wait for the widest band of each four.
    auto all_noise = [&](band_job *jobs, int count) {
        int i = count;
        for (; i >= 2; i -= 2) band_noise2(&jobs[i - 2], &jobs[i - 1]);
        if (i == 1) band_noise1(&jobs[0]);
    };
    auto account = [&](double r) {
        tot *= r > 1e-20 ? r : 1e-20;
        if (r > 1.0) {
            over *= r;
            over_count++;
        }
        if (r > max) max = r;
        band_count++;
    };

    band_job jobs[39];
    if (cod_info->block_type == BLOCK_SHORT) {
        const int bands = all_bands ? 13 : 12;
        int j = 0, n = 0;
        for (int sfb = 0; sfb < bands; sfb++) {
            const int width = gfc->scalefac_band.s[sfb + 1] - gfc->scalefac_band.s[sfb];
            for (int w = 0; w < 3; w++) {
                int s = (scalefac->s[sfb][w] << (cod_info->scalefac_scale + 1)) + 8 * cod_info->subblock_gain[w];
                jobs[n++] = {j, width, step_of(cod_info->global_gain - s), 0.0};
                j += width;
            }
        }
        all_noise(jobs, n);
        n = 0;
        for (int sfb = 0; sfb < bands; sfb++) {
            for (int w = 0; w < 3; w++) {
                const band_job &b = jobs[n++];
                double r = (b.noise / b.width) / l3_xmin->short_sfb[sfb][w];
                xfsf[1 + w][sfb] = r;
                account(r);
            }
        }
    } else {
        const int bands = all_bands ? 22 : 21;
        for (int sfb = 0; sfb < bands; sfb++) {
            const int start = gfc->scalefac_band.l[sfb];
            const int width = gfc->scalefac_band.l[sfb + 1] - start;
            int s = scalefac->l[sfb];
            if (cod_info->preflag) s += pretab[sfb];
            s <<= cod_info->scalefac_scale + 1;
            jobs[sfb] = {start, width, step_of(cod_info->global_gain - s), 0.0};
        }
        all_noise(jobs, bands);
        for (int sfb = 0; sfb < bands; sfb++) {
            double r = (jobs[sfb].noise / jobs[sfb].width) / l3_xmin->long_sfb[sfb];
            xfsf[0][sfb] = r;
            account(r);
        }
    }

    res->over_count = over_count;
    res->band_count = band_count;
    res->over_noise = 10.0 * std::log10(over > 1.0 ? over : 1.0);
    res->tot_noise = 10.0 * std::log10(tot > 1e-5 ? tot : 1e-5);
    res->max_noise = 10.0 * std::log10(max > 1e-5 ? max : 1e-5);
    return over_count;
}

}  // namespace

int calc_noise(encoder_flags *gfp, const double xr[576], const int ix[576], const granule_info *cod_info,
               double xfsf[4][22], const band_values *l3_xmin, const scalefac_set *scalefac, noise_result *res)
{
    return calc_noise_at(simd_best(), gfp, xr, ix, cod_info, xfsf, l3_xmin, scalefac, res);
}

int calc_noise_kernel(simd_level level, encoder_flags *gfp, const double xr[576], const int ix[576],
                      const granule_info *cod_info, double xfsf[4][22], const band_values *l3_xmin,
                      const scalefac_set *scalefac, noise_result *res)
{
    return calc_noise_at(level, gfp, xr, ix, cod_info, xfsf, l3_xmin, scalefac, res);
}

#ifdef __SSE2__
namespace {

// quantize_xrpow's rounding of four scaled values (x0: lines i, i + 1; x1:
// lines i + 2, i + 3) into q[0..3]; the conversion instruction rounds to
// nearest with ties to even, as lrint does.
inline void round_four(__m128d x0, __m128d x1, int *q)
{
    const __m128i t0 = _mm_cvtpd_epi32(x0), t1 = _mm_cvtpd_epi32(x1);
    const __m128d a0 = _mm_loadh_pd(_mm_load_sd(&adj43asm[_mm_cvtsi128_si32(t0)]),
                                    &adj43asm[_mm_cvtsi128_si32(_mm_shuffle_epi32(t0, 1))]);
    const __m128d a1 = _mm_loadh_pd(_mm_load_sd(&adj43asm[_mm_cvtsi128_si32(t1)]),
                                    &adj43asm[_mm_cvtsi128_si32(_mm_shuffle_epi32(t1, 1))]);
    const __m128i r0 = _mm_cvtpd_epi32(_mm_add_pd(x0, a0)), r1 = _mm_cvtpd_epi32(_mm_add_pd(x1, a1));
    _mm_storeu_si128((__m128i *)q, _mm_unpacklo_epi64(r0, r1));
}

// quantize_xrpow_ISO's rounding of four values of v0, v1 at vstep into q[0..3].
inline void round_four_ISO(__m128d v0, __m128d v1, __m128d vstep, int *q)
{
    const __m128d offset = _mm_set1_pd(0.0946);
    const __m128i r0 = _mm_cvtpd_epi32(_mm_sub_pd(_mm_mul_pd(v0, vstep), offset));
    const __m128i r1 = _mm_cvtpd_epi32(_mm_sub_pd(_mm_mul_pd(v1, vstep), offset));
    _mm_storeu_si128((__m128i *)q, _mm_unpacklo_epi64(r0, r1));
}

// True when all four values lie below half a step: they quantize to 0 (the
// first rounding gives 0, whose correction is 0; magnitudes are never
// negative).
inline bool below_half(__m128d x0, __m128d x1)
{
    const __m128d half = _mm_set1_pd(0.5);
    return _mm_movemask_pd(_mm_and_pd(_mm_cmplt_pd(x0, half), _mm_cmplt_pd(x1, half))) == 3;
}

}  // namespace
#endif

// Rounding of x to the quantized value whose magnitude x^(4/3) lies nearest:
// the correction table moves each threshold to the midpoint of the two
// neighbouring dequantized magnitudes. Callers keep x <= 8206. Four values
// at a time where SSE2 is there.
void quantize_xrpow(const double xr[576], int ix[576], const granule_info *cod_info)
{
    const double istep = ipow20[cod_info->global_gain];
#ifdef __SSE2__
    const __m128d vstep = _mm_set1_pd(istep);
    for (int i = 0; i < 576; i += 4) {
        const __m128d x0 = _mm_mul_pd(_mm_loadu_pd(xr + i), vstep);
        const __m128d x1 = _mm_mul_pd(_mm_loadu_pd(xr + i + 2), vstep);
        if (below_half(x0, x1))
            _mm_storeu_si128((__m128i *)(ix + i), _mm_setzero_si128());
        else
            round_four(x0, x1, ix + i);
    }
#else
    for (int i = 0; i < 576; i++) {
        const double x = xr[i] * istep;
        ix[i] = (int)std::lrint(x + adj43asm[std::lrint(x)]);
    }
#endif
}

// Rounding with the fixed offset 0.0946 (nearest, ties to even).
void quantize_xrpow_ISO(const double xr[576], int ix[576], const granule_info *cod_info)
{
    const double istep = ipow20[cod_info->global_gain];
#ifdef __SSE2__
    const __m128d vstep = _mm_set1_pd(istep);
    for (int i = 0; i < 576; i += 4) round_four_ISO(_mm_loadu_pd(xr + i), _mm_loadu_pd(xr + i + 2), vstep, ix + i);
#else
    for (int i = 0; i < 576; i++) ix[i] = (int)std::lrint(xr[i] * istep - 0.0946);
#endif
}

double xrpow_kernel(simd_level level, const double xr[576], double xrpow[576])
{
#ifdef QUOB_HAVE_AVX2_KERNELS
    if (level == SIMD_AVX2) return xrpow_avx2(xr, xrpow);
#endif
#ifdef __SSE2__
    if (level >= SIMD_SSE2) {
        const __m128d sign = _mm_set1_pd(-0.0);
        __m128d largest = _mm_setzero_pd();
        for (int i = 0; i < 576; i += 4) {
            const __m128d a0 = _mm_andnot_pd(sign, _mm_loadu_pd(xr + i));
            const __m128d a1 = _mm_andnot_pd(sign, _mm_loadu_pd(xr + i + 2));
            // Four zero lines (above the lowpass) have xrpow 0 and leave the
            // largest value alone.
            if (_mm_movemask_pd(_mm_cmpeq_pd(_mm_or_pd(a0, a1), _mm_setzero_pd())) == 3) {
                _mm_storeu_pd(xrpow + i, _mm_setzero_pd());
                _mm_storeu_pd(xrpow + i + 2, _mm_setzero_pd());
                continue;
            }
            _mm_storeu_pd(xrpow + i, _mm_sqrt_pd(_mm_mul_pd(a0, _mm_sqrt_pd(a0))));
            _mm_storeu_pd(xrpow + i + 2, _mm_sqrt_pd(_mm_mul_pd(a1, _mm_sqrt_pd(a1))));
            largest = _mm_max_pd(_mm_max_pd(largest, a0), a1);
        }
        const double hi = _mm_cvtsd_f64(_mm_unpackhi_pd(largest, largest)), lo = _mm_cvtsd_f64(largest);
        return hi > lo ? hi : lo;
    }
#endif
    (void)level;
    double largest = 0.0;
    for (int i = 0; i < 576; i++) {
        const double a = std::fabs(xr[i]);
        xrpow[i] = std::sqrt(a * std::sqrt(a));
        if (a > largest) largest = a;
    }
    return largest;
}

double xrpow_of(const double xr[576], double xrpow[576])
{
    return xrpow_kernel(simd_best(), xr, xrpow);
}

void give_signs(const double xr[576], int ix[576])
{
#ifdef __SSE2__
    const __m128d zero = _mm_setzero_pd();
    for (int i = 0; i < 576; i += 4) {
        const __m128 m0 = _mm_castpd_ps(_mm_cmplt_pd(_mm_loadu_pd(xr + i), zero));
        const __m128 m1 = _mm_castpd_ps(_mm_cmplt_pd(_mm_loadu_pd(xr + i + 2), zero));
        const __m128i m = _mm_castps_si128(_mm_shuffle_ps(m0, m1, _MM_SHUFFLE(2, 0, 2, 0)));
        const __m128i v = _mm_loadu_si128((const __m128i *)(ix + i));
        _mm_storeu_si128((__m128i *)(ix + i), _mm_sub_epi32(_mm_xor_si128(v, m), m));
    }
#else
    for (int i = 0; i < 576; i++)
        if (xr[i] < 0) ix[i] = -ix[i];
#endif
}

namespace {

// True when one of the 576 values is greater than `limit`.
bool any_above(const double x[576], double limit)
{
    for (int i = 0; i < 576; i++)
        if (x[i] > limit) return true;
    return false;
}

#ifdef __SSE2__
// quantize_xrpow into q, or true (q then unfinished) as soon as one of the
// 576 values is greater than `limit` (as any_above): the check rides on the
// loads of the quantizer and comes before the table is read, so the table
// sees only values up to 8206. A block of four whose values all quantize
// to 0 holds none above the limit: the limit lies near 8206 quantizer
// steps, far above half a step.
bool quantize_checked(const double xr[576], int q[576], double istep, double limit)
{
    const __m128d vstep = _mm_set1_pd(istep);
    const __m128d lim = _mm_set1_pd(limit);
    for (int i = 0; i < 576; i += 4) {
        const __m128d v0 = _mm_loadu_pd(xr + i), v1 = _mm_loadu_pd(xr + i + 2);
        const __m128d x0 = _mm_mul_pd(v0, vstep);
        const __m128d x1 = _mm_mul_pd(v1, vstep);
        if (below_half(x0, x1)) {
            _mm_storeu_si128((__m128i *)(q + i), _mm_setzero_si128());
            continue;
        }
        if (_mm_movemask_pd(_mm_or_pd(_mm_cmpgt_pd(v0, lim), _mm_cmpgt_pd(v1, lim))) != 0) return true;
        round_four(x0, x1, q + i);
    }
    return false;
}

// quantize_xrpow_ISO into q, with the same check.
bool quantize_checked_ISO(const double xr[576], int q[576], double istep, double limit)
{
    const __m128d vstep = _mm_set1_pd(istep);
    const __m128d lim = _mm_set1_pd(limit);
    __m128d above = _mm_setzero_pd();
    for (int i = 0; i < 576; i += 4) {
        const __m128d v0 = _mm_loadu_pd(xr + i), v1 = _mm_loadu_pd(xr + i + 2);
        above = _mm_or_pd(above, _mm_or_pd(_mm_cmpgt_pd(v0, lim), _mm_cmpgt_pd(v1, lim)));
        round_four_ISO(v0, v1, vstep, q + i);
    }
    return _mm_movemask_pd(above) != 0;
}
#endif

// Quantizes xr at global gain `gain` into q with the quantizer of the
// switch (1: quantize_xrpow's rounding, else quantize_xrpow_ISO's) and the
// kernels of `level`; true (q then undefined) when a value is above `limit`.
bool quantize_at_level(simd_level level, int quantization, const double xr[576], int q[576], int gain, double limit)
{
    const double istep = ipow20[gain];
#ifdef QUOB_HAVE_AVX2_KERNELS
    if (level == SIMD_AVX2)
        return quantization == 1 ? quantize_checked_avx2(xr, q, istep, limit, adj43asm)
                                 : quantize_checked_ISO_avx2(xr, q, istep, limit);
#endif
#ifdef __SSE2__
    if (level >= SIMD_SSE2)
        return quantization == 1 ? quantize_checked(xr, q, istep, limit) : quantize_checked_ISO(xr, q, istep, limit);
#endif
    if (any_above(xr, limit)) return true;
    if (quantization == 1) {
        for (int i = 0; i < 576; i++) {
            const double x = xr[i] * istep;
            q[i] = (int)std::lrint(x + adj43asm[std::lrint(x)]);
        }
    } else {
        for (int i = 0; i < 576; i++) q[i] = (int)std::lrint(xr[i] * istep - 0.0946);
    }
    return false;
}

// Quantizes xr at the record's gain into q with the quantizer the switch
// chooses; true (q then undefined) when a value is above `limit`.
bool quantize_into(const encoder_state *gfc, const double xr[576], int q[576], const granule_info *gi, double limit)
{
    return quantize_at_level(simd_best(), gfc->quantization, xr, q, gi->global_gain, limit);
}

}  // namespace


int count_bits(encoder_flags *gfp, int ix[576], const double xr[576], granule_info *gi, quantize_memo *memo)
{
    encoder_state *gfc = gfp->internal;
    const int gain = gi->global_gain;
    if (memo == nullptr || memo->xr != xr) {
        // A value above the largest codable one cannot be coded at this
        // gain: refuse, leaving ix as it was.
        alignas(32) int fresh[576];
        if (quantize_into(gfc, xr, fresh, gi, MAX_QUANT / ipow20[gain])) return LARGE_BITS;
        const int bits = count_bits_long(gfc, fresh, gi);
        std::memcpy(ix, fresh, sizeof fresh);
        return bits;
    }

    quantize_memo::entry *m = nullptr;
    for (int e = 0; e < memo->count; e++)
        if (memo->entries[e].gain == gain) {
            m = &memo->entries[e];
            break;
        }
    if (m == nullptr) {
        // A new quantization goes straight into the slot it takes.
        m = &memo->entries[memo->count < QUANT_MEMO_ENTRIES ? memo->count++ : memo->next++ % QUANT_MEMO_ENTRIES];
        m->gain = gain;
        m->refused = quantize_into(gfc, xr, m->q, gi, MAX_QUANT / ipow20[gain]);
        m->counted_block_type = -1;
    }
    if (m->refused) return LARGE_BITS;
    std::memcpy(ix, m->q, sizeof m->q);

    // The count depends on the values and the block type only: a kept
    // quantization keeps its count, and gives the granule the fields the
    // count set, leaving the others as they are.
    constexpr int32_t NOT_SET = -12345;
    if (m->counted_block_type != gi->block_type) {
        granule_info g;
        g.block_type = gi->block_type;
        g.big_values = g.count1_end = g.count1table_select = g.count1_bits = NOT_SET;
        g.region0_count = g.region1_count = NOT_SET;
        g.table_select[0] = g.table_select[1] = g.table_select[2] = NOT_SET;
        m->bits = count_bits_long(gfc, m->q, &g);
        m->big_values = g.big_values;
        m->count1_end = g.count1_end;
        m->count1table_select = g.count1table_select;
        m->count1_bits = g.count1_bits;
        m->region0_count = g.region0_count;
        m->region1_count = g.region1_count;
        for (int k = 0; k < 3; k++) m->table_select[k] = g.table_select[k];
        m->counted_block_type = gi->block_type;
    }
    const auto set = [](int32_t *field, int32_t value) {
        if (value != NOT_SET) *field = value;
    };
    set(&gi->big_values, m->big_values);
    set(&gi->count1_end, m->count1_end);
    set(&gi->count1table_select, m->count1table_select);
    set(&gi->count1_bits, m->count1_bits);
    set(&gi->region0_count, m->region0_count);
    set(&gi->region1_count, m->region1_count);
    for (int k = 0; k < 3; k++) set(&gi->table_select[k], m->table_select[k]);
    return m->bits;
}

void quant_memo_begin(quantize_memo *memo, const double xr[576])
{
    memo->xr = xr;
    memo->count = 0;
    memo->next = 0;
}

void quant_memo_resume(quantize_memo *memo, const double xr[576]) { memo->xr = xr; }

void quant_memo_leave(quantize_memo *memo, const double xr[576])
{
    if (memo->xr == xr) memo->xr = nullptr;
}

void quant_memo_end(quantize_memo *memo) { quant_memo_begin(memo, nullptr); }

int bin_search_StepSize2(encoder_flags *gfp, int desired_rate, int start, int ix[576], const double xrspow[576],
                         granule_info *cod_info, search_state *st)
{
    if (st == nullptr) st = &gfp->internal->search;
    enum { NONE, UP, DOWN } direction = NONE;
    int step = st->gain_search_step;
    int gone_over = 0;
    int gain = start;
    int bits;
    for (;;) {
        cod_info->global_gain = gain;
        bits = count_bits(gfp, ix, xrspow, cod_info, &st->memo);
        if (step == 1) break;
        if (gone_over) step /= 2;
        if (bits > desired_rate) {
            if (direction == DOWN && !gone_over) {
                gone_over = 1;
                step /= 2;
            }
            direction = UP;
            gain += step;
            if (gain > MAX_GAIN) break;
        } else if (bits < desired_rate) {
            if (direction == UP && !gone_over) {
                gone_over = 1;
                step /= 2;
            }
            direction = DOWN;
            gain -= step;
            if (gain < 0) break;
        } else {
            break;
        }
    }
    int moved = start - gain;
    if (moved < 0) moved = -moved;
    st->gain_search_step = moved <= 3 ? 2 : 4;
    return bits;
}

// Raises global_gain until the Huffman bits fit max_bits. The gain stops at
// 255, the largest the stream field holds; when the bits still do not fit
// there, quantized values are cleared pair by pair from the top of the
// spectrum until they do.
int inner_loop(encoder_flags *gfp, const double xrpow[576], int l3_enc[576], int max_bits,
               granule_info *cod_info, search_state *st)
{
    encoder_state *gfc = gfp->internal;
    quantize_memo *memo = st != nullptr ? &st->memo : &gfc->search.memo;
    if (cod_info->global_gain > MAX_GAIN) cod_info->global_gain = MAX_GAIN;
    int bits = count_bits(gfp, l3_enc, xrpow, cod_info, memo);
    while (bits > max_bits && cod_info->global_gain < MAX_GAIN) {
        cod_info->global_gain++;
        bits = count_bits(gfp, l3_enc, xrpow, cod_info, memo);
    }
    if (bits <= max_bits) return bits;

    if (bits >= 100000) {
        // Louder than the largest gain can code: limit the values instead.
        quantize_clipped(gfc, xrpow, l3_enc, cod_info);
        bits = count_bits_long(gfc, l3_enc, cod_info);
    }
    int top = 576;
    while (bits > max_bits) {
        while (top > 0 && l3_enc[top - 1] == 0 && l3_enc[top - 2] == 0) top -= 2;
        if (top == 0) break;
        l3_enc[top - 1] = 0;
        l3_enc[top - 2] = 0;
        top -= 2;
        bits = count_bits_long(gfc, l3_enc, cod_info);
    }
    return bits;
}

int loop_break(const scalefac_set *scalefac, const granule_info *cod_info)
{
    for (int sfb = 0; sfb < cod_info->long_sfb_limit; sfb++)
        if (scalefac->l[sfb] == 0) return 0;
    for (int sfb = cod_info->short_sfb_start; sfb < 12; sfb++)
        for (int w = 0; w < 3; w++)
            if (scalefac->s[sfb][w] + cod_info->subblock_gain[w] == 0) return 0;
    return 1;
}

int on_pe(encoder_flags *gfp, const double pe[2][2], const frame_side_info *l3_side, int targ_bits[2],
          int mean_bits, int gr)
{
    encoder_state *gfc = gfp->internal;
    int tbits, extra_bits;
    ResvMaxBits(gfp, mean_bits, &tbits, &extra_bits);
    const int max_bits = tbits + extra_bits;

    int add_bits[2] = {0, 0};
    int bits = 0;
    for (int ch = 0; ch < gfc->channels; ch++) {
        targ_bits[ch] = tbits / gfc->channels;
        if (targ_bits[ch] > 4095) targ_bits[ch] = 4095;
        int add = (int)((pe[gr][ch] - 750) / 1.4);
        if (l3_side->gr[gr][ch].block_type == BLOCK_SHORT && add < mean_bits / 4) add = mean_bits / 4;
        int cap = (int)(0.75 * mean_bits);
        if (add > cap) add = cap;
        if (add < 0) add = 0;
        if (targ_bits[ch] + add > 4095) {
            add = 4095 - targ_bits[ch];
            if (add < 0) add = 0;
        }
        add_bits[ch] = add;
        bits += add;
    }
    if (bits > extra_bits)
        for (int ch = 0; ch < gfc->channels; ch++) add_bits[ch] = extra_bits * add_bits[ch] / bits;
    for (int ch = 0; ch < gfc->channels; ch++) targ_bits[ch] += add_bits[ch];
    return max_bits;
}

void reduce_side(int targ_bits[2], double ms_ener_ratio, int mean_bits, int max_bits)
{
    float fac = (float)(2 * 0.33 * (0.5 - ms_ener_ratio));
    if (fac < 0) fac = 0;
    if (fac > 0.5f) fac = 0.5f;

    int move_bits = (int)(fac * 0.5 * (targ_bits[0] + targ_bits[1]));
    if (targ_bits[0] + move_bits > 4095) move_bits = 4095 - targ_bits[0];
    if (move_bits < 0) move_bits = 0;

    if (targ_bits[1] >= 125) {
        if (targ_bits[1] - move_bits > 125) {
            if (targ_bits[0] < mean_bits) targ_bits[0] += move_bits;
            targ_bits[1] -= move_bits;
        } else {
            targ_bits[0] += targ_bits[1] - 125;
            targ_bits[1] = 125;
        }
    }

    int sum = targ_bits[0] + targ_bits[1];
    if (sum > max_bits) {
        targ_bits[0] = max_bits * targ_bits[0] / sum;
        targ_bits[1] = max_bits * targ_bits[1] / sum;
    }
}

void ms_convert(double xr[2][576], const double xr_org[2][576])
{
    for (int i = 0; i < 576; i++) {
        double l = xr_org[0][i];
        double r = xr_org[1][i];
        xr[0][i] = (l + r) * 0.7071067811865476;
        xr[1][i] = (l - r) * 0.7071067811865476;
    }
}

bool quantize_kernel(simd_level level, int quantization, const double xr[576], int q[576], int gain, double limit)
{
    return quantize_at_level(level, quantization, xr, q, gain, limit);
}
