// The encode calls: the input FIFO with downmix and resampling, the
// per-frame pipeline (padding, progress, psychoacoustic analysis,
// filterbank and MDCT, mid/side decision, rate control, frame formatting),
// the end of the stream and the two tag calls.
#include "frame_driver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "id3tag.h"
#include "parallel.h"
#include "quantize_pvt.h"
#include "util.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define QUOB_PAUSE() _mm_pause()
#else
#define QUOB_PAUSE() std::this_thread::yield()
#endif

constexpr frame_driver_hooks frame_driver_real_calls = {
    L3psycho_anal,
    mdct_sub48,
    iteration_loop,
    VBR_quantize,
    VBR_iteration_loop,
    ABR_iteration_loop,
    format_bitstream,
    flush_bitstream,
    AddVbrFrame,
    PutVbrTag,
    brhist_add_count,
    brhist_disp,
    brhist_disp_total,
    timestatus,
    timestatus_finish,
    fill_buffer_downsample,
    fill_buffer_upsample,
#ifdef QUOB_VORBIS
    quob_encode_ogg_frame,
    quob_encode_ogg_finish,
#endif
    id3tag_write_v1,
    id3tag_write_v2,
};

namespace {

// The calls an encoder's frame driver makes.
const frame_driver_hooks &calls_of(const encoder_state *gfc)
{
    return gfc->hooks != nullptr ? *gfc->hooks : frame_driver_real_calls;
}

// Samples read behind the start of granule g by the analysis: the long FFT
// of granule g starts at 304 + 576 g.
constexpr int PSY_OFFSET = 304;
// Perceptual entropy of every granule and channel without the model.
constexpr double FIXED_PE = 700.0;

// Room in the caller's output buffer. A caller's size of 0 means the caller
// guarantees enough room (`limited` false). A limited buffer that earlier
// frames of the same call have filled also reaches a size of 0; `limited`
// keeps the two apart, so that case fails as too small instead of writing
// past the buffer.
struct out_space {
    unsigned char *buf;
    int size;
    bool limited;
};

out_space caller_space(unsigned char *buf, int size) { return {buf, size, size != 0}; }

// The space behind the first `bytes` bytes.
out_space behind(out_space s, int bytes)
{
    s.buf += bytes;
    if (s.limited) s.size -= bytes;
    return s;
}

// Hands out the bytes of the bit buffer: their count, 0 when empty, -1 when
// they do not fit (they then stay in the bit buffer).
int copy_out(out_space s, bit_buffer *bs)
{
    if (s.limited && s.size == 0) return bs->byte_index + 1 > 0 ? -1 : 0;
    return copy_buffer(s.buf, s.size, bs);
}

// Samples the FIFO must hold before a frame is encoded: the long FFT of the
// last granule reads up to frame_size + 752, the priming block needs
// 576 * (granules + 1) + 286.
int fifo_needed(const encoder_flags *gfp, const encoder_state *gfc)
{
    return std::max(gfp->frame_size + 752, 576 * (gfc->granules_per_frame + 1) + 286);
}

bool is_vbr_mode(int vbr_mode) { return vbr_mode == VBR_NEW || vbr_mode == VBR_OLD || vbr_mode == VBR_ABR; }

void release_state(encoder_flags *gfp)
{
    freegfc(gfp->internal);
    gfp->internal = nullptr;
}

#ifdef QUOB_VORBIS
// The Ogg Vorbis writer reads a size of 0 or less as "not tested". When a
// limited buffer has no room left it gets a one-byte area instead, which no
// page fits: pages then fail as too small, and a frame without pages still
// returns 0.
int ogg_frame(encoder_flags *gfp, const int16_t *l, const int16_t *r, int n, out_space s)
{
    if (s.limited && s.size <= 0) {
        unsigned char none[1];
        return calls_of(gfp->internal).quob_encode_ogg_frame(gfp, l, r, n, none, 1);
    }
    return calls_of(gfp->internal).quob_encode_ogg_frame(gfp, l, r, n, s.buf, s.size);
}

int ogg_finish(encoder_flags *gfp, out_space s)
{
    if (s.limited && s.size <= 0) {
        unsigned char none[1];
        return calls_of(gfp->internal).quob_encode_ogg_finish(gfp, none, 1);
    }
    return calls_of(gfp->internal).quob_encode_ogg_finish(gfp, s.buf, s.size);
}
#endif

int encode_mp3_frame(encoder_flags *gfp, int16_t *inbuf_l, int16_t *inbuf_r, out_space out);
int encode_fifo_frame(encoder_flags *gfp, encoder_state *gfc, out_space out);
int collect_running(encoder_state *gfc, out_space out);

// One frame from the FIFO rows with the Ogg Vorbis or the MP3 encoder. An
// Ogg Vorbis frame hands the codec only the first `ogg_samples` samples
// (the last frame of the input is partly silence, which the stream must
// not carry); with none, nothing is encoded.
int encode_one_frame(encoder_flags *gfp, int16_t *l, int16_t *r, int ogg_samples, out_space out)
{
    if (gfp->ogg_output) {
#ifdef QUOB_VORBIS
        if (ogg_samples <= 0) return 0;
        // The first frame starts the status line's clocks and prints its
        // header, as the progress step of an MP3 frame does; the final
        // line of the finish then measures from here.
        if (gfp->frame_num == 0 && !gfp->frame_analyzer && !gfp->silent)
            calls_of(gfp->internal).timestatus(gfp, gfp->out_samplerate, 0, gfp->total_frames, gfp->frame_size);
        return ogg_frame(gfp, l, r, std::min(ogg_samples, gfp->frame_size), out);
#else
        (void)ogg_samples;
        return -5;
#endif
    }
    return encode_mp3_frame(gfp, l, r, out);
}

// Drops the oldest frame_size samples of the encoded channels' FIFO rows.
void shift_fifo(encoder_flags *gfp, encoder_state *gfc)
{
    gfc->input_fifo_fill -= gfp->frame_size;
    gfc->samples_to_encode -= gfp->frame_size;
    for (int ch = 0; ch < gfc->channels; ch++)
        std::memmove(gfc->input_fifo[ch], gfc->input_fifo[ch] + gfp->frame_size,
                     sizeof(int16_t) * (size_t)gfc->input_fifo_fill);
}

// What the samples fed to encode_buffer_core are.
enum class feed {
    input,    // the caller's samples: still to be put into frames
    padding,  // silence behind the input: it fills the last frames and is not
              // counted; the call stops at the frame that leaves nothing to encode
};

// Length at the output rate of the first n input samples: the output
// samples whose positions (at the exact ratio of the two rates) lie before
// input sample n, ceil(n * out / in).
int64_t output_length(const encoder_flags *gfp, int64_t n)
{
    const int64_t in = gfp->in_samplerate, out = gfp->out_samplerate;
    return (n * out + in - 1) / in;
}

// Adds `used` input samples to the samples still to be encoded. Without
// resampling these are the samples that entered the FIFO. With it the
// input is counted by its length at the output rate (which grows by about
// `made` with every call): the resampler's filter reaches a few samples
// ahead, so the last outputs that belong to the input come only from the
// silence behind it, which is not counted itself.
void count_input(encoder_flags *gfp, encoder_state *gfc, int used, int made)
{
    if (gfc->resample_ratio == 1.0f || gfp->in_samplerate <= 0 || gfp->out_samplerate <= 0) {
        gfc->samples_to_encode += made;
        return;
    }
    const int64_t before = output_length(gfp, gfc->input_samples_taken);
    gfc->input_samples_taken += used;
    gfc->samples_to_encode += (int32_t)(output_length(gfp, gfc->input_samples_taken) - before);
}

// Feeds nsamples per channel through the resampler (if any) into the FIFO
// and encodes a frame whenever the FIFO holds enough. At most frame_size
// samples enter per pass and at most one frame is encoded per pass, so the
// FIFO holds at most the amount needed plus one frame. `produced` receives
// the samples that entered the FIFO (at the output rate).
int encode_buffer_core(encoder_flags *gfp, const int16_t *in_l, const int16_t *in_r, int nsamples, out_space out,
                       feed kind, int *produced)
{
    encoder_state *gfc = gfp->internal;
    const int frame_size = gfp->frame_size;
    const int needed = fifo_needed(gfp, gfc);
    const int16_t *in[2] = {in_l, in_r};
    int remaining = nsamples;
    int bytes = 0;
    *produced = 0;

    while (remaining > 0) {
        int used = 0, made = 0;
        for (int ch = 0; ch < gfc->channels; ch++) {
            int16_t *dst = gfc->input_fifo[ch] + gfc->input_fifo_fill;
            if (gfc->resample_ratio > 1.0f) {
                made = calls_of(gfc).fill_buffer_downsample(gfp, dst, frame_size, in[ch], remaining, &used, ch);
            } else if (gfc->resample_ratio < 1.0f) {
                made = calls_of(gfc).fill_buffer_upsample(gfp, dst, frame_size, in[ch], remaining, &used, ch);
            } else {
                used = made = std::min(remaining, frame_size);
                std::memcpy(dst, in[ch], sizeof(int16_t) * (size_t)made);
            }
            in[ch] += used;
        }
        remaining -= used;
        if (kind == feed::input) count_input(gfp, gfc, used, made);
        gfc->input_fifo_fill += made;
        *produced += made;

        if (gfc->input_fifo_fill >= needed) {
            const int r = encode_fifo_frame(gfp, gfc, behind(out, bytes));
            if (r < 0) return gfc->call_failed = r;
            bytes += r;
            shift_fifo(gfp, gfc);
            if (kind == feed::padding && gfc->samples_to_encode <= 0) break;
        }
    }
    return bytes;
}

// First frame: fills the filterbank's history with the granule that
// precedes the first coded one. The priming block is 576 * granules zeros
// followed by the first 862 FIFO samples, transformed with short blocks;
// its spectrum is discarded.
void prime_filterbank(encoder_flags *gfp, encoder_state *gfc, const int16_t *inbuf_l, const int16_t *inbuf_r,
                      double xr[2][2][576])
{
    constexpr int prime_len = 576 * 3 + 286;
    const int zeros = 576 * gfc->granules_per_frame;
    int16_t prime[2][prime_len] = {};
    const int16_t *rows[2] = {inbuf_l, inbuf_r};
    for (int ch = 0; ch < gfc->channels; ch++) std::memcpy(prime[ch] + zeros, rows[ch], sizeof(int16_t) * 862);
    frame_side_info blocks{};
    for (int gr = 0; gr < 2; gr++)
        for (int ch = 0; ch < 2; ch++) blocks.gr[gr][ch].block_type = BLOCK_SHORT;
    calls_of(gfc).mdct_sub48(gfp, prime[0], prime[1], xr, &blocks);
}

// Takes the next frame: its number, the frame count estimate of this
// moment (for the progress line) and whether it is the first.
void take_frame(encoder_flags *gfp, encoder_state *gfc, frame_analysis *a)
{
    a->frame = gfp->frame_num;
    a->total_frames = gfp->total_frames;
    a->first = gfc->frame_init_done ? 0 : 1;
    a->split = 0;
    a->filterbank_later = 0;
    gfc->frame_init_done = 1;
}

// ---- the analysis of the two channels on two threads
//
// The model's channels read and write only their own state (left and
// right each their spectra, mid and side the two spectra once both are
// there), and the filterbank's channels their own history: with a helper,
// the right channel (and side) of each granule is analysed there while
// this thread does the left (and mid), and so are the two channels'
// filterbanks. The decisions over both channels follow on this thread.

// The helper's half of a granule: the right channel and, in joint stereo,
// the side channel once the left spectra are there.
struct psy_half {
    encoder_flags *gfp;
    const int16_t **bufp;
    int gr;
    frame_analysis *a;
    psy_channel_result *results;
    std::atomic<int> spectra_ready[2];
};

void psy_right_half(void *arg)
{
    psy_half *h = static_cast<psy_half *>(arg);
    encoder_state *gfc = h->gfp->internal;
    frame_analysis *a = h->a;
    psy_spectra(h->gfp, 1, h->bufp);
    h->spectra_ready[1].store(1, std::memory_order_release);
    psy_channel(h->gfp, &gfc->psy_lane[1], 1, h->gr, a->masking_lr, a->masking_ms, a->pe[h->gr], a->pe_ms[h->gr],
                &h->results[1]);
    if (psy_channels(h->gfp) == 4) {
        while (h->spectra_ready[0].load(std::memory_order_acquire) == 0) QUOB_PAUSE();
        psy_channel(h->gfp, &gfc->psy_lane[1], 3, h->gr, a->masking_lr, a->masking_ms, a->pe[h->gr],
                    a->pe_ms[h->gr], &h->results[3]);
    }
}

// L3psycho_anal of granule gr with the right half on a helper.
void psy_granule_split(encoder_flags *gfp, worker_pool *pool, const int16_t *bufp[2], int gr, frame_analysis *a,
                       double *ms_ratio, double *ms_ratio_next, double *ms_energy_ratio, int block_type[2])
{
    encoder_state *gfc = gfp->internal;
    psy_channel_result results[4] = {};
    psy_half half{gfp, bufp, gr, a, results, {}};
    pool_task task;
    pool_submit(pool, &task, psy_right_half, &half, HELPER_ANALYSIS_HALF);
    psy_spectra(gfp, 0, bufp);
    half.spectra_ready[0].store(1, std::memory_order_release);
    psy_channel(gfp, &gfc->psy_lane[0], 0, gr, a->masking_lr, a->masking_ms, a->pe[gr], a->pe_ms[gr], &results[0]);
    if (psy_channels(gfp) == 4) {
        // Mid needs the right spectra: from the helper, or from the half
        // run here when no helper has begun it.
        if (pool_take(pool, &task))
            psy_right_half(&half);
        else
            while (half.spectra_ready[1].load(std::memory_order_acquire) == 0) QUOB_PAUSE();
        psy_channel(gfp, &gfc->psy_lane[0], 2, gr, a->masking_lr, a->masking_ms, a->pe[gr], a->pe_ms[gr],
                    &results[2]);
    }
    pool_wait(pool, &task);
    psy_end(gfp, results, ms_ratio, ms_ratio_next, ms_energy_ratio, block_type);
}

struct mdct_half {
    encoder_flags *gfp;
    const int16_t *samples;
    frame_analysis *a;
    const frame_side_info *blocks;
};

void mdct_right_half(void *arg)
{
    const mdct_half *h = static_cast<const mdct_half *>(arg);
    mdct_sub48_channel(h->gfp, 1, h->samples, h->a->xr, h->blocks);
}

// The helpers that may take half of the analysis: the pool's, when the
// encoder codes two channels with the real model and filterbank (a test's
// stand-ins are called as they are) and the model is set up.
worker_pool *analysis_pool(const encoder_state *gfc)
{
    if (gfc->channels != 2 || pool_helpers(gfc->pool) == 0) return nullptr;
    if (calls_of(gfc).L3psycho_anal != L3psycho_anal || calls_of(gfc).mdct_sub48 != mdct_sub48) return nullptr;
    if (!gfc->psymodel_init_done || gfc->psymodel_failed) return nullptr;
    return gfc->pool;
}

// The analysis of a frame: psychoacoustic model, mid/side decision, then
// filterbank and MDCT. It reads the FIFO rows (up to frame_size + 752
// samples), the settings and its own state (model, filterbank history,
// analysis_block_type, ms_ratio, ms_energy_ratio) and writes only these
// and the record `a`; nothing of the coding side. The model's part and the
// filterbank's part share no state but the block types, which the record
// hands on, so the filterbank of a frame may run beside the model of the
// next one (a->filterbank_later: only the model's part runs here). 0, or
// -4 when the model failed.
int analyse_model(encoder_flags *gfp, const int16_t *inbuf_l, const int16_t *inbuf_r, frame_analysis *a);
void analyse_filterbank(encoder_flags *gfp, const int16_t *inbuf_l, const int16_t *inbuf_r, frame_analysis *a);

int analyse_frame(encoder_flags *gfp, const int16_t *inbuf_l, const int16_t *inbuf_r, frame_analysis *a)
{
    if (analyse_model(gfp, inbuf_l, inbuf_r, a) != 0) return -4;
    if (!a->filterbank_later) analyse_filterbank(gfp, inbuf_l, inbuf_r, a);
    return 0;
}

// The model's part: masking, perceptual entropy and block types of every
// granule and channel, and the mid/side decision.
int analyse_model(encoder_flags *gfp, const int16_t *inbuf_l, const int16_t *inbuf_r, frame_analysis *a)
{
    encoder_state *gfc = gfp->internal;
    const int granules = gfc->granules_per_frame;
    int32_t(*types)[2] = gfc->analysis_block_type;

    std::memset(a->masking_lr, 0, sizeof a->masking_lr);
    std::memset(a->masking_ms, 0, sizeof a->masking_ms);
    std::memset(a->pe, 0, sizeof a->pe);
    std::memset(a->pe_ms, 0, sizeof a->pe_ms);
    double ms_ratio_prev = 0.0;  // p: M/S ratio of the previous frame's last granule
    double ms_ratio_next = 0.0;  // n: look-ahead M/S ratio
    a->mode_ext = 0;
    a->result = 0;

    // The priming block of the first frame is transformed with short
    // blocks (see prime_filterbank), which the model takes as the blocks
    // before the first granule.
    if (a->first)
        for (int gr = 0; gr < 2; gr++)
            for (int ch = 0; ch < 2; ch++) types[gr][ch] = BLOCK_SHORT;
    worker_pool *pool = a->split ? analysis_pool(gfc) : nullptr;

    if (gfc->use_psymodel) {
        ms_ratio_prev = gfc->ms_ratio[granules - 1];
        for (int gr = 0; gr < granules; gr++) {
            const int16_t *bufp[2] = {inbuf_l + PSY_OFFSET + 576 * gr, inbuf_r + PSY_OFFSET + 576 * gr};
            int blocktype[2] = {BLOCK_NORMAL, BLOCK_NORMAL};
            if (pool) {
                psy_granule_split(gfp, pool, bufp, gr, a, &gfc->ms_ratio[gr], &ms_ratio_next,
                                  &gfc->ms_energy_ratio[gr], blocktype);
            } else if (calls_of(gfc).L3psycho_anal(gfp, bufp, gr, &gfc->ms_ratio[gr], &ms_ratio_next,
                                          &gfc->ms_energy_ratio[gr], a->masking_lr, a->masking_ms, a->pe[gr],
                                          a->pe_ms[gr], blocktype) != 0) {
                a->result = -4;
                return -4;
            }
            // The model sets the block types of the encoded channels only.
            for (int ch = 0; ch < gfc->channels; ch++) types[gr][ch] = blocktype[ch];
        }
    } else {
        for (int gr = 0; gr < 2; gr++)
            for (int ch = 0; ch < 2; ch++) {
                types[gr][ch] = BLOCK_NORMAL;
                a->pe[gr][ch] = FIXED_PE;
                a->pe_ms[gr][ch] = FIXED_PE;
            }
    }

    for (int gr = 0; gr < 2; gr++)
        for (int ch = 0; ch < 2; ch++) a->block_type[gr][ch] = types[gr][ch];

    // Mid/side, in joint stereo only: forced, or when both channels share
    // their block types in each granule and the model's M/S ratios are
    // small. With one granule per frame, granule 1's ratio stays 0.
    if (gfp->mode == JOINT_STEREO) {
        const double r0 = gfc->ms_ratio[0], r1 = gfc->ms_ratio[1];
        if (types[0][0] == types[0][1] && types[1][0] == types[1][1] &&
            0.25 * (r0 + r1 + ms_ratio_prev + ms_ratio_next) < 0.35 && 0.5 * (r0 + r1) < 0.45)
            a->mode_ext = 2;
        if (gfp->force_ms) a->mode_ext = 2;
    }
    a->ms_energy_ratio[0] = gfc->ms_energy_ratio[0];
    a->ms_energy_ratio[1] = gfc->ms_energy_ratio[1];
    return 0;
}

// The constant and average bitrates (their coding is one search chain).
bool constant_or_average(const encoder_flags *gfp) { return gfp->vbr_mode != VBR_NEW && gfp->vbr_mode != VBR_OLD; }

// The filterbank's part: the spectra of the frame with the block types the
// model chose (the first frame primes the filterbank first), the short
// granules reordered.
void analyse_filterbank(encoder_flags *gfp, const int16_t *inbuf_l, const int16_t *inbuf_r, frame_analysis *a)
{
    encoder_state *gfc = gfp->internal;
    std::memset(a->xr, 0, sizeof a->xr);
    if (a->first) prime_filterbank(gfp, gfc, inbuf_l, inbuf_r, a->xr);
    worker_pool *pool = a->split ? analysis_pool(gfc) : nullptr;

    frame_side_info blocks{};
    for (int gr = 0; gr < 2; gr++)
        for (int ch = 0; ch < 2; ch++) blocks.gr[gr][ch].block_type = a->block_type[gr][ch];

    if (pool) {
        mdct_half half{gfp, inbuf_r, a, &blocks};
        pool_task task;
        pool_submit(pool, &task, mdct_right_half, &half, HELPER_ANALYSIS_HALF);
        mdct_sub48_channel(gfp, 0, inbuf_l, a->xr, &blocks);
        pool_wait(pool, &task);
    } else {
        calls_of(gfc).mdct_sub48(gfp, inbuf_l, inbuf_r, a->xr, &blocks);
    }

    for (int gr = 0; gr < gfc->granules_per_frame; gr++)
        for (int ch = 0; ch < gfc->channels; ch++)
            if (a->block_type[gr][ch] == BLOCK_SHORT) freorder(gfc->scalefac_band.s, a->xr[gr][ch]);

    // The constant and average bitrate loops take the mid and side spectra
    // of a mid/side frame from here (off the coding's thread, when the
    // filterbank runs on a helper).
    a->xr_mid_side = 0;
    // (the encoder's own loops: a test's stand-in gets the spectra as the
    // analysis made them)
    const frame_driver_hooks &calls = calls_of(gfc);
    const bool own_loop = gfp->vbr_mode == VBR_ABR ? calls.ABR_iteration_loop == ABR_iteration_loop
                                                   : calls.iteration_loop == iteration_loop;
    const bool ms_here = constant_or_average(gfp) && own_loop;
    if (a->mode_ext == 2 && ms_here) {
        for (int gr = 0; gr < gfc->granules_per_frame; gr++) ms_convert(a->xr[gr], a->xr[gr]);
        a->xr_mid_side = 1;
    }
}

// The steps of a frame before its analysis is used: first-frame set-up of
// the padding accumulator, padding and progress line.
void begin_frame(encoder_flags *gfp, encoder_state *gfc, const frame_analysis *a)
{
    gfc->mode_ext = 0;

    if (a->first) {
        const int64_t slots = (int64_t)(gfp->mpeg_version + 1) * 72000 * gfp->bitrate_kbps;
        gfc->frac_slots_per_frame = (int32_t)(slots % gfp->out_samplerate);
        gfc->slot_lag = gfc->frac_slots_per_frame;
    }

    // Padding: frames are padded in the proportion that makes the mean frame
    // length (mpeg_version + 1) * 72000 * bitrate / rate bytes exactly.
    if (gfp->padding_type == PADDING_ALWAYS) {
        gfc->padding = 1;
    } else if (gfp->padding_type == PADDING_NEVER || is_vbr_mode(gfp->vbr_mode)) {
        gfc->padding = 0;
    } else if (gfp->disable_reservoir) {
        gfc->padding = 0;
    } else {
        gfc->slot_lag -= gfc->frac_slots_per_frame;
        if (gfc->slot_lag < 0) {
            gfc->slot_lag += gfp->out_samplerate;
            gfc->padding = 1;
        } else {
            gfc->padding = 0;
        }
    }

    if (!gfp->frame_analyzer && !gfp->silent) {
        const int period = gfp->mpeg_version == 1 ? 50 : 100;
        if (a->frame % period == 0) {
            calls_of(gfc).timestatus(gfp, gfp->out_samplerate, a->frame, a->total_frames, gfp->frame_size);
            if (gfp->bitrate_histogram) calls_of(gfc).brhist_disp(gfp, a->total_frames);
        }
    }
}

int write_pending_frame(encoder_flags *gfp, encoder_state *gfc, out_space out);

// The coding of an analysed frame: side information, rate control, frame
// formatting and the bytes handed out; or, `write_later`, only the coding,
// the frame waiting in its coded_frame record for the writer (the frame
// before it, waiting there as well, is written first otherwise).
int code_frame(encoder_flags *gfp, encoder_state *gfc, frame_analysis *a, out_space out, bool write_later)
{
    frame_side_info *l3_side = &gfc->side_info;
    for (int gr = 0; gr < 2; gr++)
        for (int ch = 0; ch < 2; ch++) {
            granule_info *cod_info = &l3_side->gr[gr][ch];
            cod_info->block_type = a->block_type[gr][ch];
            cod_info->mixed_block_flag = 0;
            cod_info->window_switching_flag = cod_info->block_type != BLOCK_NORMAL ? 1 : 0;
        }
    gfc->mode_ext = a->mode_ext;

    // Working data of the frame besides the analysis.
    coded_frame *c = &gfc->coded[gfc->coded_next];
    int(*l3_enc)[2][576] = c->l3_enc;
    scalefac_set(*scalefac)[2] = c->scalefac;
    std::memset(c->l3_enc, 0, sizeof c->l3_enc);
    for (auto &row : c->scalefac)
        for (scalefac_set &sf : row) sf = scalefac_set{};

    const bool ms = gfc->mode_ext == 2;
    const double(*pe_use)[2] = ms ? a->pe_ms : a->pe;
    const psy_ratio(*ratio_use)[2] = ms ? a->masking_ms : a->masking_lr;
    switch (gfp->vbr_mode) {
    case VBR_NEW:
        calls_of(gfc).VBR_quantize(gfp, pe_use, a->ms_energy_ratio, a->xr, ratio_use, l3_enc, scalefac, a->frame);
        break;
    case VBR_OLD:
        calls_of(gfc).VBR_iteration_loop(gfp, pe_use, a->ms_energy_ratio, a->xr, ratio_use, l3_enc, scalefac);
        break;
    case VBR_ABR:
        gfc->xr_mid_side = a->xr_mid_side;
        calls_of(gfc).ABR_iteration_loop(gfp, pe_use, a->ms_energy_ratio, a->xr, ratio_use, l3_enc, scalefac);
        gfc->xr_mid_side = 0;
        break;
    default:
        gfc->xr_mid_side = a->xr_mid_side;
        calls_of(gfc).iteration_loop(gfp, pe_use, a->ms_energy_ratio, a->xr, ratio_use, l3_enc, scalefac);
        gfc->xr_mid_side = 0;
        break;
    }

    calls_of(gfc).brhist_add_count(gfp, gfc->bitrate_index);

    int bits_per_frame, mean_bits;
    getframebits(gfp, &bits_per_frame, &mean_bits);
    if (write_later) {
        // The side information as the writer will have left it, so that the
        // next frame's coding finds what it finds with one thread.
        side_info_as_written(gfc, l3_side);
        c->bitrate_index = gfc->bitrate_index;
        c->padding = gfc->padding;
        c->mode_ext = gfc->mode_ext;
        c->bits_per_frame = bits_per_frame;
        c->resv_size = gfc->resv_size;
        // (all but main_data_begin: the writer of the frame before may be
        // updating it on its helper right now)
        c->side_info.private_bits = l3_side->private_bits;
        c->side_info.resv_drain_pre = l3_side->resv_drain_pre;
        c->side_info.resv_drain_post = l3_side->resv_drain_post;
        std::memcpy(c->side_info.scfsi, l3_side->scfsi, sizeof c->side_info.scfsi);
        std::memcpy(c->side_info.gr, l3_side->gr, sizeof c->side_info.gr);
        gfc->coded_next = (gfc->coded_next + 1) % CODED_RECORDS;
        gfc->write_pending = 1;
        return 0;
    }

    const int before = write_pending_frame(gfp, gfc, out);
    if (before < 0) return before;
    if (calls_of(gfc).format_bitstream(gfp, bits_per_frame, l3_enc, scalefac) < 0 || gfc->failed)
        return ENCODER_FAILED;

    const int result = copy_out(behind(out, before), &gfc->bitstream);
    if (gfp->write_vbr_tag) calls_of(gfc).AddVbrFrame(gfp);
    return result < 0 ? result : before + result;
}

// The record of the coded frame that waits for the writer.
int waiting_record(const encoder_state *gfc) { return (gfc->coded_next + CODED_RECORDS - 1) % CODED_RECORDS; }

// The frame writer's part of a coded frame that waits for it: the frame
// into the stream and the Xing table, on whichever thread runs it.
// `resv_change` receives what the writer's check changed in the
// reservoir account the coding left (0 unless the two disagree).
int write_coded(encoder_flags *gfp, coded_frame *c, int32_t *resv_change)
{
    encoder_state *gfc = gfp->internal;
    const int32_t resv = c->resv_size;
    if (format_coded_frame(gfp, c) < 0 || gfc->failed) return ENCODER_FAILED;
    *resv_change = c->resv_size - resv;
    if (gfp->write_vbr_tag) calls_of(gfc).AddVbrFrame(gfp);
    return 0;
}

// A reservoir account that the writer of a frame set to the stream, taken
// over by the coding's thread: it carries over into the account of the
// frame coded since (with one thread the writer sets it before that
// coding; the two disagree only when an invariant is broken, which the
// writer has said).
void carry_resv_change(encoder_state *gfc, int32_t resv_change)
{
    if (resv_change == 0) return;
    gfc->resv_size += resv_change;
    if (gfc->write_pending) gfc->coded[waiting_record(gfc)].resv_size += resv_change;
}

// What follows the writing of a frame on the coding's thread: the
// reservoir account carried over and the bytes handed out.
int end_written_frame(encoder_state *gfc, int written, int32_t resv_change, out_space out)
{
    if (written < 0) return written;
    carry_resv_change(gfc, resv_change);
    return copy_out(out, &gfc->bitstream);
}

// Writes the coded frame that waits for the writer, if any, on this
// thread: its bytes, or a failure.
int write_pending_frame(encoder_flags *gfp, encoder_state *gfc, out_space out)
{
    if (!gfc->write_pending) return 0;
    gfc->write_pending = 0;
    int32_t resv_change = 0;
    const int written = write_coded(gfp, &gfc->coded[waiting_record(gfc)], &resv_change);
    return end_written_frame(gfc, written, resv_change, out);
}

// The record of the k-th oldest frame taken ahead (0: the oldest).
frame_analysis *pending_frame(encoder_state *gfc, int k)
{
    return &gfc->frames[(gfc->frame_next + FRAME_RECORDS - gfc->frame_pending + k) % FRAME_RECORDS];
}

// Runs the filterbank of the newest frame taken ahead on this thread, when
// it still waits for it.
void filter_pending(encoder_flags *gfp, encoder_state *gfc)
{
    if (!gfc->filter_pending) return;
    gfc->filter_pending = 0;
    frame_analysis *f = pending_frame(gfc, gfc->frame_pending - 1);
    analyse_filterbank(gfp, f->input[0], f->input[1], f);
}

// Codes the oldest frame taken ahead (whose analysis is complete).
int code_pending(encoder_flags *gfp, encoder_state *gfc, out_space out, bool write_later)
{
    frame_analysis *a = pending_frame(gfc, 0);
    gfc->frame_pending--;
    begin_frame(gfp, gfc, a);
    return code_frame(gfp, gfc, a, out, write_later);
}

// Codes the frames taken ahead, oldest first, until `keep` of them are
// left: their bytes, or the first failure.
int code_frames_ahead(encoder_flags *gfp, encoder_state *gfc, out_space out, int keep, bool write_later)
{
    int bytes = 0;
    while (gfc->frame_pending > keep) {
        const int r = code_pending(gfp, gfc, behind(out, bytes), write_later);
        if (r < 0) return r;
        bytes += r;
    }
    return bytes;
}

// Codes and writes every frame taken ahead, in their order (after the
// coded frame that waits for the writer): the bytes, or the first failure.
int code_all_pending(encoder_flags *gfp, encoder_state *gfc, out_space out)
{
    const int before = collect_running(gfc, out);
    if (before < 0) return before;
    out = behind(out, before);
    filter_pending(gfp, gfc);
    const int bytes = code_frames_ahead(gfp, gfc, out, 0, false);
    if (bytes < 0) return bytes;
    const int r = write_pending_frame(gfp, gfc, behind(out, bytes));
    return r < 0 ? r : before + bytes + r;
}

// One frame, analysed and coded in this call (after the frames taken
// ahead, if any).
int encode_mp3_frame(encoder_flags *gfp, int16_t *inbuf_l, int16_t *inbuf_r, out_space out)
{
    encoder_state *gfc = gfp->internal;
    const int bytes = code_all_pending(gfp, gfc, out);
    if (bytes < 0) return bytes;
    frame_analysis *a = &gfc->frames[gfc->frame_next];
    take_frame(gfp, gfc, a);
    begin_frame(gfp, gfc, a);
    if (analyse_frame(gfp, inbuf_l, inbuf_r, a) != 0) return -4;
    const int r = code_frame(gfp, gfc, a, behind(out, bytes), false);
    gfp->frame_num++;
    return r < 0 ? r : bytes + r;
}

// With a second thread, the frames that the FIFO fills are analysed one
// ahead: the frame just taken is analysed on the helper while the one
// before it is coded here (its analysis depends only on the samples and on
// the analysis of the frames before it, the coding only on its analysis and
// the coding before it), so the stream is that of one thread. Its bytes
// come with the next frame's call, or with the finish. At constant and
// average bitrates with a second helper the pipeline is one frame deeper
// at each end: the filterbank of a frame runs a call after its model, and
// the writing of a frame (which reads only the coded frame, and on which
// the next coding does not wait) a call after its coding, both on the
// second helper; their bytes come two calls later.
worker_pool *frame_pool(const encoder_flags *gfp, encoder_state *gfc)
{
    return encoder_pool(gfc, encoder_helpers_wanted(gfp, gfc));
}

// The ways a frame can run, each with more threads than the one before:
// alone on this thread; its analysis on a helper while the frame before
// it is coded; at constant and average bitrates three frames at once (the
// filterbank and the writing on a second helper); the coding's own parts
// side by side as well (VBR-new's codings, VBR-old's chains); and the
// analysis split over two threads too. Three frames at once take the
// place of two where the model runs (at -q 9 the analysis is the
// filterbank alone, and two frames at once cost less: measured). Each way
// is timed (a running mean of the time a frame takes, in ns), and the
// fastest is taken: a frame of a setting whose work is small (MPEG-2.5
// rates, for instance), or whose coding has no parts to spread, costs less
// alone than the hand-over to a helper. The first frames run with the
// analysis on a helper; after them every 64 frames another way runs for
// four frames (one much slower than the best, every 512 frames). The first
// frame of a way after another is not timed (it wakes the way's helpers).
enum { RUN_ALONE, RUN_PIPELINED, RUN_STAGED, RUN_CODING_SPREAD, RUN_ANALYSIS_SPLIT, RUN_WAYS };
static_assert(RUN_WAYS == FRAME_WAYS);


// Whether way `w` is open to the encoder (and differs from the one before).
bool way_open(const encoder_flags *gfp, const encoder_state *gfc, worker_pool *pool, int w)
{
    switch (w) {
    case RUN_ALONE:
        return true;
    case RUN_PIPELINED:
        return pool != nullptr && (gfc->ways_forced == 2 || !way_open(gfp, gfc, pool, RUN_STAGED));
    case RUN_STAGED:
        return constant_or_average(gfp) && gfc->use_psymodel && pool_helpers(pool) > HELPER_FILTERBANK;
    case RUN_CODING_SPREAD:
        return (gfp->vbr_mode == VBR_NEW && gfc->granules_per_frame * gfc->channels > 1) ||
               (gfp->vbr_mode == VBR_OLD && gfc->channels == 2 && pool_helpers(pool) > HELPER_SEARCH_CHAIN);
    default:
        // (at constant and average bitrates the filterbank takes that helper)
        return pool_helpers(pool) > HELPER_ANALYSIS_HALF && gfc->channels == 2 && !constant_or_average(gfp);
    }
}

int choose_way(encoder_state *gfc, const encoder_flags *gfp, worker_pool *pool, int frame)
{
    // On a busy machine the helpers get nothing (parallel.cpp): alone.
    if (pool == nullptr || pool_machine_busy(pool)) return RUN_ALONE;
    if (gfc->ways_forced == 1 && way_open(gfp, gfc, pool, RUN_STAGED)) return RUN_STAGED;
    if (gfc->ways_forced == 3 && way_open(gfp, gfc, pool, RUN_CODING_SPREAD)) return RUN_CODING_SPREAD;
    if (gfc->ways_forced == 2) {
        // every change from one of the first three ways to another
        constexpr int order[12] = {RUN_STAGED, RUN_PIPELINED, RUN_STAGED, RUN_ALONE,   RUN_PIPELINED, RUN_ALONE,
                                   RUN_STAGED, RUN_STAGED,    RUN_PIPELINED, RUN_PIPELINED, RUN_ALONE, RUN_ALONE};
        for (int w = order[frame % 12]; w > RUN_ALONE; w--)
            if (way_open(gfp, gfc, pool, w)) return w;
        return RUN_ALONE;
    }
    const int two_or_three = way_open(gfp, gfc, pool, RUN_STAGED) ? RUN_STAGED : RUN_PIPELINED;
    if (frame < 16) return two_or_three;
    if (gfc->way_trial_left > 0) {
        gfc->way_trial_left--;
        return gfc->way_trial;
    }
    // The way with the most threads, unless one with fewer is faster by a
    // tenth (frames differ in their work as the music goes on, and the
    // ways are timed on different frames).
    int best = -1, untimed = -1;
    for (int w = RUN_WAYS - 1; w >= 0; w--) {
        if (!way_open(gfp, gfc, pool, w)) continue;
        const int64_t t = gfc->way_ns_mean[w];
        if (t == 0) {
            untimed = w;
        } else if (best < 0 || 10 * t < 9 * gfc->way_ns_mean[best]) {
            best = w;
        }
    }
    if (best < 0) best = two_or_three;
    // A way half as slow again as the best is tried only every 512 frames:
    // its frames cost more than the trial can win back.
    int trial = untimed;
    if (trial < 0 && frame % 64 == 16)
        for (int k = 1; k < RUN_WAYS && trial < 0; k++) {
            const int w = (best + k + frame / 64) % RUN_WAYS;
            if (way_open(gfp, gfc, pool, w) &&
                (frame % 512 == 16 || 2 * gfc->way_ns_mean[w] < 3 * gfc->way_ns_mean[best]))
                trial = w;
        }
    if (trial < 0) return best;
    gfc->way_trial = trial;
    gfc->way_trial_left = 3;
    return trial;
}

struct analysis_job {
    encoder_flags *gfp;
    frame_analysis *a;
};

void analysis_task(void *arg)
{
    const analysis_job *job = static_cast<const analysis_job *>(arg);
    analyse_frame(job->gfp, job->a->input[0], job->a->input[1], job->a);
}

// The stage beside the model of a frame and the coding of the frame before
// it: the writing of the coded frame that waits for the writer, then the
// filterbank and MDCT of the frame taken last (either may be absent).
struct stage_job {
    encoder_flags *gfp;
    frame_analysis *a;  // the frame whose filterbank runs, or nullptr
    coded_frame *c;     // the frame written, or nullptr
    int result;         // of the writing
    int32_t resv_change;
};

void stage_task(void *arg)
{
    stage_job *job = static_cast<stage_job *>(arg);
    if (job->c != nullptr) job->result = write_coded(job->gfp, job->c, &job->resv_change);
    if (job->a != nullptr) analyse_filterbank(job->gfp, job->a->input[0], job->a->input[1], job->a);
}

// Whether the coded frame that waits for the writer is written on the
// filterbank's helper beside the coding of the next one: with the
// encoder's own frame writer (a test's stand-ins are called in their order
// on this thread).
bool writer_staged(const encoder_state *gfc)
{
    return calls_of(gfc).format_bitstream == format_bitstream && calls_of(gfc).AddVbrFrame == AddVbrFrame;
}

// The coding of a frame taken ahead on a helper (three frames at once,
// once the model is set up): the steps of code_pending after the record
// was taken, the frame waiting in its coded_frame record for the writer;
// or, with `c`, first the writing of the coded frame that waits (its
// bytes then wait in the bit buffer), as one thread does it.
struct coding_job {
    encoder_flags *gfp;
    frame_analysis *a;
    coded_frame *c;
    int result;  // of the writing
};

void coding_task(void *arg)
{
    coding_job *job = static_cast<coding_job *>(arg);
    encoder_state *gfc = job->gfp->internal;
    job->result = 0;
    if (job->c != nullptr) {
        int32_t resv_change = 0;
        job->result = write_coded(job->gfp, job->c, &resv_change);
        gfc->resv_size += resv_change;
    }
    begin_frame(job->gfp, gfc, job->a);
    code_frame(job->gfp, gfc, job->a, out_space{nullptr, 0, true}, true);
}

}  // namespace

// Three frames at once once the model is set up: the model of the frame
// taken on one helper and the coding of the frame taken two calls before
// on the other, while this thread writes the frame coded before that and
// runs the filterbank of the frame between them; the two tasks run on
// past the call that gave them, beside the caller's own work between its
// calls (reading the input, filling the FIFO), and the next call (or the
// finish, or the encoder's end) waits for them first. The record of the
// tasks stays with the encoder.
struct running_tasks {
    analysis_job model_job;
    pool_task model;
    coding_job code_job;
    pool_task coding;
    bool model_given, coding_given;  // given and not waited for yet
    int32_t resv_change;             // what the writer's check changed in the reservoir account
    // Where the writer runs: here, beside the coding (0), or on the
    // coding's helper before it (1); the faster is taken, as the ways are
    // (the writer is the longer at high bitrates, the coding at low ones).
    // The time between the starts of two calls (a running mean, ns) with
    // each, the call that started the last period, the place tried now and
    // its frames left.
    int write_place;
    int64_t place_ns[2];
    int64_t last_start;
    int place_trial_left;
};

namespace {

// The encoder's record of running tasks, made on the first use; nullptr
// when there is no memory for it (three frames at once then wait for
// their tasks in their call).
running_tasks *tasks_of(encoder_state *gfc)
{
    if (gfc->running == nullptr) {
        gfc->running = new (std::nothrow) running_tasks{};
        gfc->running_end = frame_driver_end;
    }
    return gfc->running;
}

// Waits for the model that an earlier call left running, if any.
void collect_model(encoder_state *gfc)
{
    running_tasks *t = gfc->running;
    if (t == nullptr || !t->model_given) return;
    t->model_given = false;
    pool_wait(gfc->pool, &t->model);
}

// Waits for the coding that an earlier call left running, if any; a
// reservoir account that the writer set to the stream beside it then
// carries over (carry_resv_change). The bytes of a frame written before
// the coding on its helper: their count, or a failure.
int collect_coding(encoder_state *gfc, out_space out)
{
    running_tasks *t = gfc->running;
    if (t == nullptr || !t->coding_given) return 0;
    t->coding_given = false;
    pool_wait(gfc->pool, &t->coding);
    carry_resv_change(gfc, t->resv_change);
    t->resv_change = 0;
    if (t->code_job.c == nullptr) return 0;
    t->code_job.c = nullptr;
    return t->code_job.result < 0 ? t->code_job.result : copy_out(out, &gfc->bitstream);
}

// Waits for every task that an earlier call left running: the bytes of the
// frame written, or a failure.
int collect_running(encoder_state *gfc, out_space out)
{
    collect_model(gfc);
    return collect_coding(gfc, out);
}

void update_mean(int64_t *mean, int64_t ns);

// Where the writer of this call's frame runs (see running_tasks), from the
// time since the last call started; the test seams ways_forced 1 and 2
// change the place every two frames.
int choose_write_place(encoder_state *gfc, running_tasks *t, int frame)
{
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    const int64_t since = now - t->last_start;
    const bool timed = t->last_start != 0 && t->place_trial_left != 4;  // (not the first period of a trial)
    t->last_start = now;
    if (gfc->ways_forced == 1 || gfc->ways_forced == 2) return t->write_place = (frame / 2) % 2;
    if (timed) update_mean(&t->place_ns[t->write_place], std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                             std::chrono::steady_clock::duration(since))
                                                             .count());
    if (t->place_trial_left > 0) {
        t->place_trial_left--;
        return t->write_place;
    }
    // The other place for four frames every 64 (both untimed: the first).
    const int best = t->place_ns[1] != 0 && t->place_ns[1] < t->place_ns[0] ? 1 : 0;
    if (frame % 64 == 32 || t->place_ns[1 - best] == 0) {
        t->place_trial_left = 4;
        return t->write_place = 1 - best;
    }
    return t->write_place = best;
}

// Whether three frames at once run their tasks on past the call: with a
// record for them, once the encoder's own model is set up (its later
// frames cannot fail), with the encoder's own filterbank and frame writer
// (a test's stand-ins run within their call).
bool run_on(encoder_state *gfc)
{
    const frame_driver_hooks &calls = calls_of(gfc);
    return gfc->psymodel_init_done && !gfc->psymodel_failed && calls.L3psycho_anal == L3psycho_anal &&
           calls.mdct_sub48 == mdct_sub48 && writer_staged(gfc) && tasks_of(gfc) != nullptr;
}

// The frame `a` just taken, three frames at once with the tasks running
// on: its model (once the model of the frame before has ended) and the
// coding of the oldest frame taken ahead (once the coding before has
// ended) given to the helpers, the coded frame that waits for the writer
// written and the filterbank of the newest frame taken ahead run here.
// The bytes written, or a failure; `coded` tells whether a frame went to
// the coding.
int run_frame_on(encoder_flags *gfp, encoder_state *gfc, worker_pool *pool, frame_analysis *a, out_space out,
                 bool *coded)
{
    running_tasks *t = gfc->running;
    collect_model(gfc);
    a->filterbank_later = 1;
    t->model_job = analysis_job{gfp, a};
    pool_submit(pool, &t->model, analysis_task, &t->model_job, HELPER_ANALYSIS);
    t->model_given = true;
    const int before = collect_coding(gfc, out);
    if (before < 0) return before;
    out = behind(out, before);
    const int place = choose_write_place(gfc, t, a->frame);

    // the writer's frame, before the coding takes the next record
    coded_frame *c = nullptr;
    if (gfc->write_pending) {
        gfc->write_pending = 0;
        c = &gfc->coded[waiting_record(gfc)];
    }
    frame_analysis *filtered = nullptr;
    if (gfc->filter_pending) {
        gfc->filter_pending = 0;
        filtered = pending_frame(gfc, gfc->frame_pending - 1);
    }
    // the oldest frame taken ahead whose analysis is complete
    t->coding_given = gfc->frame_pending > (filtered != nullptr ? 1 : 0);
    if (t->coding_given) {
        t->code_job = coding_job{gfp, pending_frame(gfc, 0), place == 1 ? c : nullptr, 0};
        if (place == 1) c = nullptr;
        gfc->frame_pending--;
        pool_submit(pool, &t->coding, coding_task, &t->code_job, HELPER_CODING);
    }
    *coded = t->coding_given;

    int r = 0;
    if (c != nullptr) {
        // (its bytes now; the reservoir account waits for the coding)
        t->resv_change = 0;
        r = write_coded(gfp, c, &t->resv_change);
        if (r >= 0) r = copy_out(out, &gfc->bitstream);
    }
    if (filtered != nullptr) analyse_filterbank(gfp, filtered->input[0], filtered->input[1], filtered);
    gfc->frame_pending++;
    gfc->filter_pending = 1;
    gfc->frame_next = (gfc->frame_next + 1) % FRAME_RECORDS;
    return r < 0 ? r : before + r;
}

// A running mean over about 8 measurements.
void update_mean(int64_t *mean, int64_t ns) { *mean = *mean == 0 ? ns : *mean + (ns - *mean) / 8; }

// The frame at the start of the FIFO: takes it (its samples are copied, so
// the FIFO may move on), analyses it while the frame taken before is coded,
// and keeps it until the next one comes. The frame counter counts it from
// here, as a frame done.
int encode_fifo_frame(encoder_flags *gfp, encoder_state *gfc, out_space out)
{
    // The samples still to encode, counted from the FIFO's start, are the
    // input's; the rest of the frame is the finish's silence.
    if (gfp->ogg_output)
        return encode_one_frame(gfp, gfc->input_fifo[0], gfc->input_fifo[1], gfc->samples_to_encode, out);
    worker_pool *pool = frame_pool(gfp, gfc);
    const int way = choose_way(gfc, gfp, pool, gfp->frame_num);
    // (three frames at once with their tasks running on wait for each task
    // only where they need it)
    const bool on = way == RUN_STAGED && run_on(gfc);
    int before = 0;
    if (!on) {
        before = collect_running(gfc, out);
        if (before < 0) return before;
        out = behind(out, before);
        if (gfc->running != nullptr) gfc->running->last_start = 0;
    }
    // The first frame of a way after another wakes its helpers, and a busy
    // machine slows every way: untimed.
    if (way != gfc->way_last || pool_machine_busy(pool)) gfc->way_untimed = 1;
    gfc->way_last = way;
    gfc->coding_spread = way >= RUN_CODING_SPREAD ? 1 : 0;
    const auto start = std::chrono::steady_clock::now();
    const auto time_way = [&] {
        if (gfc->way_untimed) {
            gfc->way_untimed = 0;
            return;
        }
        update_mean(&gfc->way_ns_mean[way], std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::steady_clock::now() - start)
                                                .count());
    };
    if (way == RUN_ALONE) {
        const bool timed = !gfc->frame_pending;  // a frame's analysis and coding alone
        const int r = encode_one_frame(gfp, gfc->input_fifo[0], gfc->input_fifo[1], gfc->samples_to_encode, out);
        if (timed) time_way();
        return r < 0 ? r : before + r;
    }

    frame_analysis *a = &gfc->frames[gfc->frame_next];
    take_frame(gfp, gfc, a);
    for (int ch = 0; ch < 2; ch++) std::memcpy(a->input[ch], gfc->input_fifo[ch], sizeof a->input[ch]);
    gfp->frame_num++;

    // (three frames at once: the filterbank of the frame taken last on the
    // second helper, beside the model of this one and the coding of the one
    // before)
    const bool staged = way == RUN_STAGED;
    if (on) {
        bool coded = false;
        const int r = run_frame_on(gfp, gfc, pool, a, out, &coded);
        if (coded) time_way();
        return r;
    }
    // A filterbank that waits from a frame that ran so comes first when
    // this frame's analysis takes its own filterbank (the two share the
    // filterbank's history).
    if (!staged) filter_pending(gfp, gfc);
    analysis_job job{gfp, a};
    a->split = way == RUN_ANALYSIS_SPLIT ? 1 : 0;
    a->filterbank_later = staged ? 1 : 0;
    pool_task task;
    // VBR-old's frames wait for their searches, longer than the usual while
    // after an analysis: its helper looks on until the next is given, else
    // the next analysis would go to a searches' helper (and hold up its
    // search) or wait for the wake.
    if (gfp->vbr_mode == VBR_OLD && gfc->coding_spread) task.look_on_us = 500;
    pool_submit(pool, &task, analysis_task, &job, HELPER_ANALYSIS);

    // The filterbank of the frame taken last and the writing of the coded
    // frame that waits for the writer: on their helper beside the model of
    // this frame and the coding of the one before.
    stage_job stage{gfp, nullptr, nullptr, 0, 0};
    if (gfc->filter_pending && staged) {
        gfc->filter_pending = 0;
        stage.a = pending_frame(gfc, gfc->frame_pending - 1);
    }
    const int waiting = stage.a != nullptr ? 1 : 0;
    const bool write_later = staged && writer_staged(gfc) && gfc->frame_pending > waiting;
    if (write_later && gfc->write_pending) {
        gfc->write_pending = 0;
        stage.c = &gfc->coded[waiting_record(gfc)];
    }
    pool_task stage_run;
    const bool stage_given = stage.a != nullptr || stage.c != nullptr;
    if (stage_given) pool_submit(pool, &stage_run, stage_task, &stage, HELPER_FILTERBANK);
    // Every frame taken ahead whose analysis is complete is coded.
    const bool coding = gfc->frame_pending > waiting;
    int r = code_frames_ahead(gfp, gfc, out, waiting, write_later);
    if (stage_given) pool_wait(pool, &stage_run);
    pool_wait(pool, &task);
    if (stage.c != nullptr) {
        const int w = end_written_frame(gfc, stage.result, stage.resv_change, behind(out, r < 0 ? 0 : r));
        if (r >= 0) r = w < 0 ? w : r + w;
    }
    if (coding) time_way();

    if (a->result != 0) {
        gfp->frame_num--;
        begin_frame(gfp, gfc, a);
        return r < 0 ? r : a->result;
    }
    gfc->frame_pending++;
    gfc->filter_pending = staged ? 1 : 0;
    gfc->frame_next = (gfc->frame_next + 1) % FRAME_RECORDS;
    return r < 0 ? r : before + r;
}

}  // namespace

void frame_driver_end(encoder_state *gfc)
{
    if (gfc->running == nullptr) return;
    // (the bytes of a frame written now stay in the bit buffer)
    collect_running(gfc, out_space{nullptr, 0, true});
    delete gfc->running;
    gfc->running = nullptr;
}

bool frame_driver_tasks_running(const encoder_state *gfc)
{
    return gfc->running != nullptr && (gfc->running->model_given || gfc->running->coding_given);
}

int encoder_helpers_wanted(const encoder_flags *gfp, const encoder_state *gfc)
{
    // The analysis of the frame taken ahead, and beside the coding's own
    // thread the parts of the coding that run at once: the other codings of
    // VBR-new's rounds (one per granule and channel; its analysis may then
    // take a second helper for its right channel), or the searches of
    // VBR-old's second channel (one helper for each of its two, and one for
    // the twin of its second, which starts from another gain). The
    // constant and average bitrate loops code on one thread (their
    // channels' searches differ too much in length for a second thread to
    // pay), and their analysis is the longer part: the model takes one
    // helper, and the filterbank and MDCT a thread of their own, a frame
    // behind it (the second helper, or, once the tasks run on past the
    // call, this thread, the coding taking that helper); splitting the model's channels over two threads is no
    // faster: each channel's spectra then travel between the two.
    // VBR-new takes at most three helpers (in stereo at the MPEG-1 rates
    // it could give five work): its rounds, dealt out from their longest
    // coding, rarely need more than three threads, and four or five
    // helpers made an encode at most a twentieth faster for a quarter more
    // processor time (measured).
    if (gfp->vbr_mode == VBR_NEW) return std::min(3, gfc->channels + gfc->granules_per_frame * gfc->channels - 1);
    if (gfp->vbr_mode == VBR_OLD) return gfc->channels == 2 ? 4 : 1;
    return 2;
}

namespace {

// -3 before quob_init_params (or after the finish), the failed call's
// result after an encode call that failed (encoder_state.call_failed),
// else 0: the encode calls may go on.
int refused_call(const encoder_flags *gfp)
{
    const encoder_state *gfc = gfp->internal;
    if (gfc == nullptr || !gfc->params_ready) return -3;
    return gfc->call_failed;
}

}  // namespace

int quob_encode_mp3_frame(encoder_flags *gfp, int16_t *inbuf_l, int16_t *inbuf_r, unsigned char *mp3buf,
                          int mp3buf_size)
{
    if (const int refused = refused_call(gfp)) return refused;
    const int r = encode_mp3_frame(gfp, inbuf_l, inbuf_r, caller_space(mp3buf, mp3buf_size));
    if (r < 0) gfp->internal->call_failed = r;
    return r;
}

int quob_encode_frame(encoder_flags *gfp, int16_t *left, int16_t *right, unsigned char *mp3buf, int mp3buf_size)
{
    if (const int refused = refused_call(gfp)) return refused;
    const int r = encode_one_frame(gfp, left, right, gfp->frame_size, caller_space(mp3buf, mp3buf_size));
    if (r < 0) gfp->internal->call_failed = r;
    return r;
}

int quob_encode_buffer(encoder_flags *gfp, int16_t left[], int16_t right[], int nsamples, unsigned char *mp3buf,
                       int mp3buf_size)
{
    if (const int refused = refused_call(gfp)) return refused;
    encoder_state *gfc = gfp->internal;

    // Stereo input encoded as mono: the caller's arrays get the downmix.
    if (gfp->num_channels == 2 && gfc->channels == 1)
        for (int i = 0; i < nsamples; i++) {
            left[i] = (int16_t)((left[i] + right[i]) / 2);
            right[i] = 0;
        }

    int produced;
    return encode_buffer_core(gfp, left, right, nsamples, caller_space(mp3buf, mp3buf_size), feed::input, &produced);
}

int quob_encode(encoder_flags *gfp, int16_t buffer[2][1152], unsigned char *mp3buf, int mp3buf_size)
{
    return quob_encode_buffer(gfp, buffer[0], buffer[1], gfp->frame_size, mp3buf, mp3buf_size);
}

int quob_encode_buffer_interleaved(encoder_flags *gfp, int16_t pcm[], int nsamples, unsigned char *mp3buf,
                                   int mp3buf_size)
{
    if (const int refused = refused_call(gfp)) return refused;
    encoder_state *gfc = gfp->internal;

    if (gfp->num_channels == 1) return quob_encode_buffer(gfp, pcm, pcm, nsamples, mp3buf, mp3buf_size);

    if (gfc->resample_ratio != 1.0f) {
        const size_t n = nsamples > 0 ? (size_t)nsamples : 1;
        std::unique_ptr<int16_t[]> l(new (std::nothrow) int16_t[n]);
        std::unique_ptr<int16_t[]> r(new (std::nothrow) int16_t[n]);
        if (!l || !r) return -2;
        for (int i = 0; i < nsamples; i++) {
            l[i] = pcm[2 * i];
            r[i] = pcm[2 * i + 1];
        }
        return quob_encode_buffer(gfp, l.get(), r.get(), nsamples, mp3buf, mp3buf_size);
    }

    if (gfp->num_channels == 2 && gfc->channels == 1)
        for (int i = 0; i < nsamples; i++) {
            pcm[2 * i] = (int16_t)((pcm[2 * i] + pcm[2 * i + 1]) / 2);
            pcm[2 * i + 1] = 0;
        }

    // Only the filterbank's look-ahead is waited for here.
    const int frame_size = gfp->frame_size;
    const int needed = frame_size + 752;
    const out_space out = caller_space(mp3buf, mp3buf_size);
    const int16_t *in = pcm;
    int remaining = nsamples;
    int bytes = 0;
    while (remaining > 0) {
        const int n = std::min(remaining, frame_size);
        int16_t *dst_l = gfc->input_fifo[0] + gfc->input_fifo_fill;
        int16_t *dst_r = gfc->input_fifo[1] + gfc->input_fifo_fill;
        for (int i = 0; i < n; i++) {
            dst_l[i] = in[2 * i];
            dst_r[i] = in[2 * i + 1];
        }
        in += 2 * n;
        remaining -= n;
        gfc->input_fifo_fill += n;
        gfc->samples_to_encode += n;

        if (gfc->input_fifo_fill >= needed) {
            const int r = encode_fifo_frame(gfp, gfc, behind(out, bytes));
            if (r < 0) return gfc->call_failed = r;
            bytes += r;
            shift_fifo(gfp, gfc);
        }
    }
    return bytes;
}

int quob_encode_finish(encoder_flags *gfp, unsigned char *mp3buf, int mp3buf_size)
{
    encoder_state *gfc = gfp->internal;
    if (gfc == nullptr) return -3;
    if (gfc->call_failed != 0) {
        // (nothing more can be handed out: the record goes)
        const int r = gfc->call_failed;
        release_state(gfp);
        return r;
    }

    static const int16_t silence[2][1152] = {};
    const out_space out = caller_space(mp3buf, mp3buf_size);
    int bytes = 0;

    // Silence until every input sample lies in a frame that a decoder gives
    // back. The count started at 864 (the encoder's delay of 576 and 288
    // more); an MP3 decoder gives input sample n back as its output sample
    // n + CODEC_DELAY, so N input samples (at the output rate) end as
    // ceil((N + CODEC_DELAY) / frame_size) frames. Ogg Vorbis has no such
    // delay: its count started at 0, and the frames hand the codec exactly
    // the N input samples, the last one only the input's part of it (the
    // resampler's tail, when resampling, comes out with the silence).
    // The silence itself is not counted, and each frame takes frame_size. A
    // block of silence may become more or fewer than frame_size samples
    // (resampled) and so more or fewer than one frame; the feed stops at the
    // frame that leaves nothing to encode.
    if (!gfp->ogg_output) gfc->samples_to_encode += CODEC_DELAY - (576 + 288);
    while (gfc->samples_to_encode > 0) {
        int produced = 0;
        const int r = gfc->params_ready ? encode_buffer_core(gfp, silence[0], silence[1], gfp->frame_size,
                                                             behind(out, bytes), feed::padding, &produced)
                                        : -3;
        if (r < 0) {
            release_state(gfp);
            return r;
        }
        bytes += r;
        // A block that put nothing into the FIFO counts as a whole frame,
        // which keeps the loop finite.
        if (produced == 0) gfc->samples_to_encode -= gfp->frame_size;
    }
    if (gfc->frame_pending) {
        const int r = code_all_pending(gfp, gfc, behind(out, bytes));
        if (r < 0) {
            release_state(gfp);
            return r;
        }
        bytes += r;
    }

    // Every input, an empty one too, ends in at least one frame. A stream
    // without one (a resampler that handed the FIFO nothing, so that the
    // loop above ended by counting blocks) is refused instead of being
    // flushed around nothing but the Xing placeholder.
    if (!gfp->ogg_output && gfp->frame_num == 0) {
        release_state(gfp);
        return -7;
    }

    // An Ogg Vorbis stream of an empty input has no frame; its status line
    // is the header alone.
    if (gfp->frame_num > 0) gfp->frame_num -= 1;

    const frame_driver_hooks &calls = calls_of(gfc);
    if (!gfp->frame_analyzer && !gfp->silent) {
        calls.timestatus(gfp, gfp->out_samplerate, gfp->frame_num, gfp->total_frames, gfp->frame_size);
        if (gfp->bitrate_histogram) {
            calls.brhist_disp(gfp, gfp->total_frames);
            calls.brhist_disp_total(gfp);
        }
        calls.timestatus_finish();
    }

    int r = 0;
    if (gfp->ogg_output) {
#ifdef QUOB_VORBIS
        r = ogg_finish(gfp, behind(out, bytes));
#endif
    } else {
        calls.flush_bitstream(gfp);
        r = gfc->failed ? ENCODER_FAILED : copy_out(behind(out, bytes), &gfc->bitstream);
    }

    release_state(gfp);
    if (r < 0) return r;
    return bytes + r;
}

// The most bytes one encode call can hand out: the frames it can complete,
// each at most the longest frame plus what the reservoir carried into it,
// the flush as much again, and the Xing frame with the first frame.
int quob_max_output_bytes(const encoder_flags *gfp, int nsamples)
{
    const encoder_state *gfc = gfp->internal;
    if (gfc == nullptr || !gfc->params_ready) return -3;
    const int64_t fs = gfp->frame_size;
    const int64_t in = gfp->in_samplerate, out = gfp->out_samplerate;
    // Samples that n input samples can put into the FIFO: their length at
    // the output rate, plus what the resampler's look-ahead (10 input
    // samples when downsampling, 2 when upsampling) held back before.
    auto fifo_samples = [&](int64_t n) -> int64_t {
        if (gfc->resample_ratio == 1.0f) return n;
        const int64_t slack = gfc->resample_ratio > 1.0f ? 16 : 4;
        return ((n + slack) * out + in - 1) / in + 2;
    };
    // Between calls the FIFO holds less than the amount needed, so a call
    // takes at most one frame per frame_size samples that enter, and hands
    // out these and, with helper threads, the frames that waited at its
    // start (the frame the last call's tasks wrote, the frames taken ahead
    // and the coded frame that waits for the writer, when a frame runs
    // alone or the finish comes). The finish codes what the FIFO holds, the
    // end padding and what the resampler still holds back, and the frames
    // that wait.
    constexpr int64_t waiting = 4;
    const int64_t frames_call = fifo_samples(std::max(nsamples, 0)) / fs + 1 + waiting;
    const int64_t frames_finish = (fifo_needed(gfp, gfc) + CODEC_DELAY + fifo_samples(0)) / fs + 1 + waiting;
    const int64_t frames = std::max(frames_call, frames_finish);

    int64_t per_frame, extra;
    if (gfp->ogg_output) {
        // The pages of one frame at the wrapper's setting stay far below it.
        per_frame = QUOB_OUTPUT_BUFFER_SIZE;
        extra = per_frame;
    } else {
        const int kbps = std::max(gfp->bitrate_kbps, bitrate_table[gfp->mpeg_version][14]);
        const int64_t longest = (int64_t)(gfp->mpeg_version + 1) * 72000 * kbps / out + 1;
        per_frame = longest + (gfp->mpeg_version == 1 ? 511 : 255);
        extra = per_frame + (gfp->write_vbr_tag ? gfp->vbr_frame_bytes : 0);
    }
    return (int)std::min<int64_t>(frames * per_frame + extra, INT_MAX);
}

void write_id3v2_tag(encoder_flags *gfp, FILE *outf, const frame_driver_hooks &calls)
{
    if (!gfp->ogg_output) calls.id3tag_write_v2(&gfp->tag, outf);
}

int write_mp3_tags(encoder_flags *gfp, const frame_driver_hooks &calls)
{
    int result = 0;
    if (gfp->write_vbr_tag) {
        // Due once the frames' positions were recorded (the recording
        // stops, with its message, when memory runs out).
        const bool due = gfp->vbr_frame_count > 0 && gfp->vbr_frame_positions != nullptr;
        if (calls.PutVbrTag(gfp, gfp->out_path, gfp->vbr_quality * 100 / 9) != 0 && due) result = -1;
        // (written or not, the table is not needed again)
        std::free(gfp->vbr_frame_positions);
        gfp->vbr_frame_positions = nullptr;
    }

    if (gfp->id3v1_enabled && !gfp->ogg_output) {
        const bool due = id3tag_v1_wanted(&gfp->tag);
        FILE *f = std::fopen(gfp->out_path, "rb+");
        if (f == nullptr) return due ? -1 : result;
        bool written = std::fseek(f, 0, SEEK_END) == 0 && calls.id3tag_write_v1(&gfp->tag, f) == 0;
        // (the tag's bytes may leave the stream's buffer only here)
        written = std::fclose(f) == 0 && written;
        if (!written && due) result = -1;
    }
    return result;
}

void quob_id3v2_tag(encoder_flags *gfp, FILE *outf) { write_id3v2_tag(gfp, outf, frame_driver_real_calls); }

int quob_mp3_tags(encoder_flags *gfp) { return write_mp3_tags(gfp, frame_driver_real_calls); }
