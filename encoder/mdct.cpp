// Polyphase analysis filterbank, band filter, MDCT and alias reduction.
//
// Per granule and channel: 18 slots of 32 subband samples (raw sample units),
// the band gains of the polyphase lowpass/highpass, zeroing of the bands
// outside the pass band, a 36-point MDCT per band (three 12-point MDCTs in a
// short-block granule) and the alias-reduction butterflies between
// neighbouring bands of long-block granules.
#include "mdct.h"

#include "simd_kernels.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace mdct_tables {

const double enwindow[256] = {
    -0.000000477, -0.000000477, -0.000000477, -0.000000477, -0.000000477, -0.000000477,
    -0.000000954, -0.000000954, -0.000000954, -0.000000954, -0.000001431, -0.000001431,
    -0.000001907, -0.000001907, -0.000002384, -0.000002384, -0.000002861, -0.000003338,
    -0.000003338, -0.000003815, -0.000004292, -0.000004768, -0.000005245, -0.000006199,
    -0.000006676, -0.000007629, -0.000008106, -0.000009060, -0.000010014, -0.000011444,
    -0.000012398, -0.000013828, -0.000014782, -0.000016689, -0.000018120, -0.000019550,
    -0.000021458, -0.000023365, -0.000025272, -0.000027657, -0.000030041, -0.000032425,
    -0.000034809, -0.000037670, -0.000040531, -0.000043392, -0.000046253, -0.000049591,
    -0.000052929, -0.000055790, -0.000059605, -0.000062943, -0.000066280, -0.000070095,
    -0.000073433, -0.000076771, -0.000080585, -0.000083923, -0.000087261, -0.000090599,
    -0.000093460, -0.000096321, -0.000099182, 0.000101566, 0.000103951, 0.000105858,
    0.000107288, 0.000108242, 0.000108719, 0.000108719, 0.000108242, 0.000106812,
    0.000105381, 0.000102520, 0.000099182, 0.000095367, 0.000090122, 0.000084400,
    0.000077724, 0.000069618, 0.000060558, 0.000050545, 0.000039577, 0.000027180,
    0.000013828, -0.000000954, -0.000017166, -0.000034332, -0.000052929, -0.000072956,
    -0.000093937, -0.000116348, -0.000140190, -0.000165462, -0.000191212, -0.000218868,
    -0.000247478, -0.000277042, -0.000307560, -0.000339031, -0.000371456, -0.000404358,
    -0.000438213, -0.000472546, -0.000507355, -0.000542164, -0.000576973, -0.000611782,
    -0.000646591, -0.000680923, -0.000714302, -0.000747204, -0.000779152, -0.000809669,
    -0.000838757, -0.000866413, -0.000891685, -0.000915051, -0.000935555, -0.000954151,
    -0.000968933, -0.000980854, -0.000989437, -0.000994205, -0.000995159, -0.000991821,
    -0.000983715, 0.000971317, 0.000953674, 0.000930786, 0.000902653, 0.000868797,
    0.000829220, 0.000783920, 0.000731945, 0.000674248, 0.000610352, 0.000539303,
    0.000462532, 0.000378609, 0.000288486, 0.000191689, 0.000088215, -0.000021458,
    -0.000137329, -0.000259876, -0.000388145, -0.000522137, -0.000661850, -0.000806808,
    -0.000956535, -0.001111031, -0.001269817, -0.001432419, -0.001597881, -0.001766682,
    -0.001937389, -0.002110004, -0.002283096, -0.002457142, -0.002630711, -0.002803326,
    -0.002974033, -0.003141880, -0.003306866, -0.003467083, -0.003622532, -0.003771782,
    -0.003914356, -0.004048824, -0.004174709, -0.004290581, -0.004395962, -0.004489899,
    -0.004570484, -0.004638195, -0.004691124, -0.004728317, -0.004748821, -0.004752159,
    -0.004737377, -0.004703045, -0.004649162, -0.004573822, -0.004477024, -0.004357815,
    -0.004215240, -0.004049301, -0.003858566, -0.003643036, -0.003401756, 0.003134727,
    0.002841473, 0.002521515, 0.002174854, 0.001800537, 0.001399517, 0.000971317,
    0.000515938, 0.000033379, -0.000475883, -0.001011848, -0.001573563, -0.002161503,
    -0.002774239, -0.003411293, -0.004072189, -0.004756451, -0.005462170, -0.006189346,
    -0.006937027, -0.007703304, -0.008487225, -0.009287834, -0.010103703, -0.010933399,
    -0.011775017, -0.012627602, -0.013489246, -0.014358521, -0.015233517, -0.016112804,
    -0.016994476, -0.017876148, -0.018756866, -0.019634247, -0.020506859, -0.021372318,
    -0.022228718, -0.023074150, -0.023907185, -0.024725437, -0.025527000, -0.026310921,
    -0.027073860, -0.027815342, -0.028532982, -0.029224873, -0.029890060, -0.030526638,
    -0.031132698, -0.031706810, -0.032248020, -0.032754898, -0.033225536, -0.033659935,
    -0.034055710, -0.034412861, -0.034730434, -0.035007000, -0.035242081, -0.035435200,
    -0.035586357, -0.035694122, -0.035758972, 0.035780907,
};

const int32_t order[32] = {0, 16, 8, 24, 4, 20, 12, 28, 2, 18, 10, 26, 6, 22, 14, 30,
                           1, 17, 9, 25, 5, 21, 13, 29, 3, 19, 11, 27, 7, 23, 15, 31};

const double alias_c[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};

}  // namespace mdct_tables

using namespace mdct_tables;

namespace {

constexpr double pi = std::numbers::pi;
constexpr double sqrt_half = 0.70710678118654752440;   // sqrt(1/2)
constexpr double sqrt3_half = 0.86602540378443864676;  // sqrt(3)/2 = cos(pi/6)
constexpr float sqrt3_half_f = 0.86602540378443864676f;

// cos(n pi / 18), n = 0..8, for the 9-point transforms of the long MDCT
// (n = 3 and n = 6 are sqrt(3)/2 and 0.5).
extern const built_table<double[9]> cos18_table;
constexpr const double (&cos18)[9] = cos18_table.v;

// Offset of the factors of an N-point stage in dct32_costab.
constexpr int costab_offset(int n) { return n / 2 - 2; }

// Unnormalised DCT-III of N values: out[k] = sum_m in[m] cos(pi (2k + 1) m / (2N)).
// Halving: with G the transform of the even-numbered inputs and H that of
// in[2n + 1] + in[2n - 1] (in[-1] = 0), out[k] = G[k] + H[k] / (2 cos(pi (2k + 1) / (2N)))
// and out[N - 1 - k] = G[k] - H[k] / (2 cos(...)); the 2-point stage's factor is sqrt(1/2).
// V is double, or two doubles side by side (two transforms at once, each
// lane computing exactly what the double form computes).
template <int N, typename V = double>
void dct3(const V *in, V *out)
{
    if constexpr (N == 2) {
        const V h = in[1] * sqrt_half;
        out[0] = in[0] + h;
        out[1] = in[0] - h;
    } else {
        constexpr int H = N / 2;
        V even[H], odd[H], g[H], h[H];
        even[0] = in[0];
        odd[0] = in[1];
        for (int n = 1; n < H; n++) {
            even[n] = in[2 * n];
            odd[n] = in[2 * n + 1] + in[2 * n - 1];
        }
        dct3<H>(even, g);
        dct3<H>(odd, h);
        const double *f = dct32_costab + costab_offset(N);
        for (int k = 0; k < H; k++) {
            const V t = h[k] * f[k];
            out[k] = g[k] + t;
            out[N - 1 - k] = g[k] - t;
        }
    }
}

#ifdef __SSE2__
// Two doubles, one per lane, for dct3 over two slots.
struct lane_pair {
    __m128d v;
};
inline lane_pair operator+(lane_pair a, lane_pair b) { return {_mm_add_pd(a.v, b.v)}; }
inline lane_pair operator-(lane_pair a, lane_pair b) { return {_mm_sub_pd(a.v, b.v)}; }
inline lane_pair operator*(lane_pair a, double c) { return {_mm_mul_pd(a.v, _mm_set1_pd(c))}; }
#endif

// Window coefficients of the filterbank sums, arranged for window_subband:
// for 1 <= i <= 63 and block b < 4, Y[i] takes in turn C[64b + i] X[64b + i]
// (coefficient win_a[b][i] = enwindow[64b + i - 1]) and, through the
// symmetry C[n] = -C[512 - n], C[64b + 64 - i] X[512 - 64b - 64 + i]
// (coefficient win_b[b][i] = -enwindow[64b + 63 - i]).
extern const built_table<double[4][64]> win_a_table, win_b_table;
constexpr const double (&win_a)[4][64] = win_a_table.v;
constexpr const double (&win_b)[4][64] = win_b_table.v;

// One slot of the analysis filterbank. x[n] is the standard's X[n] (x[n] for
// n = 1..511 is read; the sample at n = 0 has weight C[0] = 0). Computes
// S[k] = sum_{i<64} cos((2k + 1)(i - 16) pi / 64) Y[i] with
// Y[i] = sum_{j<8} C[i + 64j] X[i + 64j], in raw sample units, and stores
// band k at out[order[k]].
//
// Each Y[i] adds its eight products in the order of their sample index n
// (the products of X[n] and X[512 - n] share one coefficient); the loops
// run over i so that the compiler can vectorise them, each sum keeping
// that order: in block b the two products of Y[i] come at n = 64b + i and
// n = 64b + 64 - i, the first one first for i <= 32.
void subband_fold(const double *x, double a[32])
{
    double y[64];
    y[0] = 0.0;
    y[0] += enwindow[63] * x[64];
    y[0] += enwindow[63] * x[448];
    y[0] += enwindow[127] * x[128];
    y[0] += enwindow[127] * x[384];
    y[0] += enwindow[191] * x[192];
    y[0] += enwindow[191] * x[320];
    y[0] += enwindow[255] * x[256];
    for (int i = 1; i < 64; i++) y[i] = 0.0;
    for (int b = 0; b < 4; b++) {
        const double *xa = x + 64 * b;
        const double *xb = x + 448 - 64 * b;
        const double *wa = win_a[b];
        const double *wb = win_b[b];
        for (int i = 1; i <= 32; i++) {
            y[i] += wa[i] * xa[i];
            y[i] += wb[i] * xb[i];
        }
        for (int i = 33; i < 64; i++) {
            y[i] += wb[i] * xb[i];
            y[i] += wa[i] * xa[i];
        }
    }

    // Fold the 64 sums into the 32 inputs of a DCT-III, using the evenness
    // of cos in (i - 16) and cos((2k + 1)(64 - m) pi / 64) = -cos((2k + 1) m pi / 64).
    // Y[48] has weight cos((2k + 1) pi / 2) = 0 for every band.
    a[0] = y[16];
    for (int m = 1; m <= 16; m++) a[m] = y[16 + m] + y[16 - m];
    for (int m = 17; m < 32; m++) a[m] = y[16 + m] - y[80 - m];
}

void window_subband(const double *x, double out[32])
{
    double a[32], s[32];
    subband_fold(x, a);
    dct3<32>(a, s);
    for (int k = 0; k < 32; k++) out[order[k]] = s[k];
}

#ifdef __SSE2__
// Two slots at once: x0 in the low lanes of the transform, x1 in the high ones.
void window_subband2(const double *x0, const double *x1, double out0[32], double out1[32])
{
    double a0[32], a1[32];
    subband_fold(x0, a0);
    subband_fold(x1, a1);
    lane_pair a[32], s[32];
    for (int m = 0; m < 32; m++) a[m].v = _mm_set_pd(a1[m], a0[m]);
    dct3<32>(a, s);
    for (int k = 0; k < 32; k++) {
        _mm_storel_pd(&out0[order[k]], s[k].v);
        _mm_storeh_pd(&out1[order[k]], s[k].v);
    }
}
#endif

// The 18 slots of a granule: slot t from X[n] = rev[32 (17 - t) + n] into
// out[t], with the kernels of `level` (four slots at a time with AVX2, two
// with SSE2, one in the scalar form).
void filterbank_slots(simd_level level, const double *rev, double out[18][32])
{
    int t = 0;
#ifdef QUOB_HAVE_AVX2_KERNELS
    if (level == SIMD_AVX2)
        for (; t + 3 < 18; t += 4) {
            const double *x[4] = {rev + 32 * (17 - t), rev + 32 * (16 - t), rev + 32 * (15 - t), rev + 32 * (14 - t)};
            double *o[4] = {out[t], out[t + 1], out[t + 2], out[t + 3]};
            window_subband4_avx2(x, o, win_a, win_b, enwindow, dct32_costab, order);
        }
#endif
#ifdef __SSE2__
    if (level >= SIMD_SSE2)
        for (; t + 1 < 18; t += 2) window_subband2(rev + 32 * (17 - t), rev + 32 * (16 - t), out[t], out[t + 1]);
#endif
    for (; t < 18; t++) window_subband(rev + 32 * (17 - t), out[t]);
}

// Unnormalised 9-point DCT-II: out[s] = sum_j in[j] cos(pi (2j + 1) s / 18),
// from the sums and differences of in[j] and in[8 - j].
void dct9(const double in[9], double out[9])
{
    const double c1 = cos18[1], c2 = cos18[2], c4 = cos18[4], c5 = cos18[5], c7 = cos18[7], c8 = cos18[8];
    const double y0 = in[0] + in[8], y1 = in[1] + in[7], y2 = in[2] + in[6], y3 = in[3] + in[5], y4 = in[4];
    const double d0 = in[0] - in[8], d1 = in[1] - in[7], d2 = in[2] - in[6], d3 = in[3] - in[5];
    out[0] = y0 + y1 + y2 + y3 + y4;
    out[2] = y0 * c2 + 0.5 * y1 - y2 * c8 - y3 * c4 - y4;
    out[4] = y0 * c4 - 0.5 * y1 - y2 * c2 + y3 * c8 + y4;
    out[6] = 0.5 * (y0 + y2 + y3) - y1 - y4;
    out[8] = y0 * c8 - 0.5 * y1 + y2 * c4 - y3 * c2 + y4;
    out[1] = d0 * c1 + d1 * sqrt3_half + d2 * c5 + d3 * c7;
    out[3] = sqrt3_half * (d0 - d2 - d3);
    out[5] = d0 * c5 - d1 * sqrt3_half - d2 * c7 + d3 * c1;
    out[7] = d0 * c7 - d1 * sqrt3_half + d2 * c1 - d3 * c5;
}

// 36-point MDCT of one band: x[0..17] the previous granule's subband
// samples, x[18..35] the current ones, W a prepared row of mdct_win.
// out[m] = 1/(9 * 32768) sum_i x[i] w[i] cos(pi/72 (2i + 19)(2m + 1)), m < 18.
//
// The window folds the 36 values into 18 DCT-IV inputs u (scaled by
// cos(phi_j) / (9 * 32768), phi_j = (j + 9.5) pi / 36); the pair
// (u[8 - j], u[9 + j]) is rotated by phi_j into A_j, B_j; then with
// DA = DCT-II_9((-1)^j A_j) and DB = DCT-II_9(B):
// out[2r] = (-1)^r (DB[r] + DA[9 - r]), out[2r + 1] = (-1)^(r+1) (DB[r + 1] - DA[8 - r])
// (DA[9] and DB[9] are 0).
void mdct_long(const double x[36], const double W[36], double out[18])
{
    double av[9], bv[9];
    for (int j = 0; j < 9; j++) {
        const double a = W[18 + j] * x[18 + j] + W[27 + j] * x[35 - j];
        const double b = W[j] * x[j] - W[9 + j] * x[17 - j];
        const double rot_a = a - b * tantab_l[j];
        av[j] = (j & 1) ? -rot_a : rot_a;
        bv[j] = a * tantab_l[j] + b;
    }
    double da[9], db[9];
    dct9(av, da);
    dct9(bv, db);
    out[0] = db[0];
    for (int r = 1; r < 9; r++) {
        const double v = db[r] + da[9 - r];
        out[2 * r] = (r & 1) ? -v : v;
    }
    for (int r = 0; r < 8; r++) {
        const double v = db[r + 1] - da[8 - r];
        out[2 * r + 1] = (r & 1) ? v : -v;
    }
    out[17] = da[0];
}

// Three 12-point MDCTs of one band over x[6..17], x[12..23] and x[18..29]
// (window w = 0, 1, 2): X_w[m] = 1/(3 * 32768) sum_i x[6 + 6w + i] sin((i + 0.5) pi / 12)
// cos(pi/24 (2i + 7)(2m + 1)), m < 6, stored at out[3m + w].
// Same scheme as the long transform with 3-point stages: the fold and the
// rotation in double precision, the 3-point transforms and the output
// combination in single precision.
void mdct_short(const double x[36], double out[18])
{
    for (int w = 0; w < 3; w++) {
        const double *xs = x + 6 + 6 * w;
        float av[3], bv[3];
        for (int i = 0; i < 3; i++) {
            const double t = mdct_win[2][i];
            const double f1 = t * xs[i] - xs[5 - i];
            const double f2 = -(xs[6 + i] + t * xs[11 - i]);
            av[i] = (float)(f2 * tritab_s[i][1] - f1 * tritab_s[i][0]);
            bv[i] = (float)(f2 * tritab_s[i][0] + f1 * tritab_s[i][1]);
        }
        av[1] = -av[1];
        const float da0 = av[0] + av[1] + av[2];
        const float da1 = (av[0] - av[2]) * sqrt3_half_f;
        const float da2 = (av[0] + av[2]) * 0.5f - av[1];
        const float db0 = bv[0] + bv[1] + bv[2];
        const float db1 = (bv[0] - bv[2]) * sqrt3_half_f;
        const float db2 = (bv[0] + bv[2]) * 0.5f - bv[1];
        out[w] = db0;
        out[3 + w] = da2 - db1;
        out[6 + w] = -(db1 + da2);
        out[9 + w] = db2 - da1;
        out[12 + w] = db2 + da1;
        out[15 + w] = da0;
    }
}

// Alias-reduction butterflies between the band starting at `lines` and the
// band below it: lines[-1 - i] and lines[i], i < 8.
void alias_butterfly(double *lines)
{
    for (int i = 0; i < 8; i++) {
        const double lo = lines[-1 - i];
        const double hi = lines[i];
        lines[-1 - i] = lo * cs[i] + hi * ca[i];
        lines[i] = hi * cs[i] - lo * ca[i];
    }
}

}  // namespace

namespace {

built_table<double[4][64]> window_coefficients(bool second)
{
    built_table<double[4][64]> t{};
    for (int b = 0; b < 4; b++)
        for (int i = 1; i < 64; i++) t.v[b][i] = second ? -enwindow[64 * b + 63 - i] : enwindow[64 * b + i - 1];
    return t;
}

// ca (the sines) or cs (the cosines) of the butterflies.
built_table<double[8]> butterfly_factors(bool sines)
{
    built_table<double[8]> t{};
    for (int i = 0; i < 8; i++) {
        const double c = alias_c[i];
        const double sq = std::sqrt(1.0 + c * c);
        t.v[i] = sines ? c / sq : 1.0 / sq;
    }
    return t;
}

built_table<double[30]> build_dct32_costab()
{
    built_table<double[30]> t{};
    int idx = 0;
    for (int n = 4; n <= 32; n *= 2)
        for (int i = 0; i < n / 2; i++) t.v[idx++] = 1.0 / (2.0 * std::cos((2 * i + 1) * pi / (2.0 * n)));
    return t;
}

built_table<double[9]> build_cos18()
{
    built_table<double[9]> t{};
    for (int n = 0; n < 9; n++) t.v[n] = std::cos(n * pi / 18);
    return t;
}

built_table<double[4][36]> build_mdct_win()
{
    built_table<double[4][36]> t{};
    double(&mdct_win)[4][36] = t.v;
    // The standard's windows: normal, start, stop.
    for (int i = 0; i < 36; i++) mdct_win[0][i] = std::sin((i + 0.5) * pi / 36);
    for (int i = 0; i < 18; i++) mdct_win[1][i] = std::sin((i + 0.5) * pi / 36);
    for (int i = 18; i < 24; i++) mdct_win[1][i] = 1.0;
    for (int i = 24; i < 30; i++) mdct_win[1][i] = std::cos((i + 0.5) * pi / 12);
    for (int i = 30; i < 36; i++) mdct_win[1][i] = 0.0;
    for (int i = 0; i < 36; i++) mdct_win[3][i] = mdct_win[1][35 - i];

    // Prepared for the fold of mdct_long: elements 9..17 and 27..35
    // reversed, the pre-rotation cos((i mod 9 + 9.5) pi / 36) and the output
    // scale 1/(9 * 32768) folded in, the second half negated.
    for (int row : {0, 1, 3}) {
        double *w = mdct_win[row];
        for (int i = 0; i < 4; i++) {
            std::swap(w[9 + i], w[17 - i]);
            std::swap(w[27 + i], w[35 - i]);
        }
        for (int i = 0; i < 36; i++) w[i] *= std::cos(((i % 9) + 9.5) * pi / 36) / (9 * 32768.0);
        for (int i = 18; i < 36; i++) w[i] = -w[i];
    }

    for (int i = 0; i < 36; i++) mdct_win[2][i] = 0.0;
    for (int i = 0; i < 3; i++) mdct_win[2][i] = std::tan((i + 0.5) * pi / 12);
    return t;
}

built_table<double[9]> build_tantab_l()
{
    built_table<double[9]> t{};
    for (int i = 0; i < 9; i++) t.v[i] = std::tan((i + 9.5) * pi / 36);
    return t;
}

built_table<double[3][2]> build_tritab_s()
{
    built_table<double[3][2]> t{};
    for (int i = 0; i < 3; i++) {
        const double scale = std::cos((i + 0.5) * pi / 12) / (3 * 32768.0);
        t.v[i][0] = std::cos((2.5 - i) * pi / 12) * scale;
        t.v[i][1] = std::sin((2.5 - i) * pi / 12) * scale;
    }
    return t;
}

const built_table<double[4][64]> win_a_table = window_coefficients(false);
const built_table<double[4][64]> win_b_table = window_coefficients(true);
const built_table<double[9]> cos18_table = build_cos18();

}  // namespace

const built_table<double[30]> mdct_tables::dct32_costab_table = build_dct32_costab();
const built_table<double[8]> mdct_tables::ca_table = butterfly_factors(true);
const built_table<double[8]> mdct_tables::cs_table = butterfly_factors(false);
const built_table<double[4][36]> mdct_tables::mdct_win_table = build_mdct_win();
const built_table<double[9]> mdct_tables::tantab_l_table = build_tantab_l();
const built_table<double[3][2]> mdct_tables::tritab_s_table = build_tritab_s();

namespace {

// The MDCT of a granule's bands into its lines with the kernels of `level`:
// with AVX2 the four bands stored side by side in the slots at a time, then
// the bands outside the pass band cleared and the butterflies between
// bands, in increasing band order (each touches the lines of its two bands
// nearest to their border, which no other butterfly touches).
void mdct_bands(simd_level level, const encoder_state *gfc, const double (*prev)[32], const double (*cur)[32],
                int block_type, double *spectrum)
{
    const auto outside = [gfc](int k) { return k >= gfc->lowpass_band || k <= gfc->highpass_band; };
#ifdef QUOB_HAVE_AVX2_KERNELS
    if (level == SIMD_AVX2) {
        const mdct_factors factors{mdct_win, tantab_l, cos18, tritab_s};
        for (int p = 0; p < 32; p += 4) {
            bool any = false;
            double *line[4];
            for (int j = 0; j < 4; j++) {
                line[j] = spectrum + 18 * order[p + j];
                any = any || !outside(order[p + j]);
            }
            if (any) mdct4_avx2(prev, cur, p, block_type, &factors, line);
        }
        for (int k = 0; k < 32; k++) {
            double *lines = spectrum + 18 * k;
            if (outside(k))
                for (int m = 0; m < 18; m++) lines[m] = 0.0;
            if (block_type != BLOCK_SHORT && k > 0) alias_butterfly(lines);
        }
        return;
    }
#else
    (void)level;
#endif
    for (int k = 0; k < 32; k++) {
        double *lines = spectrum + 18 * k;
        if (outside(k)) {
            for (int m = 0; m < 18; m++) lines[m] = 0.0;
        } else {
            double x[36];
            for (int t = 0; t < 18; t++) {
                x[t] = prev[t][order[k]];
                x[18 + t] = cur[t][order[k]];
            }
            if (block_type == BLOCK_SHORT)
                mdct_short(x, lines);
            else
                mdct_long(x, mdct_win[block_type], lines);
        }
        // Long-block granules only, also next to a zeroed band.
        if (block_type != BLOCK_SHORT && k > 0) alias_butterfly(lines);
    }
}

// One channel of mdct_sub48 with the kernels of `level`, from its samples wk.
void mdct_channel_at(simd_level level, encoder_flags *gfp, int ch, const int16_t *wk, double mdct_freq[2][2][576],
                     const frame_side_info *l3_side)
{
    encoder_state *gfc = gfp->internal;
    const int granules = gfc->granules_per_frame;
    for (int gr = 0; gr < granules; gr++) {
        // Granule gr writes its slots into half 1 - gr; half gr holds
        // the granule before it.
        double(*cur)[32] = gfc->subband_samples[ch][1 - gr];
        const double(*prev)[32] = gfc->subband_samples[ch][gr];

        // The granule's input as doubles, newest first: slot t reads
        // X[n] = rev[32 (17 - t) + n], n = 1..511, the samples from
        // wk[576 gr + 32 t + 510] back to wk[576 gr + 32 t].
        double rev[1056];
        const int16_t *last = wk + 576 * gr + 1055;
        rev[0] = 0.0;
        int m = 1;
#ifdef __SSE2__
        // Eight samples at a time: last[-m - 7] .. last[-m] reversed,
        // widened to 32 bits with their signs, then to doubles.
        for (; m + 7 < 1056; m += 8) {
            __m128i v = _mm_loadu_si128((const __m128i *)(last - m - 7));
            v = _mm_shuffle_epi32(v, 0x1B);
            v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
            const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
            const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
            _mm_storeu_pd(rev + m, _mm_cvtepi32_pd(lo));
            _mm_storeu_pd(rev + m + 2, _mm_cvtepi32_pd(_mm_shuffle_epi32(lo, 0x4E)));
            _mm_storeu_pd(rev + m + 4, _mm_cvtepi32_pd(hi));
            _mm_storeu_pd(rev + m + 6, _mm_cvtepi32_pd(_mm_shuffle_epi32(hi, 0x4E)));
        }
#endif
        for (; m < 1056; m++) rev[m] = last[-m];
        filterbank_slots(level, rev, cur);
        // Odd slots: undo the frequency inversion of the odd bands.
        for (int t = 1; t < 18; t += 2)
            for (int k = 1; k < 32; k += 2) cur[t][order[k]] = -cur[t][order[k]];

        // Gain ramps of the polyphase highpass and lowpass, applied once
        // to the stored samples, so they also act as the next granule's history.
        if (gfc->filter_type == 0) {
            for (int k = gfc->highpass_start_band; k <= gfc->highpass_end_band; k++)
                for (int t = 0; t < 18; t++) cur[t][order[k]] *= gfc->amp_highpass[k];
            for (int k = gfc->lowpass_start_band; k <= gfc->lowpass_end_band; k++)
                for (int t = 0; t < 18; t++) cur[t][order[k]] *= gfc->amp_lowpass[k];
        }

        mdct_bands(level, gfc, prev, cur, l3_side->gr[gr][ch].block_type, mdct_freq[gr][ch]);
    }
    // One granule per frame: the next frame's granule finds this one in half 0.
    if (granules == 1)
        std::memcpy(gfc->subband_samples[ch][0], gfc->subband_samples[ch][1], sizeof gfc->subband_samples[ch][0]);
}

void mdct_sub48_at(simd_level level, encoder_flags *gfp, const int16_t *w0, const int16_t *w1,
                   double mdct_freq[2][2][576], const frame_side_info *l3_side)
{
    for (int ch = 0; ch < gfp->internal->channels; ch++)
        mdct_channel_at(level, gfp, ch, ch == 0 ? w0 : w1, mdct_freq, l3_side);
}

}  // namespace

void mdct_sub48(encoder_flags *gfp, const int16_t *w0, const int16_t *w1, double mdct_freq[2][2][576],
                const frame_side_info *l3_side)
{
    mdct_sub48_at(simd_best(), gfp, w0, w1, mdct_freq, l3_side);
}

void mdct_sub48_channel(encoder_flags *gfp, int ch, const int16_t *wk, double mdct_freq[2][2][576],
                        const frame_side_info *l3_side)
{
    mdct_channel_at(simd_best(), gfp, ch, wk, mdct_freq, l3_side);
}

void mdct_kernel(simd_level level, encoder_flags *gfp, const int16_t *w0, const int16_t *w1,
                 double mdct_freq[2][2][576], const frame_side_info *l3_side)
{
    mdct_sub48_at(level, gfp, w0, w1, mdct_freq, l3_side);
}

void filterbank_kernel(simd_level level, const double rev[1056], double out[18][32])
{
    filterbank_slots(level, rev, out);
}
