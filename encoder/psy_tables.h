// Partition, spreading and band tables of the psychoacoustic model.
#ifndef QUOB_PSY_TABLES_H
#define QUOB_PSY_TABLES_H

#include <array>

#include "encoder_state.h"

// The constant parameter table: four tables (long partitions, short
// partitions, long bands, short bands) of six rate blocks each (48000,
// 44100, 32000, 24000, 22050, 16000 Hz). A block is the rate, the index of
// its last row, then rows of six values.
constexpr int PSY_DATA_SIZE = 4926;
extern const std::array<double, PSY_DATA_SIZE> psy_data;

// Reads the block of the table rate sfreq (16000..48000 Hz) and derives the
// partition, spreading and band tables; also writes `ath_partition_l`,
// `ms_lower_l` and `ms_lower_s` into the encoder state. Needs
// `mpeg_version` and `scalefac_band`. Returns 0, or -1 when the table is
// inconsistent (after a message) or holds no block of this rate.
int L3para_read(encoder_flags *gfp, double sfreq, int lines_l[64], int lines_s[64], double snr_cap_l[64],
                double spread_l[64][64], double spread_s[64][64], double snr_weight_s[64], int sfb_first_part_l[22],
                int sfb_last_part_l[22], double sfb_weight_first_l[22], double sfb_weight_last_l[22],
                int sfb_first_part_s[13], int sfb_last_part_s[13], double sfb_weight_first_s[13],
                double sfb_weight_last_s[13], int *partitions_l, int *partitions_used_l, int *partitions_s,
                int *partitions_used_s);

// The same on a table of the layout of `psy_data`.
int L3para_read_table(const double *table, encoder_flags *gfp, double sfreq, int lines_l[64], int lines_s[64],
                      double snr_cap_l[64], double spread_l[64][64], double spread_s[64][64], double snr_weight_s[64],
                      int sfb_first_part_l[22], int sfb_last_part_l[22], double sfb_weight_first_l[22],
                      double sfb_weight_last_l[22], int sfb_first_part_s[13], int sfb_last_part_s[13],
                      double sfb_weight_first_s[13], double sfb_weight_last_s[13], int *partitions_l,
                      int *partitions_used_l, int *partitions_s, int *partitions_used_s);

// Finishes the spreading matrices read into the encoder state: the first
// and last non-zero column of every used row, then each row normalised to
// sum 1 (long) or to its SNR weight (short), or under the alternative
// tuning scaled by 0.7.
void psy_spreading_finish(encoder_state *gfc, int alt_psy_tuning, const double snr_weight_s[64]);

#endif
