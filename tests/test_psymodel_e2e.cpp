// The psychoacoustic model seen through whole encodes: generated WAV files
// through build/quob, the block types and mode extensions read back by the
// frame walker, the decoded PCM from libmad compared with the input.
//
// Alignment: decoded sample n + 1105 is input sample n. The long MDCT of
// granule G (counted over the whole stream) is centred on input sample
// 576 G - 288, and so are the three short windows of a short granule
// (centres 576 G - 480, - 288, - 96).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "mad_decode.h"
#include "mp3walk.h"
#include "signals.h"
#include "testutil.h"

namespace {

using signals::Samples;

constexpr long CODEC_DELAY = 1105;
constexpr int NORMAL = 0, START = 1, SHORT = 2, STOP = 3;

struct Encoded {
    testutil::CommandResult run;
    mp3walk::Result walk;
    maddec::Result mad;
    std::vector<int> types[2];  // block type of every granule of the audio frames, per channel
    std::vector<int> mode_ext;  // per audio frame
    int mode = -1;              // header mode of the first audio frame
    int channels = 0;
    int rate = 0;
};

Encoded encode(const Samples &interleaved, int channels, int rate, const std::vector<std::string> &options)
{
    testutil::TempDir dir;
    const std::string in = dir.file("in.wav"), out = dir.file("out.mp3");
    EXPECT_TRUE(signals::write_wav(in, interleaved, channels, rate));
    std::vector<std::string> args = {"-S"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(in);
    args.push_back(out);
    Encoded e;
    e.run = testutil::run_quob(args);
    const std::string bytes = testutil::read_file(out);
    e.walk = mp3walk::walk_bytes(bytes);
    e.mad = maddec::decode_bytes(bytes);
    for (const mp3walk::Frame &f : e.walk.frames) {
        if (f.tag_frame) continue;
        if (e.mode < 0) {
            e.mode = f.hdr.mode;
            e.channels = f.hdr.channels;
            e.rate = f.hdr.sample_rate;
        }
        e.mode_ext.push_back(f.hdr.mode_extension);
        for (int gr = 0; gr < f.granules; gr++)
            for (int ch = 0; ch < f.hdr.channels; ch++) e.types[ch].push_back(f.si.gr[gr][ch].block_type);
    }
    return e;
}

std::string type_string(const std::vector<int> &t)
{
    std::string s;
    for (int b : t) s += "NASP"[b & 3];
    return s;
}

// Empty when every step is one the block-switching state machine can hand
// out: the first granule short (its initial state), a start block only
// after a normal or stop block, a short block only after a start or short
// one, a stop block only after a short one, a normal block only after a
// normal or stop one.
std::string sequence_problem(const std::vector<int> &t)
{
    if (t.empty()) return "no granules";
    if (t[0] != SHORT) return "first granule is not short";
    for (size_t i = 1; i < t.size(); i++) {
        const int a = t[i - 1], b = t[i];
        bool ok = false;
        switch (b) {
        case NORMAL:
        case START: ok = a == NORMAL || a == STOP; break;
        case SHORT: ok = a == START || a == SHORT; break;
        case STOP: ok = a == SHORT; break;
        }
        if (!ok) return "granule " + std::to_string(i) + ": " + "NASP"[a & 3] + " -> " + "NASP"[b & 3];
    }
    return "";
}

// What every encode must show: the program succeeded, the frame walker
// found nothing wrong, libmad decoded every audio frame without an error.
void expect_valid(const Encoded &e, const std::string &what)
{
    EXPECT_EQ(e.run.status, 0) << what << "\n" << e.run.err;
    EXPECT_TRUE(e.walk.ok()) << what << "\n" << e.walk.issues_text();
    EXPECT_GT(e.walk.audio_frames, 0u) << what;
    EXPECT_TRUE(e.mad.errors.empty()) << what << "\n" << maddec::format_report(e.mad, false);
    // libmad decodes a Xing frame as an ordinary silent frame
    EXPECT_EQ(e.mad.decoded_frames, e.walk.frames.size()) << what;
}

double energy(const Samples &x, long from, long to)
{
    double s = 0;
    for (long i = std::max(0L, from); i < std::min((long)x.size(), to); i++) s += (double)x[i] * x[i];
    return s;
}

double db(double x)
{
    return 10 * std::log10(x);
}

double share(const std::vector<int> &v, int value)
{
    return v.empty() ? 0.0 : (double)std::count(v.begin(), v.end(), value) / (double)v.size();
}

// In-place radix-2 complex FFT (size a power of two).
void fft(std::vector<std::complex<double>> &a)
{
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; i++) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double ang = -2 * M_PI / (double)len;
        const std::complex<double> wl(std::cos(ang), std::sin(ang));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1);
            for (size_t k = 0; k < len / 2; k++) {
                const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= wl;
            }
        }
    }
}

// Noise-to-mask ratio by a simple band measure: 1024-sample Hann blocks,
// critical bands up to 9.5 kHz, the mask of a band its own signal energy
// lowered by 13 dB; bands with less than about -70 dB of full scale are
// skipped. The result is the mean NMR in dB over the measured bands.
double mean_band_nmr(const Samples &ref, const Samples &test, long lag, int rate)
{
    static const double edges[] = {0,    100,  200,  300,  400,  510,  630,  770,  920,  1080, 1270, 1480,
                                   1720, 2000, 2320, 2700, 3150, 3700, 4400, 5300, 6400, 7700, 9500};
    constexpr int N = 1024;
    constexpr double SMR_DB = 13;
    double sum = 0;
    int bands = 0;
    std::vector<std::complex<double>> xs(N), xn(N);
    for (long start = 0; start + N <= (long)ref.size() && start + lag + N <= (long)test.size(); start += N) {
        for (int i = 0; i < N; i++) {
            const double w = 0.5 - 0.5 * std::cos(2 * M_PI * (i + 0.5) / N);
            xs[i] = w * ref[start + i];
            xn[i] = w * ((double)test[start + lag + i] - ref[start + i]);
        }
        fft(xs);
        fft(xn);
        for (size_t b = 0; b + 1 < std::size(edges); b++) {
            double ps = 0, pn = 0;
            for (int k = (int)std::ceil(edges[b] * N / rate); k < edges[b + 1] * N / rate && k <= N / 2; k++) {
                ps += std::norm(xs[k]);
                pn += std::norm(xn[k]);
            }
            if (ps < 1e3 * N) continue;
            sum += db((pn + 1e-9) / ps) + SMR_DB;
            bands++;
        }
    }
    return bands ? sum / bands : 0;
}

// Signal-to-noise ratio (no gain) of the stretches before the beats at
// first, first + period, ...: [beat - 1024, beat - 64) each, summed over all
// beats. Noise there is mostly pre-echo of the attack on the beat.
double pre_attack_snr(const Samples &ref, const Samples &test, long lag, long first, long period)
{
    double ps = 0, pn = 0;
    for (long b = first; b < (long)ref.size() && b + lag < (long)test.size(); b += period)
        for (long i = std::max(0L, b - 1024); i < b - 64; i++) {
            const double d = (double)test[i + lag] - ref[i];
            ps += (double)ref[i] * ref[i];
            pn += d * d;
        }
    return db(ps / (pn + 1e-9));
}

// Option sets of the channel modes.
struct ChannelMode {
    const char *name;
    int channels;  // of the input and the stream
    std::vector<std::string> options;
    int header_mode;    // 0 stereo, 1 joint stereo, 3 single channel
    bool shared_types;  // both channels always carry the same block type
};

const std::vector<ChannelMode> &channel_modes()
{
    static const std::vector<ChannelMode> modes = {
        {"mono", 1, {"-m", "m"}, 3, true},
        {"joint", 2, {"-m", "j"}, 1, true},
        {"joint -d", 2, {"-m", "j", "-d"}, 1, true},  // joint stereo switches both channels even with -d
        {"stereo", 2, {"-m", "s"}, 0, true},
        {"stereo -d", 2, {"-m", "s", "-d"}, 0, false},
    };
    return modes;
}

// A bitrate that keeps the output at the input rate.
std::string bitrate_for(int rate, int channels)
{
    const int stereo = rate >= 32000 ? 128 : rate >= 16000 ? 64 : 32;
    return std::to_string(channels == 2 ? stereo : stereo / 2);
}

}  // namespace

// A click after silence: start, short, stop around the click and normal
// blocks everywhere else; far less pre-echo than a long-block encode. The
// input is digital silence before the click, so everything decoded there
// is coding error. Measured with 4-sample clicks of 20000 at six positions
// within a granule: in [click - 1024, click - 384) the short-block encode
// has 20 to more than 50 dB less energy than the --noshort encode (often
// none at all); summed over the six positions, [click - 1024, click - 256)
// has 15 to 22 dB less. Closer to the click the two are alike (within
// about 5 dB either way): the short windows and the filterbank spread
// noise some 400 samples back, and there the model counts on the click's
// own masking.
TEST(PsymodelE2E, ClickGetsShortBlocksAndLessPreEcho)
{
    struct Case {
        int rate, channels, bitrate;
    };
    for (const Case c : {Case{44100, 1, 64}, Case{44100, 2, 128}, Case{48000, 2, 160}, Case{32000, 1, 64}}) {
        double far_short = 0, far_long = 0;
        for (long offset : {0, 100, 200, 300, 400, 500}) {
            const long click = c.rate + offset;
            const Samples mono = signals::clicks(c.rate * 3 / 2, click, 0, 20000, 4);
            const Samples x = c.channels == 2 ? signals::interleave(mono, mono) : mono;
            std::vector<std::string> options = {"-b", std::to_string(c.bitrate), "-m", c.channels == 2 ? "j" : "m"};
            const Encoded s = encode(x, c.channels, c.rate, options);
            options.push_back("--noshort");
            const Encoded l = encode(x, c.channels, c.rate, options);
            const std::string what = std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) +
                                     " channels, click at " + std::to_string(click);
            expect_valid(s, what);
            expect_valid(l, what + ", --noshort");
            ASSERT_EQ(s.rate, c.rate) << what;

            // start, one or two short granules over the click, stop
            const long at = std::lround((click + 288) / 576.0);
            for (int ch = 0; ch < c.channels; ch++) {
                const std::string t = type_string(s.types[ch]);
                const size_t a = t.find('A');
                ASSERT_NE(a, std::string::npos) << what << "\n" << t;
                ASSERT_GE(a, 2u) << what << "\n" << t;
                const size_t p = t.find('P', a);
                ASSERT_NE(p, std::string::npos) << what << "\n" << t;
                std::string expected = "SP" + std::string(a - 2, 'N') + "A" + std::string(p - a - 1, 'S') + "P";
                expected += std::string(t.size() - expected.size(), 'N');
                EXPECT_EQ(t, expected) << what;
                EXPECT_TRUE(p - a == 2 || p - a == 3) << what << "\n" << t;
                EXPECT_TRUE((long)a < at && at < (long)p) << what << ": the short granules miss granule " << at
                                                          << "\n" << t;
                // without short blocks only the initial short and stop granules remain
                const std::string tl = type_string(l.types[ch]);
                EXPECT_EQ(tl, "SP" + std::string(tl.size() - 2, 'N')) << what;
            }

            const Samples ys = s.mad.channel(0), yl = l.mad.channel(0);
            const long d = click + CODEC_DELAY;
            const double es = energy(ys, d - 1024, d - 384), el = energy(yl, d - 1024, d - 384);
            EXPECT_GT(el, 0) << what << ": the long-block encode shows no pre-echo to compare with";
            EXPECT_GE(db(el / es), 12.0) << what << ": pre-echo " << es << " with short blocks, " << el
                                         << " without";
            far_short += energy(ys, d - 1024, d - 256);
            far_long += energy(yl, d - 1024, d - 256);
        }
        EXPECT_GE(db(far_long / far_short), 10.0) << c.rate << " Hz, " << c.channels << " channels";
    }
}

// A steady tone or chord is coded in long blocks: after the initial short
// and stop granules (and one more short one for the abrupt start), every
// granule whose analysis lies inside the signal is normal. The abrupt end
// is an attack of its own and is left out.
TEST(PsymodelE2E, SteadyTonesStayLong)
{
    for (int rate : {44100, 48000, 32000, 22050, 16000, 8000}) {
        const size_t n = rate * 2;
        const Samples tone = signals::tone(rate > 16000 ? 1000 : 440, 0.5, rate, n);
        const Samples chord = signals::mix(
            signals::mix(signals::tone(261.63, 0.2, rate, n), signals::tone(329.63, 0.2, rate, n, 0.5)),
            signals::tone(392.0, 0.2, rate, n, 1.0));
        // granule G is decided from the analyses centred on 576 G - 288 and
        // 576 G + 288, the second reading up to sample 576 G + 800
        const size_t last = (n - 800) / 576 - 1;
        for (const Samples *x : {&tone, &chord})
            for (int channels : {1, 2}) {
                const std::string what = std::to_string(rate) + " Hz, " + (x == &tone ? "tone, " : "chord, ") +
                                         std::to_string(channels) + " channels";
                const Encoded e = encode(channels == 2 ? signals::interleave(*x, *x) : *x, channels, rate,
                                         {"-m", channels == 2 ? "j" : "m", "-b", bitrate_for(rate, channels)});
                expect_valid(e, what);
                ASSERT_EQ(e.rate, rate) << what;
                for (int ch = 0; ch < channels; ch++) {
                    const std::string t = type_string(e.types[ch]);
                    EXPECT_EQ(sequence_problem(e.types[ch]), "") << what << "\n" << t;
                    ASSERT_GT(t.size(), last) << what;
                    EXPECT_EQ(t.substr(3, last - 2), std::string(last - 2, 'N')) << what << "\n" << t;
                }
            }
    }
}

// Every block sequence is one the state machine allows, for signals with
// attacks at every rate, in mono, joint stereo and stereo, with and
// without -d; joint stereo (also with -d) and stereo without -d give both
// channels the same block type in every granule. Every frame decodes.
TEST(PsymodelE2E, BlockSequencesAreLegalEverywhere)
{
    for (int rate : {44100, 48000, 32000, 22050, 16000, 8000}) {
        const size_t n = rate * 3 / 2;
        const Samples music = signals::music(rate, n, 11);
        // clicks on a tone, and in the right channel only
        const Samples steady = signals::tone(440, 0.3, rate, n);
        const Samples clicked = signals::mix(signals::tone(660, 0.2, rate, n),
                                             signals::clicks(n, rate / 5, rate / 4, 16000, 3));
        for (const ChannelMode &m : channel_modes())
            for (int sig = 0; sig < 2; sig++) {
                Samples x;
                if (m.channels == 1)
                    x = sig == 0 ? music : clicked;
                else
                    x = sig == 0 ? signals::interleave(music, signals::scale(music, 0.7))
                                 : signals::interleave(steady, clicked);
                std::vector<std::string> options = m.options;
                options.insert(options.end(), {"-b", bitrate_for(rate, m.channels)});
                const std::string what = std::to_string(rate) + " Hz " + m.name + (sig ? ", clicks" : ", music");
                const Encoded e = encode(x, m.channels, rate, options);
                expect_valid(e, what);
                ASSERT_EQ(e.rate, rate) << what;
                ASSERT_EQ(e.channels, m.channels) << what;
                EXPECT_EQ(e.mode, m.header_mode) << what;
                for (int ch = 0; ch < m.channels; ch++)
                    EXPECT_EQ(sequence_problem(e.types[ch]), "") << what << " ch " << ch << "\n"
                                                                 << type_string(e.types[ch]);
                // the attacks were seen
                const int attacked = m.channels == 2 && sig == 1 ? 1 : 0;
                EXPECT_NE(type_string(e.types[attacked]).find('A'), std::string::npos)
                    << what << "\n" << type_string(e.types[attacked]);
                if (m.channels == 2 && m.shared_types) {
                    EXPECT_EQ(type_string(e.types[0]), type_string(e.types[1])) << what;
                }
                if (m.channels == 2 && !m.shared_types && sig == 1) {
                    // the steady left channel stays long while the right one switches
                    const std::string left = type_string(e.types[0]);
                    EXPECT_EQ(left.substr(3, left.size() - 8), std::string(left.size() - 8, 'N'))
                        << what << "\n" << left << "\n" << type_string(e.types[1]);
                }
            }
    }
}

// The other tunings of the model keep the stream legal as well: the
// alternative tuning, tonality limits at both ends, and the VBR and ABR
// rate loops, which read the model's thresholds differently.
TEST(PsymodelE2E, TuningsAndRateModes)
{
    const int rate = 44100;
    const Samples music = signals::music(rate, rate * 3 / 2, 5);
    const Samples x = signals::interleave(music, signals::scale(music, 0.6));
    const std::vector<std::vector<std::string>> option_sets = {
        {"--altpsytune"}, {"--cwlimit", "0.2"}, {"--cwlimit", "30"}, {"-v"},
        {"--vbr-new"},    {"--abr", "112"},     {"-h"},              {"-f"},
    };
    for (const auto &options : option_sets) {
        std::string what;
        for (const std::string &o : options) what += o + " ";
        const Encoded e = encode(x, 2, rate, options);
        expect_valid(e, what);
        for (int ch = 0; ch < 2; ch++)
            EXPECT_EQ(sequence_problem(e.types[ch]), "") << what << "\n" << type_string(e.types[ch]);
        EXPECT_EQ(type_string(e.types[0]), type_string(e.types[1])) << what;
        EXPECT_NE(type_string(e.types[0]).find('A'), std::string::npos) << what;
    }
}

// Joint stereo: identical channels are coded mid/side (measured: every
// frame), strongly different ones left/right (measured: every frame but
// the first one or two, which follow the initial ratios of 0).
TEST(PsymodelE2E, MidSideChoice)
{
    for (int rate : {44100, 48000, 32000, 22050, 16000, 8000}) {
        const size_t n = rate * 2;
        const std::string br = bitrate_for(rate, 2);
        const Samples music = signals::music(rate, n, 7);
        const Encoded same = encode(signals::interleave(music, music), 2, rate, {"-m", "j", "-b", br});
        const Encoded distinct = encode(signals::stereo_distinct(rate, n, 5), 2, rate, {"-m", "j", "-b", br});
        const Encoded tone_noise =
            encode(signals::interleave(signals::tone(440, 0.5, rate, n), signals::white_noise(0.3, n, 3)), 2, rate,
                   {"-m", "j", "-b", br});
        const std::string what = std::to_string(rate) + " Hz";
        expect_valid(same, what + ", identical");
        expect_valid(distinct, what + ", distinct");
        expect_valid(tone_noise, what + ", tone and noise");
        EXPECT_GE(share(same.mode_ext, 2), 0.9) << what;
        EXPECT_GE(share(distinct.mode_ext, 0), 0.8) << what;
        EXPECT_GE(share(tone_noise.mode_ext, 0), 0.8) << what;
    }
}

// The quality switch table: -q 2, the default and -q 9 (no model) all give
// valid streams, and the model's work shows in the decoded signal. All
// figures were measured on the music-like signal at 44.1 kHz.
//
// Mono, 48 kbit/s: the overall gain-free SNR is about 31 to 32 dB for all
// three, but before the attacks on the beats it is 35.7 dB (default) and
// 35.9 dB (-q 2) against 28.2 dB without the model: block switching and
// the pre-echo limit of the thresholds.
//
// Mono, 128 kbit/s: gain-free SNR 45.5 dB (default), 45.3 dB (-q 2),
// 41.0 dB (-q 9).
//
// Joint stereo with different channels, 128 kbit/s: the mean band
// noise-to-mask ratio of the left channel is -33 dB (default and -q 2)
// against -2.6 dB with -q 9, which without the model's mid/side ratios
// codes every frame mid/side, so that the busy right channel's noise
// lands in the left one.
TEST(PsymodelE2E, QualitySwitchShowsTheModel)
{
    const int rate = 44100;
    const size_t n = rate * 3;
    const Samples music = signals::music(rate, n, 7);
    const long beat = rate / 4;
    const char *levels[3] = {"2", nullptr, "9"};  // nullptr: the default
    auto name = [&](int i) { return std::string("-q ") + (levels[i] ? levels[i] : "default"); };
    auto run = [&](const Samples &x, int channels, const std::string &bitrate, int i) {
        std::vector<std::string> options = {"-m", channels == 2 ? "j" : "m", "-b", bitrate, "--resample", "44.1"};
        if (levels[i]) options.insert(options.end(), {"-q", levels[i]});
        const std::string what = std::to_string(channels) + " channels, " + bitrate + " kbit/s, " + name(i);
        Encoded e = encode(x, channels, rate, options);
        expect_valid(e, what);
        EXPECT_EQ(e.rate, rate) << what;
        for (int ch = 0; ch < channels; ch++) {
            if (i == 2) {
                // without the model every granule is long
                EXPECT_EQ(type_string(e.types[ch]), std::string(e.types[ch].size(), 'N')) << what;
            } else {
                EXPECT_EQ(sequence_problem(e.types[ch]), "") << what;
            }
        }
        return e;
    };

    // left the music, right half of it plus a tone and noise
    const Samples other = signals::channel(signals::stereo_distinct(rate, n, 3), 2, 1);
    const Samples pair = signals::interleave(music, signals::mix(signals::scale(music, 0.5), other));

    double pre[3] = {}, snr[3] = {}, nmr[3] = {};
    for (int i = 0; i < 3; i++) {
        const Encoded low = run(music, 1, "48", i);
        const Samples decoded = low.mad.channel(0);
        const signals::Comparison cmp = signals::compare(music, decoded, CODEC_DELAY - 2, CODEC_DELAY + 2);
        EXPECT_EQ(cmp.lag, CODEC_DELAY) << name(i);
        EXPECT_GE(cmp.snr_db, 25.0) << name(i);
        pre[i] = pre_attack_snr(music, decoded, CODEC_DELAY, beat, beat);

        const Encoded high = run(music, 1, "128", i);
        snr[i] = signals::compare(music, high.mad.channel(0), CODEC_DELAY, CODEC_DELAY).snr_db;

        const Encoded stereo = run(pair, 2, "128", i);
        nmr[i] = mean_band_nmr(music, stereo.mad.channel(0), CODEC_DELAY, rate);
        if (i == 2) {
            EXPECT_EQ(share(stereo.mode_ext, 2), 1.0) << "-q 9 codes every frame mid/side";
        }
    }
    for (int i : {0, 1}) {
        EXPECT_GE(pre[i] - pre[2], 4.0) << "SNR before the attacks at 48 kbit/s: " << name(i) << " " << pre[i]
                                        << " dB, -q 9 " << pre[2] << " dB";
        EXPECT_GE(snr[i] - snr[2], 2.0) << "SNR at 128 kbit/s: " << name(i) << " " << snr[i] << " dB, -q 9 "
                                        << snr[2] << " dB";
        EXPECT_LE(nmr[i], nmr[2] - 15.0) << "left NMR in joint stereo: " << name(i) << " " << nmr[i]
                                         << " dB, -q 9 " << nmr[2] << " dB";
    }
}
