// The decoder's bit reader.
#include "bitreader.h"

unsigned int getbits(bit_reader *br, int number_of_bits)
{
    if (!number_of_bits) return 0;
    const unsigned char *p = br->wordpointer;
    const unsigned char *bit_end = br->bit_end;
    unsigned long rval = p < bit_end ? p[0] : 0;
    rval <<= 8;
    rval |= p + 1 < bit_end ? p[1] : 0;
    rval <<= 8;
    rval |= p + 2 < bit_end ? p[2] : 0;
    rval <<= br->bitindex;
    rval &= 0xffffff;
    br->bitindex += number_of_bits;
    rval >>= (24 - number_of_bits);
    br->wordpointer += (br->bitindex >> 3);
    br->bitindex &= 7;
    if (br->wordpointer > br->bit_end) br->wordpointer = br->bit_end;
    return (unsigned int)rval;
}

unsigned int getbits_fast(bit_reader *br, int number_of_bits)
{
    if (!number_of_bits) return 0;
    const unsigned char *p = br->wordpointer;
    const unsigned char *bit_end = br->bit_end;
    unsigned long rval = p < bit_end ? p[0] : 0;
    rval <<= 8;
    rval |= p + 1 < bit_end ? p[1] : 0;
    rval <<= br->bitindex;
    rval &= 0xffff;
    br->bitindex += number_of_bits;
    rval >>= (16 - number_of_bits);
    br->wordpointer += (br->bitindex >> 3);
    br->bitindex &= 7;
    if (br->wordpointer > br->bit_end) br->wordpointer = br->bit_end;
    return (unsigned int)rval;
}
