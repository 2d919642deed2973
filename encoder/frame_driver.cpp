// Not built yet: every entry stops the program with a message.
#include "frame_driver.h"
#include "encoder_state.h"
#include "pending.h"

int quob_encode_mp3_frame(encoder_flags *gfp, int16_t *inbuf_l, int16_t *inbuf_r, unsigned char *mp3buf, int mp3buf_size)
{
    quob_not_built("quob_encode_mp3_frame");
}

int quob_encode_buffer(encoder_flags *gfp, int16_t left[], int16_t right[], int nsamples, unsigned char *mp3buf, int mp3buf_size)
{
    quob_not_built("quob_encode_buffer");
}

int quob_encode_buffer_interleaved(encoder_flags *gfp, int16_t pcm[], int nsamples, unsigned char *mp3buf, int mp3buf_size)
{
    quob_not_built("quob_encode_buffer_interleaved");
}

int quob_encode(encoder_flags *gfp, int16_t buffer[2][1152], unsigned char *mp3buf, int mp3buf_size)
{
    quob_not_built("quob_encode");
}

int quob_encode_frame(encoder_flags *gfp, int16_t *left, int16_t *right, unsigned char *mp3buf, int mp3buf_size)
{
    quob_not_built("quob_encode_frame");
}

int quob_encode_finish(encoder_flags *gfp, unsigned char *mp3buf, int mp3buf_size)
{
    quob_not_built("quob_encode_finish");
}

void quob_id3v2_tag(encoder_flags *gfp, FILE *outf)
{
    quob_not_built("quob_id3v2_tag");
}

void quob_mp3_tags(encoder_flags *gfp)
{
    quob_not_built("quob_mp3_tags");
}

