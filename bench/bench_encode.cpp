// Encoding speed: 60 s of generated music-like 44.1 kHz stereo through the
// library in three settings (128 kbit/s CBR joint stereo; VBR -V 4 as the
// program sets it: the older algorithm, VBR quality 4, quality 2; 64 kbit/s
// CBR mono from the same input downmixed), each encoded several times.
// Prints per setting the median time, its multiple of real time, the
// processor time, and the share of the time spent in the psychoacoustic
// model (a clock around each call, through the frame driver's hooks).
//
//   bench_encode [runs]     runs per setting, default 5
//
// The encodes run in a child process so that a stage of the library that
// is not in this build (it ends the process with its message) is reported
// as such instead of ending the bench.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "encoder_state.h"
#include "frame_driver.h"
#include "quob.h"

namespace {

constexpr int SAMPLE_RATE = 44100;
constexpr int SECONDS = 60;
constexpr int SAMPLES = SAMPLE_RATE * SECONDS;

// A chord progression of harmonic tones with note envelopes, a little
// noise, and different voicing in the two channels.
void generate_music(std::vector<int16_t> &left, std::vector<int16_t> &right)
{
    left.resize(SAMPLES);
    right.resize(SAMPLES);
    const double roots[] = {220.0, 174.61, 261.63, 196.0};  // A, F, C, G
    const double chord[] = {1.0, 1.2599, 1.4983, 2.0};       // root, third, fifth, octave
    const int note_len = SAMPLE_RATE / 4;                      // eighth notes at 120 bpm
    uint32_t noise = 12345;
    for (int n = 0; n < SAMPLES; n++) {
        double t = (double)n / SAMPLE_RATE;
        double root = roots[(n / (SAMPLE_RATE * 2)) % 4];
        int note = n / note_len;
        double in_note = (double)(n % note_len) / SAMPLE_RATE;
        double env = std::exp(-6.0 * in_note) * (1.0 - std::exp(-200.0 * in_note));
        double melody_f = root * chord[note % 4] * 2.0;
        double l = 0, r = 0;
        for (int v = 0; v < 3; v++) {
            double f = root * chord[v];
            for (int h = 1; h <= 4; h++) {
                double s = std::sin(2.0 * M_PI * f * h * t + v) / (h * h);
                l += s * (v == 0 ? 0.8 : 0.5);
                r += s * (v == 2 ? 0.8 : 0.5);
            }
        }
        double melody = env * (std::sin(2.0 * M_PI * melody_f * t) + 0.3 * std::sin(4.0 * M_PI * melody_f * t));
        noise = noise * 1664525u + 1013904223u;
        double hiss = ((double)(noise >> 8) / 16777216.0 - 0.5) * 0.02;
        left[n] = (int16_t)std::lrint(5000.0 * l + 7000.0 * melody + 32767.0 * hiss);
        right[n] = (int16_t)std::lrint(5000.0 * r + 4000.0 * melody - 32767.0 * hiss);
    }
}

// Time inside the psychoacoustic model during one encode.
double model_seconds = 0;

int timed_psycho_anal(encoder_flags *gfp, const int16_t *buffer[2], int gr_out, double *ms_ratio,
                      double *ms_ratio_next, double *ms_energy_ratio, psy_ratio masking_ratio[2][2],
                      psy_ratio masking_ms_ratio[2][2], double pe[2], double pe_ms[2], int block_type[2])
{
    const auto start = std::chrono::steady_clock::now();
    const int r = frame_driver_real_calls.L3psycho_anal(gfp, buffer, gr_out, ms_ratio, ms_ratio_next,
                                                        ms_energy_ratio, masking_ratio, masking_ms_ratio, pe,
                                                        pe_ms, block_type);
    model_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
}

struct Setting {
    const char *name;
    int mode;          // JOINT_STEREO or MONO
    int vbr_mode;      // VBR_OFF or VBR_OLD
    int bitrate_kbps;  // CBR
    int vbr_quality;
    int quality;       // -1: the library's default
};

struct Run {
    bool ok = false;
    double seconds = 0, cpu = 0, model = 0;
    long bytes = 0;
    int out_rate = 0;
};

Run encode_once(const Setting &s, const std::vector<int16_t> &left, const std::vector<int16_t> &right)
{
    Run run;
    encoder_flags gf;
    if (quob_init(&gf) != 0) {
        std::fprintf(stderr, "quob_init failed\n");
        return run;
    }
    gf.num_channels = 2;
    gf.in_samplerate = SAMPLE_RATE;
    gf.num_samples = SAMPLES;
    gf.mode = s.mode;
    gf.vbr_mode = s.vbr_mode;
    gf.bitrate_kbps = s.bitrate_kbps;
    gf.vbr_quality = s.vbr_quality;
    if (s.quality >= 0) gf.quality = s.quality;
    gf.silent = 1;
    gf.bitrate_histogram = 0;

    model_seconds = 0;
    frame_hooks = frame_driver_real_calls;
    frame_hooks.L3psycho_anal = timed_psycho_anal;
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    if (quob_init_params(&gf) < 0) {
        std::fprintf(stderr, "quob_init_params failed\n");
        return run;
    }
    run.out_rate = gf.out_samplerate;
    const int block = gf.frame_size > 0 ? gf.frame_size : 1152;
    std::vector<unsigned char> out(QUOB_OUTPUT_BUFFER_SIZE);
    int16_t l[1152], r[1152];
    for (int pos = 0; pos < SAMPLES; pos += block) {
        const int n = SAMPLES - pos < block ? SAMPLES - pos : block;
        std::memcpy(l, &left[(size_t)pos], sizeof(int16_t) * (size_t)n);
        std::memcpy(r, &right[(size_t)pos], sizeof(int16_t) * (size_t)n);
        const int got = quob_encode_buffer(&gf, l, r, n, out.data(), (int)out.size());
        if (got < 0) {
            std::fprintf(stderr, "quob_encode_buffer returned %d\n", got);
            return run;
        }
        run.bytes += got;
    }
    const int got = quob_encode_finish(&gf, out.data(), (int)out.size());
    if (got < 0) {
        std::fprintf(stderr, "quob_encode_finish returned %d\n", got);
        return run;
    }
    run.bytes += got;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.cpu = (double)(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    run.model = model_seconds;
    frame_hooks = frame_driver_real_calls;
    std::free(gf.vbr_frame_positions);
    gf.vbr_frame_positions = nullptr;
    run.ok = true;
    return run;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The child's part: encode and print the figures. Returns the exit status.
int run_encodes(int runs)
{
    std::vector<int16_t> left, right;
    generate_music(left, right);
    const Setting settings[] = {
        {"128 kbit/s CBR, joint stereo", JOINT_STEREO, VBR_OFF, 128, 4, -1},
        {"VBR -V 4 (older algorithm)", JOINT_STEREO, VBR_OLD, 128, 4, 2},
        {"64 kbit/s CBR, mono", MONO, VBR_OFF, 64, 4, -1},
    };
    std::printf("audio: %d s of %d Hz music-like stereo; median of %d runs per setting\n", SECONDS, SAMPLE_RATE,
                runs);
    std::printf("%-30s %9s %8s %9s %8s %9s %8s\n", "setting", "median s", "x real", "cpu s", "model", "kbit/s",
                "out Hz");
    for (const Setting &s : settings) {
        std::vector<double> wall, cpu, share;
        long bytes = 0;
        int out_rate = 0;
        for (int k = 0; k < runs; k++) {
            const Run r = encode_once(s, left, right);
            if (!r.ok) return 1;
            wall.push_back(r.seconds);
            cpu.push_back(r.cpu);
            share.push_back(r.seconds > 0 ? r.model / r.seconds : 0);
            bytes = r.bytes;
            out_rate = r.out_rate;
        }
        const double m = median(wall);
        std::printf("%-30s %9.3f %8.1f %9.3f %7.1f%% %9.1f %8d\n", s.name, m, m > 0 ? SECONDS / m : 0.0, median(cpu),
                    100.0 * median(share), 8.0 * (double)bytes / SECONDS / 1000.0, out_rate);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    int err_pipe[2];
    if (pipe(err_pipe) != 0) {
        std::perror("pipe");
        return 1;
    }
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 1;
    }
    if (pid == 0) {
        close(err_pipe[0]);
        dup2(err_pipe[1], 2);
        close(err_pipe[1]);
        int status = run_encodes(runs);
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(status);
    }
    close(err_pipe[1]);
    std::string err;
    char buf[4096];
    ssize_t got;
    while ((got = read(err_pipe[0], buf, sizeof buf)) > 0) err.append(buf, (size_t)got);
    close(err_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);

    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        std::fputs(err.c_str(), stderr);
        return 0;
    }
    const std::string marker = "is not available in this build";
    size_t at = err.find(marker);
    if (at != std::string::npos) {
        size_t line_start = err.rfind('\n', at);
        line_start = line_start == std::string::npos ? 0 : line_start + 1;
        size_t line_end = err.find('\n', at);
        std::printf("encoder not complete yet (%s)\n", err.substr(line_start, line_end - line_start).c_str());
        return 0;
    }
    std::fputs(err.c_str(), stderr);
    if (WIFSIGNALED(status))
        std::fprintf(stderr, "bench_encode: the encode ended with signal %d\n", WTERMSIG(status));
    else
        std::fprintf(stderr, "bench_encode: the encode failed with status %d\n", WEXITSTATUS(status));
    return 1;
}
