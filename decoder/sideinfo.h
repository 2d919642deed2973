// Layer III tables, side information and scalefactors: init_layer3 builds
// every run-time table of the Layer III stages from its formula;
// do_layer3_sideinfo reads a frame's side information; the scalefactor
// readers take each granule's scalefactors from the main data.
#ifndef QUOB_DECODER_SIDEINFO_H
#define QUOB_DECODER_SIDEINFO_H

#include <cstdint>

#include "decoder_state.h"

enum { BLOCK_NORMAL = 0, BLOCK_START = 1, BLOCK_SHORT = 2, BLOCK_STOP = 3 };

// Side information of one granule and channel.
struct decoder_granule_info {
    int32_t scfsi;               // -1 in granule 0; MPEG-1 granule 1: reuse bits
    int32_t part2_3_length;      // bits of scalefactors plus Huffman data
    int32_t big_values;          // value pairs of the big-values region, 0..288
    int32_t scalefac_compress;
    int32_t block_type;
    int32_t mixed_block_flag;
    int32_t table_select[3];
    int32_t max_short_band[3];   // per window: last non-zero short band + 1
    int32_t max_long_band;       // last non-zero long band + 1
    int32_t max_subband;         // subbands the later stages process
    int32_t region1_start;       // in value pairs
    int32_t region2_start;
    int32_t preflag;
    int32_t scalefac_scale;
    int32_t count1table_select;
    const double *window_gain[3];  // gain moved 8 entries per subblock gain step
    const double *gain;            // entry 256 - global_gain of gainpow2 (+2 with M/S)
};

struct decoder_side_info {
    int32_t main_data_begin;
    int32_t private_bits;
    decoder_granule_info channel_granules[2][2];  // [channel][granule]
    // 1 when a granule signals window switching with block type 0, which
    // no stream may do: the frame cannot be decoded and gives silence.
    int32_t undecodable;
};

// Scalefactor bands of one sample rate. Short-band starts are positions in
// the granule (3 x the first line: the three windows lie interleaved).
struct band_info {
    int16_t long_start[23];
    int16_t long_width[22];
    int16_t short_start[14];
    int16_t short_width[13];
};

extern decoder_side_info sideinfo;
extern const band_info bandInfo[9];

// Entries of gainpow2: the 378 gain steps 2^(-(k - 46)/4) that a frame can
// name directly, continued by the same formula far enough that large
// scalefactors, subblock gains and the M/S offset (index up to 450) stay
// inside the table.
constexpr int GAINPOW2_SIZE = 512;
extern double gainpow2[GAINPOW2_SIZE];
extern double ispow[8207];
extern double aa_cs[8], aa_ca[8];
extern double dec_win[4][36], win1[4][36];
extern double COS9[9], tfcos36[9], tfcos12[3];
extern double COS6_1, COS6_2;
// Intensity ratios by position: MPEG-1 (positions 0..15) and MPEG-2/2.5 by
// intensity scale (positions 0..31, the scalefactors of an intensity-coded
// right channel being up to 5 bits wide).
extern double tan1_1[16], tan2_1[16], tan1_2[16], tan2_2[16];
extern double pow1_1[2][32], pow2_1[2][32], pow1_2[2][32], pow2_2[2][32];

// Band maps: entries of four ints {value pairs, first position, window
// (3 = long band), band}, two ints {value pairs, band} in the long map.
extern int32_t mapbuf0[9][39 * 4];
extern int32_t mapbuf1[9][39 * 4];
extern int32_t mapbuf2[9][22 * 2];
extern int32_t *map[9][3];
extern int32_t *mapend[9][2];
// Mixed blocks: long bands that cover the two long-block subbands (lines
// 0..35), and the first short band that follows them (its part above line
// 11 of each window).
extern int32_t mixed_long_bands[9];
extern int32_t mixed_first_short[9];
extern int32_t longLimit[9][23];
extern int32_t shortLimit[9][14];
// Largest value of each scalefactor entry that III_get_scale_factors_2
// read for an intensity-coded right channel (2^width - 1; -1 where the
// width is 0): that value marks a band that is not intensity-coded.
extern int32_t is_max[39];
extern int32_t n_slen2[512];
extern int32_t i_slen2[256];

extern const uint8_t slen[2][16];
extern const uint8_t stab[3][6][4];

void init_layer3(int sblimit);
int do_layer3_sideinfo(const frame_header *fr);
void III_get_side_info_1(decoder_side_info *si, int stereo, int ms_stereo, int sfreq);
void III_get_side_info_2(decoder_side_info *si, int stereo, int ms_stereo, int sfreq);
int III_get_scale_factors_1(int *scf, decoder_granule_info *gr_info);
int III_get_scale_factors_2(int *scf, decoder_granule_info *gr_info, int i_stereo);

// Scalefactor index of short band b, window w in a block of this kind
// (mixed blocks keep the long bands' scalefactors first).
int short_scf_index(const decoder_granule_info *gr_info, int sfreq, int b, int w);

#endif
