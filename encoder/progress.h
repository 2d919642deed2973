// The progress line of the encoder and the decode display.
#ifndef QUOB_PROGRESS_H
#define QUOB_PROGRESS_H

#include "encoder_state.h"

// The four time figures of one status line, in seconds.
struct ts_times {
    float so_far;     // time spent up to this frame
    float estimated;  // estimated total for all frames
    float speed;      // audio seconds per second of this clock
    float eta;        // estimated time still to go
};

// The encoder's status line; its clocks are those of gfp->internal.
void timestatus(encoder_flags *gfp, int samp_rate, long frameNum, long totalframes, int framesize);
void timestatus_finish();

// The steps of timestatus: elapsed real and processor time (both clocks
// restart at frame 0), and the estimates derived from a time so far.
float ts_real_time(progress_clocks *clocks, long frame);
float ts_process_time(progress_clocks *clocks, long frame);
void ts_calc_times(ts_times *tstime, int samp_rate, long frame, long frames, int framesize);

// Prints the status line for frame frameNum of totalframes (percentage,
// processor and real times with their estimates, speed, time left) on
// standard error and flushes it.
void ts_print_status(long frameNum, long totalframes, const ts_times *real_time, const ts_times *process_time);

#endif
