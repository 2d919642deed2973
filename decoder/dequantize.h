// Layer III Huffman decoding and requantization of one granule and channel.
#ifndef QUOB_DECODER_DEQUANTIZE_H
#define QUOB_DECODER_DEQUANTIZE_H

#include <cstdint>

#include "sideinfo.h"

// One Huffman code tree (flat pre-order array, see huffman_trees.cpp) with
// the escape bits that follow a value of 15.
struct huffman_tree {
    int32_t linbits;
    const int16_t *tree;
};

extern const huffman_tree dec_ht[32];  // by table_select
extern const huffman_tree htc[2];      // count1 tables A and B

extern const int pretab1[22];
extern const int pretab2[22];

// Decodes the Huffman data of one granule and channel into the 576 values
// of xr, requantized with the granule's gains and the scalefactors scf;
// writes max_short_band, max_long_band and max_subband. The bit reader br
// stands on the first Huffman bit and is left part2_3_length bits after
// the start of the scalefactors. Returns 1 when the data used more bits
// than part2_3_length allows, else 0.
int III_dequantize_sample(bit_reader *br, double xr[576], const int *scf, decoder_granule_info *gr_info,
                          int sfreq, int part2bits);

#endif
