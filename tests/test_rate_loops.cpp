#include <gtest/gtest.h>
#include "rate_fixture.h"
#include "util.h"
using namespace ratetest;
TEST(RateExplore, Smoke)
{
    for (Signal s : {Signal::silence, Signal::square, Signal::noise, Signal::dc, Signal::click, Signal::music}) {
        for (int vbr : {VBR_OFF, VBR_ABR, VBR_OLD}) {
            Config c;
            c.vbr_mode = vbr;
            c.quality = 2;
            auto l = make_signal(s, 44100, 44100, 1), r = make_signal(s, 44100, 44100, 2);
            auto f = encode(c, l, r);
            long long passes = 0, calls = 0; double kb = 0;
            for (auto &x : f) { passes += x.passes; calls += x.calls; kb += bitrate_table[1][x.bitrate_index]; }
            printf("%s %d frames %zu passes %lld calls %lld avg kbps %.1f\n", signal_name(s), vbr, f.size(), passes, calls, kb / f.size());
        }
    }
}
