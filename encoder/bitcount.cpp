// Huffman table choice, bit counting and scalefactor coding of one granule.
// Quantized values handled here are magnitudes 0..8206; the rate loops give
// them their signs only after all counting is done.
#include "bitcount.h"

#include <algorithm>
#include <cstring>

#include "bitcount_kernels.h"
#include "simd.h"
#include "simd_kernels.h"

// Finds the cheapest Huffman coding of a granule's quantized magnitudes and the cheapest coding of
// its scalefactors, leaving every choice and bit count in granule_info. During the rate loop,
// count_bits quantizes and passes the result to count_bits_long, which marks off the zero tail,
// the quadruples and the big values and prices each region through choose_table. Once quantization
// is settled, best_scalefac_store shrinks the scalefactor cost and best_huffman_divide searches
// for better region borders and tables. The packed cost tables are shared global state, so
// huffman_init has to run before any pricing.
const int32_t nr_of_sfb_block[6][3][4] = {
    {{6, 5, 5, 5}, {9, 9, 9, 9}, {6, 9, 9, 9}},
    {{6, 5, 7, 3}, {9, 9, 12, 6}, {6, 9, 12, 6}},
    {{11, 10, 0, 0}, {18, 18, 0, 0}, {15, 18, 0, 0}},
    {{7, 7, 7, 0}, {12, 12, 12, 0}, {6, 15, 12, 0}},
    {{6, 6, 6, 3}, {12, 9, 9, 6}, {6, 12, 9, 6}},
    {{8, 8, 5, 0}, {15, 12, 9, 0}, {6, 18, 9, 0}},
};

// Indexed like nr_of_sfb_block by table, then partition. Tables 0 and 2 are the ones
// scale_bitcount_lsf picks, without and with preflag, and their limits keep each bit length within
// the digit it gets in scalefac_compress.
const int32_t max_range_sfac_tab[6][4] = {
    {15, 15, 7, 7}, {15, 15, 7, 0}, {7, 3, 0, 0}, {15, 31, 31, 0}, {7, 7, 7, 0}, {3, 3, 0, 0},
};

// Subtracted from long bands 11 to 20 when preflag is set; the zeros below band 11 mean that the
// lower bands never change.
const int32_t pretab[22] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 3, 2, 0};
const int32_t slen1_tab[16] = {0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4};
const int32_t slen2_tab[16] = {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3};
// A scalefactor fits its field when it is strictly less than this bound, so an entry of 1 goes
// with zero bits and admits only the value 0.
const int32_t slen1_n[16] = {1, 1, 1, 1, 8, 2, 2, 2, 4, 4, 4, 8, 8, 8, 16, 16};
const int32_t slen2_n[16] = {1, 2, 4, 8, 1, 2, 4, 8, 2, 4, 8, 2, 4, 8, 4, 8};
const int32_t scfsi_band[5] = {0, 6, 11, 16, 21};
const int32_t log2tab[16] = {0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4};
const int32_t max_range_short[13] = {15, 15, 15, 15, 15, 15, 7, 7, 7, 7, 7, 7, 0};
const int32_t max_range_long[22] = {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
                                    7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  0};

namespace {

// The sum of two tables' code lengths, t1 in the high 16 bits: n entries.
template <size_t N>
built_table<uint32_t[N]> pair_lengths(int t1, int t2)
{
    built_table<uint32_t[N]> c{};
    for (size_t i = 0; i < N; i++) c.v[i] = (uint32_t)ht[t1].length_table[i] * 65536u + ht[t2].length_table[i];
    return c;
}

built_table<int32_t[16]> scalefactor_bits(int per_slen1, int per_slen2)
{
    built_table<int32_t[16]> c{};
    for (int i = 0; i < 16; i++) c.v[i] = per_slen1 * slen1_tab[i] + per_slen2 * slen2_tab[i];
    return c;
}

built_table<uint64_t[3][256]> triple_lengths()
{
    built_table<uint64_t[3][256]> c{};
    for (int g = 0; g < 3; g++) {
        const int t = 7 + 3 * g, dim = ht[t].xlen;
        for (int k = 0; k < dim * dim; k++)
            c.v[g][k] = (uint64_t)ht[t].length_table[k] << 42 | (uint64_t)ht[t + 1].length_table[k] << 21 |
                        ht[t + 2].length_table[k];
    }
    return c;
}

}  // namespace

const built_table<uint32_t[256]> largetbl_table = pair_lengths<256>(16, 24);
const built_table<uint32_t[9]> pair_cost_2_3_table = pair_lengths<9>(2, 3);
const built_table<uint32_t[16]> pair_cost_5_6_table = pair_lengths<16>(5, 6);
// 18 values of each width in a short granule, 11 and 10 in a long one.
const built_table<int32_t[16]> scale_short_table = scalefactor_bits(18, 18);
const built_table<int32_t[16]> scale_long_table = scalefactor_bits(11, 10);

namespace {
const built_table<uint64_t[3][256]> triple_cost_table = triple_lengths();
const built_table<uint32_t[16]> quad_cost_table = pair_lengths<16>(32, 33);

// Entry k: the summed packed lengths of the quadruple indices k & 15 and
// k >> 4.
built_table<uint32_t[256]> quad_pair_lengths()
{
    built_table<uint32_t[256]> c{};
    for (int k = 0; k < 256; k++) c.v[k] = quad_cost_table.v[k & 15] + quad_cost_table.v[k >> 4];
    return c;
}
// In this order: built from quad_cost_table.
const built_table<uint32_t[256]> quad_pair_cost_table = quad_pair_lengths();
}  // namespace

namespace {

// First candidate table for a largest value of 1..15 (index value - 1).
constexpr int huf_tbl_noESC[15] = {1, 2, 5, 7, 7, 10, 10, 13, 13, 13, 13, 13, 13, 13, 13};

// Region split of a long granule by the long band in which the big-values
// region ends: {region0_count, region1_count}.
struct region_split {
    int region0_count;
    int region1_count;
};
// Both counts are one less than the number of bands in the region, so region 1 starts at band
// region0_count + 1 and region 2 at band region0_count + region1_count + 2.
constexpr region_split subdv_table[23] = {
    {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 1}, {1, 1}, {1, 1}, {1, 2}, {2, 2}, {2, 3}, {2, 3},
    {3, 4}, {3, 4}, {3, 4}, {4, 5}, {4, 5}, {4, 6}, {5, 6}, {5, 6}, {5, 7}, {6, 7}, {6, 7},
};

// Far above the 4095 that the 12-bit part2_3_length field can hold, so a region priced like this
// loses every comparison with a codable one.
constexpr int LARGE_BITS = 100000;  // the price of a region that cannot be coded
// This is 15 plus 8191, the largest excess that 13 linbits can express.
constexpr int MAX_QUANT = 8206;     // largest codable magnitude

// Adds the cheaper of two counts to *bits and returns its table: the first
// on a tie.
inline int cheaper(int t1, int bits1, int t2, int bits2, int *bits)
{
    if (bits2 < bits1) {
        *bits += bits2;
        return t2;
    }
    *bits += bits1;
    return t1;
}

// Adds the cheapest count of tables t, t + 1, t + 2 to *bits and returns
// its table: a later table only when strictly cheaper.
inline int cheapest_of_three(int t, int s1, int s2, int s3, int *bits)
{
    int best = t, total = s1;
    if (s2 < total) {
        total = s2;
        best = t + 1;
    }
    if (s3 < total) {
        total = s3;
        best = t + 2;
    }
    *bits += total;
    return best;
}

// The smallest escape tables of the 16 family (*esc16) and the 24 family
// (*esc24) whose linbits hold max - 15.
void escape_tables(int max, int *esc16, int *esc24)
{
    const int need = max - 15;
    int t24 = 24;
    while (t24 < 31 && ht[t24].linmax < need) t24++;
    int t16 = t24 - 8;
    while (t16 < 23 && ht[t16].linmax < need) t16++;
    *esc16 = t16;
    *esc24 = t24;
}

// Largest value of begin .. end.
int ix_max(const int *begin, const int *end)
{
    int max = 0;
    for (const int *p = begin; p < end; p++)
        if (*p > max) max = *p;
    return max;
}

// The sum over the value pairs (x, y) of begin .. end of table[x * dim + y]:
// the code lengths of one table, or of several packed into one word.
template <typename Sum, typename Entry>
QUOB_INLINE Sum pair_sum(const int *begin, const int *end, const Entry *table, int dim)
{
    Sum sum = 0;
    for (const int *p = begin; p < end; p += 2) sum += table[p[0] * dim + p[1]];
    return sum;
}

// The packed lengths in tables 2 and 3 of the pairs of a stretch whose
// largest value is 2, in the form of `level` (bitcount_kernels.h): the
// most common family by far, the high bands' values rarely passing 2.
QUOB_INLINE uint32_t pair_sum_2_3_at(simd_level level, const int *begin, const int *end)
{
#ifdef QUOB_HAVE_AVX2_KERNELS
    if (level == SIMD_AVX2) return pair_sum_2_3_avx2(begin, end, pair_cost_2_3);
#else
    (void)level;
#endif
    return pair_sum_2_3_scalar(begin, end, pair_cost_2_3);
}

// The counts of two tables packed 16 bits apart, the first in the high half.
QUOB_INLINE int high_count(uint32_t sum) { return (int)(sum >> 16); }
QUOB_INLINE int low_count(uint32_t sum) { return (int)(sum & 0xffff); }

// The packed lengths in tables 16 (high half) and 24 (low half) of the
// value pairs of begin .. end, every value of 15 or more coded as 15 and
// counted in *escaped (each of those adds its table's linbits).
QUOB_INLINE uint32_t escape_pair_sum(const int *begin, const int *end, int *escaped)
{
    uint32_t sum = 0;
    int n = 0;
    for (const int *p = begin; p < end; p += 2) {
        unsigned x = (unsigned)p[0], y = (unsigned)p[1];
        if (x >= 15) {
            x = 15;
            n++;
        }
        if (y >= 15) {
            y = 15;
            n++;
        }
        sum += largetbl[x * 16 + y];
    }
    *escaped = n;
    return sum;
}

// Lengths of tables t, t + 1 and t + 2 for t = 7, 10, 13 (index 0, 1, 2),
// packed 21 bits apart into one word per value pair (index x * dim + y with
// the dimension of t), so that one addition per pair prices all three: a
// granule's sums stay far below 2^21.
constexpr const uint64_t (&triple_cost)[3][256] = triple_cost_table.v;

int triple_group(int t) { return t == 7 ? 0 : t == 10 ? 1 : 2; }

// Count k (0: table t, 1: t + 1, 2: t + 2) of a triple_cost sum.
QUOB_INLINE int triple_count(uint64_t sum, int k) { return (int)((sum >> (42 - 21 * k)) & 0x1FFFFF); }

// Lengths of the quadruple tables A (high half) and B (low half) of each
// quadruple index 8 v + 4 w + 2 x + y: a granule's sums stay below 2^16.
constexpr const uint32_t (&quad_cost)[16] = quad_cost_table.v;
// Those of two quadruples at once (entry k: indices k & 15 and k >> 4).
constexpr const uint32_t (&quad_pair_cost)[256] = quad_pair_cost_table.v;

// The quadruple table of a count1 region whose lengths in tables A and B
// are packed in ab (A in the high half): B only when strictly cheaper;
// count1_bits its bits.
void choose_count1_table(granule_info *gi, uint32_t ab)
{
    const int a = high_count(ab), b = low_count(ab);
    gi->count1table_select = b < a ? 1 : 0;
    gi->count1_bits = b < a ? b : a;
}

// Prices the count1 quadruples (values 0 and 1) from `from` down to `to`
// (from - to a multiple of 4) with both quadruple tables.
void count1_price(const int *ix, int from, int to, granule_info *gi)
{
    uint32_t ab = 0;
    for (int i = from; i > to; i -= 4) ab += quad_cost[8 * ix[i - 4] + 4 * ix[i - 3] + 2 * ix[i - 2] + ix[i - 1]];
    choose_count1_table(gi, ab);
}

// Huffman costs of one stretch of values, for the region-split search: the
// region boundaries of a long granule are band edges (and the end of the
// big-values region), so the cost of a region is the sum of the costs of
// its bands. The integer sums give the choices and ties of choose_table
// over the whole region. A family of tables is priced only where it can
// code the stretch's largest value (a region with a smaller maximum never
// asks for it); the sums of the others are 0, so that stretches add up
// field by field whatever their maxima.
enum cost_field {
    C_T1,        // table 1
    C_T2,        // tables 2, 3
    C_T3,
    C_T5,        // tables 5, 6
    C_T6,
    C_G,         // tables 7..9, 10..12, 13..15 from C_G + 3 g (g: triple_group)
    C_E16 = C_G + 9,  // escape families: lengths of the pairs with values clipped to 15
    C_E24,
    C_NESC,      // values of at least 15, each with its linbits
    COST_FIELDS
};

struct stretch_cost {
    int max;
    int32_t c[COST_FIELDS];
};

constexpr int NOESC_GROUPS[3] = {7, 10, 13};
constexpr int NOESC_GROUP_MAX[3] = {5, 7, 15};

// The families of tables that price a stretch together: table 1, tables 2
// and 3, 5 and 6, the three groups of three from 7, 10 and 13, and the two
// escape families.
enum cost_family { F_T1, F_T2_3, F_T5_6, F_GROUP, F_ESCAPE = F_GROUP + 3 };

// Fills the fields of one family in c from the value pairs of begin .. end.
QUOB_INLINE void price_family(const int *begin, const int *end, int family, stretch_cost *c)
{
    switch (family) {
    case F_T1:
        c->c[C_T1] = pair_sum<int>(begin, end, ht[1].length_table, 2);
        return;
    case F_T2_3: {
        const uint32_t sum = pair_sum_2_3_at(simd_best(), begin, end);
        c->c[C_T2] = high_count(sum);
        c->c[C_T3] = low_count(sum);
        return;
    }
    case F_T5_6: {
        const uint32_t sum = pair_sum<uint32_t>(begin, end, pair_cost_5_6, 4);
        c->c[C_T5] = high_count(sum);
        c->c[C_T6] = low_count(sum);
        return;
    }
    case F_ESCAPE: {
        int escaped;
        const uint32_t sum = escape_pair_sum(begin, end, &escaped);
        c->c[C_E16] = high_count(sum);
        c->c[C_E24] = low_count(sum);
        c->c[C_NESC] = escaped;
        return;
    }
    default: {
        const int g = family - F_GROUP;
        const uint64_t sum = pair_sum<uint64_t>(begin, end, triple_cost[g], ht[NOESC_GROUPS[g]].xlen);
        for (int k = 0; k < 3; k++) c->c[C_G + 3 * g + k] = triple_count(sum, k);
        return;
    }
    }
}

// Every family that can code the stretch's largest value, and the escape
// families when the region needs them.
QUOB_AVX2_CLONES
void stretch_fill(const int *begin, const int *end, bool need_esc, stretch_cost *c)
{
    *c = stretch_cost{};
    const int max = ix_max(begin, end);
    c->max = max;
    if (max <= 1) price_family(begin, end, F_T1, c);
    if (max <= 2) price_family(begin, end, F_T2_3, c);
    if (max <= 3) price_family(begin, end, F_T5_6, c);
    for (int g = 0; g < 3; g++)
        if (max <= NOESC_GROUP_MAX[g]) price_family(begin, end, F_GROUP + g, c);
    if (need_esc) price_family(begin, end, F_ESCAPE, c);
}

// The escape tables of the last largest value above 15 that a search asked
// for (searches ask for the same one many times over).
struct escape_choice {
    int max = -1;
    int esc16 = 0, esc24 = 0;
};

// choose_table over stretches whose largest value is `max` and whose costs
// add up to cost(field).
template <typename Cost>
inline int choose_from_costs(int max, const Cost &cost, int *bits, escape_choice *esc)
{
    switch (max) {
    case 0:
        return 0;
    case 1:
        *bits += cost(C_T1);
        return 1;
    case 2:
        return cheaper(2, cost(C_T2), 3, cost(C_T3), bits);
    case 3:
        return cheaper(5, cost(C_T5), 6, cost(C_T6), bits);
    default:
        break;
    }
    if (max <= 15) {
        const int t = huf_tbl_noESC[max - 1];
        const int f = C_G + 3 * triple_group(t);
        return cheapest_of_three(t, cost(f), cost(f + 1), cost(f + 2), bits);
    }
    if (max > MAX_QUANT) {
        *bits = LARGE_BITS;
        return -1;
    }
    if (esc->max != max) {
        escape_tables(max, &esc->esc16, &esc->esc24);
        esc->max = max;
    }
    const int nesc = cost(C_NESC);
    return cheaper(esc->esc16, cost(C_E16) + nesc * ht[esc->esc16].xlen, esc->esc24,
                   cost(C_E24) + nesc * ht[esc->esc24].xlen, bits);
}

// The costs of the whole long bands below the end of the big-values region:
// each band's largest value, and the costs of bands 0 .. b - 1 summed in
// sum[b], so that a run of bands costs the difference of two sums.
struct band_costs {
    int bands;  // long bands that end at or before big_values
    bool need_esc;
    int max[22];
    int32_t sum[23][COST_FIELDS];
};

void band_costs_fill(const encoder_state *gfc, const int ix[576], int bigv, band_costs *bc)
{
    const int *l = gfc->scalefac_band.l;
    bc->need_esc = ix_max(ix, ix + bigv) > 15;
    for (int f = 0; f < COST_FIELDS; f++) bc->sum[0][f] = 0;
    int b = 0;
    while (b < 22 && l[b + 1] <= bigv) {
        stretch_cost c;
        stretch_fill(ix + l[b], ix + l[b + 1], bc->need_esc, &c);
        bc->max[b] = c.max;
        for (int f = 0; f < COST_FIELDS; f++) bc->sum[b + 1][f] = bc->sum[b][f] + c.c[f];
        b++;
    }
    bc->bands = b;
}

// Best split of the big-values region of a long granule into regions 0 and
// 1 for every sum r0 + r1 = k: bits (scalefactor bits included), r0 and the
// two tables.
struct split_table {
    int bits[23];
    int r0[23];
    int t0[23];
    int t1[23];
};

// Region 0 grows band by band with r0 and region 1 with r1, so each
// region's largest value is that of the region one band shorter and one
// band.
void recalc_divide_init(const encoder_state *gfc, const granule_info *gi, const band_costs *bc, split_table *st)
{
    const int bigv = gi->big_values;
    for (int k = 0; k < 23; k++) st->bits[k] = LARGE_BITS;
    int max0 = 0;
    escape_choice esc0, esc1;
    for (int r0 = 0; r0 < 16; r0++) {
        int a1 = gfc->scalefac_band.l[r0 + 1];
        if (a1 >= bigv) break;
        max0 = std::max(max0, bc->max[r0]);
        int r0bits = gi->part2_length;
        const int32_t *end0 = bc->sum[r0 + 1];
        int t0 = choose_from_costs(max0, [end0](int f) { return end0[f]; }, &r0bits, &esc0);
        int max1 = 0;
        for (int r1 = 0; r1 < 8; r1++) {
            int a2 = gfc->scalefac_band.l[r0 + r1 + 2];
            if (a2 >= bigv) break;
            max1 = std::max(max1, bc->max[r0 + r1 + 1]);
            int bits = r0bits;
            const int32_t *end1 = bc->sum[r0 + r1 + 2];
            int t1 = choose_from_costs(max1, [end0, end1](int f) { return end1[f] - end0[f]; }, &bits, &esc1);
            if (bits < st->bits[r0 + r1]) {
                st->bits[r0 + r1] = bits;
                st->r0[r0 + r1] = r0;
                st->t0[r0 + r1] = t0;
                st->t1[r0 + r1] = t1;
            }
        }
    }
}

// Completes every split with region 2 up to the end of the big-values region
// of `cand`; the record `gi` becomes `cand` with the cheapest split whenever
// that beats its current part2_3_length. `bc` holds the bands below the end
// of a big-values region at least as long as that of `cand`.
void recalc_divide_sub(const encoder_state *gfc, const granule_info *cand, granule_info *gi, const int ix[576],
                       const band_costs *bc, const split_table *st)
{
    const int bigv = cand->big_values;
    const int *l = gfc->scalefac_band.l;
    // Region 2 from band r2 on: the whole bands below bigv, then the part of
    // a band up to bigv; the largest values from the top down.
    int whole = 0;
    while (whole < bc->bands && l[whole + 1] <= bigv) whole++;
    stretch_cost part{};
    if (l[whole] < bigv) stretch_fill(ix + l[whole], ix + bigv, bc->need_esc, &part);
    int top_max[23];
    top_max[whole] = part.max;
    for (int b = whole - 1; b >= 2; b--) top_max[b] = std::max(top_max[b + 1], bc->max[b]);
    const int32_t *end = bc->sum[whole];
    escape_choice esc;
    for (int r2 = 2; r2 < 23; r2++) {
        int a2 = l[r2];
        if (a2 >= bigv) break;
        int bits = st->bits[r2 - 2] + cand->count1_bits;
        if (bits >= gi->part2_3_length) break;
        const int32_t *from = bc->sum[r2];
        int t2 = choose_from_costs(top_max[r2], [&](int f) { return end[f] - from[f] + part.c[f]; }, &bits, &esc);
        if (bits >= gi->part2_3_length) continue;
        *gi = *cand;
        gi->part2_3_length = bits;
        gi->region0_count = st->r0[r2 - 2];
        gi->region1_count = r2 - 2 - st->r0[r2 - 2];
        gi->table_select[0] = st->t0[r2 - 2];
        gi->table_select[1] = st->t1[r2 - 2];
        gi->table_select[2] = t2;
    }
}

// The one family that choose_from_costs reads for a largest value of 1 to
// 8206.
int family_for(int max)
{
    if (max <= 3) return max == 1 ? F_T1 : max == 2 ? F_T2_3 : F_T5_6;
    if (max <= 15) return F_GROUP + triple_group(huf_tbl_noESC[max - 1]);
    return F_ESCAPE;
}

}  // namespace

QUOB_AVX2_CLONES
int choose_table(const int *begin, const int *end, int *bits)
{
    const int max = ix_max(begin, end);
    // Only the fields of the family priced are read.
    stretch_cost c;
    if (max > 0 && max <= MAX_QUANT) price_family(begin, end, family_for(max), &c);
    escape_choice esc;
    return choose_from_costs(max, [&c](int f) QUOB_INLINE_LAMBDA { return c.c[f]; }, bits, &esc);
}

namespace {

// count1_scan in the form of `level` (bitcount_kernels.h).
inline count1_span count1_scan_at(simd_level level, const int ix[576])
{
    count1_span span{};
#ifdef QUOB_HAVE_AVX2_KERNELS
    if (level == SIMD_AVX2) {
        count1_scan_avx2(ix, quad_cost, quad_pair_cost, &span.count1_end, &span.big_values, &span.ab);
        return span;
    }
#endif
#ifdef __SSE2__
    if (level >= SIMD_SSE2) {
        count1_scan_lanes<i32x4>(ix, quad_cost, quad_pair_cost, &span.count1_end, &span.big_values, &span.ab);
        return span;
    }
#else
    (void)level;
#endif
    count1_scan_scalar(ix, quad_cost, &span.count1_end, &span.big_values, &span.ab);
    return span;
}

}  // namespace

count1_span count1_scan(simd_level level, const int ix[576])
{
    return count1_scan_at(level, ix);
}

uint32_t pair_lengths_2_3(simd_level level, const int *begin, const int *end)
{
    return pair_sum_2_3_at(level, begin, end);
}

namespace {

// The ends a1 of region 0 and a2 of region 1 of a big-values region of i
// values: in a short granule region 0 up to short band 3 of the windows
// and region 1 the rest; with start and stop blocks region 0 up to long
// band 8 (region counts 7 and 13) and region 1 the rest; in a long granule
// the split of subdv_table for the band in which the region ends, each
// count lowered while its region would pass i (back to the table's value
// where it falls below 0), region 2 the rest.
void region_ends(const encoder_state *gfc, granule_info *gi, int i, int *a1, int *a2)
{
    const sfband_bounds &sfb = gfc->scalefac_band;
    if (gi->block_type == BLOCK_SHORT) {
        *a1 = std::min(3 * sfb.s[3], i);
        *a2 = i;
        return;
    }
    if (gi->block_type != BLOCK_NORMAL) {
        gi->region0_count = 7;
        gi->region1_count = 13;
        *a1 = std::min(sfb.l[7 + 1], i);
        *a2 = i;
        return;
    }
    int band = 1;
    while (band < 22 && sfb.l[band] < i) band++;
    int r0 = subdv_table[band].region0_count;
    while (r0 >= 0 && sfb.l[r0 + 1] > i) r0--;
    if (r0 < 0) r0 = subdv_table[band].region0_count;
    int r1 = subdv_table[band].region1_count;
    while (r1 >= 0 && sfb.l[r0 + r1 + 2] > i) r1--;
    if (r1 < 0) r1 = subdv_table[band].region1_count;
    gi->region0_count = r0;
    gi->region1_count = r1;
    *a1 = sfb.l[r0 + 1];
    *a2 = sfb.l[r0 + r1 + 2];
}

}  // namespace

// The count1 region and its table, the region ends, and the table of each
// region (region 2 first, as a region that no table codes replaces the
// count).
QUOB_AVX2_CLONES
int count_bits_long(encoder_state *gfc, const int ix[576], granule_info *gi)
{
    const count1_span span = count1_scan_at(simd_best(), ix);
    gi->count1_end = span.count1_end;
    gi->big_values = span.big_values;
    choose_count1_table(gi, span.ab);
    int bits = gi->count1_bits;
    const int i = span.big_values;
    if (i == 0) return bits;

    int a1, a2;
    region_ends(gfc, gi, i, &a1, &a2);
    if (a2 < i) gi->table_select[2] = choose_table(ix + a2, ix + i, &bits);
    if (a1 > i) a1 = i;
    const int e = a2 < i ? a2 : i;
    if (a1 > 0) gi->table_select[0] = choose_table(ix, ix + a1, &bits);
    if (a1 < e) gi->table_select[1] = choose_table(ix + a1, ix + e, &bits);
    return bits;
}

QUOB_AVX2_CLONES
void best_huffman_divide(encoder_state *gfc, int /*gr*/, int /*ch*/, granule_info *gi, const int ix[576])
{
    if (gi->block_type == BLOCK_SHORT && gfc->granules_per_frame == 1) return;

    const granule_info g = *gi;
    split_table st;
    band_costs bc;
    if (gi->block_type == BLOCK_NORMAL) {
        band_costs_fill(gfc, ix, g.big_values, &bc);
        recalc_divide_init(gfc, &g, &bc, &st);
        recalc_divide_sub(gfc, &g, gi, ix, &bc, &st);
    }

    // Move the last big-values pair into the count1 region when it holds
    // only values of at most 1.
    int i = g.big_values;
    if (i == 0 || (unsigned)(ix[i - 2] | ix[i - 1]) > 1) return;
    i = gi->count1_end + 2;
    if (i > 576) return;

    granule_info g3 = *gi;
    g3.count1_end = i;
    int to = i;
    while (to > g.big_values) to -= 4;
    count1_price(ix, i, to, &g3);
    g3.big_values = to;
    g3.part2_3_length = g3.count1_bits + g3.part2_length;

    if (gi->block_type == BLOCK_NORMAL) {
        recalc_divide_sub(gfc, &g3, gi, ix, &bc, &st);
    } else {
        int a1 = gfc->scalefac_band.l[7 + 1];
        if (a1 > to) a1 = to;
        if (a1 > 0) g3.table_select[0] = choose_table(ix, ix + a1, &g3.part2_3_length);
        if (to > a1) g3.table_select[1] = choose_table(ix + a1, ix + to, &g3.part2_3_length);
        if (g3.part2_3_length < gi->part2_3_length) *gi = g3;
    }
}

namespace {

// The long bands from .. to - 1 of granule 1 not marked -1 (reused): their
// number and their largest scalefactor.
void kept_bands(const scalefac_set &s1, int from, int to, int *count, int *largest)
{
    *count = 0;
    *largest = 0;
    for (int sfb = from; sfb < to; sfb++) {
        if (s1.l[sfb] == -1) continue;
        (*count)++;
        if (*largest < s1.l[sfb]) *largest = s1.l[sfb];
    }
}

}  // namespace

void scfsi_calc(int ch, frame_side_info *l3_side, scalefac_set scalefac[2][2])
{
    scalefac_set &s0 = scalefac[0][ch];
    scalefac_set &s1 = scalefac[1][ch];
    granule_info *gi = &l3_side->gr[1][ch];

    for (int i = 0; i < 4; i++) {
        int sfb;
        for (sfb = scfsi_band[i]; sfb < scfsi_band[i + 1]; sfb++)
            if (s0.l[sfb] != s1.l[sfb]) break;
        if (sfb == scfsi_band[i + 1]) {
            for (sfb = scfsi_band[i]; sfb < scfsi_band[i + 1]; sfb++) s1.l[sfb] = -1;
            l3_side->scfsi[ch][i] = 1;
        }
    }

    int cnt1, m1, cnt2, m2;
    kept_bands(s1, 0, 11, &cnt1, &m1);
    kept_bands(s1, 11, 21, &cnt2, &m2);
    for (int k = 0; k < 16; k++) {
        if (m1 < slen1_n[k] && m2 < slen2_n[k]) {
            int c = slen1_tab[k] * cnt1 + slen2_tab[k] * cnt2;
            if (c < gi->part2_length) {
                gi->part2_length = c;
                gi->scalefac_compress = k;
            }
        }
    }
}

namespace {

// The scalefactors a granule carries: the long bands below long_sfb_limit,
// then the windows of the short bands from short_sfb_start to 11, each
// handed to f.
template <typename F>
void for_each_scalefactor(const granule_info *gi, scalefac_set *sf, F f)
{
    for (int sfb = 0; sfb < gi->long_sfb_limit; sfb++) f(sf->l[sfb]);
    for (int sfb = gi->short_sfb_start; sfb < 12; sfb++)
        for (int w = 0; w < 3; w++) f(sf->s[sfb][w]);
}

// The lines from .. from + width - 1 are all 0.
bool zero_lines(const int *ix, int from, int width)
{
    for (int l = from; l < from + width; l++)
        if (ix[l] != 0) return false;
    return true;
}

// A band (a window of a short band) whose values are all 0 needs no
// amplification: its scalefactor becomes 0. The lines run band by band
// with one index, the long bands first, as for_each_scalefactor.
void clear_silent_bands(const encoder_state *gfc, const granule_info *gi, const int *ix, scalefac_set *sf)
{
    int j = 0;
    for (int sfb = 0; sfb < gi->long_sfb_limit; sfb++) {
        const int width = gfc->scalefac_band.l[sfb + 1] - gfc->scalefac_band.l[sfb];
        if (zero_lines(ix, j, width) && sf->l[sfb] > 0) sf->l[sfb] = 0;
        j += width;
    }
    for (int sfb = gi->short_sfb_start; sfb < 12; sfb++) {
        const int width = gfc->scalefac_band.s[sfb + 1] - gfc->scalefac_band.s[sfb];
        for (int w = 0; w < 3; w++) {
            if (zero_lines(ix, j, width) && sf->s[sfb][w] > 0) sf->s[sfb][w] = 0;
            j += width;
        }
    }
}

// All scalefactors even (and not all 0) at the finer scale without
// pre-emphasis: the coarser step codes the same amplification with half
// the values, and the scalefactor bits are counted anew.
void halve_even_scalefactors(const encoder_state *gfc, granule_info *gi, scalefac_set *sf)
{
    if (gi->scalefac_scale != 0 || gi->preflag != 0) return;
    int all = 0;
    for_each_scalefactor(gi, sf, [&all](int32_t &v) { all |= v; });
    if ((all & 1) != 0 || all == 0) return;
    for_each_scalefactor(gi, sf, [](int32_t &v) { v /= 2; });
    gi->scalefac_scale = 1;
    gi->part2_length = 99999999;
    if (gfc->granules_per_frame == 2)
        scale_bitcount(sf, gi);
    else
        scale_bitcount_lsf(sf, gi);
}

}  // namespace

void best_scalefac_store(encoder_flags *gfp, int gr, int ch, const int l3_enc[2][2][576],
                         frame_side_info *l3_side, scalefac_set scalefac[2][2])
{
    encoder_state *gfc = gfp->internal;
    granule_info *gi = &l3_side->gr[gr][ch];
    scalefac_set *sf = &scalefac[gr][ch];

    clear_silent_bands(gfc, gi, l3_enc[gr][ch], sf);
    gi->part2_3_length -= gi->part2_length;
    halve_even_scalefactors(gfc, gi, sf);
    for (int i = 0; i < 4; i++) l3_side->scfsi[ch][i] = 0;
    if (gfc->granules_per_frame == 2 && gr == 1 && l3_side->gr[0][ch].block_type != BLOCK_SHORT &&
        l3_side->gr[1][ch].block_type != BLOCK_SHORT)
        scfsi_calc(ch, l3_side, scalefac);
    gi->part2_3_length += gi->part2_length;
}

namespace {

// The largest scalefactor of the long bands from .. to - 1, and of the
// windows of the short bands from .. to - 1.
int largest_long(const scalefac_set *sf, int from, int to)
{
    int m = 0;
    for (int sfb = from; sfb < to; sfb++)
        if (m < sf->l[sfb]) m = sf->l[sfb];
    return m;
}

int largest_short(const scalefac_set *sf, int from, int to)
{
    int m = 0;
    for (int sfb = from; sfb < to; sfb++)
        for (int w = 0; w < 3; w++)
            if (m < sf->s[sfb][w]) m = sf->s[sfb][w];
    return m;
}

}  // namespace

int scale_bitcount(scalefac_set *sf, granule_info *gi)
{
    int m1, m2;
    const int32_t *cost;
    if (gi->block_type == BLOCK_SHORT) {
        m1 = largest_short(sf, 0, 6);
        m2 = largest_short(sf, 6, 12);
        cost = scale_short;
    } else {
        m1 = largest_long(sf, 0, 11);
        if (gi->preflag == 0) {
            int sfb = 11;
            while (sfb < 21 && sf->l[sfb] >= pretab[sfb]) sfb++;
            if (sfb == 21) {
                gi->preflag = 1;
                for (sfb = 11; sfb < 21; sfb++) sf->l[sfb] -= pretab[sfb];
            }
        }
        m2 = largest_long(sf, 11, 21);
        cost = scale_long;
    }

    int status = 2;
    gi->part2_length = LARGE_BITS;
    for (int k = 0; k < 16; k++) {
        if (m1 < slen1_n[k] && m2 < slen2_n[k] && cost[k] < gi->part2_length) {
            gi->part2_length = cost[k];
            gi->scalefac_compress = k;
            status = 0;
        }
    }
    return status;
}

// Codes the scalefactors in four partitions, each with its own bit length. Returns the number of
// partitions whose maximum is too large; unless that is 0, gi is not modified.
int scale_bitcount_lsf(scalefac_set *sf, granule_info *gi)
{
    const int table = gi->preflag ? 2 : 0;
    const int row = gi->block_type == BLOCK_SHORT ? 1 : 0;
    const int32_t *counts = nr_of_sfb_block[table][row];
    int m[4] = {0, 0, 0, 0};

    int sfb = 0;
    if (row == 1) {
        for (int p = 0; p < 4; p++)
            for (int n = 0; n < counts[p] / 3; n++, sfb++)
                for (int w = 0; w < 3; w++)
                    if (sf->s[sfb][w] > m[p]) m[p] = sf->s[sfb][w];
    } else {
        for (int p = 0; p < 4; p++)
            for (int n = 0; n < counts[p]; n++, sfb++)
                if (sf->l[sfb] > m[p]) m[p] = sf->l[sfb];
    }

    int over = 0;
    for (int p = 0; p < 4; p++)
        if (m[p] > max_range_sfac_tab[table][p]) over++;
    if (over == 0) {
        gi->sfb_partition_table = counts;
        // Maxima 5, 3, 1 and 0 in a long granule give lengths 3, 2, 1 and 0. Without preflag,
        // scalefac_compress is then (17 << 4) + 4 = 276, and 6, 5, 5 and 5 bands cost 18 + 10 + 5
        // + 0 = 33 bits.
        for (int p = 0; p < 4; p++) gi->partition_slen[p] = log2tab[m[p]];
        const int32_t *slen = gi->partition_slen;
        if (table == 0)
            gi->scalefac_compress = ((slen[0] * 5 + slen[1]) << 4) + (slen[2] << 2) + slen[3];
        else
            gi->scalefac_compress = 500 + slen[0] * 3 + slen[1];
        gi->part2_length = 0;
        for (int p = 0; p < 4; p++) gi->part2_length += gi->partition_slen[p] * counts[p];
    }
    return over;
}
