// Share of the psychoacoustic model in an encode: 60 s of generated
// music-like 44.1 kHz stereo through the library, with the frame driver's
// call of L3psycho_anal wrapped by a timer. Reports per setting the whole
// encode, the time inside the model, its share, the cost per call and of
// the first call (which builds the tables), and the heap allocations made
// inside the model; then the same default encode with the model switched
// off (everything else unchanged, so the blocks stay long and the rate
// loop gets no thresholds).
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "encoder_state.h"
#include "frame_driver.h"
#include "quob.h"

// Heap calls made while the model runs, counted by interposing the C
// allocator (not in sanitizer builds, whose allocator must stay in place).
#if defined(__SANITIZE_ADDRESS__)
#define QUOB_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUOB_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef QUOB_COUNT_ALLOCATIONS
#define QUOB_COUNT_ALLOCATIONS 1
#endif

namespace {
bool counting = false;
long allocations = 0;
}  // namespace

#if QUOB_COUNT_ALLOCATIONS
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *malloc(size_t n)
{
    if (counting) allocations++;
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size)
{
    if (counting) allocations++;
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n)
{
    if (counting) allocations++;
    return __libc_realloc(p, n);
}
}
#endif

namespace {

constexpr int SAMPLE_RATE = 44100;
constexpr int SECONDS = 60;
constexpr int SAMPLES = SAMPLE_RATE * SECONDS;

// Chords of harmonic tones, a plucked melody with sharp attacks (which the
// model answers with short blocks), a little noise, different voicing per
// channel.
void generate_music(std::vector<int16_t> &left, std::vector<int16_t> &right)
{
    left.resize(SAMPLES);
    right.resize(SAMPLES);
    const double roots[] = {220.0, 174.61, 261.63, 196.0};
    const double chord[] = {1.0, 1.2599, 1.4983, 2.0};
    const int note_len = SAMPLE_RATE / 4;
    uint32_t noise = 2024;
    for (int n = 0; n < SAMPLES; n++) {
        const double t = (double)n / SAMPLE_RATE;
        const double root = roots[(n / (SAMPLE_RATE * 2)) % 4];
        const int note = n / note_len;
        const double in_note = (double)(n % note_len) / SAMPLE_RATE;
        const double env = std::exp(-8.0 * in_note) * (1.0 - std::exp(-2000.0 * in_note));
        const double melody_f = root * chord[note % 4] * 2.0;
        double l = 0, r = 0;
        for (int v = 0; v < 3; v++) {
            const double f = root * chord[v];
            for (int h = 1; h <= 4; h++) {
                const double s = std::sin(2.0 * M_PI * f * h * t + v) / (h * h);
                l += s * (v == 0 ? 0.8 : 0.5);
                r += s * (v == 2 ? 0.8 : 0.5);
            }
        }
        const double melody = env * (std::sin(2.0 * M_PI * melody_f * t) + 0.3 * std::sin(4.0 * M_PI * melody_f * t));
        noise = noise * 1664525u + 1013904223u;
        const double hiss = ((double)(noise >> 8) / 16777216.0 - 0.5) * (0.01 + 0.2 * env);
        left[n] = (int16_t)std::lrint(4000.0 * l + 8000.0 * melody + 32767.0 * hiss);
        right[n] = (int16_t)std::lrint(4000.0 * r + 5000.0 * melody - 32767.0 * hiss);
    }
}

struct ModelTiming {
    long calls = 0;
    double seconds = 0;      // inside L3psycho_anal, all calls
    double first = 0;        // the first call (table set-up included)
    double slowest = 0;      // slowest call after the first
    long allocations = 0;    // heap calls inside the model
};
ModelTiming timing;

int timed_psycho_anal(encoder_flags *gfp, const int16_t *buffer[2], int gr_out, double *ms_ratio,
                      double *ms_ratio_next, double *ms_energy_ratio, psy_ratio masking_ratio[2][2],
                      psy_ratio masking_ms_ratio[2][2], double pe[2], double pe_ms[2], int block_type[2])
{
    const long before = allocations;
    counting = true;
    const auto start = std::chrono::steady_clock::now();
    const int r = frame_driver_real_calls.L3psycho_anal(gfp, buffer, gr_out, ms_ratio, ms_ratio_next,
                                                        ms_energy_ratio, masking_ratio, masking_ms_ratio, pe,
                                                        pe_ms, block_type);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    counting = false;
    timing.allocations += allocations - before;
    if (timing.calls == 0)
        timing.first = s;
    else if (s > timing.slowest)
        timing.slowest = s;
    timing.seconds += s;
    timing.calls++;
    return r;
}

struct Setting {
    const char *name;
    int mode;          // JOINT_STEREO, STEREO or MONO
    int channels;      // input channels
    bool use_psymodel;
};

struct Result {
    bool ok = false;
    double seconds = 0, cpu = 0;
    long bytes = 0;
    int frames = 0;
    ModelTiming model;
};

Result encode(const Setting &s, const std::vector<int16_t> &left, const std::vector<int16_t> &right)
{
    Result res;
    timing = ModelTiming();
    frame_driver_hooks calls = frame_driver_real_calls;
    calls.L3psycho_anal = timed_psycho_anal;

    encoder_flags gf;
    if (quob_init(&gf) != 0) return res;
    gf.internal->hooks = &calls;
    gf.num_channels = s.channels;
    gf.in_samplerate = SAMPLE_RATE;
    gf.num_samples = SAMPLES;
    gf.mode = s.mode;
    gf.silent = 1;

    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    if (quob_init_params(&gf) < 0) return res;
    if (!s.use_psymodel) gf.internal->use_psymodel = 0;
    const int block = gf.frame_size > 0 ? gf.frame_size : 1152;
    std::vector<unsigned char> out(QUOB_OUTPUT_BUFFER_SIZE);
    int16_t l[1152], r[1152];
    for (int pos = 0; pos < SAMPLES; pos += block) {
        const int n = SAMPLES - pos < block ? SAMPLES - pos : block;
        std::memcpy(l, &left[pos], sizeof(int16_t) * n);
        std::memcpy(r, &right[pos], sizeof(int16_t) * n);
        const int got = quob_encode_buffer(&gf, l, r, n, out.data(), (int)out.size());
        if (got < 0) return res;
        res.bytes += got;
    }
    res.frames = gf.frame_num;
    const int got = quob_encode_finish(&gf, out.data(), (int)out.size());
    if (got < 0) return res;
    res.bytes += got;
    res.frames = gf.frame_num + 1;
    res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    res.cpu = (double)(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    res.model = timing;
    res.ok = true;
    return res;
}

}  // namespace

int main()
{
    std::vector<int16_t> left, right;
    generate_music(left, right);

    const Setting settings[] = {
        {"default (joint stereo)", JOINT_STEREO, 2, true},
        {"stereo", STEREO, 2, true},
        {"mono", MONO, 1, true},
        {"default, model off", JOINT_STEREO, 2, false},
    };
    std::printf("audio: %d s of %d Hz music-like stereo, 128 kbit/s CBR, quality 5\n", SECONDS, SAMPLE_RATE);
    std::printf("%-24s %9s %8s %9s %7s %9s %9s %9s %7s\n", "setting", "encode s", "x real", "model s", "share",
                "us/call", "first us", "max us", "allocs");
    double with_model = 0, without_model = 0;
    for (const Setting &s : settings) {
        const Result r = encode(s, left, right);
        if (!r.ok) {
            std::printf("%-24s encode failed\n", s.name);
            return 1;
        }
        const ModelTiming &m = r.model;
        const double per_call = m.calls > 1 ? (m.seconds - m.first) / (double)(m.calls - 1) : 0;
        char allocs[32];
        if (QUOB_COUNT_ALLOCATIONS)
            std::snprintf(allocs, sizeof allocs, "%ld", m.allocations);
        else
            std::snprintf(allocs, sizeof allocs, "n/a");
        std::printf("%-24s %9.3f %8.1f %9.3f %6.1f%% %9.1f %9.1f %9.1f %7s\n", s.name, r.seconds,
                    r.seconds > 0 ? SECONDS / r.seconds : 0.0, m.seconds,
                    r.seconds > 0 ? 100.0 * m.seconds / r.seconds : 0.0, per_call * 1e6, m.first * 1e6,
                    m.slowest * 1e6, allocs);
        if (s.mode == JOINT_STEREO) (s.use_psymodel ? with_model : without_model) = r.seconds;
    }
    if (with_model > 0 && without_model > 0)
        std::printf("default encode with the model / without: %.2f\n", with_model / without_model);
    return 0;
}
