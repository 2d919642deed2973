// The newer VBR algorithm: scalefactors chosen band by band.
#ifndef QUOB_VBR_NEW_H
#define QUOB_VBR_NEW_H

#include "encoder_state.h"

// Masking offset in dB by vbr_quality 0..9.
extern const double vbr_new_quality_db[10];

// Codes one frame: band steps from the allowed noise, scalefactors, gains
// and the bitrate index, then books the reservoir. Arrays are indexed
// [granule][channel]; ms_ener_ratio is not read; xr becomes mid/side in
// place when mode_ext is 2; the quantized values leave with the signs of xr.
// `frame` is the number of the frame (its analysis record's, not the
// encoder's frame counter, which runs ahead while frames are taken ahead),
// for the messages.
void VBR_quantize(encoder_flags *gfp, const double pe[2][2], const double ms_ener_ratio[2], double xr[2][2][576],
                  const psy_ratio ratio[2][2], int l3_enc[2][2][576], scalefac_set scalefac[2][2], int32_t frame);

// Codes one granule and channel into side_info.gr[gr][ch], between min_bits
// and min(max_bits, 4095) bits (a granule of digital silence may stay
// below min_bits). ratio is not read; `frame` is the number of its frame.
// Returns the granule's part2_3_length.
int VBR_noise_shaping(encoder_flags *gfp, const double xr[576], const double xrpow[576], const psy_ratio *ratio,
                      int l3_enc[576], int digital_silence, int min_bits, int max_bits, scalefac_set *scalefac,
                      const band_values *l3_xmin, int gr, int ch, int32_t frame);

// Noise energy per line of one band of `width` lines at quarter-step `step`
// (-208..44): the largest of the mean squared errors at step - 1, step and
// step + 1; -1.0 when a value would exceed 8206 at step - 1.
double calc_sfb_noise_ave(const double xr[], const double xrpow[], int width, int step);

// Mean squared error of one band at `step` alone; -1.0 when a value would
// exceed 8206.
double calc_sfb_noise(const double xr[], const double xrpow[], int width, int step);

// The coarsest step (-209..45) whose noise stays within `l3_xmin`, by a
// seven-probe bisection; `sfb` is not read.
int find_scalefac(const double xr[], const double xrpow[], int sfb, double l3_xmin, int width);

// Short-block scalefactors and subblock gains from the band steps relative
// to the granule's step (negative: the band needs amplification); adds
// 8 * subblock_gain into steps. Returns the largest amplification, in
// quarter steps, that the ranges left missing.
int compute_scalefacs_short(int steps[13][3], const granule_info *cod_info, int32_t scalefac_s[13][3],
                            int32_t subblock_gain[3]);

// Long-block scalefactors from the band steps relative to the granule's
// step, with the pre-emphasis added first when the record has preflag set.
// Returns the largest amplification that the ranges left missing.
int compute_scalefacs_long(int steps[22], const granule_info *cod_info, int32_t scalefac_l[22]);

// Scalefactor bits and Huffman bits of side_info.gr[gr][ch] with the
// (already amplified) xrpow; returns part2_3_length, which keeps its value
// when the scalefactors cannot be coded. ratio is not read.
int VBR_quantize_granule(encoder_flags *gfp, const double xrpow[576], int l3_enc[576], const psy_ratio *ratio,
                         scalefac_set *scalefac, int gr, int ch);

// A lower bound of the Huffman bits (sign and escape bits included) of any
// coding of the magnitudes ix, whatever the region split, the tables and the
// count1 boundary; the values must be at most 8206.
int huffman_bits_floor(const int ix[576]);

// VBR_quantize counts the work of its frame in the encoder's vbr_new_work
// (cleared at the start of each frame), VBR_noise_shaping adds to it.

#endif
