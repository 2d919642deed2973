// Byte-order and IEEE float file helpers. Past the end of a stream every
// missing byte reads as 0xFF (the low byte of EOF); callers test the
// stream state where it matters.
#include "portableio.h"

#include <cmath>
#include <cstdint>

namespace {

// An IEEE image of n bytes (4, 8 or 10) read from the stream, most
// significant byte first (high_low) or last, and converted; missing bytes
// at the end of the stream stay 0.
double read_ieee(FILE *fp, int n, bool high_low, double (*convert)(const char *))
{
    // ReadBytes and ReadBytesSwapped may store fewer than n bytes, so the image starts zeroed and
    // convert never sees uninitialised memory.
    char bits[10] = {0};
    if (high_low)
        ReadBytes(fp, bits, n);
    else
        ReadBytesSwapped(fp, bits, n);
    // The converters expect the most significant byte first, so the file's byte order is settled
    // entirely by the choice of read above.
    return convert(bits);
}

// num as an IEEE image of n bytes, written in the byte order named as for
// read_ieee.
void write_ieee(FILE *fp, double num, int n, bool high_low, void (*convert)(double, char *))
{
    // Left uninitialised because convert fills the n bytes written out: n has to match the
    // converter, 4 for single, 8 for double and 10 for extended.
    char bits[10];
    convert(num, bits);
    if (high_low)
        WriteBytes(fp, bits, n);
    else
        WriteBytesSwapped(fp, bits, n);
}

// The two's complement value of the low `bits` bits of v.
int sign_extend(int v, int bits)
{
    // Expects v to have nothing set above the low `bits` bits. With 8 bits, 0xFE has its top bit
    // set and gives 254 - 256 = -2, while 0x7F stays 127.
    return (v & (1 << (bits - 1))) ? v - (1 << bits) : v;
}

}  // namespace

// The end of the stream gives -1, exactly as a real 0xFF byte does, so the result alone cannot
// tell the two apart.
int ReadByte(FILE *fp)
{
    return sign_extend(std::getc(fp) & 0xff, 8);
}

int Read16BitsLowHigh(FILE *fp)
{
    // One getc per statement fixes the order of the reads; inside a single sum the compiler could
    // evaluate them in either order.
    int first = std::getc(fp) & 0xff;
    int second = std::getc(fp) & 0xff;
    return sign_extend((second << 8) + first, 16);
}

int Read16BitsHighLow(FILE *fp)
{
    int first = std::getc(fp) & 0xff;
    int second = std::getc(fp) & 0xff;
    return sign_extend((first << 8) + second, 16);
}

int Read24BitsHighLow(FILE *fp)
{
    int first = std::getc(fp) & 0xff;
    int second = std::getc(fp) & 0xff;
    int third = std::getc(fp) & 0xff;
    return sign_extend((first << 16) + (second << 8) + third, 24);
}

// 32-bit values are composed unsigned and converted once, so no signed
// shift or overflow happens on the way.
int Read32Bits(FILE *fp)
{
    // Read16BitsLowHigh returns a signed value, so the mask removes the extended sign; otherwise a
    // low half of 0x8000 or more would set every bit of the high half. Bytes 00 80 01 00 give low
    // 0x8000 and high 1, together 0x00018000 = 98304.
    uint32_t low = (uint32_t)Read16BitsLowHigh(fp) & 0xffffu;
    uint32_t high = (uint32_t)Read16BitsLowHigh(fp) & 0xffffu;
    return (int)(int32_t)((high << 16) | low);
}

int Read32BitsHighLow(FILE *fp)
{
    uint32_t high = (uint32_t)Read16BitsHighLow(fp) & 0xffffu;
    uint32_t low = (uint32_t)Read16BitsHighLow(fp) & 0xffffu;
    return (int)(int32_t)((high << 16) | low);
}

void ReadBytes(FILE *fp, char *p, int n)
{
    // feof turns true only after a read has failed, so the first missing byte is still stored, as
    // 0xFF, and the rest of p is left untouched. With two bytes left and n = 4, p[2] becomes 0xFF
    // and p[3] keeps its old value.
    while (!std::feof(fp) && n > 0) {
        *p++ = (char)std::getc(fp);
        n--;
    }
}

void ReadBytesSwapped(FILE *fp, char *p, int n)
{
    char *q = p;
    while (!std::feof(fp) && n > 0) {
        *q++ = (char)std::getc(fp);
        n--;
    }
    // Reverses only the bytes actually stored, not all n, so after a short read they still sit at
    // the front of p.
    for (--q; p < q; p++, q--) {
        char t = *p;
        *p = *q;
        *q = t;
    }
}

double ReadIeeeFloatHighLow(FILE *fp) { return read_ieee(fp, 4, true, ConvertFromIeeeSingle); }
double ReadIeeeFloatLowHigh(FILE *fp) { return read_ieee(fp, 4, false, ConvertFromIeeeSingle); }
double ReadIeeeDoubleHighLow(FILE *fp) { return read_ieee(fp, 8, true, ConvertFromIeeeDouble); }
double ReadIeeeDoubleLowHigh(FILE *fp) { return read_ieee(fp, 8, false, ConvertFromIeeeDouble); }
double ReadIeeeExtendedHighLow(FILE *fp) { return read_ieee(fp, 10, true, ConvertFromIeeeExtended); }
double ReadIeeeExtendedLowHigh(FILE *fp) { return read_ieee(fp, 10, false, ConvertFromIeeeExtended); }

void Write8Bits(FILE *fp, int i) { std::putc(i & 0xff, fp); }

void Write16BitsLowHigh(FILE *fp, int i)
{
    std::putc(i & 0xff, fp);
    // The masks keep just the low 16 bits, so signed and unsigned values share one path: -2 is
    // written as FE FF.
    std::putc((i >> 8) & 0xff, fp);
}

void Write16BitsHighLow(FILE *fp, int i)
{
    std::putc((i >> 8) & 0xff, fp);
    std::putc(i & 0xff, fp);
}

void Write32Bits(FILE *fp, int i) { Write32BitsLowHigh(fp, i); }

void Write32BitsLowHigh(FILE *fp, int i)
{
    Write16BitsLowHigh(fp, (int)(i & 0xffffL));
    Write16BitsLowHigh(fp, (int)((i >> 16) & 0xffffL));
}

void Write32BitsHighLow(FILE *fp, int i)
{
    Write16BitsHighLow(fp, (int)((i >> 16) & 0xffffL));
    Write16BitsHighLow(fp, (int)(i & 0xffffL));
}

void WriteBytes(FILE *fp, const char *p, int n)
{
    // putc converts to unsigned char, so negative chars go out as their plain byte. Its result is
    // dropped; a failed write shows only in the stream's error state.
    for (int k = 0; k < n; k++) std::putc(p[k], fp);
}

void WriteBytesSwapped(FILE *fp, const char *p, int n)
{
    for (int k = n - 1; k >= 0; k--) std::putc(p[k], fp);
}

void WriteIeeeFloatLowHigh(FILE *fp, double num) { write_ieee(fp, num, 4, false, ConvertToIeeeSingle); }
void WriteIeeeFloatHighLow(FILE *fp, double num) { write_ieee(fp, num, 4, true, ConvertToIeeeSingle); }
void WriteIeeeDoubleLowHigh(FILE *fp, double num) { write_ieee(fp, num, 8, false, ConvertToIeeeDouble); }
void WriteIeeeDoubleHighLow(FILE *fp, double num) { write_ieee(fp, num, 8, true, ConvertToIeeeDouble); }
void WriteIeeeExtendedLowHigh(FILE *fp, double num) { write_ieee(fp, num, 10, false, ConvertToIeeeExtended); }
void WriteIeeeExtendedHighLow(FILE *fp, double num) { write_ieee(fp, num, 10, true, ConvertToIeeeExtended); }

namespace {
// Unsigned 32-bit number from four image bytes, most significant first.
uint32_t image_u32(const char *b)
{
    // The casts through unsigned char matter where char is signed: a byte of 0x80 would otherwise
    // widen to 0xFFFFFF80 and spoil the bytes above it.
    return ((uint32_t)(unsigned char)b[0] << 24) | ((uint32_t)(unsigned char)b[1] << 16) |
           ((uint32_t)(unsigned char)b[2] << 8) | (uint32_t)(unsigned char)b[3];
}

void put_u32(char *b, uint32_t v)
{
    b[0] = (char)(v >> 24);
    b[1] = (char)(v >> 16);
    b[2] = (char)(v >> 8);
    b[3] = (char)v;
}
}  // namespace

double ConvertFromIeeeSingle(const char *bytes)
{
    uint32_t bits = image_u32(bytes);
    double f;
    // The sign is masked off here and applied on return, so a negative zero image comes back as
    // -0.0.
    if ((bits & 0x7FFFFFFFu) == 0) {
        f = 0;
    } else {
        int expon = (int)((bits & 0x7F800000u) >> 23);
        uint32_t mantissa = bits & 0x7FFFFFu;
        // An exponent field of all ones gives HUGE_VAL whatever the mantissa, so NaN images read
        // as infinity. Field 0 has no implied leading one; other values get it back as 0x800000.
        // For 1.0 (0x3F800000) the field is 127, giving 2^23 * 2^(127 - 150) = 1.
        if (expon == 255)
            f = HUGE_VAL;
        else if (expon == 0)
            f = std::ldexp((double)mantissa, -149);
        else
            f = std::ldexp((double)(mantissa + 0x800000u), expon - 150);
    }
    return (bits & 0x80000000u) ? -f : f;
}

double ConvertFromIeeeDouble(const char *bytes)
{
    uint32_t first = image_u32(bytes);
    uint32_t second = image_u32(bytes + 4);
    double f;
    if ((first & 0x7FFFFFFFu) == 0 && second == 0) {
        f = 0;
    } else {
        int expon = (int)((first & 0x7FF00000u) >> 20);
        uint32_t mant_high = first & 0xFFFFFu;
        if (expon == 2047) {
            f = HUGE_VAL;
        } else if (expon == 0) {
            // The high mantissa part counts units 2^32 times larger than the low word, hence
            // exponents 32 apart, here and in the normal case.
            f = std::ldexp((double)mant_high, -1042) + std::ldexp((double)second, -1074);
        } else {
            f = std::ldexp((double)(mant_high + 0x100000u), expon - 1043) +
                std::ldexp((double)second, expon - 1075);
        }
    }
    return (first & 0x80000000u) ? -f : f;
}

double ConvertFromIeeeExtended(const char *bytes)
{
    int expon = (((unsigned char)bytes[0] & 0x7F) << 8) | (unsigned char)bytes[1];
    uint32_t hi_mant = image_u32(bytes + 2);
    uint32_t lo_mant = image_u32(bytes + 6);
    double f;
    if (expon == 0 && hi_mant == 0 && lo_mant == 0) {
        f = 0;
    } else if (expon == 0x7FFF) {
        f = HUGE_VAL;
    } else {
        // The extended format stores its leading one explicitly, so none is added. For 44100 the
        // exponent field is 0x400E, which gives 15, and hi_mant 0xAC440000 scaled by 2^(15 - 31)
        // is 44100.
        expon -= 16383;
        f = std::ldexp((double)hi_mant, expon - 31);
        f += std::ldexp((double)lo_mant, expon - 63);
    }
    return ((unsigned char)bytes[0] & 0x80) ? -f : f;
}

void ConvertToIeeeSingle(double num, char *bytes)
{
    uint32_t bits = 0;
    // False for -0.0, which is therefore written as positive zero.
    if (num < 0) {
        bits = 0x80000000u;
        num = -num;
    }
    if (num != 0) {
        int expon;
        // For finite input fmant lies in [0.5, 1). Infinity and NaN come back unchanged, so the
        // !(fmant < 1) test below gives both the infinity pattern.
        double fmant = std::frexp(num, &expon);
        if (expon > 129 || !(fmant < 1)) {
            bits |= 0x7F800000u;
        } else if (expon < -125) {
            // denormal: the mantissa shifted into the 23-bit field
            int shift = 149 + expon;
            // A negative shift means the value is below the smallest denormal, and only the sign
            // bit remains. For 2^-149, fmant is 0.5 and expon -148, so shift is 1 and the field
            // becomes 1.
            if (shift >= 0) bits |= (uint32_t)std::floor(std::ldexp(fmant, shift));
        } else {
            // floor drops extra bits instead of rounding. For 1.5, fmant 0.75 gives 0xC00000;
            // without the implied leading one that leaves 0x400000, and with exponent field 127
            // the image is 0x3FC00000.
            uint32_t mantissa = (uint32_t)std::floor(std::ldexp(fmant, 24));
            mantissa -= 0x800000u;
            bits |= ((uint32_t)(expon + 126) << 23) | mantissa;
        }
    }
    put_u32(bytes, bits);
}

void ConvertToIeeeDouble(double num, char *bytes)
{
    uint32_t first = 0, second = 0;
    if (num < 0) {
        first = 0x80000000u;
        num = -num;
    }
    if (num != 0) {
        int expon;
        double fmant = std::frexp(num, &expon);
        if (expon > 1025 || !(fmant < 1)) {
            first |= 0x7FF00000u;
        } else if (expon < -1021) {
            // The shift may be negative here, as bits too small for the first word still reach the
            // second. For 2^-1074 it is -31: hi is 2^-32, its floor 0, and second becomes 1.
            int shift = 1042 + expon;
            double hi = std::ldexp(fmant, shift);
            double mant_hi = std::floor(hi);
            first |= (uint32_t)mant_hi;
            second = (uint32_t)std::floor(std::ldexp(hi - mant_hi, 32));
        } else {
            // Splits the 53 significant bits into 21, including the implied leading one that is
            // then subtracted, and 32 for the second word, so nothing is lost.
            double hi = std::ldexp(fmant, 21);
            double mant_hi = std::floor(hi);
            first |= ((uint32_t)(expon + 1022) << 20) | ((uint32_t)mant_hi - 0x100000u);
            second = (uint32_t)std::floor(std::ldexp(hi - mant_hi, 32));
        }
    }
    put_u32(bytes, first);
    put_u32(bytes + 4, second);
}

void ConvertToIeeeExtended(double num, char *bytes)
{
    int sign = 0;
    int expon = 0;
    uint32_t hi_mant = 0, lo_mant = 0;
    if (num < 0) {
        sign = 0x8000;
        num = -num;
    }
    if (num != 0) {
        double fmant = std::frexp(num, &expon);
        if (expon > 16384 || !(fmant < 1)) {
            expon = sign | 0x7FFF;
        } else {
            // frexp's exponent is one above that of a mantissa in [1, 2), hence 16382 rather than
            // the bias 16383: 1.0 has expon 1 and is stored as 0x3FFF with hi_mant 0x80000000.
            expon += 16382;
            if (expon < 0) {  // denormal
                fmant = std::ldexp(fmant, expon);
                expon = 0;
            }
            expon |= sign;
            fmant = std::ldexp(fmant, 32);
            double fs_mant = std::floor(fmant);
            hi_mant = (uint32_t)fs_mant;
            fmant = std::ldexp(fmant - fs_mant, 32);
            fs_mant = std::floor(fmant);
            lo_mant = (uint32_t)fs_mant;
        }
    } else {
        expon = sign;
    }
    // expon now holds the sign in bit 15 above the 15-bit exponent, so these two bytes carry both.
    bytes[0] = (char)(expon >> 8);
    bytes[1] = (char)expon;
    put_u32(bytes + 2, hi_mant);
    put_u32(bytes + 6, lo_mant);
}
