// The bitrate histogram drawn on the terminal in VBR and ABR modes.
#ifndef QUOB_HISTOGRAM_H
#define QUOB_HISTOGRAM_H

#include "encoder_state.h"

// The histogram of an encoder lives in gfp->internal.
void brhist_init(encoder_flags *gfp, int bitrate_min_index, int bitrate_max_index);
void brhist_add_count(encoder_flags *gfp, int bitrate_index);
void brhist_disp(encoder_flags *gfp, long totalframes);
void brhist_disp_total(encoder_flags *gfp);

#endif
