// Analysis filterbank, band filter, MDCT and alias reduction against the
// direct formulas of the standard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "encoder_state.h"
#include "mdct.h"
#include "mp3walk.h"
#include "util.h"

namespace {

// Checks mdct_sub48 and its constant tables against slow direct computations. Tests feed PCM to
// mdct_sub48, which leaves subband samples in gfc->subband_samples and frequency lines in
// spectrum. The filterbank tests compare the stored samples with direct_subband, while the
// block-type test uses those same samples as input to direct_long and direct_short, so a
// filterbank error does not also show up as an MDCT error. Index 0 of subband_samples holds the
// previous granule when a call starts; in a two-granule call granule g is stored at index 1 - g,
// with band k in column order[k].
constexpr double pi = std::numbers::pi;

std::vector<double> read_window_c()
{
    const double *c = mp3walk::standard_tables().window_c;
    return std::vector<double>(c, c + 512);
}

std::vector<double> read_antialias_c()
{
    const double *c = mp3walk::standard_tables().antialias_c;
    return std::vector<double>(c, c + 8);
}

// The standard's window of a long-block type (0 normal, 1 start, 3 stop).
double long_window(int block_type, int i)
{
    if (block_type == BLOCK_NORMAL) return std::sin((i + 0.5) * pi / 36);
    // The stop window is the start window mirrored: i = 0..5 reads entries 35..30, which are 0, so
    // a stop block ignores its first six inputs. The recursion ends after this one step.
    if (block_type == BLOCK_STOP) return long_window(BLOCK_START, 35 - i);
    if (i < 18) return std::sin((i + 0.5) * pi / 36);
    if (i < 24) return 1.0;
    // The falling half of a short sine: i = 24 gives sin(6.5 pi / 12), i = 29 gives sin(11.5 pi /
    // 12).
    if (i < 30) return std::sin((i - 18 + 0.5) * pi / 12);
    return 0.0;
}

// Direct 36-point MDCT of one band, 18 lines.
void direct_long(const double x[36], int block_type, double out[18])
{
    for (int m = 0; m < 18; m++) {
        double s = 0;
        for (int i = 0; i < 36; i++) s += x[i] * long_window(block_type, i) * std::cos(pi / 72 * (2 * i + 1 + 18) * (2 * m + 1));
        // 32768 brings raw sample units to a full scale of 1. The 9 is 36 / 4; direct_short
        // divides by 12 / 4 = 3 in the same way.
        out[m] = s / (9 * 32768.0);
    }
}

// Direct three 12-point MDCTs, line m of window w at 3m + w.
void direct_short(const double x[36], double out[18])
{
    // The windows overlap by half: w = 0 reads x[6..17], w = 1 x[12..23], w = 2 x[18..29]. The
    // outer six inputs on either side are not used.
    for (int w = 0; w < 3; w++)
        for (int m = 0; m < 6; m++) {
            double s = 0;
            for (int i = 0; i < 12; i++)
                s += x[6 + 6 * w + i] * std::sin((i + 0.5) * pi / 12) * std::cos(pi / 24 * (2 * i + 1 + 6) * (2 * m + 1));
            out[3 * m + w] = s / (3 * 32768.0);
        }
}

// The standard's subband samples of slot t of granule g (odd bands of odd
// slots negated), in raw sample units.
void direct_subband(const std::vector<double> &c, const int16_t *in, int g, int t, double s[32])
{
    double y[64] = {};
    // Newest sample first, with eight products folded into each y. The last slot (g = 1, t = 17)
    // starts at in[576 + 544 + 511] = in[1631], the final element of the 576 * 2 + 480 samples the
    // two-granule tests allocate.
    for (int i = 0; i < 512; i++) y[i % 64] += c[i] * in[576 * g + 32 * t + 511 - i];
    for (int k = 0; k < 32; k++) {
        double v = 0;
        for (int i = 0; i < 64; i++) v += std::cos((2 * k + 1) * (i - 16) * pi / 64) * y[i];
        s[k] = ((t & 1) && (k & 1)) ? -v : v;
    }
}

// An encoder state with only quob_init run on it; the constructor then sets the fields the tests
// depend on itself. gfc is the same object as gf.internal and is released by the destructor.
struct Encoder {
    encoder_flags gf{};
    encoder_state *gfc = nullptr;
    frame_side_info side{};
    Encoder(int granules, int channels)
    {
        EXPECT_EQ(quob_init(&gf), 0);
        gfc = gf.internal;
        gfc->granules_per_frame = granules;
        gfc->channels = channels;
        gfc->filter_type = 0;
        // lowpass_band is the first band zeroed in the spectrum and highpass_band the last one
        // zeroed from below, so 32 and -1 let the whole range through.
        gfc->lowpass_band = 32;
        gfc->highpass_band = -1;
        // A start above its end makes an empty range, so no band gets a transition gain.
        gfc->lowpass_start_band = 0;
        gfc->lowpass_end_band = -1;
        gfc->highpass_start_band = 0;
        gfc->highpass_end_band = -1;
    }
    ~Encoder() { freegfc(gfc); }
    void set_block_types(int gr0, int gr1)
    {
        // Both channels and both granules are set even for a mono or one-granule encoder. The
        // index order is granule, then channel.
        for (int ch = 0; ch < 2; ch++) {
            side.gr[0][ch].block_type = gr0;
            side.gr[1][ch].block_type = gr1;
        }
    }
    // The 36 MDCT inputs of band k: `prev` slots then `cur` slots.
    void band_input(const double prev[18][32], const double cur[18][32], int k, double x[36]) const
    {
        for (int t = 0; t < 18; t++) {
            // The stored columns are in bit-reversed band order, so band k has to be looked up
            // through order.
            x[t] = prev[t][mdct_tables::order[k]];
            x[18 + t] = cur[t][mdct_tables::order[k]];
        }
    }
};

// Covers the whole 16-bit range, -32768 included. The fixed seed makes a failure repeatable;
// different seeds keep left and right distinct, so swapped channels would be noticed.
std::vector<int16_t> random_pcm(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-32768, 32767);
    std::vector<int16_t> v(n);
    for (auto &s : v) s = (int16_t)d(rng);
    return v;
}

double max_abs(const double *v, int n)
{
    double m = 0;
    for (int i = 0; i < n; i++) m = std::max(m, std::fabs(v[i]));
    return m;
}

TEST(Mdct, AnalysisWindowMatchesReference)
{
    const auto c = read_window_c();
    // C[0] = 0; C[512 - n] = C[n] for n a multiple of 64, -C[n] otherwise.
    std::vector<double> built(512);
    built[0] = 0.0;
    // enwindow has no entry for C[0] and is therefore shifted by one: C[1] is enwindow[0] and
    // C[256] is enwindow[255].
    for (int n = 1; n <= 256; n++) built[n] = mdct_tables::enwindow[n - 1];
    // For example C[257] = -enwindow[254], while C[320] = +enwindow[191] because 320 is a multiple
    // of 64.
    for (int n = 257; n < 512; n++) built[n] = (n % 64 == 0 ? 1 : -1) * mdct_tables::enwindow[512 - n - 1];
    for (int i = 0; i < 512; i++) EXPECT_EQ(built[i], c[i]) << "C[" << i << "]";
}

TEST(Mdct, TablesMatchTheirFormulas)
{
    for (int k = 0; k < 32; k++) {
        int rev = 0;
        // Reverses the five bits of k: 1 becomes 16, and 3 (00011) becomes 24 (11000).
        for (int b = 0; b < 5; b++) rev |= ((k >> b) & 1) << (4 - b);
        EXPECT_EQ(mdct_tables::order[k], rev) << k;
    }
    const auto c = read_antialias_c();
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(mdct_tables::alias_c[i], c[i]) << i;
        EXPECT_NEAR(mdct_tables::cs[i], 1.0 / std::sqrt(1 + c[i] * c[i]), 1e-15) << i;
        EXPECT_NEAR(mdct_tables::ca[i], c[i] / std::sqrt(1 + c[i] * c[i]), 1e-15) << i;
    }
    // Runs on across the four sizes, because the table holds their 2 + 4 + 8 + 16 = 30 factors
    // back to back.
    int idx = 0;
    for (int n : {4, 8, 16, 32})
        for (int i = 0; i < n / 2; i++, idx++)
            EXPECT_NEAR(mdct_tables::dct32_costab[idx], 0.5 / std::cos((2 * i + 1) * pi / (2 * n)), 1e-14) << n << " " << i;
    // The bound is wider than for the short table below because the angles go up to 87.5 degrees,
    // where the tangent is about 22.9 and its absolute rounding error grows with it.
    for (int i = 0; i < 9; i++) EXPECT_NEAR(mdct_tables::tantab_l[i], std::tan((i + 9.5) * pi / 36), 1e-13);
    for (int i = 0; i < 3; i++) EXPECT_NEAR(mdct_tables::mdct_win[2][i], std::tan((i + 0.5) * pi / 12), 1e-15);
}

TEST(Mdct, FilterbankMatchesDirectFormula)
{
    const auto c = read_window_c();
    Encoder e(2, 2);
    e.set_block_types(BLOCK_NORMAL, BLOCK_NORMAL);
    const auto left = random_pcm(576 * 2 + 480, 1);
    const auto right = random_pcm(576 * 2 + 480, 2);
    static double spectrum[2][2][576];
    mdct_sub48(&e.gf, left.data(), right.data(), spectrum, &e.side);
    for (int ch = 0; ch < 2; ch++) {
        const int16_t *in = ch == 0 ? left.data() : right.data();
        for (int g = 0; g < 2; g++)
            for (int t = 0; t < 18; t++) {
                double s[32];
                direct_subband(c, in, g, t, s);
                // The bound follows the loudest band of the slot: a quiet band is a small
                // remainder of large cancelling terms, so its error scales with those and not with
                // its own value.
                const double scale = max_abs(s, 32);
                for (int k = 0; k < 32; k++)
                    EXPECT_NEAR(e.gfc->subband_samples[ch][1 - g][t][mdct_tables::order[k]], s[k], 1e-12 * scale)
                        << "ch " << ch << " granule " << g << " slot " << t << " band " << k;
            }
    }
}

// Every block type in each granule; the MDCT inputs are the stored subband
// samples, the previous granule's half seeded with random values.
class MdctBlockTypes : public ::testing::TestWithParam<int> {};

TEST_P(MdctBlockTypes, MatchesDirectFormulaWithButterflies)
{
    // The four parameters give the pairs (0,1), (1,2), (2,3) and (3,0), so each type occurs once
    // in each granule.
    const int bt0 = GetParam(), bt1 = (GetParam() + 1) % 4;
    const auto c_alias = read_antialias_c();
    Encoder e(2, 2);
    e.set_block_types(bt0, bt1);
    std::mt19937 rng(7 + GetParam());
    std::uniform_real_distribution<double> d(-20000.0, 20000.0);
    for (int ch = 0; ch < 2; ch++)
        for (auto &slot : e.gfc->subband_samples[ch][0])
            for (double &v : slot) v = d(rng);
    static double history[2][18][32];
    // Copied before the call, since granule 1 overwrites index 0 with its own samples.
    for (int ch = 0; ch < 2; ch++) std::memcpy(history[ch], e.gfc->subband_samples[ch][0], sizeof history[ch]);

    const auto left = random_pcm(576 * 2 + 480, 11);
    const auto right = random_pcm(576 * 2 + 480, 12);
    static double spectrum[2][2][576];
    mdct_sub48(&e.gf, left.data(), right.data(), spectrum, &e.side);

    for (int ch = 0; ch < 2; ch++)
        for (int g = 0; g < 2; g++) {
            const int bt = g == 0 ? bt0 : bt1;
            // Granule 0 follows the seeded history; granule 1 follows granule 0, which is stored
            // at index 1.
            const auto *prev = g == 0 ? history[ch] : e.gfc->subband_samples[ch][1];
            const auto *cur = e.gfc->subband_samples[ch][1 - g];
            double expect[576];
            for (int k = 0; k < 32; k++) {
                double x[36];
                e.band_input(prev, cur, k, x);
                if (bt == BLOCK_SHORT)
                    direct_short(x, expect + 18 * k);
                else
                    direct_long(x, bt, expect + 18 * k);
            }
            // Done only after the 32 bands are transformed, as each butterfly mixes two
            // neighbours. A boundary touches 8 lines on either side and a band has 18, so
            // boundaries do not affect each other. Short blocks skip this step.
            if (bt != BLOCK_SHORT)
                for (int k = 1; k < 32; k++)
                    for (int i = 0; i < 8; i++) {
                        const double cs = 1 / std::sqrt(1 + c_alias[i] * c_alias[i]), ca = c_alias[i] * cs;
                        const double lo = expect[18 * k - 1 - i], hi = expect[18 * k + i];
                        expect[18 * k - 1 - i] = lo * cs + hi * ca;
                        expect[18 * k + i] = hi * cs - lo * ca;
                    }
            const double tol = (bt == BLOCK_SHORT ? 1e-6 : 1e-12) * max_abs(expect, 576);
            for (int i = 0; i < 576; i++)
                ASSERT_NEAR(spectrum[g][ch][i], expect[i], tol) << "ch " << ch << " granule " << g << " type " << bt << " line " << i;
        }
}

INSTANTIATE_TEST_SUITE_P(AllTypes, MdctBlockTypes, ::testing::Values(0, 1, 2, 3));

TEST(Mdct, AliasButterflyFactors)
{
    // Each butterfly is a rotation: cs^2 + ca^2 = 1 and ca / cs = c_i.
    const auto c = read_antialias_c();
    for (int i = 0; i < 8; i++) {
        EXPECT_NEAR(mdct_tables::cs[i] * mdct_tables::cs[i] + mdct_tables::ca[i] * mdct_tables::ca[i], 1.0, 1e-15);
        EXPECT_NEAR(mdct_tables::ca[i] / mdct_tables::cs[i], c[i], 1e-15);
    }
}

// One filter setting with the line ranges it must produce; both ends of a range are inclusive.
struct ZeroCase {
    int lowpass_band, highpass_band, block_type;
    int zero_lo, zero_hi;      // lines that are exactly 0
    int live_lo, live_hi;      // lines that are not 0
};

TEST(Mdct, ZeroedBandsAndButterflies)
{
    const ZeroCase cases[] = {
        {26, -1, BLOCK_NORMAL, 476, 575, 468, 475},   // butterflies leak into band 26's lowest lines
        {32, 1, BLOCK_NORMAL, 0, 27, 28, 35},         // and into band 1's highest lines
        {26, -1, BLOCK_SHORT, 468, 575, 450, 467},    // no butterflies: band 26 up stays 0
        {32, 1, BLOCK_SHORT, 0, 35, 36, 53},
    };
    for (const auto &zc : cases) {
        Encoder e(2, 1);
        e.gfc->lowpass_band = zc.lowpass_band;
        e.gfc->highpass_band = zc.highpass_band;
        e.set_block_types(zc.block_type, zc.block_type);
        const auto pcm = random_pcm(576 * 2 + 480, 21);
        static double spectrum[2][2][576];
        // Two calls, so both halves of the history come from the input.
        mdct_sub48(&e.gf, pcm.data(), nullptr, spectrum, &e.side);
        mdct_sub48(&e.gf, pcm.data(), nullptr, spectrum, &e.side);
        for (int g = 0; g < 2; g++) {
            // The comparison is exact, though -0.0 passes as well because it compares equal to
            // 0.0.
            for (int i = zc.zero_lo; i <= zc.zero_hi; i++)
                EXPECT_EQ(spectrum[g][0][i], 0.0) << "lowpass " << zc.lowpass_band << " type " << zc.block_type << " line " << i;
            for (int i = zc.live_lo; i <= zc.live_hi; i++)
                EXPECT_NE(spectrum[g][0][i], 0.0) << "lowpass " << zc.lowpass_band << " type " << zc.block_type << " line " << i;
        }
    }
}

TEST(Mdct, SilenceGivesZeroLines)
{
    for (int bt : {BLOCK_NORMAL, BLOCK_SHORT}) {
        Encoder e(2, 2);
        e.set_block_types(bt, bt);
        const std::vector<int16_t> silence(576 * 2 + 480, 0);
        static double spectrum[2][2][576];
        // Filled with a nonzero value so that a line mdct_sub48 fails to write is caught. The
        // array is static and would otherwise still hold the zeros of the first block type in the
        // second pass.
        std::fill(&spectrum[0][0][0], &spectrum[0][0][0] + 2 * 2 * 576, 1.0);
        mdct_sub48(&e.gf, silence.data(), silence.data(), spectrum, &e.side);
        for (int g = 0; g < 2; g++)
            for (int ch = 0; ch < 2; ch++)
                for (int i = 0; i < 576; i++) ASSERT_EQ(spectrum[g][ch][i], 0.0) << bt << " " << g << " " << ch << " " << i;
    }
}

TEST(Mdct, OneGranuleMonoLeavesTheRestUntouched)
{
    Encoder e(1, 1);
    e.set_block_types(BLOCK_NORMAL, BLOCK_NORMAL);
    const auto pcm = random_pcm(576 + 480, 31);
    static double spectrum[2][2][576];
    std::fill(&spectrum[0][0][0], &spectrum[0][0][0] + 2 * 2 * 576, 7.0);
    // Channel 1 is not read: a null pointer would crash otherwise.
    mdct_sub48(&e.gf, pcm.data(), nullptr, spectrum, &e.side);
    // With a single granule the new samples must end up in both halves: index 0 is where the next
    // call looks for its previous granule.
    EXPECT_EQ(std::memcmp(e.gfc->subband_samples[0][0], e.gfc->subband_samples[0][1], sizeof e.gfc->subband_samples[0][0]), 0);
    int written = 0;
    for (int i = 0; i < 576; i++) {
        written += spectrum[0][0][i] != 7.0;
        ASSERT_EQ(spectrum[0][1][i], 7.0);
        ASSERT_EQ(spectrum[1][0][i], 7.0);
        ASSERT_EQ(spectrum[1][1][i], 7.0);
    }
    // Not 576, so that a few computed lines may happen to equal the marker 7.0.
    EXPECT_GT(written, 500);
    for (auto &slot : e.gfc->subband_samples[1][0])
        for (double v : slot) ASSERT_EQ(v, 0.0);
}

TEST(Mdct, BandGainsScaleTheStoredSamples)
{
    const auto c = read_window_c();
    const auto pcm = random_pcm(576 * 2 + 480, 41);
    std::map<int, double> gain;
    // The gains are set in both passes but are expected to act only with filter_type 0; with 1 the
    // stored samples must stay unscaled.
    for (int filter_type : {0, 1}) {
        Encoder e(2, 1);
        e.set_block_types(BLOCK_NORMAL, BLOCK_NORMAL);
        e.gfc->filter_type = filter_type;
        // Bands 0 and 1, and 24 upwards, are dropped from the spectrum only. Their stored samples
        // are still expected at gain 1 below, so zeroing must not touch the history.
        e.gfc->highpass_band = 1;
        e.gfc->highpass_start_band = 2;
        e.gfc->highpass_end_band = 3;
        e.gfc->amp_highpass[2] = 0.25;
        e.gfc->amp_highpass[3] = 0.5;
        e.gfc->lowpass_band = 24;
        e.gfc->lowpass_start_band = 20;
        e.gfc->lowpass_end_band = 23;
        const double lp[4] = {0.9, 0.6, 0.3, 0.1};
        for (int k = 20; k < 24; k++) e.gfc->amp_lowpass[k] = lp[k - 20];
        static double spectrum[2][2][576];
        mdct_sub48(&e.gf, pcm.data(), nullptr, spectrum, &e.side);
        for (int g = 0; g < 2; g++)
            for (int t = 0; t < 18; t++) {
                double s[32];
                direct_subband(c, pcm.data(), g, t, s);
                for (int k = 0; k < 32; k++) {
                    // Bands outside the two transition ranges keep gain 1. In band 21, for
                    // example, the stored sample must be 0.6 times the direct one.
                    double amp = 1.0;
                    if (filter_type == 0) {
                        if (k == 2 || k == 3) amp = e.gfc->amp_highpass[k];
                        if (k >= 20 && k < 24) amp = lp[k - 20];
                    }
                    EXPECT_NEAR(e.gfc->subband_samples[0][1 - g][t][mdct_tables::order[k]], s[k] * amp, 1e-9)
                        << "filter_type " << filter_type << " band " << k;
                }
            }
    }
}

}  // namespace
