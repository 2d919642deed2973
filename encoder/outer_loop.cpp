// The noise-shaping search of one granule and channel: the inner loop fits
// the Huffman bits under the budget left after the scalefactors, the noise
// measure finds the bands whose quantization noise exceeds what is allowed,
// and those bands are amplified by raising their scalefactors. The best
// pass under the chosen comparison rule is the result.
#include "outer_loop.h"

#include <cmath>
#include <cstring>

#include "bitcount.h"
#include "quantize_pvt.h"
#include "util.h"


namespace {

constexpr int MAX_GAIN = 255;  // largest global_gain the 8-bit field holds

// One scalefactor step in the xrpow domain: the amplitude step (sqrt(2) at
// scalefac_scale 0, 2 at scalefac_scale 1) raised to the power 3/4.
constexpr double IFQSTEP34_FINE = 1.2968395546510096;    // 2^0.375
constexpr double IFQSTEP34_COARSE = 1.6817928305074292;  // 2^0.75

void reset_noise(noise_result *r)
{
    r->over_count = 100;
    r->band_count = 100;
    r->over_noise = 0.0;
    r->tot_noise = 0.0;
    r->max_noise = 0.0;
}

// True when the last band (which carries no scalefactor) is distorted.
bool last_band_distorted(const granule_info *gi, const double distort[4][22])
{
    if (gi->block_type == BLOCK_SHORT)
        return distort[1][12] > 1.0 || distort[2][12] > 1.0 || distort[3][12] > 1.0;
    return distort[0][21] > 1.0;
}

}  // namespace

int scalefactor_bits(encoder_flags *gfp, scalefac_set *sf, granule_info *gi)
{
    return gfp->mpeg_version == 1 ? scale_bitcount(sf, gi) : scale_bitcount_lsf(sf, gi);
}

void clear_coding_fields(granule_info *gi)
{
    gi->big_values = 0;
    gi->count1_end = 0;
    gi->scalefac_compress = 0;
    for (int i = 0; i < 3; i++) {
        gi->table_select[i] = 0;
        gi->subblock_gain[i] = 0;
    }
    gi->region0_count = 0;
    gi->region1_count = 0;
    gi->count1table_select = 0;
    gi->part2_length = 0;
    gi->count1_bits = 0;
    gi->sfb_partition_table = nr_of_sfb_block[0][0];
    for (int &slen : gi->partition_slen) slen = 0;
}

int frame_part23_bits(const encoder_state *gfc)
{
    int total = 0;
    for (int gr = 0; gr < gfc->granules_per_frame; gr++)
        for (int ch = 0; ch < gfc->channels; ch++) total += gfc->side_info.gr[gr][ch].part2_3_length;
    return total;
}

int init_outer_loop(encoder_flags *, const double xr[576], double xrpow[576], granule_info *cod_info)
{
    clear_coding_fields(cod_info);
    cod_info->part2_3_length = 0;
    cod_info->global_gain = 210;
    cod_info->preflag = 0;
    cod_info->scalefac_scale = 0;
    return xrpow_of(xr, xrpow) > 1e-20 ? 1 : 0;
}

int quant_compare(int experimentalX, const noise_result *best, const noise_result *calc)
{
    const noise_result &b = *best, &n = *calc;
    switch (experimentalX) {
    default:
    case 0:
        return n.over_count < b.over_count ||
               (n.over_count == b.over_count && n.over_noise < b.over_noise) ||
               (n.over_count == b.over_count && n.over_noise == b.over_noise && n.tot_noise < b.tot_noise);
    case 1:
        return n.max_noise < b.max_noise;
    case 2:
        return n.tot_noise < b.tot_noise;
    case 3:
        return n.tot_noise < b.tot_noise && n.max_noise < b.max_noise + 2;
    case 4:
        return (n.max_noise <= 0 && b.max_noise > 2) ||
               (n.max_noise <= 0 && b.max_noise < 0 && n.max_noise < b.max_noise + 2 &&
                n.tot_noise < b.tot_noise) ||
               (n.max_noise <= 0 && b.max_noise > 0 && n.max_noise < b.max_noise + 2 &&
                n.tot_noise < b.tot_noise + b.over_noise) ||
               (n.max_noise > 0 && b.max_noise > -0.5 && n.max_noise < b.max_noise + 1 &&
                n.tot_noise + n.over_noise < b.tot_noise + b.over_noise) ||
               (n.max_noise > 0 && b.max_noise > -1 && n.max_noise < b.max_noise + 1.5 &&
                n.tot_noise + 2 * n.over_noise < b.tot_noise + 2 * b.over_noise);
    case 5:
        return n.over_noise < b.over_noise || (n.over_noise == b.over_noise && n.tot_noise < b.tot_noise);
    case 6:
        return n.over_noise < b.over_noise ||
               (n.over_noise == b.over_noise &&
                (n.max_noise < b.max_noise || (n.max_noise == b.max_noise && n.tot_noise <= b.tot_noise)));
    case 7:
        return n.over_count < b.over_count || n.over_noise < b.over_noise;
    }
}

void amp_scalefac_bands(encoder_flags *gfp, double xrpow[576], granule_info *cod_info, scalefac_set *scalefac,
                        const double distort[4][22])
{
    const sfband_bounds &bands = gfp->internal->scalefac_band;
    const double ifqstep34 = cod_info->scalefac_scale == 0 ? IFQSTEP34_FINE : IFQSTEP34_COARSE;

    // The worst band; when some band is distorted, exactly the distorted
    // bands are amplified, otherwise those within 5 % of the worst.
    double thr = -900;
    for (int sfb = 0; sfb < cod_info->long_sfb_limit; sfb++)
        if (distort[0][sfb] > thr) thr = distort[0][sfb];
    for (int sfb = cod_info->short_sfb_start; sfb < 12; sfb++)
        for (int w = 0; w < 3; w++)
            if (distort[1 + w][sfb] > thr) thr = distort[1 + w][sfb];
    thr = thr > 1.0 ? 1.0 : thr * 0.95;

    for (int sfb = 0; sfb < cod_info->long_sfb_limit; sfb++) {
        if (distort[0][sfb] > thr) {
            scalefac->l[sfb]++;
            amplify_lines(xrpow, bands.l[sfb], bands.l[sfb + 1], ifqstep34);
        }
    }
    int j = 3 * bands.s[cod_info->short_sfb_start];
    for (int sfb = cod_info->short_sfb_start; sfb < 12; sfb++) {
        const int width = bands.s[sfb + 1] - bands.s[sfb];
        for (int w = 0; w < 3; w++, j += width) {
            if (distort[1 + w][sfb] > thr) {
                scalefac->s[sfb][w]++;
                amplify_lines(xrpow, j, j + width, ifqstep34);
            }
        }
    }
}

void inc_scalefac_scale(encoder_flags *gfp, scalefac_set *scalefac, granule_info *cod_info, double xrpow[576])
{
    const sfband_bounds &bands = gfp->internal->scalefac_band;
    for (int sfb = 0; sfb < cod_info->long_sfb_limit; sfb++) {
        int s = scalefac->l[sfb];
        if (cod_info->preflag) s += pretab[sfb];
        if (s & 1) {
            // One more fine step so that the coarse step codes the same
            // amplification.
            s++;
            amplify_lines(xrpow, bands.l[sfb], bands.l[sfb + 1], IFQSTEP34_FINE);
        }
        scalefac->l[sfb] = s >> 1;
    }
    // The pre-emphasis is now inside the scalefactors.
    cod_info->preflag = 0;

    int j = 3 * bands.s[cod_info->short_sfb_start];
    for (int sfb = cod_info->short_sfb_start; sfb < 12; sfb++) {
        const int width = bands.s[sfb + 1] - bands.s[sfb];
        for (int w = 0; w < 3; w++, j += width) {
            int s = scalefac->s[sfb][w];
            if (s & 1) {
                s++;
                amplify_lines(xrpow, j, j + width, IFQSTEP34_FINE);
            }
            scalefac->s[sfb][w] = s >> 1;
        }
    }
    cod_info->scalefac_scale = 1;
}

void inc_subblock_gain(encoder_flags *gfp, scalefac_set *scalefac, granule_info *cod_info, double xrpow[576])
{
    const sfband_bounds &bands = gfp->internal->scalefac_band;
    // Line l of window w is element 3 l + w while the windows are rescaled.
    fun_reorder(bands.s, xrpow);

    for (int w = 0; w < 3; w++) {
        if (cod_info->subblock_gain[w] > 6) continue;
        bool too_large = false;
        for (int sfb = cod_info->short_sfb_start; sfb < 12; sfb++)
            if (scalefac->s[sfb][w] > 7) too_large = true;
        if (!too_large) continue;

        // One subblock-gain step is two coarse scalefactor steps: bands that
        // had fewer are amplified by the difference.
        for (int sfb = cod_info->short_sfb_start; sfb < 12; sfb++) {
            if (scalefac->s[sfb][w] > 1) {
                scalefac->s[sfb][w] -= 2;
            } else {
                const double amp = std::pow(2.0, 0.75 * (2 - scalefac->s[sfb][w]));
                for (int l = bands.s[sfb]; l < bands.s[sfb + 1]; l++) xrpow[3 * l + w] *= amp;
                scalefac->s[sfb][w] = 0;
            }
        }
        // The last band has no scalefactor to compensate with.
        const double amp = std::pow(2.0, 0.75 * 2);
        for (int l = bands.s[12]; l < 192; l++) xrpow[3 * l + w] *= amp;
        cod_info->subblock_gain[w]++;
    }

    freorder(bands.s, xrpow);
}

namespace {

// One pass's quantization within huff_bits for the Huffman code: the first
// pass takes the gain search's (bits_found) when it fits, else one gain
// larger and the inner loop; the later passes the inner loop.
int quantize_pass(encoder_flags *gfp, const double xrpow[576], int l3_enc[576], int huff_bits, int iteration,
                  int bits_found, granule_info *cod_info, search_state *st)
{
    if (iteration == 1 && bits_found <= huff_bits) return bits_found;
    if (iteration == 1 && cod_info->global_gain < MAX_GAIN) cod_info->global_gain++;
    return inner_loop(gfp, xrpow, l3_enc, huff_bits, cod_info, st);
}

// The scalefactors of the next pass: the distorted bands amplified, then
// fitted into their fields (the coarser step, or for short blocks a
// subblock gain, making room when they outgrow them). False when the
// search ends: nothing was amplified (the next pass would repeat this
// one), every band is amplified, or the scalefactors find no room.
bool next_scalefactors(encoder_flags *gfp, double xrpow[576], granule_info *cod_info, scalefac_set *scalefac,
                       const double distort[4][22], search_state *st)
{
    encoder_state *gfc = gfp->internal;
    const scalefac_set before = *scalefac;
    // The amplifications change xrpow, whose quantizations the memo may hold.
    const quant_memo_change change(&st->memo, xrpow);
    amp_scalefac_bands(gfp, change.xr, cod_info, scalefac, distort);
    if (std::memcmp(&before, scalefac, sizeof before) == 0) return false;

    int status = loop_break(scalefac, cod_info);
    if (status == 0) {
        status = scalefactor_bits(gfp, scalefac, cod_info);
        if (status != 0) {
            if (gfc->noise_shaping > 1 && cod_info->scalefac_scale == 0) {
                inc_scalefac_scale(gfp, scalefac, cod_info, change.xr);
                status = 0;
            } else if (cod_info->block_type == BLOCK_SHORT && gfp->experimental_z && gfc->noise_shaping > 1) {
                inc_subblock_gain(gfp, scalefac, cod_info, change.xr);
                status = loop_break(scalefac, cod_info);
            }
            if (status == 0) status = scalefactor_bits(gfp, scalefac, cod_info);
        }
    }
    return status == 0;
}

}  // namespace

void outer_loop(encoder_flags *gfp, const double xr[576], int targ_bits, double best_noise[4],
                const band_values *l3_xmin, int l3_enc[576], scalefac_set *scalefac, granule_info *cod_info,
                int ch, double xrpow[576], search_state *st)
{
    encoder_state *gfc = gfp->internal;
    if (st == nullptr) st = &gfc->search;
    noise_result noise_info, best_noise_info;
    reset_noise(&noise_info);
    reset_noise(&best_noise_info);
    scalefac_set scalefac_w{};
    int l3_enc_w[576];
    granule_info save_cod_info = *cod_info;
    // Cleared for every granule: no stop rule may read an earlier granule's
    // figures, and bands that are not measured read as undistorted.
    double distort[4][22] = {};

    const int bits_found =
        bin_search_StepSize2(gfp, targ_bits, st->prev_global_gain[ch], l3_enc_w, xrpow, cod_info, st);
    st->prev_global_gain[ch] = cod_info->global_gain;

    int iteration = 1;
    st->work.calls++;
    for (;; iteration++) {
        st->work.passes++;
        const int huff_bits = targ_bits - cod_info->part2_length;
        if (huff_bits < 0) break;
        cod_info->part2_3_length = quantize_pass(gfp, xrpow, l3_enc_w, huff_bits, iteration, bits_found, cod_info, st);
        const int over = gfc->noise_shaping == 0
                             ? 0
                             : calc_noise(gfp, xr, l3_enc_w, cod_info, distort, l3_xmin, &scalefac_w, &noise_info);
        if (iteration == 1 || quant_compare(gfp->experimental_x, &best_noise_info, &noise_info)) {
            best_noise_info = noise_info;
            *scalefac = scalefac_w;
            std::memcpy(l3_enc, l3_enc_w, sizeof l3_enc_w);
            save_cod_info = *cod_info;
        }

        // Without noise shaping the later passes would have nothing to go
        // on: the first quantization is the result.
        if (gfc->noise_shaping == 0) break;
        if (gfp->experimental_x == 0 && over == 0) break;
        if (iteration > 7 && best_noise_info.over_count == 0) break;
        if (!next_scalefactors(gfp, xrpow, cod_info, &scalefac_w, distort, st)) break;
        if ((gfp->vbr_mode == VBR_OLD || iteration > 100) && last_band_distorted(cod_info, distort)) break;
    }

    if (iteration > st->work.longest) st->work.longest = iteration;

    *cod_info = save_cod_info;
    cod_info->part2_3_length += cod_info->part2_length;

    best_noise[0] = best_noise_info.over_count;
    best_noise[1] = best_noise_info.max_noise;
    best_noise[2] = best_noise_info.over_noise;
    best_noise[3] = best_noise_info.tot_noise;
}
