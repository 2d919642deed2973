// The progress display on standard error: the encoder's status line with
// its time estimates, and the frame counter of the decode loop.
//
// Frame numbers and totals are 32-bit quantities; they are narrowed to
// 32 bits before arithmetic and printing, whatever the width of long.
#include "progress.h"

#include <cstdio>
#include <ctime>

#include "util.h"

namespace {

// 32-bit arithmetic that wraps, as the clock counter does.
inline int32_t wrap_add(int32_t a, int32_t b) { return (int32_t)((uint32_t)a + (uint32_t)b); }
inline int32_t wrap_sub(int32_t a, int32_t b) { return (int32_t)((uint32_t)a - (uint32_t)b); }

// Splits a time in seconds into hours, minutes and seconds, each rounded
// to the nearest second; negative times give negative fields.
void split_time(float t, int *hours, int *minutes, int *seconds)
{
    double rounded = t + 0.5;
    // keep the conversions below defined for absurd estimates
    if (rounded > 2.0e9) rounded = 2.0e9;
    if (rounded < -2.0e9) rounded = -2.0e9;
    int u = (int)rounded;
    *hours = u / 3600;
    *minutes = (int)(rounded / 60) % 60;
    *seconds = u % 60;
}

}  // namespace

// Real time in seconds since frame 0.
float ts_real_time(progress_clocks *clocks, long frame)
{
    time_t now = std::time(nullptr);
    if (frame == 0) clocks->real_start_time = (int64_t)now;
    return (float)std::difftime(now, (time_t)clocks->real_start_time);
}

// Processor time in seconds since frame 0. The clock counts 100 ticks per
// second in 32 bits; time is kept in half ticks so that a wrap of the
// counter can be absorbed into the start mark.
float ts_process_time(progress_clocks *clocks, long frame)
{
    int32_t ticks = (int32_t)quob_clock_ticks();
    if (ticks < clocks->previous_ticks) {
        // the counter has wrapped
        clocks->process_start_half =
            wrap_sub(clocks->process_start_half,
                     wrap_add(clocks->previous_ticks / 2, wrap_sub(ticks, clocks->previous_ticks) / 2));
        if (ticks < 0) clocks->process_start_half = wrap_sub(clocks->process_start_half, 1 << 30);
    }
    clocks->previous_ticks = ticks;
    int32_t half = ticks / 2;
    if (frame == 0) clocks->process_start_half = half;
    return 0.02f * (float)wrap_sub(half, clocks->process_start_half);
}

// Estimated total, speed and time left from tstime->so_far after `frame`
// of `frames` frames of `framesize` samples at samp_rate Hz.
void ts_calc_times(ts_times *tstime, int samp_rate, long frame, long frames, int framesize)
{
    int32_t f = (int32_t)frame;
    int32_t total = (int32_t)frames;
    if (f > 0) {
        tstime->estimated = tstime->so_far * (float)total / (float)f;
        float denom = tstime->estimated * (float)samp_rate;
        if (denom > 0)
            tstime->speed = (float)total * (float)framesize / denom;
        else
            tstime->speed = 0;
        tstime->eta = tstime->estimated - tstime->so_far;
    } else {
        tstime->estimated = 0;
        tstime->speed = 0;
        tstime->eta = 0;
    }
}

void ts_print_status(long frameNum, long totalframes, const ts_times *real_time, const ts_times *process_time)
{
    int32_t f = (int32_t)frameNum;
    int32_t total = (int32_t)totalframes;
    int percent = total > 1 ? (int)(100.0 * f / wrap_sub(total, 1)) : 100;

    int ph, pm, ps, peh, pem, pes;  // processor time so far and estimated
    int rh, rm, rs, reh, rem, res;  // real time so far and estimated
    int lh, lm, ls;                 // real time left
    split_time(process_time->so_far, &ph, &pm, &ps);
    split_time(process_time->estimated, &peh, &pem, &pes);
    split_time(real_time->so_far, &rh, &rm, &rs);
    split_time(real_time->estimated, &reh, &rem, &res);
    split_time(real_time->eta, &lh, &lm, &ls);

    std::fprintf(stderr,
                 "\r%6ld/%6ld(%3d%%)|%2d:%02d:%02d/%2d:%02d:%02d|%2d:%02d:%02d/%2d:%02d:%02d|%10.4f|%2d:%02d:%02d ",
                 (long)f, (long)wrap_sub(total, 1), percent, ph, pm, ps, peh, pem, pes, rh, rm, rs, reh, rem, res,
                 (double)process_time->speed, lh, lm, ls);
    std::fflush(stderr);
}

// Called every 50 or 100 frames and at the end: frame 0 restarts both
// clocks and prints the header, any other frame rewrites the status line.
void timestatus(encoder_flags *gfp, int samp_rate, long frameNum, long totalframes, int framesize)
{
    progress_clocks *clocks = &gfp->internal->progress;
    ts_times real_time, process_time;
    real_time.so_far = ts_real_time(clocks, frameNum);
    process_time.so_far = ts_process_time(clocks, frameNum);

    if ((int32_t)frameNum == 0) {
        std::fputs("    Frame          |  CPU/estimated  |  time/estimated | play/CPU |   ETA\n", stderr);
        return;
    }

    ts_calc_times(&real_time, samp_rate, frameNum, totalframes, framesize);
    ts_calc_times(&process_time, samp_rate, frameNum, totalframes, framesize);
    ts_print_status(frameNum, totalframes, &real_time, &process_time);
}

void timestatus_finish()
{
    std::fputs("\n", stderr);
    std::fflush(stderr);
}

// Called after every decoded frame. The frame number is printed right
// aligned in six places; while only its last one or two digits change,
// only those are rewritten (backspace and the new digits), and the total
// and bitrate are reprinted only when they change, or every 256 frames.
void decoder_progress(encoder_flags *gfp)
{
    progress_clocks *shown = &gfp->internal->progress;
    int32_t f = gfp->frame_num;
    int32_t total = gfp->total_frames;
    int32_t kbps = gfp->bitrate_kbps;
    unsigned long uf = (uint32_t)f;
    unsigned long utotal = (uint32_t)total;

    if (f % 256 == 1) {
        std::fprintf(stderr, "\rFrame#%6lu/%-6lu %3u kbps        ", uf, utotal, (unsigned)kbps);
        shown->last_full_frame = -1;
    } else if (kbps != shown->last_kbps) {
        std::fprintf(stderr, "\rFrame#%6lu/%-6lu %3u", uf, utotal, (unsigned)kbps);
        shown->last_full_frame = -1;
    } else if (total != shown->last_total) {
        std::fprintf(stderr, "\rFrame#%6lu/%-6lu", uf, utotal);
        shown->last_full_frame = -1;
    } else if (shown->last_full_frame > 0 && shown->last_full_frame / 10 == f / 10) {
        std::fprintf(stderr, "\b%lu", (unsigned long)(uint32_t)(f % 10));
    } else if (shown->last_full_frame > 0 && shown->last_full_frame / 100 == f / 100) {
        std::fprintf(stderr, "\b\b%02lu", (unsigned long)(uint32_t)(f % 100));
    } else {
        std::fprintf(stderr, "\rFrame#%6lu", uf);
        shown->last_full_frame = f;
    }
    shown->last_total = total;
    shown->last_kbps = kbps;
}

void decoder_progress_finish()
{
    std::fputs("\n", stderr);
}
