// The per-frame pipeline behind the encode calls.
#ifndef QUOB_FRAME_DRIVER_H
#define QUOB_FRAME_DRIVER_H

#include "encoder_state.h"

int quob_encode_mp3_frame(encoder_flags *gfp, int16_t *inbuf_l, int16_t *inbuf_r, unsigned char *mp3buf,
                          int mp3buf_size);

#endif
