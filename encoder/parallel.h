// The encoder's helper threads: a pool of threads that run tasks beside
// the thread that gives them. Work is split only where the parts read and
// write disjoint records (or where a part that started from a predicted
// state is checked and redone), so the results are those of one thread.
#ifndef QUOB_PARALLEL_H
#define QUOB_PARALLEL_H

#include <atomic>

struct worker_pool;

// One task for the pool: run(arg). A task lives with its giver, who waits
// for it with pool_wait before the record goes away.
struct pool_task {
    void (*run)(void *) = nullptr;
    void *arg = nullptr;
    std::atomic<int> state{0};
    bool woke = false;  // its submission woke a sleeping helper
    int helper = -1;    // the helper it was given to by name, -1: any
    // How long the helper that ran it looks for its next task before it
    // sleeps, in microseconds (0: the pool's usual while): for a task that
    // comes again every frame after a pause longer than that while, whose
    // helper would else sleep and be woken late every frame.
    int look_on_us = 0;
};

// Number of processors this process may run on (at least 1).
int processors_available();
// The threads an encoder may use, its own included: the number in the
// environment variable QUOB_THREADS when that is a whole number from 1 up,
// else the processors of the affinity mask.
int threads_allowed();

// Starts a pool of `helpers` threads; nullptr when helpers < 1 or no thread
// can be started (the caller then does all the work itself). Fewer are
// started when the system refuses more.
worker_pool *pool_start(int helpers);
// The helper threads of the pool (0 for nullptr).
int pool_helpers(const worker_pool *p);
// Whether the threads of other processes leave no processor free (the
// giver then keeps the tasks it gives; always false for a pool whose count
// QUOB_THREADS forced, and for nullptr).
bool pool_machine_busy(worker_pool *p);
// Whether a helper is without a task now (it takes the next one at once,
// or when it has woken); false for nullptr.
bool pool_helper_free(worker_pool *p);
// Queues a task for helper number `helper` (when the pool has it: a task
// given to the same helper every time finds its records in that helper's
// caches), or for whichever helper is free (-1). Any thread may give
// tasks, a helper too (for the parts of its own task).
void pool_submit(worker_pool *p, pool_task *t, void (*run)(void *), void *arg, int helper = -1);
// Waits until the task has run and returns true, or, when no helper has
// begun it, takes it back, runs it on the calling thread and returns false.
bool pool_wait(worker_pool *p, pool_task *t);
// Takes a task back that no helper has begun: true, and the giver runs it
// as it likes (pool_wait then returns false at once); false when a helper
// has begun it.
bool pool_take(worker_pool *p, pool_task *t);
// Ends the threads and frees the pool (nullptr is allowed). No task may be
// queued.
void pool_stop(worker_pool *p);

// Statistics of a pool, for the tests: tasks run by helpers and tasks
// their givers ran themselves (taken back, or kept on a busy machine).
struct pool_counts {
    long helped;
    long taken_back;
};
pool_counts pool_statistics(const worker_pool *p);
// Test seam: whether the giver looks at the machine's load (the default),
// or queues every task whatever the load.
void pool_watch_load(worker_pool *p, bool watch);

// The helpers an encoder gives its recurring tasks to by name: the
// analysis of the frame taken ahead, and its second channel's half or (in
// VBR-old, whose analysis is never the longer part) the second channel's
// chain of searches (and its later searches and a twin on the helpers
// after it), or (at constant and average bitrates, which have neither) the
// filterbank and MDCT of the frame analysed before and the writing of the
// frame coded before, or the coding of a frame taken ahead.
enum : int {
    HELPER_ANALYSIS = 0,
    HELPER_ANALYSIS_HALF = 1,
    HELPER_SEARCH_CHAIN = 1,
    HELPER_FILTERBANK = 1,
    HELPER_CODING = 1
};

struct encoder_state;
// The encoder's pool with at most `helpers` threads, started on the first
// call (the thread count is fixed then); nullptr when it has none.
worker_pool *encoder_pool(encoder_state *gfc, int helpers);

#endif
