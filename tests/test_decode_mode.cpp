// Decode mode: the WAV header written before and rewritten after the
// samples, raw output in host or swapped order, output to a pipe, the skip
// of the encoder and decoder delay, and input other than MP3.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decoder.h"
#include "encoder_state.h"
#include "frontend.h"
#include "signals.h"
#include "testutil.h"
#include "util.h"

namespace {

std::string vector_path(const std::string &name)
{
    return std::string(QUOB_VECTORS_DIR) + "/" + name;
}

// A macro rather than a function, because GTEST_SKIP returns from the function it is expanded in
// and so has to sit in the test body itself. The presence of one vector stands for the whole
// directory.
#define NEED_VECTORS()                                                                            \
    do {                                                                                          \
        if (!testutil::file_exists(vector_path("l3-compl.bit")))                                  \
            GTEST_SKIP() << "no conformance vectors in " QUOB_VECTORS_DIR;                        \
    } while (0)

std::string le32(uint32_t v)
{
    std::string s(4, '\0');
    // Shifting the value, not copying its memory, makes the result the same on hosts of either
    // byte order: 44100 is 0xAC44 and becomes 44 AC 00 00.
    for (int i = 0; i < 4; i++) s[(size_t)i] = (char)(v >> (8 * i));
    return s;
}

std::string le16(uint16_t v)
{
    return std::string{(char)(v & 0xFF), (char)(v >> 8)};
}

// The 44-byte header as decode mode writes it.
std::string wav_header(uint32_t data_bytes, int rate, int channels)
{
    return "RIFF" + le32(data_bytes + 36) + "WAVEfmt " + le32(16) + le16(1) + le16((uint16_t)channels) +
           le32((uint32_t)rate) + le32((uint32_t)(2 * (int64_t)rate * channels)) + le16((uint16_t)(2 * channels)) +
           le16(16) + "data" + le32(data_bytes);
}

// The stream as the decoder returns it, two-channel frames interleaved.
std::vector<int16_t> decoded(const std::string &path, input_stream_info *info)
{
    std::vector<int16_t> pcm;
    static mp3_decoder dec;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f || quob_decode_initfile(&dec, f, info) != 0) return pcm;
    static int16_t left[1152], right[1152];
    input_stream_info frame = *info;
    int n;
    while ((n = quob_decode_fromfile(&dec, f, left, right, &frame)) > 0)
        for (int i = 0; i < n; i++) {
            pcm.push_back(left[i]);
            if (info->channels == 2) pcm.push_back(right[i]);
        }
    std::fclose(f);
    return pcm;
}

// Little-endian bytes of samples from sample time `skip` on.
std::string le_bytes(const std::vector<int16_t> &pcm, size_t skip_values)
{
    std::string s;
    // The skip counts single values, not sample times: a caller dropping 1105 sample times of two
    // channels passes 2210. A skip beyond the end yields an empty string.
    for (size_t i = skip_values; i < pcm.size(); i++) s += le16((uint16_t)pcm[i]);
    return s;
}

class DecodeMode : public testing::Test {
protected:
    // gtest builds a new fixture object for each test, so the fixed file names used below do not
    // collide between tests.
    testutil::TempDir dir;

    // Copies a vector under an .mp3 name, so that the program reads it as MP3.
    std::string mp3(const std::string &vector, const std::string &name = "in.mp3")
    {
        std::string path = dir.file(name);
        // A second call with the same name replaces the earlier copy; the loop over vectors relies
        // on this and finishes with one input before making the next.
        testutil::write_file(path, testutil::read_file(vector_path(vector)));
        return path;
    }
};

TEST_F(DecodeMode, WavHeaderAndSamples)
{
    NEED_VECTORS();
    struct Case {
        const char *vector;
        int frames, samples_per_frame, channels, rate;
        // The text expected right after the input path. The rate is rounded to one decimal, so
        // 22050 Hz reads 22.1kHz.
        const char *input_facts;
    } cases[] = {
        {"l3-hecommon.bit", 30, 1152, 2, 44100, " 44.1kHz MPEG1 2 channel LayerIII\n"},
        {"M2L3_compl24.bit", 212, 576, 1, 24000, " 24.0kHz MPEG2 1 channel LayerIII\n"},
        {"l3-test46.bit", 250, 576, 2, 22050, " 22.1kHz MPEG2 2 channel LayerIII\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.vector);
        std::string in = mp3(c.vector), out = dir.file("out.wav");
        testutil::CommandResult r = testutil::run_quob({"--decode", "-S", in, out});
        ASSERT_EQ(r.status, 0) << r.err;
        // The messages, then the newline that ends the (silenced) progress.
        EXPECT_EQ(r.err, "input:    " + in + c.input_facts + "output:   " + out + " (wav format)\n" +
                             "skipping initial 1105 samples (encoder + decoder delay)\n\n");
        // Encoder and decoder delay: 576 + 529 samples are not written.
        uint32_t data = (uint32_t)((c.frames * c.samples_per_frame - 1105) * 2 * c.channels);
        std::string wav = testutil::read_file(out);
        // For the first vector this is (30 * 1152 - 1105) * 4 = 133820 bytes of data and 133864 in
        // all. The check has to be fatal, since substr(44) throws on a file shorter than the
        // header.
        ASSERT_EQ(wav.size(), 44 + data);
        EXPECT_EQ(wav.substr(0, 44), wav_header(data, c.rate, c.channels));
        input_stream_info info{};
        std::vector<int16_t> pcm = decoded(vector_path(c.vector), &info);
        // The expected samples come from calling the decoder directly, so this compares what the
        // program wrote with the decoder's output less the delay.
        EXPECT_EQ(wav.substr(44), le_bytes(pcm, 1105 * (size_t)c.channels));
    }
}

TEST_F(DecodeMode, RawOutputInHostOrderOrSwapped)
{
    NEED_VECTORS();
    std::string in = mp3("l3-hecommon.bit");
    ASSERT_EQ(testutil::run_quob({"--decode", "-S", in, dir.file("out.wav")}).status, 0);
    // Without its header the WAV file supplies the reference samples, little-endian on every host.
    std::string wav_data = testutil::read_file(dir.file("out.wav")).substr(44);

    testutil::CommandResult r = testutil::run_quob({"--decode", "-S", "-t", in, dir.file("out.raw")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The message names the wav format even though -t leaves the header out.
    EXPECT_NE(r.err.find("output:   " + dir.file("out.raw") + " (wav format)\n"), std::string::npos);
    std::string raw = testutil::read_file(dir.file("out.raw"));
    // Host order: the samples' bytes as they lie in memory.
    std::string host;
    for (size_t i = 0; i + 1 < wav_data.size(); i += 2) {
        // The casts to uint8_t matter where char is signed: a low byte of 0xFF would otherwise
        // extend to all ones and overwrite the high byte.
        int16_t s = (int16_t)((uint8_t)wav_data[i] | ((uint8_t)wav_data[i + 1] << 8));
        host.append((const char *)&s, 2);
    }
    EXPECT_EQ(raw, host);

    ASSERT_EQ(testutil::run_quob({"--decode", "-S", "-t", "-x", in, dir.file("swapped.raw")}).status, 0);
    std::string swapped = testutil::read_file(dir.file("swapped.raw"));
    // Equal sizes are established first, because the loop indexes both strings by the positions of
    // `raw`.
    ASSERT_EQ(swapped.size(), raw.size());
    for (size_t i = 0; i + 1 < raw.size(); i += 2) {
        ASSERT_EQ(swapped[i], raw[i + 1]) << i;
        ASSERT_EQ(swapped[i + 1], raw[i]) << i;
    }
}

TEST_F(DecodeMode, PipeKeepsTheUnknownLength)
{
    NEED_VECTORS();
    std::string in = mp3("l3-hecommon.bit");
    ASSERT_EQ(testutil::run_quob({"--decode", "-S", in, dir.file("out.wav")}).status, 0);
    std::string file = testutil::read_file(dir.file("out.wav"));

    testutil::CommandResult r = testutil::run_quob({"--decode", "-S", in, "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("output:   stdout (wav format)\n"), std::string::npos);
    ASSERT_EQ(r.out.size(), file.size());
    EXPECT_EQ(r.out.substr(0, 44), wav_header(0x7FFFFFFF, 44100, 2));
    EXPECT_EQ(r.out.substr(4, 4), le32(0x80000023));
    EXPECT_EQ(r.out.substr(44), file.substr(44));

#ifndef QUOB_HAVE_SNDFILE
    // Input from a pipe as well (the sound-file build reads MP3 input only
    // from a named file).
    r = testutil::run_quob({"--decode", "-S", "--mp3input", "-", "-"}, testutil::read_file(in));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("input:    stdin 44.1kHz MPEG1 2 channel LayerIII\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.substr(44), file.substr(44));
#endif
}

// MP3 from a pipe gives the samples of the named file, also with frames so
// short (8 kbit/s at 24 and 12 kHz: 24 and 48 bytes) that the opening read
// holds whole frames.
TEST_F(DecodeMode, PipedInputLikeTheFile)
{
#ifdef QUOB_HAVE_SNDFILE
    GTEST_SKIP() << "the sound-file build reads MP3 input only from a named file";
#else
    for (const char *khz : {"24", "12"}) {
        SCOPED_TRACE(khz);
        int rate = std::atoi(khz) * 1000;
        ASSERT_TRUE(signals::write_wav(dir.file("in.wav"), signals::tone(300, 0.5, rate, (size_t)rate * 2), 1, rate));
        std::string mp3 = dir.file("low.mp3"), wav = dir.file("low.wav");
        testutil::CommandResult r = testutil::run_quob({"-S", "-b", "8", "--resample", khz, dir.file("in.wav"), mp3});
        ASSERT_EQ(r.status, 0) << r.err;
        r = testutil::run_quob({"--decode", "-S", mp3, wav});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string file = testutil::read_file(wav);
        ASSERT_GT(file.size(), 44u + 2 * (size_t)rate);
        testutil::CommandResult p = testutil::run_quob({"--decode", "-S", "--mp3input", "-", "-"}, testutil::read_file(mp3));
        ASSERT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.err.find("Oops"), std::string::npos) << p.err;
        ASSERT_EQ(p.out.size(), file.size());
        EXPECT_TRUE(p.out.substr(44) == file.substr(44));
        // And into a file, which gets the header with the length.
        p = testutil::run_quob({"--decode", "-S", "--mp3input", "-", dir.file("piped.wav")}, testutil::read_file(mp3));
        ASSERT_EQ(p.status, 0) << p.err;
        EXPECT_TRUE(testutil::read_file(dir.file("piped.wav")) == file);
    }
#endif
}

TEST_F(DecodeMode, ShorterThanTheDelay)
{
    NEED_VECTORS();
    // One MPEG-2 frame: 576 samples, fewer than the 1105 skipped.
    std::string stream = testutil::read_file(vector_path("M2L3_compl24.bit"));
    std::string in = dir.file("short.mp3"), out = dir.file("out.wav");
    // At 128 kbit/s and 24 kHz a frame takes 72 * 128000 / 24000 = 384 bytes, so 400 bytes hold
    // one whole frame and 16 bytes of the next, which yield no samples.
    testutil::write_file(in, stream.substr(0, 400));
    testutil::CommandResult r = testutil::run_quob({"--decode", "-S", in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    // With everything skipped the file is the bare header, its data length rewritten to 0 and not
    // to a negative count.
    EXPECT_EQ(testutil::read_file(out), wav_header(0, 24000, 1));
}

TEST_F(DecodeMode, OtherInputIsCopiedWithoutSkip)
{
    signals::Samples left = signals::tone(440, 0.5, 32000, 1000), right = signals::white_noise(0.2, 1000, 3);
    signals::Samples pcm = signals::interleave(left, right);
    std::string in = dir.file("in.wav"), out = dir.file("out.wav");
    ASSERT_TRUE(signals::write_wav(in, pcm, 2, 32000));
    testutil::CommandResult r = testutil::run_quob({"--decode", "-S", in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    // Comparing the whole text also proves that no "skipping initial" line is printed for this
    // input.
    EXPECT_EQ(r.err, "input:    " + in + " 32.0kHz 2 channel\noutput:   " + out + " (wav format)\n\n");
    std::string wav = testutil::read_file(out);
    // 1000 sample times of two 16-bit channels are 4000 bytes, copied from the first sample on.
    EXPECT_EQ(wav, wav_header(4000, 32000, 2) + le_bytes(pcm, 0));
}

// The decode loop called directly, with the record set up as the option
// parser and the input opener would: the frame count and its estimate.
TEST_F(DecodeMode, DecodeLoopCountsFrames)
{
    NEED_VECTORS();
    std::string path = vector_path("l3-hecommon.bit");
    for (int estimate : {100, 10}) {
        SCOPED_TRACE(estimate);
        encoder_flags gf{};
        ASSERT_EQ(quob_init(&gf), 0);
        FILE *in = std::fopen(path.c_str(), "rb");
        input_stream_info info{};
        // Opened as the input opener does: the reader goes on with its decoder.
        ASSERT_EQ(quob_decode_initfile(input_mp3_decoder(), in, &info), 0);
        gf.input_format = INPUT_FORMAT_MP3;
        gf.input_file = in;
        std::snprintf(gf.in_path, sizeof gf.in_path, "%s", "in.mp3");
        std::snprintf(gf.out_path, sizeof gf.out_path, "%s", "out.wav");
        gf.num_channels = info.channels;
        gf.in_samplerate = info.sample_rate;
        gf.num_samples = 0xFFFFFFFFu;
        gf.mpeg_version = 1;
        gf.frame_size = 1152;
        gf.decode_only = 1;
        gf.silent = 1;
        gf.total_frames = estimate;
        gf.internal->channels = 2;
        std::string out_path = dir.file("lib.wav");
        FILE *out = std::fopen(out_path.c_str(), "wb+");
        testing::internal::CaptureStderr();
        EXPECT_EQ(quob_decoder(&gf, out, 576), 0);
        std::string err = testing::internal::GetCapturedStderr();
        std::fclose(in);
        EXPECT_EQ(err.find("input:    in.mp3 44.1kHz MPEG1 2 channel LayerIII\noutput:   out.wav (wav format)\n"
                           "skipping initial 1105 samples (encoder + decoder delay)\n"),
                  0u);
        // 30 frames and the final empty read.
        EXPECT_EQ(gf.frame_num, 31);
        EXPECT_EQ(gf.total_frames, estimate == 100 ? 32 : 30);
        EXPECT_EQ(gf.bitrate_kbps, 128);
        uint32_t data = (30 * 1152 - 1105) * 4;
        std::string wav = testutil::read_file(out_path);
        ASSERT_EQ(wav.size(), 44 + data);
        EXPECT_EQ(wav.substr(0, 44), wav_header(data, 44100, 2));
        freegfc(gf.internal);
        gf.internal = nullptr;
    }
}

TEST(WriteWav, HeaderLayout)
{
    testutil::TempDir dir;
    FILE *f = std::fopen(dir.file("h.wav").c_str(), "wb");
    EXPECT_EQ(WriteWav(f, 1000, 48000, 1), 0);
    EXPECT_EQ(WriteWav(f, 0x7FFFFFFF, 44100, 2), 0);
    std::fclose(f);
    EXPECT_EQ(testutil::read_file(dir.file("h.wav")), wav_header(1000, 48000, 1) + wav_header(0x7FFFFFFF, 44100, 2));
}

// The length fields are unsigned 32 bits, the RIFF length 36 more than the
// data length: true lengths are written while they fit, and beyond that
// the largest whole number of sample frames. Rates and channel counts
// whose bytes per second the field cannot hold are refused.
TEST(WriteWav, LengthsAndRatesAtTheLimits)
{
    struct Case {
        int64_t bytes;
        int rate, channels;
        int64_t stated;  // -1: refused
    } cases[] = {
        {0x80000000LL, 44100, 2, 0x80000000LL},
        {0xFFFFFFD8LL, 44100, 2, 0xFFFFFFD8LL},  // the largest stereo length that fits
        {0xFFFFFFDALL, 8000, 1, 0xFFFFFFDALL},
        {0xFFFFFFDCLL, 44100, 2, 0xFFFFFFD8LL},
        {0x100000000LL, 44100, 2, 0xFFFFFFD8LL},
        {5000000000000LL, 8000, 1, 0xFFFFFFDALL},
        {-4, 44100, 2, 0},
        {400, 0x7FFFFFFF, 1, 400},               // 0xFFFFFFFE bytes per second
        {400, 0x3FFFFFFF, 2, 400},
        {400, 0x40000000, 2, -1},
        {400, 0x7FFFFFFF, 2, -1},
    };
    testutil::TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes << " bytes " << c.rate << " Hz " << c.channels << " ch");
        FILE *f = std::fopen(dir.file("h.wav").c_str(), "wb");
        int r = WriteWav(f, c.bytes, c.rate, c.channels);
        std::fclose(f);
        std::string h = testutil::read_file(dir.file("h.wav"));
        if (c.stated < 0) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(h, "");
            continue;
        }
        EXPECT_EQ(r, 0);
        std::string expect = wav_header((uint32_t)c.stated, c.rate, c.channels);
        expect.replace(4, 4, le32((uint32_t)(c.stated + 36)));
        EXPECT_EQ(h, expect);
    }
}

// A WAV input whose rate the output header cannot state lies far beyond
// the input rates the program serves (QUOB_MAX_INPUT_SAMPLERATE): it is
// refused before the output is created, as WAV and as raw output. The
// header writer's own limit is tested above.
TEST_F(DecodeMode, RateTheHeaderCannotHold)
{
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        std::string in = dir.file("in.wav"), out = dir.file("out.wav");
        std::string samples((size_t)(400 * channels), '\x11');
        testutil::write_file(in, "RIFF" + le32(36 + (uint32_t)samples.size()) + "WAVEfmt " + le32(16) + le16(1) +
                                     le16((uint16_t)channels) + le32(0x40000000) + le32(0) +
                                     le16((uint16_t)(2 * channels)) + le16(16) + "data" +
                                     le32((uint32_t)samples.size()) + samples);
        for (bool raw : {false, true}) {
            SCOPED_TRACE(raw ? "raw" : "wav");
            std::vector<std::string> args = {"--decode", "-S", in, out};
            if (raw) args.insert(args.begin(), "-t");
            testutil::CommandResult r = testutil::run_quob(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("Input sample rate 1073741824Hz not legal.\n"), std::string::npos) << r.err;
            EXPECT_FALSE(testutil::file_exists(out));
        }
    }
}

// A full disk or a closed pipe: said, status 1, as the encode path does.
TEST_F(DecodeMode, WriteErrorsAreReported)
{
    NEED_VECTORS();
    std::string in = mp3("l3-hecommon.bit");
    const std::string message = "Error writing decoded output\n";
    if (testutil::file_exists("/dev/full")) {
        for (bool raw : {false, true}) {
            SCOPED_TRACE(raw);
            std::vector<std::string> args = {"--decode", "-S", in, "/dev/full"};
            if (raw) args.insert(args.begin(), "-t");
            testutil::CommandResult r = testutil::run_quob(args);
            EXPECT_EQ(r.status, 1);
            ASSERT_GE(r.err.size(), message.size());
            EXPECT_EQ(r.err.substr(r.err.size() - message.size()), message);
        }
    }
    // Standard output into a pipe whose reader stops after 100 bytes.
    testutil::CommandResult r = testutil::run(
        {"/bin/bash", "-c",
         std::string("'") + QUOB_BINARY + "' --decode -S '" + in + "' - 2>'" + dir.file("err") +
             "' | head -c 100 >/dev/null; echo ${PIPESTATUS[0]}"});
    EXPECT_EQ(r.out, "1\n");
    std::string err = testutil::read_file(dir.file("err"));
    ASSERT_GE(err.size(), message.size());
    EXPECT_EQ(err.substr(err.size() - message.size()), message);
}

#ifdef QUOB_HAVE_VORBIS
// Ogg Vorbis input with more than two channels: refused before any output
// is opened, in decode and in encode mode (the sample block holds two
// channels).
TEST_F(DecodeMode, OggInputWithMoreThanTwoChannelsIsRefused)
{
    const int rate = 44100, n = rate;
    std::string pcm;
    for (int i = 0; i < n; i++)
        for (int c = 0; c < 3; c++) pcm += le16((uint16_t)(int16_t)(8000 * std::sin(2 * M_PI * (300 + 200 * c) * i / rate)));
    std::string wav = dir.file("three.wav"), ogg = dir.file("three.ogg");
    testutil::write_file(wav, "RIFF" + le32(36 + (uint32_t)pcm.size()) + "WAVEfmt " + le32(16) + le16(1) + le16(3) +
                                  le32(rate) + le32(rate * 6) + le16(6) + le16(16) + "data" + le32((uint32_t)pcm.size()) +
                                  pcm);
    testutil::CommandResult r = testutil::run({"/usr/bin/oggenc", "-Q", "-o", ogg, wav});
    if (r.status != 0) GTEST_SKIP() << "oggenc: " << r.err;
    const std::string message = "Sound data is not mono or stereo in \"" + ogg + "\".\n";
    for (bool decode : {true, false}) {
        SCOPED_TRACE(decode);
        std::string out = dir.file(decode ? "out.wav" : "out.mp3");
        std::vector<std::string> args = {"-S", ogg, out};
        if (decode) args.insert(args.begin(), "--decode");
        r = testutil::run_quob(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.substr(r.err.size() >= message.size() ? r.err.size() - message.size() : 0), message) << r.err;
        EXPECT_FALSE(testutil::file_exists(out));
        // An existing output file is left as it was.
        testutil::write_file(out, "keep");
        r = testutil::run_quob(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(testutil::read_file(out), "keep");
    }
}
#endif

}  // namespace
