// The noise-shaping outer loop: the comparison rules, the scalefactor
// operations (checked by the amplification they must preserve), and the
// search itself: its stop rules, its result against an independent recount
// of bits and noise, and its limits on hostile granules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "bitcount.h"
#include "outer_loop.h"
#include "quantize_pvt.h"
#include "rate_fixture.h"
#include "util.h"

namespace {

using ratetest::Config;
using ratetest::Encoder;

// An encoder record with the quantizer tables built, for direct calls.
struct Direct {
    // Must stay the first member: members are initialised in the order of their declaration, and
    // the two pointers below are taken from it.
    Encoder enc;
    encoder_flags *gfp;
    encoder_state *gfc;

    explicit Direct(const Config &c = Config()) : enc(c), gfp(&enc.gf), gfc(enc.gf.internal)
    {
        // Has to run before any direct call into the quantizer, which reads the tables built here.
        iteration_init(gfp, &gfc->side_info);
    }

    // A fresh record of the given block type with its band limits.
    granule_info granule(int block_type) const
    {
        // All other fields start at zero, so a test sets only what it is about.
        granule_info gi{};
        gi.block_type = block_type;
        gi.window_switching_flag = block_type != BLOCK_NORMAL;
        // A short granule has no long bands and its short bands start at 0. Every other type has
        // 21 long bands and a short start of 12, which leaves no short band in use.
        gi.long_sfb_limit = block_type == BLOCK_SHORT ? 0 : 21;
        gi.short_sfb_start = block_type == BLOCK_SHORT ? 0 : 12;
        return gi;
    }

    // The gain search takes its starting gain, one for each channel, and its step from the search
    // before. Tests that compare two runs call this before each of them; otherwise different
    // starting points could give different results.
    void reset_search_state()
    {
        gfc->search.prev_global_gain[0] = gfc->search.prev_global_gain[1] = 180;
        gfc->search.gain_search_step = 4;
    }
};

// A granule of noise with a falling spectral envelope, in the MDCT's units
// (full scale 1.0).
std::vector<double> noise_spectrum(unsigned seed, double amp, int from = 0, int to = 576)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<double> xr(576, 0.0);
    for (int i = from; i < to; i++) xr[i] = amp * g(rng) / (1.0 + i / 40.0);
    return xr;
}

// Allowed noise: the band energy per line times ratio (calc_xmin with a
// constant masking ratio), never below the threshold of hearing.
band_values allowed_noise(Direct &d, const std::vector<double> &xr, const granule_info &gi, double ratio)
{
    psy_ratio r{};
    // Covers the 21 long and 12 short bands that have scalefactors; any further entries stay zero
    // from the initialisation.
    for (int sfb = 0; sfb < 21; sfb++) {
        r.energy.long_sfb[sfb] = 1.0;
        r.threshold.long_sfb[sfb] = ratio;
    }
    for (int sfb = 0; sfb < 12; sfb++)
        for (int w = 0; w < 3; w++) {
            r.energy.short_sfb[sfb][w] = 1.0;
            r.threshold.short_sfb[sfb][w] = ratio;
        }
    band_values xmin;
    calc_xmin(d.gfp, xr.data(), &r, &gi, &xmin);
    return xmin;
}

struct Result {
    granule_info gi;
    int ix[576];
    scalefac_set sf;
    // Filled by outer_loop in this order: distorted-band count, largest ratio, over-noise, total
    // noise. The helper nr takes them in a different order.
    double noise[4];
    int passes;
};

// Runs one complete search. gi is passed by value, so the caller can use the same starting record
// for several searches.
Result search(Direct &d, const std::vector<double> &xr, granule_info gi, int target, const band_values &xmin,
              int ch = 0)
{
    // Zeroed, so that anything the search leaves untouched is equal in two results that are later
    // compared byte by byte.
    Result r{};
    double xrpow[576];
    r.gi = gi;
    // Must come before outer_loop: it resets the record and fills xrpow, which the search works
    // on. A return of 1 means there is something to encode, so this helper does not accept an
    // all-zero spectrum.
    EXPECT_EQ(init_outer_loop(d.gfp, xr.data(), xrpow, &r.gi), 1);
    // The pass counter keeps running over the life of the encoder, so only the difference belongs
    // to this search.
    const long long before = d.gfp->internal->search.work.passes;
    outer_loop(d.gfp, xr.data(), target, r.noise, &xmin, r.ix, &r.sf, &r.gi, ch, xrpow);
    r.passes = (int)(d.gfp->internal->search.work.passes - before);
    return r;
}

// What the result claims must be what it is: bits recounted from the
// record's own coding decisions, noise remeasured from the values.
void expect_consistent(Direct &d, const std::vector<double> &xr, const Result &r, int target,
                       const band_values &xmin)
{
    // The tighter of the two limits applies: the caller's target, or 4095, the most the length
    // field can hold.
    EXPECT_LE(r.gi.part2_3_length, target);
    EXPECT_LE(r.gi.part2_3_length, 4095);
    EXPECT_GE(r.gi.global_gain, 0);
    EXPECT_LE(r.gi.global_gain, 255);
    // Fatal, so that the recount does not run on values beyond the limit. In a helper it returns
    // only from the helper; the calling test goes on.
    for (int i = 0; i < 576; i++) ASSERT_LE(r.ix[i], 8206);
    frame_side_info side{};
    side.gr[0][0] = r.gi;
    // The recount takes a pointer to modifiable scalefactors. Working on a copy keeps r.sf as the
    // search left it for calc_noise below.
    scalefac_set sf = r.sf;
    const int sfbits = ratetest::recount_scalefactor_bits(d.gfc, &side, 0, 0, &sf);
    const int huff = ratetest::recount_huffman_bits(d.gfc, &r.gi, r.ix);
    EXPECT_EQ(sfbits, r.gi.part2_length);
    // part2_3_length covers both the scalefactor bits and the Huffman bits, so the two independent
    // counts must add up to it exactly.
    EXPECT_EQ(huff + sfbits, r.gi.part2_3_length);
    // The noise figures are compared only when shaping is on.
    if (d.gfc->noise_shaping == 0) return;
    double distort[4][22] = {};
    noise_result n{};
    calc_noise(d.gfp, xr.data(), r.ix, &r.gi, distort, &xmin, &r.sf, &n);
    // Exact equality is intended: calc_noise gives the same numbers for the same input, so a
    // difference means that the reported noise belongs to other values or scalefactors than those
    // returned.
    EXPECT_EQ(n.over_count, r.noise[0]);
    EXPECT_EQ(n.max_noise, r.noise[1]);
    EXPECT_EQ(n.over_noise, r.noise[2]);
    EXPECT_EQ(n.tot_noise, r.noise[3]);
}

// Builds a result from count, over-noise, total noise and largest ratio, in that order. The band
// count is the same in all of them, so it cannot decide a comparison.
noise_result nr(int oc, double ov, double tot, double mx)
{
    noise_result n{};
    n.over_count = oc;
    n.band_count = 21;
    n.over_noise = ov;
    n.tot_noise = tot;
    n.max_noise = mx;
    return n;
}

TEST(OuterLoop, QuantCompareRules)
{
    struct Case {
        int mode;
        noise_result best, calc;
        int better;
    };
    const noise_result base = nr(3, 4.0, -10.0, 1.5);
    // Each calc differs from its best so that just one rule decides, often with the other figures
    // pointing the opposite way. The limits are strict: in mode 3, with a best ratio of 1.5, a
    // ratio of 3.4 passes and 3.5, exactly 2 more, does not.
    const std::vector<Case> cases = {
        // Mode 0: distorted-band count, then over-noise, then total noise.
        {0, base, nr(2, 9.0, 5.0, 9.0), 1},
        {0, base, nr(3, 3.9, 5.0, 9.0), 1},
        {0, base, nr(3, 4.0, -10.5, 9.0), 1},
        {0, base, nr(4, 0.0, -40.0, -20.0), 0},
        {0, base, nr(3, 4.0, -9.0, -20.0), 0},
        // Mode 1: largest noise ratio only.
        {1, base, nr(9, 20.0, 10.0, 1.4), 1},
        {1, base, nr(0, 0.0, -40.0, 1.6), 0},
        // Mode 2: total noise only.
        {2, base, nr(9, 20.0, -10.1, 9.0), 1},
        {2, base, nr(0, 0.0, -9.9, -20.0), 0},
        // Mode 3: total noise, with the largest ratio at most 2 dB worse.
        {3, base, nr(9, 20.0, -11.0, 3.4), 1},
        {3, base, nr(9, 20.0, -11.0, 3.5), 0},
        {3, base, nr(0, 0.0, -9.0, -5.0), 0},
        // Mode 4, one case per clause (and one that meets none).
        {4, nr(3, 4.0, -10.0, 2.5), nr(9, 20.0, 30.0, 0.0), 1},
        {4, nr(3, 4.0, -10.0, -1.0), nr(9, 20.0, -10.5, -0.5), 1},
        {4, nr(3, 4.0, -10.0, -1.0), nr(9, 20.0, -9.5, -0.5), 0},
        {4, nr(3, 4.0, -10.0, 1.0), nr(9, 20.0, -6.5, -0.5), 1},
        {4, nr(3, 4.0, -10.0, 1.0), nr(9, 20.0, -5.5, -0.5), 0},
        {4, nr(3, 4.0, -10.0, 1.0), nr(9, 1.0, -13.5, 1.9), 1},
        {4, nr(3, 4.0, -10.0, -0.7), nr(9, 1.0, -13.5, 0.7), 1},
        {4, nr(3, 4.0, -10.0, -0.7), nr(9, 1.0, -11.5, 0.9), 0},
        {4, nr(3, 4.0, -10.0, -2.0), nr(0, 0.0, -40.0, 0.1), 0},
        // Mode 5: over-noise, then total noise.
        {5, base, nr(9, 3.9, 10.0, 9.0), 1},
        {5, base, nr(0, 4.0, -10.1, 9.0), 1},
        {5, base, nr(0, 4.0, -10.0, -9.0), 0},
        // Mode 6: over-noise, then largest ratio, then total noise (ties
        // included).
        {6, base, nr(9, 3.9, 10.0, 9.0), 1},
        {6, base, nr(9, 4.0, 10.0, 1.4), 1},
        {6, base, nr(9, 4.0, -10.0, 1.5), 1},
        {6, base, nr(9, 4.0, -9.9, 1.5), 0},
        {6, base, nr(0, 4.1, -40.0, -20.0), 0},
        // Mode 7: fewer distorted bands or less over-noise.
        {7, base, nr(2, 20.0, 30.0, 9.0), 1},
        {7, base, nr(9, 3.9, 30.0, 9.0), 1},
        {7, base, nr(3, 4.0, -40.0, -20.0), 0},
    };
    // Prints both results on failure, since the index alone would not show which clause was meant.
    for (const Case &c : cases)
        EXPECT_EQ(quant_compare(c.mode, &c.best, &c.calc), c.better)
            << "mode " << c.mode << " best {" << c.best.over_count << ", " << c.best.over_noise << ", "
            << c.best.tot_noise << ", " << c.best.max_noise << "} calc {" << c.calc.over_count << ", "
            << c.calc.over_noise << ", " << c.calc.tot_noise << ", " << c.calc.max_noise << "}";

    // Equal results: only mode 6 prefers the later one; unknown modes act as 0.
    for (int mode = 0; mode < 8; mode++) EXPECT_EQ(quant_compare(mode, &base, &base), mode == 6) << mode;
    for (const Case &c : cases) {
        if (c.mode != 0) continue;
        EXPECT_EQ(quant_compare(8, &c.best, &c.calc), c.better);
        EXPECT_EQ(quant_compare(-1, &c.best, &c.calc), c.better);
    }
}

TEST(OuterLoop, InitResetsTheRecordAndFillsXrpow)
{
    Direct d;
    granule_info gi;
    // Fills the record with a pattern that is not zero, so a field the function forgets to reset
    // shows up. The fields set next describe the block and must come through unchanged.
    std::memset(&gi, 0x5a, sizeof gi);
    gi.block_type = BLOCK_SHORT;
    gi.window_switching_flag = 1;
    gi.mixed_block_flag = 0;
    gi.long_sfb_limit = 0;
    gi.short_sfb_start = 0;
    std::vector<double> xr = noise_spectrum(1, 0.3);
    // A negative line shows that xrpow is built from the magnitude: 0.25 to the power 0.75 is
    // about 0.354.
    xr[5] = -0.25;
    double xrpow[576];
    EXPECT_EQ(init_outer_loop(d.gfp, xr.data(), xrpow, &gi), 1);
    EXPECT_EQ(gi.global_gain, 210);
    for (int v : {gi.part2_3_length, gi.big_values, gi.count1_end, gi.scalefac_compress, gi.region0_count,
                  gi.region1_count, gi.preflag, gi.scalefac_scale, gi.count1table_select, gi.part2_length,
                  gi.count1_bits})
        EXPECT_EQ(v, 0);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(gi.table_select[i], 0);
        EXPECT_EQ(gi.subblock_gain[i], 0);
    }
    for (int i = 0; i < 4; i++) EXPECT_EQ(gi.partition_slen[i], 0);
    EXPECT_EQ(gi.sfb_partition_table, nr_of_sfb_block[0][0]);
    EXPECT_EQ(gi.block_type, BLOCK_SHORT);
    EXPECT_EQ(gi.window_switching_flag, 1);
    EXPECT_EQ(gi.long_sfb_limit, 0);
    EXPECT_EQ(gi.short_sfb_start, 0);
    for (int i = 0; i < 576; i++) ASSERT_NEAR(xrpow[i], std::pow(std::fabs(xr[i]), 0.75), 1e-15) << i;

    // Energy means some line above 1e-20 in magnitude.
    for (double v : {1e-20, -1e-20, 0.0}) {
        std::vector<double> quiet(576, v);
        EXPECT_EQ(init_outer_loop(d.gfp, quiet.data(), xrpow, &gi), 0) << v;
    }
    for (double v : {2e-20, -2e-20}) {
        std::vector<double> quiet(576, 0.0);
        quiet[300] = v;
        EXPECT_EQ(init_outer_loop(d.gfp, quiet.data(), xrpow, &gi), 1) << v;
    }
}

TEST(OuterLoop, AmplifiesTheDistortedBandsOrThoseNearTheWorst)
{
    Direct d;
    const sfband_bounds &b = d.gfc->scalefac_band;
    // Bands are written as one number: row 0 is the long blocks, rows 1 to 3 are the three short
    // windows. 211 therefore means the second window, band 11.
    struct Case {
        int block_type;
        int scalefac_scale;
        std::vector<std::pair<int, double>> distort;  // (row * 100 + band, ratio)
        std::vector<int> amplified;                   // row * 100 + band
    };
    // With nothing above 1.0 the limit is 95 % of the worst band. For a worst of 0.8 that is 0.76,
    // so 0.761 is amplified and 0.76 is not; for 0.5 it is 0.475, which takes 0.49 and leaves
    // 0.47.
    const std::vector<Case> cases = {
        // Some band above 1.0: exactly those above 1.0; band 21 never.
        {BLOCK_NORMAL, 0, {{1, 2.0}, {2, 1.5}, {3, 0.99}, {20, 1.01}, {21, 50.0}}, {1, 2, 20}},
        {BLOCK_NORMAL, 1, {{0, 3.0}, {7, 1.0}, {8, 1.0001}}, {0, 8}},
        // None above 1.0: the bands within 5 % of the worst.
        {BLOCK_NORMAL, 0, {{4, 0.8}, {5, 0.761}, {6, 0.76}, {9, 0.5}}, {4, 5}},
        // Short blocks: each window by itself; band 12 never.
        {BLOCK_SHORT, 0, {{100, 1.2}, {211, 4.0}, {305, 0.9}, {312, 9.0}}, {100, 211}},
        {BLOCK_SHORT, 1, {{103, 0.5}, {203, 0.49}, {303, 0.47}}, {103, 203}},
    };
    for (const Case &c : cases) {
        granule_info gi = d.granule(c.block_type);
        gi.scalefac_scale = c.scalefac_scale;
        double distort[4][22] = {};
        for (auto [key, v] : c.distort) distort[key / 100][key % 100] = v;
        scalefac_set sf{};
        // Starting values other than zero show that the function adds one instead of storing one,
        // and that the set for the other block type is left alone.
        sf.l[20] = 3;
        sf.s[4][1] = 2;
        const scalefac_set sf0 = sf;
        double xrpow[576];
        // Every line has its own value, so a factor applied to the wrong line cannot go unnoticed.
        for (int i = 0; i < 576; i++) xrpow[i] = 1.0 + i;
        double xrpow0[576];
        std::memcpy(xrpow0, xrpow, sizeof xrpow);
        amp_scalefac_bands(d.gfp, xrpow, &gi, &sf, distort);

        // A fine step is a factor of 2^0.5 in amplitude. xrpow holds the amplitude to the power
        // 0.75, so there it becomes 2^0.375; the coarse step is twice that in the exponent.
        const double factor = c.scalefac_scale ? std::pow(2.0, 0.75) : std::pow(2.0, 0.375);
        auto is_amplified = [&](int key) {
            for (int k : c.amplified)
                if (k == key) return true;
            return false;
        };
        if (c.block_type == BLOCK_SHORT) {
            // The loop runs one band past the twelve that have scalefactors, to check that the
            // last one is not touched.
            for (int sfb = 0; sfb < 13; sfb++)
                for (int w = 0; w < 3; w++) {
                    const bool amp = is_amplified((1 + w) * 100 + sfb);
                    EXPECT_EQ(sf.s[sfb][w], sf0.s[sfb][w] + (amp ? 1 : 0)) << sfb << " " << w;
                    const int width = b.s[sfb + 1] - b.s[sfb];
                    for (int l = 3 * b.s[sfb] + w * width; l < 3 * b.s[sfb] + (w + 1) * width; l++)
                        ASSERT_DOUBLE_EQ(xrpow[l], xrpow0[l] * (amp ? factor : 1.0)) << sfb << " " << w;
                }
            for (int sfb = 0; sfb < 22; sfb++) EXPECT_EQ(sf.l[sfb], sf0.l[sfb]);
        } else {
            for (int sfb = 0; sfb < 22; sfb++) {
                const bool amp = is_amplified(sfb);
                EXPECT_EQ(sf.l[sfb], sf0.l[sfb] + (amp ? 1 : 0)) << sfb;
                for (int l = b.l[sfb]; l < b.l[sfb + 1]; l++)
                    ASSERT_DOUBLE_EQ(xrpow[l], xrpow0[l] * (amp ? factor : 1.0)) << sfb;
            }
        }
    }
}

// xrpow amplification of a long band in units of 2^0.375 (one fine step).
int fine_steps_long(const granule_info &gi, const scalefac_set &sf, int sfb)
{
    // The pre-emphasis counts as part of the value before the scale doubles it: a value of 3 with
    // a pretab entry of 2 gives 5 fine steps, or 10 at the coarse scale.
    int s = sf.l[sfb] + (gi.preflag ? pretab[sfb] : 0);
    return s << gi.scalefac_scale;
}

int fine_steps_short(const granule_info &gi, const scalefac_set &sf, int sfb, int w)
{
    // One step of subblock gain is worth four fine steps. Lowering a coarse value from 9 to 7
    // while raising the gain from 0 to 1 therefore changes nothing: 18 before, 14 + 4 after.
    return (sf.s[sfb][w] << gi.scalefac_scale) + 4 * gi.subblock_gain[w];
}

TEST(OuterLoop, CoarserScalefactorStepKeepsEveryAmplification)
{
    Direct d;
    const sfband_bounds &b = d.gfc->scalefac_band;
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> v(0, 9);
    for (int block_type : {BLOCK_NORMAL, BLOCK_SHORT}) {
        for (int preflag : {0, 1}) {
            // The combination is skipped because pre-emphasis applies to long blocks only.
            if (block_type == BLOCK_SHORT && preflag) continue;
            granule_info gi = d.granule(block_type);
            gi.preflag = preflag;
            scalefac_set sf{};
            for (int sfb = 0; sfb < 21; sfb++) sf.l[sfb] = v(rng);
            for (int sfb = 0; sfb < 12; sfb++)
                for (int w = 0; w < 3; w++) sf.s[sfb][w] = v(rng);
            const granule_info gi0 = gi;
            const scalefac_set sf0 = sf;
            double xrpow[576], xrpow0[576];
            for (int i = 0; i < 576; i++) xrpow[i] = xrpow0[i] = 0.5 + i;
            inc_scalefac_scale(d.gfp, &sf, &gi, xrpow);
            EXPECT_EQ(gi.scalefac_scale, 1);
            // Pre-emphasis is folded into the values and switched off. If the flag stayed on, the
            // upper bands would be amplified twice.
            EXPECT_EQ(gi.preflag, 0);

            // Each band ends up amplified as before, or one fine step more
            // (an odd amplification), and its lines carry exactly the
            // difference.
            const double fine = std::pow(2.0, 0.375);
            if (block_type == BLOCK_NORMAL) {
                for (int sfb = 0; sfb < 21; sfb++) {
                    const int diff = fine_steps_long(gi, sf, sfb) - fine_steps_long(gi0, sf0, sfb);
                    EXPECT_TRUE(diff == 0 || diff == 1) << sfb;
                    // Halving rounds up, so only odd amplifications change: 7 becomes 4 coarse
                    // steps, worth 8, while 6 becomes 3 and stays 6.
                    EXPECT_EQ(diff, fine_steps_long(gi0, sf0, sfb) & 1) << sfb;
                    for (int l = b.l[sfb]; l < b.l[sfb + 1]; l++)
                        ASSERT_DOUBLE_EQ(xrpow[l], xrpow0[l] * std::pow(fine, diff)) << sfb;
                }
                // With pre-emphasis, bands 11 to 20 keep it inside the values.
                if (preflag) {
                    EXPECT_EQ(sf.l[15], (sf0.l[15] + pretab[15] + 1) / 2);
                }
            } else {
                // Follows the storage order, band by band and window by window within each band,
                // and must advance by the width for every window.
                int j = 0;
                for (int sfb = 0; sfb < 12; sfb++) {
                    const int width = b.s[sfb + 1] - b.s[sfb];
                    for (int w = 0; w < 3; w++, j += width) {
                        const int diff = fine_steps_short(gi, sf, sfb, w) - fine_steps_short(gi0, sf0, sfb, w);
                        EXPECT_EQ(diff, sf0.s[sfb][w] & 1);
                        for (int l = j; l < j + width; l++)
                            ASSERT_DOUBLE_EQ(xrpow[l], xrpow0[l] * std::pow(fine, diff));
                    }
                }
            }
        }
    }
}

TEST(OuterLoop, SubblockGainStepKeepsEveryAmplification)
{
    Direct d;
    const sfband_bounds &b = d.gfc->scalefac_band;
    granule_info gi = d.granule(BLOCK_SHORT);
    gi.scalefac_scale = 1;
    gi.subblock_gain[0] = 0;  // has a scalefactor above 7: one step
    gi.subblock_gain[1] = 7;  // already at the top: unchanged
    gi.subblock_gain[2] = 2;  // nothing above 7: unchanged
    scalefac_set sf{};
    for (int sfb = 0; sfb < 12; sfb++) {
        // In the first window only band 6 holds a value above 7, which is enough to trigger the
        // step. Zeros, ones and threes cover values that can and cannot give up 2.
        sf.s[sfb][0] = sfb % 4 == 0 ? 0 : sfb % 4 == 1 ? 1 : sfb == 6 ? 9 : 3;
        sf.s[sfb][1] = 8 + sfb % 3;
        // Reaches exactly 7, which does not yet count as above the limit.
        sf.s[sfb][2] = sfb % 8;
    }
    const granule_info gi0 = gi;
    const scalefac_set sf0 = sf;
    double xrpow[576], xrpow0[576];
    for (int i = 0; i < 576; i++) xrpow[i] = xrpow0[i] = 1.0 + 0.01 * i;
    inc_subblock_gain(d.gfp, &sf, &gi, xrpow);

    EXPECT_EQ(gi.subblock_gain[0], 1);
    EXPECT_EQ(gi.subblock_gain[1], 7);
    EXPECT_EQ(gi.subblock_gain[2], 2);
    const double coarse = std::pow(2.0, 0.75);  // one step at scalefac_scale 1
    int j = 0;
    for (int sfb = 0; sfb < 13; sfb++) {
        const int width = b.s[sfb + 1] - b.s[sfb];
        for (int w = 0; w < 3; w++, j += width) {
            // In quarter-steps of 2^0.375: the band's total must not change,
            // except where a scalefactor below 2 could not give way.
            const int before = sfb < 12 ? fine_steps_short(gi0, sf0, sfb, w) : 4 * gi0.subblock_gain[w];
            const int after = sfb < 12 ? fine_steps_short(gi, sf, sfb, w) : 4 * gi.subblock_gain[w];
            // The difference is in fine steps, two to a coarse one. A value of 3 goes from 6 to 2
            // + 4, a factor of 1. A value of 1 goes from 2 to 4, one coarse step, and a value of 0
            // goes from 0 to 4, two coarse steps, so the lines must rise by that much.
            const double expect_factor = std::pow(coarse, (after - before) / 2.0);
            EXPECT_GE(sfb < 12 ? sf.s[sfb][w] : 0, 0);
            if (w == 0 && sfb < 12) {
                if (sf0.s[sfb][w] > 1)
                    EXPECT_EQ(sf.s[sfb][w], sf0.s[sfb][w] - 2);
                else
                    EXPECT_EQ(sf.s[sfb][w], 0);
            }
            if (w != 0) {
                EXPECT_EQ(after, before);
            }
            // The tolerance is relative to the value, because the function may reach the factor by
            // several rounded multiplications.
            for (int l = j; l < j + width; l++)
                ASSERT_NEAR(xrpow[l], xrpow0[l] * expect_factor, 1e-12 * xrpow[l]) << sfb << " " << w;
        }
    }
}

TEST(OuterLoop, WithoutNoiseShapingOnePassOfTheGainSearch)
{
    // The comparison mode must make no difference here, since a single pass leaves nothing to
    // compare.
    for (int x = 0; x < 8; x++) {
        Direct d;
        d.gfc->noise_shaping = 0;
        d.gfp->experimental_x = x;
        for (int target : {60, 700, 3000}) {
            const std::vector<double> xr = noise_spectrum(7 + target, 0.2);
            const granule_info gi = d.granule(BLOCK_NORMAL);
            const band_values xmin = allowed_noise(d, xr, gi, 0.01);

            // The gain search alone, from the same starting point.
            d.reset_search_state();
            granule_info ref = gi;
            double xrpow[576];
            int ix[576];
            init_outer_loop(d.gfp, xr.data(), xrpow, &ref);
            // Begins at gain 180, the same as reset_search_state sets, so both runs start from the
            // same point.
            int bits = bin_search_StepSize2(d.gfp, target, 180, ix, xrpow, &ref);
            // The binary search can end just above the target. The inner loop then raises the
            // gain, which coarsens the quantization, until the bits fit.
            if (bits > target) {
                ref.global_gain++;
                inner_loop(d.gfp, xrpow, ix, target, &ref);
            }

            // Reset again after the reference run, so that the full search does not begin from
            // what that run left behind.
            d.reset_search_state();
            const Result r = search(d, xr, gi, target, xmin);
            EXPECT_EQ(r.passes, 1) << "X " << x << " target " << target;
            EXPECT_EQ(r.gi.global_gain, ref.global_gain);
            // The quantized values have to agree in every line, not only in gain and length.
            EXPECT_EQ(std::memcmp(r.ix, ix, sizeof ix), 0);
            expect_consistent(d, xr, r, target, xmin);
        }
    }
}

TEST(OuterLoop, UndistortedFirstPassStopsAtOnceOrByPassEight)
{
    for (int x = 0; x < 8; x++) {
        Direct d;
        d.gfc->noise_shaping = 1;
        d.gfp->experimental_x = x;
        const std::vector<double> xr = noise_spectrum(21, 0.1);
        const granule_info gi = d.granule(BLOCK_NORMAL);
        // The allowance is ten times the band energy, so the first pass already has no distorted
        // band.
        const band_values xmin = allowed_noise(d, xr, gi, 10.0);  // nothing audible
        d.reset_search_state();
        const Result r = search(d, xr, gi, 2500, xmin);
        EXPECT_EQ(r.noise[0], 0);
        // Mode 0 ends as soon as no band is distorted. The other modes may go on for a better
        // result, but only for a limited number of passes.
        if (x == 0)
            EXPECT_EQ(r.passes, 1);
        else
            EXPECT_LE(r.passes, 8) << x;
        expect_consistent(d, xr, r, 2500, xmin);
    }
}

TEST(OuterLoop, OldVbrStopsWhenTheLastBandIsDistorted)
{
    for (int vbr_mode : {VBR_OFF, VBR_OLD}) {
        Config c;
        c.vbr_mode = vbr_mode;
        Direct d(c);
        d.gfc->noise_shaping = 1;
        const std::vector<double> xr = noise_spectrum(5, 0.3);
        const granule_info gi = d.granule(BLOCK_NORMAL);
        // Bands 3 to 6 distorted (so the search goes on), and the last band.
        band_values xmin = allowed_noise(d, xr, gi, 0.1);
        for (int sfb = 3; sfb <= 6; sfb++) xmin.long_sfb[sfb] *= 1e-4;
        // No quantization meets such a small allowance, so band 21 counts as distorted. It has no
        // scalefactor, so amplification cannot help it, and the old VBR search gives up after one
        // pass. Without VBR the search goes on for the sake of bands 3 to 6.
        xmin.long_sfb[21] = 1e-30;
        d.reset_search_state();
        const Result r = search(d, xr, gi, 1500, xmin);
        if (vbr_mode == VBR_OLD)
            EXPECT_EQ(r.passes, 1);
        else
            EXPECT_GT(r.passes, 1);
        expect_consistent(d, xr, r, 1500, xmin);
    }
}

// A search's result depends on its own granule only.
TEST(OuterLoop, NoStateFromTheGranuleBefore)
{
    for (int vbr_mode : {VBR_OFF, VBR_OLD}) {
        Config c;
        c.vbr_mode = vbr_mode;
        Direct d(c);
        d.gfc->noise_shaping = 2;
        d.gfp->experimental_x = 3;
        const std::vector<double> a = noise_spectrum(1, 0.5), bx = noise_spectrum(2, 0.01, 0, 200);
        const granule_info gi = d.granule(BLOCK_NORMAL);
        const band_values xa = allowed_noise(d, a, gi, 1e-5), xb = allowed_noise(d, bx, gi, 0.05);
        d.reset_search_state();
        const Result alone = search(d, bx, gi, 800, xb);
        d.reset_search_state();
        // The result is dropped on purpose; this run only serves to leave as much state behind as
        // it can.
        search(d, a, gi, 4000, xa);
        d.reset_search_state();
        const Result after = search(d, bx, gi, 800, xb);
        // Record, values, scalefactors and pass count are all compared, so even a detour that ends
        // in the same result is noticed.
        EXPECT_EQ(std::memcmp(&alone.gi, &after.gi, sizeof alone.gi), 0);
        EXPECT_EQ(std::memcmp(alone.ix, after.ix, sizeof alone.ix), 0);
        EXPECT_EQ(std::memcmp(&alone.sf, &after.sf, sizeof alone.sf), 0);
        EXPECT_EQ(alone.passes, after.passes);
    }
}

// Every combination of block type, noise shaping, comparison mode and a
// range of targets from nothing to the field's limit, on loud, quiet and
// oddly shaped granules at MPEG-1 and MPEG-2.5 rates: the search ends, and
// its result is what it claims to be.
TEST(OuterLoop, ResultsAreConsistentOnHostileGranules)
{
    // The second rate uses other band limits and a low bitrate, which takes the search through
    // different tables.
    for (int rate : {44100, 8000}) {
        Config c;
        c.samplerate = rate;
        c.bitrate = rate == 8000 ? 8 : 320;
        Direct d(c);
        struct Granule {
            const char *name;
            std::vector<double> xr;
        };
        std::vector<Granule> granules = {
            {"loud noise", noise_spectrum(1, 1.0)},
            {"quiet noise", noise_spectrum(2, 1e-6)},
            {"top band only", noise_spectrum(3, 0.05, 480, 576)},
            {"one line", std::vector<double>(576, 0.0)},
            {"flat full scale", std::vector<double>(576, 0.7)},
        };
        // The index refers to "one line" in the list above and must be changed if the order of the
        // list changes.
        granules[3].xr[3] = -0.9;
        for (const Granule &g : granules) {
            for (int block_type : {BLOCK_NORMAL, BLOCK_START, BLOCK_SHORT}) {
                for (int shaping : {1, 2}) {
                    for (int x = 0; x < 8; x++) {
                        // A target of 0 leaves no room for any bits, yet the search must still end
                        // with a valid record. With all the loops around it this makes 1920
                        // searches.
                        for (int target : {0, 9, 250, 4095}) {
                            d.gfc->noise_shaping = shaping;
                            d.gfp->experimental_x = x;
                            // Coupled to the mode rather than looped over, so subblock gain is
                            // tried with the odd modes only.
                            d.gfp->experimental_z = x % 2;
                            const granule_info gi = d.granule(block_type);
                            // Modes 0, 3 and 6 get the milder allowance, the others the strict one
                            // that keeps the search going for longer.
                            const band_values xmin = allowed_noise(d, g.xr, gi, x % 3 ? 1e-4 : 0.05);
                            // The search state is deliberately not reset, so each search starts
                            // from the gain the one before it left for that channel. The checks
                            // must hold from such starting points too.
                            const Result r = search(d, g.xr, gi, target, xmin, x % 2);
                            SCOPED_TRACE(std::string(g.name) + " rate " + std::to_string(rate) + " block " +
                                         std::to_string(block_type) + " shaping " + std::to_string(shaping) +
                                         " X " + std::to_string(x) + " target " + std::to_string(target));
                            // A bound on the work, so a search that only creeps forward is caught
                            // as well.
                            EXPECT_LE(r.passes, 1000);
                            expect_consistent(d, g.xr, r, target, xmin);
                            // 7 is the largest value the subblock gain can take, also when the
                            // search would like more.
                            for (int w = 0; w < 3; w++) EXPECT_LE(r.gi.subblock_gain[w], 7);
                            if (!d.gfp->experimental_z) {
                                for (int w = 0; w < 3; w++) EXPECT_EQ(r.gi.subblock_gain[w], 0);
                            }
                        }
                    }
                }
            }
        }
    }
}

// A short granule whose upper bands in one window need much more
// amplification than the scalefactor fields hold: with -Z that window takes
// subblock gain.
TEST(OuterLoop, SubblockGainMakesRoomForShortBlocks)
{
    // The same granule is searched with and without the option, so the option alone explains the
    // difference in gain.
    for (int z : {0, 1}) {
        Direct d;
        d.gfc->noise_shaping = 2;
        d.gfp->experimental_z = z;
        std::vector<double> xr = noise_spectrum(9, 0.3);
        const granule_info gi = d.granule(BLOCK_SHORT);
        // A ratio of 1.0 allows noise as strong as the band itself, so no band needs help until
        // the first window's upper bands are tightened.
        band_values xmin = allowed_noise(d, xr, gi, 1.0);
        // Only the first window needs it: the search stops once every
        // band of every window is amplified.
        for (int sfb = 6; sfb < 12; sfb++) xmin.short_sfb[sfb][0] *= 1e-9;
        d.reset_search_state();
        const Result r = search(d, xr, gi, 4095, xmin);
        expect_consistent(d, xr, r, 4095, xmin);
        // The sum is enough for both cases: it is zero only if all three windows stay at zero.
        const int gain = r.gi.subblock_gain[0] + r.gi.subblock_gain[1] + r.gi.subblock_gain[2];
        if (z) {
            EXPECT_GT(gain, 0);
        } else {
            EXPECT_EQ(gain, 0);
        }
        // The coarser step is taken in both runs, so subblock gain comes in addition to it and
        // does not replace it.
        EXPECT_EQ(r.gi.scalefac_scale, 1);
    }
}

}  // namespace
