// Huffman tables, table choice, bit counting and scalefactor coding.
#ifndef QUOB_BITCOUNT_H
#define QUOB_BITCOUNT_H

#include "encoder_state.h"

// One Huffman table in the encoder's form.
struct huffcodetab {
    int32_t xlen;                   // dimension (tables 1..15) or linbits (16..31)
    int32_t linmax;                 // largest value the linbits can hold
    const uint16_t *code_table;     // code words
    const uint8_t *length_table;    // code lengths
};

extern const huffcodetab ht[34];
extern const int32_t nr_of_sfb_block[6][3][4];
extern const int32_t pretab[22];
extern const int32_t slen1_tab[16];
extern const int32_t slen2_tab[16];

void huffman_init(encoder_flags *gfp);
int count_bits(encoder_flags *gfp, int ix[576], const double xr[576], granule_info *cod_info);
int count_bits_long(encoder_state *gfc, const int ix[576], granule_info *cod_info);
void best_huffman_divide(encoder_state *gfc, int gr, int ch, granule_info *cod_info, const int ix[576]);
void best_scalefac_store(encoder_flags *gfp, int gr, int ch, const int l3_enc[2][2][576],
                         frame_side_info *l3_side, scalefac_set scalefac[2][2]);
void scfsi_calc(int ch, frame_side_info *l3_side, scalefac_set scalefac[2][2]);
int scale_bitcount(scalefac_set *scalefac, granule_info *cod_info);
int scale_bitcount_lsf(scalefac_set *scalefac, granule_info *cod_info);

#endif
