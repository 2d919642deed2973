// Not built yet: every entry stops the program with a message.
#include "fft.h"
#include "encoder_state.h"
#include "pending.h"

void init_fft(encoder_flags *gfp)
{
    quob_not_built("init_fft");
}

void fft_long(encoder_flags *gfp, float x[1024], int chn, const int16_t *buffer[2])
{
    quob_not_built("fft_long");
}

void fft_short(encoder_flags *gfp, float x[3][256], int chn, const int16_t *buffer[2])
{
    quob_not_built("fft_short");
}

