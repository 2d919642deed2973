// Frame formatting: headers, side information, main data and fill.
#ifndef QUOB_BITSTREAM_H
#define QUOB_BITSTREAM_H

#include "bitcount.h"
#include "encoder_state.h"

// Composes the header and side information of one frame into the header
// ring and writes its main data (scalefactors, Huffman data, stuffing) into
// the bit buffer. bitsPerFrame is the frame's length in bits; l3_enc holds
// the signed quantized values [granule][channel][line]. 0, or
// ENCODER_FAILED when a header, side information or codes cannot be
// written as given (a broken invariant of the encoder: the writer says
// which and writes nothing more).
int format_bitstream(encoder_flags *gfp, int bitsPerFrame, int l3_enc[2][2][576], scalefac_set scalefac[2][2]);
// format_bitstream of a coded frame record, for a frame written beside the
// coding of the next one: the record gives the header fields and the side
// information (its main_data_begin is not read: the encoder's own is the
// writer's), and its resv_size is checked and set in place of the
// encoder's.
int format_coded_frame(encoder_flags *gfp, coded_frame *f);
// Turns every table_select 14 of the granules a frame carries into 16, as
// the writer writes them (the stream has no table 14).
void side_info_as_written(const encoder_state *gfc, frame_side_info *l3_side);
// Completes the last frame with ancillary fill after the last
// format_bitstream (a failure shows in the record's `failed`).
void flush_bitstream(encoder_flags *gfp);
// Writes a placeholder frame of bitsPerFrame bits as the first frame of an
// empty stream: a valid header of that length (64 kbit/s, 32 kbit/s at the
// MPEG-2.5 rates), empty side information (a silent frame), then ancillary
// fill (a failure shows in the record's `failed`).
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
// Test hook: points the frame writer of one encoder at other code tables
// (nullptr restores the encoder's own ht, slen1_tab and slen2_tab).
void bitstream_use_tables(encoder_flags *gfp, const bitstream_tables *tables);

#endif
