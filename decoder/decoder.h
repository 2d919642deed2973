// The MP3 decoder's file interface: open an MP3 stream and decode it frame
// by frame into two channel arrays of signed 16-bit samples.
#ifndef QUOB_DECODER_H
#define QUOB_DECODER_H

#include <cstdint>
#include <cstdio>

#include "quob.h"

int quob_decode_initfile(FILE *fd, input_stream_info *info);
int quob_decode_fromfile(FILE *fd, int16_t pcm_l[], int16_t pcm_r[], input_stream_info *info);
int quob_decode_init();
int quob_decode(const unsigned char *buffer, int len, int16_t pcm_l[], int16_t pcm_r[]);
int quob_decode1(const unsigned char *buffer, int len, int16_t pcm_l[], int16_t pcm_r[]);
int check_aid(const unsigned char *header);
int is_syncword(const unsigned char *header);

#endif
