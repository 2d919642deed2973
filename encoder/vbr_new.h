// The newer VBR algorithm: scalefactors chosen band by band.
#ifndef QUOB_VBR_NEW_H
#define QUOB_VBR_NEW_H

#include "encoder_state.h"

void VBR_quantize(encoder_flags *gfp, const double pe[2][2], const double ms_ener_ratio[2], double xr[2][2][576],
                  const psy_ratio ratio[2][2], int l3_enc[2][2][576], scalefac_set scalefac[2][2]);

#endif
