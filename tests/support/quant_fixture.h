// A minimal encoder record for the quantizer and bit-counting tests: the
// scalefactor band row of one output sample rate, the power tables and the
// cost tables built, nothing else derived.
#ifndef QUOB_QUANT_FIXTURE_H
#define QUOB_QUANT_FIXTURE_H

#include <gtest/gtest.h>

#include "bitcount.h"
#include "encoder_state.h"
#include "quantize_pvt.h"
#include "util.h"

namespace testutil {

// Output sample rate of each row of sfBandIndex.
constexpr int sfb_row_rate[9] = {22050, 24000, 16000, 44100, 48000, 32000, 11025, 12000, 8000};

struct QuantEncoder {
    encoder_flags gf{};
    encoder_state *gfc = nullptr;
    frame_side_info side{};

    explicit QuantEncoder(int row = 3, int quantization = 1)
    {
        EXPECT_EQ(quob_init(&gf), 0);
        gfc = gf.internal;
        gf.out_samplerate = sfb_row_rate[row];
        gf.mpeg_version = (row >= 3 && row <= 5) ? 1 : 0;
        gfc->granules_per_frame = gf.mpeg_version ? 2 : 1;
        gfc->channels = 2;
        gfc->quantization = quantization;
        gfc->scalefac_band = sfBandIndex[row];
        iteration_init(&gf, &side);
    }
    ~QuantEncoder() { freegfc(gf.internal); }
    QuantEncoder(const QuantEncoder &) = delete;
    QuantEncoder &operator=(const QuantEncoder &) = delete;
};

}  // namespace testutil

#endif
