// Frame formatting: headers, side information, main data and fill.
#ifndef QUOB_BITSTREAM_H
#define QUOB_BITSTREAM_H

#include "bitcount.h"
#include "encoder_state.h"

// Composes the header and side information of one frame into the header
// ring and writes its main data (scalefactors, Huffman data, stuffing) into
// the bit buffer. bitsPerFrame is the frame's length in bits; l3_enc holds
// the signed quantized values [granule][channel][line]. Always 0.
int format_bitstream(encoder_flags *gfp, int bitsPerFrame, int l3_enc[2][2][576], scalefac_set scalefac[2][2]);
// Completes the last frame with ancillary fill after the last format_bitstream.
void flush_bitstream(encoder_flags *gfp);
// Writes a placeholder frame of bitsPerFrame bits as the first frame of an
// empty stream: a valid header of that length (64 kbit/s, 32 kbit/s at the
// MPEG-2.5 rates), empty side information (a silent frame), then ancillary
// fill.
void add_dummy_vbrframe(encoder_flags *gfp, int bitsPerFrame);
// The frame check word's CRC-16 (generator 0x8005): feeds the n low bits of
// value, most significant first, through the register crc (preset to 0xFFFF
// at the start of a frame's header bytes 2 and 3) and returns the new
// register.
int CRC_update(unsigned value, int n, int crc);

// The code tables the frame writer reads: the 34 Huffman records and the
// MPEG-1 scalefactor widths by scalefac_compress.
struct bitstream_tables {
    const huffcodetab *ht;
    const int32_t *slen1;
    const int32_t *slen2;
};
// Test hook: points the frame writer at other code tables (nullptr restores
// the encoder's own ht, slen1_tab and slen2_tab).
void bitstream_use_tables(const bitstream_tables *tables);

#endif
