// Ogg Vorbis output through libvorbis and libogg.
#ifndef QUOB_OGG_WRAPPER_H
#define QUOB_OGG_WRAPPER_H

#include "encoder_state.h"

int quob_encode_ogg_init(encoder_flags *gfp);
int quob_encode_ogg_frame(encoder_flags *gfp, const int16_t *inbuf_l, const int16_t *inbuf_r,
                          unsigned char *mp3buf, int mp3buf_size);
int quob_encode_ogg_finish(encoder_flags *gfp, unsigned char *mp3buf, int mp3buf_size);

#endif
