// The CBR, ABR and VBR rate loops: whole encodes of hostile and music-like
// signals through the frame driver (every frame checked as the formatter
// would see it, see rate_fixture.cpp), the bitrate choice of ABR and VBR,
// the ABR average, and direct calls for the granule-level rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "mad_decode.h"
#include "mp3walk.h"
#include "outer_loop.h"
#include "quantize_pvt.h"
#include "rate_fixture.h"
#include "rate_loops.h"
#include "util.h"

namespace {

using ratetest::Config;
using ratetest::Encoder;
using ratetest::FrameStats;
using ratetest::Signal;

// The ABR and VBR bitrate choice: the smallest index from the start index
// whose frame, reservoir included, holds what the frame needed, or the
// largest allowed index when none does.
void expect_smallest_index(const Config &c, const std::vector<FrameStats> &frames)
{
    Encoder enc(c);
    const int lo = enc.gfc->vbr_min_bitrate_index, hi = enc.gfc->vbr_max_bitrate_index;
    for (size_t k = 0; k < frames.size(); k++) {
        const FrameStats &f = frames[k];
        SCOPED_TRACE(c.describe() + " frame " + std::to_string(k));
        const int i = f.bitrate_index;
        ASSERT_GE(f.demanded, 0);
        EXPECT_GE(f.demanded, f.total_bits);
        EXPECT_LE(i, hi);
        // Only the older VBR loop starts below the minimum, at index 1, for
        // a frame without a band above the threshold of hearing.
        const bool below = i < lo;
        if (below) {
            EXPECT_EQ(c.vbr_mode, VBR_OLD);
            EXPECT_FALSE(c.hard_min);
        } else {
            EXPECT_GE(i, lo);
        }
        auto capacity = [&](int index) { return ratetest::frame_capacity(&enc.gf, index, f.resv_before); };
        if (i < hi) {
            EXPECT_GE(capacity(i), f.demanded);
        }
        if ((i > lo || below) && i > 1) {
            EXPECT_LT(capacity(i - 1), f.demanded);
        }
        EXPECT_LE(f.total_bits, capacity(i));
    }
}

struct Mode {
    std::string name;
    Config config;
};

std::vector<Mode> modes()
{
    std::vector<Mode> m;
    for (int x = 0; x < 8; x++) {
        Config c;
        c.quality = 2;
        c.experimental_x = x;
        c.short_blocks = x % 2;
        m.push_back({"CbrX" + std::to_string(x), c});
    }
    {
        Config c;
        c.quality = 1;
        c.experimental_z = 1;
        c.short_blocks = 1;
        m.push_back({"CbrZ", c});
    }
    {
        Config c;
        c.quality = 1;
        m.push_back({"CbrQ1", c});
    }
    {
        Config c;
        c.quality = 7;  // no noise shaping, with a comparison mode
        c.experimental_x = 1;
        m.push_back({"CbrQ7X1", c});
    }
    {
        Config c;
        c.quality = 9;
        m.push_back({"CbrQ9", c});
    }
    for (int q = 0; q < 10; q++) {
        Config c;
        c.vbr_mode = VBR_OLD;
        c.vbr_quality = q;
        c.short_blocks = q % 2;
        m.push_back({"VbrV" + std::to_string(q), c});
    }
    {
        Config c;
        c.vbr_mode = VBR_OLD;
        c.vbr_quality = 2;
        c.quality = 1;
        c.short_blocks = 1;
        m.push_back({"VbrV2Q1", c});
    }
    for (int abr : {8, 310}) {
        Config c;
        c.vbr_mode = VBR_ABR;
        c.abr = abr;
        c.short_blocks = abr == 8;
        m.push_back({"Abr" + std::to_string(abr), c});
    }
    return m;
}

struct HostileCase {
    Mode mode;
    bool low;  // 8 kbit/s MPEG-2.5, else 320 kbit/s MPEG-1
    int channels;
};

std::vector<HostileCase> hostile_cases()
{
    std::vector<HostileCase> v;
    for (const Mode &m : modes())
        for (bool low : {true, false})
            for (int ch : {1, 2}) {
                HostileCase h{m, low, ch};
                Config &c = h.mode.config;
                c.samplerate = low ? 8000 : 44100;
                c.channels = ch;
                c.mode = ch == 1 ? MONO : JOINT_STEREO;
                if (c.vbr_mode == VBR_OFF) c.bitrate = low ? 8 : 320;
                // VBR held at the one bitrate.
                if (c.vbr_mode == VBR_OLD) {
                    if (low)
                        c.vbr_max = 8;
                    else
                        c.vbr_min = 320;
                }
                v.push_back(h);
            }
    return v;
}

class Hostile : public testing::TestWithParam<HostileCase> {};

// Every mode finishes on hostile signals within a bound on the work, and
// every frame keeps the limits of the format and the reservoir.
TEST_P(Hostile, FinishesWithinLimits)
{
    const HostileCase &h = GetParam();
    const Config &c = h.mode.config;
    const int n = c.samplerate == 8000 ? 8000 : 22050;
    for (Signal s : {Signal::silence, Signal::square, Signal::noise, Signal::dc, Signal::click}) {
        SCOPED_TRACE(std::string(ratetest::signal_name(s)) + " " + c.describe());
        const auto frames = ratetest::encode(c, ratetest::make_signal(s, c.samplerate, n, 1),
                                             ratetest::make_signal(s, c.samplerate, n, 2));
        ASSERT_GE(frames.size(), 5u);
        const int granules = c.samplerate > 24000 ? 2 : 1;
        for (const FrameStats &f : frames) {
            // A bisection of at most a dozen steps per granule and channel,
            // and one more quantization when the frame must shrink.
            EXPECT_LE(f.calls, 16 * granules * c.channels);
            if (s == Signal::silence) {
                EXPECT_EQ(f.calls, 0);
            }
        }
        // Every pass that goes on raises a scalefactor, so a search ends
        // within a few hundred passes (about 100 measured here).
        EXPECT_LE(frames.back().longest_search, 1000);
        if (c.vbr_mode != VBR_OFF) expect_smallest_index(c, frames);
    }
}

std::string hostile_name(const testing::TestParamInfo<HostileCase> &info)
{
    const HostileCase &h = info.param;
    return h.mode.name + (h.low ? "_8k" : "_320k") + (h.channels == 1 ? "_mono" : "_stereo");
}

INSTANTIATE_TEST_SUITE_P(RateLoops, Hostile, testing::ValuesIn(hostile_cases()), hostile_name);

// VBR and ABR over a varied signal: the bitrate moves, and every frame
// takes the smallest index that holds it.
TEST(RateLoops, VbrAndAbrPickTheSmallestIndexThatHolds)
{
    for (int vbr : {VBR_OLD, VBR_ABR})
        for (int rate : {44100, 22050})
            for (int mode : {JOINT_STEREO, MONO}) {
                Config c;
                c.vbr_mode = vbr;
                c.samplerate = rate;
                c.mode = mode;
                c.channels = mode == MONO ? 1 : 2;
                c.vbr_quality = 3;
                c.abr = rate == 44100 ? 128 : 64;
                c.short_blocks = 1;
                const int n = rate * 4;
                const auto frames = ratetest::encode(c, ratetest::make_signal(Signal::music, rate, n, 3),
                                                     ratetest::make_signal(Signal::music, rate, n, 4));
                expect_smallest_index(c, frames);
                std::set<int> used;
                for (const FrameStats &f : frames) used.insert(f.bitrate_index);
                EXPECT_GE(used.size(), 3u) << c.describe();
            }
}

// Silence: the older VBR loop takes index 1 whatever the minimum, unless
// the minimum is enforced; ABR stays at its minimum.
TEST(RateLoops, SilenceTakesTheSmallestFrames)
{
    struct Case {
        int vbr_mode, vbr_min, hard_min, rate, expected_kbps;
    };
    for (const Case &k : std::vector<Case>{{VBR_OLD, 0, 0, 44100, 32},
                                           {VBR_OLD, 128, 0, 44100, 32},
                                           {VBR_OLD, 128, 1, 44100, 128},
                                           {VBR_OLD, 64, 0, 16000, 8},
                                           {VBR_OLD, 64, 1, 16000, 64},
                                           {VBR_ABR, 0, 0, 44100, 32},
                                           {VBR_ABR, 96, 0, 44100, 96}}) {
        Config c;
        c.vbr_mode = k.vbr_mode;
        c.vbr_min = k.vbr_min;
        c.hard_min = k.hard_min;
        c.samplerate = k.rate;
        c.abr = 128;
        const int n = k.rate;
        const auto frames =
            ratetest::encode(c, std::vector<int16_t>(n, 0), std::vector<int16_t>(n, 0));
        ASSERT_GT(frames.size(), 10u);
        Encoder enc(c);
        for (const FrameStats &f : frames) {
            EXPECT_EQ(bitrate_table[enc.gf.mpeg_version][f.bitrate_index], k.expected_kbps) << c.describe();
            EXPECT_EQ(f.total_bits, 0);
        }
    }
}

// ABR lands near its target over a minute of music-like signal.
TEST(RateLoops, AbrAverageNearTarget)
{
    struct Case {
        int rate, channels, abr;
    };
    for (const Case &k : std::vector<Case>{{44100, 2, 128}, {44100, 2, 192}, {22050, 1, 48}}) {
        Config c;
        c.vbr_mode = VBR_ABR;
        c.samplerate = k.rate;
        c.channels = k.channels;
        c.mode = k.channels == 1 ? MONO : JOINT_STEREO;
        c.abr = k.abr;
        const int n = k.rate * 60;
        const auto frames = ratetest::encode(c, ratetest::make_signal(Signal::music, k.rate, n, 5),
                                             ratetest::make_signal(Signal::music, k.rate, n, 6));
        Encoder enc(c);
        double kbps = 0;
        for (const FrameStats &f : frames) kbps += bitrate_table[enc.gf.mpeg_version][f.bitrate_index];
        kbps /= frames.size();
        RecordProperty("average_kbps_" + std::to_string(k.abr), std::to_string(kbps));
        // Measured: 128.7, 195.8 and 49.8 kbit/s.
        EXPECT_GT(kbps, 0.94 * k.abr) << c.describe();
        EXPECT_LT(kbps, 1.06 * k.abr) << c.describe();
    }
}

// A high minimum bitrate offers a granule more than the 12-bit
// part2_3_length holds; so does the side channel's target, derived from
// the mid channel's, when the side is the louder one.
TEST(RateLoops, VbrGranulesStayWithinTheTwelveBitField)
{
    struct Case {
        int rate, channels, vbr_min, force_ms;
    };
    for (const Case &k : std::vector<Case>{{32000, 1, 256, 0},
                                           {32000, 1, 320, 0},
                                           {16000, 1, 128, 0},
                                           {8000, 1, 64, 0},
                                           {44100, 2, 0, 1},
                                           {32000, 2, 320, 1}}) {
        for (int q : {0, 4, 9}) {
            Config c;
            c.vbr_mode = VBR_OLD;
            c.vbr_quality = q;
            c.samplerate = k.rate;
            c.channels = k.channels;
            c.mode = k.channels == 1 ? MONO : JOINT_STEREO;
            c.vbr_min = k.vbr_min;
            c.hard_min = 1;
            c.force_ms = k.force_ms;
            const int n = k.rate / 2;
            std::vector<int16_t> l = ratetest::make_signal(Signal::noise, k.rate, n, 7), r(l);
            for (int16_t &v : r) v = (int16_t)(-v / 2);  // side louder than mid
            const auto frames = ratetest::encode(c, l, r);
            ASSERT_GT(frames.size(), 5u);
            expect_smallest_index(c, frames);
        }
    }
}

// Direct calls of the loops on one frame of spectra.
struct DirectFrame {
    Encoder enc;
    double pe[2][2] = {};
    double ms_ratio[2] = {};
    double xr[2][2][576] = {};
    psy_ratio ratio[2][2] = {};
    int l3_enc[2][2][576] = {};
    scalefac_set scalefac[2][2] = {};
    int main_data_begin = 0;

    explicit DirectFrame(const Config &c) : enc(c)
    {
        for (int gr = 0; gr < 2; gr++)
            for (int ch = 0; ch < 2; ch++) {
                for (int sfb = 0; sfb < 21; sfb++) {
                    ratio[gr][ch].energy.long_sfb[sfb] = 1;
                    ratio[gr][ch].threshold.long_sfb[sfb] = 0.03;
                }
            }
    }

    void noise(int gr, int ch, double amp, unsigned seed)
    {
        std::mt19937 rng(seed);
        std::normal_distribution<double> g(0, 1);
        for (int i = 0; i < 576; i++) xr[gr][ch][i] = amp * g(rng) / (1 + i / 50.0);
    }

    // Runs the loop as the frame driver would and checks the frame.
    FrameStats run(decltype(&iteration_loop) loop, int mode_ext = 0)
    {
        encoder_state *gfc = enc.gfc;
        gfc->mode_ext = mode_ext;
        gfc->padding = 0;
        for (int gr = 0; gr < 2; gr++)
            for (int ch = 0; ch < 2; ch++) {
                gfc->side_info.gr[gr][ch].block_type = BLOCK_NORMAL;
                gfc->side_info.gr[gr][ch].window_switching_flag = 0;
            }
        std::memset(scalefac, 0, sizeof scalefac);
        const int resv_before = gfc->resv_size;
        gfc->frame_bits_demanded = 0;
        loop(&enc.gf, pe, ms_ratio, xr, ratio, l3_enc, scalefac);
        int bits, mean;
        getframebits(&enc.gf, &bits, &mean);
        FrameStats st = ratetest::check_frame(&enc.gf, bits, l3_enc, scalefac, resv_before, &main_data_begin,
                                              enc.gf.vbr_mode == VBR_OFF ? "cbr" : "vbr");
        st.demanded = gfc->frame_bits_demanded;
        return st;
    }
};

// A granule without energy in any mode: no values, no scalefactors, no
// bits; the others carry the signs of the (converted) spectrum.
TEST(RateLoops, SilentGranuleAndSigns)
{
    for (int vbr : {VBR_OFF, VBR_ABR, VBR_OLD})
        for (int mode_ext : {0, 2}) {
            Config c;
            c.vbr_mode = vbr;
            DirectFrame d(c);
            d.noise(0, 0, 0.2, 1);
            d.noise(0, 1, 0.2, 2);
            d.noise(1, 0, 0.2, 3);
            if (mode_ext == 2)
                for (int i = 0; i < 576; i++) d.xr[1][1][i] = d.xr[1][0][i];  // side of granule 1 is 0
            for (auto &p : d.pe)
                for (double &v : p) v = 900;
            d.run(vbr == VBR_OFF ? iteration_loop : vbr == VBR_ABR ? ABR_iteration_loop : VBR_iteration_loop,
                  mode_ext);
            SCOPED_TRACE(c.describe() + " mode_ext " + std::to_string(mode_ext));
            const granule_info &gi = d.enc.gfc->side_info.gr[1][1];
            EXPECT_EQ(gi.part2_3_length, 0);
            for (int i = 0; i < 576; i++) ASSERT_EQ(d.l3_enc[1][1][i], 0);
            // (-1: reused from granule 0, which then holds 0 as well.)
            for (int sfb = 0; sfb < 22; sfb++) {
                const int v = d.scalefac[1][1].l[sfb];
                EXPECT_TRUE(v == 0 || (v == -1 && d.scalefac[0][1].l[sfb] == 0)) << sfb << ": " << v;
            }
            int nonzero = 0;
            for (int gr = 0; gr < 2; gr++)
                for (int ch = 0; ch < 2; ch++)
                    for (int i = 0; i < 576; i++) {
                        const int v = d.l3_enc[gr][ch][i];
                        if (v == 0) continue;
                        nonzero++;
                        ASSERT_EQ(v < 0, d.xr[gr][ch][i] < 0) << gr << " " << ch << " " << i;
                    }
            EXPECT_GT(nonzero, 500);
        }
}

// ABR: a channel below the threshold of hearing gets the share of the
// smallest bitrate even after the targets were cut to the largest allowed
// bitrate; the frame is then shrunk so that it still fits.
TEST(RateLoops, AbrSilentChannelCannotOverrunTheFrame)
{
    Config c;
    c.vbr_mode = VBR_ABR;
    c.mode = STEREO;
    c.abr = 30;
    c.vbr_max = 32;
    DirectFrame d(c);
    int overrun_frames = 0;
    for (int frame = 0; frame < 20; frame++) {
        for (int gr = 0; gr < 2; gr++) {
            d.noise(gr, 0, 0.5, 10 * frame + gr);
            d.noise(gr, 1, 1e-9, 10 * frame + gr + 5);  // energy, but inaudible
            d.pe[gr][0] = 3000;
            d.pe[gr][1] = 0;
        }
        const FrameStats st = d.run(ABR_iteration_loop);
        if (st.demanded > ratetest::frame_capacity(&d.enc.gf, d.enc.gfc->vbr_max_bitrate_index, st.resv_before))
            overrun_frames++;
        EXPECT_EQ(st.bitrate_index, d.enc.gfc->vbr_max_bitrate_index);
    }
    // The case arises in this set-up; check_frame saw every frame fit.
    EXPECT_GT(overrun_frames, 0);
}

}  // namespace

namespace {

class Stream : public testing::TestWithParam<HostileCase> {};

// The same modes and signals through the whole encoder into MP3 bytes: the
// reference frame walker finds nothing outside the format (field limits,
// reservoir, Huffman data within part2_3_length, magnitudes), and libmad
// decodes every frame without an error.
TEST_P(Stream, DecodesWithoutError)
{
    const HostileCase &h = GetParam();
    const Config &c = h.mode.config;
    const int n = c.samplerate == 8000 ? 8000 : 22050;
    for (Signal s : {Signal::silence, Signal::square, Signal::noise, Signal::dc, Signal::click, Signal::music}) {
        SCOPED_TRACE(std::string(ratetest::signal_name(s)) + " " + c.describe());
        const std::vector<uint8_t> mp3 = ratetest::encode_stream(
            c, ratetest::make_signal(s, c.samplerate, n, 1), ratetest::make_signal(s, c.samplerate, n, 2));
        ASSERT_GT(mp3.size(), 100u);
        const mp3walk::Result walk = mp3walk::walk(mp3.data(), mp3.size());
        ASSERT_TRUE(walk.tables_loaded);
        EXPECT_TRUE(walk.ok()) << walk.issues_text();
        ASSERT_GE(walk.audio_frames, 5u);
        for (const mp3walk::Frame &f : walk.frames) {
            EXPECT_TRUE(f.data_decoded) << "frame " << f.index;
            for (int gr = 0; gr < f.granules; gr++)
                for (int ch = 0; ch < f.hdr.channels; ch++) {
                    const mp3walk::Granule &g = f.si.gr[gr][ch];
                    EXPECT_LE(g.part2_3_length, 4095);
                    EXPECT_LE(g.big_values, 288);
                    EXPECT_LE(g.global_gain, 255);
                    EXPECT_LE(g.max_value, 8206);
                }
            if (c.vbr_mode == VBR_OFF) {
                EXPECT_EQ(f.hdr.bitrate, c.bitrate);
            }
        }
        const maddec::Result mad = maddec::decode(mp3.data(), mp3.size());
        EXPECT_TRUE(mad.errors.empty()) << mad.errors.size() << " errors, first: "
                                        << (mad.errors.empty() ? "" : mad.errors[0].name);
        EXPECT_EQ(mad.decoded_frames, walk.audio_frames);
    }
}

INSTANTIATE_TEST_SUITE_P(RateLoops, Stream, testing::ValuesIn(hostile_cases()), hostile_name);

}  // namespace

namespace {

std::vector<Config> typical_configs()
{
    std::vector<Config> v;
    auto add = [&](int rate, int channels, int vbr, int kbps, auto tweak) {
        Config c;
        c.samplerate = rate;
        c.channels = channels;
        c.mode = channels == 1 ? MONO : JOINT_STEREO;
        c.vbr_mode = vbr;
        c.bitrate = kbps;
        c.abr = kbps;
        c.real_psy = true;
        tweak(c);
        v.push_back(c);
    };
    auto none = [](Config &) {};
    add(44100, 2, VBR_OFF, 128, none);
    add(44100, 2, VBR_OFF, 128, [](Config &c) { c.quality = 2; });
    add(44100, 2, VBR_OFF, 64, [](Config &c) { c.disable_reservoir = 1; });
    add(48000, 2, VBR_OFF, 256, [](Config &c) { c.strict_iso = 1; });
    add(22050, 2, VBR_OFF, 64, [](Config &c) { c.quality = 1; c.experimental_z = 1; });
    add(11025, 1, VBR_OFF, 16, none);
    add(44100, 2, VBR_ABR, 128, none);
    add(22050, 1, VBR_ABR, 40, none);
    add(44100, 2, VBR_ABR, 30, [](Config &c) { c.vbr_max = 32; c.mode = STEREO; });
    add(44100, 2, VBR_OLD, 0, [](Config &c) { c.vbr_quality = 2; });
    add(44100, 2, VBR_OLD, 0, [](Config &c) { c.vbr_quality = 0; c.quality = 1; });
    add(16000, 1, VBR_OLD, 0, [](Config &c) { c.vbr_quality = 6; });
    // The high minimum bitrates of the 12-bit limit.
    add(32000, 1, VBR_OLD, 0, [](Config &c) { c.vbr_min = 320; c.hard_min = 1; c.vbr_quality = 0; });
    add(16000, 1, VBR_OLD, 0, [](Config &c) { c.vbr_min = 128; c.hard_min = 1; c.vbr_quality = 0; });
    add(8000, 1, VBR_OLD, 0, [](Config &c) { c.vbr_min = 64; c.hard_min = 1; c.vbr_quality = 0; });
    add(32000, 2, VBR_OLD, 0, [](Config &c) { c.vbr_min = 320; c.force_ms = 1; c.vbr_quality = 0; });
    return v;
}

// Typical modes with the real psychoacoustic model: every frame checked at
// the rate loop's output, the bitrate choice, and the MP3 bytes through the
// frame walker and libmad.
TEST(RateLoops, TypicalModesWithThePsychoacousticModel)
{
    for (const Config &c : typical_configs()) {
        for (Signal s : {Signal::music, Signal::click, Signal::noise}) {
            SCOPED_TRACE(std::string(ratetest::signal_name(s)) + " " + c.describe());
            const int n = c.samplerate * 2;
            std::vector<int16_t> l = ratetest::make_signal(s, c.samplerate, n, 11),
                                 r = ratetest::make_signal(s, c.samplerate, n, 12);
            if (c.force_ms)
                for (size_t i = 0; i < r.size(); i++) r[i] = (int16_t)(-l[i] / 2);
            const auto frames = ratetest::encode(c, l, r);
            ASSERT_GT(frames.size(), 10u);
            if (c.vbr_mode != VBR_OFF) expect_smallest_index(c, frames);

            const std::vector<uint8_t> mp3 = ratetest::encode_stream(c, l, r);
            const mp3walk::Result walk = mp3walk::walk(mp3.data(), mp3.size());
            EXPECT_TRUE(walk.ok()) << walk.issues_text();
            EXPECT_EQ(walk.audio_frames, frames.size());
            const maddec::Result mad = maddec::decode(mp3.data(), mp3.size());
            EXPECT_TRUE(mad.errors.empty()) << mad.errors.size() << " errors, first: "
                                            << (mad.errors.empty() ? "" : mad.errors[0].name);
            EXPECT_EQ(mad.decoded_frames, walk.audio_frames);
        }
    }
}

}  // namespace
