// Ogg Vorbis output through libvorbis and libogg (the decoding calls are
// declared in quob.h).
#ifndef QUOB_OGG_WRAPPER_H
#define QUOB_OGG_WRAPPER_H

#include "encoder_state.h"

int quob_encode_ogg_init(encoder_flags *gfp);
// Encodes the first nsamples (1..frame_size) samples per channel of the
// rows; the bytes of the pages completed, -6 when they do not fit.
int quob_encode_ogg_frame(encoder_flags *gfp, const int16_t *inbuf_l, const int16_t *inbuf_r, int nsamples,
                          unsigned char *mp3buf, int mp3buf_size);
int quob_encode_ogg_finish(encoder_flags *gfp, unsigned char *mp3buf, int mp3buf_size);

#ifdef QUOB_VORBIS
// A decoded sample (nominal range -1..1) as 16 bits: times 32767, truncated
// toward zero, limited to -32768..32767.
int16_t ogg_sample_to_pcm16(float sample);
#endif

#endif
