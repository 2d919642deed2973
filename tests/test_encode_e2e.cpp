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
    const Resample resample[] = {
        {"resample_44100_to_8000_mono", 44100, 1, {"--resample", "8", "-m", "m", "-b", "32"}, 8000, 32, e2e::Input::wav},
        {"resample_44100_to_16000", 44100, 2, {"--resample", "16", "-b", "64"}, 16000, 64, e2e::Input::wav},
        {"resample_44100_to_24000", 44100, 2, {"--resample", "24", "-b", "96"}, 24000, 96, e2e::Input::wav},
        {"resample_48000_to_32000", 48000, 2, {"--resample", "32", "-b", "128"}, 32000, 128, e2e::Input::wav},
        {"resample_16000_to_48000", 16000, 2, {"--resample", "48", "-b", "192"}, 48000, 192, e2e::Input::wav},
        {"resample_22050_to_44100_mono", 22050, 1, {"--resample", "44.1", "-m", "m", "-b", "96"}, 44100, 96, e2e::Input::wav},
        {"auto_44100_stereo_32k", 44100, 2, {"-b", "32"}, 11025, 32, e2e::Input::wav},
        {"auto_44100_mono_32k", 44100, 1, {"-m", "m", "-b", "32"}, 22050, 32, e2e::Input::wav},
        {"raw_22050", 22050, 2, {"-r", "-s", "22.05", "-b", "64"}, 22050, 64, e2e::Input::raw_big_endian},
        {"raw_swapped_12000_to_8000_mono", 12000, 1, {"-r", "-x", "-s", "12", "-m", "m", "--resample", "8", "-b", "16"},
         8000, 16, e2e::Input::raw_little_endian},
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
    // Input samples at the output rate; every one is put into a frame, with
    // the 576 of the encoder's delay and 288 more in front of the end:
    // ceil((N + 864) / frame size) frames.
    const long n_out = (long)std::llround((double)n * out_rate / row.in_rate);
    const long frames = (n_out + 864 + spf - 1) / spf;
    const long expected_len = n_out + e2e::kCodecDelay;
    if (!row.resampled) {
        EXPECT_EQ((long)enc.walk.audio_frames, frames);
    } else {
        EXPECT_GE((long)enc.walk.audio_frames, frames - 1);
        // Upsampling ends with extra frames of silence (DISABLED_UpsamplingFrameCount).
        if (out_rate < row.in_rate) {
            EXPECT_LE((long)enc.walk.audio_frames, frames + 1);
        }
    }
    EXPECT_GE(decoded, expected_len - spf) << "decoded " << decoded << " samples per channel";
    if (out_rate <= row.in_rate) {
        EXPECT_LE(decoded, expected_len + spf) << "decoded " << decoded << " samples per channel";
    }

    if (row.sig == Sig::silence) {
        int peak = 0;
        for (int16_t v : pcm) peak = std::max(peak, std::abs((int)v));
        EXPECT_EQ(peak, 0) << "silence decodes to a peak of " << peak;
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
}

INSTANTIATE_TEST_SUITE_P(Encode, EncodeMatrix, testing::ValuesIn(matrix_rows()),
                         [](const testing::TestParamInfo<Row> &i) { return i.param.name; });

}  // namespace
