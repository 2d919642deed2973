// Huffman tables, table choice, bit counting and scalefactor coding, checked
// against the reference code lists and against a simple packer and decoder
// built here from those lists alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "mp3walk.h"
#include "quant_fixture.h"

namespace {

using testutil::QuantEncoder;

// ---- reference code lists ------------------------------------------------

struct RefCode {
    int hlen = 0;
    std::string bits;
};

// Tables that differ just in linbits share one code list, so a table's codes are looked up in
// pairs[codes].entry: tables 16 and 17 both use the list of 16. linbits is the width of the extra
// field that follows a value coded as 15.
struct RefPairTable {
    int size = 0;      // dimension
    int linbits = 0;
    int codes = -1;    // table whose code list applies, -1 when none
    RefCode entry[16][16];
};

struct RefHuffman {
    RefPairTable pairs[32];
    RefCode quads[2][16];  // tables 32 and 33, by 8v + 4w + 2x + y
};

// The code lists as the tests below use them: per table its dimension and
// linbits, the entries under the table that lists them.
RefHuffman read_reference()
{
    const mp3walk::ReferenceTables &t = mp3walk::standard_tables();
    RefHuffman r;
    for (int n = 0; n < 32; n++) {
        RefPairTable &p = r.pairs[n];
        p.size = t.pair[n].xlen;
        p.linbits = t.pair[n].linbits;
        p.codes = t.pair[n].exists ? t.pair[n].codes : -1;
        for (int x = 0; x < 16; x++)
            for (int y = 0; y < 16; y++) {
                // The source has a stride of 16 whatever the table's dimension, unlike ht, whose
                // stride is the dimension. An empty string marks a pair outside the table and
                // leaves its entry at length 0.
                const std::string &code = t.pair_code[n][16 * x + y];
                if (!code.empty()) p.entry[x][y] = {(int)code.size(), code};
            }
    }
    for (int q = 0; q < 2; q++)
        for (int i = 0; i < 16; i++) r.quads[q][i] = {(int)t.quad_code[q][i].size(), t.quad_code[q][i]};
    return r;
}

const RefHuffman &ref()
{
    static const RefHuffman r = read_reference();
    return r;
}

// The tables with a code list of their own.
constexpr int code_lists[] = {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 24};

int nonzero(int a, int b) { return (a != 0) + (b != 0); }

// ---- bit strings and a decoder tree built from the reference lists --------

struct Bits {
    std::vector<uint8_t> b;
    bool ok = true;
    void put(uint32_t value, int n)
    {
        // A value too wide clears ok, but its low n bits are still stored, so lengths stay right:
        // put(5, 2) stores 0, 1 and clears ok. The test on n avoids a shift by 32, which is
        // undefined.
        if (n < 32 && (value >> n) != 0) ok = false;  // wider than its field
        for (int i = n - 1; i >= 0; i--) b.push_back((value >> i) & 1);
    }
    void put(const std::string &s)
    {
        for (char c : s) b.push_back(c == '1');
    }
    size_t size() const { return b.size(); }
};

// A cursor over Bits, which must outlive it. ok turns false when a read runs past the end and
// stays false, so a caller may do several reads and check once.
struct Reader {
    const Bits &bits;
    size_t pos = 0;
    bool ok = true;
    explicit Reader(const Bits &b, size_t start = 0) : bits(b), pos(start) {}
    int get(int n)
    {
        // Most significant bit first, matching Bits::put. get(0) returns 0 and consumes nothing,
        // which suits patterns without signs.
        int v = 0;
        for (int i = 0; i < n; i++) {
            if (pos >= bits.size()) {
                ok = false;
                return 0;
            }
            v = v * 2 + bits.b[pos++];
        }
        return v;
    }
};

// A binary prefix tree: a code's characters choose the path from the root, and its symbol sits in
// the leaf. Children are indices into nodes_, not pointers, because push_back may move the nodes.
// Since add refuses codes that are prefixes of each other, decoding needs no lookahead.
class Tree {
public:
    void add(const std::string &code, int symbol)
    {
        int n = 0;
        for (char c : code) {
            // Passing through a node that already has a symbol means an earlier, shorter code is a
            // prefix of this one. The ASSERT leaves add at once and marks the test as failed.
            ASSERT_EQ(nodes_[n].symbol, -1) << "code " << code << " has a prefix that is a code";
            int bit = c == '1';
            if (nodes_[n].next[bit] < 0) {
                nodes_[n].next[bit] = (int)nodes_.size();
                nodes_.push_back({});
            }
            n = nodes_[n].next[bit];
        }
        ASSERT_EQ(nodes_[n].symbol, -1) << "code " << code << " twice";
        // Children here mean that this code is the start of one added earlier. Together with the
        // check in the loop, this finds a prefix clash in whichever order the codes come.
        ASSERT_EQ(nodes_[n].next[0], -1) << "code " << code << " is a prefix";
        ASSERT_EQ(nodes_[n].next[1], -1) << "code " << code << " is a prefix";
        nodes_[n].symbol = symbol;
    }
    int decode(Reader &r) const
    {
        // Reads one bit per step until a node with a symbol. Running out of bits and taking a
        // branch without a code both give -1 with the reader's ok cleared.
        int n = 0;
        while (nodes_[n].symbol < 0) {
            int bit = r.get(1);
            if (!r.ok) return -1;
            n = nodes_[n].next[bit];
            if (n < 0) {
                r.ok = false;
                return -1;
            }
        }
        return nodes_[n].symbol;
    }

private:
    struct Node {
        int next[2] = {-1, -1};
        int symbol = -1;
    };
    // Begins with one node, the root.
    std::vector<Node> nodes_{1};
};

// Decoder tree of a pair code list (symbol x * 16 + y) or of quadruple table
// 32 + q (symbol 8v + 4w + 2x + y).
const Tree &pair_tree(int list)
{
    // Inserting into a std::map leaves references to its elements valid, so a tree returned
    // earlier survives the building of others.
    static std::map<int, Tree> trees;
    auto it = trees.find(list);
    if (it != trees.end()) return it->second;
    Tree &t = trees[list];
    const RefPairTable &p = ref().pairs[list];
    // Symbols use a factor of 16 even for small tables, so callers can split them with / 16 and %
    // 16 for every list.
    for (int x = 0; x < p.size; x++)
        for (int y = 0; y < p.size; y++) t.add(p.entry[x][y].bits, x * 16 + y);
    return t;
}

const Tree &quad_tree(int q)
{
    static Tree trees[2];
    static bool built[2] = {false, false};
    if (!built[q]) {
        built[q] = true;
        for (int i = 0; i < 16; i++) trees[q].add(ref().quads[q][i].bits, i);
    }
    return trees[q];
}

// ---- the tables against the reference --------------------------------------

TEST(HuffmanTables, EveryCodeLengthAndWordMatchesReference)
{
    const RefHuffman &r = ref();
    for (int n = 1; n < 32; n++) {
        SCOPED_TRACE(n);
        // The reference has no codes for these two numbers. Table 4 is empty in ht as well, while
        // 14 holds prices there and is checked at the end.
        if (n == 4 || n == 14) {
            EXPECT_EQ(r.pairs[n].codes, -1);
            continue;
        }
        const RefPairTable &p = r.pairs[n];
        const RefPairTable &list = r.pairs[p.codes];
        // ht keeps the dimension in xlen for tables below 16 and linbits from 16 up. linmax is the
        // largest value the linbits field holds: 13 bits give 8191, so the largest codable value
        // is 15 + 8191 = 8206.
        EXPECT_EQ(ht[n].xlen, n < 16 ? p.size : p.linbits);
        EXPECT_EQ(ht[n].linmax, n < 16 ? 0 : (1 << p.linbits) - 1);
        EXPECT_EQ(ht[n].code_table, ht[p.codes].code_table);
        EXPECT_EQ(ht[n].length_table, ht[p.codes].length_table);
        ASSERT_NE(ht[n].length_table, nullptr);
        for (int x = 0; x < list.size; x++)
            for (int y = 0; y < list.size; y++) {
                const RefCode &c = list.entry[x][y];
                int i = x * list.size + y;
                // length_table counts the sign bits with the code while code_table holds the bare
                // word, so whoever writes a pair has to subtract nonzero(x, y) from the length.
                EXPECT_EQ(ht[n].length_table[i], c.hlen + nonzero(x, y)) << x << "," << y;
                EXPECT_EQ(ht[n].code_table[i], std::stoul(c.bits, nullptr, 2)) << x << "," << y;
            }
    }
    for (int q = 0; q < 2; q++)
        for (int i = 0; i < 16; i++) {
            const RefCode &c = r.quads[q][i];
            int nz = __builtin_popcount(i);
            EXPECT_EQ(ht[32 + q].length_table[i], c.hlen + nz) << 32 + q << " " << i;
            // Quadruple words are stored already shifted left by their number of signs, so a
            // writer adds the sign bits and uses the full length. Pattern 10 (binary 1010) has two
            // ones, so its word is the code times 4.
            EXPECT_EQ(ht[32 + q].code_table[i], std::stoul(c.bits, nullptr, 2) << nz) << 32 + q << " " << i;
        }
    // The empty records and the one-linbit mark.
    for (int n : {0, 4}) {
        EXPECT_EQ(ht[n].length_table, nullptr);
        EXPECT_EQ(ht[n].code_table, nullptr);
    }
    EXPECT_EQ(ht[14].code_table, nullptr);
    EXPECT_EQ(ht[14].xlen, 0);
    // Table 14 has lengths but no words: it prices table 16 with one linbit, so each value of 15
    // costs one bit more than its code and sign.
    for (int x = 0; x < 16; x++)
        for (int y = 0; y < 16; y++)
            EXPECT_EQ(ht[14].length_table[x * 16 + y], r.pairs[16].entry[x][y].hlen + nonzero(x, y) + (x == 15) +
                                                            (y == 15))
                << x << "," << y;
}

TEST(HuffmanTables, KraftSumIsOne)
{
    for (int n : code_lists) {
        int size = ref().pairs[n].size;
        uint64_t sum = 0;
        // Each code of length L adds 2^(32-L), its share of all 32-bit strings; a 1-bit code adds
        // 2^31. Together with the prefix property, a sum of exactly 2^32 means that no bit string
        // is left without a code. Sign bits are taken off first because they are not part of the
        // prefix code.
        for (int x = 0; x < size; x++)
            for (int y = 0; y < size; y++) sum += 1ull << (32 - (ht[n].length_table[x * size + y] - nonzero(x, y)));
        EXPECT_EQ(sum, 1ull << 32) << "table " << n;
    }
    for (int n : {32, 33}) {
        uint64_t sum = 0;
        for (int i = 0; i < 16; i++) sum += 1ull << (32 - (ht[n].length_table[i] - __builtin_popcount(i)));
        EXPECT_EQ(sum, 1ull << 32) << "table " << n;
    }
}

TEST(HuffmanTables, EveryPairAndQuadrupleDecodesWithReferenceTree)
{
    std::mt19937 rng(1);
    for (int n : code_lists) {
        SCOPED_TRACE(n);
        int size = ref().pairs[n].size;
        std::vector<int> order;
        for (int i = 0; i < size * size; i++) order.push_back(i);
        std::shuffle(order.begin(), order.end(), rng);
        Bits bits;
        for (int i : order) {
            int x = i / size, y = i % size;
            bits.put(ht[n].code_table[i], ht[n].length_table[i] - nonzero(x, y));
        }
        ASSERT_TRUE(bits.ok);
        Reader rd(bits);
        for (int i : order) {
            int sym = pair_tree(n).decode(rd);
            ASSERT_TRUE(rd.ok);
            EXPECT_EQ(sym, (i / size) * 16 + i % size);
        }
        EXPECT_EQ(rd.pos, bits.size());
    }
    for (int q = 0; q < 2; q++) {
        Bits bits;
        std::vector<std::pair<int, int>> sent;
        for (int round = 0; round < 4; round++)
            for (int i = 0; i < 16; i++) {
                int nz = __builtin_popcount(i);
                // One random bit per nonzero member, 0 when there are none; a pattern with three
                // ones draws from 0 to 7.
                int signs = (int)(rng() & ((1u << nz) - 1));
                bits.put(ht[32 + q].code_table[i] + (uint32_t)signs, ht[32 + q].length_table[i]);
                sent.push_back({i, signs});
            }
        ASSERT_TRUE(bits.ok);
        Reader rd(bits);
        for (auto [i, signs] : sent) {
            EXPECT_EQ(quad_tree(q).decode(rd), i);
            EXPECT_EQ(rd.get(__builtin_popcount(i)), signs);
        }
        EXPECT_TRUE(rd.ok);
        EXPECT_EQ(rd.pos, bits.size());
    }
}

TEST(HuffmanTables, PackedAndScalefactorCostTables)
{
    // Built before main, whatever encoder runs.
    for (int i = 0; i < 256; i++) {
        int x = i / 16, y = i % 16;
        // Two prices share one 32-bit word, table 16 in the high half, so a single running sum can
        // price both tables. Lengths 3 and 5 would give 3 * 65536 + 5 = 196613.
        uint32_t l16 = ref().pairs[16].entry[x][y].hlen + nonzero(x, y);
        uint32_t l24 = ref().pairs[24].entry[x][y].hlen + nonzero(x, y);
        EXPECT_EQ(largetbl[i], l16 * 65536 + l24) << i;
    }
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(pair_cost_2_3[i], (uint32_t)ht[2].length_table[i] * 65536 + ht[3].length_table[i]);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(pair_cost_5_6[i], (uint32_t)ht[5].length_table[i] * 65536 + ht[6].length_table[i]);
        // A compress index fixes two field widths: short blocks have 6 bands of 3 windows under
        // each, hence 18, and long blocks have 11 bands under the first and 10 under the second.
        EXPECT_EQ(scale_short[i], 18 * (slen1_tab[i] + slen2_tab[i]));
        EXPECT_EQ(scale_long[i], 11 * slen1_tab[i] + 10 * slen2_tab[i]);
    }
}

TEST(HuffmanTables, SmallTablesMatchReference)
{
    const mp3walk::ReferenceTables &t = mp3walk::standard_tables();
    for (int i = 0; i < 22; i++) EXPECT_EQ(pretab[i], t.pretab[i]) << i;
    for (int k = 0; k < 16; k++) {
        EXPECT_EQ(slen1_tab[k], t.slen[k][0]) << k;
        EXPECT_EQ(slen2_tab[k], t.slen[k][1]) << k;
    }
    for (int row = 0; row < 6; row++)
        for (int kind = 0; kind < 3; kind++)
            for (int p = 0; p < 4; p++)
                EXPECT_EQ(nr_of_sfb_block[row][kind][p], t.nr_of_sfb[row][kind][p]) << row << " " << kind;
    for (int k = 0; k < 16; k++) {
        // The first value that no longer fits the field, not the largest that does: a width of 3
        // gives 8.
        EXPECT_EQ(slen1_n[k], 1 << slen1_tab[k]);
        EXPECT_EQ(slen2_n[k], 1 << slen2_tab[k]);
        // Bits needed to write k: 5 gives 32 - 29 = 3. Zero is treated apart because
        // __builtin_clz(0) is undefined.
        EXPECT_EQ(log2tab[k], k == 0 ? 0 : 32 - __builtin_clz((unsigned)k));
    }
    // The largest MPEG-1 scalefactors are those that 4 and 3 bits hold.
    for (int b = 0; b < 12; b++) EXPECT_EQ(max_range_short[b], b < 6 ? 15 : 7);
    for (int b = 0; b < 21; b++) EXPECT_EQ(max_range_long[b], b < 11 ? 15 : 7);
}

// ---- table choice against brute force ---------------------------------------

// Bits of the pairs begin .. end under table t, priced from the reference
// lists (code length, sign bits, linbits); -1 when t cannot code them. 14 is
// table 16 with one linbit for values up to 15.
long ref_price(int t, const int *begin, const int *end)
{
    const RefHuffman &r = ref();
    // 14 has no code list in the reference (codes is -1), so it is mapped to list 16 before
    // anything is indexed.
    int list = t == 14 ? 16 : r.pairs[t].codes;
    int linbits = t == 14 ? 1 : r.pairs[t].linbits;
    int size = r.pairs[list].size;
    long bits = 0;
    for (const int *p = begin; p < end; p += 2) {
        int x = p[0], y = p[1];
        // One linbit could reach 16, and the general check below would let 16 through; 14 stops at
        // 15.
        if (t == 14 && (x > 15 || y > 15)) return -1;
        if (linbits == 0 && (x >= size || y >= size)) return -1;
        if (linbits > 0 && (x > 15 + (1 << linbits) - 1 || y > 15 + (1 << linbits) - 1)) return -1;
        // Large values share the entry for 15, and their remainder goes into linbits. A value of
        // exactly 15 pays for linbits too, with a remainder of 0, which is why the charge below
        // tests >= 15.
        int cx = std::min(x, 15), cy = std::min(y, 15);
        if (linbits == 0) cx = x, cy = y;
        bits += r.pairs[list].entry[cx][cy].hlen + nonzero(x, y);
        if (linbits > 0) bits += (x >= 15) * linbits + (y >= 15) * linbits;
    }
    return bits;
}

// The candidate tables for a region's largest value, in order of preference
// on equal bits.
std::vector<int> candidates(int max)
{
    // `max` is the region's exact largest value, at least 1. Tables of larger families could code
    // a small maximum too but are not offered, so the expected result is the cheapest within one
    // family.
    if (max == 1) return {1};
    if (max == 2) return {2, 3};
    if (max == 3) return {5, 6};
    if (max <= 5) return {7, 8, 9};
    if (max <= 7) return {10, 11, 12};
    if (max <= 15) return {13, 14, 15};
    int need = max - 15;
    // Each escape family keeps one code list while linbits grow with the table number, so the
    // first table that holds the remainder is the cheapest of its family. For max 100 the
    // remainder is 85: table 27 with 7 linbits holds it, and in the family from 16 it is 21 with
    // 8.
    int esc24 = 24;
    while ((1 << ref().pairs[esc24].linbits) - 1 < need) esc24++;
    // Table t - 8 has no more linbits than table t, so starting here skips no table that fits.
    int esc16 = esc24 - 8;
    while ((1 << ref().pairs[esc16].linbits) - 1 < need) esc16++;
    return {esc16, esc24};
}

TEST(BitCount, ChooseTableAgainstBruteForce)
{
    QuantEncoder enc;
    std::mt19937 rng(7);
    std::map<std::string, int> ties;
    const int maxima[] = {1, 2, 3, 4, 5, 6, 7, 8, 12, 15, 16, 17, 18, 30, 31, 46, 47, 100, 1000, 8206};
    for (int round = 0; round < 40000; round++) {
        int max = maxima[round % (sizeof maxima / sizeof maxima[0])];
        int pairs = 1 + (int)(rng() % (round % 5 == 0 ? 3 : 40));
        std::vector<int> v(2 * pairs);
        // Mostly small values, so that tables compete closely.
        std::uniform_int_distribution<int> small(0, std::min(max, 3));
        std::uniform_int_distribution<int> any(0, max);
        for (int &x : v) x = (rng() % 4 == 0) ? any(rng) : small(rng);
        // The draws may all fall below max, and the candidate list depends on the true largest
        // value, so max is placed at a random line.
        v[rng() % v.size()] = max;

        std::vector<int> cand = candidates(max);
        int expect_table = -1;
        long expect_bits = 0;
        std::vector<long> prices;
        for (int t : cand) {
            long p = ref_price(t, v.data(), v.data() + v.size());
            ASSERT_GE(p, 0) << "table " << t << " max " << max;
            prices.push_back(p);
            if (expect_table < 0 || p < expect_bits) {
                expect_table = t;
                expect_bits = p;
            }
        }
        long least = *std::min_element(prices.begin(), prices.end());
        // Counts each pair of candidates that share the lowest price, under keys such as "2/3", so
        // that the check after the loop can show the preference was put to use.
        for (size_t a = 0; a < prices.size(); a++)
            for (size_t b = a + 1; b < prices.size(); b++)
                if (prices[a] == least && prices[b] == least)
                    ties[std::to_string(cand[a]) + "/" + std::to_string(cand[b])]++;

        int bits = 123;  // the region's bits are added to what is there
        int t = choose_table(v.data(), v.data() + v.size(), &bits);
        ASSERT_EQ(t, expect_table) << "max " << max << " pairs " << pairs;
        ASSERT_EQ(bits, 123 + expect_bits) << "max " << max;
    }
    // The tie rules were exercised.
    // The tie rules were exercised in every family: the earlier candidate
    // wins a tie.
    for (const char *k : {"2/3", "5/6", "7/8", "8/9", "10/11", "11/12", "13/14", "14/15", "16/24", "23/31"})
        EXPECT_GT(ties[k], 0) << k;

    int zeros[8] = {};
    int bits = 5;
    EXPECT_EQ(choose_table(zeros, zeros + 8, &bits), 0);
    EXPECT_EQ(bits, 5);
    int big[4] = {0, 8207, 3, 1};
    // 8207 is one above the limit. The sum is replaced by 100000, not increased by it, so it reads
    // as a price too high to accept.
    EXPECT_EQ(choose_table(big, big + 4, &bits), -1);
    EXPECT_EQ(bits, 100000);
}

TEST(BitCount, CountBitsRefusesValuesAboveTheLargest)
{
    QuantEncoder enc;
    for (int quantization : {0, 1}) {
        enc.gfc->quantization = quantization;
        double xrpow[576] = {};
        xrpow[17] = 8207.0;  // quantizes to 8207 at gain 210 (step 1)
        int ix[576];
        for (int &v : ix) v = 7;
        granule_info gi{};
        gi.global_gain = 210;
        gi.table_select[0] = 9;
        granule_info before = gi;
        // A refusal must leave both the quantized lines and the record as they were; the fill of 7
        // and the preset table_select[0] make a stray write visible.
        EXPECT_EQ(count_bits(&enc.gf, ix, xrpow, &gi), 100000);
        EXPECT_EQ(std::memcmp(&gi, &before, sizeof gi), 0);
        for (int v : ix) ASSERT_EQ(v, 7);
        // Far beyond the quantizer's tables, also behind lines that do fit.
        for (double loud : {3.0e4, 1.0e12, 1.0e300}) {
            double far[576] = {};
            for (int i = 0; i < 576; i++) far[i] = 100.0 * (i % 7);
            far[575] = loud;
            EXPECT_EQ(count_bits(&enc.gf, ix, far, &gi), 100000) << loud;
            EXPECT_EQ(std::memcmp(&gi, &before, sizeof gi), 0);
            for (int v : ix) ASSERT_EQ(v, 7);
        }

        xrpow[17] = 8206.0;
        int bits = count_bits(&enc.gf, ix, xrpow, &gi);
        EXPECT_LT(bits, 100000);
        EXPECT_EQ(ix[17], 8206);
        EXPECT_EQ(gi.big_values, 18);
        // Lines 12..17 form region 2 at 44.1 kHz; 8206 needs 13 linbits.
        EXPECT_TRUE(gi.table_select[2] == 23 || gi.table_select[2] == 31) << gi.table_select[2];
    }
}

// ---- a reference packer and decoder ------------------------------------------

// Big-values region start .. end with one table: code, then linbits and sign
// of x, then linbits and sign of y; 14 is written as 16.
void put_region(Bits &out, int table, const int *ix, const int *sign, int start, int end)
{
    if (table == 0) return;
    // ht[14] has prices but no code words. Table 16 has the same list and one linbit, so the
    // length agrees with what 14 charged.
    if (table == 14) table = 16;
    const huffcodetab &h = ht[table];
    const int dim = table >= 16 ? 16 : h.xlen;
    const int linbits = table >= 16 ? h.xlen : 0;
    for (int i = start; i < end; i += 2) {
        int x = ix[i], y = ix[i + 1];
        int cx = x, cy = y;
        if (linbits) {
            cx = std::min(x, 15);
            cy = std::min(y, 15);
        }
        int k = cx * dim + cy;
        // Capping at 15 does not turn a value into zero, so the sign count is the same for x, y
        // and cx, cy. With table 17, x = 17 is written as the code for 15, then 2 in two linbits,
        // then the sign.
        out.put(h.code_table[k], h.length_table[k] - nonzero(x, y));
        if (linbits && x >= 15) out.put((uint32_t)(x - 15), linbits);
        if (x) out.put((uint32_t)sign[i], 1);
        if (linbits && y >= 15) out.put((uint32_t)(y - 15), linbits);
        if (y) out.put((uint32_t)sign[i + 1], 1);
    }
}

// Region ends of the big-values part as the stream defines them.
void region_ends(const encoder_state *gfc, const granule_info &gi, int *r1, int *r2)
{
    const sfband_bounds &sfb = gfc->scalefac_band;
    // Ends are clipped to big_values, so a region may be empty. For short blocks the first region
    // is three short bands of three windows and the second takes the rest. For the others
    // region0_count and region1_count hold the number of bands less one, so counts 3 and 5 end at
    // l[4] and l[10].
    if (gi.block_type == BLOCK_SHORT) {
        *r1 = std::min(3 * sfb.s[3], gi.big_values);
        *r2 = gi.big_values;
    } else {
        *r1 = std::min(sfb.l[gi.region0_count + 1], gi.big_values);
        *r2 = std::min(sfb.l[gi.region0_count + gi.region1_count + 2], gi.big_values);
    }
}

void put_huffman(Bits &out, const encoder_state *gfc, const granule_info &gi, const int *ix, const int *sign)
{
    int r1, r2;
    region_ends(gfc, gi, &r1, &r2);
    put_region(out, gi.table_select[0], ix, sign, 0, r1);
    put_region(out, gi.table_select[1], ix, sign, r1, r2);
    if (gi.block_type != BLOCK_SHORT) put_region(out, gi.table_select[2], ix, sign, r2, gi.big_values);
    const huffcodetab &q = ht[gi.count1table_select ? 33 : 32];
    for (int i = gi.big_values; i < gi.count1_end; i += 4) {
        int k = 0, signs = 0;
        for (int j = 0; j < 4; j++) {
            k = 2 * k + (ix[i + j] != 0);
            if (ix[i + j]) signs = 2 * signs + sign[i + j];
        }
        out.put(q.code_table[k] + (uint32_t)signs, q.length_table[k]);
    }
}

// Decodes the Huffman part with the reference trees and linbits; signed
// values into out. False when the bits do not decode.
bool decode_huffman(Reader &in, const encoder_state *gfc, const granule_info &gi, int out[576])
{
    // Lines in all-zero regions and above count1_end are not in the stream, so they need this zero
    // to start with.
    std::fill(out, out + 576, 0);
    int r1, r2;
    region_ends(gfc, gi, &r1, &r2);
    int ends[3] = {r1, r2, gi.big_values};
    int start = 0;
    for (int region = 0; region < 3; region++) {
        int table = gi.table_select[region];
        if (region == 2 && gi.block_type == BLOCK_SHORT) break;
        if (table == 14) table = 16;
        for (int i = start; i < ends[region]; i += 2) {
            // No bits were written for this region, so none may be read.
            if (table == 0) continue;  // all zero
            const RefPairTable &p = ref().pairs[table];
            // The tree belongs to the code list, while linbits come from the table itself; tables
            // 16 to 23 share one tree.
            int sym = pair_tree(p.codes).decode(in);
            if (sym < 0) return false;
            int v[2] = {sym / 16, sym % 16};
            for (int &x : v) {
                if (p.linbits && x == 15) x += in.get(p.linbits);
                if (x && in.get(1)) x = -x;
            }
            out[i] = v[0];
            out[i + 1] = v[1];
        }
        start = std::max(start, ends[region]);
    }
    for (int i = gi.big_values; i < gi.count1_end; i += 4) {
        int k = quad_tree(gi.count1table_select).decode(in);
        if (k < 0) return false;
        for (int j = 0; j < 4; j++) {
            int x = (k >> (3 - j)) & 1;
            if (x && in.get(1)) x = -x;
            out[i + j] = x;
        }
    }
    // Signs and linbits read past the end do not stop the loops, so the reader's flag decides
    // here.
    return in.ok;
}

// Scalefactors of one granule as the stream holds them.
void put_scalefactors(Bits &out, const encoder_state *gfc, const granule_info &gi, const scalefac_set &sf,
                      const int32_t scfsi[4], int gr)
{
    // Two granules per frame mark MPEG-1, where one compress index gives the widths for the lower
    // and the upper bands. With one granule, the four partitions have widths of their own in
    // partition_slen.
    if (gfc->granules_per_frame == 2) {
        int slen1 = slen1_tab[gi.scalefac_compress], slen2 = slen2_tab[gi.scalefac_compress];
        if (gi.block_type == BLOCK_SHORT) {
            for (int b = 0; b < 12; b++)
                for (int w = 0; w < 3; w++) out.put((uint32_t)sf.s[b][w], b < 6 ? slen1 : slen2);
            return;
        }
        for (int g = 0; g < 4; g++) {
            // A group marked in scfsi is taken over from the first granule and has no bits in the
            // second. After best_scalefac_store such bands hold -1, which must not reach put.
            if (gr == 1 && scfsi[g]) continue;
            for (int b = scfsi_band[g]; b < scfsi_band[g + 1]; b++) out.put((uint32_t)sf.l[b], b < 11 ? slen1 : slen2);
        }
        return;
    }
    int b = 0;
    for (int p = 0; p < 4; p++) {
        if (gi.block_type == BLOCK_SHORT) {
            // Partition counts are in scalefactors, so a short block's 9 means 3 bands of 3
            // windows. b is not reset between partitions, since they cover consecutive bands.
            for (int n = 0; n < gi.sfb_partition_table[p] / 3; n++, b++)
                for (int w = 0; w < 3; w++) out.put((uint32_t)sf.s[b][w], gi.partition_slen[p]);
        } else {
            for (int n = 0; n < gi.sfb_partition_table[p]; n++, b++) out.put((uint32_t)sf.l[b], gi.partition_slen[p]);
        }
    }
}

// ---- granules to count ---------------------------------------------------------

// A spectrum with largest value `max`: big values decaying over the first
// `big_end` lines, zeros and ones (a share `density` of ones) up to
// `ones_end`, zeros above.
void make_granule(std::mt19937 &rng, int max, int big_end, int ones_end, int ix[576], double density = 0.4)
{
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int i = 0; i < 576; i++) {
        // The exponent rises from 1 towards 7 across the big values, so a draw of 0.5 with max 100
        // gives 50 at the first line and 0 near big_end.
        if (max == 0 || i >= ones_end)
            ix[i] = 0;
        else if (i < big_end)
            ix[i] = (int)(max * std::pow(u(rng), 1.0 + 6.0 * i / big_end));
        else
            ix[i] = u(rng) < density ? 1 : 0;
    }
    if (max > 0) ix[big_end > 0 ? (int)(rng() % big_end) : 0] = max;
}

// Random codable scalefactors of one granule for the frame's layout.
void random_scalefactors(std::mt19937 &rng, const encoder_state *gfc, granule_info *gi, scalefac_set *sf)
{
    *sf = {};
    auto r = [&](int hi) { return (int)(rng() % (unsigned)(hi + 1)); };
    if (gfc->granules_per_frame == 2) {
        for (int b = 0; b < 21; b++) sf->l[b] = r(b < 11 ? 15 : 7) >> (rng() % 3);
        for (int b = 0; b < 12; b++)
            for (int w = 0; w < 3; w++) sf->s[b][w] = r(b < 6 ? 15 : 7) >> (rng() % 3);
        // More than a check: the call sets scalefac_compress and part2_length, and may set preflag
        // and lower sf, and the packing later relies on all of them.
        EXPECT_EQ(scale_bitcount(sf, gi), 0);
    } else {
        // Pre-emphasis selects partition table 2, whose limits differ, so it must be chosen before
        // the values are drawn.
        gi->preflag = gi->block_type != BLOCK_SHORT && rng() % 2;
        const int table = gi->preflag ? 2 : 0;
        const int row = gi->block_type == BLOCK_SHORT ? 1 : 0;
        int b = 0;
        for (int p = 0; p < 4; p++) {
            int n = nr_of_sfb_block[table][row][p];
            for (int k = 0; k < (row ? n / 3 : n); k++, b++) {
                if (row == 0) sf->l[b] = r(max_range_sfac_tab[table][p]) >> (rng() % 3);
                for (int w = 0; row == 1 && w < 3; w++) sf->s[b][w] = r(max_range_sfac_tab[table][p]) >> (rng() % 3);
            }
        }
        EXPECT_EQ(scale_bitcount_lsf(sf, gi), 0);
    }
}

// Packs scalefactors and Huffman data, checks the length against `expect`
// and decodes the values back.
void check_packed(const encoder_state *gfc, const granule_info &gi, const scalefac_set &sf, const int *ix,
                  const int *sign, int expect)
{
    Bits bits;
    int32_t no_scfsi[4] = {0, 0, 0, 0};
    put_scalefactors(bits, gfc, gi, sf, no_scfsi, 0);
    EXPECT_EQ((int)bits.size(), gi.part2_length);
    size_t huff_start = bits.size();
    put_huffman(bits, gfc, gi, ix, sign);
    EXPECT_TRUE(bits.ok) << "a value wider than its field";
    EXPECT_EQ((int)bits.size(), expect);

    Reader in(bits, huff_start);
    int decoded[576];
    ASSERT_TRUE(decode_huffman(in, gfc, gi, decoded));
    EXPECT_EQ(in.pos, bits.size());
    for (int i = 0; i < 576; i++) ASSERT_EQ(decoded[i], sign[i] ? -ix[i] : ix[i]) << "line " << i;
}

// The quadruple table of the count1 region, priced from the reference: B
// only when strictly cheaper. Returns 1 when both cost the same.
int check_count1_choice(const granule_info &gi, const int *ix)
{
    int price[2] = {0, 0};
    for (int i = gi.big_values; i < gi.count1_end; i += 4) {
        // Lines in the count1 region are 0 or 1, so this forms the 4-bit table index; 1, 0, 1, 1
        // gives 11.
        int k = 8 * ix[i] + 4 * ix[i + 1] + 2 * ix[i + 2] + ix[i + 3];
        for (int q = 0; q < 2; q++) price[q] += ref().quads[q][k].hlen + __builtin_popcount(k);
    }
    EXPECT_EQ(gi.count1table_select, price[1] < price[0] ? 1 : 0);
    EXPECT_EQ(gi.count1_bits, std::min(price[0], price[1]));
    // An empty region costs 0 in both tables and is not reported as a tie.
    return gi.count1_end > gi.big_values && price[0] == price[1];
}

TEST(BitCount, CountedBitsEqualPackedBits)
{
    struct Layout {
        int max, big_end, ones_end;
    };
    const Layout layouts[] = {
        {0, 0, 0},       {1, 0, 101},    {1, 0, 576},     {1, 0, 302},    {2, 40, 300},  {2, 576, 576},
        {3, 100, 200},   {7, 150, 400},  {15, 100, 300},  {15, 576, 576}, {16, 60, 250}, {17, 200, 480},
        {100, 120, 300}, {1000, 80, 90}, {8206, 30, 460}, {8206, 576, 576},
    };
    const int block_types[] = {BLOCK_NORMAL, BLOCK_START, BLOCK_SHORT, BLOCK_STOP};
    std::mt19937 rng(2024);
    int improved = 0, fourteen = 0, count1_ties = 0;
    for (int row = 0; row < 9; row++) {
        QuantEncoder enc(row);
        for (int bt : block_types) {
            for (const Layout &lay : layouts) {
                for (int seed = 0; seed < 3; seed++) {
                    SCOPED_TRACE(::testing::Message() << "row " << row << " block " << bt << " max " << lay.max
                                                      << " ones to " << lay.ones_end << " seed " << seed);
                    int ix[576], sign[576];
                    make_granule(rng, lay.max, lay.big_end, lay.ones_end, ix);
                    for (int &s : sign) s = (int)(rng() & 1);
                    if (lay.max == 1 && lay.ones_end == 101) ix[100] = 1;  // ends at line 100

                    granule_info gi{};
                    gi.block_type = bt;
                    gi.window_switching_flag = bt != BLOCK_NORMAL;
                    int bits = count_bits_long(enc.gfc, ix, &gi);

                    // The regions the count found.
                    ASSERT_EQ(gi.big_values % 2, 0);
                    // Quadruples are laid down from the upper end, so a pair of lines left over at
                    // the bottom belongs to the big values.
                    ASSERT_EQ((gi.count1_end - gi.big_values) % 4, 0);
                    for (int i = gi.count1_end; i < 576; i++) ASSERT_EQ(ix[i], 0);
                    if (gi.count1_end > 0) {
                        // The end is trimmed in steps of two lines, so one of the last two must be
                        // nonzero.
                        ASSERT_NE(ix[gi.count1_end - 1] | ix[gi.count1_end - 2], 0);
                    }
                    for (int i = gi.big_values; i < gi.count1_end; i++) ASSERT_LE(ix[i], 1);
                    if (gi.big_values >= 4) {
                        // If the last four big values were all at most 1, they would have formed
                        // one more quadruple.
                        ASSERT_GT(*std::max_element(ix + gi.big_values - 4, ix + gi.big_values), 1);
                    }
                    count1_ties += check_count1_choice(gi, ix);
                    if (lay.max == 0) {
                        EXPECT_EQ(bits, 0);
                        EXPECT_EQ(gi.count1_end, 0);
                        EXPECT_EQ(gi.count1table_select, 0);
                    }
                    if (lay.max == 1 && lay.ones_end == 101) {
                        EXPECT_EQ(gi.count1_end, 102);
                        EXPECT_EQ(gi.big_values, 2);
                    }
                    for (int t : gi.table_select) fourteen += t == 14;

                    scalefac_set sf;
                    random_scalefactors(rng, enc.gfc, &gi, &sf);
                    check_packed(enc.gfc, gi, sf, ix, sign, bits + gi.part2_length);

                    // The region-split search claims fewer bits only when it
                    // finds them, and its record packs to what it claims.
                    gi.part2_3_length = bits + gi.part2_length;
                    int before = gi.part2_3_length;
                    best_huffman_divide(enc.gfc, 0, 0, &gi, ix);
                    EXPECT_LE(gi.part2_3_length, before);
                    count1_ties += check_count1_choice(gi, ix);
                    improved += gi.part2_3_length < before;
                    check_packed(enc.gfc, gi, sf, ix, sign, gi.part2_3_length);
                }
            }
        }
    }
    // Without these the test could pass although no granule reached a saving, table 14 or an equal
    // count1 price.
    EXPECT_GT(improved, 100);
    EXPECT_GT(fourteen, 0);
    EXPECT_GT(count1_ties, 0);
}

TEST(BitCount, BestHuffmanDivideMovesTheLastPairIntoCount1)
{
    std::mt19937 rng(77);
    int moved = 0;
    for (int row : {3, 0}) {
        QuantEncoder enc(row);
        for (int round = 0; round < 3000; round++) {
            int bt = round % 4;
            int ix[576] = {}, sign[576] = {};
            int big_end = 2 + (int)(rng() % 60), ones_end = big_end + (int)(rng() % 200);
            make_granule(rng, 2 + (int)(rng() % 4), big_end, ones_end, ix, 0.1 + 0.1 * (rng() % 9));
            if (round % 7 == 0) {
                // Up to the last line, with the last big-values pair at most 1:
                // there is no room to move it.
                for (int i = 0; i < 576; i++) ix[i] = i < 100 ? 3 : (int)(rng() & 1);
                ix[575] = 1;
                ix[100] = 2;
            }
            granule_info gi{};
            gi.block_type = bt;
            int bits = count_bits_long(enc.gfc, ix, &gi);
            scalefac_set sf;
            random_scalefactors(rng, enc.gfc, &gi, &sf);
            gi.part2_3_length = bits + gi.part2_length;
            granule_info before = gi;
            best_huffman_divide(enc.gfc, 0, 0, &gi, ix);
            if (round % 7 == 0) {
                EXPECT_EQ(before.count1_end, 576);
                EXPECT_EQ(before.big_values, 104);
                EXPECT_EQ(gi.count1_end, 576);
                EXPECT_EQ(gi.big_values, 104);
            }
            // A move shifts the quadruple grid by one pair: big_values falls by 2 and count1_end
            // grows by 2, so the count1 length stays a multiple of four. All quadruples are
            // regrouped, so the table choice is checked again.
            if (gi.big_values == before.big_values - 2) {
                moved++;
                EXPECT_EQ(gi.count1_end, before.count1_end + 2);
                check_count1_choice(gi, ix);
            } else {
                EXPECT_EQ(gi.big_values, before.big_values);
                EXPECT_EQ(gi.count1_end, before.count1_end);
            }
            check_packed(enc.gfc, gi, sf, ix, sign, gi.part2_3_length);
        }
    }
    EXPECT_GT(moved, 100);
}

// The region-split search and the count1 move as a plain search over line
// ranges: every region priced by choose_table on its own lines.
void plain_huffman_divide(const encoder_state *gfc, granule_info *gi, const int ix[576])
{
    if (gi->block_type == BLOCK_SHORT && gfc->granules_per_frame == 1) return;
    const int *l = gfc->scalefac_band.l;
    const granule_info g = *gi;
    // best[k] is the lowest price of the scalefactors and the first two regions when region0_count
    // + region1_count is k, that is, when region 2 starts at band k + 2. The other arrays keep the
    // split and the tables that gave it.
    int best[23], best_r0[23] = {}, best_t0[23] = {}, best_t1[23] = {};
    for (int &b : best) b = 100000;
    // Adds region 2 and count1 to each stored start and writes the record when the total is lower.
    // It reads `best`, so the loops that fill it must run first; it serves both the old and the
    // moved count1 boundary.
    const auto complete = [&](const granule_info &cand) {
        for (int i = 2; i < 23 && l[i] < cand.big_values; i++) {
            int bits = best[i - 2] + cand.count1_bits;
            // The first start whose two regions and count1 already reach the present length ends
            // the search, before region 2 is priced; later starts are not tried.
            if (bits >= gi->part2_3_length) break;
            const int t2 = choose_table(ix + l[i], ix + cand.big_values, &bits);
            if (bits < gi->part2_3_length) {
                *gi = cand;
                gi->part2_3_length = bits;
                gi->region0_count = best_r0[i - 2];
                // The arrays are indexed by the sum of both counts, so region 1 gets what region 0
                // leaves: i = 10 with region0_count 3 gives 10 - 2 - 3 = 5.
                gi->region1_count = i - 2 - best_r0[i - 2];
                gi->table_select[0] = best_t0[i - 2];
                gi->table_select[1] = best_t1[i - 2];
                gi->table_select[2] = t2;
            }
        }
    };
    if (g.block_type == BLOCK_NORMAL) {
        // 16 and 8 are the numbers of values that the 4-bit and 3-bit count fields can hold. The
        // band limits make both regions end below big_values, so region 2 is not empty.
        for (int r0 = 0; r0 < 16 && l[r0 + 1] < g.big_values; r0++) {
            // Starting from part2_length makes the prices comparable with part2_3_length, since
            // choose_table adds to what it is given.
            int b0 = g.part2_length;
            const int t0 = choose_table(ix, ix + l[r0 + 1], &b0);
            for (int r1 = 0; r1 < 8 && l[r0 + r1 + 2] < g.big_values; r1++) {
                int b = b0;
                const int t1 = choose_table(ix + l[r0 + 1], ix + l[r0 + r1 + 2], &b);
                // Among equal prices the smaller region0_count wins, as it is tried first;
                // best_huffman_divide has to break ties the same way for the records to match.
                if (b < best[r0 + r1]) {
                    best[r0 + r1] = b;
                    best_r0[r0 + r1] = r0;
                    best_t0[r0 + r1] = t0;
                    best_t1[r0 + r1] = t1;
                }
            }
        }
        complete(g);
    }
    // The last pair can join count1 if both its values are at most 1 and two lines are free at the
    // top.
    if (g.big_values == 0 || std::max(ix[g.big_values - 2], ix[g.big_values - 1]) > 1 || gi->count1_end + 2 > 576)
        return;
    granule_info g3 = *gi;
    g3.count1_end += 2;
    g3.big_values = g.big_values - 2;
    // Moving by two lines changes every quadruple, so the whole region is priced anew instead of
    // adding one quadruple to the old price.
    int price[2] = {0, 0};
    for (int i = g3.big_values; i < g3.count1_end; i += 4) {
        const int k = 8 * ix[i] + 4 * ix[i + 1] + 2 * ix[i + 2] + ix[i + 3];
        for (int q = 0; q < 2; q++) price[q] += ht[32 + q].length_table[k];
    }
    g3.count1table_select = price[1] < price[0] ? 1 : 0;
    g3.count1_bits = std::min(price[0], price[1]);
    g3.part2_3_length = g3.count1_bits + g3.part2_length;
    if (g.block_type == BLOCK_NORMAL) {
        // `best` still holds: its prices do not depend on where the big values end, and complete()
        // leaves out starts at or beyond the new end.
        complete(g3);
        return;
    }
    // Other block types have a fixed first boundary at band 8, so there is no split to search and
    // just the two tables are chosen again, each adding its price to the total.
    const int a1 = std::min(l[8], g3.big_values);
    if (a1 > 0) g3.table_select[0] = choose_table(ix, ix + a1, &g3.part2_3_length);
    if (g3.big_values > a1) g3.table_select[1] = choose_table(ix + a1, ix + g3.big_values, &g3.part2_3_length);
    if (g3.part2_3_length < gi->part2_3_length) *gi = g3;
}

TEST(BitCount, BestHuffmanDivideFindsThePlainSearchResult)
{
    // The search adds up per-band costs instead of pricing every region on
    // its lines; the record it leaves (split, tables, count1 boundary, bits)
    // is the plain search's, for every block type, at MPEG-1 and MPEG-2
    // band layouts, and for largest values from 1 to the escape range.
    std::mt19937 rng(2024);
    int changed = 0, escapes = 0, moved = 0;
    for (int row : {3, 0, 8}) {
        QuantEncoder enc(row);
        for (int round = 0; round < 4000; round++) {
            const int maxes[] = {1, 2, 3, 4, 5, 7, 9, 15, 16, 31, 200, 8206};
            const int max = maxes[rng() % 12];
            const int big_end = 2 + (int)(rng() % 500);
            const int ones_end = std::min(576, big_end + (int)(rng() % 160));
            int ix[576];
            make_granule(rng, max, big_end, ones_end, ix, 0.1 + 0.1 * (rng() % 9));
            if (round % 5 == 0) ix[big_end - 1 - (int)(rng() % std::min(big_end, 8))] = 1 + (int)(rng() % 2);
            granule_info gi{};
            gi.block_type = round % 4;
            gi.window_switching_flag = gi.block_type != BLOCK_NORMAL;
            const int bits = count_bits_long(enc.gfc, ix, &gi);
            scalefac_set sf;
            random_scalefactors(rng, enc.gfc, &gi, &sf);
            gi.part2_3_length = bits + gi.part2_length;
            granule_info plain = gi;
            const granule_info before = gi;
            best_huffman_divide(enc.gfc, 0, 0, &gi, ix);
            plain_huffman_divide(enc.gfc, &plain, ix);
            // The whole record is compared, so a field that one of the two searches changes and
            // the other does not is found as well.
            ASSERT_EQ(std::memcmp(&gi, &plain, sizeof gi), 0)
                << "row " << row << " round " << round << ": bits " << gi.part2_3_length << " / "
                << plain.part2_3_length << ", regions " << gi.region0_count << "," << gi.region1_count << " / "
                << plain.region0_count << "," << plain.region1_count;
            changed += std::memcmp(&gi, &before, sizeof gi) != 0;
            moved += gi.big_values < before.big_values;
            escapes += max > 15;
        }
    }
    EXPECT_GT(changed, 2000);
    EXPECT_GT(moved, 100);
    EXPECT_GT(escapes, 1000);
}

// ---- scalefactor coding ----------------------------------------------------------

TEST(Scalefactors, ScaleBitcountPicksCheapestCompress)
{
    QuantEncoder enc;
    std::mt19937 rng(9);
    for (int round = 0; round < 3000; round++) {
        const bool is_short = round % 2;
        granule_info gi{};
        gi.block_type = is_short ? BLOCK_SHORT : BLOCK_NORMAL;
        gi.preflag = 1;  // pre-emphasis is decided separately below
        scalefac_set sf{};
        int lim1 = 1 << (rng() % 6), lim2 = 1 << (rng() % 5);  // up to 31 and 15: sometimes uncodable
        for (int b = 0; b < 21; b++) sf.l[b] = (int)(rng() % (b < 11 ? lim1 : lim2));
        for (int b = 0; b < 12; b++)
            for (int w = 0; w < 3; w++) sf.s[b][w] = (int)(rng() % (b < 6 ? lim1 : lim2));
        scalefac_set orig = sf;
        int status = scale_bitcount(&sf, &gi);
        EXPECT_EQ(std::memcmp(&sf, &orig, sizeof sf), 0);

        // Brute force: every compress whose field widths hold every value,
        // priced value by value; the first cheapest wins.
        int best = -1, best_bits = 0;
        for (int k = 0; k < 16; k++) {
            int bits = 0;
            bool fits = true;
            auto code = [&](int v, int slen) {
                fits = fits && v < (1 << slen);
                bits += slen;
            };
            if (is_short) {
                for (int b = 0; b < 12; b++)
                    for (int w = 0; w < 3; w++) code(sf.s[b][w], b < 6 ? slen1_tab[k] : slen2_tab[k]);
            } else {
                for (int b = 0; b < 21; b++) code(sf.l[b], b < 11 ? slen1_tab[k] : slen2_tab[k]);
            }
            if (fits && (best < 0 || bits < best_bits)) {
                best = k;
                best_bits = bits;
            }
        }
        if (best < 0) {
            // Values above 15 in the lower bands or above 7 in the upper ones have no compress
            // index; the call reports 2 and a price of 100000.
            EXPECT_EQ(status, 2);
            EXPECT_EQ(gi.part2_length, 100000);
        } else {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(gi.scalefac_compress, best);
            EXPECT_EQ(gi.part2_length, best_bits);
        }
    }
}

TEST(Scalefactors, ScaleBitcountPreEmphasisRule)
{
    QuantEncoder enc;
    struct Case {
        const char *name;
        int preflag_in;
        int delta;          // bands 11..20 = pretab + delta
        int low_band;       // band set to pretab - 1 (or -1 for none)
        int block_type;
        int expect_preflag;
    } cases[] = {
        {"exactly pretab", 0, 0, -1, BLOCK_NORMAL, 1},
        {"above pretab", 0, 2, -1, BLOCK_STOP, 1},
        {"one band below", 0, 2, 17, BLOCK_NORMAL, 0},
        {"already set", 1, 3, -1, BLOCK_NORMAL, 1},
        {"short block", 0, 3, -1, BLOCK_SHORT, 0},
    };
    // Pre-emphasis is taken when every band from 11 to 20 reaches pretab; pretab is then
    // subtracted, since a decoder adds it back. One band below pretab rules it out, and so does a
    // short block.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        granule_info gi{};
        gi.block_type = c.block_type;
        gi.preflag = c.preflag_in;
        scalefac_set sf{};
        for (int b = 0; b < 11; b++) sf.l[b] = 3;
        for (int b = 11; b < 21; b++) sf.l[b] = pretab[b] + c.delta;
        if (c.low_band >= 0) sf.l[c.low_band] = pretab[c.low_band] - 1;
        scalefac_set orig = sf;
        EXPECT_EQ(scale_bitcount(&sf, &gi), 0);
        EXPECT_EQ(gi.preflag, c.expect_preflag);
        // With preflag already set the values count as reduced before, so they must not be lowered
        // a second time.
        bool reduced = c.preflag_in == 0 && c.expect_preflag == 1;
        for (int b = 0; b < 21; b++) EXPECT_EQ(sf.l[b], orig.l[b] - (reduced ? pretab[b] : 0)) << b;
    }
}

// The standard's MPEG-2 decoding of scalefac_compress (no intensity stereo):
// slen of the four partitions, the nr_of_sfb table and the pre-emphasis.
void decode_lsf_compress(int sfc, int slen[4], int *table, int *preflag)
{
    *preflag = 0;
    // Undoes 16 * (5 * slen0 + slen1) + 4 * slen2 + slen3: 123 splits into 7 and 11, hence widths
    // 1, 2, 2, 3.
    if (sfc < 400) {
        slen[0] = (sfc >> 4) / 5;
        slen[1] = (sfc >> 4) % 5;
        slen[2] = (sfc % 16) >> 2;
        slen[3] = sfc % 4;
        *table = 0;
    } else if (sfc < 500) {
        // The last partition has no width in this range: 450 leaves 50, which splits into 12 and
        // 2, hence widths 2, 2, 2, 0.
        slen[0] = ((sfc - 400) >> 2) / 5;
        slen[1] = ((sfc - 400) >> 2) % 5;
        slen[2] = (sfc - 400) % 4;
        slen[3] = 0;
        *table = 1;
    } else {
        // From 500 up the index itself implies pre-emphasis: 507 leaves 7, hence widths 2, 1, 0,
        // 0.
        slen[0] = (sfc - 500) / 3;
        slen[1] = (sfc - 500) % 3;
        slen[2] = slen[3] = 0;
        *table = 2;
        *preflag = 1;
    }
}

TEST(Scalefactors, ScaleBitcountLsfDecodesBack)
{
    QuantEncoder enc(0);
    std::mt19937 rng(13);
    int coded = 0, refused = 0;
    for (int round = 0; round < 4000; round++) {
        granule_info gi{};
        gi.block_type = round % 3 == 0 ? BLOCK_SHORT : BLOCK_NORMAL;
        gi.preflag = round % 2;
        const int table = gi.preflag ? 2 : 0;
        const int row = gi.block_type == BLOCK_SHORT ? 1 : 0;
        scalefac_set sf{};
        int hi = 1 << (rng() % 6);
        for (int b = 0; b < 21; b++) sf.l[b] = (int)(rng() % hi) >> (rng() % 4);
        for (int b = 0; b < 12; b++)
            for (int w = 0; w < 3; w++) sf.s[b][w] = (int)(rng() % hi) >> (rng() % 4);
        granule_info before = gi;
        int over = scale_bitcount_lsf(&sf, &gi);

        // Largest value of each partition.
        const int32_t *counts = nr_of_sfb_block[table][row];
        int m[4] = {0, 0, 0, 0}, b = 0, expect_over = 0;
        for (int p = 0; p < 4; p++) {
            for (int n = 0; n < (row ? counts[p] / 3 : counts[p]); n++, b++)
                for (int w = 0; w < (row ? 3 : 1); w++) m[p] = std::max(m[p], row ? sf.s[b][w] : sf.l[b]);
            // The return value is the number of partitions over their limit, not just a flag.
            expect_over += m[p] > max_range_sfac_tab[table][p];
        }
        EXPECT_EQ(over, expect_over);
        if (over) {
            refused++;
            // A refused set leaves the record as it was, so an earlier coding in it stays usable.
            EXPECT_EQ(std::memcmp(&gi, &before, sizeof gi), 0);
            continue;
        }
        coded++;
        int slen[4], dec_table, dec_preflag;
        decode_lsf_compress(gi.scalefac_compress, slen, &dec_table, &dec_preflag);
        EXPECT_EQ(dec_table, table);
        EXPECT_EQ(dec_preflag, gi.preflag);
        EXPECT_EQ(gi.sfb_partition_table, nr_of_sfb_block[dec_table][row]);
        int bits = 0;
        for (int p = 0; p < 4; p++) {
            EXPECT_EQ(slen[p], gi.partition_slen[p]) << p;
            // The fewest bits that hold the partition's largest value.
            EXPECT_LT(m[p], 1 << slen[p]) << p;
            // A largest value of 5 needs 3 bits: 5 < 8 and 5 >= 4. Width 0 has no lower bound to
            // check.
            if (slen[p] > 0) {
                EXPECT_GE(m[p], 1 << (slen[p] - 1)) << p;
            }
            bits += slen[p] * counts[p];
        }
        EXPECT_EQ(gi.part2_length, bits);
    }
    EXPECT_GT(coded, 500);
    EXPECT_GT(refused, 500);
}

// Two MPEG-1 granules of one channel through best_scalefac_store.
struct FrameCase {
    QuantEncoder enc{3};
    int ix[2][2][576] = {};
    scalefac_set sf[2][2] = {};
    int coded_compress[2] = {0, 0};  // as scale_bitcount left them
    int coded_bits[2] = {0, 0};

    FrameCase()
    {
        // best_scalefac_store clears the scalefactor of a band whose lines are all 0, which would
        // disturb the values under test; 1 to 3 on every line prevents it.
        for (int gr = 0; gr < 2; gr++)
            for (int i = 0; i < 576; i++) ix[gr][0][i] = 1 + (i % 3);  // no empty band
    }
    // Codes both granules' scalefactors as the outer loop leaves them.
    void store(int bt0, int bt1)
    {
        int bts[2] = {bt0, bt1};
        enc.gfc->granules_per_frame = 2;
        for (int gr = 0; gr < 2; gr++) {
            granule_info &gi = enc.side.gr[gr][0];
            gi.block_type = bts[gr];
            gi.long_sfb_limit = bts[gr] == BLOCK_SHORT ? 0 : 21;
            gi.short_sfb_start = bts[gr] == BLOCK_SHORT ? 0 : 12;
            gi.preflag = 1;  // keep the values as given
            ASSERT_EQ(scale_bitcount(&sf[gr][0], &gi), 0);
            gi.preflag = 0;
            // Adding a fixed 1000 lets the tests see that a change of part2_length is carried into
            // the total and that the rest is kept.
            gi.part2_3_length = 1000 + gi.part2_length;
            coded_compress[gr] = gi.scalefac_compress;
            coded_bits[gr] = gi.part2_length;
        }
        // Both granules are coded before the first store, and granule 1 comes last because its
        // groups are compared with those of granule 0.
        for (int gr = 0; gr < 2; gr++) best_scalefac_store(&enc.gf, gr, 0, ix, &enc.side, sf);
    }
};

TEST(Scalefactors, ScfsiReusesEqualGroups)
{
    std::mt19937 rng(21);
    for (int round = 0; round < 400; round++) {
        FrameCase f;
        int same = (int)(rng() % 16);  // which groups repeat
        if (round == 0) same = 1;      // group 0 only
        for (int b = 0; b < 21; b++) f.sf[0][0].l[b] = 1 + (int)(rng() % (b < 11 ? 15 : 7));
        // An odd value keeps the scalefactor step as it is.
        f.sf[0][0].l[0] |= 1;
        f.sf[1][0] = f.sf[0][0];
        // Flipping bit 1 of one band is enough to make its group differ. The value stays within 0
        // to 15 or 0 to 7, so it remains codable, and odd values stay odd.
        for (int g = 0; g < 4; g++)
            if (!(same & (1 << g))) f.sf[1][0].l[scfsi_band[g]] ^= 2;
        scalefac_set gr1 = f.sf[1][0];
        f.store(BLOCK_NORMAL, BLOCK_NORMAL);

        const granule_info &gi = f.enc.side.gr[1][0];
        int cnt1 = 0, cnt2 = 0, m1 = 0, m2 = 0;
        for (int g = 0; g < 4; g++) {
            bool reused = same & (1 << g);
            EXPECT_EQ(f.enc.side.scfsi[0][g], reused ? 1 : 0) << g;
            for (int b = scfsi_band[g]; b < scfsi_band[g + 1]; b++) {
                // -1 marks a band that is not sent, which keeps it apart from a real scalefactor
                // of 0.
                EXPECT_EQ(f.sf[1][0].l[b], reused ? -1 : gr1.l[b]) << b;
                if (reused) continue;
                if (b < 11) {
                    cnt1++;
                    m1 = std::max(m1, gr1.l[b]);
                } else {
                    cnt2++;
                    m2 = std::max(m2, gr1.l[b]);
                }
            }
        }
        if (round == 0) {
            int32_t expect[4] = {1, 0, 0, 0};
            EXPECT_EQ(std::memcmp(f.enc.side.scfsi[0], expect, sizeof expect), 0);
        }
        // Only the bands sent are priced, with the cheapest compress that holds them.
        // The first compress of the least cost wins, and only when it costs
        // less than the coding without reuse.
        int best = f.coded_bits[1], best_k = f.coded_compress[1];
        for (int k = 0; k < 16; k++) {
            // When group 0 alone is reused, 5 lower and 10 upper bands remain; widths 4 and 3 then
            // cost 20 + 30 = 50 bits instead of 44 + 30 = 74.
            int c = slen1_tab[k] * cnt1 + slen2_tab[k] * cnt2;
            if (m1 < (1 << slen1_tab[k]) && m2 < (1 << slen2_tab[k]) && c < best) {
                best = c;
                best_k = k;
            }
        }
        EXPECT_EQ(gi.part2_length, best);
        EXPECT_EQ(gi.scalefac_compress, best_k);
        EXPECT_EQ(gi.part2_3_length, 1000 + best);

        Bits bits;
        // Passing granule 1 with its flags makes the packer skip reused groups; a -1 written by
        // mistake would clear ok as a value too wide.
        put_scalefactors(bits, f.enc.gfc, gi, f.sf[1][0], f.enc.side.scfsi[0], 1);
        EXPECT_EQ((int)bits.size(), gi.part2_length);
        EXPECT_TRUE(bits.ok);
    }
}

TEST(Scalefactors, ScfsiOffWhenEitherGranuleIsShort)
{
    for (auto bts : {std::pair{BLOCK_SHORT, BLOCK_NORMAL}, std::pair{BLOCK_NORMAL, BLOCK_SHORT},
                     std::pair{BLOCK_SHORT, BLOCK_SHORT}}) {
        FrameCase f;
        for (int gr = 0; gr < 2; gr++) {
            // Equal values in both granules would invite reuse, so flags of 0 show that the block
            // types prevented it.
            for (int b = 0; b < 21; b++) f.sf[gr][0].l[b] = 3;
            for (int b = 0; b < 12; b++)
                for (int w = 0; w < 3; w++) f.sf[gr][0].s[b][w] = 3;
        }
        f.enc.side.scfsi[0][2] = 1;  // left over from an earlier frame
        f.store(bts.first, bts.second);
        for (int g = 0; g < 4; g++) EXPECT_EQ(f.enc.side.scfsi[0][g], 0);
        for (int b = 0; b < 21; b++) EXPECT_EQ(f.sf[1][0].l[b], 3);
    }
}

TEST(Scalefactors, BestScalefacStoreHalvesEvenScalefactors)
{
    struct Case {
        const char *name;
        int values[3];
        int expect_scale;
    } cases[] = {{"even", {2, 4, 6}, 1}, {"one odd", {2, 3, 6}, 0}, {"all zero", {0, 0, 0}, 0}};
    // Halving needs all values even and at least one not zero: 2, 4, 6 become 1, 2, 3 with
    // scalefac_scale 1, which doubles the step and so keeps the amplification.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QuantEncoder enc(3);
        int ix[2][2][576] = {};
        for (int i = 0; i < 576; i++) ix[0][0][i] = 1;
        scalefac_set sf[2][2] = {};
        granule_info &gi = enc.side.gr[0][0];
        gi.block_type = BLOCK_NORMAL;
        gi.long_sfb_limit = 21;
        gi.short_sfb_start = 12;
        for (int b = 0; b < 21; b++) sf[0][0].l[b] = c.values[b % 3];
        gi.preflag = 1;
        ASSERT_EQ(scale_bitcount(&sf[0][0], &gi), 0);
        gi.preflag = 0;
        gi.part2_3_length = 500 + gi.part2_length;
        best_scalefac_store(&enc.gf, 0, 0, ix, &enc.side, sf);
        EXPECT_EQ(gi.scalefac_scale, c.expect_scale);
        for (int b = 0; b < 21; b++) {
            int v = c.values[b % 3] / (c.expect_scale ? 2 : 1);
            // Halved values may take pre-emphasis when the recount finds it.
            EXPECT_EQ(sf[0][0].l[b] + (gi.preflag ? pretab[b] : 0), v) << b;
        }
        EXPECT_LT(gi.part2_length, 100000);
        EXPECT_EQ(gi.part2_3_length, 500 + gi.part2_length);
    }

    // A band whose values are all 0 loses its scalefactor.
    QuantEncoder enc(3);
    int ix[2][2][576] = {};
    for (int i = 0; i < 576; i++) ix[0][0][i] = 1;
    const sfband_bounds &sfb = enc.gfc->scalefac_band;
    for (int i = sfb.l[5]; i < sfb.l[6]; i++) ix[0][0][i] = 0;
    scalefac_set sf[2][2] = {};
    granule_info &gi = enc.side.gr[0][0];
    gi.long_sfb_limit = 21;
    gi.short_sfb_start = 12;
    // 5 is odd, so the values are not halved and the cleared band is the sole change.
    for (int b = 0; b < 21; b++) sf[0][0].l[b] = 5;
    gi.preflag = 1;
    ASSERT_EQ(scale_bitcount(&sf[0][0], &gi), 0);
    gi.preflag = 0;
    best_scalefac_store(&enc.gf, 0, 0, ix, &enc.side, sf);
    for (int b = 0; b < 21; b++) EXPECT_EQ(sf[0][0].l[b], b == 5 ? 0 : 5) << b;
}

}  // namespace
