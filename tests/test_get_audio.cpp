// Sample reading: byte orders (also on a big-endian host through the
// byte-order hook), the 8-bit conversion, exact counts from the header,
// frame sizes, refusals and the frame-count corrections at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "decoder.h"
#include "encoder_state.h"
#include "frontend.h"
#include "testutil.h"
#include "util.h"

// The sound-file build reads PCM input through the library: the built-in
// reader's header parsing, byte orders, messages and stream positions are
// not part of it (test_sndfile_input.cpp tests that build's reader).
#ifdef QUOB_HAVE_SNDFILE
#define SKIP_WITHOUT_BUILTIN_READER() \
    GTEST_SKIP() << "the built-in WAV/AIFF/raw reader is not in the sound-file build"
#else
#define SKIP_WITHOUT_BUILTIN_READER() static_cast<void>(0)
#endif

namespace {

std::string hex(const char *text)
{
    std::string out;
    int nibbles = 0, value = 0;
    for (const char *p = text; *p; p++) {
        int d;
        if (*p >= '0' && *p <= '9') d = *p - '0';
        else if (*p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
        else continue;
        value = value * 16 + d;
        if (++nibbles == 2) {
            out.push_back((char)value);
            nibbles = value = 0;
        }
    }
    return out;
}

std::string le32(uint32_t v)
{
    std::string s;
    for (int i = 0; i < 4; i++) s.push_back((char)((v >> (8 * i)) & 0xFF));
    return s;
}

std::string literal(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (std::strchr("\\^$.|?*+()[]{}", c)) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// A WAV header of the given layout; the data length is stated in bytes.
std::string wav_header(int channels, int bits, uint32_t data_bytes)
{
    std::string fmt = hex("666D7420 10000000 0100");
    fmt.push_back((char)channels);
    fmt.push_back(0);
    fmt += hex("44AC0000 10B10200 0400");
    fmt.push_back((char)bits);
    fmt.push_back(0);
    return hex("52494646 24000000 57415645") + fmt + hex("64617461") + le32(data_bytes);
}

// An AIFF header for 16-bit samples at 44100 Hz.
std::string aiff_header(int channels, uint32_t frames)
{
    std::string comm = hex("434F4D4D 00000012 00");
    comm.push_back((char)channels);
    for (int i = 3; i >= 0; i--) comm.push_back((char)((frames >> (8 * i)) & 0xFF));
    comm += hex("0010 400EAC44000000000000");
    return hex("464F524D 7FFFFFFF 41494646") + comm + hex("53534E44 7FFFFFFF 00000000 00000000");
}

uint16_t bswap16(uint16_t v) { return (uint16_t)((v >> 8) | (v << 8)); }

// The host's own byte order as the reader will find it.
int host_order()
{
    int saved = ForcedByteOrder;
    ForcedByteOrder = 0;
    int order = DetermineByteOrder();
    ForcedByteOrder = saved;
    return order;
}

class GetAudio : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { release(); }

    void reset()
    {
        ASSERT_EQ(quob_init(&gf), 0);
        gf.frame_size = 1152;
        NativeByteOrder = 0;
        ForcedByteOrder = 0;
        std::memset(block, 0x55, sizeof block);
    }
    void release()
    {
        if (gf.input_file) quob_close_infile(&gf);
        freegfc(gf.internal);
        gf.internal = nullptr;
        NativeByteOrder = 0;
        ForcedByteOrder = 0;
    }

    // Writes `bytes` and opens them as the parser would have left the
    // record: `format` UNKNOWN lets the header decide, RAW is -r.
    void open_bytes(const std::string &bytes, int format, int channels = 2, int swap = 0)
    {
        path = dir.file("in.bin");
        testutil::write_file(path, bytes);
        std::snprintf(gf.in_path, sizeof gf.in_path, "%s", path.c_str());
        gf.input_format = format;
        gf.num_channels = channels;
        gf.swap_bytes = swap;
        testing::internal::CaptureStderr();
        quob_init_infile(&gf);
        messages = testing::internal::GetCapturedStderr();
    }

    encoder_flags gf{};
    int16_t block[2][1152];
    std::string path, messages;
    testutil::TempDir dir;
};

// The bytes 12 34 as one mono sample: headerless and AIFF data are
// big-endian, WAV little-endian, -x swaps once more. With the hook the
// reader believes it runs on a big-endian host and must leave big-endian
// data as they are: the value then shows with its bytes exchanged here.
// Converted 8-bit samples are in host order on any host; only -x swaps
// them.
TEST_F(GetAudio, ByteOrders)
{
    SKIP_WITHOUT_BUILTIN_READER();
    const int host = host_order();
    ASSERT_NE(host, 0);
    struct Case {
        const char *name;
        std::string bytes;
        int format, swap;
        uint16_t on_little_endian;
        bool converted = false;
    } cases[] = {
        {"raw", hex("1234"), INPUT_FORMAT_RAW, 0, 0x1234},
        {"raw -x", hex("1234"), INPUT_FORMAT_RAW, 1, 0x3412},
        {"AIFF", aiff_header(1, 1) + hex("1234"), INPUT_FORMAT_UNKNOWN, 0, 0x1234},
        {"AIFF -x", aiff_header(1, 1) + hex("1234"), INPUT_FORMAT_UNKNOWN, 1, 0x3412},
        {"WAV", wav_header(1, 16, 2) + hex("1234"), INPUT_FORMAT_UNKNOWN, 0, 0x3412},
        {"WAV -x", wav_header(1, 16, 2) + hex("1234"), INPUT_FORMAT_UNKNOWN, 1, 0x1234},
        // 8-bit: 0x12 - 128 = -110, times 256 = 0x9200; -x swaps that.
        {"WAV 8-bit", wav_header(1, 8, 1) + hex("12"), INPUT_FORMAT_UNKNOWN, 0, 0x9200, true},
        {"WAV 8-bit -x", wav_header(1, 8, 1) + hex("12"), INPUT_FORMAT_UNKNOWN, 1, 0x0092, true},
    };
    for (int forced : {0, 1, 2}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (forced == 1 ? ", big-endian host" : forced == 2 ? ", little-endian host" : ""));
            release();
            reset();
            ForcedByteOrder = forced;
            open_bytes(c.bytes, c.format, 1, c.swap);
            ASSERT_EQ(get_audio(&gf, block, 1), 1);
            EXPECT_EQ(NativeByteOrder, forced ? forced : host);
            // What the reader did to the bytes in memory, seen on this host.
            uint16_t expected = c.on_little_endian;
            if (!c.converted) {
                if ((forced ? forced : host) == 1) expected = bswap16(expected);
                if (host == 1) expected = bswap16(expected);
            }
            EXPECT_EQ((uint16_t)block[0][0], expected);
        }
    }
}

TEST_F(GetAudio, EightBitConversion)
{
    open_bytes(wav_header(1, 8, 5) + hex("80 00 FF 7F 81"), INPUT_FORMAT_UNKNOWN, 1);
    ASSERT_EQ(gf.internal->pcm_bit_width, 8);
    ASSERT_EQ(get_audio(&gf, block, 1), 5);
    const int16_t expected[5] = {0, -32768, 32512, -256, 256};
    for (int i = 0; i < 5; i++) EXPECT_EQ(block[0][i], expected[i]) << i;
    EXPECT_EQ(get_audio(&gf, block, 1), 0);
}

// 1000 stereo samples then a 128-byte tag: one call gives 1000, the next
// 0, and the stream never moves past the sample data.
TEST_F(GetAudio, WaveStopsAtStatedCount)
{
    SKIP_WITHOUT_BUILTIN_READER();
    std::string data;
    for (int j = 0; j < 1000; j++) {
        int16_t l = (int16_t)(j * 31 - 15000), r = (int16_t)(-j);
        data += std::string{(char)(l & 0xFF), (char)((l >> 8) & 0xFF), (char)(r & 0xFF), (char)((r >> 8) & 0xFF)};
    }
    std::string tag = "TAG" + std::string(125, 'x');
    open_bytes(wav_header(2, 16, 4000) + data + tag, INPUT_FORMAT_UNKNOWN);
    ASSERT_EQ(gf.input_format, INPUT_FORMAT_WAV);
    ASSERT_EQ(gf.num_samples, 1000u);

    ASSERT_EQ(quob_readframe(&gf, block), 1000);
    for (int j = 0; j < 1000; j++) {
        ASSERT_EQ(block[0][j], (int16_t)(j * 31 - 15000)) << j;
        ASSERT_EQ(block[1][j], (int16_t)(-j)) << j;
    }
    EXPECT_EQ(quob_readframe(&gf, block), 0);
    EXPECT_EQ(gf.internal->samples_read, 1000u);
    EXPECT_EQ(std::ftell(gf.input_file), 44 + 4000);
}

TEST_F(GetAudio, FrameSizesAndShortInput)
{
    struct Case {
        const char *name;
        std::string bytes;
        int format, channels, frame_size;
        std::vector<int> reads;
        uint32_t counted;
    } cases[] = {
        // 4610 bytes: 1152 stereo pairs and one sample left over, dropped.
        {"raw stereo 4610 bytes", std::string(4610, '\x01'), INPUT_FORMAT_RAW, 2, 1152, {1152, 0}, 1152},
        {"WAV at 576 per frame", wav_header(2, 16, 4000) + std::string(4000, '\x01'), INPUT_FORMAT_UNKNOWN, 2, 576,
         {576, 424, 0}, 1000},
        // The header promises 2000 pairs; the file holds 1001 and a byte.
        {"truncated WAV", wav_header(2, 16, 8000) + std::string(4005, '\x01'), INPUT_FORMAT_UNKNOWN, 2, 1152,
         {1001, 0}, 1001},
#ifndef QUOB_HAVE_SNDFILE
        // The built-in reader stops at the header's count; the library
        // reads the whole sound data chunk.
        {"AIFF mono, count below the data", aiff_header(1, 700) + std::string(4000, '\x01'), INPUT_FORMAT_UNKNOWN, 1,
         1152, {700, 0}, 700},
#endif
        {"Ogg-sized frames", wav_header(1, 16, 4000) + std::string(4000, '\x01'), INPUT_FORMAT_UNKNOWN, 1, 1024,
         {1024, 976, 0}, 2000},
        {"empty raw", "", INPUT_FORMAT_RAW, 2, 1152, {0}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        release();
        reset();
        open_bytes(c.bytes, c.format, c.channels);
        gf.frame_size = c.frame_size;
        for (size_t i = 0; i < c.reads.size(); i++) EXPECT_EQ(get_audio(&gf, block, c.channels), c.reads[i]) << i;
        EXPECT_EQ(gf.internal->samples_read, c.counted);
    }
}

TEST_F(GetAudio, MonoLeavesRightChannelZero)
{
    open_bytes(wav_header(1, 16, 200) + std::string(200, '\x7F'), INPUT_FORMAT_UNKNOWN, 1);
    ASSERT_EQ(get_audio(&gf, block, 1), 100);
    for (int j = 0; j < 100; j++) ASSERT_EQ(block[0][j], 0x7F7F);
    for (int j = 0; j < 1152; j++) ASSERT_EQ(block[1][j], 0) << j;
}

TEST_F(GetAudio, Refusals)
{
    SKIP_WITHOUT_BUILTIN_READER();
    // Widths the reader cannot convert: a WAV header stating one is refused
    // while it is opened, before any output exists; the reader keeps its
    // own guard.
    for (int bits : {0, 4, 24, 32}) {
        SCOPED_TRACE(bits);
        release();
        reset();
        path = dir.file("in.bin");
        testutil::write_file(path, wav_header(2, bits, 96) + std::string(96, '\0'));
        std::snprintf(gf.in_path, sizeof gf.in_path, "%s", path.c_str());
        EXPECT_EXIT(quob_init_infile(&gf), testing::ExitedWithCode(1),
                    "^" + literal("Only 8 and 16 bit input files supported \n") + "$");
        open_bytes(std::string(96, '\0'), INPUT_FORMAT_RAW);
        gf.internal->pcm_bit_width = bits;
        EXPECT_EXIT(get_audio(&gf, block, 2), testing::ExitedWithCode(1),
                    "^" + literal("Only 8 and 16 bit input files supported \n") + "$");
    }

    // A stream that cannot be read sets its error indicator.
    release();
    reset();
    open_bytes(std::string(64, '\0'), INPUT_FORMAT_RAW);
    std::fclose(gf.input_file);
    gf.input_file = std::fopen(path.c_str(), "ab");
    ASSERT_NE(gf.input_file, nullptr);
    EXPECT_EXIT(get_audio(&gf, block, 2), testing::ExitedWithCode(1),
                "^" + literal("Error reading input file\n") + "$");

    // A channel count the scratch cannot hold never reaches the reader.
    gf.num_channels = 3;
    EXPECT_EXIT(get_audio(&gf, block, 2), testing::ExitedWithCode(1),
                "^" + literal("Sound data is not mono or stereo in \"" + path + "\".\n") + "$");
}

TEST_F(GetAudio, FrameCountCorrections)
{
    struct Case {
        const char *name;
        bool at_end, decode;
        int frame_num, total_frames;
        int expected_total, expected_num;
    } cases[] = {
        {"end lowers the estimate", true, false, 10, 50, 12, 10},
        {"end below the estimate by one", true, false, 10, 11, 11, 10},
        {"count passes the estimate", false, false, 60, 50, 60, 60},
        {"count at the estimate", false, false, 50, 50, 50, 50},
        {"count below the estimate", false, false, 10, 50, 50, 10},
        {"decode mode counts the frame", true, true, 10, 50, 12, 11},
        {"decode mode mid-stream", false, true, 49, 50, 50, 50},
    };
    std::string data = std::string(4608, '\0');
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        release();
        reset();
        open_bytes(c.at_end ? std::string() : data, INPUT_FORMAT_RAW);
        gf.frame_num = c.frame_num;
        gf.total_frames = c.total_frames;
        gf.decode_only = c.decode;
        EXPECT_EQ(quob_readframe(&gf, block), c.at_end ? 0 : 1152);
        EXPECT_EQ(gf.total_frames, c.expected_total);
        EXPECT_EQ(gf.frame_num, c.expected_num);
    }
}

// MPEG-1 Layer III frames of silence, 128 kbit/s: 417 bytes at 44100 Hz,
// 384 at 48000 Hz (no padding).
std::string silent_frames(int n44, int n48)
{
    std::string s;
    for (int i = 0; i < n44; i++) s += hex("FFFB9000") + std::string(413, '\0');
    for (int i = 0; i < n48; i++) s += hex("FFFB9400") + std::string(380, '\0');
    return s;
}

// A stream that changes its rate keeps decoding and reports every frame
// at the new rate; in decode mode each frame's bitrate is recorded.
// A stream that changes from 44.1 to 48 kHz after 6 frames: the decoder
// keeps to the rate, channels and version of the stream's first header and
// passes over frames that differ, so reading ends after the first 6 frames
// without a message and without a crash.
TEST_F(GetAudio, Mp3StreamRateChangeIsPassedOver)
{
    std::string file = dir.file("in.mp3");
    testutil::write_file(file, silent_frames(6, 4));
    std::snprintf(gf.in_path, sizeof gf.in_path, "%s", file.c_str());
    gf.input_format = INPUT_FORMAT_MP3;
    gf.decode_only = 1;

    int err_pipe[2], out_pipe[2];
    ASSERT_EQ(pipe(err_pipe), 0);
    ASSERT_EQ(pipe(out_pipe), 0);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err_pipe[1], 2);
        dup2(out_pipe[1], 1);
        quob_init_infile(&gf);
        int frames = 0, n;
        while ((n = get_audio(&gf, block, 2)) > 0) frames++;
        std::printf("frames=%d bitrate=%d\n", frames, gf.bitrate_kbps);
        std::fflush(nullptr);
        _exit(0);
    }
    close(err_pipe[1]);
    close(out_pipe[1]);
    std::string err, out;
    char buf[4096];
    ssize_t r;
    while ((r = read(err_pipe[0], buf, sizeof buf)) > 0) err.append(buf, (size_t)r);
    while ((r = read(out_pipe[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)r);
    close(err_pipe[0]);
    close(out_pipe[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (err.find("is not available in this build") != std::string::npos)
        GTEST_SKIP() << "MP3 decoder not built yet: " << err;
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << err;
    EXPECT_EQ(err.find("samplerate has changed"), std::string::npos) << err;
    EXPECT_EQ(err.find("number of channels"), std::string::npos) << err;
    int frames = -1;
    ASSERT_EQ(std::sscanf(out.c_str(), "frames=%d", &frames), 1) << out;
    EXPECT_EQ(frames, 6) << out;
    EXPECT_NE(out.find("bitrate=128\n"), std::string::npos) << out;
}

// A stream of `data` whose reads fail once it is consumed (when `fail` is
// set; otherwise it simply ends), as a disk or network error would.
struct failing_source {
    std::string data;
    size_t pos;
    bool fail;
};

FILE *failing_stream(failing_source *src)
{
    cookie_io_functions_t io{};
    io.read = [](void *c, char *buf, size_t size) -> ssize_t {
        auto *s = static_cast<failing_source *>(c);
        if (s->pos == s->data.size()) {
            if (!s->fail) return 0;
            errno = EIO;
            return -1;
        }
        size_t n = std::min(size, s->data.size() - s->pos);
        std::memcpy(buf, s->data.data() + s->pos, n);
        s->pos += n;
        return (ssize_t)n;
    };
    return fopencookie(src, "rb", io);
}

// A read error in the middle of MP3 or Ogg Vorbis input is no end of the
// input: "Error reading input file", status 1 (the encoder would have
// finished a stream cut short, with status 0). A clean end reads through.
TEST_F(GetAudio, StreamReadErrorsEndTheProgram)
{
    struct Case {
        const char *name;
        int format;
        std::string bytes;
    };
    std::vector<Case> cases = {{"MP3", INPUT_FORMAT_MP3, silent_frames(40, 0)}};
#ifdef QUOB_HAVE_VORBIS
    const std::string wav = dir.file("tone.wav");
    std::string pcm;
    for (int i = 0; i < 44100; i++) {
        const int16_t v = (int16_t)(8000 * ((i / 50) % 2 ? 1 : -1));
        pcm += {(char)(v & 0xFF), (char)((v >> 8) & 0xFF)};
    }
    testutil::write_file(wav, hex("52494646 00000000 57415645 666D7420 10000000 0100 0100 44AC0000 88580100 0200 "
                                  "1000 64617461") +
                                  le32((uint32_t)pcm.size()) + pcm);
    testutil::CommandResult r = testutil::run_quob({"-S", "--ogg", wav, dir.file("tone.ogg")});
    ASSERT_EQ(r.status, 0) << r.err;
    cases.push_back({"Ogg Vorbis", INPUT_FORMAT_OGG, testutil::read_file(dir.file("tone.ogg"))});
#endif
    for (const Case &c : cases) {
        for (bool fail : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fail ? ", read error" : ", clean end"));
            // Cut in the middle of the stream, where the decoder still has
            // frames to come.
            failing_source src{c.bytes.substr(0, c.bytes.size() * 2 / 3), 0, fail};
            auto run = [&] {
                FILE *fp = failing_stream(&src);
                if (fp == nullptr) std::exit(3);
                input_stream_info info{};
                // Opened as the input opener does: the reader goes on with
                // the same decoder.
                int opened = c.format == INPUT_FORMAT_MP3 ? quob_decode_initfile(input_mp3_decoder(), fp, &info)
#ifdef QUOB_HAVE_VORBIS
                                                          : quob_decode_ogg_initfile(&gf, fp, &info);
#else
                                                          : -1;
#endif
                if (opened != 0) std::exit(4);
                gf.input_format = c.format;
                gf.input_file = fp;
                gf.num_channels = info.channels;
                gf.in_samplerate = info.sample_rate;
                long total = 0;
                int n;
                while ((n = get_audio(&gf, block, 2)) > 0) total += n;
                std::exit(total > 0 ? 0 : 5);
            };
            if (fail)
                EXPECT_EXIT(run(), testing::ExitedWithCode(1), "^" + literal("Error reading input file\n") + "$");
            else
                EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
        }
    }
}

}  // namespace
