// Real transforms of the psychoacoustic analysis.
#ifndef QUOB_FFT_H
#define QUOB_FFT_H

#include "encoder_state.h"

void init_fft(encoder_flags *gfp);
void fft_long(encoder_flags *gfp, float x[1024], int chn, const int16_t *buffer[2]);
void fft_short(encoder_flags *gfp, float x[3][256], int chn, const int16_t *buffer[2]);

#endif
