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
// hold 4-point transforms already: in each pass the butterflies at the
// start of every group, then rest(group, k1, rotations of the pass) on
// every group for the butterflies 1 .. kx - 1.
template <typename Rest>
QUOB_INLINE void hartley_passes(float *x, int n, const fht_rotations rotations[4], Rest rest)
{
    int s = 0;
    for (int k1 = 4; k1 < n; k1 *= 4, s++) {
        group_start_butterflies(x, n, k1);
        for (int g = 0; g < n; g += 4 * k1) rest(x + g, k1, rotations[s]);
    }
}

}  // namespace

#endif
