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

// The walk through a band map while the values of a granule are placed.
// The long map (long blocks) names bands only: its values lie at
// consecutive positions and each band's gain carries the pre-emphasis. The
// short and mixed maps name band, window and first position; their short
// bands step over the other two windows' values. max[w] is the last band of
// window w (3: the long bands) that received a value counting as non-zero.
struct band_walk {
    const int32_t *entry;  // next map entry
    const int32_t *end;
    double *xr;
    const int *scf;     // next scalefactor
    const int *pretab;  // long map: next pre-emphasis
    const decoder_granule_info *gr_info;
    int shift;           // 1 + scalefac_scale
    int pairs_left = 0;  // value pairs left in the current entry
    double *pos;         // position of the next value
    int step = 0;
    int win = 0;
    int band = 0;
    double gain = 0.0;
    int max[4];
};

// Takes the next map entry: its pairs, band and gain (and for the short and
// mixed maps its window and first position). False when the map is done.
template <bool LongMap>
inline bool next_entry(band_walk *w)
{
    if (w->entry >= w->end) return false;
    w->pairs_left = *w->entry++;
    if constexpr (LongMap) {
        w->gain = w->gr_info->gain[((*w->scf++) + (*w->pretab++)) << w->shift];
        w->band = *w->entry++;
    } else {
        w->pos = w->xr + *w->entry++;
        w->win = *w->entry++;
        w->band = *w->entry++;
        if (w->win == 3) {
            w->gain = w->gr_info->gain[(*w->scf++) << w->shift];
            w->step = 1;
        } else {
            w->gain = w->gr_info->window_gain[w->win][(*w->scf++) << w->shift];
            w->step = 3;
        }
    }
    return true;
}

// Stores one big-values magnitude x of the current band.
inline void put_pair_value(bit_reader *br, band_walk *w, int x, const huffman_tree *h, int *part2remain)
{
    bool nz = false;
    *w->pos = pair_value(br, x, h, w->gain, part2remain, &nz);
    if (nz) w->max[w->win] = w->band;
    w->pos += w->step;
}

// The big-values pairs of one region, coded with table h. False when the
// map ran out of entries (the rest of the granule is then not decoded).
template <bool LongMap>
bool decode_pairs(bit_reader *br, band_walk *w, const huffman_tree *h, int pairs, int *part2remain)
{
    for (; pairs; pairs--, w->pairs_left--) {
        if (!w->pairs_left && !next_entry<LongMap>(w)) return false;
        const int y = decode_pair(br, h, part2remain);
        put_pair_value(br, w, y >> 4, h, part2remain);
        put_pair_value(br, w, y & 0xf, h, part2remain);
    }
    return true;
}

// The count1 quadruples, while quadruples remain and bits are left. A
// value whose sign bit no longer fits ends its quadruple, still counting as
// non-zero.
template <bool LongMap>
void decode_count1(bit_reader *br, band_walk *w, const huffman_tree *h, int quads, int *part2remain)
{
    for (; quads && (*part2remain > 0); quads--) {
        const int a = decode_quad(br, h, part2remain);
        for (int i = 0; i < 4; i++) {
            if (!(i & 1)) {
                if (!w->pairs_left && !next_entry<LongMap>(w)) return;
                w->pairs_left--;
            }
            if (a & (0x8 >> i)) {
                w->max[w->win] = w->band;
                (*part2remain)--;
                if (*part2remain < 0) {
                    (*part2remain)++;
                    break;
                }
                *w->pos = get1bit(br) ? -w->gain : w->gain;
            } else {
                *w->pos = 0.0;
            }
            w->pos += w->step;
        }
    }
}

// Regions 0 to regions - 1 of the big values, then the count1 region; the
// positions not reached keep their zeros.
template <bool LongMap>
void decode_values(bit_reader *br, band_walk *w, const int l[3], int regions, int *part2remain)
{
    const decoder_granule_info *gr_info = w->gr_info;
    for (int i = 0; i < regions; i++)
        if (!decode_pairs<LongMap>(br, w, dec_ht + gr_info->table_select[i], l[i], part2remain)) return;
    const int quads = ((576 >> 1) - gr_info->big_values) >> 1;  // most the count1 region may hold
    decode_count1<LongMap>(br, w, htc + gr_info->count1table_select, quads, part2remain);
}

band_walk start_walk(double xr[576], const int *scf, const decoder_granule_info *gr_info)
{
    band_walk w;
    w.xr = xr;
    w.pos = xr;
    w.scf = scf;
    w.pretab = nullptr;
    w.gr_info = gr_info;
    w.shift = 1 + gr_info->scalefac_scale;
    w.max[0] = w.max[1] = w.max[2] = w.max[3] = -1;
    return w;
}

// Short blocks: values go window by window through the short map, or the
// mixed map, whose first entries are the long bands of the two long-block
// subbands (window 3); regions 0 and 1 only (region 2 of a block with
// window switching is empty). Writes the granule's maxima.
void decode_short_granule(bit_reader *br, double xr[576], const int *scf, decoder_granule_info *gr_info, int sfreq,
                          const int l[3], int *part2remain)
{
    band_walk w = start_walk(xr, scf, gr_info);
    const int kind = gr_info->mixed_block_flag ? 0 : 1;
    w.entry = map[sfreq][kind];
    w.end = mapend[sfreq][kind];
    if (gr_info->mixed_block_flag) w.max[0] = w.max[1] = w.max[2] = mixed_first_short[sfreq] - 1;
    decode_values<false>(br, &w, l, 2, part2remain);

    gr_info->max_short_band[0] = w.max[0] + 1;
    gr_info->max_short_band[1] = w.max[1] + 1;
    gr_info->max_short_band[2] = w.max[2] + 1;
    gr_info->max_long_band = w.max[3] + 1;
    int rmax = w.max[0] > w.max[1] ? w.max[0] : w.max[1];
    rmax = (rmax > w.max[2] ? rmax : w.max[2]) + 1;
    gr_info->max_subband = rmax ? shortLimit[sfreq][rmax] : longLimit[sfreq][w.max[3] + 1];
}

// Long blocks: consecutive positions, band by band through the long map,
// all three regions. Writes the granule's maxima.
void decode_long_granule(bit_reader *br, double xr[576], const int *scf, decoder_granule_info *gr_info, int sfreq,
                         const int l[3], int *part2remain)
{
    band_walk w = start_walk(xr, scf, gr_info);
    w.entry = map[sfreq][2];
    w.end = w.entry + 22 * 2;
    w.pretab = gr_info->preflag ? pretab1 : pretab2;
    w.win = 3;
    w.step = 1;
    decode_values<true>(br, &w, l, 3, part2remain);

    gr_info->max_long_band = w.max[3] + 1;
    gr_info->max_subband = longLimit[sfreq][w.max[3] + 1];
}

// Skips the stuffing bits up to the end of part2_3_length; 1 (with the
// message) when the granule's data used more bits than that.
int skip_stuffing(bit_reader *br, int part2remain)
{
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

}  // namespace

int III_dequantize_sample(bit_reader *br, double xr[576], const int *scf, decoder_granule_info *gr_info,
                          int sfreq, int part2bits)
{
    int part2remain = gr_info->part2_3_length - part2bits;
    std::memset(xr, 0, 576 * sizeof(double));
    int l[3];
    region_sizes(gr_info, l);
    if (gr_info->block_type == BLOCK_SHORT)
        decode_short_granule(br, xr, scf, gr_info, sfreq, l, &part2remain);
    else
        decode_long_granule(br, xr, scf, gr_info, sfreq, l, &part2remain);
    return skip_stuffing(br, part2remain);
}
