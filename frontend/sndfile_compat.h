// The sound-file library as the sound-file input uses it: open a file for
// reading with a format record that describes headerless data, read
// interleaved 16-bit samples, close, report the last error and name the
// library's version. This small interface sits on top of the library's
// current one (sf_open, SF_INFO, sf_command), so the input back end never
// sees the current interface.
#ifndef QUOB_SNDFILE_COMPAT_H
#define QUOB_SNDFILE_COMPAT_H

#include <cstddef>

namespace sf_early {

// Format codes of headerless 16-bit PCM in the format record.
constexpr unsigned int SF_FORMAT_PCM_BE = 7; // big-endian
constexpr unsigned int SF_FORMAT_PCM_LE = 8; // little-endian

// The format record. Before sf_open_read the caller fills samplerate,
// channels, pcmbitwidth, format and seekable; they are used only when the
// library finds no header it knows (then format comes back unchanged, as
// SF_FORMAT_PCM_BE or SF_FORMAT_PCM_LE). Otherwise sf_open_read fills the
// record from the file: format then holds the library's own container and
// encoding code, which is never 7 or 8.
struct SF_INFO {
    unsigned int samplerate;  // Hz
    unsigned int samples;     // sample frames; 0xFFFFFFFF when not known
    unsigned int channels;
    unsigned int pcmbitwidth; // bits per stored sample (16 for the decoded
                              // width of compressed encodings)
    unsigned int format;
    unsigned int sections;
    unsigned int seekable;    // on entry 0 for input declared headerless,
                              // which is then opened as such whatever it
                              // holds and whatever its name; on return
                              // whether the input can seek
};

// An open input.
struct SNDFILE;

// Opens `path` for reading ("-" is standard input); null on failure, with
// the reason kept for sf_perror. The library never reads a stream that
// cannot seek while it looks for a header: such input (standard input or
// a named pipe) is first copied into an unnamed temporary file.
SNDFILE *sf_open_read(const char *path, SF_INFO *info);

// Reads up to `items` interleaved samples into `ptr`; returns how many
// were read, 0 at the end of the data or after a read error (sf_error
// tells which). 16-bit and wider integer data come as 16-bit values; 8-bit
// PCM comes in its own range -128..127; floating-point data (full scale
// 1.0) come times 32768, rounded and clipped to -32768..32767.
size_t sf_read_short(SNDFILE *sndfile, short *ptr, size_t items);

// 0 when no error happened on `sndfile`, else the library's error code
// (a failed read of the input, for instance).
int sf_error(SNDFILE *sndfile);

// Closes the input; 0 on success.
int sf_close(SNDFILE *sndfile);

// Prints the library's text for the last error of `sndfile`, or with null
// for the last failed open, and a newline on standard error.
int sf_perror(SNDFILE *sndfile);

// Writes the library's name and version ("libsndfile-1.2.0") into the
// buffer of `buflen` bytes, always terminated; returns its length.
size_t sf_get_lib_version(char *buffer, size_t buflen);

}  // namespace sf_early

// The version text of the second banner line, into a buffer of `size`
// bytes (80 in the banner).
void quob_sndfile_version(char *buffer, int size);

#endif
