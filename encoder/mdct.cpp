// Not built yet: every entry stops the program with a message.
#include "mdct.h"
#include "encoder_state.h"
#include "pending.h"

void mdct_sub48(encoder_flags *gfp, const int16_t *w0, const int16_t *w1, double mdct_freq[2][2][576], const frame_side_info *l3_side)
{
    quob_not_built("mdct_sub48");
}

void mdct_init48(encoder_flags *gfp)
{
    quob_not_built("mdct_init48");
}

