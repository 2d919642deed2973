// The vector kernels against their scalar forms, bit for bit, at every
// instruction-set level this build and processor offer: random inputs of
// audio size and the edge cases zeros, negative zeros, huge values and
// denormals, alone and mixed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "encoder_state.h"
#include "fft.h"
#include "mdct.h"
#include "quant_fixture.h"
#include "quantize_pvt.h"
#include "simd.h"

namespace {

// The levels above the scalar one that can run here.
std::vector<simd_level> vector_levels()
{
    std::vector<simd_level> v;
    for (int l = SIMD_SSE2; l <= simd_best(); l++) v.push_back((simd_level)l);
    return v;
}

const char *level_name(simd_level l) { return l == SIMD_AVX2 ? "AVX2" : l == SIMD_SSE2 ? "SSE2" : "scalar"; }

// Same bits, or both NaN.
template <typename T>
bool same_value(T a, T b)
{
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Inputs of one kind: "random" values of audio size, "zeros" (+0 and -0),
// "huge" (near the largest finite value), "denormal", and "mixed" (all of
// these and ordinary values side by side).
template <typename T>
std::vector<T> edge_input(const std::string &kind, int n, unsigned seed, double scale)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, scale);
    std::uniform_int_distribution<int> pick(0, 4);
    const T huge = std::numeric_limits<T>::max() / 4;
    const T denormal = std::numeric_limits<T>::denorm_min() * 3;
    std::vector<T> v(n);
    for (int i = 0; i < n; i++) {
        const int k = kind == "random" ? 0 : kind == "zeros" ? 1 : kind == "huge" ? 2 : kind == "denormal" ? 3 : pick(rng);
        const bool negative = (rng() & 1) != 0;
        T x;
        switch (k) {
        case 0: x = (T)normal(rng); break;
        case 1: x = negative ? (T)-0.0 : (T)0.0; break;
        case 2: x = negative ? -huge : huge; break;
        case 3: x = negative ? -denormal : denormal; break;
        default: x = (T)(normal(rng) * 1e-3); break;
        }
        v[i] = x;
    }
    return v;
}

const char *const input_kinds[] = {"random", "zeros", "huge", "denormal", "mixed"};

}  // namespace

TEST(SimdKernels, HartleyButterfliesMatchTheScalarForm)
{
    encoder_flags gf{};
    init_fft(&gf);
    for (int n : {256, 1024})
        for (const char *kind : input_kinds)
            for (unsigned seed = 1; seed <= 3; seed++) {
                const std::vector<float> in = edge_input<float>(kind, n, seed, 30000.0);
                std::vector<float> want = in;
                fht_kernel(SIMD_SCALAR, want.data(), n);
                for (simd_level level : vector_levels()) {
                    std::vector<float> got = in;
                    fht_kernel(level, got.data(), n);
                    for (int i = 0; i < n; i++)
                        ASSERT_TRUE(same_value(got[i], want[i]))
                            << level_name(level) << " n " << n << " " << kind << " seed " << seed << " line " << i
                            << ": " << got[i] << " against " << want[i];
                }
            }
}

// Both quantizers at gains that make the values span zero to past the
// largest codable one; a value above the limit refuses the granule at
// every level, and otherwise all 576 quantized values agree.
TEST(SimdKernels, QuantizersMatchTheScalarForm)
{
    testutil::QuantEncoder enc;
    for (int quantization : {0, 1})
        for (int gain : {90, 140, 180, 210, 255})
            for (const char *kind : input_kinds)
                for (unsigned seed = 1; seed <= 4; seed++) {
                    const double istep = ipow20[gain];
                    const double limit = 8206.0 / istep;
                    // Magnitudes (the quantizers' input is xrpow), mostly
                    // below the limit, one in eight seeds past it.
                    std::vector<double> xr = edge_input<double>(kind, 576, seed, 0.3 * limit);
                    for (double &v : xr) v = std::fabs(v);
                    if (std::string(kind) == "zeros") xr[7] = -0.0;
                    if (seed == 4 && std::string(kind) == "random") xr[300] = 1.0001 * limit;
                    if (std::string(kind) != "huge")
                        for (double &v : xr)
                            if (v > limit && !(seed == 4 && &v == &xr[300])) v = limit * 0.999;
                    int want[576], got[576];
                    const bool want_refused = quantize_kernel(SIMD_SCALAR, quantization, xr.data(), want, gain, limit);
                    for (simd_level level : vector_levels()) {
                        const bool refused = quantize_kernel(level, quantization, xr.data(), got, gain, limit);
                        ASSERT_EQ(refused, want_refused) << level_name(level) << " " << kind << " gain " << gain;
                        if (refused) continue;
                        for (int i = 0; i < 576; i++)
                            ASSERT_EQ(got[i], want[i]) << level_name(level) << " quantization " << quantization << " "
                                                       << kind << " gain " << gain << " seed " << seed << " line " << i;
                    }
                }
}

// The analysis filterbank of a granule's 18 slots (the window sums and the
// 32-point transforms, two and four slots at a time in the vector forms).
TEST(SimdKernels, FilterbankMatchesTheScalarForm)
{
    encoder_flags gf{};
    mdct_init48(&gf);
    for (const char *kind : input_kinds)
        for (unsigned seed = 1; seed <= 3; seed++) {
            const std::vector<double> rev = edge_input<double>(kind, 1056, seed, 12000.0);
            double want[18][32], got[18][32];
            filterbank_kernel(SIMD_SCALAR, rev.data(), want);
            for (simd_level level : vector_levels()) {
                std::memset(got, 0x55, sizeof got);
                filterbank_kernel(level, rev.data(), got);
                for (int t = 0; t < 18; t++)
                    for (int k = 0; k < 32; k++)
                        ASSERT_TRUE(same_value(got[t][k], want[t][k]))
                            << level_name(level) << " " << kind << " seed " << seed << " slot " << t << " position " << k
                            << ": " << got[t][k] << " against " << want[t][k];
            }
        }
}
