// Frame formatting: headers, side information, main data and fill.
#ifndef QUOB_BITSTREAM_H
#define QUOB_BITSTREAM_H

#include "encoder_state.h"

int format_bitstream(encoder_flags *gfp, int bitsPerFrame, int l3_enc[2][2][576], scalefac_set scalefac[2][2]);
void flush_bitstream(encoder_flags *gfp);
void add_dummy_vbrframe(encoder_flags *gfp, int bitsPerFrame);

#endif
