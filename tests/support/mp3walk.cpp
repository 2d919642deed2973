/*
 * Checks an MP3 file held in memory frame by frame and records what it finds, with problems
 * gathered as coded issues in a Result instead of stopping the program. walk strips the tags at
 * both ends, then hands the span in between to a Walker, which finds headers, measures frames and
 * passes them to process. There the side information is parsed, derive works out region starts and
 * scalefactor lengths, the frame's payload is appended to the shared main_data buffer, and
 * decode_granule counts the Huffman data against part2_3_length. The reference tables are loaded
 * from text files once per directory and cached; without them the structural checks still run but
 * no Huffman decoding does. The format functions turn a finished Result into key=value text.
 */
#include "mp3walk.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

#ifndef QUOB_TEST_DATA
#define QUOB_TEST_DATA ""
#endif

namespace mp3walk {

namespace {

// ---------------------------------------------------------------- tables

// Binary decoding tree of one prefix code; leaves hold the symbol.
struct Tree {
    struct Node {
        // Children are indices into the node vector, not pointers, because the vector moves its
        // elements when it grows. -1 marks a missing branch.
        int child[2] = {-1, -1};
        int sym = -1;
    };
    std::vector<Node> nodes;
    // The root exists from the start, so decode can look at node 0 of a tree without any codes; it
    // then finds no child and returns -1.
    Tree() : nodes(1) {}

    // Adds one word given as a string of 0 and 1 characters. A word that clashes with an earlier
    // one is refused in either order: after 01, the word 011 fails in the loop because it passes
    // through a leaf; after 011, the word 01 fails at the end because its node already has a
    // child. Nodes added before a refusal stay in the tree, so callers give up the whole load.
    bool insert(const std::string &code, int sym)
    {
        int n = 0;
        for (char c : code) {
            if (c != '0' && c != '1') return false;
            if (nodes[(size_t)n].sym >= 0) return false;  // prefix of another word
            int b = c - '0';
            if (nodes[(size_t)n].child[b] < 0) {
                // The index of the new node is the size before it is appended, so it has to be
                // stored before emplace_back.
                nodes[(size_t)n].child[b] = (int)nodes.size();
                nodes.emplace_back();
            }
            n = nodes[(size_t)n].child[b];
        }
        // Catches a repeated word, whose end node already holds a symbol, and a word that is the
        // beginning of a longer one.
        if (nodes[(size_t)n].sym >= 0 || nodes[(size_t)n].child[0] >= 0 || nodes[(size_t)n].child[1] >= 0) return false;
        nodes[(size_t)n].sym = sym;
        return true;
    }
};

using PairTable = ReferenceTables::PairTable;
using Bands = ReferenceTables::Bands;

// The tables with a decoding tree per code list.
struct Tables : ReferenceTables {
    // Indexed by code list, not by table number: several tables can name the same list in their
    // codes field and differ only in linbits. Look up pair_tree[pair[n].codes], as decode_granule
    // does.
    Tree pair_tree[32];
    Tree quad_tree[2];
};

// Reads a whitespace-separated text file, '#' to end of line ignored, as lines of words.
bool read_words(const std::string &path, std::vector<std::vector<std::string>> *lines)
{
    // Lines that are empty or hold only a comment are dropped, so the loaders may use the first
    // word of a line without checking that there is one.
    std::ifstream f(path);
    if (!f) return false;
    std::string line;
    while (std::getline(f, line)) {
        auto hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream ss(line);
        std::vector<std::string> words;
        std::string w;
        while (ss >> w) words.push_back(w);
        if (!words.empty()) lines->push_back(std::move(words));
    }
    return true;
}

// The flag is only ever cleared, never set, so a loader can start with true, convert many words
// and test it once. The whole word has to be a decimal number: 12 passes, 12x and an empty word do
// not.
int to_int(const std::string &s, bool *ok)
{
    char *end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (end == s.c_str() || *end != '\0') *ok = false;
    return (int)v;
}

double to_double(const std::string &s, bool *ok)
{
    char *end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || *end != '\0') *ok = false;
    return v;
}

// Parses blocks made of a 12-word header line and the number of entry lines it announces. The
// header's values sit at words 1, 3, 5, 7, 9 and 11; the words between them are labels and are not
// compared. A dash at word 9 marks a table that does not exist, which leaves exists unset.
bool load_pairs(const std::string &path, Tables *t, std::string *err)
{
    std::vector<std::vector<std::string>> lines;
    if (!read_words(path, &lines)) {
        *err = "cannot read " + path;
        return false;
    }
    bool ok = true;
    size_t i = 0;
    int tables = 0;
    uint32_t seen = 0;  // bit n: table n given
    while (i < lines.size()) {
        const auto &w = lines[i];
        if (w.size() != 12 || w[0] != "table") {
            *err = path + ": unexpected line";
            return false;
        }
        int n = to_int(w[1], &ok);
        int xlen = to_int(w[3], &ok), ylen = to_int(w[5], &ok), linbits = to_int(w[7], &ok);
        int entries = to_int(w[11], &ok);
        // The range test on n comes before the shift and the array accesses that use it. The bit
        // mask refuses a second block for the same number, so the count of 32 at the end proves
        // that 0 to 31 were all given.
        if (!ok || n < 0 || n > 31 || entries < 0 || (seen >> n & 1)) {
            *err = path + ": bad table header";
            return false;
        }
        seen |= 1u << n;
        PairTable &pt = t->pair[n];
        i++;
        if (w[9] != "-") {
            pt.exists = true;
            pt.xlen = xlen;
            pt.ylen = ylen;
            pt.linbits = linbits;
            pt.codes = to_int(w[9], &ok);
            if (!ok || pt.codes < 0 || pt.codes > 31) {
                *err = path + ": bad code list";
                return false;
            }
        }
        // i moves along with e, so after the entries it stands on the next header line.
        for (int e = 0; e < entries; e++, i++) {
            if (i >= lines.size() || lines[i].size() != 4) {
                *err = path + ": short table";
                return false;
            }
            int x = to_int(lines[i][0], &ok), y = to_int(lines[i][1], &ok), hlen = to_int(lines[i][2], &ok);
            const std::string &code = lines[i][3];
            // x and y are packed into one symbol as x * 16 + y, so the pair 3,2 becomes 50;
            // decode_granule unpacks it with a shift by 4 and a mask of 15. The stated length must
            // match the code string, and an occupied cell means the pair was listed twice.
            if (!ok || x < 0 || x > 15 || y < 0 || y > 15 || hlen != (int)code.size() ||
                !t->pair_code[n][x * 16 + y].empty() || !t->pair_tree[n].insert(code, x * 16 + y)) {
                *err = path + ": bad entry in table " + std::to_string(n);
                return false;
            }
            t->pair_code[n][x * 16 + y] = code;
        }
        tables++;
    }
    // Every referenced code list must have been given.
    for (int n = 1; n < 32; n++)
        if (t->pair[n].exists && t->pair_tree[t->pair[n].codes].nodes.size() < 2) {
            *err = path + ": table " + std::to_string(n) + " has no codes";
            return false;
        }
    if (tables != 32) {
        *err = path + ": expected 32 tables";
        return false;
    }
    return true;
}

bool load_quads(const std::string &path, Tables *t, std::string *err)
{
    std::vector<std::vector<std::string>> lines;
    if (!read_words(path, &lines)) {
        *err = "cannot read " + path;
        return false;
    }
    bool ok = true;
    int seen = 0;
    for (size_t i = 0; i < lines.size();) {
        const auto &w = lines[i++];
        if (w.size() != 4 || w[0] != "table") {
            *err = path + ": unexpected line";
            return false;
        }
        // Tables 32 and 33 are stored at 0 and 1, which are also the values of count1table_select.
        // A filled first cell shows that the table has been read before, since a block always has
        // to supply all 16 patterns.
        int n = to_int(w[1], &ok) - 32, entries = to_int(w[3], &ok);
        if (!ok || n < 0 || n > 1 || entries != 16 || !t->quad_code[n][0].empty()) {
            *err = path + ": bad table header";
            return false;
        }
        for (int e = 0; e < entries; e++, i++) {
            if (i >= lines.size() || lines[i].size() != 7) {
                *err = path + ": short table";
                return false;
            }
            int value = to_int(lines[i][0], &ok), hlen = to_int(lines[i][5], &ok);
            if (!ok || value < 0 || value > 15 || hlen != (int)lines[i][6].size() ||
                !t->quad_code[n][value].empty() || !t->quad_tree[n].insert(lines[i][6], value)) {
                *err = path + ": bad entry";
                return false;
            }
            t->quad_code[n][value] = lines[i][6];
        }
        seen++;
    }
    if (seen != 2) {
        *err = path + ": expected tables 32 and 33";
        return false;
    }
    return true;
}

// Accepts four kinds of rows in any order and keeps track of which have been seen. Missing rows
// are found only after the loop, from the masks and counters, while a repeated or malformed row
// clears ok at once.
bool load_small(const std::string &path, Tables *t, std::string *err)
{
    std::vector<std::vector<std::string>> lines;
    if (!read_words(path, &lines)) {
        *err = "cannot read " + path;
        return false;
    }
    bool ok = true;
    unsigned slens = 0, antialias = 0;  // bit masks of the rows seen
    bool nrs[6][3] = {};
    int pretabs = 0;
    for (const auto &w : lines) {
        if (w[0] == "slen" && w.size() == 4) {
            int c = to_int(w[1], &ok);
            if (c < 0 || c > 15 || (slens >> c & 1)) ok = false;
            // Leaves the loop before c is used as an index; the same pattern guards the other row
            // kinds below.
            if (!ok) break;
            t->slen[c][0] = to_int(w[2], &ok);
            t->slen[c][1] = to_int(w[3], &ok);
            slens |= 1u << c;
        } else if (w[0] == "nr_of_sfb" && w.size() == 7) {
            int row = to_int(w[1], &ok);
            int kind = w[2] == "long" ? 0 : w[2] == "short" ? 1 : w[2] == "mixed" ? 2 : -1;
            if (row < 0 || row > 5 || kind < 0 || nrs[row][kind]) ok = false;
            if (!ok) break;
            for (int k = 0; k < 4; k++) t->nr_of_sfb[row][kind][k] = to_int(w[3 + k], &ok);
            nrs[row][kind] = true;
        } else if (w[0] == "pretab" && w.size() == 23) {
            for (int k = 0; k < 22; k++) t->pretab[k] = to_int(w[1 + k], &ok);
            pretabs++;
        } else if (w[0] == "antialias_c" && w.size() == 3) {
            int i = to_int(w[1], &ok);
            if (i < 0 || i > 7 || (antialias >> i & 1)) ok = false;
            if (!ok) break;
            t->antialias_c[i] = to_double(w[2], &ok);
            antialias |= 1u << i;
        } else {
            ok = false;
            break;
        }
    }
    for (const auto &row : nrs)
        for (bool seen : row) ok = ok && seen;
    // 0xFFFF stands for all 16 slen rows and 0xFF for all 8 antialias_c rows.
    if (!ok || slens != 0xFFFF || pretabs != 1 || antialias != 0xFF) {
        *err = path + ": incomplete or bad small tables";
        return false;
    }
    return true;
}

bool load_bands(const std::string &path, Tables *t, std::string *err)
{
    std::vector<std::vector<std::string>> lines;
    if (!read_words(path, &lines)) {
        *err = "cannot read " + path;
        return false;
    }
    bool ok = true;
    // Returns the record for a sampling rate, creating it at its first mention, so the rows of one
    // rate may be spread over the file. A tenth distinct rate gets a null pointer, which the
    // caller turns into a load error.
    auto bands_for = [&](int rate) -> Bands * {
        for (int i = 0; i < t->nbands; i++)
            if (t->bands[i].rate == rate) return &t->bands[i];
        if (t->nbands == 9) return nullptr;
        t->bands[t->nbands].rate = rate;
        return &t->bands[t->nbands++];
    };
    // Rows seen per rate: long, short, mixed_long, mixed_short.
    bool seen[9][4] = {};
    for (const auto &w : lines) {
        if (w.size() < 3) {
            ok = false;
            break;
        }
        int rate = to_int(w[1], &ok);
        Bands *b = bands_for(rate);
        if (!ok || !b) {
            ok = false;
            break;
        }
        int kind = w[0] == "long" ? 0 : w[0] == "short" ? 1 : w[0] == "mixed_long" ? 2 : w[0] == "mixed_short" ? 3 : -1;
        // The distance from the start of the array gives the record's number, which matches the
        // first index of seen.
        if (kind < 0 || seen[b - t->bands][kind]) {
            ok = false;
            break;
        }
        seen[b - t->bands][kind] = true;
        // A long row has the two leading words and 23 band edges, a short row the two words and 14
        // edges. The mixed rows list widths instead of edges and may have any length, which is why
        // they go into vectors.
        if (kind == 0 && w.size() == 25) {
            for (int k = 0; k < 23; k++) b->l[k] = to_int(w[2 + k], &ok);
        } else if (kind == 1 && w.size() == 16) {
            for (int k = 0; k < 14; k++) b->s[k] = to_int(w[2 + k], &ok);
        } else if (kind >= 2) {
            auto &v = kind == 2 ? b->mixed_long : b->mixed_short;
            for (size_t k = 2; k < w.size(); k++) v.push_back(to_int(w[k], &ok));
        } else {
            ok = false;
        }
    }
    for (const auto &rate : seen)
        for (bool s : rate) ok = ok && s;
    // Every table covers the whole granule (576 lines, 192 per short window).
    for (int i = 0; i < t->nbands; i++) ok = ok && t->bands[i].l[22] == 576 && t->bands[i].s[13] == 192;
    if (!ok || t->nbands != 9) {
        *err = path + ": incomplete or bad band tables";
        return false;
    }
    return true;
}

// Version index of "1", "2" or "2.5"; -1 otherwise.
int version_index(const std::string &v) { return v == "1" ? 0 : v == "2" ? 1 : v == "2.5" ? 2 : -1; }

// Two header bits written as "00".."11"; -1 otherwise.
int bits_value(const std::string &b)
{
    // Checks the length first, so a one-character word is never indexed at position 1. Example: 10
    // gives 2.
    if (b.size() != 2 || (b[0] != '0' && b[0] != '1') || (b[1] != '0' && b[1] != '1')) return -1;
    return (b[0] - '0') * 2 + (b[1] - '0');
}

bool load_header(const std::string &path, Tables *t, std::string *err)
{
    std::vector<std::vector<std::string>> lines;
    if (!read_words(path, &lines)) {
        *err = "cannot read " + path;
        return false;
    }
    bool ok = true;
    // Catching duplicates by key lets the size of this set serve as the count of distinct rows in
    // the completeness check after the loop.
    std::set<std::string> keys;  // a row's name with the words that index it, each once
    for (const auto &w : lines) {
        const std::string &name = w[0];
        const size_t key_words = name == "bitrate" || name == "samples_per_frame" || name == "side_info_bytes" ? 3 : 2;
        std::string key = name;
        for (size_t i = 1; i < key_words && i < w.size(); i++) key += " " + w[i];
        // The version index is 0 for MPEG-1, 1 for MPEG-2 and 2 for MPEG-2.5. Bitrate and
        // side_info_bytes rows accept only 0 and 1, so MPEG-2.5 has no rows of its own there.
        const int v = w.size() > 1 ? version_index(w[1]) : -1;
        const int k = key_words == 3 && w.size() > 2 ? to_int(w[2], &ok) : 0;  // layer or channels
        if (!keys.insert(key).second) {
            ok = false;
        } else if (name == "bitrate" && w.size() == 18 && v >= 0 && v <= 1 && k >= 1 && k <= 3) {
            for (int i = 0; i < 15; i++) t->bitrate[v][k - 1][i] = to_int(w[3 + i], &ok);
        } else if (name == "fs" && w.size() == 5 && v >= 0) {
            for (int i = 0; i < 3; i++) t->fs[v][i] = to_int(w[2 + i], &ok);
        } else if (name == "version_bits" && w.size() == 3 && bits_value(w[1]) >= 0) {
            int *out = &t->version_of_bits[bits_value(w[1])];
            *out = w[2] == "reserved" ? -1 : version_index(w[2]);
            if (w[2] != "reserved" && *out < 0) ok = false;
        } else if (name == "layer_bits" && w.size() == 3 && bits_value(w[1]) >= 0) {
            t->layer_of_bits[bits_value(w[1])] = w[2] == "reserved" ? 0 : to_int(w[2], &ok);
        } else if (name == "samples_per_frame" && w.size() == 4 && v >= 0 && k >= 1 && k <= 3) {
            t->samples_per_frame[v][k - 1] = to_int(w[3], &ok);
        } else if (name == "slot_bytes_layer3" && w.size() == 3 && v >= 0) {
            t->slot_bytes_layer3[v] = to_int(w[2], &ok);
        } else if (name == "side_info_bytes" && w.size() == 4 && v >= 0 && v <= 1 && k >= 1 && k <= 2) {
            t->side_info_bytes[v][k - 1] = to_int(w[3], &ok);
        } else {
            ok = false;
        }
        if (!ok) break;
    }
    // 6 bitrate rows, 3 fs, 4 + 4 header bit codes, 7 samples per frame
    // (every layer of MPEG-1 and MPEG-2, Layer III of MPEG-2.5), 3 slot sizes,
    // 4 side-information sizes.
    ok = ok && keys.size() == 31 && t->samples_per_frame[2][0] == 0 && t->samples_per_frame[2][1] == 0 &&
         t->samples_per_frame[2][2] != 0;
    // Index 1 is tested because index 0 is the free-format entry, for which 0 is the proper value.
    // A zero anywhere in these checks is read as a row that was not given.
    for (int v = 0; v < 2; v++)
        for (int layer = 0; layer < 3; layer++)
            ok = ok && t->bitrate[v][layer][1] != 0 && t->samples_per_frame[v][layer] != 0;
    for (int v = 0; v < 3; v++) ok = ok && t->fs[v][0] != 0 && t->slot_bytes_layer3[v] != 0;
    if (!ok) {
        *err = path + ": incomplete or bad header tables";
        return false;
    }
    return true;
}

// window_C.txt ("i C[i]") or window_D.txt ("i D[i] D[i]*65536"): 512 rows.
bool load_window(const std::string &path, double *window, int *scaled, std::string *err)
{
    std::vector<std::vector<std::string>> lines;
    if (!read_words(path, &lines)) {
        *err = "cannot read " + path;
        return false;
    }
    // Exactly 512 lines, with no index outside 0 to 511 and none repeated, means that every
    // coefficient is present, so no separate completeness check is needed.
    bool ok = lines.size() == 512;
    std::vector<bool> seen(512);
    for (const auto &w : lines) {
        if (w.size() != (scaled ? 3u : 2u)) ok = false;
        // Must precede the conversions, because a line with too few words has no w[1] or w[2].
        if (!ok) break;
        int i = to_int(w[0], &ok);
        if (i < 0 || i > 511 || seen[(size_t)i]) ok = false;
        if (!ok) break;
        seen[(size_t)i] = true;
        window[i] = to_double(w[1], &ok);
        if (scaled) scaled[i] = to_int(w[2], &ok);
    }
    if (!ok) {
        *err = path + ": incomplete or bad window";
        return false;
    }
    return true;
}

// Loads all tables of a directory on the first request and returns the same object afterwards. A
// failed load is cached too, as a null pointer with its error text, so files corrected later are
// not picked up by a running program. The returned pointer stays valid while the cache exists,
// because the map owns the tables through unique_ptr and entries are never removed.
const Tables *get_tables(const std::string &dir, std::string *err)
{
    static std::map<std::string, std::unique_ptr<Tables>> cache;
    static std::map<std::string, std::string> errors;
    auto it = cache.find(dir);
    if (it != cache.end()) {
        *err = errors[dir];
        return it->second.get();
    }
    auto t = std::make_unique<Tables>();
    // The chain stops at the first loader that fails, so err names the first bad file.
    bool ok = load_pairs(dir + "/huffman_pairs.txt", t.get(), err) &&
              load_quads(dir + "/huffman_quads.txt", t.get(), err) &&
              load_small(dir + "/l3_small_tables.txt", t.get(), err) &&
              load_bands(dir + "/sfb_bands.txt", t.get(), err) &&
              load_header(dir + "/header_tables.txt", t.get(), err) &&
              load_window(dir + "/window_C.txt", t->window_c, nullptr, err) &&
              load_window(dir + "/window_D.txt", t->window_d, t->window_d_65536, err);
    if (!ok) t.reset();
    errors[dir] = *err;
    return (cache[dir] = std::move(t)).get();
}

// ---------------------------------------------------------------- bits

// Reads bits most significant first from a byte vector; bits past the end read
// as 0 and set `overrun`.
class BitReader {
public:
    // The start position is a bit index from the beginning of data, not from a frame, which lets
    // decode_granule start in the bytes of an earlier frame. The size limits reading only at the
    // end.
    BitReader(const uint8_t *data, size_t bytes, long bit) : data_(data), bits_((long)bytes * 8), pos_(bit) {}
    unsigned bit()
    {
        if (pos_ < 0 || pos_ >= bits_) {
            overrun_ = true;
            // The position keeps moving past the end, so differences of pos() still give the
            // number of bits the syntax asked for, and error messages can say how far a read went
            // over.
            pos_++;
            return 0;
        }
        // Example: position 10 is in byte 1 and is shifted down by 5, so it is the third bit from
        // the top.
        unsigned b = (data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u;
        pos_++;
        return b;
    }
    // A width of 0 returns 0 and leaves the position alone. Scalefactors with length 0 depend on
    // this, since they take no bits in the stream.
    unsigned read(int n)
    {
        unsigned v = 0;
        for (int i = 0; i < n; i++) v = (v << 1) | bit();
        return v;
    }
    long pos() const { return pos_; }
    bool overrun() const { return overrun_; }

private:
    const uint8_t *data_;
    long bits_;
    long pos_;
    bool overrun_ = false;
};

// Follows one bit per level until a leaf and returns its symbol, or -1 when the bits lead to no
// code word. It ends even past the end of the data, where the reader supplies zeros, because every
// step goes one level deeper into a finite tree.
int decode(const Tree &t, BitReader *br)
{
    int n = 0;
    while (t.nodes[(size_t)n].sym < 0) {
        int next = t.nodes[(size_t)n].child[br->bit()];
        if (next < 0) return -1;
        n = next;
    }
    return t.nodes[(size_t)n].sym;
}

// ---------------------------------------------------------------- header tables

const int kBitrate[2][3][16] = {
    // MPEG-1: layer I, II, III
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, -1},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, -1},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, -1}},
    // MPEG-2 and MPEG-2.5
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, -1},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1}},
};
// Rows are MPEG-1, MPEG-2 and MPEG-2.5, columns the sampling index. parse_header uses these
// built-in arrays and not the loaded tables, so headers can be parsed without the data files.
const int kRate[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

// The casts come before the shifts because a byte is promoted to int, where a value of 0x80 or
// more shifted by 24 would not fit.
uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
uint32_t le32(const uint8_t *p) { return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0]; }

// Cuts a fixed-width tag field at its first NUL. A field that fills its whole width has no
// terminator, which is why the string is built with an explicit length. Padding by spaces is kept.
std::string field_text(const uint8_t *p, size_t n)
{
    std::string s(reinterpret_cast<const char *>(p), n);
    auto nul = s.find('\0');
    if (nul != std::string::npos) s.erase(nul);
    return s;
}


std::string version_text(int mpeg) { return mpeg == 25 ? "2.5" : std::to_string(mpeg); }

}  // namespace

// ---------------------------------------------------------------- public helpers

std::string quote(const std::string &s)
{
    // Keeps the quoted text on one line of printable ASCII: a newline comes out as \x0a and a byte
    // of a UTF-8 sequence as its own \x escape. Looping over unsigned char keeps bytes from 0x80
    // up from turning negative in the comparisons and the hex output.
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c >= 0x20 && c < 0x7f) {
            out += (char)c;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out + "\"";
}

const ReferenceTables::Bands *ReferenceTables::find_bands(int rate) const
{
    for (int i = 0; i < nbands; i++)
        if (bands[i].rate == rate) return &bands[i];
    return nullptr;
}

const ReferenceTables *reference_tables(std::string *error, const std::string &dir)
{
    // Here the error is returned through an optional pointer and the result may be null;
    // standard_tables is the variant for callers that cannot go on without tables and throws
    // instead.
    std::string err;
    const Tables *t = get_tables(dir.empty() ? std::string(QUOB_TEST_DATA) : dir, &err);
    if (error) *error = err;
    return t;
}

const ReferenceTables &standard_tables()
{
    std::string err;
    const ReferenceTables *t = reference_tables(&err);
    if (!t) throw std::runtime_error("reference tables: " + err);
    return *t;
}

// Runs a 16-bit CRC with polynomial 0x8005, highest bit first, without reflection or a final
// inversion. The crc argument is the running value, so data in several pieces can be chained.
// Example: starting from 0, the byte 0x01 is shifted up to 0x8000 after seven steps, and the
// eighth drops the top bit and leaves 0x8005.
uint16_t crc16(const uint8_t *data, size_t len, uint16_t crc)
{
    for (size_t i = 0; i < len; i++) {
        crc ^= (uint16_t)(data[i] << 8);
        for (int b = 0; b < 8; b++) crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x8005) : (uint16_t)(crc << 1);
    }
    return crc;
}

// Covers the last two header bytes and the side information, and steps over bytes 4 and 5, where
// the CRC word itself is stored. The caller must make sure that 6 + side_info_bytes bytes can be
// read.
uint16_t frame_crc(const uint8_t *frame, int side_info_bytes)
{
    uint16_t crc = crc16(frame + 2, 2, 0xFFFF);
    return crc16(frame + 6, (size_t)side_info_bytes, crc);
}

// Reads exactly four bytes and writes *h only on success. Example: FF FB 90 00 has version bits 3
// (MPEG-1), layer bits 1 (Layer III), a set protection bit (no CRC), bitrate index 9 (128 kbit/s)
// and sampling index 0 (44100 Hz), which makes a frame of 417 bytes.
bool parse_header(const uint8_t *p, Header *h)
{
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
    Header r;
    r.version_bits = (p[1] >> 3) & 3;
    int layer_bits = (p[1] >> 1) & 3;
    r.bitrate_index = p[2] >> 4;
    r.sampling_index = (p[2] >> 2) & 3;
    // Refuses the reserved version, the reserved layer, the forbidden bitrate index 15 and the
    // reserved sampling index, so the lookups below stay within their tables. Bitrate index 0
    // passes because it means free format, and emphasis 2 passes because process reports it as an
    // issue.
    if (r.version_bits == 1 || layer_bits == 0 || r.bitrate_index == 15 || r.sampling_index == 3) return false;
    r.mpeg = r.version_bits == 3 ? 1 : r.version_bits == 2 ? 2 : 25;
    r.lsf = r.mpeg != 1;
    r.layer = 4 - layer_bits;
    // The header bit is inverted: 0 means that a CRC word follows the header.
    r.protection = (p[1] & 1) == 0;
    r.bitrate = kBitrate[r.lsf][r.layer - 1][r.bitrate_index];
    r.sample_rate = kRate[r.mpeg == 1 ? 0 : r.mpeg == 2 ? 1 : 2][r.sampling_index];
    r.padding = (p[2] >> 1) & 1;
    r.private_bit = p[2] & 1;
    r.mode = p[3] >> 6;
    r.mode_extension = (p[3] >> 4) & 3;
    r.copyright = (p[3] >> 3) & 1;
    r.original = (p[3] >> 2) & 1;
    r.emphasis = p[3] & 3;
    r.channels = r.mode == 3 ? 1 : 2;
    r.samples_per_frame = r.layer == 1 ? 384 : (r.layer == 3 && r.lsf) ? 576 : 1152;
    if (r.layer == 3) r.side_info_bytes = r.lsf ? (r.channels == 1 ? 9 : 17) : (r.channels == 1 ? 17 : 32);
    // A free-format header does not tell the length; 0 makes length_at go and search for the next
    // frame.
    r.frame_length = r.bitrate_index ? frame_length(r, r.bitrate) : 0;
    *h = r;
    return true;
}

int frame_length(const Header &h, int bitrate_kbps)
{
    long br = (long)bitrate_kbps * 1000;
    if (h.sample_rate <= 0) return 0;
    if (h.layer == 1) return (int)(12 * br / h.sample_rate + h.padding) * 4;
    if (h.layer == 3 && h.lsf) return (int)(72 * br / h.sample_rate + h.padding);
    return (int)(144 * br / h.sample_rate + h.padding);
}

// Appends one text per violated limit and leaves the list alone when the fields are in order, so
// process can take an empty list as permission to decode. Some ranges cannot be exceeded by values
// read from a stream, such as 4095 for a 12-bit field; they matter for a Granule filled in another
// way.
void check_granule_fields(const Granule &g, bool lsf, std::vector<std::string> *problems)
{
    auto bad = [&](const std::string &what, int v) { problems->push_back(what + " " + std::to_string(v)); };
    if (g.part2_3_length < 0 || g.part2_3_length > 4095) bad("part2_3_length", g.part2_3_length);
    // The count is in pairs, and 288 pairs cover all 576 lines. The 9-bit field can hold up to
    // 511, so a stream can break this limit.
    if (g.big_values < 0 || g.big_values > 288) bad("big_values", g.big_values);
    if (g.global_gain < 0 || g.global_gain > 255) bad("global_gain", g.global_gain);
    if (g.scalefac_compress < 0 || g.scalefac_compress > (lsf ? 511 : 15)) bad("scalefac_compress", g.scalefac_compress);
    if (g.window_switching_flag != 0 && g.window_switching_flag != 1) bad("window_switching_flag", g.window_switching_flag);
    if (g.window_switching_flag) {
        if (g.block_type < 1 || g.block_type > 3) bad("block_type with window switching", g.block_type);
        if (g.mixed_block_flag != 0 && g.mixed_block_flag != 1) bad("mixed_block_flag", g.mixed_block_flag);
        for (int w = 0; w < 3; w++)
            if (g.subblock_gain[w] < 0 || g.subblock_gain[w] > 7) bad("subblock_gain", g.subblock_gain[w]);
    } else {
        if (g.block_type != 0) bad("block_type without window switching", g.block_type);
        if (g.mixed_block_flag != 0) bad("mixed_block_flag without window switching", g.mixed_block_flag);
        if (g.region0_count < 0 || g.region0_count > 15) bad("region0_count", g.region0_count);
        if (g.region1_count < 0 || g.region1_count > 7) bad("region1_count", g.region1_count);
        // The sum is the index of the long band edge where region 2 starts, and the last edge has
        // index 22. The largest field values, 15 and 7, would give 24.
        if (g.region0_count + g.region1_count + 2 > 22)
            bad("region0_count + region1_count + 2", g.region0_count + g.region1_count + 2);
    }
    // With window switching the side information has only two table numbers, so the third is not
    // looked at. Tables 4 and 14 are not defined by the standard.
    for (int r = 0; r < (g.window_switching_flag ? 2 : 3); r++) {
        int t = g.table_select[r];
        if (t < 0 || t > 31 || t == 4 || t == 14) bad("table_select[" + std::to_string(r) + "]", t);
    }
    if (g.preflag != 0 && g.preflag != 1) bad("preflag", g.preflag);
    if (g.scalefac_scale != 0 && g.scalefac_scale != 1) bad("scalefac_scale", g.scalefac_scale);
    if (g.count1table_select != 0 && g.count1table_select != 1) bad("count1table_select", g.count1table_select);
}

// Recognises a tag at the very start of data and computes its full length including the 10-byte
// header. The four size bytes carry 7 bits each, so a set top bit means that this is no tag.
// Example: size bytes 00 00 02 01 give 2 * 128 + 1 = 257, and t.size becomes 267. The offset is
// left to the caller, and the size may go beyond the data.
bool find_id3v2(const uint8_t *data, size_t size, Id3v2Tag *tag)
{
    if (size < 10 || std::memcmp(data, "ID3", 3) != 0) return false;
    if (data[3] == 0xFF || data[4] == 0xFF) return false;
    for (int i = 6; i < 10; i++)
        if (data[i] & 0x80) return false;
    Id3v2Tag t;
    t.present = true;
    t.major = data[3];
    t.revision = data[4];
    t.flags = data[5];
    t.size = 10 + ((size_t)data[6] << 21 | (size_t)data[7] << 14 | (size_t)data[8] << 7 | data[9]);
    // In version 2.4 this flag announces a footer, which the stored size does not include.
    if (t.major == 4 && (t.flags & 0x10)) t.size += 10;
    *tag = t;
    return true;
}

// Looks only at the last 128 bytes of the given size, so anything behind the tag has to be
// excluded by the caller.
bool find_id3v1(const uint8_t *data, size_t size, Id3v1Tag *tag)
{
    if (size < 128) return false;
    const uint8_t *p = data + size - 128;
    if (std::memcmp(p, "TAG", 3) != 0) return false;
    Id3v1Tag t;
    t.present = true;
    t.offset = size - 128;
    t.title = field_text(p + 3, 30);
    t.artist = field_text(p + 33, 30);
    t.album = field_text(p + 63, 30);
    t.year = field_text(p + 93, 4);
    // A zero byte followed by a nonzero one at the end of the comment field is the ID3v1.1 form:
    // the comment shrinks to 28 bytes and the last one is the track number. Otherwise all 30 bytes
    // are comment.
    if (p[125] == 0 && p[126] != 0) {
        t.comment = field_text(p + 97, 28);
        t.track = p[126];
    } else {
        t.comment = field_text(p + 97, 30);
    }
    t.genre = p[127];
    *tag = t;
    return true;
}

// Expects the 32-byte footer to end exactly at end. Its size field counts the items and the footer
// but not a header; the top flag bit tells that a 32-byte header exists as well. Example: size 200
// with that bit set gives 232 bytes to cut off. The offset returned is relative to data.
bool find_ape(const uint8_t *data, size_t end, ApeTag *tag)
{
    if (end < 32) return false;
    const uint8_t *f = data + end - 32;
    if (std::memcmp(f, "APETAGEX", 8) != 0) return false;
    uint32_t size = le32(f + 12), flags = le32(f + 20);
    size_t total = (size_t)size + ((flags & 0x80000000u) ? 32 : 0);
    // Rejects a size smaller than the footer itself and a tag that would begin before the data,
    // which also keeps end - total from wrapping around.
    if (size < 32 || total > end) return false;
    tag->present = true;
    tag->size = total;
    tag->offset = end - total;
    return true;
}

bool find_xing(const uint8_t *frame, size_t len, const Header &h, XingTag *tag)
{
    if (h.layer != 3) return false;
    // A tag in a frame with a CRC word can be placed either directly behind header and side
    // information or two bytes later, so both places are tried for such frames. For MPEG-1 stereo
    // these are offsets 36 and 38.
    int offsets[2] = {4 + h.side_info_bytes, 6 + h.side_info_bytes};
    for (int k = 0; k < (h.protection ? 2 : 1); k++) {
        size_t t = (size_t)offsets[k];
        if (t + 8 > len) continue;
        bool xing = std::memcmp(frame + t, "Xing", 4) == 0, info = std::memcmp(frame + t, "Info", 4) == 0;
        if (!xing && !info) continue;
        XingTag x;
        x.present = true;
        x.magic = xing ? "Xing" : "Info";
        x.tag_offset = (int)t;
        x.flags = be32(frame + t + 4);
        // The fields follow in flag order; reading stops at the first one
        // that does not fit in the frame.
        size_t p = t + 8;
        bool fits = true;
        // The assignment inside the condition is intended: it runs only when the flag is set, and
        // once fits is false the later fields are all skipped. Example with all four flags and the
        // tag at 36: the count is read at 44, the byte size at 48, the seek table at 52 and the
        // scale at 152, and the trailer starts at 156.
        if ((x.flags & 1) && (fits = p + 4 <= len)) {
            x.has_frames = true;
            x.frames = be32(frame + p);
            p += 4;
        }
        if (fits && (x.flags & 2) && (fits = p + 4 <= len)) {
            x.has_bytes = true;
            x.bytes = be32(frame + p);
            p += 4;
        }
        if (fits && (x.flags & 4) && (fits = p + 100 <= len)) {
            x.has_toc = true;
            std::memcpy(x.toc, frame + p, 100);
            p += 100;
        }
        if (fits && (x.flags & 8) && (fits = p + 4 <= len)) {
            x.has_scale = true;
            x.vbr_scale = (int32_t)be32(frame + p);
            p += 4;
        }
        x.complete = fits;
        // The trailer is whatever follows the last field that was read, cut to 20 bytes or to the
        // end of the frame.
        size_t n = std::min<size_t>(20, len > p ? len - p : 0);
        x.trailer.assign(reinterpret_cast<const char *>(frame + p), n);
        *tag = x;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- the walker

namespace {

// Holds the state of one pass over the audio span: the free-format base length, and two marks in
// main_data that bound what a frame may refer back to. It keeps pointers and references to the
// data, the options and the result, so these have to outlive it, and an object is meant for a
// single run.
class Walker {
public:
    Walker(const uint8_t *data, const Options &opt, Result *r) : d_(data), opt_(opt), r_(r) {}

    void run(const Tables *tables);

private:
    const uint8_t *d_;
    const Options &opt_;
    Result *r_;
    const Tables *t_ = nullptr;
    size_t end_ = 0;
    int free_base_ = 0;           // free format: frame length without padding, once known
    Header free_ref_;             // the header the base belongs to
    // Frames may not reach back beyond this index. It moves forward after a tag frame and after a
    // loss of sync, while main_data itself keeps its older bytes.
    long reset_pos_ = 0;          // main_data index where the reservoir (re)starts
    long prev_end_bit_ = 0;       // end of the previous frame's main data, in bits

    void issue(long frame, size_t offset, const std::string &code, const std::string &text)
    {
        r_->issues.push_back({frame, offset, code, text});
    }
    // The length test comes first, because parse_header reads four bytes without knowing where the
    // data ends.
    bool header_at(size_t pos, Header *h) const { return pos + 4 <= end_ && parse_header(d_ + pos, h); }
    static bool same_stream(const Header &a, const Header &b)
    {
        // Bitrate, padding and channel mode are left out on purpose of the comparison, since they
        // may differ between frames of one stream.
        return a.version_bits == b.version_bits && a.layer == b.layer && a.sampling_index == b.sampling_index;
    }
    int padding_bytes(const Header &h) const { return h.padding * (h.layer == 1 ? 4 : 1); }
    int find_free_length(size_t pos, const Header &h);
    int length_at(size_t pos, const Header &h, bool *free_format);
    size_t find_frame(size_t from);
    void process(Frame *f);
    void parse_side_info(Frame *f);
    void decode_granule(Frame *f, int gr, int ch, long bit, long limit_bit);
};

// Free format: the frame ends where the next header with the same version,
// layer, sampling frequency and bitrate index 0 starts; a candidate counts only
// when the frame after it (same length without padding) also starts with such
// a header or lies at or past the end of the data.
int Walker::find_free_length(size_t pos, const Header &h)
{
    auto matches = [&](size_t p) {
        Header c;
        return header_at(p, &c) && same_stream(c, h) && c.bitrate_index == 0;
    };
    // Tries the length found earlier before scanning. If no matching header stands at that
    // distance, the scan below runs again from scratch, so a changed frame size can be picked up.
    if (free_base_ > 0 && same_stream(free_ref_, h)) {
        size_t len = (size_t)(free_base_ + padding_bytes(h));
        if (pos + len >= end_ || matches(pos + len)) return (int)len;
    }
    // Header, CRC word and side information cannot hold the next header, so candidates start one
    // byte behind them.
    size_t min_len = 4 + (h.protection ? 2 : 0) + (size_t)h.side_info_bytes + 1;
    size_t max_len = 16384;  // the longest free-format frame the encoder accepts fits its bit buffer
    for (size_t c = pos + min_len; c + 4 <= end_ && c <= pos + max_len; c++) {
        if (!matches(c)) continue;
        Header n;
        parse_header(d_ + c, &n);
        // The stored base has no padding, because padding varies from frame to frame. Example: a
        // padded Layer III frame with its successor 501 bytes away gives base 500, and a following
        // frame without padding is then expected to be 500 long.
        int base = (int)(c - pos) - padding_bytes(h);
        size_t after = c + (size_t)(base + padding_bytes(n));
        if (after >= end_ || matches(after)) {
            // The base is remembered only after a second header has confirmed it; the returned
            // length still includes this frame's padding.
            free_base_ = base;
            free_ref_ = h;
            return (int)(c - pos);
        }
    }
    return 0;
}

// Returns 0 when a free-format frame has no recognisable end. In the free-format case the search
// can change free_base_ and free_ref_, which is why find_frame saves them first.
int Walker::length_at(size_t pos, const Header &h, bool *free_format)
{
    *free_format = h.bitrate_index == 0;
    if (!*free_format) return h.frame_length;
    return find_free_length(pos, h);
}

// The next position at or after `from` with a frame header whose frame is
// followed by another header of the same stream, or ends at or past the end of
// the data; npos when there is none.
size_t Walker::find_frame(size_t from)
{
    for (size_t p = from; p + 4 <= end_; p++) {
        Header h;
        if (!header_at(p, &h)) continue;
        bool ff;
        // A chance match of the sync pattern inside other data could leave a wrong free-format
        // length behind. The saved values are put back for every rejected position and kept as
        // changed only for the accepted one.
        int saved_base = free_base_;
        Header saved_ref = free_ref_;
        int len = length_at(p, h, &ff);
        if (len <= 0) {
            free_base_ = saved_base;
            free_ref_ = saved_ref;
            continue;
        }
        size_t next = p + (size_t)len;
        Header n;
        // A frame that reaches the end of the data has nothing behind it to confirm it and is
        // accepted as it is, even if it is cut short.
        if (next >= end_ || (header_at(next, &n) && same_stream(n, h))) return p;
        free_base_ = saved_base;
        free_ref_ = saved_ref;
    }
    return std::string::npos;
}

// Visits the frames in stream order, because the reservoir marks and the free-format length carry
// over from one to the next. Each turn of the loop either moves pos forward or leaves it.
void Walker::run(const Tables *tables)
{
    t_ = tables;
    end_ = r_->audio_end;
    size_t pos = r_->audio_start;
    size_t first = find_frame(pos);
    if (first == std::string::npos) {
        // An empty span produces no issue, only a result without frames.
        if (end_ > pos) issue(-1, pos, "junk", std::to_string(end_ - pos) + " bytes without a frame");
        r_->first_frame = end_;
        return;
    }
    r_->first_frame = first;
    if (first > pos) issue(-1, pos, "junk", std::to_string(first - pos) + " bytes before the first frame");
    pos = first;
    while (pos < end_) {
        Header h;
        if (!header_at(pos, &h)) {
            // The search starts one byte on, since pos itself has just been found to hold no
            // header.
            size_t next = find_frame(pos + 1);
            if (next == std::string::npos) {
                issue((long)r_->frames.size(), pos, "junk",
                      std::to_string(end_ - pos) + " bytes after the last frame");
                break;
            }
            issue((long)r_->frames.size(), pos, "sync",
                  "no frame header; " + std::to_string(next - pos) + " bytes skipped");
            // main_data_begin counts back over bytes that have now been skipped, so frames after
            // the gap must not use data from before it. The end mark is moved too; otherwise the
            // first frame after the gap would be compared with the frame before it.
            reset_pos_ = (long)r_->main_data.size();
            prev_end_bit_ = reset_pos_ * 8;
            pos = next;
            continue;
        }
        Frame f;
        f.index = r_->frames.size();
        f.offset = pos;
        f.hdr = h;
        f.length = length_at(pos, h, &f.free_format);
        if (f.length <= 0) {
            // Taking the rest of the data as one frame makes the length positive, so the loop is
            // sure to end.
            issue((long)f.index, pos, "free_format", "no following frame found; taken to the end of the data");
            f.length = (int)(end_ - pos);
        }
        if (pos + (size_t)f.length > end_) {
            f.truncated = true;
            issue((long)f.index, pos, "truncated",
                  std::to_string(pos + (size_t)f.length - end_) + " bytes missing of " + std::to_string(f.length));
        }
        if (!r_->frames.empty()) {
            const Header &prev = r_->frames.back().hdr;
            // A change of version, layer or rate is reported, but the walk goes on with the new
            // header.
            if (!same_stream(prev, h))
                issue((long)f.index, pos, "stream_change",
                      "version " + version_text(prev.mpeg) + "->" + version_text(h.mpeg) + ", layer " +
                          std::to_string(prev.layer) + "->" + std::to_string(h.layer) + ", rate " +
                          std::to_string(prev.sample_rate) + "->" + std::to_string(h.sample_rate));
        }
        // process works on the local frame, whose index equals the number of frames stored so far.
        // After the move f must not be used any more, so the lines below read the stored copy.
        process(&f);
        r_->frames.push_back(std::move(f));
        if (r_->frames.back().truncated) break;
        pos += (size_t)r_->frames.back().length;
    }
}

// Reads the fields in stream order, so no read may be moved or skipped. The widths add up to the
// size from the header: in MPEG-1 stereo 9 + 3 + 8 bits, then 59 bits for each of four granule
// parts, make 256 bits or 32 bytes. The caller must have checked that these bytes are present.
void Walker::parse_side_info(Frame *f)
{
    const Header &h = f->hdr;
    const uint8_t *p = d_ + f->offset + 4 + (h.protection ? 2 : 0);
    BitReader br(p, (size_t)h.side_info_bytes, 0);
    SideInfo &si = f->si;
    int nch = h.channels;
    f->granules = h.lsf ? 1 : 2;
    if (!h.lsf) {
        si.main_data_begin = (int)br.read(9);
        si.private_bits = (int)br.read(nch == 1 ? 5 : 3);
        for (int ch = 0; ch < nch; ch++)
            for (int k = 0; k < 4; k++) si.scfsi[ch][k] = (int)br.bit();
    } else {
        si.main_data_begin = (int)br.read(8);
        si.private_bits = (int)br.read(nch == 1 ? 1 : 2);
    }
    for (int gr = 0; gr < f->granules; gr++)
        for (int ch = 0; ch < nch; ch++) {
            Granule &g = si.gr[gr][ch];
            g.part2_3_length = (int)br.read(12);
            g.big_values = (int)br.read(9);
            g.global_gain = (int)br.read(8);
            g.scalefac_compress = (int)br.read(h.lsf ? 9 : 4);
            g.window_switching_flag = (int)br.bit();
            // Both branches take 22 bits after the flag (2 + 1 + 10 + 9, or 15 + 4 + 3), so the
            // fields behind them are found at the same place.
            if (g.window_switching_flag) {
                g.block_type = (int)br.read(2);
                g.mixed_block_flag = (int)br.bit();
                for (int r = 0; r < 2; r++) g.table_select[r] = (int)br.read(5);
                for (int w = 0; w < 3; w++) g.subblock_gain[w] = (int)br.read(3);
            } else {
                for (int r = 0; r < 3; r++) g.table_select[r] = (int)br.read(5);
                g.region0_count = (int)br.read(4);
                g.region1_count = (int)br.read(3);
            }
            // MPEG-2 has no such bit; derive sets preflag from scalefac_compress there.
            if (!h.lsf) g.preflag = (int)br.bit();
            g.scalefac_scale = (int)br.bit();
            g.count1table_select = (int)br.bit();
            f->part2_3_bits += g.part2_3_length;
        }
    f->side_info_valid = true;
}

// Region starts (lines) and scalefactor lengths of one granule, from its side
// information. Short blocks: region 1 starts after the first three short bands
// (3 * s[3] lines), mixed blocks after the first eight entries of the mixed
// band layout (long widths, then each short width three times), start and stop
// blocks at long band 8; there is no region 2 with window switching.
void derive(const Tables *t, const Header &h, const SideInfo &si, int gr, int ch, Granule *g)
{
    // Without tables, or with a rate they do not list, the region starts are left as they were.
    const Bands *b = t ? t->find_bands(h.sample_rate) : nullptr;
    if (b) {
        if (g->window_switching_flag) {
            if (g->block_type == 2 && !g->mixed_block_flag) {
                g->region1_start = 3 * b->s[3];
            } else if (g->block_type == 2) {
                // n counts entries of the layout, not lines. If mixed_long has eight widths, they
                // alone make up the sum; if it has six, the first short width is added twice to
                // reach eight.
                int sum = 0, n = 0;
                for (int w : b->mixed_long)
                    if (n < 8) sum += w, n++;
                for (size_t k = 0; n < 8 && k < b->mixed_short.size(); k++)
                    for (int rep = 0; rep < 3 && n < 8; rep++) sum += b->mixed_short[k], n++;
                g->region1_start = sum;
            } else {
                g->region1_start = b->l[8];
            }
            // Placing region 2 at the last line makes it empty in decode_granule, where
            // table_select[2] was not read from the stream.
            g->region2_start = 576;
        } else {
            // The counts are stored one less than the number of bands. Example: region0_count 7
            // and region1_count 5 start region 1 at l[8] and region 2 at l[14]. The limit of 22
            // keeps field values that were already reported as bad within the edge table.
            int i1 = std::min(g->region0_count + 1, 22), i2 = std::min(g->region0_count + g->region1_count + 2, 22);
            g->region1_start = b->l[i1];
            g->region2_start = b->l[i2];
        }
        // Region 1 is limited first because it is the lower bound of the clamp on the next line,
        // which needs its bounds in order. decode_granule then gets region starts that never
        // decrease.
        g->region1_start = std::min(g->region1_start, 576);
        g->region2_start = std::clamp(g->region2_start, g->region1_start, 576);
    }
    if (!t) return;
    bool short_blocks = g->window_switching_flag && g->block_type == 2;
    if (!h.lsf) {
        // One 4-bit code selects two widths, s1 for the lower bands and s2 for the upper. Short
        // blocks have six bands of each kind in three windows, hence 18 and 18; a mixed block
        // replaces the first three short bands by eight long ones, hence 8 + 9 = 17 and 18.
        int s1 = t->slen[g->scalefac_compress & 15][0], s2 = t->slen[g->scalefac_compress & 15][1];
        g->slen[0] = s1;
        g->slen[1] = s2;
        if (short_blocks)
            g->part2_expected = g->mixed_block_flag ? 17 * s1 + 18 * s2 : 18 * s1 + 18 * s2;
        else {
            static const int group_bands[4] = {6, 5, 5, 5};
            // A group whose scfsi bit is set is taken over from granule 0 and costs no bits in
            // granule 1. Example: with s1 = 3, s2 = 2 and no sharing, 11 * 3 + 10 * 2 = 53 bits
            // are expected.
            for (int k = 0; k < 4; k++)
                if (!(gr == 1 && si.scfsi[ch][k])) g->part2_expected += group_bands[k] * (k < 2 ? s1 : s2);
        }
        return;
    }
    int sfc = g->scalefac_compress, row;
    // The right channel of a frame with intensity stereo, shown by the low bit of the mode
    // extension, divides scalefac_compress in its own way.
    bool is_right = ch == 1 && h.mode == 1 && (h.mode_extension & 1);
    int *s = g->slen;
    if (!is_right) {
        if (sfc < 400) {
            // The four lengths are packed into one number with mixed bases. Example: 250 >> 4 is
            // 15, which gives 3 and 0, and the low four bits, 10, give 2 and 2. In the next range,
            // 450 becomes 50 and gives 2, 2, 2 and 0.
            s[0] = (sfc >> 4) / 5, s[1] = (sfc >> 4) % 5, s[2] = (sfc & 15) >> 2, s[3] = sfc & 3, row = 0;
        } else if (sfc < 500) {
            sfc -= 400;
            s[0] = (sfc >> 2) / 5, s[1] = (sfc >> 2) % 5, s[2] = sfc & 3, s[3] = 0, row = 1;
        } else {
            sfc -= 500;
            s[0] = sfc / 3, s[1] = sfc % 3, s[2] = 0, s[3] = 0, row = 2;
        }
        g->preflag = row == 2;
    } else {
        // The lowest bit is not part of the lengths. Example: a field of 400 gives 200, which
        // falls in the second range; 20 is left after subtracting 180 and splits into 1, 1, 0 and
        // 0.
        int isc = sfc >> 1;
        if (isc < 180) {
            s[0] = isc / 36, s[1] = (isc % 36) / 6, s[2] = (isc % 36) % 6, s[3] = 0, row = 3;
        } else if (isc < 244) {
            isc -= 180;
            s[0] = (isc % 64) >> 4, s[1] = (isc % 16) >> 2, s[2] = isc % 4, s[3] = 0, row = 4;
        } else {
            isc -= 244;
            s[0] = isc / 3, s[1] = isc % 3, s[2] = 0, s[3] = 0, row = 5;
        }
        g->preflag = 0;
    }
    int kind = short_blocks ? (g->mixed_block_flag ? 2 : 1) : 0;
    // Each partition contributes its number of scalefactors times its length. The row chosen here
    // has to agree with the one decode_granule computes again from the same field.
    for (int k = 0; k < 4; k++) g->part2_expected += s[k] * t->nr_of_sfb[row][kind][k];
}

// Decodes scalefactors, pairs and quadruples in this order and checks the bits used against
// part2_3_length. It needs the slen and region values that derive has set, fields without
// problems, and bit as the granule's start in main_data. On an early return decoded stays unset,
// which process takes as a failed granule.
void Walker::decode_granule(Frame *f, int gr, int ch, long bit, long limit_bit)
{
    const Header &h = f->hdr;
    Granule &g = f->si.gr[gr][ch];
    const Tables &t = *t_;
    long fi = (long)f->index;
    std::string where = "gr " + std::to_string(gr) + " ch " + std::to_string(ch) + ": ";
    const std::vector<uint8_t> &md = r_->main_data;
    // Reading stops at the end of this frame's own bytes. The start may well lie before them, in
    // data that earlier frames left in the reservoir.
    BitReader br(md.data(), std::min(md.size(), (size_t)((limit_bit + 7) / 8)), bit);
    long end = bit + g.part2_3_length;

    // Scalefactors.
    bool short_blocks = g.window_switching_flag && g.block_type == 2;
    if (!h.lsf) {
        int s1 = g.slen[0], s2 = g.slen[1];
        if (short_blocks) {
            int sfb = 0;
            if (g.mixed_block_flag) {
                // A mixed block has long bands 0 to 7 and continues with short band 3, so the
                // first three short bands have no scalefactors of their own.
                for (; sfb < 8; sfb++) g.scalefac_l[sfb] = (int)br.read(s1);
                sfb = 3;
            }
            // The last short band, index 12, is not transmitted, so the loop ends at 11.
            for (; sfb < 12; sfb++)
                for (int w = 0; w < 3; w++) g.scalefac_s[sfb][w] = (int)br.read(sfb < 6 ? s1 : s2);
        } else {
            static const int group_start[5] = {0, 6, 11, 16, 21};
            // Shared groups are copied from granule 0 of the same channel, so granule 0 has to be
            // handled before granule 1.
            for (int k = 0; k < 4; k++)
                for (int sfb = group_start[k]; sfb < group_start[k + 1]; sfb++)
                    g.scalefac_l[sfb] = (gr == 1 && f->si.scfsi[ch][k]) ? f->si.gr[0][ch].scalefac_l[sfb]
                                                                       : (int)br.read(k < 2 ? s1 : s2);
        }
    } else {
        bool is_right = ch == 1 && h.mode == 1 && (h.mode_extension & 1);
        int sfc = g.scalefac_compress;
        // Uses the same limits as derive. The lengths in g.slen belong to that row, so a change in
        // one place needs the same change in the other.
        int row = is_right ? ((sfc >> 1) < 180 ? 3 : (sfc >> 1) < 244 ? 4 : 5) : (sfc < 400 ? 0 : sfc < 500 ? 1 : 2);
        int kind = short_blocks ? (g.mixed_block_flag ? 2 : 1) : 0;
        int k = 0;
        for (int part = 0; part < 4; part++)
            for (int j = 0; j < t.nr_of_sfb[row][kind][part]; j++, k++) {
                int v = (int)br.read(g.slen[part]);
                if (kind == 0) {
                    if (k < 22) g.scalefac_l[k] = v;
                } else {
                    // k counts scalefactors across all four partitions. In short blocks three in a
                    // row belong to one band, one for each window. Example in a mixed block: k =
                    // 10 is the fifth value after the six long ones, so kk = 4 and it goes to band
                    // 4, window 1.
                    int kk = k, first = 0;
                    if (kind == 2) {
                        if (k < 6) {
                            g.scalefac_l[k] = v;
                            continue;
                        }
                        kk = k - 6, first = 3;
                    }
                    int sfb = first + kk / 3;
                    if (sfb < 13) g.scalefac_s[sfb][kk % 3] = v;
                }
            }
    }
    g.part2_bits = (int)(br.pos() - bit);
    if (br.pos() > end) {
        issue(fi, f->offset, "part2_3",
              where + "scalefactors take " + std::to_string(g.part2_bits) + " bits, part2_3_length is " +
                  std::to_string(g.part2_3_length));
        return;
    }


    // Big-values pairs: hcod, linbits x, sign x, linbits y, sign y.
    if (opt_.keep_values) g.values.assign(576, 0);
    // big_values counts pairs, so the end line is twice that, limited to the 576 lines.
    int bv_end = std::min(2 * g.big_values, 576);
    // Regions are cut at the end of the big values. Example: starts 36 and 288 with bv_end 200
    // give the bounds 0, 36, 200, 200, so region 2 is empty and its table is never used.
    int bounds[4] = {0, std::min(g.region1_start, bv_end), std::min(g.region2_start, bv_end), bv_end};
    long bv_from = br.pos();
    for (int r = 0; r < 3; r++) {
        int tab = g.table_select[r];
        const PairTable &pt = t.pair[tab];
        // A nonexistent table matters only when its region has lines. Table 0 needs no code list:
        // its pairs are zero and take no bits.
        if (bounds[r + 1] > bounds[r] && tab != 0 && !pt.exists) {
            issue(fi, f->offset, "huffman", where + "region " + std::to_string(r) + " uses table " + std::to_string(tab));
            return;
        }
        for (int line = bounds[r]; line < bounds[r + 1]; line += 2) {
            int x = 0, y = 0;
            if (tab != 0) {
                int sym = decode(t.pair_tree[pt.codes], &br);
                if (sym < 0) {
                    issue(fi, f->offset, "huffman", where + "invalid code at line " + std::to_string(line));
                    return;
                }
                x = sym >> 4, y = sym & 15;
                // The extra bits follow only when the table has linbits and the value is the
                // escape 15; in a table without linbits 15 is an ordinary value. Example: symbol
                // 0xF3 with linbits 4 and the bits 0101 and 1 gives x = 15 + 5 = 20 and then -20,
                // after which y = 3 takes just its sign bit.
                if (pt.linbits && x == 15) x += (int)br.read(pt.linbits);
                if (x && br.bit()) x = -x;
                if (pt.linbits && y == 15) y += (int)br.read(pt.linbits);
                if (y && br.bit()) y = -y;
            }
            g.max_value = std::max({g.max_value, std::abs(x), std::abs(y)});
            if (opt_.keep_values) g.values[(size_t)line] = x, g.values[(size_t)line + 1] = y;
        }
    }
    g.bigvalue_bits = (int)(br.pos() - bv_from);
    // Compared once after all pairs, so decoding may already have run into the bits of the next
    // granule. The result is then reported and the granule does not count as decoded.
    if (br.pos() > end) {
        issue(fi, f->offset, "huffman",
              where + "big values end " + std::to_string(br.pos() - end) + " bits past part2_3_length (" +
                  std::to_string(g.part2_3_length) + ")");
        return;
    }

    // Count1 quadruples until part2_3_length is used up or 576 lines are reached.
    const Tree &qt = t.quad_tree[g.count1table_select];
    int line = bv_end;
    long c1_from = br.pos();
    while (br.pos() < end && line + 4 <= 576) {
        int q = decode(qt, &br);
        if (q < 0) {
            issue(fi, f->offset, "huffman", where + "invalid count1 code at line " + std::to_string(line));
            return;
        }
        // The symbol is the pattern of nonzero values with v in the top bit. Example: 9 means that
        // v and y are nonzero, so two sign bits follow the code, v's first.
        int v[4] = {(q >> 3) & 1, (q >> 2) & 1, (q >> 1) & 1, q & 1};
        for (int k = 0; k < 4; k++) {
            if (v[k] && br.bit()) v[k] = -1;
            if (opt_.keep_values) g.values[(size_t)line + (size_t)k] = v[k];
            if (v[k]) g.max_value = std::max(g.max_value, 1);
        }
        line += 4;
        g.count1_quads++;
    }
    g.count1_bits = (int)(br.pos() - c1_from);
    g.zero_start = line;
    // Set before the length checks below: a quadruple that runs over, or bits left unused, is
    // reported, but the granule still counts as decoded.
    g.decoded = true;
    if (br.pos() > end)
        issue(fi, f->offset, "part2_3",
              where + "last count1 quadruple ends " + std::to_string(br.pos() - end) +
                  " bits past part2_3_length " + std::to_string(g.part2_3_length));
    else if (br.pos() < end)
        issue(fi, f->offset, "stuffing",
              where + std::to_string(end - br.pos()) + " bits of part2_3_length " + std::to_string(g.part2_3_length) +
                  " left after 576 lines");
    if (br.overrun())
        issue(fi, f->offset, "huffman", where + "read past the main data of the frame");
}

// Checks one frame in stages that build on each other: size, side information, CRC, field limits,
// reservoir, then Huffman data. A failure in an early stage ends the work or bars decoding, so
// later stages can rely on the earlier ones. It also advances the reservoir state, so it has to
// run exactly once per frame and in order.
void Walker::process(Frame *f)
{
    const Header &h = f->hdr;
    long fi = (long)f->index;
    if (h.emphasis == 2) issue(fi, f->offset, "emphasis", "reserved emphasis value 2");
    if (h.layer != 3) {
        issue(fi, f->offset, "layer", "layer " + std::to_string(h.layer));
        return;
    }
    size_t avail = std::min((size_t)f->length, end_ - f->offset);
    size_t si_end = 4 + (h.protection ? 2 : 0) + (size_t)h.side_info_bytes;
    if (avail < si_end) {
        // For a truncated frame run has already reported the missing bytes, so no second issue is
        // added.
        if (!f->truncated) issue(fi, f->offset, "truncated", "frame shorter than its side information");
        return;
    }
    parse_side_info(f);
    const uint8_t *p = d_ + f->offset;
    if (h.protection) {
        f->crc_checked = true;
        f->crc_stored = (uint16_t)(p[4] << 8 | p[5]);
        // The size test above guarantees the bytes that frame_crc reads.
        f->crc_computed = frame_crc(p, h.side_info_bytes);
        f->crc_ok = f->crc_stored == f->crc_computed;
    }
    f->main_data_bytes = (int)(avail - si_end);

    // Only the first frame can be a tag frame. The test comes before the CRC issue, so a mismatch
    // in a tag frame is stored in the frame but not reported.
    if (f->index == 0 && !f->truncated && find_xing(p, avail, h, &r_->xing)) {
        // The tag frame is no audio: its bytes do not belong to the reservoir,
        // and its side information is not that of coded audio.
        f->tag_frame = true;
        r_->xing.frame = f->index;
        r_->xing.offset = f->offset + (size_t)r_->xing.tag_offset;
        f->region_start = (long)r_->main_data.size();
        // The reservoir starts empty behind the tag frame, so an audio frame that points back into
        // it is reported as lacking data.
        reset_pos_ = f->region_start;
        prev_end_bit_ = reset_pos_ * 8;
        return;
    }

    if (f->crc_checked && !f->crc_ok) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "stored 0x%04x, computed 0x%04x", f->crc_stored, f->crc_computed);
        issue(fi, f->offset, "crc", buf);
    }

    bool fields_ok[2][2] = {{true, true}, {true, true}};
    for (int gr = 0; gr < f->granules; gr++)
        for (int ch = 0; ch < h.channels; ch++) {
            Granule &g = f->si.gr[gr][ch];
            std::vector<std::string> problems;
            check_granule_fields(g, h.lsf, &problems);
            if (!h.lsf && g.window_switching_flag && g.block_type == 2 &&
                (f->si.scfsi[ch][0] | f->si.scfsi[ch][1] | f->si.scfsi[ch][2] | f->si.scfsi[ch][3]))
                problems.push_back("scfsi set in a frame with short blocks");
            for (const auto &pr : problems)
                issue(fi, f->offset, "field", "gr " + std::to_string(gr) + " ch " + std::to_string(ch) + ": " + pr);
            // Decoding is barred for each granule and channel separately, so one bad field does
            // not hide the findings in the others.
            fields_ok[gr][ch] = problems.empty();
            // Runs even when fields are bad, because it limits the values it uses as indices. It
            // has to come before the next test, which needs part2_expected.
            derive(t_, h, f->si, gr, ch, &g);
            if (t_ && g.part2_expected > g.part2_3_length) {
                issue(fi, f->offset, "part2_3",
                      "gr " + std::to_string(gr) + " ch " + std::to_string(ch) + ": scalefactors need " +
                          std::to_string(g.part2_expected) + " bits, part2_3_length is " +
                          std::to_string(g.part2_3_length));
                fields_ok[gr][ch] = false;
            }
        }

    // Joint stereo coding needs the same block type in both channels.
    if (h.mode == 1 && h.mode_extension != 0 && h.channels == 2)
        for (int gr = 0; gr < f->granules; gr++) {
            const Granule &a = f->si.gr[gr][0], &b = f->si.gr[gr][1];
            if (a.block_type != b.block_type || a.mixed_block_flag != b.mixed_block_flag)
                issue(fi, f->offset, "stereo",
                      "gr " + std::to_string(gr) + ": block types " + std::to_string(a.block_type) + "/" +
                          std::to_string(b.block_type) + ", mixed " + std::to_string(a.mixed_block_flag) + "/" +
                          std::to_string(b.mixed_block_flag) + " with mode extension " +
                          std::to_string(h.mode_extension));
        }

    // The reservoir: this frame's bytes after the side information join the
    // main-data stream; its data starts main_data_begin bytes before them.
    long P = (long)r_->main_data.size();
    f->region_start = P;
    r_->main_data.insert(r_->main_data.end(), p + si_end, p + avail);
    f->reservoir = P - reset_pos_;
    // Example: with P = 1000 and main_data_begin 200 the data starts at byte 800, bit 6400. If the
    // granules take 4000 bits, it ends at bit 10400, which just fits when the frame brings 300
    // bytes of its own (1300 * 8).
    long start = P - f->si.main_data_begin;
    f->data_start_bit = start * 8;
    f->data_end_bit = f->data_start_bit + f->part2_3_bits;
    long limit_bit = (P + f->main_data_bytes) * 8;
    bool data_ok = !f->truncated;
    // The reservoir holds the bytes collected since the last restart, without this frame's own.
    // Pointing further back would read data of another context or a negative position, so nothing
    // is decoded.
    if (f->si.main_data_begin > f->reservoir) {
        issue(fi, f->offset, "reservoir",
              "main_data_begin " + std::to_string(f->si.main_data_begin) + ", only " + std::to_string(f->reservoir) +
                  " bytes available");
        data_ok = false;
    } else if (f->data_start_bit < prev_end_bit_) {
        // An overlap is reported but does not prevent decoding, since all the bytes are there.
        issue(fi, f->offset, "overlap",
              "main data starts " + std::to_string(prev_end_bit_ - f->data_start_bit) +
                  " bits before the end of the previous frame's");
    }
    if (f->data_end_bit > limit_bit && !f->truncated) {
        issue(fi, f->offset, "overflow",
              "main data ends " + std::to_string(f->data_end_bit - limit_bit) + " bits past the end of the frame");
        data_ok = false;
    }
    // The mark never moves back, so a frame whose data ends early cannot hide an overlap between
    // its neighbours.
    prev_end_bit_ = std::max(prev_end_bit_, f->data_end_bit);
    if (!data_ok || !t_ || !opt_.huffman) return;
    long bit = f->data_start_bit;
    bool all = true;
    for (int gr = 0; gr < f->granules; gr++)
        for (int ch = 0; ch < h.channels; ch++) {
            if (fields_ok[gr][ch]) decode_granule(f, gr, ch, bit, limit_bit);
            all = all && f->si.gr[gr][ch].decoded;
            // The position advances by the declared length and not by the bits decoded, so the
            // next granule is found even when this one was skipped or failed.
            bit += f->si.gr[gr][ch].part2_3_length;
        }
    f->data_decoded = all;
}

}  // namespace

// ---------------------------------------------------------------- entry points

size_t Result::count(const std::string &code) const
{
    size_t n = 0;
    for (const auto &i : issues) n += i.code == code;
    return n;
}

std::string Result::issues_text() const
{
    std::ostringstream os;
    for (const auto &i : issues)
        os << "frame " << i.frame << " offset " << i.offset << " " << i.code << ": " << i.text << "\n";
    return os.str();
}

// Cuts tags off both ends, walks what is left and then compares the Xing frame count with the
// frames found. Problems of any kind end up in the returned issues, so a caller judges a file by
// that list.
Result walk(const uint8_t *data, size_t size, const Options &opt)
{
    Result r;
    r.file_size = size;
    const Tables *tables = nullptr;
    if (opt.huffman) {
        std::string err;
        tables = get_tables(opt.table_dir.empty() ? std::string(QUOB_TEST_DATA) : opt.table_dir, &err);
        // Missing tables are an issue but do not end the walk; the null pointer only turns off the
        // checks that need them.
        if (!tables) r.issues.push_back({-1, 0, "tables", err});
    }
    r.tables_loaded = tables != nullptr;

    size_t start = 0;
    Id3v2Tag tag;
    // Several ID3v2 tags in a row are skipped, and the first one is kept for the report. A
    // recognised tag has at least 10 bytes, so the loop always advances, and start never exceeds
    // size because a tag that is too long ends it.
    while (find_id3v2(data + start, size - start, &tag)) {
        tag.offset = start;
        if (!r.id3v2.present) r.id3v2 = tag;
        if (tag.size > size - start) {
            r.issues.push_back({-1, start, "tag", "ID3v2 size " + std::to_string(tag.size) + " runs past the end"});
            start = size;
            break;
        }
        start += tag.size;
    }
    if (!r.id3v2.present && size >= 3 && std::memcmp(data, "ID3", 3) == 0)
        r.issues.push_back({-1, 0, "tag", "malformed ID3v2 header"});
    size_t end = size;
    // The ID3v1 block is cut first because it is the last thing in the file, and find_ape expects
    // its footer right at the end it is given. Requiring 128 bytes after start keeps the block
    // from overlapping an ID3v2 tag.
    if (end - start >= 128 && find_id3v1(data, end, &r.id3v1)) end -= 128;
    if (find_ape(data + start, end - start, &r.ape)) {
        // find_ape counted from start; the sum makes it a file offset like the others.
        r.ape.offset += start;
        end = r.ape.offset;
    }
    r.audio_start = start;
    r.audio_end = end;

    Walker w(data, opt, &r);
    w.run(tables);
    // The tag frame is in frames but holds no audio, so it is left out of the number that the
    // tag's own count is compared with.
    r.audio_frames = r.frames.size() - (r.xing.present ? 1 : 0);
    if (r.xing.present && r.xing.has_frames && r.xing.frames != r.audio_frames)
        r.issues.push_back({(long)r.xing.frame, r.xing.offset, "xing_frames",
                            "tag says " + std::to_string(r.xing.frames) + " frames, " +
                                std::to_string(r.audio_frames) + " audio frames found"});
    return r;
}

Result walk_bytes(const std::string &bytes, const Options &opt)
{
    return walk(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), opt);
}

Result walk_file(const std::string &path, const Options &opt)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        Result r;
        // An unreadable file gives a result with this one issue and no frames, so callers need no
        // separate error path.
        r.issues.push_back({-1, 0, "junk", "cannot read " + path});
        return r;
    }
    // The extra parentheses around the first iterator keep the line from being read as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return walk_bytes(bytes, opt);
}

// ---------------------------------------------------------------- report

std::string format_frame(const Frame &f)
{
    const Header &h = f.hdr;
    std::ostringstream os;
    os << "frame " << f.index << " offset=" << f.offset << " length=" << f.length << " version=" << version_text(h.mpeg)
       << " layer=" << h.layer << " bitrate=" << h.bitrate << " rate=" << h.sample_rate << " mode=" << h.mode
       << " mode_ext=" << h.mode_extension << " channels=" << h.channels << " crc=" << (h.protection ? 1 : 0)
       << " padding=" << h.padding << " private=" << h.private_bit << " copyright=" << h.copyright
       << " original=" << h.original << " emphasis=" << h.emphasis << " free=" << (f.free_format ? 1 : 0);
    if (f.truncated) os << " truncated=1";
    if (f.tag_frame) os << " tag=1";
    if (f.crc_checked) {
        char buf[48];
        std::snprintf(buf, sizeof buf, " crc_stored=0x%04x crc_ok=%d", f.crc_stored, f.crc_ok ? 1 : 0);
        os << buf;
    }
    // Frames of other layers, and frames too short for their side information, end their line
    // here.
    if (f.side_info_valid)
        os << " main_data_begin=" << f.si.main_data_begin << " private_bits=" << f.si.private_bits
           << " reservoir=" << f.reservoir << " main_bytes=" << f.main_data_bytes << " part2_3_bits=" << f.part2_3_bits
           << " decoded=" << (f.data_decoded ? 1 : 0);
    return os.str();
}

// gr and ch must lie within the frame's granules and channels; format_report takes its loop limits
// from the frame for this reason.
std::string format_granule(const Frame &f, int gr, int ch)
{
    const Granule &g = f.si.gr[gr][ch];
    std::ostringstream os;
    os << "gr " << gr << " ch " << ch << " part2_3_length=" << g.part2_3_length << " big_values=" << g.big_values
       << " global_gain=" << g.global_gain << " scalefac_compress=" << g.scalefac_compress
       << " window_switching=" << g.window_switching_flag << " block_type=" << g.block_type
       << " mixed=" << g.mixed_block_flag << " table_select=" << g.table_select[0] << "," << g.table_select[1] << ","
       << g.table_select[2] << " subblock_gain=" << g.subblock_gain[0] << "," << g.subblock_gain[1] << ","
       << g.subblock_gain[2] << " region0_count=" << g.region0_count << " region1_count=" << g.region1_count
       << " preflag=" << g.preflag << " scalefac_scale=" << g.scalefac_scale
       << " count1table_select=" << g.count1table_select;
    // The scfsi bits belong to the whole frame and not to a granule, so they are printed once,
    // with granule 0.
    if (!f.hdr.lsf && gr == 0)
        os << " scfsi=" << f.si.scfsi[ch][0] << f.si.scfsi[ch][1] << f.si.scfsi[ch][2] << f.si.scfsi[ch][3];
    os << " region1_start=" << g.region1_start << " region2_start=" << g.region2_start;
    if (g.decoded)
        os << " part2_bits=" << g.part2_bits << " bigvalue_bits=" << g.bigvalue_bits << " count1_bits=" << g.count1_bits
           << " count1_quads=" << g.count1_quads << " zero_start=" << g.zero_start << " max_value=" << g.max_value;
    return os.str();
}

// Writes one line per item, with the frames in stream order and the summary always last. Without
// frames the per-frame lines are left out, and side_info has no effect then; tags, issues and the
// summary still appear.
std::string format_report(const Result &r, bool frames, bool side_info)
{
    std::ostringstream os;
    if (r.id3v2.present)
        os << "id3v2 offset=" << r.id3v2.offset << " size=" << r.id3v2.size << " version=2." << r.id3v2.major << "."
           << r.id3v2.revision << " flags=" << r.id3v2.flags << "\n";
    if (frames)
        for (const auto &f : r.frames) {
            os << format_frame(f) << "\n";
            if (side_info && f.side_info_valid)
                for (int gr = 0; gr < f.granules; gr++)
                    for (int ch = 0; ch < f.hdr.channels; ch++) os << format_granule(f, gr, ch) << "\n";
        }
    if (r.xing.present) {
        const XingTag &x = r.xing;
        os << "xing frame=" << x.frame << " offset=" << x.offset << " tag_offset=" << x.tag_offset
           << " magic=" << x.magic << " flags=" << x.flags << " complete=" << (x.complete ? 1 : 0);
        if (x.has_frames) os << " frames=" << x.frames;
        if (x.has_bytes) os << " bytes=" << x.bytes;
        if (x.has_scale) os << " vbr_scale=" << x.vbr_scale;
        if (x.has_toc) {
            os << " toc=";
            // The cast prints the seek table entries as numbers; as bytes they would come out as
            // characters.
            for (int i = 0; i < 100; i++) os << (i ? "," : "") << (int)x.toc[i];
        }
        os << " trailer=" << quote(x.trailer) << "\n";
    }
    for (const auto &i : r.issues)
        os << "issue frame=" << i.frame << " offset=" << i.offset << " code=" << i.code << " text=" << quote(i.text)
           << "\n";
    if (r.ape.present) os << "ape offset=" << r.ape.offset << " size=" << r.ape.size << "\n";
    if (r.id3v1.present)
        os << "id3v1 offset=" << r.id3v1.offset << " title=" << quote(r.id3v1.title)
           << " artist=" << quote(r.id3v1.artist) << " album=" << quote(r.id3v1.album) << " year=" << quote(r.id3v1.year)
           << " comment=" << quote(r.id3v1.comment) << " track=" << r.id3v1.track << " genre=" << r.id3v1.genre << "\n";
    size_t crc_frames = 0, crc_ok = 0;
    for (const auto &f : r.frames) {
        // The tag frame is left out of both counts, in line with process, which does not report
        // its CRC. Equal numbers therefore mean that every checked audio frame matched.
        crc_frames += f.crc_checked && !f.tag_frame;
        crc_ok += f.crc_checked && !f.tag_frame && f.crc_ok;
    }
    os << "summary frames=" << r.frames.size() << " audio_frames=" << r.audio_frames << " issues=" << r.issues.size()
       << " first_frame=" << r.first_frame << " audio_start=" << r.audio_start << " audio_end=" << r.audio_end
       << " crc_frames=" << crc_frames << " crc_ok=" << crc_ok;
    if (!r.frames.empty()) {
        // The stream facts come from the first frame alone; a later change shows up only as a
        // stream_change issue.
        const Header &h = r.frames[0].hdr;
        os << " version=" << version_text(h.mpeg) << " layer=" << h.layer << " rate=" << h.sample_rate
           << " channels=" << h.channels;
    }
    os << " huffman=" << (r.tables_loaded ? 1 : 0) << "\n";
    return os.str();
}

}  // namespace mp3walk
