// Layer III tables, side information and scalefactors: the run-time tables
// of the Layer III stages, built from their formulas; do_layer3_sideinfo
// reads a frame's side information; the scalefactor readers take each
// granule's scalefactors from the main data.
#ifndef QUOB_DECODER_SIDEINFO_H
#define QUOB_DECODER_SIDEINFO_H

#include <cstdint>

#include "decoder_state.h"

enum { BLOCK_NORMAL = 0, BLOCK_START = 1, BLOCK_SHORT = 2, BLOCK_STOP = 3 };

// Scalefactor bands of one sample rate. Short-band starts are positions in
// the granule (3 x the first line: the three windows lie interleaved).
struct band_info {
    int16_t long_start[23];
    int16_t long_width[22];
    int16_t short_start[14];
    int16_t short_width[13];
};

extern const band_info bandInfo[9];

// Entries of gainpow2: the 378 gain steps 2^(-(k - 46)/4) that a frame can
// name directly, continued by the same formula far enough that large
// scalefactors, subblock gains and the M/S offset (index up to 450) stay
// inside the table.
constexpr int GAINPOW2_SIZE = 512;

// The run-time tables of the Layer III stages, one copy for the process:
// built from their formulas when the program starts (before main, on one
// thread) and only read afterwards.
struct layer3_table_set {
    layer3_table_set();
    layer3_table_set(const layer3_table_set &) = delete;
    layer3_table_set &operator=(const layer3_table_set &) = delete;

    double gainpow2[GAINPOW2_SIZE];
    double ispow[8207];
    double aa_cs[8], aa_ca[8];
    double dec_win[4][36], win1[4][36];
    double COS9[9], tfcos36[9], tfcos12[3];
    double COS6_1, COS6_2;
    double tan1_1[16], tan2_1[16], tan1_2[16], tan2_2[16];
    double pow1_1[2][32], pow2_1[2][32], pow1_2[2][32], pow2_2[2][32];
    int32_t mapbuf0[9][39 * 4];
    int32_t mapbuf1[9][39 * 4];
    int32_t mapbuf2[9][22 * 2];
    const int32_t *map[9][3];
    const int32_t *mapend[9][2];
    int32_t mixed_long_bands[9];
    int32_t mixed_first_short[9];
    int32_t longLimit[9][23];
    int32_t shortLimit[9][14];
    int32_t n_slen2[512];
    int32_t i_slen2[256];
};
extern const layer3_table_set layer3_tables;

inline constexpr const double (&gainpow2)[GAINPOW2_SIZE] = layer3_tables.gainpow2;
inline constexpr const double (&ispow)[8207] = layer3_tables.ispow;
inline constexpr const double (&aa_cs)[8] = layer3_tables.aa_cs;
inline constexpr const double (&aa_ca)[8] = layer3_tables.aa_ca;
inline constexpr const double (&dec_win)[4][36] = layer3_tables.dec_win;
inline constexpr const double (&win1)[4][36] = layer3_tables.win1;
inline constexpr const double (&COS9)[9] = layer3_tables.COS9;
inline constexpr const double (&tfcos36)[9] = layer3_tables.tfcos36;
inline constexpr const double (&tfcos12)[3] = layer3_tables.tfcos12;
inline constexpr const double &COS6_1 = layer3_tables.COS6_1;
inline constexpr const double &COS6_2 = layer3_tables.COS6_2;
// Intensity ratios by position: MPEG-1 (positions 0..15) and MPEG-2/2.5 by
// intensity scale (positions 0..31, the scalefactors of an intensity-coded
// right channel being up to 5 bits wide).
inline constexpr const double (&tan1_1)[16] = layer3_tables.tan1_1;
inline constexpr const double (&tan2_1)[16] = layer3_tables.tan2_1;
inline constexpr const double (&tan1_2)[16] = layer3_tables.tan1_2;
inline constexpr const double (&tan2_2)[16] = layer3_tables.tan2_2;
inline constexpr const double (&pow1_1)[2][32] = layer3_tables.pow1_1;
inline constexpr const double (&pow2_1)[2][32] = layer3_tables.pow2_1;
inline constexpr const double (&pow1_2)[2][32] = layer3_tables.pow1_2;
inline constexpr const double (&pow2_2)[2][32] = layer3_tables.pow2_2;
// Band maps: entries of four ints {value pairs, first position, window
// (3 = long band), band}, two ints {value pairs, band} in the long map.
inline constexpr const int32_t *const (&map)[9][3] = layer3_tables.map;
inline constexpr const int32_t *const (&mapend)[9][2] = layer3_tables.mapend;
// Mixed blocks: long bands that cover the two long-block subbands (lines
// 0..35), and the first short band that follows them (its part above line
// 11 of each window).
inline constexpr const int32_t (&mixed_long_bands)[9] = layer3_tables.mixed_long_bands;
inline constexpr const int32_t (&mixed_first_short)[9] = layer3_tables.mixed_first_short;
inline constexpr const int32_t (&longLimit)[9][23] = layer3_tables.longLimit;
inline constexpr const int32_t (&shortLimit)[9][14] = layer3_tables.shortLimit;
inline constexpr const int32_t (&n_slen2)[512] = layer3_tables.n_slen2;
inline constexpr const int32_t (&i_slen2)[256] = layer3_tables.i_slen2;

extern const uint8_t slen[2][16];
extern const uint8_t stab[3][6][4];

// Reads the side information of the instance's current frame into its
// sideinfo and returns the main data bits of this frame.
int do_layer3_sideinfo(decoder_stream *mp, const frame_header *fr);
void III_get_side_info_1(bit_reader *br, decoder_side_info *si, int stereo, int ms_stereo, int sfreq);
void III_get_side_info_2(bit_reader *br, decoder_side_info *si, int stereo, int ms_stereo, int sfreq);
int III_get_scale_factors_1(bit_reader *br, int *scf, decoder_granule_info *gr_info);
// With i_stereo set also fills is_max for the granule.
int III_get_scale_factors_2(bit_reader *br, int *scf, decoder_granule_info *gr_info, int i_stereo,
                            int32_t is_max[39]);

// Scalefactor index of short band b, window w in a block of this kind
// (mixed blocks keep the long bands' scalefactors first).
int short_scf_index(const decoder_granule_info *gr_info, int sfreq, int b, int w);

#endif
