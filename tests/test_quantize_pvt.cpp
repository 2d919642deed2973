// Scalefactor band table, power tables, the two quantizers, the noise
// measure and the gain limit of the inner loop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "mp3walk.h"
#include "quant_fixture.h"

namespace {

using testutil::QuantEncoder;

// The comparison is exact and covers 23 long and 14 short boundaries per row, one more than the 22
// long and 13 short bands, because the last entry closes the last band.
TEST(QuantizePvt, ScalefactorBandsMatchReference)
{
    for (int row = 0; row < 9; row++) {
        int rate = testutil::sfb_row_rate[row];
        const mp3walk::ReferenceTables::Bands *ref = mp3walk::standard_tables().find_bands(rate);
        // An assertion rather than an expectation, so an unknown rate ends the test before ref is
        // dereferenced.
        ASSERT_NE(ref, nullptr) << rate;
        for (int i = 0; i < 23; i++) EXPECT_EQ(sfBandIndex[row].l[i], ref->l[i]) << rate << " long " << i;
        for (int i = 0; i < 14; i++) EXPECT_EQ(sfBandIndex[row].s[i], ref->s[i]) << rate << " short " << i;
    }
    // The row index used by the parameter set-up: version * 3 + rate index
    // (+ 6 below 16 kHz).
    int version = 0;
    for (int row = 0; row < 9; row++) {
        int rate = testutil::sfb_row_rate[row];
        int index = SmpFrqIndex(rate, &version);
        // Below 16000 the added 6 leaves at most 2 for version * 3 + index, so rows 6 to 8 match
        // only if version comes back as 0 for those rates.
        EXPECT_EQ(version * 3 + index + (rate < 16000 ? 6 : 0), row) << rate;
    }
}

TEST(QuantizePvt, PowerTablesFollowTheirFormulas)
{
    QuantEncoder enc;
    for (int i = 0; i < PRECALC_SIZE; i++) {
        // Compared without tolerance: the table must hold the very double that std::pow gives for
        // these arguments. The assertion stops at the first entry that differs.
        ASSERT_EQ(pow43[i], std::pow((double)i, 4.0 / 3.0)) << i;
        // Entry 0 has no lower neighbour, and the formula below would raise -1 to a fractional
        // power and get NaN, so its value is pinned to 0 instead.
        if (i == 0) {
            EXPECT_EQ(adj43asm[0], 0.0);
            continue;
        }
        // x + adj43asm[i] reaches i - 0.5 exactly where x^(4/3) reaches the
        // midpoint of (i-1)^(4/3) and i^(4/3).
        long double mid = 0.5L * (powl(i - 1, 4.0L / 3) + powl(i, 4.0L / 3));
        // Example for i = 1: mid is 0.5 * (0 + 1) = 0.5, the threshold is 0.5^0.75 = 0.5946, and
        // the entry must be 0.5 - 0.5946 = -0.0946.
        long double threshold = powl(mid, 0.75L);
        ASSERT_NEAR((double)(i - 0.5L - threshold), adj43asm[i], 1e-9) << i;
        // x^(4/3) is convex, so the midpoint of two neighbouring powers lies above the power of i
        // - 0.5. The threshold is therefore above i - 0.5 and the correction below zero.
        ASSERT_LT(adj43asm[i], 0.0) << i;
    }
    // One gain step scales a magnitude by 2^(1/4). The exponent of ipow20 is -3/4 of that, since
    // the quantizer's input is already raised to 3/4. At gain 214, pow20 is 2 and ipow20 is
    // 2^-0.75 = 0.5946.
    for (int i = 0; i < Q_MAX; i++) {
        EXPECT_EQ(pow20[i], std::pow(2.0, 0.25 * (i - 210))) << i;
        EXPECT_EQ(ipow20[i], std::pow(2.0, -0.1875 * (i - 210))) << i;
    }
    EXPECT_EQ(pow20[210], 1.0);
    EXPECT_EQ(ipow20[210], 1.0);
}

// |v^(4/3) - x^(4/3)|, in long double.
long double dequant_error(long v, long double x)
{
    // Distance counts in the dequantized domain, not between v and x. For x = 0.55, v = 0 is off
    // by 0.451 and v = 1 by 0.549, so 0 wins although 0.55 is closer to 1.
    return fabsl(powl((long double)v, 4.0L / 3) - powl(x, 4.0L / 3));
}

TEST(QuantizePvt, TableCorrectedQuantizerPicksNearestMagnitude)
{
    QuantEncoder enc;
    // The fixed seed repeats the same generator sequence on each run, so a failure can be
    // reproduced.
    std::mt19937 rng(11);
    granule_info gi{};
    double xrpow[576];
    int ix[576];
    int checked = 0;
    for (int gain : {150, 210, 255}) {
        gi.global_gain = gain;
        for (int round = 0; round < 60; round++) {
            // Small magnitudes, where the correction matters most, and the
            // whole range up to the largest codable value.
            double top = round % 3 == 0 ? 8206.0 : round % 3 == 1 ? 40.0 : 3.0;
            std::uniform_real_distribution<double> dist(0.0, top);
            // Dividing by ipow20[gain] undoes the scaling by the gain, so the scaled values spread
            // over 0 to top at each of the three gains.
            for (double &v : xrpow) v = dist(rng) / ipow20[gain];
            quantize_xrpow(xrpow, ix, &gi);
            for (int i = 0; i < 576; i++) {
                long double x = (long double)(xrpow[i] * ipow20[gain]);
                long v = ix[i];
                ASSERT_GE(v, 0);
                ASSERT_LE(v, 8206);
                long double e = dequant_error(v, x);
                // Checking the two neighbours is enough: v^(4/3) rises with v, so the error keeps
                // growing as v moves further away from x on either side.
                for (long n : {v - 1, v + 1}) {
                    if (n < 0) continue;
                    long double en = dequant_error(n, x);
                    // Near a threshold both errors are almost equal and rounding may pick either
                    // integer. The tolerance grows with the dequantized magnitude, and the + 1
                    // keeps it above zero for x = 0.
                    if (fabsl(en - e) <= 1e-9L * powl(x + 1, 4.0L / 3)) continue;  // a numerical tie
                    ASSERT_LT(e, en) << "x=" << (double)x << " got " << v << " neighbour " << n;
                }
                checked++;
            }
        }
    }
    // Three gains, 60 rounds and 576 values make 103680 checks, so this fails if the loops are cut
    // down.
    EXPECT_GT(checked, 100000);
}

TEST(QuantizePvt, IsoQuantizerOffsetAndTiesToEven)
{
    QuantEncoder enc;
    granule_info gi{};
    gi.global_gain = 210;  // step 1: the quantizer sees xrpow itself
    double xrpow[576] = {};
    int ix[576];
    // Pairs of input and expected integer on both sides of a rounding point: 0.5945 - 0.0946 =
    // 0.4999 gives 0, while 0.5947 - 0.0946 = 0.5001 gives 1.
    std::vector<std::pair<double, int>> cases = {{0.0, 0}, {0.0946, 0}, {0.5945, 0}, {0.5947, 1}, {1.5945, 1},
                                                 {1.5947, 2}, {8206.0, 8206}};
    // Exact halfway points after the offset go to the even integer.
    for (int k = 0; k < 40; k++) {
        double x = k + 0.5 + 0.0946;
        // The sum k + 0.5 + 0.0946 is rounded to a double, so taking the offset off again may miss
        // the half. Such a k is no tie and is left out.
        if (x - 0.0946 != k + 0.5) continue;
        // For k = 2 the half 2.5 goes down to 2, for k = 3 the half 3.5 goes up to 4.
        cases.push_back({x, k % 2 == 0 ? k : k + 1});
    }
    // Seven cases are fixed, so this demands at least 14 real ties after the skipping. The next
    // assertion keeps the copy below inside the 576 entries of xrpow.
    ASSERT_GT(cases.size(), 20u);
    ASSERT_LT(cases.size(), 576u);
    for (size_t i = 0; i < cases.size(); i++) xrpow[i] = cases[i].first;
    quantize_xrpow_ISO(xrpow, ix, &gi);
    for (size_t i = 0; i < cases.size(); i++) EXPECT_EQ(ix[i], cases[i].second) << "x=" << cases[i].first;

    std::mt19937 rng(5);
    std::uniform_real_distribution<double> dist(0.0, 50.0);
    for (double &v : xrpow) v = dist(rng);
    quantize_xrpow_ISO(xrpow, ix, &gi);
    // Rounding to nearest stays within 0.5 of the offset input. An x below 0.0946 fits as well:
    // the result 0 is then at most 0.0946 away.
    for (int i = 0; i < 576; i++) EXPECT_LE(std::fabs(ix[i] - (xrpow[i] - 0.0946)), 0.5) << xrpow[i];
}

TEST(QuantizePvt, QuantizeDequantizeRoundTrip)
{
    QuantEncoder enc;
    granule_info gi{};
    double xrpow[576];
    int ix[576];
    for (int gain : {90, 150, 210, 255}) {
        gi.global_gain = gain;
        // Fifteen blocks cover 0 to 8206. The last one starts at 8064 and repeats 8206 once the
        // range is used up.
        for (int q0 = 0; q0 <= 8206; q0 += 576) {
            // The dequantized magnitude of q, to the power 3/4 as the outer
            // loop prepares it.
            for (int i = 0; i < 576; i++) {
                int q = q0 + i > 8206 ? 8206 : q0 + i;
                double xr = pow43[q] * pow20[gain];
                // Two square roots give xr^(3/4). For q = 8 at gain 214: xr = 16 * 2 = 32, its 3/4
                // power is 13.454, and times ipow20 = 0.5946 that is 8 again.
                xrpow[i] = std::sqrt(xr * std::sqrt(xr));
            }
            // Both quantizers must return q itself: the offset is too small to move an integer to
            // its neighbour, as 5 - 0.0946 = 4.9054 still rounds to 5.
            for (int iso = 0; iso < 2; iso++) {
                if (iso)
                    quantize_xrpow_ISO(xrpow, ix, &gi);
                else
                    quantize_xrpow(xrpow, ix, &gi);
                for (int i = 0; i < 576; i++) {
                    int q = q0 + i > 8206 ? 8206 : q0 + i;
                    ASSERT_EQ(ix[i], q) << "gain " << gain << (iso ? " ISO" : " table");
                }
            }
        }
    }
}

// The standard's dequantization of one value, long double.
long double dequantize(int q, const granule_info &gi, int sf, int window, bool short_block, int sfb)
{
    // e collects the exponent of two. A long block with gain 180, scalefactor 3, scalefac_scale 0
    // and no preflag gets -7.5 - 1.5 = -9, so the values are scaled by 2^-9.
    long double e = 0.25L * (gi.global_gain - 210);
    // A scalefactor unit is worth half an exponent, or a whole one with scalefac_scale 1; that
    // equals 2 or 4 steps of global_gain.
    long double mult = 0.5L * (1 + gi.scalefac_scale);
    if (short_block) {
        // One unit of subblock_gain equals 8 gain steps, so a value of 2 lowers the exponent of
        // that window by 4.
        e -= 0.25L * 8 * gi.subblock_gain[window];
        e -= mult * sf;
    } else {
        // The preflag table applies to long blocks alone; the short branch ignores both preflag
        // and sfb.
        e -= mult * (sf + (gi.preflag ? pretab[sfb] : 0));
    }
    return powl((long double)q, 4.0L / 3) * exp2l(e);
}

// One set-up for the noise test. row selects the band table through QuantEncoder, vbr_mode also
// decides whether the last band is measured, and dequantize reads subblock_gain for short blocks
// and preflag for long ones.
struct NoiseCase {
    const char *name;
    int row;
    int block_type;
    int vbr_mode;
    int global_gain;
    int scalefac_scale;
    int preflag;
    int subblock_gain[3];
    int alt_psy_tuning;
};

// Builds a spectrum with known quantization errors, sums the noise of each band independently in
// long double, and holds the return value, the distortion array and the summary of calc_noise
// against it.
TEST(QuantizePvt, CalcNoiseMatchesDirectDequantization)
{
    // The lowest step index of "quiet short" shows the range: 5 - 8 * 7 - 4 * 15 = -111 for a
    // scalefactor of 15.
    const NoiseCase cases[] = {
        {"long cbr", 3, BLOCK_NORMAL, VBR_OFF, 180, 0, 0, {0, 0, 0}, 0},
        {"long vbr preflag", 4, BLOCK_NORMAL, VBR_OLD, 170, 0, 1, {0, 0, 0}, 0},
        {"long scale 1", 0, BLOCK_START, VBR_NEW, 200, 1, 1, {0, 0, 0}, 0},
        {"long alt tuning", 5, BLOCK_STOP, VBR_ABR, 190, 1, 0, {0, 0, 0}, 1},
        {"short cbr", 3, BLOCK_SHORT, VBR_OFF, 185, 0, 0, {0, 2, 7}, 0},
        {"short vbr", 8, BLOCK_SHORT, VBR_OLD, 160, 1, 0, {1, 0, 3}, 1},
        // Large scalefactors at a low gain reach step indices below 0.
        {"quiet long", 3, BLOCK_NORMAL, VBR_OLD, 12, 1, 1, {0, 0, 0}, 0},
        {"quiet short", 2, BLOCK_SHORT, VBR_OFF, 5, 1, 0, {7, 7, 7}, 0},
    };
    std::mt19937 rng(3);
    for (const NoiseCase &c : cases) {
        SCOPED_TRACE(c.name);
        QuantEncoder enc(c.row);
        enc.gf.vbr_mode = c.vbr_mode;
        enc.gf.alt_psy_tuning = c.alt_psy_tuning;
        const sfband_bounds &sfb = enc.gfc->scalefac_band;
        const bool is_short = c.block_type == BLOCK_SHORT;
        // The two VBR modes measure all 22 long or 13 short bands; the others leave out the last
        // one.
        const bool all_bands = c.vbr_mode == VBR_OLD || c.vbr_mode == VBR_NEW;

        granule_info gi{};
        gi.block_type = c.block_type;
        gi.global_gain = c.global_gain;
        gi.scalefac_scale = c.scalefac_scale;
        gi.preflag = c.preflag;
        for (int w = 0; w < 3; w++) gi.subblock_gain[w] = c.subblock_gain[w];

        scalefac_set sf{};
        std::uniform_int_distribution<int> sfd(0, 15);
        // Only 21 long and 12 short bands get random scalefactors. The last band keeps the 0 from
        // the initialization, and dequantize is called with that 0.
        for (int b = 0; b < 21; b++) sf.l[b] = b < 11 ? sfd(rng) : sfd(rng) / 2;
        for (int b = 0; b < 12; b++)
            for (int w = 0; w < 3; w++) sf.s[b][w] = b < 6 ? sfd(rng) : sfd(rng) / 2;

        // Values and a spectrum near their dequantized magnitudes; band 2 is
        // exact (noise 0), band 4 is silent.
        int ix[576];
        double xr[576];
        std::uniform_int_distribution<int> qd(0, 30);
        std::uniform_real_distribution<double> jitter(-0.4, 0.4);
        // j runs straight through the spectrum. In a short block the order is band, window, line,
        // so the lines of one window within a band lie next to each other.
        int j = 0;
        for (int b = 0; b < (is_short ? 13 : 22); b++) {
            int width = is_short ? sfb.s[b + 1] - sfb.s[b] : sfb.l[b + 1] - sfb.l[b];
            for (int w = 0; w < (is_short ? 3 : 1); w++) {
                int sfv = is_short ? sf.s[b][w] : sf.l[b];
                for (int l = 0; l < width; l++, j++) {
                    ix[j] = b == 4 ? 0 : qd(rng);
                    long double deq = dequantize(ix[j], gi, sfv, w, is_short, b);
                    // The error grows like deq^(1/4), as does the gap between neighbouring
                    // dequantized values. The + 1 leaves some error on values quantized to 0.
                    long double off = b == 2 || b == 4 ? 0.0L : jitter(rng) * powl(deq + 1, 0.25L);
                    if (l == 0 && c.alt_psy_tuning) off *= 40;  // one dominant error
                    double mag = (double)(deq + off);
                    // The clamp can make the real error smaller than off, which is why the noise
                    // below is computed from xr again and not from off.
                    if (mag < 0) mag = 0;
                    // ix holds magnitudes without sign, so negative lines check that the error is
                    // taken against the absolute value of xr.
                    xr[j] = (rng() & 1) ? mag : -mag;
                }
            }
        }
        ASSERT_EQ(j, 576);

        // Direct computation of every measured band's noise energy.
        const int bands = is_short ? (all_bands ? 13 : 12) : (all_bands ? 22 : 21);
        long double noise[22][3] = {};
        j = 0;
        for (int b = 0; b < bands; b++) {
            int width = is_short ? sfb.s[b + 1] - sfb.s[b] : sfb.l[b + 1] - sfb.l[b];
            if (!is_short) j = sfb.l[b];
            for (int w = 0; w < (is_short ? 3 : 1); w++) {
                int sfv = is_short ? sf.s[b][w] : sf.l[b];
                long double sum = 0, peak = 0;
                for (int l = 0; l < width; l++, j++) {
                    long double e = fabsl((long double)xr[j]) - dequantize(ix[j], gi, sfv, w, is_short, b);
                    sum += e * e;
                    peak = std::max(peak, width * e * e);
                }
                // With ten lines, one error of 3 and nine of 1, sum is 18 and peak is 10 * 9 = 90,
                // above 72, so 90 counts as the noise. A band of four lines or fewer cannot get
                // here, since width * e * e is then at most 4 * sum.
                if (c.alt_psy_tuning && peak > 4 * sum) sum = peak;
                noise[b][w] = sum;
            }
        }

        // Allowed noise around the actual noise, so that some bands are
        // distorted and some are not; the exact band 2 (whose only noise is
        // rounding) and the silent band 4 get an unrelated one.
        band_values xmin{};
        std::uniform_real_distribution<double> xd(0.3, 3.0);
        for (int b = 0; b < 22; b++) {
            int width = sfb.l[b + 1] - sfb.l[b];
            // The allowed value is the mean noise per line times 0.3 to 3, so ratios fall between
            // about 0.33 and 3.3. A factor of 0.5 gives ratio 2, a distorted band. Zero noise
            // would give a zero divisor, hence the other branch.
            xmin.long_sfb[b] = b != 2 && noise[b][0] > 0 ? (double)(noise[b][0] / width) * xd(rng) : xd(rng);
        }
        for (int b = 0; b < 13; b++) {
            int width = sfb.s[b + 1] - sfb.s[b];
            for (int w = 0; w < 3; w++)
                xmin.short_sfb[b][w] = b != 2 && noise[b][w] > 0 ? (double)(noise[b][w] / width) * xd(rng) : xd(rng);
        }

        double dist[4][22];
        // A noise ratio is never negative, so an entry that still holds -7 was not written by
        // calc_noise.
        for (auto &row : dist)
            for (double &v : row) v = -7.0;
        noise_result res{};
        int over = calc_noise(&enc.gf, xr, ix, &gi, dist, &xmin, &sf, &res);

        long double tot = 1, ovp = 1, mx = 1e-20L;
        int over_count = 0, band_count = 0;
        for (int b = 0; b < bands; b++) {
            int width = is_short ? sfb.s[b + 1] - sfb.s[b] : sfb.l[b + 1] - sfb.l[b];
            for (int w = 0; w < (is_short ? 3 : 1); w++) {
                long double allowed = is_short ? xmin.short_sfb[b][w] : xmin.long_sfb[b];
                long double r = noise[b][w] / width / allowed;
                // Row 0 of dist holds the long bands, rows 1 to 3 the three short windows.
                double got = is_short ? dist[1 + w][b] : dist[0][b];
                // The absolute part of the tolerance is for bands 2 and 4, whose ratio is zero or
                // mere rounding and would leave a relative bound with no room.
                EXPECT_NEAR(got, (double)r, 1e-9 * (double)r + 1e-15) << "band " << b << " window " << w;
                // The silent band has ratio 0. Without the floor it would turn the whole product
                // into 0 and hide the other bands.
                tot *= std::max(r, 1e-20L);
                if (r > 1) {
                    ovp *= r;
                    over_count++;
                }
                mx = std::max(mx, r);
                band_count++;
            }
        }
        EXPECT_EQ(over, over_count);
        EXPECT_EQ(res.over_count, over_count);
        EXPECT_EQ(res.band_count, band_count);
        // The sums are products of ratios in decibels: distorted bands with ratios 2 and 3 give 10
        // * log10(6) = 7.78. The floor of 1 makes it 0 dB when no band is distorted.
        EXPECT_NEAR(res.over_noise, (double)(10 * log10l(std::max(ovp, 1.0L))), 1e-7);
        EXPECT_NEAR(res.tot_noise, (double)(10 * log10l(std::max(tot, 1e-5L))), 1e-7);
        EXPECT_NEAR(res.max_noise, (double)(10 * log10l(std::max(mx, 1e-5L))), 1e-7);
        // Together with the next line this makes sure the case has distorted and undistorted
        // bands, so that both paths are compared.
        EXPECT_GT(over_count, 0);
        EXPECT_LT(over_count, band_count);
        // Bands not measured keep what they held.
        if (!all_bands) {
            if (is_short)
                for (int w = 0; w < 3; w++) EXPECT_EQ(dist[1 + w][12], -7.0);
            else
                EXPECT_EQ(dist[0][21], -7.0);
        }
    }
}

TEST(QuantizePvt, CalcNoiseFloorsWithoutDistortion)
{
    QuantEncoder enc;
    granule_info gi{};
    gi.global_gain = 210;
    scalefac_set sf{};
    int ix[576] = {};
    double xr[576] = {};
    band_values xmin{};
    for (double &v : xmin.long_sfb) v = 1.0;
    double dist[4][22];
    noise_result res{};
    // With spectrum and values all zero each ratio is 0, so the total and the maximum end at their
    // floor of 1e-5, which is -50 dB, and the distorted part at 0 dB.
    EXPECT_EQ(calc_noise(&enc.gf, xr, ix, &gi, dist, &xmin, &sf, &res), 0);
    EXPECT_EQ(res.band_count, 21);
    EXPECT_EQ(res.over_noise, 0.0);
    EXPECT_NEAR(res.tot_noise, -50.0, 1e-12);
    EXPECT_NEAR(res.max_noise, -50.0, 1e-12);
}

// A loud granule, values at most `top` at gain 255.
void loud_xrpow(double xrpow[576], double top, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(0.3, 1.0);
    // Scaled by the gain 255 the values lie between 0.3 * top and top. Any smaller gain makes them
    // larger, so 255 is the cheapest quantization available.
    for (int i = 0; i < 576; i++) xrpow[i] = top * d(rng) / ipow20[255];
}

TEST(QuantizePvt, InnerLoopStopsAtLargestGainAndClearsFromTheTop)
{
    for (int quantization : {0, 1}) {
        QuantEncoder enc(3, quantization);
        double xrpow[576];
        loud_xrpow(xrpow, 12.0, 9);
        for (int max_bits : {0, 100, 700}) {
            SCOPED_TRACE(max_bits);
            granule_info gi{};
            gi.global_gain = 300;  // a caller's gain above the field is brought back to 255
            int ix[576];
            int bits = inner_loop(&enc.gf, xrpow, ix, max_bits, &gi);
            EXPECT_EQ(gi.global_gain, 255);
            EXPECT_LE(bits, max_bits);

            // The values are the quantization at 255 up to a cut, zero above.
            granule_info full = gi;
            int ref[576];
            // count_bits returns 100000 for a spectrum with values too large to code. This one
            // must be codable at 255, yet the next line demands more than max_bits, so that
            // clearing is really needed.
            ASSERT_LT(count_bits(&enc.gf, ref, xrpow, &full), 100000);
            ASSERT_GT(count_bits_long(enc.gfc, ref, &full), max_bits);
            // The scan goes down in pairs and ends just above the last pair with a nonzero value.
            // Testing cut > 0 first keeps the index from falling below 0.
            int cut = 576;
            while (cut > 0 && ix[cut - 1] == 0 && ix[cut - 2] == 0) cut -= 2;
            for (int i = 0; i < cut; i++) ASSERT_EQ(ix[i], ref[i]) << i;

            // The record and the bits describe the result, and one pair
            // fewer cleared would not fit.
            granule_info check = gi;
            EXPECT_EQ(count_bits_long(enc.gfc, ix, &check), bits);
            EXPECT_EQ(check.big_values, gi.big_values);
            EXPECT_EQ(check.count1_end, gi.count1_end);
            if (max_bits == 0) {
                EXPECT_EQ(bits, 0);
                EXPECT_EQ(cut, 0);
            } else {
                // Pairs that are zero in the full quantization are skipped, since putting them
                // back would change nothing.
                int next = cut;
                while (next < 576 && ref[next] == 0 && ref[next + 1] == 0) next += 2;
                ASSERT_LT(next, 576);
                int more[576];
                std::memcpy(more, ix, sizeof more);
                // Putting back the lowest cleared pair must exceed the limit; otherwise the loop
                // cleared more than it had to.
                more[next] = ref[next];
                more[next + 1] = ref[next + 1];
                EXPECT_GT(count_bits_long(enc.gfc, more, &check), max_bits);
            }
        }
    }
}

TEST(QuantizePvt, InnerLoopCodesAGranuleTooLoudForAnyGain)
{
    QuantEncoder enc;
    double xrpow[576];
    loud_xrpow(xrpow, 30000.0, 4);  // quantizes above 8206 even at gain 255
    granule_info gi{};
    gi.global_gain = 250;
    int ix[576];
    int probe[576];
    granule_info at255 = gi;
    at255.global_gain = 255;
    // At 255 the values run from 9000 to 30000, all above 8206. The probe uses a copy of the
    // record, so inner_loop still starts from gain 250.
    ASSERT_EQ(count_bits(&enc.gf, probe, xrpow, &at255), 100000);
    int bits = inner_loop(&enc.gf, xrpow, ix, 500, &gi);
    EXPECT_EQ(gi.global_gain, 255);
    EXPECT_LE(bits, 500);
    // Some bits must remain: clearing the whole granule would also satisfy the limit but is not
    // accepted.
    EXPECT_GT(bits, 0);
    for (int v : ix) EXPECT_LE(v, 8206);
}

TEST(QuantizePvt, GainSearchStaysWithinTheField)
{
    QuantEncoder enc;
    double xrpow[576];
    loud_xrpow(xrpow, 12.0, 6);
    int ix[576];

    // A target no gain reaches: 250, 254, then 258 would leave the field.
    granule_info gi{};
    enc.gfc->search.gain_search_step = 4;
    int bits = bin_search_StepSize2(&enc.gf, 10, 250, ix, xrpow, &gi);
    EXPECT_EQ(gi.global_gain, 254);
    granule_info at = gi;
    int ref[576];
    // Returned bits, values and gain must belong together: counting again at the gain left in gi
    // gives the same bits and the same integers.
    EXPECT_EQ(count_bits(&enc.gf, ref, xrpow, &at), bits);
    EXPECT_EQ(std::memcmp(ix, ref, sizeof ix), 0);
    EXPECT_EQ(enc.gfc->search.gain_search_step, 4);

    // A reachable target: the search ends on a step of 1 next to it, and a
    // result near the start makes the next search start with step 2.
    for (double &v : xrpow) v *= ipow20[255] / ipow20[190];
    for (int target_gain : {150, 170, 182, 200, 230}) {
        granule_info probe{};
        probe.global_gain = target_gain;
        // The target is the count at a real gain, so at least one gain meets it exactly.
        int target = count_bits(&enc.gf, ref, xrpow, &probe);
        enc.gfc->search.gain_search_step = 4;
        granule_info g{};
        bits = bin_search_StepSize2(&enc.gf, target, 180, ix, xrpow, &g);
        if (bits != target) {
            // Without an exact hit the result must sit at the crossing: one gain step finer needs
            // at least the target, one step coarser at most the target.
            granule_info below = g, above = g;
            below.global_gain--;
            above.global_gain++;
            EXPECT_GE(count_bits(&enc.gf, ref, xrpow, &below), target) << target_gain;
            EXPECT_LE(count_bits(&enc.gf, ref, xrpow, &above), target) << target_gain;
        }
        at = g;
        EXPECT_EQ(count_bits(&enc.gf, ref, xrpow, &at), bits);
        // Ending at 182 is 2 away from the start and leaves step 2; ending at 170 is 10 away and
        // leaves step 4.
        EXPECT_EQ(enc.gfc->search.gain_search_step, std::abs(180 - g.global_gain) <= 3 ? 2 : 4) << target_gain;
    }
}

// The memo of count_bits serves an array only while it holds the contents
// the entries were made from: not after a change has begun (the amplified
// array is quantized anew, as without the memo, and nothing is kept for
// it), and again once the contents are restored; the scope ends with the
// memo empty.
TEST(QuantizePvt, MemoServesOnlyTheContentsItsEntriesCameFrom)
{
    QuantEncoder enc;
    double clean[576], work[576], amplified[576];
    loud_xrpow(clean, 12.0, 5);
    for (double &v : clean) v *= ipow20[255] / ipow20[190];
    std::memcpy(work, clean, sizeof work);
    // Each call starts from a fresh record, so nothing but the memo can carry a result from one
    // count to the next.
    const auto count = [&](const double *xr, int gain, int ix[576], quantize_memo *memo) {
        granule_info gi{};
        gi.global_gain = gain;
        return count_bits(&enc.gf, ix, xr, &gi, memo);
    };
    int ix[576], first[576], ref[576];
    static quantize_memo memo;
    {
        const quant_memo_scope scope(&memo, work);
        const int before = count(work, 190, first, &memo);
        ASSERT_LT(before, 100000);
        // The reference count goes through another array and no memo, so it is a full quantization
        // of the same contents.
        EXPECT_EQ(before, count(clean, 190, ref, nullptr));
        EXPECT_EQ(memo.count, 1);
        {
            const quant_memo_change change(&memo, work);
            for (int i = 0; i < 576; i++) change.xr[i] *= 1.3;
        }
        // The copy has the amplified contents at another address, which gives a reference
        // independent of the memo.
        std::memcpy(amplified, work, sizeof work);
        const int after = count(work, 190, ix, &memo);
        EXPECT_EQ(after, count(amplified, 190, ref, nullptr));
        EXPECT_EQ(std::memcmp(ix, ref, sizeof ix), 0);
        // Shows that the amplification changes the bit count; if it did not, a stale entry would
        // go unnoticed.
        EXPECT_NE(after, before);
        EXPECT_EQ(memo.count, 1);

        quant_memo_restore(&memo, work, clean);
        EXPECT_EQ(std::memcmp(work, clean, sizeof work), 0);
        // After the restore the old entry is valid again: same bits and values, and the entry
        // count stays 1.
        EXPECT_EQ(count(work, 190, ix, &memo), before);
        EXPECT_EQ(std::memcmp(ix, first, sizeof ix), 0);
        EXPECT_EQ(memo.count, 1);
        // Another gain on the same contents is a separate entry, so the count goes to 2.
        count(work, 200, ix, &memo);
        EXPECT_EQ(memo.count, 2);
    }
    EXPECT_EQ(memo.xr, nullptr);
    EXPECT_EQ(memo.count, 0);
}

}  // namespace
