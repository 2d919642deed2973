// Encoding speed: 60 s of generated music-like 44.1 kHz stereo through the
// library at its default settings; prints the time taken and the multiple
// of real time.
//
// The encode runs in a child process so that a stage of the library that
// is not in this build (it ends the process with its message) is reported
// as such instead of ending the bench.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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

// The child's part: encode and print the figures. Returns the exit status.
int run_encode()
{
    std::vector<int16_t> left, right;
    generate_music(left, right);

    encoder_flags gf;
    if (quob_init(&gf) != 0) {
        std::fprintf(stderr, "quob_init failed\n");
        return 1;
    }
    gf.num_channels = 2;
    gf.in_samplerate = SAMPLE_RATE;
    gf.num_samples = SAMPLES;

    auto start = std::chrono::steady_clock::now();
    std::clock_t cpu_start = std::clock();
    if (quob_init_params(&gf) < 0) {
        std::fprintf(stderr, "quob_init_params failed\n");
        return 1;
    }
    int block = gf.frame_size > 0 ? gf.frame_size : 1152;
    std::vector<unsigned char> out(QUOB_OUTPUT_BUFFER_SIZE);
    int16_t l[1152], r[1152];
    long bytes = 0;
    for (int pos = 0; pos < SAMPLES; pos += block) {
        int n = SAMPLES - pos < block ? SAMPLES - pos : block;
        std::memcpy(l, &left[pos], sizeof(int16_t) * n);
        std::memcpy(r, &right[pos], sizeof(int16_t) * n);
        int got = quob_encode_buffer(&gf, l, r, n, out.data(), (int)out.size());
        if (got < 0) {
            std::fprintf(stderr, "quob_encode_buffer returned %d\n", got);
            return 1;
        }
        bytes += got;
    }
    int got = quob_encode_finish(&gf, out.data(), (int)out.size());
    if (got < 0) {
        std::fprintf(stderr, "quob_encode_finish returned %d\n", got);
        return 1;
    }
    bytes += got;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = (double)(std::clock() - cpu_start) / CLOCKS_PER_SEC;

    std::printf("audio:  %d s of %d Hz stereo, default settings\n", SECONDS, SAMPLE_RATE);
    std::printf("encode: %.3f s (%.1fx real time), processor %.3f s, %ld bytes, %d frames\n", seconds,
                seconds > 0 ? SECONDS / seconds : 0.0, cpu, bytes, gf.frame_num + 1);
    return 0;
}

}  // namespace

int main()
{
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
        int status = run_encode();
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
