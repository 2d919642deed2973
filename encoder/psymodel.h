// Psychoacoustic analysis, block switching and stereo masking.
#ifndef QUOB_PSYMODEL_H
#define QUOB_PSYMODEL_H

#include "encoder_state.h"

int L3psycho_anal(encoder_flags *gfp, const int16_t *buffer[2], int gr_out, double *ms_ratio,
                  double *ms_ratio_next, double *ms_energy_ratio, psy_ratio masking_ratio[2][2],
                  psy_ratio masking_ms_ratio[2][2], double pe[2], double pe_ms[2], int block_type[2]);

#endif
