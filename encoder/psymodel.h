// Psychoacoustic analysis, block switching and stereo masking.
#ifndef QUOB_PSYMODEL_H
#define QUOB_PSYMODEL_H

#include "encoder_state.h"
#include "simd.h"

// Analyses one granule from buffer[ch] (samples 0..1023 of each channel)
// and hands out the results of the previous call: masking_ratio[gr_out][ch]
// and pe[ch] for every channel, in joint stereo also masking_ms_ratio and
// pe_ms for mid and side, block_type[ch], and the mid/side indicators.
// Builds its tables on the first call. Returns 0, or -1 when the output
// rate has no tables or the set-up failed (then every later call fails).
int L3psycho_anal(encoder_flags *gfp, const int16_t *buffer[2], int gr_out, double *ms_ratio, double *ms_ratio_next,
                  double *ms_energy_ratio, psy_ratio masking_ratio[2][2], psy_ratio masking_ms_ratio[2][2],
                  double pe[2], double pe_ms[2], int block_type[2]);

// L3psycho_anal in its steps, for the analysis of the channels on several
// threads: psy_begin (the set-up on the first call; -1 as L3psycho_anal
// fails), then for each channel chn < psy_channels (left, right, and in
// joint stereo mid and side) psy_channel, after psy_spectra of the left and
// the right channel (mid and side read both), and psy_end with the
// channels' results. Each psy_channel reads and writes only its channel's
// state, the spectra and its scratch, so the channels may run at once,
// each with a scratch of its own.
struct psy_channel_result {
    float tot_ener;  // the channel's total energy
    int short_wish;  // left and right: 1 when the channel wants short blocks
};
int psy_begin(encoder_flags *gfp);
int psy_channels(const encoder_flags *gfp);
void psy_spectra(encoder_flags *gfp, int chn, const int16_t *buffer[2]);
void psy_channel(encoder_flags *gfp, psy_scratch *sc, int chn, int gr_out, psy_ratio masking_ratio[2][2],
                 psy_ratio masking_ms_ratio[2][2], double pe[2], double pe_ms[2], psy_channel_result *out);
void psy_end(encoder_flags *gfp, const psy_channel_result results[4], double *ms_ratio, double *ms_ratio_next,
             double *ms_energy_ratio, int block_type[2]);

// Steps of the analysis, exposed for the tests.

// Sum of two masking energies under the alternative tuning, raised by their
// level difference and their distance k in partitions.
double mask_add(double m1, double m2, int k);

// One spectral line: its Hartley pair (X[j], X[N - j]), magnitude and power.
struct spectral_line {
    double a, b, r, power;
};
// Distance of a line from its prediction out of the two granules before
// it, normalised by the magnitudes: 0 for a steady tone. `now.power` and
// `past2.power` are not used.
float psy_unpredictability(const spectral_line &now, const spectral_line &past1, const spectral_line &past2);
// The same for two lines at once (u[n] from now[n], past1[n], past2[n]),
// with the same result for each.
void psy_unpredictability_pair(const spectral_line now[2], const spectral_line past1[2], const spectral_line past2[2],
                               float u[2]);
// The same for four lines at once (u[n] from now[n], past1[n], past2[n]):
// with AVX2 where the processor has it, otherwise as two pairs; for the
// tests (the short spectra's pass runs the same four-lane form on its own
// loads).
void psy_unpredictability_quad(const spectral_line now[4], const spectral_line past1[4], const spectral_line past2[4],
                               float u[4]);
// Threshold-to-energy factor of a partition from its spread energy and its
// unpredictability-weighted spread energy: 10^-1.8 when tonal, 10^-0.6
// when noise-like, 0 without energy.
double psy_snr_factor(double ecb, double ctb);
// Left/right threshold difference of a band in decades, at most 3.
double psy_lr_distance(double l, double r);
// The attack decision: 1 when the granule should use short blocks.
int psy_wants_short(double pe, double emin, double emax, int no_short_blocks);
// Power spectrum of a Hartley spectrum x of n values (1024 or 256) in
// single precision: energy[0] = x[0]^2, energy[j] = (x[j]^2 + x[n - j]^2)
// / 2 for j = 1 .. n / 2, with the forms of one instruction-set level.
void psy_power_spectrum(simd_level level, const float *x, int n, float *energy);
// The spread energies of the long partitions: ecb[b] = the sum of
// spread_l[b][k] eb[k] and ctb[b] = the sum of spread_l[b][k] cb[k] over
// row b's range, in that order, for rows b < partitions_used_l (the
// arrays' later rows are scratch); with the forms of one instruction-set
// level.
void psy_long_spread(simd_level level, const encoder_state *gfc, const double eb[64], const double cb[64],
                     double ecb[64], double ctb[64]);
// The spread energies of the three short windows: nb_s[w][b] = the sum of
// spread_s[b][k] eb_s[w][k] over row b's range, at least 1e-6, for rows
// b < used; with the forms of one instruction-set level.
void psy_short_spread(simd_level level, const encoder_state *gfc, const double eb_s[3][64], double nb_s[3][64]);
// One step of the delayed block-type choice: returns the type of the
// granule decided before (rewritten to START or SHORT when a short one
// follows) and stores the decision for the new granule.
int psy_block_switch(int32_t *stored, int short_wish);

#endif
