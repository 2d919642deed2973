// Not built yet: every entry stops the program with a message.
#include "progress.h"
#include "encoder_state.h"
#include "pending.h"

void timestatus(int samp_rate, long frameNum, long totalframes, int framesize)
{
    quob_not_built("timestatus");
}

void timestatus_finish()
{
    quob_not_built("timestatus_finish");
}

void decoder_progress(encoder_flags *gfp)
{
    quob_not_built("decoder_progress");
}

void decoder_progress_finish()
{
    quob_not_built("decoder_progress_finish");
}

