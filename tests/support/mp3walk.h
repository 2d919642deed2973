// MP3 frame walker for tests: parses every frame header and the whole Layer III
// side information of an MPEG-1, MPEG-2 or MPEG-2.5 stream, follows the main
// data through the bit reservoir, decodes the scalefactors and the Huffman data
// far enough to count their bits, and reports everything that does not fit the
// bitstream format as an `Issue`. It also finds an ID3v2 tag at the start, an
// APE tag and an ID3v1 tag at the end and a Xing/Info frame at the front.
//
// The Huffman and scalefactor tables are read at run time from the tests' copy
// of the standard's tables (QUOB_TEST_DATA, see `reference_tables`), so the
// walker checks the encoder against data that does not come from the
// encoder's own source.
#ifndef QUOB_TEST_MP3WALK_H
#define QUOB_TEST_MP3WALK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mp3walk {

// CRC-16 with generator x^16 + x^15 + x^2 + 1 (0x8005), most significant bit
// first, no reflection, no final xor; `crc` is the preset (0xFFFF for MPEG
// audio). crc16("123456789") = 0xAEE7.
uint16_t crc16(const uint8_t *data, size_t len, uint16_t crc = 0xFFFF);

// The CRC of a Layer I/II/III frame as the header's protection word covers it:
// header bytes 2 and 3, then `side_info_bytes` bytes from offset 6.
uint16_t frame_crc(const uint8_t *frame, int side_info_bytes);

// One frame header (the 32 bits at the frame start).
struct Header {
    int version_bits = 0;    // raw 2-bit ID field: 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    int mpeg = 0;            // 1, 2, or 25 (for MPEG-2.5)
    bool lsf = false;        // MPEG-2 or MPEG-2.5 (one granule per frame)
    int layer = 0;           // 1..3
    bool protection = false; // true when a CRC word follows the header (protection_bit 0)
    int bitrate_index = 0;   // 0 free format, 1..14
    int bitrate = 0;         // kbit/s, 0 for free format
    int sampling_index = 0;  // 0..2
    int sample_rate = 0;     // Hz
    int padding = 0;
    int private_bit = 0;
    int mode = 0;            // 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel
    int mode_extension = 0;  // joint stereo: bit 1 M/S, bit 0 intensity (Layer III)
    int copyright = 0;
    int original = 0;
    int emphasis = 0;        // 0 none, 1 50/15 us, 2 reserved, 3 CCITT J.17
    int channels = 0;        // 1 or 2
    int samples_per_frame = 0;  // per channel: 384, 1152 or 576
    int side_info_bytes = 0;    // Layer III: 17/32 (MPEG-1), 9/17 (MPEG-2/2.5); 0 otherwise
    int frame_length = 0;       // bytes from the header fields, 0 for free format
};

// Parses the 4 header bytes at p. False when there is no sync (11 set bits) or a
// field holds a reserved value (ID 01, layer 00, bitrate index 15, sampling 3).
bool parse_header(const uint8_t *p, Header *h);

// Frame length in bytes of a header with a known bitrate (kbit/s) and padding:
// Layer I 4*(12*br/fs + pad), Layer II and MPEG-1 Layer III 144*br/fs + pad,
// MPEG-2/2.5 Layer III 72*br/fs + pad (br in bit/s, integer division).
int frame_length(const Header &h, int bitrate_kbps);

// Side information of one granule and channel, as transmitted, plus what the
// walker derives from it and from the main data.
struct Granule {
    int part2_3_length = 0;     // 12 bits
    int big_values = 0;         // 9 bits; pairs
    int global_gain = 0;        // 8 bits
    int scalefac_compress = 0;  // 4 bits (MPEG-1) or 9 bits (MPEG-2/2.5)
    int window_switching_flag = 0;
    int block_type = 0;         // 0 unless window switching: 1 start, 2 short, 3 stop
    int mixed_block_flag = 0;
    int table_select[3] = {0, 0, 0};  // [2] not transmitted with window switching
    int subblock_gain[3] = {0, 0, 0};
    int region0_count = 0;      // transmitted only without window switching, else 0
    int region1_count = 0;
    int preflag = 0;            // MPEG-1: transmitted; MPEG-2/2.5: derived from scalefac_compress
    int scalefac_scale = 0;
    int count1table_select = 0;

    // Derived from the side information.
    // Region starts in lines (0..576). Without window switching: long band
    // region0_count + 1 and region0_count + region1_count + 2 (capped at 576).
    // Short blocks: 3 * the start of short band 3, no region 2. Mixed blocks:
    // after the first 8 entries of the mixed layout (long widths, then each
    // short width three times), no region 2. Start/stop blocks: long band 8.
    int region1_start = 0;
    int region2_start = 0;
    int slen[4] = {0, 0, 0, 0}; // bits per scalefactor per group/partition
    int part2_expected = 0;     // scalefactor bits that slen and scfsi call for

    // Derived from the main data (decoded == true only when the data was read).
    bool decoded = false;
    int part2_bits = 0;         // scalefactor bits read
    int bigvalue_bits = 0;      // Huffman bits of the big-values pairs (incl. linbits and signs)
    int count1_bits = 0;        // Huffman bits of the count1 quadruples (incl. signs)
    int count1_quads = 0;       // quadruples decoded
    int zero_start = 0;         // first line of the all-zero region (2*big_values + 4*count1_quads)
    int max_value = 0;          // largest |value| decoded
    int scalefac_l[22] = {};    // long-block scalefactors (bands 0..20; MPEG-1 granule 1 with scfsi: copied)
    int scalefac_s[13][3] = {}; // short-block scalefactors [band][window]
    std::vector<int> values;    // 576 quantized values with sign (Options::keep_values)
};

struct SideInfo {
    int main_data_begin = 0;    // bytes; 9 bits (MPEG-1) or 8 bits (MPEG-2/2.5)
    int private_bits = 0;
    int scfsi[2][4] = {};       // MPEG-1 only
    Granule gr[2][2];           // [granule][channel]; MPEG-2/2.5 use granule 0
};

struct Frame {
    size_t index = 0;
    size_t offset = 0;          // file offset of the header
    int length = 0;             // bytes (for free format: distance to the next frame)
    Header hdr;
    bool free_format = false;
    bool truncated = false;     // the data ends inside this frame
    bool tag_frame = false;     // carries a Xing or Info tag (not audio for the reservoir)
    bool crc_checked = false;   // a CRC word was present and the side information complete
    uint16_t crc_stored = 0;
    uint16_t crc_computed = 0;
    bool crc_ok = false;
    bool side_info_valid = false;  // Layer III side information fully present and parsed
    SideInfo si;
    int granules = 0;           // 2 (MPEG-1) or 1
    int main_data_bytes = 0;    // bytes after header, CRC and side information in this frame
    long reservoir = 0;         // main-data bytes available from earlier frames (since the last reset)
    int part2_3_bits = 0;       // sum of part2_3_length over the frame
    long data_start_bit = 0;    // start of this frame's main data in Result::main_data, in bits
    long data_end_bit = 0;      // data_start_bit + part2_3_bits
    long region_start = 0;      // byte in Result::main_data where this frame's own bytes start
    bool data_decoded = false;  // every granule's main data was read
};

struct Issue {
    long frame = -1;            // frame index, or -1 for the stream as a whole
    size_t offset = 0;          // file offset the issue refers to
    std::string code;           // short key, see below
    std::string text;           // human-readable detail
};
// Issue codes:
//   junk            bytes before the first frame or after the last one that are no tag
//   sync            no frame header where the previous frame ended (the walker resyncs)
//   truncated       the data ends inside a frame
//   stream_change   version, layer or sample rate differs from the first frame
//   layer           not Layer III (side information not parsed)
//   emphasis        reserved emphasis value 2
//   free_format     the length of a free-format frame cannot be found
//   crc             stored CRC differs from the computed one
//   reservoir       main_data_begin points before the main data available
//   overlap         main data starts before the end of the previous frame's main data
//   overflow        the frame's main data does not fit in the bytes available up to its end
//   field           a side-information field outside its legal range
//   stereo          joint stereo (mode extension != 0) with different block types
//                   or mixed flags in the two channels of a granule
//   part2_3         scalefactors need more bits than part2_3_length, or the last
//                   count1 quadruple ends past it
//   stuffing        bits of part2_3_length left over after all 576 lines were
//                   decoded (decoders skip them; some conformance streams have them)
//   huffman         Huffman data runs past part2_3_length or past 576 lines
//   xing_frames     the Xing frame count differs from the audio frames found
//   tag             malformed tag (ID3v2 size bytes, APE footer)
//   tables          the Huffman/scalefactor tables could not be loaded (no data check)

struct Id3v2Tag {
    bool present = false;
    size_t offset = 0;
    size_t size = 0;            // whole tag: 10-byte header + body (+ 10-byte footer)
    int major = 0, revision = 0, flags = 0;
};

struct ApeTag {
    bool present = false;
    size_t offset = 0;
    size_t size = 0;            // whole tag including header and footer
};

struct Id3v1Tag {
    bool present = false;
    size_t offset = 0;          // file size - 128
    std::string title, artist, album, year, comment;  // NUL-terminated fields, without trailing NULs
    int track = -1;             // ID3v1.1 track (byte 126 when byte 125 is 0), else -1
    int genre = 0;
};

struct XingTag {
    bool present = false;
    std::string magic;          // "Xing" or "Info"
    size_t frame = 0;           // index of the frame that carries it
    size_t offset = 0;          // file offset of the magic
    int tag_offset = 0;         // offset of the magic inside the frame
    uint32_t flags = 0;
    bool has_frames = false, has_bytes = false, has_toc = false, has_scale = false;
    uint32_t frames = 0, bytes = 0;
    uint8_t toc[100] = {};
    int32_t vbr_scale = -1;
    bool complete = false;      // every flagged field fits in the frame
    std::string trailer;        // the 20 bytes after the last field (encoder text), raw
};

struct Options {
    bool huffman = true;        // read scalefactors and Huffman data (needs the tables)
    bool keep_values = false;   // keep the 576 quantized values of every granule
    std::string table_dir;      // empty: QUOB_TEST_DATA
};

struct Result {
    size_t file_size = 0;
    Id3v2Tag id3v2;
    ApeTag ape;
    Id3v1Tag id3v1;
    XingTag xing;
    size_t audio_start = 0;     // first byte after the ID3v2 tag
    size_t audio_end = 0;       // first byte of the APE/ID3v1 tag, or the file size
    size_t first_frame = 0;     // offset of the first frame header (== audio_start unless junk)
    std::vector<Frame> frames;  // every frame header found, the tag frame included
    size_t audio_frames = 0;    // frames without the tag frame
    std::vector<Issue> issues;
    std::vector<uint8_t> main_data;  // the main-data bytes of all frames, concatenated
    bool tables_loaded = false;

    size_t count(const std::string &code) const;   // issues with this code
    bool ok() const { return issues.empty(); }
    std::string issues_text() const;                // one line per issue, for test messages
};

Result walk(const uint8_t *data, size_t size, const Options &opt = Options());
Result walk_bytes(const std::string &bytes, const Options &opt = Options());
// Reads the file; a file that cannot be read gives an empty result with one "junk" issue.
Result walk_file(const std::string &path, const Options &opt = Options());

// The standard's tables as read from the tests' data: huffman_pairs.txt,
// huffman_quads.txt, l3_small_tables.txt, sfb_bands.txt (the walker's),
// header_tables.txt, window_C.txt and window_D.txt. One loader for the walker
// and for every test that checks a table against the standard; it accepts a
// file only when every row it expects is there exactly once.
struct ReferenceTables {
    struct PairTable {
        bool exists = false;       // tables 0, 4 and 14 do not exist
        int xlen = 0, ylen = 0;    // 16 for the tables with linbits
        int linbits = 0;
        int codes = -1;            // the table whose code words it uses (itself, 16 or 24)
    };
    struct Bands {
        int rate = 0;              // Hz
        int l[23] = {};            // long-block band starts, l[22] = 576
        int s[14] = {};            // short-block band starts (per window), s[13] = 192
        std::vector<int> mixed_long, mixed_short;  // band widths of the mixed-block layout
    };
    PairTable pair[32];
    // Code words as '0'/'1' text, kept under the table that lists them
    // (pair[n].codes): [table][16 x + y] for the big-values tables, empty
    // where there is none; [0] table 32 (A), [1] table 33 (B) by 8v + 4w + 2x + y.
    std::string pair_code[32][256];
    std::string quad_code[2][16];
    int slen[16][2] = {};          // MPEG-1 slen1, slen2 by scalefac_compress
    int nr_of_sfb[6][3][4] = {};   // MPEG-2 partitions: [row][long, short, mixed][partition]
    int pretab[22] = {};
    double antialias_c[8] = {};    // antialias coefficients c_i
    Bands bands[9];                // every rate, with both mixed-block layouts
    int nbands = 0;

    // Frame header tables. Versions are indexed 0 MPEG-1, 1 MPEG-2, 2 MPEG-2.5;
    // bitrates and side-information sizes have one row for MPEG-1 and one for
    // MPEG-2 and MPEG-2.5 together.
    int bitrate[2][3][15] = {};        // kbit/s by [MPEG-2/2.5][layer - 1][bitrate_index]; index 0 free format
    int fs[3][3] = {};                 // Hz by [version][sampling index]
    int version_of_bits[4] = {};       // ID bits (with the extension bit) -> version index, -1 reserved
    int layer_of_bits[4] = {};         // layer bits -> layer 1..3, 0 reserved
    int samples_per_frame[3][3] = {};  // per channel by [version][layer - 1]; 0 where not given (MPEG-2.5 Layer I/II)
    int slot_bytes_layer3[3] = {};     // Layer III frame length factor by [version]: 144 or 72
    int side_info_bytes[2][2] = {};    // Layer III by [MPEG-2/2.5][channels - 1]

    // Polyphase windows, i = 0..511.
    double window_c[512] = {};         // analysis window C[i], nine decimals
    double window_d[512] = {};         // synthesis window D[i], nine decimals
    int window_d_65536[512] = {};      // D[i] * 65536, exact

    const Bands *find_bands(int rate) const;
};

// The tables from `dir` (empty: QUOB_TEST_DATA), loaded once and kept; null
// when a file is missing or malformed, with the reason in *error.
const ReferenceTables *reference_tables(std::string *error = nullptr, const std::string &dir = std::string());
// The tables from QUOB_TEST_DATA for the tests; throws std::runtime_error with
// the reason when they cannot be loaded, which fails the test using them.
const ReferenceTables &standard_tables();

// Checks one granule's transmitted fields against their legal ranges and
// appends a text per violation: part2_3_length <= 4095, big_values <= 288,
// global_gain <= 255, scalefac_compress <= 15 (MPEG-1) / 511, block_type 1..3
// with window switching and 0 without, table_select 0..31 without 4 and 14,
// subblock_gain <= 7, region0_count <= 15, region1_count <= 7, region0_count +
// region1_count + 2 <= 22, count1table_select <= 1, preflag/scalefac_scale/
// mixed_block_flag 0 or 1. `lsf` selects the MPEG-2/2.5 limits.
void check_granule_fields(const Granule &g, bool lsf, std::vector<std::string> *problems);

// Tag helpers, shared with the libmad wrapper. Each looks only at the given range.
bool find_id3v2(const uint8_t *data, size_t size, Id3v2Tag *tag);          // at data[0]
bool find_id3v1(const uint8_t *data, size_t size, Id3v1Tag *tag);          // last 128 bytes
bool find_ape(const uint8_t *data, size_t end, ApeTag *tag);               // footer ending at end
// Reads a Xing/Info tag from a complete frame (`len` bytes); false when absent.
bool find_xing(const uint8_t *frame, size_t len, const Header &h, XingTag *tag);

// A text in double quotes for the reports: printable ASCII as is, '"' and
// '\' escaped, other bytes as \xNN.
std::string quote(const std::string &s);

// Machine-readable report: "id3v2 ...", "frame <i> key=value ..." (with
// "gr <g> ch <c> key=value ..." lines when `side_info`), "xing ...",
// "issue frame=<i> offset=<o> code=<c> text=\"...\"", "id3v1 ...", "ape ...",
// and one final "summary ..." line.
std::string format_report(const Result &r, bool frames = true, bool side_info = false);
std::string format_frame(const Frame &f);
std::string format_granule(const Frame &f, int gr, int ch);

}  // namespace mp3walk

#endif
