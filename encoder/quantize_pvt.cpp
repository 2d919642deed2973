// Not built yet: every entry stops the program with a message.
#include "quantize_pvt.h"
#include "encoder_state.h"
#include "pending.h"

const sfband_bounds sfBandIndex[9] = {};
double pow43[PRECALC_SIZE];
double adj43asm[PRECALC_SIZE];
double pow20[Q_MAX];
double ipow20[Q_MAX];
void iteration_init(encoder_flags *gfp, frame_side_info *l3_side)
{
    quob_not_built("iteration_init");
}

void compute_ath(encoder_flags *gfp, double ATH_l[22], double ATH_s[13])
{
    quob_not_built("compute_ath");
}

double ATHmdct(encoder_flags *gfp, double f)
{
    quob_not_built("ATHmdct");
}

int calc_xmin(encoder_flags *gfp, const double xr[576], const psy_ratio *ratio, const granule_info *cod_info, band_values *l3_xmin)
{
    quob_not_built("calc_xmin");
}

int calc_noise(encoder_flags *gfp, const double xr[576], const int ix[576], const granule_info *cod_info, double xfsf[4][22], const band_values *l3_xmin, const scalefac_set *scalefac, noise_result *res)
{
    quob_not_built("calc_noise");
}

void quantize_xrpow(const double xr[576], int ix[576], const granule_info *cod_info)
{
    quob_not_built("quantize_xrpow");
}

void quantize_xrpow_ISO(const double xr[576], int ix[576], const granule_info *cod_info)
{
    quob_not_built("quantize_xrpow_ISO");
}

int bin_search_StepSize2(encoder_flags *gfp, int desired_rate, int start, int ix[576], const double xrspow[576], granule_info *cod_info)
{
    quob_not_built("bin_search_StepSize2");
}

int inner_loop(encoder_flags *gfp, const double xrpow[576], int l3_enc[576], int max_bits, granule_info *cod_info)
{
    quob_not_built("inner_loop");
}

int loop_break(const scalefac_set *scalefac, const granule_info *cod_info)
{
    quob_not_built("loop_break");
}

int on_pe(encoder_flags *gfp, const double pe[2][2], const frame_side_info *l3_side, int targ_bits[2], int mean_bits, int gr)
{
    quob_not_built("on_pe");
}

void reduce_side(int targ_bits[2], double ms_ener_ratio, int mean_bits, int max_bits)
{
    quob_not_built("reduce_side");
}

void ms_convert(double xr[2][576], const double xr_org[2][576])
{
    quob_not_built("ms_convert");
}

