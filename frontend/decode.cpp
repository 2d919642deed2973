// Decode mode: the whole input as 16-bit PCM, in a WAV file with a 44-byte
// header or as raw samples.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "encoder_state.h"
#include "frontend.h"
#include "portableio.h"

namespace {

// Data length written first, and kept when the output cannot be
// repositioned (a pipe).
constexpr long WAV_LENGTH_UNKNOWN = 0x7FFFFFFF;

// Samples the decoder delays its output by, added to the encoder's delay
// for MP3 input.
constexpr int DECODER_DELAY = 529;

// 32-bit little-endian field of the header; lengths past 32 bits wrap as
// the field's width demands.
void write_length(FILE *f, long value)
{
    Write32BitsLowHigh(f, (int)(uint32_t)value);
}

}  // namespace

void WriteWav(FILE *f, long bytes, int srate, int ch)
{
    std::fwrite("RIFF", 1, 4, f);
    write_length(f, bytes + 36);
    std::fwrite("WAVEfmt ", 1, 8, f);
    Write32BitsLowHigh(f, 16);
    Write16BitsLowHigh(f, 1);
    Write16BitsLowHigh(f, ch);
    Write32BitsLowHigh(f, srate);
    Write32BitsLowHigh(f, 2 * srate * ch);
    Write16BitsLowHigh(f, 2 * ch);
    Write16BitsLowHigh(f, 16);
    std::fwrite("data", 1, 4, f);
    write_length(f, bytes);
}

int quob_decoder(encoder_flags *gfp, FILE *outf, int skip)
{
    static int16_t Buffer[2][1152];
    const char *in_name = std::strcmp(gfp->in_path, "-") ? gfp->in_path : "stdin";
    const char *out_name = std::strcmp(gfp->out_path, "-") ? gfp->out_path : "stdout";

    if (gfp->input_format == INPUT_FORMAT_MP3) {
        skip += DECODER_DELAY;
        quob_errorf("input:    %s %.1fkHz MPEG%i %i channel LayerIII\n", in_name, gfp->in_samplerate / 1000.0,
                    2 - gfp->mpeg_version, gfp->num_channels);
    } else {
        skip = 0;
        quob_errorf("input:    %s %.1fkHz %i channel\n", in_name, gfp->in_samplerate / 1000.0, gfp->num_channels);
    }
    quob_errorf("output:   %s (wav format)\n", out_name);
    if (skip > 0) quob_errorf("skipping initial %i samples (encoder + decoder delay)\n", skip);

    if (!gfp->disable_wav_header) WriteWav(outf, WAV_LENGTH_UNKNOWN, gfp->in_samplerate, gfp->num_channels);

    int64_t count = -(int64_t)skip;
    int iread;
    do {
        iread = get_audio(gfp, Buffer, gfp->internal->channels);
        if (iread == 0 && gfp->frame_num + 2 < gfp->total_frames) gfp->total_frames = gfp->frame_num + 2;
        if (gfp->frame_num > gfp->total_frames - 1) gfp->total_frames = gfp->frame_num;
        if (gfp->decode_only) gfp->frame_num++;
        count += iread;
        if (!gfp->silent) decoder_progress(gfp);

        for (int i = 0; i < iread; i++) {
            if (skip > 0) {
                skip--;
                continue;
            }
            if (gfp->disable_wav_header) {
                auto write = gfp->swap_bytes ? WriteBytesSwapped : WriteBytes;
                write(outf, (const char *)&Buffer[0][i], 2);
                if (gfp->num_channels == 2) write(outf, (const char *)&Buffer[1][i], 2);
            } else {
                Write16BitsLowHigh(outf, Buffer[0][i]);
                if (gfp->num_channels == 2) Write16BitsLowHigh(outf, Buffer[1][i]);
            }
        }
    } while (iread);

    // Lengths beyond the 32-bit field are written as the unknown length.
    int64_t wavsize = (count > 0 ? count : 0) * 2 * gfp->num_channels;
    if (wavsize > WAV_LENGTH_UNKNOWN) wavsize = WAV_LENGTH_UNKNOWN;
    decoder_progress_finish();

    if (std::fseek(outf, 0l, SEEK_SET) == 0 && !gfp->disable_wav_header)
        WriteWav(outf, (long)wavsize, gfp->in_samplerate, gfp->num_channels);
    std::fclose(outf);
    return 0;
}
