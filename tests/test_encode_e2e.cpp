// Whole encodes through build/quob, decoded by libmad and walked frame by
// frame: a matrix over output rates, channels, rate-control modes and
// stream options; hostile signals in every rate-control mode; the bitrate
// choice of VBR and ABR seen from the stream; the Xing frame read by the
// walker and by mutagen; ID3 tags around real audio; the same bytes on
// every run.
//
// Each matrix row also has a floor for the gain-free SNR of the decoded
// signal: the value measured on the working encoder, kept in
// tests/golden/e2e_snr.txt, less kSnrMargin (less half the value where
// that is smaller, so that every floor stays above the 0 dB of a silent
// output). A wrong table, sign or delay falls far below it. New rows need a measured value: run
//   QUOB_REGENERATE_GOLDEN=1 build/tests/quob_tests --gtest_filter='EncodeMatrix*'
// which records the measured value of every row it runs. Like the golden
// hashes, the file changes only in a commit that says why.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "encode_check.h"
#include "mad_decode.h"
#include "mp3walk.h"
#include "quob.h"
#include "signals.h"
#include "testutil.h"

namespace {

using e2e::Encoded;
using e2e::Expect;
using e2e::Sig;
using signals::Samples;

constexpr double kSnrMargin = 3.0;  // dB below the measured value
const std::string kSnrFile = std::string(QUOB_TEST_DATA) + "/../golden/e2e_snr.txt";

bool regenerating()
{
    const char *v = std::getenv("QUOB_REGENERATE_GOLDEN");
    return v && *v && std::string(v) != "0";
}

// "name value" lines; '#' starts a comment.
std::map<std::string, double> read_floors()
{
    std::map<std::string, double> m;
    std::ifstream f(kSnrFile);
    std::string line;
    while (std::getline(f, line)) {
        auto hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream in(line);
        std::string name;
        double v;
        if (in >> name >> v) m[name] = v;
    }
    return m;
}

const std::map<std::string, double> &floors()
{
    static const std::map<std::string, double> m = read_floors();
    return m;
}

// Records the measured value of one row; several test processes may do so
// at once, so the file is rewritten under a lock.
void record_measurement(const std::string &name, double snr)
{
    int fd = ::open(kSnrFile.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::flock(fd, LOCK_EX);
    std::string text = testutil::read_file(kSnrFile);
    std::istringstream in(text);
    std::vector<std::string> header;
    std::map<std::string, std::string> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            if (rows.empty()) header.push_back(line);
            continue;
        }
        std::istringstream w(line);
        std::string n;
        w >> n;
        rows[n] = line;
    }
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s %.1f", name.c_str(), std::floor(snr * 10) / 10);
    rows[name] = buf;
    std::ostringstream out;
    for (const auto &h : header) out << h << "\n";
    for (const auto &r : rows) out << r.second << "\n";
    testutil::write_file(kSnrFile, out.str());
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

std::string khz(int rate)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%g", rate / 1000.0);
    return buf;
}

// ---------------------------------------------------------------- the matrix

struct Row {
    std::string name;
    int in_rate = 44100;
    int in_channels = 2;
    Sig sig = Sig::music;
    double seconds = 1.5;
    std::vector<std::string> args;
    e2e::Input input = e2e::Input::wav;
    bool resampled = false;       // output rate differs from the input's
    Expect expect;
};

std::ostream &operator<<(std::ostream &os, const Row &r) { return os << r.name; }

struct Bitrates {
    int low, mid, high, abr, free;
};

Bitrates bitrates_for(int rate)
{
    if (rate >= 32000) return {32, 128, 320, 128, 100};
    return {8, 64, 160, 48, 50};
}

std::vector<Row> matrix_rows()
{
    std::vector<Row> rows;
    const int rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    for (int rate : rates)
        for (int ch : {1, 2}) {
            const Bitrates b = bitrates_for(rate);
            const std::string base = "r" + std::to_string(rate) + (ch == 1 ? "_mono" : "_stereo");
            auto row = [&](const std::string &mode, Sig sig, std::vector<std::string> args) {
                Row r;
                r.name = base + "_" + mode + "_" + e2e::sig_name(sig);
                r.in_rate = rate;
                r.in_channels = ch;
                r.sig = sig;
                // The output rate stays the input's (the automatic choice
                // would go lower at low bitrates; see the Resample rows).
                r.args = {"--resample", khz(rate)};
                if (ch == 1) r.args.insert(r.args.end(), {"-m", "m"});
                r.args.insert(r.args.end(), args.begin(), args.end());
                r.expect.out_rate = rate;
                r.expect.channels = ch;
                return r;
            };
            auto cbr = [&](const std::string &mode, Sig sig, int kbps, std::vector<std::string> extra = {}) {
                extra.insert(extra.begin(), {"-b", std::to_string(kbps)});
                Row r = row(mode, sig, extra);
                r.expect.cbr_kbps = kbps;
                return r;
            };
            rows.push_back(cbr("cbr_low", Sig::music, b.low));
            rows.push_back(cbr("cbr_mid", Sig::music, b.mid));
            rows.push_back(cbr("cbr_high", Sig::music, b.high));
            {
                Row r = row("abr", Sig::music, {"--abr", std::to_string(b.abr)});
                r.expect.xing = true;
                rows.push_back(r);
            }
            for (int q : {0, 4, 9}) {
                Row r = row("vbr" + std::to_string(q), Sig::music, {"-V", std::to_string(q)});
                r.expect.xing = true;
                rows.push_back(r);
                Row n = row("vbrnew" + std::to_string(q), Sig::music, {"--vbr-new", "-V", std::to_string(q)});
                n.expect.xing = true;
                rows.push_back(n);
            }
            {
                Row r = row("free", Sig::music, {"--freeformat", "-b", std::to_string(b.free)});
                r.expect.free_format = true;
                r.expect.free_kbps = b.free;
                rows.push_back(r);
            }
            {
                Row r = cbr("crc", Sig::music, b.mid, {"-p"});
                r.expect.crc = true;
                rows.push_back(r);
            }
            {
                Row r = cbr("nores", Sig::music, b.mid, {"--nores"});
                r.expect.nores = true;
                rows.push_back(r);
            }
            {
                Row r = cbr("iso", Sig::music, b.high, {"--strictly-enforce-ISO"});
                r.expect.strict_iso = true;
                rows.push_back(r);
            }
            for (Sig s : {Sig::tone, Sig::noise, Sig::clicks, Sig::silence}) rows.push_back(cbr("cbr_mid", s, b.mid));
            for (Sig s : {Sig::tone, Sig::noise, Sig::silence}) {
                Row r = row("vbr4", s, {"-V", "4"});
                r.expect.xing = true;
                rows.push_back(r);
                Row n = row("vbrnew4", s, {"--vbr-new", "-V", "4"});
                n.expect.xing = true;
                rows.push_back(n);
            }
        }

    // CRC with VBR: the Xing frame keeps the protection bit.
    {
        Row r;
        r.name = "r44100_stereo_vbr4_crc_music";
        r.args = {"-V", "4", "-p"};
        r.expect = {44100, 2};
        r.expect.xing = r.expect.crc = true;
        rows.push_back(r);
    }
    // Other output rates through the resampler, and the automatic choice.
    struct Resample {
        const char *name;
        int in_rate, channels;
        std::vector<std::string> args;
        int out_rate, cbr;
        e2e::Input input;
    };
    // Headerless input without -x: big-endian for the built-in reader, host
    // order in the sound-file build; -x takes the other order.
#ifdef QUOB_HAVE_SNDFILE
    const e2e::Input raw_plain =
        DetermineByteOrder() == 1 ? e2e::Input::raw_big_endian : e2e::Input::raw_little_endian;
#else
    const e2e::Input raw_plain = e2e::Input::raw_big_endian;
#endif
    const e2e::Input raw_swapped =
        raw_plain == e2e::Input::raw_big_endian ? e2e::Input::raw_little_endian : e2e::Input::raw_big_endian;
    const Resample resample[] = {
        {"resample_44100_to_8000_mono", 44100, 1, {"--resample", "8", "-m", "m", "-b", "32"}, 8000, 32, e2e::Input::wav},
        {"resample_44100_to_16000", 44100, 2, {"--resample", "16", "-b", "64"}, 16000, 64, e2e::Input::wav},
        {"resample_44100_to_24000", 44100, 2, {"--resample", "24", "-b", "96"}, 24000, 96, e2e::Input::wav},
        {"resample_48000_to_32000", 48000, 2, {"--resample", "32", "-b", "128"}, 32000, 128, e2e::Input::wav},
        {"resample_16000_to_48000", 16000, 2, {"--resample", "48", "-b", "192"}, 48000, 192, e2e::Input::wav},
        {"resample_22050_to_44100_mono", 22050, 1, {"--resample", "44.1", "-m", "m", "-b", "96"}, 44100, 96, e2e::Input::wav},
        {"auto_44100_stereo_32k", 44100, 2, {"-b", "32"}, 11025, 32, e2e::Input::wav},
        {"auto_44100_mono_32k", 44100, 1, {"-m", "m", "-b", "32"}, 22050, 32, e2e::Input::wav},
        {"raw_22050", 22050, 2, {"-r", "-s", "22.05", "-b", "64"}, 22050, 64, raw_plain},
        {"raw_swapped_12000_to_8000_mono", 12000, 1, {"-r", "-x", "-s", "12", "-m", "m", "--resample", "8", "-b", "16"},
         8000, 16, raw_swapped},
    };
    for (const Resample &s : resample) {
        Row r;
        r.name = s.name;
        r.in_rate = s.in_rate;
        r.in_channels = s.channels;
        r.sig = Sig::tone;
        r.args = s.args;
        r.input = s.input;
        r.resampled = s.out_rate != s.in_rate;
        r.expect.out_rate = s.out_rate;
        r.expect.channels = s.channels;
        r.expect.cbr_kbps = s.cbr;
        rows.push_back(r);
    }
    return rows;
}

class EncodeMatrix : public testing::TestWithParam<Row> {};

// The program's own decoder on the same stream (quob --decode), in builds
// that have it: it skips the 1105 samples of delay, so its output lines up
// with the input; it returns every audio frame that libmad decodes, holds
// the input's samples within a frame, and matches the input as closely as
// libmad's decoding does (the row's SNR floor). A build without the decoder
// says so and the check is left out.
void check_own_decoder(const testutil::TempDir &dir, const Row &row, const Encoded &enc, const Samples &ref, long n_out,
                       double floor)
{
    const auto r = testutil::run_quob_timed({"-S", "--decode", dir.file("out.mp3"), dir.file("decoded.wav")}, 120);
    if (r.status != 0 && r.err.find("not available in this build") != std::string::npos) return;
    ASSERT_EQ(r.status, 0) << r.err;
    signals::Wav wav;
    ASSERT_TRUE(signals::read_wav(dir.file("decoded.wav"), &wav));
    const int ch = row.expect.channels;
    EXPECT_EQ(wav.channels, ch);
    EXPECT_EQ(wav.rate, row.expect.out_rate);
    const long spf = row.expect.out_rate >= 32000 ? 1152 : 576;
    const long len = (long)(wav.samples.size() / (size_t)ch);
    // Every audio frame comes out, however short the frames are.
    EXPECT_EQ(len, (long)(e2e::audio_pcm(enc).size() / (size_t)ch) - e2e::kCodecDelay)
        << "own decoder: " << len << " samples per channel";
    EXPECT_GE(len, n_out - spf) << "own decoder: " << len << " samples per channel";
    EXPECT_LE(len, n_out + 2 * spf) << "own decoder: " << len << " samples per channel";
    if (ref.empty()) {
        for (int16_t v : wav.samples) ASSERT_EQ(v, 0) << "own decoder: silence decodes to nonzero samples";
        return;
    }
    const long window = row.resampled ? 200 : 4;
    const signals::Comparison best = signals::compare(ref, wav.samples, -window, window, ch);
    const signals::Comparison c = row.resampled ? best : signals::compare(ref, wav.samples, 0, 0, ch);
    if (!row.resampled && c.snr_db >= 10) {
        EXPECT_EQ(best.lag, 0) << "own decoder: best lag " << best.lag;
    }
    EXPECT_GE(c.snr_db, floor) << "own decoder";
}

// The stream passes every check, the decoded length is the input's plus
// the codec delay within a frame, and the decoded signal matches the input.
TEST_P(EncodeMatrix, DecodesAndMatches)
{
    const Row &row = GetParam();
    testutil::TempDir dir;
    const size_t n = (size_t)(row.seconds * row.in_rate);
    const Samples in = e2e::make_signal(row.sig, row.in_rate, row.in_channels, n);
    const Encoded enc = e2e::encode(dir, in, row.in_channels, row.in_rate, row.args, row.input);
    ASSERT_TRUE(e2e::check_stream(enc, row.expect));

    const int ch = row.expect.channels;
    const int out_rate = row.expect.out_rate;
    const Samples pcm = e2e::audio_pcm(enc);
    const int spf = enc.walk.frames.back().hdr.samples_per_frame;
    const long decoded = (long)(pcm.size() / (size_t)ch);
    // Input samples at the output rate; the stream carries every one to a
    // decoder's output, which gives input sample n as its sample n + 1105:
    // ceil((N + 1105) / frame size) frames.
    const long n_out = (long)std::llround((double)n * out_rate / row.in_rate);
    const long frames = (n_out + e2e::kCodecDelay + spf - 1) / spf;
    const long expected_len = n_out + e2e::kCodecDelay;
    EXPECT_EQ((long)enc.walk.audio_frames, frames);
    EXPECT_GE(decoded, expected_len) << "decoded " << decoded << " samples per channel";
    EXPECT_LT(decoded, expected_len + spf) << "decoded " << decoded << " samples per channel";

    if (row.sig == Sig::silence) {
        int peak = 0;
        for (int16_t v : pcm) peak = std::max(peak, std::abs((int)v));
        EXPECT_EQ(peak, 0) << "silence decodes to a peak of " << peak;
        check_own_decoder(dir, row, enc, Samples(), n_out, 0);
        return;
    }
    // The reference: the input itself, or for a resampled row the same tones
    // made at the output rate. Without resampling the decoded signal lines
    // up at exactly the codec delay; the resampler adds a delay of its own.
    const Samples ref = row.resampled ? e2e::make_signal(row.sig, out_rate, ch, (size_t)n_out) : in;
    const long window = row.resampled ? 200 : 40;
    const signals::Comparison best =
        signals::compare(ref, pcm, e2e::kCodecDelay - window, e2e::kCodecDelay + window, ch);
    const signals::Comparison c =
        row.resampled ? best : signals::compare(ref, pcm, e2e::kCodecDelay, e2e::kCodecDelay, ch);
    if (!row.resampled && c.snr_db >= 10) {
        EXPECT_EQ(best.lag, e2e::kCodecDelay) << "best lag " << best.lag << " at " << best.snr_db << " dB";
    }
    if (std::getenv("QUOB_E2E_VERBOSE"))
        std::printf("measured %s snr=%.2f gain=%.3f lag=%ld len=%+ld\n", row.name.c_str(), c.snr_db, c.gain, best.lag,
                    decoded - expected_len);
    if (regenerating()) {
        record_measurement(row.name, c.snr_db);
        return;
    }
    auto it = floors().find(row.name);
    ASSERT_NE(it, floors().end()) << "no measured SNR for " << row.name << " (measured now " << c.snr_db
                                  << " dB); see the top of this file";
    const double floor = it->second - std::min(kSnrMargin, it->second / 2);
    EXPECT_GE(c.snr_db, floor) << "measured before: " << it->second << " dB";
    check_own_decoder(dir, row, enc, ref, n_out, floor);
}

INSTANTIATE_TEST_SUITE_P(Encode, EncodeMatrix, testing::ValuesIn(matrix_rows()),
                         [](const testing::TestParamInfo<Row> &i) { return i.param.name; });

// ---------------------------------------------------------------- hostile signals

// The rate-control modes on signals that push the loops to their limits,
// at the two ends of the bitrate range: every run ends, and every frame
// keeps the format's limits, the reservoir's bounds and decodes.
struct HostileMode {
    std::string name;
    std::vector<std::string> args;  // besides the bitrate
    enum Kind { cbr, vbr, abr } kind;
};

struct HostileRow {
    HostileMode mode;
    bool low;  // 8 kbit/s MPEG-2.5 at 8 kHz, else 320 kbit/s MPEG-1 at 44.1 kHz
    int channels;
};

std::ostream &operator<<(std::ostream &os, const HostileRow &r)
{
    return os << r.mode.name << (r.low ? " 8k" : " 320k") << " " << r.channels << " ch";
}

std::vector<HostileRow> hostile_rows()
{
    std::vector<HostileMode> modes;
    for (int x = 0; x < 8; x++)
        modes.push_back({"X" + std::to_string(x), {"-q", "2", "-X", std::to_string(x)}, HostileMode::cbr});
    modes.push_back({"Z", {"-q", "1", "-Z"}, HostileMode::cbr});
    modes.push_back({"Q7X1", {"-q", "7", "-X", "1"}, HostileMode::cbr});  // no noise shaping, a comparison mode
    modes.push_back({"Q9", {"-q", "9"}, HostileMode::cbr});
    for (int q = 0; q < 10; q++) {
        modes.push_back({"V" + std::to_string(q), {"-V", std::to_string(q)}, HostileMode::vbr});
        modes.push_back({"VbrNewV" + std::to_string(q), {"--vbr-new", "-V", std::to_string(q)}, HostileMode::vbr});
    }
    for (int a : {8, 310}) modes.push_back({"Abr" + std::to_string(a), {"--abr", std::to_string(a)}, HostileMode::abr});
    std::vector<HostileRow> rows;
    for (const HostileMode &m : modes)
        for (bool low : {true, false})
            for (int ch : {1, 2}) rows.push_back({m, low, ch});
    return rows;
}

class HostileStream : public testing::TestWithParam<HostileRow> {};

TEST_P(HostileStream, EndsWithinLimits)
{
    const HostileRow &row = GetParam();
    const int rate = row.low ? 8000 : 44100;
    const int kbps = row.low ? 8 : 320;
    std::vector<std::string> args = {"--resample", khz(rate)};
    if (row.channels == 1) args.insert(args.end(), {"-m", "m"});
    args.insert(args.end(), row.mode.args.begin(), row.mode.args.end());
    // CBR at the bitrate; VBR held at 8 kbit/s from above, or at 256 and
    // 320 from below (a minimum of 320 would turn VBR off).
    if (row.mode.kind == HostileMode::cbr) args.insert(args.end(), {"-b", std::to_string(kbps)});
    if (row.mode.kind == HostileMode::vbr) {
        if (row.low)
            args.insert(args.end(), {"-B", "8"});
        else
            args.insert(args.end(), {"-b", "256"});
    }
    testutil::TempDir dir;
    for (Sig s : {Sig::silence, Sig::square, Sig::noise, Sig::dc, Sig::click_after_silence}) {
        SCOPED_TRACE(e2e::sig_name(s));
        const Samples in = e2e::make_signal(s, rate, row.channels, (size_t)rate);
        const Encoded enc = e2e::encode(dir, in, row.channels, rate, args, e2e::Input::wav, "out.mp3", 60);
        Expect e = e2e::expect_stream(rate, row.channels, row.mode.kind != HostileMode::cbr);
        if (row.mode.kind == HostileMode::cbr) e.cbr_kbps = kbps;
        if (!e2e::check_stream(enc, e)) continue;
        const bool lsf = enc.walk.frames[0].hdr.lsf;
        for (const mp3walk::Frame &f : enc.walk.frames) {
            if (f.tag_frame) continue;
            const int index = f.hdr.bitrate_index;
            if (row.mode.kind == HostileMode::vbr) {
                // At most the bitrate from above; from below at least the
                // minimum, or index 1 for a frame with nothing above the
                // threshold of hearing.
                if (row.low) {
                    EXPECT_EQ(f.hdr.bitrate, 8) << "frame " << f.index;
                } else {
                    EXPECT_TRUE(f.hdr.bitrate >= 256 || index == 1) << "frame " << f.index << " at " << f.hdr.bitrate;
                }
                if (s == Sig::silence) {
                    EXPECT_EQ(index, 1) << "silent frame " << f.index;
                }
            } else if (row.mode.kind == HostileMode::abr) {
                EXPECT_GE(index, 1);
                EXPECT_LE(f.hdr.bitrate, lsf ? 160 : 320);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Encode, HostileStream, testing::ValuesIn(hostile_rows()),
                         [](const testing::TestParamInfo<HostileRow> &i) {
                             const HostileRow &r = i.param;
                             return r.mode.name + (r.low ? "_8k" : "_320k") + (r.channels == 1 ? "_mono" : "_stereo");
                         });

// ---------------------------------------------------------------- VBR and ABR bitrates

// Silence takes the smallest frames in VBR (bitrate index 1), older and
// newer algorithm, at every quality; -F holds the minimum from -b instead.
TEST(EncodeVbr, SilenceTakesIndexOne)
{
    testutil::TempDir dir;
    struct Case {
        int rate, channels;
    };
    for (Case c : {Case{44100, 2}, Case{48000, 1}, Case{22050, 2}, Case{8000, 1}})
        for (int q : {0, 4, 9})
            for (bool hard : {false, true})
                for (bool vbr_new : {false, true}) {
                    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch, -V " +
                                 std::to_string(q) + (hard ? " -F" : "") + (vbr_new ? " --vbr-new" : ""));
                    const int min_kbps = c.rate >= 32000 ? 96 : 32;
                    std::vector<std::string> args = {"--resample", khz(c.rate), "-V", std::to_string(q)};
                    if (vbr_new) args.push_back("--vbr-new");
                    if (c.channels == 1) args.insert(args.end(), {"-m", "m"});
                    if (hard) args.insert(args.end(), {"-F", "-b", std::to_string(min_kbps)});
                    const Encoded enc = e2e::encode(dir, signals::silence((size_t)c.rate * c.channels), c.channels,
                                                    c.rate, args);
                    Expect e = e2e::expect_stream(c.rate, c.channels, true);
                    if (!e2e::check_stream(enc, e)) continue;
                    for (const mp3walk::Frame &f : enc.walk.frames) {
                        if (f.tag_frame) continue;
                        if (hard) {
                            EXPECT_EQ(f.hdr.bitrate, min_kbps) << "frame " << f.index;
                        } else {
                            EXPECT_EQ(f.hdr.bitrate_index, 1) << "frame " << f.index;
                        }
                    }
                }
}

// Mean of the audio frames' bitrates, kbit/s.
double mean_bitrate(const mp3walk::Result &w)
{
    double sum = 0;
    size_t n = 0;
    for (const auto &f : w.frames)
        if (!f.tag_frame) sum += f.hdr.bitrate, n++;
    return n ? sum / (double)n : 0;
}

// ABR over a minute of music: the mean bitrate lands near the target. The
// targets follow each granule's perceptual entropy without feedback, so the
// mean drifts with the material: measured 103.3 kbit/s for 128 at 44.1 kHz
// stereo, 53.2 for 48 at 22.05 kHz mono, 259.4 for 256. The band catches a
// loop that ignores its target (the largest or smallest bitrate throughout).
TEST(EncodeAbr, MeanBitrateNearTarget)
{
    testutil::TempDir dir;
    struct Case {
        int rate, channels, kbps;
    };
    for (Case c : {Case{44100, 2, 128}, Case{22050, 1, 48}, Case{44100, 2, 256}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch, --abr " +
                     std::to_string(c.kbps));
        std::vector<std::string> args = {"--resample", khz(c.rate), "--abr", std::to_string(c.kbps)};
        if (c.channels == 1) args.insert(args.end(), {"-m", "m"});
        const Encoded enc =
            e2e::encode(dir, e2e::make_signal(Sig::music, c.rate, c.channels, (size_t)c.rate * 60), c.channels,
                        c.rate, args);
        Expect e = e2e::expect_stream(c.rate, c.channels, true);
        ASSERT_TRUE(e2e::check_stream(enc, e));
        const double mean = mean_bitrate(enc.walk);
        if (std::getenv("QUOB_E2E_VERBOSE")) std::printf("abr %d: mean %.2f kbit/s\n", c.kbps, mean);
        EXPECT_GE(mean, 0.75 * c.kbps);
        EXPECT_LE(mean, 1.2 * c.kbps);
    }
}

// ---------------------------------------------------------------- Xing frame

struct Mutagen {
    bool ok = false;
    double length = 0;
    long bitrate = 0;
    std::string mode;
    int rate = 0, channels = 0;
    long xing_frames = -1, vbr_scale = -1;
};

// mutagen's reading of the stream (tests/scripts/mp3_info.py).
Mutagen mutagen_info(const std::string &path)
{
    Mutagen m;
    const auto r = testutil::run({"/usr/bin/python3", QUOB_TEST_SCRIPTS "/mp3_info.py", path});
    std::istringstream in(r.out);
    std::string word;
    while (in >> word) {
        auto eq = word.find('=');
        if (eq == std::string::npos) return m;
        const std::string k = word.substr(0, eq), v = word.substr(eq + 1);
        if (k == "length") m.length = std::stod(v);
        if (k == "bitrate") m.bitrate = std::stol(v);
        if (k == "mode") m.mode = v;
        if (k == "rate") m.rate = std::stoi(v);
        if (k == "channels") m.channels = std::stoi(v);
        if (k == "xing") m.xing_frames = std::stol(v);
        if (k == "vbr_scale") m.vbr_scale = std::stol(v);
    }
    m.ok = r.status == 0 && m.rate > 0;
    return m;
}

// The Xing frame of a VBR or ABR file against the frames that follow it:
// layout, header, counts, seek table and VBR scale; and mutagen's reading.
void check_xing(const Encoded &enc, const std::string &path, int vbr_scale)
{
    const mp3walk::Result &w = enc.walk;
    ASSERT_TRUE(w.xing.present);
    const mp3walk::XingTag &x = w.xing;
    const mp3walk::Frame &tag = w.frames[0];
    const mp3walk::Frame &first = w.frames[1];
    EXPECT_EQ(x.magic, "Xing");
    EXPECT_EQ(x.flags, 0x0Fu);
    EXPECT_TRUE(x.complete);
    EXPECT_EQ(tag.offset, w.id3v2.present ? w.id3v2.size : 0u);
    EXPECT_EQ(x.tag_offset, 4 + first.hdr.side_info_bytes);
    // Placeholder size by sampling-frequency index; the header describes a
    // frame of that size: 64 kbit/s (MPEG-1, MPEG-2) or 32 kbit/s (MPEG-2.5).
    const int sizes[3] = {208, 192, 288};
    EXPECT_EQ(tag.length, sizes[first.hdr.sampling_index]);
    EXPECT_EQ(tag.hdr.bitrate_index, first.hdr.mpeg == 1 ? 5 : first.hdr.mpeg == 2 ? 8 : 4);
    EXPECT_EQ(tag.hdr.padding, 0);
    EXPECT_EQ(tag.hdr.version_bits, first.hdr.version_bits);
    EXPECT_EQ(tag.hdr.sampling_index, first.hdr.sampling_index);
    EXPECT_EQ(tag.hdr.mode, first.hdr.mode);
    EXPECT_EQ(tag.hdr.protection, first.hdr.protection);

    // Counts: the audio frames in the file; the file's bytes when the tag
    // was written, which are all but an ID3 version 1 tag appended later.
    EXPECT_EQ(x.frames, w.audio_frames);
    EXPECT_EQ(x.bytes, w.file_size - (w.id3v1.present ? 128 : 0));
    EXPECT_EQ(x.vbr_scale, vbr_scale);
    EXPECT_EQ(x.trailer.substr(0, 8), "QUOB3.86");

    // Seek table: entry i is 256 * the bytes written (from the Xing frame
    // on) after audio frame floor(i N / 100), over the byte count. Those end
    // where the next frame's main data starts (what is left of the frames so
    // far is the reservoir), found in the file across the headers and side
    // information in between; a header whose frame has no data yet is not
    // written. The last frame's end is not in the stream: not checked.
    auto file_position = [&](long main_data_byte) -> double {
        for (const mp3walk::Frame &f : w.frames) {
            if (f.tag_frame || main_data_byte <= f.region_start || main_data_byte > f.region_start + f.main_data_bytes)
                continue;
            const long head = f.length - f.main_data_bytes;
            return (double)((long)f.offset + head + (main_data_byte - f.region_start) - (long)tag.offset);
        }
        return -1;
    };
    const size_t n = w.audio_frames;
    EXPECT_EQ(x.toc[0], 0);
    for (int i = 1; i < 100; i++) {
        EXPECT_GE(x.toc[i], x.toc[i - 1]) << "entry " << i;
        const size_t j = (size_t)std::floor(0.01 * i * (double)n);
        if (j + 1 >= n) continue;
        const double pos = file_position(w.frames[2 + j].data_start_bit / 8);
        const int expected = (int)std::min(256.0 * pos / (double)(float)x.bytes, 255.0);
        EXPECT_EQ(x.toc[i], expected) << "entry " << i << ", audio frame " << j << " ends at " << pos;
    }

    // mutagen: a VBR stream of the frames the tag counts.
    const Mutagen m = mutagen_info(path);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.mode, "VBR");
    EXPECT_EQ(m.xing_frames, (long)x.frames);
    EXPECT_EQ(m.vbr_scale, vbr_scale);
    EXPECT_EQ(m.rate, first.hdr.sample_rate);
    EXPECT_EQ(m.channels, first.hdr.channels);
    EXPECT_NEAR(m.length, (double)x.frames * first.hdr.samples_per_frame / first.hdr.sample_rate, 1e-5);
}

TEST(EncodeXing, FirstFrameCountsTheFile)
{
    struct Case {
        const char *name;
        int rate, channels;
        std::vector<std::string> args;
        int vbr_scale;
        bool crc;
    };
    const Case cases[] = {
        {"44.1 kHz stereo -V 4", 44100, 2, {"-V", "4"}, 44, false},
        {"48 kHz mono -V 0", 48000, 1, {"-m", "m", "-V", "0"}, 0, false},
        {"32 kHz stereo --abr 96", 32000, 2, {"--abr", "96"}, 44, false},
        {"22.05 kHz stereo -V 9", 22050, 2, {"-V", "9"}, 100, false},
        {"24 kHz mono --abr 32", 24000, 1, {"-m", "m", "--abr", "32"}, 44, false},
        {"16 kHz stereo -V 2 -p", 16000, 2, {"-V", "2", "-p"}, 22, true},
        {"11.025 kHz mono -V 6", 11025, 1, {"-m", "m", "-V", "6"}, 66, false},
        {"8 kHz stereo --abr 24", 8000, 2, {"--abr", "24"}, 44, false},
        {"44.1 kHz stereo --abr 160 -V 7", 44100, 2, {"--abr", "160", "-V", "7"}, 77, false},
    };
    testutil::TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--resample", khz(c.rate)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Encoded enc =
            e2e::encode(dir, e2e::make_signal(Sig::music, c.rate, c.channels, (size_t)c.rate * 3), c.channels,
                        c.rate, args);
        Expect e = e2e::expect_stream(c.rate, c.channels, true);
        e.crc = c.crc;
        ASSERT_TRUE(e2e::check_stream(enc, e));
        check_xing(enc, dir.file("out.mp3"), c.vbr_scale);
    }
}

// A constant-bitrate file has no Xing frame; mutagen takes its length and
// bitrate from the frames.
TEST(EncodeXing, NoneInConstantBitrate)
{
    testutil::TempDir dir;
    const Encoded enc = e2e::encode(dir, e2e::make_signal(Sig::music, 44100, 2, 44100 * 2), 2, 44100, {"-b", "160"});
    Expect e = e2e::expect_stream(44100, 2);
    e.cbr_kbps = 160;
    ASSERT_TRUE(e2e::check_stream(enc, e));
    const Mutagen m = mutagen_info(dir.file("out.mp3"));
    ASSERT_TRUE(m.ok);
    EXPECT_NE(m.mode, "VBR");
    EXPECT_EQ(m.xing_frames, -1);
    EXPECT_EQ(m.bitrate, 160000);
    EXPECT_NEAR(m.length, enc.walk.audio_frames * 1152.0 / 44100, 1152.0 / 44100);
}

// A protected Xing frame carries a valid CRC word: the header keeps the
// protection bit of the audio frames, and bytes 4 and 5 hold the CRC of the
// header and side-information bytes (the last two of which are the start
// of the magic), so a decoder that checks CRCs and does not know the tag
// takes it as the silent frame it is (a zero word: libmad's BADCRC on
// frame 0).
TEST(EncodeXing, XingFrameCrc)
{
    testutil::TempDir dir;
    const Encoded enc =
        e2e::encode(dir, e2e::make_signal(Sig::music, 44100, 2, 44100), 2, 44100, {"-V", "4", "-p"});
    ASSERT_EQ(enc.run.status, 0);
    ASSERT_TRUE(enc.walk.xing.present);
    const mp3walk::Frame &tag = enc.walk.frames[0];
    const uint8_t *p = reinterpret_cast<const uint8_t *>(enc.bytes.data()) + tag.offset;
    EXPECT_EQ(p[4] << 8 | p[5], mp3walk::frame_crc(p, tag.hdr.side_info_bytes));
    EXPECT_TRUE(enc.mad.errors.empty()) << enc.mad.errors.size() << " libmad errors, first "
                                        << (enc.mad.errors.empty() ? "" : enc.mad.errors[0].name);
}

// ---------------------------------------------------------------- ID3 tags around audio

struct TagCase {
    const char *name;
    std::vector<std::string> args;
    bool xing, v2, v1;
};

TEST(EncodeTags, AroundRealAudio)
{
    const TagCase cases[] = {
        {"VBR, both tags", {"-V", "4", "--tt", "Title", "--ta", "Artist", "--add-id3v2"}, true, true, true},
        {"VBR, version 1", {"-V", "4", "--tt", "Title", "--ta", "Artist"}, true, false, true},
        {"ABR, version 2 only", {"--resample", "44.1", "--abr", "96", "--tt", "Title", "--id3v2-only"}, true, true, false},
        {"VBR without Xing, both tags", {"-V", "4", "-t", "--tt", "Title", "--add-id3v2"}, false, true, true},
        {"CBR, both tags", {"-b", "128", "--tt", "Title", "--ta", "Artist", "--add-id3v2"}, false, true, true},
        {"CBR, version 1", {"-b", "128", "--tt", "Title", "--ta", "Artist"}, false, false, true},
    };
    testutil::TempDir dir;
    const Samples in = e2e::make_signal(Sig::music, 44100, 2, 44100 * 2);
    for (const TagCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Encoded enc = e2e::encode(dir, in, 2, 44100, c.args);
        Expect e = e2e::expect_stream(44100, 2, c.xing);
        ASSERT_TRUE(e2e::check_stream(enc, e));
        const mp3walk::Result &w = enc.walk;
        EXPECT_EQ(w.id3v2.present, c.v2);
        EXPECT_EQ(w.id3v1.present, c.v1);
        // Version 2 at the very start with the first frame right behind it
        // (the Xing frame where there is one); version 1 the last 128 bytes.
        EXPECT_EQ(w.first_frame, c.v2 ? w.id3v2.size : 0u);
        if (c.v2) {
            EXPECT_EQ(w.id3v2.offset, 0u);
            EXPECT_EQ(w.id3v2.major, 3);
        }
        if (c.v1) {
            EXPECT_EQ(w.id3v1.offset, w.file_size - 128);
            EXPECT_EQ(w.id3v1.title, "Title");
        }
        const mp3walk::Frame &last = w.frames.back();
        EXPECT_EQ(last.offset + (size_t)last.length, w.audio_end);
        if (c.xing) check_xing(enc, dir.file("out.mp3"), 44);
        // mutagen finds the same tags.
        const auto r = testutil::run({"/usr/bin/python3", QUOB_TEST_SCRIPTS "/read_id3.py", dir.file("out.mp3")});
        EXPECT_EQ(r.out.find("no v2") == std::string::npos, c.v2) << r.out;
        if (c.v2) {
            EXPECT_NE(r.out.find("TIT2 0 'Title'"), std::string::npos) << r.out;
        }
        EXPECT_EQ(r.out.find("\nv1\n") != std::string::npos, c.v1) << r.out;
    }
}

// Output to standard output: no Xing frame (the file cannot be rewritten)
// and no version 1 tag; tag data goes into a version 2 tag.
TEST(EncodeTags, StandardOutputHasNeitherXingNorVersion1)
{
    testutil::TempDir dir;
    const Samples in = e2e::make_signal(Sig::music, 44100, 2, 44100 * 2);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-V", "4", "--tt", "Title"}, std::vector<std::string>{"--abr", "128", "--tt", "Title"},
          std::vector<std::string>{"-b", "128", "--tt", "Title", "--ta", "Artist"}}) {
        SCOPED_TRACE(args[0]);
        const Encoded enc = e2e::encode(dir, in, 2, 44100, args, e2e::Input::wav, "-");
        Expect e = e2e::expect_stream(44100, 2);
        ASSERT_TRUE(e2e::check_stream(enc, e));
        EXPECT_FALSE(enc.walk.xing.present);
        EXPECT_FALSE(enc.walk.id3v1.present);
        ASSERT_TRUE(enc.walk.id3v2.present);
        EXPECT_EQ(enc.walk.first_frame, enc.walk.id3v2.size);
        EXPECT_NE(enc.run.err.find("ID3 version 1 tagging not supported for stdout.\n"), std::string::npos);
        // Nothing but the tag and the frames.
        const mp3walk::Frame &last = enc.walk.frames.back();
        EXPECT_EQ(last.offset + (size_t)last.length, enc.bytes.size());
    }
}

// An output that is no regular file (a named pipe, /dev/stdout given as a
// name) cannot be reopened either: it is handled as standard output is,
// with its messages, the tag data in a version 2 tag and no Xing frame
// (the tag was lost before, and a VBR stream began with the placeholder).
TEST(EncodeTags, OutputThatIsNoRegularFileIsHandledAsStandardOutput)
{
    testutil::TempDir dir;
    const Samples in = e2e::make_signal(Sig::music, 44100, 2, 44100);
    const std::string wav = dir.file("in.wav");
    ASSERT_TRUE(signals::write_wav(wav, in, 2, 44100));
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::vector<std::string> &opts :
         {std::vector<std::string>{"-V", "4", "--tt", "Title"}, std::vector<std::string>{"-b", "128", "--tt", "Title"}}) {
        for (bool named_pipe : {true, false}) {
            SCOPED_TRACE(opts[0] + (named_pipe ? " into a named pipe" : " into /dev/stdout"));
            Encoded enc;
            std::vector<std::string> args = {"-S"};
            args.insert(args.end(), opts.begin(), opts.end());
            args.push_back(wav);
            if (named_pipe) {
                // quob writes into the pipe, cat empties it into a file.
                args.push_back(fifo);
                std::vector<std::string> argv = {"/bin/sh", "-c", "\"$0\" \"$@\" & q=$!; cat \"$FIFO\" > \"$CAPTURE\"; wait $q",
                                                 QUOB_BINARY};
                argv.insert(argv.end(), args.begin(), args.end());
                enc.run = testutil::run_timed(argv, 120, "", {"FIFO=" + fifo, "CAPTURE=" + dir.file("captured.mp3")});
            } else {
                args.push_back("/dev/stdout");
                enc.run = testutil::run_quob_timed(args, 120);
            }
            ASSERT_EQ(enc.run.status, 0) << enc.run.err;
            enc.bytes = named_pipe ? testutil::read_file(dir.file("captured.mp3")) : enc.run.out;
            enc.walk = mp3walk::walk_bytes(enc.bytes);
            enc.mad = maddec::decode_bytes(enc.bytes);
            ASSERT_TRUE(e2e::check_stream(enc, e2e::expect_stream(44100, 2)));
            EXPECT_FALSE(enc.walk.xing.present);
            EXPECT_FALSE(enc.walk.id3v1.present);
            ASSERT_TRUE(enc.walk.id3v2.present);
            EXPECT_EQ(enc.walk.first_frame, enc.walk.id3v2.size);
            EXPECT_NE(enc.run.err.find("ID3 version 1 tagging not supported for stdout.\n"
                                       "Converting any ID3 tag data to version 2 format.\n"),
                      std::string::npos)
                << enc.run.err;
            const mp3walk::Frame &last = enc.walk.frames.back();
            EXPECT_EQ(last.offset + (size_t)last.length, enc.bytes.size());
            // The first frame is audio: libmad decodes the input's length.
            EXPECT_NEAR((double)enc.mad.samples_per_channel, 44100 + 1105, 1152);
        }
    }
}

// The version 1 tag goes on the end of the file after the audio is
// written and the output closed. When the file cannot take it (here a
// file size limit just past the audio, as a full disk does it) the run
// says so and fails, the audio left as it was written; without tag data
// nothing is due, and the same limit lets the run succeed.
TEST(EncodeTags, TagThatCannotBeWrittenFailsTheRun)
{
    testutil::TempDir dir;
    const Samples in = e2e::make_signal(Sig::music, 44100, 2, 44100);
    const std::string wav = dir.file("in.wav");
    ASSERT_TRUE(signals::write_wav(wav, in, 2, 44100));
    for (const std::vector<std::string> &opts : {std::vector<std::string>{"-b", "128"}, std::vector<std::string>{"-V", "4"}}) {
        SCOPED_TRACE(opts[0]);
        std::vector<std::string> args = {"-S"};
        args.insert(args.end(), opts.begin(), opts.end());
        const std::string plain = dir.file("plain.mp3");
        std::vector<std::string> plain_args = args;
        plain_args.insert(plain_args.end(), {wav, plain});
        ASSERT_EQ(testutil::run_quob_timed(plain_args, 120).status, 0);
        const std::string audio = testutil::read_file(plain);
        ASSERT_GT(audio.size(), 1000u);

        struct Case {
            bool tag;
            int status;
        };
        for (const Case &c : {Case{true, 1}, Case{false, 0}}) {
            SCOPED_TRACE(c.tag ? "with a title" : "without tag data");
            const std::string out = dir.file("limited.mp3");
            std::vector<std::string> argv = {"/bin/sh", "-c",
                                             "trap '' XFSZ; exec prlimit --fsize=\"$LIMIT\" \"$0\" \"$@\"", QUOB_BINARY};
            argv.insert(argv.end(), args.begin(), args.end());
            if (c.tag) argv.insert(argv.end(), {"--tt", "Title", "--id3v1-only"});
            argv.insert(argv.end(), {wav, out});
            const testutil::CommandResult run =
                testutil::run_timed(argv, 120, "", {"LIMIT=" + std::to_string(audio.size() + 60)});
            EXPECT_EQ(run.status, c.status) << run.err;
            EXPECT_EQ(run.err.find("Error writing mp3 output") != std::string::npos, c.status != 0) << run.err;
            const std::string written = testutil::read_file(out);
            ASSERT_GE(written.size(), audio.size());
            EXPECT_EQ(written.substr(0, audio.size()), audio);
        }
    }
}

// ---------------------------------------------------------------- stream length

// N input samples (counted at the output rate) end as ceil((N + 1105) /
// frame size) frames through the resampler too. At the end of the input
// the encoder feeds blocks of frame-size silence through it; upsampled,
// each block holds several frames, and counting a block as one frame size
// ended 1.5 s of input with extra frames of silence (16 -> 48 kHz 68 frames
// for 64, 22.05 -> 44.1 kHz 61 for 59, 8 -> 32 kHz 49 for 43).
TEST(EncodeLength, UpsamplingFrameCount)
{
    struct Case {
        int in_rate, out_rate, channels;
    };
    testutil::TempDir dir;
    for (Case c : {Case{16000, 48000, 2}, Case{22050, 44100, 1}, Case{8000, 32000, 1}, Case{44100, 48000, 2}}) {
        SCOPED_TRACE(std::to_string(c.in_rate) + " -> " + std::to_string(c.out_rate));
        const size_t n = (size_t)c.in_rate * 3 / 2;
        std::vector<std::string> args = {"--resample", khz(c.out_rate)};
        if (c.channels == 1) args.insert(args.end(), {"-m", "m"});
        const Encoded enc = e2e::encode(dir, e2e::make_signal(Sig::tone, c.in_rate, c.channels, n), c.channels,
                                        c.in_rate, args);
        ASSERT_TRUE(e2e::check_stream(enc, e2e::expect_stream(c.out_rate, c.channels)));
        const int spf = enc.walk.frames[0].hdr.samples_per_frame;
        const long n_out = (long)std::llround((double)n * c.out_rate / c.in_rate);
        EXPECT_EQ((long)enc.walk.audio_frames, (n_out + e2e::kCodecDelay + spf - 1) / spf);
    }
}

// ---------------------------------------------------------------- VBR-new at its bitrate limit

// The newer VBR algorithm gives each band the coarsest step its allowed
// noise permits, then raises one masking offset for the whole frame until
// the frame fits the largest bitrate. At 24 kHz stereo (largest frame 160
// kbit/s) -V 0 asks for about twice what that frame holds in the frames
// around each onset: it has no lowpass there, its absolute threshold lies
// 16 dB lower, and the top band, which the psychoacoustic model leaves out,
// is held at that threshold alone. The offset loosens only the masked
// bands, while the top band (and through the smoothing the band below it)
// keeps its fine step and, through the scalefactor ranges, the step of its
// window; so the offset climbs to 25-30 dB before the frame fits, and the
// masked windows of those granules decode at 1-14 dB. That is the
// algorithm's own answer at its limit (gain-free SNR of this signal: -V 0
// 16.1 dB, -V 1 18.6, -V 2 33.5, -V 4 30.8; the older algorithm's -V 0
// 45.0). Bounding the offset helps this case (about 40 dB at -V 0) but
// costs starved streams more (a tone at 44.1 kHz with -B 32: 43.6 dB
// down to 20.8), so it is not done. What holds: the streams are valid, -V 0
// spends more than -V 4 and fills the largest frame at the onsets, and
// where the largest frame holds what -V 0 asks (32 kHz, 320 kbit/s) the
// higher quality decodes better.
TEST(EncodeVbrNew, HighestQualityAtTheBitrateLimit)
{
    testutil::TempDir dir;
    struct Run {
        double snr;
        size_t bytes;
        int at_largest;  // audio frames at the largest bitrate
    };
    auto run = [&](int rate, const std::vector<std::string> &args, int largest_kbps) {
        const Samples in = e2e::make_signal(Sig::music, rate, 2, (size_t)rate * 3 / 2);
        std::vector<std::string> a = {"--resample", khz(rate)};
        a.insert(a.end(), args.begin(), args.end());
        const Encoded enc = e2e::encode(dir, in, 2, rate, a);
        EXPECT_TRUE(e2e::check_stream(enc, e2e::expect_stream(rate, 2, true)));
        Run r{signals::compare(in, e2e::audio_pcm(enc), e2e::kCodecDelay, e2e::kCodecDelay, 2).snr_db,
              enc.bytes.size(), 0};
        for (const mp3walk::Frame &f : enc.walk.frames)
            if (!f.tag_frame && f.hdr.bitrate == largest_kbps) r.at_largest++;
        return r;
    };
    {
        SCOPED_TRACE("24 kHz");
        const Run v0 = run(24000, {"--vbr-new", "-V", "0"}, 160), v4 = run(24000, {"--vbr-new", "-V", "4"}, 160);
        EXPECT_GT(v0.bytes, 2 * v4.bytes);
        EXPECT_GE(v0.at_largest, 15);
        EXPECT_GT(v0.snr, 10.0);
        EXPECT_GT(v4.snr, 25.0);
    }
    {
        SCOPED_TRACE("32 kHz");
        const Run v0 = run(32000, {"--vbr-new", "-V", "0"}, 320), v4 = run(32000, {"--vbr-new", "-V", "4"}, 320);
        EXPECT_GT(v0.bytes, v4.bytes);
        EXPECT_GE(v0.snr, v4.snr + 6) << v0.snr << " " << v4.snr;
    }
}

// ---------------------------------------------------------------- the program's decoder

// Frames shorter than the decoder's reads of the file (64 or 100 bytes):
// several of them arrive in one read, and the last ones with the file's
// last read. 1.5 s at 8 kbit/s and 11.025 kHz gives 52-byte frames, at
// 16 kHz 36-byte frames; low-bitrate VBR and ABR streams mix short and
// long ones. quob --decode gives every audio frame that libmad decodes,
// less the 1105 samples of delay it skips, and re-encoding such a file
// (MP3 input) reads every one of its frames: ceil((N + 1105) / frame
// size) frames for the N samples of the input's frames, as for PCM input.
TEST(EncodeOwnDecoder, ReturnsTheLastFrames)
{
    testutil::TempDir dir;
    struct Case {
        int rate, channels;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {11025, 1, {"-b", "8"}},         {8000, 1, {"-b", "8"}},  {16000, 1, {"-b", "8"}},
        {22050, 1, {"-b", "16"}},        {11025, 2, {"-b", "8"}}, {24000, 1, {"-V", "9"}},
        {11025, 2, {"--vbr-new", "-V", "9"}}, {16000, 1, {"--abr", "8"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{"--resample", khz(c.rate), "-m", c.channels == 1 ? "m" : "j"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string trace = std::to_string(c.rate) + " Hz,";
        for (const std::string &a : args) trace += " " + a;
        SCOPED_TRACE(trace);
        const size_t n = (size_t)c.rate * 3 / 2;
        const Encoded enc =
            e2e::encode(dir, e2e::make_signal(Sig::music, c.rate, c.channels, n), c.channels, c.rate, args);
        const bool xing = enc.walk.xing.present;
        ASSERT_TRUE(e2e::check_stream(enc, e2e::expect_stream(c.rate, c.channels, xing)));
        const long samples = (long)(e2e::audio_pcm(enc).size() / (size_t)c.channels);

        const auto r = testutil::run_quob_timed({"-S", "--decode", dir.file("out.mp3"), dir.file("d.wav")}, 60);
        ASSERT_EQ(r.status, 0) << r.err;
        signals::Wav wav;
        ASSERT_TRUE(signals::read_wav(dir.file("d.wav"), &wav));
        EXPECT_EQ((long)(wav.samples.size() / (size_t)c.channels), samples - e2e::kCodecDelay);

        std::vector<std::string> again{"-S"};
        again.insert(again.end(), args.begin(), args.end());
        again.push_back(dir.file("out.mp3"));
        again.push_back(dir.file("again.mp3"));
        Encoded re;
        re.run = testutil::run_quob_timed(again, 60);
        ASSERT_EQ(re.run.status, 0) << re.run.err;
        re.bytes = testutil::read_file(dir.file("again.mp3"));
        re.walk = mp3walk::walk_bytes(re.bytes);
        re.mad = maddec::decode_bytes(re.bytes);
        ASSERT_TRUE(e2e::check_stream(re, e2e::expect_stream(c.rate, c.channels, xing)));
        const long spf = enc.walk.frames.back().hdr.samples_per_frame;
        EXPECT_EQ((long)re.walk.audio_frames, (samples + e2e::kCodecDelay + spf - 1) / spf)
            << "re-encoded from " << samples << " samples per channel";
    }
}

}  // namespace
