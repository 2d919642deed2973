// Whole encodes through build/quob at the edges of the encoder's settings:
// mid/side coding and the channel mode in the header, the end of the input
// in the last frames, settings whose frames are large or many per call,
// input rates far from the output rate, and the terminal output of a run.
// Every stream is walked, decoded by libmad and, where the build has it, by
// the program's own decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "encode_check.h"
#include "mad_decode.h"
#include "mp3walk.h"
#include "quob.h"
#include "resample.h"
#include "signals.h"
#include "testutil.h"

namespace {

using e2e::Encoded;
using e2e::Sig;
using signals::Samples;

std::string khz(int rate)
{
    char b[32];
    std::snprintf(b, sizeof b, "%g", rate / 1000.0);
    return b;
}

std::string joined(const std::vector<std::string> &args)
{
    std::string s;
    for (const std::string &a : args) s += (s.empty() ? "" : " ") + a;
    return s;
}

// The program's own decoder on `mp3` (quob --decode to a WAV file). False
// when the build has no decoder for it.
bool own_decode(const testutil::TempDir &dir, const std::string &mp3, signals::Wav *wav)
{
    const auto r = testutil::run_quob_timed({"-S", "--decode", mp3, dir.file("own.wav")}, 120);
    if (r.status != 0 && r.err.find("not available in this build") != std::string::npos) return false;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(signals::read_wav(dir.file("own.wav"), wav));
    return true;
}

// ---------------------------------------------------------------- mid/side and the header's mode

// A tone in the left channel only, with mid/side forced and then a mode
// whose header says stereo or dual channel (a later -m, or a preset that
// sets stereo). Decoders read such frames as left/right: had they been
// coded mid/side, mid (L/2) would play left and side (L/2) right. The
// stream must be coded as its header says, and the right channel decode
// silent. In joint stereo the forced mid/side stays, and decodes right.
TEST(EncodeChannelMode, ForcedMidSideOnlyInJointStereo)
{
    testutil::TempDir dir;
    const int rate = 44100;
    const size_t n = rate;
    const Samples left = signals::tone(440, 0.3, rate, n);
    const Samples in = signals::interleave(left, signals::silence(n));
    const double want = signals::rms(left);
    struct Case {
        std::vector<std::string> args;
        int header_mode;  // 0 stereo, 1 joint stereo, 2 dual channel
        int mode_ext;     // of every frame
    };
    const Case cases[] = {
        {{"-m", "f", "-m", "s"}, 0, 0},
        {{"-m", "f", "-m", "d"}, 2, 0},
        {{"-m", "f", "--preset", "cd"}, 0, 0},
        {{"-m", "f", "--preset", "studio"}, 0, 0},
        {{"-m", "f"}, 1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(joined(c.args));
        const Encoded enc = e2e::encode(dir, in, 2, rate, c.args);
        ASSERT_TRUE(e2e::check_stream(enc, e2e::expect_stream(rate, 2)));
        int other_mode = 0, other_ext = 0;
        for (const maddec::FrameInfo &f : enc.mad.frames) {
            other_mode += f.mode != c.header_mode;
            other_ext += f.mode_extension != c.mode_ext;
        }
        EXPECT_EQ(other_mode, 0) << "frames whose header has another mode";
        EXPECT_EQ(other_ext, 0) << "frames with another mode extension";
        const Samples pcm = e2e::audio_pcm(enc);
        const Samples l = signals::channel(pcm, 2, 0), r = signals::channel(pcm, 2, 1);
        EXPECT_NEAR(signals::rms(l), want, 0.05 * want) << "libmad left";
        EXPECT_LT(signals::rms(r), 0.01 * want) << "libmad right";

        signals::Wav own;
        if (!own_decode(dir, dir.file("out.mp3"), &own)) continue;
        ASSERT_EQ(own.channels, 2);
        EXPECT_NEAR(signals::rms(signals::channel(own.samples, 2, 0)), want, 0.05 * want) << "own decoder left";
        EXPECT_LT(signals::rms(signals::channel(own.samples, 2, 1)), 0.01 * want) << "own decoder right";
    }
}

// ---------------------------------------------------------------- the end of the input

// A decoder gives input sample n back as its output sample n + 1105 (the
// encoder's delay of 576 and the decoder's 529). The stream holds
// ceil((N + 1105) / frame size) frames for N input samples at the output
// rate: enough for the last input sample to come out of a decoder, and not
// one frame more. Lengths around the frame boundaries, with and without
// resampling; the tone runs to the last sample, so its last 200 samples
// must decode in place.
TEST(EncodeLength, TheLastInputSampleIsDecoded)
{
    testutil::TempDir dir;
    struct Case {
        int in_rate, out_rate;
        std::vector<long> lengths;
    };
    const Case cases[] = {
        {44100, 44100, {0, 1, 46, 47, 48, 287, 288, 1198, 1199, 1200, 1440, 2351, 3503, 3504, 3505}},
        {22050, 22050, {0, 1, 46, 47, 48, 622, 623, 624, 5000}},
        {8000, 8000, {47, 48, 1199, 4000}},
        {48000, 44100, {0, 1, 1200, 1305, 4000}},   // downsampled
        {22050, 44100, {0, 1, 600, 1000, 4000}},    // upsampled
    };
    for (const Case &c : cases)
        for (long n : c.lengths) {
            std::vector<std::string> args = {"-m", "m", "-b", c.out_rate >= 32000 ? "64" : "32"};
            if (c.in_rate != c.out_rate) args.insert(args.end(), {"--resample", khz(c.out_rate)});
            SCOPED_TRACE(std::to_string(c.in_rate) + " -> " + std::to_string(c.out_rate) + " Hz, " +
                         std::to_string(n) + " samples");
            const Samples in = signals::tone(1000, 0.5, c.in_rate, (size_t)n);
            const Encoded enc = e2e::encode(dir, in, 1, c.in_rate, args);
            ASSERT_TRUE(e2e::check_stream(enc, e2e::expect_stream(c.out_rate, 1)));
            const long spf = enc.walk.frames.back().hdr.samples_per_frame;
            const long n_out = (n * c.out_rate + c.in_rate - 1) / c.in_rate;
            EXPECT_EQ((long)enc.walk.audio_frames, (n_out + 1105 + spf - 1) / spf);
            const Samples pcm = e2e::audio_pcm(enc);
            EXPECT_GE((long)pcm.size(), n_out + 1105) << "libmad decodes " << pcm.size() << " samples";

            if (c.in_rate == c.out_rate && n >= 200 && (long)pcm.size() >= n + 1105) {
                const Samples tail(in.end() - 200, in.end());
                const Samples got(pcm.begin() + (n - 200 + 1105), pcm.begin() + (n + 1105));
                EXPECT_GE(signals::compare(tail, got, 0, 0).snr_db, 10.0) << "the last input samples";
            }

            // The program's decoder skips the delay: the input's length at the
            // output rate, plus less than one frame.
            signals::Wav own;
            if (!own_decode(dir, dir.file("out.mp3"), &own)) continue;
            EXPECT_GE((long)own.samples.size(), n_out);
            EXPECT_LT((long)own.samples.size(), n_out + spf);
        }
}

// ---------------------------------------------------------------- the output of one call

// Settings whose calls complete many frames, or very long ones: large free
// format frames, whose finish completes three or four of them, and input
// far below the output rate, whose every block completes several frames.
// Each used to end with "mp3 buffer is not big enough..." and status 1 after
// the output file had been created, truncated or empty. Now every one
// encodes completely: the frames of the input's length at the output rate,
// the walker clean, the ID3 version 1 tag at the end when asked for, and
// libmad decoding every frame where it decodes such streams at all (free
// format up to 640 kbit/s).
TEST(EncodeOutputBuffer, LargeAndManyFramesPerCall)
{
    testutil::TempDir dir;
    struct Case {
        int in_rate, out_rate, channels;
        double seconds;
        std::vector<std::string> args;
        int free_kbps;  // 0: not free format
    };
    const Case cases[] = {
        {44100, 44100, 2, 1.0, {"--freeformat", "-b", "2000"}, 2000},
        {44100, 44100, 2, 1.0, {"--freeformat", "-b", "3000", "--tt", "title"}, 3000},
        {48000, 48000, 2, 1.0, {"--freeformat", "-b", "2800"}, 2800},
        {48000, 48000, 2, 0.5, {"--freeformat", "-b", "5290"}, 5290},
        {2000, 48000, 2, 1.0, {"-b", "320", "--resample", "48"}, 0},
        {8000, 48000, 2, 1.0, {"--resample", "48", "--freeformat", "-b", "1200"}, 1200},
        {1, 8000, 2, 30.0, {"--tt", "title"}, 0},
        {7, 48000, 1, 3.0, {"-b", "320", "--resample", "48", "-m", "m"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.in_rate) + " Hz " + joined(c.args));
        const size_t n = (size_t)(c.seconds * c.in_rate);
        Samples in = c.in_rate >= 2000 ? e2e::make_signal(Sig::music, c.in_rate, c.channels, n)
                                       : signals::white_noise(0.5, n * (size_t)c.channels, 7);
        const Encoded enc = e2e::encode(dir, in, c.channels, c.in_rate, c.args);
        if (enc.run.status != 0 || enc.walk.frames.empty()) {
            ADD_FAILURE() << "status " << enc.run.status << ", " << enc.walk.frames.size() << " frames: " << enc.run.err;
            continue;
        }
        EXPECT_TRUE(enc.walk.ok()) << enc.walk.issues_text();
        const long spf = enc.walk.frames.back().hdr.samples_per_frame;
        const long n_out = ((long)n * c.out_rate + c.in_rate - 1) / c.in_rate;
        EXPECT_EQ((long)enc.walk.audio_frames, (n_out + 1105 + spf - 1) / spf);
        for (const mp3walk::Frame &f : enc.walk.frames) {
            ASSERT_EQ(f.hdr.sample_rate, c.out_rate);
            if (c.free_kbps) {
                ASSERT_EQ(f.length, mp3walk::frame_length(f.hdr, c.free_kbps)) << "frame " << f.index;
            }
        }
        const bool tagged = std::find(c.args.begin(), c.args.end(), "--tt") != c.args.end();
        EXPECT_EQ(enc.walk.id3v1.present, tagged);
        const mp3walk::Frame &last = enc.walk.frames.back();
        EXPECT_EQ(last.offset + (size_t)last.length + (tagged ? 128 : 0), enc.bytes.size());
        if (c.free_kbps == 0 || c.free_kbps <= 640) {
            e2e::Expect e = e2e::expect_stream(c.out_rate, c.channels);
            e.free_format = c.free_kbps != 0;
            e.free_kbps = c.free_kbps;
            EXPECT_TRUE(e2e::check_stream(enc, e));
        }
    }
}

// quob_max_output_bytes against real encodes through the library: every
// call, the finish included, hands out no more than the bound says, so a
// buffer of that size is never too small; the settings load calls with
// long frames, a full reservoir (noise), the Xing frame, and input far
// below the output rate.
TEST(EncodeOutputBuffer, EveryCallFitsTheBound)
{
    struct Case {
        int in_rate, out_rate, channels, vbr_mode, kbps, free_format, ogg;
        int samples;  // per channel, in calls of `chunk`
        int chunk;
    };
    const Case cases[] = {
        {44100, 44100, 2, VBR_OFF, 128, 0, 0, 44100, 1152},  {44100, 44100, 2, VBR_OFF, 320, 0, 0, 44100, 1152},
        {44100, 44100, 2, VBR_OFF, 3000, 1, 0, 22050, 1152}, {48000, 48000, 2, VBR_OFF, 5290, 1, 0, 12000, 1152},
        {8000, 8000, 2, VBR_OFF, 1792, 1, 0, 8000, 576},     {22050, 22050, 1, VBR_OFF, 160, 0, 0, 22050, 576},
        {44100, 44100, 2, VBR_OLD, 0, 0, 0, 44100, 1152},    {44100, 44100, 2, VBR_ABR, 0, 0, 0, 44100, 1152},
        {2000, 48000, 2, VBR_OFF, 320, 0, 0, 2000, 1152},    {8000, 48000, 2, VBR_OFF, 1200, 1, 0, 8000, 1152},
        {1, 8000, 2, VBR_OFF, 160, 0, 0, 3, 1},              {7, 48000, 1, VBR_OFF, 320, 0, 0, 5, 1},
        {1000000, 8000, 2, VBR_OFF, 64, 0, 0, 200000, 1152},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.in_rate) + " -> " + std::to_string(c.out_rate) + " Hz, " +
                     std::to_string(c.kbps) + " kbit/s, vbr_mode " + std::to_string(c.vbr_mode));
        encoder_flags gf{};
        ASSERT_EQ(quob_init(&gf), 0);
        gf.in_samplerate = c.in_rate;
        gf.out_samplerate = c.out_rate;
        gf.num_channels = c.channels;
        gf.num_samples = (uint32_t)c.samples;
        gf.silent = 1;
        gf.bitrate_histogram = 0;
        gf.vbr_mode = c.vbr_mode;
        gf.bitrate_kbps = c.kbps;
        gf.free_format = c.free_format;
        gf.ogg_output = c.ogg;
        std::strcpy(gf.out_path, "unused.mp3");
        ASSERT_EQ(quob_init_params(&gf), 0);
        const int bound = quob_max_output_bytes(&gf, c.chunk);
        ASSERT_GT(bound, 0);
        std::vector<unsigned char> out((size_t)bound);
        const Samples noise = signals::white_noise(0.7, (size_t)c.samples * 2, 11);
        const Samples l = signals::channel(noise, 2, 0), r = signals::channel(noise, 2, 1);
        int largest = 0;
        for (int done = 0; done < c.samples; done += c.chunk) {
            const int k = std::min(c.chunk, c.samples - done);
            std::vector<int16_t> cl(l.begin() + done, l.begin() + done + k), cr(r.begin() + done, r.begin() + done + k);
            const int res = quob_encode_buffer(&gf, cl.data(), cr.data(), k, out.data(), bound);
            ASSERT_GE(res, 0) << "call at sample " << done << " of the bound " << bound;
            largest = std::max(largest, res);
        }
        const int res = quob_encode_finish(&gf, out.data(), bound);
        ASSERT_GE(res, 0) << "finish, bound " << bound;
        largest = std::max(largest, res);
        EXPECT_GT(largest, 0);
        std::free(gf.vbr_frame_positions);
    }
}

// ---------------------------------------------------------------- terminal output

// A VBR request at 320 kbit/s runs as constant bitrate: no histogram is
// drawn for it (it drew one, with every frame at 320), while the same VBR
// request below 320 draws it.
TEST(EncodeProgress, NoHistogramForAStreamThatEndsUpConstant)
{
    testutil::TempDir dir;
    const int rate = 44100;
    ASSERT_TRUE(signals::write_wav(dir.file("in.wav"), e2e::make_signal(Sig::music, rate, 2, (size_t)rate), 2, rate));
    struct Case {
        std::vector<std::string> args;
        bool histogram;
    };
    for (const Case &c : {Case{{"-V", "4", "-b", "320"}, false}, Case{{"-V", "4"}, true}}) {
        SCOPED_TRACE(joined(c.args));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {dir.file("in.wav"), dir.file("out.mp3")});
        const auto r = testutil::run_quob_timed(args, 120, "", {"TERM=vt100"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("average:") != std::string::npos, c.histogram) << r.err;
        EXPECT_EQ(r.err.find("320[") != std::string::npos, c.histogram) << r.err;
    }
}

#ifdef QUOB_HAVE_VORBIS
// The fields of the last status line in `err` ("\r" ... "|" ...): frame
// count, CPU time so far and estimated, real time so far and estimated,
// speed, time left. Empty when there is none.
std::vector<std::string> last_status_fields(const std::string &err)
{
    const size_t cr = err.rfind('\r');
    if (cr == std::string::npos) return {};
    std::string line = err.substr(cr + 1);
    line = line.substr(0, line.find('\n'));
    std::vector<std::string> fields;
    size_t p = 0;
    for (size_t bar; (bar = line.find('|', p)) != std::string::npos; p = bar + 1) fields.push_back(line.substr(p, bar - p));
    fields.push_back(line.substr(p));
    return fields;
}

// Hours of "h:mm:ss" (the first number).
long hours_of(const std::string &hms) { return std::strtol(hms.c_str(), nullptr, 10); }

// An Ogg Vorbis run prints the progress header once and a final status
// line whose clocks start with the first frame: a few seconds at most,
// not the time since 1970 (about 494000 hours) it showed when no frame
// started them.
TEST(EncodeProgress, OggStatusLineClocksStartWithTheFirstFrame)
{
    testutil::TempDir dir;
    const int rate = 44100;
    const Samples in = e2e::make_signal(Sig::music, rate, 2, (size_t)rate * 2);
    ASSERT_TRUE(signals::write_wav(dir.file("in.wav"), in, 2, rate));
    const auto r = testutil::run_quob_timed({"--ogg", dir.file("in.wav"), dir.file("out.ogg")}, 120);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string header = "    Frame          |  CPU/estimated  |  time/estimated | play/CPU |   ETA\n";
    const size_t at = r.err.find(header);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(header, at + 1), std::string::npos) << "header printed twice";
    const std::vector<std::string> f = last_status_fields(r.err);
    ASSERT_EQ(f.size(), 5u) << r.err;
    for (int i : {1, 2}) {
        const std::string so_far = f[(size_t)i].substr(0, f[(size_t)i].find('/'));
        const std::string estimated = f[(size_t)i].substr(f[(size_t)i].find('/') + 1);
        EXPECT_EQ(hours_of(so_far), 0) << f[(size_t)i];
        EXPECT_EQ(hours_of(estimated), 0) << f[(size_t)i];
    }
    EXPECT_EQ(hours_of(f[4]), 0) << f[4];
}
#endif

// ---------------------------------------------------------------- option pairs the derivation refuses

// An output rate that is not legal is reported once, with the table of
// legal rates once (the ratio path reported it twice).
TEST(EncodeOptions, IllegalResampleRateReportedOnce)
{
    testutil::TempDir dir;
    ASSERT_TRUE(signals::write_wav(dir.file("in.wav"), signals::silence(2000), 1, 44100));
    for (const std::vector<std::string> &extra :
         {std::vector<std::string>{}, std::vector<std::string>{"-b", "128"}, std::vector<std::string>{"-V", "4"}}) {
        SCOPED_TRACE(joined(extra));
        std::vector<std::string> args = {"-S", "--resample", "50"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {dir.file("in.wav"), dir.file("out.mp3")});
        const auto r = testutil::run_quob_timed(args, 60);
        EXPECT_EQ(r.status, 1);
        const std::string line = "SmpFrqIndex: 50000Hz is not a legal sample rate\n";
        const size_t at = r.err.find(line);
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << r.err;
        const size_t table = r.err.find("MPEG1 layer III samplerates");
        ASSERT_NE(table, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("MPEG1 layer III samplerates", table + 1), std::string::npos) << r.err;
        EXPECT_FALSE(testutil::file_exists(dir.file("out.mp3")));
    }
}

// A lowpass whose transition band would start at or below 0 Hz was no
// lowpass at all, silently. The pair is refused with its message before
// the output is created; a width below the frequency gives the lowpass
// and its summary line.
TEST(EncodeOptions, LowpassWidthBeyondItsFrequencyIsRefused)
{
    testutil::TempDir dir;
    ASSERT_TRUE(signals::write_wav(dir.file("in.wav"), signals::silence(2000), 1, 44100));
    struct Case {
        const char *freq, *width;
        bool refused;
    };
    for (const Case &c : {Case{"5", "8", true}, Case{"5", "5", true}, Case{"5", "4.9", false}, Case{"5", "0", false}}) {
        SCOPED_TRACE(std::string(c.freq) + " kHz, width " + c.width + " kHz");
        std::remove(dir.file("out.mp3").c_str());
        const auto r = testutil::run_quob_timed(
            {"-S", "--lowpass", c.freq, "--lowpass-width", c.width, dir.file("in.wav"), dir.file("out.mp3")}, 60);
        if (c.refused) {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("Lowpass width " + std::to_string((int)(std::atof(c.width) * 1000)) +
                                 "Hz not legal for a lowpass at 5000Hz: it must be below the frequency.\n"),
                      std::string::npos)
                << r.err;
            EXPECT_FALSE(testutil::file_exists(dir.file("out.mp3")));
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find("Using polyphase lowpass filter,  transition band:"), std::string::npos) << r.err;
        }
    }
}

// A free-format frame must hold more than its header and side information:
// a frame of exactly that size has no main-data byte, so no frame was ever
// completed and the run ended with status 0 and an empty file (longer input
// also overran the header queue and aborted). Such settings are refused with
// the bitrate's message before the output is touched; one byte more encodes
// the whole input (frames of the input's length at the output rate, walker
// and libmad clean).
TEST(EncodeOptions, FreeFormatFramesNeedMainData)
{
    testutil::TempDir dir;
    const Samples in = e2e::make_signal(Sig::music, 44100, 2, 44100);
    ASSERT_TRUE(signals::write_wav(dir.file("in.wav"), in, 2, 44100));
    struct Case {
        std::vector<std::string> args;
        int out_rate, kbps;
        bool refused;
    };
    const Case cases[] = {
        {{"--freeformat", "-b", "8", "--resample", "32"}, 32000, 8, true},    // 36 bytes, 36 of side information
        {{"--freeformat", "-b", "12", "--resample", "48"}, 48000, 12, true},  // 36 and 36
        {{"--freeformat", "-b", "9", "--resample", "32"}, 32000, 9, false},   // 40 and 36
        {{"-p", "--freeformat", "-b", "13", "--resample", "48"}, 48000, 13, false},  // 39 and 38
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(joined(c.args));
        if (c.refused) {
            testutil::write_file(dir.file("old.mp3"), "kept");
            std::vector<std::string> args = c.args;
            args.insert(args.begin(), "-S");
            args.insert(args.end(), {dir.file("in.wav"), dir.file("old.mp3")});
            const auto r = testutil::run_quob_timed(args, 60);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find("Bitrate " + std::to_string(c.kbps) + "kbs not legal for " +
                                 std::to_string(c.out_rate) + "Hz output sampling.\n"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(testutil::read_file(dir.file("old.mp3")), "kept");
            continue;
        }
        const Encoded enc = e2e::encode(dir, in, 2, 44100, c.args);
        ASSERT_EQ(enc.run.status, 0) << enc.run.err;
        const long n_out = (44100L * c.out_rate + 44099) / 44100;
        EXPECT_EQ((long)enc.walk.audio_frames, (n_out + 1105 + 1151) / 1152);
        e2e::Expect e = e2e::expect_stream(c.out_rate, 2);
        e.free_format = true;
        e.free_kbps = c.kbps;
        e.crc = c.args[0] == "-p";
        EXPECT_TRUE(e2e::check_stream(enc, e));
    }
}

// ---------------------------------------------------------------- input rates

// Input rates the resampler cannot serve (above 1 MHz) are refused with the
// rate's message and status 1 before the output file is created; they used
// to give an empty MP3 with status 0, or stop the process in the frame
// writer (VBR and ABR).
TEST(EncodeInputRate, RatesOutsideTheRangeAreRefusedBeforeTheOutput)
{
    testutil::TempDir dir;
    struct Case {
        long rate;               // in the WAV header, or -1: raw input
        std::vector<std::string> args;
        long refused;            // the rate in the message
    };
    const Case cases[] = {
        {100000000, {}, 100000000},
        {2147483647, {}, 2147483647},
        {2147483647, {"-V", "4", "-b", "160"}, 2147483647},
        {1000001, {"--abr", "128"}, 1000001},
        {-1, {"-r", "-s", "65535", "-V", "4", "-b", "160"}, 65535000},
        {-1, {"-r", "-s", "1000.001"}, 1000001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " " + joined(c.args));
        std::string in = dir.file("in.raw");
        if (c.rate > 0) {
            in = dir.file("in.wav");
            // The header's own byte rate overflows for such rates; only the
            // rate itself matters here.
            testutil::write_file(in, signals::wav_bytes(signals::silence(0), 2, 8000));
            std::string bytes = testutil::read_file(in);
            for (int i = 0; i < 4; i++) bytes[24 + (size_t)i] = (char)((unsigned long)c.rate >> (8 * i));
            testutil::write_file(in, bytes);
        } else {
            testutil::write_file(in, "");
        }
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "-S");
        args.insert(args.end(), {in, dir.file("out.mp3")});
        std::remove(dir.file("out.mp3").c_str());
        const auto r = testutil::run_quob_timed(args, 60);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("Input sample rate " + std::to_string(c.refused) + "Hz not legal.\n"), std::string::npos)
            << r.err;
        EXPECT_FALSE(testutil::file_exists(dir.file("out.mp3")));
    }
}

// The gain at low frequencies of the downsampling filter for `ratio` input
// samples per output sample: its taps summed. The filter has 20 or 21 taps
// whatever the ratio, so above a ratio of about 4 its passband gain falls
// below 1 (-0.9 dB at 6, -9.5 dB at 1 MHz to 48 kHz, -24 dB at 125).
double downsampling_gain(double ratio)
{
    const bool integral = std::fabs(ratio - std::floor(ratio + 0.5)) < 0.0001;
    const int len = integral ? 20 : 19;
    const double fc = std::min(0.9 / ratio, 0.9);
    double sum = 0;
    for (int i = 0; i <= len; i++) sum += blackman(i, 0.0, fc, len);
    return sum;
}

// Every rate inside the range encodes to a complete stream, up to 1 MHz and
// down to 8 kHz output (125 input samples per output sample): the frames of
// the input's length at the output rate, the tone at its frequency and at
// the level the downsampling filter gives it.
TEST(EncodeInputRate, HighRatesEncodeCompletely)
{
    testutil::TempDir dir;
    struct Case {
        int in_rate, out_rate;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {1000000, 48000, {}},
        {999983, 48000, {"-V", "4"}},
        {768000, 48000, {"--abr", "128"}},
        {1000000, 8000, {"--resample", "8"}},
        {192000, 22050, {"--resample", "22.05", "-b", "64"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.in_rate) + " Hz " + joined(c.args));
        const size_t n = (size_t)c.in_rate / 5;
        const Samples left = signals::tone(1000, 0.5, c.in_rate, n);
        const Encoded enc = e2e::encode(dir, signals::interleave(left, left), 2, c.in_rate, c.args);
        ASSERT_EQ(enc.run.status, 0) << enc.run.err;
        ASSERT_TRUE(e2e::check_stream(enc, e2e::expect_stream(c.out_rate, 2, enc.walk.xing.present)));
        const long spf = enc.walk.frames.back().hdr.samples_per_frame;
        const long n_out = ((long)n * c.out_rate + c.in_rate - 1) / c.in_rate;
        EXPECT_EQ((long)enc.walk.audio_frames, (n_out + 1105 + spf - 1) / spf);
        const Samples pcm = signals::channel(e2e::audio_pcm(enc), 2, 0);
        ASSERT_GE((long)pcm.size(), n_out + 1105);
        const Samples mid(pcm.begin() + 1105 + n_out / 4, pcm.begin() + 1105 + 3 * n_out / 4);
        EXPECT_NEAR(signals::peak_frequency(mid, c.out_rate, 500, 2000), 1000, 2);
        const double level = 0.5 * 32767 * downsampling_gain((float)((double)c.in_rate / c.out_rate));
        EXPECT_NEAR(signals::dft_amplitude(mid, 1000, c.out_rate), level, 0.1 * level);
    }
}

}  // namespace
