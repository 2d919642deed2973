// Not built yet: every entry stops the program with a message.
#include "outer_loop.h"
#include "encoder_state.h"
#include "pending.h"

int init_outer_loop(encoder_flags *gfp, const double xr[576], double xrpow[576], granule_info *cod_info)
{
    quob_not_built("init_outer_loop");
}

void outer_loop(encoder_flags *gfp, const double xr[576], int targ_bits, double best_noise[4], const band_values *l3_xmin, int l3_enc[576], scalefac_set *scalefac, granule_info *cod_info, int ch, double xrpow[576])
{
    quob_not_built("outer_loop");
}

int quant_compare(int experimentalX, const noise_result *best, const noise_result *calc)
{
    quob_not_built("quant_compare");
}

void amp_scalefac_bands(encoder_flags *gfp, double xrpow[576], granule_info *cod_info, scalefac_set *scalefac, const double distort[4][22])
{
    quob_not_built("amp_scalefac_bands");
}

void inc_scalefac_scale(encoder_flags *gfp, scalefac_set *scalefac, granule_info *cod_info, double xrpow[576])
{
    quob_not_built("inc_scalefac_scale");
}

void inc_subblock_gain(encoder_flags *gfp, scalefac_set *scalefac, granule_info *cod_info, double xrpow[576])
{
    quob_not_built("inc_subblock_gain");
}

