// Bitrate and sample-rate tables, frame arithmetic, the bit buffer and the
// small helpers of the utility module.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "encoder_state.h"
#include "frontend.h"
#include "mp3walk.h"
#include "util.h"

namespace {

// Checks the utility functions one by one against fixed values, hand-worked results or formulas
// restated in the tests. Tests of table lookups, rounding and formulas call plain functions, while
// those of frame size and the bit buffer need an encoder state. They get it from a stack record
// that initialises the flags on construction and frees the internal state on destruction, also
// when an ASSERT leaves the test early. Functions that print are checked through captured stderr
// or a temporary file.
struct QuobRecord {
    encoder_flags gf{};
    QuobRecord() { EXPECT_EQ(quob_init(&gf), 0); }
    ~QuobRecord() { freegfc(gf.internal); }
};

TEST(Util, BitrateTableMatchesReference)
{
    const mp3walk::ReferenceTables &t = mp3walk::standard_tables();
    // Layer III rows: MPEG-1, and MPEG-2 shared with MPEG-2.5.
    for (int lsf = 0; lsf < 2; lsf++) {
        // The encoder's table is indexed by MPEG version (1 is MPEG-1, 0 is MPEG-2), the reference
        // by the low-sample-rate flag, so the index is inverted here.
        const int *row = bitrate_table[lsf == 0 ? 1 : 0];
        for (int i = 0; i < 15; i++) EXPECT_EQ(row[i], t.bitrate[lsf][2][i]) << "lsf " << lsf << " index " << i;
    }
}

TEST(Util, ValidSamplerate)
{
    // A rate between two legal ones goes up to the next, so 8001 gives 11025. Inputs above the
    // highest rate come down to it: 96000 gives 48000.
    struct { int in, out; } cases[] = {{1, 8000},       {8000, 8000},   {8001, 11025}, {11025, 11025},
                                       {11026, 12000},  {12000, 12000}, {15999, 16000}, {22050, 22050},
                                       {23000, 24000},  {32000, 32000}, {44100, 44100}, {44101, 48000},
                                       {96000, 48000}};
    for (auto c : cases) EXPECT_EQ(validSamplerate(c.in), c.out) << c.in;
}

TEST(Util, FindNearestBitrate)
{
    EXPECT_EQ(FindNearestBitrate(100, 1, 44100), 96);
    EXPECT_EQ(FindNearestBitrate(120, 1, 44100), 112);  // tie: the lower wins
    // Requests outside the table end at its smallest or largest nonzero entry, never at the 0 of
    // index 0.
    EXPECT_EQ(FindNearestBitrate(10, 1, 44100), 32);
    EXPECT_EQ(FindNearestBitrate(4, 0, 22050), 8);
    EXPECT_EQ(FindNearestBitrate(1000, 1, 44100), 320);
    EXPECT_EQ(FindNearestBitrate(1000, 0, 22050), 160);
}

TEST(Util, BitrateIndex)
{
    EXPECT_EQ(BitrateIndex(128, 1, 44100), 9);
    EXPECT_EQ(BitrateIndex(128, 0, 22050), 12);
    EXPECT_EQ(BitrateIndex(0, 1, 44100), 0);
    testing::internal::CaptureStderr();
    // 192 is a legal MPEG-1 rate but absent from the MPEG-2 row, which ends at 160, so the version
    // argument alone makes this call fail.
    EXPECT_EQ(BitrateIndex(192, 0, 22050), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Bitrate 192kbs not legal for 22050Hz output sampling.\n");
}

TEST(Util, SmpFrqIndex)
{
    struct { long rate; int index, version; } cases[] = {
        {44100, 0, 1}, {48000, 1, 1}, {32000, 2, 1}, {22050, 0, 0}, {24000, 1, 0},
        {16000, 2, 0}, {11025, 0, 0}, {12000, 1, 0}, {8000, 2, 0}};
    for (auto c : cases) {
        // 7 is no version the function returns, so a call that left the output unwritten would
        // show.
        int version = 7;
        EXPECT_EQ(SmpFrqIndex(c.rate, &version), c.index) << c.rate;
        EXPECT_EQ(version, c.version) << c.rate;
    }
    int version = 7;
    testing::internal::CaptureStderr();
    EXPECT_EQ(SmpFrqIndex(44000, &version), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "SmpFrqIndex: 44000Hz is not a legal sample rate\n");
    // The version is written on failure too, so a caller has to test the returned index and not
    // the version.
    EXPECT_EQ(version, 0);
}

TEST(Util, GetFrameBits)
{
    // Only quob_init has run, so each field the frame arithmetic depends on is set by hand below.
    QuobRecord r;
    encoder_state *gfc = r.gf.internal;
    r.gf.mpeg_version = 1;
    r.gf.out_samplerate = 44100;
    gfc->bitrate_index = 9;  // 128 kbit/s
    gfc->sideinfo_len = 36;
    gfc->granules_per_frame = 2;
    int bits, mean;
    gfc->padding = 0;
    getframebits(&r.gf, &bits, &mean);
    // 144000*128/44100 is cut to 417 bytes, or 3336 bits. Less 36*8 bits of side information, 3048
    // remain, 1524 for each of the two granules.
    EXPECT_EQ(bits, 3336);
    EXPECT_EQ(mean, 1524);
    gfc->padding = 1;
    getframebits(&r.gf, &bits, &mean);
    // Padding adds one byte: 418*8 = 3344 bits, and (3344 - 288)/2 = 1528.
    EXPECT_EQ(bits, 3344);
    EXPECT_EQ(mean, 1528);

    // MPEG-2 at 22.05 kHz, 64 kbit/s mono: 72000*64/22050 = 208 bytes.
    r.gf.mpeg_version = 0;
    r.gf.out_samplerate = 22050;
    gfc->bitrate_index = 8;
    gfc->sideinfo_len = 13;
    gfc->granules_per_frame = 1;
    gfc->padding = 0;
    getframebits(&r.gf, &bits, &mean);
    EXPECT_EQ(bits, 208 * 8);
    EXPECT_EQ(mean, 208 * 8 - 13 * 8);

    // Free format reads the requested bitrate.
    r.gf.mpeg_version = 1;
    r.gf.out_samplerate = 48000;
    r.gf.bitrate_kbps = 448;
    // Index 0 selects free format, where the table has no rate to give; 448 would not be found in
    // it anyway. The frame is 1344 bytes.
    gfc->bitrate_index = 0;
    gfc->sideinfo_len = 36;
    gfc->granules_per_frame = 2;
    getframebits(&r.gf, &bits, &mean);
    EXPECT_EQ(bits, 144000 * 448 / 48000 * 8);
}

TEST(Util, CopyBuffer)
{
    QuobRecord r;
    encoder_state *gfc = r.gf.internal;
    init_bit_stream_w(gfc);
    ASSERT_NE(gfc->bitstream.byte_buffer, nullptr);
    EXPECT_EQ(gfc->bitstream.buf_size, 16384);
    // byte_index is the position of the last byte written, not a count: -1 means empty, and 9
    // below means ten bytes are waiting.
    EXPECT_EQ(gfc->bitstream.byte_index, -1);
    unsigned char out[16];
    EXPECT_EQ(copy_buffer(out, 16, &gfc->bitstream), 0);

    for (int i = 0; i < 10; i++) gfc->bitstream.byte_buffer[i] = (unsigned char)(i + 1);
    gfc->bitstream.byte_index = 9;
    gfc->bitstream.bit_index = 3;
    // Ten bytes do not fit in five. The call refuses as a whole and keeps the buffer, so the next
    // call can still fetch everything.
    EXPECT_EQ(copy_buffer(out, 5, &gfc->bitstream), -1);
    EXPECT_EQ(gfc->bitstream.byte_index, 9);  // left unchanged
    EXPECT_EQ(copy_buffer(out, 0, &gfc->bitstream), 10);  // 0 = unlimited
    for (int i = 0; i < 10; i++) EXPECT_EQ(out[i], i + 1);
    EXPECT_EQ(gfc->bitstream.byte_index, -1);
    EXPECT_EQ(gfc->bitstream.bit_index, 0);
}

TEST(Util, FskipReportsShortfall)
{
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 3000; i++) fputc(i & 0xff, f);
    rewind(f);
    EXPECT_EQ(fskip(f, 2500), 0);
    EXPECT_EQ(ftell(f), 2500);
    EXPECT_EQ(fgetc(f), 2500 & 0xff);
    // 2500 bytes skipped and one read leave 499 of the 3000, so a skip of 1000 falls 501 short.
    EXPECT_EQ(fskip(f, 1000), 501);
    fclose(f);
}

TEST(Util, ByteOrder)
{
    const uint16_t probe = 0x0102;
    unsigned char b[2];
    std::memcpy(b, &probe, 2);
    // A big-endian host stores the 0x01 byte of 0x0102 first and counts as 1; a little-endian host
    // stores 0x02 first and counts as 2.
    const int host = b[0] == 1 ? 1 : 2;
    EXPECT_EQ(DetermineByteOrder(), host);
    // The input readers' test hook stands in for the probe there alone.
    int saved = ForcedByteOrder;
    // 0 means nothing is forced, so host_byte_order falls back to the real order.
    ForcedByteOrder = 0;
    EXPECT_EQ(host_byte_order(), host);
    ForcedByteOrder = 1;
    EXPECT_EQ(host_byte_order(), 1);
    EXPECT_EQ(DetermineByteOrder(), host);
    // The hook is a global shared with the other tests of the process, so its earlier value has to
    // come back.
    ForcedByteOrder = saved;

    int16_t words[3] = {0x1234, (int16_t)0xFF00, 0x0001};
    SwapBytesInWords(words, 3);
    EXPECT_EQ((uint16_t)words[0], 0x3412);
    EXPECT_EQ((uint16_t)words[1], 0x00FF);
    EXPECT_EQ((uint16_t)words[2], 0x0100);
}

TEST(Util, PsychoacousticFormulas)
{
    // The formula takes kHz and holds its argument within limits, so inputs below 0.01 or above 18
    // give the value at the limit. freq2bark and freq2cbw below take Hz.
    EXPECT_EQ(ATHformula(0.001), ATHformula(0.01));
    EXPECT_EQ(ATHformula(20.0), ATHformula(18.0));
    // At 1 kHz: 3.64 - 6.5 e^(-0.6*2.3^2) + 0.001
    double expect = 3.64 - 6.5 * std::exp(-0.6 * 2.3 * 2.3) + 0.001;
    EXPECT_NEAR(ATHformula(1.0), expect, 1e-12);
    EXPECT_NEAR(freq2bark(1000.0), 13.0 * std::atan(0.76) + 3.5 * std::atan(1.0 / 56.25), 1e-12);
    EXPECT_NEAR(freq2cbw(1000.0), 25.0 + 75.0 * std::pow(2.4, 0.69), 1e-12);
    EXPECT_EQ(freq2bark(0.0), 0.0);
}

TEST(Util, ShortBlockReorderRoundTrip)
{
    // 44.1 kHz short bands
    const int32_t s[14] = {0, 4, 8, 12, 16, 22, 30, 40, 52, 66, 84, 106, 136, 192};
    double x[576];
    for (int i = 0; i < 576; i++) x[i] = i;
    // Beforehand line l of window w lies at 3*l + w; afterwards each band holds its three windows
    // one after another. Since x[i] started as i, each value names the place it came from.
    freorder(s, x);
    // band 1, window 2 starts after band 0 (3*4 lines) and band 1 windows 0,1
    EXPECT_EQ(x[0], 0 * 3 + 0);
    EXPECT_EQ(x[4], 0 * 3 + 1);   // band 0, window 1, line 0
    // Band 1 starts at 12 and its windows are 4 lines wide, so window 2 begins at 20. Its first
    // line came from 4*3 + 2 = 14.
    EXPECT_EQ(x[12 + 8], 4 * 3 + 2);  // band 1, window 2, line 4
    fun_reorder(s, x);
    for (int i = 0; i < 576; i++) EXPECT_EQ(x[i], i);

    int32_t ix[576];
    for (int i = 0; i < 576; i++) ix[i] = i;
    ireorder(s, ix);
    // The round trip above restored x to 0..575, so reordering it again gives the reference for
    // the integer version.
    freorder(s, x);
    for (int i = 0; i < 576; i++) EXPECT_EQ(ix[i], (int)x[i]);
    iun_reorder(s, ix);
    for (int i = 0; i < 576; i++) EXPECT_EQ(ix[i], i);
}

TEST(Util, DisplayBitrates)
{
    FILE *f = tmpfile();
    display_bitrates(f);
    // A stream that was just written must be repositioned before it is read.
    rewind(f);
    char buf[2048] = {0};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    EXPECT_EQ(std::string(buf, n),
              "\nMPEG1 layer III samplerates(kHz): 32 44.1 48 \n"
              "bitrates(kbs): 32 40 48 56 64 80 96 112 128 160 192 224 256 320 \n"
              "\nMPEG2 layer III samplerates(kHz): 16 22.05 24 \n"
              "bitrates(kbs): 8 16 24 32 40 48 56 64 80 96 112 128 144 160 \n"
              "\nMPEG2.5 layer III samplerates(kHz): 8 11.025 12 \n"
              "bitrates(kbs): 8 16 24 32 40 48 56 64 80 96 112 128 144 160 \n");
}

}  // namespace
