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
#include "quantize_kernels.h"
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
    // Scalefactors are subtracted from the gain before the lookup: gain 30 with scalefactor 8 and
    // scalefac_scale 1 gives 30 - 32 = -2, which would read ahead of the table. The formula yields
    // 2^-53 there.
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
        ix[i] = gfc->quantization == 1 ? round_corrected(x, adj43asm) : round_iso(x);
    }
}

}  // namespace

// Threshold at f kHz as an energy per spectral line, not in dB: -100 dB becomes 1e-10. That makes
// it comparable with the mean squared line values in calc_xmin.
double ATHmdct(encoder_flags *gfp, double f)
{
    encoder_state *gfc = gfp->internal;
    double ath = ATHformula(f) - 114 - gfp->ath_lower_db;
    if (gfp->vbr_mode != VBR_OFF) {
        ath -= gfc->ath_lower_vbr_db;
        // With VBR the threshold can't rise above a ceiling set by the quality number: vbr_quality
        // 4 gives at most -58 dB, and a lower number gives a lower ceiling.
        double cap = gfp->vbr_quality - 62;
        if (cap < ath) ath = cap;
    }
    return std::pow(10.0, ath / 10.0);
}

namespace {

// The lowest ATH energy of the lines from .. to - 1 of a transform whose
// line i lies at khz i / size kHz (size 1152 long, 384 short).
double lowest_ath(encoder_flags *gfp, int from, int to, double khz, int size)
{
    double lowest = 1e99;
    for (int i = from; i < to; i++) {
        const double ath = ATHmdct(gfp, khz * i / size);
        if (ath < lowest) lowest = ath;
    }
    return lowest;
}

}  // namespace

void compute_ath(encoder_flags *gfp, double ATH_l[22], double ATH_s[13])
{
    encoder_state *gfc = gfp->internal;
    const double khz = gfp->out_samplerate / 1000.0;
    const sfband_bounds &b = gfc->scalefac_band;
    for (int sfb = 0; sfb < 22; sfb++) ATH_l[sfb] = lowest_ath(gfp, b.l[sfb], b.l[sfb + 1], khz, 1152);
    for (int sfb = 0; sfb < 13; sfb++) ATH_s[sfb] = lowest_ath(gfp, b.s[sfb], b.s[sfb + 1], khz, 384);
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

namespace {

// The allowed noise of one band (or window) of `width` lines x: the
// threshold t of the band's energy e applied to its energy per line en0,
// en0 t masking_lower / e (e itself where e is 0), at least the ATH; the
// ATH alone with ath_alone. *above counts the band when en0 passes the ATH.
double band_xmin(const double *x, int width, double e, double t, double ath, double masking_lower, bool ath_alone,
                 int *above)
{
    double en0 = 0.0;
    for (int l = 0; l < width; l++) en0 += x[l] * x[l];
    en0 /= width;
    if (en0 > ath) (*above)++;
    if (ath_alone) return ath;
    double xmin = e;
    if (e > 0.0) xmin = en0 * t * masking_lower / e;
    return xmin > ath ? xmin : ath;
}

}  // namespace

// The short bands window by window with one running line index, or the long
// bands; ath_short uses the ATH alone in short granules.
int calc_xmin(encoder_flags *gfp, const double xr[576], const psy_ratio *ratio, const granule_info *cod_info,
              band_values *l3_xmin)
{
    const encoder_state *gfc = gfp->internal;
    const double lower = gfc->masking_lower;
    int above = 0;
    if (cod_info->block_type == BLOCK_SHORT) {
        const bool ath_alone = gfp->ath_only || gfp->ath_short;
        int j = 0;
        for (int sfb = 0; sfb < 13; sfb++) {
            const int width = gfc->scalefac_band.s[sfb + 1] - gfc->scalefac_band.s[sfb];
            for (int w = 0; w < 3; w++, j += width)
                l3_xmin->short_sfb[sfb][w] =
                    band_xmin(xr + j, width, ratio->energy.short_sfb[sfb][w], ratio->threshold.short_sfb[sfb][w],
                              gfc->ath_short_sfb[sfb], lower, ath_alone, &above);
        }
    } else {
        for (int sfb = 0; sfb < 22; sfb++) {
            const int start = gfc->scalefac_band.l[sfb];
            l3_xmin->long_sfb[sfb] = band_xmin(xr + start, gfc->scalefac_band.l[sfb + 1] - start,
                                               ratio->energy.long_sfb[sfb], ratio->threshold.long_sfb[sfb],
                                               gfc->ath_long_sfb[sfb], lower, gfp->ath_only, &above);
        }
    }
    return above;
}

namespace {

// One band (or one window of a short band) of a noise measurement: its
// lines start .. start + width - 1, its quantizer step, and the noise
// energy measured.
struct band_job {
    int start, width;
    double step;
    double noise;
    double lines;  // width as a double
};

// The sums of a band's squared quantization errors e = |xr| - ix^(4/3) step,
// line by line in order: their total and their largest.
struct error_sums {
    double total = 0.0, largest = 0.0;
};

// Adds the errors of the band's lines from its line `from` on.
QUOB_INLINE void add_line_errors(const double *xr, const int *ix, const band_job &b, int from, error_sums *s)
{
    const double *x = xr + b.start;
    const int *q = ix + b.start;
    for (int k = from; k < b.width; k++) {
        const double e = std::fabs(x[k]) - pow43[q[k]] * b.step;
        const double e2 = e * e;
        s->total += e2;
        if (e2 > s->largest) s->largest = e2;
    }
}

#ifdef __SSE2__
// The errors of two bands side by side over their common width, band a in
// the low lane and band b in the high one, each lane doing what
// add_line_errors does in the same order (max keeps the old largest unless
// the new error is greater, as the comparison there); the rest of the
// wider band goes on from there.
QUOB_INLINE void add_pair_errors(const double *xr, const int *ix, const band_job &a, const band_job &b, error_sums *sa,
                                 error_sums *sb)
{
    const int common = a.width < b.width ? a.width : b.width;
    const f64x2 steps = f64x2::load_two(&a.step, &b.step);
    const double *xa = xr + a.start, *xb = xr + b.start;
    const int *ia = ix + a.start, *ib = ix + b.start;
    f64x2 totals = f64x2::all(0.0), largest = f64x2::all(0.0);
    for (int k = 0; k < common; k++) {
        const f64x2 x = f64x2::load_two(xa + k, xb + k);
        const f64x2 q = f64x2::load_two(&pow43[ia[k]], &pow43[ib[k]]);
        const f64x2 e = abs(x) - q * steps;
        const f64x2 e2 = e * e;
        totals = totals + e2;
        largest = max(e2, largest);
    }
    sa->total = totals.lane(0);
    sb->total = totals.lane(1);
    sa->largest = largest.lane(0);
    sb->largest = largest.lane(1);
    add_line_errors(xr, ix, a, common, sa);
    add_line_errors(xr, ix, b, common, sb);
}
#endif

// The noise energy of a band from its error sums: with alt_psy_tuning a
// single line's error that dominates the band counts as if spread over the
// whole band.
QUOB_INLINE double band_noise(const error_sums &s, int width, bool alt_psy_tuning)
{
    if (alt_psy_tuning) {
        const double peak = width * s.largest;
        if (peak > 4 * s.total) return peak;
    }
    return s.total;
}

// The noise of `count` bands, in the form of `level`. With SSE2 two bands
// at a time from the widest down (the last bands are the widest in every
// layout), so that a band left alone is the narrowest: four bands side by
// side in wider registers run no faster on processors with AVX2, whose
// lanes would wait for the widest band of each four.
void measure_bands(simd_level level, const double *xr, const int *ix, bool alt_psy_tuning, band_job *jobs,
                   int count)
{
    int i = count;
#ifdef __SSE2__
    if (level >= SIMD_SSE2)
        for (; i >= 2; i -= 2) {
            band_job &a = jobs[i - 2], &b = jobs[i - 1];
            error_sums sa, sb;
            add_pair_errors(xr, ix, a, b, &sa, &sb);
            a.noise = band_noise(sa, a.width, alt_psy_tuning);
            b.noise = band_noise(sb, b.width, alt_psy_tuning);
        }
#else
    (void)level;
#endif
    for (; i >= 1; i--) {
        band_job &a = jobs[i - 1];
        error_sums sa;
        add_line_errors(xr, ix, a, 0, &sa);
        a.noise = band_noise(sa, a.width, alt_psy_tuning);
    }
}

// The lines and quantizer steps of the measured bands of a short granule,
// window by window within each band: the step of global_gain less the
// effective scalefactor (the scalefactor at the granule's scale, and the
// window's subblock gain in steps of 8). Returns the count.
int short_band_jobs(const encoder_state *gfc, const granule_info *gi, const scalefac_set *scalefac, int bands,
                    band_job *jobs)
{
    int j = 0, n = 0;
    for (int sfb = 0; sfb < bands; sfb++) {
        const int width = gfc->scalefac_band.s[sfb + 1] - gfc->scalefac_band.s[sfb];
        for (int w = 0; w < 3; w++) {
            const int s = (scalefac->s[sfb][w] << (gi->scalefac_scale + 1)) + 8 * gi->subblock_gain[w];
            jobs[n++] = {j, width, step_of(gi->global_gain - s), 0.0, (double)width};
            j += width;
        }
    }
    return n;
}

// The same for the long bands of a granule, the pre-emphasis in the
// effective scalefactor when preflag is set.
void long_band_jobs(const encoder_state *gfc, const granule_info *gi, const scalefac_set *scalefac, int bands,
                    band_job *jobs)
{
    for (int sfb = 0; sfb < bands; sfb++) {
        const int start = gfc->scalefac_band.l[sfb];
        const int width = gfc->scalefac_band.l[sfb + 1] - start;
        int s = scalefac->l[sfb];
        if (gi->preflag) s += pretab[sfb];
        s <<= gi->scalefac_scale + 1;
        jobs[sfb] = {start, width, step_of(gi->global_gain - s), 0.0, (double)width};
    }
}

// The products and counts of a noise measurement over the bands' ratios
// of noise to allowed noise.
struct noise_account {
    double tot = 1.0;    // product of all ratios, each at least 1e-20
    double over = 1.0;   // product of the ratios above 1
    double max = 1e-20;  // largest ratio
    int over_count = 0, band_count = 0;
};

// Without branches (whether a band is over its allowed noise follows no
// pattern): a band at most at its allowed noise multiplies the product of
// the ratios above 1 by 1, which leaves it as it is.
void account_ratio(noise_account *a, double r)
{
    const bool over = r > 1.0;
    a->tot *= r > 1e-20 ? r : 1e-20;
    a->over *= over ? r : 1.0;
    a->over_count += over;
    a->max = r > a->max ? r : a->max;
    a->band_count++;
}

// The ratios of `count` bands' noise per line to their allowed noise,
// r[k] = (noise / width) / xmin[k], in the form of `level`: with SSE2 two
// bands at a time, each lane dividing as the scalar form does, so that the
// divisions of neighbouring bands overlap.
void noise_ratios(simd_level level, const band_job *jobs, const double *xmin, int count, double *r)
{
    int k = 0;
#ifdef __SSE2__
    if (level >= SIMD_SSE2)
        for (; k + 2 <= count; k += 2) {
            const f64x2 noise = f64x2::load_two(&jobs[k].noise, &jobs[k + 1].noise);
            const f64x2 lines = f64x2::load_two(&jobs[k].lines, &jobs[k + 1].lines);
            ((noise / lines) / f64x2::load(xmin + k)).store(r + k);
        }
#else
    (void)level;
#endif
    for (; k < count; k++) r[k] = (jobs[k].noise / jobs[k].lines) / xmin[k];
}

// The measurement in dB: over_noise at least 0, tot_noise and max_noise
// at least -50.
void noise_summary(const noise_account *a, noise_result *res)
{
    res->over_count = a->over_count;
    res->band_count = a->band_count;
    res->over_noise = 10.0 * std::log10(a->over > 1.0 ? a->over : 1.0);
    res->tot_noise = 10.0 * std::log10(a->tot > 1e-5 ? a->tot : 1e-5);
    res->max_noise = 10.0 * std::log10(a->max > 1e-5 ? a->max : 1e-5);
}

// calc_noise with the kernels of `level`: the bands' steps, their noise,
// the ratio of each band's noise per line to its allowed noise, and the
// summary. All 22 long and 13 short bands in the VBR modes, 21 and 12
// otherwise.
int calc_noise_at(simd_level level, encoder_flags *gfp, const double xr[576], const int ix[576],
                  const granule_info *cod_info, double xfsf[4][22], const band_values *l3_xmin,
                  const scalefac_set *scalefac, noise_result *res)
{
    const encoder_state *gfc = gfp->internal;
    const bool all_bands = gfp->vbr_mode == VBR_NEW || gfp->vbr_mode == VBR_OLD;
    band_job jobs[39];
    double ratio[39];
    noise_account account;
    if (cod_info->block_type == BLOCK_SHORT) {
        const int bands = all_bands ? 13 : 12;
        const int n = short_band_jobs(gfc, cod_info, scalefac, bands, jobs);
        measure_bands(level, xr, ix, gfp->alt_psy_tuning, jobs, n);
        double xmin[39];
        for (int sfb = 0, k = 0; sfb < bands; sfb++)
            for (int w = 0; w < 3; w++, k++) xmin[k] = l3_xmin->short_sfb[sfb][w];
        noise_ratios(level, jobs, xmin, n, ratio);
        for (int sfb = 0, k = 0; sfb < bands; sfb++)
            for (int w = 0; w < 3; w++, k++) {
                xfsf[1 + w][sfb] = ratio[k];
                account_ratio(&account, ratio[k]);
            }
    } else {
        const int bands = all_bands ? 22 : 21;
        long_band_jobs(gfc, cod_info, scalefac, bands, jobs);
        measure_bands(level, xr, ix, gfp->alt_psy_tuning, jobs, bands);
        noise_ratios(level, jobs, l3_xmin->long_sfb, bands, ratio);
        for (int sfb = 0; sfb < bands; sfb++) {
            xfsf[0][sfb] = ratio[sfb];
            account_ratio(&account, ratio[sfb]);
        }
    }
    noise_summary(&account, res);
    return account.over_count;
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

namespace {

// Quantizes xr at global gain `gain` into q with the quantizer of the
// switch (1: quantize_xrpow's rounding, else quantize_xrpow_ISO's) in the
// form of `level` (quantize_kernels.h); true (q then unfinished) when a
// value is above `limit`.
bool quantize_at_level(simd_level level, int quantization, const double xr[576], int q[576], int gain, double limit)
{
    const double istep = ipow20[gain];
    const bool corrected = quantization == 1;
#ifdef QUOB_HAVE_AVX2_KERNELS
    if (level == SIMD_AVX2)
        return corrected ? quantize_checked_avx2(xr, q, istep, limit, adj43asm)
                         : quantize_checked_ISO_avx2(xr, q, istep, limit);
#endif
#ifdef __SSE2__
    if (level >= SIMD_SSE2)
        return corrected ? quantize_corrected_lanes<f64x2>(xr, q, istep, limit, adj43asm)
                         : quantize_iso_lanes<f64x2>(xr, q, istep, limit);
#else
    (void)level;
#endif
    return corrected ? quantize_corrected_scalar(xr, q, istep, limit, adj43asm)
                     : quantize_iso_scalar(xr, q, istep, limit);
}

// Quantizes xr at the record's gain into q with the quantizer the switch
// chooses; true (q then undefined) when a value is above `limit`.
bool quantize_into(const encoder_state *gfc, const double xr[576], int q[576], const granule_info *gi, double limit)
{
    return quantize_at_level(simd_best(), gfc->quantization, xr, q, gi->global_gain, limit);
}

}  // namespace

// The two quantizers of count_bits at the record's gain, without a limit
// (their callers keep every scaled value at most 8206).
void quantize_xrpow(const double xr[576], int ix[576], const granule_info *cod_info)
{
    quantize_at_level(simd_best(), 1, xr, ix, cod_info->global_gain, HUGE_VAL);
}

void quantize_xrpow_ISO(const double xr[576], int ix[576], const granule_info *cod_info)
{
    quantize_at_level(simd_best(), 0, xr, ix, cod_info->global_gain, HUGE_VAL);
}

// The form of `level` (quantize_kernels.h).
double xrpow_kernel(simd_level level, const double xr[576], double xrpow[576])
{
#ifdef QUOB_HAVE_AVX2_KERNELS
    if (level == SIMD_AVX2) return xrpow_avx2(xr, xrpow);
#endif
#ifdef __SSE2__
    if (level >= SIMD_SSE2) return xrpow_lanes<f64x2>(xr, xrpow);
#else
    (void)level;
#endif
    return xrpow_scalar(xr, xrpow);
}

double xrpow_of(const double xr[576], double xrpow[576])
{
    return xrpow_kernel(simd_best(), xr, xrpow);
}

// The form of `level`: with SSE2 two lines at a time (the bands are
// narrow: four lines would gain little).
void scale_lines_kernel(simd_level level, double *x, int from, int to, double factor)
{
#ifdef __SSE2__
    if (level >= SIMD_SSE2) return scale_lines<f64x2>(x, from, to, factor);
#else
    (void)level;
#endif
    scale_lines<f64x1>(x, from, to, factor);
}

// (SSE2 is in every build that has it: no choice at run time)
void amplify_lines(double *xrpow, int from, int to, double factor)
{
    scale_lines_kernel(SIMD_SSE2, xrpow, from, to, factor);
}

namespace {

// give_signs in the form of `level`: with SSE2 four lines at a time.
#ifdef __SSE2__
// Masks of the lines i .. i + 3 whose xr is negative, all 32 bits of a lane
// set: the two 64-bit comparison masks of each pair of lines narrowed to
// their lower halves (selector 2, 0 from each register).
inline __m128i negative_lanes(const double *xr)
{
    const __m128d zero = _mm_setzero_pd();
    const __m128 m0 = _mm_castpd_ps(_mm_cmplt_pd(_mm_loadu_pd(xr), zero));
    const __m128 m1 = _mm_castpd_ps(_mm_cmplt_pd(_mm_loadu_pd(xr + 2), zero));
    return _mm_castps_si128(_mm_shuffle_ps(m0, m1, _MM_SHUFFLE(2, 0, 2, 0)));
}

// v where the mask is 0 and -v where it is all ones: (v ^ m) - m, the
// two's complement negation (~v + 1) under the mask.
inline __m128i negated_where(__m128i v, __m128i m) { return _mm_sub_epi32(_mm_xor_si128(v, m), m); }
#endif

void give_signs_at(simd_level level, const double xr[576], int ix[576])
{
    int i = 0;
#ifdef __SSE2__
    if (level >= SIMD_SSE2)
        for (; i < 576; i += 4) {
            const __m128i v = _mm_loadu_si128((const __m128i *)(ix + i));
            _mm_storeu_si128((__m128i *)(ix + i), negated_where(v, negative_lanes(xr + i)));
        }
#else
    (void)level;
#endif
    for (; i < 576; i++)
        if (xr[i] < 0) ix[i] = -ix[i];
}

}  // namespace

void give_signs(const double xr[576], int ix[576]) { give_signs_at(simd_best(), xr, ix); }

void give_signs_kernel(simd_level level, const double xr[576], int ix[576]) { give_signs_at(level, xr, ix); }

namespace {

// count_bits through a memo that holds xr: the bits, and in *q the kept
// quantization (nullptr when refused).
int count_kept(encoder_flags *gfp, const double xr[576], granule_info *gi, quantize_memo *memo, const int32_t **q)
{
    encoder_state *gfc = gfp->internal;
    const int gain = gi->global_gain;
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
    *q = nullptr;
    if (m->refused) return LARGE_BITS;
    *q = m->q;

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

// count_bits for the gain searches of the outer loop, which never read the
// values of a refused count (the bin search's result is taken only when it
// fits, and the inner loop ends on a count that was not refused or
// quantizes anew) and only those of their last count: the bits, and in
// *values the quantization, which is ix itself without the memo (the
// quantization goes straight into it) and else the memo's, for the caller
// to copy once at its end.
int search_count(encoder_flags *gfp, int ix[576], const double xr[576], granule_info *gi, quantize_memo *memo,
                 const int **values)
{
    if (memo != nullptr && memo->xr == xr) return count_kept(gfp, xr, gi, memo, values);
    encoder_state *gfc = gfp->internal;
    *values = ix;
    if (quantize_into(gfc, xr, ix, gi, MAX_QUANT / ipow20[gi->global_gain])) return LARGE_BITS;
    return count_bits_long(gfc, ix, gi);
}

// Gives ix the values of a search's last count.
void take_values(int ix[576], const int *values)
{
    if (values != nullptr && values != ix) std::memcpy(ix, values, 576 * sizeof ix[0]);
}

}  // namespace

int count_bits(encoder_flags *gfp, int ix[576], const double xr[576], granule_info *gi, quantize_memo *memo)
{
    encoder_state *gfc = gfp->internal;
    if (memo == nullptr || memo->xr != xr) {
        // A value above the largest codable one cannot be coded at this
        // gain: refuse, leaving ix as it was.
        alignas(32) int fresh[576];
        if (quantize_into(gfc, xr, fresh, gi, MAX_QUANT / ipow20[gi->global_gain])) return LARGE_BITS;
        const int bits = count_bits_long(gfc, fresh, gi);
        std::memcpy(ix, fresh, sizeof fresh);
        return bits;
    }
    const int32_t *q;
    const int bits = count_kept(gfp, xr, gi, memo, &q);
    if (q != nullptr) std::memcpy(ix, q, 576 * sizeof ix[0]);
    return bits;
}

void quant_memo_begin(quantize_memo *memo, const double xr[576])
{
    memo->xr = xr;
    memo->count = 0;
    memo->next = 0;
}

void quant_memo_restore(quantize_memo *memo, double xr[576], const double from[576])
{
    std::memcpy(xr, from, 576 * sizeof xr[0]);
    memo->xr = xr;
}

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
    const int *values = nullptr;
    for (;;) {
        cod_info->global_gain = gain;
        bits = search_count(gfp, ix, xrspow, cod_info, &st->memo, &values);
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
    take_values(ix, values);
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
    const int *values;
    int bits = search_count(gfp, l3_enc, xrpow, cod_info, memo, &values);
    while (bits > max_bits && cod_info->global_gain < MAX_GAIN) {
        cod_info->global_gain++;
        bits = search_count(gfp, l3_enc, xrpow, cod_info, memo, &values);
    }
    take_values(l3_enc, values);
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

// Returns 1 once every checked band is amplified, and 0 at the first that is not. In short blocks
// a window's subblock_gain counts as amplification as well. The last long and short bands are not
// checked.
int loop_break(const scalefac_set *scalefac, const granule_info *cod_info)
{
    for (int sfb = 0; sfb < cod_info->long_sfb_limit; sfb++)
        if (scalefac->l[sfb] == 0) return 0;
    for (int sfb = cod_info->short_sfb_start; sfb < 12; sfb++)
        for (int w = 0; w < 3; w++)
            if (scalefac->s[sfb][w] + cod_info->subblock_gain[w] == 0) return 0;
    return 1;
}

// Splits tbits evenly, then grants each channel more for high perceptual entropy: pe 1100 asks for
// (1100 - 750) / 1.4 = 250 bits. Returns tbits plus extra_bits, a limit the summed targets can't
// pass.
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
        // Short blocks ask for at least a quarter of mean_bits whatever their pe; the cap of three
        // quarters applies afterwards to all block types.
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
    // Requests beyond the extra bits shrink in proportion: 500 and 700 with 600 available become
    // 250 and 350. Integer division rounds down, so the sum stays within extra_bits.
    if (bits > extra_bits)
        for (int ch = 0; ch < gfc->channels; ch++) add_bits[ch] = extra_bits * add_bits[ch] / bits;
    for (int ch = 0; ch < gfc->channels; ch++) targ_bits[ch] += add_bits[ch];
    return max_bits;
}

// Moves bits from side (index 1) to mid (index 0), more the smaller the side's energy share. A
// share of 0.5 or more moves none. Targets of 1500 each at share 0.25 give fac 0.165 and 247 bits,
// so 1747 and 1253 if mid is below mean_bits.
void reduce_side(int targ_bits[2], double ms_ener_ratio, int mean_bits, int max_bits)
{
    float fac = (float)(2 * 0.33 * (0.5 - ms_ener_ratio));
    if (fac < 0) fac = 0;
    if (fac > 0.5f) fac = 0.5f;

    int move_bits = (int)(fac * 0.5 * (targ_bits[0] + targ_bits[1]));
    if (targ_bits[0] + move_bits > 4095) move_bits = 4095 - targ_bits[0];
    if (move_bits < 0) move_bits = 0;

    // Side isn't drained below 125 bits here, and a side target already under that is left alone.
    // When the full move would reach the floor, mid receives just the part above 125.
    if (targ_bits[1] >= 125) {
        if (targ_bits[1] - move_bits > 125) {
            // If mid already has mean_bits or more, side still gives up its bits, and the total
            // shrinks.
            if (targ_bits[0] < mean_bits) targ_bits[0] += move_bits;
            targ_bits[1] -= move_bits;
        } else {
            targ_bits[0] += targ_bits[1] - 125;
            targ_bits[1] = 125;
        }
    }

    int sum = targ_bits[0] + targ_bits[1];
    if (sum > max_bits) {
        // Both are scaled by the old sum, which is why it is saved first: 2400 and 1600 with
        // max_bits 3000 become 1800 and 1200. This can take side under 125.
        targ_bits[0] = max_bits * targ_bits[0] / sum;
        targ_bits[1] = max_bits * targ_bits[1] / sum;
    }
}

// The factor 1/sqrt(2) keeps the energy, as the squares of mid and side add up to those of left
// and right. Equal inputs of 1 give 1.414 and 0. Both inputs are read before either output is
// written, so converting in place works.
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
