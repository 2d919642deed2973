// The helper thread: a task slot handed over through an atomic state. The
// helper spins for a short while between tasks before it sleeps on the
// condition variable: tasks here last a fraction of a millisecond, and
// waking a sleeping thread takes a good part of that (on a busy machine
// much longer). A task the helper has not begun when the caller waits for
// it is taken back, so the caller never waits for a thread that has not
// been scheduled yet.
#include "parallel.h"

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "encoder_state.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define QUOB_SPIN_PAUSE() _mm_pause()
#else
#define QUOB_SPIN_PAUSE() std::this_thread::yield()
#endif

namespace {
enum : int { IDLE, GIVEN, RUNNING, QUIT };
constexpr int SPINS = 2000;  // some microseconds of pause instructions
}  // namespace

struct helper_thread {
    std::atomic<int> state{IDLE};
    std::mutex lock;
    std::condition_variable changed;
    void (*task)(void *) = nullptr;
    void *arg = nullptr;
    std::thread thread;
};

namespace {

void helper_main(helper_thread *h)
{
    for (;;) {
        int s = h->state.load(std::memory_order_acquire);
        for (int i = 0; s == IDLE && i < SPINS; i++) {
            QUOB_SPIN_PAUSE();
            s = h->state.load(std::memory_order_acquire);
        }
        if (s == IDLE) {
            std::unique_lock<std::mutex> guard(h->lock);
            h->changed.wait(guard, [h] { return h->state.load(std::memory_order_acquire) != IDLE; });
            s = h->state.load(std::memory_order_acquire);
        }
        if (s == QUIT) return;
        int given = GIVEN;
        if (!h->state.compare_exchange_strong(given, RUNNING, std::memory_order_acq_rel)) continue;  // taken back
        h->task(h->arg);
        {
            std::lock_guard<std::mutex> guard(h->lock);
            h->state.store(IDLE, std::memory_order_release);
        }
        h->changed.notify_all();
    }
}

void set_state(helper_thread *h, int s)
{
    {
        std::lock_guard<std::mutex> guard(h->lock);
        h->state.store(s, std::memory_order_release);
    }
    h->changed.notify_all();
}

}  // namespace

int processors_available()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? (int)n : 1;
}

helper_thread *helper_start()
{
    if (processors_available() < 2) return nullptr;
    helper_thread *h = new (std::nothrow) helper_thread;
    if (!h) return nullptr;
    try {
        h->thread = std::thread(helper_main, h);
    } catch (const std::system_error &) {
        delete h;
        return nullptr;
    }
    return h;
}

void helper_run(helper_thread *h, void (*task)(void *), void *arg)
{
    h->task = task;
    h->arg = arg;
    set_state(h, GIVEN);
}

bool helper_wait(helper_thread *h)
{
    int given = GIVEN;
    if (h->state.compare_exchange_strong(given, IDLE, std::memory_order_acq_rel)) return false;
    for (int i = 0; i < SPINS; i++) {
        if (h->state.load(std::memory_order_acquire) == IDLE) return true;
        QUOB_SPIN_PAUSE();
    }
    std::unique_lock<std::mutex> guard(h->lock);
    h->changed.wait(guard, [h] { return h->state.load(std::memory_order_acquire) == IDLE; });
    return true;
}

void helper_stop(helper_thread *h)
{
    if (!h) return;
    helper_wait(h);
    set_state(h, QUIT);
    h->thread.join();
    delete h;
}

helper_thread *encoder_helper(encoder_state *gfc)
{
    if (!gfc->helper_tried) {
        gfc->helper_tried = 1;
        gfc->helper = helper_start();
    }
    return gfc->helper;
}
