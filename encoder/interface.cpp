// The encoder record's defaults, the version texts and the configuration
// summary.
#include <cstdlib>
#include <cstring>

#include "encoder_state.h"
#include "util.h"

namespace {
// The project's home, printed in the banner.
constexpr const char *quob_web_address = "https://quob.example.org/";

// Indexed directly by gfp->mode in quob_print_config, so the order here has to follow the values
// of the mode enumeration, and the length has to match the bound of 4 tested there.
const char *const mode_names[4] = {"stereo", "j-stereo", "dual-ch", "single-ch"};
}  // namespace

// Returns 0 on success and -1 when the encoder state cannot be allocated. The old contents of *gfp
// are overwritten unread, so a record that still owns an encoder_state must have it released
// first.
int quob_init(encoder_flags *gfp)
{
    std::memset(gfp, 0, sizeof(*gfp));
    gfp->internal = static_cast<encoder_state *>(std::malloc(sizeof(encoder_state)));
    // On this path the flags stay all zero and internal is null, a state quob_print_config
    // recognises and leaves without printing.
    if (gfp->internal == nullptr) return -1;
    encoder_state *gfc = gfp->internal;
    // malloc leaves the memory indeterminate. Zeroing it also gives the first granule's MDCT a
    // history of silence in subband_samples.
    std::memset(gfc, 0, sizeof(*gfc));

    gfp->num_samples = 0xFFFFFFFFu;
    gfp->num_channels = 2;
    gfp->in_samplerate = 44100;
    // quob_print_config takes its rates and filter edges from this field, so they print as 0 until
    // a real output rate is stored.
    gfp->out_samplerate = 0;
    gfp->write_vbr_tag = 1;
    gfp->quality = 5;
    gfp->silent = 1;
    gfp->mode = JOINT_STEREO;
    gfp->original = 1;
    gfp->padding_type = PADDING_ADJUST;
    gfp->vbr_mode = VBR_OFF;
    gfp->vbr_quality = 4;
    gfp->abr_bitrate_kbps = 128;
    gfp->lowpass_width = -1;
    gfp->highpass_width = -1;
    gfp->input_format = INPUT_FORMAT_UNKNOWN;
    gfp->emphasis = EMPHASIS_NONE;

    gfc->vbr_min_bitrate_index = 1;
    gfc->vbr_max_bitrate_index = 13;
    gfc->resample_ratio = 1.0f;
    // With 32 here and -1 below, outside_pass_band in mdct.cpp is false for bands 0 to 31, so no
    // band is cleared by default.
    gfc->lowpass_band = 32;
    gfc->highpass_band = -1;
    gfc->pcm_bit_width = 16;
    gfc->search.prev_global_gain[0] = 180;
    gfc->search.prev_global_gain[1] = 180;
    gfc->search.gain_search_step = 4;
    gfc->masking_lower = 1.0;
    gfc->input_fifo_fill = 528;  // samples of silence before the first input sample (MP3 output)
    gfc->samples_to_encode = 576 + 288;
    gfc->progress.last_total = -1;  // the decode display shows nothing yet
    gfc->progress.last_kbps = -1;
    gfc->progress.last_full_frame = -1;
    return 0;
}

// The version texts are constants: "%d.%02d" of 3 and 86, of 0 and 80, and
// "%d:%02d" of 0 and 82. A text stays valid for the whole process, whatever
// is called after it, in any thread.
const char *get_quob_version() { return "3.86"; }

const char *get_psy_version() { return "0.80"; }

const char *get_pilvo_version() { return "0:82"; }

// The buffer needs room for 20 bytes however short the text is, because all 20 are written.
void quob_version(encoder_flags * /*gfp*/, char *buffer)
{
    // A bounded copy of 20 characters: shorter texts are followed by zero
    // bytes up to 20, a text of 20 or more gets no terminator.
    const char *text = get_quob_version();
    // The index carries over from the copy to the padding: "3.86" fills bytes 0 to 3, then zeros
    // fill 4 to 19.
    size_t i = 0;
    for (; i < 20 && text[i]; i++) buffer[i] = text[i];
    for (; i < 20; i++) buffer[i] = '\0';
}

void quob_print_version(FILE *fp)
{
    std::fprintf(fp, "QUOB version %s (%s) \n", get_quob_version(), quob_web_address);
#ifdef QUOB_SNDFILE
    char sndfile_version[80];
    extern void quob_sndfile_version(char *buffer, int size);
    quob_sndfile_version(sndfile_version, (int)sizeof sndfile_version);
    std::fprintf(fp, "Input handled by %s (%s)\n", sndfile_version, "https://libsndfile.github.io/libsndfile/");
#endif
}

// Meant to run once the encoding parameters are settled, since it only reports what the two
// records hold. Unless frame_analyzer is set, in_path and out_path must both be non-null, as they
// go straight to strcmp.
void quob_print_config(encoder_flags *gfp)
{
    encoder_state *gfc = gfp->internal;
    if (gfc == nullptr) return;
    float out_khz = (float)gfp->out_samplerate / 1000.0f;
    // The ratio is input rate over output rate, so the input rate is recovered from it: 22.05 kHz
    // out with a ratio of 2 gives 44.1 kHz in.
    float in_khz = out_khz * gfc->resample_ratio;

    quob_print_version(stderr);
    if (gfp->num_channels == 2 && gfc->channels == 1)
        quob_errorf("Autoconverting from stereo to mono. Setting encoding to mono mode.\n");
    if (gfc->resample_ratio != 1.0f)
        quob_errorf("Resampling:  input=%.1fkHz  output=%.1fkHz\n", (double)in_khz, (double)out_khz);
    // The same test decides in mdct_channel_at whether the band gains are applied, so the ramps
    // are reported only when they are in use.
    if (gfc->filter_type == 0) {
        // Edges are fractions of half the output rate, and 500 * out_khz is that half in Hz: at
        // 44.1 kHz an edge of 0.8 prints as 17640 Hz. The upper edge is tested because a highpass
        // ramp may start at 0.
        if (gfc->highpass_end_freq > 0)
            quob_errorf("Using polyphase highpass filter, transition band: %.0f Hz -  %.0f Hz\n",
                        (double)(500.0f * out_khz * gfc->highpass_start_freq),
                        (double)(500.0f * out_khz * gfc->highpass_end_freq));
        if (gfc->lowpass_start_freq > 0)
            quob_errorf("Using polyphase lowpass filter,  transition band:  %.0f Hz - %.0f Hz\n",
                        (double)(500.0f * out_khz * gfc->lowpass_start_freq),
                        (double)(500.0f * out_khz * gfc->lowpass_end_freq));
    }
    if (gfp->frame_analyzer) {
        quob_errorf("Analyzing %s \n", gfp->in_path);
    } else {
        quob_errorf("Encoding %s to %s\n", std::strcmp(gfp->in_path, "-") ? gfp->in_path : "stdin",
                    std::strcmp(gfp->out_path, "-") ? gfp->out_path : "stdout");
        double khz = gfp->out_samplerate / 1000.0;
        // The range check keeps a mode outside the table from indexing past it; such a mode prints
        // as "?".
        const char *mode_name = (gfp->mode >= 0 && gfp->mode < 4) ? mode_names[gfp->mode] : "?";
        // Ogg output is tested first, so vbr_mode has no influence on its line. In the other
        // branches 2 - mpeg_version turns 1 into "MPEG1" and 0 into "MPEG2".
        if (gfp->ogg_output)
            quob_errorf("Encoding as %.1f kHz VBR Ogg Vorbis \n", khz);
        else if (gfp->vbr_mode == VBR_NEW || gfp->vbr_mode == VBR_OLD)
            quob_errorf("Encoding as %.1f kHz VBR(q=%i) %s MPEG%i LayerIII (%4.1fx estimated) qval=%i\n", khz,
                        gfp->vbr_quality, mode_name, 2 - gfp->mpeg_version, (double)gfp->compression_ratio,
                        gfp->quality);
        else if (gfp->vbr_mode == VBR_ABR)
            quob_errorf("Encoding as %.1f kHz average %d kbps %s MPEG%i LayerIII (%4.1fx) qval=%i\n", khz,
                        gfp->abr_bitrate_kbps, mode_name, 2 - gfp->mpeg_version, (double)gfp->compression_ratio,
                        gfp->quality);
        else
            quob_errorf("Encoding as %.1f kHz %d kbps %s MPEG%i LayerIII (%4.1fx)  qval=%i\n", khz,
                        gfp->bitrate_kbps, mode_name, 2 - gfp->mpeg_version, (double)gfp->compression_ratio,
                        gfp->quality);
    }
    if (gfp->free_format) {
        quob_errorf("Warning: many decoders cannot handle free format bitstreams\n");
        // Reached only for free format, and strict: 320 itself, the highest rate in the Layer III
        // bitrate table, gets just the first warning.
        if (gfp->bitrate_kbps > 320)
            quob_errorf("Warning: many decoders cannot handle free format bitrates > 320kbs\n");
    }
    std::fflush(stderr);
}
