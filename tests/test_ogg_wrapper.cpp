// Ogg Vorbis output and input: tones encoded through the encode calls and
// decoded back, the streams checked with the independent Vorbis tools
// (ogginfo, oggdec, vorbiscomment), the comment fields, the serial number,
// the output-size limits, files from oggenc decoded like oggdec does, and
// damaged or foreign files.
#ifdef QUOB_HAVE_VORBIS

#include <gtest/gtest.h>

#include <ogg/ogg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "encoder_state.h"
#include "mad_decode.h"
#include "mp3walk.h"
#include "ogg_wrapper.h"
#include "testutil.h"
#include "util.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

constexpr int OGG_FRAME = 1024;

// 16-bit PCM, one vector per channel.
struct Pcm {
    int channels = 0;
    int rate = 0;
    std::vector<std::vector<int16_t>> ch;
    size_t length() const { return ch.empty() ? 0 : ch[0].size(); }
};

// A sum of sines per channel: tones[c] lists (frequency in Hz, amplitude as
// a fraction of full scale).
using Tones = std::vector<std::vector<std::pair<double, double>>>;

Pcm make_tones(int rate, size_t n, const Tones &tones)
{
    Pcm p;
    p.channels = (int)tones.size();
    p.rate = rate;
    p.ch.assign(tones.size(), std::vector<int16_t>(n));
    for (size_t c = 0; c < tones.size(); c++)
        for (size_t i = 0; i < n; i++) {
            double v = 0;
            for (auto [f, a] : tones[c]) v += a * std::sin(2 * std::numbers::pi * f * (double)i / rate);
            p.ch[c][i] = (int16_t)std::lrint(v * 32767.0);
        }
    return p;
}

void put_le(std::string &s, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++) s += (char)((v >> (8 * i)) & 0xFF);
}

void write_wav(const std::string &path, const Pcm &p)
{
    const uint32_t data = (uint32_t)(p.length() * p.channels * 2);
    std::string s = "RIFF";
    put_le(s, 36 + data, 4);
    s += "WAVEfmt ";
    put_le(s, 16, 4);
    put_le(s, 1, 2);
    put_le(s, (uint32_t)p.channels, 2);
    put_le(s, (uint32_t)p.rate, 4);
    put_le(s, (uint32_t)(p.rate * p.channels * 2), 4);
    put_le(s, (uint32_t)(p.channels * 2), 2);
    put_le(s, 16, 2);
    s += "data";
    put_le(s, data, 4);
    for (size_t i = 0; i < p.length(); i++)
        for (int c = 0; c < p.channels; c++) put_le(s, (uint16_t)p.ch[c][i], 2);
    testutil::write_file(path, s);
}

// Raw interleaved little-endian 16-bit samples, as oggdec -R writes them.
Pcm read_raw(const std::string &path, int channels, int rate)
{
    const std::string s = testutil::read_file(path);
    Pcm p;
    p.channels = channels;
    p.rate = rate;
    const size_t n = s.size() / (2 * (size_t)channels);
    p.ch.assign((size_t)channels, std::vector<int16_t>(n));
    for (size_t i = 0; i < n; i++)
        for (int c = 0; c < channels; c++) {
            const size_t at = 2 * (i * channels + c);
            p.ch[c][i] = (int16_t)((uint8_t)s[at] | ((uint8_t)s[at + 1] << 8));
        }
    return p;
}

Pcm oggdec(const std::string &ogg, const std::string &raw, int channels, int rate)
{
    auto r = testutil::run({"/usr/bin/oggdec", "-Q", "-R", "-o", raw, ogg});
    EXPECT_EQ(r.status, 0) << r.err;
    return read_raw(raw, channels, rate);
}

// ---- encoding through the encode calls

struct EncodeRequest {
    int channels = 2;
    int in_rate = 44100;
    int mode = -1;  // -1: the library's choice
    std::function<void(tag_fields *)> tags;
};

struct Encoded {
    std::string bytes;
    int channels_coded = 0;
};

// Encodes `in` as the encode loop of the program does: frame_size samples
// per call into a buffer of the program's size, then the finish call.
Encoded encode_ogg(const Pcm &in, const EncodeRequest &req)
{
    static encoder_flags gf;
    Encoded e;
    EXPECT_EQ(quob_init(&gf), 0);
    gf.num_channels = in.channels;
    gf.in_samplerate = in.rate;
    gf.num_samples = (uint32_t)in.length();
    gf.ogg_output = 1;
    gf.write_vbr_tag = 0;
    gf.bitrate_histogram = 0;
    gf.silent = 1;
    if (req.mode >= 0) gf.mode = req.mode;
    if (req.tags) req.tags(&gf.tag);
    EXPECT_EQ(quob_init_params(&gf), 0);
    EXPECT_EQ(gf.frame_size, OGG_FRAME);
    e.channels_coded = gf.internal->channels;

    static unsigned char out[QUOB_OUTPUT_BUFFER_SIZE];
    static int16_t l[1152], r[1152];
    for (size_t pos = 0; pos < in.length(); pos += OGG_FRAME) {
        const int n = (int)std::min<size_t>(OGG_FRAME, in.length() - pos);
        for (int i = 0; i < n; i++) {
            l[i] = in.ch[0][pos + i];
            r[i] = in.channels > 1 ? in.ch[1][pos + i] : 0;
        }
        const int k = quob_encode_buffer(&gf, l, r, n, out, sizeof out);
        EXPECT_GE(k, 0);
        if (k < 0) return e;
        e.bytes.append((const char *)out, (size_t)k);
    }
    const int k = quob_encode_finish(&gf, out, sizeof out);
    EXPECT_GE(k, 0);
    if (k > 0) e.bytes.append((const char *)out, (size_t)k);
    EXPECT_EQ(gf.internal, nullptr);
    return e;
}

// ---- decoding through our decoding calls

struct Decoded {
    int init_result = 0;
    input_stream_info info{};
    std::vector<int> call_sizes;  // samples per channel of each call until -1
    Pcm pcm;
    std::string err;               // what the calls printed
};

Decoded decode_ogg(const std::string &path)
{
    Decoded d;
    FILE *f = std::fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return d;
    encoder_flags gf{};
    EXPECT_EQ(quob_init(&gf), 0);
    CaptureStderr();
    d.init_result = quob_decode_ogg_initfile(&gf, f, &d.info);
    if (d.init_result == 0) {
        d.pcm.channels = d.info.channels;
        d.pcm.rate = d.info.sample_rate;
        d.pcm.ch.assign((size_t)std::min(2, d.info.channels), {});
        static int16_t l[1152], r[1152];
        // Far more calls than any test file needs: a loop that does not end
        // shows as a failure instead of a hang.
        for (int calls = 0; calls < 100000; calls++) {
            std::fill(std::begin(r), std::end(r), (int16_t)0x5A5A);
            const int k = quob_decode_ogg_fromfile(&gf, f, l, r, &d.info);
            if (k < 0) break;
            d.call_sizes.push_back(k);
            d.pcm.ch[0].insert(d.pcm.ch[0].end(), l, l + k);
            if (d.pcm.ch.size() > 1) d.pcm.ch[1].insert(d.pcm.ch[1].end(), r, r + k);
            if (d.info.channels == 1) {  // the right array is left alone
                EXPECT_TRUE(std::all_of(r, r + 1152, [](int16_t v) { return v == 0x5A5A; }));
            }
        }
        // The stream is closed now: further calls end at once.
        EXPECT_EQ(quob_decode_ogg_fromfile(&gf, f, l, r, &d.info), -1);
    }
    d.err = GetCapturedStderr();
    std::fclose(f);
    freegfc(gf.internal);
    return d;
}

// Every call but the last hands out a full block.
void expect_full_blocks(const std::vector<int> &sizes)
{
    ASSERT_FALSE(sizes.empty());
    for (size_t i = 0; i + 1 < sizes.size(); i++) ASSERT_EQ(sizes[i], OGG_FRAME) << "call " << i;
    EXPECT_GE(sizes.back(), 1);
    EXPECT_LE(sizes.back(), OGG_FRAME);
}

// ---- Ogg page layout, read independently of libogg

struct PageInfo {
    size_t offset, length;
    int header_type;
    int64_t granulepos;
    uint32_t serial, sequence;
};

uint32_t le32(const std::string &s, size_t at)
{
    return (uint32_t)(uint8_t)s[at] | (uint32_t)(uint8_t)s[at + 1] << 8 | (uint32_t)(uint8_t)s[at + 2] << 16 |
           (uint32_t)(uint8_t)s[at + 3] << 24;
}

// The pages of a stream that must consist of whole pages back to back.
std::vector<PageInfo> parse_pages(const std::string &s)
{
    std::vector<PageInfo> pages;
    size_t p = 0;
    while (p < s.size()) {
        EXPECT_GE(s.size() - p, 27u);
        if (s.size() - p < 27 || s.compare(p, 4, "OggS") != 0) {
            ADD_FAILURE() << "no page at " << p;
            break;
        }
        const int segments = (uint8_t)s[p + 26];
        size_t body = 0;
        for (int i = 0; i < segments; i++) body += (uint8_t)s[p + 27 + i];
        PageInfo pg{p, 27 + (size_t)segments + body, (uint8_t)s[p + 5],
                    (int64_t)((uint64_t)le32(s, p + 6) | (uint64_t)le32(s, p + 10) << 32), le32(s, p + 14),
                    le32(s, p + 18)};
        pages.push_back(pg);
        p += pg.length;
    }
    EXPECT_EQ(p, s.size());
    return pages;
}

// ---- signal measures

// Signal-to-noise ratio in dB of `out` against `ref`, out[offset + i]
// against ref[i], with no gain adjustment.
double snr_db(const std::vector<int16_t> &ref, const std::vector<int16_t> &out, size_t offset, size_t from,
              size_t to)
{
    double sig = 0, noise = 0;
    for (size_t i = from; i < to; i++) {
        const double d = (double)out[offset + i] - ref[i];
        sig += (double)ref[i] * ref[i];
        noise += d * d;
    }
    return 10 * std::log10(sig / std::max(noise, 1e-9));
}

// Power of the component at `freq` (Goertzel), per sample.
double tone_power(const std::vector<int16_t> &x, size_t from, size_t to, double freq, int rate)
{
    const double w = 2 * std::numbers::pi * freq / rate;
    const double c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = from; i < to; i++) {
        const double s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double n = (double)(to - from);
    return (s1 * s1 + s2 * s2 - c * s1 * s2) / (n * n);
}

// The offset (0..max_offset) at which `out` matches `ref` best.
size_t best_offset(const std::vector<int16_t> &ref, const std::vector<int16_t> &out, size_t max_offset,
                   size_t from, size_t to)
{
    size_t best = 0;
    double best_err = INFINITY;
    for (size_t off = 0; off <= max_offset; off++) {
        double err = 0;
        for (size_t i = from; i < to; i++) {
            const double d = (double)out[off + i] - ref[i];
            err += d * d;
        }
        if (err < best_err) {
            best_err = err;
            best = off;
        }
    }
    return best;
}

int max_abs_diff(const std::vector<int16_t> &a, const std::vector<int16_t> &b)
{
    int m = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); i++) m = std::max(m, std::abs(a[i] - b[i]));
    return m;
}

// ogginfo's report: every stream of ours passes without a warning (the
// fixed comment is a COMMENT= field) and ogginfo ends with status 0.
std::string ogginfo_checked(const std::string &path)
{
    auto r = testutil::run({"/usr/bin/ogginfo", path});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string all = r.out + r.err;
    EXPECT_EQ(all.find("WARNING"), std::string::npos) << all;
    EXPECT_EQ(all.find("ERROR"), std::string::npos) << all;
    return all;
}

std::vector<std::string> comments_of(const std::string &path)
{
    auto r = testutil::run({"/usr/bin/vorbiscomment", "-l", path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    size_t p = 0;
    while (p < r.out.size()) {
        size_t e = r.out.find('\n', p);
        if (e == std::string::npos) e = r.out.size();
        lines.push_back(r.out.substr(p, e - p));
        p = e + 1;
    }
    return lines;
}

const char FIXED_COMMENT[] = "COMMENT=Track encoded using Q.U.O.B. libvorbis interface.";

TEST(OggWrapper, StereoToneRoundTrip)
{
    testutil::TempDir dir;
    const int rate = 44100;
    const size_t n = 2 * rate + 500;
    // Incommensurate tones: one best alignment, and a different pair per
    // channel to see the channels kept apart.
    const Pcm in = make_tones(rate, n, {{{997, 0.3}, {2311, 0.1}}, {{433, 0.25}, {3001, 0.15}}});
    const Encoded e = encode_ogg(in, {});
    ASSERT_EQ(e.channels_coded, 2);
    const std::string path = dir.file("tone.ogg");
    testutil::write_file(path, e.bytes);

    const std::string report = ogginfo_checked(path);
    EXPECT_NE(report.find("Channels: 2\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Rate: 44100\n"), std::string::npos) << report;

    // Whole pages of one stream, headers framed alone, the last page ends it.
    const auto pages = parse_pages(e.bytes);
    ASSERT_GE(pages.size(), 4u);
    EXPECT_EQ(pages[0].header_type, 2);  // beginning of stream
    for (size_t i = 0; i < pages.size(); i++) {
        EXPECT_EQ(pages[i].serial, pages[0].serial);
        EXPECT_EQ(pages[i].sequence, i);
    }
    EXPECT_EQ(pages.back().header_type & 4, 4);

    const Decoded d = decode_ogg(path);
    ASSERT_EQ(d.init_result, 0) << d.err;
    EXPECT_EQ(d.err, "");
    EXPECT_EQ(d.info.channels, 2);
    EXPECT_EQ(d.info.sample_rate, rate);
    EXPECT_EQ(d.info.bitrate, 0);
    expect_full_blocks(d.call_sizes);
    // The stream holds exactly the input's samples, from the first on: no
    // silence ahead of them, none behind them, and the last page's granule
    // position says so.
    const size_t len = d.pcm.length();
    EXPECT_EQ(len, n);
    EXPECT_EQ(pages.back().granulepos, (int64_t)n);

    const size_t from = 2048, to = n - 2048;
    EXPECT_EQ(best_offset(in.ch[0], d.pcm.ch[0], 2048, from, from + 8192), 0u);
    for (int c = 0; c < 2; c++) {
        const double snr = snr_db(in.ch[c], d.pcm.ch[c], 0, from, to);
        EXPECT_GT(snr, 30.0) << "channel " << c;
    }
    // Each channel carries its own tones at their level and not the others'.
    const std::vector<int16_t> &l = d.pcm.ch[0];
    const std::vector<int16_t> &r = d.pcm.ch[1];
    const double full = 32767.0 * 32767.0 / 4;  // power of a full-scale sine
    EXPECT_NEAR(tone_power(l, from, to, 997, rate) / full, 0.3 * 0.3, 0.01);
    EXPECT_NEAR(tone_power(l, from, to, 2311, rate) / full, 0.1 * 0.1, 0.003);
    EXPECT_NEAR(tone_power(r, from, to, 433, rate) / full, 0.25 * 0.25, 0.01);
    EXPECT_NEAR(tone_power(r, from, to, 3001, rate) / full, 0.15 * 0.15, 0.005);
    EXPECT_LT(tone_power(l, from, to, 433, rate) / full, 1e-4);
    EXPECT_LT(tone_power(r, from, to, 997, rate) / full, 1e-4);

    // An independent decoder gives the same samples.
    const Pcm ref = oggdec(path, dir.file("tone.raw"), 2, rate);
    ASSERT_EQ(ref.length(), len);
    for (int c = 0; c < 2; c++) EXPECT_LE(max_abs_diff(ref.ch[c], d.pcm.ch[c]), 1) << "channel " << c;
}

TEST(OggWrapper, ChannelCountsAndRates)
{
    struct Case {
        int in_channels, in_rate, mode, coded_channels, out_rate;
    };
    const Case cases[] = {
        {1, 22050, -1, 1, 22050},    // mono input
        {2, 44100, MONO, 1, 44100},  // stereo input encoded as mono: the downmix
        {2, 48000, -1, 2, 48000},  {1, 32000, -1, 1, 32000}, {2, 24000, -1, 2, 24000},
        {1, 16000, -1, 1, 16000},  {2, 12000, -1, 2, 12000}, {1, 11025, -1, 1, 11025},
        {2, 8000, -1, 2, 8000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.in_channels << " ch " << c.in_rate << " Hz mode " << c.mode);
        testutil::TempDir dir;
        const size_t n = (size_t)c.in_rate;  // one second
        const double f = c.in_rate / 16.0;
        const Pcm in = c.in_channels == 1 ? make_tones(c.in_rate, n, {{{f, 0.4}}})
                                          : make_tones(c.in_rate, n, {{{f, 0.4}}, {{f, 0.2}}});
        EncodeRequest req;
        req.mode = c.mode;
        const Encoded e = encode_ogg(in, req);
        EXPECT_EQ(e.channels_coded, c.coded_channels);
        const std::string path = dir.file("t.ogg");
        testutil::write_file(path, e.bytes);
        const std::string report = ogginfo_checked(path);
        EXPECT_NE(report.find("Channels: " + std::to_string(c.coded_channels) + "\n"), std::string::npos);
        EXPECT_NE(report.find("Rate: " + std::to_string(c.out_rate) + "\n"), std::string::npos);

        const Decoded d = decode_ogg(path);
        ASSERT_EQ(d.init_result, 0) << d.err;
        EXPECT_EQ(d.info.channels, c.coded_channels);
        EXPECT_EQ(d.info.sample_rate, c.out_rate);
        expect_full_blocks(d.call_sizes);
        ASSERT_EQ(d.pcm.length(), n);
        // Mono of a stereo input is the mean of both channels: 0.3 of full scale.
        const double level = c.in_channels == 2 && c.coded_channels == 1 ? 0.3 : 0.4;
        const double full = 32767.0 * 32767.0 / 4;
        EXPECT_NEAR(tone_power(d.pcm.ch[0], 1024, n - 1024, f, c.out_rate) / full, level * level, 0.02);
        if (c.coded_channels == 2) {
            EXPECT_NEAR(tone_power(d.pcm.ch[1], 1024, n - 1024, f, c.out_rate) / full, 0.2 * 0.2, 0.01);
        }
    }
}

// Files the program writes: Vorbis has no decoder delay, so the stream
// holds exactly the input's samples (at the output rate, with --resample:
// ceil(N * out / in)), aligned with the input. Every file used to start
// with 528 samples of silence and to end with up to two frames more, so
// that players showed a longer length and the audio came late. Checked with
// ogginfo's length, oggdec's samples and the program's own Ogg reader.
TEST(OggWrapper, ProgramOutputHoldsExactlyTheInput)
{
    struct Case {
        int channels, rate;
        size_t n;
        std::vector<std::string> args;
        int out_rate;
    };
    const Case cases[] = {
        {2, 44100, 44100 + 777, {}, 44100},
        {1, 8000, 8000 * 2 + 13, {}, 8000},
        {2, 48000, 1000, {}, 48000},                          // less than one frame
        {2, 44100, 3 * 1024, {}, 44100},                      // whole frames
        {2, 44100, 44100, {"-m", "m"}, 44100},                // the downmix
        {2, 44100, 30000 + 1, {"--resample", "32"}, 32000},   // ceil(30001 * 32000 / 44100) = 21770
        {1, 16000, 20000, {"--resample", "44.1"}, 44100},     // 55125
    };
    for (const Case &c : cases) {
        std::string joined;
        for (const std::string &a : c.args) joined += " " + a;
        SCOPED_TRACE(testing::Message() << c.channels << " ch " << c.rate << " Hz, " << c.n << " samples" << joined);
        testutil::TempDir dir;
        // Incommensurate tones: one best alignment.
        const double f = 997.0;
        const Tones tones = {{{f, 0.4}, {2311, 0.1}}, {{f, 0.4}, {2311, 0.1}}};
        const Pcm in = make_tones(c.rate, c.n, Tones(tones.begin(), tones.begin() + c.channels));
        write_wav(dir.file("in.wav"), in);
        std::vector<std::string> args = {"-S", "--ogg"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {dir.file("in.wav"), dir.file("out.ogg")});
        const auto run = testutil::run_quob_timed(args, 120);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string bytes = testutil::read_file(dir.file("out.ogg"));
        const size_t expected = c.rate == c.out_rate ? c.n : (c.n * c.out_rate + c.rate - 1) / c.rate;
        const int coded = c.channels == 2 && (c.args.empty() || c.args[0] != "-m") ? 2 : 1;

        const auto pages = parse_pages(bytes);
        ASSERT_FALSE(pages.empty());
        EXPECT_EQ(pages.back().granulepos, (int64_t)expected);
        const std::string report = ogginfo_checked(dir.file("out.ogg"));
        // ogginfo shows whole milliseconds, cut.
        char length[64];
        const long ms = (long)(expected * 1000 / (size_t)c.out_rate);
        std::snprintf(length, sizeof length, "Playback length: %ldm:%02ld.%03lds", ms / 60000, ms / 1000 % 60,
                      ms % 1000);
        EXPECT_NE(report.find(length), std::string::npos) << report;

        const Pcm ref = oggdec(dir.file("out.ogg"), dir.file("out.raw"), coded, c.out_rate);
        ASSERT_EQ(ref.length(), expected);
        const Decoded d = decode_ogg(dir.file("out.ogg"));
        ASSERT_EQ(d.init_result, 0) << d.err;
        ASSERT_EQ(d.pcm.length(), expected);
        // oggdec scales by 32768 and rounds, the reader by 32767 and cuts.
        for (int ch = 0; ch < coded; ch++) EXPECT_LE(max_abs_diff(ref.ch[ch], d.pcm.ch[ch]), 2) << "channel " << ch;

        // Aligned: at the input rate the decoded signal lines up with the
        // input at lag 0.
        if (c.rate == c.out_rate && c.n > 8192) {
            const size_t from = 2048, to = c.n - 2048;
            EXPECT_EQ(best_offset(in.ch[0], d.pcm.ch[0], 512, from, from + 4096), 0u);
            if (coded == c.channels) {
                EXPECT_GT(snr_db(in.ch[0], d.pcm.ch[0], 0, from, to), 20.0);
            }
        }
        if (c.n > 8192) {
            const double full = 32767.0 * 32767.0 / 4;
            EXPECT_NEAR(tone_power(d.pcm.ch[0], 1024, expected - 1024, f, c.out_rate) / full, 0.4 * 0.4, 0.02);
        }
    }
}

TEST(OggWrapper, CommentFields)
{
    const Pcm in = make_tones(44100, 20000, {{{1000, 0.2}}, {{1000, 0.2}}});
    testutil::TempDir dir;

    // No tag fields: the fixed comment alone.
    testutil::write_file(dir.file("plain.ogg"), encode_ogg(in, {}).bytes);
    EXPECT_EQ(comments_of(dir.file("plain.ogg")), std::vector<std::string>{FIXED_COMMENT});

    // Every field, in the fixed order whatever the order of the setters;
    // each cut to 255 characters; no track or genre.
    const std::string title(300, 't'), artist(300, 'a'), album = "Album", comment(254, 'c');
    EncodeRequest req;
    req.tags = [&](tag_fields *t) {
        id3tag_set_comment(t, comment.c_str());
        id3tag_set_track(t, "7");
        id3tag_set_genre(t, "Rock");
        id3tag_set_year(t, "1999");
        id3tag_set_album(t, album.c_str());
        id3tag_set_artist(t, artist.c_str());
        id3tag_set_title(t, title.c_str());
    };
    testutil::write_file(dir.file("tagged.ogg"), encode_ogg(in, req).bytes);
    const std::vector<std::string> expected = {
        FIXED_COMMENT,
        "TITLE=" + std::string(249, 't'),
        "ARTIST=" + std::string(248, 'a'),
        "ALBUM=Album",
        "DATE=1999",
        "DESCRIPTION=" + std::string(243, 'c'),
    };
    EXPECT_EQ(comments_of(dir.file("tagged.ogg")), expected);
    ogginfo_checked(dir.file("tagged.ogg"));

    // A field that fits stays whole; fields not set are left out.
    const std::string title249(249, 'x');
    req.tags = [&](tag_fields *t) {
        id3tag_set_title(t, title249.c_str());
        id3tag_set_year(t, "7");
    };
    testutil::write_file(dir.file("some.ogg"), encode_ogg(in, req).bytes);
    EXPECT_EQ(comments_of(dir.file("some.ogg")),
              (std::vector<std::string>{FIXED_COMMENT, "TITLE=" + title249, "DATE=7"}));
}

// Vorbis comments are UTF-8: UTF-8 texts go in as they are, other texts
// (ISO-8859-1 bytes) are converted, and a cut never splits a character;
// vorbiscomment reads them back raw and ogginfo finds nothing wrong.
TEST(OggWrapper, CommentTextsInUtf8)
{
    const Pcm in = make_tones(44100, 20000, {{{1000, 0.2}}, {{1000, 0.2}}});
    testutil::TempDir dir;
    const std::string title = "Title \xC3\x9Cn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";
    std::string long_album;  // 300 two-byte characters: 600 bytes
    for (int i = 0; i < 300; i++) long_album += "\xC3\xA9";
    EncodeRequest req;
    req.tags = [&](tag_fields *t) {
        id3tag_set_title(t, title.c_str());
        id3tag_set_artist(t, "Bj\xF6rk");
        id3tag_set_album(t, long_album.c_str());
    };
    const std::string path = dir.file("utf8.ogg");
    testutil::write_file(path, encode_ogg(in, req).bytes);
    auto r = testutil::run({"/usr/bin/vorbiscomment", "-l", "-R", path});
    EXPECT_EQ(r.status, 0) << r.err;
    // "ALBUM=" and 124 characters: 254 bytes, the 125th would pass 255.
    std::string album_field = "ALBUM=";
    for (int i = 0; i < 124; i++) album_field += "\xC3\xA9";
    EXPECT_EQ(r.out, std::string(FIXED_COMMENT) + "\nTITLE=" + title + "\nARTIST=Bj\xC3\xB6rk\n" + album_field + "\n");
    ogginfo_checked(path);
}

// The encoder set up as quob_init_params leaves it for Ogg Vorbis output,
// driven through the Ogg calls directly.
struct DirectOgg {
    encoder_flags gf{};
    int16_t l[1152], r[1152];
    size_t pos = 0;

    DirectOgg()
    {
        EXPECT_EQ(quob_init(&gf), 0);
        gf.num_channels = 2;
        gf.in_samplerate = 44100;
        gf.ogg_output = 1;
        gf.write_vbr_tag = 0;
        gf.bitrate_histogram = 0;
        gf.silent = 1;
        EXPECT_EQ(quob_init_params(&gf), 0);
    }
    ~DirectOgg()
    {
        unsigned char sink[65536];
        quob_encode_ogg_finish(&gf, sink, 0);  // -3 when already finished
        freegfc(gf.internal);
    }
    // The next 1024 samples of a fixed signal.
    int frame(unsigned char *out, int size)
    {
        for (int i = 0; i < OGG_FRAME; i++, pos++) {
            l[i] = (int16_t)(8000 * std::sin(0.05 * (double)pos));
            r[i] = (int16_t)(6000 * std::sin(0.11 * (double)pos));
        }
        return quob_encode_ogg_frame(&gf, l, r, OGG_FRAME, out, size);
    }
};

// A buffer with guard bytes behind the usable size.
struct Guarded {
    std::vector<unsigned char> mem;
    int size;
    explicit Guarded(int n) : mem((size_t)n + 64, 0xEE), size(n) {}
    unsigned char *data() { return mem.data(); }
    bool guard_intact() const
    {
        return std::all_of(mem.begin() + size, mem.end(), [](unsigned char c) { return c == 0xEE; });
    }
};

// Every page of a stream carries its serial number, 0..2^31 - 1; two
// streams begun at the same time by two encoders get different ones, and
// the process's own random sequence is left alone.
TEST(OggWrapper, SerialNumberPerStream)
{
    const Pcm in = make_tones(44100, 5000, {{{1000, 0.2}}, {{1000, 0.2}}});
    const auto pages = parse_pages(encode_ogg(in, {}).bytes);
    ASSERT_GE(pages.size(), 3u);
    for (const auto &p : pages) {
        EXPECT_EQ(p.serial, pages[0].serial);
        EXPECT_LT(p.serial, 0x80000000u);
    }

    std::srand(4711);
    const int untouched = std::rand();
    std::srand(4711);
    static unsigned char out_a[65536], out_b[65536];
    uint32_t serial_a = 0, serial_b = 0;
    {
        DirectOgg a, b;
        const int na = a.frame(out_a, 0), nb = b.frame(out_b, 0);
        ASSERT_GT(na, 0);
        ASSERT_GT(nb, 0);
        serial_a = parse_pages(std::string((const char *)out_a, (size_t)na))[0].serial;
        serial_b = parse_pages(std::string((const char *)out_b, (size_t)nb))[0].serial;
    }
    EXPECT_NE(serial_a, serial_b);
    EXPECT_EQ(std::rand(), untouched);
}

TEST(OggWrapper, FrameOutputSize)
{
    // Unlimited: the header pages leave with the first frame.
    int header_bytes;
    {
        DirectOgg enc;
        static unsigned char out[65536];
        header_bytes = enc.frame(out, 0);
        ASSERT_GT(header_bytes, 0);
        const auto pages = parse_pages(std::string((const char *)out, (size_t)header_bytes));
        ASSERT_GE(pages.size(), 2u);
        for (const auto &p : pages) EXPECT_EQ(p.granulepos, 0);
        EXPECT_EQ(enc.gf.frame_num, 1);
        EXPECT_EQ(enc.frame(out, -1), 0);  // a negative size is not tested either
        EXPECT_EQ(enc.gf.frame_num, 2);
    }
    // Exactly the room needed, and one byte less.
    {
        DirectOgg enc;
        Guarded out(header_bytes);
        EXPECT_EQ(enc.frame(out.data(), out.size), header_bytes);
        EXPECT_TRUE(out.guard_intact());
    }
    {
        DirectOgg enc;
        Guarded out(header_bytes - 1);
        EXPECT_EQ(enc.frame(out.data(), out.size), -6);
        EXPECT_TRUE(out.guard_intact());
        EXPECT_EQ(enc.gf.frame_num, 0);
    }
    // Through the encode call: the first frame is due on the second call.
    {
        encoder_flags gf{};
        ASSERT_EQ(quob_init(&gf), 0);
        gf.num_channels = 2;
        gf.in_samplerate = 44100;
        gf.ogg_output = 1;
        gf.write_vbr_tag = 0;
        gf.bitrate_histogram = 0;
        gf.silent = 1;
        ASSERT_EQ(quob_init_params(&gf), 0);
        static int16_t l[1152], r[1152];
        Guarded out(100);
        EXPECT_EQ(quob_encode_buffer(&gf, l, r, 1024, out.data(), out.size), 0);
        EXPECT_EQ(quob_encode_buffer(&gf, l, r, 1024, out.data(), out.size), -6);
        EXPECT_TRUE(out.guard_intact());
        // The record stands between two frames: a later call fails the
        // same way, and the finish says so too and releases everything.
        static unsigned char big[65536];
        EXPECT_EQ(quob_encode_buffer(&gf, l, r, 1024, big, sizeof big), -6);
        EXPECT_EQ(quob_encode_finish(&gf, big, 0), -6);
        EXPECT_EQ(gf.internal, nullptr);
    }
}

TEST(OggWrapper, FinishOutputSize)
{
    // The stream of 40 frames, finished without a size: all last pages back
    // to back, the last one marked end of stream.
    std::string last;
    {
        DirectOgg enc;
        static unsigned char out[65536];
        for (int i = 0; i < 40; i++) ASSERT_GE(enc.frame(out, sizeof out), 0);
        const int k = quob_encode_ogg_finish(&enc.gf, out, 0);
        ASSERT_GT(k, 0);
        last.assign((const char *)out, (size_t)k);
        const auto pages = parse_pages(last);
        ASSERT_GE(pages.size(), 1u);
        EXPECT_EQ(pages.back().header_type & 4, 4);
        EXPECT_EQ(pages.back().granulepos, 40 * OGG_FRAME);
        // Finished and released: further calls are refused.
        EXPECT_EQ(quob_encode_ogg_finish(&enc.gf, out, 0), -3);
        EXPECT_EQ(enc.frame(out, 0), -3);
    }
    const int total = (int)last.size();
    for (int size : {total, total - 1}) {
        DirectOgg enc;
        static unsigned char out[65536];
        for (int i = 0; i < 40; i++) ASSERT_GE(enc.frame(out, sizeof out), 0);
        Guarded g(size);
        const int k = quob_encode_ogg_finish(&enc.gf, g.data(), g.size);
        EXPECT_TRUE(g.guard_intact());
        if (size == total) {
            EXPECT_EQ(k, total);
            EXPECT_EQ(parse_pages(std::string((const char *)g.data(), (size_t)k)).size(), parse_pages(last).size());
        } else {
            EXPECT_EQ(k, -5);
        }
    }
}

TEST(OggWrapper, SampleConversion)
{
    const std::pair<float, int> cases[] = {
        {0.0f, 0},       {1.5f, 32767},     {-1.5f, -32768},    {0.5f, 16383},     {-0.5f, -16383},
        {1.0f, 32767},   {-1.0f, -32767},   {-1.00004f, -32768}, {1e30f, 32767},   {-1e30f, -32768},
        {0.00003f, 0},   {-0.00003f, 0},    {0.0000306f, 1},    {-0.0000306f, -1}, {NAN, 0},
    };
    for (auto [in, out] : cases) EXPECT_EQ(ogg_sample_to_pcm16(in), out) << in;
}

// oggenc output of a generated WAV file.
std::string make_oggenc_file(const testutil::TempDir &dir, const Pcm &in, const std::string &quality)
{
    write_wav(dir.file("in.wav"), in);
    auto r = testutil::run({"/usr/bin/oggenc", "-Q", "-q", quality, "-o", dir.file("in.ogg"), dir.file("in.wav")});
    EXPECT_EQ(r.status, 0) << r.err;
    return dir.file("in.ogg");
}

TEST(OggWrapper, DecodesLikeOggdec)
{
    struct Case {
        int rate;
        Tones tones;
        const char *quality;
    };
    const Case cases[] = {
        {44100, {{{440, 0.35}, {5000, 0.05}}, {{1250, 0.3}}}, "3"},
        {22050, {{{700, 0.4}}}, "0"},
        {8000, {{{300, 0.3}}, {{900, 0.3}}}, "-1"},
        {48000, {{{500, 0.2}}, {{700, 0.2}}, {{900, 0.2}}}, "5"},  // three channels: the first two come out
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.tones.size() << " channels");
        testutil::TempDir dir;
        const size_t n = (size_t)c.rate * 3 + 77;
        const Pcm in = make_tones(c.rate, n, c.tones);
        const std::string path = make_oggenc_file(dir, in, c.quality);
        const Decoded d = decode_ogg(path);
        ASSERT_EQ(d.init_result, 0) << d.err;
        EXPECT_EQ(d.err, "");
        EXPECT_EQ(d.info.channels, in.channels);
        EXPECT_EQ(d.info.sample_rate, c.rate);
        EXPECT_EQ(d.info.bitrate, 0);
        EXPECT_EQ(d.info.total_samples, -1);
        expect_full_blocks(d.call_sizes);
        EXPECT_EQ(d.pcm.length(), n);
        const Pcm ref = oggdec(path, dir.file("ref.raw"), in.channels, c.rate);
        ASSERT_EQ(ref.length(), n);
        for (size_t ch = 0; ch < d.pcm.ch.size(); ch++)
            EXPECT_LE(max_abs_diff(ref.ch[ch], d.pcm.ch[ch]), 1) << "channel " << ch;
    }
}

// Builds one Ogg page with a valid checksum.
std::string ogg_page_bytes(int version, int header_type, uint32_t serial, uint32_t sequence,
                           const std::vector<int> &lacing, const std::string &body)
{
    std::string h = "OggS";
    h += (char)version;
    h += (char)header_type;
    put_le(h, 0, 4);
    put_le(h, 0, 4);
    put_le(h, serial, 4);
    put_le(h, sequence, 4);
    put_le(h, 0, 4);
    h += (char)lacing.size();
    for (int v : lacing) h += (char)v;
    std::vector<unsigned char> hb(h.begin(), h.end()), bb(body.begin(), body.end());
    ogg_page pg;
    pg.header = hb.data();
    pg.header_len = (long)hb.size();
    pg.body = bb.data();
    pg.body_len = (long)bb.size();
    ogg_page_checksum_set(&pg);
    return std::string(hb.begin(), hb.end()) + body;
}

// The pages of a file, each as its bytes.
std::vector<std::string> split_pages(const std::string &file)
{
    std::vector<std::string> out;
    for (const auto &p : parse_pages(file)) out.push_back(file.substr(p.offset, p.length));
    return out;
}

TEST(OggWrapper, RefusedInput)
{
    testutil::TempDir dir;
    const Pcm in = make_tones(44100, 30000, {{{440, 0.3}}, {{660, 0.3}}});
    const std::string good = testutil::read_file(make_oggenc_file(dir, in, "2"));
    const auto pages = split_pages(good);
    ASSERT_GE(pages.size(), 3u);

    // An identification page followed by a page whose packet is no header.
    const std::string bad_second =
        pages[0] + ogg_page_bytes(0, 0, le32(pages[0], 14), 1, {100}, std::string(100, '\x03'));
    const struct {
        const char *name;
        std::string bytes;
        const char *message;
    } cases[] = {
        {"empty", "", "Error initializing Ogg bitstream data.\n"},
        {"text", std::string(5000, 'x'), "Error initializing Ogg bitstream data.\n"},
        {"page larger than the first read", ogg_page_bytes(0, 2, 1, 0, std::vector<int>(255, 255), std::string(255 * 255, 'z')),
         "Error initializing Ogg bitstream data.\n"},
        {"page of a later stream version", ogg_page_bytes(1, 2, 1, 0, {30}, good.substr(28, 30)),
         "Error reading first page of Ogg bitstream data.\n"},
        {"first packet not complete", ogg_page_bytes(0, 2, 1, 0, {255}, std::string(255, 'q')),
         "Error reading initial header packet.\n"},
        {"another codec", ogg_page_bytes(0, 2, 1, 0, {19}, std::string("OpusHead\x01\x02\x38\x01\x80\xbb\0\0\0\0\0", 19)),
         "This Ogg bitstream does not contain Vorbis audio data.\n"},
        {"second header refused", bad_second, "Corrupt secondary header.  Exiting.\n"},
        {"headers cut short", good.substr(0, pages[0].size() + 200), "End of file before finding all Vorbis headers!\n"},
        {"identification page only", pages[0], "End of file before finding all Vorbis headers!\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("bad.ogg");
        testutil::write_file(path, c.bytes);
        const Decoded d = decode_ogg(path);
        EXPECT_EQ(d.init_result, -1);
        EXPECT_EQ(d.err, c.message);
    }
}

TEST(OggWrapper, DamagedFilesEndCleanly)
{
    testutil::TempDir dir;
    const size_t n = 44100 * 4;
    const Pcm in = make_tones(44100, n, {{{440, 0.3}, {3100, 0.1}}, {{660, 0.3}}});
    const std::string path = make_oggenc_file(dir, in, "1");
    const std::string good = testutil::read_file(path);
    const Decoded full = decode_ogg(path);
    ASSERT_EQ(full.init_result, 0);
    ASSERT_EQ(full.pcm.length(), n);
    const auto pages = parse_pages(good);
    ASSERT_GE(pages.size(), 6u);
    const std::string damaged = dir.file("damaged.ogg");

    // Cut anywhere behind the headers: exactly the samples of the pages
    // before the cut, as in the whole file (a page's position counts the
    // samples its last packet completes), then the end.
    std::vector<size_t> cuts = {pages[3].offset, pages[3].offset + 1, pages.back().offset + 10};
    for (double part : {0.3, 0.55, 0.8, 0.999}) cuts.push_back((size_t)(good.size() * part));
    for (size_t cut : cuts) {
        SCOPED_TRACE(cut);
        int64_t expected = 0;
        for (const auto &p : pages)
            if (p.offset + p.length <= cut) expected = p.granulepos;
        testutil::write_file(damaged, good.substr(0, cut));
        const Decoded d = decode_ogg(damaged);
        ASSERT_EQ(d.init_result, 0);
        EXPECT_EQ(d.err, "");
        ASSERT_EQ((int64_t)d.pcm.length(), expected);
        for (int c = 0; c < 2; c++)
            EXPECT_TRUE(std::equal(d.pcm.ch[c].begin(), d.pcm.ch[c].end(), full.pcm.ch[c].begin()));
    }

    // A page damaged in the middle: the sync loss is reported, decoding
    // goes on behind it to the end of the stream.
    {
        std::string bad = good;
        const PageInfo &p = pages[pages.size() / 2];
        for (size_t i = p.offset + 40; i < p.offset + 60; i++) bad[i] = (char)(bad[i] ^ 0x55);
        testutil::write_file(damaged, bad);
        const Decoded d = decode_ogg(damaged);
        ASSERT_EQ(d.init_result, 0);
        EXPECT_NE(d.err.find("Corrupt or missing data in bitstream; continuing...\n"), std::string::npos);
        EXPECT_GT(d.pcm.length(), n / 2);
        EXPECT_LT(d.pcm.length(), n);
        // The samples behind the lost page are those of the whole file
        // (the end is trimmed the same way): compare the last 10000.
        EXPECT_TRUE(std::equal(d.pcm.ch[0].end() - 10000, d.pcm.ch[0].end(), full.pcm.ch[0].end() - 10000));
    }

    // Random damage: bytes changed (with page checksums mended, so that the
    // Vorbis decoder itself sees the damage), pieces cut out or repeated.
    std::mt19937 rng(12345);
    for (int round = 0; round < 60; round++) {
        SCOPED_TRACE(round);
        std::string bad = good;
        const int kind = round % 3;
        if (kind == 0) {
            auto parts = split_pages(good);
            const size_t which = 1 + rng() % (parts.size() - 1);
            std::string &pg = parts[which];
            const size_t header = 27 + (uint8_t)pg[26];
            for (int i = 0; i < 1 + (int)(rng() % 30); i++) {
                const size_t at = header + rng() % (pg.size() - header);
                pg[at] = (char)rng();
            }
            std::vector<unsigned char> hb(pg.begin(), pg.begin() + (long)header), bb(pg.begin() + (long)header, pg.end());
            hb[22] = hb[23] = hb[24] = hb[25] = 0;
            ogg_page og{hb.data(), (long)hb.size(), bb.data(), (long)bb.size()};
            ogg_page_checksum_set(&og);
            pg = std::string(hb.begin(), hb.end()) + std::string(bb.begin(), bb.end());
            bad.clear();
            for (const auto &s : parts) bad += s;
        } else if (kind == 1) {
            const size_t at = rng() % bad.size(), len = 1 + rng() % 3000;
            bad.erase(at, len);
        } else {
            const size_t at = rng() % bad.size(), len = 1 + rng() % 3000;
            bad.insert(at, bad.substr(at, len));
        }
        testutil::write_file(damaged, bad);
        const Decoded d = decode_ogg(damaged);
        if (d.init_result == 0) {
            EXPECT_LT(d.call_sizes.size(), 1000u);  // ended, and in bounds
            EXPECT_LE(d.pcm.length(), 2 * n);
        } else {
            EXPECT_EQ(d.init_result, -1);
            EXPECT_FALSE(d.err.empty());
        }
    }
}


// ---- chained files: several streams one after another

// oggenc output of `in` under the given name.
std::string oggenc_file(const testutil::TempDir &dir, const std::string &name, const Pcm &in, const char *quality)
{
    write_wav(dir.file(name + ".wav"), in);
    auto r = testutil::run({"/usr/bin/oggenc", "-Q", "-q", quality, "-o", dir.file(name + ".ogg"),
                            dir.file(name + ".wav")});
    EXPECT_EQ(r.status, 0) << r.err;
    return testutil::read_file(dir.file(name + ".ogg"));
}

// One page with `change` applied to its body and its checksum mended, so
// that the damage reaches the Vorbis decoder.
std::string altered_page(const std::string &page, const std::function<void(std::string *)> &change)
{
    const size_t header = 27 + (uint8_t)page[26];
    std::string head = page.substr(0, header), body = page.substr(header);
    change(&body);
    head[22] = head[23] = head[24] = head[25] = 0;
    std::vector<unsigned char> hb(head.begin(), head.end()), bb(body.begin(), body.end());
    ogg_page og{hb.data(), (long)hb.size(), bb.data(), (long)bb.size()};
    ogg_page_checksum_set(&og);
    return std::string(hb.begin(), hb.end()) + std::string(bb.begin(), bb.end());
}

std::string joined(const std::vector<std::string> &pages, size_t from, size_t to)
{
    std::string s;
    for (size_t i = from; i < to && i < pages.size(); i++) s += pages[i];
    return s;
}

// The streams a chain is made of, each decoded alone.
struct ChainParts {
    std::string a, b;           // stereo 44.1 kHz, different tones; a made by this program
    std::string mono, half;     // mono 44.1 kHz, stereo 22.05 kHz
    std::string empty;          // stereo 44.1 kHz without samples
    Decoded da, db;
};

ChainParts chain_parts(const testutil::TempDir &dir)
{
    ChainParts p;
    // a: exactly 100 blocks of the reader, so that its last call hands out
    // a full block and the next stream starts in the call after it.
    p.a = encode_ogg(make_tones(44100, 100 * OGG_FRAME, {{{997, 0.3}}, {{433, 0.25}}}), {}).bytes;
    p.b = oggenc_file(dir, "b", make_tones(44100, 2 * 44100 + 321, {{{1500, 0.3}}, {{2500, 0.2}}}), "2");
    p.mono = oggenc_file(dir, "mono", make_tones(44100, 30000, {{{700, 0.3}}}), "2");
    p.half = oggenc_file(dir, "half", make_tones(22050, 30000, {{{700, 0.3}}, {{800, 0.3}}}), "2");
    p.empty = oggenc_file(dir, "empty", make_tones(44100, 0, {{}, {}}), "2");
    testutil::write_file(dir.file("a.ogg"), p.a);
    testutil::write_file(dir.file("b.ogg"), p.b);
    p.da = decode_ogg(dir.file("a.ogg"));
    p.db = decode_ogg(dir.file("b.ogg"));
    EXPECT_EQ(p.da.pcm.length(), 100u * OGG_FRAME);
    EXPECT_EQ(p.db.pcm.length(), 2u * 44100 + 321);
    return p;
}

// A chained file decodes to what its streams decode to alone, one after
// another, seam included; streams of another channel count or rate, and of
// another codec, are passed over; bytes that make no page between the
// streams are passed over; a stream whose headers are broken or cut ends
// the input behind the streams before it, with the opening's message.
TEST(OggWrapper, ChainedStreamsAreReadToTheEnd)
{
    testutil::TempDir dir;
    const ChainParts p = chain_parts(dir);
    ASSERT_EQ(p.da.init_result, 0);
    ASSERT_EQ(p.db.init_result, 0);
    const auto b_pages = split_pages(p.b);
    ASSERT_GE(b_pages.size(), 4u);

    std::mt19937 rng(99);
    std::string garbage(7000, '\0');
    for (char &c : garbage) c = (char)(rng() & 0xFF);
    const std::string opus_page =
        ogg_page_bytes(0, 2, 77, 0, {19}, std::string("OpusHead\x01\x02\x38\x01\x80\xbb\0\0\0\0\0", 19));
    // b with a comment header of an unknown packet type, and b with an
    // identification header of 0 channels.
    const std::string b_bad_comment =
        b_pages[0] + altered_page(b_pages[1], [](std::string *s) { (*s)[0] = 7; }) + joined(b_pages, 2, 99999);
    const std::string b_bad_ident =
        altered_page(b_pages[0], [](std::string *s) { (*s)[11] = 0; }) + joined(b_pages, 1, 99999);

    // The streams each case decodes to, one letter per stream.
    const struct {
        const char *name;
        std::string bytes;
        const char *streams;
        const char *message;
    } cases[] = {
        {"two streams", p.a + p.b, "ab", ""},
        {"the same stream twice", p.a + p.a, "aa", ""},
        {"a stream without samples between", p.a + p.empty + p.b, "ab", ""},
        {"a mono stream between", p.a + p.mono + p.b, "ab", ""},
        {"a stream of half the rate between", p.a + p.half + p.b, "ab", ""},
        {"five streams, two of other formats", p.a + p.half + p.b + p.mono + p.a, "aba", ""},
        {"another codec's stream between", p.a + opus_page + p.b, "ab", ""},
        {"bytes that make no page between", p.a + garbage + p.b, "ab", ""},
        {"bytes that make no page behind", p.a + garbage, "a", ""},
        {"cut in the second stream's headers", p.a + p.b.substr(0, b_pages[0].size() + 300), "a",
         "End of file before finding all Vorbis headers!\n"},
        {"cut behind the second stream's first page", p.a + b_pages[0], "a",
         "End of file before finding all Vorbis headers!\n"},
        {"second stream's comment header broken", p.a + b_bad_comment + p.b, "a",
         "Corrupt secondary header.  Exiting.\n"},
        {"second stream's identification header broken", p.a + b_bad_ident + p.b, "a",
         "This Ogg bitstream does not contain Vorbis audio data.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("chain.ogg");
        testutil::write_file(path, c.bytes);
        const Decoded d = decode_ogg(path);
        ASSERT_EQ(d.init_result, 0) << d.err;
        EXPECT_EQ(d.err, c.message);
        // The first stream's format throughout.
        EXPECT_EQ(d.info.channels, 2);
        EXPECT_EQ(d.info.sample_rate, 44100);
        EXPECT_EQ(d.info.bitrate, 0);

        std::vector<const Decoded *> parts;
        for (const char *s = c.streams; *s != 0; s++) parts.push_back(*s == 'a' ? &p.da : &p.db);
        // Each stream hands out its samples in the same calls as alone.
        std::vector<int> sizes;
        for (const Decoded *part : parts) sizes.insert(sizes.end(), part->call_sizes.begin(), part->call_sizes.end());
        EXPECT_EQ(d.call_sizes, sizes);
        for (int ch = 0; ch < 2; ch++) {
            std::vector<int16_t> expected;
            for (const Decoded *part : parts)
                expected.insert(expected.end(), part->pcm.ch[ch].begin(), part->pcm.ch[ch].end());
            ASSERT_EQ(d.pcm.ch[ch].size(), expected.size()) << "channel " << ch;
            EXPECT_TRUE(d.pcm.ch[ch] == expected) << "channel " << ch;
        }
    }
}

// The program reads a chained file to its end: decoded to WAV it holds
// both streams (as oggdec finds them), and its MP3 is as long as both,
// the second stream's tone in its last part.
TEST(OggWrapper, ProgramEncodesAndDecodesAChainedFile)
{
    testutil::TempDir dir;
    const ChainParts p = chain_parts(dir);
    const size_t na = p.da.pcm.length(), nb = p.db.pcm.length();
    const std::string chain = dir.file("chain.ogg");
    testutil::write_file(chain, p.a + p.mono + p.b);

    // Decode mode, raw output: a's samples, then b's, from the first on.
    auto r = testutil::run_quob_timed({"-S", "-t", "--decode", chain, dir.file("chain.raw")}, 120);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("changed"), std::string::npos) << r.err;
    const Pcm raw = read_raw(dir.file("chain.raw"), 2, 44100);
    ASSERT_EQ(raw.length(), na + nb);
    for (int ch = 0; ch < 2; ch++) {
        EXPECT_TRUE(std::equal(p.da.pcm.ch[ch].begin(), p.da.pcm.ch[ch].end(), raw.ch[ch].begin()));
        EXPECT_TRUE(std::equal(p.db.pcm.ch[ch].begin(), p.db.pcm.ch[ch].end(), raw.ch[ch].begin() + (long)na));
    }
    // oggdec finds the same samples in the chain of a and b.
    testutil::write_file(dir.file("ab.ogg"), p.a + p.b);
    const Pcm ref = oggdec(dir.file("ab.ogg"), dir.file("ref.raw"), 2, 44100);
    ASSERT_EQ(ref.length(), na + nb);
    for (int ch = 0; ch < 2; ch++) EXPECT_LE(max_abs_diff(ref.ch[ch], raw.ch[ch]), 1) << "channel " << ch;

    // The MP3: well-formed frames as long as both streams; libmad and the
    // program's own decoder agree on its length.
    const std::string mp3 = dir.file("chain.mp3");
    r = testutil::run_quob_timed({"-S", chain, mp3}, 120);
    ASSERT_EQ(r.status, 0) << r.err;
    const mp3walk::Result walk = mp3walk::walk_file(mp3);
    EXPECT_TRUE(walk.ok()) << walk.issues_text();
    const size_t total = na + nb;
    EXPECT_GE(walk.audio_frames * 1152, total + 1105);
    EXPECT_LE(walk.audio_frames * 1152, total + 1105 + 2 * 1152);
    const maddec::Result mad = maddec::decode_file(mp3);
    EXPECT_EQ(mad.samples_per_channel, walk.audio_frames * 1152);
    EXPECT_EQ(mad.channels, 2);
    r = testutil::run_quob_timed({"-S", "-t", "--decode", mp3, dir.file("mp3.raw")}, 120);
    ASSERT_EQ(r.status, 0) << r.err;
    const Pcm ours = read_raw(dir.file("mp3.raw"), 2, 44100);
    EXPECT_EQ(ours.length(), walk.audio_frames * 1152 - 1105);
    // b's tones in the last second, a's before the seam, each channel.
    const double full = 32767.0 * 32767.0 / 4;
    const std::vector<int16_t> left = mad.channel(0), right = mad.channel(1);
    const size_t b_from = 1105 + na + 44100, b_to = 1105 + total - 4096;
    EXPECT_NEAR(tone_power(left, b_from, b_to, 1500, 44100) / full, 0.3 * 0.3, 0.02);
    EXPECT_NEAR(tone_power(right, b_from, b_to, 2500, 44100) / full, 0.2 * 0.2, 0.02);
    EXPECT_LT(tone_power(left, b_from, b_to, 997, 44100) / full, 1e-4);
    EXPECT_NEAR(tone_power(left, 1105 + 4096, 1105 + na - 4096, 997, 44100) / full, 0.3 * 0.3, 0.02);
    EXPECT_NEAR(tone_power(ours.ch[1], 4096, na - 4096, 433, 44100) / full, 0.25 * 0.25, 0.02);
    EXPECT_NEAR(tone_power(ours.ch[0], na + 44100, total - 4096, 1500, 44100) / full, 0.3 * 0.3, 0.02);
}

}  // namespace

#endif
