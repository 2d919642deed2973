// Public interface of the quob encoder library: the parameter-and-status
// record shared with the front end, the shared small records and the calls
// the front end and the decoder use.
//
// Threads. An encoder keeps all its state in its encoder_flags record and
// the encoder_state that record owns; the library's tables are built once
// (before main, or on first use under a guard) and only read afterwards;
// no call ends the process. So a process may run any number of encoders
// at once, each record used by one thread at a time (a record may move to
// another thread between calls). The calls without a record (version
// texts, bitrate and sample-rate helpers, byte order, GetVbrTag) and the
// tag setters, each on the caller's own tag_fields, may be called from any
// thread. Shared with the rest of the process are standard error, where
// the progress line and the histogram are drawn, and the terminal
// database: brhist_init (from quob_init_params with `bitrate_histogram` on
// and `silent` off) reads it through a termcap library that is not
// thread-safe, so set up such encoders one at a time. Each encoder may
// start helper threads of its own on a machine with more than one
// processor (as many as the processors of the affinity mask allow, or
// the number in the environment variable QUOB_THREADS, whose 1 means
// none), read when its first frame is encoded; they end when the record's
// state is released. Their tasks may run on past the encode call that gave
// them, until the next call on the record (an encode, the finish, or the
// release of its state) waits for them: meanwhile the Xing header
// bookkeeping below may change, so read it after quob_encode_finish.
#ifndef QUOB_H
#define QUOB_H

#include <cstdint>
#include <cstdio>

// Channel modes (`mode`).
enum { STEREO = 0, JOINT_STEREO = 1, DUAL_CHANNEL = 2, MONO = 3 };
// Padding policy (`padding_type`); any other value acts as PADDING_ADJUST.
enum { PADDING_NEVER = 0, PADDING_ALWAYS = 1, PADDING_ADJUST = 2 };
// Rate-control algorithm (`vbr_mode`); any other value runs the CBR loop.
enum { VBR_OFF = 0, VBR_NEW = 1, VBR_OLD = 2, VBR_ABR = 3 };
// Input kinds (`input_format`).
enum {
    INPUT_FORMAT_UNKNOWN = 0,
    INPUT_FORMAT_WAV = 1,
    INPUT_FORMAT_AIFF = 2,
    INPUT_FORMAT_MP3 = 3,
    INPUT_FORMAT_RAW = 4,
    INPUT_FORMAT_OGG = 5
};
// Header emphasis (`emphasis`).
enum { EMPHASIS_NONE = 0, EMPHASIS_50_15 = 1, EMPHASIS_CCITT = 3 };

// Request bits of `tag_fields.flags`.
enum {
    TAG_CHANGED = 1,
    TAG_ADD_V2 = 2,
    TAG_V1_ONLY = 4,
    TAG_V2_ONLY = 8,
    TAG_SPACE_V1 = 16,
    TAG_PAD_V2 = 32
};

// Size of each of the two file-name fields, terminator included.
constexpr int QUOB_PATH_SIZE = 1000;
// Size of the output buffer the front end hands to the encode calls.
constexpr int QUOB_OUTPUT_BUFFER_SIZE = 16384;

// Input sample rates (Hz) the encoder serves. quob_init_params refuses any
// other with "Input sample rate %dHz not legal.\n"; input readers may refuse
// them earlier with the same message. Downsampling then takes at most
// 1000000 / 8000 = 125 input samples per output sample, far fewer than a
// frame, so every block of input yields output, and every rate in the range
// encodes to a complete stream.
constexpr int32_t QUOB_MIN_INPUT_SAMPLERATE = 1;
constexpr int32_t QUOB_MAX_INPUT_SAMPLERATE = 1000000;

// The ID3 request. Texts are not copied: they point at the caller's strings
// (the command-line arguments), which outlive the tag writers.
struct tag_fields {
    int32_t flags;
    const char *title;
    const char *artist;
    const char *album;
    int32_t year;      // 1..9999, 0 = not set
    const char *comment;
    int32_t track;     // 1..99, 0 = not set
    int32_t genre;     // 0..147, 255 = not set
};

struct encoder_state;

// The parameter-and-status record. The caller owns it; quob_init fills the
// defaults, the option parser and the input opener write the requests, and
// quob_init_params derives the working parameters from them.
struct encoder_flags {
    uint32_t num_samples;        // samples per channel; 0xFFFFFFFF = unknown
    int32_t num_channels;
    int32_t in_samplerate;
    int32_t out_samplerate;      // 0 = derived
    int32_t frame_analyzer;
    // 1 (the default): at VBR and ABR the stream starts with a placeholder
    // frame (a valid silent frame) that quob_mp3_tags rewrites into the
    // Xing header of the file at out_path; a caller that keeps the stream
    // elsewhere sets 0, or the placeholder stays in it.
    int32_t write_vbr_tag;
    int32_t disable_wav_header;
    int32_t decode_only;
    int32_t ogg_output;
    int32_t quality;
    int32_t silent;
    int32_t bitrate_histogram;
    int32_t mode;
    int32_t mode_fixed;
    int32_t force_ms;
    int32_t bitrate_kbps;
    float compression_ratio;
    int32_t free_format;
    int32_t copyright;
    int32_t original;
    int32_t error_protection;
    int32_t padding_type;
    int32_t private_bit;
    int32_t strict_iso;
    int32_t disable_reservoir;
    int32_t experimental_x;
    int32_t experimental_z;
    int32_t alt_psy_tuning;
    int32_t vbr_mode;
    int32_t vbr_quality;
    int32_t abr_bitrate_kbps;
    int32_t vbr_min_bitrate_kbps;
    int32_t vbr_max_bitrate_kbps;
    int32_t vbr_hard_min;
    int32_t lowpass_freq;
    int32_t highpass_freq;
    int32_t lowpass_width;
    int32_t highpass_width;
    int32_t input_format;
    FILE *input_file;
    int32_t swap_bytes;
    char in_path[QUOB_PATH_SIZE];
    char out_path[QUOB_PATH_SIZE];
    int32_t id3v1_enabled;
    tag_fields tag;
    int32_t ath_only;
    int32_t ath_short;
    int32_t no_ath;
    int32_t ath_lower_db;
    float cw_limit_khz;
    int32_t allow_diff_short;
    int32_t no_short_blocks;
    int32_t emphasis;
    // Maintained by the library while it encodes.
    int32_t mpeg_version;        // 1 MPEG-1, 0 MPEG-2 or MPEG-2.5
    int32_t frame_num;
    int32_t total_frames;
    int32_t encoder_delay;
    int32_t frame_size;
    // Xing header bookkeeping.
    int32_t vbr_tag_offset;
    int32_t vbr_frame_bytes;
    int64_t *vbr_frame_positions; // bytes handed out after each frame
    int32_t vbr_frame_count;
    int32_t vbr_frame_capacity;
    encoder_state *internal;
};

// Stream facts reported by the MP3 decoder and the Ogg Vorbis decoding calls.
struct input_stream_info {
    int32_t channels;
    int32_t sample_rate;
    int32_t bitrate;        // kbit/s, 0 for Ogg Vorbis
    int32_t total_samples;  // per channel, -1 when not stated
};

// Contents of a Xing VBR header as read back by GetVbrTag.
struct vbr_tag_data {
    int32_t mpeg_version;
    int32_t sample_rate;
    int32_t flags;
    int32_t frames;
    int32_t bytes;
    int32_t vbr_scale;
    uint8_t toc[100];
};

// ---- interface and defaults
int quob_init(encoder_flags *gfp);
void quob_print_config(encoder_flags *gfp);
void quob_print_version(FILE *fp);
const char *get_quob_version();
const char *get_psy_version();
const char *get_pilvo_version();
void quob_version(encoder_flags *gfp, char *buffer);

// ---- parameter derivation: 0; -1 when the output rate or a bitrate is not
// legal or quality 0 was asked for; -2 when the Xing header cannot be set up
// (after its message on standard error); -3 for a record whose state is
// gone (after quob_encode_finish); -8 as below
int quob_init_params(encoder_flags *gfp);

// ---- encode calls (results: bytes, or -1..-6 as documented; -7 from
// quob_encode_finish when the stream holds no audio frame; -8 when the
// encoder found a broken invariant of its own, such as a frame that cannot
// be written as given: it says which on standard error, and every later
// call of the record fails too). A call that fails while it codes (-1 or
// -6: the output buffer could not take a frame's bytes; quob_max_output_bytes
// gives a size that always can) leaves the record between two frames:
// every later encode call returns the same result without coding
// anything, and quob_encode_finish returns it and releases the record.
// quob_encode_frame reads frame_size + 752 samples of each row (the frame
// and the filterbank's look-ahead).
int quob_encode_buffer(encoder_flags *gfp, int16_t left[], int16_t right[], int nsamples,
                       unsigned char *mp3buf, int mp3buf_size);
int quob_encode_buffer_interleaved(encoder_flags *gfp, int16_t pcm[], int nsamples,
                                   unsigned char *mp3buf, int mp3buf_size);
int quob_encode(encoder_flags *gfp, int16_t buffer[2][1152], unsigned char *mp3buf, int mp3buf_size);
int quob_encode_frame(encoder_flags *gfp, int16_t *left, int16_t *right, unsigned char *mp3buf,
                      int mp3buf_size);
int quob_encode_finish(encoder_flags *gfp, unsigned char *mp3buf, int mp3buf_size);
// The most bytes one call of quob_encode_buffer with up to `nsamples`
// samples per channel, or of quob_encode_finish, can return with the
// parameters quob_init_params derived (-3 before it): an output buffer of
// that size never makes a call fail as too small.
int quob_max_output_bytes(const encoder_flags *gfp, int nsamples);
void quob_id3v2_tag(encoder_flags *gfp, FILE *outf);
// After the last encode call and the output's close: the Xing VBR header
// rewritten into the output file (gfp->out_path) and the version 1 tag
// appended to it. 0, or -1 when either was due and could not be written
// (the file could not be opened again, or a write failed). The table of
// frame positions behind the header is released either way.
int quob_mp3_tags(encoder_flags *gfp);

// ---- utilities shared with the front end and the decoder
void quob_errorf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void display_bitrates(FILE *fp);
int SmpFrqIndex(long sample_freq, int *mpeg_version);
int BitrateIndex(int bitrate_kbps, int mpeg_version, int samplerate);
int FindNearestBitrate(int bitrate_kbps, int mpeg_version, int samplerate);
int validSamplerate(int samplerate);
long fskip(FILE *fp, long offset);
// Host byte order, probed: 1 big-endian, 2 little-endian, 0 neither.
int DetermineByteOrder();
void SwapBytesInWords(int16_t *loc, int words);

// Decimal value of `text` read like atoi (leading blanks, a sign, digits;
// no digits give 0), but limited to lo..hi instead of overflowing.
int quob_atoi_bounded(const char *text, int lo, int hi);

// Clock helper for the progress display: processor time in 1/100 s.
long quob_clock_ticks();
// Switches a standard stream to binary mode; a no-op on this platform.
void quob_set_binary_mode(FILE *fp);

// ---- progress display (also used by the decode loop)
void decoder_progress(encoder_flags *gfp);
void decoder_progress_finish();

// ---- Xing header reader (used by the MP3 decoder)
int GetVbrTag(vbr_tag_data *pTagData, const uint8_t *buf);

// ---- ID3 request and writers
void id3tag_init(tag_fields *tag);
void id3tag_set_title(tag_fields *tag, const char *title);
void id3tag_set_artist(tag_fields *tag, const char *artist);
void id3tag_set_album(tag_fields *tag, const char *album);
void id3tag_set_year(tag_fields *tag, const char *year);
void id3tag_set_comment(tag_fields *tag, const char *comment);
void id3tag_set_track(tag_fields *tag, const char *track);
int id3tag_set_genre(tag_fields *tag, const char *genre);
void id3tag_add_v2(tag_fields *tag);
void id3tag_v1_only(tag_fields *tag);
void id3tag_v2_only(tag_fields *tag);
void id3tag_space_v1(tag_fields *tag);
void id3tag_pad_v2(tag_fields *tag);
typedef void (*id3tag_genre_list_handler)(int number, const char *name, void *cookie);
void id3tag_genre_list(id3tag_genre_list_handler handler, void *cookie);
int id3tag_write_v1(tag_fields *tag, FILE *fp);
int id3tag_write_v2(tag_fields *tag, FILE *fp);

// ---- Ogg Vorbis decoding (front end's Ogg input). The decoding stream
// belongs to the record (gfp->internal, from quob_init); opening a stream
// releases the one before, and the record's release frees it.
int quob_decode_ogg_initfile(encoder_flags *gfp, FILE *fd, input_stream_info *info);
int quob_decode_ogg_fromfile(encoder_flags *gfp, FILE *fd, int16_t pcm_l[], int16_t pcm_r[],
                             input_stream_info *info);

#endif
