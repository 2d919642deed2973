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
constexpr int64_t WAV_LENGTH_UNKNOWN = 0x7FFFFFFF;

// The header's 32-bit fields: the RIFF length is the data length + 36.
constexpr int64_t WAV_FIELD_MAX = 0xFFFFFFFF;
constexpr int64_t WAV_DATA_MAX = WAV_FIELD_MAX - 36;

// Samples the decoder delays its output by, added to the encoder's delay
// for MP3 input.
constexpr int DECODER_DELAY = 529;

// Whether the header's fields can state this rate and channel count:
// bytes per second (2 x rate x channels) in 32 bits, block align in 16.
bool wav_fields_hold(int srate, int ch)
{
    return srate >= 0 && ch >= 0 && 2 * (int64_t)ch <= 0xFFFF && 2 * (int64_t)srate * ch <= WAV_FIELD_MAX;
}

void write_field32(FILE *f, int64_t value)
{
    Write32BitsLowHigh(f, (int)(uint32_t)value);
}

}  // namespace

int WriteWav(FILE *f, int64_t bytes, int srate, int ch)
{
    if (!wav_fields_hold(srate, ch)) return -1;
    // A length the fields cannot hold is stated as the largest whole number
    // of sample frames they can.
    if (bytes < 0) bytes = 0;
    if (bytes > WAV_DATA_MAX) bytes = ch > 0 ? WAV_DATA_MAX - WAV_DATA_MAX % (2 * ch) : WAV_DATA_MAX;
    std::fwrite("RIFF", 1, 4, f);
    write_field32(f, bytes + 36);
    std::fwrite("WAVEfmt ", 1, 8, f);
    Write32BitsLowHigh(f, 16);
    Write16BitsLowHigh(f, 1);
    Write16BitsLowHigh(f, ch);
    write_field32(f, srate);
    write_field32(f, 2 * (int64_t)srate * ch);
    Write16BitsLowHigh(f, 2 * ch);
    Write16BitsLowHigh(f, 16);
    std::fwrite("data", 1, 4, f);
    write_field32(f, bytes);
    return 0;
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

    if (!gfp->disable_wav_header && WriteWav(outf, WAV_LENGTH_UNKNOWN, gfp->in_samplerate, gfp->num_channels) != 0) {
        quob_errorf("A WAV header cannot hold %d Hz with %d channels\n", gfp->in_samplerate, gfp->num_channels);
        std::fclose(outf);
        return 1;
    }

    // A write error (a full disk, a closed pipe) ends the decoding.
    bool failed = false;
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
        failed = std::ferror(outf) != 0;
    } while (iread && !failed);

    int64_t wavsize = (count > 0 ? count : 0) * 2 * gfp->num_channels;
    decoder_progress_finish();

    if (!failed && std::fseek(outf, 0l, SEEK_SET) == 0 && !gfp->disable_wav_header)
        WriteWav(outf, wavsize, gfp->in_samplerate, gfp->num_channels);
    failed = std::fflush(outf) != 0 || std::ferror(outf) || failed;
    failed = std::fclose(outf) != 0 || failed;
    if (failed) {
        quob_errorf("Error writing decoded output\n");
        return 1;
    }
    return 0;
}
