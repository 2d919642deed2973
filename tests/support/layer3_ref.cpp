/*
 * Turns the tables and the stream walker of mp3walk into the forms that the tests compare with.
 * The Huffman tables go from text to HuffmanReference, and from there to the encoder's own
 * structures in encoder_form_tables, so both forms rest on one source. Both are built on first use
 * and kept until the program ends. Table problems are thrown as runtime_error, while problems in a
 * stream end up as text in Walk::error.
 */
#include "layer3_ref.h"

#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "mp3walk.h"

namespace layer3_ref {

namespace {

// The first character becomes the highest bit: "0101" gives len 4 and bits 5. Leading zeros
// survive only in len, so the two fields belong together.
Code parse_code(const std::string &text)
{
    Code c;
    c.len = (int)text.size();
    for (char ch : text) c.bits = (c.bits << 1) | (ch == '1' ? 1u : 0u);
    return c;
}

// The source keeps 16 entries per row whatever the table's size, while codes is packed to dim per
// row. With dim 3, the pair x = 1, y = 2 moves from index 18 to index 5. p.codes selects the code
// set, which lets tables that differ only in linbits share one.
HuffmanReference make_huffman()
{
    const mp3walk::ReferenceTables &t = mp3walk::standard_tables();
    HuffmanReference ref;
    for (int n = 0; n < 32; n++) {
        const mp3walk::ReferenceTables::PairTable &p = t.pair[n];
        if (!p.exists) continue;
        // PairTable has a single dim for both directions, and readers index with x * dim + y.
        if (p.xlen != p.ylen) throw std::runtime_error("reference tables: table " + std::to_string(n) + " not square");
        PairTable &out = ref.pairs[n];
        out.exists = true;
        out.dim = p.xlen;
        out.linbits = p.linbits;
        for (int x = 0; x < p.xlen; x++)
            for (int y = 0; y < p.ylen; y++) out.codes.push_back(parse_code(t.pair_code[p.codes][16 * x + y]));
    }
    for (int q = 0; q < 2; q++)
        for (int i = 0; i < 16; i++) ref.quads[q].codes[i] = parse_code(t.quad_code[q][i]);
    return ref;
}

}  // namespace

const HuffmanReference &huffman()
{
    // Initialisation of a local static is thread-safe. If make_huffman throws, nothing is stored
    // and the next call tries again.
    static const HuffmanReference ref = make_huffman();
    return ref;
}

// The arrays hold band edges: 22 long and 13 short bands, each with one closing edge, hence 23 and
// 14 entries. An unknown rate throws.
SfbBands sfb_bands(int sample_rate)
{
    const mp3walk::ReferenceTables::Bands *b = mp3walk::standard_tables().find_bands(sample_rate);
    if (!b) throw std::runtime_error("no bands for rate");
    SfbBands out;
    for (int i = 0; i < 23; i++) out.l[i] = b->l[i];
    for (int i = 0; i < 14; i++) out.s[i] = b->s[i];
    return out;
}

// Same edges in the encoder's type. It goes through sfb_bands and throws for the same rates.
sfband_bounds sfb_bounds(int sample_rate)
{
    const SfbBands b = sfb_bands(sample_rate);
    sfband_bounds out;
    for (int i = 0; i < 23; i++) out.l[i] = b.l[i];
    for (int i = 0; i < 14; i++) out.s[i] = b.s[i];
    return out;
}

// These three lookups index the tables directly without a range check, so arguments have to be in
// range; encoder_form_tables passes 0 to 15.
int slen1(int c) { return mp3walk::standard_tables().slen[c][0]; }
int slen2(int c) { return mp3walk::standard_tables().slen[c][1]; }
int nr_of_sfb(int row, int kind, int partition) { return mp3walk::standard_tables().nr_of_sfb[row][kind][partition]; }

const bitstream_tables &encoder_form_tables()
{
    using code_t = std::remove_cv_t<std::remove_pointer_t<decltype(huffcodetab::code_table)>>;
    using len_t = std::remove_cv_t<std::remove_pointer_t<decltype(huffcodetab::length_table)>>;
    // ht points into the vectors, and tables points into ht and the slen arrays, so a Store must
    // stay at its address once filled. The static unique_ptr sees to that: returning it from the
    // lambda moves only the pointer. Records 1 to 31 are pair tables, 32 and 33 the count1 tables.
    struct Store {
        std::vector<code_t> codes[34];
        std::vector<len_t> lengths[34];
        huffcodetab ht[34] = {};
        int32_t slen1[16], slen2[16];
        bitstream_tables tables;
    };
    static const std::unique_ptr<Store> store = [] {
        auto s = std::make_unique<Store>();
        const HuffmanReference &h = huffman();
        for (int t = 1; t < 32; t++) {
            const PairTable &pt = h.pairs[t];
            if (!pt.exists) continue;
            for (int x = 0; x < pt.dim; x++)
                for (int y = 0; y < pt.dim; y++) {
                    const Code &c = pt.codes[(size_t)(x * pt.dim + y)];
                    // A cast to a narrower code_t would drop high bits silently and leave a wrong
                    // code.
                    if (c.bits > std::numeric_limits<code_t>::max())
                        throw std::runtime_error("code word does not fit the code-table type");
                    s->codes[t].push_back((code_t)c.bits);
                    // The length includes one sign bit per nonzero component, while the code does
                    // not: a 3-bit code for (1, 1) is stored with length 5. Linbits are not
                    // counted here.
                    s->lengths[t].push_back((len_t)(c.len + (x != 0) + (y != 0)));
                }
            // xlen changes meaning at table 16: below it is the table's dimension, from there on
            // the number of linbits. With 4 linbits, linmax is 15.
            s->ht[t].xlen = t < 16 ? pt.dim : pt.linbits;
            s->ht[t].linmax = t < 16 ? 0 : (1 << pt.linbits) - 1;
            // Taken only after the table's vectors are complete, because a later push_back could
            // reallocate them.
            s->ht[t].code_table = s->codes[t].data();
            s->ht[t].length_table = s->lengths[t].data();
        }
        // Record 14: table 16 with 1 linbit, priced including the linbit of
        // every component of 15; no codes of its own.
        for (int x = 0; x < 16; x++)
            for (int y = 0; y < 16; y++)
                s->lengths[14].push_back((len_t)(s->lengths[16][(size_t)(16 * x + y)] + (x == 15) + (y == 15)));
        // The lengths of table 16 had to be filled first. An entry for (15, 3) costs one bit more
        // than there, (15, 15) two more. code_table stays null.
        s->ht[14].xlen = 16;
        s->ht[14].linmax = 1;
        s->ht[14].length_table = s->lengths[14].data();
        for (int q = 0; q < 2; q++) {
            for (int i = 0; i < 16; i++) {
                const int nonzero = __builtin_popcount((unsigned)i);
                const Code &c = h.quads[q].codes[i];
                // Unlike the pair codes, these are shifted to leave the low bits free for the
                // signs. For i = 5 two values are nonzero, so the code moves up by 2 and its
                // length grows by 2.
                s->codes[32 + q].push_back((code_t)(c.bits << nonzero));
                s->lengths[32 + q].push_back((len_t)(c.len + nonzero));
            }
            s->ht[32 + q].xlen = 1;
            s->ht[32 + q].code_table = s->codes[32 + q].data();
            s->ht[32 + q].length_table = s->lengths[32 + q].data();
        }
        for (int c = 0; c < 16; c++) {
            s->slen1[c] = slen1(c);
            s->slen2[c] = slen2(c);
        }
        s->tables = {s->ht, s->slen1, s->slen2};
        return s;
    }();
    return store->tables;
}

// Only the first problem reaches error, but the frames found are converted regardless. Frame
// offsets and the offset in the message count from the start of data, not from offset.
Walk walk(const std::vector<uint8_t> &data, size_t offset)
{
    Walk result;
    // Keeps data.size() - offset from wrapping around; an offset past the end walks zero bytes.
    if (offset > data.size()) offset = data.size();
    mp3walk::Options opt;
    // Needed for the copy of g.values below.
    opt.keep_values = true;
    const mp3walk::Result r = mp3walk::walk(data.data() + offset, data.size() - offset, opt);
    if (!r.issues.empty()) {
        const mp3walk::Issue &i = r.issues[0];
        result.error = "frame " + std::to_string(i.frame) + " at " + std::to_string(offset + i.offset) + ": " + i.code +
                       ": " + i.text;
    }
    const mp3walk::Frame *prev_audio = nullptr;
    for (const mp3walk::Frame &m : r.frames) {
        const mp3walk::Header &h = m.hdr;
        Frame f;
        f.offset = offset + m.offset;
        f.length = (size_t)m.length;
        f.mpeg1 = h.mpeg == 1;
        f.mpeg25 = h.mpeg == 25;
        f.protection = h.protection;
        f.bitrate_index = h.bitrate_index;
        f.samplerate_index = h.sampling_index;
        f.sample_rate = h.sample_rate;
        f.padding = h.padding;
        f.private_bit = h.private_bit;
        f.mode = h.mode;
        f.mode_ext = h.mode_extension;
        f.copyright = h.copyright;
        f.original = h.original;
        f.emphasis = h.emphasis;
        f.channels = h.channels;
        f.granules = m.granules;
        f.sideinfo_bytes = h.side_info_bytes;
        f.crc_stored = m.crc_stored;
        f.crc_computed = m.crc_computed;
        f.main_data_begin = m.si.main_data_begin;
        f.private_bits = m.si.private_bits;
        for (int ch = 0; ch < 2; ch++)
            for (int b = 0; b < 4; b++) f.scfsi[ch][b] = m.si.scfsi[ch][b];
        for (int gr = 0; gr < m.granules; gr++)
            for (int ch = 0; ch < h.channels; ch++) {
                const mp3walk::Granule &g = m.si.gr[gr][ch];
                Granule &o = f.gr[gr][ch];
                o.part2_3_length = g.part2_3_length;
                // The stream field counts pairs, this one counts single values: 100 becomes 200.
                o.big_values = 2 * g.big_values;
                o.global_gain = g.global_gain;
                o.scalefac_compress = g.scalefac_compress;
                o.window_switching_flag = g.window_switching_flag;
                o.block_type = g.block_type;
                o.mixed_block_flag = g.mixed_block_flag;
                for (int k = 0; k < 3; k++) o.table_select[k] = g.table_select[k], o.subblock_gain[k] = g.subblock_gain[k];
                o.region0_count = g.region0_count;
                o.region1_count = g.region1_count;
                o.preflag = g.preflag;
                o.scalefac_scale = g.scalefac_scale;
                o.count1table_select = g.count1table_select;
                for (int k = 0; k < 22; k++) o.scalefac_l[k] = g.scalefac_l[k];
                for (int k = 0; k < 13; k++)
                    for (int w = 0; w < 3; w++) o.scalefac_s[k][w] = g.scalefac_s[k][w];
                o.part2_bits = g.part2_bits;
                o.count1_end = g.zero_start;
                for (size_t k = 0; k < g.values.size() && k < 576; k++) o.values[k] = g.values[k];
            }
        if (m.tag_frame) {
            // No audio: its whole main-data area is fill.
            f.ancillary_bits = 8 * (size_t)m.main_data_bytes;
        } else {
            // A walker issue recorded above takes precedence.
            if (!m.data_decoded && result.error.empty())
                result.error = "frame " + std::to_string(m.index) + " at " + std::to_string(f.offset) +
                               ": main data not decoded";
            f.main_data_start_bit = (size_t)m.data_start_bit;
            f.main_data_end_bit = (size_t)m.data_end_bit;
            // Provisional: counts everything up to the end of the main data, which is right for
            // the last audio frame. The next audio frame corrects it. With 8000 bits in all and an
            // end at 3000 this gives 5000; if the next frame starts at 3008, it becomes 8.
            f.ancillary_bits = 8 * r.main_data.size() - f.main_data_end_bit;
            if (prev_audio) {
                // Each walker frame adds exactly one entry to result.frames, tag frames included,
                // so the position in r.frames is valid there too. The reference is finished with
                // before the push_back below, which may move the entries.
                Frame &p = result.frames[(size_t)(prev_audio - r.frames.data())];
                p.ancillary_bits = f.main_data_start_bit - p.main_data_end_bit;
            }
            prev_audio = &m;
        }
        result.frames.push_back(f);
        result.end = f.offset + f.length;
    }
    return result;
}

}  // namespace layer3_ref
