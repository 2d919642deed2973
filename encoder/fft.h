// Real transforms of the psychoacoustic analysis.
#ifndef QUOB_FFT_H
#define QUOB_FFT_H

#include <array>

#include "encoder_state.h"
#include "simd.h"
#include "simd_kernels.h"

// Chooses the encoder's long window by `alt_psy_tuning` (the record keeps
// it for the whole run). Runs once, on the first call of the analysis.
void init_fft(encoder_flags *gfp);
// Hartley transform of samples 0..1023 of buffer[chn] under the encoder's
// long window.
void fft_long(encoder_flags *gfp, float x[1024], int chn, const int16_t *buffer[2]);
// Hartley transforms of the 256 samples at 192, 384 and 576 of buffer[chn]
// under the short window.
void fft_short(encoder_flags *gfp, float x[3][256], int chn, const int16_t *buffer[2]);

// Test hook: the butterfly passes of the transforms over n = 256 or 1024
// values with the kernels of one instruction-set level.
void fht_kernel(simd_level level, float *x, int n);
// Test hook: the whole transform of n = 256 or 1024 windowed samples v
// into out (the first stage and every pass) with the kernels of one level.
void fht_windowed_kernel(simd_level level, const float *v, float *out, int n);
// Test hook: v[i] = window[i] s[i] for i < n (n a multiple of 8) with the
// kernels of one level.
void window_kernel(simd_level level, const float *window, const int16_t *s, float *v, int n);

// The module's tables, one copy for the process (read by the tests), each
// built from its formula when the program starts (before main, on one
// thread) and only read afterwards.
extern const built_table<float[4][2]> fft_costab_table;      // {cos, sin} seed of each butterfly pass
extern const built_table<fht_rotations[4]> rotations_table;  // the rotations of every butterfly, by pass
extern const built_table<float[1024]> window_table;          // long window: Hann at half-integer points
extern const built_table<float[1024]> window_alt_table;      // long window of the alternative tuning: Blackman
extern const built_table<float[256]> window_s_table;         // short window: Hann, the second half mirrored

extern const std::array<int16_t, 128> rv_tbl;  // 8-bit bit reversal of the index
inline constexpr const float (&fft_costab)[4][2] = fft_costab_table.v;
inline constexpr const float (&window_s)[256] = window_s_table.v;

#endif
