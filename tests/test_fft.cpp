// Analysis transforms: the fast Hartley transforms against the transform
// written out from its definition in double precision, the windows and the
// seed and bit-reversal tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "encoder_state.h"
#include "fft.h"
#include "util.h"

namespace {

// The long window of the encoder under test.
const float *window = window_table.v;

// Full window of a transform of size n as the fast transform applies it.
double window_value(int n, int size)
{
    if (size == 1024) return window[n];
    return n < 128 ? window_s[n] : window_s[255 - n];
}

// X[k] = sum_n w[n] s[n] (cos(2 pi n k / N) + sin(2 pi n k / N)), in double.
std::vector<double> naive_dht(const int16_t *s, int size)
{
    std::vector<double> out(size);
    for (int k = 0; k < size; k++) {
        double acc = 0;
        for (int n = 0; n < size; n++) {
            // reduce n k mod N first so the angle stays exact
            double a = 2.0 * M_PI * (double)((long)n * k % size) / size;
            acc += window_value(n, size) * s[n] * (std::cos(a) + std::sin(a));
        }
        out[k] = acc;
    }
    return out;
}

struct FftFixture : ::testing::Test {
    encoder_flags gf{};
    void SetUp() override
    {
        ASSERT_EQ(quob_init(&gf), 0);
        tune(0);
    }
    void TearDown() override
    {
        freegfc(gf.internal);
        window = window_table.v;
    }
    // The encoder's set-up with the tuning switch at `alt`.
    void tune(int alt)
    {
        gf.alt_psy_tuning = alt;
        init_fft(&gf);
        window = gf.internal->fft_window;
    }
};

std::vector<int16_t> random_samples(unsigned seed, int n, int amplitude)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-amplitude, amplitude);
    std::vector<int16_t> s(n);
    for (auto &v : s) v = (int16_t)d(rng);
    return s;
}

double peak_of(const std::vector<double> &v)
{
    double p = 0;
    for (double x : v) p = std::fmax(p, std::fabs(x));
    return p;
}

}  // namespace

TEST(FftTables, BitReversal)
{
    const int16_t head[8] = {0, 128, 64, 192, 32, 160, 96, 224};
    for (int i = 0; i < 8; i++) EXPECT_EQ(rv_tbl[i], head[i]);
    for (int i = 0; i < 128; i++) {
        int r = 0;
        for (int b = 0; b < 8; b++) r |= ((i >> b) & 1) << (7 - b);
        EXPECT_EQ(rv_tbl[i], r) << i;
        EXPECT_EQ(rv_tbl[i] % 2, 0);
    }
}

TEST_F(FftFixture, SeedsAndWindows)
{
    // seed angles pi/8, then each a quarter of the last, in single precision
    float theta = (float)(M_PI / 8);
    EXPECT_FLOAT_EQ(theta, 0.3926991f);
    for (int s = 0; s < 4; s++) {
        EXPECT_EQ(fft_costab[s][0], (float)std::cos((double)theta));
        EXPECT_EQ(fft_costab[s][1], (float)std::sin((double)theta));
        theta *= 0.25f;
    }
    // Hann windows at half-integer points: symmetric, tiny at the ends,
    // and the long window sums to 512
    EXPECT_NEAR(window[0], 2.353e-6, 1e-9);
    double sum = 0;
    for (int i = 0; i < 1024; i++) {
        EXPECT_EQ(window[i], window[1023 - i]) << i;
        EXPECT_EQ(window[i], (float)(0.5 * (1 - std::cos(2 * M_PI * (i + 0.5) / 1024))));
        sum += window[i];
    }
    EXPECT_NEAR(sum, 512.0, 1e-3);
    for (int i = 0; i < 128; i++) {
        EXPECT_EQ(window_s[i], (float)(0.5 * (1 - std::cos(2 * M_PI * (i + 0.5) / 256))));
        EXPECT_EQ(window_s[255 - i], window_s[i]) << i;
    }
    EXPECT_NEAR(window_s[127], 1.0, 1e-4);

    tune(1);
    EXPECT_NEAR(window[0], 0.0, 1e-7);
    EXPECT_NEAR(window[1023], 0.0, 1e-7);
    for (int i = 0; i < 1024; i++) {
        EXPECT_NEAR(window[i], window[1023 - i], 1e-7) << i;
        EXPECT_EQ(window[i],
                  (float)(0.42 - 0.5 * std::cos(2 * M_PI * i / 1023) + 0.08 * std::cos(4 * M_PI * i / 1023)));
    }
    // the short window does not depend on the tuning
    EXPECT_EQ(window_s[0], (float)(0.5 * (1 - std::cos(2 * M_PI * 0.5 / 256))));
}

// Each encoder keeps the long window of its own tuning: setting up a second
// encoder with the other tuning leaves the first one's transforms as they
// were.
TEST_F(FftFixture, EachEncoderKeepsItsWindow)
{
    auto s = random_samples(5, 1024, 30000);
    const int16_t *buf[2] = {s.data(), s.data()};
    float before[1024], after[1024];
    fft_long(&gf, before, 0, buf);

    encoder_flags other{};
    ASSERT_EQ(quob_init(&other), 0);
    other.alt_psy_tuning = 1;
    init_fft(&other);
    float alt[1024];
    fft_long(&other, alt, 0, buf);
    fft_long(&gf, after, 0, buf);
    for (int k = 0; k < 1024; k++) ASSERT_EQ(after[k], before[k]) << k;
    EXPECT_NE(alt[0], before[0]);
    EXPECT_EQ(other.internal->fft_window, window_alt_table.v);
    EXPECT_EQ(gf.internal->fft_window, window_table.v);
    freegfc(other.internal);
}

TEST_F(FftFixture, LongMatchesDefinition)
{
    for (int tuning = 0; tuning < 2; tuning++) {
        tune(tuning);
        for (unsigned seed = 1; seed <= 3; seed++) {
            auto s = random_samples(seed, 1024, 32767);
            const int16_t *buf[2] = {s.data(), s.data()};
            float x[1024];
            fft_long(&gf, x, 0, buf);
            auto ref = naive_dht(s.data(), 1024);
            double tol = 1e-5 * peak_of(ref);
            for (int k = 0; k < 1024; k++) ASSERT_NEAR(x[k], ref[k], tol) << "k=" << k;
        }
    }
}

TEST_F(FftFixture, ShortMatchesDefinition)
{
    auto s = random_samples(7, 832, 32767);
    std::vector<int16_t> other(832, 0);
    const int16_t *buf[2] = {other.data(), s.data()};
    float x[3][256];
    fft_short(&gf, x, 1, buf);  // channel 1 of the pair
    for (int b = 0; b < 3; b++) {
        auto ref = naive_dht(s.data() + 192 * (b + 1), 256);
        double tol = 1e-6 * peak_of(ref);
        for (int k = 0; k < 256; k++) ASSERT_NEAR(x[b][k], ref[k], tol) << "block " << b << " k=" << k;
    }
}

TEST_F(FftFixture, ImpulsesZeroAndConstant)
{
    std::vector<int16_t> s(1024, 0);
    const int16_t *buf[2] = {s.data(), s.data()};
    float x[1024];
    fft_long(&gf, x, 0, buf);
    for (float v : x) EXPECT_EQ(v, 0.0f);

    // constant input: X[0] = u * sum(window) = 512 u
    std::fill(s.begin(), s.end(), (int16_t)1000);
    fft_long(&gf, x, 0, buf);
    EXPECT_NEAR(x[0], 512000.0, 0.05);

    // single impulses of 1 at position m: X[k] = w[m] (cos + sin)(2 pi m k / N)
    for (int m : {0, 1, 5, 300, 511, 512, 777, 1023}) {
        std::fill(s.begin(), s.end(), (int16_t)0);
        s[m] = 1;
        fft_long(&gf, x, 0, buf);
        for (int k = 0; k < 1024; k++) {
            double a = 2 * M_PI * (double)((long)m * k % 1024) / 1024;
            ASSERT_NEAR(x[k], window[m] * (std::cos(a) + std::sin(a)), 1.5e-5) << "m=" << m << " k=" << k;
        }
    }
    std::vector<int16_t> sh(832, 0);
    for (int m : {192, 200, 320, 447, 448, 831}) {
        std::fill(sh.begin(), sh.end(), (int16_t)0);
        sh[m] = 1;
        const int16_t *bufs[2] = {sh.data(), sh.data()};
        float xs[3][256];
        fft_short(&gf, xs, 0, bufs);
        for (int b = 0; b < 3; b++) {
            int n = m - 192 * (b + 1);
            for (int k = 0; k < 256; k++) {
                double expect = 0;
                if (n >= 0 && n < 256) {
                    double a = 2 * M_PI * (double)(n * k % 256) / 256;
                    expect = window_value(n, 256) * (std::cos(a) + std::sin(a));
                }
                ASSERT_NEAR(xs[b][k], expect, 1e-6) << "m=" << m << " b=" << b << " k=" << k;
            }
        }
    }
}

// The transform reads exactly samples 0..1023 (long) and 192..831 (short).
TEST_F(FftFixture, ReadsOnlyItsSamples)
{
    std::vector<int16_t> s(2048, 30000);
    auto inner = random_samples(11, 1024, 20000);
    std::copy(inner.begin(), inner.end(), s.begin() + 512);
    std::vector<int16_t> copy(inner);
    const int16_t *a[2] = {s.data() + 512, s.data() + 512};
    const int16_t *b[2] = {copy.data(), copy.data()};
    float xa[1024], xb[1024];
    fft_long(&gf, xa, 0, a);
    fft_long(&gf, xb, 1, b);
    for (int k = 0; k < 1024; k++) EXPECT_EQ(xa[k], xb[k]);

    float sa[3][256], sb[3][256];
    std::vector<int16_t> shortbuf(832, 0);
    std::copy(inner.begin() + 192, inner.begin() + 832, shortbuf.begin() + 192);
    for (int i = 0; i < 192; i++) shortbuf[i] = 12345;  // never read
    const int16_t *c[2] = {shortbuf.data(), shortbuf.data()};
    fft_short(&gf, sa, 0, c);
    fft_short(&gf, sb, 0, b);
    for (int w = 0; w < 3; w++)
        for (int k = 0; k < 256; k++) EXPECT_EQ(sa[w][k], sb[w][k]);
}
