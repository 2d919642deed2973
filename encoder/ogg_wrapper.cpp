// Not built yet: every entry stops the program with a message.
#include "ogg_wrapper.h"
#include "encoder_state.h"
#include "pending.h"

int quob_encode_ogg_init(encoder_flags *gfp)
{
    quob_not_built("quob_encode_ogg_init");
}

int quob_encode_ogg_frame(encoder_flags *gfp, const int16_t *inbuf_l, const int16_t *inbuf_r, unsigned char *mp3buf, int mp3buf_size)
{
    quob_not_built("quob_encode_ogg_frame");
}

int quob_encode_ogg_finish(encoder_flags *gfp, unsigned char *mp3buf, int mp3buf_size)
{
    quob_not_built("quob_encode_ogg_finish");
}

int quob_decode_ogg_initfile(FILE *fd, input_stream_info *info)
{
    quob_not_built("quob_decode_ogg_initfile");
}

int quob_decode_ogg_fromfile(FILE *fd, int16_t pcm_l[], int16_t pcm_r[], input_stream_info *info)
{
    quob_not_built("quob_decode_ogg_fromfile");
}

