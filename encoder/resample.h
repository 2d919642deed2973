// Sample-rate conversion on the way into the input FIFO.
#ifndef QUOB_RESAMPLE_H
#define QUOB_RESAMPLE_H

#include "encoder_state.h"

// Both fill functions take the same parameter list, so callers can switch between them; num_used
// is an output that stands beside the int result.
int fill_buffer_downsample(encoder_flags *gfp, int16_t *outbuf, int desired_len, const int16_t *inbuf, int len,
                           int *num_used, int ch);
int fill_buffer_upsample(encoder_flags *gfp, int16_t *outbuf, int desired_len, const int16_t *inbuf, int len,
                         int *num_used, int ch);
double blackman(int i, double offset, double fcn, int l);

#endif
