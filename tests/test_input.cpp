// Opening the input: WAV and AIFF headers, headerless PCM, standard input,
// the length estimate, refusals and closing; and, through build/quob, the
// messages, statuses and the refusal to overwrite the input.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "decoder.h"
#include "encoder_state.h"
#include "frontend.h"
#include "mad_decode.h"
#include "signals.h"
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

// Bytes from hexadecimal text; blanks separate nothing.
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

std::string repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

// A POSIX extended regular expression matching `text` literally.
std::string literal(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (std::strchr("\\^$.|?*+()[]{}", c)) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// WAV pieces. RIFF length and the byte rate are not looked at.
const std::string kRiff = hex("52494646 34B10200 57415645");
// fmt: PCM, 2 channels, 44100 Hz, 176400 bytes/s, align 4, 16 bits.
const std::string kFmt = hex("666D7420 10000000 0100 0200 44AC0000 10B10200 0400 1000");
// data: one second of 16-bit stereo, 176400 bytes.
const std::string kData = hex("64617461 10B10200");
const std::string kList = hex("4C495354 04000000 494E464F");
// fmt in the extensible layout (40 bytes): PCM sub-format, 2 channels,
// 44100 Hz, 16 bits.
const std::string kFmtExtensiblePcm = hex("666D7420 28000000 FEFF 0200 44AC0000 10B10200 0400 1000"
                                          "1600 1000 03000000 01000000 00001000 800000AA 00389B71");

std::string fmt_chunk(const char *channels, const char *bits)
{
    return hex("666D7420 10000000 0100") + hex(channels) + hex("44AC0000 10B10200 0400") + hex(bits);
}

// AIFF pieces; every number big-endian. COMM: channels, frames, size, rate.
const std::string kForm = hex("464F524D 00000FCE 41494646");
const char *const kRate44100 = "400EAC44000000000000";
const char *const kRate22050 = "400DAC44000000000000";

std::string comm_chunk(const char *channels, const char *bits, const char *rate)
{
    return hex("434F4D4D 00000012") + hex(channels) + hex("000003E8") + hex(bits) + hex(rate);
}
std::string ssnd_chunk(const char *offset, const char *block)
{
    return hex("53534E44 00000FA8") + hex(offset) + hex(block);
}

// One opened input and what the opener made of it.
struct Opened {
    int format = -1;
    int channels = 0;
    int rate = 0;
    int width = 0;
    uint32_t samples = 0;
    int exact = -1;
    long position = -1;
    std::string err;
};

class Input : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(quob_init(&gf), 0);
        NativeByteOrder = 0;
        ForcedByteOrder = 0;
    }
    void TearDown() override
    {
        if (gf.input_file) quob_close_infile(&gf);
        freegfc(gf.internal);
        NativeByteOrder = 0;
        ForcedByteOrder = 0;
    }

    std::string put(const std::string &name, const std::string &bytes)
    {
        std::string path = dir.file(name);
        testutil::write_file(path, bytes);
        return path;
    }
    void name_input(const std::string &path, int format = INPUT_FORMAT_UNKNOWN)
    {
        std::snprintf(gf.in_path, sizeof gf.in_path, "%s", path.c_str());
        gf.input_format = format;
    }

    // Opens `bytes` as the input the way main does and reports the record.
    Opened open_bytes(const std::string &bytes, int format = INPUT_FORMAT_UNKNOWN)
    {
        name_input(put("in.bin", bytes), format);
        return open_named();
    }
    Opened open_named()
    {
        Opened o;
        testing::internal::CaptureStderr();
        quob_init_infile(&gf);
        o.err = testing::internal::GetCapturedStderr();
        o.format = gf.input_format;
        o.channels = gf.num_channels;
        o.rate = gf.in_samplerate;
        o.width = gf.internal->pcm_bit_width;
        o.samples = gf.num_samples;
        o.exact = gf.internal->count_exact;
        o.position = std::ftell(gf.input_file);
        return o;
    }

    encoder_flags gf{};
    testutil::TempDir dir;
};

// What the child of run_child reported: its exit status (or -1 after a
// signal), its standard output and its standard error.
struct ChildResult {
    int status = -1;
    std::string out, err;
};

std::string drain(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
    return s;
}

// Runs `body` in a child process whose standard input is a pipe fed with
// `pipe_data` by a grandchild (so the input cannot be repositioned).
ChildResult run_child(const std::function<void()> &body, const std::string &pipe_data)
{
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int in_pipe[2];
        if (pipe(in_pipe) != 0) _exit(120);
        pid_t writer = fork();
        if (writer == 0) {
            close(in_pipe[0]);
            size_t done = 0;
            while (done < pipe_data.size()) {
                ssize_t w = write(in_pipe[1], pipe_data.data() + done, pipe_data.size() - done);
                if (w <= 0) break;
                done += (size_t)w;
            }
            _exit(0);
        }
        dup2(in_pipe[0], 0);
        close(in_pipe[0]);
        close(in_pipe[1]);
        std::clearerr(stdin);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        body();
        std::fflush(nullptr);
        _exit(0);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    ChildResult r;
    r.out = drain(out_pipe[0]);
    r.err = drain(err_pipe[0]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

const char *const kRawMessage = "Assuming raw pcm input file\n";

TEST_F(Input, WaveHeaders)
{
    SKIP_WITHOUT_BUILTIN_READER();
    const std::string data16(64, '\x11');
    struct Case {
        const char *name;
        std::string bytes;
        int channels, rate, width;
        uint32_t samples;
        int exact;
        long header_bytes;
    } cases[] = {
        {"canonical 44-byte header", kRiff + kFmt + kData + data16, 2, 44100, 16, 44100, 1, 44},
        {"LIST before data", kRiff + kFmt + kList + kData + data16, 2, 44100, 16, 44100, 1, 56},
        {"LIST before fmt", kRiff + kList + kFmt + kData + data16, 2, 44100, 16, 44100, 1, 56},
        // RIFF pads a chunk of odd length with one byte.
        {"odd chunk length and its pad byte", kRiff + kFmt + hex("4A554E4B 03000000 414243 00") + kData, 2, 44100,
         16, 44100, 1, 56},
        {"odd LIST chunk before fmt", kRiff + hex("4C495354 05000000 494E464F 41 00") + kFmt + kData, 2, 44100, 16,
         44100, 1, 58},
        {"fmt of 17 bytes and its pad byte",
         kRiff + hex("666D7420 11000000 0100 0200 44AC0000 10B10200 0400 1000 AB 00") + kData, 2, 44100, 16, 44100,
         1, 46},
        // Writers that leave the pad byte out: the chunk that follows
        // starts right behind the odd body.
        {"odd chunk without its pad byte", kRiff + kFmt + hex("4A554E4B 03000000 414243") + kData + data16, 2, 44100,
         16, 44100, 1, 55},
        {"9-byte JUNK without its pad byte, fmt behind it",
         kRiff + hex("4A554E4B 09000000 414243444546474849") + kFmt + kData + data16, 2, 44100, 16, 44100, 1, 61},
        {"fmt of 17 bytes without its pad byte",
         kRiff + hex("666D7420 11000000 0100 0200 44AC0000 10B10200 0400 1000 AB") + kData + data16, 2, 44100, 16,
         44100, 1, 45},
        // Where both positions read as identifiers, a chunk the parser reads
        // wins: behind a printable pad byte, and without a pad byte in front
        // of a data length whose first byte is printable (0x44 'D': "ataD").
        {"printable pad byte", kRiff + kFmt + hex("4A554E4B 03000000 414243 20") + kData, 2, 44100, 16, 44100, 1, 56},
        {"no pad byte before a data length of 0x44 bytes",
         kRiff + kFmt + hex("4A554E4B 03000000 414243") + hex("64617461 44000000") + std::string(68, '\0'), 2,
         44100, 16, 17, 1, 55},
        {"printable pad byte before a chunk the parser skips",
         kRiff + kFmt + hex("4A554E4B 03000000 414243 20") + hex("4C495354 44000000") + std::string(68, 'a') + kData,
         2, 44100, 16, 44100, 1, 56 + 76},
        {"extensible PCM", kRiff + kFmtExtensiblePcm + kData, 2, 44100, 16, 44100, 1, 68},
        {"fmt of 18 bytes", kRiff + hex("666D7420 12000000 0100 0200 44AC0000 10B10200 0400 1000 ABCD") + kData, 2,
         44100, 16, 44100, 1, 46},
        {"second fmt overrides the first", kRiff + kFmt + fmt_chunk("0100", "0800") + kData, 1, 44100, 8, 176400, 1,
         68},
        {"data as the 20th chunk", kRiff + kFmt + repeat(kList, 18) + kData, 2, 44100, 16, 44100, 1, 44 + 18 * 12},
        {"8-bit mono", kRiff + hex("666D7420 10000000 0100 0100 22560000 22560000 0100 0800 64617461 E8030000"), 1,
         22050, 8, 1000, 1, 44},
        {"streamed data length 0xFFFFFFFF", kRiff + kFmt + hex("64617461 FFFFFFFF") + data16, 2, 44100, 16,
         0x3FFFFFFF, 1, 44},
        {"sample rate beyond int32 reads as 0",
         kRiff + hex("666D7420 10000000 0100 0200 FFFFFFFF 10B10200 0400 1000") + kData, 2, 0, 16, 44100, 1, 44},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Opened o = open_bytes(c.bytes);
        EXPECT_EQ(o.format, INPUT_FORMAT_WAV);
        EXPECT_EQ(o.channels, c.channels);
        EXPECT_EQ(o.rate, c.rate);
        EXPECT_EQ(o.width, c.width);
        EXPECT_EQ(o.samples, c.samples);
        EXPECT_EQ(o.exact, c.exact);
        EXPECT_EQ(o.position, c.header_bytes);
        EXPECT_EQ(o.err, "");
    }
}

// A RIFF or FORM file whose header cannot be read is no headerless PCM:
// the opener names the file and what is wrong and ends with status 1.
TEST_F(Input, UnreadableHeadersRefused)
{
    SKIP_WITHOUT_BUILTIN_READER();
    const std::string data16(64, '\x11');
    const std::string samples(4000, '\x22');
    const std::string canonical = kRiff + kFmt + kData + data16;
    struct Case {
        const char *name;
        std::string bytes;
        const char *kind;
        const char *why;
    } cases[] = {
        {"fmt of 14 bytes", kRiff + hex("666D7420 0E000000 0100 0200 44AC0000 10B10200 0400") + kData + data16, "WAV",
         "the \"fmt \" chunk is shorter than 16 bytes"},
        {"data as the 21st chunk", kRiff + kFmt + repeat(kList, 19) + kData + data16, "WAV",
         "no \"data\" chunk among the first 20 chunks"},
        {"not WAVE", hex("52494646 34B10200 57415658") + kFmt + kData + data16, "WAV", "the RIFF form is not WAVE"},
        {"chunk longer than the file", kRiff + hex("4C495354 00100000 494E464F") + kData, "WAV",
         "a chunk runs past the end of the file"},
        {"negative chunk length", kRiff + hex("4C495354 FFFFFFFF") + kFmt + kData, "WAV",
         "a chunk length is negative"},
        {"truncated before data", kRiff + kFmt, "WAV", "the file ends inside the header"},
        {"the first 30 bytes of a WAV file", canonical.substr(0, 30), "WAV", "the file ends inside the header"},
        {"empty after RIFF", hex("52494646"), "WAV", "the file ends inside the header"},
        {"AIFC", hex("464F524D 00000FCE 41494643") + comm_chunk("0002", "0010", kRate44100) +
                     ssnd_chunk("00000000", "00000000") + samples,
         "AIFF", "the FORM type is not AIFF"},
        {"COMM shorter than 18", kForm + hex("434F4D4D 00000010 0002 000003E8 0010") + hex(kRate44100) +
                                     ssnd_chunk("00000000", "00000000") + samples,
         "AIFF", "the \"COMM\" chunk is shorter than 18 bytes"},
        {"form length ends before SSND",
         hex("464F524D 00000016 41494646") + comm_chunk("0002", "0010", kRate44100) +
             ssnd_chunk("00000000", "00000000") + samples,
         "AIFF", "no \"SSND\" chunk within the form length"},
        {"negative offset", kForm + comm_chunk("0002", "0010", kRate44100) + ssnd_chunk("FFFFFFF0", "00000000") +
                                samples,
         "AIFF", "the \"SSND\" offset is negative"},
        {"offset past the end", kForm + comm_chunk("0002", "0010", kRate44100) + ssnd_chunk("00100000", "00000000"),
         "AIFF", "the \"SSND\" offset lies past the end of the file"},
        {"chunk longer than the file", kForm + hex("4E414D45 00100000 4142"), "AIFF",
         "a chunk runs past the end of the file"},
        {"truncated inside COMM", (kForm + comm_chunk("0002", "0010", kRate44100)).substr(0, 24), "AIFF",
         "the file ends inside the header"},
        {"FORM alone", hex("464F524D"), "AIFF", "the file ends inside the header"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = put("bad.bin", c.bytes);
        name_input(path);
        const std::string message =
            std::string("Could not read the ") + c.kind + " header of \"" + path + "\": " + c.why + ".\n";
        EXPECT_EXIT(quob_init_infile(&gf), testing::ExitedWithCode(1), "^" + literal(message) + "$");
    }
}

// An 8-bit mono streamed header (0xFFFFFFFF bytes of one byte each) states
// no count: the reading is not bounded by it.
TEST_F(Input, WaveStreamedLengthLeavesCountUnstated)
{
    SKIP_WITHOUT_BUILTIN_READER();
    std::string bytes = kRiff + fmt_chunk("0100", "0800") + hex("64617461 FFFFFFFF") + std::string(100, '\x80');
    Opened o = open_bytes(bytes);
    EXPECT_EQ(o.format, INPUT_FORMAT_WAV);
    EXPECT_EQ(o.exact, 0);
}

// What the sample reader cannot take is refused while the header is read:
// encodings other than integer PCM, and widths other than 8 and 16 bits.
TEST_F(Input, WaveEncodingsAndWidthsRefused)
{
    SKIP_WITHOUT_BUILTIN_READER();
    auto fmt = [](const char *tag, const char *channels, const char *bits) {
        return hex("666D7420 10000000") + hex(tag) + hex(channels) + hex("44AC0000 10B10200 0400") + hex(bits);
    };
    // An extensible fmt whose sub-format GUID starts with `sub` (two bytes)
    // followed by `tail` (fourteen).
    auto extensible = [](const char *bits, const char *sub, const char *tail) {
        return hex("666D7420 28000000 FEFF 0200 44AC0000 10B10200 0400") + hex(bits) + hex("1600 1000 03000000") +
               hex(sub) + hex(tail);
    };
    const char *const standard_tail = "0000 00001000 800000AA 00389B71";
    const char *const not_pcm = "Sound data is not PCM (format tag 0x%04X) in \"%s\".\n";
    const char *const width = "Only 8 and 16 bit input files supported \n";
    struct Case {
        const char *name;
        std::string fmt;
        const char *message;
        unsigned tag;
    } cases[] = {
        {"ADPCM", fmt("0200", "0200", "0400"), not_pcm, 0x0002},
        {"float, 32 bits", fmt("0300", "0200", "2000"), not_pcm, 0x0003},
        {"float, 16 bits", fmt("0300", "0200", "1000"), not_pcm, 0x0003},
        {"A-law", fmt("0600", "0100", "0800"), not_pcm, 0x0006},
        {"mu-law", fmt("0700", "0100", "0800"), not_pcm, 0x0007},
        {"IMA ADPCM", fmt("1100", "0100", "0400"), not_pcm, 0x0011},
        {"tag 0", fmt("0000", "0200", "1000"), not_pcm, 0x0000},
        {"extensible float", extensible("1000", "0300", standard_tail), not_pcm, 0x0003},
        {"extensible, unknown sub-format", extensible("1000", "0100", "0000 00001000 800000AA 00389B72"), not_pcm,
         0xFFFE},
        {"extensible without sub-format",
         hex("666D7420 12000000 FEFF 0200 44AC0000 10B10200 0400 1000 0000"), not_pcm, 0xFFFE},
        // The last fmt chunk names the encoding.
        {"PCM, then float", fmt("0100", "0200", "1000") + fmt("0300", "0200", "1000"), not_pcm, 0x0003},
        {"24 bits", fmt("0100", "0200", "1800"), width, 0},
        {"32 bits", fmt("0100", "0200", "2000"), width, 0},
        {"extensible PCM, 24 bits", extensible("1800", "0100", standard_tail), width, 0},
        {"0 bits", fmt("0100", "0200", "0000"), width, 0},
        {"4 bits", fmt("0100", "0100", "0400"), width, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = put("enc.wav", kRiff + c.fmt + kData + std::string(64, '\0'));
        name_input(path);
        char message[2048];
        std::snprintf(message, sizeof message, c.message, c.tag, path.c_str());
        EXPECT_EXIT(quob_init_infile(&gf), testing::ExitedWithCode(1), "^" + literal(message) + "$");
    }
}

TEST_F(Input, WaveChannelCountsRefused)
{
    SKIP_WITHOUT_BUILTIN_READER();
    struct Case {
        const char *name;
        std::string fmt;
    } cases[] = {
        {"channels 0", fmt_chunk("0000", "1000")},
        {"channels 3", fmt_chunk("0300", "1000")},
        {"channels 6", fmt_chunk("0600", "1000")},
        {"channels 65535 (unsigned)", fmt_chunk("FFFF", "1000")},
        {"no fmt before data", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = put("multi.wav", kRiff + c.fmt + kData + std::string(64, '\0'));
        name_input(path);
        EXPECT_EXIT(quob_init_infile(&gf), testing::ExitedWithCode(1),
                    "^" + literal("Sound data is not mono or stereo in \"" + path + "\".\n") + "$");
    }
}

TEST_F(Input, AiffHeaders)
{
    SKIP_WITHOUT_BUILTIN_READER();
    const std::string samples(4000, '\x22');
    struct Case {
        const char *name;
        std::string bytes;
        int channels, rate;
        uint32_t samples;
        long header_bytes;
    } cases[] = {
        {"44100 Hz stereo", kForm + comm_chunk("0002", "0010", kRate44100) + ssnd_chunk("00000000", "00000000") +
                                samples,
         2, 44100, 1000, 54},
        {"22050 Hz mono", kForm + comm_chunk("0001", "0010", kRate22050) + ssnd_chunk("00000000", "00000000") +
                              samples,
         1, 22050, 1000, 54},
        {"other chunk first, longer COMM",
         kForm + hex("4E414D45 00000002 4142") + hex("434F4D4D 00000014 0002 000003E8 0010") + hex(kRate44100) +
             hex("0000") + ssnd_chunk("00000000", "00000000") + samples,
         2, 44100, 1000, 66},
        {"odd chunk and its pad byte first",
         kForm + hex("4E414D45 00000003 414243 00") + comm_chunk("0002", "0010", kRate44100) +
             ssnd_chunk("00000000", "00000000") + samples,
         2, 44100, 1000, 66},
        {"odd chunk without its pad byte first",
         kForm + hex("4E414D45 00000003 414243") + comm_chunk("0002", "0010", kRate44100) +
             ssnd_chunk("00000000", "00000000") + samples,
         2, 44100, 1000, 65},
        {"odd COMM without its pad byte",
         kForm + hex("434F4D4D 00000013 0002 000003E8 0010") + hex(kRate44100) + hex("AB") +
             ssnd_chunk("00000000", "00000000") + samples,
         2, 44100, 1000, 55},
        {"infinite rate reads as 0",
         kForm + comm_chunk("0002", "0010", "7FFF0000000000000000") + ssnd_chunk("00000000", "00000000") + samples,
         2, 0, 1000, 54},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Opened o = open_bytes(c.bytes);
        EXPECT_EQ(o.format, INPUT_FORMAT_AIFF);
        EXPECT_EQ(o.channels, c.channels);
        EXPECT_EQ(o.rate, c.rate);
        EXPECT_EQ(o.width, 16);
        EXPECT_EQ(o.samples, c.samples);
        EXPECT_EQ(o.exact, 1);
        EXPECT_EQ(o.position, c.header_bytes);
        EXPECT_EQ(o.err, "");
    }
}

TEST_F(Input, AiffFormatsRefused)
{
    SKIP_WITHOUT_BUILTIN_READER();
    const std::string samples(64, '\0');
    struct Case {
        const char *name;
        std::string bytes;
        const char *message; // "%s" is the input path
    } cases[] = {
        {"24-bit", kForm + comm_chunk("0002", "0018", kRate44100) + ssnd_chunk("00000000", "00000000") + samples,
         "Sound data is not 16 bits in \"%s\".\n"},
        {"no COMM before SSND", kForm + ssnd_chunk("00000000", "00000000") + samples,
         "Sound data is not 16 bits in \"%s\".\n"},
        {"3 channels", kForm + comm_chunk("0003", "0010", kRate44100) + ssnd_chunk("00000000", "00000000") + samples,
         "Sound data is not mono or stereo in \"%s\".\n"},
        {"block size 8", kForm + comm_chunk("0002", "0010", kRate44100) + ssnd_chunk("00000000", "00000008") +
                             samples,
         "Block size is not 0 bytes in \"%s\".\n"},
        {"offset 4", kForm + comm_chunk("0002", "0010", kRate44100) + ssnd_chunk("00000004", "00000000") + samples,
         "Block offset is not 0 bytes in \"%s\".\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = put("bad.aiff", c.bytes);
        name_input(path);
        char message[2048];
        std::snprintf(message, sizeof message, c.message, path.c_str());
        EXPECT_EXIT(quob_init_infile(&gf), testing::ExitedWithCode(1), "^" + literal(message) + "$");
    }
}

TEST_F(Input, RawInputFromFile)
{
    SKIP_WITHOUT_BUILTIN_READER();
    const std::string million(1000000, '\x5A');
    struct Case {
        const char *name;
        int format, channels, swap;
        uint32_t samples;
        const char *message;
    } cases[] = {
        {"-r stereo", INPUT_FORMAT_RAW, 2, 0, 250000, kRawMessage},
        {"-r mono", INPUT_FORMAT_RAW, 1, 0, 500000, kRawMessage},
        {"-r -x", INPUT_FORMAT_RAW, 2, 1, 250000, "Assuming raw pcm input file : Forcing byte-swapping\n"},
        {"no header found", INPUT_FORMAT_UNKNOWN, 2, 0, 250000, kRawMessage},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        gf.num_channels = c.channels;
        gf.swap_bytes = c.swap;
        Opened o = open_bytes(million, c.format);
        EXPECT_EQ(o.format, INPUT_FORMAT_RAW);
        EXPECT_EQ(o.samples, c.samples);
        EXPECT_EQ(o.exact, 0);
        EXPECT_EQ(o.position, 0);
        EXPECT_EQ(o.err, c.message);
    }
}

// Standard input: a redirected file is read like the file but gets no
// length estimate; from a pipe, which cannot be rewound, the bytes of the
// kind test are given back to the samples.
TEST_F(Input, StandardInput)
{
    SKIP_WITHOUT_BUILTIN_READER();
    const std::string million(1000000, '\x5A');
    std::string path = put("raw.pcm", million);
    auto report = [this] {
        quob_init_infile(&gf);
        gf.frame_size = 1152;
        int16_t block[2][1152];
        long total = 0;
        int n;
        while ((n = get_audio(&gf, block, 2)) > 0) total += n;
        std::printf("format=%d samples=%u exact=%d read=%ld counted=%u\n", gf.input_format, gf.num_samples,
                    gf.internal->count_exact, total, gf.internal->samples_read);
        quob_close_infile(&gf);
    };
    name_input("-");

    // The same data redirected and through a pipe.
    struct Case {
        const char *name;
        std::string data;
        bool through_pipe;
        const char *expected;
    } cases[] = {
        {"raw redirected", million, false, "format=4 samples=4294967295 exact=0 read=250000 counted=0\n"},
        {"raw through a pipe", million, true, "format=4 samples=4294967295 exact=0 read=250000 counted=0\n"},
        {"WAV through a pipe", kRiff + kFmt + kData + std::string(400, '\x01'), true,
         "format=1 samples=44100 exact=1 read=100 counted=100\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ChildResult r = run_child(
            [&] {
                if (!c.through_pipe && !std::freopen(path.c_str(), "rb", stdin)) std::exit(3);
                report();
            },
            c.through_pipe ? c.data : std::string());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.expected);
    }
}

TEST_F(Input, MissingFileAndDirectory)
{
    SKIP_WITHOUT_BUILTIN_READER();
    std::string missing = dir.file("missing.wav");
    name_input(missing);
    EXPECT_EXIT(quob_init_infile(&gf), testing::ExitedWithCode(1),
                "^" + literal("Could not find \"" + missing + "\".\n") + "$");

    std::string sub = dir.file("folder");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    name_input(sub);
    EXPECT_EXIT(quob_init_infile(&gf), testing::ExitedWithCode(1),
                "^" + literal("Could not find \"" + sub + "\".\n") + "$");
    name_input(sub, INPUT_FORMAT_RAW);
    EXPECT_EXIT(quob_init_infile(&gf), testing::ExitedWithCode(1),
                "^" + literal("Could not find \"" + sub + "\".\n") + "$");
}

TEST_F(Input, CloseFailureEndsWithStatus2)
{
    SKIP_WITHOUT_BUILTIN_READER();
    Opened o = open_bytes(kRiff + kFmt + kData);
    ASSERT_EQ(o.format, INPUT_FORMAT_WAV);
    EXPECT_EXIT(
        {
            close(fileno(gf.input_file)); // the stream's own close now fails
            quob_close_infile(&gf);
        },
        testing::ExitedWithCode(2), "^" + literal("Could not close audio input file\n") + "$");
    quob_close_infile(&gf);
    EXPECT_EQ(gf.input_file, nullptr);
}

#ifndef QUOB_HAVE_VORBIS
TEST_F(Input, OggInputWithoutVorbis)
{
    name_input(put("in.ogg", "OggS"), INPUT_FORMAT_OGG);
    EXPECT_EXIT(quob_init_infile(&gf), testing::ExitedWithCode(1),
                "^" + literal("QUOB not compiled with libvorbis support.\n") + "$");
}
#endif

// MPEG-1 Layer III frames of 128 kbit/s at 44100 Hz without padding (417
// bytes) holding silence, cut to `size` bytes.
std::string silent_mp3(size_t size)
{
    std::string frame = hex("FFFB9000") + std::string(413, '\0');
    std::string s;
    while (s.size() < size) s += frame;
    s.resize(size);
    return s;
}

// MP3 input goes through the decoder; the count is estimated from the
// size and the first frame's bitrate: 8 * 1000000 / 128000 = 62.5 s.
TEST_F(Input, Mp3LengthEstimate)
{
    name_input(put("in.mp3", silent_mp3(1000000)), INPUT_FORMAT_MP3);
    ChildResult r = run_child(
        [&] {
            quob_init_infile(&gf);
            std::printf("format=%d channels=%d rate=%d bitrate=%d samples=%u exact=%d\n", gf.input_format,
                        gf.num_channels, gf.in_samplerate, gf.internal->input_bitrate, gf.num_samples,
                        gf.internal->count_exact);
        },
        "");
    if (r.err.find("is not available in this build") != std::string::npos)
        GTEST_SKIP() << "MP3 decoder not built yet: " << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "format=3 channels=2 rate=44100 bitrate=128 samples=2756250 exact=0\n");
}

// Input without a WAV or AIFF header is known by its first bytes (both
// readers): an ID3v2 tag or two Layer III frame headers a frame apart make
// MP3 input, "OggS" Ogg Vorbis input; anything else stays headerless PCM.
TEST_F(Input, KindByContent)
{
    const std::string frame = hex("FFFB9000") + std::string(413, '\0');  // 128 kbit/s, 44100 Hz
    const std::string frames = repeat(frame, 8);
    const std::string tag = hex("49443303 00000000 0014") + std::string(20, 'x');  // 20-byte ID3v2 body
    // MPEG-2 Layer III, 64 kbit/s at 22050 Hz, mono: 72000 * 64 / 22050 = 208 bytes.
    const std::string lsf_frame = hex("FFF380C0") + std::string(204, '\0');
    struct Case {
        const char *name;
        std::string bytes;
        int format;
    } cases[] = {
        {"MPEG-1 frames", frames, INPUT_FORMAT_MP3},
        {"ID3v2 tag, then frames", tag + frames, INPUT_FORMAT_MP3},
        {"MPEG-2 frames", repeat(lsf_frame, 8), INPUT_FORMAT_MP3},
        {"two frames exactly", frame + hex("FFFB9000"), INPUT_FORMAT_MP3},
        // Near misses stay headerless PCM.
        {"one frame header, no second one", frame + std::string(3000, '\x01'), INPUT_FORMAT_RAW},
        {"second header a byte off", frame + "\x01" + frames, INPUT_FORMAT_RAW},
        {"second header of another version", frame + lsf_frame + frames, INPUT_FORMAT_RAW},
        {"free format", repeat(hex("FFFB0000") + std::string(413, '\0'), 8), INPUT_FORMAT_RAW},
        {"bitrate index 15", repeat(hex("FFFBF000") + std::string(413, '\0'), 8), INPUT_FORMAT_RAW},
        {"Layer II", repeat(hex("FFFD9000") + std::string(413, '\0'), 8), INPUT_FORMAT_RAW},
        {"reserved version", repeat(hex("FFEB9000") + std::string(413, '\0'), 8), INPUT_FORMAT_RAW},
        {"cut after the first frame", frame + hex("FFFB90"), INPUT_FORMAT_RAW},
        {"ID3 with version 0xFF", hex("4944 33FF 00000000 0014") + frames, INPUT_FORMAT_RAW},
        {"ID3 with a size byte above 0x7F", hex("4944 3303 00000000 0080") + frames, INPUT_FORMAT_RAW},
        {"ID3 cut short", hex("4944 3303 00"), INPUT_FORMAT_RAW},
        {"noise", std::string(5000, '\x5A'), INPUT_FORMAT_RAW},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
#ifdef QUOB_HAVE_SNDFILE
        // What else the bytes are the library decides (it refuses some of
        // these as MPEG data it cannot read).
        if (c.format == INPUT_FORMAT_RAW) continue;
#endif
        std::string path = put("in", c.bytes);
        ChildResult r = run_child(
            [&] {
                name_input(path);
                quob_init_infile(&gf);
                std::printf("format=%d", gf.input_format);
                if (gf.input_format == INPUT_FORMAT_MP3) std::printf(" %d Hz", gf.in_samplerate);
            },
            "");
        EXPECT_EQ(r.status, 0) << r.err;
        std::string expected = "format=" + std::to_string(c.format);
        if (c.format == INPUT_FORMAT_MP3) expected += c.bytes == repeat(lsf_frame, 8) ? " 22050 Hz" : " 44100 Hz";
        EXPECT_EQ(r.out, expected);
    }

    // "OggS" is Ogg Vorbis input: these bytes are no Ogg stream.
    std::string ogg = put("in", "OggS" + std::string(100, '\0'));
    name_input(ogg);
#ifdef QUOB_HAVE_VORBIS
    EXPECT_EXIT(quob_init_infile(&gf), testing::ExitedWithCode(1),
                literal("Error reading headers in ogg input file " + ogg + ".\n") + "$");
#else
    EXPECT_EXIT(quob_init_infile(&gf), testing::ExitedWithCode(1),
                "^" + literal("QUOB not compiled with libvorbis support.\n") + "$");
#endif
    // -r reads everything as headerless PCM.
    TearDown();
    SetUp();
    name_input(put("in", frames), INPUT_FORMAT_RAW);
    testing::internal::CaptureStderr();
    quob_init_infile(&gf);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(gf.input_format, INPUT_FORMAT_RAW);
}

// Through a pipe, which cannot be rewound, the bytes of the content test
// reach the decoder: the frames decode as from the file.
TEST_F(Input, KindByContentThroughAPipe)
{
    SKIP_WITHOUT_BUILTIN_READER();
    const std::string mp3 = hex("49443303 00000000 0014") + std::string(20, 'x') + silent_mp3(417 * 12);
    std::string path = put("in", mp3);
    auto report = [this] {
        quob_init_infile(&gf);
        gf.frame_size = 1152;
        int16_t block[2][1152];
        long total = 0;
        int n;
        while ((n = get_audio(&gf, block, 2)) > 0) total += n;
        std::printf("format=%d channels=%d rate=%d read=%ld\n", gf.input_format, gf.num_channels, gf.in_samplerate,
                    total);
        quob_close_infile(&gf);
    };
    ChildResult from_file = run_child(
        [&] {
            name_input(path);
            report();
        },
        "");
    ChildResult from_pipe = run_child(
        [&] {
            name_input("-");
            report();
        },
        mp3);
    EXPECT_EQ(from_file.status, 0) << from_file.err;
    EXPECT_EQ(from_pipe.status, 0) << from_pipe.err;
    EXPECT_EQ(from_file.out, "format=3 channels=2 rate=44100 read=" + std::to_string(12 * 1152) + "\n");
    EXPECT_EQ(from_pipe.out, from_file.out);
}

// ---- through build/quob

// Why the program cannot run these cases yet, or "" when it can.
std::string program_unavailable(const testutil::CommandResult &r)
{
    auto at = r.err.find("is not available in this build");
    if (at == std::string::npos) return "";
    auto start = r.err.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return r.err.substr(start, r.err.find('\n', at) - start);
}

#define SKIP_UNLESS_PROGRAM_RUNS(result)                                                                     \
    do {                                                                                                     \
        std::string why_ = program_unavailable(result);                                                      \
        if (!why_.empty()) GTEST_SKIP() << "program path not complete in this build: " << why_;              \
    } while (0)

class Program : public ::testing::Test {
protected:
    void SetUp() override
    {
        testutil::CommandResult probe = testutil::run_quob({"-"});
        if (probe.err.find("option parsing is not available in this build") != std::string::npos)
            GTEST_SKIP() << "option parsing is not available in this build";
    }
    // 0.1 s of 16-bit stereo at 44100 Hz (a ramp) in a canonical WAV.
    std::string small_wav()
    {
        std::string data;
        for (int i = 0; i < 4410; i++) {
            int16_t v = (int16_t)(i * 7);
            for (int ch = 0; ch < 2; ch++) {
                data.push_back((char)(v & 0xFF));
                data.push_back((char)((v >> 8) & 0xFF));
            }
        }
        return kRiff + kFmt + hex("64617461 E8440000") + data;
    }
    testutil::TempDir dir;
};

TEST_F(Program, InputMessagesAndStatuses)
{
    SKIP_WITHOUT_BUILTIN_READER();
    std::string missing = dir.file("missing.wav");
    std::string folder = dir.file("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::string aiff24 = dir.file("a24.aiff");
    testutil::write_file(aiff24, kForm + comm_chunk("0002", "0018", kRate44100) +
                                     ssnd_chunk("00000000", "00000000") + std::string(64, '\0'));
    std::string wav3 = dir.file("three.wav");
    testutil::write_file(wav3, kRiff + fmt_chunk("0300", "1000") + kData + std::string(64, '\0'));
    std::string wav24 = dir.file("w24.wav");
    testutil::write_file(wav24, kRiff + fmt_chunk("0200", "1800") + kData + std::string(64, '\0'));

    struct Case {
        std::vector<std::string> args;
        std::string message;
        int status;
    } cases[] = {
        {{missing, dir.file("o1.mp3")}, "Could not find \"" + missing + "\".\n", 1},
        {{folder, dir.file("o2.mp3")}, "Could not find \"" + folder + "\".\n", 1},
        {{aiff24, dir.file("o3.mp3")}, "Sound data is not 16 bits in \"" + aiff24 + "\".\n", 1},
        {{wav3, dir.file("o4.mp3")}, "Sound data is not mono or stereo in \"" + wav3 + "\".\n", 1},
        {{wav24, dir.file("o5.mp3")}, "Only 8 and 16 bit input files supported \n", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        testutil::CommandResult r = testutil::run_quob(c.args);
        SKIP_UNLESS_PROGRAM_RUNS(r);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // Nothing is opened for output before the input was read.
    for (const char *o : {"o1.mp3", "o2.mp3", "o3.mp3", "o4.mp3", "o5.mp3"})
        EXPECT_FALSE(testutil::file_exists(dir.file(o)));
}

// Every refusal that the input's header allows comes before the output is
// created: an existing file of the output's name keeps its bytes, in
// encode and decode mode.
TEST_F(Program, RefusedInputLeavesAnExistingOutputAlone)
{
    const std::string data(4000, '\x10');
    auto wav_with = [&](const char *fmt_body) {
        return kRiff + hex("666D7420 10000000") + hex(fmt_body) + kData + data;
    };
    // 16-bit stereo PCM at `rate` Hz.
    auto wav_at = [&](uint32_t rate) {
        char body[64];
        std::snprintf(body, sizeof body, "0100 0200 %02X%02X%02X%02X 10B10200 0400 1000", rate & 0xFF,
                      (rate >> 8) & 0xFF, (rate >> 16) & 0xFF, rate >> 24);
        return wav_with(body);
    };
    auto rate_message = [](long long rate) {
        return "Input sample rate " + std::to_string(rate) + "Hz not legal.\n";
    };
    const uint32_t above = (uint32_t)QUOB_MAX_INPUT_SAMPLERATE + 1;
    struct Case {
        const char *name;
        std::string input;
        std::string message;
    } cases[] = {
        {"3 channels", wav_with("0100 0300 44AC0000 10B10200 0400 1000"), "Sound data is not mono or stereo in"},
        {"rate above the largest", wav_at(above), rate_message(above)},
        {"rate 0x7FFFFFFF", wav_at(0x7FFFFFFFu), rate_message(0x7FFFFFFF)},
        // 10^9 Hz as an 80-bit extended value.
        {"AIFF rate 10^9", kForm + comm_chunk("0002", "0010", "401CEE6B280000000000") +
                               ssnd_chunk("00000000", "00000000") + data,
         rate_message(1000000000)},
        {"6 channels", wav_with("0100 0600 44AC0000 10B10200 0400 1000"), "Sound data is not mono or stereo in"},
        // The first 30 bytes of a WAV file.
        {"truncated WAV", wav_at(44100).substr(0, 30),
#ifdef QUOB_HAVE_SNDFILE
         "Could not open sound file"},
#else
         "Could not read the WAV header of"},
#endif
#ifdef QUOB_HAVE_SNDFILE
        // The library refuses this rate itself.
        {"rate 0", wav_with("0100 0200 00000000 10B10200 0400 1000"), "Could not open sound file"},
#else
        {"not WAVE", hex("52494646 34B10200 57415658") + kFmt + kData + data, "Could not read the WAV header of"},
        {"AIFC", hex("464F524D 00000FCE 41494643") + comm_chunk("0002", "0010", kRate44100) +
                     ssnd_chunk("00000000", "00000000") + data,
         "Could not read the AIFF header of"},
        {"rate 0", wav_with("0100 0200 00000000 10B10200 0400 1000"), "Input sample rate 0Hz not legal.\n"},
        // The sound-file build reads these encodings and widths through
        // the library.
        {"24 bits", wav_with("0100 0200 44AC0000 10B10200 0400 1800"), "Only 8 and 16 bit input files supported \n"},
        {"float", wav_with("0300 0200 44AC0000 10B10200 0400 2000"), "Sound data is not PCM (format tag 0x0003) in"},
        {"A-law", wav_with("0600 0100 44AC0000 10B10200 0400 0800"), "Sound data is not PCM (format tag 0x0006) in"},
        {"AIFF 24 bits", kForm + comm_chunk("0002", "0018", kRate44100) + ssnd_chunk("00000000", "00000000") + data,
         "Sound data is not 16 bits in"},
        {"AIFF 3 channels", kForm + comm_chunk("0003", "0010", kRate44100) + ssnd_chunk("00000000", "00000000") + data,
         "Sound data is not mono or stereo in"},
#endif
    };
    const std::string precious = "bytes that must survive\n";
    for (const auto &c : cases) {
        for (bool decode : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (decode ? ", decode mode" : ", encode mode"));
            std::string in = dir.file(std::string("in.wav"));
            std::string out = dir.file(decode ? "out.wav" : "out.mp3");
            testutil::write_file(in, c.input);
            testutil::write_file(out, precious);
            std::vector<std::string> args = {in, out};
            if (decode) args.insert(args.begin(), "--decode");
            testutil::CommandResult r = testutil::run_quob(args);
            SKIP_UNLESS_PROGRAM_RUNS(r);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_EQ(testutil::read_file(out), precious);
        }
    }
}

// Sizes in a header that reach past the end of the file: the samples that
// are there are encoded, exactly as with the true sizes.
TEST_F(Program, SizesPastTheEndReadWhatIsThere)
{
    const std::string wav = small_wav(); // 4410 stereo frames
    const size_t length_at = kRiff.size() + kFmt.size() + 4;
    std::string wav_long = wav;
    wav_long.replace(length_at, 4, hex("F0FFFF7F"));
    // The same samples as big-endian AIFF: COMM states the frames.
    std::string be;
    for (size_t i = 44; i + 1 < wav.size(); i += 2) {
        be.push_back(wav[i + 1]);
        be.push_back(wav[i]);
    }
    auto aiff_with = [&](const char *frames) {
        std::string comm = hex("434F4D4D 00000012 0002") + hex(frames) + hex("0010") + hex(kRate44100);
        std::string ssnd = hex("53534E44") + hex("000044F0") + hex("00000000 00000000") + be;
        return hex("464F524D 00004516 41494646") + comm + ssnd;
    };
    struct Case {
        const char *name;
        std::string exact, past_the_end;
    } cases[] = {
        {"WAV data length", wav, wav_long},
        {"AIFF sample frames", aiff_with("0000113A"), aiff_with("7FFFFFF0")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string a = dir.file("exact.bin"), b = dir.file("long.bin");
        testutil::write_file(a, c.exact);
        testutil::write_file(b, c.past_the_end);
        testutil::CommandResult ra = testutil::run_quob({"-S", a, dir.file("exact.mp3")});
        SKIP_UNLESS_PROGRAM_RUNS(ra);
        testutil::CommandResult rb = testutil::run_quob({"-S", b, dir.file("long.mp3")});
        ASSERT_EQ(ra.status, 0) << ra.err;
        EXPECT_EQ(rb.status, 0) << rb.err;
        const std::string mp3 = testutil::read_file(dir.file("exact.mp3"));
        EXPECT_GT(mp3.size(), 1000u);
        EXPECT_EQ(testutil::read_file(dir.file("long.mp3")), mp3);
    }
}

// An odd-length chunk before the data, with its pad byte or without it,
// changes nothing of the encoding.
TEST_F(Program, OddLengthChunkEncodesLikeWithout)
{
    SKIP_WITHOUT_BUILTIN_READER();
    const std::string plain = small_wav();
    const size_t data_at = kRiff.size() + kFmt.size();
    struct Case {
        const char *name;
        std::string wav;
    } cases[] = {
        {"odd LIST chunk and its pad byte",
         plain.substr(0, data_at) + hex("4C495354 05000000 494E464F 41 00") + plain.substr(data_at)},
        {"9-byte JUNK chunk without its pad byte",
         plain.substr(0, data_at) + hex("4A554E4B 09000000 000102030405060708") + plain.substr(data_at)},
        {"9-byte JUNK chunk before fmt without its pad byte",
         kRiff + hex("4A554E4B 09000000 000102030405060708") + plain.substr(kRiff.size())},
    };
    std::string a = dir.file("plain.wav");
    testutil::write_file(a, plain);
    testutil::CommandResult ra = testutil::run_quob({"-S", a, dir.file("plain.mp3")});
    SKIP_UNLESS_PROGRAM_RUNS(ra);
    ASSERT_EQ(ra.status, 0) << ra.err;
    const std::string mp3 = testutil::read_file(dir.file("plain.mp3"));
    EXPECT_GT(mp3.size(), 1000u);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string b = dir.file("odd.wav");
        testutil::write_file(b, c.wav);
        testutil::CommandResult rb = testutil::run_quob({"-S", b, dir.file("odd.mp3")});
        ASSERT_EQ(rb.status, 0) << rb.err;
        EXPECT_EQ(rb.err.find("Assuming raw pcm input file"), std::string::npos) << rb.err;
        EXPECT_EQ(testutil::read_file(dir.file("odd.mp3")), mp3);
    }
}

// 1 s of a 22.05 kHz mono tone with a 9-byte "JUNK"
// chunk and no pad byte encodes as that tone (libmad: 22050 Hz, mono, the
// tone's level), not as 44.1 kHz stereo noise.
TEST_F(Program, UnpaddedJunkChunkKeepsTheFormat)
{
    SKIP_WITHOUT_BUILTIN_READER();
    const std::string wav = signals::wav_bytes(signals::tone(440, 0.3, 22050, 22050), 1, 22050);
    const size_t fmt_end = 12 + 24;
    std::string in = dir.file("junk.wav"), out = dir.file("junk.mp3");
    testutil::write_file(in, wav.substr(0, fmt_end) + "JUNK" + hex("09000000") + "123456789" + wav.substr(fmt_end));
    testutil::CommandResult r = testutil::run_quob({"-S", in, out});
    SKIP_UNLESS_PROGRAM_RUNS(r);
    ASSERT_EQ(r.status, 0) << r.err;
    maddec::Result m = maddec::decode_file(out);
    EXPECT_EQ(m.sample_rate, 22050);
    EXPECT_EQ(m.channels, 1);
    EXPECT_TRUE(m.errors.empty());
    EXPECT_NEAR(signals::rms(m.pcm), 0.3 * 32767 / std::sqrt(2.0), 0.3 * 32767 * 0.1);
}

// MP3 and Ogg Vorbis input are known by their bytes where the name does not
// tell (upper-case suffix, no suffix, standard input): they encode exactly
// as the same file named with its suffix.
TEST_F(Program, Mp3AndOggKnownByTheirBytes)
{
    const std::string wav = dir.file("tone.wav");
    ASSERT_TRUE(signals::write_wav(wav, signals::tone(440, 0.3, 44100, 2 * 44100), 1, 44100));
    testutil::CommandResult r = testutil::run_quob({"-S", wav, dir.file("song.mp3")});
    SKIP_UNLESS_PROGRAM_RUNS(r);
    ASSERT_EQ(r.status, 0) << r.err;
    r = testutil::run_quob({"-S", "--tt", "Song", "--add-id3v2", wav, dir.file("tagged.mp3")});
    ASSERT_EQ(r.status, 0) << r.err;
#ifdef QUOB_HAVE_VORBIS
    r = testutil::run_quob({"-S", "--ogg", wav, dir.file("song.ogg")});
    ASSERT_EQ(r.status, 0) << r.err;
#endif
    struct Case {
        const char *reference;  // named with its suffix
        const char *other;      // the same bytes under this name
    } cases[] = {
        {"song.mp3", "SONG.MP3"}, {"song.mp3", "song"}, {"tagged.mp3", "tagged"},
#ifdef QUOB_HAVE_VORBIS
        {"song.ogg", "SONG.OGG"}, {"song.ogg", "song_ogg"},
#endif
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.other);
        const std::string bytes = testutil::read_file(dir.file(c.reference));
        testutil::write_file(dir.file(c.other), bytes);
        testutil::CommandResult ref = testutil::run_quob({"-S", dir.file(c.reference), dir.file("ref.mp3")});
        ASSERT_EQ(ref.status, 0) << ref.err;
        const std::string expected = testutil::read_file(dir.file("ref.mp3"));
        // Two seconds of the tone, not a few hundred milliseconds of noise.
        maddec::Result m = maddec::decode_bytes(expected);
        EXPECT_NEAR((double)m.samples_per_channel, 2 * 44100, 3000);

        testutil::CommandResult by_name = testutil::run_quob({"-S", dir.file(c.other), dir.file("other.mp3")});
        EXPECT_EQ(by_name.status, 0) << by_name.err;
        EXPECT_EQ(by_name.err.find("Assuming raw pcm input file"), std::string::npos) << by_name.err;
        EXPECT_EQ(testutil::read_file(dir.file("other.mp3")), expected);
#ifndef QUOB_HAVE_SNDFILE
        // The sound-file build reads MP3 and Ogg Vorbis input from named
        // files only.
        testutil::CommandResult piped = testutil::run_quob({"-", dir.file("piped.mp3")}, bytes);
        EXPECT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(piped.err.find("Assuming raw pcm input file"), std::string::npos) << piped.err;
        EXPECT_EQ(testutil::read_file(dir.file("piped.mp3")), expected);
#endif
    }
#ifndef QUOB_HAVE_VORBIS
    testutil::write_file(dir.file("song_ogg"), "OggS" + std::string(200, '\0'));
    r = testutil::run_quob({"-S", dir.file("song_ogg"), dir.file("o.mp3")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("QUOB not compiled with libvorbis support.\n"), std::string::npos) << r.err;
    EXPECT_FALSE(testutil::file_exists(dir.file("o.mp3")));
#endif
}

// Headerless input through a pipe loses no byte to the kind test: it
// encodes exactly as the same file.
TEST_F(Program, RawThroughAPipeLikeTheFile)
{
    SKIP_WITHOUT_BUILTIN_READER();
    const std::string raw = signals::pcm16le_bytes(signals::white_noise(0.3, 2 * 8000, 7));
    const std::string file = dir.file("in.pcm");
    testutil::write_file(file, raw);
    testutil::CommandResult a = testutil::run_quob({"-S", "-s", "8", "-m", "m", file, dir.file("file.mp3")});
    SKIP_UNLESS_PROGRAM_RUNS(a);
    testutil::CommandResult b = testutil::run_quob({"-s", "8", "-m", "m", "-", dir.file("pipe.mp3")}, raw);
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_NE(b.err.find("Assuming raw pcm input file\n"), std::string::npos) << b.err;
    EXPECT_EQ(testutil::read_file(dir.file("pipe.mp3")), testutil::read_file(dir.file("file.mp3")));
}

TEST_F(Program, RawMessages)
{
    SKIP_WITHOUT_BUILTIN_READER();
    std::string raw = dir.file("in.pcm");
    testutil::write_file(raw, std::string(17640, '\0'));
    testutil::CommandResult r = testutil::run_quob({"-r", raw, dir.file("a.mp3")});
    SKIP_UNLESS_PROGRAM_RUNS(r);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Assuming raw pcm input file\n"), std::string::npos) << r.err;
    r = testutil::run_quob({"-r", "-x", raw, dir.file("b.mp3")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Assuming raw pcm input file : Forcing byte-swapping\n"), std::string::npos) << r.err;
}

// The output must never be the open input: same name, a hard link, or the
// input on standard input; in encode and decode mode alike.
TEST_F(Program, RefusesToOverwriteTheInput)
{
    const std::string original = small_wav();
    std::string a = dir.file("a.wav");
    std::string link = dir.file("link.wav");
    testutil::write_file(a, original);
    ASSERT_EQ(::link(a.c_str(), link.c_str()), 0);
    const std::string quob = QUOB_BINARY;

    struct Case {
        const char *name;
        std::vector<std::string> argv;
        std::string out_name;
    } cases[] = {
        {"same name", {quob, a, a}, a},
        {"hard link", {quob, a, link}, link},
        {"standard input", {"/bin/sh", "-c", "exec \"$0\" - \"$1\" < \"$1\"", quob, a}, a},
        {"decode, same name", {quob, "--decode", a, a}, a},
        {"decode, hard link", {quob, "--decode", a, link}, link},
        {"decode, standard input", {"/bin/sh", "-c", "exec \"$0\" --decode - \"$1\" < \"$1\"", quob, a}, a},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testutil::CommandResult r = testutil::run(c.argv);
        SKIP_UNLESS_PROGRAM_RUNS(r);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("Could not create \"" + c.out_name + "\".\n"), std::string::npos) << r.err;
        EXPECT_EQ(testutil::read_file(a), original);
    }
}

// Runs build/quob with a socket as standard input that delivers `data` and
// then fails (the peer is gone with bytes unread: ECONNRESET); returns the
// exit status and standard error.
testutil::CommandResult run_with_failing_input(const std::vector<std::string> &args, const std::string &data)
{
    testutil::CommandResult result;
    int sv[2], err_pipe[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0 || pipe(err_pipe) != 0) return result;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(sv[0], 0);
        dup2(err_pipe[1], 2);
        int null_out = open("/dev/null", O_WRONLY);
        dup2(null_out, 1);
        for (int fd : {sv[0], sv[1], err_pipe[0], err_pipe[1], null_out}) close(fd);
        std::vector<char *> argv;
        std::string bin = QUOB_BINARY;
        argv.push_back(bin.data());
        std::vector<std::string> copy = args;
        for (auto &a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(err_pipe[1]);
    size_t done = 0;
    while (done < data.size()) {
        ssize_t w = write(sv[1], data.data() + done, data.size() - done);
        if (w <= 0) break;
        done += (size_t)w;
    }
    // A byte left unread at our end makes the reader's next read fail once
    // the data are taken.
    if (write(sv[0], "x", 1) != 1) result.err = "cannot write to the socket";
    close(sv[1]);
    close(sv[0]);
    result.err += drain(err_pipe[0]);
    close(err_pipe[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    result.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return result;
}

// A read error in the middle of the input ends the run with a message and
// status 1, for headerless PCM (in both readers) and MP3 input: it is no
// end of the input.
TEST_F(Program, ReadErrorIsNoEndOfInput)
{
    std::string raw(100000, '\x10');
    std::string frame = hex("FFFB9000") + std::string(413, '\0');
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string data;
    } cases[] = {
        {"headerless", {"-r", "-", dir.file("a.mp3")}, raw},
#ifndef QUOB_HAVE_SNDFILE
        {"MP3", {"--mp3input", "-", dir.file("b.mp3")}, repeat(frame, 100)},
        {"MP3 by content", {"-", dir.file("c.mp3")}, repeat(frame, 100)},
        {"decode mode", {"--decode", "--mp3input", "-", dir.file("d.wav")}, repeat(frame, 100)},
#endif
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testutil::CommandResult r = run_with_failing_input(c.args, c.data);
        SKIP_UNLESS_PROGRAM_RUNS(r);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("Error reading input file\n"), std::string::npos) << r.err;
    }
}

// Runs build/quob with its standard output on a pipe whose reading end is
// already closed; returns the exit status and standard error.
testutil::CommandResult run_into_closed_pipe(const std::vector<std::string> &args)
{
    testutil::CommandResult result;
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return result;
    close(out_pipe[0]);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        std::vector<char *> argv;
        std::string bin = QUOB_BINARY;
        argv.push_back(bin.data());
        std::vector<std::string> copy = args;
        for (auto &a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    result.err = drain(err_pipe[0]);
    close(err_pipe[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    result.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return result;
}

// A full disk or a closed pipe must not end an encoding run with status 0.
TEST_F(Program, OutputWriteFailures)
{
    std::string a = dir.file("a.wav");
    testutil::write_file(a, small_wav());
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool closed_pipe;
    } cases[] = {
        {"full disk", {a, "/dev/full"}, false},
        {"closed pipe", {a, "-"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testutil::CommandResult r = c.closed_pipe ? run_into_closed_pipe(c.args) : testutil::run_quob(c.args);
        SKIP_UNLESS_PROGRAM_RUNS(r);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("Error writing mp3 output \n"), std::string::npos) << r.err;
    }
}

}  // namespace
