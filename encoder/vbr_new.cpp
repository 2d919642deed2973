// The newer VBR algorithm. It works from the noise side: each scalefactor
// band gets the coarsest quantizer step whose noise stays within the band's
// allowed noise, the band steps of a granule become global_gain,
// scalefac_scale, preflag, scalefactors and subblock gains, and the frame is
// written at the smallest bitrate index that holds it.
//
// Steps are integers in quarter-step units: a band at step s uses the
// quantizer step 2^(s/4) on its magnitudes and 2^(-3s/16) on their 3/4
// powers; a granule whose largest band step is F gets global_gain F + 210.
#include "vbr_new.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>

#include "bitcount.h"
#include "outer_loop.h"
#include "parallel.h"
#include "quantize_pvt.h"
#include "reservoir.h"
#include "util.h"

const double vbr_new_quality_db[10] = {-6.06, -4.4, -2.9, -1.57, -0.4, 0.61, 1.45, 2.13, 2.65, 3.0};

namespace {

constexpr int LARGE_BITS = 100000;  // bit count of a granule that cannot be coded
constexpr int MAX_QUANT = 8206;     // largest codable magnitude
constexpr int MAX_GAIN = 255;       // largest global_gain of the 8-bit field
constexpr int MAX_PART23 = 4095;    // largest part2_3_length of the 12-bit field
constexpr int MIN_BITS_FLOOR = 125; // smallest granule minimum of the frame loop

// Inverse and forward step factors of the neighbouring steps: 2^(+-3/16)
// and 2^(-+1/4).
constexpr double INV_DOWN = 1.13878863476;   // step - 1
constexpr double INV_UP = 0.878126080187;    // step + 1
constexpr double STEP_DOWN = 0.8408964153;   // step - 1
constexpr double STEP_UP = 1.189207115;      // step + 1

// Table-corrected rounding of one 3/4-power value (x <= 8206): the value
// whose dequantized magnitude lies nearest to x^(4/3).
inline int quantize_one(double x)
{
    const long t = std::lrint(x);
    return (int)std::lrint(x + adj43asm[t]);
}

int ceil_div(int num, int den) { return (num + den - 1) / den; }

// 2^(0.1875 a) for an amplification a >= 0 in quarter steps.
double amplification(int a)
{
    if (a + 210 <= Q_MAX - 1) return 1.0 / ipow20[a + 210];
    return std::pow(2.0, 0.1875 * a);
}

// Quantizes like count_bits but limits every value to the largest codable
// magnitude first; only used at the largest gain, for a granule whose
// amplified bands still exceed it there.
void quantize_clipped(const encoder_state *gfc, const double xrpow[576], int ix[576], const granule_info *gi)
{
    const double istep = ipow20[gi->global_gain];
    for (int i = 0; i < 576; i++) {
        double x = xrpow[i] * istep;
        if (x > MAX_QUANT) x = MAX_QUANT;
        ix[i] = gfc->quantization == 1 ? quantize_one(x) : (int)std::lrint(x - 0.0946);
    }
}

// Cuts a granule at global_gain 255 down to `limit` bits: quantized values
// are cleared pair by pair from the top of the spectrum, recounting each
// time; when the scalefactor bits alone exceed the limit, the scalefactors
// of the then silent granule are cleared too.
void trim_granule(encoder_flags *gfp, granule_info *gi, const double work[576], int ix[576],
                  scalefac_set *scalefac, int limit)
{
    encoder_state *gfc = gfp->internal;
    int bits = count_bits(gfp, ix, work, gi);
    if (bits >= LARGE_BITS) {
        quantize_clipped(gfc, work, ix, gi);
        bits = count_bits_long(gfc, ix, gi);
    }
    int top = 576;
    while (bits + gi->part2_length > limit) {
        while (top > 0 && ix[top - 1] == 0 && ix[top - 2] == 0) top -= 2;
        if (top == 0) break;
        ix[top - 1] = 0;
        ix[top - 2] = 0;
        top -= 2;
        bits = count_bits_long(gfc, ix, gi);
    }
    if (bits + gi->part2_length > limit) {
        std::memset(scalefac, 0, sizeof(*scalefac));
        scalefactor_bits(gfp, scalefac, gi);
    }
    gi->part2_3_length = bits + gi->part2_length;
}

// Fewest bits (code word, escape bits and sign bits) that any table takes
// for a pair of magnitudes. Pairs of at most 15: the minimum over every
// table that holds them (15 is a plain value in tables 13 and 15 and an
// escape in tables 16-31). Larger pairs: the escape families 16-23 and
// 24-31 share one length table each, so the cheapest member of a family is
// its first table whose escape range holds the excess over 15.
struct pair_floor_table {
    int bits[16][16];
    int escape_bits[2][14];  // [family][bits of the excess over 15, 1..13]
    const uint8_t *escape_lengths[2];
    pair_floor_table()
    {
        for (int x = 0; x < 16; x++)
            for (int y = 0; y < 16; y++) {
                int best = LARGE_BITS;
                for (int t = 1; t < 32; t++) {
                    const huffcodetab &h = ht[t];
                    if (h.length_table == nullptr || h.xlen == 0) continue;  // tables 0, 4 and 14
                    int b;
                    if (t < 16) {
                        if (x >= h.xlen || y >= h.xlen) continue;
                        b = h.length_table[x * h.xlen + y];
                    } else {
                        b = h.length_table[x * 16 + y] + h.xlen * ((x == 15) + (y == 15));
                    }
                    best = std::min(best, b);
                }
                bits[x][y] = best;
            }
        for (int f = 0; f < 2; f++) {
            const int first = f == 0 ? 16 : 24;
            escape_lengths[f] = ht[first].length_table;
            for (int k = 1; k < 14; k++) {
                int t = first;
                while (t < first + 7 && ht[t].linmax < (1 << k) - 1) t++;
                escape_bits[f][k] = ht[t].xlen;
            }
        }
    }
};

}  // namespace

int huffman_bits_floor(const int ix[576])
{
    static const pair_floor_table floor_table;
    int bits = 0;
    for (int i = 0; i < 576; i += 2) {
        const int x = ix[i], y = ix[i + 1];
        const int m = std::max(x, y);
        if (m <= 1) {
            bits += x + y;  // the sign bits, in either region
        } else if (m < 16) {
            bits += floor_table.bits[x][y];
        } else {
            int k = 1;  // bits of the excess m - 15 (1..8191)
            while ((m - 15) >> k) k++;
            const int cell = std::min(x, 15) * 16 + std::min(y, 15), escapes = (x >= 15) + (y >= 15);
            bits += std::min(floor_table.escape_lengths[0][cell] + floor_table.escape_bits[0][k] * escapes,
                             floor_table.escape_lengths[1][cell] + floor_table.escape_bits[1][k] * escapes);
        }
    }
    return bits;
}

namespace {

// Bit count of one gain step, as VBR_quantize_granule counts it, for a
// caller that only asks whether the count lies above `above`. The
// best-division search (most of the time of a gain step) can only lower
// the count that count_bits gives, and never below the floor of any coding
// (huffman_bits_floor), so it is left out where the floor already lies
// above: no decision changes. The record then holds count_bits' region
// split and tables instead of the search's; the next count rewrites them,
// except the table and region fields of regions it leaves empty, which no
// decoder reads. Returns whether the search was left out; above INT_MAX
// counts in full.
bool count_granule(encoder_flags *gfp, const double xrpow[576], int ix[576], scalefac_set *scalefac, int gr, int ch,
                   int above, vbr_new_counters *counters, int below = INT_MIN)
{
    encoder_state *gfc = gfp->internal;
    granule_info *gi = &gfc->side_info.gr[gr][ch];
    if (scalefactor_bits(gfp, scalefac, gi) != 0) return false;
    const int bits = count_bits(gfp, ix, xrpow, gi);
    gi->part2_3_length = bits;
    if (bits >= LARGE_BITS) return false;
    gi->part2_3_length = bits + gi->part2_length;
    if (gfc->use_best_huffman != 1) return false;
    if (above != INT_MAX && huffman_bits_floor(ix) + gi->part2_length > above) {
        counters->searches_skipped++;
        return true;
    }
    // (for a caller that only asks whether the count lies below `below`)
    if (gi->part2_3_length < below) {
        counters->searches_skipped++;
        return true;
    }
    best_huffman_divide(gfc, gr, ch, gi, ix);
    return false;
}

// The region and table fields that the best-division search of a granule
// may set (all five in a normal long granule; in start, stop and short
// granules it moves the last pair into the count1 region with new tables
// for regions 0 and 1 at most; with one granule a frame it leaves short
// granules alone), marked after a count that left the search out: a mark
// that a later count leaves in place stands for a value that the search
// would have decided.
constexpr int32_t MARKED = -1;

void mark_search_fields(const encoder_state *gfc, granule_info *gi)
{
    if (gi->block_type == BLOCK_SHORT && gfc->granules_per_frame == 1) return;
    gi->table_select[0] = gi->table_select[1] = MARKED;
    if (gi->block_type != BLOCK_NORMAL) return;
    gi->table_select[2] = gi->region0_count = gi->region1_count = MARKED;
}

bool search_fields_marked(const granule_info *gi)
{
    return gi->table_select[0] == MARKED || gi->table_select[1] == MARKED || gi->table_select[2] == MARKED ||
           gi->region0_count == MARKED || gi->region1_count == MARKED;
}

// Raises global_gain until the granule fits `limit` bits, at most to 255;
// a granule that still does not fit there is trimmed, with a message that
// names its frame.
void fit_granule(encoder_flags *gfp, granule_info *gi, const double work[576], int ix[576],
                 scalefac_set *scalefac, int gr, int ch, int32_t frame, int limit, vbr_new_counters *counters)
{
    // Only whether a step's count exceeds the limit matters, except at the
    // largest gain, where the steps end either way.
    while (gi->part2_3_length > limit && gi->global_gain < MAX_GAIN) {
        gi->global_gain++;
        counters->gain_steps++;
        count_granule(gfp, work, ix, scalefac, gr, ch, gi->global_gain < MAX_GAIN ? limit : INT_MAX, counters);
    }
    if (gi->part2_3_length <= limit) return;
    quob_errorf("%ld impossible to encode this frame! bits=%d\n", (long)frame, gi->part2_3_length);
    counters->trimmed++;
    trim_granule(gfp, gi, work, ix, scalefac, limit);
}

// One pass over a long-block granule: F is the granule's step on entry and
// leaves reduced by what the scalefactor ranges cannot cover.
void long_block_pass(encoder_state *gfc, granule_info *gi, const int step[22], int &F, scalefac_set *scalefac,
                     double work[576])
{
    int over0 = 0, over1 = 0;
    for (int b = 0; b < 21; b++) {
        const int v = F - step[b];
        const int m = max_range_long[b];
        over0 = std::max(over0, v - 2 * m);
        over1 = std::max(over1, v - 4 * m);
    }
    if (gfc->noise_shaping == 2 && over1 < over0) {
        gi->scalefac_scale = 1;
        F -= over1;
    } else {
        gi->scalefac_scale = 0;
        F -= over0;
    }
    gi->preflag = 0;
    gi->global_gain = std::min(F + 210, MAX_GAIN);

    int rel[22];
    for (int b = 0; b < 22; b++) rel[b] = step[b] - F;
    compute_scalefacs_long(rel, gi, scalefac->l);

    const int ifqstep = gi->scalefac_scale ? 4 : 2;
    for (int b = 0; b < 21; b++) {
        const double f = amplification(ifqstep * scalefac->l[b]);
        for (int i = gfc->scalefac_band.l[b]; i < gfc->scalefac_band.l[b + 1]; i++) work[i] *= f;
    }
}

// One pass over a short-block granule (lines band by band, window by
// window); step is relative to F afterwards, with the subblock gains added.
void short_block_pass(encoder_state *gfc, granule_info *gi, int step[13][3], int &F, scalefac_set *scalefac,
                      double work[576])
{
    int over0 = 0, over1 = 0;
    for (int b = 0; b < 12; b++) {
        const int m = max_range_short[b];
        for (int w = 0; w < 3; w++) {
            const int v = F - step[b][w] - 56;
            over0 = std::max(over0, v - 2 * m);
            over1 = std::max(over1, v - 4 * m);
        }
    }
    const int shortfall = gfc->noise_shaping == 2 ? std::min(over0, over1) : over0;
    F -= shortfall;
    gi->scalefac_scale = over0 == shortfall ? 0 : 1;
    gi->global_gain = std::min(F + 210, MAX_GAIN);

    for (int b = 0; b < 12; b++)
        for (int w = 0; w < 3; w++) step[b][w] -= F;
    compute_scalefacs_short(step, gi, scalefac->s, gi->subblock_gain);

    // Gain common to the three windows moves into global_gain.
    int k = std::min({gi->subblock_gain[0], gi->subblock_gain[1], gi->subblock_gain[2]});
    k = std::min(k, gi->global_gain / 8);
    gi->global_gain -= 8 * k;
    F -= 8 * k;
    for (int w = 0; w < 3; w++) gi->subblock_gain[w] -= k;

    // Band 12 carries no scalefactor, but a decoder applies the window's
    // subblock gain to it like to every other band of the window, so it is
    // amplified by that gain alone.
    const int ifqstep = gi->scalefac_scale ? 4 : 2;
    int j = 0;
    for (int b = 0; b < 13; b++) {
        const int width = gfc->scalefac_band.s[b + 1] - gfc->scalefac_band.s[b];
        for (int w = 0; w < 3; w++) {
            const int sf = b < 12 ? scalefac->s[b][w] : 0;
            const double f = amplification(ifqstep * sf + 8 * gi->subblock_gain[w]);
            for (int l = 0; l < width; l++, j++) work[j] *= f;
        }
    }
}

// masking_lower from the quality's offset, the frame loop's extra offset
// and the perceptual entropy of the granule and channel.
void set_masking_lower(encoder_flags *gfp, double pe, double offset)
{
    double d = vbr_new_quality_db[gfp->vbr_quality] + offset;
    if (pe > 750) d -= std::min(10.0, 4 * (pe - 750) / 750);
    gfp->internal->masking_lower = std::pow(10.0, d / 10);
}

// The squared quantization errors of a band at the three neighbouring
// steps step - 1, step and step + 1, summed line by line: each step's
// forward factor (of the dequantized magnitudes) and inverse factor (of the
// 3/4 powers).
struct neighbour_steps {
    double p, q, sf_down, isf_down, sf_up, isf_up;
    double sum_down = 0.0, sum = 0.0, sum_up = 0.0;

    explicit neighbour_steps(int step)
        : p(pow20[step + 210]), q(ipow20[step + 210]), sf_down(p * STEP_DOWN), isf_down(q * INV_DOWN),
          sf_up(p * STEP_UP), isf_up(q * INV_UP)
    {
    }

    // One line of magnitude a and 3/4 power xp, x_down = xp * isf_down
    // (at most 8206). Below 0.5 it quantizes to 0 at all three steps, and
    // its error is a^2 for each.
    inline void add(double a, double xp, double x_down)
    {
        if (x_down < 0.5) {
            const double e2 = a * a;
            sum_down += e2;
            sum += e2;
            sum_up += e2;
            return;
        }
        double e = a - pow43[quantize_one(x_down)] * sf_down;
        sum_down += e * e;
        e = a - pow43[quantize_one(xp * q)] * p;
        sum += e * e;
        e = a - pow43[quantize_one(xp * isf_up)] * sf_up;
        sum_up += e * e;
    }

    double largest() const { return std::max({sum_down, sum, sum_up}); }
};

}  // namespace

double calc_sfb_noise_ave(const double xr[], const double xrpow[], int width, int step)
{
    neighbour_steps n(step);
    for (int i = 0; i < width; i++) {
        const double x_down = xrpow[i] * n.isf_down;
        if (x_down > MAX_QUANT) return -1.0;
        n.add(std::fabs(xr[i]), xrpow[i], x_down);
    }
    return n.largest() / width;
}

double calc_sfb_noise(const double xr[], const double xrpow[], int width, int step)
{
    const double p = pow20[step + 210];
    const double q = ipow20[step + 210];
    double sum = 0.0;
    for (int i = 0; i < width; i++) {
        const double x = xrpow[i] * q;
        if (x > MAX_QUANT) return -1.0;
        const double e = std::fabs(xr[i]) - pow43[quantize_one(x)] * p;
        sum += e * e;
    }
    return sum / width;
}

namespace {

// Whether the band is noisier than `allowed` at `step` by the measure of
// calc_sfb_noise_ave (a band that cannot be quantized at step - 1 is not),
// given the band's largest 3/4 power and its noise when every line
// quantizes to 0. The largest value alone decides where some value exceeds
// 8206 at step - 1 and where every line quantizes to 0 at all three steps;
// otherwise the sums run in calc_sfb_noise_ave's order and stop once the
// part summed already lies above what is allowed (the sums only grow).
bool band_too_noisy(const double xr[], const double xrpow[], int width, int step, double allowed, double largest,
                    double silent_noise)
{
    neighbour_steps n(step);
    const double top = largest * n.isf_down;
    if (top > MAX_QUANT) return false;
    if (top < 0.5) return !(silent_noise <= allowed);
    for (int i = 0; i < width; i++) {
        n.add(std::fabs(xr[i]), xrpow[i], xrpow[i] * n.isf_down);
        if ((i & 7) == 7 && n.largest() / width > allowed) return true;
    }
    return !(n.largest() / width <= allowed);
}

}  // namespace

int find_scalefac(const double xr[], const double xrpow[], int /*sfb*/, double l3_xmin, int width)
{
    double largest = 0.0, silent = 0.0;
    bool ordinary = true;  // 3/4 powers that are numbers of at least 0
    for (int i = 0; i < width; i++) {
        if (!(xrpow[i] >= 0)) ordinary = false;
        if (xrpow[i] > largest) largest = xrpow[i];
        const double a = std::fabs(xr[i]);
        silent += a * a;
    }
    const double silent_noise = silent / width;
    int s = -82;
    for (int d = 64; d >= 1; d /= 2) {
        bool noisy;
        if (ordinary) {
            noisy = band_too_noisy(xr, xrpow, width, s, l3_xmin, largest, silent_noise);
        } else {
            const double noise = calc_sfb_noise_ave(xr, xrpow, width, s);
            noisy = !(noise < 0 || noise <= l3_xmin);
        }
        if (noisy)
            s -= d;
        else
            s += d;
    }
    return s;
}

int compute_scalefacs_short(int steps[13][3], const granule_info *cod_info, int32_t scalefac_s[13][3],
                            int32_t subblock_gain[3])
{
    const int ifqstep = cod_info->scalefac_scale ? 4 : 2;
    int left = 0;
    for (int w = 0; w < 3; w++) {
        int m1 = 0, m2 = 0, low = 1000;
        for (int b = 0; b < 6; b++) m1 = std::max(m1, -steps[b][w]);
        for (int b = 6; b < 12; b++) m2 = std::max(m2, -steps[b][w]);
        for (int b = 0; b < 12; b++) low = std::min(low, -steps[b][w]);
        const int need = std::max(m1 - 15 * ifqstep, m2 - 7 * ifqstep);

        int sbg = 0;
        if (low > 0) sbg = (int)std::floor(0.125 * low + 0.001);
        if (need > 0) sbg = std::max(sbg, ceil_div(need, 8));
        sbg = std::min(sbg, 7);
        subblock_gain[w] = sbg;

        for (int b = 0; b < 12; b++) {
            const int t = steps[b][w] += 8 * sbg;
            const int range = b < 6 ? 15 : 7;
            scalefac_s[b][w] = t < 0 ? std::min(ceil_div(-t, ifqstep), range) : 0;
            left = std::max(left, -t - ifqstep * scalefac_s[b][w]);
        }
    }
    return left;
}

int compute_scalefacs_long(int steps[22], const granule_info *cod_info, int32_t scalefac_l[22])
{
    const int ifqstep = cod_info->scalefac_scale ? 4 : 2;
    if (cod_info->preflag == 1)
        for (int b = 11; b < 21; b++) steps[b] += ifqstep * pretab[b];
    int left = 0;
    for (int b = 0; b < 21; b++) {
        scalefac_l[b] = steps[b] < 0 ? std::min(ceil_div(-steps[b], ifqstep), max_range_long[b]) : 0;
        left = std::max(left, -steps[b] - ifqstep * scalefac_l[b]);
    }
    return left;
}

int VBR_quantize_granule(encoder_flags *gfp, const double xrpow[576], int l3_enc[576], const psy_ratio * /*ratio*/,
                         scalefac_set *scalefac, int gr, int ch)
{
    count_granule(gfp, xrpow, l3_enc, scalefac, gr, ch, INT_MAX, &gfp->internal->vbr_new_work);
    return gfp->internal->side_info.gr[gr][ch].part2_3_length;
}

namespace {

// Limits the step of each of `count` bands (step(b) the step of band b) to
// 4 above either neighbour's, band by band upwards: the band below as it
// was smoothed, the band above before its own smoothing.
template <class Steps>
inline void limit_to_neighbours(Steps step, int count)
{
    for (int b = 0; b < count; b++) {
        if (b > 0) step(b) = std::min(step(b), step(b - 1) + 4);
        if (b < count - 1) step(b) = std::min(step(b), step(b + 1) + 4);
    }
}

// A granule's band steps as found, which every pass starts from.
struct band_steps {
    int l[22];
    int s[13][3];
};

// The band steps of a granule, smoothed so that no band lies more than 4
// above either neighbour; returns the largest (at least -210).
int find_band_steps(const encoder_state *gfc, const granule_info *gi, const double xr[576],
                    const double xrpow[576], const band_values *l3_xmin, band_steps *found)
{
    const sfband_bounds &sfb = gfc->scalefac_band;
    int F = -210;
    if (gi->block_type != BLOCK_SHORT) {
        for (int b = 0; b < 22; b++) {
            const int start = sfb.l[b];
            found->l[b] = find_scalefac(xr + start, xrpow + start, b, l3_xmin->long_sfb[b], sfb.l[b + 1] - start);
        }
        limit_to_neighbours([&](int b) -> int & { return found->l[b]; }, 22);
        for (int b = 0; b < 22; b++) F = std::max(F, found->l[b]);
        return F;
    }
    int j = 0;
    for (int b = 0; b < 13; b++) {
        const int width = sfb.s[b + 1] - sfb.s[b];
        for (int w = 0; w < 3; w++, j += width)
            found->s[b][w] = find_scalefac(xr + j, xrpow + j, b, l3_xmin->short_sfb[b][w], width);
    }
    for (int w = 0; w < 3; w++) limit_to_neighbours([&](int b) -> int & { return found->s[b][w]; }, 13);
    for (int b = 0; b < 13; b++)
        for (int w = 0; w < 3; w++) F = std::max(F, found->s[b][w]);
    return F;
}

// The granule's passes from step F on: a granule below min_bits is coded
// again one step finer, each pass from the steps found and from xrpow
// (`work` is left as the last pass made it). A pass that is not the last
// only says that the count lies below min_bits, and the best-division
// search only lowers a count: a pass whose count before the search lies
// below already (dozens a granule where the band steps give far fewer bits
// than the minimum) leaves the search out. The fields that search might
// have set matter only where no later count sets them: they are marked,
// and when a mark outlasts the last pass, the passes run again with every
// search.
void code_passes(encoder_flags *gfp, granule_info *gi, const band_steps &found, int F, const double xrpow[576],
                 double work[576], int l3_enc[576], scalefac_set *scalefac, int digital_silence, int min_bits,
                 int gr, int ch, vbr_new_counters *counters)
{
    encoder_state *gfc = gfp->internal;
    const bool short_block = gi->block_type == BLOCK_SHORT;
    const granule_info entry = *gi;
    const int F_entry = F;
    for (bool leave_out = gfc->use_best_huffman == 1 && gfc->vbr_new_passes_forced != 1;; leave_out = false) {
        bool left_out = false;
        long passes = 0;
        for (;; F -= 1) {
            passes++;
            band_steps step = found;
            std::memcpy(work, xrpow, 576 * sizeof work[0]);
            std::memset(scalefac, 0, sizeof(*scalefac));
            if (short_block)
                short_block_pass(gfc, gi, step.s, F, scalefac, work);
            else
                long_block_pass(gfc, gi, step.l, F, scalefac, work);
            const bool last = digital_silence || F <= -210;
            if (count_granule(gfp, work, l3_enc, scalefac, gr, ch, INT_MAX, counters,
                              leave_out && !last ? min_bits : INT_MIN)) {
                mark_search_fields(gfc, gi);
                left_out = true;
            }
            if (gi->part2_3_length >= min_bits || last) break;
        }
        if (!left_out || (!search_fields_marked(gi) && gfc->vbr_new_passes_forced != 2)) {
            counters->granule_passes += passes;
            return;
        }
        counters->passes_repeated += passes;
        *gi = entry;
        F = F_entry;
    }
}

// VBR_noise_shaping, counting its work in `counters` (the caller's thread
// and the helper count apart).
int noise_shaping(encoder_flags *gfp, const double xr[576], const double xrpow[576], int l3_enc[576],
                  int digital_silence, int min_bits, int max_bits, scalefac_set *scalefac,
                  const band_values *l3_xmin, int gr, int ch, int32_t frame, vbr_new_counters *counters)
{
    encoder_state *gfc = gfp->internal;
    granule_info *gi = &gfc->side_info.gr[gr][ch];
    counters->granule_codings++;
    // The record lives on from earlier granules of other block types (a
    // start block's region1_count 13 would not fit the 3-bit field of an
    // all-zero normal granule, for instance); preflag, global_gain,
    // scalefac_scale and part2_3_length are set by the passes themselves.
    clear_coding_fields(gi);

    band_steps found;
    const int F = find_band_steps(gfc, gi, xr, xrpow, l3_xmin, &found);
    double work[576];
    code_passes(gfp, gi, found, F, xrpow, work, l3_enc, scalefac, digital_silence, min_bits, gr, ch, counters);
    fit_granule(gfp, gi, work, l3_enc, scalefac, gr, ch, frame, std::min(max_bits, MAX_PART23), counters);
    return gi->part2_3_length;
}

}  // namespace

int VBR_noise_shaping(encoder_flags *gfp, const double xr[576], const double xrpow[576], const psy_ratio * /*ratio*/,
                      int l3_enc[576], int digital_silence, int min_bits, int max_bits, scalefac_set *scalefac,
                      const band_values *l3_xmin, int gr, int ch, int32_t frame)
{
    return noise_shaping(gfp, xr, xrpow, l3_enc, digital_silence, min_bits, max_bits, scalefac, l3_xmin, gr, ch,
                         frame, &gfp->internal->vbr_new_work);
}

namespace {

// The working data of one frame: what the frame driver hands over (its
// number among them), and per granule and channel the 3/4 powers, the
// allowed noise and whether it is digital silence.
struct vbr_new_frame {
    encoder_flags *gfp;
    int32_t frame;
    const double (*pe)[2];
    double (*xr)[2][576];
    const psy_ratio (*ratio)[2];
    int (*l3_enc)[2][576];
    scalefac_set (*scalefac)[2];
    double xrpow[2][2][576];
    band_values l3_xmin[2][2];
    int digital_silence[2][2];
};

// Codes granule and channel k of the frame (gr = k / channels, ch = k %
// channels) within min_bits and max_bits.
void code_one(vbr_new_frame *f, int k, int min_bits, int max_bits, vbr_new_counters *counters)
{
    const int channels = f->gfp->internal->channels;
    const int gr = k / channels, ch = k % channels;
    noise_shaping(f->gfp, f->xr[gr][ch], f->xrpow[gr][ch], f->l3_enc[gr][ch], f->digital_silence[gr][ch], min_bits,
                  max_bits, &f->scalefac[gr][ch], &f->l3_xmin[gr][ch], gr, ch, f->frame, counters);
}

// The codings of one round of the frame loop: every granule and channel in
// the first round, those above their share in the later ones. Each coding
// reads and writes only its own granule's and channel's records, so they
// run at once: the caller and the helpers take the next uncoded one of
// `list` in turn until none is left. With helpers the list runs from the
// longest coding to the shortest, as the frame before measured them (a
// mid channel's coding often takes half as long again as a side
// channel's), and only as many helpers take part as shorten the round:
// the longest coding bounds it whatever the rest do.
constexpr int MAX_LANES = 3;
struct round_job {
    vbr_new_frame *frame;
    int min_bits, max_bits;
    int codings;
    int list[4];
    bool timed;  // each coding's time is kept for the next round
    std::atomic<int> next{0};
    // what each helper that takes part counts, and how long its codings
    // took (ns, 0 for those it did not run)
    struct lane {
        round_job *job;
        alignas(64) vbr_new_counters counters;
        int64_t coding_ns[4];
    } lanes[MAX_LANES] = {};
};

void code_round(round_job *job, vbr_new_counters *counters, int64_t coding_ns[4])
{
    for (int i; (i = job->next.fetch_add(1, std::memory_order_relaxed)) < job->codings;) {
        const auto start = job->timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        code_one(job->frame, job->list[i], job->min_bits, job->max_bits, counters);
        if (job->timed)
            coding_ns[job->list[i]] =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    }
}

void round_task(void *arg)
{
    round_job::lane *lane = static_cast<round_job::lane *>(arg);
    code_round(lane->job, &lane->counters, lane->coding_ns);
}

void add_counters(vbr_new_counters *to, const vbr_new_counters &from)
{
    to->frame_iterations += from.frame_iterations;
    to->granule_codings += from.granule_codings;
    to->granule_passes += from.granule_passes;
    to->gain_steps += from.gain_steps;
    to->trimmed += from.trimmed;
    to->scaled_frames += from.scaled_frames;
    to->searches_skipped += from.searches_skipped;
    to->passes_repeated += from.passes_repeated;
}

// The round's length when `threads` threads take the codings of lengths
// `ns` (longest first) in turn, each the next one when it is free.
int64_t round_length(const int64_t *ns, int count, int threads)
{
    int64_t load[4] = {};
    for (int i = 0; i < count; i++) {
        int least = 0;
        for (int t = 1; t < threads; t++)
            if (load[t] < load[least]) least = t;
        load[least] += ns[i];
    }
    return *std::max_element(load, load + threads);
}

// Sorts `list` (count codings) from the longest to the shortest by their
// last measured times, and returns the fewest helpers, at most `helpers`,
// with which the round is within a tenth of its length with all of them.
// A coding not measured yet counts as taking no time (a round of such
// codings runs on the giver's thread alone, which measures them).
int deal_out(const int64_t coding_ns[4], int *list, int count, int helpers)
{
    std::stable_sort(list, list + count, [&](int a, int b) { return coding_ns[a] > coding_ns[b]; });
    int64_t ns[4];
    for (int i = 0; i < count; i++) ns[i] = coding_ns[list[i]];
    const int64_t shortest = round_length(ns, count, helpers + 1);
    int lanes = 0;
    while (lanes < helpers && 10 * round_length(ns, count, lanes + 1) > 11 * shortest) lanes++;
    return lanes;
}

// Codes the granules and channels of `list` (count of them) within
// min_bits and max_bits, on this thread and on the helpers that are free.
void code_granules(vbr_new_frame *f, int min_bits, int max_bits, const int *list, int count,
                   vbr_new_counters *counters)
{
    round_job job{f, min_bits, max_bits, count, {}, false};
    for (int i = 0; i < count; i++) job.list[i] = list[i];
    encoder_state *gfc = f->gfp->internal;
    worker_pool *pool = count > 1 && gfc->coding_spread ? gfc->pool : nullptr;
    int lanes = std::min(pool_helpers(pool), std::min(count - 1, MAX_LANES));
    if (lanes > 0) {
        job.timed = true;
        lanes = deal_out(gfc->vbr_new_coding_ns, job.list, count, lanes);
    }
    pool_task tasks[MAX_LANES];
    for (int i = 0; i < lanes; i++) {
        job.lanes[i].job = &job;
        pool_submit(pool, &tasks[i], round_task, &job.lanes[i]);
    }
    // (the times go into the encoder's record only here, once every lane
    // is done, so that no helper writes into its lines)
    int64_t coding_ns[4] = {};
    code_round(&job, counters, coding_ns);
    for (int i = 0; i < lanes; i++) {
        if (pool_wait(pool, &tasks[i])) add_counters(counters, job.lanes[i].counters);
        for (int k = 0; k < 4; k++) coding_ns[k] += job.lanes[i].coding_ns[k];
    }
    if (job.timed && !gfc->vbr_new_times_kept)
        for (int i = 0; i < count; i++) gfc->vbr_new_coding_ns[job.list[i]] = coding_ns[job.list[i]];
}

// Every granule and channel before its first coding: mid/side, the
// masking offset from its pe, its allowed noise, its 3/4 powers and
// whether it is digital silence. True when no granule has a band above the
// threshold of hearing (a silent frame).
bool prepare_granules(vbr_new_frame *f)
{
    encoder_flags *gfp = f->gfp;
    encoder_state *gfc = gfp->internal;
    bool silent_frame = true;
    for (int gr = 0; gr < gfc->granules_per_frame; gr++) {
        if (gfc->mode_ext == 2) ms_convert(f->xr[gr], f->xr[gr]);
        for (int ch = 0; ch < gfc->channels; ch++) {
            granule_info *gi = &gfc->side_info.gr[gr][ch];
            gi->part2_3_length = LARGE_BITS;
            set_masking_lower(gfp, f->pe[gr][ch], 0.0);
            if (calc_xmin(gfp, f->xr[gr][ch], &f->ratio[gr][ch], gi, &f->l3_xmin[gr][ch]) != 0) silent_frame = false;
            f->digital_silence[gr][ch] = xrpow_of(f->xr[gr][ch], f->xrpow[gr][ch]) >= 1e-20 ? 0 : 1;
        }
    }
    return silent_frame;
}

// The bit limits of the frame loop: each granule's minimum and maximum,
// the frame's largest (the largest bitrate with the reservoir), and
// whether the minimums of all granules fit that.
struct granule_limits {
    int min_bits, max_bits;
    int max_frame_bits;
    bool minimums_fit;
};

granule_limits limits_of(encoder_flags *gfp, bool silent_frame)
{
    encoder_state *gfc = gfp->internal;
    const int granules = gfc->granules_per_frame, channels = gfc->channels;
    granule_limits lim;
    int bits_per_frame, mean_bits;
    gfc->bitrate_index = silent_frame ? 1 : gfc->vbr_min_bitrate_index;
    getframebits(gfp, &bits_per_frame, &mean_bits);
    lim.min_bits = mean_bits / channels;

    gfc->bitrate_index = gfc->vbr_max_bitrate_index;
    getframebits(gfp, &bits_per_frame, &mean_bits);
    lim.max_frame_bits = ResvFrameBegin(gfp, &gfc->side_info, mean_bits, bits_per_frame);
    lim.max_bits = (int)(2.5 * (mean_bits / channels));

    // Target of the compression ratio.
    const int kbps = (int)(16.0 * channels * gfp->out_samplerate / (1000.0 * gfp->compression_ratio));
    const int target_frame_bits = kbps * gfp->frame_size * 1000 / gfp->out_samplerate;
    const int target_mean = (target_frame_bits - 8 * gfc->sideinfo_len) / granules;

    lim.min_bits = std::max(lim.min_bits, MIN_BITS_FLOOR);
    lim.min_bits = std::max(lim.min_bits, (int)(0.4 * (target_mean / channels)));
    lim.max_bits = std::min(lim.max_bits, (int)(2.5 * (target_mean / channels)));
    // A granule holds at most 4095 bits (the 12-bit part2_3_length).
    lim.min_bits = std::min(lim.min_bits, MAX_PART23);
    lim.max_bits = std::min(lim.max_bits, MAX_PART23);
    // When the minimums of all granules together do not fit the largest
    // frame (a quality target far above the largest allowed bitrate), no
    // round of the frame loop can succeed until the minimum has come down
    // by 2.5 per cent per round, dozens of rounds: such a frame is shared
    // out after its first round, and its minimum does not pass the maximum,
    // or each pass of a granule would aim at a count its limit rejects.
    // Other frames keep both limits as derived above, also where a VBR
    // minimum bitrate above the quality's target puts the minimum above the
    // maximum.
    lim.minimums_fit = (long long)lim.min_bits * granules * channels <= lim.max_frame_bits;
    if (!lim.minimums_fit) lim.min_bits = std::min(lim.min_bits, lim.max_bits);
    return lim;
}

// A later round of the frame loop: the granules above their share are
// coded again (the allowed noise of each first, in their order, as each
// sets masking_lower for its own) with the round's masking offset.
void recode_round(vbr_new_frame *f, const granule_limits &lim, double offset, vbr_new_counters *counters)
{
    encoder_state *gfc = f->gfp->internal;
    const int channels = gfc->channels;
    const int recode_above = lim.max_frame_bits / (2 * channels * gfc->granules_per_frame);
    int again[4], count = 0;
    for (int gr = 0; gr < gfc->granules_per_frame; gr++)
        for (int ch = 0; ch < channels; ch++) {
            granule_info *gi = &gfc->side_info.gr[gr][ch];
            if (gi->part2_3_length <= recode_above) continue;
            if (offset != 0.0) {
                set_masking_lower(f->gfp, f->pe[gr][ch], offset);
                calc_xmin(f->gfp, f->xr[gr][ch], &f->ratio[gr][ch], gi, &f->l3_xmin[gr][ch]);
            }
            again[count++] = gr * channels + ch;
        }
    code_granules(f, lim.min_bits, lim.max_bits, again, count, counters);
}

// The limits at their floor, or the minimums unable to fit, and the
// largest frame still cannot hold the granules: each granule gets its
// share of the frame in proportion to its bits and is coded within that.
void share_out_frame(vbr_new_frame *f, int max_frame_bits, int total, vbr_new_counters *counters)
{
    encoder_state *gfc = f->gfp->internal;
    counters->scaled_frames = 1;
    for (int gr = 0; gr < gfc->granules_per_frame; gr++)
        for (int ch = 0; ch < gfc->channels; ch++) {
            const granule_info *gi = &gfc->side_info.gr[gr][ch];
            const int share = (int)((long long)max_frame_bits * gi->part2_3_length / total);
            if (gi->part2_3_length > share) code_one(f, gr * gfc->channels + ch, 0, share, counters);
        }
}

// The frame loop: the first round codes every granule and channel at the
// frame's masking; while the frame does not fit the largest frame, the
// masking offset grows, the limits shrink, and the granules over half
// their share are coded again.
void frame_loop(vbr_new_frame *f, granule_limits lim, vbr_new_counters *counters)
{
    encoder_state *gfc = f->gfp->internal;
    const int all[4] = {0, 1, 2, 3};
    code_granules(f, lim.min_bits, lim.max_bits, all, gfc->granules_per_frame * gfc->channels, counters);
    double offset = 0.0;
    for (bool first_round = true;; first_round = false) {
        counters->frame_iterations++;
        if (!first_round) recode_round(f, lim, offset, counters);
        const int total = frame_part23_bits(gfc);
        if (total <= lim.max_frame_bits) return;
        if ((lim.min_bits <= MIN_BITS_FLOOR && lim.max_bits <= MIN_BITS_FLOOR) || !lim.minimums_fit) {
            share_out_frame(f, lim.max_frame_bits, total, counters);
            return;
        }
        offset += std::min(1.0, std::max(0.125, (total - lim.max_frame_bits) / 300.0));
        const int reduced = (int)(0.975 * lim.min_bits);
        lim.min_bits = reduced >= MIN_BITS_FLOOR ? reduced : MIN_BITS_FLOOR;
        lim.max_bits = (int)std::max((double)lim.min_bits, 0.975 * lim.max_bits);
    }
}

// The smallest bitrate index whose frame, with the reservoir, holds the
// frame's bits (index 1 for a silent frame unless the minimum is hard);
// the reservoir is begun at it. Returns its mean_bits.
int choose_bitrate(encoder_flags *gfp, bool silent_frame, int total)
{
    encoder_state *gfc = gfp->internal;
    int bits_per_frame, mean_bits;
    gfc->bitrate_index = (silent_frame && !gfp->vbr_hard_min) ? 1 : gfc->vbr_min_bitrate_index;
    for (; gfc->bitrate_index < gfc->vbr_max_bitrate_index; gfc->bitrate_index++) {
        getframebits(gfp, &bits_per_frame, &mean_bits);
        if (total <= ResvFrameBegin(gfp, &gfc->side_info, mean_bits, bits_per_frame)) return mean_bits;
    }
    getframebits(gfp, &bits_per_frame, &mean_bits);
    ResvFrameBegin(gfp, &gfc->side_info, mean_bits, bits_per_frame);
    return mean_bits;
}

}  // namespace

void VBR_quantize(encoder_flags *gfp, const double pe[2][2], const double /*ms_ener_ratio*/[2],
                  double xr[2][2][576], const psy_ratio ratio[2][2], int l3_enc[2][2][576],
                  scalefac_set scalefac[2][2], int32_t frame)
{
    encoder_state *gfc = gfp->internal;
    frame_side_info *side = &gfc->side_info;
    gfc->vbr_new_work = vbr_new_counters{};
    gfc->ath_lower_vbr_db = std::max(0, 4 * (4 - gfp->vbr_quality));
    iteration_init(gfp, side);

    vbr_new_frame f;
    f.gfp = gfp;
    f.frame = frame;
    f.pe = pe;
    f.xr = xr;
    f.ratio = ratio;
    f.l3_enc = l3_enc;
    f.scalefac = scalefac;
    const bool silent_frame = prepare_granules(&f);
    frame_loop(&f, limits_of(gfp, silent_frame), &gfc->vbr_new_work);

    for (int gr = 0; gr < gfc->granules_per_frame; gr++)
        for (int ch = 0; ch < gfc->channels; ch++) best_scalefac_store(gfp, gr, ch, l3_enc, side, scalefac);
    const int mean_bits = choose_bitrate(gfp, silent_frame, frame_part23_bits(gfc));

    for (int gr = 0; gr < gfc->granules_per_frame; gr++)
        for (int ch = 0; ch < gfc->channels; ch++) {
            ResvAdjust(gfp, &side->gr[gr][ch], side, mean_bits);
            give_signs(xr[gr][ch], l3_enc[gr][ch]);
        }
    ResvFrameEnd(gfp, side, mean_bits);
}
