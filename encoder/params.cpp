// Derivation of the working parameters from the requests in encoder_flags:
// output rate, bitrate or compression ratio, channel mode, frame geometry,
// the polyphase band filter, the quality switches, the scalefactor band
// table and the side-information length.
#include "params.h"

#include <climits>
#include <cmath>
#include <cstdint>

#include "encoder_state.h"
#include "histogram.h"
#include "ogg_wrapper.h"
#include "quantize_pvt.h"
#include "util.h"
#include "xing.h"

namespace {

// ABR masking offset in dB, indexed by vbr_quality 0..9.
constexpr double abr_masking_db[10] = {-5.0, -3.75, -2.5, -1.25, 0.0, 0.4, 0.8, 1.2, 1.6, 2.0};

// Most bytes the bit reservoir can carry into a frame: the largest
// main_data_begin of its 9-bit (MPEG-1) or 8-bit (MPEG-2/2.5) field.
constexpr int resv_limit_bytes[2] = {255, 511};

constexpr double pi = 3.14159265358979323846;

// Truncation toward zero that saturates at the int range (NaN gives 0):
// the same as a plain conversion for every value that fits, and no
// undefined behaviour for extreme requests that are refused later.
int trunc_to_int(double v)
{
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT_MAX;
    if (v <= -2147483648.0) return INT_MIN;
    return (int)v;
}

// Bytes of header plus side information (without CRC).
int sideinfo_bytes(int mpeg_version, int channels)
{
    if (mpeg_version == 1) return channels == 1 ? 4 + 17 : 4 + 32;
    return channels == 1 ? 4 + 9 : 4 + 17;
}

// Quality switches of one row of the quality table.
void set_quality_row(encoder_state *gfc, int filter_type, int use_psymodel, int quantization, int noise_shaping,
                     int use_best_huffman)
{
    gfc->filter_type = filter_type;
    gfc->use_psymodel = use_psymodel;
    gfc->quantization = quantization;
    gfc->noise_shaping = noise_shaping;
    gfc->use_best_huffman = use_best_huffman;
}

void illegal_bitrate(int bitrate_kbps, int samplerate)
{
    quob_errorf("Bitrate %dkbs not legal for %iHz output sampling.\n", bitrate_kbps, samplerate);
    display_bitrates(stderr);
}

// A rate of the sample-rate table (SmpFrqIndex's, without its message).
bool legal_samplerate(int rate) { return validSamplerate(rate) == rate; }

// Refusal: the parameters cannot be used, so the encode calls must keep
// refusing too.
int refuse(encoder_state *gfc)
{
    gfc->params_ready = 0;
    return -1;
}

// Gain of a band `into` the transition band of `width` (fractions of the
// Nyquist frequency) from the passband's edge: a quarter cosine from 1 to 0.
double transition_gain(double into, double width)
{
    return std::cos(pi / 2 * into / width);
}

// Lowpass: bands at or above the end are zeroed, the lowest of them is
// lowpass_band; the edges move to 3/4 of a band below the first transition
// band (or below lowpass_band when there is none) and to lowpass_band.
void set_lowpass(encoder_state *gfc)
{
    int l1 = 999, l2 = -1;
    for (int k = 0; k < 32; k++) {
        double freq = k / 31.0;
        gfc->amp_lowpass[k] = 1.0;
        if (freq >= gfc->lowpass_end_freq) {
            if (k < gfc->lowpass_band) gfc->lowpass_band = k;
            gfc->amp_lowpass[k] = 0.0;
        }
        if (gfc->lowpass_start_freq < freq && freq < gfc->lowpass_end_freq) {
            if (k < l1) l1 = k;
            if (k > l2) l2 = k;
            gfc->amp_lowpass[k] = transition_gain(freq - gfc->lowpass_start_freq,
                                                  gfc->lowpass_end_freq - gfc->lowpass_start_freq);
        }
    }
    if (l1 == 999)
        gfc->lowpass_start_freq = (float)((gfc->lowpass_band - 0.75) / 31.0);
    else
        gfc->lowpass_start_freq = (float)((l1 - 0.75) / 31.0);
    gfc->lowpass_end_freq = (float)(gfc->lowpass_band / 31.0);
    gfc->lowpass_start_band = l1;
    gfc->lowpass_end_band = l2;
    for (int k = l1; k <= l2; k++) {
        double freq = k / 31.0;
        gfc->amp_lowpass[k] =
            transition_gain(freq - gfc->lowpass_start_freq, gfc->lowpass_end_freq - gfc->lowpass_start_freq);
    }
}

// Highpass: bands at or below the start are zeroed, the highest of them is
// highpass_band; the edges move to highpass_band and to 3/4 of a band above
// the last transition band (or above highpass_band when there is none).
void set_highpass(encoder_state *gfc)
{
    int h1 = 999, h2 = -1;
    for (int k = 0; k < 32; k++) {
        double freq = k / 31.0;
        gfc->amp_highpass[k] = 1.0;
        if (freq <= gfc->highpass_start_freq) {
            if (k > gfc->highpass_band) gfc->highpass_band = k;
            gfc->amp_highpass[k] = 0.0;
        }
        if (gfc->highpass_start_freq < freq && freq < gfc->highpass_end_freq) {
            if (k < h1) h1 = k;
            if (k > h2) h2 = k;
            gfc->amp_highpass[k] = transition_gain(gfc->highpass_end_freq - freq,
                                                   gfc->highpass_end_freq - gfc->highpass_start_freq);
        }
    }
    gfc->highpass_start_freq = (float)(gfc->highpass_band / 31.0);
    if (h2 == -1)
        gfc->highpass_end_freq = (float)((gfc->highpass_band + 0.75) / 31.0);
    else
        gfc->highpass_end_freq = (float)((h2 + 0.75) / 31.0);
    gfc->highpass_start_band = h1;
    gfc->highpass_end_band = h2;
    for (int k = h1; k <= h2; k++) {
        double freq = k / 31.0;
        gfc->amp_highpass[k] =
            transition_gain(gfc->highpass_end_freq - freq, gfc->highpass_end_freq - gfc->highpass_start_freq);
    }
}

}  // namespace

// Band k (0..31) of the polyphase filterbank stands for the frequency k/31
// of the Nyquist frequency. The edges are fractions of the Nyquist
// frequency; they are moved to the edges the band filter really realises,
// and each band gets its gain: 1 passes, 0 is zeroed, a cosine ramp between.
void quob_init_params_ppflt(encoder_state *gfc)
{
    if (gfc->lowpass_start_freq > 0) {
        set_lowpass(gfc);
    } else {
        gfc->lowpass_start_band = 0;
        gfc->lowpass_end_band = -1;
    }

    // A highpass below 3/4 of the lowest band cannot be realised.
    if (gfc->highpass_end_freq > 0 && gfc->highpass_end_freq < 0.675 / 31.0) {
        gfc->highpass_start_freq = 0;
        gfc->highpass_end_freq = 0;
        quob_errorf("Warning: highpass filter disabled.  highpass frequency to small\n");
    }

    if (gfc->highpass_end_freq > 0) {
        set_highpass(gfc);
    } else {
        gfc->highpass_start_band = 0;
        gfc->highpass_end_band = -1;
    }
}

namespace {

// Input rate and channel mode: requests that would index past a table or
// divide by zero below, and rates the resampler cannot serve, are refused.
// Sets the number of channels encoded.
bool check_input(encoder_flags *gfp)
{
    encoder_state *gfc = gfp->internal;
    if (gfp->in_samplerate < QUOB_MIN_INPUT_SAMPLERATE || gfp->in_samplerate > QUOB_MAX_INPUT_SAMPLERATE) {
        quob_errorf("Input sample rate %dHz not legal.\n", gfp->in_samplerate);
        return false;
    }

    if (gfp->num_channels == 1) gfp->mode = MONO;
    if (gfp->mode < STEREO || gfp->mode > MONO) {
        quob_errorf("Channel mode %d not legal.\n", gfp->mode);
        return false;
    }
    gfc->channels = (gfp->mode == MONO) ? 1 : 2;
    return true;
}

// Bitrate from the compression ratio. A given ratio wins over a given
// bitrate; with neither, the ratio 11 yields the bitrate. The output rate,
// unless given, is the legal rate at or above the input rate.
void choose_bitrate(encoder_flags *gfp)
{
    encoder_state *gfc = gfp->internal;
    const int ch = gfc->channels;
    if (gfp->vbr_mode != VBR_OFF) {
        gfp->free_format = 0;
    } else {
        gfp->bitrate_histogram = 0;
        if (gfp->bitrate_kbps == 0 && gfp->compression_ratio == 0.0f) gfp->compression_ratio = 11.0f;
        if (gfp->compression_ratio > 0) {
            if (gfp->out_samplerate == 0) gfp->out_samplerate = validSamplerate(gfp->in_samplerate);
            gfp->bitrate_kbps = trunc_to_int(16.0 * ch * gfp->out_samplerate /
                                             (1000.0 * gfp->compression_ratio));
            // An illegal output rate is refused, with its message, once the
            // rate is final (below); it is not reported here as well.
            if (legal_samplerate(gfp->out_samplerate)) {
                gfc->samplerate_index = SmpFrqIndex(gfp->out_samplerate, &gfp->mpeg_version);
            } else {
                gfc->samplerate_index = -1;
                gfp->mpeg_version = 0;
            }
            if (!gfp->free_format)
                gfp->bitrate_kbps = FindNearestBitrate(gfp->bitrate_kbps, gfp->mpeg_version, gfp->out_samplerate);
        }
    }

    // 320 kbit/s is constant bitrate, and a stream that ends up constant
    // has no bitrate histogram.
    if (gfp->bitrate_kbps >= 320) {
        if (gfp->vbr_mode != VBR_OFF) gfp->bitrate_histogram = 0;
        gfp->vbr_mode = VBR_OFF;
    }
}

// Output rate, when not given, from the bitrate: the legal rate at or above
// the input rate, or, when the ratio there would be above 13, the rate at
// which it would be 10.
void choose_output_rate(encoder_flags *gfp)
{
    if (gfp->out_samplerate != 0) return;
    const int ch = gfp->internal->channels;
    gfp->out_samplerate = validSamplerate(gfp->in_samplerate);
    int kbps = 0;
    if (gfp->vbr_mode == VBR_OFF) kbps = gfp->bitrate_kbps;
    else if (gfp->vbr_mode == VBR_ABR) kbps = gfp->abr_bitrate_kbps;
    if (kbps > 0) {
        gfp->compression_ratio = (float)(16.0 * ch * gfp->out_samplerate / (1000.0 * kbps));
        if (gfp->compression_ratio > 13.0f) {
            long long rate = 10000LL * kbps / (16 * ch);
            gfp->out_samplerate = validSamplerate(rate > INT_MAX ? INT_MAX : (int)rate);
        }
    }
}

// True in the two VBR modes, whose ratio comes from the VBR quality.
bool vbr_ratio(const encoder_flags *gfp) { return gfp->vbr_mode == VBR_NEW || gfp->vbr_mode == VBR_OLD; }

// The ratio below divides by the bitrate (or the average bitrate): refuses
// one that is not positive.
bool check_bitrate(const encoder_flags *gfp)
{
    const int rate = gfp->out_samplerate;
    if (!vbr_ratio(gfp) && gfp->vbr_mode != VBR_ABR && gfp->bitrate_kbps <= 0) {
        illegal_bitrate(gfp->bitrate_kbps, rate);
        return false;
    }
    if (gfp->vbr_mode == VBR_ABR && gfp->abr_bitrate_kbps <= 0) {
        quob_errorf("Average bitrate %dkbs not legal for %iHz output sampling.\n", gfp->abr_bitrate_kbps, rate);
        return false;
    }
    return true;
}

// Granules and samples per frame, the resampling ratio and the estimate of
// the frame count; then the final compression ratio, and stereo in place of
// an unfixed joint stereo below the ratio 9.
void set_frame_geometry(encoder_flags *gfp)
{
    encoder_state *gfc = gfp->internal;
    const int ch = gfc->channels;
    const int rate = gfp->out_samplerate;
    gfc->granules_per_frame = rate > 24000 ? 2 : 1;
    gfp->encoder_delay = 576;
    gfp->frame_size = gfp->ogg_output ? 1024 : 576 * gfc->granules_per_frame;

    if (gfp->in_samplerate == rate)
        gfc->resample_ratio = 1.0f;
    else
        gfc->resample_ratio = (float)((double)gfp->in_samplerate / rate);

    // An input of unstated length (0xFFFFFFFF) gives a large estimate that
    // the front end corrects at the end of the input.
    gfp->total_frames =
        trunc_to_int(2 + (double)gfp->num_samples / ((double)gfc->resample_ratio * gfp->frame_size));

    if (vbr_ratio(gfp))
        gfp->compression_ratio = (float)(5.0 + gfp->vbr_quality);
    else if (gfp->vbr_mode == VBR_ABR)
        gfp->compression_ratio = (float)(16.0 * ch * rate / (1000.0 * gfp->abr_bitrate_kbps));
    else
        gfp->compression_ratio = (float)(16.0 * ch * rate / (1000.0 * gfp->bitrate_kbps));

    if (gfp->mode_fixed == 0 && gfp->mode != MONO && gfp->compression_ratio < 9.0f) gfp->mode = STEREO;
}

// Lowpass (automatic or asked for) and highpass edges, then the band filter
// they give. Refuses a lowpass whose transition band would reach 0 Hz.
bool set_filters(encoder_flags *gfp)
{
    encoder_state *gfc = gfp->internal;
    const int rate = gfp->out_samplerate;

    // Automatic lowpass: polyphase band b of 31, lower for higher ratios;
    // 31 or more means no lowpass.
    if (gfp->lowpass_freq == 0) {
        int band = trunc_to_int(1 + std::floor(14.5 - 18.0 * std::log(0.0625 * gfp->compression_ratio)));
        if (gfc->resample_ratio != 1.0f && band > 29) band = 29;
        if (band <= 30) {
            gfc->lowpass_start_freq = (float)(band / 31.0);
            gfc->lowpass_end_freq = gfc->lowpass_start_freq;
        }
    }

    if (gfp->highpass_freq > 0) {
        gfc->highpass_start_freq = (float)(2.0 * gfp->highpass_freq / rate);
        if (gfp->highpass_width >= 0)
            gfc->highpass_end_freq = (float)(2.0 * ((double)gfp->highpass_freq + gfp->highpass_width) / rate);
        else
            gfc->highpass_end_freq = (float)(2.0 * gfp->highpass_freq / rate);
    }

    if (gfp->lowpass_freq > 0) {
        // A transition band that would start at or below 0 Hz leaves no
        // lowpass at all.
        if (gfp->lowpass_width >= gfp->lowpass_freq) {
            quob_errorf("Lowpass width %dHz not legal for a lowpass at %dHz: it must be below the frequency.\n",
                        gfp->lowpass_width, gfp->lowpass_freq);
            return false;
        }
        gfc->lowpass_end_freq = (float)(2.0 * gfp->lowpass_freq / rate);
        if (gfp->lowpass_width >= 0) {
            double start = 2.0 * ((double)gfp->lowpass_freq - gfp->lowpass_width) / rate;
            gfc->lowpass_start_freq = (float)(start < 0 ? 0.0 : start);
        } else {
            gfc->lowpass_start_freq = (float)(2.0 * gfp->lowpass_freq / rate);
        }
    }

    quob_init_params_ppflt(gfc);
    return true;
}

// Sample-rate and bitrate indices of the frame header; refuses an output
// rate or a bitrate the header cannot name, and a free-format bitrate whose
// frames would not fit.
bool set_header_indices(encoder_flags *gfp)
{
    encoder_state *gfc = gfp->internal;
    const int rate = gfp->out_samplerate;
    gfc->mode_ext = 0;
    gfc->channels = (gfp->mode == MONO) ? 1 : 2;

    gfc->samplerate_index = SmpFrqIndex(rate, &gfp->mpeg_version);
    if (gfc->samplerate_index < 0) {
        display_bitrates(stderr);
        return false;
    }

    if (!gfp->free_format) {
        gfc->bitrate_index = BitrateIndex(gfp->bitrate_kbps, gfp->mpeg_version, rate);
        if (gfc->bitrate_index < 0) {
            display_bitrates(stderr);
            return false;
        }
    } else {
        // A free-format frame must hold its header, its side information
        // and at least one byte of main data (a frame of header and side
        // information alone can never carry a granule, so no frame would
        // ever be completed), and, with the padding byte and what the
        // reservoir carries into it, fit the bit buffer.
        long long bytes = (long long)(gfp->mpeg_version + 1) * 72000 * gfp->bitrate_kbps / rate;
        int side = sideinfo_bytes(gfp->mpeg_version, gfc->channels) + (gfp->error_protection ? 2 : 0);
        if (bytes <= side || bytes + 1 + resv_limit_bytes[gfp->mpeg_version] > BIT_BUFFER_SIZE) {
            illegal_bitrate(gfp->bitrate_kbps, rate);
            return false;
        }
        gfc->bitrate_index = 0;
    }
    return true;
}

// VBR and ABR set-up: the frame bitrate limits, the ABR target within them,
// the quantizer's first masking and ATH offsets, and the quality cap.
// Refuses a VBR quality, a limit or a pair of limits that cannot be used.
bool set_vbr_limits(encoder_flags *gfp)
{
    encoder_state *gfc = gfp->internal;
    if (gfp->vbr_mode == VBR_OFF) return true;
    const int rate = gfp->out_samplerate;
    if (gfp->vbr_quality < 0 || gfp->vbr_quality > 9) {
        quob_errorf("VBR quality %d not legal, must be 0..9.\n", gfp->vbr_quality);
        return false;
    }
    // A limit of 0 kbit/s is the table's end; another must be in the table.
    const auto limit_index = [&](int kbps, int unset, int32_t *index) {
        *index = kbps == 0 ? unset : BitrateIndex(kbps, gfp->mpeg_version, rate);
        if (*index >= 0) return true;
        display_bitrates(stderr);
        return false;
    };
    if (!limit_index(gfp->vbr_max_bitrate_kbps, 14, &gfc->vbr_max_bitrate_index)) return false;
    if (!limit_index(gfp->vbr_min_bitrate_kbps, 1, &gfc->vbr_min_bitrate_index)) return false;
    const int *row = bitrate_table[gfp->mpeg_version];
    if (gfc->vbr_min_bitrate_index > gfc->vbr_max_bitrate_index) {
        quob_errorf("VBR minimum bitrate %dkbs is above the maximum bitrate %dkbs.\n",
                    row[gfc->vbr_min_bitrate_index], row[gfc->vbr_max_bitrate_index]);
        return false;
    }

    // The ABR target lies within 95 % of the frame bitrate limits.
    double max_target = 0.95 * row[gfc->vbr_max_bitrate_index];
    double min_target = 0.95 * row[gfc->vbr_min_bitrate_index];
    if (gfp->abr_bitrate_kbps > max_target) gfp->abr_bitrate_kbps = (int)max_target;
    if (gfp->abr_bitrate_kbps < min_target) gfp->abr_bitrate_kbps = (int)min_target;

    if (gfp->vbr_mode == VBR_ABR) {
        gfc->masking_lower = std::pow(10.0, abr_masking_db[gfp->vbr_quality] / 10);
        gfc->ath_lower_vbr_db = 4.0 * (4 - gfp->vbr_quality);
    }
    if (gfp->vbr_mode == VBR_OLD) gfc->ath_lower_vbr_db = 4.0 * (4 - gfp->vbr_quality);
    if (gfp->quality > 5) gfp->quality = 5;
    return true;
}

// What the stream carries besides audio frames, and how stereo is coded.
void set_stream_switches(encoder_flags *gfp)
{
    // Mid/side is a joint-stereo coding: a frame whose header says stereo,
    // dual channel or mono is coded left/right, whatever was forced.
    if (gfp->mode != JOINT_STEREO) gfp->force_ms = 0;

    if (gfp->vbr_mode == VBR_OFF || gfp->ogg_output || gfp->frame_analyzer) gfp->write_vbr_tag = 0;
    if (gfp->out_path[0] == '-') {
        gfp->write_vbr_tag = 0;
        gfp->id3v1_enabled = 0;
    }
}

// Quality switches; 8, 6 and 4 run as 7, 5 and 3, and the record shows the
// level in use. Refuses quality 0.
bool set_quality_switches(encoder_flags *gfp)
{
    encoder_state *gfc = gfp->internal;
    switch (gfp->quality) {
    case 9: set_quality_row(gfc, 0, 0, 0, 0, 0); break;
    case 8: gfp->quality = 7; [[fallthrough]];
    case 7: set_quality_row(gfc, 0, 1, 0, 0, 0); break;
    case 6: gfp->quality = 5; [[fallthrough]];
    case 5: set_quality_row(gfc, 0, 1, 0, 1, 0); break;
    case 4: gfp->quality = 3; [[fallthrough]];
    case 3: set_quality_row(gfc, 0, 1, 1, 1, 1); break;
    case 2: set_quality_row(gfc, 0, 1, 1, 1, 1); break;
    case 1: set_quality_row(gfc, 0, 1, 1, 2, 1); break;
    case 0:
        // The best quality level cannot be used.
        set_quality_row(gfc, 1, 1, 1, 3, 2);
        return false;
    default: break;
    }
    return true;
}

// Scalefactor bands of the output rate and the bytes of header plus side
// information.
void set_frame_tables(encoder_flags *gfp)
{
    encoder_state *gfc = gfp->internal;
    // Rows 0..2 MPEG-2, 3..5 MPEG-1, 6..8 MPEG-2.5 (rates below 16000 Hz).
    gfc->scalefac_band =
        sfBandIndex[gfp->mpeg_version * 3 + gfc->samplerate_index + (gfp->out_samplerate < 16000 ? 6 : 0)];
    gfc->sideinfo_len = sideinfo_bytes(gfp->mpeg_version, gfc->channels) + (gfp->error_protection ? 2 : 0);
}

// The Xing placeholder frame, the histogram and the Ogg Vorbis encoder,
// when they are due. 0, or the refusal of the Xing set-up (after its
// message): -2 when it refused the stream, ENCODER_FAILED when the
// frame writer failed on the placeholder.
int start_services(encoder_flags *gfp)
{
    if (gfp->write_vbr_tag) {
        const int r = InitVbrTag(gfp);
        if (r < 0) return r == ENCODER_FAILED ? r : -2;
    }
    if (gfp->bitrate_histogram) brhist_init(gfp, 1, 14);
#ifdef QUOB_VORBIS
    if (gfp->ogg_output) {
        quob_encode_ogg_init(gfp);
        gfp->internal->filter_type = -1;
        gfp->vbr_mode = VBR_OFF;
        // Vorbis has no decoder delay to cover: the stream starts with the
        // first input sample (no silence ahead of it in the FIFO) and holds
        // exactly the samples encoded, counted as they enter.
        gfp->internal->input_fifo_fill = 0;
        gfp->internal->samples_to_encode = 0;
    }
#endif
    return 0;
}

}  // namespace

int quob_init_params(encoder_flags *gfp)
{
    encoder_state *gfc = gfp->internal;
    if (gfc == nullptr) return -3;  // (after the finish, or before quob_init)

    gfc->params_ready = 1;
    gfp->frame_num = 0;

    if (!check_input(gfp)) return refuse(gfc);
    if (gfp->silent) gfp->bitrate_histogram = 0;
    choose_bitrate(gfp);
    choose_output_rate(gfp);
    if (!check_bitrate(gfp)) return refuse(gfc);
    set_frame_geometry(gfp);
    if (!set_filters(gfp)) return refuse(gfc);
    if (!set_header_indices(gfp)) return refuse(gfc);
    if (!set_vbr_limits(gfp)) return refuse(gfc);
    set_stream_switches(gfp);
    init_bit_stream_w(gfc);
    if (!set_quality_switches(gfp)) return refuse(gfc);
    set_frame_tables(gfp);
    const int r = start_services(gfp);
    if (r < 0) {
        refuse(gfc);
        return r;
    }
    return 0;
}
