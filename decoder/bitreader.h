// The bit reader shared by the whole decoder: the stream layer points it
// into a half of the bit reservoir, the side-information, scalefactor and
// Huffman readers take the bits from there, most significant first.
#ifndef QUOB_DECODER_BITREADER_H
#define QUOB_DECODER_BITREADER_H

#include <cstdint>

// The current byte in the current reservoir half and the bits of it
// already read (0..7, from the most significant). Bytes at or past
// bit_end (the end of that half) read as 0 and the pointer stops there.
extern unsigned char *wordpointer;
extern int bitindex;
extern unsigned char *bit_end;

// The next n bits: getbits for n up to 16, getbits_fast when n plus the bits
// already read of the current byte are at most 16. n = 0 gives 0.
unsigned int getbits(int number_of_bits);
unsigned int getbits_fast(int number_of_bits);

// One bit, most significant first.
inline unsigned int get1bit()
{
    if (wordpointer >= bit_end) return 0;
    unsigned int rval = (unsigned int)(uint8_t)(*wordpointer << bitindex);
    bitindex++;
    wordpointer += bitindex >> 3;
    bitindex &= 7;
    return rval >> 7;
}

#endif
