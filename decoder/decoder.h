// The MP3 decoder's file interface: open an MP3 stream and decode it frame
// by frame into two channel arrays of signed 16-bit samples.
#ifndef QUOB_DECODER_H
#define QUOB_DECODER_H

#include <cstdint>
#include <cstdio>

#include "decoder_state.h"
#include "quob.h"

// Bytes read at opening behind the first header.
constexpr int MP3_OPENING_READ = 48;

// One MP3 decoder: the stream state and the buffers of the file
// interface. The caller owns it; it starts zero-filled (static storage, or
// value-initialised: mp3_decoder{}, new mp3_decoder()). quob_decode_initfile
// and quob_decode_init reset it and release the input bytes an earlier
// stream left in it; ExitMP3(&dec->mp) releases them at the end. Decoders
// are independent of each other: several may decode at once, each in one
// thread at a time.
struct mp3_decoder {
    decoder_stream mp;
    unsigned char buf[16384];  // input blocks; only the first 100 bytes are used
    unsigned char out[8192];   // PCM of one frame, interleaved
    // Bytes read at opening behind the first header that the decoder has
    // not been given yet, kept for a stream that cannot move back.
    unsigned char held[MP3_OPENING_READ];
    size_t held_len;
    size_t held_pos;
};

int quob_decode_initfile(mp3_decoder *dec, FILE *fd, input_stream_info *info);
int quob_decode_fromfile(mp3_decoder *dec, FILE *fd, int16_t pcm_l[], int16_t pcm_r[], input_stream_info *info);
int quob_decode_init(mp3_decoder *dec);
int quob_decode(mp3_decoder *dec, const unsigned char *buffer, int len, int16_t pcm_l[], int16_t pcm_r[]);
int quob_decode1(mp3_decoder *dec, const unsigned char *buffer, int len, int16_t pcm_l[], int16_t pcm_r[]);
int check_aid(const unsigned char *header);
int is_syncword(const unsigned char *header);

#endif
