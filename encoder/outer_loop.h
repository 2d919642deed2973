// Noise-shaping search of one granule and channel within a bit budget.
#ifndef QUOB_OUTER_LOOP_H
#define QUOB_OUTER_LOOP_H

#include "encoder_state.h"

// The scalefactor bits of the granule (scale_bitcount for MPEG-1,
// scale_bitcount_lsf otherwise), which also set its scalefactor fields;
// nonzero when the scalefactors do not fit them.
int scalefactor_bits(encoder_flags *gfp, scalefac_set *sf, granule_info *gi);
// Clears the coding fields of a granule's record that a new coding sets:
// big_values, count1_end, scalefac_compress, table_select, subblock_gain,
// region0_count, region1_count, count1table_select, part2_length,
// count1_bits, partition_slen (0) and sfb_partition_table (the first row of
// nr_of_sfb_block). The block type and band limits stay.
void clear_coding_fields(granule_info *gi);
// The sum of part2_3_length over the frame's granules and channels.
int frame_part23_bits(const encoder_state *gfc);
// Resets the record for a new search (clear_coding_fields, part2_3_length,
// preflag and scalefac_scale 0, global_gain 210) and fills xrpow; 1 when
// some |xr| exceeds 1e-20, else 0.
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
