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
//   bench_encode [-n runs] [-r reference-binary] [-c cpus] [-C cpus] [-q quob-binary] [-b count]
//                [setting ...]
//
//   -n   runs per setting and binary (default 5, odd counts give a plain median)
//   -r   reference binary, run alternately with quob
//   -c   number of processors the encodes may use, for instance 1 to
//        measure one core; default: all the process may use
//   -C   number of processors the reference may use (default: as -c), so
//        that quob on several processors is measured against the
//        reference on one
//   -q   the binary to measure (default: the quob of this build)
//   -b   batch mode: `count` encodes of the same setting at once (0: as
//        many as processors), first with QUOB_THREADS=1 and then with the
//        threads quob takes itself, alternately; prints the median time of
//        a whole batch of each and their ratio (a busy machine must not
//        make the threads cost time)
//   setting names (see the table; default all but the starved one, "all" for every one)
//
// The table gives per setting quob's median wall and processor time and
// its largest peak resident size over the runs; with a reference the same
// for it and the ratios of the medians.
//
// The input files and the encoded files live in a temporary directory that
// is removed at the end; the last encodes of the two binaries are compared
// and a note says when their bytes differ.
#include <malloc.h>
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
    long peak_kb = 0;  // peak resident size
};

// The child of run_once and start_one: `words` as the program and its
// arguments, on the processors of `set` (none: as the parent), with
// QUOB_THREADS=`threads` when that is above 0.
[[noreturn]] void exec_child(std::vector<std::string> &words, const cpu_set_t *set, int threads)
{
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    if (set) sched_setaffinity(0, sizeof *set, set);
    if (threads > 0) setenv("QUOB_THREADS", std::to_string(threads).c_str(), 1);
    if (!std::freopen("/dev/null", "w", stderr)) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
}

// Starts `binary` -S args in out (standard error thrown away) with
// QUOB_THREADS=`threads` when above 0; the child's id, or -1.
pid_t start_one(const std::string &binary, const std::vector<std::string> &args, const std::string &in,
                const std::string &out, int threads)
{
    std::vector<std::string> words{binary, "-S"};
    words.insert(words.end(), args.begin(), args.end());
    words.push_back(in);
    words.push_back(out);
    const pid_t pid = fork();
    if (pid == 0) exec_child(words, nullptr, threads);
    return pid;
}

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
    malloc_trim(0);  // (the child's peak size counts what this process holds)
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) return t;
    if (pid == 0) exec_child(words, cpus > 0 ? &set : nullptr, 0);
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid) return t;
    t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    t.cpu = (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
            ru.ru_stime.tv_usec / 1e6;
    t.peak_kb = ru.ru_maxrss;
    t.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return t;
}

// `count` encodes at once, each with QUOB_THREADS=`threads` (0: unset);
// the wall time until the last has ended and the processor time of all.
Timing run_batch(const std::string &binary, const std::vector<std::string> &args, const std::string &in,
                 const std::string &dir, int count, int threads)
{
    Timing t;
    std::vector<pid_t> children;
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < count; k++) {
        const pid_t pid = start_one(binary, args, in, dir + "/batch" + std::to_string(k) + ".mp3", threads);
        if (pid > 0) children.push_back(pid);
    }
    t.ok = (int)children.size() == count;
    for (pid_t pid : children) {
        int status = 0;
        struct rusage ru;
        if (wait4(pid, &status, 0, &ru) != pid) {
            t.ok = false;
            continue;
        }
        t.cpu += (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
                 ru.ru_stime.tv_usec / 1e6;
        t.peak_kb = std::max(t.peak_kb, (long)ru.ru_maxrss);
        t.ok = t.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int k = 0; k < count; k++) std::remove((dir + "/batch" + std::to_string(k) + ".mp3").c_str());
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
    std::fprintf(stderr, "usage: bench_encode [-n runs] [-r reference-binary] [-c cpus] [-C cpus] [-q quob-binary] "
                         "[-b count] [setting ...]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    int runs = 5, cpus = 0, ref_cpus = -1, batch = -1;
    std::string quob = QUOB_BINARY, ref;
    std::vector<std::string> chosen;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if ((a == "-n" || a == "-r" || a == "-c" || a == "-C" || a == "-q" || a == "-b") && i + 1 < argc) {
            const char *v = argv[++i];
            if (a == "-n") runs = std::max(1, std::atoi(v));
            if (a == "-r") ref = v;
            if (a == "-c") cpus = std::max(0, std::atoi(v));
            if (a == "-C") ref_cpus = std::max(0, std::atoi(v));
            if (a == "-q") quob = v;
            if (a == "-b") batch = std::max(0, std::atoi(v));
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
    // The children start as copies of this process, and their peak resident
    // size counts what it holds: give the generated samples back first.
    malloc_trim(0);

    if (ref_cpus < 0) ref_cpus = cpus;
    auto processors_text = [](int n) {
        return n > 0 ? std::to_string(n) + " processor" + (n == 1 ? "" : "s") : std::string("all processors");
    };
    int failures = 0;
    if (batch >= 0) {
        if (batch == 0) {
            cpu_set_t set;
            batch = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
        }
        std::printf("audio: %d s of music-like stereo; batches of %d encodes at once, median of %d batches each\n",
                    SECONDS, batch, runs);
        std::printf("%-16s %12s %12s %12s %12s %8s %8s\n", "setting", "1 thread s", "cpu s", "threads s", "cpu s",
                    "ratio", "cpu");
        for (const Setting *s : todo) {
            std::string in;
            for (const auto &i : inputs)
                if (i.first == s->rate) in = i.second;
            std::vector<double> one, one_cpu, many, many_cpu;
            bool ok = true;
            for (int k = 0; k < runs && ok; k++) {
                const Timing a = run_batch(quob, s->args, in, dir, batch, 1);
                const Timing b = run_batch(quob, s->args, in, dir, batch, 0);
                ok = a.ok && b.ok;
                one.push_back(a.wall);
                one_cpu.push_back(a.cpu);
                many.push_back(b.wall);
                many_cpu.push_back(b.cpu);
            }
            if (!ok) {
                std::printf("%-16s an encode failed\n", s->name);
                failures++;
                continue;
            }
            const double m1 = median(one), m2 = median(many), c1 = median(one_cpu), c2 = median(many_cpu);
            std::printf("%-16s %12.3f %12.3f %12.3f %12.3f %7.3fx %7.3fx\n", s->name, m1, c1, m2, c2,
                        m1 > 0 ? m2 / m1 : 0.0, c1 > 0 ? c2 / c1 : 0.0);
            std::fflush(stdout);
        }
    } else {
        std::printf("audio: %d s of music-like stereo; median of %d runs per setting%s; quob on %s", SECONDS, runs,
                    ref.empty() ? "" : ", alternating with the reference", processors_text(cpus).c_str());
        if (!ref.empty()) std::printf(", the reference on %s", processors_text(ref_cpus).c_str());
        std::printf("\n");
        if (ref.empty())
            std::printf("%-16s %9s %8s %8s %8s\n", "setting", "median s", "x real", "cpu s", "peak MB");
        else
            std::printf("%-16s %9s %8s %8s %8s %9s %8s %8s %8s %8s\n", "setting", "median s", "x real", "cpu s",
                        "peak MB", "ref s", "ref cpu", "ref MB", "speedup", "cpu");
    }
    for (const Setting *s : batch >= 0 ? std::vector<const Setting *>{} : todo) {
        std::string in;
        for (const auto &i : inputs)
            if (i.first == s->rate) in = i.second;
        const std::string out = dir + "/out.mp3", ref_out = dir + "/ref.mp3";
        std::vector<double> wall, cpu, ref_wall, ref_cpu;
        long peak = 0, ref_peak = 0;
        bool ok = true;
        for (int k = 0; k < runs && ok; k++) {
            const Timing t = run_once(quob, s->args, in, out, cpus);
            ok = t.ok;
            wall.push_back(t.wall);
            cpu.push_back(t.cpu);
            peak = std::max(peak, t.peak_kb);
            if (!ref.empty() && ok) {
                const Timing r = run_once(ref, s->args, in, ref_out, ref_cpus);
                ok = r.ok;
                ref_wall.push_back(r.wall);
                ref_cpu.push_back(r.cpu);
                ref_peak = std::max(ref_peak, r.peak_kb);
            }
        }
        if (!ok) {
            std::printf("%-16s the encode failed\n", s->name);
            failures++;
            continue;
        }
        const double m = median(wall);
        std::printf("%-16s %9.3f %8.1f %8.3f %8.1f", s->name, m, m > 0 ? SECONDS / m : 0.0, median(cpu),
                    peak / 1024.0);
        if (!ref.empty()) {
            const double rm = median(ref_wall);
            const double c = median(cpu), rc = median(ref_cpu);
            std::printf(" %9.3f %8.3f %8.1f %7.2fx %7.2fx", rm, rc, ref_peak / 1024.0, m > 0 ? rm / m : 0.0,
                        c > 0 ? rc / c : 0.0);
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
