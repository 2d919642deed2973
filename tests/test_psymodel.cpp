// Psychoacoustic analysis and block switching: the steps of the model as
// functions (masking addition, predictor, tonality, attack decision, block
// state machine), then the model as a whole on generated signals.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "encoder_state.h"
#include "fft.h"
#include "layer3_ref.h"
#include "psymodel.h"
#include "util.h"

namespace {

using Signal = std::vector<int16_t>;

// What one call hands out.
struct Output {
    psy_ratio lr[2][2];
    psy_ratio ms[2][2];
    double pe[2], pe_ms[2];
    int block_type[2];
    double ms_ratio, ms_ratio_next, ms_energy_ratio;
    int result;
};

// An encoder record prepared as the parameter derivation leaves it, and
// the analysis run granule by granule over two channel signals.
struct Model {
    encoder_flags gf{};
    explicit Model(int rate = 44100, int mode = JOINT_STEREO, int channels = 2)
    {
        EXPECT_EQ(quob_init(&gf), 0);
        gf.out_samplerate = rate;
        gf.mode = mode;
        gf.mpeg_version = rate >= 32000 ? 1 : 0;
        gf.internal->channels = channels;
        gf.internal->scalefac_band = layer3_ref::sfb_bounds(rate);
    }
    ~Model() { freegfc(gf.internal); }
    Model(const Model &) = delete;
    Model &operator=(const Model &) = delete;
    encoder_state *gfc() { return gf.internal; }

    // Analyses the granule starting at sample `start`; handed-out values go
    // to `out` (prefilled with a sentinel to see what is left untouched).
    Output call(const Signal &l, const Signal &r, size_t start, int gr_out = 0)
    {
        Output o;
        std::memset(&o, 0x7f, sizeof o);  // sentinel: large doubles, large ints
        const int16_t *buf[2] = {l.data() + start, r.data() + start};
        o.result = L3psycho_anal(&gf, buf, gr_out, &o.ms_ratio, &o.ms_ratio_next, &o.ms_energy_ratio, o.lr, o.ms,
                                 o.pe, o.pe_ms, o.block_type);
        return o;
    }

    // Runs every granule of the signals (576 samples apart) and returns what
    // each call handed out.
    std::vector<Output> run(const Signal &l, const Signal &r)
    {
        std::vector<Output> outs;
        for (size_t g = 0; 576 * g + 1024 <= l.size(); g++) {
            outs.push_back(call(l, r, 576 * g, (int)(g % 2)));
            EXPECT_EQ(outs.back().result, 0);
        }
        return outs;
    }
};

Signal silence(size_t n)
{
    return Signal(n, 0);
}

Signal tone(size_t n, double freq, double amp, int rate = 44100)
{
    Signal s(n);
    for (size_t i = 0; i < n; i++) s[i] = (int16_t)std::lrint(amp * std::sin(2 * M_PI * freq * i / rate));
    return s;
}

Signal noise(size_t n, int amp, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-amp, amp);
    Signal s(n);
    for (auto &v : s) v = (int16_t)d(rng);
    return s;
}

std::vector<int> types_of(const std::vector<Output> &outs, int ch)
{
    std::vector<int> t;
    for (const Output &o : outs) t.push_back(o.block_type[ch]);
    return t;
}

std::string describe(const std::vector<int> &t)
{
    static const char *name = "NASP";  // normal, start, short, stop
    std::string s;
    for (int v : t) s += (v >= 0 && v < 4) ? name[v] : '?';
    return s;
}

// Every type follows the one before as the bitstream allows: a short
// granule only after a start or short one, a start only before a short one.
bool legal_sequence(const std::vector<int> &t, std::string *why)
{
    for (size_t i = 0; i < t.size(); i++) {
        if (t[i] < 0 || t[i] > 3) {
            *why = "bad type at " + std::to_string(i);
            return false;
        }
        if (i == 0) continue;
        const int a = t[i - 1], b = t[i];
        const bool ok = (a == BLOCK_NORMAL && (b == BLOCK_NORMAL || b == BLOCK_START)) ||
                        (a == BLOCK_START && b == BLOCK_SHORT) ||
                        (a == BLOCK_SHORT && (b == BLOCK_SHORT || b == BLOCK_STOP)) ||
                        (a == BLOCK_STOP && (b == BLOCK_NORMAL || b == BLOCK_START));
        if (!ok) {
            *why = "illegal step at " + std::to_string(i) + ": " + describe(t);
            return false;
        }
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Steps of the model

TEST(MaskAdd, BranchPoints)
{
    struct Case {
        double m1, m2;
        int k;
        double expect;
    };
    const double t1_0 = 3.3246, t2_0 = 1.33352, t3_0 = 2.35364;
    const double step = std::pow(10.0, 1.0 / 16);  // one step of the level index
    const Case cases[] = {
        {0, 5, 0, 5},  // no first masker: the second alone
        {0, 0, 7, 0},
        {100, 0, 0, 100},  // silent second masker: the first alone
        {300, 0, 9, 300},
        {170, 0, 9, 170},
        // near (|k| <= 3), equal levels (index 0)
        {50, 50, 0, 100 * (1 - 0.5 + 0.5 * t2_0)},
        {100, 100, 3, 200 * t2_0},  // m = 200 takes the loud branch
        {100, 100, -3, 200 * t2_0},
        {10, 10 * std::pow(step, 8.5), 1,
         (10 + 10 * std::pow(step, 8.5)) * (1 - (10 + 10 * std::pow(step, 8.5)) / 200 +
                                            (10 + 10 * std::pow(step, 8.5)) / 200 * 1.14758)},  // index 8
        {10 * std::pow(step, 8.5), 10, 2,
         (10 + 10 * std::pow(step, 8.5)) * (1 - (10 + 10 * std::pow(step, 8.5)) / 200 +
                                            (10 + 10 * std::pow(step, 8.5)) / 200 * 1.14758)},  // sign ignored
        {100, 100 * std::pow(step, 9.5), 0, 100 + 100 * std::pow(step, 9.5)},  // index 9
        // far (|k| > 3)
        {100, 100, 4, 200 * t1_0},  // m = 200
        {100, 100, -4, 200 * t1_0},
        {1000, 1000 * std::pow(step, 24.5), 10, (1000 + 1000 * std::pow(step, 24.5)) * 1.0},  // index 24
        {1000, 1000 * std::pow(step, 25.5), 10, 1000 + 1000 * std::pow(step, 25.5)},  // index 25
        {75, 75, 5, 150 * t3_0},  // m = 150 takes the quiet branch
        {87.5, 87.5, 5, 175 * (t3_0 * 0.5 + t1_0 * 0.5)},  // halfway between 150 and 200
        {1, 149 * 1, 6, 150 * 1.0},  // index 34: beyond every table
    };
    for (const Case &c : cases) {
        EXPECT_NEAR(mask_add(c.m1, c.m2, c.k), c.expect, 1e-9 * std::fmax(1, c.expect))
            << c.m1 << " " << c.m2 << " " << c.k;
    }
    // between 150 and 200: index 13 still blends table 3, index 14 blends 1
    {
        const double m2 = 22 * std::pow(step, 13.5), m = 22 + m2, f = (m - 150) / 50;
        ASSERT_GT(m, 150);
        ASSERT_LT(m, 200);
        EXPECT_NEAR(mask_add(22, m2, 4), m * (1.03826 * (1 - f) + 1.46658 * f), 1e-9);
    }
    {
        const double m1 = 20, m2 = m1 * std::pow(step, 14.5), m = m1 + m2, f = (m - 150) / 50;
        ASSERT_GT(m, 150);
        ASSERT_LT(m, 200);
        EXPECT_NEAR(mask_add(m1, m2, 4), m * (1.0 * (1 - f) + 1.37074 * f), 1e-9);
    }
    {
        const double m1 = 5, m2 = m1 * std::pow(step, 24.5), m = m1 + m2;
        ASSERT_GT(m, 150);
        ASSERT_LT(m, 200);
        const double f = (m - 150) / 50;
        EXPECT_NEAR(mask_add(m1, m2, 4), m * (1 - f + 1.0 * f), 1e-9);
        const double m3 = 4.3 * std::pow(step, 25.5);  // index 25: plain sum
        ASSERT_GT(4.3 + m3, 150);
        ASSERT_LT(4.3 + m3, 200);
        EXPECT_NEAR(mask_add(4.3, m3, 4), 4.3 + m3, 1e-9);
    }
}

namespace {

// A line's complex value from its Hartley pair.
std::complex<double> complex_of(double a, double b)
{
    return {(a + b) / 2, (a - b) / 2};
}

// Unpredictability from complex arithmetic: the line predicted with the
// magnitude extrapolated as 2 r1 - r2 and the phase advanced by the last
// phase step, its distance normalised by rn + |2 r1 - r2|.
double reference_unpredictability(double an, double bn, double a1, double b1, double a2, double b2)
{
    const auto zn = complex_of(an, bn), z1 = complex_of(a1, b1), z2 = complex_of(a2, b2);
    const double rn = std::abs(zn), r1 = std::abs(z1), r2 = std::abs(z2);
    std::complex<double> phasor = 1;
    if (r1 != 0) phasor = z1 * z1 / (r1 * r1);
    if (r2 != 0) phasor *= std::conj(z2) / r2;
    const auto predicted = (2 * r1 - r2) * phasor;
    const double d = rn + std::fabs(2 * r1 - r2);
    return d == 0 ? 0 : std::abs(zn - predicted) / d;
}

spectral_line line_of(double a, double b)
{
    const double r = std::abs(complex_of(a, b));
    return {a, b, r, r * r};
}

}  // namespace

TEST(Unpredictability, AgainstComplexArithmetic)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> d(-1000, 1000);
    for (int n = 0; n < 2000; n++) {
        double v[6];
        for (double &x : v) x = d(rng);
        if (n % 10 == 1) v[2] = v[3] = 0;  // no previous line
        if (n % 10 == 2) v[4] = v[5] = 0;  // no line two granules back
        if (n % 10 == 3) v[0] = v[1] = 0;  // no current line
        const float u = psy_unpredictability(line_of(v[0], v[1]), line_of(v[2], v[3]), line_of(v[4], v[5]));
        const double ref = reference_unpredictability(v[0], v[1], v[2], v[3], v[4], v[5]);
        ASSERT_NEAR(u, ref, 1e-6 * std::fmax(1, ref)) << n;
    }
    // a steady tone: constant magnitude, constant phase step
    for (double step : {0.0, 0.3, 1.7, -2.5}) {
        std::complex<double> z[3];
        for (int g = 0; g < 3; g++) z[g] = std::polar(800.0, 0.4 + step * g);
        auto hartley = [](std::complex<double> c) { return line_of(c.real() + c.imag(), c.real() - c.imag()); };
        EXPECT_NEAR(psy_unpredictability(hartley(z[2]), hartley(z[1]), hartley(z[0])), 0.0, 1e-9) << step;
    }
    // nothing at all: 0
    EXPECT_EQ(psy_unpredictability(line_of(0, 0), line_of(0, 0), line_of(0, 0)), 0.0f);
}

TEST(Unpredictability, TinyMagnitudes)
{
    // Magnitudes near the bottom of single precision: the result is the same
    // as for the same lines at a normal scale, and never undefined.
    const double v[6] = {3, -1, 2, 2.5, -1.5, 0.5};
    const double ref = reference_unpredictability(v[0], v[1], v[2], v[3], v[4], v[5]);
    for (double scale : {1e-20, 1e-30, 1e-38, 1e-42}) {
        spectral_line l[3];
        for (int i = 0; i < 3; i++) {
            const float a = (float)(v[2 * i] * scale), b = (float)(v[2 * i + 1] * scale);
            const double r = (float)std::sqrt(((double)a * a + (double)b * b) / 2);
            l[i] = {a, b, r, r * r};
        }
        const float u = psy_unpredictability(l[0], l[1], l[2]);
        EXPECT_TRUE(std::isfinite(u)) << scale;
        if (scale >= 1e-38) {
            EXPECT_NEAR(u, ref, 1e-5) << scale;
        }
    }
    // an undefined intermediate is reported as 0
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(psy_unpredictability({inf, 0, inf, inf}, line_of(1, 2), line_of(2, 1)), 0.0f);
}

namespace {

// Lines for the vector forms of the unpredictability: lines without a
// past, silent lines, tiny, huge, infinite and undefined values, and 40
// random lines from `seed`.
std::vector<spectral_line> kernel_test_lines(unsigned seed)
{
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    std::vector<spectral_line> lines = {line_of(0, 0), line_of(1e-42, -1e-42), line_of(3e38, 1e38), {inf, 0, inf, inf},
                                        {nan, 1, nan, nan}, {0, 0, 0, 0}, {-0.0, 0.0, 0.0, 0.0}, {1, 1, 0, 0}};
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(-1000, 1000);
    for (int n = 0; n < 40; n++) lines.push_back(line_of(d(rng), d(rng)));
    return lines;
}

bool same(float x, float y) { return std::memcmp(&x, &y, sizeof x) == 0; }

}  // namespace

TEST(Unpredictability, PairGivesTheBitsOfTheSingleLine)
{
    // The test lines, each paired with every other case in both lanes.
    const std::vector<spectral_line> lines = kernel_test_lines(11);
    const size_t count = lines.size();
    for (size_t i = 0; i < count * count; i++) {
        const spectral_line now[2] = {lines[i % count], lines[(i * 7 + 3) % count]};
        const spectral_line past1[2] = {lines[i / count], lines[(i * 5 + 1) % count]};
        const spectral_line past2[2] = {lines[(i * 3) % count], lines[(i * 11 + 2) % count]};
        float u[2];
        psy_unpredictability_pair(now, past1, past2, u);
        for (int n = 0; n < 2; n++)
            ASSERT_TRUE(same(u[n], psy_unpredictability(now[n], past1[n], past2[n]))) << i << " lane " << n;
    }
}

TEST(Unpredictability, FourLinesGiveTheBitsOfTheSingleLine)
{
    // The cases of the pair, four at a time (AVX2 where the processor has
    // it), each case in every lane beside every other.
    const std::vector<spectral_line> lines = kernel_test_lines(12);
    const size_t count = lines.size();
    for (size_t i = 0; i < count * count; i++) {
        spectral_line now[4], past1[4], past2[4];
        for (size_t n = 0; n < 4; n++) {
            now[n] = lines[(i * (2 * n + 1) + n) % count];
            past1[n] = lines[(i / count + 3 * n) % count];
            past2[n] = lines[(i * (n + 3) + 2) % count];
        }
        float u[4];
        psy_unpredictability_quad(now, past1, past2, u);
        for (int n = 0; n < 4; n++)
            ASSERT_TRUE(same(u[n], psy_unpredictability(now[n], past1[n], past2[n]))) << i << " lane " << n;
    }
}

TEST(Tonality, EndPointsAndMiddle)
{
    const double tonal = std::pow(10.0, -1.8), noisy = std::pow(10.0, -0.6);
    EXPECT_EQ(psy_snr_factor(0, 0), 0);  // no energy
    EXPECT_EQ(psy_snr_factor(1000, 0), tonal);  // perfectly predictable
    EXPECT_EQ(psy_snr_factor(1, std::exp(-3.0209302)), tonal);
    EXPECT_NEAR(psy_snr_factor(1, std::exp(-3.0209302) * 1.000001), tonal, 1e-5 * tonal);  // continuous
    EXPECT_EQ(psy_snr_factor(1, std::exp(-0.6953488)), noisy);
    EXPECT_NEAR(psy_snr_factor(1, std::exp(-0.6953488) * 0.999999), noisy, 1e-5 * noisy);
    EXPECT_EQ(psy_snr_factor(2, 2), noisy);  // unpredictable
    // tonality 1/2: threshold 12 dB below the energy
    const double half = std::exp((-0.299 - 0.5) / 0.43);
    EXPECT_NEAR(psy_snr_factor(4, 4 * half), std::pow(10.0, -1.2), 1e-12);
    // monotonic in between
    double last = 0;
    for (double r = 0.05; r < 0.5; r += 0.01) {
        const double f = psy_snr_factor(1, r);
        EXPECT_GE(f, last);
        last = f;
    }
}

TEST(BlockSwitching, StateTable)
{
    struct Case {
        int stored, short_wish, out, next;
    };
    const Case cases[] = {
        {BLOCK_NORMAL, 0, BLOCK_NORMAL, BLOCK_NORMAL}, {BLOCK_NORMAL, 1, BLOCK_START, BLOCK_SHORT},
        {BLOCK_SHORT, 0, BLOCK_SHORT, BLOCK_STOP},     {BLOCK_SHORT, 1, BLOCK_SHORT, BLOCK_SHORT},
        {BLOCK_STOP, 0, BLOCK_STOP, BLOCK_NORMAL},     {BLOCK_STOP, 1, BLOCK_SHORT, BLOCK_SHORT},
    };
    for (const Case &c : cases) {
        int32_t stored = c.stored;
        EXPECT_EQ(psy_block_switch(&stored, c.short_wish), c.out) << c.stored << " " << c.short_wish;
        EXPECT_EQ(stored, c.next);
    }

    struct Sequence {
        std::vector<int> wishes;  // short wish of every call
        std::string handed_out;  // N normal, A start, S short, P stop
    };
    const Sequence sequences[] = {
        {{0, 0, 0, 1, 0, 0, 0}, "SPNASPN"},  // one attack
        {{0, 0, 1, 1, 0, 0}, "SPASSP"},  // two short wishes in a row
        {{0, 0, 1, 0, 1, 0, 0}, "SPASSSP"},  // a short wish right after a stop decision
        {{1, 1, 0, 0}, "SSSP"},
        {{0, 0, 0, 0}, "SPNN"},  // start-up: short, stop, normal
    };
    for (const Sequence &s : sequences) {
        int32_t stored = BLOCK_SHORT;  // as after the first call's set-up
        std::vector<int> out;
        for (int w : s.wishes) out.push_back(psy_block_switch(&stored, w));
        EXPECT_EQ(describe(out), s.handed_out);
    }
}

TEST(BlockSwitching, AttackBoundaries)
{
    struct Case {
        double pe, emin, emax;
        int no_short, wish;
    };
    const Case cases[] = {
        {3000, 1, 1, 0, 0},     {3000.001, 1, 1, 0, 1},    {0, 1, 30, 0, 0},       {0, 1, 30.0001, 0, 1},
        {1000, 1, 10.01, 0, 0}, {1000.01, 1, 10.01, 0, 1}, {1000.01, 1, 10, 0, 0}, {2999, 0, 0, 0, 0},
        {0, 0, 1e-9, 0, 1},     {5000, 1, 100, 1, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(psy_wants_short(c.pe, c.emin, c.emax, c.no_short), c.wish)
            << c.pe << " " << c.emin << " " << c.emax << " " << c.no_short;
}

TEST(StereoRatio, BandDistance)
{
    EXPECT_EQ(psy_lr_distance(5, 5), 0);
    EXPECT_EQ(psy_lr_distance(1, 1000), 3);
    EXPECT_EQ(psy_lr_distance(1000, 1), 3);
    EXPECT_NEAR(psy_lr_distance(1, 999), std::log10(999.0), 1e-12);
    EXPECT_EQ(psy_lr_distance(0, 0), 3);
    EXPECT_EQ(psy_lr_distance(0, 1), 3);
}

// ---------------------------------------------------------------------------
// The model as a whole

namespace {

constexpr size_t granules(int n)
{
    return 576 * (size_t)n + 1024;
}

// Band value from partition values with the edge weights, summed in the
// model's order.
double band_sum(const double *v, int bu, int bo, double w1, double w2)
{
    double s = w1 * v[bu] + w2 * v[bo];
    for (int b = bu + 1; b < bo; b++) s += v[b];
    return s;
}

// Still holding the sentinel that Model::call writes before each call.
template <typename T>
bool untouched(const T &v)
{
    T sentinel;
    std::memset(&sentinel, 0x7f, sizeof sentinel);
    return std::memcmp(&v, &sentinel, sizeof v) == 0;
}

bool all_finite(const band_values &v)
{
    for (double x : v.long_sfb)
        if (!std::isfinite(x) || x < 0) return false;
    for (auto &row : v.short_sfb)
        for (double x : row)
            if (!std::isfinite(x) || x < 0) return false;
    return true;
}

}  // namespace

TEST(Model, FirstCallsHandOutTheInitialState)
{
    Model m;
    const Signal l = tone(granules(4), 440, 8000), r = tone(granules(4), 660, 8000);
    auto outs = m.run(l, r);
    const Output &o = outs[0];
    for (int ch = 0; ch < 2; ch++) {
        EXPECT_EQ(o.pe[ch], 0);
        EXPECT_EQ(o.pe_ms[ch], 0);
        for (const psy_ratio *p : {&o.lr[0][ch], &o.ms[0][ch]}) {
            for (int sb = 0; sb < 21; sb++) {
                EXPECT_EQ(p->threshold.long_sfb[sb], 1e20);
                EXPECT_EQ(p->energy.long_sfb[sb], 1e20);
            }
            EXPECT_EQ(p->threshold.long_sfb[21], 0);
            EXPECT_EQ(p->energy.long_sfb[21], 0);
            for (int w = 0; w < 3; w++) {
                for (int sb = 0; sb < 12; sb++) {
                    EXPECT_EQ(p->threshold.short_sfb[sb][w], 1e20);
                    EXPECT_EQ(p->energy.short_sfb[sb][w], 1e20);
                }
                EXPECT_EQ(p->threshold.short_sfb[12][w], 0);
                EXPECT_EQ(p->energy.short_sfb[12][w], 0);
            }
        }
    }
    EXPECT_EQ(o.ms_ratio, 0);
    EXPECT_EQ(o.ms_energy_ratio, 0.25);
    ASSERT_EQ(outs.size(), 5u);
    EXPECT_EQ(describe(types_of(outs, 0)), "SPNNN");
    EXPECT_EQ(describe(types_of(outs, 1)), "SPNNN");
    // from the second call on, the results of the call before
    EXPECT_GT(outs[1].pe[0], 0);
    EXPECT_LT(outs[1].lr[1][0].threshold.long_sfb[3], 1e20);
    EXPECT_GT(outs[1].lr[1][0].energy.long_sfb[3], 0);
    EXPECT_EQ(outs[1].ms_ratio, outs[0].ms_ratio_next);
    // results go under the granule index given, nothing else is touched
    EXPECT_TRUE(untouched(outs[1].lr[0][0]));
    EXPECT_TRUE(untouched(outs[1].ms[0][1]));
    EXPECT_FALSE(untouched(outs[1].ms[1][1]));
}

// A click after silence (or after quiet noise). A granule wants short
// blocks when the click falls into the span of its short windows (samples
// 192..831), or elsewhere in its long window while the granule before was
// long (no pre-echo limit then keeps the threshold up). The types come out
// one call later, with a start block before and a stop block after.
TEST(Model, ClickSwitchesToShortBlocks)
{
    struct Case {
        int offset;  // click position within granule 10
        const char *expected;  // types handed out by calls 0..16
    };
    const Case cases[] = {
        {500, "SPNNNNNNNNASPNNNN"},  // granule 10 only
        {100, "SPNNNNNNNASPNNNNN"},  // short windows of granule 9; granule 10 follows a short one
        {447, "SPNNNNNNNNASPNNNN"},  // the last sample of granule 9's window, with a weight of 2e-6
        {448, "SPNNNNNNNNASPNNNN"},
    };
    for (int background = 0; background < 2; background++) {
        for (const Case &c : cases) {
            Model m;
            Signal l = background ? noise(granules(16), 30, 3) : silence(granules(16));
            l[576 * 10 + c.offset] = 30000;
            auto outs = m.run(l, l);
            EXPECT_EQ(describe(types_of(outs, 0)), c.expected) << c.offset << " " << background;
            EXPECT_EQ(describe(types_of(outs, 1)), c.expected);
        }
    }
    // after silence, a click in the long window of granule 9 (outside its
    // short windows) and in the short windows of granule 10
    Model m;
    Signal l = silence(granules(16));
    l[576 * 10 + 300] = 30000;
    EXPECT_EQ(describe(types_of(m.run(l, l), 0)), "SPNNNNNNNASSPNNNN");
}

// The onset of loud noise after quiet noise switches the same way; the
// loud noise itself, once steady, goes back to long blocks.
TEST(Model, AttackSwitchesAndReturns)
{
    Model m(44100, STEREO);
    Signal l = noise(granules(20), 30, 3);
    const Signal loud = noise(granules(20), 20000, 9);
    for (size_t i = 576 * 10 + 500; i < l.size(); i++) l[i] = loud[i];
    auto outs = m.run(l, l);
    EXPECT_EQ(describe(types_of(outs, 0)), "SPNNNNNNNNASPNNNNNNNN");
}

TEST(Model, SteadySignalsStayLong)
{
    for (int mode : {JOINT_STEREO, STEREO, MONO}) {
        for (double f : {100.0, 440.0, 3000.0, 12000.0}) {
            Model m(44100, mode, mode == MONO ? 1 : 2);
            const Signal l = tone(granules(30), f, 16000), r = tone(granules(30), f * 1.5, 3000);
            auto outs = m.run(l, r);
            const std::string expect = "SP" + std::string(outs.size() - 2, 'N');
            EXPECT_EQ(describe(types_of(outs, 0)), expect) << f << " mode " << mode;
            if (mode != MONO) {
                EXPECT_EQ(describe(types_of(outs, 1)), expect) << f;
            }
        }
        Model m(44100, mode, mode == MONO ? 1 : 2);
        const Signal n = noise(granules(30), 8000, 4);
        auto outs = m.run(n, n);
        EXPECT_EQ(describe(types_of(outs, 0)), "SP" + std::string(outs.size() - 2, 'N')) << "noise";
    }
}

// Identical channels in joint stereo: the side channel is silent, so its
// energy ratio is 0 and its thresholds come from the mid/side protection.
TEST(Model, IdenticalChannelsGiveSilentSide)
{
    Model m;
    const Signal n = noise(granules(8), 6000, 2);
    Signal l(n.size());
    const Signal t = tone(n.size(), 1000, 5000);
    for (size_t i = 0; i < n.size(); i++) l[i] = (int16_t)(n[i] / 2 + t[i]);
    auto outs = m.run(l, l);
    encoder_state *c = m.gfc();
    for (size_t g = 1; g < outs.size(); g++) {
        const Output &o = outs[g];
        const int gr = (int)(g % 2);
        EXPECT_EQ(o.ms_energy_ratio, 0) << g;
        EXPECT_EQ(o.ms_ratio, 0);
        EXPECT_EQ(o.ms_ratio_next, 0);
        EXPECT_EQ(o.pe_ms[1], 0);
        const psy_ratio &mid = o.ms[gr][0], &side = o.ms[gr][1], &left = o.lr[gr][0];
        for (int sb = 0; sb < 21; sb++) {
            EXPECT_EQ(side.energy.long_sfb[sb], 0);
            EXPECT_NEAR(mid.energy.long_sfb[sb], 2 * left.energy.long_sfb[sb], 1e-5 * mid.energy.long_sfb[sb]);
            // left and right masked alike: the side threshold is raised to the
            // mid threshold, at most the lowered mid energy
            EXPECT_EQ(side.threshold.long_sfb[sb],
                      std::fmin(mid.threshold.long_sfb[sb], c->ms_lower_l[sb] * mid.energy.long_sfb[sb]))
                << sb;
        }
        for (int sb = 0; sb < 12; sb++)
            for (int w = 0; w < 3; w++) {
                EXPECT_EQ(side.energy.short_sfb[sb][w], 0);
                EXPECT_GE(side.threshold.short_sfb[sb][w],
                          std::fmin(mid.threshold.short_sfb[sb][w], c->ms_lower_s[sb] * mid.energy.short_sfb[sb][w]));
            }
    }
}

// Right at half the left amplitude: thresholds differ by a factor 4 in
// every band, more than left and right may differ for the protection, and
// the side is a third of the mid.
TEST(Model, DifferentChannelsKeepTheirThresholds)
{
    Model m;
    const Signal n = noise(granules(8), 8000, 6);
    Signal l(n.size()), r(n.size());
    for (size_t i = 0; i < n.size(); i++) {
        l[i] = (int16_t)(2 * n[i]);
        r[i] = n[i];
    }
    auto outs = m.run(l, r);
    const double d = 0.7 * std::log10(4.0);
    for (size_t g = 2; g < outs.size(); g++) {
        const Output &o = outs[g];
        const int gr = (int)(g % 2);
        EXPECT_NEAR(o.ms_ratio_next, d, 1e-9) << g;
        EXPECT_NEAR(o.ms_ratio, d, 1e-9);
        EXPECT_NEAR(o.ms_energy_ratio, 0.1, 1e-5);
        for (int sb = 0; sb < 21; sb++) {
            EXPECT_NEAR(o.lr[gr][0].threshold.long_sfb[sb], 4 * o.lr[gr][1].threshold.long_sfb[sb],
                        1e-9 * o.lr[gr][0].threshold.long_sfb[sb]);
            EXPECT_NEAR(o.ms[gr][1].threshold.long_sfb[sb], o.ms[gr][0].threshold.long_sfb[sb] / 9,
                        1e-4 * o.ms[gr][1].threshold.long_sfb[sb])
                << sb;
        }
    }
    // a 30 dB difference or more in every band caps the ratio at 0.5
    Model far;
    for (size_t i = 0; i < n.size(); i++) r[i] = (int16_t)(n[i] / 64);
    auto outs2 = far.run(n, r);
    for (size_t g = 2; g < outs2.size(); g++) EXPECT_EQ(outs2[g].ms_ratio_next, 0.5);
}

// The handed-out mid/side ratio is the short one of the call before when
// the granule is short, else the long one.
TEST(Model, MsRatioFollowsTheBlockType)
{
    Model m;
    const Signal l = tone(granules(3), 500, 4000);
    m.call(l, l, 0);
    encoder_state *c = m.gfc();
    c->ms_ratio_s_prev = 0.111;
    c->ms_ratio_l_prev = 0.222;
    Output o = m.call(l, l, 576);
    EXPECT_EQ(o.block_type[0], BLOCK_STOP);
    EXPECT_EQ(o.ms_ratio, 0.222);
    c->block_type_prev[0] = c->block_type_prev[1] = BLOCK_SHORT;
    c->ms_ratio_s_prev = 0.111;
    o = m.call(l, l, 1152);
    EXPECT_EQ(o.block_type[0], BLOCK_SHORT);
    EXPECT_EQ(o.ms_ratio, 0.111);
}

// Energies scale with the square of the level and so do the thresholds,
// exactly for a power-of-two gain.
TEST(Model, ThresholdsScaleWithLevel)
{
    const Signal t = tone(granules(10), 700, 3000), n = noise(granules(10), 1500, 8);
    Signal quiet(t.size()), loud(t.size());
    for (size_t i = 0; i < t.size(); i++) {
        quiet[i] = (int16_t)(t[i] + n[i]);
        loud[i] = (int16_t)(4 * quiet[i]);
    }
    Model a(44100, MONO, 1), b(44100, MONO, 1);
    auto qa = a.run(quiet, quiet), lb = b.run(loud, loud);
    for (size_t g = 1; g < qa.size(); g++) {
        const psy_ratio &q = qa[g].lr[g % 2][0], &l = lb[g].lr[g % 2][0];
        for (int sb = 0; sb < 21; sb++) {
            ASSERT_GT(q.energy.long_sfb[sb], 0);
            EXPECT_NEAR(l.energy.long_sfb[sb] / q.energy.long_sfb[sb], 16, 1e-9) << g << " " << sb;
            EXPECT_NEAR(l.threshold.long_sfb[sb] / q.threshold.long_sfb[sb], 16, 1e-9) << g << " " << sb;
        }
        for (int sb = 0; sb < 12; sb++)
            for (int w = 0; w < 3; w++) {
                EXPECT_NEAR(l.energy.short_sfb[sb][w] / q.energy.short_sfb[sb][w], 16, 1e-9);
                EXPECT_NEAR(l.threshold.short_sfb[sb][w] / q.threshold.short_sfb[sb][w], 16, 1e-9);
            }
        // far above the absolute threshold the entropy does not depend on the level
        EXPECT_NEAR(lb[g].pe[0], qa[g].pe[0], 1e-9 * qa[g].pe[0]);
    }
}

// Pre-echo control: unless the granule before was short, a partition's
// threshold is at most twice the raw threshold of the granule before and
// sixteen times the one before that; after a short granule it is the raw one.
TEST(Model, PreEchoControl)
{
    for (int no_short = 0; no_short < 2; no_short++) {
        Model m(44100, MONO, 1);
        m.gf.no_short_blocks = no_short;
        Signal s = noise(granules(12), 40, 1);
        const Signal loud = noise(s.size(), 12000, 2);
        for (size_t i = 576 * 6 + 300; i < s.size(); i++) s[i] = loud[i];
        encoder_state *c = m.gfc();
        int limited = 0;
        for (int g = 0; g < 12; g++) {
            double h1[64], h2[64];
            std::memcpy(h1, c->thr_history_1[0], sizeof h1);
            std::memcpy(h2, c->thr_history_2[0], sizeof h2);
            const int prev = c->block_type_prev[0];
            ASSERT_EQ(m.call(s, s, 576 * (size_t)g).result, 0);
            if (g == 0) continue;  // the first call sets the histories up
            EXPECT_EQ(std::memcmp(c->thr_history_2[0], h1, sizeof h1), 0);  // the history moves on
            double nb[64];
            for (int b = 0; b < c->partitions_used_l; b++) {
                const double thr = c->thr_history_1[0][b];
                nb[b] = prev == BLOCK_SHORT ? thr : std::fmin(thr, std::fmin(2 * h1[b], 16 * h2[b]));
                if (nb[b] < thr) limited++;
            }
            for (int sb = 0; sb < 21; sb++)
                EXPECT_EQ(c->psy_threshold[0].long_sfb[sb],
                          band_sum(nb, c->sfb_first_part_l[sb], c->sfb_last_part_l[sb], c->sfb_weight_first_l[sb],
                                   c->sfb_weight_last_l[sb]))
                    << g << " " << sb;
        }
        EXPECT_GT(limited, 20) << "the onset is limited";
    }
}

TEST(Model, BlockSequencesAreLegal)
{
    struct Config {
        int rate, mode, channels, allow_diff, no_short, alt;
    };
    const Config configs[] = {
        {44100, JOINT_STEREO, 2, 0, 0, 0}, {44100, STEREO, 2, 1, 0, 0},       {44100, STEREO, 2, 0, 0, 1},
        {48000, MONO, 1, 0, 0, 0},         {32000, JOINT_STEREO, 2, 1, 0, 1}, {22050, JOINT_STEREO, 2, 0, 0, 0},
        {16000, STEREO, 2, 1, 0, 0},       {8000, JOINT_STEREO, 2, 0, 0, 0},  {11025, MONO, 1, 0, 0, 1},
        {24000, STEREO, 2, 0, 1, 0},       {12000, JOINT_STEREO, 2, 0, 0, 0},
    };
    for (const Config &k : configs) {
        SCOPED_TRACE(::testing::Message() << k.rate << " mode " << k.mode << " diff " << k.allow_diff << " noshort "
                                          << k.no_short << " alt " << k.alt);
        Model m(k.rate, k.mode, k.channels);
        m.gf.allow_diff_short = k.allow_diff;
        m.gf.no_short_blocks = k.no_short;
        m.gf.alt_psy_tuning = k.alt;
        // bursts of noise, clicks and silence of random lengths, different per channel
        std::mt19937 rng(k.rate + k.mode);
        Signal ch[2];
        for (Signal &s : ch) {
            s.resize(granules(80));
            size_t i = 0;
            while (i < s.size()) {
                const size_t len = 50 + rng() % 3000;
                const int kind = (int)(rng() % 4), amp = 1 + (int)(rng() % 30000);
                for (size_t j = i; j < std::min(s.size(), i + len); j++)
                    s[j] = kind == 0   ? 0
                           : kind == 1 ? (int16_t)((int)(rng() % (2 * amp + 1)) - amp)
                           : kind == 2 ? (int16_t)(amp * std::sin(j * 0.05))
                                       : (int16_t)(j == i ? amp : 0);
                i += len;
            }
        }
        auto outs = m.run(ch[0], ch[1]);
        int shorts = 0;
        for (int c = 0; c < k.channels; c++) {
            auto t = types_of(outs, c);
            std::string why;
            EXPECT_TRUE(legal_sequence(t, &why)) << why;
            EXPECT_EQ(t[0], BLOCK_SHORT);
            for (int v : t) shorts += v == BLOCK_SHORT;
        }
        if (k.mode == JOINT_STEREO || (k.channels == 2 && !k.allow_diff)) {
            EXPECT_EQ(types_of(outs, 0), types_of(outs, 1));
        }
        if (k.no_short) {
            EXPECT_EQ(shorts, k.channels);  // only the first granule
        } else {
            EXPECT_GT(shorts, 8);
        }
        for (const Output &o : outs)
            for (int c = 0; c < k.channels; c++) {
                EXPECT_TRUE(all_finite(o.lr[0][c].threshold) || untouched(o.lr[0][c]));
                EXPECT_TRUE(std::isfinite(o.pe[c]));
            }
    }
}

TEST(Model, NoShortBlocks)
{
    Model m;
    m.gf.no_short_blocks = 1;
    Signal l = silence(granules(12));
    for (int g : {3, 6, 7}) l[576 * g + 500] = 30000;
    auto outs = m.run(l, l);
    EXPECT_EQ(describe(types_of(outs, 0)), "SPNNNNNNNNNNN");
}

// Stereo with an attack in the left channel only.
TEST(Model, ChannelsSwitchTogetherUnlessAllowedToDiffer)
{
    struct Case {
        int mode, allow_diff;
        const char *left, *right;
    };
    const Case cases[] = {
        {STEREO, 1, "SPNNNASPNN", "SPNNNNNNNN"},
        {STEREO, 0, "SPNNNASPNN", "SPNNNASPNN"},
        {JOINT_STEREO, 1, "SPNNNASPNN", "SPNNNASPNN"},
    };
    for (const Case &c : cases) {
        Model m(44100, c.mode);
        m.gf.allow_diff_short = c.allow_diff;
        Signal l = noise(granules(9), 30, 1);
        const Signal r = tone(l.size(), 300, 1000);
        l[576 * 5 + 600] = 30000;
        auto outs = m.run(l, r);
        EXPECT_EQ(describe(types_of(outs, 0)), c.left) << c.mode << " " << c.allow_diff;
        EXPECT_EQ(describe(types_of(outs, 1)), c.right) << c.mode << " " << c.allow_diff;
    }
}

// Mono and plain stereo leave the mid/side outputs alone; mono leaves the
// second channel alone.
TEST(Model, OutputsOfMonoAndStereo)
{
    const Signal l = tone(granules(3), 440, 5000), r = tone(granules(3), 550, 5000);
    for (int mode : {MONO, STEREO}) {
        Model m(44100, mode, mode == MONO ? 1 : 2);
        for (int g = 0; g < 3; g++) {
            Output o = m.call(l, r, 576 * (size_t)g, 1);
            ASSERT_EQ(o.result, 0);
            EXPECT_TRUE(untouched(o.ms));
            EXPECT_TRUE(untouched(o.pe_ms));
            EXPECT_EQ(o.ms_energy_ratio, 0);
            EXPECT_EQ(o.ms_ratio, 0);
            EXPECT_EQ(o.ms_ratio_next, 0);
            EXPECT_TRUE(untouched(o.lr[0]));
            EXPECT_FALSE(untouched(o.lr[1][0]));
            EXPECT_EQ(untouched(o.lr[1][1]), mode == MONO);
            EXPECT_EQ(untouched(o.block_type[1]), mode == MONO);
            EXPECT_EQ(untouched(o.pe[1]), mode == MONO);
        }
    }
}

// A silent channel: no energy, zero long thresholds and pe, short
// thresholds from the floor of the short partitions, nothing undefined.
TEST(Model, SilentChannel)
{
    for (int alt = 0; alt < 2; alt++) {
        Model m(44100, STEREO);
        m.gf.alt_psy_tuning = alt;
        const Signal z = silence(granules(4)), t = tone(granules(4), 1000, 10000);
        auto outs = m.run(z, t);
        encoder_state *c = m.gfc();
        for (size_t g = 1; g < outs.size(); g++) {
            const psy_ratio &p = outs[g].lr[g % 2][0];
            EXPECT_EQ(outs[g].pe[0], 0);
            for (int sb = 0; sb < 21; sb++) {
                EXPECT_EQ(p.energy.long_sfb[sb], 0);
                EXPECT_EQ(p.threshold.long_sfb[sb], 0);
            }
            for (int sb = 0; sb < 12; sb++) {
                const int bu = c->sfb_first_part_s[sb], bo = c->sfb_last_part_s[sb];
                double floor[64];
                for (double &f : floor) f = 1e-6;
                const double expect = band_sum(floor, bu, bo, c->sfb_weight_first_s[sb], c->sfb_weight_last_s[sb]);
                for (int w = 0; w < 3; w++) {
                    EXPECT_EQ(p.energy.short_sfb[sb][w], 0);
                    EXPECT_EQ(p.threshold.short_sfb[sb][w], expect);
                }
            }
            EXPECT_TRUE(all_finite(outs[g].lr[g % 2][1].threshold));
        }
    }
}

TEST(Model, SilenceIsFullyPredictable)
{
    Model m(48000, MONO, 1);
    const Signal z = silence(granules(3));
    m.run(z, z);
    encoder_state *c = m.gfc();
    // d = 0 on every computed line: unpredictability 0; above the last group
    // of four the start value stays
    const int end = c->predict_lo_line + (c->predict_hi_line - c->predict_lo_line + 3) / 4 * 4;
    for (int j = 0; j < end; j++) EXPECT_EQ(c->psy_lane[0].unpredictability[j], 0.0f) << j;
    for (int j = end; j < 513; j++) EXPECT_EQ(c->psy_lane[0].unpredictability[j], 0.4f) << j;
    EXPECT_EQ(c->pe_next[0], 0);
}

// Under the alternative tuning a constant input leaves every other line
// exactly zero, so silent partitions meet loud ones in the masking addition.
TEST(Model, AlternativeTuningWithSilentPartitions)
{
    Model m(44100, MONO, 1);
    m.gf.alt_psy_tuning = 1;
    const Signal dc(granules(5), 1);
    auto outs = m.run(dc, dc);
    for (size_t g = 1; g < outs.size(); g++) {
        EXPECT_TRUE(all_finite(outs[g].lr[g % 2][0].threshold));
        EXPECT_TRUE(all_finite(outs[g].lr[g % 2][0].energy));
        EXPECT_TRUE(std::isfinite(outs[g].pe[0]));
    }
    // the band thresholds of the alternative tuning: partitions times the
    // smallest partition threshold (on the first call the granule before
    // counts as short: no limit)
    Model a(44100, MONO, 1);
    a.gf.alt_psy_tuning = 1;
    const Signal t = tone(granules(1), 2000, 9000);
    a.call(t, t, 0);
    encoder_state *c = a.gfc();
    ASSERT_EQ(c->block_type_prev[0], BLOCK_STOP);
    for (int sb = 0; sb < 21; sb++) {
        const int bu = c->sfb_first_part_l[sb], bo = c->sfb_last_part_l[sb];
        double low = c->thr_history_1[0][bu];
        for (int b = bu; b <= bo; b++) low = std::fmin(low, c->thr_history_1[0][b]);
        EXPECT_EQ(c->psy_threshold[0].long_sfb[sb], (bo - bu + 1) * low) << sb;
    }
    // and the long window is the Blackman window
    EXPECT_EQ(c->fft_window, window_alt_table.v);
    EXPECT_NEAR(c->fft_window[0], 0.0, 1e-7);
}

TEST(Model, PredictionLimit)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        int rate;
        float cw;
        int expect;
    };
    const Case cases[] = {
        {48000, 0, 189},   {44100, 0, 206},   {32000, 0, 283},    {24000, 0, 378},   {22050, 0, 412},
        {16000, 0, 509},   {8000, 0, 509},    {11025, 0, 412},    {12000, 0, 378},   {44100, -3, 206},
        {48000, 5, 106},   {44100, 0.3f, 6},  {44100, 0.01f, 6},  {44100, 100, 509}, {44100, 1e30f, 509},
        {44100, inf, 509}, {44100, nan, 509}, {44100, -inf, 206},
    };
    for (const Case &c : cases) {
        Model m(c.rate, MONO, 1);
        m.gf.cw_limit_khz = c.cw;
        const Signal s = tone(granules(1), 400, 1000);
        ASSERT_EQ(m.call(s, s, 0).result, 0);
        EXPECT_EQ(m.gfc()->predict_hi_line, c.expect) << c.rate << " " << c.cw;
        EXPECT_EQ(m.gfc()->predict_lo_line, 6);
    }
}

// The MPEG-2.5 rates run on the tables of twice their rate.
TEST(Model, LowRatesUseDoubledTables)
{
    const int pairs[3][2] = {{8000, 16000}, {11025, 22050}, {12000, 24000}};
    for (auto &p : pairs) {
        Model low(p[0]), high(p[1]);
        const Signal s = tone(granules(2), 300, 3000);
        low.call(s, s, 0);
        high.call(s, s, 0);
        EXPECT_EQ(low.gfc()->partitions_l, high.gfc()->partitions_l);
        EXPECT_EQ(low.gfc()->partitions_s, high.gfc()->partitions_s);
        EXPECT_EQ(std::memcmp(low.gfc()->spread_l, high.gfc()->spread_l, sizeof low.gfc()->spread_l), 0);
        EXPECT_EQ(std::memcmp(low.gfc()->ath_partition_l, high.gfc()->ath_partition_l, 64 * sizeof(double)), 0);
    }
}

// An output rate without tables fails on the first call with a message and
// on every later call without one; a good rate set later does not help.
TEST(Model, UnsupportedRateFailsForGood)
{
    for (int rate : {12345, 96000, 0}) {
        Model m(44100);
        m.gf.out_samplerate = rate;
        const Signal s = tone(granules(3), 440, 3000);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(m.call(s, s, 0).result, -1);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "error, invalid sampling frequency: " + std::to_string(rate) + " Hz\n");
        m.gf.out_samplerate = 44100;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(m.call(s, s, 576).result, -1);
        EXPECT_EQ(m.call(s, s, 1152).result, -1);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
}

// The tables are built by the first call only, and no call allocates.
TEST(Model, TablesOnceAndNoAllocation)
{
    Model m;
    const Signal l = noise(granules(60), 9000, 12), r = tone(l.size(), 880, 7000);
    ASSERT_EQ(m.call(l, r, 0).result, 0);
    encoder_state *c = m.gfc();
    auto snapshot = [&]() {
        std::string s;
        auto add = [&](const void *p, size_t n) { s.append(static_cast<const char *>(p), n); };
        add(c->snr_cap_l, sizeof c->snr_cap_l);
        add(c->spread_l, sizeof c->spread_l);
        add(c->spread_l_columns, sizeof c->spread_l_columns);
        add(c->spread_s, sizeof c->spread_s);
        add(c->ath_partition_l, sizeof c->ath_partition_l);
        add(c->spread_range_l, sizeof c->spread_range_l);
        add(c->spread_range_s, sizeof c->spread_range_s);
        add(c->lines_l, sizeof c->lines_l);
        add(c->lines_s, sizeof c->lines_s);
        add(c->ms_lower_l, sizeof c->ms_lower_l);
        add(c->sfb_weight_last_l, sizeof c->sfb_weight_last_l);
        add(c->fft_window, sizeof(float) * 1024);
        add(window_s, sizeof window_s);
        add(fft_costab, sizeof fft_costab);
        return s;
    };
    const std::string before = snapshot();
    // settings that only the set-up reads: changing them later has no effect
    m.gf.out_samplerate = 12345;
    m.gf.cw_limit_khz = 2;
    const int hi = c->predict_hi_line;

    const size_t heap = mallinfo2().uordblks;
    for (int g = 1; g < 60; g++) ASSERT_EQ(m.call(l, r, 576 * (size_t)g, g % 2).result, 0);
    EXPECT_EQ(mallinfo2().uordblks, heap);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(c->predict_hi_line, hi);
}
