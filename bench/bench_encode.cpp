// Encoding speed of the program: 60 s of generated music-like stereo (44.1
// kHz; 48 kHz for the 320 kbit/s setting, 22.05, 11.025 and 8 kHz for the
// MPEG-2 and MPEG-2.5 settings) encoded by build/quob in every
// setting below, each several times. Prints per setting the median wall
// time, its multiple of real time and the median processor time. Given a
// second quob binary (for instance a build of an older commit), runs the
// two alternately, run by run, and prints the reference's medians and the
// ratios of the two medians (wall time, and processor time, which a busy
// machine disturbs less), so that a machine whose speed drifts still gives
// a fair ratio.
//
//   bench_encode [-n runs] [-r reference-binary] [-c cpus] [-q quob-binary] [setting ...]
//
//   -n   runs per setting and binary (default 5, odd counts give a plain median)
//   -r   reference binary, run alternately with quob
//   -c   number of processors the encodes may use (both binaries), for
//        instance 1 to measure one core; default: all the process may use
//   -q   the binary to measure (default: the quob of this build)
//   setting names (see the table; default all but the starved one, "all" for every one)
//
// The input files and the encoded files live in a temporary directory that
// is removed at the end; the last encodes of the two binaries are compared
// and a note says when their bytes differ.
#include <sched.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int SECONDS = 60;

struct Setting {
    const char *name;
    int rate;
    std::vector<std::string> args;
    bool by_default;
};

const std::vector<Setting> &settings()
{
    static const std::vector<Setting> s = {
        {"default", 44100, {}, true},
        {"-h", 44100, {"-h"}, true},
        {"-f", 44100, {"-f"}, true},
        {"-V2", 44100, {"-V", "2"}, true},
        {"-V4", 44100, {"-V", "4"}, true},
        {"vbr-new-V2", 44100, {"--vbr-new", "-V", "2"}, true},
        {"abr128", 44100, {"--abr", "128"}, true},
        {"mono-b64", 44100, {"-m", "m", "-b", "64"}, true},
        {"b32", 44100, {"-b", "32"}, true},
        {"48k-b320", 48000, {"-b", "320"}, true},
        {"vbr-new-V4", 44100, {"--vbr-new", "-V", "4"}, true},
        {"abr200", 44100, {"--abr", "200"}, true},
        {"-mf", 44100, {"-m", "f"}, true},
        {"mono-V4", 44100, {"-m", "m", "-V", "4"}, true},
        // MPEG-2 and MPEG-2.5 rates, from input at those rates.
        {"22k-b64", 22050, {"-b", "64"}, true},
        {"22k-V4", 22050, {"-V", "4"}, true},
        {"11k-b32", 11025, {"-b", "32"}, true},
        {"8k-b16", 8000, {"-b", "16"}, true},
        // Resampled: 44.1 kHz input coded at 32 kHz and at 22.05 kHz.
        {"resample32", 44100, {"--resample", "32"}, true},
        {"resample22", 44100, {"--resample", "22.05", "-b", "64"}, true},
        // Every quality level (-q 2 is -h, -q 5 the default, -q 7 is -f).
        {"-q1", 44100, {"-q", "1"}, true},
        {"-q3", 44100, {"-q", "3"}, true},
        {"-q4", 44100, {"-q", "4"}, true},
        {"-q6", 44100, {"-q", "6"}, true},
        {"-q8", 44100, {"-q", "8"}, true},
        {"-q9", 44100, {"-q", "9"}, true},
        // Every granule starved of bits: the VBR-new quality target asks
        // for more than the 32 kbit/s ceiling gives.
        {"vbr-new-V0-B32", 44100, {"--vbr-new", "-V", "0", "-B", "32"}, false},
    };
    return s;
}

// A chord progression of harmonic tones with note envelopes, a little
// noise, and different voicing in the two channels; interleaved stereo.
std::vector<int16_t> generate_music(int rate)
{
    const int n_total = rate * SECONDS;
    std::vector<int16_t> out(2 * (size_t)n_total);
    const double roots[] = {220.0, 174.61, 261.63, 196.0};  // A, F, C, G
    const double chord[] = {1.0, 1.2599, 1.4983, 2.0};       // root, third, fifth, octave
    const int note_len = rate / 4;                              // eighth notes at 120 bpm
    uint32_t noise = 12345;
    for (int n = 0; n < n_total; n++) {
        double t = (double)n / rate;
        double root = roots[(n / (rate * 2)) % 4];
        int note = n / note_len;
        double in_note = (double)(n % note_len) / rate;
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
        out[2 * (size_t)n] = (int16_t)std::lrint(5000.0 * l + 7000.0 * melody + 32767.0 * hiss);
        out[2 * (size_t)n + 1] = (int16_t)std::lrint(5000.0 * r + 4000.0 * melody - 32767.0 * hiss);
    }
    return out;
}

void put_le(std::string *s, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++) s->push_back((char)((v >> (8 * i)) & 0xFF));
}

bool write_wav(const std::string &path, const std::vector<int16_t> &pcm, int rate)
{
    std::string s = "RIFF";
    const uint32_t data = (uint32_t)(pcm.size() * 2);
    put_le(&s, 36 + data, 4);
    s += "WAVEfmt ";
    put_le(&s, 16, 4);
    put_le(&s, 1, 2);
    put_le(&s, 2, 2);
    put_le(&s, (uint32_t)rate, 4);
    put_le(&s, (uint32_t)rate * 4, 4);
    put_le(&s, 4, 2);
    put_le(&s, 16, 2);
    s += "data";
    put_le(&s, data, 4);
    for (int16_t v : pcm) put_le(&s, (uint16_t)v, 2);
    std::ofstream f(path, std::ios::binary);
    f.write(s.data(), (std::streamsize)s.size());
    return (bool)f;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

struct Timing {
    bool ok = false;
    double wall = 0, cpu = 0;
};

// Runs `binary` -S args in out with standard error thrown away; `cpus` > 0
// restricts the child to the first that many processors it may use.
Timing run_once(const std::string &binary, const std::vector<std::string> &args, const std::string &in,
                const std::string &out, int cpus)
{
    Timing t;
    std::vector<std::string> words{binary, "-S"};
    words.insert(words.end(), args.begin(), args.end());
    words.push_back(in);
    words.push_back(out);
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpus > 0) {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        sched_getaffinity(0, sizeof allowed, &allowed);
        for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < cpus; c++)
            if (CPU_ISSET(c, &allowed)) {
                CPU_SET(c, &set);
                taken++;
            }
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) return t;
    if (pid == 0) {
        if (cpus > 0) sched_setaffinity(0, sizeof set, &set);
        if (!std::freopen("/dev/null", "w", stderr)) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid) return t;
    t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    t.cpu = (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
            ru.ru_stime.tv_usec / 1e6;
    t.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return t;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int usage()
{
    std::fprintf(stderr, "usage: bench_encode [-n runs] [-r reference-binary] [-c cpus] [-q quob-binary] [setting ...]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    int runs = 5, cpus = 0;
    std::string quob = QUOB_BINARY, ref;
    std::vector<std::string> chosen;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if ((a == "-n" || a == "-r" || a == "-c" || a == "-q") && i + 1 < argc) {
            const char *v = argv[++i];
            if (a == "-n") runs = std::max(1, std::atoi(v));
            if (a == "-r") ref = v;
            if (a == "-c") cpus = std::max(0, std::atoi(v));
            if (a == "-q") quob = v;
        } else {
            bool known = a == "all";
            for (const Setting &s : settings()) known = known || a == s.name;
            if (!known) return usage();
            chosen.push_back(a);
        }
    }
    std::vector<const Setting *> todo;
    for (const Setting &s : settings()) {
        bool want = chosen.empty() ? s.by_default : false;
        for (const std::string &c : chosen) want = want || c == "all" || c == s.name;
        if (want) todo.push_back(&s);
    }
    if (todo.empty()) return usage();

    char dir_template[] = "/tmp/bench_encode_XXXXXX";
    if (!mkdtemp(dir_template)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = dir_template;
    // One input file per sample rate that the chosen settings read.
    std::vector<std::pair<int, std::string>> inputs;
    for (const Setting *s : todo) {
        bool have = false;
        for (const auto &in : inputs) have = have || in.first == s->rate;
        if (have) continue;
        const std::string path = dir + "/music" + std::to_string(s->rate) + ".wav";
        if (!write_wav(path, generate_music(s->rate), s->rate)) {
            std::fprintf(stderr, "bench_encode: cannot write the input files in %s\n", dir.c_str());
            return 1;
        }
        inputs.emplace_back(s->rate, path);
    }

    std::printf("audio: %d s of music-like stereo; median of %d runs per setting%s", SECONDS, runs,
                ref.empty() ? "" : ", alternating with the reference");
    if (cpus > 0) std::printf("; %d processor%s", cpus, cpus == 1 ? "" : "s");
    std::printf("\n");
    if (ref.empty())
        std::printf("%-16s %9s %8s %8s\n", "setting", "median s", "x real", "cpu s");
    else
        std::printf("%-16s %9s %8s %8s %9s %8s %8s %8s\n", "setting", "median s", "x real", "cpu s", "ref s", "ref cpu",
                    "speedup", "cpu");
    int failures = 0;
    for (const Setting *s : todo) {
        std::string in;
        for (const auto &i : inputs)
            if (i.first == s->rate) in = i.second;
        const std::string out = dir + "/out.mp3", ref_out = dir + "/ref.mp3";
        std::vector<double> wall, cpu, ref_wall, ref_cpu;
        bool ok = true;
        for (int k = 0; k < runs && ok; k++) {
            const Timing t = run_once(quob, s->args, in, out, cpus);
            ok = t.ok;
            wall.push_back(t.wall);
            cpu.push_back(t.cpu);
            if (!ref.empty() && ok) {
                const Timing r = run_once(ref, s->args, in, ref_out, cpus);
                ok = r.ok;
                ref_wall.push_back(r.wall);
                ref_cpu.push_back(r.cpu);
            }
        }
        if (!ok) {
            std::printf("%-16s the encode failed\n", s->name);
            failures++;
            continue;
        }
        const double m = median(wall);
        std::printf("%-16s %9.3f %8.1f %8.3f", s->name, m, m > 0 ? SECONDS / m : 0.0, median(cpu));
        if (!ref.empty()) {
            const double rm = median(ref_wall);
            const double c = median(cpu), rc = median(ref_cpu);
            std::printf(" %9.3f %8.3f %7.2fx %7.2fx", rm, rc, m > 0 ? rm / m : 0.0, c > 0 ? rc / c : 0.0);
            if (read_file(out) != read_file(ref_out)) std::printf("  (bytes differ)");
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    for (const auto &in : inputs) std::remove(in.second.c_str());
    std::remove((dir + "/out.mp3").c_str());
    std::remove((dir + "/ref.mp3").c_str());
    rmdir(dir.c_str());
    return failures ? 1 : 0;
}
