// Bitrate and sample-rate tables, frame arithmetic, the output bit buffer
// and small helpers shared by the encoder modules.
#ifndef QUOB_UTIL_H
#define QUOB_UTIL_H

#include "encoder_state.h"

// Layer III bitrates in kbit/s, [mpeg_version][bitrate index]; index 0 is
// free format. Row 1 is MPEG-1, row 0 MPEG-2 (also MPEG-2.5).
extern const int bitrate_table[2][15];

void getframebits(encoder_flags *gfp, int *bitsPerFrame, int *mean_bits);

void init_bit_stream_w(encoder_state *gfc);
void alloc_buffer(bit_buffer *bs, int size);
int copy_buffer(unsigned char *buffer, int size, bit_buffer *bs);
void empty_buffer(bit_buffer *bs);
void freegfc(encoder_state *gfc);
// A broken invariant of the encoder, found by `module`: the first one of
// the record is said on standard error ("internal error in the <module>:
// <what>"); the record's `failed` is set, so that its frames fail.
void encoder_failure(encoder_state *gfc, const char *module, const char *what);

double ATHformula(double f_khz);
double freq2bark(double freq_hz);
double freq2cbw(double freq_hz);

// Short-block spectra: window-interleaved (line i of window w at 3i + w)
// to band-major order and back.
void freorder(const int32_t scalefac_band_s[14], double ix_orig[576]);
void fun_reorder(const int32_t scalefac_band_s[14], double ix_orig[576]);
void ireorder(const int32_t scalefac_band_s[14], int32_t ix_orig[576]);
void iun_reorder(const int32_t scalefac_band_s[14], int32_t ix_orig[576]);

#endif
