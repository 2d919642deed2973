// Polyphase analysis filterbank, band filter and MDCT.
#ifndef QUOB_MDCT_H
#define QUOB_MDCT_H

#include "encoder_state.h"
#include "simd.h"

// One frame of 16-bit PCM (channel 0 in w0, channel 1 in w1, the latter read
// only with two channels) to 576 lines per granule and channel, in units of
// full scale, long MDCT divided by 9, short MDCT divided by 3. Each input
// holds at least 576 * granules_per_frame + 480 samples; the block types are
// read from l3_side. Short-block granules come out window-interleaved
// (line m of window w at 18 * band + 3 * m + w).
void mdct_sub48(encoder_flags *gfp, const int16_t *w0, const int16_t *w1, double mdct_freq[2][2][576],
                const frame_side_info *l3_side);
// The same for channel ch alone, from its samples wk: the channels read and
// write disjoint records, so they may be transformed at once.
void mdct_sub48_channel(encoder_flags *gfp, int ch, const int16_t *wk, double mdct_freq[2][2][576],
                        const frame_side_info *l3_side);
// Test hook: mdct_sub48 with the kernels of one instruction-set level.
void mdct_kernel(simd_level level, encoder_flags *gfp, const int16_t *w0, const int16_t *w1,
                 double mdct_freq[2][2][576], const frame_side_info *l3_side);
// Test hook: the analysis filterbank of one granule's 18 slots with the
// kernels of one instruction-set level; slot t reads X[n] = rev[32 (17 - t) + n]
// (n = 1..511) and stores band k at out[t][order[k]].
void filterbank_kernel(simd_level level, const double rev[1056], double out[18][32]);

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

extern const built_table<double[30]> dct32_costab_table;
extern const built_table<double[8]> ca_table;
extern const built_table<double[8]> cs_table;
extern const built_table<double[4][36]> mdct_win_table;
extern const built_table<double[9]> tantab_l_table;
extern const built_table<double[3][2]> tritab_s_table;

// 1 / (2 cos((2i + 1) pi / (2N))) for N = 4, 8, 16, 32 in turn, i < N / 2.
inline constexpr const double (&dct32_costab)[30] = dct32_costab_table.v;
// Butterfly factors: ca[i] = c_i / sqrt(1 + c_i^2), cs[i] = 1 / sqrt(1 + c_i^2).
inline constexpr const double (&ca)[8] = ca_table.v;
inline constexpr const double (&cs)[8] = cs_table.v;
// Rows 0, 1, 3: long, start and stop windows prepared for the fast long
// transform; row 2, elements 0..2: tan((i + 0.5) pi / 12).
inline constexpr const double (&mdct_win)[4][36] = mdct_win_table.v;
// tan((i + 9.5) pi / 36).
inline constexpr const double (&tantab_l)[9] = tantab_l_table.v;
// {cos((2.5 - i) pi / 12), sin((2.5 - i) pi / 12)} * cos((i + 0.5) pi / 12) / (3 * 32768).
inline constexpr const double (&tritab_s)[3][2] = tritab_s_table.v;
}  // namespace mdct_tables

#endif
