// A second thread for the encoder: runs one task at a time beside the
// calling thread. Work is split only where the two parts read and write
// disjoint records, so the results are those of one thread.
#ifndef QUOB_PARALLEL_H
#define QUOB_PARALLEL_H

struct helper_thread;

// Number of processors this process may run on (at least 1).
int processors_available();
// Starts a helper thread; nullptr on a one-processor machine or when no
// thread can be created (the caller then does all the work itself).
helper_thread *helper_start();
// Runs task(arg) on the helper; at most one task at a time.
void helper_run(helper_thread *h, void (*task)(void *), void *arg);
// Waits until the task given last has finished and returns true, or takes
// it back when the helper has not begun it and returns false (the task
// then never runs).
bool helper_wait(helper_thread *h);
// Ends the thread and frees it (nullptr is allowed).
void helper_stop(helper_thread *h);

struct encoder_state;
// The encoder's helper, started on the first call; nullptr when there is
// none (then always).
helper_thread *encoder_helper(encoder_state *gfc);

#endif
