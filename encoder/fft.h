// Real transforms of the psychoacoustic analysis.
#ifndef QUOB_FFT_H
#define QUOB_FFT_H

#include <array>

#include "encoder_state.h"
#include "simd.h"

// Fills the rotation seeds and the windows; the long window depends on
// `alt_psy_tuning`. Runs once, on the first call of the analysis.
void init_fft(encoder_flags *gfp);
// Hartley transform of samples 0..1023 of buffer[chn] under the long window.
void fft_long(encoder_flags *gfp, float x[1024], int chn, const int16_t *buffer[2]);
// Hartley transforms of the 256 samples at 192, 384 and 576 of buffer[chn]
// under the short window.
void fft_short(encoder_flags *gfp, float x[3][256], int chn, const int16_t *buffer[2]);

// Test hook: the butterfly passes of the transforms over n = 256 or 1024
// values with the kernels of one instruction-set level (init_fft first).
void fht_kernel(simd_level level, float *x, int n);

// Module tables (read by the tests).
extern const std::array<int16_t, 128> rv_tbl;  // 8-bit bit reversal of the index
extern float fft_costab[4][2];  // {cos, sin} seed of each butterfly pass
extern float window[1024];  // long window
extern float window_s[128];  // first half of the short window

#endif
