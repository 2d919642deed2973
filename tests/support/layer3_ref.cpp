#include "layer3_ref.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <type_traits>

namespace layer3_ref {

namespace {

std::string data_path(const char *name)
{
    return std::string(QUOB_TEST_DATA) + "/" + name;
}

std::vector<std::string> data_lines(const char *name)
{
    std::ifstream f(data_path(name));
    if (!f) throw std::runtime_error(std::string("cannot read ") + name);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(f, line)) {
        auto hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        lines.push_back(line);
    }
    return lines;
}

Code parse_code(const std::string &text)
{
    Code c;
    c.len = (int)text.size();
    for (char ch : text) c.bits = (c.bits << 1) | (ch == '1' ? 1u : 0u);
    return c;
}

HuffmanReference load_huffman()
{
    HuffmanReference ref;
    auto lines = data_lines("huffman_pairs.txt");
    int codes_from[32] = {};
    for (size_t i = 0; i < lines.size(); i++) {
        std::istringstream in(lines[i]);
        std::string word;
        if (!(in >> word) || word != "table") continue;
        int n, xlen, ylen, linbits, entries;
        std::string k1, k2, k3, k4, codes, k5;
        in >> n >> k1 >> xlen >> k2 >> ylen >> k3 >> linbits >> k4 >> codes >> k5 >> entries;
        PairTable &t = ref.pairs[n];
        if (codes == "-") continue;
        t.exists = true;
        t.dim = xlen;
        t.linbits = linbits;
        codes_from[n] = std::stoi(codes);
        t.codes.assign((size_t)(xlen * ylen), Code{});
        for (int e = 0; e < entries; e++) {
            std::istringstream entry(lines[++i]);
            int x, y, hlen;
            std::string hcod;
            entry >> x >> y >> hlen >> hcod;
            Code c = parse_code(hcod);
            if (c.len != hlen) throw std::runtime_error("huffman_pairs.txt: length mismatch");
            t.codes[(size_t)(x * ylen + y)] = c;
        }
    }
    for (int n = 0; n < 32; n++)
        if (ref.pairs[n].exists && codes_from[n] != n) ref.pairs[n].codes = ref.pairs[codes_from[n]].codes;

    auto quads = data_lines("huffman_quads.txt");
    for (size_t i = 0; i < quads.size(); i++) {
        std::istringstream in(quads[i]);
        std::string word;
        if (!(in >> word) || word != "table") continue;
        int n, entries;
        std::string k;
        in >> n >> k >> entries;
        for (int e = 0; e < entries; e++) {
            std::istringstream entry(quads[++i]);
            int value, v, w, x, y, hlen;
            std::string hcod;
            entry >> value >> v >> w >> x >> y >> hlen >> hcod;
            ref.quads[n - 32].codes[value] = parse_code(hcod);
        }
    }
    return ref;
}

struct SmallTables {
    int bitrate[2][15] = {};   // [mpeg1][index]
    std::map<int, SfbBands> bands;
    int slen[16][2] = {};
    int nr[6][3][4] = {};
};

SmallTables load_small()
{
    SmallTables t;
    for (const auto &line : data_lines("header_tables.txt")) {
        std::istringstream in(line);
        std::string word, version;
        int layer;
        if (!(in >> word) || word != "bitrate") continue;
        in >> version >> layer;
        if (layer != 3) continue;
        int *row = t.bitrate[version == "1" ? 1 : 0];
        for (int i = 0; i < 15; i++) in >> row[i];
    }
    for (const auto &line : data_lines("sfb_bands.txt")) {
        std::istringstream in(line);
        std::string word;
        int rate;
        if (!(in >> word >> rate)) continue;
        if (word == "long")
            for (int &v : t.bands[rate].l) in >> v;
        else if (word == "short")
            for (int &v : t.bands[rate].s) in >> v;
    }
    for (const auto &line : data_lines("l3_small_tables.txt")) {
        std::istringstream in(line);
        std::string word;
        if (!(in >> word)) continue;
        if (word == "slen") {
            int c;
            in >> c;
            in >> t.slen[c][0] >> t.slen[c][1];
        } else if (word == "nr_of_sfb") {
            int row;
            std::string kind;
            in >> row >> kind;
            int k = kind == "long" ? 0 : kind == "short" ? 1 : 2;
            for (int &v : t.nr[row][k]) in >> v;
        }
    }
    return t;
}

const SmallTables &small()
{
    static const SmallTables t = load_small();
    return t;
}

// Decoding maps (length, code) -> index, one per table.
struct DecodeMaps {
    std::map<std::pair<int, uint32_t>, int> pairs[32];
    std::map<std::pair<int, uint32_t>, int> quads[2];
};

const DecodeMaps &decode_maps()
{
    static const DecodeMaps maps = [] {
        DecodeMaps m;
        const HuffmanReference &h = huffman();
        for (int t = 0; t < 32; t++)
            for (size_t i = 0; i < h.pairs[t].codes.size(); i++)
                m.pairs[t][{h.pairs[t].codes[i].len, h.pairs[t].codes[i].bits}] = (int)i;
        for (int t = 0; t < 2; t++)
            for (int i = 0; i < 16; i++) m.quads[t][{h.quads[t].codes[i].len, h.quads[t].codes[i].bits}] = i;
        return m;
    }();
    return maps;
}

int decode_symbol(BitReader &br, const std::map<std::pair<int, uint32_t>, int> &map)
{
    uint32_t code = 0;
    for (int len = 1; len <= 19; len++) {
        code = (code << 1) | br.get(1);
        auto it = map.find({len, code});
        if (it != map.end()) return it->second;
    }
    return -1;
}

// Scalefactors of one granule and channel; returns false on a layout the
// reference does not know.
bool read_scalefactors(BitReader &br, Frame &f, int gr, int ch, std::string &error)
{
    Granule &g = f.gr[gr][ch];
    const bool short_block = g.window_switching_flag && g.block_type == 2;
    if (g.mixed_block_flag) {
        error = "mixed blocks";
        return false;
    }
    if (f.mpeg1) {
        const int s1 = slen1(g.scalefac_compress), s2 = slen2(g.scalefac_compress);
        if (short_block) {
            for (int sfb = 0; sfb < 12; sfb++)
                for (int w = 0; w < 3; w++) g.scalefac_s[sfb][w] = (int)br.get(sfb < 6 ? s1 : s2);
        } else {
            static const int groups[5] = {0, 6, 11, 16, 21};
            for (int i = 0; i < 4; i++)
                for (int sfb = groups[i]; sfb < groups[i + 1]; sfb++)
                    g.scalefac_l[sfb] = (gr == 1 && f.scfsi[ch][i]) ? f.gr[0][ch].scalefac_l[sfb]
                                                                     : (int)br.get(i < 2 ? s1 : s2);
        }
        return true;
    }
    // MPEG-2 / MPEG-2.5: slen and partition row from scalefac_compress.
    int sfc = g.scalefac_compress, slen[4] = {}, row;
    const bool intensity = (f.mode_ext & 1) && ch == 1;
    g.preflag = 0;
    if (!intensity) {
        if (sfc < 400) {
            slen[0] = (sfc >> 4) / 5, slen[1] = (sfc >> 4) % 5, slen[2] = (sfc & 15) >> 2, slen[3] = sfc & 3;
            row = 0;
        } else if (sfc < 500) {
            sfc -= 400;
            slen[0] = (sfc >> 2) / 5, slen[1] = (sfc >> 2) % 5, slen[2] = sfc & 3;
            row = 1;
        } else {
            sfc -= 500;
            slen[0] = sfc / 3, slen[1] = sfc % 3;
            row = 2;
            g.preflag = 1;
        }
    } else {
        sfc >>= 1;
        if (sfc < 180) {
            slen[0] = sfc / 36, slen[1] = (sfc % 36) / 6, slen[2] = (sfc % 36) % 6;
            row = 3;
        } else if (sfc < 244) {
            sfc -= 180;
            slen[0] = (sfc & 63) >> 4, slen[1] = (sfc & 15) >> 2, slen[2] = sfc & 3;
            row = 4;
        } else {
            sfc -= 244;
            slen[0] = sfc / 3, slen[1] = sfc % 3;
            row = 5;
        }
    }
    int sfb = 0;
    for (int p = 0; p < 4; p++) {
        const int n = nr_of_sfb(row, short_block ? 1 : 0, p);
        if (short_block) {
            for (int j = 0; j < n / 3; j++, sfb++)
                for (int w = 0; w < 3; w++) g.scalefac_s[sfb][w] = (int)br.get(slen[p]);
        } else {
            for (int j = 0; j < n; j++, sfb++) g.scalefac_l[sfb] = (int)br.get(slen[p]);
        }
    }
    return true;
}

bool read_huffman(BitReader &br, const Frame &f, Granule &g, size_t part3_end, std::string &error)
{
    const SfbBands bands = sfb_bands(f.sample_rate);
    const HuffmanReference &h = huffman();
    const DecodeMaps &maps = decode_maps();
    if (g.big_values > 576) {
        error = "big_values above 288 pairs";
        return false;
    }
    int r1, r2;
    if (g.window_switching_flag && g.block_type == 2) {
        r1 = 3 * bands.s[3];
        r2 = 576;
    } else if (g.window_switching_flag) {
        r1 = bands.l[8];
        r2 = 576;
    } else {
        r1 = bands.l[std::min(g.region0_count + 1, 22)];
        r2 = bands.l[std::min(g.region0_count + g.region1_count + 2, 22)];
    }
    r1 = std::min(r1, g.big_values);
    r2 = std::min(r2, g.big_values);
    g.values.fill(0);
    for (int i = 0; i < g.big_values; i += 2) {
        const int region = i < r1 ? 0 : i < r2 ? 1 : 2;
        const int t = g.table_select[region];
        if (t == 0) continue;
        const PairTable &pt = h.pairs[t];
        if (!pt.exists) {
            error = "big values coded with a table that does not exist: " + std::to_string(t);
            return false;
        }
        const int sym = decode_symbol(br, maps.pairs[t]);
        if (sym < 0) {
            error = "no Huffman code matches in table " + std::to_string(t);
            return false;
        }
        int x = sym / pt.dim, y = sym % pt.dim;
        if (pt.linbits && x == 15) x += (int)br.get(pt.linbits);
        if (x && br.get(1)) x = -x;
        if (pt.linbits && y == 15) y += (int)br.get(pt.linbits);
        if (y && br.get(1)) y = -y;
        g.values[(size_t)i] = x;
        g.values[(size_t)i + 1] = y;
    }
    int i = g.big_values;
    while (br.pos() < part3_end && i + 4 <= 576) {
        const int sym = decode_symbol(br, maps.quads[g.count1table_select]);
        if (sym < 0) {
            error = "no count1 code matches";
            return false;
        }
        for (int k = 0; k < 4; k++) {
            int v = (sym >> (3 - k)) & 1;
            if (v && br.get(1)) v = -v;
            g.values[(size_t)(i + k)] = v;
        }
        i += 4;
    }
    g.count1_end = i;
    if (br.pos() != part3_end) {
        error = "Huffman data does not end at part2_3_length (" + std::to_string(br.pos()) + " vs " +
                std::to_string(part3_end) + ")";
        return false;
    }
    return true;
}

}  // namespace

const HuffmanReference &huffman()
{
    static const HuffmanReference ref = load_huffman();
    return ref;
}

int bitrate_kbps(bool mpeg1, int index)
{
    return small().bitrate[mpeg1 ? 1 : 0][index];
}

SfbBands sfb_bands(int sample_rate)
{
    auto it = small().bands.find(sample_rate);
    if (it == small().bands.end()) throw std::runtime_error("no bands for rate");
    return it->second;
}

int slen1(int c) { return small().slen[c][0]; }
int slen2(int c) { return small().slen[c][1]; }
int nr_of_sfb(int row, int kind, int partition) { return small().nr[row][kind][partition]; }

const bitstream_tables &encoder_form_tables()
{
    using code_t = std::remove_cv_t<std::remove_pointer_t<decltype(huffcodetab::code_table)>>;
    using len_t = std::remove_cv_t<std::remove_pointer_t<decltype(huffcodetab::length_table)>>;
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
                    if (c.bits > std::numeric_limits<code_t>::max())
                        throw std::runtime_error("code word does not fit the code-table type");
                    s->codes[t].push_back((code_t)c.bits);
                    s->lengths[t].push_back((len_t)(c.len + (x != 0) + (y != 0)));
                }
            s->ht[t].xlen = t < 16 ? pt.dim : pt.linbits;
            s->ht[t].linmax = t < 16 ? 0 : (1 << pt.linbits) - 1;
            s->ht[t].code_table = s->codes[t].data();
            s->ht[t].length_table = s->lengths[t].data();
        }
        // Record 14: table 16 with 1 linbit, priced including the linbit of
        // every component of 15; no codes of its own.
        for (int x = 0; x < 16; x++)
            for (int y = 0; y < 16; y++)
                s->lengths[14].push_back((len_t)(s->lengths[16][(size_t)(16 * x + y)] + (x == 15) + (y == 15)));
        s->ht[14].xlen = 16;
        s->ht[14].linmax = 1;
        s->ht[14].length_table = s->lengths[14].data();
        for (int q = 0; q < 2; q++) {
            for (int i = 0; i < 16; i++) {
                const int nonzero = __builtin_popcount((unsigned)i);
                const Code &c = h.quads[q].codes[i];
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

uint16_t crc16_bits(const uint8_t *data, size_t first_bit, size_t nbits)
{
    uint32_t crc = 0xFFFF;
    for (size_t i = first_bit; i < first_bit + nbits; i++) {
        const uint32_t bit = (data[i >> 3] >> (7 - (i & 7))) & 1u;
        crc ^= bit << 15;
        crc = (crc & 0x8000) ? ((crc << 1) ^ 0x8005) : (crc << 1);
        crc &= 0xFFFF;
    }
    return (uint16_t)crc;
}

uint32_t BitReader::get(int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
        uint32_t bit = 0;
        if (pos_ < nbits_)
            bit = (data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u;
        else
            overrun_ = true;
        v = (v << 1) | bit;
        pos_++;
    }
    return v;
}

Walk walk(const std::vector<uint8_t> &data, size_t offset, bool decode_main, int free_format_bytes)
{
    Walk result;
    std::vector<uint8_t> reservoir;   // main-data areas of all frames so far
    size_t pos = offset;
    auto fail = [&](const std::string &what) {
        result.error = "frame " + std::to_string(result.frames.size()) + " at " + std::to_string(pos) + ": " + what;
        return result;
    };
    while (pos < data.size()) {
        if (data.size() - pos < 4) return fail("truncated header");
        const uint8_t *h = &data[pos];
        Frame f;
        f.offset = pos;
        if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return fail("no sync");
        const int version = (h[1] >> 3) & 3;   // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
        if (version == 1) return fail("reserved version");
        if (((h[1] >> 1) & 3) != 1) return fail("not Layer III");
        f.mpeg1 = version == 3;
        f.mpeg25 = version == 0;
        f.protection = (h[1] & 1) == 0;
        f.bitrate_index = h[2] >> 4;
        f.samplerate_index = (h[2] >> 2) & 3;
        f.padding = (h[2] >> 1) & 1;
        f.private_bit = h[2] & 1;
        f.mode = h[3] >> 6;
        f.mode_ext = (h[3] >> 4) & 3;
        f.copyright = (h[3] >> 3) & 1;
        f.original = (h[3] >> 2) & 1;
        f.emphasis = h[3] & 3;
        if (f.bitrate_index == 15) return fail("bad bitrate index");
        if (f.samplerate_index == 3) return fail("bad sample-rate index");
        static const int base[3] = {44100, 48000, 32000};
        f.sample_rate = base[f.samplerate_index] >> (f.mpeg1 ? 0 : f.mpeg25 ? 2 : 1);
        f.channels = f.mode == 3 ? 1 : 2;
        f.granules = f.mpeg1 ? 2 : 1;
        f.sideinfo_bytes = f.mpeg1 ? (f.channels == 2 ? 32 : 17) : (f.channels == 2 ? 17 : 9);
        if (f.bitrate_index == 0) {
            if (free_format_bytes <= 0) return fail("free format without a frame length");
            f.length = (size_t)(free_format_bytes + f.padding);
        } else {
            f.length = (size_t)((f.mpeg1 ? 144000 : 72000) * bitrate_kbps(f.mpeg1, f.bitrate_index) / f.sample_rate +
                                f.padding);
        }
        const size_t header_bytes = 4 + (f.protection ? 2 : 0) + (size_t)f.sideinfo_bytes;
        if (pos + f.length > data.size()) return fail("truncated frame");
        if (f.length < header_bytes) return fail("frame shorter than its side information");

        if (f.protection) {
            f.crc_stored = (uint16_t)((h[4] << 8) | h[5]);
            // Header bits 16..31, then the side information.
            std::vector<uint8_t> covered(h + 2, h + 4);
            covered.insert(covered.end(), h + 6, h + 6 + f.sideinfo_bytes);
            f.crc_computed = crc16_bits(covered.data(), 0, 8 * covered.size());
            if (f.crc_computed != f.crc_stored) return fail("CRC mismatch");
        }

        BitReader si(h + 4 + (f.protection ? 2 : 0), (size_t)f.sideinfo_bytes);
        if (f.mpeg1) {
            f.main_data_begin = (int)si.get(9);
            f.private_bits = (int)si.get(f.channels == 2 ? 3 : 5);
            for (int ch = 0; ch < f.channels; ch++)
                for (int b = 0; b < 4; b++) f.scfsi[ch][b] = (int)si.get(1);
        } else {
            f.main_data_begin = (int)si.get(8);
            f.private_bits = (int)si.get(f.channels);
        }
        for (int gr = 0; gr < f.granules; gr++) {
            for (int ch = 0; ch < f.channels; ch++) {
                Granule &g = f.gr[gr][ch];
                g.part2_3_length = (int)si.get(12);
                g.big_values = 2 * (int)si.get(9);
                g.global_gain = (int)si.get(8);
                g.scalefac_compress = (int)si.get(f.mpeg1 ? 4 : 9);
                g.window_switching_flag = (int)si.get(1);
                if (g.window_switching_flag) {
                    g.block_type = (int)si.get(2);
                    g.mixed_block_flag = (int)si.get(1);
                    g.table_select[0] = (int)si.get(5);
                    g.table_select[1] = (int)si.get(5);
                    for (int w = 0; w < 3; w++) g.subblock_gain[w] = (int)si.get(3);
                    if (g.block_type == 0) return fail("block type 0 with window switching");
                } else {
                    for (int r = 0; r < 3; r++) g.table_select[r] = (int)si.get(5);
                    g.region0_count = (int)si.get(4);
                    g.region1_count = (int)si.get(3);
                }
                if (f.mpeg1) g.preflag = (int)si.get(1);
                g.scalefac_scale = (int)si.get(1);
                g.count1table_select = (int)si.get(1);
            }
        }
        if (si.pos() != 8 * (size_t)f.sideinfo_bytes) return fail("side information size");

        if (decode_main) {
            if ((size_t)f.main_data_begin > reservoir.size()) return fail("main_data_begin past the bytes available");
            const size_t start = reservoir.size() - (size_t)f.main_data_begin;
            reservoir.insert(reservoir.end(), h + header_bytes, h + f.length);
            f.main_data_start_bit = 8 * start;
            if (!result.frames.empty()) {
                Frame &prev = result.frames.back();
                if (f.main_data_start_bit < prev.main_data_end_bit)
                    return fail("main data overlaps the previous frame's");
                prev.ancillary_bits = f.main_data_start_bit - prev.main_data_end_bit;
            }
            BitReader br(reservoir.data(), reservoir.size());
            br.seek(f.main_data_start_bit);
            for (int gr = 0; gr < f.granules; gr++) {
                for (int ch = 0; ch < f.channels; ch++) {
                    Granule &g = f.gr[gr][ch];
                    const size_t part2_start = br.pos();
                    std::string error;
                    if (!read_scalefactors(br, f, gr, ch, error)) return fail(error);
                    g.part2_bits = (int)(br.pos() - part2_start);
                    if (g.part2_bits > g.part2_3_length) return fail("scalefactors longer than part2_3_length");
                    if (!read_huffman(br, f, g, part2_start + (size_t)g.part2_3_length, error)) return fail(error);
                    if (br.overrun()) return fail("main data past the end of the stream");
                }
            }
            f.main_data_end_bit = br.pos();
            if (f.main_data_end_bit > 8 * reservoir.size()) return fail("main data past the frame's end");
            f.ancillary_bits = 8 * reservoir.size() - f.main_data_end_bit;
        }
        result.frames.push_back(f);
        pos += f.length;
    }
    result.end = pos;
    return result;
}

}  // namespace layer3_ref
