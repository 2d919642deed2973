// Byte-order readers and writers and the IEEE conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "portableio.h"

namespace {

// A temporary stream holding the given bytes, positioned at the start.
FILE *stream_of(const std::string &bytes)
{
    // tmpfile opens a binary read and write stream that is deleted when closed, so the caller's
    // fclose is also the cleanup.
    FILE *f = tmpfile();
    fwrite(bytes.data(), 1, bytes.size(), f);
    // Besides going back to the first byte, this is the positioning call C requires between
    // writing to a stream and reading from it.
    rewind(f);
    return f;
}

std::string contents(FILE *f)
{
    std::string s;
    // Reading starts at the first byte wherever the writers stopped, and the position is left at
    // the end, so a caller that wants to read again must rewind.
    rewind(f);
    // An int keeps a 0xFF byte (255) distinct from EOF.
    int c;
    while ((c = fgetc(f)) != EOF) s.push_back((char)c);
    return s;
}

TEST(PortableIO, IntegerReaders)
{
    // Inputs with a zero byte pass an explicit length, because building a string from a plain
    // literal stops at the first zero. Values are sign-extended from their own width: 00 80 read
    // low byte first is 0x8000, which gives -32768.
    struct Case {
        std::string bytes;
        int (*reader)(FILE *);
        int value;
        const char *name;
    } cases[] = {
        {"\xFF\x7F", Read16BitsLowHigh, 32767, "16 LH FF 7F"},
        {std::string("\x00\x80", 2), Read16BitsLowHigh, -32768, "16 LH 00 80"},
        {std::string("\x80\x00", 2), Read16BitsHighLow, -32768, "16 HL 80 00"},
        {"\x12\x34", Read16BitsHighLow, 0x1234, "16 HL 12 34"},
        {"RIFF", Read32BitsHighLow, 1380533830, "32 HL RIFF"},
        {std::string("\x24\x00\x00\x00", 4), Read32Bits, 36, "32 LH 24"},
        {"\xFF\xFF\xFF\xFF", Read32Bits, -1, "32 LH all ones"},
        {std::string("\x80\x00\x00\x00", 4), Read32BitsHighLow, INT32_MIN, "32 HL sign"},
        {std::string("\x80\x00\x00", 3), Read24BitsHighLow, -8388608, "24 HL sign"},
        {"\x01\x02\x03", Read24BitsHighLow, 0x010203, "24 HL"},
        {"\x80", ReadByte, -128, "byte"},
        {"", Read16BitsLowHigh, -1, "16 past the end"},
    };
    for (auto &c : cases) {
        FILE *f = stream_of(c.bytes);
        EXPECT_EQ(c.reader(f), c.value) << c.name;
        fclose(f);
    }
}

TEST(PortableIO, IntegerWriters)
{
    FILE *f = tmpfile();
    Write16BitsLowHigh(f, 0x1234);
    Write16BitsHighLow(f, 0x1234);
    Write32BitsLowHigh(f, 0x01020304);
    Write32BitsHighLow(f, 0x01020304);
    // In two's complement -2 is 0xFFFFFFFE, so the low byte FE comes first.
    Write32Bits(f, -2);
    // Only the low eight bits are written: 0x1AB leaves AB.
    Write8Bits(f, 0x1AB);
    EXPECT_EQ(contents(f), std::string("\x34\x12\x12\x34\x04\x03\x02\x01\x01\x02\x03\x04\xFE\xFF\xFF\xFF\xAB", 17));
    fclose(f);

    f = tmpfile();
    const char two[2] = {0x34, 0x12};
    WriteBytesSwapped(f, two, 2);
    WriteBytes(f, two, 2);
    // Counts of 0 and -1 must add nothing, so just the four bytes of the two calls above are
    // expected.
    WriteBytes(f, two, 0);
    WriteBytesSwapped(f, two, -1);
    EXPECT_EQ(contents(f), "\x12\x34\x34\x12");
    fclose(f);
}

TEST(PortableIO, ByteStringReaders)
{
    FILE *f = stream_of("abcdef");
    char buf[8] = {0};
    ReadBytes(f, buf, 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    // Reading goes on where the last call stopped, so "def" is taken and stored as "fed".
    ReadBytesSwapped(f, buf, 3);
    EXPECT_EQ(std::string(buf, 3), "fed");
    fclose(f);

    // Past the end: the read that reaches the end stores 0xFF, the rest of
    // the buffer stays as it was.
    f = stream_of("xy");
    char tail[5] = {'.', '.', '.', '.', '.'};
    ReadBytes(f, tail, 5);
    EXPECT_EQ(tail[0], 'x');
    EXPECT_EQ(tail[1], 'y');
    EXPECT_EQ((unsigned char)tail[2], 0xFF);
    EXPECT_EQ(tail[3], '.');
    fclose(f);
}

TEST(PortableIO, ExtendedConversion)
{
    // The exponent 0x400E less the bias 16383 is 15, and the mantissa starts with 0xAC44, which is
    // 44100 with its top bit worth 2^15.
    const char rate44100[10] = {0x40, 0x0E, (char)0xAC, 0x44, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(ConvertFromIeeeExtended(rate44100), 44100.0);
    char negated[10];
    std::copy(rate44100, rate44100 + 10, negated);
    // 0x40 with the top bit set, which is the sign.
    negated[0] = (char)0xC0;
    EXPECT_EQ(ConvertFromIeeeExtended(negated), -44100.0);
    const char zero[10] = {0};
    EXPECT_EQ(ConvertFromIeeeExtended(zero), 0.0);
    const char inf[10] = {0x7F, (char)0xFF, (char)0xC0, 0, 0, 0, 0, 0, 0, 0};  // a NaN image
    EXPECT_TRUE(std::isinf(ConvertFromIeeeExtended(inf)));

    FILE *f = stream_of(std::string(rate44100, 10));
    EXPECT_EQ(ReadIeeeExtendedHighLow(f), 44100.0);
    fclose(f);

    // Exact equality is fair because the 64-bit mantissa holds all 53 bits of a double.
    for (double v : {44100.0, 22050.0, 8000.0, 1.0, -3.5, 1e-300, 12345.678}) {
        char img[10];
        ConvertToIeeeExtended(v, img);
        EXPECT_EQ(ConvertFromIeeeExtended(img), v) << v;
    }
    char img[10];
    ConvertToIeeeExtended(44100.0, img);
    EXPECT_EQ(std::string(img, 10), std::string(rate44100, 10));
}

TEST(PortableIO, SingleAndDoubleRoundTrip)
{
    // Values exact in single precision: the conversion cuts, it does not round.
    for (double v : {0.0, 1.0, -1.0, 0.15625, (double)3.0e38f, (double)1.0e-40f, -123.25}) {
        char img[4];
        ConvertToIeeeSingle(v, img);
        EXPECT_EQ(ConvertFromIeeeSingle(img), v) << v;
    }
    char one[4];
    ConvertToIeeeSingle(1.0, one);
    EXPECT_EQ(std::string(one, 4), std::string("\x3F\x80\x00\x00", 4));
    // 5e-324 is the smallest denormal double, with only the lowest mantissa bit set.
    for (double v : {0.0, 1.0, -2.5, 1e300, 5e-324, 3.141592653589793}) {
        char img[8];
        ConvertToIeeeDouble(v, img);
        EXPECT_EQ(ConvertFromIeeeDouble(img), v) << v;
    }
    FILE *f = tmpfile();
    WriteIeeeDoubleLowHigh(f, 2.0);
    WriteIeeeFloatHighLow(f, 2.0);
    // 2.0 has 0x40 as its top byte and zeros elsewhere, so it comes eighth in the low-first double
    // and first in the high-first float.
    EXPECT_EQ(contents(f), std::string("\0\0\0\0\0\0\0\x40\x40\0\0\0", 12));
    rewind(f);
    EXPECT_EQ(ReadIeeeDoubleLowHigh(f), 2.0);
    EXPECT_EQ(ReadIeeeFloatHighLow(f), 2.0);
    fclose(f);
}

}  // namespace
