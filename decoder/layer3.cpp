// Layer III frame decoding, from the scalefactors of each granule to the
// 32 subband samples per time slot that the synthesis turns into PCM.
#include "layer3.h"

#include "dequantize.h"
#include "quob.h"
#include "synth.h"

namespace {

// cos(n pi / 18) as a signed entry of COS9 (sign 0: the value is 0).
struct cos9_ref {
    int k;
    int sign;
};

constexpr cos9_ref cos9_of(int n)
{
    n %= 36;
    if (n > 18) n = 36 - n;
    if (n == 9) return {0, 0};
    if (n < 9) return {n, 1};
    return {18 - n, -1};
}

// Cosines of the 9-point transforms: cos(m (2v + 1) pi / 18) for
// v = 0..3 and m = 1..8.
struct cos9_row {
    cos9_ref m[9];
};

constexpr cos9_row cos9_row_of(int v)
{
    cos9_row r{};
    for (int m = 1; m <= 8; m++) r.m[m] = cos9_of(m * (2 * v + 1));
    return r;
}

constexpr cos9_row cos9_rows[4] = {cos9_row_of(0), cos9_row_of(1), cos9_row_of(2), cos9_row_of(3)};

// Slots i and j of a 12-point output, to which the short transform gives
// the same value v, each weighted by its window entry.
inline void put_twice(double z[12], const double *w, int i, int j, double v)
{
    z[i] = v * w[i];
    z[j] = v * w[j];
}

}  // namespace

void dct36(double *in, const double *prev, double *next, const double *w, double *ts)
{
    for (int i = 17; i >= 1; i--) in[i] += in[i - 1];
    for (int i = 17; i >= 3; i -= 2) in[i] += in[i - 2];

    // Output pair (v, 8 - v) from the even part E and the odd part O.
    auto emit = [&](int v, double e, double o) {
        double a = e + o;
        double d = e - o;
        next[9 + v] = a * w[27 + v];
        next[8 - v] = a * w[26 - v];
        ts[(8 - v) * 32] = prev[8 - v] + d * w[8 - v];
        ts[(9 + v) * 32] = prev[9 + v] + d * w[9 + v];
    };

    for (int v = 0; v < 4; v++) {
        // Terms of even m are shared by v and 8 - v, those of odd m change sign.
        double ae = in[0], be = 0.0, ao = in[1], bo = 0.0;
        for (int m = 1; m <= 8; m++) {
            cos9_ref c = cos9_rows[v].m[m];
            if (!c.sign) continue;
            double cv = c.sign > 0 ? COS9[c.k] : -COS9[c.k];
            if (m & 1) {
                be += in[2 * m] * cv;
                bo += in[2 * m + 1] * cv;
            } else {
                ae += in[2 * m] * cv;
                ao += in[2 * m + 1] * cv;
            }
        }
        emit(v, ae + be, (ao + bo) * tfcos36[v]);
        emit(8 - v, ae - be, (ao - bo) * tfcos36[8 - v]);
    }
    double e4 = in[0] - in[4] + in[8] - in[12] + in[16];
    double o4 = (in[1] - in[5] + in[9] - in[13] + in[17]) * tfcos36[4];
    emit(4, e4, o4);
}

void dct12(double *in, const double *prev, double *next, const double *w, double *ts)
{
    double span[36] = {};
    for (int wnd = 0; wnd < 3; wnd++) {
        double a0 = in[wnd], a1 = in[3 + wnd], a2 = in[6 + wnd];
        double a3 = in[9 + wnd], a4 = in[12 + wnd], a5 = in[15 + wnd];
        a5 += a4;
        a4 += a3;
        a3 += a2;
        a2 += a1;
        a1 += a0;
        a5 += a3;
        a3 += a1;
        a2 *= COS6_1;
        a3 *= COS6_1;
        double t1 = a0 - a4;
        double t2 = (a1 - a5) * tfcos12[1];
        double e0 = t1 + t2;
        double e1 = t1 - t2;
        a0 += a4 * COS6_2;
        a4 = a0 + a2;
        a0 -= a2;
        a1 += a5 * COS6_2;
        a5 = (a1 + a3) * tfcos12[0];
        a1 = (a1 - a3) * tfcos12[2];
        a3 = a4 + a5;
        a4 -= a5;
        a2 = a0 + a1;
        a0 -= a1;
        double z[12];
        put_twice(z, w, 0, 5, a0);
        put_twice(z, w, 1, 4, e1);
        put_twice(z, w, 2, 3, a4);
        put_twice(z, w, 6, 11, a2);
        put_twice(z, w, 7, 10, e0);
        put_twice(z, w, 8, 9, a3);
        for (int i = 0; i < 12; i++) span[6 + 6 * wnd + i] += z[i];
    }
    for (int t = 0; t < 18; t++) {
        ts[t * 32] = prev[t] + span[t];
        next[t] = span[18 + t];
    }
}

namespace {

// Intensity stereo of one granule: channel 1's scalefactors are the
// positions; the ratio tables of the frame's version and M/S flag.
struct intensity_coding {
    const double *tab1, *tab2;
    const int *scf;
    const int32_t *is_max;
    int lsf;
    // Position of a top band whose lower neighbour is not intensity-coded:
    // an even split (MPEG-1) or unit ratios (MPEG-2/2.5).
    int default_pos;
};

// MPEG-1 marks a band that is not intensity-coded with position 7,
// MPEG-2/2.5 with the largest value its scalefactor width can hold.
// MPEG-1 positions above 7 occur only in damaged streams: their ratios (the
// tangent past its pole) are meaningless, and they count as 7.
bool is_coded(const intensity_coding *ic, int entry)
{
    int q = ic->scf[entry];
    return ic->lsf ? q != ic->is_max[entry] : q < 7;
}

// The count positions from idx on, step apart, with position q: the left
// value v becomes v * tab1[q] on the left and v * tab2[q] on the right.
void is_scale(double xr[2][576], const intensity_coding *ic, int q, int idx, int step, int count)
{
    double t1 = ic->tab1[q], t2 = ic->tab2[q];
    for (; count > 0; count--, idx += step) {
        double v = xr[0][idx];
        xr[0][idx] = v * t1;
        xr[1][idx] = v * t2;
    }
}

// Long bands from..to - 1, each with its own position.
void is_long_bands(double xr[2][576], const intensity_coding *ic, const band_info *bi, int from, int to)
{
    for (int sfb = from; sfb < to; sfb++)
        if (is_coded(ic, sfb)) is_scale(xr, ic, ic->scf[sfb], bi->long_start[sfb], 1, bi->long_width[sfb]);
}

// Window lwin of a short block: the bands above the right channel's last
// non-zero one.
void is_short_window(double xr[2][576], const intensity_coding *ic, const decoder_granule_info *gr_info, int sfreq,
                     int lwin)
{
    const band_info *bi = &bandInfo[sfreq];
    for (int sfb = gr_info->max_short_band[lwin]; sfb < 12; sfb++) {
        int entry = short_scf_index(gr_info, sfreq, sfb, lwin);
        if (!is_coded(ic, entry)) continue;
        // In a mixed block only the part of a band above line 11 of its
        // window is short.
        int line0 = bi->short_start[sfb] / 3;
        int skip = (gr_info->mixed_block_flag && line0 < 12) ? 12 - line0 : 0;
        is_scale(xr, ic, ic->scf[entry], bi->short_start[sfb] + lwin + 3 * skip, 3, bi->short_width[sfb] - skip);
    }
    // Band 12 has no position of its own: it takes band 11's, or the
    // default position when band 11 itself holds right-channel values; when
    // band 12 holds some, it is not intensity-coded.
    const int top = bi->short_start[12] + lwin;
    if (gr_info->max_short_band[lwin] > 12) {
        return;
    } else if (gr_info->max_short_band[lwin] > 11) {
        is_scale(xr, ic, ic->default_pos, top, 3, bi->short_width[12]);
    } else {
        int entry = short_scf_index(gr_info, sfreq, 11, lwin);
        if (is_coded(ic, entry)) is_scale(xr, ic, ic->scf[entry], top, 3, bi->short_width[12]);
    }
}

// Short blocks: the three windows, then the long bands of a mixed block
// when no window holds right-channel values above them.
void is_short_block(double xr[2][576], const intensity_coding *ic, const decoder_granule_info *gr_info, int sfreq)
{
    int first = gr_info->mixed_block_flag ? mixed_first_short[sfreq] : 0;
    bool do_l = gr_info->mixed_block_flag != 0;
    for (int lwin = 0; lwin < 3; lwin++) {
        if (gr_info->max_short_band[lwin] > first) do_l = false;
        is_short_window(xr, ic, gr_info, sfreq, lwin);
    }
    if (do_l) is_long_bands(xr, ic, &bandInfo[sfreq], gr_info->max_long_band, mixed_long_bands[sfreq]);
}

// Long blocks: the bands above the right channel's last non-zero one.
void is_long_block(double xr[2][576], const intensity_coding *ic, const decoder_granule_info *gr_info, int sfreq)
{
    const band_info *bi = &bandInfo[sfreq];
    if (gr_info->max_long_band > 21) return;  // non-zero values in band 21: nothing is intensity-coded
    is_long_bands(xr, ic, bi, gr_info->max_long_band, 21);
    // Band 21 has no position of its own: it takes band 20's, or the
    // default position when band 20 itself holds right-channel values.
    if (gr_info->max_long_band > 20)
        is_scale(xr, ic, ic->default_pos, bi->long_start[21], 1, bi->long_width[21]);
    else if (is_coded(ic, 20))
        is_scale(xr, ic, ic->scf[20], bi->long_start[21], 1, bi->long_width[21]);
}

}  // namespace

void III_i_stereo(double xr[2][576], const int *scf, const int32_t is_max[39],
                  const decoder_granule_info *gr_info, int sfreq, int ms_stereo, int lsf)
{
    intensity_coding ic;
    if (lsf) {
        int p = gr_info->scalefac_compress & 0x1;
        ic.tab1 = ms_stereo ? pow1_2[p] : pow1_1[p];
        ic.tab2 = ms_stereo ? pow2_2[p] : pow2_1[p];
    } else {
        ic.tab1 = ms_stereo ? tan1_2 : tan1_1;
        ic.tab2 = ms_stereo ? tan2_2 : tan2_1;
    }
    ic.scf = scf;
    ic.is_max = is_max;
    ic.lsf = lsf;
    ic.default_pos = lsf ? 0 : 3;
    if (gr_info->block_type == BLOCK_SHORT)
        is_short_block(xr, &ic, gr_info, sfreq);
    else
        is_long_block(xr, &ic, gr_info, sfreq);
}

void III_antialias(double xr[576], const decoder_granule_info *gr_info)
{
    int sblim;
    if (gr_info->block_type == BLOCK_SHORT) {
        if (!gr_info->mixed_block_flag) return;
        sblim = 1;
    } else {
        sblim = gr_info->max_subband - 1;
    }
    for (int sb = 1; sb <= sblim; sb++) {
        for (int i = 0; i < 8; i++) {
            double bu = xr[18 * sb - 1 - i];
            double bd = xr[18 * sb + i];
            xr[18 * sb - 1 - i] = bu * aa_cs[i] - bd * aa_ca[i];
            xr[18 * sb + i] = bd * aa_cs[i] + bu * aa_ca[i];
        }
    }
}

namespace {

// The IMDCT of one subband (dct36 or dct12).
using subband_transform = void (*)(double *in, const double *prev, double *next, const double *w, double *ts);

// Subbands sb and sb + 1 with one transform: the even one with window row
// `row`, the odd one with the same row frequency-inverted (win1).
inline void transform_pair(subband_transform transform, double fsIn[576], int sb, const double *prev, double *next,
                           int row, double *ts)
{
    transform(fsIn + sb * 18, prev + sb * 18, next + sb * 18, dec_win[row], ts + sb);
    transform(fsIn + (sb + 1) * 18, prev + (sb + 1) * 18, next + (sb + 1) * 18, win1[row], ts + sb + 1);
}

}  // namespace

void III_hybrid(decoder_stream *mp, double fsIn[576], double tsOut[18][32], int ch,
                const decoder_granule_info *gr_info)
{
    double *ts = &tsOut[0][0];
    const int b = mp->overlap_index[ch];
    const double *prev = mp->overlap[b][ch];
    double *next = mp->overlap[1 - b][ch];
    mp->overlap_index[ch] = 1 - b;

    int sb = 0;
    if (gr_info->mixed_block_flag) {
        // The two long-block subbands of a mixed block.
        transform_pair(dct36, fsIn, 0, prev, next, 0, ts);
        sb = 2;
    }
    const int bt = gr_info->block_type;
    const subband_transform transform = bt == BLOCK_SHORT ? dct12 : dct36;
    for (; sb < gr_info->max_subband; sb += 2) transform_pair(transform, fsIn, sb, prev, next, bt, ts);
    // Subbands without values: the overlap alone comes out.
    for (; sb < 32; sb++) {
        for (int i = 0; i < 18; i++) {
            ts[i * 32 + sb] = prev[sb * 18 + i];
            next[sb * 18 + i] = 0.0;
        }
    }
}

namespace {

// Scalefactors and requantized spectrum of channel ch in granule gr, into
// hybridIn[ch]; intensity_right marks the intensity-coded right channel of
// an MPEG-2/2.5 frame. False when its data overran its bits.
bool channel_spectrum(decoder_stream *mp, const frame_header *fr, int gr, int ch, int scf[39], int intensity_right)
{
    decoder_granule_info *gr_info = &mp->sideinfo.channel_granules[ch][gr];
    bit_reader *br = &mp->bits;
    int part2bits = fr->lsf ? III_get_scale_factors_2(br, scf, gr_info, intensity_right, mp->is_max)
                            : III_get_scale_factors_1(br, scf, gr_info);
    return !III_dequantize_sample(br, mp->hybrid_in[ch], scf, gr_info, fr->sampling_frequency, part2bits);
}

// M/S stereo: mid and side become left (m + s) and right (m - s); the
// 1/sqrt(2) is already in the gains.
void ms_to_lr(double xr[2][576])
{
    for (int i = 0; i < 576; i++) {
        double tmp0 = xr[0][i];
        double tmp1 = xr[1][i];
        xr[0][i] = tmp0 + tmp1;
        xr[1][i] = tmp0 - tmp1;
    }
}

// Scalefactors and requantized spectra of granule gr in hybridIn, with the
// stereo processing; false when a channel's data overran its bits (the rest
// of the frame then gives no samples).
bool granule_spectra(decoder_stream *mp, const frame_header *fr, int gr, int scalefacs[2][39])
{
    int ms_stereo = 0, i_stereo = 0;
    if (fr->mode == JOINT_STEREO) {
        ms_stereo = fr->mode_ext & 0x2;
        i_stereo = fr->mode_ext & 0x1;
    }
    if (!channel_spectrum(mp, fr, gr, 0, scalefacs[0], 0)) return false;
    if (fr->channels != 2) return true;
    if (!channel_spectrum(mp, fr, gr, 1, scalefacs[1], i_stereo)) return false;

    decoder_granule_info *gr0 = &mp->sideinfo.channel_granules[0][gr];
    decoder_granule_info *gr1 = &mp->sideinfo.channel_granules[1][gr];
    if (ms_stereo) ms_to_lr(mp->hybrid_in);
    if (i_stereo)
        III_i_stereo(mp->hybrid_in, scalefacs[1], mp->is_max, gr1, fr->sampling_frequency, ms_stereo, fr->lsf);
    if (ms_stereo || i_stereo) {
        // Both channels go through the stages below as far as either holds
        // values.
        if (gr1->max_subband > gr0->max_subband)
            gr0->max_subband = gr1->max_subband;
        else
            gr1->max_subband = gr0->max_subband;
    }
    return true;
}

// A granule of an undecodable frame: no spectral values, so the IMDCT only
// plays out the previous granule's overlap and the synthesis its memory.
const decoder_granule_info silent_granule{};

}  // namespace

void do_layer3(decoder_stream *mp, const frame_header *fr, unsigned char *pcm, int *pcm_point)
{
    const decoder_side_info &sideinfo = mp->sideinfo;
    double(*hybridIn)[576] = mp->hybrid_in;
    double(*hybridOut)[18][32] = mp->hybrid_out;
    // Scalefactors of both channels for the whole frame: granule 1 of an
    // MPEG-1 frame may reuse granule 0's. Entries no granule writes read 0.
    int scalefacs[2][39] = {};
    int stereo = fr->channels;

    int granules = fr->lsf ? 1 : 2;

    for (int gr = 0; gr < granules; gr++) {
        const decoder_granule_info *granule[2] = {&silent_granule, &silent_granule};
        if (sideinfo.undecodable) {
            for (int ch = 0; ch < stereo; ch++)
                for (double &v : hybridIn[ch]) v = 0.0;
        } else {
            if (!granule_spectra(mp, fr, gr, scalefacs)) return;
            for (int ch = 0; ch < stereo; ch++) granule[ch] = &sideinfo.channel_granules[ch][gr];
        }

        for (int ch = 0; ch < stereo; ch++) {
            III_antialias(hybridIn[ch], granule[ch]);
            III_hybrid(mp, hybridIn[ch], hybridOut[ch], ch, granule[ch]);
        }

        int clip = 0;
        for (int ss = 0; ss < 18; ss++) {
            if (stereo == 2) {
                int p1 = *pcm_point;
                clip += synth_1to1(mp, hybridOut[0][ss], 0, pcm, &p1);
                clip += synth_1to1(mp, hybridOut[1][ss], 1, pcm, pcm_point);
            } else {
                clip += synth_1to1_mono(mp, hybridOut[0][ss], pcm, pcm_point);
            }
        }
        (void)clip;  // clipped samples are counted but not reported
    }
}
