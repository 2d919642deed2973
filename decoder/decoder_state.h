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

// One decoder instance.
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
    // The bit reader's position in this instance's reservoir (byte offset
    // from reservoir[0][0], bits used), kept between calls so that another
    // instance decoded in between cannot leave the reader elsewhere.
    int32_t word_offset;
    int32_t bit_offset;
};

// The instance being decoded during a decodeMP3 call; the Layer III stages
// and the synthesis reach their buffers through it.
inline decoder_stream *gmp = nullptr;

#endif
