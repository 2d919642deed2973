// Rate control of whole frames: CBR, ABR and the older VBR algorithm.
#ifndef QUOB_RATE_LOOPS_H
#define QUOB_RATE_LOOPS_H

#include "encoder_state.h"

void iteration_loop(encoder_flags *gfp, const double pe[2][2], const double ms_ener_ratio[2],
                    double xr[2][2][576], const psy_ratio ratio[2][2], int l3_enc[2][2][576],
                    scalefac_set scalefac[2][2]);
void ABR_iteration_loop(encoder_flags *gfp, const double pe[2][2], const double ms_ener_ratio[2],
                        double xr[2][2][576], const psy_ratio ratio[2][2], int l3_enc[2][2][576],
                        scalefac_set scalefac[2][2]);
void VBR_iteration_loop(encoder_flags *gfp, const double pe[2][2], const double ms_ener_ratio[2],
                        double xr[2][2][576], const psy_ratio ratio[2][2], int l3_enc[2][2][576],
                        scalefac_set scalefac[2][2]);

// Each records in the encoder's frame_bits_demanded the bits that its
// bitrate choice had to fit (ABR and VBR-old); the tests check the choice
// with it.

#endif
