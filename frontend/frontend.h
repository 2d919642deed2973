// The front end's modules as main sees them: option parsing and help
// texts, input opening and sample reading, and the decode loop.
#ifndef QUOB_FRONTEND_H
#define QUOB_FRONTEND_H

#include <cstdint>
#include <cstdio>

#include "quob.h"

struct stat;
struct mp3_decoder;

// ---- options and help texts
void quob_parse_args(encoder_flags *gfp, int argc, char **argv);
void genre_list_handler(int num, const char *name, void *cookie);
[[noreturn]] void quob_usage(encoder_flags *gfp, const char *name);
[[noreturn]] void quob_short_help(encoder_flags *gfp, const char *name);
[[noreturn]] void quob_help(encoder_flags *gfp, const char *name);
[[noreturn]] void quob_presets_info();
[[noreturn]] void quob_print_license();

// ---- input
// Host byte order found at run time: 0 unknown, 1 big-endian, 2 little-endian.
extern int NativeByteOrder;
// Test hook: when not 0, host_byte_order reports this value instead of
// probing the host (lets tests run the big-endian paths on any machine).
extern int ForcedByteOrder;
// The host byte order the input readers go by: ForcedByteOrder when set,
// else DetermineByteOrder's.
int host_byte_order();
// The MP3 decoder of the program's input (one for the process).
mp3_decoder *input_mp3_decoder();
void quob_init_infile(encoder_flags *gfp);
void quob_close_infile(encoder_flags *gfp);
FILE *OpenSndFile(encoder_flags *gfp);
void CloseSndFile(int input_format, FILE *fp);
int quob_readframe(encoder_flags *gfp, int16_t buffer[2][1152]);
int get_audio(encoder_flags *gfp, int16_t buffer[2][1152], int stereo);
// Bytes the content test below may take from the start of an input: an
// MP3 frame header with the longest Layer III frame behind it and the next
// header.
constexpr size_t INPUT_PROBE_BYTES = 1441 + 4;
// The kind of an input without a WAV or AIFF header, by its first bytes:
// INPUT_FORMAT_OGG for "OggS"; INPUT_FORMAT_MP3 for an ID3v2 tag header or
// a Layer III frame header (not free format) followed by a second header
// of the same stream where the first frame's length says; else
// INPUT_FORMAT_RAW. probe holds the first *have bytes of the input read so
// far; the test reads more into it as it needs them and updates *have.
int input_kind_by_content(FILE *fp, unsigned char probe[INPUT_PROBE_BYTES], size_t *have);
#ifndef QUOB_SNDFILE
// Header parsers: called with the stream just after "RIFF" or "FORM";
// 1 when the header was accepted (fields filled), 0 when refused, with
// what is wrong in *why (when not null).
int parse_wave_header(encoder_flags *gfp, FILE *sf, const char **why = nullptr);
int parse_aiff_header(encoder_flags *gfp, FILE *sf, const char **why = nullptr);
// The kind test at the start of the stream: sets input_format and
// count_exact. A RIFF or FORM header that cannot be read ends the program
// (status 1). Any other input is known by its content (MP3, Ogg Vorbis or
// headerless PCM) and returned from its first byte: the same stream
// repositioned, or, for a stream that cannot move back, one that gives
// back the bytes the test read. Returns the stream to read from.
FILE *parse_file_header(encoder_flags *gfp, FILE *sf);
#endif
// The input file by its name (a file named "-" too); a name that is not
// found, or names a directory, ends the program (status 1) after "Could
// not find".
FILE *open_named_input(const encoder_flags *gfp);
// The readers refuse what the sample reader cannot hold: its scratch has
// room for two interleaved channels. Any other count ends the program
// (status 1) after its message.
void require_mono_or_stereo(const encoder_flags *gfp, long channels);
// The headers of an MP3 or Ogg Vorbis input (input_format), read by the
// decoders from musicin: channels, rate, bitrate and sample count into
// encoder_flags. A header that cannot be read, an Ogg Vorbis stream of more
// than two channels, or Ogg Vorbis input in a build without it ends the
// program (status 1) after its message.
void read_decoder_headers(encoder_flags *gfp, FILE *musicin);
// Fills num_samples from the input's size when it is still unstated
// (0xFFFFFFFF); nothing for standard input.
void estimate_input_length(encoder_flags *gfp, bool from_stdin);
// fstat of the open input, for the check that the output is not the
// input: 0 on success, -1 when there is no open input or it fails.
int quob_input_stat(const encoder_flags *gfp, struct stat *st);
int read_samples_pcm(encoder_flags *gfp, int16_t sample_buffer[2304], int frame_size, int samples_to_read);
int read_samples_mp3(encoder_flags *gfp, FILE *musicin, int16_t pcm[2][1152], int stereo);
int read_samples_ogg(encoder_flags *gfp, FILE *musicin, int16_t pcm[2][1152], int stereo);

// ---- decode mode
// Writes the whole input to outf and closes it: 0, or 1 after a message
// when the output could not be written.
int quob_decoder(encoder_flags *gfp, FILE *outf, int skip);
// Writes the 44-byte header; -1 (nothing written) when its fields cannot
// hold the rate and channel count. A data length beyond its 32-bit fields
// is stated as the largest whole number of sample frames they hold.
int WriteWav(FILE *f, int64_t bytes, int srate, int ch);

#endif
