// Opening the input: identify WAV (RIFF), AIFF (FORM), headerless PCM, MP3
// or Ogg Vorbis input, read the header into encoder_flags and leave the
// stream at the first sample byte; closing it again at the end of the run.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <sys/types.h>

#include "decoder.h"
#include "encoder_state.h"
#include "frontend.h"
#include "portableio.h"
#include "util.h"

namespace {

constexpr uint32_t COUNT_UNSTATED = 0xFFFFFFFFu;

#ifndef QUOB_SNDFILE
// A chunk identifier as the big-endian 32-bit value of its four characters.
constexpr uint32_t chunk_id(const char (&s)[5])
{
    return (uint32_t)(uint8_t)s[0] << 24 | (uint32_t)(uint8_t)s[1] << 16 | (uint32_t)(uint8_t)s[2] << 8 |
           (uint32_t)(uint8_t)s[3];
}

constexpr uint32_t ID_RIFF = chunk_id("RIFF");
constexpr uint32_t ID_WAVE = chunk_id("WAVE");
constexpr uint32_t ID_FMT = chunk_id("fmt ");
constexpr uint32_t ID_DATA = chunk_id("data");
constexpr uint32_t ID_FORM = chunk_id("FORM");
constexpr uint32_t ID_AIFF = chunk_id("AIFF");
constexpr uint32_t ID_COMM = chunk_id("COMM");
constexpr uint32_t ID_SSND = chunk_id("SSND");
// The chunks each parser reads.
constexpr uint32_t WAVE_CHUNKS_READ[2] = {ID_FMT, ID_DATA};
constexpr uint32_t AIFF_CHUNKS_READ[2] = {ID_COMM, ID_SSND};

// A WAV file may carry other chunks (LIST, fact, ...) before its data; the
// walk gives up after this many and reads the file as headerless PCM.
constexpr int MAX_WAVE_CHUNKS = 20;

// WAV format tags: integer PCM, and the extensible layout whose sub-format
// carries the encoding.
constexpr unsigned WAVE_FORMAT_PCM = 0x0001;
constexpr unsigned WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// The extensible part of a "fmt " chunk: size, valid bits, channel mask and
// the 16-byte sub-format, whose first two bytes are a format tag when the
// other fourteen are the standard tail. Returns that tag, or
// WAVE_FORMAT_EXTENSIBLE for any other sub-format.
unsigned read_extensible_subformat(FILE *sf)
{
    static constexpr unsigned char standard_tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    unsigned char ext[24];
    if (std::fread(ext, 1, sizeof ext, sf) != sizeof ext) return WAVE_FORMAT_EXTENSIBLE;
    if (std::memcmp(ext + 10, standard_tail, sizeof standard_tail) != 0) return WAVE_FORMAT_EXTENSIBLE;
    return (unsigned)ext[8] | (unsigned)ext[9] << 8;
}

// The AIFF rate as an integer in Hz: the 80-bit value narrowed to single
// precision and truncated. A value that is not finite or does not fit an
// int32 (an exponent of 0x7FFF reads as infinity) gives 0, which the
// parameter derivation refuses as a sample rate.
int32_t aiff_rate_to_int(double rate)
{
    if (!std::isfinite(rate) || std::fabs(rate) > 3.4028234663852886e38) return 0;
    float r = (float)rate;
    if (!(r < 2147483648.0f && r >= -2147483648.0f)) return 0;
    return (int32_t)r;
}
#endif

[[noreturn]] void fail(int status) { std::exit(status); }

// Input size in bytes by name, or -1 when it cannot be found out.
long long input_size(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    return (long long)st.st_size;
}

}  // namespace

FILE *open_named_input(const encoder_flags *gfp)
{
    FILE *musicin = std::fopen(gfp->in_path, "rb");
    // A directory opens as a stream here but holds no samples.
    struct stat st;
    if (musicin != nullptr && fstat(fileno(musicin), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(musicin);
        musicin = nullptr;
    }
    if (musicin == nullptr) {
        quob_errorf("Could not find \"%s\".\n", gfp->in_path);
        fail(1);
    }
    return musicin;
}

void require_mono_or_stereo(const encoder_flags *gfp, long channels)
{
    if (channels != 1 && channels != 2) {
        quob_errorf("Sound data is not mono or stereo in \"%s\".\n", gfp->in_path);
        fail(1);
    }
}

void read_decoder_headers(encoder_flags *gfp, FILE *musicin)
{
    encoder_state *gfc = gfp->internal;
    input_stream_info info{};
    if (gfp->input_format == INPUT_FORMAT_MP3) {
        if (quob_decode_initfile(input_mp3_decoder(), musicin, &info) == -1) {
            quob_errorf("Error reading headers in mp3 input file %s.\n", gfp->in_path);
            fail(1);
        }
    } else {
#ifdef QUOB_VORBIS
        if (quob_decode_ogg_initfile(gfp, musicin, &info) == -1) {
            quob_errorf("Error reading headers in ogg input file %s.\n", gfp->in_path);
            fail(1);
        }
        // The sample block holds two channels.
        require_mono_or_stereo(gfp, info.channels);
#else
        quob_errorf("QUOB not compiled with libvorbis support.\n");
        fail(1);
#endif
    }
    gfp->num_channels = info.channels;
    gfp->in_samplerate = info.sample_rate;
    gfc->input_bitrate = info.bitrate;
    gfp->num_samples = (uint32_t)info.total_samples;
}

void estimate_input_length(encoder_flags *gfp, bool from_stdin)
{
    encoder_state *gfc = gfp->internal;
    if (gfp->num_samples != COUNT_UNSTATED || from_stdin) return;
    long long size = input_size(gfp->in_path);
    if (size < 0) return;

    if (gfp->input_format == INPUT_FORMAT_MP3) {
        if (gfc->input_bitrate <= 0) return;
        // Duration in seconds at the first frame's bitrate, kept in single
        // precision; the sample count goes through 64 bits and keeps its
        // low 32 bits.
        float seconds = (float)(8.0 * (double)size / (1000.0 * gfc->input_bitrate));
        float samples = seconds * (float)gfp->in_samplerate;
        if (!(samples >= 0.0f && samples < 9.2e18f)) return;
        gfp->num_samples = (uint32_t)(int64_t)samples;
    } else {
        // Raw 16-bit samples (and Ogg Vorbis input, whose headers leave the
        // count open): two bytes per sample and channel.
        if (gfp->num_channels <= 0) return;
        gfp->num_samples = (uint32_t)((unsigned long long)size / (2ull * (unsigned)gfp->num_channels));
    }
}

namespace {

// Reads from `fp` until `probe` holds `want` bytes (fewer at the end of the
// input); true when it holds them.
bool probe_to(FILE *fp, unsigned char *probe, size_t *have, size_t want)
{
    if (*have < want) *have += std::fread(probe + *have, 1, want - *have, fp);
    return *have >= want;
}

// A Layer III frame header at `b`: MPEG-1, -2 or -2.5, a bitrate index of
// 1 to 14 (free format is not recognised here) and a legal sample rate.
// Gives the frame's length in bytes and the fields two frames of one
// stream share (version, sample rate, mono or not).
bool layer3_header(const unsigned char *b, size_t *length, unsigned *shared)
{
    if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
    const unsigned version = (b[1] >> 3) & 3;  // 0 MPEG-2.5, 2 MPEG-2, 3 MPEG-1
    const unsigned layer = (b[1] >> 1) & 3;    // 1 Layer III
    const unsigned bitrate_index = b[2] >> 4;
    const unsigned rate_index = (b[2] >> 2) & 3;
    if (version == 1 || layer != 1 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) return false;
    static constexpr int base_rates[3] = {44100, 48000, 32000};
    const int rate = base_rates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    const bool mpeg1 = version == 3;
    const int kbps = bitrate_table[mpeg1 ? 1 : 0][bitrate_index];
    const unsigned padding = (b[2] >> 1) & 1;
    *length = (size_t)((mpeg1 ? 144000 : 72000) * kbps / rate) + padding;
    *shared = version << 4 | rate_index << 2 | ((b[3] >> 6) == 3 ? 1u : 0u);
    return true;
}

}  // namespace

int input_kind_by_content(FILE *fp, unsigned char probe[INPUT_PROBE_BYTES], size_t *have)
{
    if (!probe_to(fp, probe, have, 4)) return INPUT_FORMAT_RAW;
    if (std::memcmp(probe, "OggS", 4) == 0) return INPUT_FORMAT_OGG;
    if (std::memcmp(probe, "ID3", 3) == 0) {
        // An ID3v2 tag header as the decoder passes over it: version and
        // revision below 0xFF, the size in four bytes of seven bits.
        if (!probe_to(fp, probe, have, 10)) return INPUT_FORMAT_RAW;
        const bool tag = probe[3] != 0xFF && probe[4] != 0xFF && ((probe[6] | probe[7] | probe[8] | probe[9]) & 0x80) == 0;
        return tag ? INPUT_FORMAT_MP3 : INPUT_FORMAT_RAW;
    }
    // A frame header, and a second one of the same stream where the first
    // frame's length says.
    size_t length, next_length;
    unsigned shared, next_shared;
    if (!layer3_header(probe, &length, &shared)) return INPUT_FORMAT_RAW;
    if (!probe_to(fp, probe, have, length + 4)) return INPUT_FORMAT_RAW;
    if (!layer3_header(probe + length, &next_length, &next_shared) || next_shared != shared)
        return INPUT_FORMAT_RAW;
    return INPUT_FORMAT_MP3;
}

// The built-in WAV/AIFF/raw reader; the sound-file build has its own
// opener, closer and sample reader (sndfile_input.cpp) and no header
// parsers.
#ifndef QUOB_SNDFILE
namespace {

// A chunk identifier is four ASCII characters from space to tilde.
bool printable_id(const int b[4])
{
    for (int i = 0; i < 4; i++)
        if (b[i] < 0x20 || b[i] > 0x7E) return false;
    return true;
}

uint32_t id_value(const int b[4])
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = v << 8 | (uint32_t)(b[i] == EOF ? 0xFF : b[i]);
    return v;
}

// The identifier of the next chunk, big-endian as Read32BitsHighLow reads
// it (bytes past the end as 0xFF). Behind the body of a chunk of odd length
// RIFF and AIFF put a pad byte, which some writers leave out. The pad byte
// is taken unless the position before it starts a chunk with a printable
// identifier and the position behind it does not; where both read as
// identifiers, one of the two `known` ones (the chunks the parser reads)
// before the pad byte wins over any other behind it. *padded tells whether
// a pad byte was taken.
uint32_t next_chunk_id(FILE *sf, bool after_odd_chunk, const uint32_t known[2], bool *padded)
{
    *padded = false;
    if (!after_odd_chunk) return (uint32_t)Read32BitsHighLow(sf);
    int b[5];
    for (int &c : b) c = std::getc(sf);
    const uint32_t before = id_value(b), behind = id_value(b + 1);
    auto is_known = [known](uint32_t id) { return id == known[0] || id == known[1]; };
    const bool unpadded = printable_id(b) && (!printable_id(b + 1) || (is_known(before) && !is_known(behind)));
    if (!unpadded) {
        *padded = true;
        return behind;
    }
    // The fifth byte belongs to the chunk's length.
    if (b[4] != EOF) std::ungetc(b[4], sf);
    return before;
}

// Why a chunk could not be skipped: its length is negative, or it runs past
// the end of the file.
const char *skip_failure(long length)
{
    return length < 0 ? "a chunk length is negative" : "a chunk runs past the end of the file";
}

const char *const ENDS_IN_HEADER = "the file ends inside the header";

}  // namespace

int parse_wave_header(encoder_flags *gfp, FILE *sf, const char **why)
{
    const char *refusal = nullptr;
    if (why == nullptr) why = &refusal;
    unsigned format_tag = WAVE_FORMAT_PCM, channels = 0, bits_per_sample = 0;
    bool found_fmt = false;
    uint32_t samp_freq = 0, data_length = 0;
    bool found_data = false;

    (void)Read32Bits(sf); // RIFF length, not used
    if ((uint32_t)Read32BitsHighLow(sf) != ID_WAVE) {
        *why = std::feof(sf) ? ENDS_IN_HEADER : "the RIFF form is not WAVE";
        return 0;
    }

    bool odd = false;  // the chunk before had an odd length
    for (int loop = 0; loop < MAX_WAVE_CHUNKS; loop++) {
        bool padded;
        uint32_t type = next_chunk_id(sf, odd, WAVE_CHUNKS_READ, &padded);
        long length = Read32Bits(sf);
        if (std::feof(sf)) {
            *why = ENDS_IN_HEADER;
            return 0;
        }
        odd = length > 0 && (length & 1);
        if (type == ID_FMT) {
            if (length < 16) {
                *why = "the \"fmt \" chunk is shorter than 16 bytes";
                return 0;
            }
            found_fmt = true;
            format_tag = (unsigned)Read16BitsLowHigh(sf) & 0xFFFFu;
            channels = (unsigned)Read16BitsLowHigh(sf) & 0xFFFFu;
            samp_freq = (uint32_t)Read32Bits(sf);
            (void)Read32Bits(sf);        // average bytes per second
            (void)Read16BitsLowHigh(sf); // block align
            bits_per_sample = (unsigned)Read16BitsLowHigh(sf) & 0xFFFFu;
            long rest = length - 16;
            if (format_tag == WAVE_FORMAT_EXTENSIBLE) {
                // The encoding is the sub-format's; a chunk too short to
                // hold one names no encoding this reader knows.
                format_tag = rest >= 24 ? read_extensible_subformat(sf) : WAVE_FORMAT_EXTENSIBLE;
                if (rest >= 24) rest -= 24;
            }
            if (rest > 0 && fskip(sf, rest) != 0) {
                *why = skip_failure(rest);
                return 0;
            }
        } else if (type == ID_DATA) {
            data_length = (uint32_t)length;
            found_data = true;
            break;
        } else if (length < 0 || fskip(sf, length) != 0) {
            *why = skip_failure(length);
            return 0;
        }
    }
    if (!found_data) {
        *why = "no \"data\" chunk among the first 20 chunks";
        return 0;
    }

    // Everything the sample reader cannot take is refused here, before
    // any output exists.
    if (found_fmt && format_tag != WAVE_FORMAT_PCM) {
        quob_errorf("Sound data is not PCM (format tag 0x%04X) in \"%s\".\n", format_tag, gfp->in_path);
        fail(1);
    }
    require_mono_or_stereo(gfp, (long)channels);
    if (bits_per_sample != 8 && bits_per_sample != 16) {
        quob_errorf("Only 8 and 16 bit input files supported \n");
        fail(1);
    }
    gfp->num_channels = (int32_t)channels;
    // A rate beyond the int32 range cannot be a sample rate: 0 is refused
    // by the parameter derivation.
    gfp->in_samplerate = samp_freq > 0x7FFFFFFFu ? 0 : (int32_t)samp_freq;
    gfp->internal->pcm_bit_width = (int32_t)bits_per_sample;
    // Bytes per sample frame: 1 to 4.
    uint32_t frame_bytes = (channels * bits_per_sample) / 8;
    gfp->num_samples = data_length / frame_bytes;
    return 1;
}

int parse_aiff_header(encoder_flags *gfp, FILE *sf, const char **why)
{
    const char *refusal = nullptr;
    if (why == nullptr) why = &refusal;
    long chan = 0, sample_size = 0;
    uint32_t sample_frames = 0;
    double sample_rate = 0.0;
    long offset = 0, block_size = 0;
    bool found_ssnd = false;

    // Byte budget of the chunk walk; 64 bits so that hostile lengths
    // cannot overflow it.
    long long budget = Read32BitsHighLow(sf);
    if ((uint32_t)Read32BitsHighLow(sf) != ID_AIFF) {
        *why = std::feof(sf) ? ENDS_IN_HEADER : "the FORM type is not AIFF";
        return 0;
    }

    bool odd = false;  // the chunk before had an odd length
    while (budget > 0) {
        budget -= 4;
        bool padded;
        uint32_t type = next_chunk_id(sf, odd, AIFF_CHUNKS_READ, &padded);
        if (padded) budget -= 1;
        long length = Read32BitsHighLow(sf);
        if (std::feof(sf)) {
            *why = ENDS_IN_HEADER;
            return 0;
        }
        odd = length > 0 && (length & 1);
        if (type == ID_COMM) {
            budget -= length;
            chan = Read16BitsHighLow(sf);
            sample_frames = (uint32_t)Read32BitsHighLow(sf);
            sample_size = Read16BitsHighLow(sf);
            sample_rate = ReadIeeeExtendedHighLow(sf);
            if (length < 18) {
                *why = "the \"COMM\" chunk is shorter than 18 bytes";
                return 0;
            }
            if (fskip(sf, length - 18) != 0) {
                *why = skip_failure(length - 18);
                return 0;
            }
        } else if (type == ID_SSND) {
            offset = Read32BitsHighLow(sf);
            block_size = Read32BitsHighLow(sf);
            if (fskip(sf, offset) != 0) {
                *why = offset < 0 ? "the \"SSND\" offset is negative"
                                  : "the \"SSND\" offset lies past the end of the file";
                return 0;
            }
            found_ssnd = true;
            break;
        } else {
            budget -= length;
            if (fskip(sf, length) != 0) {
                *why = skip_failure(length);
                return 0;
            }
        }
    }
    if (!found_ssnd) {
        *why = "no \"SSND\" chunk within the form length";
        return 0;
    }

    if (sample_size != 16) {
        quob_errorf("Sound data is not %d bits in \"%s\".\n", 16, gfp->in_path);
        fail(1);
    }
    require_mono_or_stereo(gfp, chan);
    if (block_size != 0) {
        quob_errorf("Block size is not %d bytes in \"%s\".\n", 0, gfp->in_path);
        fail(1);
    }
    if (offset != 0) {
        quob_errorf("Block offset is not %d bytes in \"%s\".\n", 0, gfp->in_path);
        fail(1);
    }

    gfp->num_channels = (int32_t)chan;
    gfp->in_samplerate = aiff_rate_to_int(sample_rate);
    gfp->internal->pcm_bit_width = 16;
    gfp->num_samples = sample_frames;
    return 1;
}

namespace {

// An input that cannot move back (a pipe) read through a stream that first
// gives back the bytes the kind test took from it, then the rest of it.
struct replay_source {
    FILE *rest;
    unsigned char bytes[INPUT_PROBE_BYTES];
    size_t length, position;
};

ssize_t replay_read(void *cookie, char *buf, size_t size)
{
    replay_source *r = static_cast<replay_source *>(cookie);
    size_t n = 0;
    while (n < size && r->position < r->length) buf[n++] = (char)r->bytes[r->position++];
    if (n < size) n += std::fread(buf + n, 1, size - n, r->rest);
    if (n == 0 && std::ferror(r->rest)) return -1;
    return (ssize_t)n;
}

int replay_close(void *cookie)
{
    replay_source *r = static_cast<replay_source *>(cookie);
    int result = std::fclose(r->rest);
    delete r;
    return result;
}

// The input from its first byte again: repositioned where it can be,
// otherwise a stream that gives back the `length` bytes already read.
// Null when no such stream can be made.
FILE *from_the_start(FILE *sf, const unsigned char *bytes, size_t length)
{
    if (std::fseek(sf, 0, SEEK_SET) == 0) return sf;
    replay_source *r = new (std::nothrow) replay_source{sf, {}, length, 0};
    if (r == nullptr) return nullptr;
    std::memcpy(r->bytes, bytes, length);
    cookie_io_functions_t io{replay_read, nullptr, nullptr, replay_close};
    FILE *replay = fopencookie(r, "rb", io);
    if (replay == nullptr) delete r;
    return replay;
}

}  // namespace

FILE *parse_file_header(encoder_flags *gfp, FILE *sf)
{
    encoder_state *gfc = gfp->internal;
    unsigned char probe[INPUT_PROBE_BYTES];
    size_t have = std::fread(probe, 1, 4, sf);
    const uint32_t type = have == 4 ? (uint32_t)probe[0] << 24 | (uint32_t)probe[1] << 16 |
                                          (uint32_t)probe[2] << 8 | (uint32_t)probe[3]
                                    : 0;
    gfc->count_exact = 0;
    gfp->input_format = INPUT_FORMAT_RAW;

    if (type == ID_RIFF || type == ID_FORM) {
        // A header that cannot be read is no sound data: reading it as
        // samples would encode noise.
        const char *why = "";
        const bool wave = type == ID_RIFF;
        if (wave ? parse_wave_header(gfp, sf, &why) : parse_aiff_header(gfp, sf, &why)) {
            gfp->input_format = wave ? INPUT_FORMAT_WAV : INPUT_FORMAT_AIFF;
            gfc->count_exact = 1;
            return sf;
        }
        quob_errorf("Could not read the %s header of \"%s\": %s.\n", wave ? "WAV" : "AIFF", gfp->in_path, why);
        fail(1);
    }

    // MP3 and Ogg Vorbis input known by their first bytes; anything else is
    // headerless PCM from its first byte.
    gfp->input_format = input_kind_by_content(sf, probe, &have);
    FILE *start = from_the_start(sf, probe, have);
    if (start == nullptr) {
        quob_errorf("Error reading input file\n");
        fail(1);
    }
    return start;
}

FILE *OpenSndFile(encoder_flags *gfp)
{
    encoder_state *gfc = gfp->internal;
    FILE *musicin;

    gfp->num_samples = COUNT_UNSTATED;
    gfc->input_bitrate = 0;

    if (std::strcmp(gfp->in_path, "-") == 0) {
        quob_set_binary_mode(stdin);
        musicin = stdin;
    } else {
        musicin = open_named_input(gfp);
    }

    if (gfp->input_format != INPUT_FORMAT_MP3 && gfp->input_format != INPUT_FORMAT_OGG &&
        gfp->input_format != INPUT_FORMAT_RAW) {
        musicin = parse_file_header(gfp, musicin);
        // A header that leaves the count unstated (0xFFFFFFFF) does not
        // bound the reading: the samples run to the end of the data.
        if (gfp->num_samples == COUNT_UNSTATED) gfc->count_exact = 0;
    }

    if (gfp->input_format == INPUT_FORMAT_MP3 || gfp->input_format == INPUT_FORMAT_OGG) {
        read_decoder_headers(gfp, musicin);
    } else if (gfp->input_format == INPUT_FORMAT_RAW) {
        quob_errorf("Assuming raw pcm input file%s", gfp->swap_bytes == 1 ? " : Forcing byte-swapping\n" : "\n");
    }

    estimate_input_length(gfp, std::strcmp(gfp->in_path, "-") == 0);
    return musicin;
}

void CloseSndFile(int /*input_format*/, FILE *fp)
{
    if (fp == nullptr) return;
    if (std::fclose(fp) != 0) {
        quob_errorf("Could not close audio input file\n");
        fail(2);
    }
}

int quob_input_stat(const encoder_flags *gfp, struct stat *st)
{
    if (gfp->input_file == nullptr) return -1;
    return fstat(fileno(gfp->input_file), st);
}
#endif

void quob_init_infile(encoder_flags *gfp)
{
    gfp->internal->count_exact = 0;
    gfp->input_file = OpenSndFile(gfp);
}

void quob_close_infile(encoder_flags *gfp)
{
    CloseSndFile(gfp->input_format, gfp->input_file);
    gfp->input_file = nullptr;
}
