// Polyphase synthesis filterbank: the matrixing of the standard's subband
// synthesis as a fast 32-point DCT, then the windowing with a precomputed,
// pre-scaled window over the last 16 transforms of the channel.
#include "synth.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "decoder_state.h"

namespace {

// The synthesis window D[0..256] in units of 2^-16 (the window is exactly
// these multiples); D[256 + i] follow by symmetry.
constexpr int32_t window_d[257] = {
    0, -1, -1, -1, -1, -1, -1, -2, -2, -2, -2, -3, -3, -4, -4, -5, -5, -6, -7, -7, -8, -9, -10,
    -11, -13, -14, -16, -17, -19, -21, -24, -26, -29, -31, -35, -38, -41, -45, -49, -53, -58, -63,
    -68, -73, -79, -85, -91, -97, -104, -111, -117, -125, -132, -139, -147, -154, -161, -169, -176,
    -183, -190, -196, -202, -208, 213, 218, 222, 225, 227, 228, 228, 227, 224, 221, 215, 208, 200,
    189, 177, 163, 146, 127, 106, 83, 57, 29, -2, -36, -72, -111, -153, -197, -244, -294, -347,
    -401, -459, -519, -581, -645, -711, -779, -848, -919, -991, -1064, -1137, -1210, -1283, -1356,
    -1428, -1498, -1567, -1634, -1698, -1759, -1817, -1870, -1919, -1962, -2001, -2032, -2057,
    -2075, -2085, -2087, -2080, -2063, 2037, 2000, 1952, 1893, 1822, 1739, 1644, 1535, 1414, 1280,
    1131, 970, 794, 605, 402, 185, -45, -288, -545, -814, -1095, -1388, -1692, -2006, -2330, -2663,
    -3004, -3351, -3705, -4063, -4425, -4788, -5153, -5517, -5879, -6237, -6589, -6935, -7271,
    -7597, -7910, -8209, -8491, -8755, -8998, -9219, -9416, -9585, -9727, -9838, -9916, -9959,
    -9966, -9935, -9863, -9750, -9592, -9389, -9139, -8840, -8492, -8092, -7640, -7134, 6574, 5959,
    5288, 4561, 3776, 2935, 2037, 1082, 70, -998, -2122, -3300, -4533, -5818, -7154, -8540, -9975,
    -11455, -12980, -14548, -16155, -17799, -19478, -21189, -22929, -24694, -26482, -28289, -30112,
    -31947, -33791, -35640, -37489, -39336, -41176, -43006, -44821, -46617, -48390, -50137, -51853,
    -53534, -55178, -56778, -58333, -59838, -61289, -62684, -64019, -65290, -66494, -67629, -68692,
    -69679, -70590, -71420, -72169, -72835, -73415, -73908, -74313, -74630, -74856, -74992, 75038};

// Stores one output sample: clipped to the 16-bit range, otherwise rounded
// half away from zero.
inline void write_sample(unsigned char *at, double sum, int *clip)
{
    int16_t s;
    if (sum > 32767.0) {
        s = 32767;
        (*clip)++;
    } else if (sum < -32768.0) {
        s = -32768;
        (*clip)++;
    } else {
        s = (int16_t)(sum > 0 ? (int)(sum + 0.5) : (int)(sum - 0.5));
    }
    std::memcpy(at, &s, sizeof s);
}

}  // namespace

namespace {

// Entry 32r + m (and 32r + m + 16) holds -scale x D[i] for i = 32m + r,
// i = 0..496. D[256 + k] follow from the window's symmetry:
// D[512 - j] = -D[j], except D[512 - j] = D[j] where j is a multiple of 64.
void fill_window(const double D[257], long scale, double window[544])
{
    for (int r = 0; r <= 16; r++) {
        for (int m = 0; m < 16; m++) {
            int i = 32 * m + r;
            double d;
            if (i <= 256)
                d = D[i];
            else
                d = (i % 64 == 0) ? D[512 - i] : -D[512 - i];
            window[32 * r + m] = window[32 * r + m + 16] = -(double)scale * d;
        }
    }
}

synth_table_set build_tables()
{
    synth_table_set t{};
    double *const costabs[5] = {t.cos64, t.cos32, t.cos16, t.cos8, t.cos4};
    for (int k = 0; k < 5; k++) {
        int kr = 0x10 >> k;
        int divv = 0x40 >> k;
        double *costab = costabs[k];
        for (int q = 0; q < kr; q++) costab[q] = 1.0 / (2.0 * std::cos(M_PI * (double)(q * 2 + 1) / (double)divv));
    }
    for (int i = 0; i < 257; i++) t.dewin[i] = (double)window_d[i] / 65536.0;
    fill_window(t.dewin, 32767, t.decwin);
    return t;
}

}  // namespace

const synth_table_set synth_tables = build_tables();
const double *const pnts[5] = {synth_tables.cos64, synth_tables.cos32, synth_tables.cos16, synth_tables.cos8,
                               synth_tables.cos4};

void make_decode_tables(long scale, double window[544]) { fill_window(dewin, scale, window); }

void dct64_1(double *out0, double *out1, double *b1, double *b2, const double *samples)
{
    // Butterflies: at stage s each group of n = 32 >> s values becomes its
    // sums (first half) and its differences scaled by 1 / (2 cos) (second
    // half), the two halves of a half-length transform each.
    const double *src = samples;
    double *dst = b1;
    for (int s = 0; s < 5; s++) {
        int n = 32 >> s, h = n >> 1;
        const double *c = pnts[s];
        for (int base = 0; base < 32; base += n) {
            for (int q = 0; q < h; q++) {
                double lo = src[base + q], hi = src[base + n - 1 - q];
                dst[base + q] = lo + hi;
                dst[base + h + q] = (lo - hi) * c[q];
            }
        }
        src = dst;
        dst = (dst == b1) ? b2 : b1;
    }
    // Recombination from the shortest groups up: even outputs are the sum
    // transform, odd outputs two neighbouring difference outputs added.
    for (int s = 4; s >= 0; s--) {
        int n = 32 >> s, h = n >> 1;
        for (int base = 0; base < 32; base += n) {
            for (int i = 0; i < h; i++) {
                dst[base + 2 * i] = src[base + i];
                dst[base + 2 * i + 1] = (i + 1 < h) ? src[base + h + i] + src[base + h + i + 1] : src[base + h + i];
            }
        }
        src = dst;
        dst = (dst == b1) ? b2 : b1;
    }
    // src now holds X[n] = sum_k S[k] cos(n (2k + 1) pi / 64).
    for (int t = 0; t <= 16; t++) out0[16 * t] = src[16 - t];
    for (int t = 0; t < 16; t++) out1[16 * t] = src[16 + t];
}

void dct64(double *out0, double *out1, const double *samples)
{
    double bufs[64];
    dct64_1(out0, out1, bufs, bufs + 32, samples);
}

int synth_1to1(decoder_stream *mp, const double *bandPtr, int channel, unsigned char *out, int *pnt)
{
    unsigned char *samples = out + *pnt;
    double (*buf)[272];
    int clip = 0;
    int bo = mp->synth_offset;
    if (!channel) {
        bo--;
        bo &= 0xf;
        buf = mp->synth_buffers[0];
    } else {
        samples += 2;
        buf = mp->synth_buffers[1];
    }

    double *b0;
    int bo1;
    if (bo & 0x1) {
        b0 = buf[0];
        bo1 = bo;
        dct64(buf[1] + ((bo + 1) & 0xf), buf[0] + bo, bandPtr);
    } else {
        b0 = buf[1];
        bo1 = bo + 1;
        dct64(buf[0] + bo, buf[1] + bo + 1, bandPtr);
    }
    mp->synth_offset = bo;

    const double *window = mp->synth_window + 16 - bo1;
    for (int j = 16; j; j--, b0 += 0x10, window += 0x20, samples += 4) {
        double sum = 0.0;
        for (int q = 0; q < 16; q += 2) {
            sum += window[q] * b0[q];
            sum -= window[q + 1] * b0[q + 1];
        }
        write_sample(samples, sum, &clip);
    }
    {
        double sum = 0.0;
        for (int q = 0; q < 16; q += 2) sum += window[q] * b0[q];
        write_sample(samples, sum, &clip);
        b0 -= 0x10;
        window -= 0x20;
        samples += 4;
    }
    window += bo1 << 1;
    for (int j = 15; j; j--, b0 -= 0x10, window -= 0x20, samples += 4) {
        double sum = 0.0;
        for (int q = 0; q < 16; q++) sum -= window[-1 - q] * b0[q];
        write_sample(samples, sum, &clip);
    }
    *pnt += 128;
    return clip;
}

int synth_1to1_mono(decoder_stream *mp, const double *bandPtr, unsigned char *out, int *pnt)
{
    unsigned char samples_tmp[128];
    int pnt1 = 0;
    int ret = synth_1to1(mp, bandPtr, 0, samples_tmp, &pnt1);
    unsigned char *samples = out + *pnt;
    for (int i = 0; i < 32; i++) std::memcpy(samples + 2 * i, samples_tmp + 4 * i, 2);
    *pnt += 64;
    return ret;
}
