// The bit reader of a decoder instance: the stream layer points it into a
// half of the bit reservoir, the side-information, scalefactor and Huffman
// readers take the bits from there, most significant first.
#ifndef QUOB_DECODER_BITREADER_H
#define QUOB_DECODER_BITREADER_H

#include <cstdint>

#include "decoder_state.h"

// The next n bits: getbits for n up to 16, getbits_fast when n plus the bits
// already read of the current byte are at most 16. n = 0 gives 0.
unsigned int getbits(bit_reader *br, int number_of_bits);
unsigned int getbits_fast(bit_reader *br, int number_of_bits);

// One bit, most significant first.
inline unsigned int get1bit(bit_reader *br)
{
    if (br->wordpointer >= br->bit_end) return 0;
    unsigned int rval = (unsigned int)(uint8_t)(*br->wordpointer << br->bitindex);
    br->bitindex++;
    br->wordpointer += br->bitindex >> 3;
    br->bitindex &= 7;
    return rval >> 7;
}

#endif
