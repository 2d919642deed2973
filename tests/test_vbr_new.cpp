// The newer VBR quantizer: the band noise measure and step search against
// their direct formulas, the scalefactor rules as tables, single granules
// coded within their limits and as a decoder reads them, whole frames and
// whole encodes on real and hostile signals (stream-field limits, signs,
// the bitrate choice, the reservoir, work bounds), and streams from the
// program walked against the standard's tables and decoded by libmad.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bitcount.h"
#include "encoder_state.h"
#include "mad_decode.h"
#include "mp3walk.h"
#include "quantize_pvt.h"
#include "rate_fixture.h"
#include "signals.h"
#include "testutil.h"
#include "util.h"
#include "vbr_new.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// ---------------------------------------------------------------- fixtures

// A real encoder record in VBR-new mode, derived by quob_init_params.
struct VbrEncoder {
    encoder_flags gf{};
    encoder_state *gfc = nullptr;

    VbrEncoder(int rate, int channels, int vbr_quality, const std::function<void(encoder_flags &)> &extra = {})
    {
        EXPECT_EQ(quob_init(&gf), 0);
        gf.in_samplerate = rate;
        gf.num_channels = channels;
        gf.vbr_mode = VBR_NEW;
        gf.vbr_quality = vbr_quality;
        gf.write_vbr_tag = 0;
        gf.bitrate_histogram = 0;
        if (extra) extra(gf);
        EXPECT_EQ(quob_init_params(&gf), 0);
        gfc = gf.internal;
    }
    ~VbrEncoder() { freegfc(gf.internal); }
    VbrEncoder(const VbrEncoder &) = delete;
    VbrEncoder &operator=(const VbrEncoder &) = delete;

    // Block types of the granules, the ATH offset of the quality and the
    // quantizer tables, as VBR_quantize sets them up; for the calls below it.
    void prepare(int block_type = BLOCK_NORMAL)
    {
        for (int gr = 0; gr < 2; gr++)
            for (int ch = 0; ch < 2; ch++) {
                granule_info *gi = &gfc->side_info.gr[gr][ch];
                gi->block_type = block_type;
                gi->window_switching_flag = block_type != BLOCK_NORMAL;
            }
        gfc->ath_lower_vbr_db = std::max(0, 4 * (4 - gf.vbr_quality));
        iteration_init(&gf, &gfc->side_info);
    }
};

using Spectrum = std::vector<double>;

// Gaussian lines falling off with frequency, about `level` at the bottom.
Spectrum noise_spectrum(unsigned seed, double level, double corner = 60.0)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> n(0.0, 1.0);
    Spectrum x(576);
    for (int i = 0; i < 576; i++) x[i] = level * n(rng) / (1.0 + i / corner);
    return x;
}

Spectrum xrpow_of(const Spectrum &xr)
{
    Spectrum p(xr.size());
    for (size_t i = 0; i < xr.size(); i++) {
        double a = std::fabs(xr[i]);
        p[i] = std::sqrt(std::sqrt(a) * a);
    }
    return p;
}

// Psychoacoustic result standing in for the model: energy per band of the
// spectrum (lines band by band, window by window in short granules) and a
// threshold `smr_db` below it; the last long and short band stay 0.
psy_ratio ratio_of(const encoder_state *gfc, const double *xr, bool short_block, double smr_db)
{
    psy_ratio r{};
    const double k = std::pow(10.0, -smr_db / 10);
    if (short_block) {
        int j = 0;
        for (int b = 0; b < 13; b++) {
            const int width = gfc->scalefac_band.s[b + 1] - gfc->scalefac_band.s[b];
            for (int w = 0; w < 3; w++) {
                double e = 0;
                for (int l = 0; l < width; l++, j++) e += xr[j] * xr[j];
                if (b < 12) {
                    r.energy.short_sfb[b][w] = e;
                    r.threshold.short_sfb[b][w] = e * k;
                }
            }
        }
    } else {
        for (int b = 0; b < 21; b++) {
            double e = 0;
            for (int i = gfc->scalefac_band.l[b]; i < gfc->scalefac_band.l[b + 1]; i++) e += xr[i] * xr[i];
            r.energy.long_sfb[b] = e;
            r.threshold.long_sfb[b] = e * k;
        }
    }
    return r;
}

// ------------------------------------------------- direct band formulas

// The quantized value whose 4/3 power lies nearest to x^(4/3).
long nearest_value(long double x)
{
    long v0 = (long)floorl(x);
    long double t = powl(x, 4.0L / 3);
    return fabsl(powl((long double)v0, 4.0L / 3) - t) <= fabsl(powl((long double)v0 + 1, 4.0L / 3) - t) ? v0
                                                                                                      : v0 + 1;
}

// Mean squared error of a band whose 3/4 powers are scaled by `inverse` and
// whose quantized values are dequantized with `step`; -1 past 8206.
long double direct_noise(const double *xr, int width, long double step, long double inverse)
{
    long double sum = 0;
    for (int i = 0; i < width; i++) {
        long double a = fabsl((long double)xr[i]);
        long double x = powl(a, 0.75L) * inverse;
        if (x > 8206) return -1;
        long double e = a - powl((long double)nearest_value(x), 4.0L / 3) * step;
        sum += e * e;
    }
    return sum / width;
}

long double direct_noise_at(const double *xr, int width, int s)
{
    return direct_noise(xr, width, powl(2.0L, s / 4.0L), powl(2.0L, -0.1875L * s));
}

// The measure at step s: the worst of s - 1, s and s + 1, the neighbours
// with the factors 0.8408964153 / 1.13878863476 and 1.189207115 /
// 0.878126080187 on the step and the inverse step.
long double direct_noise_ave(const double *xr, int width, int s)
{
    const long double p = powl(2.0L, s / 4.0L), q = powl(2.0L, -0.1875L * s);
    long double down = direct_noise(xr, width, p * 0.8408964153L, q * 1.13878863476L);
    if (down < 0) return -1;
    return std::max({down, direct_noise(xr, width, p, q),
                     direct_noise(xr, width, p * 1.189207115L, q * 0.878126080187L)});
}

int direct_step_search(const double *xr, int width, double allowed)
{
    int s = -82;
    for (int d = 64; d >= 1; d /= 2) {
        long double n = direct_noise_ave(xr, width, s);
        s += (n < 0 || n <= allowed) ? d : -d;
    }
    return s;
}

TEST(VbrNewBand, NoiseMeasureFollowsItsFormula)
{
    VbrEncoder enc(44100, 1, 4);
    enc.prepare();
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> level(-14, 1);  // log10 of the line magnitude
    std::uniform_int_distribution<int> steps(-208, 44);
    int compared = 0;
    for (int trial = 0; trial < 400; trial++) {
        const int width = 4 + 2 * (trial % 20);
        const double base = std::pow(10.0, level(rng));
        Spectrum xr = noise_spectrum(trial, base, 1e9);
        xr.resize(width);
        Spectrum xp = xrpow_of(xr);
        const int s = steps(rng);
        double got = calc_sfb_noise_ave(xr.data(), xp.data(), width, s);
        long double want = direct_noise_ave(xr.data(), width, s);
        if (want < 0) {
            EXPECT_EQ(got, -1.0) << trial;
            continue;
        }
        ASSERT_GE(got, 0.0) << trial;
        EXPECT_NEAR(got, (double)want, 1e-9 * (double)want + 1e-300) << trial << " step " << s;
        double alone = calc_sfb_noise(xr.data(), xp.data(), width, s);
        long double want_alone = direct_noise_at(xr.data(), width, s);
        EXPECT_NEAR(alone, (double)want_alone, 1e-9 * (double)want_alone + 1e-300) << trial;
        compared++;
    }
    EXPECT_GT(compared, 150);
}

TEST(VbrNewBand, OverflowAtTheFinerNeighbourIsRefused)
{
    VbrEncoder enc(44100, 1, 4);
    enc.prepare();
    // At step 0 the finer neighbour multiplies the 3/4 powers by 1.13878863476.
    for (double nudge : {1 - 1e-9, 1 + 1e-9}) {
        double xp[2] = {8206 / 1.13878863476 * nudge, 1.0};
        double xr[2] = {std::pow(xp[0], 4.0 / 3), -1.0};
        double ave = calc_sfb_noise_ave(xr, xp, 2, 0);
        if (nudge > 1)
            EXPECT_EQ(ave, -1.0);
        else
            EXPECT_GE(ave, 0.0);
    }
    // The single-step measure refuses above 8206 at its own step.
    double xp[2] = {8206.5, 0.0}, xr[2] = {std::pow(8206.5, 4.0 / 3), 0.0};
    EXPECT_EQ(calc_sfb_noise(xr, xp, 2, 0), -1.0);
    xp[0] = 8206.0;
    xr[0] = std::pow(8206.0, 4.0 / 3);
    EXPECT_GE(calc_sfb_noise(xr, xp, 2, 0), 0.0);
}

TEST(VbrNewBand, StepSearchFollowsTheBisection)
{
    VbrEncoder enc(44100, 1, 4);
    enc.prepare();
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> level(-10, 0);
    std::uniform_real_distribution<double> snr(-10, 60);
    for (int trial = 0; trial < 200; trial++) {
        const int width = 4 + 4 * (trial % 12);
        Spectrum xr = noise_spectrum(100 + trial, std::pow(10.0, level(rng)), 1e9);
        xr.resize(width);
        Spectrum xp = xrpow_of(xr);
        double energy = 0;
        for (double v : xr) energy += v * v;
        const double allowed = energy / width * std::pow(10.0, -snr(rng) / 10);
        int got = find_scalefac(xr.data(), xp.data(), 0, allowed, width);
        EXPECT_EQ(got, direct_step_search(xr.data(), width, allowed)) << trial;
        EXPECT_GE(got, -209);
        EXPECT_LE(got, 45);
    }
    // A band of zeros is never noisy: the coarsest step. A band noisier
    // than allowed at every probe: the finest.
    double zeros[8] = {}, zp[8] = {};
    EXPECT_EQ(find_scalefac(zeros, zp, 0, 1e-30, 8), 45);
    Spectrum tiny = noise_spectrum(5, 1e-13, 1e9);
    tiny.resize(8);
    Spectrum tp = xrpow_of(tiny);
    EXPECT_EQ(find_scalefac(tiny.data(), tp.data(), 0, 0.0, 8), -209);
    // Loud lines: the finer probes overflow and count as quiet enough.
    double loud[2] = {1e6, -1e6};
    Spectrum lp = xrpow_of({loud[0], loud[1]});
    EXPECT_EQ(find_scalefac(loud, lp.data(), 0, 1e30, 2), 45);
}

TEST(VbrNewBand, StepSearchDecidesAsTheFullMeasure)
{
    // The search skips the sums where the band's largest value decides a
    // probe and stops a sum once it lies above what is allowed; every probe
    // still goes the way the full measure sends it. Bands of every width,
    // from denormal to overflowing lines, with zeros, negative zeros and a
    // few loud lines among quiet ones, against allowances near their noise.
    VbrEncoder enc(44100, 1, 4);
    enc.prepare();
    const auto bisection = [](const double *xr, const double *xp, int width, double allowed) {
        int s = -82;
        for (int d = 64; d >= 1; d /= 2) {
            const double n = calc_sfb_noise_ave(xr, xp, width, s);
            s += (n < 0 || n <= allowed) ? d : -d;
        }
        return s;
    };
    std::mt19937 rng(23);
    std::uniform_real_distribution<double> level(-4, 5), wide(-320, 8);  // log10 of the line magnitude
    std::uniform_real_distribution<double> ratio(-6, 6);    // log10 of allowed over mean energy
    int ends[3] = {0, 0, 0};
    for (int trial = 0; trial < 6000; trial++) {
        const int width = 1 + (int)(rng() % 160);
        Spectrum xr = noise_spectrum(1000 + trial, std::pow(10.0, trial % 7 == 0 ? wide(rng) : level(rng)), 1e9);
        xr.resize(width);
        switch (trial % 5) {
        case 1:  // zeros of both signs in part of the band
            for (int i = 0; i < width; i++)
                if (rng() % 3 == 0) xr[i] = rng() % 2 ? 0.0 : -0.0;
            break;
        case 2:  // one loud line among quiet ones
            xr[rng() % width] = std::pow(10.0, level(rng) + 3);
            break;
        case 3:  // denormal lines
            for (int i = 0; i < width; i++) xr[i] = (double)(rng() % 7) * 4.9e-324 * (rng() % 2 ? 1 : -1);
            break;
        default:
            break;
        }
        const Spectrum xp = xrpow_of(xr);
        double energy = 0;
        for (double v : xr) energy += v * v;
        double allowed = energy / width * std::pow(10.0, ratio(rng));
        // exactly the noise of the band quantized to zeros, and just below it
        if (trial % 11 == 0) allowed = energy / width;
        if (trial % 11 == 1) allowed = std::nextafter(energy / width, 0.0);
        if (trial % 97 == 0) allowed = 0.0;
        if (trial % 89 == 0) allowed = HUGE_VAL;
        const int got = find_scalefac(xr.data(), xp.data(), 0, allowed, width);
        ASSERT_EQ(got, bisection(xr.data(), xp.data(), width, allowed)) << "trial " << trial << " width " << width;
        ends[got == -209 ? 0 : got == 45 ? 2 : 1]++;
    }
    EXPECT_GT(ends[0], 50);
    EXPECT_GT(ends[1], 1500);
    EXPECT_GT(ends[2], 50);
}

// ------------------------------------------------- scalefactor rules

TEST(VbrNewScalefactors, ShortBlockRulesAsATable)
{
    // Window 0 carries the case; window 1 has every band at -16 (gain 2
    // exactly, no scalefactors), window 2 nothing to do.
    struct ShortCase {
        const char *what;
        int scalefac_scale;
        int uniform;                                 // relative step of every band 0..11
        std::vector<std::pair<int, int>> bands;      // (band, relative step) overriding it
        int subblock_gain;
        int scalefac_all;                            // scalefactor of the other bands
        std::vector<std::pair<int, int>> scalefacs;  // (band, scalefactor) of the listed bands
        int left;
    };
    const std::vector<ShortCase> cases = {
        {"nothing needed", 0, 0, {}, 0, 0, {}, 0},
        {"every band -20: gain 2 covers 16, scalefactor 2 the rest", 0, -20, {}, 2, 2, {}, 0},
        {"every band -8: gain 1 alone", 0, -8, {}, 1, 0, {}, 0},
        {"low band -29: scalefactor 15, no gain", 0, 0, {{2, -29}}, 0, 0, {{2, 15}}, 0},
        {"low band -31: one gain step for the range", 0, 0, {{3, -31}}, 1, 0, {{3, 12}}, 0},
        {"high band -15: one gain step for the range", 0, 0, {{6, -15}}, 1, 0, {{6, 4}}, 0},
        {"high band -20: gain 1, scalefactor 6", 0, 0, {{9, -20}}, 1, 0, {{9, 6}}, 0},
        {"high band -40: gain 4, scalefactor 4", 0, 0, {{11, -40}}, 4, 0, {{11, 4}}, 0},
        {"high band -40 at scale 1: gain 2, scalefactor 6", 1, 0, {{7, -40}}, 2, 0, {{7, 6}}, 0},
        {"low band -100: gain capped at 7, scalefactor 15, 14 missing", 0, 0, {{0, -100}}, 7, 0, {{0, 15}}, 14},
        {"high band -80: gain capped at 7, scalefactor 7, 10 missing", 0, 0, {{8, -80}}, 7, 0, {{8, 7}}, 10},
        {"gain from the lowest need, one band finer", 0, -24, {{5, -40}}, 3, 0, {{5, 8}}, 0},
    };
    for (const ShortCase &k : cases) {
        SCOPED_TRACE(k.what);
        granule_info gi{};
        gi.block_type = BLOCK_SHORT;
        gi.scalefac_scale = k.scalefac_scale;
        int steps[13][3] = {};
        for (int b = 0; b < 12; b++) {
            steps[b][0] = k.uniform;
            steps[b][1] = -16;
        }
        for (auto [b, v] : k.bands) steps[b][0] = v;
        steps[12][0] = -50;  // band 12 carries no scalefactor
        int before[13][3];
        std::memcpy(before, steps, sizeof(steps));
        int32_t sf[13][3];
        for (auto &row : sf) row[0] = row[1] = row[2] = 99;
        int32_t sbg[3] = {9, 9, 9};
        const int left = compute_scalefacs_short(steps, &gi, sf, sbg);
        EXPECT_EQ(sbg[0], k.subblock_gain);
        EXPECT_EQ(sbg[1], 2);
        EXPECT_EQ(sbg[2], 0);
        EXPECT_EQ(left, k.left);
        for (int b = 0; b < 12; b++) {
            int want = k.scalefac_all;
            for (auto [bb, v] : k.scalefacs)
                if (bb == b) want = v;
            EXPECT_EQ(sf[b][0], want) << "band " << b;
            EXPECT_EQ(sf[b][1], 0) << "band " << b;
            EXPECT_EQ(sf[b][2], 0) << "band " << b;
            EXPECT_EQ(steps[b][0], before[b][0] + 8 * k.subblock_gain) << "band " << b;
            EXPECT_EQ(steps[b][1], 0) << "band " << b;
        }
        EXPECT_EQ(sf[12][0], 99);
        EXPECT_EQ(steps[12][0], -50);
    }
}

TEST(VbrNewScalefactors, LongBlockRulesAsATable)
{
    struct LongCase {
        const char *what;
        int scalefac_scale, preflag, band, step, scalefac, left;
    } cases[] = {
        {"low band within range", 0, 0, 4, -13, 7, 0},
        {"low band at the limit", 0, 0, 0, -30, 15, 0},
        {"low band past the limit", 0, 0, 0, -31, 15, 1},
        {"high band past the limit", 0, 0, 11, -15, 7, 1},
        {"scale 1: steps of 4", 1, 0, 5, -13, 4, 0},
        {"scale 1 high band limit", 1, 0, 20, -29, 7, 1},
        {"pre-emphasis takes 3 scalefactor steps of band 17", 0, 1, 17, -10, 2, 0},
        {"pre-emphasis covers band 15 entirely", 1, 1, 15, -8, 0, 0},
        {"coarser than the granule: none", 0, 0, 8, 5, 0, 0},
    };
    for (const LongCase &k : cases) {
        SCOPED_TRACE(k.what);
        granule_info gi{};
        gi.scalefac_scale = k.scalefac_scale;
        gi.preflag = k.preflag;
        int steps[22] = {};
        steps[k.band] = k.step;
        steps[21] = -40;  // band 21 carries no scalefactor
        int32_t sf[22];
        for (int32_t &v : sf) v = 99;
        int left = compute_scalefacs_long(steps, &gi, sf);
        const int ifq = k.scalefac_scale ? 4 : 2;
        for (int b = 0; b < 21; b++) {
            int want = b == k.band ? k.scalefac : 0;
            EXPECT_EQ(sf[b], want) << "band " << b;
            if (k.preflag && b >= 11) {
                int expect = (b == k.band ? k.step : 0) + ifq * pretab[b];
                EXPECT_EQ(steps[b], expect) << "band " << b;
            }
        }
        EXPECT_EQ(sf[21], 99);
        EXPECT_EQ(left, k.left);
    }
}

// ------------------------------------------------- granule and frame checks

bool legal_table(int t, int max)
{
    if (t == 0) return max == 0;
    if (t == 4 || t < 0 || t > 31) return false;
    if (t == 14) return max <= 16;
    if (t < 16) return max < ht[t].xlen;
    return max <= 15 + ht[t].linmax;
}

int region_max(const int *ix, int from, int to)
{
    int m = 0;
    for (int i = from; i < to; i++) m = std::max(m, std::abs(ix[i]));
    return m;
}

// Limits of the stream fields and of the coding: global_gain, lengths,
// region tables, value range, scalefactor ranges and their coding.
void check_fields(const VbrEncoder &enc, int gr, int ch, const int ix[576], const scalefac_set &sf, int limit)
{
    SCOPED_TRACE("granule " + std::to_string(gr) + " channel " + std::to_string(ch));
    const encoder_state *gfc = enc.gfc;
    granule_info gi = gfc->side_info.gr[gr][ch];
    EXPECT_GE(gi.global_gain, 0);
    EXPECT_LE(gi.global_gain, 255);
    EXPECT_GE(gi.part2_3_length, gi.part2_length);
    EXPECT_LE(gi.part2_3_length, std::min(limit, 4095));
    EXPECT_GE(gi.big_values, 0);
    EXPECT_LE(gi.big_values, 576);
    EXPECT_EQ(gi.big_values % 2, 0);
    EXPECT_LE(gi.big_values / 2, 288);
    EXPECT_LE(gi.count1_end, 576);
    EXPECT_GE(gi.count1_end, gi.big_values);
    for (int i = 0; i < 576; i++) ASSERT_LE(std::abs(ix[i]), 8206) << i;
    for (int i = gi.count1_end; i < 576; i++) ASSERT_EQ(ix[i], 0) << i;
    for (int i = gi.big_values; i < gi.count1_end; i++) ASSERT_LE(std::abs(ix[i]), 1) << i;

    const sfband_bounds &sfb = gfc->scalefac_band;
    int a1, a2;
    if (gi.block_type == BLOCK_SHORT) {
        a1 = 3 * sfb.s[3];
        a2 = 576;
    } else if (gi.block_type != BLOCK_NORMAL) {
        a1 = sfb.l[8];
        a2 = 576;
    } else {
        EXPECT_LE(gi.region0_count, 15);
        EXPECT_LE(gi.region1_count, 7);
        a1 = sfb.l[gi.region0_count + 1];
        a2 = sfb.l[std::min(22, gi.region0_count + gi.region1_count + 2)];
    }
    const int bv = gi.big_values;
    a1 = std::min(a1, bv);
    a2 = std::min(a2, bv);
    if (a1 > 0) {
        EXPECT_TRUE(legal_table(gi.table_select[0], region_max(ix, 0, a1))) << gi.table_select[0];
    }
    if (a2 > a1) {
        EXPECT_TRUE(legal_table(gi.table_select[1], region_max(ix, a1, a2))) << gi.table_select[1];
    }
    if (bv > a2) {
        EXPECT_TRUE(legal_table(gi.table_select[2], region_max(ix, a2, bv))) << gi.table_select[2];
    }
    EXPECT_TRUE(gi.count1table_select == 0 || gi.count1table_select == 1);

    EXPECT_TRUE(gi.scalefac_scale == 0 || gi.scalefac_scale == 1);
    EXPECT_TRUE(gi.preflag == 0 || gi.preflag == 1);
    for (int w = 0; w < 3; w++) {
        EXPECT_GE(gi.subblock_gain[w], 0);
        EXPECT_LE(gi.subblock_gain[w], 7);
    }
    scalefac_set copy = sf;
    if (gi.block_type == BLOCK_SHORT) {
        for (int b = 0; b < 12; b++)
            for (int w = 0; w < 3; w++) {
                EXPECT_GE(sf.s[b][w], 0);
                EXPECT_LE(sf.s[b][w], b < 6 ? 15 : 7);
            }
    } else {
        for (int b = 0; b < 21; b++) {
            EXPECT_GE(sf.l[b], -1);  // -1: reused from granule 0
            EXPECT_LE(sf.l[b], b < 11 ? 15 : 7);
        }
    }
    if (enc.gf.mpeg_version == 1) {
        EXPECT_EQ(scale_bitcount(&copy, &gi), 0);
    } else {
        EXPECT_EQ(scale_bitcount_lsf(&copy, &gi), 0);
        EXPECT_EQ(gi.preflag, 0);  // this quantizer never pre-emphasises MPEG-2 granules
    }
}

// Amplification in quarter steps of line i as a decoder applies it.
void decoder_amplification(const encoder_state *gfc, const granule_info &gi, const scalefac_set &sf,
                           const scalefac_set *sf_gr0, int amp[576])
{
    const int shift = gi.scalefac_scale ? 4 : 2;
    if (gi.block_type == BLOCK_SHORT) {
        int j = 0;
        for (int b = 0; b < 13; b++) {
            const int width = gfc->scalefac_band.s[b + 1] - gfc->scalefac_band.s[b];
            for (int w = 0; w < 3; w++)
                for (int l = 0; l < width; l++, j++)
                    amp[j] = (b < 12 ? shift * sf.s[b][w] : 0) + 8 * gi.subblock_gain[w];
        }
    } else {
        for (int b = 0; b < 22; b++) {
            int s = b < 21 ? sf.l[b] : 0;
            if (s < 0 && sf_gr0) s = sf_gr0->l[b];
            if (gi.preflag) s += pretab[b];
            for (int i = gfc->scalefac_band.l[b]; i < gfc->scalefac_band.l[b + 1]; i++) amp[i] = shift * s;
        }
    }
}

// What a decoder rebuilds from the side information and the scalefactors
// is what was quantized: each magnitude is the rounding of |xr| at the
// step the stream describes (up to the last bit of the double products).
// Returns the number of lines off by one.
int check_decoder_view(const VbrEncoder &enc, int gr, int ch, const double xr[576], const int ix[576],
                       const scalefac_set &sf, const scalefac_set *sf_gr0)
{
    SCOPED_TRACE("decoder view, granule " + std::to_string(gr) + " channel " + std::to_string(ch));
    const granule_info &gi = enc.gfc->side_info.gr[gr][ch];
    int amp[576];
    decoder_amplification(enc.gfc, gi, sf, sf_gr0, amp);
    int off = 0;
    for (int i = 0; i < 576; i++) {
        long double a = fabsl((long double)xr[i]);
        long double x = powl(a, 0.75L) * powl(2.0L, -0.1875L * (gi.global_gain - 210 - amp[i]));
        long want = x > 8206                         ? 8207
                    : enc.gfc->quantization == 1 ? nearest_value(x)
                                                 : std::lrint((double)(x - 0.0946L));
        int got = std::abs(ix[i]);
        if (got != want) {
            off++;
            EXPECT_LE(std::abs(got - want), 1) << "line " << i << " x " << (double)x;
        }
    }
    return off;
}

// ------------------------------------------------- one granule

// The top band's allowed noise is the ATH alone; where that is low (near
// 4 kHz) its fine step drags the band below it down by the smoothing and
// with it the granule's scalefactors. Tests that shape single bands give
// the top band room instead.
void relax_top_band(band_values &xmin)
{
    xmin.long_sfb[21] = 1e3;
    for (int w = 0; w < 3; w++) xmin.short_sfb[12][w] = 1e3;
}

// The allowed noise of granule 0 channel 0 of `xr` with the ratios `r`, at
// masking_lower 1.
band_values allowed_noise(VbrEncoder &enc, const Spectrum &xr, const psy_ratio &r)
{
    band_values xmin;
    enc.gfc->masking_lower = 1.0;
    calc_xmin(&enc.gf, xr.data(), &r, &enc.gfc->side_info.gr[0][0], &xmin);
    return xmin;
}

struct Coded {
    int ix[576];
    scalefac_set sf;
};

// Codes granule 0 channel 0 of `xr` with thresholds `smr_db` below the
// band energies.
void code_granule(VbrEncoder &enc, const Spectrum &xr, Coded &out, int min_bits, int max_bits, double smr_db = 20,
                  int digital_silence = 0, int32_t frame = 0)
{
    encoder_state *gfc = enc.gfc;
    const bool short_block = gfc->side_info.gr[0][0].block_type == BLOCK_SHORT;
    psy_ratio r = ratio_of(gfc, xr.data(), short_block, smr_db);
    const band_values xmin = allowed_noise(enc, xr, r);
    Spectrum xp = xrpow_of(xr);
    VBR_noise_shaping(&enc.gf, xr.data(), xp.data(), &r, out.ix, digital_silence, min_bits, max_bits, &out.sf,
                      &xmin, 0, 0, frame);
}

TEST(VbrNewGranule, CodedWithinItsLimitsAndAsTheStreamDescribes)
{
    struct Case {
        int rate, block_type, quality;
        double level, smr;
        int min_bits, max_bits;
    } cases[] = {
        {44100, BLOCK_NORMAL, 5, 0.05, 20, 125, 3000},   {44100, BLOCK_NORMAL, 1, 0.05, 20, 125, 3000},
        {44100, BLOCK_SHORT, 5, 0.05, 20, 125, 3000},    {44100, BLOCK_SHORT, 1, 0.3, 30, 125, 2000},
        {44100, BLOCK_START, 3, 0.05, 20, 125, 3000},    {44100, BLOCK_STOP, 3, 0.05, 20, 125, 3000},
        {22050, BLOCK_NORMAL, 5, 0.01, 25, 125, 1500},   {22050, BLOCK_SHORT, 5, 0.01, 25, 125, 1500},
        {8000, BLOCK_NORMAL, 5, 0.5, 30, 125, 800},      {8000, BLOCK_SHORT, 1, 0.5, 30, 125, 800},
        {48000, BLOCK_NORMAL, 5, 1e-4, 10, 500, 4095},   {48000, BLOCK_NORMAL, 5, 0.8, 40, 125, 200},
        {48000, BLOCK_SHORT, 5, 0.8, 40, 125, 300},      {32000, BLOCK_NORMAL, 1, 0.02, 60, 125, 4095},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE("case " + std::to_string(n++));
        VbrEncoder enc(c.rate, 1, 4, [&](encoder_flags &f) { f.quality = c.quality; });
        enc.prepare(c.block_type);
        Spectrum xr = noise_spectrum(n, c.level);
        Coded out;
        CaptureStderr();
        code_granule(enc, xr, out, c.min_bits, c.max_bits, c.smr);
        EXPECT_EQ(GetCapturedStderr(), "");
        check_fields(enc, 0, 0, out.ix, out.sf, c.max_bits);
        EXPECT_LE(check_decoder_view(enc, 0, 0, xr.data(), out.ix, out.sf, nullptr), 2);
        const granule_info &gi = enc.gfc->side_info.gr[0][0];
        // A granule below min_bits is coded again one step finer, down to
        // global_gain 0.
        EXPECT_TRUE(gi.part2_3_length >= c.min_bits || gi.global_gain == 0) << gi.part2_3_length;
    }
}

TEST(VbrNewGranule, ShortBlockTopBandFollowsTheSubblockGain)
{
    // Band 0 of window 0 needs a step far finer than its scalefactor range
    // reaches, so window 0 gets a subblock gain of its own. A decoder applies
    // it to every band of the window, the top band (no scalefactor)
    // included, so the top band must be quantized at that finer step too.
    for (int rate : {8000, 44100}) {
        SCOPED_TRACE(rate);
        VbrEncoder enc(rate, 1, 4, [](encoder_flags &f) { f.quality = 2; });
        enc.prepare(BLOCK_SHORT);
        Spectrum xr = noise_spectrum(3, 0.05, 1e9);
        psy_ratio r = ratio_of(enc.gfc, xr.data(), true, 10);
        band_values xmin = allowed_noise(enc, xr, r);
        xmin.short_sfb[0][0] *= 1e-6;
        relax_top_band(xmin);
        Spectrum xp = xrpow_of(xr);
        Coded out;
        VBR_noise_shaping(&enc.gf, xr.data(), xp.data(), &r, out.ix, 0, 0, 4095, &out.sf, &xmin, 0, 0, 0);
        const granule_info &gi = enc.gfc->side_info.gr[0][0];
        EXPECT_GT(gi.subblock_gain[0], 0);
        EXPECT_EQ(gi.subblock_gain[1], 0);
        check_fields(enc, 0, 0, out.ix, out.sf, 4095);
        EXPECT_LE(check_decoder_view(enc, 0, 0, xr.data(), out.ix, out.sf, nullptr), 2);
    }
}

TEST(VbrNewGranule, ScalefacScaleOnlyWhenTheRangeFallsShort)
{
    // Flat noise at 8 kHz: every band needs about the same step. Bands 3 and
    // 4 are then allowed 60 dB less noise: at scalefac_scale 0 their
    // scalefactors cannot reach the needed amplification. Only noise
    // shaping 2 (-q 1) switches to steps of 4.
    for (int quality : {1, 5}) {
        for (double tight : {1.0, 1e-6}) {
            SCOPED_TRACE("quality " + std::to_string(quality) + " tight " + std::to_string(tight));
            VbrEncoder enc(8000, 1, 4, [&](encoder_flags &f) { f.quality = quality; });
            enc.prepare();
            Spectrum xr = noise_spectrum(21, 0.05, 1e9);
            psy_ratio r = ratio_of(enc.gfc, xr.data(), false, 10);
            band_values xmin = allowed_noise(enc, xr, r);
            xmin.long_sfb[3] *= tight;
            xmin.long_sfb[4] *= tight;
            relax_top_band(xmin);
            Spectrum xp = xrpow_of(xr);
            Coded out;
            VBR_noise_shaping(&enc.gf, xr.data(), xp.data(), &r, out.ix, 0, 0, 4095, &out.sf, &xmin, 0, 0, 0);
            const granule_info &gi = enc.gfc->side_info.gr[0][0];
            EXPECT_EQ(gi.scalefac_scale, quality == 1 && tight < 1 ? 1 : 0);
            // At steps of 2 the range falls short and the granule's step is
            // lowered until the neediest band takes the largest scalefactor.
            if (tight < 1 && quality == 5) {
                EXPECT_EQ(std::max(out.sf.l[3], out.sf.l[4]), 15);
            }
            check_fields(enc, 0, 0, out.ix, out.sf, 4095);
            EXPECT_LE(check_decoder_view(enc, 0, 0, xr.data(), out.ix, out.sf, nullptr), 2);
        }
    }
}

TEST(VbrNewGranule, PreEmphasisOnlyFromTheMpeg1Coding)
{
    // A spectrum whose upper bands are allowed less noise needs rising
    // scalefactors there; the MPEG-1 coding folds them into pre-emphasis,
    // the MPEG-2 coding never does.
    for (int rate : {44100, 22050}) {
        SCOPED_TRACE(rate);
        VbrEncoder enc(rate, 1, 4);
        enc.prepare();
        Spectrum xr = noise_spectrum(31, 0.05, 1e9);
        psy_ratio r = ratio_of(enc.gfc, xr.data(), false, 10);
        band_values xmin = allowed_noise(enc, xr, r);
        for (int b = 11; b < 21; b++) xmin.long_sfb[b] *= std::pow(10.0, -0.4 * pretab[b] - 0.6);
        relax_top_band(xmin);
        Spectrum xp = xrpow_of(xr);
        Coded out;
        enc.gfc->side_info.gr[0][0].preflag = 1;  // left from an earlier granule
        VBR_noise_shaping(&enc.gf, xr.data(), xp.data(), &r, out.ix, 0, 0, 4095, &out.sf, &xmin, 0, 0, 0);
        EXPECT_EQ(enc.gfc->side_info.gr[0][0].preflag, rate == 44100 ? 1 : 0);
        check_fields(enc, 0, 0, out.ix, out.sf, 4095);
        EXPECT_LE(check_decoder_view(enc, 0, 0, xr.data(), out.ix, out.sf, nullptr), 2);
    }
}

TEST(VbrNewGranule, FieldsLeftByEarlierGranulesAreCleared)
{
    // The record of a channel lives on from granule to granule. A start
    // block leaves region1_count 13 (its implicit split); an all-zero
    // normal granule after it sets no region counts of its own, and 13 does
    // not fit its 3-bit field. A short block leaves subblock gains.
    VbrEncoder enc(44100, 1, 4);
    enc.prepare(BLOCK_NORMAL);
    granule_info &gi = enc.gfc->side_info.gr[0][0];
    gi.region0_count = 7;
    gi.region1_count = 13;
    gi.table_select[2] = 24;
    gi.subblock_gain[1] = 5;
    Spectrum xr(576, 0.0);
    Coded out;
    code_granule(enc, xr, out, 125, 4095, 20, 1);
    check_fields(enc, 0, 0, out.ix, out.sf, 4095);
    EXPECT_EQ(gi.big_values, 0);
    EXPECT_EQ(gi.region1_count, 0);
    EXPECT_EQ(gi.table_select[2], 0);
    EXPECT_EQ(gi.subblock_gain[1], 0);
}

TEST(VbrNewGranule, DigitalSilenceIsCodedOnce)
{
    VbrEncoder enc(44100, 1, 4);
    enc.prepare();
    Spectrum xr(576, 0.0);
    Coded out;
    enc.gfc->vbr_new_work = {};
    code_granule(enc, xr, out, 500, 4095, 20, 1);
    EXPECT_EQ(enc.gfc->vbr_new_work.granule_passes, 1);
    EXPECT_EQ(enc.gfc->side_info.gr[0][0].part2_3_length, 0);
    // Not flagged as silence, the same granule is refined down to gain 0.
    enc.gfc->vbr_new_work = {};
    code_granule(enc, xr, out, 500, 4095, 20, 0);
    EXPECT_EQ(enc.gfc->side_info.gr[0][0].global_gain, 0);
    EXPECT_GT(enc.gfc->vbr_new_work.granule_passes, 1);
    EXPECT_LE(enc.gfc->vbr_new_work.granule_passes, 256);
}

TEST(VbrNewGranule, TooLoudForTheLargestGainIsTrimmedFromTheTop)
{
    // Far beyond full scale: even global_gain 255 leaves too many bits (or
    // values past 8206); the gain stops at 255 and values are cleared from
    // the top of the spectrum until the granule fits.
    struct Case {
        double level;
        int max_bits;
        int block_type;
        bool lines_left;  // the lowest lines survive the cut
    } cases[] = {{1e4, 125, BLOCK_NORMAL, true},
                 {1e4, 300, BLOCK_SHORT, true},
                 {1e12, 200, BLOCK_NORMAL, true},  // past 8206 even at 255
                 {1e12, 10, BLOCK_SHORT, false}};  // not even one value fits
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        VbrEncoder enc(48000, 1, 9);
        enc.prepare(c.block_type);
        Spectrum xr = noise_spectrum(41, c.level);
        Coded out;
        CaptureStderr();
        code_granule(enc, xr, out, 125, c.max_bits, 0, 0, 17);
        const std::string err = GetCapturedStderr();
        const granule_info &gi = enc.gfc->side_info.gr[0][0];
        EXPECT_EQ(gi.global_gain, 255);
        const std::string prefix = "17 impossible to encode this frame! bits=";
        ASSERT_EQ(err.compare(0, prefix.size(), prefix), 0) << err;
        EXPECT_GT(std::stoi(err.substr(prefix.size())), c.max_bits);
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "printed once";
        check_fields(enc, 0, 0, out.ix, out.sf, c.max_bits);
        EXPECT_EQ(region_max(out.ix, 0, 4) > 0, c.lines_left);
    }
}

// ------------------------------------------------- whole frames

// A frame spectrum of both granules and channels with its thresholds.
struct FrameInput {
    double xr[2][2][576] = {};
    psy_ratio ratio[2][2] = {};
    double pe[2][2] = {{500, 500}, {500, 500}};
    int l3_enc[2][2][576] = {};
    scalefac_set sf[2][2] = {};
};

void fill_frame(const encoder_state *gfc, FrameInput &in, unsigned seed, double level, double smr_db = 15)
{
    for (int gr = 0; gr < 2; gr++)
        for (int ch = 0; ch < 2; ch++) {
            Spectrum x = noise_spectrum(seed + 2 * gr + ch, level);
            std::copy(x.begin(), x.end(), in.xr[gr][ch]);
            in.ratio[gr][ch] = ratio_of(gfc, in.xr[gr][ch], false, smr_db);
        }
}

// Runs VBR_quantize on a record with long blocks and checks the frame as
// the frame formatter would see it; returns the frame's sum of
// part2_3_length.
int run_frame(ratetest::Encoder &enc, FrameInput &in, int *main_data_begin, const std::string &context)
{
    encoder_state *gfc = enc.gfc;
    for (int gr = 0; gr < 2; gr++)
        for (int ch = 0; ch < 2; ch++) {
            gfc->side_info.gr[gr][ch].block_type = BLOCK_NORMAL;
            gfc->side_info.gr[gr][ch].window_switching_flag = 0;
        }
    const int resv_before = gfc->resv_size;
    VBR_quantize(&enc.gf, in.pe, gfc->ms_energy_ratio, in.xr, in.ratio, in.l3_enc, in.sf, 0);
    int bits_per_frame, mean_bits;
    getframebits(&enc.gf, &bits_per_frame, &mean_bits);
    ratetest::FrameStats st =
        ratetest::check_frame(&enc.gf, bits_per_frame, in.l3_enc, in.sf, resv_before, main_data_begin, context);
    enc.gf.frame_num++;
    return st.total_bits;
}

ratetest::Config vbr_new_config(int rate, int mode, int vbr_quality)
{
    ratetest::Config c;
    c.samplerate = rate;
    c.mode = mode;
    c.channels = mode == MONO ? 1 : 2;
    c.vbr_mode = VBR_NEW;
    c.vbr_quality = vbr_quality;
    return c;
}

TEST(VbrNewGranule, HuffmanFloorLiesBelowEveryCoding)
{
    // The floor lets the gain steps and the passes leave out the
    // best-division search where its result cannot change their decision.
    // It never lies above the bits of the coding count_bits chooses nor of
    // the one the search finds (both recounted from the stream fields), for
    // every block type, table region and size of values, and the search
    // never raises the count.
    struct Case {
        int rate, block_type;
    } cases[] = {{44100, BLOCK_NORMAL}, {44100, BLOCK_START}, {44100, BLOCK_SHORT},
                 {22050, BLOCK_NORMAL}, {8000, BLOCK_STOP}};
    int checked = 0, with_escapes = 0;
    long floor_sum = 0, bits_sum = 0;
    for (const Case &c : cases)
        for (unsigned seed = 1; seed <= 3; seed++)
            for (double level : {1e-3, 0.05, 1.0, 30.0}) {
                SCOPED_TRACE(std::to_string(c.rate) + " block " + std::to_string(c.block_type) + " seed " +
                             std::to_string(seed) + " level " + std::to_string(level));
                VbrEncoder enc(c.rate, 1, 4, [](encoder_flags &f) { f.quality = 2; });
                enc.prepare(c.block_type);
                ASSERT_EQ(enc.gfc->use_best_huffman, 1);
                const Spectrum xp = xrpow_of(noise_spectrum(seed, level, 40.0 * seed));
                granule_info *gi = &enc.gfc->side_info.gr[0][0];
                int ix[576];
                for (int gain = 100; gain <= 255; gain += 3) {
                    gi->global_gain = gain;
                    gi->part2_length = 0;
                    const int bits = count_bits(&enc.gf, ix, xp.data(), gi);
                    if (bits >= 100000) continue;
                    const int floor = huffman_bits_floor(ix);
                    EXPECT_LE(floor, bits) << gain;
                    EXPECT_EQ(ratetest::recount_huffman_bits(enc.gfc, gi, ix), bits) << gain;
                    gi->part2_3_length = bits;
                    best_huffman_divide(enc.gfc, 0, 0, gi, ix);
                    EXPECT_LE(gi->part2_3_length, bits) << gain;
                    EXPECT_LE(floor, gi->part2_3_length) << gain;
                    EXPECT_EQ(ratetest::recount_huffman_bits(enc.gfc, gi, ix), gi->part2_3_length) << gain;
                    checked++;
                    if (*std::max_element(ix, ix + 576) > 15) with_escapes++;
                    floor_sum += floor;
                    bits_sum += gi->part2_3_length;
                }
            }
    EXPECT_GT(checked, 500);
    EXPECT_GT(with_escapes, 50);
    // Not a trivial bound: on average well over half of the true count.
    EXPECT_GT((double)floor_sum / bits_sum, 0.5) << floor_sum << " / " << bits_sum;

    // Where the coding has no choice it is exact: nothing costs nothing, a
    // lone 1 at least its sign bit.
    int ix[576] = {};
    EXPECT_EQ(huffman_bits_floor(ix), 0);
    ix[100] = 1;
    EXPECT_EQ(huffman_bits_floor(ix), 1);
}

// 2^(0.1875 a): the amplification of a band by a quarter steps.
double band_amplification(int a)
{
    return a + 210 <= Q_MAX - 1 ? 1.0 / ipow20[a + 210] : std::pow(2.0, 0.1875 * a);
}

TEST(VbrNewGranule, GainStepsCodeAsWithTheFullCount)
{
    // A granule far over its limit climbs many gain steps, most of them
    // without the best-division search. Counted in full at every step from
    // the same start, it stops at the same gain with the same coding: for
    // limits from 95 % down to 20 % of the start, and for limits at which
    // the step where the climb stops fits only thanks to the search.
    int compared = 0, search_decided = 0;
    for (int rate : {44100, 22050})
        for (int block_type : {BLOCK_NORMAL, BLOCK_START})
            for (unsigned seed : {4u, 5u, 6u}) {
                SCOPED_TRACE(std::to_string(rate) + " block " + std::to_string(block_type) + " seed " +
                             std::to_string(seed));
                VbrEncoder enc(rate, 1, 4, [](encoder_flags &f) { f.quality = 2; });
                enc.prepare(block_type);
                const Spectrum xr = noise_spectrum(seed, 0.3);
                psy_ratio r = ratio_of(enc.gfc, xr.data(), false, 20);
                band_values xmin = allowed_noise(enc, xr, r);
                relax_top_band(xmin);
                const Spectrum xp = xrpow_of(xr);
                granule_info *gi = &enc.gfc->side_info.gr[0][0];

                // The start: the coding of the passes, with no gain step.
                Coded start;
                VBR_noise_shaping(&enc.gf, xr.data(), xp.data(), &r, start.ix, 0, 0, 4095, &start.sf, &xmin, 0, 0, 0);
                ASSERT_LT(gi->part2_3_length, 4095);
                const granule_info g0 = *gi;

                // Its working copy: the 3/4 powers amplified by the
                // scalefactors (with the pre-emphasis the MPEG-1 coding took
                // out of them); band 21 is not amplified.
                const int ifqstep = g0.scalefac_scale ? 4 : 2;
                Spectrum work = xp;
                for (int b = 0; b < 21; b++) {
                    const int sf = start.sf.l[b] + (g0.preflag ? pretab[b] : 0);
                    const double f = band_amplification(ifqstep * sf);
                    for (int i = enc.gfc->scalefac_band.l[b]; i < enc.gfc->scalefac_band.l[b + 1]; i++) work[i] *= f;
                }

                // Limits: fractions of the start, and each full count that
                // is the first to fall below all before it while the count
                // without the search lies above it.
                std::vector<int> limits;
                for (int pct = 95; pct >= 20; pct -= 5) limits.push_back(g0.part2_3_length * pct / 100);
                {
                    *gi = g0;
                    scalefac_set sf = start.sf;
                    int ix[576], lowest = g0.part2_3_length;
                    while (gi->global_gain < 255 && gi->part2_3_length > g0.part2_3_length / 5) {
                        gi->global_gain++;
                        const int full = VBR_quantize_granule(&enc.gf, work.data(), ix, nullptr, &sf, 0, 0);
                        const int plain = count_bits(&enc.gf, ix, work.data(), gi) + gi->part2_length;
                        if (full < lowest && plain > full) limits.push_back(full);
                        lowest = std::min(lowest, full);
                    }
                }

                for (int limit : limits) {
                    SCOPED_TRACE("limit " + std::to_string(limit));
                    // Gain steps counted in full.
                    *gi = g0;
                    scalefac_set sf = start.sf;
                    int ix_ref[576];
                    while (gi->part2_3_length > limit && gi->global_gain < 255) {
                        gi->global_gain++;
                        VBR_quantize_granule(&enc.gf, work.data(), ix_ref, nullptr, &sf, 0, 0);
                    }
                    const granule_info ref = *gi;
                    ASSERT_LE(ref.part2_3_length, limit);
                    int ix_plain[576];
                    if (count_bits(&enc.gf, ix_plain, work.data(), gi) + ref.part2_length > limit) search_decided++;

                    enc.gfc->vbr_new_work = {};
                    Coded out;
                    VBR_noise_shaping(&enc.gf, xr.data(), xp.data(), &r, out.ix, 0, 0, limit, &out.sf, &xmin, 0, 0, 0);
                    EXPECT_EQ(enc.gfc->vbr_new_work.gain_steps, ref.global_gain - g0.global_gain);
                    if (ref.global_gain - g0.global_gain > 10) {
                        EXPECT_GT(enc.gfc->vbr_new_work.searches_skipped, 0);
                    }
                    EXPECT_EQ(gi->global_gain, ref.global_gain);
                    EXPECT_EQ(gi->part2_3_length, ref.part2_3_length);
                    EXPECT_EQ(gi->part2_length, ref.part2_length);
                    EXPECT_EQ(gi->big_values, ref.big_values);
                    EXPECT_EQ(gi->count1_end, ref.count1_end);
                    EXPECT_EQ(gi->count1table_select, ref.count1table_select);
                    EXPECT_EQ(gi->region0_count, ref.region0_count);
                    EXPECT_EQ(gi->region1_count, ref.region1_count);
                    for (int t = 0; t < 3; t++) EXPECT_EQ(gi->table_select[t], ref.table_select[t]) << t;
                    EXPECT_EQ(std::memcmp(out.ix, ix_ref, sizeof(ix_ref)), 0);
                    check_fields(enc, 0, 0, out.ix, out.sf, limit);
                    compared++;
                }
            }
    EXPECT_GT(compared, 12 * 16);
    EXPECT_GT(search_decided, 10);
}

TEST(VbrNewGranule, PassesCodeAsWithEverySearch)
{
    // A granule whose band steps give far fewer bits than its minimum is
    // coded again one step finer pass after pass, most passes without the
    // best-division search. With every pass's search, and with the passes
    // run again with every search whenever one was left out, it ends in
    // the same coding: for minimums from a few passes to dozens, every
    // block type, and both MPEG versions.
    int compared = 0, long_runs = 0;
    for (int rate : {44100, 22050})
        for (int block_type : {BLOCK_NORMAL, BLOCK_START, BLOCK_SHORT})
            for (unsigned seed : {7u, 8u})
                for (int min_bits : {200, 600, 1500, 3000}) {
                    SCOPED_TRACE(std::to_string(rate) + " block " + std::to_string(block_type) + " seed " +
                                 std::to_string(seed) + " min_bits " + std::to_string(min_bits));
                    VbrEncoder enc(rate, 1, 4, [](encoder_flags &f) { f.quality = 2; });
                    enc.prepare(block_type);
                    ASSERT_EQ(enc.gfc->use_best_huffman, 1);
                    const Spectrum xr = noise_spectrum(seed, 0.05, 30.0 * seed);
                    psy_ratio r = ratio_of(enc.gfc, xr.data(), block_type == BLOCK_SHORT, 5);
                    band_values xmin = allowed_noise(enc, xr, r);
                    relax_top_band(xmin);
                    const Spectrum xp = xrpow_of(xr);
                    granule_info *gi = &enc.gfc->side_info.gr[0][0];
                    const granule_info before = *gi;
                    Coded out[3];
                    granule_info coded[3];
                    vbr_new_counters work[3];
                    for (int forced = 0; forced < 3; forced++) {
                        *gi = before;
                        enc.gfc->vbr_new_passes_forced = forced;
                        enc.gfc->vbr_new_work = {};
                        VBR_noise_shaping(&enc.gf, xr.data(), xp.data(), &r, out[forced].ix, 0, min_bits, 4095,
                                          &out[forced].sf, &xmin, 0, 0, 0);
                        coded[forced] = *gi;
                        work[forced] = enc.gfc->vbr_new_work;
                    }
                    enc.gfc->vbr_new_passes_forced = 0;
                    EXPECT_EQ(work[0].granule_passes, work[1].granule_passes);
                    EXPECT_EQ(work[1].searches_skipped, 0);
                    if (work[0].searches_skipped > 0) {
                        EXPECT_EQ(work[2].passes_repeated, work[2].granule_passes);
                    }
                    if (work[1].granule_passes > 10) {
                        long_runs++;
                        EXPECT_GT(work[0].searches_skipped, 0);
                    }
                    for (int forced : {0, 2}) {
                        SCOPED_TRACE("forced " + std::to_string(forced));
                        const granule_info &a = coded[forced], &ref = coded[1];
                        EXPECT_EQ(a.global_gain, ref.global_gain);
                        EXPECT_EQ(a.part2_3_length, ref.part2_3_length);
                        EXPECT_EQ(a.part2_length, ref.part2_length);
                        EXPECT_EQ(a.scalefac_scale, ref.scalefac_scale);
                        EXPECT_EQ(a.big_values, ref.big_values);
                        EXPECT_EQ(a.count1_end, ref.count1_end);
                        EXPECT_EQ(a.count1table_select, ref.count1table_select);
                        EXPECT_EQ(a.region0_count, ref.region0_count);
                        EXPECT_EQ(a.region1_count, ref.region1_count);
                        for (int t = 0; t < 3; t++) EXPECT_EQ(a.table_select[t], ref.table_select[t]) << t;
                        for (int w = 0; w < 3; w++) EXPECT_EQ(a.subblock_gain[w], ref.subblock_gain[w]) << w;
                        EXPECT_EQ(std::memcmp(out[forced].ix, out[1].ix, sizeof out[1].ix), 0);
                        EXPECT_EQ(std::memcmp(&out[forced].sf, &out[1].sf, sizeof out[1].sf), 0);
                    }
                    compared++;
                }
    EXPECT_EQ(compared, 48);
    EXPECT_GT(long_runs, 10);
}

TEST(VbrNewFrame, MaskingOffsetFromQualityAndEntropy)
{
    // One quiet granule (MPEG-2 mono) fits at once: masking_lower is left
    // at the value the granule's allowed noise was computed with.
    const double pe_term[][2] = {{100, 0}, {750, 0}, {1125, 2}, {1500, 4}, {2625, 10}, {9000, 10}};
    for (int q = 0; q < 10; q++)
        for (auto [pe, term] : pe_term) {
            SCOPED_TRACE("V" + std::to_string(q) + " pe " + std::to_string(pe));
            ratetest::Encoder enc(vbr_new_config(16000, MONO, q));
            FrameInput in;
            fill_frame(enc.gfc, in, 5, 1e-3);
            in.pe[0][0] = pe;
            int mdb = 0;
            run_frame(enc, in, &mdb, "masking");
            EXPECT_EQ(enc.gfc->vbr_new_work.frame_iterations, 1);
            EXPECT_NEAR(enc.gfc->masking_lower, std::pow(10.0, (vbr_new_quality_db[q] - term) / 10), 1e-12);
            EXPECT_EQ(enc.gfc->ath_lower_vbr_db, q < 4 ? 4.0 * (4 - q) : 0.0);
        }
    const double table[10] = {-6.06, -4.4, -2.9, -1.57, -0.4, 0.61, 1.45, 2.13, 2.65, 3.0};
    for (int q = 0; q < 10; q++) EXPECT_EQ(vbr_new_quality_db[q], table[q]);
}

TEST(VbrNewFrame, EachRetryRaisesTheOffsetByAnEighthToOneDb)
{
    // Loud noise at a low largest bitrate: the frame is coded several times,
    // each time with a larger masking offset (pe below 750, so the offset is
    // what masking_lower shows above the quality's value). At 64 kbit/s see
    // MinimumsThatCannotFitAreSharedOutAtOnce.
    for (int vmax : {96, 128}) {
        SCOPED_TRACE(vmax);
        ratetest::Config c = vbr_new_config(44100, JOINT_STEREO, 2);
        c.vbr_max = vmax;
        ratetest::Encoder enc(c);
        int mdb = 0;
        for (int frame = 0; frame < 3; frame++) {
            FrameInput in;
            fill_frame(enc.gfc, in, 10 * frame, 0.2, 25);
            run_frame(enc, in, &mdb, "offset");
            const long k = enc.gfc->vbr_new_work.frame_iterations;
            EXPECT_GE(k, 2);
            EXPECT_EQ(enc.gfc->vbr_new_work.scaled_frames, 0);
            const double offset = 10 * std::log10(enc.gfc->masking_lower) - vbr_new_quality_db[2];
            EXPECT_GE(offset, 0.125 * (k - 1) - 1e-9) << k;
            EXPECT_LE(offset, 1.0 * (k - 1) + 1e-9) << k;
            EXPECT_EQ(enc.gfc->bitrate_index, BitrateIndex(vmax, 1, 44100));
        }
    }
}

TEST(VbrNewFrame, MinimumsThatCannotFitAreSharedOutAtOnce)
{
    // Quality 2 asks at least 0.4 of its target per granule and channel,
    // more than a quarter of the largest 64 kbit/s frame: no round of the
    // frame loop could fit until the minimum had shrunk for dozens of rounds.
    // After one round each granule gets its share of the frame, and the
    // frame fits at the largest bitrate or below.
    for (int vmax : {32, 48, 64}) {
        SCOPED_TRACE(vmax);
        ratetest::Config c = vbr_new_config(44100, JOINT_STEREO, 2);
        c.vbr_max = vmax;
        ratetest::Encoder enc(c);
        int mdb = 0;
        for (int frame = 0; frame < 3; frame++) {
            FrameInput in;
            fill_frame(enc.gfc, in, 10 * frame, 0.2, 25);
            run_frame(enc, in, &mdb, "shared out");
            EXPECT_EQ(enc.gfc->vbr_new_work.frame_iterations, 1);
            EXPECT_EQ(enc.gfc->vbr_new_work.scaled_frames, 1);
            EXPECT_LE(enc.gfc->bitrate_index, BitrateIndex(vmax, 1, 44100));
        }
    }
}

TEST(VbrNewFrame, QuantizedValuesCarryTheSignsOfTheMidSideSpectrum)
{
    ratetest::Encoder enc(vbr_new_config(44100, JOINT_STEREO, 4));
    FrameInput in;
    fill_frame(enc.gfc, in, 77, 0.1);
    double before[2][2][576];
    std::memcpy(before, in.xr, sizeof(before));
    enc.gfc->mode_ext = 2;
    int mdb = 0;
    run_frame(enc, in, &mdb, "signs");
    int nonzero = 0;
    for (int gr = 0; gr < 2; gr++) {
        for (int i = 0; i < 576; i++) {
            const double l = before[gr][0][i], r = before[gr][1][i];
            ASSERT_EQ(in.xr[gr][0][i], (l + r) * 0.7071067811865476);
            ASSERT_EQ(in.xr[gr][1][i], (l - r) * 0.7071067811865476);
        }
        for (int ch = 0; ch < 2; ch++)
            for (int i = 0; i < 576; i++) {
                const int q = in.l3_enc[gr][ch][i];
                if (q == 0) continue;
                nonzero++;
                ASSERT_EQ(q < 0, in.xr[gr][ch][i] < 0) << gr << " " << ch << " " << i;
            }
    }
    EXPECT_GT(nonzero, 500);
}

TEST(VbrNewFrame, FrameThatCannotHoldItsGranulesIsScaledToFit)
{
    // 16 kHz stereo at 8 kbit/s: 120 main-data bits a frame, fewer than the
    // 125 each granule and channel is asked for at least. The limits shrink
    // to their floor, then each granule gets its share of the frame.
    ratetest::Config c = vbr_new_config(16000, JOINT_STEREO, 4);
    c.vbr_max = 8;
    ratetest::Encoder enc(c);
    int mdb = 0, scaled = 0;
    for (int frame = 0; frame < 8; frame++) {
        FrameInput in;
        fill_frame(enc.gfc, in, frame, frame % 4 == 3 ? 1e-7 : 0.3);
        const int resv_before = enc.gfc->resv_size;
        CaptureStderr();
        const int total = run_frame(enc, in, &mdb, "scaled frame " + std::to_string(frame));
        GetCapturedStderr();
        EXPECT_LE(total, ratetest::frame_capacity(&enc.gf, 1, resv_before));
        EXPECT_GE(enc.gfc->resv_size, 0);
        EXPECT_LE(enc.gfc->vbr_new_work.frame_iterations, 200);
        scaled += enc.gfc->vbr_new_work.scaled_frames;
    }
    EXPECT_GT(scaled, 0);
}

// ------------------------------------------------- whole encodes

// Structural bounds: the frame loop reaches its floor within about 140
// shrinkings of the limits, each iteration codes at most every granule
// once, and a coding makes at most 256 passes.
void check_work(const ratetest::FrameStats &st, int granules)
{
    EXPECT_LE(st.calls, (long long)granules * 2 * 152);
    EXPECT_LE(st.passes, 256 * st.calls);
}

// The frame's bitrate index is the smallest from the allowed start whose
// frame, with the reservoir, holds the frame's bits.
void check_bitrate_choice(ratetest::Encoder &probe, const ratetest::Config &c,
                          const std::vector<ratetest::FrameStats> &frames, bool silent)
{
    encoder_state *gfc = probe.gfc;
    for (size_t f = 0; f < frames.size(); f++) {
        const ratetest::FrameStats &st = frames[f];
        SCOPED_TRACE(c.describe() + " frame " + std::to_string(f));
        const int min_index = gfc->vbr_min_bitrate_index, max_index = gfc->vbr_max_bitrate_index;
        if (silent) {
            EXPECT_EQ(st.bitrate_index, c.hard_min ? min_index : 1);
        }
        EXPECT_LE(st.bitrate_index, max_index);
        if (st.bitrate_index < max_index) {
            EXPECT_LE(st.demanded, ratetest::frame_capacity(&probe.gf, st.bitrate_index, st.resv_before));
        }
        const int start = (st.bitrate_index < min_index && !c.hard_min) ? 1 : min_index;
        EXPECT_GE(st.bitrate_index, start);
        for (int j = start; j < st.bitrate_index; j++)
            EXPECT_GT(st.demanded, ratetest::frame_capacity(&probe.gf, j, st.resv_before)) << "index " << j;
    }
}

TEST(VbrNewEncode, HostileSignalsStayWithinTheStreamLimits)
{
    using ratetest::Signal;
    const Signal signals[] = {Signal::silence, Signal::square, Signal::noise, Signal::dc, Signal::click};
    for (int rate : {8000, 48000})
        for (int mode : {MONO, JOINT_STEREO})
            for (int q = 0; q < 10; q++)
                for (Signal s : signals) {
                    ratetest::Config c = vbr_new_config(rate, mode, q);
                    c.short_blocks = q % 3 == 1;
                    c.quality = q % 2 ? 1 : 5;
                    const int n = rate * 3 / 10;
                    auto l = ratetest::make_signal(s, rate, n, q), r = ratetest::make_signal(s, rate, n, q + 1);
                    CaptureStderr();
                    auto frames = ratetest::encode(c, l, r);
                    GetCapturedStderr();
                    ASSERT_GT(frames.size(), 3u) << c.describe();
                    ratetest::Encoder probe(c);
                    for (const auto &st : frames) check_work(st, rate > 24000 ? 2 : 1);
                    check_bitrate_choice(probe, c, frames, s == Signal::silence);
                }
}

TEST(VbrNewEncode, WithThePsychoacousticModel)
{
    // The model's own thresholds, entropies, block switching on attacks and
    // mid/side decisions feed the quantizer.
    using ratetest::Signal;
    for (int rate : {44100, 22050, 8000})
        for (int mode : {MONO, JOINT_STEREO})
            for (int q : {0, 4, 9})
                for (Signal s : {Signal::music, Signal::click, Signal::square, Signal::noise}) {
                    ratetest::Config c = vbr_new_config(rate, mode, q);
                    c.real_psy = true;
                    c.quality = q == 4 ? 1 : 5;
                    auto l = ratetest::make_signal(s, rate, rate / 2, q);
                    auto r = ratetest::make_signal(s, rate, rate / 2, 7);
                    CaptureStderr();
                    auto frames = ratetest::encode(c, l, r);
                    EXPECT_EQ(GetCapturedStderr(), "") << c.describe();
                    ASSERT_GT(frames.size(), 3u) << c.describe();
                    ratetest::Encoder probe(c);
                    for (const auto &st : frames) check_work(st, rate > 24000 ? 2 : 1);
                    check_bitrate_choice(probe, c, frames, false);
                }
}

TEST(VbrNewEncode, BitrateIsTheSmallestIndexThatHolds)
{
    using ratetest::Signal;
    struct Case {
        int rate, mode, vmin, vmax, hard, strict, nores;
    } cases[] = {
        {44100, JOINT_STEREO, 0, 0, 0, 0, 0},   {44100, JOINT_STEREO, 96, 0, 0, 0, 0},
        {44100, JOINT_STEREO, 96, 0, 1, 0, 0},  {44100, STEREO, 0, 160, 0, 1, 0},
        {22050, MONO, 0, 64, 0, 0, 0},          {22050, MONO, 32, 0, 1, 0, 1},
        {32000, MONO, 320, 320, 1, 0, 0},       {48000, JOINT_STEREO, 0, 32, 0, 0, 0},
        {11025, JOINT_STEREO, 16, 0, 0, 0, 0},  {16000, JOINT_STEREO, 0, 8, 0, 0, 0},
    };
    for (const Case &k : cases)
        for (Signal s : {Signal::music, Signal::silence, Signal::noise}) {
            ratetest::Config c = vbr_new_config(k.rate, k.mode, 3);
            c.vbr_min = k.vmin;
            c.vbr_max = k.vmax;
            c.hard_min = k.hard;
            c.strict_iso = k.strict;
            c.disable_reservoir = k.nores;
            auto l = ratetest::make_signal(s, k.rate, k.rate / 2, 3);
            auto r = ratetest::make_signal(s, k.rate, k.rate / 2, 4);
            CaptureStderr();
            auto frames = ratetest::encode(c, l, r);
            GetCapturedStderr();
            ASSERT_GT(frames.size(), 3u) << c.describe();
            ratetest::Encoder probe(c);
            check_bitrate_choice(probe, c, frames, s == Signal::silence);
            for (const auto &st : frames) check_work(st, k.rate > 24000 ? 2 : 1);
        }
}

TEST(VbrNewEncode, HigherQualityNumbersSpendFewerBits)
{
    using ratetest::Signal;
    struct Case {
        int rate, mode;
        bool every_step;  // each quality number spends fewer bits than the one before
    } cases[] = {{44100, MONO, true}, {44100, JOINT_STEREO, false}, {22050, MONO, false}, {8000, JOINT_STEREO, false}};
    for (const Case &k : cases)
        for (Signal s : {Signal::music, Signal::noise, Signal::square}) {
            SCOPED_TRACE(std::to_string(k.rate) + " " + ratetest::signal_name(s));
            long bits[10];
            for (int q = 0; q < 10; q++) {
                if (!k.every_step && q != 0 && q != 4 && q != 9) continue;
                ratetest::Config c = vbr_new_config(k.rate, k.mode, q);
                auto l = ratetest::make_signal(s, k.rate, k.rate / 2, 5);
                auto r = ratetest::make_signal(s, k.rate, k.rate / 2, 6);
                auto frames = ratetest::encode(c, l, r);
                bits[q] = 0;
                for (const auto &st : frames) bits[q] += st.total_bits;
            }
            if (k.every_step) {
                for (int q = 1; q < 10; q++) EXPECT_LT(bits[q], bits[q - 1]) << "V" << q;
            }
            EXPECT_GT(bits[0], bits[4]);
            EXPECT_GT(bits[4], bits[9]);
        }
}

// ------------------------------------------------- the program, end to end

// WAV input through the program with --vbr-new: the stream walks without a
// single format issue (field ranges, reservoir, Huffman data against the
// standard's tables), libmad decodes every frame without an error, and a
// tone comes back at its level.
struct EndToEndCase {
    int rate, channels;
    std::vector<std::string> options;
    bool starved;  // the largest frame cannot hold a tone at its level
};

const EndToEndCase end_to_end_cases[] = {
    {44100, 2, {"-V", "0"}, false},
    {44100, 2, {"-V", "4", "-q", "1"}, false},
    {44100, 1, {"-V", "9"}, false},
    {48000, 2, {"-V", "2", "-B", "96"}, false},
    {32000, 1, {"-V", "0", "-b", "320", "-F"}, false},
    {22050, 2, {"-V", "6", "-m", "s"}, false},
    {16000, 2, {"-V", "4", "-B", "8"}, true},
    {11025, 1, {"-V", "3", "-q", "1"}, false},
    {8000, 1, {"-V", "0"}, false},
    {8000, 2, {"-V", "9", "-b", "16", "-F"}, false},
};

class VbrNewEndToEnd : public testing::TestWithParam<int> {};

TEST_P(VbrNewEndToEnd, StreamsWalkCleanAndDecode)
{
    const EndToEndCase &c = end_to_end_cases[GetParam()];
    testutil::TempDir dir;
    const size_t n = (size_t)c.rate * 3 / 5;
    struct Input {
        const char *name;
        signals::Samples mono;
        bool tone;
    } inputs[] = {
        {"tone", signals::tone(c.rate / 8.0, 0.5, c.rate, n), true},
        {"music", signals::music(c.rate, n, 3), false},
        {"square", signals::square(220, 1.0, c.rate, n), false},
        {"noise", signals::white_noise(1.0, n, 9), false},
        {"dc", signals::dc(32767, n), false},
        {"clicks", signals::clicks(n, n / 3, c.rate / 5, 32767, 2), false},
        {"silence", signals::silence(n), false},
    };
    for (const Input &in : inputs) {
        std::string what = std::to_string(c.rate) + " " + std::to_string(c.channels) + "ch " + in.name;
        for (const std::string &o : c.options) what += " " + o;
        SCOPED_TRACE(what);
        signals::Samples pcm = c.channels == 2 ? signals::interleave(in.mono, signals::scale(in.mono, 0.7)) : in.mono;
        const std::string wav = dir.file("in.wav"), mp3 = dir.file("out.mp3");
        ASSERT_TRUE(signals::write_wav(wav, pcm, c.channels, c.rate));
        std::vector<std::string> args = {"--vbr-new", "-S", "--nohist"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(wav);
        args.push_back(mp3);
        testutil::CommandResult r = testutil::run_quob(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        if (!c.starved) {
            EXPECT_EQ(r.err.find("impossible"), std::string::npos) << r.err;
        }

        mp3walk::Result w = mp3walk::walk_file(mp3);
        EXPECT_TRUE(w.ok()) << w.issues_text();
        EXPECT_GE(w.audio_frames, 8u);
        for (const mp3walk::Frame &f : w.frames) {
            if (f.tag_frame) continue;
            EXPECT_TRUE(f.data_decoded) << "frame " << f.index;
            EXPECT_EQ(f.hdr.sample_rate, c.rate);
        }

        maddec::Result d = maddec::decode_file(mp3);
        EXPECT_TRUE(d.errors.empty()) << maddec::format_report(d, false);
        EXPECT_GE(d.decoded_frames, w.audio_frames);
        if (in.tone && !c.starved) {
            // Away from the edges, the tone at its level within 1 dB.
            const signals::Samples left = d.channel(0);
            ASSERT_GT(left.size(), n / 2);
            const double a = signals::dft_amplitude(left.data() + n / 4, n / 2, c.rate / 8.0, c.rate);
            EXPECT_NEAR(20 * std::log10(a / (0.5 * 32767)), 0.0, 1.0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Configurations, VbrNewEndToEnd,
                         testing::Range(0, (int)(sizeof(end_to_end_cases) / sizeof(end_to_end_cases[0]))));

// A frame whose granules do not fit even the largest frame names itself in
// the message of each trimmed granule, also when the frames are analysed
// ahead on a helper while the frame counter counts the frames taken: the
// same lines as on one thread, with numbers of the stream's frames in
// their order.
TEST(VbrNewFrames, TrimmedFrameNamesItselfWithAnyThreadCount)
{
    testutil::TempDir dir;
    const int rate = 16000;
    const size_t n = (size_t)rate * 3 / 5;
    const signals::Samples mono = signals::tone(rate / 8.0, 0.5, rate, n);
    const std::string wav = dir.file("in.wav"), mp3 = dir.file("out.mp3");
    ASSERT_TRUE(signals::write_wav(wav, signals::interleave(mono, signals::scale(mono, 0.7)), 2, rate));
    const auto messages = [&](int threads) {
        testutil::CommandResult r = testutil::run_quob({"--vbr-new", "-S", "--nohist", "-V", "4", "-B", "8", wav, mp3},
                                                       "", {"QUOB_THREADS=" + std::to_string(threads)});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::pair<long, int>> lines;
        for (size_t at = 0; at < r.err.size();) {
            const size_t end = r.err.find('\n', at);
            const std::string line = r.err.substr(at, end - at);
            long frame;
            int bits;
            char tail;
            if (std::sscanf(line.c_str(), "%ld impossible to encode this frame! bits=%d%c", &frame, &bits, &tail) == 2)
                lines.emplace_back(frame, bits);
            at = end == std::string::npos ? r.err.size() : end + 1;
        }
        return lines;
    };
    const auto alone = messages(1);
    ASSERT_FALSE(alone.empty());
    const mp3walk::Result w = mp3walk::walk_file(mp3);
    ASSERT_TRUE(w.ok()) << w.issues_text();
    for (size_t i = 0; i < alone.size(); i++) {
        EXPECT_GE(alone[i].first, i == 0 ? 0 : alone[i - 1].first);
        EXPECT_LT(alone[i].first, (long)w.audio_frames);
    }
    for (int threads : {2, 4, 8}) EXPECT_EQ(messages(threads), alone) << threads << " threads";
}

}  // namespace
