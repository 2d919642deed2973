// Not built yet: every entry stops the program with a message.
#include "reservoir.h"
#include "encoder_state.h"
#include "pending.h"

int ResvFrameBegin(encoder_flags *gfp, frame_side_info *l3_side, int mean_bits, int frameLength)
{
    quob_not_built("ResvFrameBegin");
}

void ResvMaxBits(encoder_flags *gfp, int mean_bits, int *targ_bits, int *extra_bits)
{
    quob_not_built("ResvMaxBits");
}

void ResvAdjust(encoder_flags *gfp, const granule_info *gi, frame_side_info *l3_side, int mean_bits)
{
    quob_not_built("ResvAdjust");
}

void ResvFrameEnd(encoder_flags *gfp, frame_side_info *l3_side, int mean_bits)
{
    quob_not_built("ResvFrameEnd");
}

