// Opening the input: identify WAV (RIFF), AIFF (FORM), headerless PCM, MP3
// or Ogg Vorbis input, read the header into encoder_flags and leave the
// stream at the first sample byte; closing it again at the end of the run.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "decoder.h"
#include "encoder_state.h"
#include "frontend.h"
#include "portableio.h"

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

[[noreturn]] void fail(int status) { std::exit(status); }

// Both parsers refuse what the sample reader cannot hold: its scratch has
// room for two interleaved channels.
void require_mono_or_stereo(const encoder_flags *gfp, long channels)
{
    if (channels != 1 && channels != 2) {
        quob_errorf("Sound data is not mono or stereo in \"%s\".\n", gfp->in_path);
        fail(1);
    }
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

// Input size in bytes by name, or -1 when it cannot be found out.
long long input_size(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    return (long long)st.st_size;
}

}  // namespace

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

// The built-in WAV/AIFF/raw reader; the sound-file build has its own
// opener, closer and sample reader (sndfile_input.cpp) and no header
// parsers.
#ifndef QUOB_SNDFILE
int parse_wave_header(encoder_flags *gfp, FILE *sf)
{
    unsigned format_tag = WAVE_FORMAT_PCM, channels = 0, bits_per_sample = 0;
    bool found_fmt = false;
    uint32_t samp_freq = 0, data_length = 0;
    bool found_data = false;

    (void)Read32Bits(sf); // RIFF length, not used
    if ((uint32_t)Read32BitsHighLow(sf) != ID_WAVE) return 0;

    for (int loop = 0; loop < MAX_WAVE_CHUNKS; loop++) {
        uint32_t type = (uint32_t)Read32BitsHighLow(sf);
        if (type == ID_FMT) {
            long length = Read32Bits(sf);
            if (length < 16) return 0;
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
            rest += length & 1; // pad byte of an odd-length chunk
            if (rest > 0 && fskip(sf, rest) != 0) return 0;
        } else if (type == ID_DATA) {
            data_length = (uint32_t)Read32Bits(sf);
            found_data = true;
            break;
        } else {
            long length = Read32Bits(sf);
            if (length < 0) return 0;
            if (fskip(sf, length + (length & 1)) != 0) return 0;
        }
    }
    if (!found_data) return 0;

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

int parse_aiff_header(encoder_flags *gfp, FILE *sf)
{
    long chan = 0, sample_size = 0;
    uint32_t sample_frames = 0;
    double sample_rate = 0.0;
    long offset = 0, block_size = 0;
    bool found_ssnd = false;

    // Byte budget of the chunk walk; 64 bits so that hostile lengths
    // cannot overflow it.
    long long budget = Read32BitsHighLow(sf);
    if ((uint32_t)Read32BitsHighLow(sf) != ID_AIFF) return 0;

    while (budget > 0) {
        budget -= 4;
        uint32_t type = (uint32_t)Read32BitsHighLow(sf);
        long length = Read32BitsHighLow(sf);
        // A chunk of odd length is followed by a pad byte.
        long pad = length > 0 ? (length & 1) : 0;
        if (type == ID_COMM) {
            budget -= length + pad;
            chan = Read16BitsHighLow(sf);
            sample_frames = (uint32_t)Read32BitsHighLow(sf);
            sample_size = Read16BitsHighLow(sf);
            sample_rate = ReadIeeeExtendedHighLow(sf);
            if (length < 18 || fskip(sf, length - 18 + pad) != 0) return 0;
        } else if (type == ID_SSND) {
            offset = Read32BitsHighLow(sf);
            block_size = Read32BitsHighLow(sf);
            if (fskip(sf, offset) != 0) return 0;
            found_ssnd = true;
            break;
        } else {
            budget -= length + pad;
            if (fskip(sf, length + pad) != 0) return 0;
        }
    }
    if (!found_ssnd) return 0;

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

void parse_file_header(encoder_flags *gfp, FILE *sf)
{
    encoder_state *gfc = gfp->internal;
    uint32_t type = (uint32_t)Read32BitsHighLow(sf);
    gfc->count_exact = 0;
    gfp->input_format = INPUT_FORMAT_RAW;

    if (type == ID_RIFF) {
        if (parse_wave_header(gfp, sf)) {
            gfp->input_format = INPUT_FORMAT_WAV;
            gfc->count_exact = 1;
        }
    } else if (type == ID_FORM) {
        if (parse_aiff_header(gfp, sf)) {
            gfp->input_format = INPUT_FORMAT_AIFF;
            gfc->count_exact = 1;
        }
    }
    if (gfp->input_format == INPUT_FORMAT_RAW) {
        // Read the refused header as samples. A pipe cannot go back: the
        // bytes already taken stay consumed.
        (void)std::fseek(sf, 0, SEEK_SET);
        gfp->input_format = INPUT_FORMAT_RAW;
    }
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
        musicin = std::fopen(gfp->in_path, "rb");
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
    }

    if (gfp->input_format == INPUT_FORMAT_MP3 || gfp->input_format == INPUT_FORMAT_OGG) {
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
    } else {
        if (gfp->input_format != INPUT_FORMAT_RAW) {
            parse_file_header(gfp, musicin);
            // A header that leaves the count unstated (0xFFFFFFFF) does not
            // bound the reading: the samples run to the end of the data.
            if (gfp->num_samples == COUNT_UNSTATED) gfc->count_exact = 0;
        }
        if (gfp->input_format == INPUT_FORMAT_RAW) {
            quob_errorf("Assuming raw pcm input file%s",
                        gfp->swap_bytes == 1 ? " : Forcing byte-swapping\n" : "\n");
        }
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
