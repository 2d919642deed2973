// Layer III tables, side information and scalefactors.
#include "sideinfo.h"

#include <array>
#include <cmath>

#include "bitreader.h"
#include "quob.h"

namespace {

// Scalefactor band boundaries in lines: 23 long (0..576) and 14 short
// (0..192, per window) for each sample-rate index.
struct band_bounds {
    int16_t longs[23];
    int16_t shorts[14];
};

// The row order is the sample-rate index used everywhere; III_get_side_info_2 tests for index 8 to
// recognise 8 kHz. Boundaries must stay even, because the band maps and region starts halve them
// to count pairs of values.
constexpr band_bounds bounds[9] = {
    // 44.1 kHz
    {{0, 4, 8, 12, 16, 20, 24, 30, 36, 44, 52, 62, 74, 90, 110, 134, 162, 196, 238, 288, 342, 418, 576},
     {0, 4, 8, 12, 16, 22, 30, 40, 52, 66, 84, 106, 136, 192}},
    // 48 kHz
    {{0, 4, 8, 12, 16, 20, 24, 30, 36, 42, 50, 60, 72, 88, 106, 128, 156, 190, 230, 276, 330, 384, 576},
     {0, 4, 8, 12, 16, 22, 28, 38, 50, 64, 80, 100, 126, 192}},
    // 32 kHz
    {{0, 4, 8, 12, 16, 20, 24, 30, 36, 44, 54, 66, 82, 102, 126, 156, 194, 240, 296, 364, 448, 550, 576},
     {0, 4, 8, 12, 16, 22, 30, 42, 58, 78, 104, 138, 180, 192}},
    // 22.05 kHz
    {{0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576},
     {0, 4, 8, 12, 18, 24, 32, 42, 56, 74, 100, 132, 174, 192}},
    // 24 kHz
    {{0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 114, 136, 162, 194, 232, 278, 332, 394, 464, 540, 576},
     {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 136, 180, 192}},
    // 16 kHz
    {{0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576},
     {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 134, 174, 192}},
    // 11.025 kHz: as 16 kHz
    {{0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576},
     {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 134, 174, 192}},
    // 12 kHz: as 16 kHz
    {{0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576},
     {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 134, 174, 192}},
    // 8 kHz
    {{0, 12, 24, 36, 48, 60, 72, 88, 108, 132, 160, 192, 232, 280, 336, 400, 476, 566, 568, 570, 572, 574, 576},
     {0, 8, 16, 24, 36, 52, 72, 96, 124, 160, 162, 164, 166, 192}},
};

constexpr std::array<band_info, 9> make_band_info()
{
    std::array<band_info, 9> t{};
    for (int j = 0; j < 9; j++) {
        for (int i = 0; i < 23; i++) t[j].long_start[i] = bounds[j].longs[i];
        for (int i = 0; i < 22; i++) t[j].long_width[i] = (int16_t)(bounds[j].longs[i + 1] - bounds[j].longs[i]);
        // Short starts count lines over the three interleaved windows, while short widths stay per
        // window. At 44.1 kHz boundary 12 of band 3 becomes start 36, yet its width is 16 - 12 =
        // 4.
        for (int i = 0; i < 14; i++) t[j].short_start[i] = (int16_t)(3 * bounds[j].shorts[i]);
        for (int i = 0; i < 13; i++)
            t[j].short_width[i] = (int16_t)(bounds[j].shorts[i + 1] - bounds[j].shorts[i]);
    }
    return t;
}

constexpr std::array<band_info, 9> band_table = make_band_info();

// Alias-reduction coefficients c_i.
constexpr double Ci[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};

// Packs the four scalefactor widths of an MPEG-2/2.5 length code with the
// partition row and the pre-emphasis flag.
int32_t slen_code(int s1, int s2, int s3, int s4, int row, int preflag)
{
    // III_get_scale_factors_2 unpacks with the same shifts, so both must change together. Widths
    // reach 5 at most and rows 5, so three bits hold either. Widths 4, 4, 3, 3 in row 0 give 4 +
    // 32 + 192 + 1536 = 1764.
    return s1 | (s2 << 3) | (s3 << 6) | (s4 << 9) | (row << 12) | (preflag << 15);
}

}  // namespace

const band_info bandInfo[9] = {band_table[0], band_table[1], band_table[2], band_table[3], band_table[4],
                               band_table[5], band_table[6], band_table[7], band_table[8]};

// Scalefactor widths of MPEG-1 by scalefac_compress: the first row serves the lower bands, the
// second the upper ones. Code 11 means 3 bits below and 1 bit above.
const uint8_t slen[2][16] = {{0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4},
                             {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3}};

// Number of scalefactors in the four partitions, indexed by block kind (long, short, mixed) and
// then by the row from slen_code. Every row sums to 21 for long, 36 for short and 33 for mixed
// blocks; III_get_scale_factors_2 pads from there.
const uint8_t stab[3][6][4] = {
    {{6, 5, 5, 5}, {6, 5, 7, 3}, {11, 10, 0, 0}, {7, 7, 7, 0}, {6, 6, 6, 3}, {8, 8, 5, 0}},
    {{9, 9, 9, 9}, {9, 9, 12, 6}, {18, 18, 0, 0}, {12, 12, 12, 0}, {12, 9, 9, 6}, {15, 12, 9, 0}},
    {{6, 9, 9, 9}, {6, 9, 12, 6}, {15, 18, 0, 0}, {6, 15, 12, 0}, {6, 12, 9, 6}, {6, 18, 9, 0}}};

namespace {

// The subbands the synthesis takes.
constexpr int SBLIMIT = 32;

// Gain steps and the 4/3 power of every quantized magnitude (15 plus the
// largest 13-bit escape).
void build_power_tables(layer3_table_set *t)
{
    for (int k = 0; k < GAINPOW2_SIZE; k++) t->gainpow2[k] = std::pow(2.0, -0.25 * (double)(k - 46));
    for (int n = 0; n < 8207; n++) t->ispow[n] = std::pow((double)n, 4.0 / 3.0);
}

// Alias-reduction butterflies: cs = 1 / sqrt(1 + c^2), ca = c / sqrt(1 + c^2).
void build_alias_coefficients(layer3_table_set *t)
{
    for (int i = 0; i < 8; i++) {
        double sq = std::sqrt(1.0 + Ci[i] * Ci[i]);
        t->aa_cs[i] = 1.0 / sq;
        t->aa_ca[i] = Ci[i] / sq;
    }
}

// The fast IMDCT's output of long-block slot i (0..35) is scaled by
// 2 cos(pi (2i + 19) / 72); the windows divide by it (with the 1/2).
double long_slot_cos(int i)
{
    return std::cos(M_PI * (double)(2 * i + 19) / 72.0);
}

// The normal window sin(pi (2i + 1) / 72) at slot i, so scaled.
double normal_window(int i)
{
    return 0.5 * std::sin(M_PI * (double)(2 * i + 1) / 72.0) / long_slot_cos(i);
}

// IMDCT windows of the four block types (normal, start, short, stop), with
// the scaling of the fast IMDCT folded in; win1 is the same with every odd
// slot negated, the frequency inversion of the odd subbands.
void build_imdct_windows(layer3_table_set *t)
{
    double(&dec_win)[4][36] = t->dec_win;
    for (int j = 0; j < 4; j++)
        for (int i = 0; i < 36; i++) dec_win[j][i] = 0.0;
    for (int i = 0; i < 18; i++) dec_win[0][i] = dec_win[1][i] = normal_window(i);
    for (int i = 18; i < 36; i++) dec_win[0][i] = dec_win[3][i] = normal_window(i);
    for (int i = 18; i < 24; i++) dec_win[1][i] = 0.5 / long_slot_cos(i);
    for (int i = 24; i < 30; i++)
        dec_win[1][i] = 0.5 * std::sin(M_PI * (double)(2 * i - 35) / 24.0) / long_slot_cos(i);
    for (int i = 6; i < 12; i++)
        dec_win[3][i] = 0.5 * std::sin(M_PI * (double)(2 * i - 11) / 24.0) / long_slot_cos(i);
    for (int i = 12; i < 18; i++) dec_win[3][i] = 0.5 / long_slot_cos(i);
    for (int i = 0; i < 12; i++) {
        dec_win[2][i] =
            0.5 * std::sin(M_PI * (double)(2 * i + 1) / 24.0) / std::cos(M_PI * (double)(2 * i + 7) / 24.0);
    }
    for (int j = 0; j < 4; j++) {
        int len = (j == 2) ? 12 : 36;
        for (int i = 0; i < 36; i++) t->win1[j][i] = (i < len && (i & 1)) ? -dec_win[j][i] : dec_win[j][i];
    }
}

// Constants of the 9-point and 6-point transforms of the IMDCT.
void build_imdct_constants(layer3_table_set *t)
{
    for (int i = 0; i < 9; i++) t->COS9[i] = std::cos(M_PI / 18.0 * (double)i);
    for (int i = 0; i < 9; i++) t->tfcos36[i] = 0.5 / std::cos(M_PI * (double)(i * 2 + 1) / 36.0);
    for (int i = 0; i < 3; i++) t->tfcos12[i] = 0.5 / std::cos(M_PI * (double)(i * 2 + 1) / 12.0);
    t->COS6_1 = std::cos(M_PI / 6.0 * 1.0);
    t->COS6_2 = std::cos(M_PI / 6.0 * 2.0);
}

// Intensity stereo ratios: MPEG-1 from tan(i pi / 12), MPEG-2/2.5 as powers
// of 2^(-1/4) or 2^(-1/2) by intensity scale; the _2 rows carry the sqrt(2)
// of an M/S-coded frame.
void build_intensity_ratios(layer3_table_set *t)
{
    for (int i = 0; i < 16; i++) {
        double v = std::tan((double)i * M_PI / 12.0);
        t->tan1_1[i] = v / (1.0 + v);
        t->tan2_1[i] = 1.0 / (1.0 + v);
        t->tan1_2[i] = M_SQRT2 * v / (1.0 + v);
        t->tan2_2[i] = M_SQRT2 / (1.0 + v);
    }
    for (int j = 0; j < 2; j++) {
        double base = std::pow(2.0, -0.25 * (j + 1.0));
        for (int i = 0; i < 32; i++) {
            double p1 = 1.0, p2 = 1.0;
            if (i > 0) {
                if (i & 1)
                    p1 = std::pow(base, (i + 1.0) * 0.5);
                else
                    p2 = std::pow(base, i * 0.5);
            }
            t->pow1_1[j][i] = p1;
            t->pow2_1[j][i] = p2;
            t->pow1_2[j][i] = M_SQRT2 * p1;
            t->pow2_2[j][i] = M_SQRT2 * p2;
        }
    }
}

// The three map entries {value pairs, first position, window, band} of
// short band b, `width` lines per window, from granule position s on.
// Returns the map behind them; *next_s is the position behind the band.
int32_t *put_short_band(int32_t *mp, int width, int s, int b, int *next_s)
{
    for (int w = 0; w < 3; w++) {
        *mp++ = width >> 1;
        *mp++ = s + w;
        *mp++ = w;
        *mp++ = b;
    }
    *next_s = s + 3 * width;
    return mp;
}

// Mixed map of rate row j: the long bands of the two long-block subbands
// (lines 0..35), then the short bands from line 12 of each window on.
void build_mixed_map(layer3_table_set *t, int j)
{
    const band_info *bi = &bandInfo[j];
    int32_t *mp = t->mapbuf0[j];
    t->map[j][0] = mp;
    int nlong = 0;
    while (bi->long_start[nlong] < 36) {
        *mp++ = bi->long_width[nlong] >> 1;
        *mp++ = bi->long_start[nlong];
        *mp++ = 3;
        *mp++ = nlong;
        nlong++;
    }
    t->mixed_long_bands[j] = nlong;
    int first = 0;
    while (bi->short_start[first + 1] <= 36) first++;
    t->mixed_first_short[j] = first;
    int s = 36;
    for (int b = first; b < 13; b++) {
        int line0 = bi->short_start[b] / 3;
        int width = bi->short_width[b] - (line0 < 12 ? 12 - line0 : 0);
        mp = put_short_band(mp, width, s, b, &s);
    }
    t->mapend[j][0] = mp;
}

// Short map of rate row j: all 13 short bands, window by window.
void build_short_map(layer3_table_set *t, int j)
{
    const band_info *bi = &bandInfo[j];
    int32_t *mp = t->mapbuf1[j];
    t->map[j][1] = mp;
    int s = 0;
    for (int b = 0; b < 13; b++) mp = put_short_band(mp, bi->short_width[b], s, b, &s);
    t->mapend[j][1] = mp;
}

// Long map of rate row j: {value pairs, band} of the 22 long bands.
void build_long_map(layer3_table_set *t, int j)
{
    int32_t *mp = t->mapbuf2[j];
    t->map[j][2] = mp;
    for (int b = 0; b < 22; b++) {
        *mp++ = bandInfo[j].long_width[b] >> 1;
        *mp++ = b;
    }
}

// Subbands holding non-zero output when the last non-zero band ends at a
// boundary (+7: the alias butterflies reach 8 lines into the next).
void build_subband_limits(layer3_table_set *t)
{
    for (int j = 0; j < 9; j++) {
        for (int i = 0; i < 23; i++) {
            t->longLimit[j][i] = (bandInfo[j].long_start[i] + 7) / 18 + 1;
            if (t->longLimit[j][i] > SBLIMIT) t->longLimit[j][i] = SBLIMIT;
        }
        for (int i = 0; i < 14; i++) {
            t->shortLimit[j][i] = (bandInfo[j].short_start[i] - 1) / 18 + 1;
            if (t->shortLimit[j][i] > SBLIMIT) t->shortLimit[j][i] = SBLIMIT;
        }
    }
}

// MPEG-2/2.5 scalefactor length codes by scalefac_compress: n_slen2 for
// every channel but an intensity-coded right one, i_slen2 (by
// scalefac_compress / 2) for that one.
void build_slen2_codes(layer3_table_set *t)
{
    for (int n = 0; n < 400; n++) t->n_slen2[n] = slen_code(n / 80, (n % 80) / 16, (n % 16) / 4, n % 4, 0, 0);
    for (int n = 400; n < 500; n++) {
        int m = n - 400;
        t->n_slen2[n] = slen_code(m / 20, (m % 20) / 4, m % 4, 0, 1, 0);
    }
    for (int n = 500; n < 512; n++) {
        int m = n - 500;
        t->n_slen2[n] = slen_code(m / 3, m % 3, 0, 0, 2, 1);
    }
    for (int n = 0; n < 180; n++) t->i_slen2[n] = slen_code(n / 36, (n % 36) / 6, n % 6, 0, 3, 0);
    for (int n = 180; n < 244; n++) {
        int m = n - 180;
        t->i_slen2[n] = slen_code(m / 16, (m % 16) / 4, m % 4, 0, 4, 0);
    }
    for (int n = 244; n < 256; n++) {
        int m = n - 244;
        t->i_slen2[n] = slen_code(m / 3, m % 3, 0, 0, 5, 0);
    }
}

}  // namespace

layer3_table_set::layer3_table_set()
{
    build_power_tables(this);
    build_alias_coefficients(this);
    build_imdct_windows(this);
    build_imdct_constants(this);
    build_intensity_ratios(this);
    // Band maps; each step of a map entry covers two values.
    for (int j = 0; j < 9; j++) {
        build_mixed_map(this, j);
        build_short_map(this, j);
        build_long_map(this, j);
    }
    build_subband_limits(this);
    build_slen2_codes(this);
}

const layer3_table_set layer3_tables;

namespace {

// big_values, clamped to the 288 pairs of a granule.
int read_big_values(bit_reader *br)
{
    int big_values = (int)getbits_fast(br, 9);
    if (big_values > 288) {
        quob_errorf("big_values too large!\n");
        big_values = 288;
    }
    return big_values;
}

// Region starts of a long-block granule. region0_count + region1_count + 2
// can name band 24; band starts past the last (576) are read as 576.
void long_regions(bit_reader *br, decoder_granule_info *gr_info, int sfreq)
{
    int r0c = (int)getbits_fast(br, 4);
    int r1c = (int)getbits_fast(br, 3);
    int i1 = r0c + 1;
    int i2 = r0c + r1c + 2;
    if (i2 > 22) i2 = 22;
    gr_info->region1_start = bandInfo[sfreq].long_start[i1] >> 1;
    gr_info->region2_start = bandInfo[sfreq].long_start[i2] >> 1;
}

// Window switching: block type, mixed flag, two table numbers and the three
// subblock gains. Block type 0 cannot be signalled this way: a damaged frame
// or a false header. It is said, and the frame marked undecodable; the rest
// of the side information is read as usual, so the frame keeps its length.
void switched_block(bit_reader *br, decoder_side_info *si, decoder_granule_info *gr_info)
{
    gr_info->block_type = (int)getbits_fast(br, 2);
    gr_info->mixed_block_flag = (int)get1bit(br);
    gr_info->table_select[0] = (int)getbits_fast(br, 5);
    gr_info->table_select[1] = (int)getbits_fast(br, 5);
    gr_info->table_select[2] = 0;
    for (int i = 0; i < 3; i++) gr_info->window_gain[i] = gr_info->gain + ((int)getbits_fast(br, 3) << 3);
    if (gr_info->block_type == 0) {
        quob_errorf("Blocktype == 0 and window-switching == 1 not allowed.\n");
        si->undecodable = 1;
    }
}

// The fields both versions read alike: part2_3_length, big_values, the
// global gain and scalefac_compress (scf_bits wide); then the block: with
// window switching its type, tables and subblock gains, and region 2 empty
// (true: the caller sets region1_start), otherwise three table numbers and
// the long-block regions (false).
bool read_granule_block(bit_reader *br, decoder_side_info *si, decoder_granule_info *gr_info, int powdiff,
                        int scf_bits, int sfreq)
{
    gr_info->part2_3_length = (int)getbits(br, 12);
    gr_info->big_values = read_big_values(br);
    gr_info->gain = gainpow2 + 256 - (int)getbits_fast(br, 8) + powdiff;
    gr_info->scalefac_compress = (int)getbits(br, scf_bits);
    if (get1bit(br)) {
        switched_block(br, si, gr_info);
        gr_info->region2_start = 576 >> 1;
        return true;
    }
    for (int i = 0; i < 3; i++) gr_info->table_select[i] = (int)getbits_fast(br, 5);
    long_regions(br, gr_info, sfreq);
    gr_info->block_type = 0;
    gr_info->mixed_block_flag = 0;
    return false;
}

// n scalefactors of `bits` bits each (0 bits: zeros, nothing read); the
// bits read.
int read_scalefactors(bit_reader *br, int *scf, int n, int bits)
{
    for (int i = 0; i < n; i++) scf[i] = (int)getbits_fast(br, bits);
    return n * bits;
}

// The long-band groups of MPEG-1 scalefactor reuse: first band, bands,
// width (slen1 or slen2) and the group's scfsi bit.
struct scfsi_group {
    int first, count;
    bool slen2;
    int reuse_bit;
};
constexpr scfsi_group scfsi_groups[4] = {
    {0, 6, false, 0x8}, {6, 5, false, 0x4}, {11, 5, true, 0x2}, {16, 5, true, 0x1}};

}  // namespace

void III_get_side_info_1(bit_reader *br, decoder_side_info *si, int stereo, int ms_stereo, int sfreq)
{
    int powdiff = ms_stereo ? 2 : 0;
    si->undecodable = 0;
    si->main_data_begin = (int)getbits(br, 9);
    si->private_bits = (int)(stereo == 1 ? getbits_fast(br, 5) : getbits_fast(br, 3));
    for (int ch = 0; ch < stereo; ch++) {
        si->channel_granules[ch][0].scfsi = -1;
        si->channel_granules[ch][1].scfsi = (int)getbits_fast(br, 4);
    }
    for (int gr = 0; gr < 2; gr++) {
        for (int ch = 0; ch < stereo; ch++) {
            decoder_granule_info *gr_info = &si->channel_granules[ch][gr];
            if (read_granule_block(br, si, gr_info, powdiff, 4, sfreq)) gr_info->region1_start = 36 >> 1;
            gr_info->preflag = (int)get1bit(br);
            gr_info->scalefac_scale = (int)get1bit(br);
            gr_info->count1table_select = (int)get1bit(br);
        }
    }
}

void III_get_side_info_2(bit_reader *br, decoder_side_info *si, int stereo, int ms_stereo, int sfreq)
{
    int powdiff = ms_stereo ? 2 : 0;
    si->undecodable = 0;
    si->main_data_begin = (int)getbits(br, 8);
    si->private_bits = (int)(stereo == 1 ? get1bit(br) : getbits_fast(br, 2));
    for (int ch = 0; ch < stereo; ch++) {
        decoder_granule_info *gr_info = &si->channel_granules[ch][0];
        if (read_granule_block(br, si, gr_info, powdiff, 9, sfreq)) {
            // Region 0 of a short block holds short bands 0 to 2 of all
            // three windows: 36 values, except at 8 kHz, whose first short
            // bands are twice as wide (a mixed block's region 0 is its
            // 36 long-block values).
            if (gr_info->block_type == BLOCK_SHORT)
                gr_info->region1_start = gr_info->mixed_block_flag ? 36 >> 1 : bandInfo[sfreq].short_start[3] >> 1;
            else if (sfreq == 8)
                gr_info->region1_start = 108 >> 1;
            else
                gr_info->region1_start = 54 >> 1;
        }
        gr_info->scalefac_scale = (int)get1bit(br);
        gr_info->count1table_select = (int)get1bit(br);
    }
}

int do_layer3_sideinfo(decoder_stream *mp, const frame_header *fr)
{
    decoder_side_info &sideinfo = mp->sideinfo;
    int stereo = fr->channels;
    int ms_stereo = (fr->mode == JOINT_STEREO) && (fr->mode_ext & 0x2);
    int granules;
    if (fr->lsf) {
        granules = 1;
        III_get_side_info_2(&mp->bits, &sideinfo, stereo, ms_stereo, fr->sampling_frequency);
    } else {
        granules = 2;
        III_get_side_info_1(&mp->bits, &sideinfo, stereo, ms_stereo, fr->sampling_frequency);
    }
    int databits = 0;
    for (int gr = 0; gr < granules; gr++)
        for (int ch = 0; ch < stereo; ch++) databits += sideinfo.channel_granules[ch][gr].part2_3_length;
    return databits - 8 * sideinfo.main_data_begin;
}

int III_get_scale_factors_1(bit_reader *br, int *scf, decoder_granule_info *gr_info)
{
    const int num0 = slen[0][gr_info->scalefac_compress];
    const int num1 = slen[1][gr_info->scalefac_compress];

    if (gr_info->block_type == BLOCK_SHORT) {
        // num0 bits: short bands 0-5 (18 values), or in a mixed block long
        // bands 0-7 and short bands 3-5 (17); num1 bits: short bands 6-11.
        const int n0 = gr_info->mixed_block_flag ? 17 : 18;
        int numbits = read_scalefactors(br, scf, n0, num0);
        numbits += read_scalefactors(br, scf + n0, 18, num1);
        scf[n0 + 18] = scf[n0 + 19] = scf[n0 + 20] = 0;
        return numbits;
    }
    int numbits = 0;
    if (gr_info->scfsi < 0) {
        numbits = read_scalefactors(br, scf, 11, num0);
        numbits += read_scalefactors(br, scf + 11, 10, num1);
    } else {
        // Granule 1: the groups whose reuse bit is set keep granule 0's
        // values.
        for (const scfsi_group &g : scfsi_groups) {
            if (!(gr_info->scfsi & g.reuse_bit))
                numbits += read_scalefactors(br, scf + g.first, g.count, g.slen2 ? num1 : num0);
        }
    }
    scf[21] = 0;
    return numbits;
}

int III_get_scale_factors_2(bit_reader *br, int *scf, decoder_granule_info *gr_info, int i_stereo,
                            int32_t is_max[39])
{
    int32_t code = i_stereo ? i_slen2[gr_info->scalefac_compress >> 1] : n_slen2[gr_info->scalefac_compress];
    gr_info->preflag = (code >> 15) & 0x1;

    int kind = 0;
    if (gr_info->block_type == BLOCK_SHORT) {
        kind++;
        if (gr_info->mixed_block_flag) kind++;
    }
    const uint8_t *counts = stab[kind][(code >> 12) & 0x7];

    int numbits = 0;
    int entry = 0;
    for (int p = 0; p < 4; p++) {
        int num = (code >> (3 * p)) & 0x7;
        numbits += read_scalefactors(br, scf, counts[p], num);
        scf += counts[p];
        if (i_stereo)
            for (int j = 0; j < counts[p]; j++) is_max[entry++] = num ? (1 << num) - 1 : -1;
    }
    for (int i = 0; i < 2 * kind + 1; i++) *scf++ = 0;
    if (i_stereo)
        while (entry < 39) is_max[entry++] = -1;
    return numbits;
}

int short_scf_index(const decoder_granule_info *gr_info, int sfreq, int b, int w)
{
    // Pure short blocks store three windows per band from entry 0. Mixed blocks put the long bands
    // first, so b must not be below mixed_first_short: at 44.1 kHz band 5, window 2 is entry 8 + 3
    // * 2 + 2 = 16.
    if (!gr_info->mixed_block_flag) return 3 * b + w;
    return mixed_long_bands[sfreq] + 3 * (b - mixed_first_short[sfreq]) + w;
}
