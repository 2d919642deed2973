// The vector kernels against their scalar forms, bit for bit, at every
// instruction-set level this build and processor offer: random inputs of
// audio size and the edge cases zeros, negative zeros, huge values and
// denormals, alone and mixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bitcount.h"
#include "encoder_state.h"
#include "fft.h"
#include "mdct.h"
#include "psy_tables.h"
#include "psymodel.h"
#include "quant_fixture.h"
#include "quantize_pvt.h"
#include "simd.h"

namespace {

// The levels above the scalar one that can run here.
std::vector<simd_level> vector_levels()
{
    std::vector<simd_level> v;
    for (int l = SIMD_SSE2; l <= simd_best(); l++) v.push_back((simd_level)l);
    return v;
}

const char *level_name(simd_level l) { return l == SIMD_AVX2 ? "AVX2" : l == SIMD_SSE2 ? "SSE2" : "scalar"; }

// Same bits, or both NaN.
template <typename T>
bool same_value(T a, T b)
{
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Inputs of one kind: "random" values of audio size, "zeros" (+0 and -0),
// "huge" (near the largest finite value), "denormal", and "mixed" (all of
// these and ordinary values side by side).
template <typename T>
std::vector<T> edge_input(const std::string &kind, int n, unsigned seed, double scale)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, scale);
    std::uniform_int_distribution<int> pick(0, 4);
    const T huge = std::numeric_limits<T>::max() / 4;
    const T denormal = std::numeric_limits<T>::denorm_min() * 3;
    std::vector<T> v(n);
    for (int i = 0; i < n; i++) {
        const int k = kind == "random" ? 0 : kind == "zeros" ? 1 : kind == "huge" ? 2 : kind == "denormal" ? 3 : pick(rng);
        const bool negative = (rng() & 1) != 0;
        T x;
        switch (k) {
        case 0: x = (T)normal(rng); break;
        case 1: x = negative ? (T)-0.0 : (T)0.0; break;
        case 2: x = negative ? -huge : huge; break;
        case 3: x = negative ? -denormal : denormal; break;
        default: x = (T)(normal(rng) * 1e-3); break;
        }
        v[i] = x;
    }
    return v;
}

const char *const input_kinds[] = {"random", "zeros", "huge", "denormal", "mixed"};

}  // namespace

TEST(SimdKernels, HartleyButterfliesMatchTheScalarForm)
{
    for (int n : {256, 1024})
        for (const char *kind : input_kinds)
            for (unsigned seed = 1; seed <= 3; seed++) {
                const std::vector<float> in = edge_input<float>(kind, n, seed, 30000.0);
                std::vector<float> want = in;
                fht_kernel(SIMD_SCALAR, want.data(), n);
                for (simd_level level : vector_levels()) {
                    std::vector<float> got = in;
                    fht_kernel(level, got.data(), n);
                    for (int i = 0; i < n; i++)
                        ASSERT_TRUE(same_value(got[i], want[i]))
                            << level_name(level) << " n " << n << " " << kind << " seed " << seed << " line " << i
                            << ": " << got[i] << " against " << want[i];
                }
            }
}

// The whole transform of windowed samples, whose first stage and first
// pass run together several groups at a time: every level gives the bits
// of the plain order of the steps, the 4-point transforms of the
// bit-reversed samples one j after another and then every butterfly pass
// in its scalar form.
TEST(SimdKernels, HartleyFirstStageAndPassMatchTheStepsOneByOne)
{
    for (int n : {256, 1024})
        for (const char *kind : input_kinds)
            for (unsigned seed = 1; seed <= 3; seed++) {
                const std::vector<float> v = edge_input<float>(kind, n, seed, 30000.0);
                std::vector<float> want(n);
                const int q1 = n / 4, q2 = n / 2, q3 = 3 * n / 4;
                for (int j = 0; j < n / 8; j++)
                    for (int half = 0; half < 2; half++) {
                        const int i = rv_tbl[1024 / n * j] + half;
                        const float f0 = v[i] + v[i + q2], f1 = v[i] - v[i + q2];
                        const float f2 = v[i + q1] + v[i + q3], f3 = v[i + q1] - v[i + q3];
                        float *out = want.data() + half * q2 + 4 * j;
                        out[0] = f0 + f2;
                        out[1] = f1 + f3;
                        out[2] = f0 - f2;
                        out[3] = f1 - f3;
                    }
                fht_kernel(SIMD_SCALAR, want.data(), n);
                std::vector<simd_level> levels = vector_levels();
                levels.insert(levels.begin(), SIMD_SCALAR);
                for (simd_level level : levels) {
                    std::vector<float> got(n, 1.0f);
                    fht_windowed_kernel(level, v.data(), got.data(), n);
                    for (int i = 0; i < n; i++)
                        ASSERT_TRUE(same_value(got[i], want[i]))
                            << level_name(level) << " n " << n << " " << kind << " seed " << seed << " line " << i
                            << ": " << got[i] << " against " << want[i];
                }
            }
}

// The samples under the window: windows of every kind of value against
// samples at both ends of the 16-bit range, zero and random; every level
// gives the scalar products.
TEST(SimdKernels, WindowedSamplesMatchTheScalarForm)
{
    std::mt19937 rng(29);
    for (int n : {256, 1024})
        for (const char *kind : input_kinds) {
            const std::vector<float> window = edge_input<float>(kind, n, 7, 1.0);
            std::vector<int16_t> s(n);
            for (int i = 0; i < n; i++) {
                const int pick = (int)(rng() % 4);
                s[i] = pick == 0 ? (int16_t)-32768 : pick == 1 ? (int16_t)32767 : pick == 2 ? (int16_t)0 : (int16_t)rng();
            }
            std::vector<float> want(n);
            window_kernel(SIMD_SCALAR, window.data(), s.data(), want.data(), n);
            for (int i = 0; i < n; i++) ASSERT_TRUE(same_value(want[i], window[i] * s[i])) << n << " " << kind << " " << i;
            for (simd_level level : vector_levels()) {
                std::vector<float> got(n);
                window_kernel(level, window.data(), s.data(), got.data(), n);
                for (int i = 0; i < n; i++)
                    ASSERT_TRUE(same_value(got[i], want[i]))
                        << level_name(level) << " n " << n << " " << kind << " sample " << i << ": " << got[i]
                        << " against " << want[i];
            }
        }
}

// Both quantizers at gains that make the values span zero to past the
// largest codable one; a value above the limit refuses the granule at
// every level, and otherwise all 576 quantized values agree.
TEST(SimdKernels, QuantizersMatchTheScalarForm)
{
    testutil::QuantEncoder enc;
    for (int quantization : {0, 1})
        for (int gain : {90, 140, 180, 210, 255})
            for (const char *kind : input_kinds)
                for (unsigned seed = 1; seed <= 4; seed++) {
                    const double istep = ipow20[gain];
                    const double limit = 8206.0 / istep;
                    // Magnitudes (the quantizers' input is xrpow), mostly
                    // below the limit, one in eight seeds past it.
                    std::vector<double> xr = edge_input<double>(kind, 576, seed, 0.3 * limit);
                    for (double &v : xr) v = std::fabs(v);
                    if (std::string(kind) == "zeros") xr[7] = -0.0;
                    // zero lines at the top, as above a lowpass, from a line
                    // that is no multiple of the vector widths
                    if (seed == 3)
                        for (int i = 418 + (int)(std::string(kind).size() % 5); i < 576; i++) xr[i] = 0.0;
                    if (seed == 4 && std::string(kind) == "random") xr[300] = 1.0001 * limit;
                    if (std::string(kind) != "huge")
                        for (double &v : xr)
                            if (v > limit && !(seed == 4 && &v == &xr[300])) v = limit * 0.999;
                    int want[576], got[576];
                    const bool want_refused = quantize_kernel(SIMD_SCALAR, quantization, xr.data(), want, gain, limit);
                    for (simd_level level : vector_levels()) {
                        std::memset(got, 0x55, sizeof got);
                        const bool refused = quantize_kernel(level, quantization, xr.data(), got, gain, limit);
                        ASSERT_EQ(refused, want_refused) << level_name(level) << " " << kind << " gain " << gain;
                        if (refused) continue;
                        for (int i = 0; i < 576; i++)
                            ASSERT_EQ(got[i], want[i]) << level_name(level) << " quantization " << quantization << " "
                                                       << kind << " gain " << gain << " seed " << seed << " line " << i;
                    }
                }
}

// The analysis filterbank of a granule's 18 slots (the window sums and the
// 32-point transforms, two and four slots at a time in the vector forms).
TEST(SimdKernels, FilterbankMatchesTheScalarForm)
{
    for (const char *kind : input_kinds)
        for (unsigned seed = 1; seed <= 3; seed++) {
            const std::vector<double> rev = edge_input<double>(kind, 1056, seed, 12000.0);
            double want[18][32], got[18][32];
            filterbank_kernel(SIMD_SCALAR, rev.data(), want);
            for (simd_level level : vector_levels()) {
                std::memset(got, 0x55, sizeof got);
                filterbank_kernel(level, rev.data(), got);
                for (int t = 0; t < 18; t++)
                    for (int k = 0; k < 32; k++)
                        ASSERT_TRUE(same_value(got[t][k], want[t][k]))
                            << level_name(level) << " " << kind << " seed " << seed << " slot " << t << " position " << k
                            << ": " << got[t][k] << " against " << want[t][k];
            }
        }
}

// The noise of every band of a long and of a short granule (two bands side
// by side with SSE2), with and without the alternative tuning's single-line
// peaks and with the last band (VBR) or without it: band ratios and the
// summary agree bit for bit.
TEST(SimdKernels, BandNoiseMatchesTheScalarForm)
{
    testutil::QuantEncoder enc;
    std::mt19937 rng(7);
    for (int block_type : {BLOCK_NORMAL, BLOCK_SHORT})
        for (int alt : {0, 1})
            for (int vbr : {VBR_OFF, VBR_OLD})
                for (const char *kind : input_kinds)
                    for (unsigned seed = 1; seed <= 3; seed++) {
                        enc.gf.alt_psy_tuning = alt;
                        enc.gf.vbr_mode = vbr;
                        std::vector<double> xr = edge_input<double>(kind, 576, seed, 0.05);
                        int ix[576];
                        for (int i = 0; i < 576; i++) ix[i] = (int)(rng() % 12) * (i < 400 ? 1 : 0);
                        granule_info gi{};
                        gi.block_type = block_type;
                        gi.global_gain = 150 + (int)(rng() % 40);
                        gi.scalefac_scale = (int)(rng() % 2);
                        gi.preflag = block_type == BLOCK_SHORT ? 0 : (int)(rng() % 2);
                        for (int w = 0; w < 3; w++) gi.subblock_gain[w] = (int)(rng() % 3);
                        scalefac_set sf{};
                        for (int b = 0; b < 22; b++) sf.l[b] = (int)(rng() % 4);
                        for (int b = 0; b < 13; b++)
                            for (int w = 0; w < 3; w++) sf.s[b][w] = (int)(rng() % 4);
                        band_values xmin{};
                        for (int b = 0; b < 22; b++) xmin.long_sfb[b] = 1e-9 * (1 + (int)(rng() % 100));
                        for (int b = 0; b < 13; b++)
                            for (int w = 0; w < 3; w++) xmin.short_sfb[b][w] = 1e-9 * (1 + (int)(rng() % 100));

                        double want_fsf[4][22] = {}, got_fsf[4][22] = {};
                        noise_result want{}, got{};
                        const int want_over =
                            calc_noise_kernel(SIMD_SCALAR, &enc.gf, xr.data(), ix, &gi, want_fsf, &xmin, &sf, &want);
                        for (simd_level level : vector_levels()) {
                            std::memset(got_fsf, 0, sizeof got_fsf);
                            const int over =
                                calc_noise_kernel(level, &enc.gf, xr.data(), ix, &gi, got_fsf, &xmin, &sf, &got);
                            const std::string where = std::string(level_name(level)) + " block " +
                                                      std::to_string(block_type) + " alt " + std::to_string(alt) +
                                                      " " + kind + " seed " + std::to_string(seed);
                            ASSERT_EQ(over, want_over) << where;
                            ASSERT_EQ(got.over_count, want.over_count) << where;
                            ASSERT_EQ(got.band_count, want.band_count) << where;
                            ASSERT_TRUE(same_value(got.over_noise, want.over_noise)) << where;
                            ASSERT_TRUE(same_value(got.tot_noise, want.tot_noise)) << where;
                            ASSERT_TRUE(same_value(got.max_noise, want.max_noise)) << where;
                            for (int r = 0; r < 4; r++)
                                for (int b = 0; b < 22; b++)
                                    ASSERT_TRUE(same_value(got_fsf[r][b], want_fsf[r][b]))
                                        << where << " row " << r << " band " << b;
                        }
                    }
    enc.gf.alt_psy_tuning = 0;
    enc.gf.vbr_mode = VBR_OFF;
}

// The top of a granule for bit counting: the all-zero end, the count1
// region of quadruples of 0 and 1 below it, and the two tables' lengths of
// those quadruples. Granules ending at every alignment, a 2 or a larger
// value just below, above or inside the quadruples, values that are not
// magnitudes (negative, the sign bit alone), and the empty and the full
// spectrum.
TEST(SimdKernels, Count1ScanMatchesTheScalarForm)
{
    std::mt19937 rng(31);
    const int odd[] = {2, 3, 15, 8206, -1, INT32_MIN, 0x7FFFFFFF, 0x10001};
    int checked = 0;
    for (int round = 0; round < 6000; round++) {
        int ix[576] = {};
        const int top = (int)(rng() % 577);         // lines from here up are 0
        const int ones = top - (int)(rng() % (top + 1));  // 0s and 1s from here to top
        for (int i = 0; i < top; i++) ix[i] = i >= ones ? (int)(rng() % 2) : (int)(rng() % 20);
        if (top > 0 && round % 3 == 0) ix[top - 1] = 1;
        if (round % 5 == 0 && top > 0) ix[rng() % top] = odd[rng() % 8];
        if (round == 1)
            for (int &v : ix) v = 1;
        const count1_span want = count1_scan(SIMD_SCALAR, ix);
        for (simd_level level : vector_levels()) {
            const count1_span got = count1_scan(level, ix);
            ASSERT_EQ(got.count1_end, want.count1_end) << level_name(level) << " round " << round;
            ASSERT_EQ(got.big_values, want.big_values) << level_name(level) << " round " << round;
            ASSERT_EQ(got.ab, want.ab) << level_name(level) << " round " << round;
        }
        checked += want.count1_end > want.big_values;
    }
    EXPECT_GT(checked, 2000);
    int zeros[576] = {};
    const count1_span none = count1_scan(SIMD_SCALAR, zeros);
    EXPECT_EQ(none.count1_end, 0);
    EXPECT_EQ(none.big_values, 0);
    EXPECT_EQ(none.ab, 0u);
}

// The packed lengths in tables 2 and 3 of stretches of values 0..2 of
// every even length and start, from all 0s to all 2s (the last entry of the
// table, which the vector form reads apart) and random mixtures.
TEST(SimdKernels, PairLengths23MatchTheScalarForm)
{
    std::mt19937 rng(47);
    int ix[576];
    for (int round = 0; round < 3000; round++) {
        const int fill = round % 4;  // 0, 1, 2: every value that; 3: random
        for (int &v : ix) v = fill < 3 ? fill : (int)(rng() % 3);
        const int from = 2 * (int)(rng() % 289);
        const int to = from + 2 * (int)(rng() % ((576 - from) / 2 + 1));
        const uint32_t want = pair_lengths_2_3(SIMD_SCALAR, ix + from, ix + to);
        for (simd_level level : vector_levels())
            ASSERT_EQ(pair_lengths_2_3(level, ix + from, ix + to), want)
                << level_name(level) << " round " << round << " lines " << from << ".." << to;
    }
    for (int &v : ix) v = 2;
    EXPECT_EQ(pair_lengths_2_3(SIMD_SCALAR, ix, ix + 576), 288 * pair_cost_2_3[8]);
}

// The 3/4 powers of a granule and its largest magnitude, with blocks of
// zero lines among the others.
TEST(SimdKernels, XrpowMatchesTheScalarForm)
{
    for (const char *kind : input_kinds)
        for (unsigned seed = 1; seed <= 4; seed++) {
            std::vector<double> xr = edge_input<double>(kind, 576, seed, 3000.0);
            if (seed % 2 == 0)
                for (int i = 0; i < 576; i++)
                    if ((i / 8) % 3 == 1 || i >= 400) xr[i] = (i % 2) ? 0.0 : -0.0;
            double want[576], got[576];
            const double want_largest = xrpow_kernel(SIMD_SCALAR, xr.data(), want);
            for (simd_level level : vector_levels()) {
                std::memset(got, 0x55, sizeof got);
                const double largest = xrpow_kernel(level, xr.data(), got);
                ASSERT_TRUE(same_value(largest, want_largest)) << level_name(level) << " " << kind << " seed " << seed;
                for (int i = 0; i < 576; i++)
                    ASSERT_TRUE(same_value(got[i], want[i]))
                        << level_name(level) << " " << kind << " seed " << seed << " line " << i;
            }
        }
}

// The amplification of a band's lines, for bands of every width and
// start (odd ones too) and factors that make values overflow, underflow
// into denormals or stay at zero.
TEST(SimdKernels, BandAmplificationMatchesTheScalarForm)
{
    const double factors[] = {1.2968395546510096, 1.6817928305074292, 1e300, 1e-300};
    for (const char *kind : input_kinds)
        for (double factor : factors)
            for (int from : {0, 1, 4, 17, 300})
                for (int width : {0, 1, 2, 3, 4, 6, 76, 576 - 300}) {
                    const int to = std::min(from + width, 576);
                    const std::vector<double> xr = edge_input<double>(kind, 576, (unsigned)(from + width), 3000.0);
                    std::vector<double> want = xr;
                    scale_lines_kernel(SIMD_SCALAR, want.data(), from, to, factor);
                    for (simd_level level : vector_levels()) {
                        std::vector<double> got = xr;
                        scale_lines_kernel(level, got.data(), from, to, factor);
                        for (int i = 0; i < 576; i++)
                            ASSERT_TRUE(same_value(got[i], want[i]))
                                << level_name(level) << " " << kind << " from " << from << " to " << to << " line " << i;
                    }
                }
}

// The signs of the spectrum given to quantized magnitudes: negative lines
// (denormal and huge ones among them) negate their value, +0, -0 and
// positive lines keep it.
TEST(SimdKernels, SignsMatchTheScalarForm)
{
    std::mt19937 rng(61);
    for (const char *kind : input_kinds)
        for (unsigned seed = 1; seed <= 3; seed++) {
            const std::vector<double> xr = edge_input<double>(kind, 576, seed, 1.0);
            int magnitudes[576];
            for (int &v : magnitudes) v = (int)(rng() % 8207);
            int want[576], got[576];
            std::memcpy(want, magnitudes, sizeof want);
            give_signs_kernel(SIMD_SCALAR, xr.data(), want);
            for (simd_level level : vector_levels()) {
                std::memcpy(got, magnitudes, sizeof got);
                give_signs_kernel(level, xr.data(), got);
                for (int i = 0; i < 576; i++)
                    ASSERT_EQ(got[i], want[i]) << level_name(level) << " " << kind << " seed " << seed << " line " << i;
            }
        }
}

// The power spectra of a long and a short Hartley spectrum.
TEST(SimdKernels, PowerSpectrumMatchesTheScalarForm)
{
    for (int n : {1024, 256})
        for (const char *kind : input_kinds)
            for (unsigned seed = 1; seed <= 3; seed++) {
                const std::vector<float> x = edge_input<float>(kind, n, seed, 30000.0);
                std::vector<float> want(n / 2 + 1), got(n / 2 + 1);
                psy_power_spectrum(SIMD_SCALAR, x.data(), n, want.data());
                for (simd_level level : vector_levels()) {
                    std::fill(got.begin(), got.end(), -1.0f);
                    psy_power_spectrum(level, x.data(), n, got.data());
                    for (int j = 0; j <= n / 2; j++)
                        ASSERT_TRUE(same_value(got[j], want[j]))
                            << level_name(level) << " n " << n << " " << kind << " seed " << seed << " line " << j;
                }
            }
}

// The spreading of the long partitions' energies, rows of random ranges
// (zeros outside them, as the tables have them) normalised by the set-up:
// every level gives the bits of the sums row by row over each row's own
// range, with finite energies of every kind and with an infinite one
// (where the rows go one by one).
TEST(SimdKernels, LongSpreadingMatchesTheSumsRowByRow)
{
    testutil::QuantEncoder enc;
    encoder_state *gfc = enc.gfc;
    std::mt19937 rng(43);
    const double snr_weight_s[64] = {};
    for (const char *kind : input_kinds)
        for (unsigned seed = 1; seed <= 6; seed++) {
            gfc->partitions_l = 1 + (int)(rng() % 64);
            gfc->partitions_used_l = 1 + (int)(rng() % gfc->partitions_l);
            gfc->partitions_used_s = 0;
            std::memset(gfc->spread_l, 0, sizeof gfc->spread_l);
            for (int b = 0; b < gfc->partitions_used_l; b++) {
                const int first = (int)(rng() % gfc->partitions_l);
                const int last = first + (int)(rng() % std::min(16, gfc->partitions_l - first));
                for (int k = first; k <= last; k++) gfc->spread_l[b][k] = (double)(1 + rng() % 1000) / 997.0;
            }
            psy_spreading_finish(gfc, 0, snr_weight_s);
            double eb[64], cb[64];
            const std::vector<double> e = edge_input<double>(kind, 64, seed, 1e6);
            const std::vector<double> c = edge_input<double>(kind, 64, seed + 50, 1e6);
            for (int k = 0; k < 64; k++) {
                eb[k] = std::fabs(e[k]);
                cb[k] = std::fabs(c[k]);
            }
            if (seed == 6) eb[gfc->partitions_l - 1] = HUGE_VAL;
            double want_e[64], want_c[64];
            for (int b = 0; b < gfc->partitions_used_l; b++) {
                double se = 0, sc = 0;
                for (int k = gfc->spread_range_l[b][0]; k <= gfc->spread_range_l[b][1]; k++) {
                    se += gfc->spread_l[b][k] * eb[k];
                    sc += gfc->spread_l[b][k] * cb[k];
                }
                want_e[b] = se;
                want_c[b] = sc;
            }
            std::vector<simd_level> levels = vector_levels();
            levels.insert(levels.begin(), SIMD_SCALAR);
            for (simd_level level : levels) {
                double got_e[64], got_c[64];
                psy_long_spread(level, gfc, eb, cb, got_e, got_c);
                for (int b = 0; b < gfc->partitions_used_l; b++)
                    ASSERT_TRUE(same_value(got_e[b], want_e[b]) && same_value(got_c[b], want_c[b]))
                        << level_name(level) << " " << kind << " seed " << seed << " row " << b << ": " << got_e[b]
                        << " " << got_c[b] << " against " << want_e[b] << " " << want_c[b];
            }
        }
}

// The spreading of the three short windows' partition energies, over rows
// of every length up to the whole table.
TEST(SimdKernels, ShortSpreadingMatchesTheScalarForm)
{
    testutil::QuantEncoder enc;
    encoder_state *gfc = enc.gfc;
    std::mt19937 rng(41);
    for (const char *kind : input_kinds)
        for (unsigned seed = 1; seed <= 4; seed++) {
            gfc->partitions_used_s = 1 + (int)(rng() % 64);
            for (int b = 0; b < 64; b++) {
                const int first = (int)(rng() % 64);
                gfc->spread_range_s[b][0] = first;
                gfc->spread_range_s[b][1] = first + (int)(rng() % (64 - first));
                for (int k = 0; k < 64; k++) gfc->spread_s[b][k] = (double)(rng() % 1000) / 997.0;
            }
            double eb[3][64];
            for (int w = 0; w < 3; w++) {
                const std::vector<double> v = edge_input<double>(kind, 64, seed * 3 + w, 1e6);
                for (int k = 0; k < 64; k++) eb[w][k] = std::fabs(v[k]) * (seed == 4 ? -1 : 1);
            }
            double want[3][64] = {}, got[3][64];
            psy_short_spread(SIMD_SCALAR, gfc, eb, want);
            for (simd_level level : vector_levels()) {
                std::memset(got, 0, sizeof got);
                psy_short_spread(level, gfc, eb, got);
                for (int w = 0; w < 3; w++)
                    for (int b = 0; b < gfc->partitions_used_s; b++)
                        ASSERT_TRUE(same_value(got[w][b], want[w][b]))
                            << level_name(level) << " " << kind << " seed " << seed << " window " << w << " row " << b;
            }
        }
}

// The MDCTs of two granules of two channels, frame after frame (the
// history of the first calls feeding the later ones), in every block type
// of granule and channel, with bands outside the pass band and the
// polyphase gain ramps, from samples of every kind.
TEST(SimdKernels, MdctMatchesTheScalarForm)
{
    testutil::QuantEncoder enc;
    encoder_state *gfc = enc.gfc;
    gfc->lowpass_band = 27;
    gfc->highpass_band = 1;
    gfc->filter_type = 0;
    gfc->highpass_start_band = 1;
    gfc->highpass_end_band = 3;
    gfc->lowpass_start_band = 24;
    gfc->lowpass_end_band = 27;
    for (int k = 0; k < 32; k++) {
        gfc->amp_highpass[k] = k < 4 ? 0.25 * k : 1.0;
        gfc->amp_lowpass[k] = k >= 24 ? 0.2 * (28 - k) : 1.0;
    }
    for (simd_level level : vector_levels()) {
        double history[2][2][18][32];
        std::memset(gfc->subband_samples, 0, sizeof gfc->subband_samples);
        std::mt19937 rng(53);
        for (const char *kind : input_kinds)
            for (int frame = 0; frame < 4; frame++) {
                std::vector<int16_t> pcm[2];
                for (int ch = 0; ch < 2; ch++) {
                    const std::vector<double> v = edge_input<double>(kind, 1632, 100 * frame + ch + 7, 9000.0);
                    for (double d : v)
                        pcm[ch].push_back((int16_t)std::max(-32768.0, std::min(32767.0, std::isfinite(d) ? d : 0.0)));
                }
                frame_side_info side{};
                for (int gr = 0; gr < 2; gr++)
                    for (int ch = 0; ch < 2; ch++) side.gr[gr][ch].block_type = (int)(rng() % 4);
                std::memcpy(history, gfc->subband_samples, sizeof history);
                static double want[2][2][576], got[2][2][576];
                mdct_kernel(SIMD_SCALAR, &enc.gf, pcm[0].data(), pcm[1].data(), want, &side);
                double after[2][2][18][32];
                std::memcpy(after, gfc->subband_samples, sizeof after);
                std::memcpy(gfc->subband_samples, history, sizeof history);
                std::memset(got, 0x55, sizeof got);
                mdct_kernel(level, &enc.gf, pcm[0].data(), pcm[1].data(), got, &side);
                ASSERT_EQ(std::memcmp(after, gfc->subband_samples, sizeof after), 0) << level_name(level);
                for (int gr = 0; gr < 2; gr++)
                    for (int ch = 0; ch < 2; ch++)
                        for (int i = 0; i < 576; i++)
                            ASSERT_TRUE(same_value(got[gr][ch][i], want[gr][ch][i]))
                                << level_name(level) << " " << kind << " frame " << frame << " granule " << gr
                                << " channel " << ch << " block " << side.gr[gr][ch].block_type << " line " << i;
            }
    }
}
