// Shared helpers of the test suite: running the program, temporary
// directories and reading files.
#ifndef QUOB_TESTUTIL_H
#define QUOB_TESTUTIL_H

#include <string>
#include <vector>

namespace testutil {

struct CommandResult {
    int status = -1;          // exit status, or -1 when killed by a signal
    std::string out;          // standard output
    std::string err;          // standard error
    bool timed_out = false;   // killed after the time limit of run_timed
};

// Runs `argv` (argv[0] is the program path) with the given standard input
// bytes and optional extra environment ("NAME=value"; "NAME" alone unsets).
CommandResult run(const std::vector<std::string> &argv, const std::string &stdin_data = "",
                  const std::vector<std::string> &env = {});

// Runs build/quob with the given arguments.
CommandResult run_quob(const std::vector<std::string> &args, const std::string &stdin_data = "",
                       const std::vector<std::string> &env = {});

// As run and run_quob, but the program is killed (SIGKILL) when it has not
// ended after `timeout_seconds`; the result then has timed_out set and
// status -1. A limit of 0 or less waits without limit.
CommandResult run_timed(const std::vector<std::string> &argv, double timeout_seconds,
                        const std::string &stdin_data = "", const std::vector<std::string> &env = {});
CommandResult run_quob_timed(const std::vector<std::string> &args, double timeout_seconds,
                             const std::string &stdin_data = "", const std::vector<std::string> &env = {});

// A fresh directory under /tmp, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// QUOB_THREADS set to `value` for the lifetime of the record, and put back
// as it was before (or unset) afterwards.
class ThreadsForced {
public:
    explicit ThreadsForced(int threads);
    explicit ThreadsForced(const char *value);
    ~ThreadsForced();
    ThreadsForced(const ThreadsForced &) = delete;
    ThreadsForced &operator=(const ThreadsForced &) = delete;

private:
    std::string old_;
    bool had_ = false;
};

// Limits the calling thread (and the threads and processes it starts from
// then on) to the first `count` processors it may use, for its lifetime;
// `ok` is false when it may not use that many. QUOB_THREADS is set to the
// same count meanwhile, so that encoders set up then take that many threads
// whatever the load of the rest of the machine (which would otherwise make
// them run alone).
class ProcessorLimit {
public:
    explicit ProcessorLimit(int count);
    ~ProcessorLimit();
    ProcessorLimit(const ProcessorLimit &) = delete;
    ProcessorLimit &operator=(const ProcessorLimit &) = delete;
    bool ok = false;

private:
    std::vector<unsigned char> saved_;  // the thread's affinity mask before
    ThreadsForced threads_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);
bool file_exists(const std::string &path);

}  // namespace testutil

#endif
