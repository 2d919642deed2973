// The decoder's bit reader.
#include "bitreader.h"

unsigned char *wordpointer = nullptr;
int bitindex = 0;
unsigned char *bit_end = nullptr;

unsigned int getbits(int number_of_bits)
{
    if (!number_of_bits) return 0;
    const unsigned char *p = wordpointer;
    unsigned long rval = p < bit_end ? p[0] : 0;
    rval <<= 8;
    rval |= p + 1 < bit_end ? p[1] : 0;
    rval <<= 8;
    rval |= p + 2 < bit_end ? p[2] : 0;
    rval <<= bitindex;
    rval &= 0xffffff;
    bitindex += number_of_bits;
    rval >>= (24 - number_of_bits);
    wordpointer += (bitindex >> 3);
    bitindex &= 7;
    if (wordpointer > bit_end) wordpointer = bit_end;
    return (unsigned int)rval;
}

unsigned int getbits_fast(int number_of_bits)
{
    if (!number_of_bits) return 0;
    const unsigned char *p = wordpointer;
    unsigned long rval = p < bit_end ? p[0] : 0;
    rval <<= 8;
    rval |= p + 1 < bit_end ? p[1] : 0;
    rval <<= bitindex;
    rval &= 0xffff;
    bitindex += number_of_bits;
    rval >>= (16 - number_of_bits);
    wordpointer += (bitindex >> 3);
    bitindex &= 7;
    if (wordpointer > bit_end) wordpointer = bit_end;
    return (unsigned int)rval;
}
