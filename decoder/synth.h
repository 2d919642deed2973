// Polyphase synthesis filterbank: 32 subband samples of one channel in,
// 32 signed 16-bit PCM samples out, per time slot.
#ifndef QUOB_DECODER_SYNTH_H
#define QUOB_DECODER_SYNTH_H

#include "decoder_state.h"

// The tables of the synthesis, one copy for the process: built from their
// formulas when the program starts (before main, on one thread) and only
// read afterwards. Coefficients D[0..256] of the synthesis window; the
// window layout the windowing stage reads at the 16-bit output scale (each
// value twice, 16 places apart; see make_decode_tables); the cosine tables
// of the 32-point transform (1 / (2 cos(pi (2q + 1) / (64 >> k))) for
// k = 0..4).
struct synth_table_set {
    double dewin[257];
    double decwin[544];
    double cos64[16], cos32[8], cos16[4], cos8[2], cos4[1];
};
extern const synth_table_set synth_tables;
inline constexpr const double (&dewin)[257] = synth_tables.dewin;
inline constexpr const double (&decwin)[544] = synth_tables.decwin;
extern const double *const pnts[5];

// The window layout for the output scale `scale` (32767 for 16-bit output):
// entry 32r + m (and 32r + m + 16) holds -scale x D[32m + r].
void make_decode_tables(long scale, double window[544]);
// V[i] = sum_k cos((16 + i)(2k + 1) pi / 64) S[k]: out1[16t] = V[t]
// (t = 0..15), out0[16t] = -V[32 + t] (t = 0..16).
void dct64(double *out0, double *out1, const double *samples);
void dct64_1(double *out0, double *out1, double *b1, double *b2, const double *samples);
// One slot of channel 0 or 1 of two-channel output at out + *pnt bytes,
// with the instance's synthesis buffers and window; channel 1 advances
// *pnt by 128. Returns the number of clipped samples.
int synth_1to1(decoder_stream *mp, const double *bandPtr, int channel, unsigned char *out, int *pnt);
// One slot of single-channel output; advances *pnt by 64.
int synth_1to1_mono(decoder_stream *mp, const double *bandPtr, unsigned char *out, int *pnt);

#endif
