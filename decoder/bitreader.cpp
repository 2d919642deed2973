// The decoder's bit reader.
#include "bitreader.h"

namespace {

// The next n bits out of the first Bytes bytes (2 or 3) at the read
// position, n plus the bits already read of the current byte being at most
// 8 x Bytes. Bytes past the end of the half read as 0, and the position
// stops at the end.
template <int Bytes>
inline unsigned int read_bits(bit_reader *br, int number_of_bits)
{
    if (!number_of_bits) return 0;
    constexpr int window = 8 * Bytes;
    const unsigned char *p = br->wordpointer;
    const unsigned char *bit_end = br->bit_end;
    unsigned long rval = 0;
    for (int i = 0; i < Bytes; i++) rval = (rval << 8) | (p + i < bit_end ? p[i] : 0);
    rval <<= br->bitindex;
    rval &= (1UL << window) - 1;
    br->bitindex += number_of_bits;
    rval >>= (window - number_of_bits);
    br->wordpointer += (br->bitindex >> 3);
    br->bitindex &= 7;
    if (br->wordpointer > br->bit_end) br->wordpointer = br->bit_end;
    return (unsigned int)rval;
}

}  // namespace

unsigned int getbits(bit_reader *br, int number_of_bits) { return read_bits<3>(br, number_of_bits); }

unsigned int getbits_fast(bit_reader *br, int number_of_bits) { return read_bits<2>(br, number_of_bits); }
