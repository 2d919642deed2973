// Noise-shaping search of one granule and channel within a bit budget.
#ifndef QUOB_OUTER_LOOP_H
#define QUOB_OUTER_LOOP_H

#include "encoder_state.h"

int init_outer_loop(encoder_flags *gfp, const double xr[576], double xrpow[576], granule_info *cod_info);
void outer_loop(encoder_flags *gfp, const double xr[576], int targ_bits, double best_noise[4],
                const band_values *l3_xmin, int l3_enc[576], scalefac_set *scalefac, granule_info *cod_info,
                int ch, double xrpow[576], search_state *st = nullptr);
int quant_compare(int experimentalX, const noise_result *best, const noise_result *calc);
void amp_scalefac_bands(encoder_flags *gfp, double xrpow[576], granule_info *cod_info, scalefac_set *scalefac,
                        const double distort[4][22]);
void inc_scalefac_scale(encoder_flags *gfp, scalefac_set *scalefac, granule_info *cod_info, double xrpow[576]);
void inc_subblock_gain(encoder_flags *gfp, scalefac_set *scalefac, granule_info *cod_info, double xrpow[576]);

// outer_loop carries its state in `st` (nullptr: the encoder's own
// search_state) and counts its work there.

#endif
