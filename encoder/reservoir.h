// The bit reservoir shared between frames.
#ifndef QUOB_RESERVOIR_H
#define QUOB_RESERVOIR_H

#include "encoder_state.h"

// ResvFrameBegin sets resv_max, which ResvMaxBits and ResvFrameEnd read, so it comes first;
// ResvAdjust then runs per granule and channel before ResvFrameEnd drains the surplus.
int ResvFrameBegin(encoder_flags *gfp, frame_side_info *l3_side, int mean_bits, int frameLength);
void ResvMaxBits(encoder_flags *gfp, int mean_bits, int *targ_bits, int *extra_bits);
void ResvAdjust(encoder_flags *gfp, const granule_info *gi, frame_side_info *l3_side, int mean_bits);
void ResvFrameEnd(encoder_flags *gfp, frame_side_info *l3_side, int mean_bits);

#endif
