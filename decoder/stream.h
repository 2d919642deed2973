// The decoder's stream layer: the input chunk chain, frame headers, the
// two-half bit reservoir and the resumable frame decoder decodeMP3, the only
// caller of the Layer III frame decoder.
#ifndef QUOB_DECODER_STREAM_H
#define QUOB_DECODER_STREAM_H

#include <cstdint>

#include "decoder_state.h"

// Results of decodeMP3.
enum { DECODE_ERROR = -1, DECODE_OK = 0, DECODE_NEED_MORE = 1 };

// Smallest output area decodeMP3 accepts: one MPEG-1 stereo frame.
constexpr int DECODE_MIN_OUTPUT = 4608;

// Sample rates in Hz by sampling_frequency index.
extern const int32_t freqs[9];
// Bitrates in kbit/s by [lsf][layer - 1][bitrate index]; 0 = free format
// (index 0) or forbidden (index 15).
extern const int32_t tabsel_123[2][3][16];

int InitMP3(decoder_stream *mp);
void ExitMP3(decoder_stream *mp);
int decodeMP3(decoder_stream *mp, const unsigned char *in, int isize, unsigned char *out, int osize,
              int *done);
void read_head(decoder_stream *mp);
int sync_buffer(decoder_stream *mp, int match);
void copy_mp(decoder_stream *mp, int size, unsigned char *ptr);
// Places the instance's bit reader backstep bytes before the current
// frame's main data, copying those bytes of earlier frames in front of it;
// -1 (with a message) when the reservoir does not hold them.
int set_pointer(decoder_stream *mp, long backstep);
int head_check(unsigned long head);
int decode_header(frame_header *fr, unsigned long newhead);
void print_header_compact(const frame_header *fr);

#endif
