// Polyphase analysis filterbank, band filter and MDCT.
#ifndef QUOB_MDCT_H
#define QUOB_MDCT_H

#include "encoder_state.h"

// One frame of 16-bit PCM (channel 0 in w0, channel 1 in w1, the latter read
// only with two channels) to 576 lines per granule and channel, in units of
// full scale, long MDCT divided by 9, short MDCT divided by 3. Each input
// holds at least 576 * granules_per_frame + 480 samples; the block types are
// read from l3_side. Short-block granules come out window-interleaved
// (line m of window w at 18 * band + 3 * m + w).
void mdct_sub48(encoder_flags *gfp, const int16_t *w0, const int16_t *w1, double mdct_freq[2][2][576],
                const frame_side_info *l3_side);

// The module's tables, one copy for the process (read by the tests). The
// constant ones are given; the others are built from their formulas when
// the program starts (before main, on one thread) and only read afterwards.
namespace mdct_tables {
// C[1..256] of the analysis window, nine decimals; C[0] is 0 and the rest
// follow from C[512 - i] = C[i] for i a multiple of 64, -C[i] otherwise.
extern const double enwindow[256];
// Band k of a slot is stored at position order[k] (5-bit bit reversal).
extern const int32_t order[32];
// Layer III aliasing-reduction coefficients c_i.
extern const double alias_c[8];

struct built_tables {
    double dct32_costab[30];
    double ca[8];
    double cs[8];
    double mdct_win[4][36];
    double tantab_l[9];
    double tritab_s[3][2];
    double cos18[9];
    double win_a[4][64];
    double win_b[4][64];
};
extern const built_tables built;

// 1 / (2 cos((2i + 1) pi / (2N))) for N = 4, 8, 16, 32 in turn, i < N / 2.
inline constexpr const double (&dct32_costab)[30] = built.dct32_costab;
// Butterfly factors: ca[i] = c_i / sqrt(1 + c_i^2), cs[i] = 1 / sqrt(1 + c_i^2).
inline constexpr const double (&ca)[8] = built.ca;
inline constexpr const double (&cs)[8] = built.cs;
// Rows 0, 1, 3: long, start and stop windows prepared for the fast long
// transform; row 2, elements 0..2: tan((i + 0.5) pi / 12).
inline constexpr const double (&mdct_win)[4][36] = built.mdct_win;
// tan((i + 9.5) pi / 36).
inline constexpr const double (&tantab_l)[9] = built.tantab_l;
// {cos((2.5 - i) pi / 12), sin((2.5 - i) pi / 12)} * cos((i + 0.5) pi / 12) / (3 * 32768).
inline constexpr const double (&tritab_s)[3][2] = built.tritab_s;
}  // namespace mdct_tables

#endif
