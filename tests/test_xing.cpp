// The Xing VBR header: placeholder, frame record, rewrite of the closed
// file, and the reader. Files are composed from real frames of the frame
// writer and read back with the walker, libmad's header rules and mutagen.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bitstream.h"
#include "encoder_state.h"
#include "layer3_ref.h"
#include "mad_decode.h"
#include "mp3walk.h"
#include "signals.h"
#include "stream_fixture.h"
#include "testutil.h"
#include "util.h"
#include "xing.h"

using testutil::StreamSetup;
using testutil::TempDir;
using testutil::TestStream;

namespace {

std::vector<uint8_t> read_bytes(const std::string &path)
{
    std::string s = testutil::read_file(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

void write_bytes(const std::string &path, const std::vector<uint8_t> &b)
{
    testutil::write_file(path, std::string(b.begin(), b.end()));
}

uint32_t be32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// A VBR stream: the placeholder, then `frames` frames without main data at
// bitrates drawn at random, then the flush. positions[k] is the number of
// bytes handed out after frame k, counted by the test.
struct VbrStream {
    std::unique_ptr<TestStream> s;
    std::vector<int64_t> positions;
};

VbrStream make_vbr_stream(const StreamSetup &setup, int frames, uint32_t seed = 1)
{
    VbrStream v;
    v.s = std::make_unique<TestStream>(setup);
    TestStream &s = *v.s;
    EXPECT_EQ(InitVbrTag(&s.gf), 0);
    std::mt19937 rng(seed);
    const int top = s.gf.out_samplerate < 16000 ? 8 : 14;   // stay within 160 kbit/s at 8 kHz
    for (int k = 0; k < frames; k++) {
        s.gfc->bitrate_index = std::uniform_int_distribution<int>(1, top)(rng);
        s.gfc->padding = std::uniform_int_distribution<int>(0, 1)(rng);
        s.empty_frame();
        s.drain();
        AddVbrFrame(&s.gf);
        v.positions.push_back((int64_t)s.out.size());
    }
    flush_bitstream(&s.gf);
    s.drain();
    return v;
}

// Independent form of the seek table.
std::vector<int> expected_toc(const std::vector<int64_t> &positions, long file_size)
{
    std::vector<int> toc(100, 0);
    const int n = (int)positions.size();
    for (int i = 1; i < 100; i++) {
        const int j = (int)std::floor((0.01 * i) * n);
        float v = (float)(256 * positions[(size_t)j]) / (float)file_size;
        toc[(size_t)i] = (int)std::min(v, 255.0f);
    }
    return toc;
}

// Runs `call` in a child process with a time limit; returns its exit code,
// or -1 when it was killed (for instance because it blocked).
template <typename F>
int run_in_child(F call, int stdout_fd = -1)
{
    pid_t pid = fork();
    if (pid == 0) {
        alarm(10);
        if (stdout_fd >= 0) dup2(stdout_fd, 1);
        _exit(call());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Xing, FrameLayout44kJointStereo)
{
    TempDir dir;
    const std::string path = dir.file("vbr.mp3");
    VbrStream v = make_vbr_stream({}, 60);
    TestStream &s = *v.s;
    EXPECT_EQ(s.gf.vbr_tag_offset, 36);
    EXPECT_EQ(s.gf.vbr_frame_bytes, 208);
    EXPECT_EQ(s.gf.vbr_frame_count, 60);
    EXPECT_EQ(s.gf.vbr_frame_capacity, 100);
    for (int k = 0; k < 60; k++) EXPECT_EQ(s.gf.vbr_frame_positions[k], v.positions[(size_t)k]);
    write_bytes(path, s.out);

    ASSERT_EQ(PutVbrTag(&s.gf, path.c_str(), 44), 0);
    EXPECT_EQ(s.gf.vbr_frame_positions, nullptr);
    const std::vector<uint8_t> f = read_bytes(path);
    ASSERT_EQ(f.size(), s.out.size());
    EXPECT_TRUE(std::equal(f.begin() + 208, f.end(), s.out.begin() + 208)) << "audio frames changed";

    EXPECT_EQ(f[0], 0xFF);
    EXPECT_EQ(f[1], 0xFB);
    EXPECT_EQ(f[2], 0x50);
    EXPECT_EQ(f[3], s.out[208 + 3]);
    for (int i = 4; i < 36; i++) EXPECT_EQ(f[(size_t)i], 0) << i;
    EXPECT_EQ(std::string(f.begin() + 36, f.begin() + 40), "Xing");
    EXPECT_EQ(be32(&f[40]), 0x0Fu);
    EXPECT_EQ(be32(&f[44]), 60u);
    EXPECT_EQ(be32(&f[48]), (uint32_t)f.size());
    const std::vector<int> toc = expected_toc(v.positions, (long)f.size());
    for (int i = 0; i < 100; i++) EXPECT_EQ((int)f[52 + (size_t)i], toc[(size_t)i]) << "TOC entry " << i;
    EXPECT_EQ(f[52], 0);
    EXPECT_EQ(be32(&f[152]), 44u);
    EXPECT_EQ(std::string(f.begin() + 156, f.begin() + 164), "QUOB3.86");
    for (int i = 164; i < 208; i++) EXPECT_EQ(f[(size_t)i], 0) << i;

    // The Xing frame is a frame of its own, 208 bytes by its header.
    layer3_ref::Walk w = layer3_ref::walk(f);
    ASSERT_EQ(w.error, "");
    ASSERT_EQ(w.frames.size(), 61u);
    EXPECT_EQ(w.frames[0].length, 208u);
    EXPECT_EQ(w.frames[0].main_data_begin, 0);

    vbr_tag_data tag{};
    ASSERT_EQ(GetVbrTag(&tag, f.data()), 1);
    EXPECT_EQ(CheckVbrTag(f.data()), 1);
    EXPECT_EQ(tag.mpeg_version, 1);
    EXPECT_EQ(tag.sample_rate, 44100);
    EXPECT_EQ(tag.flags, 15);
    EXPECT_EQ(tag.frames, 60);
    EXPECT_EQ(tag.bytes, (int)f.size());
    EXPECT_EQ(tag.vbr_scale, 44);
    for (int i = 0; i < 100; i++) EXPECT_EQ((int)tag.toc[i], toc[(size_t)i]);

    // An independent reader of the header.
    const std::string script =
        "import sys\n"
        "from mutagen.mp3 import MP3\n"
        "from mutagen.mp3._util import XingHeader\n"
        "m = MP3(sys.argv[1])\n"
        "f = open(sys.argv[1], 'rb'); f.seek(36); x = XingHeader(f)\n"
        "print(m.info.sample_rate, m.info.channels, repr(m.info.length), x.frames, x.bytes, x.vbr_scale,"
        " ' '.join(str(t) for t in x.toc))\n";
    testutil::CommandResult r = testutil::run({"/usr/bin/python3", "-c", script, path});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    int rate, channels, frames, bytes, scale;
    std::string length;
    in >> rate >> channels >> length >> frames >> bytes >> scale;
    EXPECT_EQ(rate, 44100);
    EXPECT_EQ(channels, 2);
    EXPECT_NEAR(std::stod(length), 60 * 1152 / 44100.0, 1e-9);
    EXPECT_EQ(frames, 60);
    EXPECT_EQ(bytes, (int)f.size());
    EXPECT_EQ(scale, 44);
    for (int i = 0; i < 100; i++) {
        int t = -1;
        in >> t;
        EXPECT_EQ(t, toc[(size_t)i]) << "mutagen TOC entry " << i;
    }
}

// Every output rate, one and two channels: the magic's offset, the
// placeholder's size, and a header whose own frame length is that size.
TEST(Xing, EveryRateAndMode)
{
    TempDir dir;
    const int rates[] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};
    for (int rate : rates) {
        for (int channels = 1; channels <= 2; channels++) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(channels) + " ch");
            StreamSetup setup;
            setup.samplerate = rate;
            setup.channels = channels;
            setup.bitrate_kbps = rate >= 32000 ? 128 : 64;
            VbrStream v = make_vbr_stream(setup, 12, (uint32_t)rate);
            TestStream &s = *v.s;
            const bool mpeg1 = rate >= 32000;
            const int offset = mpeg1 ? (channels == 1 ? 21 : 36) : (channels == 1 ? 13 : 21);
            const int base = mpeg1 ? rate : rate >= 16000 ? 2 * rate : 4 * rate;
            const int index = base == 44100 ? 0 : base == 48000 ? 1 : 2;
            const int frame_bytes = index == 0 ? 208 : index == 1 ? 192 : 288;
            EXPECT_EQ(s.gf.vbr_tag_offset, offset);
            EXPECT_EQ(s.gf.vbr_frame_bytes, frame_bytes);

            const std::string path = dir.file("r" + std::to_string(rate) + "_" + std::to_string(channels) + ".mp3");
            write_bytes(path, s.out);
            ASSERT_EQ(PutVbrTag(&s.gf, path.c_str(), 100), 0);
            const std::vector<uint8_t> f = read_bytes(path);
            EXPECT_EQ(std::string(f.begin() + offset, f.begin() + offset + 4), "Xing");
            EXPECT_EQ(be32(&f[(size_t)offset + 116]), 100u);
            EXPECT_EQ(std::string(f.begin() + offset + 120, f.begin() + offset + 128), "QUOB3.86");
            for (size_t i = (size_t)offset + 128; i < (size_t)frame_bytes; i++) EXPECT_EQ(f[i], 0) << i;
            // Sync variant and sample-rate index as the audio frames.
            EXPECT_EQ(f[1] & 0xF0, s.out[(size_t)frame_bytes + 1] & 0xF0);
            EXPECT_EQ(f[2] & 0x0C, s.out[(size_t)frame_bytes + 2] & 0x0C);
            EXPECT_EQ(f[2] >> 4, mpeg1 ? 5 : rate >= 16000 ? 8 : 4);

            layer3_ref::Walk w = layer3_ref::walk(f);
            ASSERT_EQ(w.error, "");
            EXPECT_EQ(w.frames[0].length, (size_t)frame_bytes);
            EXPECT_EQ(w.frames.size(), 13u);

            vbr_tag_data tag{};
            ASSERT_EQ(GetVbrTag(&tag, f.data()), 1);
            EXPECT_EQ(tag.mpeg_version, mpeg1 ? 1 : 0);
            // MPEG-2.5 reads as the MPEG-2 rate of the same index.
            EXPECT_EQ(tag.sample_rate, mpeg1 ? rate : rate >= 16000 ? rate : 2 * rate);
            EXPECT_EQ(tag.frames, 12);
            EXPECT_EQ(tag.bytes, (int)f.size());
            EXPECT_EQ(tag.vbr_scale, 100);
        }
    }
}

// With CRC protection the header keeps the protection bit, the magic stays
// where the layout puts it (so the last two side-information bytes behind
// the check word are "Xi"), and bytes 4 and 5 hold the check word over
// header bytes 2 and 3 and those side-information bytes: libmad takes the
// frame without a CRC error.
TEST(Xing, CrcProtectedStream)
{
    struct Case {
        int rate, channels, offset;
        uint8_t byte1;
    } cases[] = {{44100, 2, 36, 0xFA}, {48000, 1, 21, 0xFA}, {22050, 2, 21, 0xF2}, {8000, 1, 13, 0xE2}};
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch");
        StreamSetup setup;
        setup.crc = true;
        setup.samplerate = c.rate;
        setup.channels = c.channels;
        setup.bitrate_kbps = c.rate >= 32000 ? 128 : 32;
        VbrStream v = make_vbr_stream(setup, 10, (uint32_t)c.rate);
        TestStream &s = *v.s;
        EXPECT_EQ(s.gf.vbr_tag_offset, c.offset);
        const std::string path = dir.file("crc.mp3");
        write_bytes(path, s.out);
        ASSERT_EQ(PutVbrTag(&s.gf, path.c_str(), 0), 0);
        const std::vector<uint8_t> f = read_bytes(path);
        EXPECT_EQ(f[1], c.byte1) << "protection bit of the audio frames";
        EXPECT_EQ(std::string(f.begin() + c.offset, f.begin() + c.offset + 4), "Xing");
        const int crc = f[4] << 8 | f[5];
        EXPECT_EQ(crc, mp3walk::frame_crc(f.data(), c.offset - 4));
        EXPECT_NE(crc, 0);
        const maddec::Result m = maddec::decode_bytes(std::string(f.begin(), f.end()));
        EXPECT_TRUE(m.errors.empty()) << maddec::format_report(m);
        EXPECT_EQ(m.decoded_frames, 11u);
        vbr_tag_data tag{};
        EXPECT_EQ(GetVbrTag(&tag, f.data()), 1);
        EXPECT_EQ(tag.frames, 10);
    }
}

TEST(Xing, LeadingId3v2Tag)
{
    TempDir dir;
    VbrStream v = make_vbr_stream({}, 30);
    TestStream &s = *v.s;
    // A 10-byte ID3v2 header with a syncsafe size of 300, then 300 bytes.
    std::vector<uint8_t> file = {'I', 'D', '3', 3, 0, 0, 0, 0, 0x02, 0x2C};
    file.resize(310, 0xEE);
    file.insert(file.end(), s.out.begin(), s.out.end());
    const std::string path = dir.file("id3.mp3");
    write_bytes(path, file);
    ASSERT_EQ(PutVbrTag(&s.gf, path.c_str(), 22), 0);
    const std::vector<uint8_t> f = read_bytes(path);
    ASSERT_EQ(f.size(), file.size());
    EXPECT_TRUE(std::equal(f.begin(), f.begin() + 310, file.begin())) << "the tag was changed";
    EXPECT_TRUE(std::equal(f.begin() + 310 + 208, f.end(), file.begin() + 310 + 208));
    const uint8_t *x = &f[310];
    EXPECT_EQ(x[0], 0xFF);
    EXPECT_EQ(x[1], 0xFB);
    EXPECT_EQ(std::string(x + 36, x + 40), "Xing");
    EXPECT_EQ(be32(x + 44), 30u);
    EXPECT_EQ(be32(x + 48), (uint32_t)f.size()) << "the byte count includes the tag";
    const std::vector<int> toc = expected_toc(v.positions, (long)f.size());
    for (int i = 0; i < 100; i++) EXPECT_EQ((int)x[52 + i], toc[(size_t)i]) << i;
    EXPECT_EQ(be32(x + 152), 22u);
    layer3_ref::Walk w = layer3_ref::walk(f, 310);
    EXPECT_EQ(w.error, "");
}

// The seek-table index is floor((0.01 * i) * N) in double precision: with
// 100 frames entry 29 takes frame 28 (0.29 * 100 is just below 29).
TEST(Xing, SeekTableIndexForm)
{
    TempDir dir;
    VbrStream v = make_vbr_stream({}, 100, 5);
    TestStream &s = *v.s;
    const std::string path = dir.file("toc.mp3");
    write_bytes(path, s.out);
    ASSERT_EQ(PutVbrTag(&s.gf, path.c_str(), 0), 0);
    const std::vector<uint8_t> f = read_bytes(path);
    const float size = (float)f.size();
    auto entry = [&](int j) { return (int)std::min((float)(256 * v.positions[(size_t)j]) / size, 255.0f); };
    ASSERT_NE(entry(28), entry(29)) << "frames too small to tell the indices apart";
    EXPECT_EQ((int)f[52 + 29], entry(28));
    EXPECT_EQ((int)f[52 + 58], entry(57));
    EXPECT_EQ((int)f[52 + 30], entry(30));
    for (int i = 1; i < 100; i++) EXPECT_LE((int)f[52 + (size_t)i - 1], (int)f[52 + (size_t)i]);
}

// Positions recorded after the bit counter's reduction still count from the
// first byte of the stream.
TEST(Xing, PositionsPastCounterReduction)
{
    TempDir dir;
    VbrStream plain = make_vbr_stream({}, 40, 3);

    auto late = std::make_unique<TestStream>(StreamSetup{});
    TestStream &s = *late;
    const int32_t origin = 1000000000 - 8 * 4000;
    s.gfc->bitstream.total_bits = origin;
    s.gfc->header_queue[0].stream_position = origin;
    ASSERT_EQ(InitVbrTag(&s.gf), 0);
    std::mt19937 rng(3);
    for (int k = 0; k < 40; k++) {
        s.gfc->bitrate_index = std::uniform_int_distribution<int>(1, 14)(rng);
        s.gfc->padding = std::uniform_int_distribution<int>(0, 1)(rng);
        s.empty_frame();
        s.drain();
        AddVbrFrame(&s.gf);
    }
    flush_bitstream(&s.gf);
    s.drain();
    EXPECT_LT(s.gfc->bitstream.total_bits, origin) << "the counter was not reduced";
    ASSERT_TRUE(s.out == plain.s->out);
    for (int k = 0; k < 40; k++) EXPECT_EQ(s.gf.vbr_frame_positions[k], plain.positions[(size_t)k]) << k;

    // Beyond 2^31 bytes the list keeps counting.
    s.gfc->stream_bytes = 5000000000LL;
    AddVbrFrame(&s.gf);
    EXPECT_EQ(s.gf.vbr_frame_positions[40], 5000000000LL);
}

TEST(Xing, FrameListGrowsAndFailsSafely)
{
    TestStream s;
    ASSERT_EQ(InitVbrTag(&s.gf), 0);
    for (int k = 0; k < 250; k++) {
        s.gfc->stream_bytes = 1000 + 7 * k;
        AddVbrFrame(&s.gf);
    }
    EXPECT_EQ(s.gf.vbr_frame_count, 250);
    EXPECT_EQ(s.gf.vbr_frame_capacity, 400);
    for (int k = 0; k < 250; k++) EXPECT_EQ(s.gf.vbr_frame_positions[k], 1000 + 7 * k);

    // A list that cannot grow any further: recording stops with a message
    // and the header is not written.
    s.gf.vbr_frame_count = s.gf.vbr_frame_capacity = 0x40000000;
    testing::internal::CaptureStderr();
    AddVbrFrame(&s.gf);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("VBR"), std::string::npos) << err;
    EXPECT_EQ(s.gf.vbr_frame_positions, nullptr);
    EXPECT_EQ(s.gf.vbr_frame_count, 0);
    AddVbrFrame(&s.gf);
    EXPECT_EQ(s.gf.vbr_frame_positions, nullptr) << "recording must stay stopped";

    TempDir dir;
    const std::string path = dir.file("x.mp3");
    s.drain();
    write_bytes(path, s.out);
    EXPECT_EQ(PutVbrTag(&s.gf, path.c_str(), 0), -1);
}

// Outputs that cannot be rewritten: -1, nothing changed, no hang.
TEST(Xing, RewriteRefusals)
{
    TempDir dir;
    VbrStream v = make_vbr_stream({}, 20);
    TestStream &s = *v.s;
    const std::vector<uint8_t> &good = s.out;

    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"empty file", {}});
    cases.push_back({"shorter than the ID3 header", std::vector<uint8_t>(good.begin(), good.begin() + 6)});
    cases.push_back({"placeholder only", std::vector<uint8_t>(good.begin(), good.begin() + 208)});
    cases.push_back({"placeholder and 3 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 211)});
    std::vector<uint8_t> nosync = good;
    nosync[208] = 0x12;
    cases.push_back({"no sync after the placeholder", nosync});
    std::vector<uint8_t> halfsync = good;
    halfsync[209] = 0x1B;
    cases.push_back({"incomplete sync after the placeholder", halfsync});
    std::vector<uint8_t> bigtag = {'I', 'D', '3', 3, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F};
    bigtag.insert(bigtag.end(), good.begin(), good.end());
    cases.push_back({"ID3 tag larger than the file", bigtag});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("refuse.mp3");
        write_bytes(path, c.bytes);
        EXPECT_EQ(PutVbrTag(&s.gf, path.c_str(), 0), -1);
        EXPECT_TRUE(read_bytes(path) == c.bytes) << "file changed";
        EXPECT_NE(s.gf.vbr_frame_positions, nullptr) << "the list stays after a failed rewrite";
    }
    EXPECT_EQ(PutVbrTag(&s.gf, dir.file("missing.mp3").c_str(), 0), -1);
    EXPECT_FALSE(testutil::file_exists(dir.file("missing.mp3")));
    EXPECT_EQ(PutVbrTag(&s.gf, dir.path().c_str(), 0), -1) << "a directory";

    // A named pipe without a writer, and standard output as a pipe: both
    // refused at once instead of blocking.
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    encoder_flags *gf = &s.gf;
    EXPECT_EQ(run_in_child([&] { return PutVbrTag(gf, fifo.c_str(), 0) == -1 ? 0 : 1; }), 0);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    EXPECT_EQ(run_in_child([&] { return PutVbrTag(gf, "/dev/stdout", 0) == -1 ? 0 : 1; }, pipe_fds[1]), 0);
    close(pipe_fds[0]);
    close(pipe_fds[1]);

    // Nothing recorded: nothing to write.
    TestStream fresh;
    const std::string path = dir.file("fresh.mp3");
    write_bytes(path, good);
    EXPECT_EQ(PutVbrTag(&fresh.gf, path.c_str(), 0), -1);
    EXPECT_TRUE(read_bytes(path) == good);

    // After all refusals the real file is still rewritten.
    const std::string ok = dir.file("ok.mp3");
    write_bytes(ok, good);
    EXPECT_EQ(PutVbrTag(&s.gf, ok.c_str(), 0), 0);
}

// An encode stopped before its end (Ctrl-C) leaves the placeholder as it
// was queued: it must be a frame of its own that decoders take as silence,
// so that the file plays from its first byte. It used to be zero bytes
// where the header goes, "garbage at the beginning" to validators. Real
// encodes through the encode calls: the bytes handed out after a few
// seconds (the last frame cut off by the stop), and the whole stream
// finished but not rewritten, are walked clean and decoded by libmad from
// byte 0; the rewrite then gives the finished file.
TEST(Xing, InterruptedEncodePlaysFromTheFirstByte)
{
    struct Case {
        int rate, channels, vbr_mode, crc;
        int placeholder_kbps;
    };
    const Case cases[] = {
        {44100, 2, VBR_OLD, 0, 64},
        {48000, 2, VBR_NEW, 1, 64},
        {22050, 1, VBR_ABR, 0, 64},
        {16000, 2, VBR_OLD, 1, 64},
        {8000, 2, VBR_NEW, 0, 32},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch, VBR mode " +
                     std::to_string(c.vbr_mode) + (c.crc ? ", CRC" : ""));
        const std::string path = dir.file("stopped.mp3");
        static encoder_flags gf;
        ASSERT_EQ(quob_init(&gf), 0);
        gf.num_channels = c.channels;
        gf.in_samplerate = c.rate;
        gf.vbr_mode = c.vbr_mode;
        gf.vbr_quality = 4;
        if (c.vbr_mode == VBR_ABR) gf.abr_bitrate_kbps = 48;
        gf.error_protection = c.crc;
        gf.silent = 1;
        gf.bitrate_histogram = 0;
        std::snprintf(gf.out_path, sizeof gf.out_path, "%s", path.c_str());
        ASSERT_EQ(quob_init_params(&gf), 0);
        ASSERT_EQ(gf.write_vbr_tag, 1);

        const size_t n = (size_t)c.rate * 4;
        const signals::Samples left = signals::music(c.rate, n, 3), right = signals::music(c.rate, n, 4);
        std::vector<int16_t> l(1152), r(1152);
        static unsigned char out[QUOB_OUTPUT_BUFFER_SIZE];
        std::vector<uint8_t> stream, stopped;
        for (size_t pos = 0; pos < n; pos += 1152) {
            const int k = (int)std::min<size_t>(1152, n - pos);
            std::copy(left.begin() + (long)pos, left.begin() + (long)pos + k, l.begin());
            std::copy(right.begin() + (long)pos, right.begin() + (long)pos + k, r.begin());
            const int got = quob_encode_buffer(&gf, l.data(), r.data(), k, out, (int)sizeof out);
            ASSERT_GE(got, 0);
            stream.insert(stream.end(), out, out + got);
            if (pos < (size_t)c.rate * 3) stopped = stream;
        }
        const int got = quob_encode_finish(&gf, out, (int)sizeof out);
        ASSERT_GE(got, 0);
        stream.insert(stream.end(), out, out + got);

        // The stopped file: the placeholder and the frames up to the one the
        // stop cut short.
        mp3walk::Result w = mp3walk::walk(stopped.data(), stopped.size());
        ASSERT_GE(w.frames.size(), 20u);
        EXPECT_EQ(w.first_frame, 0u);
        EXPECT_EQ(w.frames[0].offset, 0u);
        EXPECT_EQ(w.frames[0].length, gf.vbr_frame_bytes);
        EXPECT_EQ(w.frames[0].hdr.bitrate, c.placeholder_kbps);
        EXPECT_EQ(w.frames[0].hdr.protection, c.crc == 1);
        EXPECT_FALSE(w.xing.present);
        for (const mp3walk::Issue &i : w.issues)
            EXPECT_TRUE(i.code == "truncated" && i.frame == (long)w.frames.size() - 1) << w.issues_text();
        const size_t whole = w.frames.back().truncated ? w.frames.back().offset : stopped.size();
        for (const std::vector<uint8_t> &bytes :
             {std::vector<uint8_t>(stopped.begin(), stopped.begin() + (long)whole), stream}) {
            SCOPED_TRACE(bytes.size() == stream.size() ? "finished, not rewritten" : "stopped");
            w = mp3walk::walk(bytes.data(), bytes.size());
            EXPECT_TRUE(w.ok()) << w.issues_text();
            EXPECT_EQ(w.first_frame, 0u);
            EXPECT_EQ(w.audio_frames, w.frames.size());
            const maddec::Result m = maddec::decode(bytes.data(), bytes.size());
            EXPECT_TRUE(m.errors.empty()) << maddec::format_report(m, false);
            ASSERT_EQ(m.frames.size(), w.frames.size());
            EXPECT_EQ(m.decoded_frames, w.frames.size());
            ASSERT_TRUE(m.frames[0].decoded);
            EXPECT_EQ(m.frames[0].offset, 0u);
            const size_t values = (size_t)m.frames[0].samples * (size_t)m.channels;
            for (size_t i = 0; i < values; i++) ASSERT_EQ(m.pcm[m.frames[0].pcm_offset + i], 0) << "sample " << i;
        }

        // Finished: the rewrite turns the placeholder into the Xing frame
        // and leaves the audio as it is.
        write_bytes(path, stream);
        ASSERT_EQ(PutVbrTag(&gf, path.c_str(), 44), 0);
        const std::vector<uint8_t> f = read_bytes(path);
        ASSERT_EQ(f.size(), stream.size());
        EXPECT_TRUE(std::equal(f.begin() + gf.vbr_frame_bytes, f.end(), stream.begin() + gf.vbr_frame_bytes));
        w = mp3walk::walk(f.data(), f.size());
        EXPECT_TRUE(w.ok()) << w.issues_text();
        EXPECT_TRUE(w.xing.present);
        EXPECT_EQ(w.audio_frames + 1, w.frames.size());
    }
}

TEST(XingDeathTest, IllegalSampleRateIndex)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TestStream s;
            s.gfc->samplerate_index = 3;
            InitVbrTag(&s.gf);
        },
        testing::ExitedWithCode(1), "^illegal sampling frequency index\n$");
}

// A hand-made frame with the magic at `offset` and the given flags and
// fields, exactly as long as the fields the flags announce.
std::vector<uint8_t> tag_frame(uint8_t b1, uint8_t b3, int offset, uint32_t flags, bool with_magic = true)
{
    size_t len = (size_t)offset + 8;
    if (flags & 1) len += 4;
    if (flags & 2) len += 4;
    if (flags & 4) len += 100;
    if (flags & 8) len += 4;
    std::vector<uint8_t> f(len, 0);
    f[0] = 0xFF, f[1] = b1, f[2] = 0x54, f[3] = b3;   // sampling-frequency index 1
    if (with_magic) std::memcpy(&f[(size_t)offset], "Xing", 4);
    size_t p = (size_t)offset + 4;
    CreateI4(&f[p], (int)flags);
    p += 4;
    if (flags & 1) CreateI4(&f[p], 1234), p += 4;
    if (flags & 2) CreateI4(&f[p], -2), p += 4;
    if (flags & 4) {
        for (int i = 0; i < 100; i++) f[p + (size_t)i] = (uint8_t)(2 * i);
        p += 100;
    }
    if (flags & 8) CreateI4(&f[p], 77);
    return f;
}

TEST(Xing, ReaderFlagsAndBounds)
{
    struct {
        uint8_t b1, b3;
        int offset, rate, version;
    } headers[] = {
        {0xFB, 0x44, 36, 48000, 1}, {0xFB, 0xC4, 21, 48000, 1}, {0xF3, 0x44, 21, 24000, 0},
        {0xF3, 0xC4, 13, 24000, 0}, {0xE3, 0x04, 21, 24000, 0},
    };
    for (const auto &h : headers) {
        for (uint32_t flags : {0u, 1u, 2u, 4u, 8u, 5u, 10u, 15u}) {
            SCOPED_TRACE("offset " + std::to_string(h.offset) + " flags " + std::to_string(flags));
            // Heap copy of exactly the tag's length: reading further is caught
            // by the address sanitizer build.
            const std::vector<uint8_t> f = tag_frame(h.b1, h.b3, h.offset, flags);
            std::unique_ptr<uint8_t[]> exact(new uint8_t[f.size()]);
            std::memcpy(exact.get(), f.data(), f.size());
            vbr_tag_data tag;
            std::memset(&tag, 0xA5, sizeof tag);
            ASSERT_EQ(GetVbrTag(&tag, exact.get()), 1);
            EXPECT_EQ(CheckVbrTag(exact.get()), 1);
            EXPECT_EQ(tag.flags, (int)flags);
            EXPECT_EQ(tag.mpeg_version, h.version);
            EXPECT_EQ(tag.sample_rate, h.rate);
            EXPECT_EQ(tag.frames, (flags & 1) ? 1234 : (int)0xA5A5A5A5);
            EXPECT_EQ(tag.bytes, (flags & 2) ? -2 : (int)0xA5A5A5A5);
            EXPECT_EQ(tag.toc[99], (flags & 4) ? 198 : 0xA5);
            EXPECT_EQ(tag.vbr_scale, (flags & 8) ? 77 : -1);
        }
    }
    // Flags with unknown bits: still at most the four fields, 120 bytes past
    // the magic.
    std::vector<uint8_t> f = tag_frame(0xFB, 0x44, 36, 15);
    CreateI4(&f[40], -1);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[f.size()]);
    std::memcpy(exact.get(), f.data(), f.size());
    ASSERT_EQ(f.size(), 36u + 120u);
    vbr_tag_data tag{};
    EXPECT_EQ(GetVbrTag(&tag, exact.get()), 1);
    EXPECT_EQ(tag.flags, -1);
    EXPECT_EQ(tag.frames, 1234);
    EXPECT_EQ(tag.vbr_scale, 77);

    // No magic, or the magic at another mode's offset: 0, only flags cleared.
    struct {
        uint8_t b3;
        int magic_at;   // -1: none
    } misses[] = {{0x44, -1}, {0xC4, 36}, {0x44, 21}};
    for (const auto &m : misses) {
        std::vector<uint8_t> g = tag_frame(0xFB, m.b3, 36, 15, false);
        if (m.magic_at >= 0) std::memcpy(&g[(size_t)m.magic_at], "Xing", 4);
        vbr_tag_data t;
        std::memset(&t, 0x5A, sizeof t);
        EXPECT_EQ(GetVbrTag(&t, g.data()), 0);
        EXPECT_EQ(CheckVbrTag(g.data()), 0);
        EXPECT_EQ(t.flags, 0);
        EXPECT_EQ(t.frames, 0x5A5A5A5A);
        EXPECT_EQ(t.bytes, 0x5A5A5A5A);
        EXPECT_EQ(t.vbr_scale, 0x5A5A5A5A);
        EXPECT_EQ(t.mpeg_version, 0x5A5A5A5A);
        EXPECT_EQ(t.toc[0], 0x5A);
    }
}

TEST(Xing, CreateI4)
{
    uint8_t b[4];
    CreateI4(b, 0x01020304);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[1], 2);
    EXPECT_EQ(b[2], 3);
    EXPECT_EQ(b[3], 4);
    CreateI4(b, -2);
    EXPECT_EQ(be32(b), 0xFFFFFFFEu);
}

}  // namespace
