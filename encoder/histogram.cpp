// Not built yet: every entry stops the program with a message.
#include "histogram.h"
#include "encoder_state.h"
#include "pending.h"

void brhist_init(encoder_flags *gfp, int bitrate_min_index, int bitrate_max_index)
{
    quob_not_built("brhist_init");
}

void brhist_add_count(int bitrate_index)
{
    quob_not_built("brhist_add_count");
}

void brhist_disp(long totalframes)
{
    quob_not_built("brhist_disp");
}

void brhist_disp_total(encoder_flags *gfp)
{
    quob_not_built("brhist_disp_total");
}

