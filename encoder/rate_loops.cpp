// Rate control of whole frames. Each loop sets the bit target of every
// granule and channel, quantizes them with the noise-shaping outer loop and
// books the result in the reservoir: CBR takes its targets from the
// perceptual entropy and the reservoir; ABR aims at the average frame of
// the requested bitrate and then picks the smallest bitrate that holds the
// frame; the older VBR algorithm searches each granule for the fewest bits
// without audible distortion and picks the bitrate afterwards.
#include "rate_loops.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "bitcount.h"
#include "outer_loop.h"
#include "parallel.h"
#include "quantize_pvt.h"
#include "reservoir.h"
#include "util.h"


namespace {

constexpr int MAX_GRANULE_BITS = 4095;  // part2_3_length is a 12-bit field

// Offset of the masking threshold in dB for each VBR quality 0..9.
constexpr double vbr_old_quality_db[10] = {-4.0, -3.0, -2.0, -1.0, 0.0, 0.5, 1.0, 1.5, 2.0, 2.5};

void clear_granule(int l3_enc[576], scalefac_set *scalefac)
{
    std::memset(l3_enc, 0, 576 * sizeof l3_enc[0]);
    *scalefac = scalefac_set{};
}

// Quantizes one granule and channel within targ_bits. A granule without
// energy is not searched: its values and scalefactors become 0 and its
// record stays as init_outer_loop reset it (0 bits).
void quantize_granule(encoder_flags *gfp, const double xr[576], int targ_bits, const band_values *l3_xmin,
                      int l3_enc[576], scalefac_set *scalefac, granule_info *cod_info, int ch)
{
    double xrpow[576];
    double noise[4];
    if (init_outer_loop(gfp, xr, xrpow, cod_info))
        outer_loop(gfp, xr, targ_bits, noise, l3_xmin, l3_enc, scalefac, cod_info, ch, xrpow);
    else
        clear_granule(l3_enc, scalefac);
}

// The last steps of every granule and channel: final scalefactor coding,
// the optional region-split search, the reservoir booking and the signs.
void finish_granule(encoder_flags *gfp, int gr, int ch, const double xr[576], int l3_enc[2][2][576],
                    scalefac_set scalefac[2][2], int mean_bits)
{
    encoder_state *gfc = gfp->internal;
    frame_side_info *l3_side = &gfc->side_info;
    granule_info *cod_info = &l3_side->gr[gr][ch];

    best_scalefac_store(gfp, gr, ch, l3_enc, l3_side, scalefac);
    if (gfc->use_best_huffman == 1) best_huffman_divide(gfc, gr, ch, cod_info, l3_enc[gr][ch]);
    ResvAdjust(gfp, cod_info, l3_side, mean_bits);

    give_signs(xr, l3_enc[gr][ch]);
}

// ---- searches side by side
//
// The searches of a frame have a fixed order, and each starts from the
// state that the searches before it leave: the gain at which the last
// search of its channel ended and the step width of the last search. With
// helper threads the searches run at once in up to four chains, each on a
// thread of its own with a search state and memo of its own: channel 0's
// searches on one, channel 1's on another, or with a third thread each of
// channel 1's on its own; with a fourth, channel 1's second search also
// runs as a twin from another start gain (below). A search starts from the
// gain its own chain left (the gain of the frame's start when its chain holds no search
// of its channel before it) and, when the search before it in their order
// runs on another chain, from a predicted step width. Then the searches are
// checked in their order against the state that the ones before them
// really left; the result is that of one thread whatever the prediction.
//
// A search's start state reaches its result through its first gain search
// alone: that search starts at the gain and with the step width of the
// state, and all that follows (the rest of the first trial, the later
// trials, the state the search leaves) depends only on what that gain
// search found (the record's fields, the bits and the step width it left;
// the values are the quantization at the gain found) and on the search's
// own inputs. So a search that started from another state than the right
// one is kept when the first gain search from the right state finds the
// same, and else run again from it.
//
// Channel 1's second search starts from the gain at which its first ends,
// known only when that ends; started from the frame's start gain it finds
// what the right start would in the frames where the two gains differ by
// an even number (a gain search moves in steps of 2 or 4 until its last),
// about three in five. Its twin starts three above, which holds in most of
// the others; a search run again costs the frame a whole search at its
// end, the twin a helper's time beside the others.

constexpr int MAX_SEARCHES = 4;
constexpr int MAX_CHAINS = 4;

// What the first gain search of a search found: the record after it, its
// bits and the step width it left.
struct first_gain_search {
    bool done;  // false: the search found no energy and searched nothing
    granule_info cod_info;
    int bits;
    int32_t step;
};
static_assert(sizeof(granule_info) == 24 * sizeof(int32_t) + sizeof(const int32_t *) + 4 * sizeof(int32_t),
              "granule_info is compared byte for byte: no padding");

bool same_gain_search(const first_gain_search &a, const first_gain_search &b)
{
    return a.bits == b.bits && a.step == b.step && std::memcmp(&a.cod_info, &b.cod_info, sizeof a.cod_info) == 0;
}

struct alignas(64) search_item {
    void (*code)(search_item *, search_state *);
    void *job;             // what `code` works on
    granule_info *cod_info;
    int ch;
    search_item *before;   // the search before it in their order (nullptr: the first)
    int32_t predicted_step;  // its step width when `before` runs on another chain
    // Called when the searches before it are settled: true when an input
    // of the search other than the search state was predicted wrong (it
    // then corrects the input and the search is run again); nullptr: none.
    bool (*revise)(search_item *);
    // The first gain search of the search from the state (gain, step),
    // started from the record `fresh`.
    void (*first_search)(search_item *, int32_t gain, int32_t step, first_gain_search *out);
    const void *other;     // what `revise` reads
    granule_info fresh;    // the record before the search
    int32_t gain_in, step_in, gain_out, step_out;
    first_gain_search first;  // what the search's own first gain search found (when run on a chain)
    bool record_first;        // whether the search records it
    outer_loop_counters work;
    // The same search from another start gain on a chain of its own, with
    // records of its own (nullptr: none), and how its results become the
    // search's when it holds where the search does not.
    search_item *twin;
    void (*adopt)(search_item *it, const search_item *twin);
};

void run_search(search_item *it, search_state *st)
{
    it->gain_in = st->prev_global_gain[it->ch];
    it->step_in = st->gain_search_step;
    const outer_loop_counters before = st->work;
    st->work.longest = 0;
    it->code(it, st);
    it->gain_out = st->prev_global_gain[it->ch];
    it->step_out = st->gain_search_step;
    it->work = {st->work.calls - before.calls, st->work.passes - before.passes, st->work.longest};
    st->work.longest = before.longest > st->work.longest ? before.longest : st->work.longest;
}

// One chain of searches on one thread.
struct alignas(64) search_chain {
    search_item *items[MAX_SEARCHES];
    int count;
    search_state *st;
    int64_t ns;  // how long its searches took
};

void run_chain(void *arg)
{
    search_chain *c = static_cast<search_chain *>(arg);
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < c->count; k++) {
        search_item *it = c->items[k];
        if (it->before != nullptr && (k == 0 || c->items[k - 1] != it->before))
            c->st->gain_search_step = it->predicted_step;
        run_search(it, c->st);
    }
    c->ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

// A chain's own search state, from the encoder's (without its memo's
// entries); with every prediction made wrong (a test seam) its gains are
// off by 16.
void start_chain_state(search_state *st, const search_state &from, bool wrong)
{
    for (int ch = 0; ch < 2; ch++) {
        const int32_t g = from.prev_global_gain[ch];
        st->prev_global_gain[ch] = !wrong ? g : g < 128 ? g + 16 : g - 16;
    }
    st->gain_search_step = from.gain_search_step;
    st->work = outer_loop_counters{};
    quant_memo_end(&st->memo);
}

// The step width predicted for a search that follows another chain's:
// the one the same search started from last time (the step width is 2
// when a gain search moved little, and the pattern repeats from frame to
// frame).
int32_t predicted_step(const encoder_state *gfc, int position)
{
    const int32_t s = gfc->search_step_seen[position];
    const int32_t guess = s == 4 ? 4 : 2;
    return gfc->search_predict_wrong ? 6 - guess : guess;
}

// Whether a search that ran on a chain from the state it recorded holds
// for the state `st` the searches before it left: the same state, or a
// first gain search from `st` that finds what the search's own found.
bool search_holds(const encoder_state *gfc, search_item *it, const search_state *st)
{
    const int32_t gain = st->prev_global_gain[it->ch], step = st->gain_search_step;
    if (it->gain_in == gain && it->step_in == step) return true;
    // (a test seam: no such search held)
    if (!it->record_first || it->first_search == nullptr || gfc->search_predict_wrong == 2) return false;
    // A search without energy reads no state and leaves it as it was.
    if (!it->first.done) return true;
    first_gain_search right;
    it->first_search(it, gain, step, &right);
    return same_gain_search(right, it->first);
}

// Counts a search that started from another state than the right one and
// holds.
void count_kept(encoder_state *gfc, const search_item *it, const search_state *st)
{
    if (it->gain_in != st->prev_global_gain[it->ch] || it->step_in != st->gain_search_step) gfc->searches_kept++;
}

// The chain of a search among `chains`, when `ch1_before` of channel 1's
// searches come before it: channel 0's on the first; channel 1's on the
// second, or with a third the first of them on the second and the later
// ones on the third.
int chain_of(const search_item *it, int ch1_before, int chains)
{
    return it->ch == 0 ? 0 : std::min(1 + ch1_before, chains - 1);
}

// The start gain of a search's twin: three above the gain its chain starts
// from (a gain search moves in steps of 2 and 4 before its last, so the
// two starts together meet the right start's parity), or three below at
// the top of the range.
int32_t twin_gain(int32_t gain) { return gain + 3 <= 255 ? gain + 3 : gain - 3; }

// Runs the searches `order` (in their serial order, at most MAX_SEARCHES)
// as chains, the one that took longest in the frame before on this thread
// and the others on `helpers` helpers (1 to 3), and settles them against
// the encoder's search state.
void run_searches(encoder_state *gfc, worker_pool *pool, int helpers, search_item *order[], int n)
{
    if (!pool_helper_free(pool) && !gfc->search_chains_forced) {
        // No helper could start a second chain now; one that started it
        // late would keep this thread waiting: the searches in their order.
        for (int k = 0; k < n; k++) {
            if (order[k]->revise != nullptr) order[k]->revise(order[k]);
            run_search(order[k], &gfc->search);
        }
        return;
    }
    // (a twin takes the last chain of its own)
    search_item *twin = n > 0 ? order[n - 1]->twin : nullptr;
    const int nchains = 1 + helpers;
    const int search_chains = twin != nullptr ? nchains - 1 : nchains;
    search_chain chains[MAX_CHAINS] = {};
    for (int c = 0; c < nchains; c++) {
        chains[c].st = &gfc->chain_search[c];
        start_chain_state(chains[c].st, gfc->search, gfc->search_predict_wrong != 0);
    }
    int ch1_before = 0;
    for (int k = 0; k < n; k++) {
        search_item *it = order[k];
        it->fresh = *it->cod_info;
        it->before = k > 0 ? order[k - 1] : nullptr;
        it->predicted_step = predicted_step(gfc, k);
        it->record_first = it->first_search != nullptr;
        it->first.done = false;
        search_chain &c = chains[chain_of(it, ch1_before, search_chains)];
        if (it->ch == 1) ch1_before++;
        c.items[c.count++] = it;
    }
    if (twin != nullptr) {
        const search_item *it = order[n - 1];
        *twin->cod_info = it->fresh;
        twin->fresh = it->fresh;
        twin->before = it->before;
        twin->predicted_step = it->predicted_step;
        twin->record_first = twin->first_search != nullptr;
        twin->first.done = false;
        search_chain &c = chains[nchains - 1];
        c.st->prev_global_gain[twin->ch] = twin_gain(c.st->prev_global_gain[twin->ch]);
        c.items[c.count++] = twin;
    }
    // This thread runs the chain that took longest in the frame before (it
    // starts at once), the helpers, which start later, the others.
    int mine = 0;
    for (int c = 1; c < nchains; c++)
        if (gfc->search_chain_ns[c] > gfc->search_chain_ns[mine]) mine = c;
    pool_task tasks[MAX_CHAINS];
    bool given[MAX_CHAINS] = {};
    for (int c = 0, h = 0; c < nchains; c++)
        if (c != mine && chains[c].count > 0) {
            // (its helper stays awake for the next frame's searches)
            tasks[c].look_on_us = 150;
            pool_submit(pool, &tasks[c], run_chain, &chains[c], HELPER_SEARCH_CHAIN + h++);
            given[c] = true;
        }
    run_chain(&chains[mine]);
    for (int c = 0; c < nchains; c++)
        if (given[c]) pool_wait(pool, &tasks[c]);
    for (int c = 0; c < nchains; c++) gfc->search_chain_ns[c] = chains[c].ns;

    search_state *s = &gfc->search;
    for (int k = 0; k < n; k++) {
        search_item *it = order[k];
        gfc->search_step_seen[k] = s->gain_search_step;
        const bool revised = it->revise != nullptr && it->revise(it);
        if (!revised && search_holds(gfc, it, s)) {
            count_kept(gfc, it, s);
            // (a search without energy leaves the state as it was)
            if (!it->record_first || it->first.done) {
                s->prev_global_gain[it->ch] = it->gain_out;
                s->gain_search_step = it->step_out;
            }
            s->work.calls += it->work.calls;
            s->work.passes += it->work.passes;
            if (it->work.longest > s->work.longest) s->work.longest = it->work.longest;
        } else if (!revised && it->twin != nullptr && it->twin == twin && search_holds(gfc, twin, s)) {
            // (a twin has energy when its search has: both start from `fresh`)
            count_kept(gfc, twin, s);
            gfc->searches_twin_taken++;
            it->adopt(it, twin);
            s->prev_global_gain[it->ch] = twin->gain_out;
            s->gain_search_step = twin->step_out;
            s->work.calls += twin->work.calls;
            s->work.passes += twin->work.passes;
            if (twin->work.longest > s->work.longest) s->work.longest = twin->work.longest;
        } else {
            gfc->searches_redone++;
            *it->cod_info = it->fresh;
            it->record_first = false;
            run_search(it, s);
        }
    }
}

// The pool whose helpers may run channel 1's searches beside channel 0's:
// one with a helper for a chain besides the one for the analysis. Its
// helpers for chains in *helpers (1, or 2 or 3 where the pool has them).
worker_pool *search_pool(const encoder_state *gfc, int *helpers)
{
    if (!gfc->coding_spread && !gfc->search_chains_forced) return nullptr;
    const int h = pool_helpers(gfc->pool);
    if (gfc->channels != 2 || h <= HELPER_SEARCH_CHAIN) return nullptr;
    *helpers = std::min(h - HELPER_SEARCH_CHAIN, MAX_CHAINS - 1);
    return gfc->pool;
}

// The bisection of VBR-old for one granule and channel: what it reads of
// the frame, and the bits it leaves.
struct vbr_old_search {
    encoder_flags *gfp;
    const double *xr;
    const band_values *l3_xmin;
    int *l3_enc;
    scalefac_set *scalefac;
    int gr, ch;
    int floor_bits;  // the lower limit before the estimate
    double pe;
    int bands;       // bands above the threshold of hearing
    bool analog_silence;
    int analog_silence_bits;
    int max_bits;
    int save_bits;   // out: the bits of the granule and channel
    first_gain_search *first;  // where the first gain search's findings go (nullptr: nowhere)
};

// The lower limit of channel 1 of a mid/side frame: at least a fifth of its
// mid channel's bits.
int side_floor(int floor_bits, int mid_bits) { return std::max(floor_bits, (int)(0.2 * mid_bits)); }

// The bisection's first limits for a granule of `block_type`: the fewest
// bits from a first guess from the perceptual entropy and the number of
// audible bands, and the most.
void bisection_limits(const vbr_old_search *j, int block_type, int *min_bits, int *max_bits)
{
    const double per_band = block_type == BLOCK_SHORT ? 39.0 : 22.0;
    int est = (int)((j->pe - 350) * j->bands / per_band);
    est = std::min(est, 1820);
    int lo;
    if (j->analog_silence && !j->gfp->vbr_hard_min)
        lo = j->analog_silence_bits;
    else
        lo = std::max(est, j->floor_bits);
    // A high minimum bitrate offers more than the 12-bit field holds: the
    // search stays within it.
    lo = std::min(lo, MAX_GRANULE_BITS);
    *min_bits = lo;
    *max_bits = std::max(j->max_bits, lo);
}

void vbr_old_bisection(vbr_old_search *j, granule_info *record, search_state *st)
{
    encoder_flags *gfp = j->gfp;
    double xrpow[576];
    // The search works on copies of the record and the scalefactors: the
    // other channel's share their cache lines.
    alignas(64) granule_info cod = *record;
    granule_info *cod_info = &cod;
    alignas(64) scalefac_set sf = *j->scalefac;
    if (!init_outer_loop(gfp, j->xr, xrpow, cod_info)) {
        clear_granule(j->l3_enc, &sf);
        *record = cod;
        *j->scalefac = sf;
        j->save_bits = 0;
        if (j->first != nullptr) j->first->done = false;
        return;
    }
    const granule_info clean_cod_info = *cod_info;

    int min_bits, max_bits;
    bisection_limits(j, cod_info->block_type, &min_bits, &max_bits);
    const int max_bits0 = max_bits;
    int real_bits = max_bits + 1;
    int this_bits = min_bits + (max_bits - min_bits) / 2;

    // Bisection for the fewest bits without a distorted band. Every search
    // starts from the same xrpow: its quantizations are kept until the noise
    // shaping changes the copy.
    int bst_l3_enc[576];
    scalefac_set bst_scalefac{};
    granule_info bst_cod_info = clean_cod_info;
    int dbits;
    double xrpow_w[576];
    {
        const quant_memo_scope memo(&st->memo, xrpow_w);
        if (j->first != nullptr) {
            // The first trial's gain search, for the check of a search that
            // started from a predicted state; its quantizations stay in the
            // memo for the trial's own, which repeats it.
            int ix[576];
            first_gain_search *f = j->first;
            f->cod_info = clean_cod_info;
            quant_memo_restore(&st->memo, xrpow_w, xrpow);
            const int32_t step = st->gain_search_step;
            f->bits = bin_search_StepSize2(gfp, this_bits, st->prev_global_gain[j->ch], ix, xrpow_w, &f->cod_info, st);
            f->step = st->gain_search_step;
            f->done = true;
            st->gain_search_step = step;
        }
        do {
            double noise[4];
            *cod_info = clean_cod_info;
            quant_memo_restore(&st->memo, xrpow_w, xrpow);
            outer_loop(gfp, j->xr, this_bits, noise, j->l3_xmin, j->l3_enc, &sf, cod_info, j->ch, xrpow_w, st);
            if (noise[0] > 0) {
                min_bits = this_bits + 32;
            } else {
                real_bits = cod_info->part2_3_length;
                std::memcpy(bst_l3_enc, j->l3_enc, sizeof bst_l3_enc);
                bst_scalefac = sf;
                bst_cod_info = *cod_info;
                max_bits = real_bits - 32;
            }
            dbits = max_bits - min_bits;
            this_bits = min_bits + dbits / 2;
        } while (dbits > 8);
    }

    if (real_bits <= max_bits0) {
        std::memcpy(j->l3_enc, bst_l3_enc, sizeof bst_l3_enc);
        sf = bst_scalefac;
        *cod_info = bst_cod_info;
    }
    *record = cod;
    *j->scalefac = sf;
    j->save_bits = cod_info->part2_3_length;
}

void code_vbr_old_search(search_item *it, search_state *st)
{
    vbr_old_search *j = static_cast<vbr_old_search *>(it->job);
    j->first = it->record_first ? &it->first : nullptr;
    vbr_old_bisection(j, it->cod_info, st);
    j->first = nullptr;
}

// The first gain search of a bisection from the state (gain, step).
void vbr_old_first_search(search_item *it, int32_t gain, int32_t step, first_gain_search *out)
{
    const vbr_old_search *j = static_cast<const vbr_old_search *>(it->job);
    double xrpow[576];
    int ix[576];
    out->cod_info = it->fresh;
    out->done = init_outer_loop(j->gfp, j->xr, xrpow, &out->cod_info) != 0;
    if (!out->done) return;
    int min_bits, max_bits;
    bisection_limits(j, out->cod_info.block_type, &min_bits, &max_bits);
    search_state st;
    st.gain_search_step = step;
    quant_memo_end(&st.memo);
    out->bits = bin_search_StepSize2(j->gfp, min_bits + (max_bits - min_bits) / 2, gain, ix, xrpow, &out->cod_info,
                                     &st);
    out->step = st.gain_search_step;
}

// Channel 1 of a mid/side frame searched before its mid channel was
// settled: its lower limit from the mid channel's settled bits. True when
// that changes the limits the search used (it is then run again).
bool revise_side_floor(search_item *it)
{
    vbr_old_search *j = static_cast<vbr_old_search *>(it->job);
    const vbr_old_search *mid = static_cast<const vbr_old_search *>(it->other);
    const int floor_bits = side_floor(j->floor_bits, mid->save_bits);
    if (floor_bits == j->floor_bits) return false;
    int min_before, max_before, min_now, max_now;
    bisection_limits(j, it->fresh.block_type, &min_before, &max_before);
    j->floor_bits = floor_bits;
    bisection_limits(j, it->fresh.block_type, &min_now, &max_now);
    return min_now != min_before || max_now != max_before;
}

// ---- ABR and VBR-old frames

// One frame as the frame driver hands it to a rate loop, and the allowed
// noise of each granule and channel.
struct rate_frame {
    encoder_flags *gfp;
    const double (*pe)[2];
    const double *ms_ener_ratio;
    double (*xr)[2][576];
    const psy_ratio (*ratio)[2];
    int (*l3_enc)[2][576];
    scalefac_set (*scalefac)[2];
    band_values l3_xmin[2][2];
};

void take_frame(rate_frame *f, encoder_flags *gfp, const double pe[2][2], const double ms_ener_ratio[2],
                double xr[2][2][576], const psy_ratio ratio[2][2], int l3_enc[2][2][576],
                scalefac_set scalefac[2][2])
{
    f->gfp = gfp;
    f->pe = pe;
    f->ms_ener_ratio = ms_ener_ratio;
    f->xr = xr;
    f->ratio = ratio;
    f->l3_enc = l3_enc;
    f->scalefac = scalefac;
}

// Quantizes granule gr, channel ch of the frame within targ_bits.
void quantize_frame_granule(rate_frame *f, int gr, int ch, int targ_bits)
{
    quantize_granule(f->gfp, f->xr[gr][ch], targ_bits, &f->l3_xmin[gr][ch], f->l3_enc[gr][ch],
                     &f->scalefac[gr][ch], &f->gfp->internal->side_info.gr[gr][ch], ch);
}

// The share of a channel without a band above the threshold of hearing:
// that of the smallest bitrate (which it leaves set).
int analog_silence_share(encoder_flags *gfp)
{
    int bits_per_frame, mean_bits;
    gfp->internal->bitrate_index = 1;
    getframebits(gfp, &bits_per_frame, &mean_bits);
    return mean_bits / gfp->internal->channels;
}

// The bits the frame could use at the largest allowed bitrate, reservoir
// included (the bitrate stays set).
int largest_frame_bits(encoder_flags *gfp)
{
    encoder_state *gfc = gfp->internal;
    int bits_per_frame, mean_bits;
    gfc->bitrate_index = gfc->vbr_max_bitrate_index;
    getframebits(gfp, &bits_per_frame, &mean_bits);
    return ResvFrameBegin(gfp, &gfc->side_info, mean_bits, bits_per_frame);
}

// ABR's target of one granule and channel: its share of the average frame,
// and more for a high perceptual entropy (at least a quarter granule's
// share more for a short block, at most three quarters of a granule's).
int abr_target(double pe, bool short_block, int mean_bits, int channels, double res_factor)
{
    int target = (int)(res_factor * (mean_bits / channels));
    if (pe > 700) {
        int add_bits = (int)((pe - 700) / 1.4);
        if (short_block && add_bits < mean_bits / 4) add_bits = mean_bits / 4;
        add_bits = std::min(add_bits, (int)(0.75 * mean_bits));
        add_bits = std::max(add_bits, 0);
        target += add_bits;
    }
    return target;
}

// ABR's targets from the average frame of the requested bitrate: each
// granule's and channel's, side to mid on a mid/side frame, each within the
// 12-bit field and all together within full_max (in proportion).
void abr_targets(const rate_frame *f, int full_max, int targ_bits[2][2])
{
    encoder_flags *gfp = f->gfp;
    encoder_state *gfc = gfp->internal;
    const int nch = gfc->channels, ngr = gfc->granules_per_frame;
    const int abr_bits = (int)(1000LL * gfp->abr_bitrate_kbps * gfp->frame_size / gfp->out_samplerate);
    const int mean_bits = (abr_bits - 8 * gfc->sideinfo_len) / ngr;
    const double res_factor = std::clamp(0.9 + 0.1 * (11.0 - gfp->compression_ratio) / 5.5, 0.9, 1.0);

    for (int gr = 0; gr < ngr; gr++) {
        for (int ch = 0; ch < nch; ch++)
            targ_bits[gr][ch] = abr_target(f->pe[gr][ch], gfc->side_info.gr[gr][ch].block_type == BLOCK_SHORT,
                                           mean_bits, nch, res_factor);
        if (gfc->mode_ext == 2) reduce_side(targ_bits[gr], f->ms_ener_ratio[gr], mean_bits, MAX_GRANULE_BITS);
    }

    int sum = 0;
    for (int gr = 0; gr < ngr; gr++)
        for (int ch = 0; ch < nch; ch++) {
            targ_bits[gr][ch] = std::min(targ_bits[gr][ch], MAX_GRANULE_BITS);
            sum += targ_bits[gr][ch];
        }
    if (sum > full_max)
        for (int gr = 0; gr < ngr; gr++)
            for (int ch = 0; ch < nch; ch++) targ_bits[gr][ch] = targ_bits[gr][ch] * full_max / sum;
}

// Quantizes every granule and channel of an ABR frame at its target; a
// channel without a band above the threshold of hearing at
// analog_silence_bits instead. Returns the frame's bits.
int abr_quantize(rate_frame *f, const int targ_bits[2][2], int analog_silence_bits)
{
    encoder_state *gfc = f->gfp->internal;
    for (int gr = 0; gr < gfc->granules_per_frame; gr++) {
        if (gfc->mode_ext == 2 && !gfc->xr_mid_side) ms_convert(f->xr[gr], f->xr[gr]);
        for (int ch = 0; ch < gfc->channels; ch++) {
            granule_info *cod_info = &gfc->side_info.gr[gr][ch];
            const double *xr = f->xr[gr][ch];
            double xrpow[576];
            if (init_outer_loop(f->gfp, xr, xrpow, cod_info)) {
                double noise[4];
                const bool audible = calc_xmin(f->gfp, xr, &f->ratio[gr][ch], cod_info, &f->l3_xmin[gr][ch]) != 0;
                outer_loop(f->gfp, xr, audible ? targ_bits[gr][ch] : analog_silence_bits, noise,
                           &f->l3_xmin[gr][ch], f->l3_enc[gr][ch], &f->scalefac[gr][ch], cod_info, ch, xrpow);
            } else {
                clear_granule(f->l3_enc[gr][ch], &f->scalefac[gr][ch]);
            }
        }
    }
    return frame_part23_bits(gfc);
}

// The smallest allowed bitrate that holds `total` bits, or the largest;
// the reservoir is begun at it. Returns the bits the frame may use, and
// the bitrate's mean_bits in *mean_bits.
int abr_choose_bitrate(encoder_flags *gfp, int total, int *mean_bits)
{
    encoder_state *gfc = gfp->internal;
    int bits_per_frame, full = 0;
    for (gfc->bitrate_index = gfc->vbr_min_bitrate_index;; gfc->bitrate_index++) {
        getframebits(gfp, &bits_per_frame, mean_bits);
        full = ResvFrameBegin(gfp, &gfc->side_info, *mean_bits, bits_per_frame);
        if (total <= full || gfc->bitrate_index >= gfc->vbr_max_bitrate_index) return full;
    }
}

// Silent channels took bits after the targets were fitted to the largest
// bitrate, and the frame holds more than `full`: every granule shrinks in
// proportion and is quantized again, so that the frame stays within what
// it may use.
void abr_shrink(rate_frame *f, int total, int full)
{
    encoder_state *gfc = f->gfp->internal;
    for (int gr = 0; gr < gfc->granules_per_frame; gr++)
        for (int ch = 0; ch < gfc->channels; ch++) {
            const int bits = (int)((long long)gfc->side_info.gr[gr][ch].part2_3_length * full / total);
            quantize_frame_granule(f, gr, ch, bits);
        }
    if (frame_part23_bits(gfc) > full) encoder_failure(gfc, "rate control", "the frame exceeds the bits it may use");
}

// A VBR-old frame: the bands above the threshold of hearing of each
// granule and channel, whether no granule has one, the bits each bitrate
// offers the frame (reservoir included) and the bits each granule and
// channel is given.
struct vbr_old_frame {
    rate_frame in;
    bool reduce_sidechannel;  // only the mid channel is searched
    int analog_silence_bits;
    int bands_above_ath[2][2];
    bool analog_silence;
    int frame_bits_by_index[15];
    int min_mean_bits;  // a channel's share at the smallest allowed bitrate
    int save_bits[2][2] = {};
};

// masking_lower of VBR-old for a granule and channel: the quality's offset,
// less for louder granules, which may take more noise.
void vbr_old_masking(encoder_flags *gfp, const granule_info *cod_info, double pe)
{
    encoder_state *gfc = gfp->internal;
    double adjust;
    if (cod_info->block_type == BLOCK_SHORT)
        adjust = 5.0 / (1 + std::exp(3.5 - pe / 300)) - 0.14;
    else
        adjust = 2.0 / (1 + std::exp(3.5 - pe / 300)) - 0.05;
    if (gfc->noise_shaping == 2) adjust = std::max(adjust, 1.25);
    gfc->masking_lower = std::pow(10.0, (vbr_old_quality_db[gfp->vbr_quality] - adjust) / 10);
}

// Mid/side, then the allowed noise of every granule and channel at
// VBR-old's masking, with its bands above the threshold of hearing.
void vbr_old_allowed_noise(vbr_old_frame *v)
{
    rate_frame *f = &v->in;
    encoder_state *gfc = f->gfp->internal;
    v->analog_silence = true;
    for (int gr = 0; gr < gfc->granules_per_frame; gr++) {
        if (gfc->mode_ext == 2) ms_convert(f->xr[gr], f->xr[gr]);
        for (int ch = 0; ch < gfc->channels; ch++) {
            const granule_info *cod_info = &gfc->side_info.gr[gr][ch];
            vbr_old_masking(f->gfp, cod_info, f->pe[gr][ch]);
            v->bands_above_ath[gr][ch] = calc_xmin(f->gfp, f->xr[gr][ch], &f->ratio[gr][ch], cod_info,
                                                   &f->l3_xmin[gr][ch]);
            if (v->bands_above_ath[gr][ch] != 0) v->analog_silence = false;
        }
    }
}

// The bits each bitrate up to the largest allowed offers the frame, and a
// channel's share at the smallest allowed one.
void vbr_old_frame_bits(vbr_old_frame *v)
{
    encoder_flags *gfp = v->in.gfp;
    encoder_state *gfc = gfp->internal;
    int bits_per_frame, mean_bits;
    for (int index = 0; index < 15; index++) v->frame_bits_by_index[index] = 0;
    v->min_mean_bits = 0;
    for (int index = 1; index <= gfc->vbr_max_bitrate_index; index++) {
        gfc->bitrate_index = index;
        getframebits(gfp, &bits_per_frame, &mean_bits);
        if (index == gfc->vbr_min_bitrate_index) v->min_mean_bits = mean_bits / gfc->channels;
        v->frame_bits_by_index[index] = ResvFrameBegin(gfp, &gfc->side_info, mean_bits, bits_per_frame);
    }
}

// The records of a twin of channel 1's second bisection: its values,
// scalefactors and granule record.
struct vbr_old_twin {
    alignas(64) int l3_enc[576];
    alignas(64) scalefac_set scalefac;
    alignas(64) granule_info cod_info;
    vbr_old_search job;
};

void adopt_vbr_old_twin(search_item *it, const search_item *twin)
{
    vbr_old_search *j = static_cast<vbr_old_search *>(it->job);
    const vbr_old_search *t = static_cast<const vbr_old_search *>(twin->job);
    std::memcpy(j->l3_enc, t->l3_enc, 576 * sizeof j->l3_enc[0]);
    *j->scalefac = *t->scalefac;
    *it->cod_info = *twin->cod_info;
    j->save_bits = t->save_bits;
}

// Both channels' chains of bisections at once; channel 1 of a mid/side
// frame takes its lower limit from its mid channel's bits, which the
// settling of the searches checks. With a fourth chain channel 1's second
// bisection runs twice, from the two starts of its twin (its start gain
// depends on how the first ended, and a wrong one costs a search again).
void search_side_by_side(encoder_state *gfc, worker_pool *pool, int helpers, vbr_old_search jobs[2][2])
{
    search_item items[2][2] = {};
    search_item *order[4];
    int n = 0;
    for (int gr = 0; gr < gfc->granules_per_frame; gr++)
        for (int ch = 0; ch < 2; ch++) {
            search_item *it = &items[gr][ch];
            it->code = code_vbr_old_search;
            it->revise = gfc->mode_ext == 2 && ch == 1 ? revise_side_floor : nullptr;
            it->first_search = vbr_old_first_search;
            it->job = &jobs[gr][ch];
            it->other = &jobs[gr][0];
            it->cod_info = &gfc->side_info.gr[gr][ch];
            it->ch = ch;
            order[n++] = it;
        }
    search_item twin_item{};
    vbr_old_twin twin;
    if (helpers >= 3 && n == 4) {
        const search_item *it = order[3];
        twin.job = jobs[1][1];
        twin.job.l3_enc = twin.l3_enc;
        twin.job.scalefac = &twin.scalefac;
        twin.scalefac = *jobs[1][1].scalefac;
        twin_item = *it;
        twin_item.job = &twin.job;
        twin_item.cod_info = &twin.cod_info;
        twin_item.revise = nullptr;
        order[3]->twin = &twin_item;
        order[3]->adopt = adopt_vbr_old_twin;
    }
    run_searches(gfc, pool, helpers, order, n);
}

// The bisections in their order on this thread.
void search_in_order(encoder_state *gfc, vbr_old_search jobs[2][2], int search_channels)
{
    for (int gr = 0; gr < gfc->granules_per_frame; gr++)
        for (int ch = 0; ch < search_channels; ch++) {
            vbr_old_search *j = &jobs[gr][ch];
            if (gfc->mode_ext == 2 && ch == 1) j->floor_bits = side_floor(j->floor_bits, jobs[gr][0].save_bits);
            vbr_old_bisection(j, &gfc->side_info.gr[gr][ch], &gfc->search);
        }
}

// The bisection of every searched granule and channel (the mid channel
// only when the side channel's bits follow from it). Returns their bits.
int vbr_old_search_frame(vbr_old_frame *v)
{
    rate_frame *f = &v->in;
    encoder_state *gfc = f->gfp->internal;
    const int nch = gfc->channels, ngr = gfc->granules_per_frame;
    const int search_channels = v->reduce_sidechannel ? 1 : nch;
    const int max_bits = std::min(MAX_GRANULE_BITS - 195 * (nch - 1),
                                  v->frame_bits_by_index[gfc->vbr_max_bitrate_index] / (nch * ngr) + 1200);
    vbr_old_search jobs[2][2];
    for (int gr = 0; gr < ngr; gr++)
        for (int ch = 0; ch < search_channels; ch++)
            jobs[gr][ch] = {f->gfp,
                            f->xr[gr][ch],
                            &f->l3_xmin[gr][ch],
                            f->l3_enc[gr][ch],
                            &f->scalefac[gr][ch],
                            gr,
                            ch,
                            std::max(125, v->min_mean_bits),
                            f->pe[gr][ch],
                            v->bands_above_ath[gr][ch],
                            v->analog_silence,
                            v->analog_silence_bits,
                            max_bits,
                            0,
                            nullptr};
    int helpers = 0;
    if (worker_pool *pool = search_channels == 2 ? search_pool(gfc, &helpers) : nullptr)
        search_side_by_side(gfc, pool, helpers, jobs);
    else
        search_in_order(gfc, jobs, search_channels);

    int total = 0;
    for (int gr = 0; gr < ngr; gr++)
        for (int ch = 0; ch < search_channels; ch++) {
            v->save_bits[gr][ch] = jobs[gr][ch].save_bits;
            total += v->save_bits[gr][ch];
        }
    return total;
}

// The side channel's bits of each granule from its mid channel's and the
// side's share of the energy. Returns their sum.
int vbr_old_side_bits(vbr_old_frame *v)
{
    const int ngr = v->in.gfp->internal->granules_per_frame;
    int total = 0;
    for (int gr = 0; gr < ngr; gr++) {
        const double fac = 2 * 0.33 * (0.5 - v->in.ms_ener_ratio[gr]);
        const int side = std::max((int)((1 - fac) / (1 + fac) * v->save_bits[gr][0]), v->analog_silence_bits);
        v->save_bits[gr][1] = std::min(side, MAX_GRANULE_BITS);
        total += v->save_bits[gr][1];
    }
    return total;
}

// The smallest bitrate from the start index (index 1 for a silent frame
// unless the minimum is hard) that holds `total` bits, at most the largest
// allowed; the reservoir is begun at it. Returns the bits the frame may
// use, and the bitrate's mean_bits in *mean_bits.
int vbr_old_choose_bitrate(const vbr_old_frame *v, int total, int *mean_bits)
{
    encoder_flags *gfp = v->in.gfp;
    encoder_state *gfc = gfp->internal;
    int bits_per_frame;
    gfc->bitrate_index = v->analog_silence && !gfp->vbr_hard_min ? 1 : gfc->vbr_min_bitrate_index;
    while (gfc->bitrate_index < gfc->vbr_max_bitrate_index && v->frame_bits_by_index[gfc->bitrate_index] < total)
        gfc->bitrate_index++;
    getframebits(gfp, &bits_per_frame, mean_bits);
    return ResvFrameBegin(gfp, &gfc->side_info, *mean_bits, bits_per_frame);
}

// The last quantization of each granule and channel where the search left
// none that fits, and its finishing: when even the chosen bitrate cannot
// hold the frame every granule shrinks in proportion; the side channel of a
// frame whose side bits were derived is quantized now.
void vbr_old_finish(vbr_old_frame *v, int total, int full, int mean_bits)
{
    rate_frame *f = &v->in;
    encoder_state *gfc = f->gfp->internal;
    for (int gr = 0; gr < gfc->granules_per_frame; gr++)
        for (int ch = 0; ch < gfc->channels; ch++) {
            if (total > full) {
                v->save_bits[gr][ch] =
                    (int)((long long)v->save_bits[gr][ch] * v->frame_bits_by_index[gfc->bitrate_index] / total);
                quantize_frame_granule(f, gr, ch, v->save_bits[gr][ch]);
            } else if (v->reduce_sidechannel && ch == 1) {
                quantize_frame_granule(f, gr, ch, v->save_bits[gr][ch]);
            }
            finish_granule(f->gfp, gr, ch, f->xr[gr][ch], f->l3_enc, f->scalefac, mean_bits);
        }
}

}  // namespace

void iteration_loop(encoder_flags *gfp, const double pe[2][2], const double ms_ener_ratio[2],
                    double xr[2][2][576], const psy_ratio ratio[2][2], int l3_enc[2][2][576],
                    scalefac_set scalefac[2][2])
{
    encoder_state *gfc = gfp->internal;
    frame_side_info *l3_side = &gfc->side_info;
    int bitsPerFrame, mean_bits;

    iteration_init(gfp, l3_side);
    getframebits(gfp, &bitsPerFrame, &mean_bits);
    ResvFrameBegin(gfp, l3_side, mean_bits, bitsPerFrame);

    for (int gr = 0; gr < gfc->granules_per_frame; gr++) {
        int targ_bits[2];
        const int max_bits = on_pe(gfp, pe, l3_side, targ_bits, mean_bits, gr);
        if (gfc->mode_ext == 2) {
            if (!gfc->xr_mid_side) ms_convert(xr[gr], xr[gr]);
            reduce_side(targ_bits, ms_ener_ratio[gr], mean_bits, max_bits);
        }
        for (int ch = 0; ch < gfc->channels; ch++) {
            granule_info *cod_info = &l3_side->gr[gr][ch];
            double xrpow[576];
            if (init_outer_loop(gfp, xr[gr][ch], xrpow, cod_info)) {
                band_values l3_xmin;
                double noise[4];
                calc_xmin(gfp, xr[gr][ch], &ratio[gr][ch], cod_info, &l3_xmin);
                outer_loop(gfp, xr[gr][ch], targ_bits[ch], noise, &l3_xmin, l3_enc[gr][ch], &scalefac[gr][ch],
                           cod_info, ch, xrpow);
            } else {
                clear_granule(l3_enc[gr][ch], &scalefac[gr][ch]);
            }
            finish_granule(gfp, gr, ch, xr[gr][ch], l3_enc, scalefac, mean_bits);
        }
    }

    ResvFrameEnd(gfp, l3_side, mean_bits);
}

void ABR_iteration_loop(encoder_flags *gfp, const double pe[2][2], const double ms_ener_ratio[2],
                        double xr[2][2][576], const psy_ratio ratio[2][2], int l3_enc[2][2][576],
                        scalefac_set scalefac[2][2])
{
    encoder_state *gfc = gfp->internal;
    rate_frame f;
    take_frame(&f, gfp, pe, ms_ener_ratio, xr, ratio, l3_enc, scalefac);
    iteration_init(gfp, &gfc->side_info);
    const int full_max = largest_frame_bits(gfp);
    const int analog_silence_bits = analog_silence_share(gfp);

    int targ_bits[2][2] = {};
    abr_targets(&f, full_max, targ_bits);
    const int total = abr_quantize(&f, targ_bits, analog_silence_bits);
    gfc->frame_bits_demanded = total;

    int mean_bits;
    const int full = abr_choose_bitrate(gfp, total, &mean_bits);
    if (total > full) abr_shrink(&f, total, full);

    for (int gr = 0; gr < gfc->granules_per_frame; gr++)
        for (int ch = 0; ch < gfc->channels; ch++)
            finish_granule(gfp, gr, ch, xr[gr][ch], l3_enc, scalefac, mean_bits);
    ResvFrameEnd(gfp, &gfc->side_info, mean_bits);
}

void VBR_iteration_loop(encoder_flags *gfp, const double pe[2][2], const double ms_ener_ratio[2],
                        double xr[2][2][576], const psy_ratio ratio[2][2], int l3_enc[2][2][576],
                        scalefac_set scalefac[2][2])
{
    encoder_state *gfc = gfp->internal;
    vbr_old_frame v;
    take_frame(&v.in, gfp, pe, ms_ener_ratio, xr, ratio, l3_enc, scalefac);
    iteration_init(gfp, &gfc->side_info);
    // At the faster quality levels only the mid channel is searched; the side
    // channel's target follows from it.
    v.reduce_sidechannel = gfc->mode_ext == 2 && gfp->quality > 4;
    v.analog_silence_bits = analog_silence_share(gfp);

    vbr_old_allowed_noise(&v);
    vbr_old_frame_bits(&v);
    int total = vbr_old_search_frame(&v);
    if (v.reduce_sidechannel) total += vbr_old_side_bits(&v);
    gfc->frame_bits_demanded = total;

    int mean_bits;
    const int full = vbr_old_choose_bitrate(&v, total, &mean_bits);
    vbr_old_finish(&v, total, full, mean_bits);
    ResvFrameEnd(gfp, &gfc->side_info, mean_bits);
}
