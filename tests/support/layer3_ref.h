// The standard's Layer III tables in the forms the frame writer's tests
// use, and a strict view of a walked stream for them. Both rest on the
// frame walker (mp3walk.h): the tables are the walker's, read from
// tests/data, and `walk` runs the walker and fails on its first issue.
// No encoder code is used.
#ifndef QUOB_LAYER3_REF_H
#define QUOB_LAYER3_REF_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bitstream.h"

namespace layer3_ref {

// One code word of the standard: `len` bits, first transmitted bit first.
struct Code {
    int len = 0;
    uint32_t bits = 0;
};

// A big-values table: codes indexed x * dim + y (magnitudes, no signs).
struct PairTable {
    bool exists = false;
    int dim = 0;
    int linbits = 0;
    std::vector<Code> codes;
};

// A count1 table: codes indexed 8v + 4w + 2x + y of the nonzero pattern.
struct QuadTable {
    Code codes[16];
};

struct HuffmanReference {
    PairTable pairs[32];
    QuadTable quads[2];   // table 32 (A) and 33 (B)
};

const HuffmanReference &huffman();

struct SfbBands {
    int l[23];
    int s[14];
};
SfbBands sfb_bands(int sample_rate);
// The same edges in the encoder's record.
sfband_bounds sfb_bounds(int sample_rate);

// MPEG-1 scalefactor widths by scalefac_compress.
int slen1(int scalefac_compress);
int slen2(int scalefac_compress);
// MPEG-2 scalefactor bands per partition: row 0..5, kind 0 long, 1 short, 2 mixed.
int nr_of_sfb(int row, int kind, int partition);

// Encoder-form Huffman tables built from the reference: lengths count one
// sign bit per nonzero value, count1 codes are followed by zero sign bits,
// record 14 is table 16 with 1 linbit (lengths only). Plus the MPEG-1
// scalefactor widths.
const bitstream_tables &encoder_form_tables();

struct Granule {
    int part2_3_length = 0;
    int big_values = 0;        // values (twice the stream's pair count)
    int global_gain = 0;
    int scalefac_compress = 0;
    int window_switching_flag = 0;
    int block_type = 0;
    int mixed_block_flag = 0;
    int table_select[3] = {};
    int subblock_gain[3] = {};
    int region0_count = 0;
    int region1_count = 0;
    int preflag = 0;           // MPEG-2: derived from scalefac_compress
    int scalefac_scale = 0;
    int count1table_select = 0;
    // Decoded main data.
    int scalefac_l[22] = {};
    int scalefac_s[13][3] = {};
    int part2_bits = 0;
    int count1_end = 0;        // value index where the decoded count1 region ends
    std::array<int, 576> values{};
};

struct Frame {
    size_t offset = 0;         // of the header in the stream
    size_t length = 0;         // bytes
    bool mpeg1 = false;
    bool mpeg25 = false;
    bool protection = false;   // CRC word present
    int bitrate_index = 0;
    int samplerate_index = 0;
    int sample_rate = 0;
    int padding = 0;
    int private_bit = 0;
    int mode = 0;
    int mode_ext = 0;
    int copyright = 0;
    int original = 0;
    int emphasis = 0;
    int channels = 0;
    int granules = 0;
    int sideinfo_bytes = 0;    // without header and CRC
    uint16_t crc_stored = 0;
    uint16_t crc_computed = 0;
    int main_data_begin = 0;
    int private_bits = 0;
    int scfsi[2][4] = {};
    Granule gr[2][2];
    // Position of the main data in the concatenated main-data areas (the
    // walker's: without a Xing frame's).
    size_t main_data_start_bit = 0;
    size_t main_data_end_bit = 0;
    size_t ancillary_bits = 0;  // up to the next frame's main data (or the stream end)
};

struct Walk {
    std::vector<Frame> frames;  // every frame, a Xing frame included
    std::string error;          // empty when the walker found no issue, else its first one
    size_t end = 0;             // offset after the last frame
};

// Walks the frames from `offset` to the end of `data` with every check of
// the walker (sync, lengths, CRC, reservoir, field limits, scalefactors and
// Huffman data counted to part2_3_length, nothing left over).
Walk walk(const std::vector<uint8_t> &data, size_t offset = 0);

}  // namespace layer3_ref

#endif
