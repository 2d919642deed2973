// The helper pool: short queues of tasks under a lock, one for whichever
// helper is free and one for each helper (tasks given to it by name),
// taken by helper threads that look for the next task for a little while
// after each one before they sleep on a condition variable of their own
// (tasks here last from a few to some tens of microseconds, and waking a
// sleeping thread takes some tens too: bench/bench_wake.cpp measures that,
// and the processor time a sleep costs). A task that no helper has begun
// when its giver waits for it is taken back and run by the giver, so no
// thread ever waits for one that has not been scheduled.
//
// On a busy machine helpers only cost time: every processor is taken, a
// helper that runs takes it from other work, and one that waits for a
// processor makes its giver wait. So the givers look at the system's count
// of runnable threads every few milliseconds, and while the threads of
// other processes leave no processor free beside the encoder's own, the
// tasks given are not queued at all: their givers run them themselves when
// they wait for them, and the helpers, finding nothing, go to sleep. (An
// encoder whose thread count QUOB_THREADS forces uses its helpers whatever
// the load.) Between these looks a woken helper that starts too late (its
// task was taken back in the meantime) doubles the number of later
// submissions that wake no helper (up to 256); a task that a helper does
// run ends that pause.
#include "parallel.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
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

enum : int { TASK_IDLE, TASK_QUEUED, TASK_RUNNING, TASK_DONE, TASK_TAKEN, TASK_KEPT };

constexpr int MAX_HELPERS = 15;
constexpr int QUEUE_SIZE = 32;
// How long a helper looks for the next task before it sleeps, and how long
// a giver waits for a running task before it sleeps.
constexpr auto HELPER_SPIN = std::chrono::microseconds(50);
constexpr auto WAIT_SPIN = std::chrono::microseconds(80);
constexpr int MAX_PAUSE_LEVEL = 8;
// How often the giver looks at the machine's load.
constexpr auto LOAD_PERIOD = std::chrono::milliseconds(4);

using clock_type = std::chrono::steady_clock;

// A ring of queued tasks (under the pool's lock).
struct task_ring {
    pool_task *slot[QUEUE_SIZE] = {};
    int head = 0, count = 0;
    std::atomic<int> queued{0};  // count, for looking without the lock

    void push(pool_task *t)
    {
        slot[(head + count) % QUEUE_SIZE] = t;
        count++;
        queued.store(count, std::memory_order_release);
    }
    // The next task, nullptr when none.
    pool_task *pop()
    {
        while (count > 0) {
            pool_task *t = slot[head];
            slot[head] = nullptr;
            head = (head + 1) % QUEUE_SIZE;
            count--;
            queued.store(count, std::memory_order_relaxed);
            if (t != nullptr) return t;  // (a slot emptied by a taken-back task)
        }
        return nullptr;
    }
    void remove(const pool_task *t)
    {
        for (int i = 0; i < count; i++) {
            pool_task *&s = slot[(head + i) % QUEUE_SIZE];
            if (s == t) s = nullptr;
        }
    }
};

// What a helper has of its own: the tasks given to it by name (a task
// whose records stay warm in that helper's caches from frame to frame)
// and the condition variable it sleeps on.
struct helper_slot {
    task_ring own;
    std::condition_variable wake;
    bool asleep = false;  // under the lock
    bool called = false;  // woken without a task (under the lock)
};

}  // namespace

struct worker_pool {
    std::mutex lock;
    std::condition_variable done;  // givers sleep here
    task_ring any;                 // tasks for whichever helper is free
    helper_slot slots[MAX_HELPERS];
    std::atomic<int> sleeping{0};  // helpers asleep
    std::atomic<int> busy{0};      // helpers running a task
    std::atomic<int> looking{0};   // helpers awake and looking for a task
    std::atomic<int> waiting{0};   // givers asleep on `done`
    std::atomic<bool> quit{false};
    // submissions that wake no helper yet, and the pause level (under lock)
    int skip_wakes = 0, pause_level = 0;
    std::atomic<long> helped{0}, taken_back{0};
    // the givers' last look at the machine: when, in steady-clock ticks,
    // and what it showed
    std::atomic<int64_t> load_seen{0};
    std::atomic<bool> machine_busy{false};
    bool watch_load = true;
    int processors = 1;
    int helpers = 0;
    std::thread threads[MAX_HELPERS];
};

namespace {

// The pool's lock for its short holds (a queue's task put or taken): tried
// for a while before the thread waits for it, as a thread that waits is
// woken only tens of microseconds after the lock is free, and the lock is
// held for less than one.
struct pool_lock {
    std::mutex &m;
    explicit pool_lock(worker_pool *p) : m(p->lock)
    {
        for (int i = 0; i < 256; i++) {
            if (m.try_lock()) return;
            QUOB_SPIN_PAUSE();
        }
        m.lock();
    }
    ~pool_lock() { m.unlock(); }
    pool_lock(const pool_lock &) = delete;
    pool_lock &operator=(const pool_lock &) = delete;
};

// Helper h's next task, begun (under the lock): its own first; nullptr
// when none.
pool_task *take_task(worker_pool *p, int h)
{
    const pool_lock guard(p);
    pool_task *t = p->slots[h].own.pop();
    if (t == nullptr) t = p->any.pop();
    if (t == nullptr) return nullptr;
    t->state.store(TASK_RUNNING, std::memory_order_relaxed);
    p->busy.fetch_add(1, std::memory_order_relaxed);
    p->pause_level = 0;
    return t;
}

void finish_task(worker_pool *p, pool_task *t)
{
    t->state.store(TASK_DONE, std::memory_order_seq_cst);
    if (p->waiting.load(std::memory_order_seq_cst) > 0) {
        { const pool_lock guard(p); }
        p->done.notify_all();
    }
}

bool has_work(const worker_pool *p, int h)
{
    return p->slots[h].own.queued.load(std::memory_order_acquire) > 0 ||
           p->any.queued.load(std::memory_order_acquire) > 0;
}

void helper_main(worker_pool *p, int h)
{
    helper_slot &me = p->slots[h];
    std::chrono::microseconds look_on = HELPER_SPIN;
    for (;;) {
        if (pool_task *t = take_task(p, h)) {
            p->helped.fetch_add(1, std::memory_order_relaxed);
            // (the record may go once the task is done)
            look_on = std::max(HELPER_SPIN, std::chrono::microseconds(t->look_on_us));
            t->run(t->arg);
            p->busy.fetch_sub(1, std::memory_order_relaxed);
            finish_task(p, t);
            continue;
        }
        // Look for the next task for a while.
        const auto until = clock_type::now() + look_on;
        look_on = HELPER_SPIN;
        bool found = false;
        p->looking.fetch_add(1, std::memory_order_seq_cst);
        while (!p->quit.load(std::memory_order_acquire)) {
            for (int i = 0; i < 64 && !has_work(p, h); i++) QUOB_SPIN_PAUSE();
            if (has_work(p, h)) {
                found = true;
                break;
            }
            if (clock_type::now() > until) break;
        }
        p->looking.fetch_sub(1, std::memory_order_seq_cst);
        if (found) continue;
        std::unique_lock<std::mutex> guard(p->lock);
        me.asleep = true;
        p->sleeping.fetch_add(1, std::memory_order_seq_cst);
        me.wake.wait(guard, [p, &me] {
            return me.called || me.own.count > 0 || p->any.count > 0 || p->quit.load(std::memory_order_acquire);
        });
        me.called = false;
        p->sleeping.fetch_sub(1, std::memory_order_seq_cst);
        me.asleep = false;
        if (me.own.count == 0 && p->any.count == 0 && p->quit.load(std::memory_order_acquire)) return;
    }
}

// Threads runnable in the whole system now, from /proc/loadavg ("0.50 0.40
// 0.30 R/T ..."); -1 when it cannot be read.
int runnable_threads()
{
    const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[128];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return -1;
    text[n] = '\0';
    int field = 0, value = -1;
    for (const char *c = text; *c; c++) {
        if (*c == ' ') {
            field++;
            continue;
        }
        if (field == 3) {
            value = 0;
            while (*c >= '0' && *c <= '9') value = 10 * value + (*c++ - '0');
            break;
        }
    }
    return value;
}

// Whether the threads of other processes leave no processor free beside
// the giver's own; looked at again after LOAD_PERIOD.
bool machine_busy(worker_pool *p)
{
    if (!p->watch_load) return false;
    const int64_t now = clock_type::now().time_since_epoch().count();
    const int64_t period = std::chrono::duration_cast<clock_type::duration>(LOAD_PERIOD).count();
    int64_t seen = p->load_seen.load(std::memory_order_relaxed);
    if (now - seen < period || !p->load_seen.compare_exchange_strong(seen, now, std::memory_order_relaxed))
        return p->machine_busy.load(std::memory_order_relaxed);
    const int runnable = runnable_threads();
    // The count includes the giver and the helpers that are awake.
    const int own = 1 + p->helpers - p->sleeping.load(std::memory_order_relaxed);
    const bool busy = runnable >= 0 && p->processors - (runnable - own) - 1 < 1;
    p->machine_busy.store(busy, std::memory_order_relaxed);
    return busy;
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

namespace {

// The thread count of QUOB_THREADS, 0 when it is not set to a whole number
// from 1 up.
int threads_forced()
{
    if (const char *v = std::getenv("QUOB_THREADS")) {
        char *end = nullptr;
        const long n = std::strtol(v, &end, 10);
        if (end != v && *end == '\0' && n >= 1) return n > MAX_HELPERS + 1 ? MAX_HELPERS + 1 : (int)n;
    }
    return 0;
}

}  // namespace

int threads_allowed()
{
    const int forced = threads_forced();
    return forced > 0 ? forced : processors_available();
}

worker_pool *pool_start(int helpers)
{
    if (helpers < 1) return nullptr;
    if (helpers > MAX_HELPERS) helpers = MAX_HELPERS;
    worker_pool *p = new (std::nothrow) worker_pool;
    if (!p) return nullptr;
    // The processors this process may run on: a batch confined to some of
    // the machine's (taskset, a cpuset) takes them all while others idle.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    p->processors = online > 0 ? std::min((int)online, processors_available()) : processors_available();
    for (int i = 0; i < helpers; i++) {
        try {
            p->threads[i] = std::thread(helper_main, p, i);
        } catch (const std::system_error &) {
            break;
        }
        p->helpers++;
    }
    if (p->helpers == 0) {
        delete p;
        return nullptr;
    }
    return p;
}

int pool_helpers(const worker_pool *p) { return p ? p->helpers : 0; }

bool pool_machine_busy(worker_pool *p) { return p != nullptr && machine_busy(p); }

bool pool_helper_free(worker_pool *p)
{
    return p != nullptr && !machine_busy(p) &&
           p->helpers > p->busy.load(std::memory_order_relaxed) + p->any.queued.load(std::memory_order_relaxed);
}

void pool_submit(worker_pool *p, pool_task *t, void (*run)(void *), void *arg, int helper)
{
    t->run = run;
    t->arg = arg;
    t->woke = false;
    if (machine_busy(p)) {
        // Kept for the giver (see above).
        t->state.store(TASK_KEPT, std::memory_order_relaxed);
        return;
    }
    if (helper >= p->helpers) helper = -1;
    t->helper = helper;
    helper_slot *wake = nullptr, *named = nullptr;
    {
        const pool_lock guard(p);
        t->state.store(TASK_QUEUED, std::memory_order_relaxed);
        // A helper named while it sleeps and another one looks for work:
        // the task goes to whichever is free, as waking takes long. The
        // named one is called all the same, so that it is awake for its
        // next task (else, while the others are busy, every task named for
        // it would go to them and it would sleep on).
        if (helper >= 0 && p->slots[helper].asleep && p->looking.load(std::memory_order_seq_cst) > p->any.count) {
            named = &p->slots[helper];
            helper = -1;
        }
        t->helper = helper;
        if (helper >= 0) {
            p->slots[helper].own.push(t);
            if (p->slots[helper].asleep) wake = &p->slots[helper];
        } else {
            p->any.push(t);
            // A helper that is looking takes it without a wake.
            if (p->any.count > p->looking.load(std::memory_order_seq_cst))
                for (int i = p->helpers - 1; i >= 0 && wake == nullptr; i--)
                    if (p->slots[i].asleep) wake = &p->slots[i];
        }
        if (wake != nullptr && p->skip_wakes > 0) {
            p->skip_wakes--;
            wake = nullptr;
        }
        t->woke = wake != nullptr;
        if (wake == nullptr && named != nullptr && !named->called) {
            named->called = true;
            wake = named;
        }
    }
    if (wake != nullptr) wake->wake.notify_one();
}

bool pool_take(worker_pool *p, pool_task *t)
{
    const int s = t->state.load(std::memory_order_acquire);
    if (s == TASK_KEPT) {
        t->state.store(TASK_TAKEN, std::memory_order_relaxed);
        p->taken_back.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    if (s != TASK_QUEUED) return false;
    const pool_lock guard(p);
    if (t->state.load(std::memory_order_relaxed) != TASK_QUEUED) return false;
    (t->helper >= 0 ? p->slots[t->helper].own : p->any).remove(t);
    t->state.store(TASK_TAKEN, std::memory_order_relaxed);
    p->taken_back.fetch_add(1, std::memory_order_relaxed);
    if (t->woke) {
        if (p->pause_level < MAX_PAUSE_LEVEL) p->pause_level++;
        p->skip_wakes = 1 << p->pause_level;
    }
    return true;
}

bool pool_wait(worker_pool *p, pool_task *t)
{
    if (t->state.load(std::memory_order_relaxed) == TASK_TAKEN) {
        // taken with pool_take: its giver has run it
        t->state.store(TASK_IDLE, std::memory_order_relaxed);
        return false;
    }
    if (pool_take(p, t)) {
        t->run(t->arg);
        t->state.store(TASK_IDLE, std::memory_order_relaxed);
        return false;
    }
    if (t->state.load(std::memory_order_acquire) != TASK_DONE) {
        const auto until = clock_type::now() + WAIT_SPIN;
        while (t->state.load(std::memory_order_acquire) != TASK_DONE) {
            for (int i = 0; i < 32 && t->state.load(std::memory_order_acquire) != TASK_DONE; i++) QUOB_SPIN_PAUSE();
            if (clock_type::now() > until) break;
        }
        if (t->state.load(std::memory_order_seq_cst) != TASK_DONE) {
            std::unique_lock<std::mutex> guard(p->lock);
            p->waiting.fetch_add(1, std::memory_order_seq_cst);
            p->done.wait(guard, [t] { return t->state.load(std::memory_order_seq_cst) == TASK_DONE; });
            p->waiting.fetch_sub(1, std::memory_order_seq_cst);
        }
    }
    t->state.store(TASK_IDLE, std::memory_order_relaxed);
    return true;
}

void pool_stop(worker_pool *p)
{
    if (!p) return;
    {
        std::lock_guard<std::mutex> guard(p->lock);
        p->quit.store(true, std::memory_order_release);
    }
    for (int i = 0; i < p->helpers; i++) p->slots[i].wake.notify_all();
    for (int i = 0; i < p->helpers; i++) p->threads[i].join();
    delete p;
}

void pool_watch_load(worker_pool *p, bool watch)
{
    if (p) p->watch_load = watch;
}

pool_counts pool_statistics(const worker_pool *p)
{
    if (!p) return {0, 0};
    return {p->helped.load(std::memory_order_relaxed), p->taken_back.load(std::memory_order_relaxed)};
}

worker_pool *encoder_pool(encoder_state *gfc, int helpers)
{
    if (!gfc->pool_tried) {
        gfc->pool_tried = 1;
        const int allowed = threads_allowed() - 1;
        gfc->pool = pool_start(helpers < allowed ? helpers : allowed);
        // A count forced by QUOB_THREADS holds on a busy machine too.
        if (threads_forced() > 0) pool_watch_load(gfc->pool, false);
    }
    return gfc->pool;
}
