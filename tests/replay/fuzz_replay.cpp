// Replays the fuzz regression corpus (tests/fuzz_regressions/<target>/) and
// a few small inputs through the fuzz entry functions, without libFuzzer.
// Every input runs in a child process of its own, as the fuzzer found it:
// a crash, a sanitizer report, an abort or a hang fails that input only.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "entries.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A hang guard only: every input here runs in well under a second.
constexpr int kTimeoutSeconds = 120;

struct Outcome {
    bool ok = false;
    std::string what;    // how the child ended
    std::string output;  // its standard output and error, the end of it
};

Outcome run_isolated(const quobfuzz::Target &t, const Bytes &data)
{
    Outcome o;
    std::FILE *capture = std::tmpfile();
    if (capture == nullptr) {
        o.what = "no temporary file";
        return o;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(capture), 1);
        dup2(fileno(capture), 2);
        t.run(data.data(), std::min(data.size(), t.max_len));
        std::fflush(nullptr);
        // exit, not _exit: the leak check runs at exit.
        std::exit(0);
    }
    if (pid < 0) {
        o.what = "fork failed";
        std::fclose(capture);
        return o;
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTimeoutSeconds);
    bool timed_out = false;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (timed_out)
        o.what = "no end after " + std::to_string(kTimeoutSeconds) + " s";
    else if (WIFEXITED(status))
        o.what = "exit status " + std::to_string(WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        o.what = "signal " + std::to_string(WTERMSIG(status));
    o.ok = !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0;

    std::string out;
    std::rewind(capture);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, capture)) > 0) out.append(buf, n);
    std::fclose(capture);
    constexpr size_t keep = 6000;
    o.output = out.size() > keep ? "..." + out.substr(out.size() - keep) : out;
    return o;
}

Bytes read_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

const std::string kRegressions = QUOB_FUZZ_REGRESSIONS;

// Entries of a folder (files or folders), sorted; none when it is missing.
std::vector<std::string> list_dir(const std::string &dir, bool want_dirs)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (stat((dir + "/" + name).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode) == want_dirs) names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The corpus files as "<target>/<file>".
std::vector<std::string> corpus_files()
{
    std::vector<std::string> files;
    for (const std::string &t : list_dir(kRegressions, true))
        for (const std::string &f : list_dir(kRegressions + "/" + t, false)) files.push_back(t + "/" + f);
    return files;
}

}  // namespace

// Every input that ever made a target fail runs cleanly now.
TEST(FuzzRegressions, EveryInputRunsCleanly)
{
    int replayed = 0;
    for (const std::string &rel : corpus_files()) {
        const std::string target = rel.substr(0, rel.find('/'));
        const quobfuzz::Target *t = quobfuzz::find_target(target.c_str());
        ASSERT_NE(t, nullptr) << "no fuzz target " << target << " for " << rel;
        const Bytes data = read_bytes(kRegressions + "/" + rel);
        EXPECT_LE(data.size(), t->max_len) << rel << " is longer than its target takes";
        const Outcome o = run_isolated(*t, data);
        EXPECT_TRUE(o.ok) << rel << ": " << o.what << "\n" << o.output;
        replayed++;
    }
    std::printf("replayed %d regression inputs\n", replayed);
}

// The README says for every file what it found, and names no file that is
// not there.
TEST(FuzzRegressions, ReadmeDescribesEveryFile)
{
    std::ifstream readme(kRegressions + "/README.md");
    ASSERT_TRUE(readme) << "missing " << kRegressions << "/README.md";
    std::set<std::string> described;
    std::string line;
    while (std::getline(readme, line)) {
        // "<target>/<file>: what it found ..."
        const size_t colon = line.find(": ");
        const size_t slash = line.find('/');
        if (line.empty() || line[0] == '#' || line[0] == ' ' || colon == std::string::npos ||
            slash == std::string::npos || slash > colon)
            continue;
        const std::string rel = line.substr(0, colon);
        if (rel.find(' ') != std::string::npos) continue;
        EXPECT_TRUE(described.insert(rel).second) << rel << " is described twice";
        EXPECT_GT(line.size(), colon + 10) << rel << ": the line says too little";
    }
    const std::vector<std::string> files = corpus_files();
    const std::set<std::string> present(files.begin(), files.end());
    for (const std::string &f : present) EXPECT_TRUE(described.count(f)) << f << " has no line in README.md";
    for (const std::string &d : described) EXPECT_TRUE(present.count(d)) << "README.md names missing " << d;
}

namespace {

std::string wav_header(int channels, int rate, int bits, uint32_t data_bytes)
{
    auto le32 = [](uint32_t v) { return std::string{(char)v, (char)(v >> 8), (char)(v >> 16), (char)(v >> 24)}; };
    auto le16 = [](uint32_t v) { return std::string{(char)v, (char)(v >> 8)}; };
    const int block = channels * bits / 8;
    return "RIFF" + le32(36 + data_bytes) + "WAVEfmt " + le32(16) + le16(1) + le16(channels) + le32(rate) +
           le32(rate * block) + le16(block) + le16(bits) + "data" + le32(data_bytes);
}

Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

// A command line for the options target: the arguments joined by 0 bytes.
Bytes command_line(const std::vector<std::string> &args)
{
    Bytes b;
    for (size_t i = 0; i < args.size(); i++) {
        if (i > 0) b.push_back(0);
        b.insert(b.end(), args[i].begin(), args[i].end());
    }
    return b;
}

Bytes noise(size_t n, uint32_t seed)
{
    Bytes b(n);
    for (auto &x : b) {
        seed = seed * 1103515245u + 12345u;
        x = (uint8_t)(seed >> 16);
    }
    return b;
}

}  // namespace

// Each entry takes empty, tiny and ordinary inputs in every build.
TEST(FuzzEntries, SmallInputsRunCleanly)
{
    std::map<std::string, std::vector<Bytes>> inputs;
    for (const quobfuzz::Target *t = quobfuzz::targets; t->name != nullptr; t++)
        inputs[t->name] = {Bytes{}, Bytes{0}, Bytes{0xFF}, noise(300, 1)};

    Bytes wav = bytes_of(wav_header(2, 44100, 16, 4000));
    const Bytes pcm = noise(4000, 2);
    wav.insert(wav.end(), pcm.begin(), pcm.end());
    Bytes pcm_input{0};  // header detection
    pcm_input.insert(pcm_input.end(), wav.begin(), wav.end());
    inputs["pcm_input"].push_back(pcm_input);
    pcm_input[0] = 1 | 4;  // headerless stereo at 44.1 kHz
    inputs["pcm_input"].push_back(pcm_input);
    pcm_input[0] = 64;  // decode mode: the WAV passes through the decode loop
    inputs["pcm_input"].push_back(pcm_input);
    // The same through the sound-file reader, with floating-point samples
    // (format tag 3, values beyond full scale among them) and MP3 frames
    // known by their bytes.
    for (size_t i = 4; i < inputs["pcm_input"].size(); i++) inputs["sndfile_input"].push_back(inputs["pcm_input"][i]);
    Bytes float_wav{0};
    const std::string header = wav_header(1, 44100, 32, 4000);
    float_wav.insert(float_wav.end(), header.begin(), header.end());
    float_wav[1 + 20] = 3;
    for (int i = 0; i < 1000; i++) {
        const float v = (float)(1.5 * std::sin(i * 0.1));
        unsigned char b[4];
        std::memcpy(b, &v, 4);
        float_wav.insert(float_wav.end(), b, b + 4);
    }
    inputs["sndfile_input"].push_back(float_wav);
    Bytes mp3{0};
    for (int i = 0; i < 6; i++) {
        const uint8_t header_bytes[4] = {0xFF, 0xFB, 0x90, 0x00};
        mp3.insert(mp3.end(), header_bytes, header_bytes + 4);
        mp3.insert(mp3.end(), 413, 0);
    }
    inputs["sndfile_input"].push_back(mp3);

    inputs["options"].push_back(command_line({"-b", "128", "in.wav"}));
    inputs["options"].push_back(command_line({"--help"}));
    inputs["options"].push_back(command_line({"-V", "4", "--tt", "x", "in.wav"}));
    inputs["options"].push_back(command_line({"--ogg", "-m", "m", "in.wav", "-"}));
    inputs["options"].push_back(command_line({"--decode", "-t", "in.wav"}));

    for (int setting = 0; setting < 7; setting++) {
        Bytes b{(uint8_t)setting};
        const Bytes s = noise(5000, 3 + setting);
        b.insert(b.end(), s.begin(), s.end());
        inputs["encode_pcm"].push_back(b);
    }

    for (const auto &[name, list] : inputs) {
        const quobfuzz::Target *t = quobfuzz::find_target(name.c_str());
        ASSERT_NE(t, nullptr) << name;
        for (size_t i = 0; i < list.size(); i++) {
            const Outcome o = run_isolated(*t, list[i]);
            EXPECT_TRUE(o.ok) << name << " input " << i << ": " << o.what << "\n" << o.output;
        }
    }
}
