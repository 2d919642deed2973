// Layer III Huffman decoding and requantization. Values are placed through
// the band maps of the Layer III tables: each map entry names a band (and
// window), its first position and its value pairs, so band changes need no
// search.
#include "dequantize.h"

#include <cstdio>
#include <cstring>

#include "bitreader.h"

const int pretab1[22] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 3, 2, 0};
const int pretab2[22] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

namespace {

// Walks a pair tree; each bit read costs one bit of the budget.
inline int decode_pair(bit_reader *br, const huffman_tree *h, int *part2remain)
{
    const int16_t *val = h->tree;
    int y;
    while ((y = *val++) < 0) {
        if (get1bit(br)) val -= y;
        (*part2remain)--;
    }
    return y;
}

// One count1 quadruple from a table tree: the four flags in the low bits
// (v w x y from bit 3 down). When the granule's bits run out inside the code
// word, the quadruple counts as all zero.
inline int decode_quad(bit_reader *br, const huffman_tree *h, int *part2remain)
{
    const int16_t *val = h->tree;
    int a;
    while ((a = *val++) < 0) {
        (*part2remain)--;
        if (*part2remain < 0) {
            (*part2remain)++;
            return 0;
        }
        if (get1bit(br)) val -= a;
    }
    return a;
}

// One big-values magnitude with its escape bits and sign, requantized.
// Sets *nonzero when the value counts as non-zero.
inline double pair_value(bit_reader *br, int x, const huffman_tree *h, double v, int *part2remain,
                         bool *nonzero)
{
    if (x == 15) {
        *nonzero = true;
        *part2remain -= h->linbits + 1;
        x += (int)getbits(br, h->linbits);
        return get1bit(br) ? -ispow[x] * v : ispow[x] * v;
    }
    if (x) {
        *nonzero = true;
        double r = get1bit(br) ? -ispow[x] * v : ispow[x] * v;
        (*part2remain)--;
        return r;
    }
    return 0.0;
}

// Region sizes in pairs: regions 0, 1, 2 of the big values.
void region_sizes(const decoder_granule_info *gr_info, int l[3])
{
    int bv = gr_info->big_values;
    int region1 = gr_info->region1_start;
    int region2 = gr_info->region2_start;
    if (region2 < region1) region2 = region1;
    if (bv <= region1) {
        l[0] = bv;
        l[1] = 0;
        l[2] = 0;
    } else {
        l[0] = region1;
        if (bv <= region2) {
            l[1] = bv - l[0];
            l[2] = 0;
        } else {
            l[1] = region2 - l[0];
            l[2] = bv - region2;
        }
    }
}

}  // namespace

int III_dequantize_sample(bit_reader *br, double xr[576], const int *scf, decoder_granule_info *gr_info,
                          int sfreq, int part2bits)
{
    int shift = 1 + gr_info->scalefac_scale;
    double *xrpnt = xr;
    int l[3];
    int part2remain = gr_info->part2_3_length - part2bits;

    std::memset(xr, 0, 576 * sizeof(double));
    region_sizes(gr_info, l);
    int l3 = ((576 >> 1) - gr_info->big_values) >> 1;  // quadruples the count1 region may hold

    if (gr_info->block_type == BLOCK_SHORT) {
        // Short blocks: values go window by window through the band map;
        // max[3] tracks the long bands of a mixed block.
        int max[4];
        int step = 0, lwin = 0, cb = 0;
        double v = 0.0;
        const int32_t *m, *me;
        int mc = 0;
        if (gr_info->mixed_block_flag) {
            max[3] = -1;
            max[0] = max[1] = max[2] = mixed_first_short[sfreq] - 1;
            m = map[sfreq][0];
            me = mapend[sfreq][0];
        } else {
            max[0] = max[1] = max[2] = max[3] = -1;
            m = map[sfreq][1];
            me = mapend[sfreq][1];
        }
        // Takes the next map entry: position, window, band and gain.
        auto next_entry = [&]() -> bool {
            if (m >= me) return false;
            mc = *m++;
            xrpnt = xr + *m++;
            lwin = *m++;
            cb = *m++;
            if (lwin == 3) {
                v = gr_info->gain[(*scf++) << shift];
                step = 1;
            } else {
                v = gr_info->window_gain[lwin][(*scf++) << shift];
                step = 3;
            }
            return true;
        };

        for (int i = 0; i < 2; i++) {
            int lp = l[i];
            const huffman_tree *h = dec_ht + gr_info->table_select[i];
            for (; lp; lp--, mc--) {
                if (!mc && !next_entry()) goto short_done;
                int y = decode_pair(br, h, &part2remain);
                int x = y >> 4;
                y &= 0xf;
                bool nz = false;
                *xrpnt = pair_value(br, x, h, v, &part2remain, &nz);
                if (nz) max[lwin] = cb;
                xrpnt += step;
                nz = false;
                *xrpnt = pair_value(br, y, h, v, &part2remain, &nz);
                if (nz) max[lwin] = cb;
                xrpnt += step;
            }
        }
        for (; l3 && (part2remain > 0); l3--) {
            const huffman_tree *h = htc + gr_info->count1table_select;
            int a = decode_quad(br, h, &part2remain);
            for (int i = 0; i < 4; i++) {
                if (!(i & 1)) {
                    if (!mc && !next_entry()) goto short_done;
                    mc--;
                }
                if (a & (0x8 >> i)) {
                    max[lwin] = cb;
                    part2remain--;
                    if (part2remain < 0) {
                        part2remain++;
                        break;
                    }
                    *xrpnt = get1bit(br) ? -v : v;
                } else {
                    *xrpnt = 0.0;
                }
                xrpnt += step;
            }
        }
    short_done:
        gr_info->max_short_band[0] = max[0] + 1;
        gr_info->max_short_band[1] = max[1] + 1;
        gr_info->max_short_band[2] = max[2] + 1;
        gr_info->max_long_band = max[3] + 1;
        int rmax = max[0] > max[1] ? max[0] : max[1];
        rmax = (rmax > max[2] ? rmax : max[2]) + 1;
        gr_info->max_subband = rmax ? shortLimit[sfreq][rmax] : longLimit[sfreq][max[3] + 1];
    } else {
        // Long blocks: consecutive positions, band by band.
        const int *pretab = gr_info->preflag ? pretab1 : pretab2;
        int max = -1, cb = 0, mc = 0;
        double v = 0.0;
        const int32_t *m = map[sfreq][2];
        const int32_t *me = m + 22 * 2;
        auto next_entry = [&]() -> bool {
            if (m >= me) return false;
            mc = *m++;
            v = gr_info->gain[((*scf++) + (*pretab++)) << shift];
            cb = *m++;
            return true;
        };

        for (int i = 0; i < 3; i++) {
            int lp = l[i];
            const huffman_tree *h = dec_ht + gr_info->table_select[i];
            for (; lp; lp--, mc--) {
                if (!mc && !next_entry()) goto long_done;
                int y = decode_pair(br, h, &part2remain);
                int x = y >> 4;
                y &= 0xf;
                bool nz = false;
                *xrpnt++ = pair_value(br, x, h, v, &part2remain, &nz);
                if (nz) max = cb;
                nz = false;
                *xrpnt++ = pair_value(br, y, h, v, &part2remain, &nz);
                if (nz) max = cb;
            }
        }
        for (; l3 && (part2remain > 0); l3--) {
            const huffman_tree *h = htc + gr_info->count1table_select;
            int a = decode_quad(br, h, &part2remain);
            for (int i = 0; i < 4; i++) {
                if (!(i & 1)) {
                    if (!mc && !next_entry()) goto long_done;
                    mc--;
                }
                if (a & (0x8 >> i)) {
                    max = cb;
                    part2remain--;
                    if (part2remain < 0) {
                        part2remain++;
                        break;
                    }
                    *xrpnt++ = get1bit(br) ? -v : v;
                } else {
                    *xrpnt++ = 0.0;
                }
            }
        }
    long_done:
        gr_info->max_long_band = max + 1;
        gr_info->max_subband = longLimit[sfreq][max + 1];
    }

    // Skip the stuffing bits up to the end of part2_3_length.
    while (part2remain > 16) {
        getbits(br, 16);
        part2remain -= 16;
    }
    if (part2remain > 0) {
        getbits(br, part2remain);
    } else if (part2remain < 0) {
        std::fprintf(stderr, "orvex: Can't rewind stream by %d bits!\n", -part2remain);
        return 1;
    }
    return 0;
}
