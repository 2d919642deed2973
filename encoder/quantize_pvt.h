// Scalefactor band tables, power tables and the quantization primitives.
#ifndef QUOB_QUANTIZE_PVT_H
#define QUOB_QUANTIZE_PVT_H

#include "encoder_state.h"
#include "simd.h"

// Supplies the tables and primitives that the frame loops build on. Each loop runs iteration_init
// first and converts mid/side granules with ms_convert before calc_xmin sets their noise limits,
// which the outer loop then receives.
constexpr int PRECALC_SIZE = 8208;  // entries of pow43 and adj43asm
constexpr int Q_MAX = 330;          // entries of pow20 and ipow20

extern const sfband_bounds sfBandIndex[9];

// The quantizer's power tables, one copy for the process, each built from
// its formula when the program starts (before main, on one thread) and
// only read afterwards, by every encoder alike:
//   pow43[i]    = i^(4/3)
//   adj43asm[i] = i - 0.5 - (0.5 (pow43[i - 1] + pow43[i]))^(3/4), adj43asm[0] = 0:
//                 moves the rounding threshold between i - 1 and i to the
//                 midpoint of their dequantized magnitudes
//   pow20[i]    = 2^(0.25 (i - 210)),  ipow20[i] = 2^(-0.1875 (i - 210))
extern const built_table<double[PRECALC_SIZE]> pow43_table;
extern const built_table<double[PRECALC_SIZE]> adj43asm_table;
extern const built_table<double[Q_MAX]> pow20_table;
extern const built_table<double[Q_MAX]> ipow20_table;
inline constexpr const double (&pow43)[PRECALC_SIZE] = pow43_table.v;
inline constexpr const double (&adj43asm)[PRECALC_SIZE] = adj43asm_table.v;
inline constexpr const double (&pow20)[Q_MAX] = pow20_table.v;
inline constexpr const double (&ipow20)[Q_MAX] = ipow20_table.v;

void iteration_init(encoder_flags *gfp, frame_side_info *l3_side);
void compute_ath(encoder_flags *gfp, double ATH_l[22], double ATH_s[13]);
double ATHmdct(encoder_flags *gfp, double f);
int calc_xmin(encoder_flags *gfp, const double xr[576], const psy_ratio *ratio, const granule_info *cod_info,
              band_values *l3_xmin);
int calc_noise(encoder_flags *gfp, const double xr[576], const int ix[576], const granule_info *cod_info,
               double xfsf[4][22], const band_values *l3_xmin, const scalefac_set *scalefac,
               noise_result *res);
// Test hook: calc_noise with the kernels of one instruction-set level.
int calc_noise_kernel(simd_level level, encoder_flags *gfp, const double xr[576], const int ix[576],
                      const granule_info *cod_info, double xfsf[4][22], const band_values *l3_xmin,
                      const scalefac_set *scalefac, noise_result *res);
// xrpow = |xr|^(3/4) as sqrt(|xr| sqrt(|xr|)); returns the largest |xr|.
double xrpow_of(const double xr[576], double xrpow[576]);
// Test hook: xrpow_of with the kernels of one instruction-set level.
double xrpow_kernel(simd_level level, const double xr[576], double xrpow[576]);
// xrpow[i] *= factor for the lines from .. to - 1: a band amplified.
void amplify_lines(double *xrpow, int from, int to, double factor);
// Test hook: amplify_lines with the kernels of one instruction-set level.
void scale_lines_kernel(simd_level level, double *x, int from, int to, double factor);
// Negates ix[i] where xr[i] < 0: the quantized values get the signs of the
// spectrum.
void give_signs(const double xr[576], int ix[576]);
// Test hook: give_signs with the kernels of one instruction-set level.
void give_signs_kernel(simd_level level, const double xr[576], int ix[576]);
void quantize_xrpow(const double xr[576], int ix[576], const granule_info *cod_info);
void quantize_xrpow_ISO(const double xr[576], int ix[576], const granule_info *cod_info);
// Test hook: the quantizers of count_bits with the kernels of one
// instruction-set level: xr at global gain `gain` into q with quantize_xrpow's
// rounding (quantization 1) or quantize_xrpow_ISO's; true, q then undefined,
// when a value of xr is above `limit` (iteration_init first).
bool quantize_kernel(simd_level level, int quantization, const double xr[576], int q[576], int gain, double limit);
// Quantizes xr at the record's global_gain (quantize_xrpow when the
// quantization switch is 1, else quantize_xrpow_ISO) and returns the Huffman
// bits of the granule from count_bits_long; 100000 without quantizing when a
// value would exceed 8206.
// While `memo` (nullptr: none) belongs to xr, the quantizations are kept
// and used again (the same values as quantizing anew).
int count_bits(encoder_flags *gfp, int ix[576], const double xr[576], granule_info *cod_info,
               quantize_memo *memo = nullptr);
// The memo of count_bits: begins for an array (forgetting all entries),
// gives an array back the contents the entries were made from (a copy of
// `from`) and takes them up again for it, leaves an array that is about to
// change, and ends. Its rule: the array changes only after the memo has
// left it (quant_memo_change below), and the memo takes it up again only
// with the contents restored.
void quant_memo_begin(quantize_memo *memo, const double xr[576]);
void quant_memo_restore(quantize_memo *memo, double xr[576], const double from[576]);
void quant_memo_leave(quantize_memo *memo, const double xr[576]);
void quant_memo_end(quantize_memo *memo);

// The memo's entries for one array while the record lives: begun for the
// array (no entries yet) and ended with the record.
struct quant_memo_scope {
    quantize_memo *const memo;
    quant_memo_scope(quantize_memo *m, const double xr[576]) : memo(m) { quant_memo_begin(m, xr); }
    ~quant_memo_scope() { quant_memo_end(memo); }
    quant_memo_scope(const quant_memo_scope &) = delete;
    quant_memo_scope &operator=(const quant_memo_scope &) = delete;
};

// Write access to an array that the memo may hold quantizations of, for
// the record's scope: made before the first write, it makes the memo leave
// the array, so that no quantization of the old contents is taken for the
// new ones; the writes go through `xr`.
struct quant_memo_change {
    double *const xr;
    quant_memo_change(quantize_memo *memo, double array[576]) : xr(array) { quant_memo_leave(memo, array); }
    quant_memo_change(const quant_memo_change &) = delete;
    quant_memo_change &operator=(const quant_memo_change &) = delete;
};
// The gain search and the inner loop with the search state `st` (its step
// and memo; nullptr: the encoder's own).
int bin_search_StepSize2(encoder_flags *gfp, int desired_rate, int start, int ix[576], const double xrspow[576],
                         granule_info *cod_info, search_state *st = nullptr);
int inner_loop(encoder_flags *gfp, const double xrpow[576], int l3_enc[576], int max_bits,
               granule_info *cod_info, search_state *st = nullptr);
int loop_break(const scalefac_set *scalefac, const granule_info *cod_info);
int on_pe(encoder_flags *gfp, const double pe[2][2], const frame_side_info *l3_side, int targ_bits[2],
          int mean_bits, int gr);
void reduce_side(int targ_bits[2], double ms_ener_ratio, int mean_bits, int max_bits);
void ms_convert(double xr[2][576], const double xr_org[2][576]);

#endif
