// Huffman tables, table choice, bit counting and scalefactor coding.
#ifndef QUOB_BITCOUNT_H
#define QUOB_BITCOUNT_H

#include "encoder_state.h"
#include "simd.h"

// One Huffman table in the encoder's form (encoder/huffman_tables.cpp).
struct huffcodetab {
    int32_t xlen;                   // dimension (tables 1..15) or linbits (16..31)
    int32_t linmax;                 // largest escape excess, 2^linbits - 1 (16..31), else 0
    const uint32_t *code_table;     // code words (32, 33: followed by zero sign bits)
    const uint8_t *length_table;    // code lengths plus one sign bit per nonzero value
};

// Records 0..33, index = table number; 14 is table 16 with one linbit.
extern const huffcodetab ht[34];

// Scalefactor coding constants.
extern const int32_t nr_of_sfb_block[6][3][4];  // MPEG-2 partition band counts
extern const int32_t max_range_sfac_tab[6][4];  // largest value per MPEG-2 partition
extern const int32_t pretab[22];                // pre-emphasis of the long bands
extern const int32_t slen1_tab[16];             // bits of long 0..10 / short 0..5
extern const int32_t slen2_tab[16];             // bits of long 11..20 / short 6..11
extern const int32_t slen1_n[16];               // 2^slen1_tab
extern const int32_t slen2_n[16];               // 2^slen2_tab
extern const int32_t scfsi_band[5];             // first band of each reuse group, then 21
extern const int32_t log2tab[16];               // bits needed for 0..15
extern const int32_t max_range_short[13];       // largest MPEG-1 short scalefactor
extern const int32_t max_range_long[22];        // largest MPEG-1 long scalefactor

// Cost tables derived from the code lengths of ht and the scalefactor
// widths, one copy for the process: each built when the program starts
// (before main, on one thread) and only read afterwards. The pair tables
// hold two tables per entry, the first in the high 16 bits, the second in
// the low 16.
extern const built_table<uint32_t[256]> largetbl_table;     // tables 16 and 24
extern const built_table<uint32_t[9]> pair_cost_2_3_table;  // tables 2 and 3
extern const built_table<uint32_t[16]> pair_cost_5_6_table; // tables 5 and 6
extern const built_table<int32_t[16]> scale_short_table;    // MPEG-1 scalefactor bits of a short granule
extern const built_table<int32_t[16]> scale_long_table;     // ... of a long granule, by scalefac_compress
inline constexpr const uint32_t (&largetbl)[256] = largetbl_table.v;
inline constexpr const uint32_t (&pair_cost_2_3)[9] = pair_cost_2_3_table.v;
inline constexpr const uint32_t (&pair_cost_5_6)[16] = pair_cost_5_6_table.v;
inline constexpr const int32_t (&scale_short)[16] = scale_short_table.v;
inline constexpr const int32_t (&scale_long)[16] = scale_long_table.v;

// The top of a granule's spectrum, scanned downward: count1_end (above the
// last pair that is not 0, 0), big_values (below the quadruples under
// count1_end whose values are all 0 or 1) and the lengths of those
// quadruples in tables A (high 16 bits of ab) and B (low 16 bits). The
// part of count_bits_long before the table choice, in the form of `level`
// (scalar or SSE2, the same results); visible for the tests.
struct count1_span {
    int count1_end;
    int big_values;
    uint32_t ab;
};
count1_span count1_scan(simd_level level, const int ix[576]);
// The packed lengths in tables 2 (high 16 bits) and 3 (low 16 bits) of the
// value pairs of begin .. end (an even count of values 0..2), in the form
// of `level`; visible for the tests.
uint32_t pair_lengths_2_3(simd_level level, const int *begin, const int *end);

int count_bits_long(encoder_state *gfc, const int ix[576], granule_info *cod_info);
void best_huffman_divide(encoder_state *gfc, int gr, int ch, granule_info *cod_info, const int ix[576]);
void best_scalefac_store(encoder_flags *gfp, int gr, int ch, const int l3_enc[2][2][576],
                         frame_side_info *l3_side, scalefac_set scalefac[2][2]);
void scfsi_calc(int ch, frame_side_info *l3_side, scalefac_set scalefac[2][2]);
int scale_bitcount(scalefac_set *scalefac, granule_info *cod_info);
int scale_bitcount_lsf(scalefac_set *scalefac, granule_info *cod_info);

// The cheapest table for the values begin .. end (an even count), its bits
// added to *bits; 0 for an all-zero region; -1 with *bits = 100000 when a
// value exceeds 8206. Used by the counting above; visible for the tests.
int choose_table(const int *begin, const int *end, int *bits);

#endif
