// The progress line of the encoder and the decode display.
#ifndef QUOB_PROGRESS_H
#define QUOB_PROGRESS_H

#include "encoder_state.h"

void timestatus(int samp_rate, long frameNum, long totalframes, int framesize);
void timestatus_finish();

#endif
