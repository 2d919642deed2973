// Golden hashes: the encoded bytes of a few configurations are pinned by
// their SHA-256 in tests/golden/encode_hashes.txt, and the same input and
// options give the same bytes on every run.
//
// Two sets: two seconds of the short music-like signal in a handful of
// configurations, and 32 s of a longer piece (signals::song) in every
// setting whose speed matters. The long set is there because a change of
// one unit in the last place of a single floating-point operation (a fused
// multiply-add in a transform, a constant off by one bit) often leaves two
// seconds of a simple signal alone but always moves some decision in half a
// minute of music with transients, quiet passages and a changing spectrum.
//
// Every hash holds whatever the number of threads: the program is run with
// 1, 2, 4 and 8 threads (QUOB_THREADS), whatever the machine has, and the
// ThreadsGolden suite below encodes the short set inside the test process
// with 2, 4 and 8 threads, which the ThreadSanitizer build runs.
//
// Any change to the encoded bits shows here. When a change is meant to
// alter them, regenerate the file with
//   QUOB_REGENERATE_GOLDEN=1 build/tests/quob_tests --gtest_filter='Golden.*'
// and commit it with a message that says why the bytes changed; never
// regenerate to make a failure go away.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "encode_check.h"
#include "encoder_state.h"
#include "frame_driver.h"
#include "frontend.h"
#include "quob.h"
#include "sha256.h"
#include "signals.h"
#include "testutil.h"

namespace {

const std::string kHashFile = std::string(QUOB_TEST_DATA) + "/../golden/encode_hashes.txt";

struct Config {
    const char *name;
    int rate, channels;
    std::vector<std::string> args;
    bool tag_free;  // no Xing frame and no tag: standard output gives the same bytes
};

// Two seconds of the music-like signal at the input rate.
const std::vector<Config> &configs()
{
    static const std::vector<Config> c = {
        {"default_cbr_44100_stereo", 44100, 2, {}, true},
        {"vbr_default_44100_stereo", 44100, 2, {"-v"}, false},
        {"vbr_new_44100_stereo", 44100, 2, {"--vbr-new"}, false},
        {"abr_128_44100_stereo", 44100, 2, {"--abr", "128"}, false},
        {"cbr_64_22050_mono", 22050, 1, {"-m", "m", "-b", "64"}, true},
        {"cbr_q2_44100_stereo", 44100, 2, {"-q", "2"}, true},
        {"cbr_16_8000_stereo", 8000, 2, {"-b", "16"}, true},
        {"cbr_crc_44100_stereo", 44100, 2, {"-p", "-b", "192"}, true},
        // VBR-new with a minimum bitrate above the quality's target (MPEG-2
        // and MPEG-2.5): the granules' lower limit lies above their upper one.
        {"vbr_new_V9_b96_16000_stereo", 16000, 2, {"--vbr-new", "-V", "9", "-b", "96"}, false},
        {"vbr_new_V9_b64_8000_stereo", 8000, 2, {"--vbr-new", "-V", "9", "-b", "64"}, false},
    };
    return c;
}

bool regenerating()
{
    const char *v = std::getenv("QUOB_REGENERATE_GOLDEN");
    return v && *v && std::string(v) != "0";
}

std::map<std::string, std::string> read_hashes()
{
    std::map<std::string, std::string> m;
    std::ifstream f(kHashFile);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string name, hash;
        if (in >> name >> hash) m[name] = hash;
    }
    return m;
}

// Regeneration: sets the given entries, keeps every other one in its place
// and appends new names at the end.
void update_hashes(const std::vector<std::pair<std::string, std::string>> &entries)
{
    std::vector<std::string> lines;
    {
        std::ifstream f(kHashFile);
        std::string line;
        while (std::getline(f, line)) lines.push_back(line);
    }
    if (lines.empty()) {
        lines.push_back("# SHA-256 of the file quob writes for each configuration of tests/test_golden.cpp.");
        lines.push_back("# Regenerated only by a deliberate change whose commit message says why.");
    }
    for (const auto &[name, hash] : entries) {
        bool found = false;
        for (std::string &line : lines) {
            std::istringstream in(line);
            std::string n;
            if (line.empty() || line[0] == '#' || !(in >> n) || n != name) continue;
            line = name + " " + hash;
            found = true;
        }
        if (!found) lines.push_back(name + " " + hash);
    }
    std::string text;
    for (const std::string &line : lines) text += line + "\n";
    testutil::write_file(kHashFile, text);
}

// The thread counts every hash is checked with.
constexpr int kThreadCounts[] = {1, 2, 4, 8};

std::vector<std::string> threads_env(int threads) { return {"QUOB_THREADS=" + std::to_string(threads)}; }

// The input of a short configuration.
signals::Samples short_input(const Config &c)
{
    return e2e::make_signal(e2e::Sig::music, c.rate, c.channels, (size_t)c.rate * 2);
}

// The file of a short configuration; threads 0: as many as the program
// takes itself.
std::string encode_bytes(const testutil::TempDir &dir, const Config &c, const std::string &out = "out.mp3",
                         int threads = 0)
{
    const e2e::Encoded enc = e2e::encode(dir, short_input(c), c.channels, c.rate, c.args, e2e::Input::wav, out, 120,
                                         threads > 0 ? threads_env(threads) : std::vector<std::string>{});
    EXPECT_EQ(enc.run.status, 0) << enc.run.err;
    EXPECT_TRUE(enc.walk.ok()) << enc.walk.issues_text();
    return enc.bytes;
}

TEST(Golden, EncodeHashes)
{
    testutil::TempDir dir;
    const auto expected = read_hashes();
    std::vector<std::pair<std::string, std::string>> found;
    for (const Config &c : configs())
        for (int threads : kThreadCounts) {
            SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(threads) + " threads");
            const std::string bytes = encode_bytes(dir, c, "out.mp3", threads);
            ASSERT_FALSE(bytes.empty());
            const std::string hash = testutil::sha256_hex(bytes);
            if (threads == 1) found.emplace_back(c.name, hash);
            if (regenerating()) continue;
            auto it = expected.find(c.name);
            ASSERT_NE(it, expected.end()) << "no golden hash for " << c.name << " (now " << hash << ")";
            EXPECT_EQ(hash, it->second) << "the encoded bytes changed";
        }
    if (regenerating()) update_hashes(found);
}

// ---- the long signal: one test per setting, Golden.Long_<name>, so that
// the suite runs them side by side. Each pins the file quob writes (the
// same from a process that may use a single processor) and, as
// long_<name>_analysis, the bits of everything the analysis hands to the
// rate control in every frame: the MDCT lines after the mid/side decision,
// the perceptual entropies, the masking thresholds and energies and the
// mid/side energy ratios. The analysis hash sees a change of one unit in
// the last place of the filterbank, the transforms or the psychoacoustic
// model even where no coding decision moves.

// Digest of each frame's analysis, in coding order.
std::string analysis_digests;

void record_analysis(encoder_flags *gfp, const double pe[2][2], const double ms_ener_ratio[2],
                     const double xr[2][2][576], const psy_ratio ratio[2][2])
{
    const encoder_state *gfc = gfp->internal;
    std::string frame;
    auto put = [&frame](const void *p, size_t n) { frame.append((const char *)p, n); };
    for (int gr = 0; gr < gfc->granules_per_frame; gr++) {
        put(&ms_ener_ratio[gr], sizeof(double));
        for (int ch = 0; ch < gfc->channels; ch++) {
            put(&pe[gr][ch], sizeof(double));
            put(xr[gr][ch], sizeof(double) * 576);
            put(&ratio[gr][ch], sizeof(psy_ratio));
        }
    }
    const auto digest = testutil::sha256((const uint8_t *)frame.data(), frame.size());
    analysis_digests.append((const char *)digest.data(), digest.size());
}

#define RECORDING(loop)                                                                                          \
    [](encoder_flags *gfp, const double pe[2][2], const double ms_ener_ratio[2], double xr[2][2][576],          \
       const psy_ratio ratio[2][2], int l3_enc[2][2][576], scalefac_set scalefac[2][2]) {                       \
        record_analysis(gfp, pe, ms_ener_ratio, xr, ratio);                                                      \
        frame_driver_real_calls.loop(gfp, pe, ms_ener_ratio, xr, ratio, l3_enc, scalefac);                       \
    }

// Sets `gf` up as the program does for `args` on `in` and `out` (with the
// frame driver's calls `hooks` when given): false when a step refuses.
bool set_up_as_program(encoder_flags *gf, const frame_driver_hooks *hooks, const std::vector<std::string> &args,
                       const std::string &in, const std::string &out)
{
    std::vector<std::string> words{"quob", "-S"};
    words.insert(words.end(), args.begin(), args.end());
    words.push_back(in);
    words.push_back(out);
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    if (quob_init(gf) != 0) return false;
    if (hooks) gf->internal->hooks = hooks;
    quob_parse_args(gf, (int)words.size(), argv.data());
    quob_init_infile(gf);
    return quob_init_params(gf) >= 0;
}

// Encodes `in` with `args` inside this process, as the program's encode
// loop does, and returns the hash of the analysis of every frame.
std::string analysis_hash(const std::vector<std::string> &args, const std::string &in, const std::string &out)
{
    analysis_digests.clear();
    frame_driver_hooks calls = frame_driver_real_calls;
    calls.iteration_loop = RECORDING(iteration_loop);
    calls.ABR_iteration_loop = RECORDING(ABR_iteration_loop);
    calls.VBR_iteration_loop = RECORDING(VBR_iteration_loop);
    calls.VBR_quantize = [](encoder_flags *gfp, const double pe[2][2], const double ms_ener_ratio[2],
                            double xr[2][2][576], const psy_ratio ratio[2][2], int l3_enc[2][2][576],
                            scalefac_set scalefac[2][2], int32_t frame) {
        record_analysis(gfp, pe, ms_ener_ratio, xr, ratio);
        frame_driver_real_calls.VBR_quantize(gfp, pe, ms_ener_ratio, xr, ratio, l3_enc, scalefac, frame);
    };

    static encoder_flags gf;
    static int16_t buffer[2][1152];
    static unsigned char mp3[QUOB_OUTPUT_BUFFER_SIZE];
    bool ok = set_up_as_program(&gf, &calls, args, in, out);
    int iread = 1;
    while (ok && iread) {
        iread = quob_readframe(&gf, buffer);
        ok = quob_encode_buffer(&gf, buffer[0], buffer[1], iread, mp3, (int)sizeof mp3) >= 0;
    }
    ok = ok && quob_encode_finish(&gf, mp3, (int)sizeof mp3) >= 0;
    quob_close_infile(&gf);
    std::free(gf.vbr_frame_positions);
    gf.vbr_frame_positions = nullptr;
    EXPECT_TRUE(ok) << "the encode inside the test failed";
    EXPECT_FALSE(analysis_digests.empty());
    return testutil::sha256_hex(analysis_digests);
}

constexpr size_t kLongSeconds = 32;

struct LongConfig {
    const char *name;
    int rate;
    std::vector<std::string> args;
};

const std::vector<LongConfig> &long_configs()
{
    static const std::vector<LongConfig> c = {
        {"default", 44100, {}},
        {"h", 44100, {"-h"}},
        {"f", 44100, {"-f"}},
        {"V2", 44100, {"-V", "2"}},
        {"V4", 44100, {"-V", "4"}},
        {"vbr_new_V2", 44100, {"--vbr-new", "-V", "2"}},
        {"abr_128", 44100, {"--abr", "128"}},
        {"mono_b64", 44100, {"-m", "m", "-b", "64"}},
        {"b32_resampled", 44100, {"-b", "32"}},
        {"b320_48000", 48000, {"-b", "320"}},
        {"q1", 44100, {"-q", "1"}},
        {"forced_stereo", 44100, {"-m", "f"}},
    };
    return c;
}

class LongHash : public ::testing::Test {
public:
    explicit LongHash(const LongConfig *c) : c_(c) {}
    void TestBody() override
    {
        testutil::TempDir dir;
        const signals::Samples in = signals::song(c_->rate, (size_t)c_->rate * kLongSeconds, 7);
        const e2e::Encoded enc = e2e::encode(dir, in, 2, c_->rate, c_->args, e2e::Input::wav, "out.mp3", 590);
        ASSERT_EQ(enc.run.status, 0) << enc.run.err;
        EXPECT_TRUE(enc.walk.ok()) << enc.walk.issues_text();
        ASSERT_FALSE(enc.bytes.empty());
        // The same bytes with every thread count.
        for (int threads : kThreadCounts) {
            const e2e::Encoded forced = e2e::encode(dir, in, 2, c_->rate, c_->args, e2e::Input::wav, "threads.mp3",
                                                    590, threads_env(threads));
            ASSERT_EQ(forced.run.status, 0) << forced.run.err;
            EXPECT_TRUE(forced.bytes == enc.bytes) << threads << " threads give other bytes";
        }
        // The same bytes from one processor, where the encoder works alone.
        {
            cpu_set_t all, one;
            ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
            CPU_ZERO(&one);
            for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
                if (CPU_ISSET(cpu, &all)) {
                    CPU_SET(cpu, &one);
                    break;
                }
            ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
            const e2e::Encoded alone =
                e2e::encode(dir, in, 2, c_->rate, c_->args, e2e::Input::wav, "alone.mp3", 590);
            sched_setaffinity(0, sizeof all, &all);
            ASSERT_EQ(alone.run.status, 0) << alone.run.err;
            EXPECT_TRUE(alone.bytes == enc.bytes) << "one processor gives other bytes";
        }
        const std::string key = std::string("long_") + c_->name;
        const std::vector<std::pair<std::string, std::string>> found = {
            {key, testutil::sha256_hex(enc.bytes)},
            {key + "_analysis", analysis_hash(c_->args, dir.file("in.wav"), dir.file("in_process.mp3"))},
        };
        if (regenerating()) {
            update_hashes(found);
            return;
        }
        const auto expected = read_hashes();
        for (const auto &[name, hash] : found) {
            auto it = expected.find(name);
            ASSERT_NE(it, expected.end()) << "no golden hash for " << name << " (now " << hash << ")";
            EXPECT_EQ(hash, it->second) << (name == key ? "the encoded bytes changed" : "the analysis changed");
        }
    }

private:
    const LongConfig *c_;
};

// Registered under the suite name Golden so that one filter runs and
// regenerates both sets. The factory hands out the plain test type, the
// fixture of the suite's other tests.
const bool long_registered = [] {
    for (const LongConfig &c : long_configs())
        ::testing::RegisterTest("Golden", (std::string("Long_") + c.name).c_str(), nullptr, nullptr, __FILE__,
                                __LINE__, [&c]() -> ::testing::Test * { return new LongHash(&c); });
    return true;
}();

// The same input and options give the same bytes: twice to a file, and to
// standard output where the file has neither Xing frame nor tag.
TEST(Golden, SameBytesEveryRun)
{
    testutil::TempDir dir;
    for (const Config &c : configs()) {
        SCOPED_TRACE(c.name);
        const std::string first = encode_bytes(dir, c, "a.mp3");
        const std::string second = encode_bytes(dir, c, "b.mp3");
        ASSERT_FALSE(first.empty());
        EXPECT_TRUE(first == second) << "two runs differ";
        if (c.tag_free) {
            const std::string piped = encode_bytes(dir, c, "-");
            EXPECT_TRUE(first == piped) << "standard output differs from the file";
        }
    }
}

// ---- the same files from encodes inside this process with 2, 4 and 8
// threads: the suite the ThreadSanitizer build runs.

using testutil::ThreadsForced;

// The file that the program writes for `args` on `in`, encoded through the
// library's calls in this process as the program's encode loop makes them.
std::string file_in_process(const std::vector<std::string> &args, const std::string &in, const std::string &out)
{
    static encoder_flags gf;
    static int16_t buffer[2][1152];
    bool ok = set_up_as_program(&gf, nullptr, args, in, out);
    FILE *outf = ok ? std::fopen(out.c_str(), "wb") : nullptr;
    ok = ok && outf != nullptr;
    std::vector<unsigned char> mp3;
    if (ok) {
        mp3.resize((size_t)std::max(QUOB_OUTPUT_BUFFER_SIZE, quob_max_output_bytes(&gf, 1152)));
        quob_id3v2_tag(&gf, outf);
    }
    int iread = 1;
    while (ok && iread) {
        iread = quob_readframe(&gf, buffer);
        const int r = quob_encode_buffer(&gf, buffer[0], buffer[1], iread, mp3.data(), (int)mp3.size());
        ok = r >= 0 && std::fwrite(mp3.data(), 1, (size_t)r, outf) == (size_t)r;
    }
    if (ok) {
        const int r = quob_encode_finish(&gf, mp3.data(), (int)mp3.size());
        ok = r >= 0 && std::fwrite(mp3.data(), 1, (size_t)r, outf) == (size_t)r;
    }
    if (outf) ok = std::fclose(outf) == 0 && ok;
    if (ok) quob_mp3_tags(&gf);
    quob_close_infile(&gf);
    std::free(gf.vbr_frame_positions);
    gf.vbr_frame_positions = nullptr;
    EXPECT_TRUE(ok) << "the encode inside the test failed";
    return ok ? testutil::read_file(out) : std::string();
}

// Every short configuration with `threads` threads inside this process.
void short_set_in_process(int threads)
{
    ThreadsForced forced(threads);
    testutil::TempDir dir;
    const auto expected = read_hashes();
    for (const Config &c : configs()) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.file("in.wav");
        ASSERT_TRUE(signals::write_wav(in, short_input(c), c.channels, c.rate));
        const std::string bytes = file_in_process(c.args, in, dir.file("out.mp3"));
        ASSERT_FALSE(bytes.empty());
        auto it = expected.find(c.name);
        ASSERT_NE(it, expected.end()) << c.name;
        EXPECT_EQ(testutil::sha256_hex(bytes), it->second) << "other bytes with " << threads << " threads";
    }
}

// One setting of the long set inside this process.
void long_in_process(const char *name, int threads)
{
    const LongConfig *c = nullptr;
    for (const LongConfig &l : long_configs())
        if (std::string(l.name) == name) c = &l;
    ASSERT_NE(c, nullptr);
    ThreadsForced forced(threads);
    testutil::TempDir dir;
    const std::string in = dir.file("in.wav");
    ASSERT_TRUE(signals::write_wav(in, signals::song(c->rate, (size_t)c->rate * kLongSeconds, 7), 2, c->rate));
    const auto expected = read_hashes();
    auto it = expected.find(std::string("long_") + name);
    ASSERT_NE(it, expected.end()) << name;
    EXPECT_EQ(testutil::sha256_hex(file_in_process(c->args, in, dir.file("out.mp3"))), it->second)
        << "other bytes with " << threads << " threads";
}

TEST(ThreadsGolden, ShortSetWithTwoThreads) { short_set_in_process(2); }
TEST(ThreadsGolden, ShortSetWithFourThreads) { short_set_in_process(4); }
TEST(ThreadsGolden, ShortSetWithEightThreads) { short_set_in_process(8); }
// The two channels' chains of VBR-old bisections, and VBR-new's codings
// over every helper, on half a minute of music.
TEST(ThreadsGolden, LongVbrOldWithFourThreads) { long_in_process("V2", 4); }
TEST(ThreadsGolden, LongVbrNewWithEightThreads) { long_in_process("vbr_new_V2", 8); }

TEST(Golden, Sha256KnownValues)
{
    EXPECT_EQ(testutil::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(testutil::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(testutil::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // 56 to 64 bytes: the length goes into a second padding block.
    EXPECT_EQ(testutil::sha256_hex(std::string(64, 'a')),
              "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
    EXPECT_EQ(testutil::sha256_hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
