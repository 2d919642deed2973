// Harness of the rate-control tests; see rate_fixture.h.
#include "rate_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

#include "bitcount.h"
#include "frame_driver.h"
#include "outer_loop.h"
#include "params.h"
#include "quantize_pvt.h"
#include "rate_loops.h"
#include "reservoir.h"
#include "util.h"
#include "vbr_new.h"

namespace ratetest {

namespace {

constexpr double pi = 3.14159265358979323846;

// State of the encode that the stand-ins serve.
struct Run {
    // Borrowed from the caller of encode, which keeps the Config alive for the whole run.
    const Config *config = nullptr;
    std::string context;
    std::vector<FrameStats> frames;
    int resv_before = 0;
    // Counted in bytes, while resv_before is in bits. It carries over from frame to frame:
    // check_frame compares it with the reservoir, then moves it on to the value for the next
    // frame.
    int main_data_begin = 0;
    // The encoder's work counters run on through the whole encode, so before_loop notes their
    // values here and format_hook subtracts them to get the work of one frame.
    long long calls_before = 0;
    long long passes_before = 0;
    long granule_counter = 0;
    // Filled by vbr_new_hook after the quantizer returns. In VBR_NEW mode format_hook reports
    // these in place of the differences taken from the search counters.
    long long vbr_new_calls = 0;
    long long vbr_new_passes = 0;
};
// The hook signatures have no room for a context argument, so the hooks reach their state through
// this pointer. The loop and format hooks dereference it without a test, so encode must set it
// before the first frame. Being a single global, it serves one encode at a time.
Run *run = nullptr;

// Divides by n, so n must be positive. Samples are widened to double before squaring, which keeps
// long loud windows from overflowing.
double rms(const int16_t *p, int n)
{
    double e = 0;
    for (int i = 0; i < n; i++) e += (double)p[i] * p[i];
    return std::sqrt(e / n);
}

// Stand-in for the psychoacoustic model: entropy from the loudness of the
// analysis window, a masking threshold 15 dB below the band energy (the
// last band of each block type left at 0, as the model does), side-energy
// ratios from the mid and side energies, and, when asked, a fixed cycle of
// start, short and stop blocks.
int stand_in_psy(encoder_flags *gfp, const int16_t *buffer[2], int gr_out, double *ms_ratio,
                 double *ms_ratio_next, double *ms_energy_ratio, psy_ratio masking_ratio[2][2],
                 psy_ratio masking_ms_ratio[2][2], double pe[2], double pe_ms[2], int block_type[2])
{
    const int nch = gfp->internal->channels;
    constexpr int window = 1024;
    double e_mid = 0, e_side = 0;
    // The 1 added inside the logarithm makes silence give exactly 0 instead of minus infinity. An
    // rms of 999 gives 250 * 3 = 750.
    for (int ch = 0; ch < nch; ch++) pe[ch] = 250 * std::log10(1 + rms(buffer[ch], window));
    if (nch == 2) {
        std::vector<int16_t> mid(window), side(window);
        for (int i = 0; i < window; i++) {
            // The sum and difference are formed in int and halved before the cast, so they stay
            // within 16 bits: 32767 - (-32768) = 65535 becomes 32767.
            mid[i] = (int16_t)((buffer[0][i] + buffer[1][i]) / 2);
            side[i] = (int16_t)((buffer[0][i] - buffer[1][i]) / 2);
            e_mid += (double)mid[i] * mid[i];
            e_side += (double)side[i] * side[i];
        }
        pe_ms[0] = 250 * std::log10(1 + rms(mid.data(), window));
        pe_ms[1] = 250 * std::log10(1 + rms(side.data(), window));
    } else {
        pe_ms[0] = pe[0];
        pe_ms[1] = 0;
    }
    // Share of the side energy, from 0 for identical channels to 1 for opposite ones. Silence and
    // mono have no energy in either sum and get 0 instead of a division by zero.
    const double r = e_mid + e_side > 0 ? e_side / (e_mid + e_side) : 0.0;
    *ms_energy_ratio = r;
    *ms_ratio = r;
    *ms_ratio_next = r;

    for (psy_ratio(*set)[2] : {masking_ratio, masking_ms_ratio}) {
        for (int ch = 0; ch < 2; ch++) {
            psy_ratio &m = set[gr_out][ch];
            // Clearing the whole record first is what leaves the last long and the last short band
            // at 0, since the loops below stop before them. It also removes what an earlier frame
            // stored in this granule.
            m = psy_ratio{};
            for (int sfb = 0; sfb < 21; sfb++) {
                m.energy.long_sfb[sfb] = 1.0;
                // Against an energy of 1.0 this is 10 * log10(0.03), about -15.2 dB.
                m.threshold.long_sfb[sfb] = 0.03;
            }
            for (int sfb = 0; sfb < 12; sfb++)
                for (int w = 0; w < 3; w++) {
                    m.energy.short_sfb[sfb][w] = 1.0;
                    m.threshold.short_sfb[sfb][w] = 0.03;
                }
        }
    }

    int type = BLOCK_NORMAL;
    // Unlike the loop hooks, this function also works with no run set and then reports normal
    // blocks throughout.
    if (run && run->config->short_blocks) {
        // A start block comes before the short ones and a stop block after them, as the window
        // shapes require. The wrap from the last entry to the first joins two normal blocks, so
        // the order stays legal over any number of granules; granule 10, for example, takes entry
        // 2, a start block.
        static constexpr int cycle[8] = {BLOCK_NORMAL, BLOCK_NORMAL, BLOCK_START, BLOCK_SHORT,
                                         BLOCK_SHORT,  BLOCK_SHORT,  BLOCK_STOP,  BLOCK_NORMAL};
        type = cycle[run->granule_counter % 8];
    }
    if (run) run->granule_counter++;
    // Both channels get the same type, which joint stereo coding of a granule depends on.
    block_type[0] = block_type[1] = type;
    return 0;
}

// Has to run before the real loop, because that loop changes the reservoir and the work counters
// that are noted here. The -1 stays in frame_bits_demanded if the loop stores no demand of its
// own, so a value from the previous frame cannot be taken for this one's.
void before_loop(encoder_flags *gfp)
{
    run->resv_before = gfp->internal->resv_size;
    run->calls_before = gfp->internal->search.work.calls;
    run->passes_before = gfp->internal->search.work.passes;
    gfp->internal->frame_bits_demanded = -1;
}

// Notes the state, then hands over to the real loop. The call goes through frame_driver_real_calls
// and not through the encoder's hook table, where this entry now points back to cbr_hook and would
// recurse. The ABR and VBR hooks work the same way.
void cbr_hook(encoder_flags *gfp, const double pe[2][2], const double ms[2], double xr[2][2][576],
              const psy_ratio ratio[2][2], int l3_enc[2][2][576], scalefac_set sf[2][2])
{
    before_loop(gfp);
    frame_driver_real_calls.iteration_loop(gfp, pe, ms, xr, ratio, l3_enc, sf);
}

void abr_hook(encoder_flags *gfp, const double pe[2][2], const double ms[2], double xr[2][2][576],
              const psy_ratio ratio[2][2], int l3_enc[2][2][576], scalefac_set sf[2][2])
{
    before_loop(gfp);
    frame_driver_real_calls.ABR_iteration_loop(gfp, pe, ms, xr, ratio, l3_enc, sf);
}

void vbr_hook(encoder_flags *gfp, const double pe[2][2], const double ms[2], double xr[2][2][576],
              const psy_ratio ratio[2][2], int l3_enc[2][2][576], scalefac_set sf[2][2])
{
    before_loop(gfp);
    frame_driver_real_calls.VBR_iteration_loop(gfp, pe, ms, xr, ratio, l3_enc, sf);
}

// The VBR-new quantizer chooses its bitrate for the frame's total bits; its
// passes and granule codings stand in for the outer loop's.
void vbr_new_hook(encoder_flags *gfp, const double pe[2][2], const double ms[2], double xr[2][2][576],
                  const psy_ratio ratio[2][2], int l3_enc[2][2][576], scalefac_set sf[2][2], int32_t frame)
{
    before_loop(gfp);
    frame_driver_real_calls.VBR_quantize(gfp, pe, ms, xr, ratio, l3_enc, sf, frame);
    encoder_state *gfc = gfp->internal;
    // Replaces the -1 from before_loop with the sum of part2_3_length over the coded granules and
    // channels, so the demand equals what the quantizer really spent. It has to follow the call
    // that fills side_info.
    gfc->frame_bits_demanded = 0;
    for (int gr = 0; gr < gfc->granules_per_frame; gr++)
        for (int ch = 0; ch < gfc->channels; ch++)
            gfc->frame_bits_demanded += gfc->side_info.gr[gr][ch].part2_3_length;
    run->vbr_new_calls = gfc->vbr_new_work.granule_codings;
    run->vbr_new_passes = gfc->vbr_new_work.granule_passes;
}

// Stands in the place of the bitstream writer: it checks the frame and records its statistics but
// produces no bytes, hence the return value 0. It relies on one of the loop hooks having run for
// the same frame, since resv_before and the counter snapshots come from there.
int format_hook(encoder_flags *gfp, int bits_per_frame, int l3_enc[2][2][576], scalefac_set sf[2][2])
{
    std::ostringstream ctx;
    ctx << run->context << " frame " << run->frames.size();
    FrameStats st = check_frame(gfp, bits_per_frame, l3_enc, sf, run->resv_before, &run->main_data_begin,
                                ctx.str());
    st.demanded = gfp->internal->frame_bits_demanded;
    st.calls = gfp->internal->search.work.calls - run->calls_before;
    st.passes = gfp->internal->search.work.passes - run->passes_before;
    st.longest_search = gfp->internal->search.work.longest;
    if (gfp->vbr_mode == VBR_NEW) {
        st.calls = run->vbr_new_calls;
        st.passes = run->vbr_new_passes;
    }
    // With the real formatter out of the way, nothing else on this path carries main_data_begin
    // forward. check_frame has just advanced the value, so the encoder sees the one that belongs
    // to the next frame.
    gfp->internal->side_info.main_data_begin = run->main_data_begin;
    run->frames.push_back(st);
    return 0;
}

// Nothing to flush, as format_hook writes no bits.
void flush_hook(encoder_flags *) {}

// Puts the stand-ins in place in an encoder for the lifetime of the object.
struct Hooks {
    // Starts as a copy of the real calls, so an entry that the constructor does not replace keeps
    // its normal behaviour. The encoder holds a pointer to this member, so the object must stay in
    // place and outlive every encoding call; that is why copying is disabled.
    frame_driver_hooks calls = frame_driver_real_calls;

    Hooks(bool real_psy, encoder_flags *gfp)
    {
        if (!real_psy) calls.L3psycho_anal = stand_in_psy;
        calls.iteration_loop = cbr_hook;
        calls.ABR_iteration_loop = abr_hook;
        calls.VBR_iteration_loop = vbr_hook;
        calls.VBR_quantize = vbr_new_hook;
        calls.format_bitstream = format_hook;
        calls.flush_bitstream = flush_hook;
        gfp->internal->hooks = &calls;
    }
    Hooks(const Hooks &) = delete;
    Hooks &operator=(const Hooks &) = delete;
};

// Length in bits of one big-values pair, given as magnitudes, or -1 when the table cannot code it.
// No sign bits are added here, so the entries of length_table have to include them for the recount
// to match part2_3_length.
int pair_bits(int table, int x, int y)
{
    // Table 0 has no code words: a pair of zeros costs nothing and any other pair cannot be
    // expressed.
    if (table == 0) return (x | y) ? -1 : 0;
    if (table == 4 || table < 0 || table > 31) return -1;
    const huffcodetab &h = ht[table];
    if (table < 16 && table != 14) {
        // In these tables xlen is both the exclusive limit for each value and the row stride. With
        // xlen 4, the pair (2, 3) is entry 2 * 4 + 3 = 11.
        if (x >= h.xlen || y >= h.xlen) return -1;
        return h.length_table[x * h.xlen + y];
    }
    if (table == 14) {
        if (x > 15 || y > 15) return -1;
        return h.length_table[x * 16 + y];
    }
    int bits = 0;
    // From table 16 on, xlen holds the number of extra bits for an escaped value. A value of 15 or
    // more is coded as 15 plus those bits, even when the excess is 0. With xlen 4 and linmax 15, x
    // = 20 leaves 5, adds 4 bits and looks up row 15; y is handled separately and may add 4 more.
    if (x >= 15) {
        if (x - 15 > h.linmax) return -1;
        bits += h.xlen;
        x = 15;
    }
    if (y >= 15) {
        if (y - 15 > h.linmax) return -1;
        bits += h.xlen;
        y = 15;
    }
    return bits + h.length_table[x * 16 + y];
}

}  // namespace

std::string Config::describe() const
{
    std::ostringstream o;
    // Indexed by the numeric value of vbr_mode, so the order of the names must follow those
    // constants. The mask keeps the index inside the array.
    static const char *const vbr_names[4] = {"cbr", "vbr-new", "vbr", "abr"};
    o << samplerate << "Hz " << (mode == MONO ? "mono" : mode == STEREO ? "stereo" : "j-stereo") << " "
      << vbr_names[vbr_mode & 3];
    if (vbr_mode == VBR_OFF) o << " " << bitrate << "k";
    if (vbr_mode == VBR_ABR) o << " " << abr << "k";
    if (vbr_mode == VBR_OLD || vbr_mode == VBR_NEW) o << " V" << vbr_quality;
    if (vbr_min) o << " min " << vbr_min;
    if (vbr_max) o << " max " << vbr_max;
    if (hard_min) o << " -F";
    o << " q" << quality << " X" << experimental_x;
    if (experimental_z) o << " Z";
    if (force_ms) o << " ms";
    if (strict_iso) o << " iso";
    if (disable_reservoir) o << " nores";
    if (short_blocks) o << " short";
    if (real_psy) o << " psy";
    return o.str();
}

// The checks here are EXPECTs, so construction continues after a failure. Callers must look at
// init_result before they encode; encode and encode_stream return an empty result when it is not
// 0.
Encoder::Encoder(const Config &c)
{
    EXPECT_EQ(quob_init(&gf), 0);
    gfc = gf.internal;
    gf.num_channels = c.channels;
    gf.in_samplerate = c.samplerate;
    gf.out_samplerate = c.samplerate;
    gf.mode = c.mode;
    gf.mode_fixed = 1;
    gf.vbr_mode = c.vbr_mode;
    // A fixed bitrate is passed on for CBR alone; the other modes get 0 and take their limits from
    // the ABR, minimum and maximum settings below.
    gf.bitrate_kbps = c.vbr_mode == VBR_OFF ? c.bitrate : 0;
    gf.quality = c.quality;
    gf.vbr_quality = c.vbr_quality;
    gf.abr_bitrate_kbps = c.abr;
    gf.vbr_min_bitrate_kbps = c.vbr_min;
    gf.vbr_max_bitrate_kbps = c.vbr_max;
    gf.vbr_hard_min = c.hard_min;
    gf.experimental_x = c.experimental_x;
    gf.experimental_z = c.experimental_z;
    gf.force_ms = c.force_ms;
    gf.strict_iso = c.strict_iso;
    gf.disable_reservoir = c.disable_reservoir;
    gf.write_vbr_tag = 0;
    gf.bitrate_histogram = 0;
    gf.silent = 1;
    init_result = quob_init_params(&gf);
    EXPECT_EQ(init_result, 0) << c.describe();
}

Encoder::~Encoder()
{
    if (gf.internal) freegfc(gf.internal);
}

// Runs a whole encode with the hooks installed and returns one entry per frame, gathered by
// format_hook. An empty right channel means that left is used for both. The contents of the output
// buffer are ignored, because format_hook writes no bytes.
std::vector<FrameStats> encode(const Config &c, const std::vector<int16_t> &left,
                               const std::vector<int16_t> &right)
{
    Encoder enc(c);
    if (enc.init_result != 0) return {};
    Run r;
    r.config = &c;
    r.context = c.describe();
    run = &r;
    {
        // The inner block keeps the hooks alive through quob_encode_finish, whose last frames also
        // pass through them, and ends their life before run is cleared.
        Hooks hooks(c.real_psy, &enc.gf);
        std::vector<int16_t> l(left), rr(right.empty() ? left : right);
        std::vector<unsigned char> out(16384);
        // Positions follow the left channel, so a right channel that is given must be at least as
        // long. 3000 samples go in as 1152, 1152 and 696.
        for (size_t pos = 0; pos < l.size(); pos += 1152) {
            int n = (int)std::min<size_t>(1152, l.size() - pos);
            int got = quob_encode_buffer(&enc.gf, &l[pos], &rr[pos], n, out.data(), (int)out.size());
            EXPECT_GE(got, 0) << r.context;
        }
        EXPECT_GE(quob_encode_finish(&enc.gf, out.data(), (int)out.size()), 0) << r.context;
    }
    run = nullptr;
    return r.frames;
}

// Encodes without hooks, through the real psychoacoustic model and formatter, and returns the
// bytes of the stream. The short_blocks and real_psy settings therefore change nothing here but
// the text of describe.
std::vector<uint8_t> encode_stream(const Config &c, const std::vector<int16_t> &left,
                                   const std::vector<int16_t> &right)
{
    Encoder enc(c);
    std::vector<uint8_t> bytes;
    if (enc.init_result != 0) return bytes;
    std::vector<int16_t> l(left), r(right.empty() ? left : right);
    std::vector<unsigned char> out(16384);
    for (size_t pos = 0; pos < l.size(); pos += 1152) {
        const int n = (int)std::min<size_t>(1152, l.size() - pos);
        const int got = quob_encode_buffer(&enc.gf, &l[pos], &r[pos], n, out.data(), (int)out.size());
        EXPECT_GE(got, 0) << c.describe();
        if (got > 0) bytes.insert(bytes.end(), out.begin(), out.begin() + got);
    }
    const int got = quob_encode_finish(&enc.gf, out.data(), (int)out.size());
    EXPECT_GE(got, 0) << c.describe();
    if (got > 0) bytes.insert(bytes.end(), out.begin(), out.begin() + got);
    return bytes;
}

// Counts the Huffman bits again from the quantized values and the side information, independently
// of the encoder's own count, and returns -1 as soon as a value does not fit its table. big_values
// counts lines here, not pairs as in the bitstream.
int recount_huffman_bits(const encoder_state *gfc, const granule_info *gi, const int ix[576])
{
    const sfband_bounds &b = gfc->scalefac_band;
    const int bv = gi->big_values;
    int a1, a2;
    // Blocks with window switching have two regions with a fixed border, so a2 = 576 keeps the
    // third table from being chosen. The short border is multiplied by 3 because short band starts
    // count lines per window. Normal blocks take both borders from the region counts.
    if (gi->block_type == BLOCK_SHORT) {
        a1 = 3 * b.s[3];
        a2 = 576;
    } else if (gi->block_type != BLOCK_NORMAL) {
        a1 = b.l[8];
        a2 = 576;
    } else {
        a1 = b.l[gi->region0_count + 1];
        a2 = b.l[gi->region0_count + gi->region1_count + 2];
    }
    a1 = std::min(a1, bv);
    a2 = std::min(a2, bv);
    int bits = 0;
    for (int i = 0; i < bv; i += 2) {
        const int table = gi->table_select[i < a1 ? 0 : i < a2 ? 1 : 2];
        const int n = pair_bits(table, std::abs(ix[i]), std::abs(ix[i + 1]));
        if (n < 0) return -1;
        bits += n;
    }
    const uint8_t *quad = ht[gi->count1table_select ? 33 : 32].length_table;
    for (int i = bv; i < gi->count1_end; i += 4) {
        int v = std::abs(ix[i]), w = std::abs(ix[i + 1]), x = std::abs(ix[i + 2]), y = std::abs(ix[i + 3]);
        // The count1 tables code magnitudes 0 and 1. The four values form the index as binary
        // digits, so (1, 0, 0, 1) is entry 9. The step of 4 expects count1_end - big_values to be
        // a multiple of 4, which check_frame tests.
        if ((v | w | x | y) > 1) return -1;
        bits += quad[8 * v + 4 * w + 2 * x + y];
    }
    return bits;
}

// Counts the scalefactor bits as a decoder would read them and returns -1 when a scalefactor is
// too large for its field or scalefac_compress is out of range. Two granules per frame select the
// MPEG-1 layout, one granule the MPEG-2 layout.
int recount_scalefactor_bits(const encoder_state *gfc, const frame_side_info *side, int gr, int ch,
                             const scalefac_set *sf)
{
    const granule_info *gi = &side->gr[gr][ch];
    const bool is_short = gi->block_type == BLOCK_SHORT;
    // A width of 3 admits 0 to 7; a width of 0 admits nothing but 0, since such a scalefactor is
    // not transmitted.
    auto fits = [](int v, int slen) { return v >= 0 && v < (1 << slen); };
    int bits = 0;
    if (gfc->granules_per_frame == 2) {
        const int sfc = gi->scalefac_compress;
        if (sfc < 0 || sfc > 15) return -1;
        const int slen[2] = {slen1_tab[sfc], slen2_tab[sfc]};
        if (is_short) {
            for (int sfb = 0; sfb < 12; sfb++)
                for (int w = 0; w < 3; w++) {
                    const int s = slen[sfb < 6 ? 0 : 1];
                    if (!fits(sf->s[sfb][w], s)) return -1;
                    bits += s;
                }
            return bits;
        }
        for (int group = 0; group < 4; group++) {
            // Granule 1 may share a group of bands with granule 0. Such bands cost no bits and
            // their values are not tested. Without sharing, widths 3 and 2 over 21 bands give 11 *
            // 3 + 10 * 2 = 53 bits.
            const bool reused = gr == 1 && side->scfsi[ch][group];
            for (int sfb = scfsi_band[group]; sfb < scfsi_band[group + 1]; sfb++) {
                if (reused) continue;
                const int s = slen[sfb < 11 ? 0 : 1];
                if (!fits(sf->l[sfb], s)) return -1;
                bits += s;
            }
        }
        return bits;
    }

    // One-granule frames: the partition layout and widths follow from
    // scalefac_compress alone, as a decoder reads them.
    const int sfc = gi->scalefac_compress;
    int slen[4], table;
    if (sfc < 0 || sfc > 511) return -1;
    if (sfc < 400) {
        table = 0;
        // The upper part packs two widths in base 5, the low four bits hold two more. 245 gives 15
        // and 5, so the widths are 3, 0, 1 and 1.
        slen[0] = (sfc >> 4) / 5;
        slen[1] = (sfc >> 4) % 5;
        slen[2] = (sfc & 15) >> 2;
        slen[3] = sfc & 3;
    } else if (sfc < 500) {
        table = 1;
        // Same packing after taking off 400, with three widths: 450 leaves 50, which gives 12 and
        // 2, so the widths are 2, 2, 2 and 0.
        slen[0] = ((sfc - 400) >> 2) / 5;
        slen[1] = ((sfc - 400) >> 2) % 5;
        slen[2] = (sfc - 400) & 3;
        slen[3] = 0;
    } else {
        table = 2;
        // Two widths in base 3: 507 leaves 7, so the widths are 2, 1, 0 and 0.
        slen[0] = (sfc - 500) / 3;
        slen[1] = (sfc - 500) % 3;
        slen[2] = slen[3] = 0;
    }
    // One-granule frames do not transmit preflag; a decoder derives it from this range of
    // scalefac_compress. The encoder's flag must agree, or the decoder would apply other
    // scalefactors.
    if ((table == 2) != (gi->preflag != 0)) return -1;
    const int32_t *counts = nr_of_sfb_block[table][is_short ? 1 : 0];
    int sfb = 0;
    for (int p = 0; p < 4; p++) {
        // For short blocks the layout counts each window separately, so a count of 9 means 3 bands
        // with 3 windows each. sfb runs on across the partitions.
        const int bands = is_short ? counts[p] / 3 : counts[p];
        for (int k = 0; k < bands; k++, sfb++) {
            if (is_short) {
                for (int w = 0; w < 3; w++)
                    if (!fits(sf->s[sfb][w], slen[p])) return -1;
                bits += 3 * slen[p];
            } else {
                if (!fits(sf->l[sfb], slen[p])) return -1;
                bits += slen[p];
            }
        }
    }
    return bits;
}

// Asks the real reservoir code how many bits a frame could hold at another bitrate index and
// reservoir level. The index must be set before getframebits and the level before ResvFrameBegin.
// The scratch side information and the three restored fields keep the question from disturbing the
// encode in progress.
int frame_capacity(encoder_flags *gfp, int index, int resv)
{
    encoder_state *gfc = gfp->internal;
    const int saved_index = gfc->bitrate_index, saved_size = gfc->resv_size, saved_max = gfc->resv_max;
    frame_side_info scratch{};
    int bpf, mean;
    gfc->bitrate_index = index;
    getframebits(gfp, &bpf, &mean);
    gfc->resv_size = resv;
    const int full = ResvFrameBegin(gfp, &scratch, mean, bpf);
    gfc->bitrate_index = saved_index;
    gfc->resv_size = saved_size;
    gfc->resv_max = saved_max;
    return full;
}

// Verifies one finished frame against limits of the format and against the two recounts, and
// returns its statistics. EXPECTs are used so that one failure does not hide the others.
// main_data_begin is both input and output: the value for this frame on entry, for the next on
// return.
FrameStats check_frame(encoder_flags *gfp, int bits_per_frame, int l3_enc[2][2][576],
                       scalefac_set scalefac[2][2], int resv_before, int *main_data_begin,
                       const std::string &context)
{
    encoder_state *gfc = gfp->internal;
    const frame_side_info *side = &gfc->side_info;
    FrameStats st;
    st.bitrate_index = gfc->bitrate_index;
    st.bits_per_frame = bits_per_frame;
    st.resv_before = resv_before;
    st.resv_after = gfc->resv_size;
    st.resv_max = gfc->resv_max;
    st.drain = side->resv_drain_post;
    st.mode_ext = gfc->mode_ext;

    for (int gr = 0; gr < gfc->granules_per_frame; gr++) {
        for (int ch = 0; ch < gfc->channels; ch++) {
            const granule_info *gi = &side->gr[gr][ch];
            const int *ix = l3_enc[gr][ch];
            SCOPED_TRACE(context + " gr " + std::to_string(gr) + " ch " + std::to_string(ch));
            EXPECT_GE(gi->global_gain, 0);
            EXPECT_LE(gi->global_gain, 255);
            EXPECT_GE(gi->part2_3_length, 0);
            EXPECT_LE(gi->part2_3_length, 4095);
            EXPECT_EQ(gi->big_values % 2, 0);
            EXPECT_GE(gi->big_values, 0);
            EXPECT_LE(gi->big_values / 2, 288);
            EXPECT_LE(gi->big_values, gi->count1_end);
            EXPECT_LE(gi->count1_end, 576);
            EXPECT_EQ((gi->count1_end - gi->big_values) % 4, 0);
            for (int t = 0; t < 3; t++) {
                EXPECT_GE(gi->table_select[t], 0);
                EXPECT_LE(gi->table_select[t], 31);
                EXPECT_NE(gi->table_select[t], 4);
            }
            if (gi->block_type == BLOCK_NORMAL) {
                EXPECT_LE(gi->region0_count, 15);
                EXPECT_LE(gi->region1_count, 7);
                // The sum is used as an index into the long band starts, whose last entry is
                // number 22. Other block types have fixed region borders, so the counts are tested
                // for normal blocks alone.
                EXPECT_LE(gi->region0_count + gi->region1_count + 2, 22);
            }
            for (int w = 0; w < 3; w++) {
                EXPECT_GE(gi->subblock_gain[w], 0);
                EXPECT_LE(gi->subblock_gain[w], 7);
            }
            EXPECT_EQ(gi->window_switching_flag, gi->block_type != BLOCK_NORMAL ? 1 : 0);
            EXPECT_TRUE(gi->scalefac_scale == 0 || gi->scalefac_scale == 1);
            EXPECT_TRUE(gi->count1table_select == 0 || gi->count1table_select == 1);
            int largest = 0, beyond = 0;
            for (int i = 0; i < 576; i++) {
                largest = std::max(largest, std::abs(ix[i]));
                if (i >= gi->count1_end && ix[i] != 0) beyond++;
            }
            // The largest codable value: 15 plus the 8191 that 13 extra bits can hold.
            EXPECT_LE(largest, 8206);
            EXPECT_EQ(beyond, 0);

            const int huff = recount_huffman_bits(gfc, gi, ix);
            const int sfbits = recount_scalefactor_bits(gfc, side, gr, ch, &scalefac[gr][ch]);
            EXPECT_GE(huff, 0) << "a value does not fit its table";
            EXPECT_GE(sfbits, 0) << "a scalefactor does not fit its field";
            EXPECT_EQ(sfbits, gi->part2_length);
            // The recounted total must match exactly. A decoder uses part2_3_length to find the
            // next granule, so a single bit of difference would shift everything after it.
            EXPECT_EQ(huff + sfbits, gi->part2_3_length);
            st.total_bits += gi->part2_3_length;
        }
    }

    SCOPED_TRACE(context);
    // The reach of main_data_begin in bits: 9 bits count up to 511 bytes in MPEG-1, 8 bits up to
    // 255 bytes otherwise.
    const int limit = gfp->mpeg_version == 1 ? 4088 : 2040;
    const int main_bits = bits_per_frame - 8 * gfc->sideinfo_len;
    EXPECT_EQ(8 * *main_data_begin, resv_before);
    EXPECT_GE(st.resv_after, 0);
    EXPECT_LE(st.resv_after, st.resv_max);
    EXPECT_LE(st.resv_after, limit);
    EXPECT_EQ(st.resv_after % 8, 0);
    EXPECT_GE(st.drain, 0);
    EXPECT_EQ(side->resv_drain_pre, 0);
    // Bits that are neither used nor drained go to the reservoir. With 800 bits before, a frame of
    // 3336 bits, a sideinfo_len of 36 bytes, 3000 bits of main data and no drain, main_bits is
    // 3048 and 848 bits remain.
    EXPECT_EQ(st.resv_after, resv_before + main_bits - st.total_bits - st.drain);
    EXPECT_LE(st.total_bits, resv_before + main_bits);
    if (gfp->strict_iso && gfp->vbr_mode != VBR_OFF) {
        EXPECT_LE(st.total_bits, 7680);
    }
    if (gfp->disable_reservoir) {
        EXPECT_EQ(st.resv_after, 0);
    }

    // As the formatter does: the frame adds whole bytes, and the next
    // frame's main_data_begin counts the bytes between the end of this
    // frame's main data and the next header.
    const int written = 8 * gfc->sideinfo_len + st.total_bits + st.drain;
    // The division below would hide a part of a byte, so the total must be whole bytes. In the
    // example above 3288 bits are written and main_data_begin grows from 100 to 106 bytes, which
    // is the same 848 bits. With 3400 bits of main data it would shrink by 44 instead.
    EXPECT_EQ(written % 8, 0);
    *main_data_begin += (bits_per_frame - written) / 8;
    EXPECT_GE(*main_data_begin, 0);
    EXPECT_LE(*main_data_begin, limit / 8);
    EXPECT_EQ(8 * *main_data_begin, st.resv_after);
    return st;
}

const char *signal_name(Signal s)
{
    switch (s) {
    case Signal::silence: return "silence";
    case Signal::square: return "square";
    case Signal::noise: return "noise";
    case Signal::dc: return "dc";
    case Signal::click: return "click";
    case Signal::music: return "music";
    }
    return "?";
}

// The same arguments give the same samples with a given standard library; the distributions are
// not specified exactly, so noise and music may differ between libraries. The seed also picks the
// pitch of the square wave, the sign of the dc level and the position of the click.
std::vector<int16_t> make_signal(Signal s, int rate, int n, unsigned seed)
{
    std::vector<int16_t> v(n, 0);
    std::mt19937 rng(seed);
    switch (s) {
    case Signal::silence:
        break;
    case Signal::square: {
        // Full scale, every harmonic up to the band edge.
        const double period = rate / (220.0 + 30.0 * (seed % 4));
        // The period may be fractional, so fmod keeps the average pitch exact: seed 1 at 44100 Hz
        // gives 250 Hz, or 176.4 samples.
        for (int i = 0; i < n; i++) v[i] = std::fmod(i, period) < period / 2 ? 32767 : -32768;
        break;
    }
    case Signal::noise: {
        std::uniform_int_distribution<int> d(-32768, 32767);
        for (int i = 0; i < n; i++) v[i] = (int16_t)d(rng);
        break;
    }
    case Signal::dc:
        for (int i = 0; i < n; i++) v[i] = seed % 2 ? -32768 : 32767;
        break;
    case Signal::click: {
        // Silence, then one full-scale click, then silence.
        const int at = n / 2 + (int)(seed % 7);
        // In a very short signal the offset can push the click past the end. With n = 10 and seed
        // 6 it would start at 11, so the signal stays silent.
        if (at + 1 < n) {
            v[at] = 32767;
            v[at + 1] = -32768;
        }
        break;
    }
    case Signal::music: {
        // Notes of a few harmonic voices that change every beat, with decaying
        // envelopes, a percussive noise burst on every beat, and a dynamic
        // swell over a few seconds.
        std::uniform_real_distribution<double> u(0.0, 1.0);
        std::normal_distribution<double> g(0.0, 1.0);
        const int beat = rate / 2;
        double freq[3] = {220, 330, 440};
        double phase[3][6] = {};
        for (int i = 0; i < n; i++) {
            const int k = i % beat;
            // True at sample 0 as well, so the starting frequencies are replaced at once. Notes
            // lie on semitones from 110 Hz up to 35 steps higher, about 831 Hz.
            if (k == 0)
                for (double &f : freq) f = 110.0 * std::pow(2.0, std::floor(u(rng) * 36) / 12.0);
            const double t = (double)k / rate;
            const double swell = 0.35 + 0.3 * std::sin(2 * pi * i / (7.3 * rate));
            double x = 0;
            for (int voice = 0; voice < 3; voice++)
                for (int h = 0; h < 6; h++) {
                    const double f = freq[voice] * (h + 1);
                    // Harmonics at or above half the sample rate would fold back as false tones,
                    // so they are left out.
                    if (f >= rate / 2.0) continue;
                    // The phase is accumulated instead of computed from i, so a note change alters
                    // the slope of the wave without a jump in its phase.
                    phase[voice][h] += 2 * pi * f / rate;
                    x += std::exp(-t * (2 + h)) * std::sin(phase[voice][h]) / (h + 1) / 3;
                }
            // The burst falls to about a third within 25 ms of the beat, giving a sharp attack;
            // the faint noise added next lasts throughout.
            x += 0.5 * std::exp(-t * 40) * g(rng) * 0.5;
            x += 0.003 * g(rng);
            const double y = swell * x * 32767;
            // Gaussian noise has no upper bound, so the value is limited before the cast;
            // converting a double outside the 16-bit range is undefined.
            v[i] = (int16_t)std::max(-32768.0, std::min(32767.0, y));
        }
        break;
    }
    }
    return v;
}

}  // namespace ratetest
