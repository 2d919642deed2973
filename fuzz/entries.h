// The fuzz entry functions: each takes one input of arbitrary bytes through
// the code the program runs on it. The libFuzzer targets (fuzz/target.cpp)
// and the regression replay test (tests/replay/) call the same functions.
//
// An entry returns for every input the program handles, its own refusals
// included (the front end's error exits are caught, see exit_trap.h). A
// fault ends the process: a sanitizer report, abort() from the code, an
// exit() from inside the encoder or decoder library, or a check of the entry
// itself that fails (a malformed MP3 frame from the encoder, for instance),
// which prints "quob-fuzz: ..." and aborts.
#ifndef QUOB_FUZZ_ENTRIES_H
#define QUOB_FUZZ_ENTRIES_H

#include <cstddef>
#include <cstdint>

namespace quobfuzz {

// MP3 bytes through the decoder's file interface: quob_decode_initfile,
// then quob_decode_fromfile until the end.
void mp3_file(const uint8_t *data, size_t size);

// MP3 bytes through quob_decode in blocks. Bytes 0..3 give four block
// sizes, used in turn for the rest: a byte b below 128 gives b + 1 bytes,
// from 128 on (b - 127) * 64 bytes.
void mp3_buffer(const uint8_t *data, size_t size);

// A WAV, AIFF or headerless file through the input opener, the parameter
// derivation and quob_readframe until the end (or the decode loop). Byte 0
// is the reading mode, the rest is the file:
//   bit 0      headerless input (-r); otherwise the kind is detected
//   bit 1      swap bytes (-x)
//   bit 2      headerless: 2 channels, else 1
//   bits 3..5  headerless: rate 44100, 48000, 32000, 22050, 24000, 16000,
//              11025, 8000 Hz
//   bit 6      decode mode (--decode): the samples go through the decode
//              loop into a WAV file instead
//   bit 7      no WAV header in decode mode (-t)
void pcm_input(const uint8_t *data, size_t size);

// The same reading as pcm_input through the sound-file build's input
// (libsndfile: WAV, AIFF, AU and the library's other formats, integer and
// floating-point samples; MP3 and Ogg Vorbis known by their bytes), with
// two checks of that reader: the reading must not end while the library
// reports an error (a failed read is no end of the input), and it must not
// deliver more samples than the library states. Returns at once in builds
// without the sound-file input.
void sndfile_input(const uint8_t *data, size_t size);

// An Ogg Vorbis file through the Ogg input calls (quob_decode_ogg_initfile,
// then quob_decode_ogg_fromfile until the end). Returns at once in builds
// without Ogg Vorbis.
void ogg_input(const uint8_t *data, size_t size);

// A command line: the bytes split at every 0 byte make the arguments after
// the program name. Parsed by quob_parse_args; headerless input of the
// parsed rate and channels is then described, quob_init_params derives the
// parameters and, where it succeeds, a short generated signal (at most a
// quarter of a second, its length taken from a hash of the bytes) is
// encoded through the encode calls into a file held in memory, as the
// encode loop of the program does, tags included (or through the decode
// loop with --decode). Once the parameters are accepted every encode call
// must succeed; MP3 output is checked by the frame walker and must hold
// exactly ceil((N + 1105) / frame_size) audio frames for the N samples
// encoded (counted at the output rate: encoder and decoder delay are 1105).
void options(const uint8_t *data, size_t size);

// Arbitrary PCM (bytes 1.. as signed 16-bit little-endian samples,
// interleaved for stereo) encoded under one of a few fixed settings chosen
// by byte 0 (see encode_settings in entries.cpp: CBR, VBR-old, VBR-new,
// ABR, mono, 8 kHz, 48 kHz, each at three quality levels). Every frame of
// the stream is checked by the frame walker, and the stream holds the
// frames of the input's length as for the options target.
void encode_pcm(const uint8_t *data, size_t size);

struct Target {
    const char *name;
    void (*run)(const uint8_t *data, size_t size);
    size_t max_len;  // longest input the target takes; longer ones are cut
};

// Every target, ended by an entry with a null name.
extern const Target targets[];
const Target *find_target(const char *name);

}  // namespace quobfuzz

#endif
