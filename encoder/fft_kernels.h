// The butterfly passes of the radix-4 Hartley transform of fft.cpp, written
// once for lanes of every width (simd_lanes.h): fft.cpp compiles them in
// the scalar and the SSE2 form, avx2_kernels.cpp in the AVX2 form.
//
// A pass with stride k1 (k1 = 4, 16, 64, 256 below n) works on groups of
// 4 k1 lines. Its butterfly i (0 < i < kx = k1 / 2) combines lines i and
// k1 - i of the group at the offsets 0, k1, 2 k1 and 3 k1 with the rotation
// by i times the pass's angle; the butterflies at i = 0 and i = kx have
// the factors 1 and sqrt(2). The butterflies of one pass touch disjoint
// lines, so they may run in any order: W neighbouring ones side by side in
// the W lanes of a register, each lane computing exactly what the scalar
// form computes.
#ifndef QUOB_FFT_KERNELS_H
#define QUOB_FFT_KERNELS_H

#include <cmath>
#include <cstdint>

#include "simd_kernels.h"
#include "simd_lanes.h"

namespace {

// The butterflies at i = 0 and i = kx of every group of the pass k1.
QUOB_INLINE void group_start_butterflies(float *x, int n, int k1)
{
    const float sqrt2 = (float)M_SQRT2;
    const int kx = k1 / 2, k2 = 2 * k1, k3 = 3 * k1, k4 = 4 * k1;
    for (int g = 0; g < n; g += k4) {
        float *f = x + g;
        float *h = x + g + kx;
        float f1 = f[0] - f[k1];
        float f0 = f[0] + f[k1];
        float f3 = f[k2] - f[k3];
        float f2 = f[k2] + f[k3];
        f[k2] = f0 - f2;
        f[0] = f0 + f2;
        f[k3] = f1 - f3;
        f[k1] = f1 + f3;

        f1 = h[0] - h[k1];
        f0 = h[0] + h[k1];
        f3 = sqrt2 * h[k3];
        f2 = sqrt2 * h[k2];
        h[k2] = f0 - f2;
        h[0] = f0 + f2;
        h[k3] = f1 - f3;
        h[k1] = f1 + f3;
    }
}

// The eight values of a butterfly: f[m] of line i and h[m] of line k1 - i
// at the offsets 0, k1, 2 k1, 3 k1 (m = 0..3).
template <typename V>
struct butterfly_values {
    V f[4], h[4];
};

// The rotation of butterfly i: {cos, sin} of i t (cr, sr) and of 2 i t
// (cd, sd), t the pass's angle.
template <typename V>
struct butterfly_rotation {
    V cr, sr, cd, sd;
};

// The pair (c x + s y, s x - c y): x and y rotated by the angle whose
// cosine and sine are c and s, the second component negated.
template <typename V>
struct rotated_pair {
    V a, b;
};
template <typename V>
QUOB_INLINE rotated_pair<V> rotated(V c, V s, V x, V y)
{
    return {c * x + s * y, s * x - c * y};
}

// Butterfly i of the pass k1 on the values it reads; returns the values it
// writes back to the same places.
template <typename V>
QUOB_INLINE butterfly_values<V> butterfly(const butterfly_values<V> &in, const butterfly_rotation<V> &r)
{
    const rotated_pair<V> p1 = rotated(r.cd, r.sd, in.f[1], in.h[1]);
    const V f0 = in.f[0] + p1.a, f1 = in.f[0] - p1.a;
    const V g0 = in.h[0] + p1.b, g1 = in.h[0] - p1.b;
    const rotated_pair<V> p3 = rotated(r.cd, r.sd, in.f[3], in.h[3]);
    const V f2 = in.f[2] + p3.a, f3 = in.f[2] - p3.a;
    const V g2 = in.h[2] + p3.b, g3 = in.h[2] - p3.b;

    butterfly_values<V> out;
    const rotated_pair<V> q = rotated(r.cr, r.sr, f2, g3);
    out.f[0] = f0 + q.a;
    out.f[2] = f0 - q.a;
    out.h[1] = g1 + q.b;
    out.h[3] = g1 - q.b;
    const rotated_pair<V> t = rotated(r.sr, r.cr, g2, f3);
    out.h[0] = g0 + t.a;
    out.h[2] = g0 - t.a;
    out.f[1] = f1 + t.b;
    out.f[3] = f1 - t.b;
    return out;
}

// The values of butterflies i .. i + W - 1 in the W lanes of V: the lines
// i + j from f = group + i, and the lines k1 - i - j from
// h = group + k1 - i - (W - 1), read reversed, so that lane j of both
// belongs to butterfly i + j.
template <typename V>
QUOB_INLINE butterfly_values<V> load_butterflies(const float *f, const float *h, int k1)
{
    butterfly_values<V> v;
    for (int m = 0; m < 4; m++) {
        v.f[m] = V::load(f + m * k1);
        v.h[m] = V::load_reversed(h + m * k1);
    }
    return v;
}

template <typename V>
QUOB_INLINE void store_butterflies(const butterfly_values<V> &v, float *f, float *h, int k1)
{
    for (int m = 0; m < 4; m++) {
        v.f[m].store(f + m * k1);
        v.h[m].store_reversed(h + m * k1);
    }
}

// Butterflies i .. i + W - 1 of the group at `group` of the pass k1,
// with the rotations of the pass.
template <typename V>
QUOB_INLINE void butterflies(float *group, int k1, int i, const fht_rotations &rot)
{
    float *f = group + i;
    float *h = group + k1 - i - (V::width - 1);
    const butterfly_rotation<V> r{V::load(rot.cr + i), V::load(rot.sr + i), V::load(rot.cd + i), V::load(rot.sd + i)};
    store_butterflies(butterfly(load_butterflies<V>(f, h, k1), r), f, h, k1);
}

// The group's butterflies from i on, W at a time while W of them remain
// below kx; returns the first one not done.
template <typename V>
QUOB_INLINE int butterflies_while_fit(float *group, int k1, int i, const fht_rotations &rot)
{
    for (; i + V::width - 1 < k1 / 2; i += V::width) butterflies<V>(group, k1, i, rot);
    return i;
}

#ifdef __SSE4_1__
// The group's last three butterflies, kx - 3 .. kx - 1, as four whose
// fourth lane (line kx of f and of h alike, the butterfly at i = kx, done
// by group_start_butterflies) stores back the values it read: all eight
// loads come before the first store, so the line keeps its value whatever
// that lane computed (its rotation is read as 0: the table ends at kx - 1).
QUOB_INLINE void last_three_butterflies(float *group, int k1, const fht_rotations &rot)
{
    const int i = k1 / 2 - 3;
    float *f = group + i;
    float *h = group + k1 - i - 3;
    const butterfly_rotation<f32x4> r{f32x4::load_three(rot.cr + i), f32x4::load_three(rot.sr + i),
                                      f32x4::load_three(rot.cd + i), f32x4::load_three(rot.sd + i)};
    const butterfly_values<f32x4> in = load_butterflies<f32x4>(f, h, k1);
    butterfly_values<f32x4> out = butterfly(in, r);
    for (int m = 0; m < 4; m++) {
        out.f[m] = keep_last_lane(out.f[m], in.f[m]);
        out.h[m] = keep_last_lane(out.h[m], in.h[m]);
    }
    store_butterflies(out, f, h, k1);
}
#endif

// The butterfly passes over n = 256 or 1024 values whose groups of four
// hold 4-point transforms already, from pass `first` on (the pass s has
// the stride k1 = 4^(s + 1)): in each pass the butterflies at the start of
// every group, then rest(group, k1, rotations of the pass) on every group
// for the butterflies 1 .. kx - 1.
template <typename Rest>
QUOB_INLINE void hartley_passes(float *x, int n, const fht_rotations rotations[4], Rest rest, int first = 0)
{
    int s = first;
    for (int k1 = 4 << (2 * first); k1 < n; k1 *= 4, s++) {
        group_start_butterflies(x, n, k1);
        for (int g = 0; g < n; g += 4 * k1) rest(x + g, k1, rotations[s]);
    }
}

// The n samples s under the window: v[i] = window[i] s[i] in single
// precision (the sample converted exactly), W at a time (n a multiple of W).
template <typename V>
QUOB_INLINE void window_samples(const float *window, const int16_t *s, float *v, int n)
{
    for (int i = 0; i < n; i += V::width) (V::load(window + i) * V::load_int16(s + i)).store(v + i);
}

// ---- the first stage and the first pass, W groups of 16 lines at a time
//
// The first stage makes the 4-point transforms of the windowed samples v:
// for j < n / 8, with i the 8-bit reversal of j (of 4 j for n = 256), those
// of the samples from i and from i + 1 at quarter-length strides go to
// lines 4 j .. 4 j + 3 and n / 2 + 4 j .. n / 2 + 4 j + 3. The first pass
// (k1 = 4) then works on groups of 16 lines, j = 4 g .. 4 g + 3, each a 4 x 4
// array: row m (j = 4 g + m, offset m k1) of lines 0..3. Group g of the
// lower half and group g of the upper one read the same four j, so both
// are made at once, and W groups side by side in the W lanes (group g + k in
// lane k): the lanes hold columns of the arrays, which the pass needs, and
// move into rows only as they are stored (store_lane_rows). Every lane
// computes what the scalar first stage and pass compute for its group.

// The 4-point Hartley transform of p, r, q, t (samples at quarter-length
// strides, in the order 0, 2, 1, 3) into out[0..3].
template <typename V>
QUOB_INLINE void first_stage_lanes(V out[4], V p, V q, V r, V t)
{
    const V f0 = p + q;
    const V f1 = p - q;
    const V f2 = r + t;
    const V f3 = r - t;
    out[0] = f0 + f2;
    out[1] = f1 + f3;
    out[2] = f0 - f2;
    out[3] = f1 - f3;
}

// The first pass on one group held as x[m][line]: the butterflies at
// i = 0 (line 0) and i = kx = 2 (line 2, with the factor sqrt(2)) as
// group_start_butterflies makes them, and butterfly i = 1 (lines 1 and 3).
template <typename V>
QUOB_INLINE void first_pass_lanes(V x[4][4], const fht_rotations &rot)
{
    const float sqrt2 = (float)M_SQRT2;
    V f1 = x[0][0] - x[1][0];
    V f0 = x[0][0] + x[1][0];
    V f3 = x[2][0] - x[3][0];
    V f2 = x[2][0] + x[3][0];
    x[2][0] = f0 - f2;
    x[0][0] = f0 + f2;
    x[3][0] = f1 - f3;
    x[1][0] = f1 + f3;

    f1 = x[0][2] - x[1][2];
    f0 = x[0][2] + x[1][2];
    f3 = x[3][2] * sqrt2;
    f2 = x[2][2] * sqrt2;
    x[2][2] = f0 - f2;
    x[0][2] = f0 + f2;
    x[3][2] = f1 - f3;
    x[1][2] = f1 + f3;

    butterfly_values<V> in;
    for (int m = 0; m < 4; m++) {
        in.f[m] = x[m][1];
        in.h[m] = x[m][3];
    }
    const butterfly_rotation<V> r{V::all(rot.cr[1]), V::all(rot.sr[1]), V::all(rot.cd[1]), V::all(rot.sd[1])};
    const butterfly_values<V> out = butterfly(in, r);
    for (int m = 0; m < 4; m++) {
        x[m][1] = out.f[m];
        x[m][3] = out.h[m];
    }
}

// The first stage and first pass of groups g .. g + W - 1 of both halves
// of out, from the windowed samples v; rv is the 8-bit bit reversal.
template <typename V>
QUOB_INLINE void first_pass_groups(const float *v, float *out, int n, int g, const int16_t *rv,
                                   const fht_rotations &rot)
{
    const int q1 = n / 4, q2 = n / 2, q3 = 3 * n / 4, spread = 1024 / n;
    V lower[4][4], upper[4][4];
    for (int m = 0; m < 4; m++) {
        int at[V::width];
        for (int k = 0; k < V::width; k++) at[k] = rv[spread * (4 * (g + k) + m)];
        V p0, p1, q0, qq1, r0, r1, t0, t1;
        V::load_pairs(v, at, &p0, &p1);
        V::load_pairs(v + q2, at, &q0, &qq1);
        V::load_pairs(v + q1, at, &r0, &r1);
        V::load_pairs(v + q3, at, &t0, &t1);
        first_stage_lanes(lower[m], p0, q0, r0, t0);
        first_stage_lanes(upper[m], p1, qq1, r1, t1);
    }
    first_pass_lanes(lower, rot);
    first_pass_lanes(upper, rot);
    for (int m = 0; m < 4; m++) {
        store_lane_rows(lower[m][0], lower[m][1], lower[m][2], lower[m][3], out + 16 * g + 4 * m, 16);
        store_lane_rows(upper[m][0], upper[m][1], upper[m][2], upper[m][3], out + q2 + 16 * g + 4 * m, 16);
    }
}

// The first stage and first pass of all n / 32 groups of each half, W at
// a time.
template <typename V>
QUOB_INLINE void first_passes(const float *v, float *out, int n, const int16_t *rv, const fht_rotations &rot)
{
    for (int g = 0; g < n / 32; g += V::width) first_pass_groups<V>(v, out, n, g, rv, rot);
}

}  // namespace

#endif
