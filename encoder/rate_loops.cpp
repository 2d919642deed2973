// Not built yet: every entry stops the program with a message.
#include "rate_loops.h"
#include "encoder_state.h"
#include "pending.h"

void iteration_loop(encoder_flags *gfp, const double pe[2][2], const double ms_ener_ratio[2], double xr[2][2][576], const psy_ratio ratio[2][2], int l3_enc[2][2][576], scalefac_set scalefac[2][2])
{
    quob_not_built("iteration_loop");
}

void ABR_iteration_loop(encoder_flags *gfp, const double pe[2][2], const double ms_ener_ratio[2], double xr[2][2][576], const psy_ratio ratio[2][2], int l3_enc[2][2][576], scalefac_set scalefac[2][2])
{
    quob_not_built("ABR_iteration_loop");
}

void VBR_iteration_loop(encoder_flags *gfp, const double pe[2][2], const double ms_ener_ratio[2], double xr[2][2][576], const psy_ratio ratio[2][2], int l3_enc[2][2][576], scalefac_set scalefac[2][2])
{
    quob_not_built("VBR_iteration_loop");
}

