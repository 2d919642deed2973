// Not built yet: every entry stops the program with a message.
#include "bitcount.h"
#include "encoder_state.h"
#include "pending.h"

const huffcodetab ht[34] = {};
const int32_t nr_of_sfb_block[6][3][4] = {};
const int32_t pretab[22] = {};
const int32_t slen1_tab[16] = {};
const int32_t slen2_tab[16] = {};
void huffman_init(encoder_flags *gfp)
{
    quob_not_built("huffman_init");
}

int count_bits(encoder_flags *gfp, int ix[576], const double xr[576], granule_info *cod_info)
{
    quob_not_built("count_bits");
}

int count_bits_long(encoder_state *gfc, const int ix[576], granule_info *cod_info)
{
    quob_not_built("count_bits_long");
}

void best_huffman_divide(encoder_state *gfc, int gr, int ch, granule_info *cod_info, const int ix[576])
{
    quob_not_built("best_huffman_divide");
}

void best_scalefac_store(encoder_flags *gfp, int gr, int ch, const int l3_enc[2][2][576], frame_side_info *l3_side, scalefac_set scalefac[2][2])
{
    quob_not_built("best_scalefac_store");
}

void scfsi_calc(int ch, frame_side_info *l3_side, scalefac_set scalefac[2][2])
{
    quob_not_built("scfsi_calc");
}

int scale_bitcount(scalefac_set *scalefac, granule_info *cod_info)
{
    quob_not_built("scale_bitcount");
}

int scale_bitcount_lsf(scalefac_set *scalefac, granule_info *cod_info)
{
    quob_not_built("scale_bitcount_lsf");
}

