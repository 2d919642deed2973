// Resampling: the windowed-sinc downsampler and the Lagrange/linear
// upsampler against reference computations over the whole signal, tone
// frequency and level, block boundaries and saturation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "encoder_state.h"
#include "resample.h"
#include "util.h"

namespace {

// A fresh encoder record with the given resampling ratio.
struct Resampler {
    encoder_flags gf{};
    explicit Resampler(float ratio)
    {
        EXPECT_EQ(quob_init(&gf), 0);
        gf.internal->resample_ratio = ratio;
    }
    ~Resampler() { freegfc(gf.internal); }
    encoder_state *gfc() { return gf.internal; }
};

using Signal = std::vector<int16_t>;

// Windowed sinc written out from its definition: Blackman window over
// x = i - offset in 0..l, centred at l / 2.
double windowed_sinc(int i, double offset, double fc, int l)
{
    double x = i - offset;
    x = std::fmin(std::fmax(x, 0.0), (double)l);
    double window = 0.42 - 0.5 * std::cos(2.0 * M_PI * x / l) + 0.08 * std::cos(4.0 * M_PI * x / l);
    double d = x - 0.5 * l;
    if (std::fabs(d) < 1e-9) return fc;
    return window * std::sin(M_PI * fc * d) / (M_PI * d);
}

int clamp_round(double v)
{
    double y = std::floor(v + 0.5);
    return (int)std::fmax(-32767.0, std::fmin(32767.0, y));
}

// Downsampling the whole signal at once, output k at input position r k
// (the first output at the first input sample, silence before it).
Signal reference_downsample(const Signal &x, float ratio)
{
    double r = ratio;
    bool integral = std::fabs(r - std::floor(r + 0.5)) < 0.0001;
    int l = integral ? 20 : 19;
    int h = l / 2, e = l - h;
    double fc = std::fmin(0.9 / r, 0.9);
    float table[33][21];
    for (int p = 0; p < 33; p++)
        for (int i = 0; i <= l; i++) table[p][i] = (float)windowed_sinc(i, (p - 16) / 32.0, fc, l);
    Signal out;
    for (int k = 0;; k++) {
        double t = r * k;
        // odd length: taps centred half a sample after floor(t);
        // even length: on the nearest whole position
        int j = (l % 2) ? (int)std::floor(t) : (int)std::floor(t + 0.5);
        if (j + e >= (int)x.size()) break;
        double offset = t - j - 0.5 * (l % 2);
        int p = (int)std::floor(32.0 * offset + 16.5);
        EXPECT_GE(p, 0);
        EXPECT_LE(p, 32);
        double sum = 0;
        for (int i = 0; i <= l; i++) {
            int m = j - h + i;
            sum += (m < 0 ? 0 : x[m]) * (double)table[p][i];
        }
        out.push_back((int16_t)clamp_round(sum));
    }
    return out;
}

// Upsampling the whole signal at once.
Signal reference_upsample(const Signal &x, float ratio)
{
    double r = ratio;
    bool linear = std::fabs(r - std::floor(r + 0.5)) < 0.0001;
    auto at = [&](int m) -> double { return m < 0 ? 0.0 : x[m]; };
    Signal out;
    for (int k = 0;; k++) {
        double t = r * k;
        int j = (int)std::floor(t);
        if (j + 2 >= (int)x.size()) break;
        double f = t - j;
        double ym1 = at(j - 1), y0 = at(j), y1 = at(j + 1), y2 = at(j + 2);
        if (linear) {
            out.push_back((int16_t)std::floor(0.5 + y1 * f - y0 * (f - 1)));
        } else {
            // Lagrange basis polynomials of the nodes -1, 0, 1, 2
            double v = ym1 * (-(f * (f - 1) * (f - 2)) / 6) + y0 * ((f + 1) * (f - 1) * (f - 2) / 2) +
                       y1 * (-((f + 1) * f * (f - 2)) / 2) + y2 * ((f + 1) * f * (f - 1) / 6);
            out.push_back((int16_t)clamp_round(v));
        }
    }
    return out;
}

Signal noise_signal(int n, uint32_t seed, int amplitude)
{
    Signal x(n);
    for (int i = 0; i < n; i++) {
        seed = seed * 1664525u + 1013904223u;
        x[i] = (int16_t)((int)(seed >> 16) % (2 * amplitude + 1) - amplitude);
    }
    return x;
}

Signal tone(int n, double cycles_per_sample, double amplitude)
{
    Signal x(n);
    for (int i = 0; i < n; i++) x[i] = (int16_t)std::lrint(amplitude * std::sin(2.0 * M_PI * cycles_per_sample * i));
    return x;
}

enum class Direction { down, up };

// Feeds x through the resampler the way the frame driver does: blocks of
// at most `block` samples, at most `desired` outputs per call, the input
// advanced by the samples consumed.
Signal run_blocks(Resampler &rs, Direction dir, const Signal &x, const std::vector<int> &blocks, int desired,
                  int ch = 0)
{
    Signal out;
    int16_t buf[1152];
    size_t pos = 0;
    size_t b = 0;
    int guard = 0;
    while (pos < x.size()) {
        int n = (int)std::min<size_t>((size_t)blocks[b++ % blocks.size()], x.size() - pos);
        int used = -1;
        int got = dir == Direction::down
                      ? fill_buffer_downsample(&rs.gf, buf, desired, x.data() + pos, n, &used, ch)
                      : fill_buffer_upsample(&rs.gf, buf, desired, x.data() + pos, n, &used, ch);
        EXPECT_GE(used, 0);
        EXPECT_LE(used, n);
        EXPECT_GE(got, 0);
        EXPECT_LE(got, desired);
        if (got < desired) {
            EXPECT_EQ(used, n) << "a call that stops at the end of its input consumes it all";
        }
        out.insert(out.end(), buf, buf + got);
        pos += (size_t)used;
        if (++guard > 1000000) {
            ADD_FAILURE() << "no progress";
            break;
        }
    }
    return out;
}

Signal run_whole(Resampler &rs, Direction dir, const Signal &x)
{
    return run_blocks(rs, dir, x, {(int)x.size()}, 1152);
}

// Amplitude and frequency (cycles per sample) of a tone, from its zero
// crossings and its RMS over samples from..to.
void measure_tone(const Signal &y, size_t from, size_t to, double *cycles_per_sample, double *amplitude)
{
    double first = -1, last = -1;
    int crossings = 0;
    double sq = 0;
    for (size_t i = from; i < to; i++) {
        sq += (double)y[i] * y[i];
        if (i + 1 < to && y[i] < 0 && y[i + 1] >= 0) {
            double at = i + (double)-y[i] / ((double)y[i + 1] - y[i]);
            if (first < 0) first = at;
            last = at;
            crossings++;
        }
    }
    *cycles_per_sample = crossings > 1 ? (crossings - 1) / (last - first) : 0;
    *amplitude = std::sqrt(2.0 * sq / (double)(to - from));
}

TEST(Resample, BlackmanWindowIsCentredBetweenTheMiddleTaps)
{
    // Odd length 19: 20 taps symmetric about 9.5.
    for (int i = 0; i <= 19; i++) {
        EXPECT_NEAR(blackman(i, 0.0, 0.8, 19), blackman(19 - i, 0.0, 0.8, 19), 1e-15) << i;
        EXPECT_NEAR(blackman(i, 0.0, 0.8, 19), windowed_sinc(i, 0.0, 0.8, 19), 1e-15) << i;
    }
    // Even length 20: the centre tap is the cutoff itself.
    EXPECT_EQ(blackman(10, 0.0, 0.45, 20), 0.45);
    EXPECT_EQ(blackman(9, -1.0, 0.45, 20), 0.45);
    for (int i = 0; i <= 20; i++) EXPECT_NEAR(blackman(i, 0.0, 0.45, 20), blackman(20 - i, 0.0, 0.45, 20), 1e-15);
    // The window closes at both ends, also for positions clamped to 0..l.
    EXPECT_NEAR(blackman(0, 0.0, 0.45, 20), 0.0, 1e-15);
    EXPECT_NEAR(blackman(0, 0.5, 0.45, 20), 0.0, 1e-15);
    EXPECT_NEAR(blackman(20, -0.5, 0.45, 20), 0.0, 1e-15);
    struct { int i; double offset, fc; int l; } cases[] = {
        {3, 0.25, 0.827, 19}, {9, -0.4375, 0.827, 19}, {10, 0.5, 0.827, 19}, {13, 0.03125, 0.45, 20}};
    for (auto c : cases)
        EXPECT_NEAR(blackman(c.i, c.offset, c.fc, c.l), windowed_sinc(c.i, c.offset, c.fc, c.l), 1e-15);
}

TEST(Resample, FilterTableHoldsTheWindowedSincInSinglePrecision)
{
    struct { float ratio; int l; } cases[] = {{2.0f, 20}, {48000.0f / 44100.0f, 19}, {3.0f, 20}};
    for (auto c : cases) {
        Resampler rs(c.ratio);
        Signal x(100, 0);
        int16_t out[1152];
        int used;
        fill_buffer_downsample(&rs.gf, out, 1152, x.data(), (int)x.size(), &used, 0);
        EXPECT_EQ(rs.gfc()->downsample_init_done, 1);
        double fc = std::fmin(0.9 / (double)c.ratio, 0.9);
        for (int p = 0; p < 33; p++)
            for (int i = 0; i <= c.l; i++)
                EXPECT_EQ(rs.gfc()->blackman_filter[p][i], (float)windowed_sinc(i, (p - 16) / 32.0, fc, c.l))
                    << "ratio " << c.ratio << " phase " << p << " tap " << i;
    }
}

TEST(Resample, RatioTwoFiltersTheEvenSamples)
{
    // An impulse comes out as the 21-tap filter (cutoff 0.45, centre phase)
    // sampled at every second position.
    Resampler rs(2.0f);
    Signal x(400, 0);
    const int at = 200;
    x[at] = 20000;
    Signal y = run_whole(rs, Direction::down, x);
    ASSERT_EQ(y.size(), 195u);  // outputs k with 2k + 10 < 400
    for (int k = 0; k < (int)y.size(); k++) {
        int tap = at - 2 * k + 10;  // output k reads inputs 2k - 10 .. 2k + 10
        double expect = (tap >= 0 && tap <= 20) ? 20000.0 * (double)(float)windowed_sinc(tap, 0.0, 0.45, 20) : 0.0;
        EXPECT_EQ(y[k], clamp_round(expect)) << k;
    }
    EXPECT_EQ(y[100], clamp_round(20000.0 * (double)(float)0.45));  // 9000

    Resampler rs2(2.0f);
    Signal n = noise_signal(5000, 7, 12000);
    EXPECT_EQ(run_whole(rs2, Direction::down, n), reference_downsample(n, 2.0f));
}

TEST(Resample, RatioHalfInterpolatesWithLagrange)
{
    Resampler rs(0.5f);
    Signal x = noise_signal(3000, 11, 30000);
    Signal y = run_whole(rs, Direction::up, x);
    ASSERT_EQ(y.size(), 5996u);  // outputs k with floor(k / 2) + 2 < 3000
    for (int m = 0; 2 * m < (int)y.size(); m++) {
        EXPECT_EQ(y[2 * m], x[m]) << m;  // whole positions reproduce the input
        if (2 * m + 1 >= (int)y.size()) break;
        // half positions: (-x[m-1] + 9 x[m] + 9 x[m+1] - x[m+2]) / 16, rounded
        int a = m > 0 ? x[m - 1] : 0;
        int s = -a + 9 * x[m] + 9 * x[m + 1] - x[m + 2];
        int v = (int)std::floor((s + 8) / 16.0);
        v = std::max(-32767, std::min(32767, v));
        EXPECT_EQ(y[2 * m + 1], v) << m;
    }
    EXPECT_EQ(y, reference_upsample(x, 0.5f));
}

TEST(Resample, NearIntegerRatioStaysInsideThePhaseTable)
{
    // 44101 Hz to 22050 Hz: integral within 1e-4, so the even-length
    // filter, while the position drifts by 4.5e-5 samples per output and
    // passes several whole samples over this input.
    const float ratio = 44101.0f / 22050.0f;
    Signal x = noise_signal(300000, 3, 10000);
    Resampler rs(ratio);
    Signal y = run_blocks(rs, Direction::down, x, {1152, 1000, 77}, 576);
    EXPECT_EQ(y, reference_downsample(x, ratio));

    // A tone keeps its frequency and level.
    Signal s = tone(300000, 0.05, 12000.0);
    Resampler rt(ratio);
    Signal ys = run_blocks(rt, Direction::down, s, {1152}, 576);
    double freq, amp;
    measure_tone(ys, 1000, ys.size() - 1000, &freq, &amp);
    EXPECT_NEAR(freq / (0.05 * ratio), 1.0, 1e-4);
    EXPECT_NEAR(amp / 12000.0, 1.0, 0.01);
}

TEST(Resample, ToneKeepsFrequencyAndLevel)
{
    struct { float ratio; Direction dir; } cases[] = {
        {48000.0f / 44100.0f, Direction::down}, {2.0f, Direction::down},     {44100.0f / 16000.0f, Direction::down},
        {0.5f, Direction::up},                  {32000.0f / 44100.0f, Direction::up}, {0.99995f, Direction::up}};
    for (auto c : cases) {
        // 1 kHz at the input rate taken as 44.1 kHz times the ratio.
        const double cycles = 1000.0 / (44100.0 * (double)c.ratio);
        Signal x = tone(60000, cycles, 10000.0);
        Resampler rs(c.ratio);
        Signal y = run_blocks(rs, c.dir, x, {1152, 333}, 1152);
        EXPECT_NEAR((double)y.size(), x.size() / (double)c.ratio, 25.0);
        double freq, amp;
        measure_tone(y, 500, y.size() - 500, &freq, &amp);
        EXPECT_NEAR(freq * 44100.0, 1000.0, 0.1) << "ratio " << c.ratio;
        EXPECT_NEAR(amp / 10000.0, 1.0, 0.01) << "ratio " << c.ratio;
    }
}

TEST(Resample, BlocksJoinWithoutASeam)
{
    // Any split of the input and any limit on the outputs per call give
    // the outputs of one call over the whole signal.
    struct { float ratio; Direction dir; } cases[] = {
        {48000.0f / 44100.0f, Direction::down}, {2.0f, Direction::down}, {44100.0f / 8000.0f, Direction::down},
        {0.5f, Direction::up}, {22050.0f / 48000.0f, Direction::up}, {0.99995f, Direction::up}};
    const std::vector<std::vector<int>> splits = {{1}, {3, 1, 29, 2}, {1152}, {7, 500, 1152, 40}};
    const int desired[] = {1, 5, 576, 1152};
    Signal x = noise_signal(20000, 5, 20000);
    for (auto c : cases) {
        Resampler whole(c.ratio);
        Signal expect = run_whole(whole, c.dir, x);
        EXPECT_EQ(expect, c.dir == Direction::down ? reference_downsample(x, c.ratio) : reference_upsample(x, c.ratio));
        for (size_t s = 0; s < splits.size(); s++) {
            Resampler rs(c.ratio);
            EXPECT_EQ(run_blocks(rs, c.dir, x, splits[s], desired[s]), expect)
                << "ratio " << c.ratio << " split " << s;
        }
    }
}

TEST(Resample, ChannelsKeepTheirOwnPositionAndHistory)
{
    const float ratio = 48000.0f / 44100.0f;
    Signal a = noise_signal(10000, 1, 15000), b = noise_signal(10000, 2, 15000);
    Resampler rs(ratio);
    Signal ya, yb;
    int16_t buf[1152];
    size_t pa = 0, pb = 0;
    while (pa < a.size() || pb < b.size()) {
        int used;
        if (pa < a.size()) {
            int got = fill_buffer_downsample(&rs.gf, buf, 300, a.data() + pa, (int)std::min<size_t>(1000, a.size() - pa),
                                             &used, 0);
            ya.insert(ya.end(), buf, buf + got);
            pa += (size_t)used;
        }
        if (pb < b.size()) {
            int got = fill_buffer_downsample(&rs.gf, buf, 700, b.data() + pb, (int)std::min<size_t>(999, b.size() - pb),
                                             &used, 1);
            yb.insert(yb.end(), buf, buf + got);
            pb += (size_t)used;
        }
    }
    EXPECT_EQ(ya, reference_downsample(a, ratio));
    EXPECT_EQ(yb, reference_downsample(b, ratio));
}

TEST(Resample, ShortInputIsConsumedAndKept)
{
    Resampler rs(2.0f);
    const int16_t in[5] = {100, 200, 300, 400, 500};
    int16_t out[1152];
    int used = -1;
    EXPECT_EQ(fill_buffer_downsample(&rs.gf, out, 1152, in, 5, &used, 1), 0);
    EXPECT_EQ(used, 5);
    for (int i = 0; i < 5; i++) EXPECT_EQ(rs.gfc()->downsample_history[1][25 + i], in[i]);
    for (int i = 0; i < 25; i++) EXPECT_EQ(rs.gfc()->downsample_history[1][i], 0);
    EXPECT_EQ(rs.gfc()->downsample_time[1], 5.0);

    Resampler ru(0.5f);
    used = -1;
    EXPECT_EQ(fill_buffer_upsample(&ru.gf, out, 1152, in, 2, &used, 0), 0);
    EXPECT_EQ(used, 2);
    EXPECT_EQ(ru.gfc()->upsample_history[0][3], 100);
    EXPECT_EQ(ru.gfc()->upsample_history[0][4], 200);
    // The next call resumes at the first input sample, now in the history:
    // positions -2, -1.5, ..., 0.5 of this call's input.
    EXPECT_EQ(fill_buffer_upsample(&ru.gf, out, 1152, in + 2, 3, &used, 0), 6);
    EXPECT_EQ(used, 3);
    EXPECT_EQ(out[0], 100);  // the first output lies on the first input sample
    EXPECT_EQ(out[1], clamp_round((-0 + 9 * 100 + 9 * 200 - 300) / 16.0));
    EXPECT_EQ(out[2], 200);
    EXPECT_EQ(out[4], 300);
}

TEST(Resample, FullScaleSquareSaturatesSymmetrically)
{
    // Low squares ring after each edge in the lowpass; fast ones make the
    // Lagrange polynomial overshoot between samples.
    struct { float ratio; Direction dir; int half_period; } cases[] = {
        {2.0f, Direction::down, 20}, {48000.0f / 44100.0f, Direction::down, 20}, {0.5f, Direction::up, 2},
        {32000.0f / 44100.0f, Direction::up, 2}};
    for (auto c : cases) {
        Signal square(8000);
        for (size_t i = 0; i < square.size(); i++) square[i] = (i / c.half_period) % 2 ? -32768 : 32767;
        Resampler rs(c.ratio);
        Signal y = run_whole(rs, c.dir, square);
        int lo = 0, hi = 0;
        for (int16_t v : y) {
            lo = std::min<int>(lo, v);
            hi = std::max<int>(hi, v);
        }
        EXPECT_EQ(hi, 32767) << c.ratio;
        EXPECT_EQ(lo, -32767) << c.ratio;
    }
}

}  // namespace
