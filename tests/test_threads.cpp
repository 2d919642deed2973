// Several encoders and decoders in one process, each in a thread of its
// own, all at once: every stream must come out with the bytes that the
// same encode or decode gives alone. The encoders differ in every setting
// that chooses tables or code paths (constant, average and both variable
// bitrates, mono and stereo, MPEG-1 and MPEG-2, resampling, the
// alternative tuning, CRC, Ogg Vorbis), and each may start its own second
// thread. The build with ThreadSanitizer runs these suites (Threads*).
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "decoder.h"
#include "encoder_state.h"
#include "frame_driver.h"
#include "mp3walk.h"
#include "parallel.h"
#include "signals.h"
#include "stream.h"
#include "testutil.h"
#include "util.h"

namespace {

// Seconds of input per encode: enough frames for the reservoir, the
// block switching and the VBR bitrate choice to come into play.
constexpr double kSeconds = 2.5;

struct Setting {
    const char *name;
    int in_rate;
    int channels;  // of the input
    bool ogg;
    void (*apply)(encoder_flags *gf);
};

const std::vector<Setting> &settings()
{
    static const std::vector<Setting> all = [] {
        std::vector<Setting> s = {
            {"cbr-128-joint", 44100, 2, false, [](encoder_flags *gf) { gf->bitrate_kbps = 128; }},
            {"abr-160", 44100, 2, false,
             [](encoder_flags *gf) {
                 gf->vbr_mode = VBR_ABR;
                 gf->abr_bitrate_kbps = 160;
             }},
            {"vbr-old-V2", 44100, 2, false,
             [](encoder_flags *gf) {
                 gf->vbr_mode = VBR_OLD;
                 gf->vbr_quality = 2;
             }},
            {"vbr-new-V4-mono", 44100, 1, false,
             [](encoder_flags *gf) {
                 gf->vbr_mode = VBR_NEW;
                 gf->vbr_quality = 4;
             }},
            {"resample-48k-to-22k-downmix", 48000, 2, false,
             [](encoder_flags *gf) {
                 gf->out_samplerate = 22050;
                 gf->bitrate_kbps = 48;
                 gf->mode = MONO;
             }},
            {"cbr-32k-q2-altpsy-crc", 32000, 2, false,
             [](encoder_flags *gf) {
                 gf->bitrate_kbps = 96;
                 gf->quality = 2;
                 gf->alt_psy_tuning = 1;
                 gf->error_protection = 1;
                 gf->mode = STEREO;
             }},
            {"vbr-new-V2-22k", 22050, 2, false,
             [](encoder_flags *gf) {
                 gf->vbr_mode = VBR_NEW;
                 gf->vbr_quality = 2;
             }},
        };
#ifdef QUOB_HAVE_VORBIS
        s.push_back({"ogg", 44100, 2, true, [](encoder_flags *gf) { gf->ogg_output = 1; }});
#else
        s.push_back({"cbr-8k-mono", 8000, 1, false, [](encoder_flags *gf) { gf->bitrate_kbps = 16; }});
#endif
        return s;
    }();
    return all;
}

// The input of a setting (of the table, or a copy of one of its rows):
// music-like stereo (or its left channel), the two channels apart.
const signals::Samples &input_of(const Setting &s)
{
    static std::vector<signals::Samples> inputs(settings().size());
    size_t i = 0;
    while (i + 1 < settings().size() && std::string(settings()[i].name) != s.name) i++;
    if (inputs[i].empty()) {
        const size_t frames = (size_t)(kSeconds * s.in_rate);
        const signals::Samples song = signals::song(s.in_rate, frames, 7 + (uint32_t)i);
        inputs[i] = s.channels == 2 ? song : signals::channel(song, 2, 0);
    }
    return inputs[i];
}

// An Ogg stream with the serial number and the checksum of every page
// cleared: those are all that two encodes of the same input may differ in,
// the serial number coming from the clock and the stream's address.
std::string without_serial(std::string bytes)
{
    size_t p = 0;
    while (p + 27 <= bytes.size() && bytes.compare(p, 4, "OggS") == 0) {
        const size_t segments = (unsigned char)bytes[p + 26];
        if (p + 27 + segments > bytes.size()) break;
        size_t body = 0;
        for (size_t k = 0; k < segments; k++) body += (unsigned char)bytes[p + 27 + k];
        std::memset(&bytes[p + 14], 0, 4);
        std::memset(&bytes[p + 22], 0, 4);
        p += 27 + segments + body;
    }
    return bytes;
}

// One whole encode through the library's calls; the bytes, or a text
// starting with "error" when a call failed. `prepare` (when given) sees
// the record after its set-up, before the first frame, and `done` before
// the finish.
std::string encode_stream(const Setting &s, const std::function<void(encoder_flags *)> &prepare = {},
                          const std::function<void(encoder_flags *)> &done = {},
                          const std::function<void(encoder_flags *)> &each_call = {})
{
    const signals::Samples &pcm = input_of(s);
    encoder_flags gf;
    if (quob_init(&gf) != 0) return "error: quob_init";
    gf.num_channels = s.channels;
    gf.in_samplerate = s.in_rate;
    gf.num_samples = (uint32_t)(pcm.size() / (size_t)s.channels);
    gf.silent = 1;
    s.apply(&gf);
    if (quob_init_params(&gf) != 0) {
        freegfc(gf.internal);
        return "error: quob_init_params";
    }
    if (prepare) prepare(&gf);
    std::string bytes;
    std::vector<unsigned char> out((size_t)quob_max_output_bytes(&gf, 1152));
    std::vector<int16_t> l(1152), r(1152);
    const size_t frames = pcm.size() / (size_t)s.channels;
    for (size_t pos = 0; pos < frames; pos += 1152) {
        const int n = (int)std::min<size_t>(1152, frames - pos);
        for (int i = 0; i < n; i++) {
            l[(size_t)i] = pcm[(pos + (size_t)i) * (size_t)s.channels];
            r[(size_t)i] = pcm[(pos + (size_t)i) * (size_t)s.channels + (size_t)(s.channels - 1)];
        }
        const int got = quob_encode_buffer(&gf, l.data(), r.data(), n, out.data(), (int)out.size());
        if (got < 0) {
            freegfc(gf.internal);
            std::free(gf.vbr_frame_positions);
            return "error: quob_encode_buffer " + std::to_string(got);
        }
        bytes.append((const char *)out.data(), (size_t)got);
        if (each_call) each_call(&gf);
    }
    if (done) done(&gf);
    const int got = quob_encode_finish(&gf, out.data(), (int)out.size());
    std::free(gf.vbr_frame_positions);
    if (got < 0) return "error: quob_encode_finish " + std::to_string(got);
    bytes.append((const char *)out.data(), (size_t)got);
    return bytes;
}

// The bytes that two encodes of a setting must share.
std::string encode(const Setting &s) { return s.ogg ? without_serial(encode_stream(s)) : encode_stream(s); }

// The stream of each setting encoded alone, before any test runs two.
const std::vector<std::string> &serial_streams()
{
    static const std::vector<std::string> streams = [] {
        std::vector<std::string> v;
        for (const Setting &s : settings()) v.push_back(encode(s));
        return v;
    }();
    return streams;
}

// Where two streams part (for the failure message).
std::string first_difference(const std::string &a, const std::string &b)
{
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
    return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + ", first difference at byte " +
           std::to_string(i);
}

// Encodes the settings `which` at once, one thread each, all starting
// together, and compares every stream with its encode alone.
void encode_at_once(const std::vector<size_t> &which)
{
    const std::vector<std::string> &alone = serial_streams();
    std::vector<std::string> got(which.size());
    std::latch start((std::ptrdiff_t)which.size());
    std::vector<std::thread> threads;
    for (size_t k = 0; k < which.size(); k++)
        threads.emplace_back([&, k] {
            start.arrive_and_wait();
            got[k] = encode(settings()[which[k]]);
        });
    for (std::thread &t : threads) t.join();
    for (size_t k = 0; k < which.size(); k++) {
        const Setting &s = settings()[which[k]];
        SCOPED_TRACE(s.name);
        ASSERT_EQ(alone[which[k]].rfind("error", 0), std::string::npos) << alone[which[k]];
        ASSERT_GT(alone[which[k]].size(), 1000u);
        EXPECT_TRUE(got[k] == alone[which[k]]) << first_difference(got[k], alone[which[k]]);
    }
}

}  // namespace

TEST(ThreadsEncoders, TwoAtOnce)
{
    const size_t n = settings().size();
    for (size_t a = 0; a + 1 < n; a += 2) {
        SCOPED_TRACE(std::string(settings()[a].name) + " with " + settings()[a + 1].name);
        encode_at_once({a, a + 1});
    }
    // Pairs across the groups as well: each VBR mode beside constant bitrate.
    encode_at_once({0, 3});
    encode_at_once({1, 6});
    encode_at_once({2, 5});
}

TEST(ThreadsEncoders, FourAtOnce)
{
    const size_t n = settings().size();
    for (size_t a = 0; a + 3 < n; a += 4) {
        SCOPED_TRACE("from " + std::string(settings()[a].name));
        encode_at_once({a, a + 1, a + 2, a + 3});
    }
    encode_at_once({1, 3, 4, n - 1});
}

// Two encoders with the same settings on the same input.
TEST(ThreadsEncoders, SameSettingTwice)
{
    for (size_t a : {size_t(2), size_t(3), settings().size() - 1}) {
        SCOPED_TRACE(settings()[a].name);
        encode_at_once({a, a});
    }
}

// ---- decoders

namespace {

// The PCM of an MP3 file through the file interface with a decoder of its
// own; channels interleaved per frame, as little-endian bytes.
std::string decode_mp3(const std::string &path)
{
    auto dec = std::make_unique<mp3_decoder>();
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return "error: open";
    std::string pcm;
    input_stream_info info{};
    if (quob_decode_initfile(dec.get(), f, &info) != 0) {
        std::fclose(f);
        ExitMP3(&dec->mp);
        return "error: quob_decode_initfile";
    }
    int16_t left[1152], right[1152];
    int n;
    while ((n = quob_decode_fromfile(dec.get(), f, left, right, &info)) > 0)
        for (int i = 0; i < n; i++) {
            for (int16_t v : {left[i], right[i]}) {
                pcm += (char)(v & 0xFF);
                pcm += (char)((v >> 8) & 0xFF);
                if (info.channels == 1) break;
            }
        }
    std::fclose(f);
    ExitMP3(&dec->mp);
    return pcm;
}

#ifdef QUOB_HAVE_VORBIS
// The PCM of an Ogg Vorbis file through the decoding calls of a record.
std::string decode_ogg(const std::string &path)
{
    encoder_flags gf;
    if (quob_init(&gf) != 0) return "error: quob_init";
    FILE *f = std::fopen(path.c_str(), "rb");
    std::string pcm = "error: open";
    input_stream_info info{};
    if (f != nullptr && quob_decode_ogg_initfile(&gf, f, &info) == 0) {
        pcm.clear();
        int16_t left[1152], right[1152];
        int n;
        while ((n = quob_decode_ogg_fromfile(&gf, f, left, right, &info)) > 0)
            for (int i = 0; i < n; i++) {
                pcm.append((const char *)&left[i], 2);
                if (info.channels == 2) pcm.append((const char *)&right[i], 2);
            }
    }
    if (f != nullptr) std::fclose(f);
    freegfc(gf.internal);
    return pcm;
}
#endif

// A file and the decode that reads it.
struct Decode {
    std::string path;
    std::string (*decode)(const std::string &path);
};

// Runs the decodes at once, one thread each, and compares each PCM with
// the same decode alone.
void decode_at_once(const std::vector<Decode> &decodes)
{
    std::vector<std::string> alone, got(decodes.size());
    for (const Decode &d : decodes) alone.push_back(d.decode(d.path));
    std::latch start((std::ptrdiff_t)decodes.size());
    std::vector<std::thread> threads;
    for (size_t k = 0; k < decodes.size(); k++)
        threads.emplace_back([&, k] {
            start.arrive_and_wait();
            got[k] = decodes[k].decode(decodes[k].path);
        });
    for (std::thread &t : threads) t.join();
    for (size_t k = 0; k < decodes.size(); k++) {
        SCOPED_TRACE(decodes[k].path);
        ASSERT_EQ(alone[k].rfind("error", 0), std::string::npos) << alone[k];
        ASSERT_GT(alone[k].size(), 100000u);
        EXPECT_TRUE(got[k] == alone[k]) << first_difference(got[k], alone[k]);
    }
}

}  // namespace

// An MPEG-1 stereo stream, an MPEG-2 mono stream (other tables, rates and
// bit reservoir) and a VBR stream with all block types, two at once.
TEST(ThreadsDecoders, TwoMp3DecodesAtOnce)
{
    testutil::TempDir dir;
    const std::vector<std::string> &streams = serial_streams();
    const std::string a = dir.file("cbr.mp3"), b = dir.file("resampled.mp3"), c = dir.file("vbr.mp3");
    testutil::write_file(a, streams[0]);
    testutil::write_file(b, streams[4]);
    testutil::write_file(c, streams[2]);
    decode_at_once({{a, decode_mp3}, {b, decode_mp3}});
    decode_at_once({{a, decode_mp3}, {c, decode_mp3}});
    decode_at_once({{c, decode_mp3}, {c, decode_mp3}});
}

#ifdef QUOB_HAVE_VORBIS
// Two Ogg Vorbis decodes and an MP3 decode at once.
TEST(ThreadsDecoders, OggDecodesBesideMp3)
{
    testutil::TempDir dir;
    const std::string ogg = dir.file("a.ogg"), mp3 = dir.file("a.mp3");
    testutil::write_file(ogg, encode_stream(settings().back()));
    testutil::write_file(mp3, serial_streams()[3]);
    decode_at_once({{ogg, decode_ogg}, {ogg, decode_ogg}, {mp3, decode_mp3}});
}
#endif

// ---- the encoder's helper threads

namespace {

using testutil::ThreadsForced;

// A task that keeps its helper until it is released.
struct Blocker {
    std::atomic<bool> started{false}, release{false};
    pool_task task;
    worker_pool *held = nullptr;
    static void run(void *arg)
    {
        Blocker *b = static_cast<Blocker *>(arg);
        b->started.store(true);
        while (!b->release.load()) std::this_thread::yield();
    }
    // Keeps helper `helper` of `pool` (-1: whichever is free) busy from
    // now on: the tasks given to it meanwhile are taken back by their
    // givers.
    // A submission may wake no sleeping helper (after tasks that were
    // taken back, the pool lets some submissions go without a wake, and
    // their givers take them back), so the task is given again until a
    // helper begins it.
    void hold(worker_pool *pool, int helper = -1)
    {
        held = pool;
        for (;;) {
            pool_submit(pool, &task, run, this, helper);
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
            while (!started.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            if (started.load() || !pool_take(pool, &task)) break;
        }
        while (!started.load()) std::this_thread::yield();
    }
    // Lets the helper held go, once its task has ended.
    void let_go()
    {
        if (held == nullptr) return;
        release.store(true);
        pool_wait(held, &task);
        held = nullptr;
    }
};

const Setting &setting_named(const char *name)
{
    for (const Setting &s : settings())
        if (std::string(s.name) == name) return s;
    ADD_FAILURE() << "no setting " << name;
    return settings()[0];
}

// The stream of `s` on the calling thread alone.
std::string one_thread_stream(const Setting &s)
{
    ThreadsForced one(1);
    return encode_stream(s);
}

// cbr-128-joint's signal at an average of 128 kbit/s: joint stereo with
// mid/side frames.
Setting abr_128_joint()
{
    Setting s = setting_named("cbr-128-joint");
    s.apply = [](encoder_flags *gf) {
        gf->vbr_mode = VBR_ABR;
        gf->abr_bitrate_kbps = 128;
    };
    return s;
}

}  // namespace

// The number of threads comes from QUOB_THREADS when that is a number from
// 1 up, else from the processors the process may use.
TEST(ThreadsPool, ThreadCountFromTheEnvironment)
{
    const int processors = processors_available();
    const struct {
        const char *value;
        int threads;
    } cases[] = {{"1", 1}, {"3", 3}, {"8", 8}, {"0", processors}, {"-2", processors}, {"x", processors},
                 {"4x", processors}, {"", processors}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("QUOB_THREADS=\"") + c.value + "\"");
        ThreadsForced forced(c.value);
        EXPECT_EQ(threads_allowed(), c.threads);
    }
    // One thread: the encoder starts no helper at all.
    ThreadsForced one(1);
    encoder_flags gf;
    ASSERT_EQ(quob_init(&gf), 0);
    EXPECT_EQ(encoder_pool(gf.internal, 7), nullptr);
    freegfc(gf.internal);
}

// A task that no helper has begun when its giver waits for it is taken
// back and runs on the giver's thread; one a helper runs is waited for.
TEST(ThreadsPool, GiverTakesBackATaskNoHelperBegan)
{
    worker_pool *pool = pool_start(1);
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(pool_helpers(pool), 1);
    pool_watch_load(pool, false);
    Blocker blocker;
    pool_task busy;
    pool_submit(pool, &busy, Blocker::run, &blocker);
    while (!blocker.started.load()) std::this_thread::yield();
    EXPECT_FALSE(pool_helper_free(pool));

    std::thread::id ran_on;
    pool_task queued;
    pool_submit(pool, &queued, [](void *arg) { *static_cast<std::thread::id *>(arg) = std::this_thread::get_id(); },
                &ran_on);
    EXPECT_FALSE(pool_wait(pool, &queued));
    EXPECT_EQ(ran_on, std::this_thread::get_id());

    blocker.release.store(true);
    EXPECT_TRUE(pool_wait(pool, &busy));
    const pool_counts counts = pool_statistics(pool);
    EXPECT_EQ(counts.helped, 1);
    EXPECT_EQ(counts.taken_back, 1);
    pool_stop(pool);
}

// A process confined to some of the machine's processors (taskset, a
// cpuset) finds the machine busy when threads take all of those, however
// many others stand idle: a batch of encodes on them runs as on one thread.
TEST(ThreadsPool, ProcessorsOfTheMaskAllTakenMakeABusyMachine)
{
    if (std::FILE *f = std::fopen("/proc/loadavg", "r"))
        std::fclose(f);
    else
        GTEST_SKIP() << "no count of runnable threads here";
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int c = 0; c < CPU_SETSIZE && CPU_COUNT(&two) < 2; c++)
        if (CPU_ISSET(c, &all)) CPU_SET(c, &two);
    if (CPU_COUNT(&two) < 2) GTEST_SKIP() << "one processor";
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);

    worker_pool *pool = pool_start(1);
    ASSERT_NE(pool, nullptr);
    std::atomic<bool> stop{false};
    std::vector<std::thread> spinners;
    for (int i = 0; i < 2; i++)
        spinners.emplace_back([&stop] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    bool busy = false;
    for (int i = 0; i < 100 && !busy; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        busy = pool_machine_busy(pool);
    }
    stop.store(true);
    for (auto &t : spinners) t.join();
    pool_stop(pool);
    sched_setaffinity(0, sizeof all, &all);
    EXPECT_TRUE(busy);
}

// An encoder whose helper never comes: every task it gives is taken back,
// and the stream is that of one thread.
TEST(ThreadsPool, EncoderWhoseHelperNeverComes)
{
    for (const char *name : {"cbr-128-joint", "vbr-old-V2", "vbr-new-V2-22k"}) {
        SCOPED_TRACE(name);
        const Setting &s = setting_named(name);
        const std::string alone = one_thread_stream(s);
        ThreadsForced two(2);
        Blocker blocker;
        worker_pool *pool = nullptr;
        long taken_back = 0;
        const std::string blocked = encode_stream(
            s,
            [&](encoder_flags *gf) {
                pool = encoder_pool(gf->internal, encoder_helpers_wanted(gf, gf->internal));
                ASSERT_NE(pool, nullptr);
                pool_watch_load(pool, false);
                blocker.hold(pool);
            },
            [&](encoder_flags *) {
                taken_back = pool_statistics(pool).taken_back;
                blocker.let_go();
            });
        EXPECT_GT(taken_back, 10);
        EXPECT_TRUE(blocked == alone) << first_difference(blocked, alone);
    }
}

// Constant and average bitrates run three frames at once with two helpers:
// the model of a frame on one, the filterbank of the frame before it and
// the writing of the frame coded before that on the other, the coding on
// the giver's thread. Whichever helper never comes (its tasks are then
// taken back and run in their order by the giver), the stream is that of
// one thread. The average bitrate in joint stereo takes its mid/side
// frames' mid and side spectra from the filterbank's task as well.
TEST(ThreadsPool, ThreeFramesAtOnceWhicheverHelperNeverComes)
{
    const Setting abr_joint = abr_128_joint();
    const Setting *cases[] = {&setting_named("cbr-128-joint"), &setting_named("abr-160"), &abr_joint,
                              &setting_named("cbr-32k-q2-altpsy-crc"), &setting_named("resample-48k-to-22k-downmix")};
    for (const Setting *c : cases) {
        const Setting &s = *c;
        const std::string name = std::string(s.name) + (c == &abr_joint ? " as abr-128" : "");
        const std::string alone = one_thread_stream(s);
        ASSERT_EQ(alone.rfind("error", 0), std::string::npos) << alone;
        if (c == &abr_joint) {
            const mp3walk::Result walked = mp3walk::walk_bytes(alone);
            ASSERT_TRUE(walked.ok()) << walked.issues_text();
            int mid_side = 0;
            for (const mp3walk::Frame &f : walked.frames) mid_side += (f.hdr.mode_extension & 2) != 0;
            ASSERT_GT(mid_side, 10) << name;
        }
        for (int blocked : {-1, (int)HELPER_ANALYSIS, (int)HELPER_FILTERBANK}) {
            SCOPED_TRACE(name + ", helper blocked: " + std::to_string(blocked));
            ThreadsForced three(3);
            Blocker blocker;
            worker_pool *pool = nullptr;
            pool_counts counts{0, 0};
            const std::string got = encode_stream(
                s,
                [&](encoder_flags *gf) {
                    gf->internal->ways_forced = 1;
                    pool = encoder_pool(gf->internal, encoder_helpers_wanted(gf, gf->internal));
                    ASSERT_NE(pool, nullptr);
                    ASSERT_EQ(pool_helpers(pool), 2);
                    pool_watch_load(pool, false);
                    if (blocked >= 0) blocker.hold(pool, blocked);
                },
                [&](encoder_flags *) {
                    counts = pool_statistics(pool);
                    blocker.let_go();
                });
            if (blocked >= 0) {
                EXPECT_GT(counts.taken_back, 10);
            }
            EXPECT_GT(counts.helped + counts.taken_back, 10);
            EXPECT_TRUE(got == alone) << first_difference(got, alone);
        }
    }
}

// Once the model is set up, the tasks of three frames at once run on past
// the call that gave them (beside the caller's work between its calls),
// and the next call, the finish or the end of the encoder waits for them:
// frame after frame they run on and the stream is that of one thread; an
// encoder ended in the middle of its stream, while its tasks run or wait
// for a helper that never comes (the end then runs them itself), waits
// for them before its records go.
TEST(ThreadsPool, ThreeFramesAtOnceRunOnPastTheCall)
{
    for (const char *name : {"cbr-128-joint", "abr-160"}) {
        SCOPED_TRACE(name);
        const Setting &s = setting_named(name);
        const std::string alone = one_thread_stream(s);
        ASSERT_EQ(alone.rfind("error", 0), std::string::npos) << alone;
        ThreadsForced three(3);
        int calls = 0, running = 0;
        const std::string got = encode_stream(
            s,
            [](encoder_flags *gf) {
                gf->internal->ways_forced = 1;
                if (worker_pool *pool = encoder_pool(gf->internal, encoder_helpers_wanted(gf, gf->internal)))
                    pool_watch_load(pool, false);
            },
            {},
            [&](encoder_flags *gf) {
                calls++;
                running += frame_driver_tasks_running(gf->internal) ? 1 : 0;
            });
        EXPECT_GT(running, calls - 5);
        EXPECT_TRUE(got == alone) << first_difference(got, alone);
    }

    const Setting &s = setting_named("cbr-128-joint");
    const signals::Samples &pcm = input_of(s);
    for (int blocked : {-1, (int)HELPER_ANALYSIS, (int)HELPER_FILTERBANK}) {
        SCOPED_TRACE("ended in the middle, helper blocked: " + std::to_string(blocked));
        ThreadsForced three(3);
        encoder_flags gf;
        ASSERT_EQ(quob_init(&gf), 0);
        gf.num_channels = s.channels;
        gf.in_samplerate = s.in_rate;
        gf.num_samples = (uint32_t)(pcm.size() / (size_t)s.channels);
        gf.silent = 1;
        s.apply(&gf);
        ASSERT_EQ(quob_init_params(&gf), 0);
        gf.internal->ways_forced = 1;
        worker_pool *pool = encoder_pool(gf.internal, encoder_helpers_wanted(&gf, gf.internal));
        ASSERT_NE(pool, nullptr);
        pool_watch_load(pool, false);
        std::vector<unsigned char> out((size_t)quob_max_output_bytes(&gf, 1152));
        std::vector<int16_t> l(1152), r(1152);
        Blocker blocker;
        for (int frame = 0; frame < 40; frame++) {
            // (the tasks of the last call wait for this helper)
            if (frame == 39 && blocked >= 0) blocker.hold(pool, blocked);
            for (size_t i = 0; i < 1152; i++) {
                l[i] = pcm[(1152 * (size_t)frame + i) * (size_t)s.channels];
                r[i] = pcm[(1152 * (size_t)frame + i) * (size_t)s.channels + (size_t)(s.channels - 1)];
            }
            ASSERT_GE(quob_encode_buffer(&gf, l.data(), r.data(), 1152, out.data(), (int)out.size()), 0);
        }
        EXPECT_TRUE(frame_driver_tasks_running(gf.internal));
        const long taken_back = pool_statistics(pool).taken_back;
        if (blocked >= 0) {
            frame_driver_end(gf.internal);
            EXPECT_FALSE(frame_driver_tasks_running(gf.internal));
            EXPECT_GT(pool_statistics(pool).taken_back, taken_back);
            blocker.let_go();
        }
        freegfc(gf.internal);
        std::free(gf.vbr_frame_positions);
    }
}

// The ways a frame runs change as the encoder measures them (alone, two
// frames at once, three at once): with every change from one to another,
// frame after frame, the frames still run in their order (a filterbank
// that waits comes before the next one, the coded frame that waits for the
// writer is written before the next) and the stream is that of one thread.
// The settings: constant bitrate with and without the model (-q 9), the
// average bitrate in stereo and in joint stereo, MPEG-2 with resampling
// and mono.
TEST(ThreadsPool, EveryChangeOfWayKeepsTheBytes)
{
    Setting fast = setting_named("cbr-128-joint");
    fast.apply = [](encoder_flags *gf) {
        gf->bitrate_kbps = 128;
        gf->quality = 9;
    };
    const Setting abr_joint = abr_128_joint();
    const Setting *cases[] = {&setting_named("cbr-128-joint"), &fast, &setting_named("abr-160"), &abr_joint,
                              &setting_named("resample-48k-to-22k-downmix"), &setting_named("cbr-32k-q2-altpsy-crc")};
    for (const Setting *s : cases) {
        SCOPED_TRACE(std::string(s->name) + (s == &fast ? " -q 9" : s == &abr_joint ? " as abr-128" : ""));
        const std::string alone = one_thread_stream(*s);
        ASSERT_EQ(alone.rfind("error", 0), std::string::npos) << alone;
        ThreadsForced three(3);
        const std::string got = encode_stream(*s, [](encoder_flags *gf) {
            gf->internal->ways_forced = 2;
            if (worker_pool *pool = encoder_pool(gf->internal, encoder_helpers_wanted(gf, gf->internal)))
                pool_watch_load(pool, false);
        });
        EXPECT_TRUE(got == alone) << first_difference(got, alone);
    }
}

// VBR-old's chains of searches (two, with a third thread three, and with
// a fourth the twin of channel 1's second search) with every predicted
// step width and start gain wrong: a search that started from a
// prediction is run again unless its first gain search from the right
// state finds the same (or, with the second seam, always), and the stream
// is that of one thread.
TEST(ThreadsPool, WrongPredictionsAreRedone)
{
    Setting s = setting_named("vbr-old-V2");
    s.apply = [](encoder_flags *gf) {
        gf->vbr_mode = VBR_OLD;
        gf->vbr_quality = 2;
        gf->mode = STEREO;  // four searches a frame, two per channel
    };
    const std::string alone = one_thread_stream(s);
    for (int threads : {3, 4, 5})
        for (int wrong : {1, 2}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, seam " + std::to_string(wrong));
            ThreadsForced forced(threads);
            long redone = 0, kept = 0;
            const std::string predicted = encode_stream(
                s,
                [&](encoder_flags *gf) {
                    gf->internal->search_predict_wrong = wrong;
                    gf->internal->search_chains_forced = 1;
                },
                [&](encoder_flags *gf) {
                    redone = gf->internal->searches_redone;
                    kept = gf->internal->searches_kept;
                });
            if (wrong == 1) {
                EXPECT_GT(kept, 50);
                EXPECT_GT(redone, 10);
            } else {
                EXPECT_EQ(kept, 0);
                EXPECT_GT(redone, 50);
            }
            EXPECT_TRUE(predicted == alone) << first_difference(predicted, alone);
        }
}

// Channel 1's second search of a VBR-old frame, with a helper for its
// twin: the twin's results are taken where the search's own start does not
// hold and the twin's does, so fewer searches are run again than without
// it, and the stream is that of one thread. Stereo at -V 4 and joint
// stereo at -V 2 (channel 1 the side channel, its lower limit from the
// mid channel's bits).
TEST(ThreadsPool, TwinSearchTakenWhereItsStartHolds)
{
    Setting stereo = setting_named("vbr-old-V2");
    stereo.apply = [](encoder_flags *gf) {
        gf->vbr_mode = VBR_OLD;
        gf->vbr_quality = 4;
        gf->mode = STEREO;
    };
    Setting joint = setting_named("vbr-old-V2");
    joint.apply = [](encoder_flags *gf) {
        gf->vbr_mode = VBR_OLD;
        gf->vbr_quality = 2;
        gf->mode = JOINT_STEREO;
        gf->quality = 2;  // both channels searched
    };
    for (const Setting *s : {&stereo, &joint}) {
        SCOPED_TRACE(s == &stereo ? "stereo -V 4" : "joint stereo -V 2");
        const std::string alone = one_thread_stream(*s);
        long redone[2] = {}, taken[2] = {};
        for (int k = 0; k < 2; k++) {
            ThreadsForced forced(4 + k);
            const std::string got = encode_stream(
                *s, [](encoder_flags *gf) { gf->internal->search_chains_forced = 1; },
                [&](encoder_flags *gf) {
                    redone[k] = gf->internal->searches_redone;
                    taken[k] = gf->internal->searches_twin_taken;
                });
            EXPECT_TRUE(got == alone) << first_difference(got, alone);
        }
        EXPECT_EQ(taken[0], 0);
        EXPECT_GT(taken[1], 10);
        EXPECT_LT(redone[1], redone[0]);
    }
}

// VBR-new deals a round's codings out from their lengths in the frame
// before, the longest first, to as many helpers as shorten the round. With
// lengths set by the test (kept for every frame): none measured (the giver
// codes all four itself), equal ones (three helpers take part), a long and
// a short coding in each granule (two), one long coding (one), and orders
// upside down. Every frame codes beside its analysis with the helpers
// there, and with a helper that never comes (its parts taken back): the
// stream is that of one thread.
TEST(ThreadsPool, VbrNewRoundsDealtOutByTheirLengths)
{
    Setting s = setting_named("cbr-128-joint");
    s.apply = [](encoder_flags *gf) {
        gf->vbr_mode = VBR_NEW;
        gf->vbr_quality = 4;
    };
    const std::string alone = one_thread_stream(s);
    ASSERT_EQ(alone.rfind("error", 0), std::string::npos) << alone;
    const mp3walk::Result walked = mp3walk::walk_bytes(alone);
    ASSERT_TRUE(walked.ok()) << walked.issues_text();
    const double frames = (double)walked.frames.size();
    const struct {
        int64_t ns[4];
        int lanes;
    } cases[] = {{{0, 0, 0, 0}, 0},     {{5, 5, 5, 5}, 3}, {{9, 4, 9, 4}, 2},
                 {{4, 9, 4, 9}, 2},     {{9, 1, 1, 1}, 1}, {{1, 1, 1, 9}, 1}};
    for (const auto &c : cases)
        for (bool blocked : {false, true}) {
            SCOPED_TRACE(std::to_string(c.ns[0]) + " " + std::to_string(c.ns[1]) + " " + std::to_string(c.ns[2]) +
                         " " + std::to_string(c.ns[3]) + (blocked ? ", a helper blocked" : ""));
            ThreadsForced four(4);
            Blocker blocker;
            worker_pool *pool = nullptr;
            pool_counts counts{0, 0};
            const std::string got = encode_stream(
                s,
                [&](encoder_flags *gf) {
                    gf->internal->ways_forced = 3;
                    gf->internal->vbr_new_times_kept = 1;
                    for (int k = 0; k < 4; k++) gf->internal->vbr_new_coding_ns[k] = c.ns[k];
                    pool = encoder_pool(gf->internal, encoder_helpers_wanted(gf, gf->internal));
                    ASSERT_NE(pool, nullptr);
                    ASSERT_EQ(pool_helpers(pool), 3);
                    pool_watch_load(pool, false);
                    if (blocked) blocker.hold(pool);
                },
                [&](encoder_flags *) {
                    counts = pool_statistics(pool);
                    blocker.let_go();
                });
            EXPECT_TRUE(got == alone) << first_difference(got, alone);
            // Each frame's analysis task and a task for each helper that
            // takes part in its round (the first rounds of the encode, and
            // the later rounds of frames that do not fit, aside).
            const double tasks = (double)(counts.helped + counts.taken_back) / frames;
            EXPECT_GT(tasks, 0.75 + c.lanes) << counts.helped << " " << counts.taken_back;
            EXPECT_LT(tasks, 1.3 + c.lanes) << counts.helped << " " << counts.taken_back;
        }
}
