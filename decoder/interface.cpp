// Not built yet: every entry stops the program with a message.
#include "decoder.h"
#include "../encoder/pending.h"

int quob_decode_initfile(FILE *fd, input_stream_info *info) { quob_not_built("MP3 input"); }
int quob_decode_fromfile(FILE *fd, int16_t pcm_l[], int16_t pcm_r[], input_stream_info *info)
{
    quob_not_built("MP3 input");
}
int quob_decode_init() { quob_not_built("MP3 decoding"); }
int quob_decode(const unsigned char *buffer, int len, int16_t pcm_l[], int16_t pcm_r[])
{
    quob_not_built("MP3 decoding");
}
int quob_decode1(const unsigned char *buffer, int len, int16_t pcm_l[], int16_t pcm_r[])
{
    quob_not_built("MP3 decoding");
}
int check_aid(const unsigned char *header)
{
    return header[0] == 'A' && header[1] == 'i' && header[2] == 'D' && header[3] == 1;
}
int is_syncword(const unsigned char *header)
{
    return header[0] == 0xFF && ((header[1] & 0xF0) == 0xF0 || (header[1] & 0xF0) == 0xE0);
}
