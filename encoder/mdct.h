// Polyphase analysis filterbank, band filter and MDCT.
#ifndef QUOB_MDCT_H
#define QUOB_MDCT_H

#include "encoder_state.h"

void mdct_sub48(encoder_flags *gfp, const int16_t *w0, const int16_t *w1, double mdct_freq[2][2][576],
                const frame_side_info *l3_side);
void mdct_init48(encoder_flags *gfp);

#endif
