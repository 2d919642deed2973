// Sound-file input (the build linked with libsndfile): WAV, AIFF and AU
// files through the library, 8-bit scaling, headerless input in host byte
// order and swapped with -x, standard input, the banner line and the -r
// warning, and every failure message with its status; MP3 and Ogg Vorbis
// input only from a named file.
#ifdef QUOB_HAVE_SNDFILE

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <sndfile.h>

#include "encoder_state.h"
#include "frontend.h"
#include "mad_decode.h"
#include "sndfile_compat.h"
#include "testutil.h"
#include "util.h"

namespace {

const char *const kWebAddress = "https://libsndfile.github.io/libsndfile/";

std::string be16(int v) { return {(char)((v >> 8) & 0xFF), (char)(v & 0xFF)}; }
std::string le16(int v) { return {(char)(v & 0xFF), (char)((v >> 8) & 0xFF)}; }
std::string be32(uint32_t v) { return be16((int)(v >> 16)) + be16((int)(v & 0xFFFF)); }
std::string le32(uint32_t v) { return le16((int)(v & 0xFFFF)) + le16((int)(v >> 16)); }

// A canonical WAV file: PCM, `bits` per sample, data as given.
std::string wav(int channels, int bits, uint32_t rate, const std::string &data)
{
    int align = channels * ((bits + 7) / 8);
    return "RIFF" + le32(36 + (uint32_t)data.size()) + "WAVEfmt " + le32(16) + le16(1) + le16(channels) +
           le32(rate) + le32(rate * (uint32_t)align) + le16(align) + le16(bits) + "data" + le32((uint32_t)data.size()) +
           data;
}

// The 80-bit extended image of an integer rate.
std::string extended(uint32_t rate)
{
    int e = 0;
    while ((rate >> e) > 1) e++;
    uint64_t mantissa = (uint64_t)rate << (63 - e);
    return be16(16383 + e) + be32((uint32_t)(mantissa >> 32)) + be32((uint32_t)mantissa);
}

// An AIFF file: COMM and SSND chunks, signed big-endian samples.
std::string aiff(int channels, int bits, uint32_t rate, const std::string &data)
{
    uint32_t frames = (uint32_t)(data.size() / (size_t)(channels * ((bits + 7) / 8)));
    std::string comm = "COMM" + be32(18) + be16(channels) + be32(frames) + be16(bits) + extended(rate);
    std::string ssnd = "SSND" + be32(8 + (uint32_t)data.size()) + be32(0) + be32(0) + data;
    return "FORM" + be32(4 + (uint32_t)(comm.size() + ssnd.size())) + "AIFF" + comm + ssnd;
}

// An AU (.snd) file, big-endian: encoding 3 is 16-bit linear, 2 is 8-bit.
std::string au(int encoding, int channels, uint32_t rate, const std::string &data)
{
    return ".snd" + be32(24) + be32((uint32_t)data.size()) + be32((uint32_t)encoding) + be32(rate) +
           be32((uint32_t)channels) + data;
}

// Interleaved 16-bit samples as file bytes.
std::string samples_le(const std::vector<int> &v)
{
    std::string s;
    for (int x : v) s += le16(x);
    return s;
}
std::string samples_be(const std::vector<int> &v)
{
    std::string s;
    for (int x : v) s += be16(x);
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

// The library's own text for a failed open of `path`, as its interface
// reports it.
std::string library_open_error(const std::string &path)
{
    SF_INFO info{};
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
    if (sf != nullptr) {
        sf_close(sf);
        return "(opened)";
    }
    return sf_strerror(nullptr);
}

struct ChildResult {
    int status = -1;  // exit status, -1 after a signal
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

// Runs `body` in a child whose standard input is a pipe fed with
// `pipe_data`, or the file `redirect` when that is not empty.
ChildResult run_child(const std::function<void()> &body, const std::string &pipe_data,
                      const std::string &redirect = "")
{
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (redirect.empty()) {
            int in_pipe[2];
            if (pipe(in_pipe) != 0) _exit(120);
            if (fork() == 0) {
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
        } else if (!std::freopen(redirect.c_str(), "rb", stdin)) {
            _exit(121);
        }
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

bool not_built(const std::string &err) { return err.find("is not available in this build") != std::string::npos; }

class SndfileInput : public ::testing::Test {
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

    // Writes `bytes` to `name` and opens it as main would after parsing:
    // `format` UNKNOWN lets the file decide, RAW is -r.
    void open_bytes(const std::string &name, const std::string &bytes, int format = INPUT_FORMAT_UNKNOWN)
    {
        path = dir.file(name);
        testutil::write_file(path, bytes);
        std::snprintf(gf.in_path, sizeof gf.in_path, "%s", path.c_str());
        gf.input_format = format;
        testing::internal::CaptureStderr();
        quob_init_infile(&gf);
        messages = testing::internal::GetCapturedStderr();
    }

    // Every sample of the input, channel by channel, read frame by frame.
    std::vector<int> read_all(std::vector<int> *right = nullptr)
    {
        std::vector<int> left;
        int n;
        while ((n = get_audio(&gf, block, gf.num_channels)) > 0) {
            for (int j = 0; j < n; j++) {
                left.push_back(block[0][j]);
                if (right) right->push_back(block[1][j]);
            }
        }
        return left;
    }

    encoder_flags gf{};
    int16_t block[2][1152];
    std::string path, messages;
    testutil::TempDir dir;
};

// Files with a header: the library's facts fill the record, the reading
// ends at the end of the data, and input_format stays as the options left
// it. 24-bit data and AU files are beyond the built-in reader. (With -r a
// file is headerless whatever it holds: RawOptionOpensHeaderless.)
TEST_F(SndfileInput, FilesWithHeaders)
{
    const std::vector<int> left = {0, 1, -1, 32767, -32768, 0x1234, -1000};
    const std::vector<int> right = {5, -5, 300, -300, 12345, -12345, 7};
    std::vector<int> stereo;
    for (size_t i = 0; i < left.size(); i++) {
        stereo.push_back(left[i]);
        stereo.push_back(right[i]);
    }
    // 24-bit: the library keeps the top 16 bits.
    std::string data24;
    const std::vector<std::pair<int, int>> pairs24 = {{0x123456, 0x1234}, {-0x123456, -0x1235}, {0x7FFFFF, 0x7FFF}};
    std::vector<int> expected24;
    for (auto [v, s] : pairs24) {
        data24 += {(char)(v & 0xFF), (char)((v >> 8) & 0xFF), (char)((v >> 16) & 0xFF)};
        expected24.push_back(s);
    }

    struct Case {
        const char *name, *file;
        std::string bytes;
        int format;  // as the option parser left it
        int channels, rate, width;
        std::vector<int> left, right;
    } cases[] = {
        {"WAV 16-bit stereo", "in.wav", wav(2, 16, 44100, samples_le(stereo)), INPUT_FORMAT_UNKNOWN, 2, 44100, 16,
         left, right},
        {"AIFF 16-bit mono", "in.aiff", aiff(1, 16, 22050, samples_be(left)), INPUT_FORMAT_UNKNOWN, 1, 22050, 16, left,
         {}},
        {"AU 16-bit stereo", "in.au", au(3, 2, 8000, samples_be(stereo)), INPUT_FORMAT_UNKNOWN, 2, 8000, 16, left,
         right},
        {"AU without suffix", "in.bin", au(3, 1, 11025, samples_be(left)), INPUT_FORMAT_UNKNOWN, 1, 11025, 16, left,
         {}},
        {"WAV 24-bit mono", "in24.wav", wav(1, 24, 48000, data24), INPUT_FORMAT_UNKNOWN, 1, 48000, 24, expected24, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        release();
        reset();
        gf.num_channels = 2;
        gf.in_samplerate = 44100;
        open_bytes(c.file, c.bytes, c.format);
        EXPECT_EQ(messages, "");
        EXPECT_EQ(gf.input_format, c.format);
        EXPECT_EQ(gf.num_channels, c.channels);
        EXPECT_EQ(gf.in_samplerate, c.rate);
        EXPECT_EQ(gf.internal->pcm_bit_width, c.width);
        EXPECT_EQ(gf.num_samples, (uint32_t)c.left.size());
        EXPECT_EQ(gf.internal->count_exact, 0);
        EXPECT_EQ(gf.internal->input_bitrate, 0);
        std::vector<int> got_right;
        EXPECT_EQ(read_all(&got_right), c.left);
        if (c.channels == 2) {
            EXPECT_EQ(got_right, c.right);
        } else {
            for (int j = 0; j < 1152; j++) ASSERT_EQ(block[1][j], 0) << j;
        }
        EXPECT_EQ(gf.internal->samples_read, (uint32_t)c.left.size());
    }
}

// 8-bit data: the library's values times 256, unsigned WAV bytes around
// 128 and signed AIFF and AU bytes alike.
TEST_F(SndfileInput, EightBitScaled)
{
    const std::vector<int> expected = {0, -32768, 32512, -256, 256};
    struct Case {
        const char *name, *file;
        std::string bytes;
    } cases[] = {
        {"WAV unsigned", "in.wav", wav(1, 8, 8000, std::string("\x80\x00\xFF\x7F\x81", 5))},
        {"AIFF signed", "in.aiff", aiff(1, 8, 8000, std::string("\x00\x80\x7F\xFF\x01", 5))},
        {"AU signed", "in.au", au(2, 1, 8000, std::string("\x00\x80\x7F\xFF\x01", 5))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        release();
        reset();
        open_bytes(c.file, c.bytes);
        EXPECT_EQ(gf.internal->pcm_bit_width, 8);
        EXPECT_EQ(read_all(), expected);
    }
}

// Headerless input: host byte order, the other order with -x, on either
// host (the byte-order hook plays a big-endian one). Without -r the input
// becomes headerless when the library finds no header; the parser's
// channel count and rate stay, and the count comes from the size.
TEST_F(SndfileInput, HeaderlessByteOrders)
{
    const std::string bytes("\x12\x34\x56\x78\x9A\xBC\xDE\xF0", 8);
    int host = DetermineByteOrder();
    ASSERT_NE(host, 0);
    for (int forced : {0, 1, 2}) {
        for (int format : {INPUT_FORMAT_RAW, INPUT_FORMAT_UNKNOWN}) {
            for (int swap : {0, 1}) {
                SCOPED_TRACE(testing::Message() << "forced order " << forced << ", format " << format << ", -x "
                                                << swap);
                release();
                reset();
                ForcedByteOrder = forced;
                gf.num_channels = 1;
                gf.in_samplerate = 16000;
                gf.swap_bytes = swap;
                open_bytes("in.pcm", bytes, format);
                EXPECT_EQ(messages, "");
                EXPECT_EQ(gf.input_format, INPUT_FORMAT_RAW);
                EXPECT_EQ(gf.num_channels, 1);
                EXPECT_EQ(gf.in_samplerate, 16000);
                EXPECT_EQ(gf.internal->pcm_bit_width, 16);
                EXPECT_EQ(gf.num_samples, 4u);
                EXPECT_EQ(gf.internal->count_exact, 0);
                ASSERT_EQ(get_audio(&gf, block, 1), 4);
                // The file's bytes as they land in memory: unchanged when
                // the order read matches this host's, else swapped.
                bool read_little = (forced ? forced : host) == 2;
                if (swap) read_little = !read_little;
                bool as_is = read_little == (host == 2);
                for (int j = 0; j < 4; j++) {
                    unsigned char mem[2];
                    std::memcpy(mem, &block[0][j], 2);
                    unsigned char a = (unsigned char)bytes[2 * j], b = (unsigned char)bytes[2 * j + 1];
                    EXPECT_EQ(mem[0], as_is ? a : b) << j;
                    EXPECT_EQ(mem[1], as_is ? b : a) << j;
                }
                EXPECT_EQ(get_audio(&gf, block, 1), 0);
            }
        }
    }
}

// -r opens the input as headerless PCM with the rate, channels and byte
// order of the options, whatever the file holds and whatever its name:
// the library would otherwise take a name ending in .au or .snd for 8 kHz
// mu-law, .vox for ADPCM, .gsm for GSM, and refuse .mp3; and a WAV header
// is read as samples, as the built-in reader does.
TEST_F(SndfileInput, RawOptionOpensHeaderless)
{
    const std::string data("\x12\x34\x56\x78\x9A\xBC\xDE\xF0\x01\x02\x03\x04", 12);
    const std::string wav_file = wav(2, 16, 32000, data);
    struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"in.pcm", data}, {"in.au", data},   {"in.snd", data},     {"in.vox", data},    {"in.gsm", data},
        {"in.MP3", data}, {"in.wav", wav_file}, {"short.raw", data.substr(0, 6)}, {"in.au", wav_file},
    };
    for (int swap : {0, 1}) {
        for (int channels : {1, 2}) {
            for (const auto &c : cases) {
                SCOPED_TRACE(testing::Message() << c.name << ", " << channels << " channels, -x " << swap << ", "
                                                << c.bytes.size() << " bytes");
                release();
                reset();
                ForcedByteOrder = 2;
                gf.num_channels = channels;
                gf.in_samplerate = 16000;
                gf.swap_bytes = swap;
                open_bytes(c.name, c.bytes, INPUT_FORMAT_RAW);
                ASSERT_NE(gf.input_file, nullptr) << messages;
                EXPECT_EQ(messages, "");
                EXPECT_EQ(gf.input_format, INPUT_FORMAT_RAW);
                EXPECT_EQ(gf.num_channels, channels);
                EXPECT_EQ(gf.in_samplerate, 16000);
                EXPECT_EQ(gf.internal->pcm_bit_width, 16);
                const size_t frames = c.bytes.size() / (2 * (size_t)channels);
                EXPECT_EQ(gf.num_samples, (uint32_t)frames);
                // Little-endian samples, big-endian with -x.
                std::vector<int> want_left, want_right;
                for (size_t j = 0; j < frames; j++) {
                    for (int ch = 0; ch < channels; ch++) {
                        size_t at = 2 * (j * (size_t)channels + (size_t)ch);
                        unsigned lo = (unsigned char)c.bytes[at], hi = (unsigned char)c.bytes[at + 1];
                        if (swap) std::swap(lo, hi);
                        (ch == 0 ? want_left : want_right).push_back((int16_t)(uint16_t)(lo | hi << 8));
                    }
                }
                std::vector<int> right;
                EXPECT_EQ(read_all(&right), want_left);
                if (channels == 2) {
                    EXPECT_EQ(right, want_right);
                }
            }
        }
    }
}

// Stereo headerless data: 4610 bytes give 1152 pairs; the odd sample at
// the end is dropped. The count comes from the size.
TEST_F(SndfileInput, HeaderlessStereoLength)
{
    gf.num_channels = 2;
    open_bytes("in.raw", std::string(4610, '\x01'), INPUT_FORMAT_RAW);
    EXPECT_EQ(gf.num_samples, 1152u);
    EXPECT_EQ(get_audio(&gf, block, 2), 1152);
    EXPECT_EQ(block[0][0], 0x0101);
    EXPECT_EQ(block[1][1151], 0x0101);
    EXPECT_EQ(get_audio(&gf, block, 2), 0);

    release();
    reset();
    gf.num_channels = 2;
    open_bytes("big.raw", std::string(1000000, '\0'), INPUT_FORMAT_RAW);
    EXPECT_EQ(gf.num_samples, 250000u);
}

// Standard input ("-") is read by the library: a redirected file like the
// file itself, WAV data through a pipe in full.
TEST_F(SndfileInput, StandardInput)
{
    std::vector<int> ramp;
    for (int i = 0; i < 3000; i++) ramp.push_back(i * 7 - 9000);
    const std::string raw = samples_le(ramp);
    const std::string raw_path = dir.file("raw.pcm");
    testutil::write_file(raw_path, raw);
    const std::string wav_bytes = wav(1, 16, 44100, samples_le(ramp));
    const std::string wav_path = dir.file("in.wav");
    testutil::write_file(wav_path, wav_bytes);

    // Prints what was opened and a checksum of the samples read.
    int format = INPUT_FORMAT_UNKNOWN;
    auto report = [this, &format] {
        std::snprintf(gf.in_path, sizeof gf.in_path, "-");
        gf.input_format = format;
        gf.num_channels = 1;
        ForcedByteOrder = 2; // headerless data little-endian
        quob_init_infile(&gf);
        long n = 0, sum = 0;
        int got;
        while ((got = get_audio(&gf, block, 1)) > 0) {
            for (int j = 0; j < got; j++) sum += (long)(n + j + 1) * block[0][j];
            n += got;
        }
        std::printf("format=%d samples=%u read=%ld sum=%ld\n", gf.input_format, gf.num_samples, n, sum);
        quob_close_infile(&gf);
    };
    long sum_all = 0;
    for (size_t j = 0; j < ramp.size(); j++) sum_all += (long)(j + 1) * ramp[j];
    char expected_raw[128], expected_wav[128];
    std::snprintf(expected_raw, sizeof expected_raw, "format=4 samples=3000 read=3000 sum=%ld\n", sum_all);
    std::snprintf(expected_wav, sizeof expected_wav, "format=0 samples=3000 read=3000 sum=%ld\n", sum_all);

    ChildResult r = run_child(report, "", raw_path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected_raw) << "raw redirected";
    r = run_child(report, "", wav_path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected_wav) << "WAV redirected";
    r = run_child(report, wav_bytes);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected_wav) << "WAV through a pipe";

    // Headerless data through a pipe: the library looks for a header in a
    // copy that can seek, so no byte is lost; with -r the pipe is read as
    // headerless data directly, without a stated length.
    r = run_child(report, raw);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected_raw) << "raw through a pipe";
    format = INPUT_FORMAT_RAW;
    char expected_raw_pipe[128];
    std::snprintf(expected_raw_pipe, sizeof expected_raw_pipe, "format=4 samples=4294967295 read=3000 sum=%ld\n",
                  sum_all);
    r = run_child(report, raw);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected_raw_pipe) << "-r, raw through a pipe";
}

// A WAV file of IEEE floating-point samples (format tag 3), 32 or 64 bits.
std::string float_wav(int channels, int bits, uint32_t rate, const std::vector<double> &v)
{
    std::string data;
    for (double x : v) {
        if (bits == 32) {
            float f = (float)x;
            char b[4];
            std::memcpy(b, &f, 4);
            data.append(b, 4);
        } else {
            char b[8];
            std::memcpy(b, &x, 8);
            data.append(b, 8);
        }
    }
    int align = channels * bits / 8;
    return "RIFF" + le32(36 + (uint32_t)data.size()) + "WAVEfmt " + le32(16) + le16(3) + le16(channels) +
           le32(rate) + le32(rate * (uint32_t)align) + le16(align) + le16(bits) + "data" + le32((uint32_t)data.size()) +
           data;
}

// Floating-point data with full scale 1.0 come as 16-bit samples by the
// fixed factor 32768, rounded and clipped: not rounded as they are (which
// gives -1, 0 or 1) nor scaled to the file's own peak.
TEST_F(SndfileInput, FloatSamplesAtFullScaleOne)
{
    const double nan = std::nan("");
    const std::vector<double> values = {0.0,  0.5,  -0.5,  0.3,     -0.3,  1.0 / 65536, -1.0 / 65536, 0.999,
                                        1.0,  -1.0, 1.5,   -1.5,    nan,   1e30,        -1e30,        0.25};
    const std::vector<int> expected = {0,     16384,  -16384, 9830,   -9830,  1,     -1,     32735,
                                       32767, -32768, 32767,  -32768, 0,      32767, -32768, 8192};
    for (int bits : {32, 64}) {
        SCOPED_TRACE(bits);
        release();
        reset();
        open_bytes("float.wav", float_wav(1, bits, 44100, values));
        EXPECT_EQ(messages, "");
        EXPECT_EQ(gf.num_channels, 1);
        EXPECT_EQ(gf.internal->pcm_bit_width, bits);
        EXPECT_EQ(read_all(), expected);
    }

    // A 440 Hz tone at peak 0.3 reads as the same tone in 16-bit PCM, up to
    // the rounding of each sample.
    std::vector<double> tone;
    std::vector<int> tone16;
    for (int i = 0; i < 44100; i++) {
        const double x = 0.3 * std::sin(2 * M_PI * 440 * i / 44100.0);
        tone.push_back(x);
        tone16.push_back((int)std::lrint(x * 32767));
    }
    release();
    reset();
    open_bytes("tone16.wav", wav(1, 16, 44100, samples_le(tone16)));
    const std::vector<int> reference = read_all();
    for (int bits : {32, 64}) {
        SCOPED_TRACE(bits);
        release();
        reset();
        open_bytes("tone.wav", float_wav(1, bits, 44100, tone));
        const std::vector<int> got = read_all();
        ASSERT_EQ(got.size(), reference.size());
        double sum_ref = 0, sum_got = 0;
        int worst = 0;
        for (size_t i = 0; i < got.size(); i++) {
            worst = std::max(worst, std::abs(got[i] - reference[i]));
            sum_ref += (double)reference[i] * reference[i];
            sum_got += (double)got[i] * got[i];
        }
        EXPECT_LE(worst, 3);
        EXPECT_NEAR(std::sqrt(sum_got / sum_ref), 1.0, 0.01);
    }
}

// Through the program: the float and double WAV files of the tone encode
// to the level of the same tone in 16-bit PCM (libmad's RMS within 1 %).
TEST(SndfileProgram, FloatInputEncodesAtItsLevel)
{
    testutil::TempDir dir;
    std::vector<double> tone;
    std::vector<int> tone16;
    for (int i = 0; i < 2 * 44100; i++) {
        const double x = 0.3 * std::sin(2 * M_PI * 440 * i / 44100.0);
        tone.push_back(x);
        tone16.push_back((int)std::lrint(x * 32767));
    }
    testutil::write_file(dir.file("s16.wav"), wav(1, 16, 44100, samples_le(tone16)));
    testutil::write_file(dir.file("f32.wav"), float_wav(1, 32, 44100, tone));
    testutil::write_file(dir.file("f64.wav"), float_wav(1, 64, 44100, tone));
    auto level = [&](const char *name) {
        auto r = testutil::run_quob({"-S", dir.file(name), dir.file("out.mp3")});
        EXPECT_EQ(r.status, 0) << r.err;
        maddec::Result m = maddec::decode_file(dir.file("out.mp3"));
        EXPECT_TRUE(m.errors.empty()) << name;
        double sum = 0;
        for (int16_t v : m.pcm) sum += (double)v * v;
        return m.pcm.empty() ? 0.0 : std::sqrt(sum / (double)m.pcm.size());
    };
    const double reference = level("s16.wav");
    EXPECT_NEAR(reference, 0.3 * 32767 / std::sqrt(2.0), 0.3 * 32767 * 0.05);
    for (const char *name : {"f32.wav", "f64.wav"}) {
        SCOPED_TRACE(name);
        EXPECT_NEAR(level(name) / reference, 1.0, 0.01);
    }
}

// A directory given with -r is no input: refused as the built-in reader
// refuses it, and an existing output keeps its bytes. (Without -r the
// library refuses it itself: OpenFailures.)
TEST(SndfileProgram, DirectoryDeclaredHeaderlessRefused)
{
    testutil::TempDir dir;
    const std::string folder = dir.file("adir"), out = dir.file("out.mp3");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    testutil::write_file(out, "precious");
    auto r = testutil::run_quob({"-S", "-r", folder, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Could not find \"" + folder + "\".\n"), std::string::npos) << r.err;
    EXPECT_EQ(testutil::read_file(out), "precious");
}

// MP3 and Ogg Vorbis files are known by their bytes, whatever their name
// (the library would refuse them, or read them as headerless noise).
TEST_F(SndfileInput, Mp3AndOggKnownByTheirBytes)
{
    std::string frames;
    for (int i = 0; i < 8; i++) frames += std::string("\xFF\xFB\x90\x00", 4) + std::string(413, '\0');
    open_bytes("SONG.MP3", frames);
    EXPECT_EQ(gf.input_format, INPUT_FORMAT_MP3);
    EXPECT_EQ(gf.in_samplerate, 44100);
    EXPECT_EQ(read_all().size(), 8u * 1152);
    release();
    reset();
    open_bytes("tagged", "ID3" + std::string("\x03\x00\x00\x00\x00\x00\x04", 7) + "abcd" + frames);
    EXPECT_EQ(gf.input_format, INPUT_FORMAT_MP3);
    release();
    reset();
    // -r reads the same bytes as headerless PCM.
    open_bytes("song", frames, INPUT_FORMAT_RAW);
    EXPECT_EQ(gf.input_format, INPUT_FORMAT_RAW);
    release();
    reset();
    const std::string ogg = dir.file("song_ogg");
    testutil::write_file(ogg, "OggS" + std::string(100, '\0'));
    std::snprintf(gf.in_path, sizeof gf.in_path, "%s", ogg.c_str());
    gf.input_format = INPUT_FORMAT_UNKNOWN;
#ifdef QUOB_HAVE_VORBIS
    EXPECT_EXIT(quob_init_infile(&gf), testing::ExitedWithCode(1),
                literal("Error reading headers in ogg input file " + ogg + ".\n") + "$");
#else
    EXPECT_EXIT(quob_init_infile(&gf), testing::ExitedWithCode(1),
                "^" + literal("QUOB not compiled with libvorbis support.\n") + "$");
#endif
}

// More than two channels: refused while the input is opened.
TEST_F(SndfileInput, MoreThanTwoChannelsRefused)
{
    for (int channels : {3, 6}) {
        SCOPED_TRACE(channels);
        std::string p = dir.file("multi.wav");
        testutil::write_file(p, wav(channels, 16, 44100, std::string((size_t)channels * 200, '\0')));
        std::snprintf(gf.in_path, sizeof gf.in_path, "%s", p.c_str());
        EXPECT_EXIT(quob_init_infile(&gf), testing::ExitedWithCode(1),
                    "^" + literal("Sound data is not mono or stereo in \"" + p + "\".\n") + "$");
    }
}

// Through the program: input from a pipe or a named pipe encodes to the
// same bytes as the same file named, and headers that the library's
// readers can only walk on a seekable file end with its refusal instead
// of spinning forever.
TEST(SndfileProgram, PipesAndNamedPipes)
{
    testutil::TempDir dir;
    std::vector<int> ramp;
    for (int i = 0; i < 20000; i++) ramp.push_back((int)(9000.0 * std::sin(i * 0.05)));
    const std::string pcm = samples_le(ramp);
    const std::string wav_bytes = wav(2, 16, 44100, pcm);
    testutil::write_file(dir.file("le.pcm"), pcm);
    testutil::write_file(dir.file("in.wav"), wav_bytes);
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The writer of the named pipe: a shell that copies `file` into it in
    // the background (given up after a while should nothing open it).
    auto through_fifo = [&](const std::vector<std::string> &args, const std::string &file) {
        std::string cmd = "timeout 60 sh -c 'cat \"$1\" > \"$2\"' sh \"$1\" \"$2\" 2>/dev/null </dev/null & "
                          "shift 2; exec \"$@\"";
        std::vector<std::string> argv = {"/bin/sh", "-c", cmd, "sh", file, fifo, QUOB_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return testutil::run_timed(argv, 60);
    };
    const std::string host_order = DetermineByteOrder() == 2 ? "" : "-x";

    struct Case {
        const char *name;
        std::vector<std::string> options;
        std::string file;
    } cases[] = {
        {"-r headerless", {"-r", "-s", "22.05"}, "le.pcm"},
        {"headerless without -r", {"-s", "22.05"}, "le.pcm"},
        {"WAV", {}, "in.wav"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> opts = c.options;
        if (!host_order.empty() && c.file == "le.pcm") opts.push_back(host_order);
        auto with = [&](std::vector<std::string> tail) {
            std::vector<std::string> a = opts;
            a.insert(a.end(), tail.begin(), tail.end());
            return a;
        };
        auto named = testutil::run_quob_timed(with({dir.file(c.file), dir.file("named.mp3")}), 120);
        ASSERT_EQ(named.status, 0) << named.err;
        const std::string expected = testutil::read_file(dir.file("named.mp3"));
        ASSERT_GT(expected.size(), 2000u);
        auto piped = testutil::run_quob_timed(with({"-", dir.file("piped.mp3")}), 120,
                                              testutil::read_file(dir.file(c.file)));
        EXPECT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(testutil::read_file(dir.file("piped.mp3")), expected) << "through a pipe";
        auto fifoed = through_fifo(with({fifo, dir.file("fifo.mp3")}), dir.file(c.file));
        EXPECT_EQ(fifoed.status, 0) << fifoed.err;
        EXPECT_EQ(testutil::read_file(dir.file("fifo.mp3")), expected) << "through a named pipe";
    }

    // A 13-byte 8SVX and a 16-byte SDS header: the library's refusal, as for
    // the same file named; within a generous limit.
    struct Hostile {
        const char *name;
        std::string bytes;
    } hostile[] = {
        {"8SVX", std::string("FORM\x00\x00\x00\x04" "8SVX\x00", 13)},
        {"SDS", std::string("\xF0\x7E\x00\x01\x00\x00\x10\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16)},
    };
    for (const auto &h : hostile) {
        SCOPED_TRACE(h.name);
        const std::string file = dir.file("hostile.bin");
        testutil::write_file(file, h.bytes);
        auto named = testutil::run_quob_timed({file, dir.file("h1.mp3")}, 60);
        ASSERT_EQ(named.status, 1) << named.err;
        const std::string library_text = named.err.substr(0, named.err.find('\n') + 1);
        auto piped = testutil::run_quob_timed({"-", dir.file("h2.mp3")}, 60, h.bytes);
        EXPECT_FALSE(piped.timed_out);
        EXPECT_EQ(piped.status, 1);
        EXPECT_EQ(piped.err, library_text + "Could not open sound file \"-\".\n");
        auto fifoed = through_fifo({fifo, dir.file("h3.mp3")}, file);
        EXPECT_FALSE(fifoed.timed_out);
        EXPECT_EQ(fifoed.status, 1);
        EXPECT_EQ(fifoed.err, library_text + "Could not open sound file \"" + fifo + "\".\n");
        for (const char *o : {"h1.mp3", "h2.mp3", "h3.mp3"}) EXPECT_FALSE(testutil::file_exists(dir.file(o)));
    }
}

TEST(SndfileBanner, SecondLineNamesTheLibrary)
{
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    quob_print_version(f);
    std::rewind(f);
    char first[256] = {0}, second[256] = {0};
    ASSERT_NE(std::fgets(first, sizeof first, f), nullptr);
    ASSERT_NE(std::fgets(second, sizeof second, f), nullptr);
    EXPECT_EQ(std::fgetc(f), EOF);
    std::fclose(f);
    EXPECT_EQ(std::string(first).rfind("QUOB version 3.86 (", 0), 0u);
    // The version text is the library's own.
    const std::string version = sf_version_string();
    EXPECT_EQ(version.rfind("libsndfile-", 0), 0u) << version;
    EXPECT_EQ(std::string(second), "Input handled by " + version + " (" + kWebAddress + ")\n");

    // The version text fits the buffer it is given, always terminated.
    char small[6];
    std::memset(small, 'x', sizeof small);
    quob_sndfile_version(small, (int)sizeof small);
    EXPECT_STREQ(small, version.substr(0, 5).c_str());
    char text[80];
    quob_sndfile_version(text, (int)sizeof text);
    EXPECT_EQ(std::string(text), version);
}

TEST(SndfileOptions, RawWarning)
{
    std::vector<std::string> args = {"quob", "-r", "-x", "in.pcm"};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    encoder_flags gf{};
    ASSERT_EQ(quob_init(&gf), 0);
    testing::internal::CaptureStderr();
    quob_parse_args(&gf, (int)args.size(), argv.data());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "WARNING: libsndfile may ignore -r and perform fseek's on the input.\n"
                   "Compile without libsndfile if this is a problem.\n");
    EXPECT_EQ(gf.input_format, INPUT_FORMAT_RAW);
    EXPECT_EQ(gf.swap_bytes, 1);
    freegfc(gf.internal);

    // Through the program: the warning comes first, and no raw message of
    // the built-in reader follows it.
    testutil::TempDir dir;
    std::string raw = dir.file("in.pcm");
    testutil::write_file(raw, std::string(4608, '\0'));
    auto r = testutil::run_quob({"-r", raw, dir.file("out.mp3")});
    EXPECT_EQ(r.err.rfind("WARNING: libsndfile may ignore -r and perform fseek's on the input.\n"
                          "Compile without libsndfile if this is a problem.\n"
                          "QUOB version 3.86 (",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(r.err.find("Assuming raw pcm input file"), std::string::npos) << r.err;
}

// Every failure of the opener through the program: its message on
// standard error (nothing else before it) and its status; no output file.
TEST(SndfileProgram, OpenFailures)
{
    testutil::TempDir dir;
    std::string missing = dir.file("missing.wav");
    std::string folder = dir.file("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // A WAV header the library refuses: a "fmt " chunk too short.
    std::string bad_wav = dir.file("bad.wav");
    testutil::write_file(bad_wav, "RIFF" + le32(40) + "WAVEfmt " + le32(4) + le16(1) + le16(2) + "data" + le32(8) +
                                      std::string(8, '\0'));
    std::string missing_mp3 = dir.file("missing.mp3");
    std::string missing_ogg = dir.file("missing.ogg");
    std::string bad_ogg = dir.file("bad.ogg");
    testutil::write_file(bad_ogg, std::string(5000, 'x'));

    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string message;
        bool vorbis_only = false;
    } cases[] = {
        {"missing file", {missing, dir.file("o1.mp3")},
         library_open_error(missing) + "\nCould not open sound file \"" + missing + "\".\n"},
        {"directory", {folder, dir.file("o2.mp3")},
         library_open_error(folder) + "\nCould not open sound file \"" + folder + "\".\n"},
        {"refused header", {bad_wav, dir.file("o3.mp3")},
         library_open_error(bad_wav) + "\nCould not open sound file \"" + bad_wav + "\".\n"},
        {"missing MP3", {missing_mp3, dir.file("o4.mp3")}, "Could not find \"" + missing_mp3 + "\".\n"},
        {"missing Ogg Vorbis", {missing_ogg, dir.file("o5.mp3")}, "Could not find \"" + missing_ogg + "\".\n", true},
        // The Ogg Vorbis reader names its own failure first.
        {"Ogg Vorbis headers", {bad_ogg, dir.file("o6.mp3")},
         "Error initializing Ogg bitstream data.\nError reading headers in ogg input file " + bad_ogg + ".\n", true},
#ifndef QUOB_HAVE_VORBIS
        // Refused before anything is opened: a missing file is no matter.
        {"Ogg Vorbis without Vorbis support", {missing_ogg, dir.file("o7.mp3")},
         "QUOB not compiled with libvorbis support.\n"},
#endif
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
#ifndef QUOB_HAVE_VORBIS
        if (c.vorbis_only) continue;
#endif
        auto r = testutil::run_quob(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
        EXPECT_FALSE(testutil::file_exists(c.args[1]));
    }
    // The library's text is a real one, not the "(opened)" of a success.
    EXPECT_NE(library_open_error(missing).find("No such file"), std::string::npos);
}

// The library's text and the message come in this order also when the
// library tried the input as headerless data last: a header it knows is
// needed for 0 channels.
TEST_F(SndfileInput, HeaderlessRefusedByTheLibrary)
{
    std::string p = dir.file("in.pcm");
    testutil::write_file(p, std::string(64, '\0'));
    std::snprintf(gf.in_path, sizeof gf.in_path, "%s", p.c_str());
    gf.input_format = INPUT_FORMAT_RAW;
    gf.num_channels = 0;
    ChildResult r = run_child([this] { quob_init_infile(&gf); }, "");
    EXPECT_EQ(r.status, 1);
    SF_INFO info{};
    info.format = SF_FORMAT_RAW | SF_FORMAT_PCM_16;
    info.samplerate = 44100;
    info.channels = 0;
    ASSERT_EQ(sf_open(p.c_str(), SFM_READ, &info), nullptr);
    EXPECT_EQ(r.err, std::string(sf_strerror(nullptr)) + "\nCould not open sound file \"" + p + "\".\n");
}

// The descriptor of `path` that the library holds open, found in
// /proc/self/fd; -1 when there is none.
int descriptor_of(const std::string &path)
{
    struct stat want;
    if (stat(path.c_str(), &want) != 0) return -1;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int found = -1;
    while (dirent *e = readdir(d)) {
        int fd = std::atoi(e->d_name);
        struct stat st;
        if (fd > 2 && fd != dirfd(d) && fstat(fd, &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino)
            found = fd;
    }
    closedir(d);
    return found;
}

TEST_F(SndfileInput, CloseFailures)
{
    open_bytes("in.wav", wav(1, 16, 44100, std::string(8, '\0')));
    ASSERT_NE(gf.input_file, nullptr);
    EXPECT_EXIT(
        {
            int fd = descriptor_of(path);
            if (fd < 0) std::exit(3);
            close(fd); // the library's own close now fails
            quob_close_infile(&gf);
        },
        testing::ExitedWithCode(2), "^" + literal("Could not close sound file \n") + "$");
    quob_close_infile(&gf);
    EXPECT_EQ(gf.input_file, nullptr);

    // An MP3 or Ogg Vorbis input is a standard stream.
    for (int format : {INPUT_FORMAT_MP3, INPUT_FORMAT_OGG}) {
        SCOPED_TRACE(format);
        FILE *fp = std::fopen(path.c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        EXPECT_EXIT(
            {
                close(fileno(fp));
                CloseSndFile(format, fp);
            },
            testing::ExitedWithCode(2), "^" + literal("Could not close audio input file\n") + "$");
        CloseSndFile(format, fp);
    }
}

// MP3 and Ogg Vorbis input named "-" is the file of that name, never
// standard input: with no such file the opener cannot find it (standard
// input holds data that must not be read), with one it reads that file.
// Returns the child's standard error of the second open, "" when the
// checks ran to the end.
std::string check_named_dash(encoder_flags *gf, int format)
{
    testutil::TempDir cwd;
    auto open_dash = [&] {
        if (chdir(cwd.path().c_str()) != 0) std::exit(3);
        std::snprintf(gf->in_path, sizeof gf->in_path, "-");
        gf->input_format = format;
        quob_init_infile(gf);
    };
    ChildResult r = run_child(open_dash, std::string(4096, '\xFF'));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Could not find \"-\".\n");

    // A file named "-" holding no stream: its header is refused.
    testutil::write_file(cwd.file("-"), std::string(3000, '\0'));
    r = run_child(open_dash, "");
    if (not_built(r.err)) return r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, format == INPUT_FORMAT_MP3
                         ? "Error reading headers in mp3 input file -.\n"
                         : "Error initializing Ogg bitstream data.\nError reading headers in ogg input file -.\n");
    return "";
}

TEST_F(SndfileInput, Mp3OnlyFromANamedFile)
{
    std::string why = check_named_dash(&gf, INPUT_FORMAT_MP3);
    if (!why.empty()) GTEST_SKIP() << "MP3 decoder not built yet: " << why;
}

#ifdef QUOB_HAVE_VORBIS
TEST_F(SndfileInput, OggVorbisOnlyFromANamedFile)
{
    EXPECT_EQ(check_named_dash(&gf, INPUT_FORMAT_OGG), "");
}
#endif

#ifdef QUOB_HAVE_VORBIS
// A real Ogg Vorbis file named "-": its stream facts fill the record, and
// its samples come through the Ogg Vorbis reader.
TEST_F(SndfileInput, OggVorbisFromFileNamedDash)
{
    if (access("/usr/bin/oggenc", X_OK) != 0) GTEST_SKIP() << "oggenc is not installed";
    std::vector<int> tone;
    for (int i = 0; i < 22050; i++) tone.push_back((int)(8000.0 * std::sin(2.0 * 3.14159265358979 * 440.0 * i / 22050.0)));
    testutil::write_file(dir.file("tone.wav"), wav(1, 16, 22050, samples_le(tone)));
    auto enc = testutil::run({"/usr/bin/oggenc", "-Q", "-o", dir.file("-"), dir.file("tone.wav")});
    ASSERT_EQ(enc.status, 0) << enc.err;
    ChildResult r = run_child(
        [this] {
            if (chdir(dir.path().c_str()) != 0) std::exit(3);
            std::snprintf(gf.in_path, sizeof gf.in_path, "-");
            gf.input_format = INPUT_FORMAT_OGG;
            quob_init_infile(&gf);
            long n = 0;
            int got;
            while ((got = get_audio(&gf, block, 1)) > 0) n += got;
            std::printf("channels=%d rate=%d read=%ld\n", gf.num_channels, gf.in_samplerate, n);
            quob_close_infile(&gf);
        },
        "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "channels=1 rate=22050 read=22050\n") << r.err;
}
#endif

}  // namespace

#endif
