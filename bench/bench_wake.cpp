// What a helper thread's sleep costs on this machine, against looking for
// its next task: the encoder's helpers look for some microseconds after
// each task instead of sleeping at once (encoder/parallel.cpp), as tasks
// last some microseconds and a frame some tens. Measured with the pool's
// own means (a std::condition_variable under a std::mutex), the two
// threads on two processors of the affinity mask:
//
//   - wake: a thread asleep on the condition variable (its processor idle
//     for a while), woken by notify_one from the other: the time from the
//     call to the woken thread running, and the woken thread's processor
//     time per sleep and wake;
//   - look: the same hand-over to a thread that spins on an atomic word;
//   - timed sleep: wait_for of 20 and 50 us on the condition variable, the
//     time it takes and its processor time.
//
//   bench_wake [-n rounds]   (default 2000)
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#define BENCH_PAUSE() _mm_pause()
#else
#define BENCH_PAUSE() std::this_thread::yield()
#endif

namespace {

using clock_type = std::chrono::steady_clock;

double thread_cpu_us()
{
    struct rusage ru;
    getrusage(RUSAGE_THREAD, &ru);
    return 1e6 * (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

double us_between(clock_type::time_point a, clock_type::time_point b)
{
    return std::chrono::duration<double, std::micro>(b - a).count();
}

// The first two processors of the affinity mask (-1 where there are none).
void two_processors(int cpu[2])
{
    cpu[0] = cpu[1] = -1;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return;
    for (int c = 0, k = 0; c < CPU_SETSIZE && k < 2; c++)
        if (CPU_ISSET(c, &set)) cpu[k++] = c;
}

void pin(int cpu)
{
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

struct spread {
    double median, p90;
};

spread spread_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[v.size() * 9 / 10]};
}

// The hand-over of `rounds` signals from this thread to a helper that
// sleeps on a condition variable (`spin` false) or spins on the word
// (`spin` true); the latencies, and the helper's processor time per round.
std::vector<double> hand_over(int rounds, bool spin, const int cpu[2], double *helper_cpu_per_round)
{
    std::mutex m;
    std::condition_variable cv;
    std::atomic<int> word{0}, seen{0};
    std::atomic<int64_t> woke_at{0};
    double helper_cpu = 0;
    std::thread helper([&] {
        pin(cpu[1]);
        const double c0 = thread_cpu_us();
        for (int i = 1; i <= rounds; i++) {
            if (spin) {
                while (word.load(std::memory_order_acquire) != i) BENCH_PAUSE();
            } else {
                std::unique_lock<std::mutex> guard(m);
                cv.wait(guard, [&] { return word.load(std::memory_order_relaxed) == i; });
            }
            woke_at.store(clock_type::now().time_since_epoch().count(), std::memory_order_relaxed);
            seen.store(i, std::memory_order_release);
        }
        helper_cpu = thread_cpu_us() - c0;
    });
    pin(cpu[0]);
    std::vector<double> latency;
    for (int i = 1; i <= rounds; i++) {
        // (long enough for the helper to sleep and its processor to idle)
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        const auto t0 = clock_type::now();
        {
            const std::lock_guard<std::mutex> guard(m);
            word.store(i, std::memory_order_release);
        }
        if (!spin) cv.notify_one();
        while (seen.load(std::memory_order_acquire) != i) BENCH_PAUSE();
        const clock_type::time_point t1{clock_type::duration(woke_at.load(std::memory_order_relaxed))};
        latency.push_back(us_between(t0, t1));
    }
    helper.join();
    *helper_cpu_per_round = helper_cpu / rounds;
    return latency;
}

// `rounds` timed waits of `us` on a condition variable that nobody
// signals: their lengths, and the processor time per wait.
std::vector<double> timed_sleeps(int rounds, int us, double *cpu_per_sleep)
{
    std::mutex m;
    std::condition_variable cv;
    std::vector<double> length;
    const double c0 = thread_cpu_us();
    for (int i = 0; i < rounds; i++) {
        const auto t0 = clock_type::now();
        std::unique_lock<std::mutex> guard(m);
        cv.wait_for(guard, std::chrono::microseconds(us));
        length.push_back(us_between(t0, clock_type::now()));
    }
    *cpu_per_sleep = (thread_cpu_us() - c0) / rounds;
    return length;
}

}  // namespace

int main(int argc, char **argv)
{
    int rounds = 2000;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
            rounds = std::max(10, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: bench_wake [-n rounds]\n");
            return 2;
        }
    }
    int cpu[2];
    two_processors(cpu);
    std::printf("%d rounds; threads on processors %d and %d\n", rounds, cpu[0], cpu[1]);
    std::printf("%-22s %10s %10s %14s\n", "", "median us", "p90 us", "cpu us/round");

    double cpu_us = 0;
    spread s = spread_of(hand_over(rounds, false, cpu, &cpu_us));
    std::printf("%-22s %10.1f %10.1f %14.1f\n", "wake from sleep", s.median, s.p90, cpu_us);
    s = spread_of(hand_over(rounds, true, cpu, &cpu_us));
    std::printf("%-22s %10.2f %10.2f %14s\n", "look (spinning)", s.median, s.p90, "all the time");
    for (int us : {20, 50}) {
        s = spread_of(timed_sleeps(rounds, us, &cpu_us));
        char name[32];
        std::snprintf(name, sizeof name, "timed sleep of %d us", us);
        std::printf("%-22s %10.1f %10.1f %14.1f\n", name, s.median, s.p90, cpu_us);
    }
    return 0;
}
