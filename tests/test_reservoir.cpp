// The bit reservoir: its four operations on worked examples, its
// invariants over long random sequences of frames that follow the loops'
// protocol, and over whole encodes of real signals checked against the
// stream's main_data_begin.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "bitstream.h"
#include "rate_fixture.h"
#include "reservoir.h"
#include "util.h"

namespace {

using ratetest::Config;
using ratetest::Encoder;
using ratetest::Signal;

Config cbr(int rate, int kbps, int channels = 2)
{
    Config c;
    c.samplerate = rate;
    c.bitrate = kbps;
    c.channels = channels;
    c.mode = channels == 1 ? MONO : JOINT_STEREO;
    return c;
}

TEST(Reservoir, FrameBeginExamples)
{
    struct Case {
        const char *name;
        Config config;
        int strict, nores;
        int resv_size;
        int frame_bits;  // 0: the configuration's frame
        int mean_bits;   // used with frame_bits
        int resv_max, full;
    };
    const std::vector<Case> cases = {
        // 417-byte frames, 1524 bits per granule: the 9-bit limit.
        {"MPEG-1 128k", cbr(44100, 128), 0, 0, 1000, 0, 0, 4088, 3048 + 1000},
        {"MPEG-1 128k, full reservoir", cbr(44100, 128), 0, 0, 5000, 0, 0, 4088, 3048 + 4088},
        // 208-byte frames, one granule of 1496 bits: the 8-bit limit.
        {"MPEG-2 64k", cbr(22050, 64), 0, 0, 3000, 0, 0, 2040, 1496 + 2040},
        {"MPEG-2.5 8k mono", cbr(8000, 8, 1), 0, 0, 100, 0, 0, 2040, 472 + 100},
        {"no reservoir", cbr(44100, 128), 0, 1, 800, 0, 0, 0, 3048},
        // The strict buffer: 7680 bits less the 768-byte frame; and a
        // 1044-byte frame that alone exceeds it, capped at 7680.
        {"strict 48k 256k", cbr(48000, 256), 1, 0, 4000, 0, 0, 1536, 5856 + 1536},
        {"strict 44.1k 320k", cbr(44100, 320), 1, 0, 4000, 0, 0, 0, 7680},
        {"frame beyond the buffer", cbr(44100, 128), 0, 0, 2000, 16384, 8000, 0, 16000},
        {"frame at the buffer", cbr(44100, 128), 0, 0, 2000, 16376, 8000, 0, 16000},
        {"frame just inside the buffer", cbr(44100, 128), 0, 0, 2000, 16368, 8000, 8, 16008},
    };
    for (const Case &c : cases) {
        Config cfg = c.config;
        cfg.strict_iso = c.strict;
        cfg.disable_reservoir = c.nores;
        Encoder enc(cfg);
        int bits = c.frame_bits, mean = c.mean_bits;
        if (bits == 0) getframebits(&enc.gf, &bits, &mean);
        enc.gfc->resv_size = c.resv_size;
        frame_side_info side{};
        side.resv_drain_pre = 77;
        const int full = ResvFrameBegin(&enc.gf, &side, mean, bits);
        EXPECT_EQ(enc.gfc->resv_max, c.resv_max) << c.name;
        EXPECT_EQ(full, c.full) << c.name;
        EXPECT_EQ(side.resv_drain_pre, 0) << c.name;
        EXPECT_EQ(enc.gfc->resv_size, c.resv_size) << c.name;
    }
}

TEST(Reservoir, GranuleTargetExamples)
{
    struct Case {
        int resv_size, resv_max, mean_bits, nores;
        int target, extra;
    };
    const std::vector<Case> cases = {
        // Below 90 % of the maximum: a tenth of the share is held back.
        {0, 4088, 1524, 0, 1371, 0},
        {1000, 4088, 1524, 0, 1371, 1000},
        {3000, 4088, 1524, 0, 1371, 2452},
        {3679, 4088, 1524, 0, 1371, 2452},
        // Above it: the excess is spent now, nothing held back.
        {4000, 4088, 1524, 0, 1524 + 321, 2452 - 321},
        {4088, 4088, 1524, 0, 1524 + 409, 2452 - 409},
        {2040, 2040, 472, 0, 472 + 204, 1224 - 204},
        // No reservoir: the granule's share, plus what earlier granules of
        // the frame left.
        {0, 0, 1524, 1, 1524, 0},
        {100, 0, 1524, 1, 1624, 0},
        // A frame beyond the buffer has no reservoir either, but holds back.
        {0, 0, 1524, 0, 1371, 0},
    };
    Encoder enc(cbr(44100, 128));
    for (const Case &c : cases) {
        enc.gf.disable_reservoir = c.nores;
        enc.gfc->resv_size = c.resv_size;
        enc.gfc->resv_max = c.resv_max;
        int target = -1, extra = -1;
        ResvMaxBits(&enc.gf, c.mean_bits, &target, &extra);
        EXPECT_EQ(target, c.target) << c.resv_size << "/" << c.resv_max << " mean " << c.mean_bits;
        EXPECT_EQ(extra, c.extra) << c.resv_size << "/" << c.resv_max << " mean " << c.mean_bits;
    }
}

TEST(Reservoir, AdjustAndFrameEndExamples)
{
    Encoder enc(cbr(44100, 128));
    struct Adjust {
        int resv, mean, channels, used, after;
    };
    for (const Adjust &a : std::vector<Adjust>{{0, 1524, 2, 700, 62}, {10, 1001, 2, 0, 510}, {0, 472, 1, 472, 0},
                                               {500, 1524, 1, 2024, 0}}) {
        enc.gfc->resv_size = a.resv;
        enc.gfc->channels = a.channels;
        granule_info gi{};
        gi.part2_3_length = a.used;
        ResvAdjust(&enc.gf, &gi, &enc.gfc->side_info, a.mean);
        EXPECT_EQ(enc.gfc->resv_size, a.after);
    }

    struct End {
        int resv, resv_max, drain, after;
    };
    for (const End &e : std::vector<End>{{20, 8, 12, 8},
                                         {1003, 4088, 3, 1000},
                                         {8, 4088, 0, 8},
                                         {4100, 4088, 12, 4088},
                                         {0, 0, 0, 0},
                                         {100, 0, 100, 0},
                                         {2047, 2040, 7, 2040}}) {
        enc.gfc->resv_size = e.resv;
        enc.gfc->resv_max = e.resv_max;
        frame_side_info side{};
        side.resv_drain_pre = 5;
        side.resv_drain_post = 5;
        ResvFrameEnd(&enc.gf, &side, 1524);
        EXPECT_EQ(side.resv_drain_post, e.drain) << e.resv << "/" << e.resv_max;
        EXPECT_EQ(side.resv_drain_pre, 0);
        EXPECT_EQ(enc.gfc->resv_size, e.after) << e.resv << "/" << e.resv_max;
    }
}

// A frame that spent more than the reservoir held is a broken invariant of
// the rate loops: it is said once, the record fails, and the frame writer
// refuses the frame.
TEST(Reservoir, OverspentFrameFailsTheEncoder)
{
    Encoder enc(cbr(44100, 128));
    enc.gfc->resv_size = -8;
    frame_side_info side{};
    testing::internal::CaptureStderr();
    ResvFrameEnd(&enc.gf, &side, 1524);
    enc.gfc->resv_size = -8;
    ResvFrameEnd(&enc.gf, &side, 1524);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "internal error in the bit reservoir: the frame spent more than the reservoir held\n");
    EXPECT_EQ(enc.gfc->failed, 1);
    int l3_enc[2][2][576] = {};
    scalefac_set sf[2][2] = {};
    int bits, mean;
    getframebits(&enc.gf, &bits, &mean);
    EXPECT_EQ(format_bitstream(&enc.gf, bits, l3_enc, sf), ENCODER_FAILED);
}

// Without a reservoir the first granule's target is its share, the second
// gets what the first left, and the frame gives everything back.
TEST(Reservoir, NoReservoirFrame)
{
    Config c = cbr(44100, 128, 1);
    c.disable_reservoir = 1;
    Encoder enc(c);
    int bits, mean;
    getframebits(&enc.gf, &bits, &mean);
    frame_side_info side{};
    EXPECT_EQ(ResvFrameBegin(&enc.gf, &side, mean, bits), 2 * mean);
    int target, extra;
    ResvMaxBits(&enc.gf, mean, &target, &extra);
    EXPECT_EQ(target, mean);
    EXPECT_EQ(extra, 0);
    granule_info gi{};
    gi.part2_3_length = mean - 100;
    ResvAdjust(&enc.gf, &gi, &side, mean);
    ResvMaxBits(&enc.gf, mean, &target, &extra);
    EXPECT_EQ(target, mean + 100);
    EXPECT_EQ(extra, 0);
    gi.part2_3_length = mean + 50;
    ResvAdjust(&enc.gf, &gi, &side, mean);
    ResvFrameEnd(&enc.gf, &side, mean);
    EXPECT_EQ(side.resv_drain_post, 50);
    EXPECT_EQ(enc.gfc->resv_size, 0);
}

// Long random sequences of frames that spend what the reservoir offers, in
// the two ways the loops do: per granule within the target and extra bits
// (CBR), or per frame within the total of a bitrate chosen afresh for every
// frame (ABR, VBR).
TEST(Reservoir, InvariantsOverRandomFrameSequences)
{
    std::mt19937 rng(2024);
    struct Setup {
        Config config;
        bool per_frame;
    };
    std::vector<Setup> setups;
    for (int rate : {44100, 22050, 8000})
        for (int ch : {1, 2})
            for (int strict : {0, 1})
                for (int nores : {0, 1})
                    for (bool per_frame : {false, true}) {
                        Config c = cbr(rate, rate == 44100 ? 128 : rate == 22050 ? 64 : 16, ch);
                        c.strict_iso = strict;
                        c.disable_reservoir = nores;
                        setups.push_back({c, per_frame});
                    }
    for (const Setup &s : setups) {
        Encoder enc(s.config);
        encoder_state *gfc = enc.gfc;
        const int limit = enc.gf.mpeg_version == 1 ? 4088 : 2040;
        int used_resv = 0;
        for (int frame = 0; frame < 3000; frame++) {
            frame_side_info side{};
            int bits, mean;
            if (s.per_frame) gfc->bitrate_index = std::uniform_int_distribution<int>(1, 14)(rng);
            getframebits(&enc.gf, &bits, &mean);
            const int resv_before = gfc->resv_size;
            const int full = ResvFrameBegin(&enc.gf, &side, mean, bits);
            ASSERT_LE(gfc->resv_max, limit);
            int total = 0;
            if (s.per_frame) {
                // Spend anything up to the frame's total, granules unevenly.
                int left = std::uniform_int_distribution<int>(0, full)(rng);
                for (int gr = 0; gr < gfc->granules_per_frame; gr++)
                    for (int ch = 0; ch < gfc->channels; ch++) {
                        const bool last = gr == gfc->granules_per_frame - 1 && ch == gfc->channels - 1;
                        granule_info gi{};
                        gi.part2_3_length = last ? left : std::uniform_int_distribution<int>(0, left)(rng);
                        left -= gi.part2_3_length;
                        total += gi.part2_3_length;
                        ResvAdjust(&enc.gf, &gi, &side, mean);
                    }
            } else {
                for (int gr = 0; gr < gfc->granules_per_frame; gr++) {
                    int target, extra;
                    ResvMaxBits(&enc.gf, mean, &target, &extra);
                    int budget = std::uniform_int_distribution<int>(0, target + extra)(rng);
                    for (int ch = 0; ch < gfc->channels; ch++) {
                        granule_info gi{};
                        gi.part2_3_length = ch == gfc->channels - 1 ? budget : budget / 2;
                        budget -= gi.part2_3_length;
                        total += gi.part2_3_length;
                        ResvAdjust(&enc.gf, &gi, &side, mean);
                    }
                    ASSERT_GE(gfc->resv_size, 0) << "granule " << gr;
                }
            }
            ResvFrameEnd(&enc.gf, &side, mean);
            SCOPED_TRACE(s.config.describe() + (s.per_frame ? " per frame" : " per granule") + " frame " +
                         std::to_string(frame));
            ASSERT_LE(total, full);
            ASSERT_GE(side.resv_drain_post, 0);
            ASSERT_GE(gfc->resv_size, 0);
            ASSERT_LE(gfc->resv_size, gfc->resv_max);
            ASSERT_EQ(gfc->resv_size % 8, 0);
            ASSERT_EQ(gfc->resv_size, resv_before + gfc->granules_per_frame * mean - total - side.resv_drain_post);
            if (s.config.disable_reservoir) {
                ASSERT_EQ(gfc->resv_size, 0);
            }
            used_resv = std::max(used_resv, gfc->resv_size);
        }
        if (!s.config.disable_reservoir) {
            EXPECT_GT(used_resv, 0) << s.config.describe();
        }
    }
}

// Whole encodes of real signals through the frame driver; every frame is
// checked as the formatter would see it (rate_fixture.cpp): 0 <= reservoir
// <= its maximum, whole bytes, stuffing never negative, and the account
// equal to the stream's main_data_begin.
TEST(Reservoir, InvariantsOverWholeEncodes)
{
    std::vector<Config> configs;
    for (int kbps : {32, 128, 320})
        for (int variant = 0; variant < 3; variant++) {
            Config c = cbr(44100, kbps);
            c.disable_reservoir = variant == 1;
            c.strict_iso = variant == 2;
            configs.push_back(c);
        }
    configs.push_back(cbr(22050, 64));
    configs.push_back(cbr(22050, 160, 1));
    configs.push_back(cbr(8000, 8, 1));
    configs.push_back(cbr(11025, 64));
    for (int rate : {44100, 16000})
        for (int vbr : {VBR_ABR, VBR_OLD})
            for (int strict : {0, 1}) {
                Config c = cbr(rate, 128);
                c.vbr_mode = vbr;
                c.vbr_quality = 2;
                c.abr = rate == 44100 ? 192 : 96;
                c.strict_iso = strict;
                configs.push_back(c);
            }
    for (const Config &c : configs) {
        int max_resv = 0;
        for (Signal s : {Signal::music, Signal::noise, Signal::click}) {
            const int n = c.samplerate * 3 / 2;
            const auto frames =
                ratetest::encode(c, ratetest::make_signal(s, c.samplerate, n, 1),
                                 ratetest::make_signal(s, c.samplerate, n, 2));
            ASSERT_GT(frames.size(), 10u) << c.describe();
            for (const auto &f : frames) {
                EXPECT_LE(f.resv_after, c.samplerate > 24000 ? 4088 : 2040);
                max_resv = std::max(max_resv, f.resv_after);
            }
        }
        // (A 320 kbit/s frame alone fills the strict buffer.)
        if (c.disable_reservoir) {
            EXPECT_EQ(max_resv, 0) << c.describe();
        } else if (!(c.strict_iso && c.bitrate == 320 && c.vbr_mode == VBR_OFF)) {
            EXPECT_GT(max_resv, 0) << c.describe() << ": the reservoir was never used";
        }
    }
}

}  // namespace
