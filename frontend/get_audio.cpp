// Sample reading: one frame's worth of input per call as two arrays of
// signed 16-bit samples in host byte order (left, right), from PCM input
// (WAV little-endian, AIFF and headerless big-endian, 8- or 16-bit) or
// decoded frame by frame from MP3 and Ogg Vorbis input.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "decoder.h"
#include "encoder_state.h"
#include "frontend.h"

namespace {

constexpr uint32_t COUNT_UNSTATED = 0xFFFFFFFFu;
// Samples per channel of the largest frame, and the interleaved scratch of
// two such channels.
constexpr int MAX_FRAME = 1152;
constexpr int SCRATCH_SAMPLES = 2 * MAX_FRAME;

int16_t pcm_scratch[SCRATCH_SAMPLES];

#ifndef QUOB_SNDFILE
uint8_t byte_scratch[SCRATCH_SAMPLES];

// Host byte order: 1 big-endian, 2 little-endian.
constexpr int BIG_ENDIAN_HOST = 1;
constexpr int LITTLE_ENDIAN_HOST = 2;
#endif

}  // namespace

int NativeByteOrder = 0;
int ForcedByteOrder = 0;

int host_byte_order() { return ForcedByteOrder ? ForcedByteOrder : DetermineByteOrder(); }

mp3_decoder *input_mp3_decoder()
{
    static mp3_decoder decoder;
    return &decoder;
}

// The sound-file build reads PCM through the library instead
// (sndfile_input.cpp).
#ifndef QUOB_SNDFILE
int read_samples_pcm(encoder_flags *gfp, int16_t sample_buffer[2304], int /*frame_size*/, int samples_to_read)
{
    encoder_state *gfc = gfp->internal;
    FILE *musicin = gfp->input_file;
    if (samples_to_read > SCRATCH_SAMPLES) samples_to_read = SCRATCH_SAMPLES;
    if (samples_to_read < 0) samples_to_read = 0;

    size_t got;
    if (gfc->pcm_bit_width == 16) {
        got = std::fread(sample_buffer, sizeof(int16_t), (size_t)samples_to_read, musicin);
    } else if (gfc->pcm_bit_width == 8) {
        // Unsigned bytes with 128 as silence, scaled to the 16-bit range
        // -32768..32512.
        got = std::fread(byte_scratch, 1, (size_t)samples_to_read, musicin);
        for (size_t i = 0; i < got; i++) sample_buffer[i] = (int16_t)(((int)byte_scratch[i] - 128) * 256);
    } else {
        quob_errorf("Only 8 and 16 bit input files supported \n");
        std::exit(1);
    }
    if (std::ferror(musicin)) {
        quob_errorf("Error reading input file\n");
        std::exit(1);
    }

    if (NativeByteOrder == 0) {
        NativeByteOrder = host_byte_order();
        if (NativeByteOrder == 0) {
            quob_errorf("byte order not determined\n");
            std::exit(1);
        }
    }
    // 16-bit WAV data are little-endian, AIFF and headerless data
    // big-endian. Converted 8-bit samples are already in host order.
    bool foreign = gfp->input_format == INPUT_FORMAT_WAV ? NativeByteOrder == BIG_ENDIAN_HOST
                                                          : NativeByteOrder == LITTLE_ENDIAN_HOST;
    if (foreign && gfc->pcm_bit_width == 16) SwapBytesInWords(sample_buffer, (int)got);
    // -x swaps once more, after the 8-bit conversion as well.
    if (gfp->swap_bytes == 1) SwapBytesInWords(sample_buffer, (int)got);
    return (int)got;
}
#endif

// Reports a frame whose stream facts differ from those the input opened
// with; decoding goes on regardless.
static void check_stream_facts(const encoder_flags *gfp, const input_stream_info *info)
{
    if (info->channels != gfp->num_channels)
        quob_errorf("Error: number of channels has changed in mp3 file - not supported. \n");
    if (info->sample_rate != gfp->in_samplerate)
        quob_errorf("Error: samplerate has changed in mp3 file - not supported. \n");
}

// A read error of an MP3 or Ogg Vorbis stream ends the program: the
// decoders would take it for the end of the input. (Damaged frames are no
// read error; the decoders pass over them.)
static void check_stream_read(FILE *musicin)
{
    if (std::ferror(musicin)) {
        quob_errorf("Error reading input file\n");
        std::exit(1);
    }
}

// What a decoder's call gave: out samples per channel with the stream
// facts, 0 at the end of the input, -1 for bytes at its end that make no
// frame (the input ends there too, with a silent block).
static int take_decoded(encoder_flags *gfp, FILE *musicin, int16_t pcm[2][1152], int out,
                        const input_stream_info *info)
{
    check_stream_read(musicin);
    if (out == -1) {
        std::memset(pcm, 0, sizeof(int16_t) * 2 * 1152);
        return 0;
    }
    if (out == 0) return 0;
    // Only the decode display shows the input's bitrate; an encoding run
    // keeps its own output bitrate here.
    if (gfp->decode_only) gfp->bitrate_kbps = info->bitrate;
    check_stream_facts(gfp, info);
    return out;
}

int read_samples_mp3(encoder_flags *gfp, FILE *musicin, int16_t pcm[2][1152], int /*stereo*/)
{
    input_stream_info info{};
    int out = quob_decode_fromfile(input_mp3_decoder(), musicin, pcm[0], pcm[1], &info);
    return take_decoded(gfp, musicin, pcm, out, &info);
}

int read_samples_ogg(encoder_flags *gfp, FILE *musicin, int16_t pcm[2][1152], int /*stereo*/)
{
#ifdef QUOB_VORBIS
    input_stream_info info{};
    int out = quob_decode_ogg_fromfile(gfp, musicin, pcm[0], pcm[1], &info);
    return take_decoded(gfp, musicin, pcm, out, &info);
#else
    // The opener refuses Ogg Vorbis input in builds without it.
    (void)gfp;
    (void)musicin;
    (void)pcm;
    return 0;
#endif
}

int get_audio(encoder_flags *gfp, int16_t buffer[2][1152], int stereo)
{
    encoder_state *gfc = gfp->internal;
    int frame_size = gfp->frame_size;
    // The sample block holds at most 1152 samples per channel.
    if (frame_size > MAX_FRAME) frame_size = MAX_FRAME;
    if (frame_size < 0) frame_size = 0;

    // With an exact count from the header, never read beyond it (a tag may
    // follow the sample data).
    int samples_to_read = frame_size;
    if (gfc->count_exact == 1) {
        uint32_t done = gfc->samples_read < gfp->num_samples ? gfc->samples_read : gfp->num_samples;
        uint32_t remaining = gfp->num_samples - done;
        if (remaining < (uint32_t)frame_size) samples_to_read = (int)remaining;
    }

    int samples_read;
    if (gfp->input_format == INPUT_FORMAT_MP3) {
        samples_read = read_samples_mp3(gfp, gfp->input_file, buffer, stereo);
    } else if (gfp->input_format == INPUT_FORMAT_OGG) {
        samples_read = read_samples_ogg(gfp, gfp->input_file, buffer, stereo);
    } else {
        int channels = gfp->num_channels;
        // The interleaved scratch holds two channels.
        require_mono_or_stereo(gfp, channels);
        int got = read_samples_pcm(gfp, pcm_scratch, channels * frame_size, channels * samples_to_read);
        samples_read = got / channels;
        const int16_t *p = pcm_scratch;
        if (channels == 2) {
            for (int j = 0; j < samples_read; j++) {
                buffer[0][j] = p[2 * j];
                buffer[1][j] = p[2 * j + 1];
            }
        } else {
            for (int j = 0; j < samples_read; j++) buffer[0][j] = p[j];
            std::memset(buffer[1], 0, sizeof(buffer[1]));
        }
    }

    if (gfp->num_samples != COUNT_UNSTATED) gfc->samples_read += (uint32_t)samples_read;
    return samples_read;
}

int quob_readframe(encoder_flags *gfp, int16_t buffer[2][1152])
{
    int iread = get_audio(gfp, buffer, gfp->internal->channels);

    // At the end of the input the estimate drops to two frames beyond the
    // frames counted; whenever the count passes it, it follows the count.
    if (iread == 0 && gfp->frame_num + 2 < gfp->total_frames) gfp->total_frames = gfp->frame_num + 2;
    if (gfp->frame_num > gfp->total_frames - 1) gfp->total_frames = gfp->frame_num;

    // The library counts frames while encoding; in decode mode this loop
    // does.
    if (gfp->decode_only) gfp->frame_num++;
    return iread;
}
