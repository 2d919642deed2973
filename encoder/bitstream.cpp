// Not built yet: every entry stops the program with a message.
#include "bitstream.h"
#include "encoder_state.h"
#include "pending.h"

int format_bitstream(encoder_flags *gfp, int bitsPerFrame, int l3_enc[2][2][576], scalefac_set scalefac[2][2])
{
    quob_not_built("format_bitstream");
}

void flush_bitstream(encoder_flags *gfp)
{
    quob_not_built("flush_bitstream");
}

void add_dummy_vbrframe(encoder_flags *gfp, int bitsPerFrame)
{
    quob_not_built("add_dummy_vbrframe");
}

