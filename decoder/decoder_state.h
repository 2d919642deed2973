// The decoder's records: one decoder instance with its input chunk chain,
// the current frame header, the two-half bit reservoir and the state that
// the IMDCT and the synthesis keep from granule to granule.
#ifndef QUOB_DECODER_STATE_H
#define QUOB_DECODER_STATE_H

#include <cstdint>

// Bytes of one reservoir half: a 512-byte lead for the bytes a frame's main
// data may reach back into, then room for one frame's bytes after its header.
// Standard frames need at most 1437 bytes, but free-format frames can be far
// longer: the encoder writes them up to the size of its 16384-byte bit
// buffer, and every such frame fits here whole.
constexpr int RESERVOIR_LEAD = 512;
constexpr int RESERVOIR_FRAME = 16384;
constexpr int RESERVOIR_HALF = RESERVOIR_LEAD + RESERVOIR_FRAME;

// One block of input bytes handed to decodeMP3, kept until all its bytes
// have been taken.
struct input_chunk {
    unsigned char *data;  // copy of the caller's block, owned by the chunk
    int32_t size;
    int32_t pos;          // next unread byte
    input_chunk *next;    // newer chunk
    input_chunk *prev;    // older chunk; null once that one is freed
};

// The fields of one frame header. frame_bytes counts the bytes after the
// 4-byte header (0 for a free-format frame).
struct frame_header {
    int32_t channels;               // 1 for mode 3, else 2
    int32_t single_channel_select;  // -1: decode both channels
    int32_t lsf;                    // 1 for MPEG-2 and MPEG-2.5
    int32_t mpeg25;
    int32_t layer;                  // 3 for Layer III
    int32_t error_protection;       // 1 when a CRC word follows the header
    int32_t bitrate_index;
    int32_t sampling_frequency;     // index into freqs: 0-2 MPEG-1, 3-5 MPEG-2, 6-8 MPEG-2.5
    int32_t padding;
    int32_t private_bit;
    int32_t mode;
    int32_t mode_ext;
    int32_t copyright;
    int32_t original;
    int32_t emphasis;
    int32_t frame_bytes;
};

// The bit reader: the current byte in the current reservoir half and the
// bits of it already read (0..7, from the most significant). Bytes at or
// past bit_end (the end of that half) read as 0 and the pointer stops there.
struct bit_reader {
    unsigned char *wordpointer;
    int32_t bitindex;
    unsigned char *bit_end;
};

// Side information of one granule and channel.
struct decoder_granule_info {
    int32_t scfsi;               // -1 in granule 0; MPEG-1 granule 1: reuse bits
    int32_t part2_3_length;      // bits of scalefactors plus Huffman data
    int32_t big_values;          // value pairs of the big-values region, 0..288
    int32_t scalefac_compress;
    int32_t block_type;
    int32_t mixed_block_flag;
    int32_t table_select[3];
    int32_t max_short_band[3];   // per window: last non-zero short band + 1
    int32_t max_long_band;       // last non-zero long band + 1
    int32_t max_subband;         // subbands the later stages process
    int32_t region1_start;       // in value pairs
    int32_t region2_start;
    int32_t preflag;
    int32_t scalefac_scale;
    int32_t count1table_select;
    const double *window_gain[3];  // gain moved 8 entries per subblock gain step
    const double *gain;            // entry 256 - global_gain of gainpow2 (+2 with M/S)
};

struct decoder_side_info {
    int32_t main_data_begin;
    int32_t private_bits;
    decoder_granule_info channel_granules[2][2];  // [channel][granule]
    // 1 when a granule signals window switching with block type 0, which
    // no stream may do: the frame cannot be decoded and gives silence.
    int32_t undecodable;
};

// One decoder instance: everything a stream's decoding changes lives here,
// so that instances decode independently, in any threads (one thread per
// instance at a time).
struct decoder_stream {
    input_chunk *newest_chunk;
    input_chunk *oldest_chunk;
    int32_t header_parsed;
    int32_t side_parsed;
    int32_t data_parsed;
    int32_t free_format;
    int32_t old_free_format;
    int32_t buffered_bytes;
    int32_t frame_bytes;
    int32_t side_info_size;
    int32_t main_data_size;
    int32_t prev_frame_bytes;             // -1 before the first finished frame
    int32_t prev_frame_bytes_no_padding;
    frame_header header;
    uint8_t reservoir[2][RESERVOIR_HALF];
    double overlap[2][2][576];
    int32_t overlap_index[2];
    uint32_t header_word;
    int32_t reservoir_index;
    double synth_buffers[2][2][272];
    int32_t synth_offset;

    // Guards against hostile streams (none of them changes the decoding of
    // a valid stream):
    // bytes in front of the previous frame's end that really hold main data
    // of earlier frames; main_data_begin may not reach further back
    int32_t reservoir_bytes;
    // bytes of earlier main data that set_pointer placed in front of the
    // current frame's main data; -1 while it has placed none
    int32_t frame_backstep;
    // 1 when the side information announces more main data than a
    // reservoir half holds: the frame is passed over without decoding
    int32_t frame_unusable;
    // bytes taken off the chain since InitMP3; a header scan resumes where
    // the previous one stopped as long as nothing was taken in between
    int64_t taken_total;
    int64_t scan_taken;
    int32_t scan_match;                   // -1: no scan to resume
    int32_t scan_count;                   // bytes scanned from the read position
    uint32_t scan_word;                   // the last four of them
    input_chunk *scan_chunk;              // where the scan stopped
    int32_t scan_pos;
    // The bit reader in this instance's reservoir.
    bit_reader bits;
    // The side information of the current frame.
    decoder_side_info sideinfo;
    // Largest value of each scalefactor entry that III_get_scale_factors_2
    // read for an intensity-coded right channel (2^width - 1; -1 where the
    // width is 0): that value marks a band that is not intensity-coded.
    int32_t is_max[39];
    // Work areas of one granule, both channels: the requantized spectra and
    // the 18 slots of 32 subband samples out of the IMDCT.
    double hybrid_in[2][576];
    double hybrid_out[2][18][32];
    // The synthesis window (synth.h): the decoder's own, at the 16-bit
    // output scale, unless a caller has put another in after InitMP3.
    const double *synth_window;
};

#endif
