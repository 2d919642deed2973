/*
 * Starts programs as child processes, collects their status and both output streams, and changes
 * process-wide state through records that put it back on destruction. The run functions all end in
 * run_timed, which forks, feeds standard input and reads the pipes in one poll loop, then reaps
 * the child. ThreadsForced and ProcessorLimit alter the environment and the affinity mask, so
 * nested ones must be destroyed in reverse order.
 */
#include "testutil.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace testutil {

CommandResult run(const std::vector<std::string> &argv, const std::string &stdin_data,
                  const std::vector<std::string> &env)
{
    return run_timed(argv, 0, stdin_data, env);
}

CommandResult run_timed(const std::vector<std::string> &argv, double timeout_seconds,
                        const std::string &stdin_data, const std::vector<std::string> &env)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds > 0 ? timeout_seconds : 0);
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // Without closing its copy of in_pipe[1] the child would hold its own input open and not
        // see end of file.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        for (const auto &e : env) {
            // Splits at the first '=', so "A=b=c" sets A to "b=c".
            auto eq = e.find('=');
            if (eq == std::string::npos)
                unsetenv(e.c_str());
            else
                setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached when execv fails; 127 becomes the status. _exit keeps the child from flushing
        // stdio buffers copied from the parent.
        _exit(127);
    }
    close(in_pipe[0]);
    // While the parent held these write ends, its reads would not see end of file after the child
    // exits.
    close(out_pipe[1]);
    close(err_pipe[1]);

    CommandResult result;
    size_t written = 0;
    int in_fd = in_pipe[1];
    if (stdin_data.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open) {
        struct pollfd fds[3];
        int n = 0;
        int idx_out = -1, idx_err = -1, idx_in = -1;
        if (out_open) { fds[n] = {out_pipe[0], POLLIN, 0}; idx_out = n++; }
        if (err_open) { fds[n] = {err_pipe[0], POLLIN, 0}; idx_err = n++; }
        if (in_fd >= 0) { fds[n] = {in_fd, POLLOUT, 0}; idx_in = n++; }
        int wait_ms = -1;
        if (timeout_seconds > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Whole milliseconds are compared, so a remainder under 1 ms counts as expired.
            if (left.count() <= 0) {
                // The child's pipes stay open in its own children, if any:
                // stop reading at the deadline.
                kill(pid, SIGKILL);
                result.timed_out = true;
                break;
            }
            // Sleeps at most 1000 ms before the deadline is looked at again.
            wait_ms = (int)std::min<long long>(left.count(), 1000);
        }
        int ready = poll(fds, (nfds_t)n, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) continue;
        if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(in_fd, stdin_data.data() + written, stdin_data.size() - written);
            if (w > 0) written += (size_t)w;
            if (w < 0 || written == stdin_data.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
        // A hang-up can arrive without POLLIN; the read then returns 0 and the stream leaves the
        // loop.
        if (idx_out >= 0 && (fds[idx_out].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t r = read(out_pipe[0], buf, sizeof buf);
            if (r > 0) result.out.append(buf, (size_t)r);
            else out_open = false;
        }
        if (idx_err >= 0 && (fds[idx_err].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t r = read(err_pipe[0], buf, sizeof buf);
            if (r > 0) result.err.append(buf, (size_t)r);
            else err_open = false;
        }
    }
    if (in_fd >= 0) close(in_fd);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A timeout gives -1 even if the child managed to exit by itself before the kill.
    result.status = WIFEXITED(status) && !result.timed_out ? WEXITSTATUS(status) : -1;
    return result;
}

CommandResult run_quob(const std::vector<std::string> &args, const std::string &stdin_data,
                       const std::vector<std::string> &env)
{
    return run_quob_timed(args, 0, stdin_data, env);
}

CommandResult run_quob_timed(const std::vector<std::string> &args, double timeout_seconds,
                             const std::string &stdin_data, const std::vector<std::string> &env)
{
    std::vector<std::string> argv{QUOB_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_timed(argv, timeout_seconds, stdin_data, env);
}

ThreadsForced::ThreadsForced(const char *value)
{
    // The copy in old_ is needed because setenv may invalidate the pointer from getenv.
    if (const char *v = std::getenv("QUOB_THREADS")) {
        had_ = true;
        old_ = v;
    }
    setenv("QUOB_THREADS", value, 1);
}

ThreadsForced::ThreadsForced(int threads) : ThreadsForced(std::to_string(threads).c_str()) {}

ThreadsForced::~ThreadsForced()
{
    if (had_)
        setenv("QUOB_THREADS", old_.c_str(), 1);
    else
        unsetenv("QUOB_THREADS");
}

// threads_ is set before the body runs, so QUOB_THREADS changes even when the mask cannot be
// narrowed. With processors 2, 3 and 5 allowed, a count of 2 picks 2 and 3.
ProcessorLimit::ProcessorLimit(int count) : threads_(count)
{
    cpu_set_t all, some;
    if (sched_getaffinity(0, sizeof all, &all) != 0) return;
    saved_.assign((const unsigned char *)&all, (const unsigned char *)&all + sizeof all);
    CPU_ZERO(&some);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; cpu++)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &some);
            taken++;
        }
    // With fewer processors than asked for, the mask stays as it was.
    ok = taken == count && sched_setaffinity(0, sizeof some, &some) == 0;
}

ProcessorLimit::~ProcessorLimit()
{
    // saved_ is empty when the mask could not be read, and nothing is restored then.
    if (saved_.size() == sizeof(cpu_set_t)) sched_setaffinity(0, sizeof(cpu_set_t), (const cpu_set_t *)saved_.data());
}

TempDir::TempDir()
{
    // mkdtemp overwrites the X's in place, so this is a writable array.
    char tmpl[] = "/tmp/quob-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string &path)
{
    // A file that cannot be opened gives an empty string, like an empty file.
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), (std::streamsize)data.size());
}

bool file_exists(const std::string &path)
{
    // Follows symbolic links and is true for directories too.
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace testutil
