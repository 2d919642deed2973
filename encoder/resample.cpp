// Not built yet: every entry stops the program with a message.
#include "resample.h"
#include "encoder_state.h"
#include "pending.h"

int fill_buffer_downsample(encoder_flags *gfp, int16_t *outbuf, int desired_len, const int16_t *inbuf, int len, int *num_used, int ch)
{
    quob_not_built("fill_buffer_downsample");
}

int fill_buffer_upsample(encoder_flags *gfp, int16_t *outbuf, int desired_len, const int16_t *inbuf, int len, int *num_used, int ch)
{
    quob_not_built("fill_buffer_upsample");
}

double blackman(int i, double offset, double fcn, int l)
{
    quob_not_built("blackman");
}

