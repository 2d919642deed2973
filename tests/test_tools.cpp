// Self-tests of the test tools: the frame walker (mp3walk), the libmad
// wrapper (mad_decode) and their command-line programs, and the signal
// generators and analysis helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "mad_decode.h"
#include "mp3walk.h"
#include "signals.h"
#include "testutil.h"

namespace {

// ------------------------------------------------------------ building frames

// Most significant bit first, as in the bitstream.
struct BitWriter {
    // Holds the bits packed so far. The last byte is partly filled whenever nbits is not a
    // multiple of 8, and its unused low bits are already 0, so the buffer can be copied out at any
    // moment as zero-padded bytes.
    std::vector<uint8_t> bytes;
    size_t nbits = 0;
    // Appends the low n bits of v, highest first. Bits of v above n are dropped without notice, so
    // the caller must pass the right field width. For example put(5, 3) on an empty writer appends
    // 1, 0, 1 and leaves the single byte 0xA0.
    void put(uint32_t v, int n)
    {
        for (int i = n - 1; i >= 0; i--) {
            // A new zero byte is opened just before its first bit is stored. Because of that
            // bytes.back() on the next line exists, and a call with n = 0 adds nothing.
            if (nbits % 8 == 0) bytes.push_back(0);
            if ((v >> i) & 1) bytes.back() |= (uint8_t)(0x80 >> (nbits % 8));
            nbits++;
        }
    }
    // A string of '0'/'1'; spaces are ignored.
    void put(const std::string &bits)
    {
        for (char c : bits)
            if (c == '0' || c == '1') put((uint32_t)(c - '0'), 1);
    }
};

// Counts the same characters that BitWriter::put accepts, so a part2_3_length taken from it equals
// the number of bits written. kGr0Bits gives 40 and kGr1Bits gives 51, whatever spaces are used
// for grouping.
size_t bit_count(const std::string &bits)
{
    size_t n = 0;
    for (char c : bits) n += c == '0' || c == '1';
    return n;
}

// The side information serialised field by field in transmission order.
void put_side_info(BitWriter *w, const mp3walk::SideInfo &si, bool lsf, int nch)
{
    // The order and widths below must match the bitstream exactly, since one wrong width shifts
    // each later field. For MPEG-1 mono the sum is 9 + 5 + 4 + 2 * 59 = 136 bits, or 17 bytes; for
    // MPEG-2 with two channels it is 8 + 2 + 2 * 63 = 136 bits, again 17 bytes.
    w->put((uint32_t)si.main_data_begin, lsf ? 8 : 9);
    w->put((uint32_t)si.private_bits, lsf ? (nch == 1 ? 1 : 2) : (nch == 1 ? 5 : 3));
    // The scfsi flags are sent once per channel, ahead of both granules. MPEG-2 has a single
    // granule with nothing to reuse scalefactors from, so it has no such field.
    if (!lsf)
        for (int ch = 0; ch < nch; ch++)
            for (int k = 0; k < 4; k++) w->put((uint32_t)si.scfsi[ch][k], 1);
    // Granules form the outer loop and channels the inner one, as in the stream: granule 0 of both
    // channels comes before granule 1 of either.
    for (int gr = 0; gr < (lsf ? 1 : 2); gr++)
        for (int ch = 0; ch < nch; ch++) {
            const mp3walk::Granule &g = si.gr[gr][ch];
            w->put((uint32_t)g.part2_3_length, 12);
            w->put((uint32_t)g.big_values, 9);
            w->put((uint32_t)g.global_gain, 8);
            w->put((uint32_t)g.scalefac_compress, lsf ? 9 : 4);
            w->put((uint32_t)g.window_switching_flag, 1);
            // Both branches write 22 bits (2 + 1 + 10 + 9 against 15 + 4 + 3), so the side
            // information has a fixed size whatever the block type. A window-switched granule
            // sends two table numbers and no region counts.
            if (g.window_switching_flag) {
                w->put((uint32_t)g.block_type, 2);
                w->put((uint32_t)g.mixed_block_flag, 1);
                for (int r = 0; r < 2; r++) w->put((uint32_t)g.table_select[r], 5);
                for (int k = 0; k < 3; k++) w->put((uint32_t)g.subblock_gain[k], 3);
            } else {
                for (int r = 0; r < 3; r++) w->put((uint32_t)g.table_select[r], 5);
                w->put((uint32_t)g.region0_count, 4);
                w->put((uint32_t)g.region1_count, 3);
            }
            // MPEG-2 does not send preflag, so a value set in the struct is lost there. It has 9
            // bits for scalefac_compress instead of 4, which makes its granule 63 bits long
            // against 59.
            if (!lsf) w->put((uint32_t)g.preflag, 1);
            w->put((uint32_t)g.scalefac_scale, 1);
            w->put((uint32_t)g.count1table_select, 1);
        }
}

// One frame: 4 header bytes, the CRC word when the header asks for it (computed
// here bit by bit, independently of the walker), the side information and
// `main_bits` as the start of the main-data bytes, zero-padded to `length`.
std::string make_frame(const uint8_t hdr[4], int length, const mp3walk::SideInfo &si, bool lsf, int nch,
                       const std::string &main_bits)
{
    // The side information is built before anything is added to the frame, because the CRC covers
    // it but is stored in front of it.
    BitWriter side;
    put_side_info(&side, si, lsf, nch);
    // The protection bit of the header is inverted: 0 means that a CRC word follows. 0xFA and 0xF2
    // as second byte ask for it, 0xFB does not.
    bool crc = (hdr[1] & 1) == 0;
    std::string f(reinterpret_cast<const char *>(hdr), 4);
    if (crc) {
        // Polynomial division, MSB first, over header bytes 2-3 and the side info.
        std::vector<uint8_t> covered = {hdr[2], hdr[3]};
        covered.insert(covered.end(), side.bytes.begin(), side.bytes.end());
        // The register starts with all ones, which is also what crc16 is expected to return for
        // empty input in Crc16CheckValue.
        uint16_t c = 0xFFFF;
        for (uint8_t byte : covered)
            for (int b = 7; b >= 0; b--) {
                // The input bit is combined with the register's top bit before the shift. If they
                // differ, the polynomial 0x8005 is subtracted by XOR after the shift; the term
                // x^16 is the bit that has just been shifted out.
                bool top = ((c >> 15) & 1) != ((byte >> b) & 1);
                c = (uint16_t)(c << 1);
                if (top) c ^= 0x8005;
            }
        // The CRC word is stored high byte first, like the other multi-byte values of the
        // bitstream.
        f.push_back((char)(c >> 8));
        f.push_back((char)(c & 0xFF));
    }
    f.append(side.bytes.begin(), side.bytes.end());
    BitWriter md;
    md.put(main_bits);
    f.append(md.bytes.begin(), md.bytes.end());
    // ADD_FAILURE marks the test as failed but does not leave the function, so the resize that
    // follows still returns a string of exactly `length` bytes, cut short in that case.
    if ((int)f.size() > length) ADD_FAILURE() << "frame content exceeds the frame length";
    // The zero padding fills the main-data area up to the nominal frame size. The decoder sees it
    // as ancillary bits as long as no granule's part2_3_length reaches into it.
    f.resize((size_t)length, '\0');
    return f;
}

// MPEG-1 Layer III, 48 kHz, 64 kbit/s (192 bytes), single channel, with CRC,
// private bit, copyright, original, emphasis 50/15.
const uint8_t kMpeg1Header[4] = {0xFF, 0xFA, 0x55, 0xCD};

// Granule 0: long block, scalefac_compress 5 (slen 1/1: 21 bits), big_values 3
// with tables 1 and 2, two count1 quadruples with table A.
const std::string kGr0Bits =
    "010101010101010101010"  // scalefactors of bands 0..20: 0,1,0,1,...
    "000 0 1"                // table 1 (1,1), signs +,- -> (1,-1)
    "1"                      // table 1 (0,0)
    "00010 0 0"              // table 2 (2,1), signs +,+
    "0111 1"                 // table A (1,0,0,0), sign - -> (-1,0,0,0)
    "1";                     // table A (0,0,0,0)
// Granule 1: scfsi 1010 (bands 0-5 and 11-15 reused), scalefac_compress 15
// (slen 4/3), one pair with table 16 (1 linbit): escape 15 + 1 = 16, then one
// count1 quadruple with table B.
const std::string kGr1Bits =
    "0001 0010 0011 0100 0101"  // bands 6..10: 1..5 (4 bits)
    "111 110 101 100 011"       // bands 16..20: 7..3 (3 bits)
    "000001100 1 0"             // table 16 (15,0), linbit 1 -> 16, sign +
    "1110 1";                   // table B (0,0,0,1), sign - -> (0,0,0,-1)

// Side information that goes with kGr0Bits and kGr1Bits. The lengths are counted from the strings,
// but the other fields must be changed together with the strings by hand, since they decide how
// those bits are read. Tests also take this as a valid starting point and spoil a single field of
// it.
mp3walk::SideInfo mpeg1_side_info()
{
    mp3walk::SideInfo si;
    si.main_data_begin = 0;
    // 0x15 is 10101 and fills the five private bits that a single-channel MPEG-1 frame has. With
    // the alternating pattern a shift by one bit changes the value.
    si.private_bits = 0x15;
    // Flags 0 and 2 stand for bands 0 to 5 and 11 to 15. Granule 1 then carries no bits for these
    // eleven bands and takes their scalefactors from granule 0.
    si.scfsi[0][0] = 1, si.scfsi[0][2] = 1;
    mp3walk::Granule &a = si.gr[0][0];
    a.part2_3_length = (int)bit_count(kGr0Bits);
    a.big_values = 3;
    a.global_gain = 170;
    a.scalefac_compress = 5;
    a.table_select[0] = 1, a.table_select[1] = 2, a.table_select[2] = 0;
    a.region0_count = 0, a.region1_count = 0;
    a.count1table_select = 0;
    mp3walk::Granule &b = si.gr[1][0];
    b.part2_3_length = (int)bit_count(kGr1Bits);
    b.big_values = 1;
    b.global_gain = 171;
    b.scalefac_compress = 15;
    // With one pair, only table 16 is used for decoding. Table 5 in the third slot is never
    // reached, yet it must come back from the parser unchanged, which shows that the 5-bit fields
    // are read at the right place.
    b.table_select[0] = 16, b.table_select[1] = 0, b.table_select[2] = 5;
    b.region0_count = 0, b.region1_count = 0;
    b.preflag = 1;
    b.scalefac_scale = 1;
    b.count1table_select = 1;
    return si;
}

// MPEG-2 Layer III, 22.05 kHz, 32 kbit/s (104 bytes), joint stereo with
// intensity stereo (mode extension 1), with CRC.
const uint8_t kMpeg2Header[4] = {0xFF, 0xF2, 0x40, 0x54};

// Channel 0: short blocks, scalefac_compress 100 (slen 1,1,1,0; 27 bits), two
// pairs with table 1, one zero quadruple with table B.
const std::string kLsfCh0Bits =
    "101010101 010101010 110011001"  // 27 one-bit scalefactors, short bands 0..8
    "001 1"                          // table 1 (0,1), sign - -> (0,-1)
    "01 0"                           // table 1 (1,0), sign + -> (1,0)
    "1111";                          // table B (0,0,0,0)
// Channel 1 (intensity-coded right channel, short blocks too, as joint
// stereo requires): scalefac_compress 380, so 380 >> 1 = 190 -> slen 0,2,2,0
// (row 4, short: 12, 9, 9, 6 values); no Huffman data.
const std::string kLsfCh1Bits =
    "00 01 10 11 00 01 10 11 00"  // values 12..20: short bands 4..6
    "11 10 01 00 11 10 01 00 11"; // values 21..29: short bands 7..9

// Side information that goes with kLsfCh0Bits and kLsfCh1Bits. Both channels must keep the same
// block type, because the frame is joint stereo; WalkerMpeg2FrameAllFields changes channel 1 to a
// long block to provoke the stereo error.
mp3walk::SideInfo mpeg2_side_info()
{
    mp3walk::SideInfo si;
    si.main_data_begin = 0;
    // Two-channel MPEG-2 frames have two private bits, so 2 is sent as the bits 1 and 0.
    si.private_bits = 2;
    mp3walk::Granule &a = si.gr[0][0];
    a.part2_3_length = (int)bit_count(kLsfCh0Bits);
    a.big_values = 2;
    a.global_gain = 140;
    // For a channel that is not intensity-coded, values below 400 are split as (100 >> 4) / 5 = 1,
    // (100 >> 4) % 5 = 1, (100 % 16) >> 2 = 1 and 100 % 4 = 0. Three groups of nine short-block
    // values with one bit each give the 27 scalefactor bits.
    a.scalefac_compress = 100;
    a.window_switching_flag = 1;
    a.block_type = 2;
    a.table_select[0] = 1, a.table_select[1] = 7;
    a.subblock_gain[0] = 1, a.subblock_gain[1] = 2, a.subblock_gain[2] = 7;
    a.count1table_select = 1;
    mp3walk::Granule &b = si.gr[0][1];
    b.part2_3_length = (int)bit_count(kLsfCh1Bits);
    b.big_values = 0;
    b.global_gain = 120;
    // The right channel of an intensity-stereo frame reads this field differently: 380 is halved
    // to 190, and 190 - 180 = 10 is split into 10 >> 4 = 0, 10 >> 2 = 2 and 10 % 4 = 2, with the
    // fourth length 0. The same number in channel 0 would give other lengths.
    b.scalefac_compress = 380;
    b.window_switching_flag = 1;
    b.block_type = 2;
    b.scalefac_scale = 1;
    return si;
}

// Compares the fields that were sent with those the walker read back. preflag is not compared,
// since MPEG-2 does not send it; the tests check it on their own, as they do with the values the
// walker derives, such as region starts and bit counts.
void expect_same_fields(const mp3walk::Granule &want, const mp3walk::Granule &got, const std::string &where)
{
    SCOPED_TRACE(where);
    EXPECT_EQ(got.part2_3_length, want.part2_3_length);
    EXPECT_EQ(got.big_values, want.big_values);
    EXPECT_EQ(got.global_gain, want.global_gain);
    EXPECT_EQ(got.scalefac_compress, want.scalefac_compress);
    EXPECT_EQ(got.window_switching_flag, want.window_switching_flag);
    EXPECT_EQ(got.block_type, want.block_type);
    EXPECT_EQ(got.mixed_block_flag, want.mixed_block_flag);
    // The third table number is not in the stream for a window-switched granule, so it is compared
    // for other granules only.
    for (int r = 0; r < (want.window_switching_flag ? 2 : 3); r++) EXPECT_EQ(got.table_select[r], want.table_select[r]);
    for (int k = 0; k < 3; k++) EXPECT_EQ(got.subblock_gain[k], want.subblock_gain[k]);
    // For a window-switched granule the region counts are not sent either. Equality then means
    // that the walker leaves in them what the expected granule also has without having set them.
    EXPECT_EQ(got.region0_count, want.region0_count);
    EXPECT_EQ(got.region1_count, want.region1_count);
    EXPECT_EQ(got.scalefac_scale, want.scalefac_scale);
    EXPECT_EQ(got.count1table_select, want.count1table_select);
}

// Options for tests that look at Granule::values line by line. Tests that need issues or bit
// counts alone call the walker with its defaults.
mp3walk::Options keep_values()
{
    mp3walk::Options o;
    o.keep_values = true;
    return o;
}

// ------------------------------------------------------------ CRC and headers

TEST(Tools, Crc16CheckValue)
{
    const char *check = "123456789";
    EXPECT_EQ(mp3walk::crc16(reinterpret_cast<const uint8_t *>(check), 9), 0xAEE7);
    // With no bytes the result is the untouched start value, so a null pointer is acceptable when
    // the length is 0.
    EXPECT_EQ(mp3walk::crc16(nullptr, 0), 0xFFFF);
    // Feeding in two parts gives the same value.
    uint16_t part = mp3walk::crc16(reinterpret_cast<const uint8_t *>(check), 4);
    // The third argument is the register left by the earlier bytes. After 4 bytes the remaining 5
    // are fed in from it, and the sum of both steps must equal the single pass over all 9.
    EXPECT_EQ(mp3walk::crc16(reinterpret_cast<const uint8_t *>(check) + 4, 5, part), 0xAEE7);
}

// Checks hand-worked headers against parse_header, among them each kind of reserved code, then the
// single-bit fields of the two headers that the frame tests rest on.
TEST(Tools, HeaderParsing)
{
    struct Case {
        uint8_t b[4];
        bool valid;
        int mpeg, layer, bitrate, rate, channels, length, side;
    } cases[] = {
        {{0xFF, 0xFB, 0x92, 0x64}, true, 1, 3, 128, 44100, 2, 418, 32},  // padding set
        {{0xFF, 0xFB, 0x90, 0xC0}, true, 1, 3, 128, 44100, 1, 417, 17},
        {{0xFF, 0xFA, 0x55, 0xCD}, true, 1, 3, 64, 48000, 1, 192, 17},
        {{0xFF, 0xF3, 0x80, 0x00}, true, 2, 3, 64, 22050, 2, 208, 17},
        {{0xFF, 0xF3, 0x88, 0xC0}, true, 2, 3, 64, 16000, 1, 288, 9},
        {{0xFF, 0xE3, 0x18, 0x00}, true, 25, 3, 8, 8000, 2, 72, 17},
        {{0xFF, 0xE3, 0x14, 0xC0}, true, 25, 3, 8, 12000, 1, 48, 9},
        {{0xFF, 0xFD, 0x80, 0x00}, true, 1, 2, 128, 44100, 2, 417, 0},
        {{0xFF, 0xFF, 0x90, 0x00}, true, 1, 1, 288, 44100, 2, 312, 0},
        {{0xFF, 0xF9, 0x90, 0x00}, false, 0, 0, 0, 0, 0, 0, 0},  // reserved layer
        {{0xFF, 0xEB, 0x90, 0x00}, false, 0, 0, 0, 0, 0, 0, 0},  // reserved version
        {{0xFF, 0xFB, 0xF0, 0x00}, false, 0, 0, 0, 0, 0, 0, 0},  // bitrate index 15
        {{0xFF, 0xFB, 0x9C, 0x00}, false, 0, 0, 0, 0, 0, 0, 0},  // sampling index 3
        {{0xFF, 0x1B, 0x90, 0x00}, false, 0, 0, 0, 0, 0, 0, 0},  // no sync
    };
    for (const auto &c : cases) {
        mp3walk::Header h;
        SCOPED_TRACE(testing::Message() << std::hex << (int)c.b[1] << " " << (int)c.b[2] << " " << (int)c.b[3]);
        ASSERT_EQ(mp3walk::parse_header(c.b, &h), c.valid);
        // For a rejected header the expected numbers in the table are mere fillers and must not be
        // compared.
        if (!c.valid) continue;
        EXPECT_EQ(h.mpeg, c.mpeg);
        EXPECT_EQ(h.layer, c.layer);
        EXPECT_EQ(h.bitrate, c.bitrate);
        EXPECT_EQ(h.sample_rate, c.rate);
        EXPECT_EQ(h.channels, c.channels);
        EXPECT_EQ(h.frame_length, c.length);
        EXPECT_EQ(h.side_info_bytes, c.side);
    }
    mp3walk::Header h;
    ASSERT_TRUE(mp3walk::parse_header(kMpeg1Header, &h));
    EXPECT_TRUE(h.protection);
    EXPECT_EQ(h.private_bit, 1);
    EXPECT_EQ(h.mode, 3);
    EXPECT_EQ(h.copyright, 1);
    EXPECT_EQ(h.original, 1);
    EXPECT_EQ(h.emphasis, 1);
    ASSERT_TRUE(mp3walk::parse_header(kMpeg2Header, &h));
    EXPECT_EQ(h.mode, 1);
    EXPECT_EQ(h.mode_extension, 1);
    EXPECT_EQ(h.copyright, 0);
    EXPECT_EQ(h.original, 1);
    EXPECT_EQ(h.samples_per_frame, 576);
}

// Every header the parser accepts against tests/data/header_tables.txt:
// bitrates, sampling rates, samples per frame, side-information sizes and
// Layer III frame lengths (the walker's frame lengths rest on these).
TEST(Tools, HeaderFieldsMatchData)
{
    const mp3walk::ReferenceTables &t = mp3walk::standard_tables();
    const struct {
        int bits;
        int version;      // index in the tables: 0 MPEG-1, 1 MPEG-2, 2 MPEG-2.5
        const char *name;
    } versions[] = {{3, 0, "1"}, {2, 1, "2"}, {0, 2, "2.5"}};
    for (const auto &v : versions) EXPECT_EQ(t.version_of_bits[v.bits], v.version) << v.name;
    // Version code 1 is reserved and must map to no table row at all.
    EXPECT_EQ(t.version_of_bits[1], -1);
    // The layer code in the header counts down: 3 is Layer I, 2 is Layer II and 1 is Layer III,
    // hence 4 - layer here and in the header built further down. Code 0 is reserved.
    for (int layer = 1; layer <= 3; layer++) EXPECT_EQ(t.layer_of_bits[4 - layer], layer);
    EXPECT_EQ(t.layer_of_bits[0], 0);
    int checked = 0;
    for (const auto &v : versions)
        for (int layer = 1; layer <= 3; layer++)
            for (int bi = 1; bi <= 14; bi++)
                for (int si = 0; si < 3; si++)
                    for (int mode : {0, 3}) {
                        // MPEG-2.5 is tested with Layer III alone, which is why the expected total
                        // at the end has a single group of 3 sampling rates for it.
                        if (v.bits == 0 && layer != 3) continue;
                        // Puts the header together bit by bit: the lower part of the sync word,
                        // version, layer and a protection bit of 1 for no CRC; then bitrate index,
                        // sampling index and the padding bit, which is the 2; then the channel
                        // mode in the top two bits.
                        const uint8_t b[4] = {0xFF, (uint8_t)(0xE0 | v.bits << 3 | (4 - layer) << 1 | 1),
                                              (uint8_t)(bi << 4 | si << 2 | 2), (uint8_t)(mode << 6)};
                        mp3walk::Header h;
                        ASSERT_TRUE(mp3walk::parse_header(b, &h));
                        SCOPED_TRACE(std::string("MPEG-") + v.name + " layer " + std::to_string(layer) + " index " +
                                     std::to_string(bi) + " fs " + std::to_string(si));
                        const int lsf = v.version == 0 ? 0 : 1;  // MPEG-2.5 uses MPEG-2's rows
                        EXPECT_EQ(h.bitrate, t.bitrate[lsf][layer - 1][bi]);
                        EXPECT_EQ(h.sample_rate, t.fs[v.version][si]);
                        EXPECT_EQ(h.samples_per_frame, t.samples_per_frame[v.version][layer - 1]);
                        EXPECT_EQ(h.padding, 1);
                        if (layer == 3) {
                            EXPECT_EQ(h.side_info_bytes, t.side_info_bytes[lsf][mode == 3 ? 0 : 1]);
                            const int slot = t.slot_bytes_layer3[v.version];
                            // The division drops the fraction and the 1 is the padding byte that
                            // each header here asks for. With 144 for MPEG-1, 128 kbit/s at 44.1
                            // kHz gives 417 + 1 = 418. The order matters, as dividing before
                            // multiplying would lose bytes.
                            EXPECT_EQ(h.frame_length, slot * h.bitrate * 1000 / h.sample_rate + 1);
                        }
                        checked++;
                    }
    // Shows that the loops really ran. Two modes, 14 bitrates and 9 + 9 + 3 combinations of layer
    // and sampling rate make 588 headers.
    EXPECT_EQ(checked, 2 * (3 * 3 + 3 * 3 + 3) * 14);
}

TEST(Tools, GranuleFieldLimits)
{
    mp3walk::Granule ok;
    // The starting point has to pass with no complaint, and it sits on the limits: 31 is the
    // highest table number, and the region counts add up to the last band. Each case then breaks
    // one field, so that exactly one problem may be reported.
    ok.table_select[0] = 31;
    ok.region0_count = 15, ok.region1_count = 5;  // 15 + 5 + 2 = 22: last band
    struct Case {
        const char *what;
        // The lambdas capture nothing, so they convert to plain function pointers and the cases
        // can stay in an ordinary array.
        void (*spoil)(mp3walk::Granule *);
        bool lsf;
    } cases[] = {
        {"big_values", [](mp3walk::Granule *g) { g->big_values = 289; }, false},
        {"part2_3_length", [](mp3walk::Granule *g) { g->part2_3_length = 4096; }, false},
        {"global_gain", [](mp3walk::Granule *g) { g->global_gain = 256; }, false},
        {"scalefac_compress", [](mp3walk::Granule *g) { g->scalefac_compress = 16; }, false},
        {"scalefac_compress", [](mp3walk::Granule *g) { g->scalefac_compress = 512; }, true},
        {"table_select[1]", [](mp3walk::Granule *g) { g->table_select[1] = 4; }, false},
        {"table_select[2]", [](mp3walk::Granule *g) { g->table_select[2] = 14; }, false},
        {"region0_count + region1_count + 2", [](mp3walk::Granule *g) { g->region1_count = 6; }, false},
        {"block_type with window switching",
         [](mp3walk::Granule *g) { g->window_switching_flag = 1, g->block_type = 0; }, false},
        {"block_type without window switching", [](mp3walk::Granule *g) { g->block_type = 2; }, false},
        {"count1table_select", [](mp3walk::Granule *g) { g->count1table_select = 2; }, false},
    };
    std::vector<std::string> problems;
    mp3walk::check_granule_fields(ok, false, &problems);
    // The streamed message is evaluated only when the expectation fails, so problems[0] is not
    // touched while the vector is empty.
    EXPECT_TRUE(problems.empty()) << problems[0];
    for (const auto &c : cases) {
        // Every case starts from a new copy of the valid granule, so a field spoiled earlier
        // cannot add a second problem.
        mp3walk::Granule g = ok;
        c.spoil(&g);
        problems.clear();
        mp3walk::check_granule_fields(g, c.lsf, &problems);
        // Has to be an ASSERT, because the next line reads problems[0]. That line uses rfind with
        // position 0 as a test for "begins with": the message must start with the field's name.
        ASSERT_EQ(problems.size(), 1u) << c.what;
        EXPECT_EQ(problems[0].rfind(c.what, 0), 0u) << problems[0];
    }
    // scalefac_compress 500 is legal for MPEG-2 only.
    mp3walk::Granule g = ok;
    // 500 needs 9 bits. MPEG-1 has 4 bits for this field and stops at 15, whereas MPEG-2 goes up
    // to 511, the last value before the 512 that was refused above.
    g.scalefac_compress = 500;
    problems.clear();
    mp3walk::check_granule_fields(g, true, &problems);
    EXPECT_TRUE(problems.empty());
}

// Words of a table file without comments, for comparing copies.
std::vector<std::string> table_words(const std::string &text)
{
    std::vector<std::string> words;
    std::istringstream lines(text);
    std::string line, w;
    while (std::getline(lines, line)) {
        // Without a '#' find returns npos and substr keeps the whole line. Since the rest is split
        // at white space, copies that differ in comments, spacing or line breaks compare as equal.
        line = line.substr(0, line.find('#'));
        std::istringstream ss(line);
        while (ss >> w) words.push_back(w);
    }
    return words;
}

// Both table tests fill their temporary directories from this list, so it has to name each file
// the loader reads. A file missing here would be neither compared with the reference copy nor
// present in those directories.
const char *const kTableFiles[] = {"huffman_pairs.txt", "huffman_quads.txt", "l3_small_tables.txt", "sfb_bands.txt",
                                   "header_tables.txt", "window_C.txt",      "window_D.txt"};

// The standard's tables come from tests/data: each file equals the shared
// reference copy (when present), and every code list is a complete prefix
// code (Kraft sum exactly 1, no word a prefix of another).
TEST(Tools, WalkerTablesAreSound)
{
    std::string ref_dir = std::string(QUOB_VECTORS_DIR) + "/..";
    for (const char *name : kTableFiles) {
        std::string ours = testutil::read_file(std::string(QUOB_TEST_DATA) + "/" + name);
        ASSERT_FALSE(ours.empty()) << name;
        std::string ref = ref_dir + "/" + name;
        // A missing reference copy is passed over, so this comparison takes place only on machines
        // that have one. The checks of the code lists below run regardless.
        if (std::filesystem::exists(ref)) {
            EXPECT_EQ(table_words(ours), table_words(testutil::read_file(ref))) << name;
        }
    }
    // Code words per list: pair tables by number, quads as 32 and 33.
    const mp3walk::ReferenceTables &t = mp3walk::standard_tables();
    // An entry comes into being at its first push_back. Table numbers without any code words
    // therefore never appear, and the size check below counts real lists only.
    std::map<int, std::vector<std::string>> lists;
    for (int n = 0; n < 32; n++)
        for (const std::string &c : t.pair_code[n])
            if (!c.empty()) lists[n].push_back(c);
    for (int q = 0; q < 2; q++)
        for (const std::string &c : t.quad_code[q]) lists[32 + q].push_back(c);
    EXPECT_EQ(lists.size(), 17u);  // 15 distinct pair code lists and two quadruple tables
    for (auto &[n, words] : lists) {
        uint64_t kraft = 0;
        for (const auto &c : words) {
            // Keeps the shift on the next line from going negative. 19 bits is the longest word
            // accepted here.
            ASSERT_LE(c.size(), 19u);
            // A word of n bits takes up 2^(19 - n) of the 2^19 possible 19-bit strings. The words
            // 1, 01 and 00, for instance, take 2^18 + 2^17 + 2^17 = 2^19, which is a complete
            // code. A smaller sum means that some bit strings decode to nothing.
            kraft += 1ull << (19 - c.size());
        }
        EXPECT_EQ(kraft, 1ull << 19) << "table " << n;
        // After sorting, a word that is the prefix of others stands directly before one of them,
        // so comparing neighbours is enough. A word listed twice is caught as well, because it is
        // a prefix of its twin.
        std::sort(words.begin(), words.end());
        for (size_t i = 1; i < words.size(); i++)
            EXPECT_NE(words[i].rfind(words[i - 1], 0), 0u) << "table " << n << ": " << words[i - 1] << " / " << words[i];
    }
    // A damaged table file turns the data check off with an issue, never silently.
    testutil::TempDir dir;
    for (const char *name : kTableFiles)
        testutil::write_file(dir.file(name), testutil::read_file(std::string(QUOB_TEST_DATA) + "/" + name));
    std::string q = testutil::read_file(dir.file("huffman_quads.txt"));
    q.replace(q.find(" 0101\n"), 6, " 1101\n");  // value 1 of table A now clashes with table A's "1"
    testutil::write_file(dir.file("huffman_quads.txt"), q);
    mp3walk::Options o;
    o.table_dir = dir.path();
    // The stream is empty, so the one issue expected can come only from loading the tables.
    mp3walk::Result r = mp3walk::walk_bytes(std::string(), o);
    EXPECT_FALSE(r.tables_loaded);
    EXPECT_EQ(r.count("tables"), 1u);
}

// Every table file is loaded whole or not at all: a missing row, a row given
// twice or a stray word each make the loader refuse the directory.
TEST(Tools, TableLoaderRefusesIncompleteFiles)
{
    // Each case replaces the first occurrence of `find` in one file. Turning "slen 15" into "slen
    // 14", for example, makes one row appear twice and another go missing, while the number of
    // rows stays the same.
    const struct {
        const char *file, *find, *replace;
    } damage[] = {
        {"header_tables.txt", "side_info_bytes 2 2 17\n", ""},
        {"header_tables.txt", "fs 2 22050 24000 16000\n", "fs 2 22050 24000 16000\nfs 2 22050 24000 16000\n"},
        {"l3_small_tables.txt", "antialias_c 7 -0.0037\n", ""},
        {"l3_small_tables.txt", "slen 15 4 3\n", "slen 14 4 3\n"},
        {"sfb_bands.txt", "mixed_short  8000", "mixed_long  8000"},
        {"sfb_bands.txt", " 174 192\n", " 174 191\n"},
        {"window_C.txt", "\n511 ", "\n510 "},
        {"window_D.txt", "\n1 -0.000015259 -1\n", "\n1 -0.000015259\n"},
        {"huffman_pairs.txt", "table 31 ", "table 30 "},
    };
    for (const auto &d : damage) {
        SCOPED_TRACE(std::string(d.file) + ": " + d.find);
        testutil::TempDir dir;
        for (const char *name : kTableFiles) {
            std::string text = testutil::read_file(std::string(QUOB_TEST_DATA) + "/" + name);
            // One side is made a std::string so that the text is compared. Comparing the two const
            // char pointers would compare addresses.
            if (name == std::string(d.file)) {
                size_t at = text.find(d.find);
                // Makes sure the damage is really applied. If a data file were reformatted so that
                // the text no longer occurs, the case would otherwise test an intact file.
                ASSERT_NE(at, std::string::npos);
                text.replace(at, std::strlen(d.find), d.replace);
            }
            testutil::write_file(dir.file(name), text);
        }
        std::string err;
        EXPECT_EQ(mp3walk::reference_tables(&err, dir.path()), nullptr);
        // The error text must name the damaged file, which also proves that the refusal has the
        // intended cause and not some other file in the directory.
        EXPECT_NE(err.find(d.file), std::string::npos) << err;
    }
    std::string err;
    // The counterpart to the cases above: the default directory, with undamaged files, has to
    // load.
    EXPECT_NE(mp3walk::reference_tables(&err), nullptr) << err;
}

// ------------------------------------------------------------ hand-made frames

TEST(Tools, WalkerMpeg1FrameAllFields)
{
    mp3walk::SideInfo si = mpeg1_side_info();
    std::string frame = make_frame(kMpeg1Header, 192, si, false, 1, kGr0Bits + kGr1Bits);
    mp3walk::Result r = mp3walk::walk_bytes(frame, keep_values());
    // The checks on decoded data below depend on the Huffman and band tables, so there is no point
    // in going on without them.
    ASSERT_TRUE(r.tables_loaded);
    EXPECT_TRUE(r.ok()) << r.issues_text();
    ASSERT_EQ(r.frames.size(), 1u);
    const mp3walk::Frame &f = r.frames[0];
    EXPECT_EQ(f.length, 192);
    EXPECT_FALSE(f.free_format);
    EXPECT_TRUE(f.crc_checked);
    EXPECT_TRUE(f.crc_ok);
    // frame_crc gets the start of the frame and the size of the side information. The stored word
    // comes from the bitwise loop in make_frame, so two separate computations have to agree.
    EXPECT_EQ(f.crc_stored, mp3walk::frame_crc(reinterpret_cast<const uint8_t *>(frame.data()), 17));
    EXPECT_EQ(f.main_data_bytes, 192 - 4 - 2 - 17);
    EXPECT_EQ(f.si.main_data_begin, 0);
    EXPECT_EQ(f.si.private_bits, 0x15);
    EXPECT_EQ(f.si.scfsi[0][0], 1);
    EXPECT_EQ(f.si.scfsi[0][1], 0);
    EXPECT_EQ(f.si.scfsi[0][2], 1);
    EXPECT_EQ(f.si.scfsi[0][3], 0);
    expect_same_fields(si.gr[0][0], f.si.gr[0][0], "gr 0");
    expect_same_fields(si.gr[1][0], f.si.gr[1][0], "gr 1");
    EXPECT_EQ(f.si.gr[0][0].preflag, 0);
    EXPECT_EQ(f.si.gr[1][0].preflag, 1);
    EXPECT_TRUE(f.data_decoded);

    const mp3walk::Granule &a = f.si.gr[0][0];
    EXPECT_EQ(a.region1_start, 4);  // long band 1 at 48 kHz
    EXPECT_EQ(a.region2_start, 8);
    EXPECT_EQ(a.part2_bits, 21);
    // Codes with their sign bits: 5 for (1,-1), 1 for (0,0) and 7 for (2,1) make 13. The two
    // quadruples take 5 + 1 = 6 bits, and with the 21 scalefactor bits that is the whole
    // part2_3_length of 40.
    EXPECT_EQ(a.bigvalue_bits, 13);
    EXPECT_EQ(a.count1_bits, 6);
    EXPECT_EQ(a.count1_quads, 2);
    EXPECT_EQ(a.zero_start, 14);
    EXPECT_EQ(a.max_value, 2);
    for (int sfb = 0; sfb < 21; sfb++) EXPECT_EQ(a.scalefac_l[sfb], sfb & 1) << sfb;
    std::vector<int> want0 = {1, -1, 0, 0, 2, 1, -1, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(a.values.size(), 576u);
    EXPECT_EQ(std::vector<int>(a.values.begin(), a.values.begin() + 14), want0);

    const mp3walk::Granule &b = f.si.gr[1][0];
    // Five bands of 4 bits and five of 3 bits. The eleven bands reused through scfsi cost nothing;
    // without the reuse the part would take 11 * 4 + 10 * 3 = 74 bits.
    EXPECT_EQ(b.part2_bits, 35);
    EXPECT_EQ(b.bigvalue_bits, 11);
    EXPECT_EQ(b.count1_bits, 5);
    EXPECT_EQ(b.max_value, 16);
    // Bands 0 to 5 and 11 to 15 repeat the 0, 1, 0, 1 pattern of granule 0. Band 11 is odd and so
    // starts with 1. The others come from granule 1's own bits.
    int want_sf[21] = {0, 1, 0, 1, 0, 1, 1, 2, 3, 4, 5, 1, 0, 1, 0, 1, 7, 6, 5, 4, 3};
    for (int sfb = 0; sfb < 21; sfb++) EXPECT_EQ(b.scalefac_l[sfb], want_sf[sfb]) << sfb;
    std::vector<int> want1 = {16, 0, 0, 0, 0, -1, 0, 0};
    EXPECT_EQ(std::vector<int>(b.values.begin(), b.values.begin() + 8), want1);

    // libmad decodes the same frame without complaint.
    maddec::Result m = maddec::decode_bytes(frame);
    EXPECT_TRUE(m.errors.empty()) << maddec::format_report(m);
    ASSERT_EQ(m.frames.size(), 1u);
    EXPECT_TRUE(m.frames[0].decoded);
    EXPECT_EQ(m.frames[0].crc, 1);
    EXPECT_EQ(m.frames[0].private_bit, 1);
    EXPECT_EQ(m.frames[0].emphasis, 1);
    // Two granules of 576 samples.
    EXPECT_EQ(m.samples_per_channel, 1152u);
}

TEST(Tools, WalkerMpeg2FrameAllFields)
{
    mp3walk::SideInfo si = mpeg2_side_info();
    std::string frame = make_frame(kMpeg2Header, 104, si, true, 2, kLsfCh0Bits + kLsfCh1Bits);
    mp3walk::Result r = mp3walk::walk_bytes(frame, keep_values());
    EXPECT_TRUE(r.ok()) << r.issues_text();
    ASSERT_EQ(r.frames.size(), 1u);
    const mp3walk::Frame &f = r.frames[0];
    EXPECT_EQ(f.hdr.mpeg, 2);
    EXPECT_EQ(f.granules, 1);
    EXPECT_TRUE(f.crc_ok);
    EXPECT_EQ(f.si.private_bits, 2);
    expect_same_fields(si.gr[0][0], f.si.gr[0][0], "ch 0");
    expect_same_fields(si.gr[0][1], f.si.gr[0][1], "ch 1");

    const mp3walk::Granule &a = f.si.gr[0][0];
    EXPECT_EQ(a.region1_start, 36);  // three short bands of 4 lines, times 3 windows
    // With window switching there is no third region, so its start is put at the end of the
    // spectrum.
    EXPECT_EQ(a.region2_start, 576);
    EXPECT_EQ(std::vector<int>(a.slen, a.slen + 4), (std::vector<int>{1, 1, 1, 0}));
    EXPECT_EQ(a.preflag, 0);
    EXPECT_EQ(a.part2_bits, 27);
    EXPECT_EQ(a.bigvalue_bits, 7);
    EXPECT_EQ(a.count1_bits, 4);
    // Two pairs and one quadruple: 2 * 2 + 4 = 8.
    EXPECT_EQ(a.zero_start, 8);
    const char *sf = "101010101010101010110011001";
    // Short-block scalefactors are sent band by band with the three windows inside each band, so
    // bit k belongs to band k / 3 and window k % 3.
    for (int k = 0; k < 27; k++) EXPECT_EQ(a.scalefac_s[k / 3][k % 3], sf[k] - '0') << k;
    EXPECT_EQ(std::vector<int>(a.values.begin(), a.values.begin() + 8), (std::vector<int>{0, -1, 1, 0, 0, 0, 0, 0}));

    const mp3walk::Granule &b = f.si.gr[0][1];
    EXPECT_EQ(std::vector<int>(b.slen, b.slen + 4), (std::vector<int>{0, 2, 2, 0}));
    EXPECT_EQ(b.part2_bits, 36);
    EXPECT_EQ(b.count1_quads, 0);
    // 36 slots for 12 bands of 3 windows. The first group of 12 has length 0 and reads as zeros,
    // the next two groups of 9 take 2 bits each and make up the 36 bits of part 2, and the last 6
    // are zero again.
    int want_sf[36] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 0, 1,
                       2, 3, 0, 3, 2, 1, 0, 3, 2, 1, 0, 3, 0, 0, 0, 0, 0, 0};
    for (int k = 0; k < 36; k++) EXPECT_EQ(b.scalefac_s[k / 3][k % 3], want_sf[k]) << k;

    maddec::Result m = maddec::decode_bytes(frame);
    EXPECT_TRUE(m.errors.empty()) << maddec::format_report(m);
    ASSERT_EQ(m.frames.size(), 1u);
    EXPECT_EQ(m.frames[0].mpeg, 2);
    EXPECT_EQ(m.frames[0].mode, 1);
    EXPECT_EQ(m.frames[0].mode_extension, 1);
    EXPECT_EQ(m.samples_per_channel, 576u);

    // Joint stereo with channels of different block types: both tools object.
    si.gr[0][1].window_switching_flag = 0;
    si.gr[0][1].block_type = 0;
    si.gr[0][1].scalefac_compress = 360;  // 180 -> slen 0,0,0,0 (row 4): no scalefactor bits
    // Channel 1 now has no main data at all, so the frame below is made with channel 0's bits
    // alone. Lengths and data stay consistent, which leaves the differing block types as the only
    // thing to object to.
    si.gr[0][1].part2_3_length = 0;
    frame = make_frame(kMpeg2Header, 104, si, true, 2, kLsfCh0Bits);
    r = mp3walk::walk_bytes(frame);
    EXPECT_EQ(r.count("stereo"), 1u) << r.issues_text();
    // Together with the line above this shows that the stereo issue is the only one and that the
    // changed side information has no other effect.
    EXPECT_EQ(r.issues.size(), 1u) << r.issues_text();
    EXPECT_EQ(maddec::decode_bytes(frame).count_errors(0x0239 /* BADSTEREO */), 1u);
}

TEST(Tools, WalkerCrcCorruption)
{
    struct Case {
        bool lsf;
        // In both frames bytes 0 to 3 are the header, 4 and 5 the CRC, 6 to 22 the side
        // information, and main data begins at byte 23. Header bytes 0 and 1 are not covered by
        // the CRC, and changing them could break the sync.
        size_t byte;  // byte to flip
        bool crc_issue;
    } cases[] = {
        {false, 3, true},    // header byte 3 is covered
        {false, 4, true},    // the stored CRC itself
        {false, 12, true},   // inside the side information
        {false, 22, true},   // last side-information byte
        {false, 150, false}, // main data (ancillary zeros) is not covered
        {true, 2, true},
        {true, 9, true},
        {true, 90, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.lsf ? "MPEG-2" : "MPEG-1") << " byte " << c.byte);
        std::string frame = c.lsf ? make_frame(kMpeg2Header, 104, mpeg2_side_info(), true, 2, kLsfCh0Bits + kLsfCh1Bits)
                                  : make_frame(kMpeg1Header, 192, mpeg1_side_info(), false, 1, kGr0Bits + kGr1Bits);
        // Flipping the lowest bit keeps the frame length as it was: in header byte 3 it belongs to
        // the emphasis, in byte 2 it is the private bit. The frame is therefore still found and
        // the CRC is what differs.
        frame[c.byte] = (char)(frame[c.byte] ^ 0x01);
        mp3walk::Options o;
        o.huffman = false;  // a flipped side-info bit may spoil the data on purpose
        mp3walk::Result r = mp3walk::walk_bytes(frame, o);
        ASSERT_EQ(r.frames.size(), 1u);
        EXPECT_EQ(r.frames[0].crc_ok, !c.crc_issue);
        // One issue at most per damaged frame, and none when the flipped byte lies in the padding
        // behind the coded data.
        EXPECT_EQ(r.count("crc"), c.crc_issue ? 1u : 0u) << r.issues_text();
        // libmad agrees.
        maddec::Result m = maddec::decode_bytes(frame);
        EXPECT_EQ(m.count_errors(0x0201 /* BADCRC */), c.crc_issue ? 1u : 0u) << maddec::format_report(m);
    }
}

// Two frames sharing the reservoir: frame 1's data is placed 12 bytes before
// its own main data, at the end of frame 0's (169 main-data bytes per frame,
// 91 bits of data each).
std::string two_frame_stream(int mdb1, int p23_delta0 = 0)
{
    mp3walk::SideInfo s0 = mpeg1_side_info(), s1 = mpeg1_side_info();
    // The data written is unchanged, only the announced length grows. This lets a test make the
    // walker read into the zeros that follow granule 0 of frame 0.
    s0.gr[0][0].part2_3_length += p23_delta0;
    s1.main_data_begin = mdb1;
    std::string region0 = kGr0Bits + kGr1Bits;
    size_t used = bit_count(region0);
    // Fills frame 0 up to byte 157 of its 169: 157 * 8 - 91 = 1165 zero bits. The 91 bits of frame
    // 1 then fit into the last 12 bytes, which have room for 96.
    size_t free_bits = (size_t)(169 - 12) * 8 - used;
    region0 += std::string(free_bits, '0') + kGr0Bits + kGr1Bits;
    // Frame 1 gets no main data of its own, so it can be decoded correctly only if its data is
    // fetched from frame 0.
    return make_frame(kMpeg1Header, 192, s0, false, 1, region0) + make_frame(kMpeg1Header, 192, s1, false, 1, "");
}

TEST(Tools, WalkerReservoir)
{
    mp3walk::Result r = mp3walk::walk_bytes(two_frame_stream(12));
    EXPECT_TRUE(r.ok()) << r.issues_text();
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.frames[0].reservoir, 0);
    // All main-data bytes of frame 0 count as available, not just those that its own granules left
    // unused. Whether frame 1 points into used ones is a separate check, reported as "overlap".
    EXPECT_EQ(r.frames[1].reservoir, 169);
    // Main-data positions run on across frames with headers and side information left out, so byte
    // 157 of frame 0 is bit 1256.
    EXPECT_EQ(r.frames[1].data_start_bit, (169 - 12) * 8);
    EXPECT_TRUE(r.frames[1].data_decoded);
    // The escape value 16 occurs in kGr1Bits only, so finding it shows that the data was read at
    // the right position.
    EXPECT_EQ(r.frames[1].si.gr[1][0].max_value, 16);

    // Each stream breaks one rule, and `code` is the issue expected for it. The lambdas are called
    // on the spot, so the array holds finished streams.
    struct Case {
        const char *what;
        std::string stream;
        const char *code;
    } cases[] = {
        // The first frame cannot reach back.
        {"first frame points back", [] {
             mp3walk::SideInfo s = mpeg1_side_info();
             s.main_data_begin = 5;
             return make_frame(kMpeg1Header, 192, s, false, 1, kGr0Bits + kGr1Bits);
         }(), "reservoir"},
        // Frame 1 starts inside frame 0's data.
        {"overlap", two_frame_stream(169), "overlap"},
        // One bit too many: the walker reads a further count1 quadruple that runs past the end.
        {"part2_3_length + 1", two_frame_stream(12, 1), "part2_3"},
        {"main data past the frame", [] {
             mp3walk::SideInfo s = mpeg1_side_info();
             s.gr[1][0].part2_3_length = 4000;
             return make_frame(kMpeg1Header, 192, s, false, 1, kGr0Bits + kGr1Bits);
         }(), "overflow"},
        {"table 4", [] {
             mp3walk::SideInfo s = mpeg1_side_info();
             s.gr[0][0].table_select[1] = 4;
             return make_frame(kMpeg1Header, 192, s, false, 1, kGr0Bits + kGr1Bits);
         }(), "field"},
        {"scfsi with short blocks", [] {
             mp3walk::SideInfo s = mpeg1_side_info();
             s.gr[0][0].window_switching_flag = 1;
             s.gr[0][0].block_type = 2;
             return make_frame(kMpeg1Header, 192, s, false, 1, kGr0Bits + kGr1Bits);
         }(), "field"},
    };
    for (const auto &c : cases) {
        mp3walk::Result bad = mp3walk::walk_bytes(c.stream);
        // At least one is asked for, since one wrong field can lead to further issues later in the
        // same frame.
        EXPECT_GE(bad.count(c.code), 1u) << c.what << "\n" << bad.issues_text();
    }
}

TEST(Tools, WalkerFreeFormatAndResync)
{
    // Three free-format frames of 150 bytes, the second padded to 151.
    mp3walk::SideInfo si;
    // A bitrate index of 0 marks free format, where the header gives no bitrate from which a
    // length could be computed. The 0x06 in the second header differs from 0x04 by the padding
    // bit, which accounts for the length of 151.
    uint8_t h0[4] = {0xFF, 0xFB, 0x04, 0xC0}, h1[4] = {0xFF, 0xFB, 0x06, 0xC0};
    std::string s = make_frame(h0, 150, si, false, 1, "") + make_frame(h1, 151, si, false, 1, "") +
                    make_frame(h0, 150, si, false, 1, "");
    mp3walk::Result r = mp3walk::walk_bytes(s);
    EXPECT_TRUE(r.ok()) << r.issues_text();
    ASSERT_EQ(r.frames.size(), 3u);
    EXPECT_TRUE(r.frames[0].free_format);
    EXPECT_EQ(r.frames[0].length, 150);
    EXPECT_EQ(r.frames[1].length, 151);
    EXPECT_EQ(r.frames[2].length, 150);

    // Junk in the middle: one sync issue, the walk goes on and the reservoir
    // restarts; junk at the end is reported once.
    uint8_t h[4] = {0xFF, 0xFB, 0x50, 0xC0};  // 64 kbit/s, 44.1 kHz: 208 bytes
    std::string f = make_frame(h, 208, si, false, 1, "");
    // 0x11 is never 0xFF, so no false sync can occur within the junk and the next frame is found
    // exactly 37 bytes later.
    std::string junk(37, '\x11');
    r = mp3walk::walk_bytes(f + f + junk + f + f + std::string(5, '\x22'));
    EXPECT_EQ(r.frames.size(), 4u);
    EXPECT_EQ(r.count("sync"), 1u) << r.issues_text();
    EXPECT_EQ(r.count("junk"), 1u) << r.issues_text();  // the 5 bytes at the end
    EXPECT_EQ(r.issues.size(), 2u) << r.issues_text();
    EXPECT_EQ(r.frames[2].offset, 2 * 208 + 37u);
    // Main data from before the gap must not be used after it, although two complete frames came
    // first.
    EXPECT_EQ(r.frames[2].reservoir, 0);
}

TEST(Tools, WalkerTags)
{
    mp3walk::SideInfo si;
    uint8_t h[4] = {0xFF, 0xFB, 0x50, 0xC0};  // 208 bytes, MPEG-1 mono: tag at 4 + 17 = 21
    std::string audio = make_frame(h, 208, si, false, 1, "");
    // Xing frame: zero side information, the tag with all four fields and a text.
    std::string xing = audio;
    std::string tag = "Xing";
    // The length is given explicitly because the literal has zero bytes in it and would otherwise
    // end at the first one. The flags 0x0F announce all four fields: frames, bytes, table of
    // contents and scale.
    tag += std::string("\0\0\0\x0F", 4);
    tag += std::string("\0\0\0\x03", 4);         // 3 frames
    // 0x340 = 832 = 4 * 208, so the byte count includes the tag frame itself, while the frame
    // count of 3 does not.
    tag += std::string("\0\0\x03\x40", 4);       // 832 bytes
    for (int i = 0; i < 100; i++) tag.push_back((char)(i * 2));
    tag += std::string("\0\0\0\x2C", 4);         // scale 44
    tag += "QUOB3.86";
    // The tag is 128 bytes long and replaces as many zero bytes from offset 21 on, so the frame
    // keeps its 208 bytes.
    xing.replace(21, tag.size(), tag);
    // ID3v2.3 tag with a 20-byte body.
    std::string id3v2 = std::string("ID3\x03\x00\x00\x00\x00\x00\x14", 10) + std::string(20, 'x');
    // ID3v1 has fixed fields: 3 bytes "TAG", 30 each for title, artist and album, 4 for the year,
    // 28 for the comment, then a zero byte, the track and the genre. The zero byte before the 7 is
    // what marks it as a track number.
    std::string id3v1 = "TAG" + std::string("Title") + std::string(25, '\0') + std::string("Artist") +
                        std::string(24, '\0') + std::string(30, '\0') + "2024" + std::string("Hi") +
                        std::string(26, '\0') + '\0' + '\x07' + '\x0C';
    ASSERT_EQ(id3v1.size(), 128u);
    std::string file = id3v2 + xing + audio + audio + audio + id3v1;
    mp3walk::Result r = mp3walk::walk_bytes(file);
    EXPECT_TRUE(r.ok()) << r.issues_text();
    EXPECT_TRUE(r.id3v2.present);
    // The size includes the 10-byte tag header in front of the 20-byte body, which makes it also
    // the offset of the first frame.
    EXPECT_EQ(r.id3v2.size, 30u);
    EXPECT_EQ(r.id3v2.major, 3);
    EXPECT_EQ(r.audio_start, 30u);
    ASSERT_TRUE(r.xing.present);
    EXPECT_EQ(r.xing.magic, "Xing");
    EXPECT_EQ(r.xing.tag_offset, 21);
    EXPECT_EQ(r.xing.offset, 30u + 21);
    EXPECT_EQ(r.xing.flags, 15u);
    EXPECT_EQ(r.xing.frames, 3u);
    EXPECT_EQ(r.xing.bytes, 832u);
    EXPECT_EQ(r.xing.toc[99], 198);
    EXPECT_EQ(r.xing.vbr_scale, 44);
    EXPECT_TRUE(r.xing.complete);
    EXPECT_EQ(r.xing.trailer.substr(0, 8), "QUOB3.86");
    EXPECT_EQ(r.frames.size(), 4u);
    EXPECT_TRUE(r.frames[0].tag_frame);
    EXPECT_EQ(r.audio_frames, 3u);
    ASSERT_TRUE(r.id3v1.present);
    EXPECT_EQ(r.id3v1.offset, file.size() - 128);
    EXPECT_EQ(r.id3v1.title, "Title");
    EXPECT_EQ(r.id3v1.artist, "Artist");
    EXPECT_EQ(r.id3v1.year, "2024");
    EXPECT_EQ(r.id3v1.comment, "Hi");
    EXPECT_EQ(r.id3v1.track, 7);
    EXPECT_EQ(r.id3v1.genre, 12);
    EXPECT_EQ(r.audio_end, file.size() - 128);

    // A wrong frame count in the tag is reported.
    std::string bad = file;
    // Offset 30 leads past the ID3v2 tag and 21 to the Xing tag. There 4 bytes of magic and 4 of
    // flags come before the frame count, whose lowest byte is at 11. The tag now says 5 frames
    // where 3 follow.
    bad[30 + 21 + 11] = 5;
    EXPECT_EQ(mp3walk::walk_bytes(bad).count("xing_frames"), 1u);

    // libmad gets the audio without the tags: 4 frames (it knows no Xing frame).
    maddec::Result m = maddec::decode_bytes(file);
    EXPECT_EQ(m.id3v2_size, 30u);
    EXPECT_TRUE(m.id3v1);
    EXPECT_EQ(m.frames.size(), 4u);
    EXPECT_TRUE(m.errors.empty()) << maddec::format_report(m);
}

// ------------------------------------------------------------ conformance vectors

std::string vector_path(const std::string &name) { return std::string(QUOB_VECTORS_DIR) + "/" + name; }

// One file stands for the whole set. If it is there but others are missing, the tests run and fail
// instead of being skipped.
bool have_vectors() { return std::filesystem::exists(vector_path("l3-compl.bit")); }

// Expected results per conformance stream, shared by the walker test and the libmad test, so a
// changed number affects both.
struct VectorFacts {
    const char *name;
    int mpeg;
    int rate;
    int channels;      // of the first frame
    int mode;          // header code of the first frame
    size_t frames;     // headers found
    // Frames that are complete and have their reservoir. For l3-sin1k0db this is 318 less 2
    // without a reservoir and 1 truncated, or 315.
    size_t decodable;
    size_t ref_values;
    // Negative where the reference ends early. -1152 is one mono frame of MPEG-1 and -2304 one
    // stereo frame: l3-he_32khz has 150 * 1152 = 172800 decoded values against 171648 in the
    // reference.
    long delta;        // reference values minus the values of all decodable frames
    std::map<std::string, size_t> issues;  // walker issues other than "stuffing"
};

const VectorFacts kVectors[] = {
    {"l3-compl", 1, 48000, 1, 3, 217, 216, 248832, 0, {{"truncated", 1}}},
    {"l3-he_32khz", 1, 32000, 1, 3, 150, 150, 171648, -1152, {}},
    {"l3-he_44khz", 1, 44100, 1, 3, 410, 410, 471168, -1152, {}},
    {"l3-he_48khz", 1, 48000, 1, 3, 150, 150, 171648, -1152, {}},
    {"l3-he_free", 1, 44100, 2, 0, 68, 68, 154368, -2304, {}},
    {"l3-he_mode", 1, 44100, 1, 3, 128, 128, 262656, 0, {}},
    {"l3-hecommon", 1, 44100, 2, 0, 30, 30, 66816, -2304, {{"emphasis", 1}}},
    {"l3-si", 1, 44100, 1, 3, 118, 118, 134784, -1152, {}},
    {"l3-si_block", 1, 44100, 1, 3, 64, 64, 72576, -1152, {}},
    {"l3-si_huff", 1, 44100, 1, 3, 75, 75, 85248, -1152, {}},
    {"l3-sin1k0db", 1, 44100, 2, 1, 318, 315, 725760, 0, {{"junk", 1}, {"reservoir", 2}, {"truncated", 1}}},
    {"l3-test45", 2, 22050, 2, 1, 822, 822, 946944, 0, {}},
    {"l3-test46", 2, 22050, 2, 1, 250, 250, 288000, 0, {}},
    {"M2L3_bitrate_16_all", 2, 16000, 1, 3, 476, 476, 274176, 0, {}},
    {"M2L3_bitrate_22_all", 2, 22050, 1, 3, 476, 476, 274176, 0, {}},
    {"M2L3_bitrate_24_all", 2, 24000, 1, 3, 476, 476, 274176, 0, {}},
    {"M2L3_compl24", 2, 24000, 1, 3, 212, 212, 122112, 0, {}},
    {"M2L3_noise", 2, 22050, 2, 1, 386, 386, 444672, 0, {}},
    {"ILL2_layer3", 1, 48000, 2, 1, 10, 10, 23040, 0, {}},
};

TEST(Tools, WalkerOnConformanceVectors)
{
    if (!have_vectors()) GTEST_SKIP() << "no vectors in " << QUOB_VECTORS_DIR;
    for (const auto &v : kVectors) {
        SCOPED_TRACE(v.name);
        mp3walk::Result r = mp3walk::walk_file(vector_path(std::string(v.name) + ".bit"));
        std::map<std::string, size_t> issues;
        // "stuffing" issues are left out of the comparison, so their number is not fixed by
        // kVectors. Every other code must appear exactly as often as listed.
        for (const auto &i : r.issues)
            if (i.code != "stuffing") issues[i.code]++;
        EXPECT_EQ(issues, v.issues) << r.issues_text();
        // An ASSERT, because the following lines use frames[0] and a mismatch would make the
        // per-frame counts useless.
        ASSERT_EQ(r.frames.size(), v.frames);
        const mp3walk::Header &h = r.frames[0].hdr;
        EXPECT_EQ(h.mpeg, v.mpeg);
        EXPECT_EQ(h.layer, 3);
        EXPECT_EQ(h.sample_rate, v.rate);
        EXPECT_EQ(h.channels, v.channels);
        EXPECT_EQ(h.mode, v.mode);
        size_t complete = 0, decoded = 0;
        std::set<int> bitrates;
        for (const auto &f : r.frames) {
            complete += !f.truncated;
            decoded += f.data_decoded;
            bitrates.insert(f.hdr.bitrate);
            EXPECT_EQ(f.hdr.sample_rate, v.rate);
        }
        // Every complete frame whose reservoir is there has its Huffman data read.
        EXPECT_EQ(decoded, v.decodable);
        // count() on this map tells whether the key exists, 0 or 1, and not the number stored
        // under it. The two agree because each "truncated" entry in kVectors has the value 1.
        EXPECT_EQ(complete, v.frames - v.issues.count("truncated"));
        std::string name = v.name;
        if (name.rfind("l3-he_", 0) == 0 && name != "l3-he_free" && name != "l3-he_mode") {
            EXPECT_EQ(bitrates.size(), 14u);
        }
        if (name.rfind("M2L3_bitrate", 0) == 0) {
            EXPECT_EQ(bitrates.size(), 14u);
            std::map<int, int> per;
            // 476 frames spread over 14 bitrates must come out as 34 for each.
            for (const auto &f : r.frames) per[f.hdr.bitrate]++;
            for (auto [br, n] : per) EXPECT_EQ(n, 34) << br;
        }
    }
}

TEST(Tools, WalkerVectorDetails)
{
    if (!have_vectors()) GTEST_SKIP() << "no vectors in " << QUOB_VECTORS_DIR;
    // Free format: lengths found from the next sync, 391 or 392 bytes.
    mp3walk::Result r = mp3walk::walk_file(vector_path("l3-he_free.bit"));
    for (const auto &f : r.frames) {
        EXPECT_TRUE(f.free_format);
        EXPECT_TRUE(f.length == 391 || f.length == 392) << f.index << " " << f.length;
        // The padding bit has to explain the one-byte difference frame by frame, not just on the
        // whole.
        EXPECT_EQ(f.length, 391 + f.hdr.padding);
    }
    // CRC in 25 frames, all correct; emphasis 1, 2 and 3 once each.
    r = mp3walk::walk_file(vector_path("l3-hecommon.bit"));
    size_t crcs = 0, good = 0;
    std::map<int, int> emphasis;
    for (const auto &f : r.frames) {
        crcs += f.crc_checked;
        good += f.crc_checked && f.crc_ok;
        emphasis[f.hdr.emphasis]++;
    }
    EXPECT_EQ(crcs, 25u);
    EXPECT_EQ(good, 25u);
    EXPECT_EQ(emphasis, (std::map<int, int>{{0, 27}, {1, 1}, {2, 1}, {3, 1}}));
    // All four modes, all four mode extensions in joint stereo.
    r = mp3walk::walk_file(vector_path("l3-he_mode.bit"));
    std::set<int> modes, exts;
    for (const auto &f : r.frames) {
        modes.insert(f.hdr.mode);
        // The extension bits have a meaning in joint stereo only, so those of other modes are not
        // collected.
        if (f.hdr.mode == 1) exts.insert(f.hdr.mode_extension);
    }
    EXPECT_EQ(modes.size(), 4u);
    EXPECT_EQ(exts.size(), 4u);
    // Intensity stereo of MPEG-2.
    r = mp3walk::walk_file(vector_path("l3-test45.bit"));
    std::map<int, int> ext45;
    for (const auto &f : r.frames) ext45[f.hdr.mode_extension]++;
    EXPECT_EQ(ext45, (std::map<int, int>{{0, 54}, {1, 768}}));
    // A sample-rate change is reported once.
    r = mp3walk::walk_file(vector_path("l3-nonstandard-he_44_48khz.bit"));
    EXPECT_EQ(r.count("stream_change"), 1u) << r.issues_text();
    // Tags of the robustness streams.
    r = mp3walk::walk_file(vector_path("l3-nonstandard-id3v2.bit"));
    EXPECT_EQ(r.id3v2.size, 1856u);
    EXPECT_EQ(r.frames.size(), 1u);
    EXPECT_TRUE(r.ok()) << r.issues_text();
    r = mp3walk::walk_file(vector_path("l3-nonstandard-id3v2-only.bit"));
    // A file with nothing but a tag is fine: no frames and no issue either. The tiny file further
    // down also has no frames, but there the leftover bytes are reported as junk.
    EXPECT_EQ(r.frames.size(), 0u);
    EXPECT_TRUE(r.ok()) << r.issues_text();
    r = mp3walk::walk_file(vector_path("l3-nonstandard-id3v1-apetag.bit"));
    EXPECT_TRUE(r.ape.present);
    EXPECT_EQ(r.ape.offset, 192u);
    EXPECT_EQ(r.id3v1.title, "test");
    EXPECT_EQ(r.frames.size(), 1u);
    EXPECT_TRUE(r.ok()) << r.issues_text();
    r = mp3walk::walk_file(vector_path("l3-nonstandard-vbrtag-oob-read.bit"));
    EXPECT_EQ(r.xing.magic, "Info");
    EXPECT_FALSE(r.xing.complete);  // the tag claims a TOC that the frame cannot hold
    EXPECT_EQ(r.frames.size(), 1u);
    r = mp3walk::walk_file(vector_path("l3-nonstandard-small.bit"));
    EXPECT_EQ(r.frames.size(), 0u);
    EXPECT_EQ(r.count("junk"), 1u);
    // Damaged side information is found.
    r = mp3walk::walk_file(vector_path("l3-nonstandard-compl-sideinfo-bigvalues.bit"));
    EXPECT_GE(r.count("field"), 1u);
    r = mp3walk::walk_file(vector_path("l3-nonstandard-compl-sideinfo-blocktype.bit"));
    EXPECT_GE(r.count("field"), 1u);
    r = mp3walk::walk_file(vector_path("l3-nonstandard-compl-sideinfo-size.bit"));
    EXPECT_GE(r.count("overflow"), 1u);
}

// A frame of the reference output is compared only where libmad can be
// expected to match it. Two known deviations of libmad are left out, each with
// the two frames after it (IMDCT overlap and synthesis delay): the frames of
// l3-si_huff whose extreme values overflow libmad's fixed-point range (frames
// 4-7, where the reference is clipped at full scale and libmad wraps), and
// MPEG-2 frames with intensity stereo (l3-test45, l3-test46, one frame of
// M2L3_noise), where libmad's output departs from the reference.
TEST(Tools, LibmadMatchesConformanceReferences)
{
    if (!have_vectors()) GTEST_SKIP() << "no vectors in " << QUOB_VECTORS_DIR;
    for (const auto &v : kVectors) {
        SCOPED_TRACE(v.name);
        std::string name = v.name;
        maddec::Result m = maddec::decode_file(vector_path(name + ".bit"));
        signals::Samples ref = signals::from_pcm16le(testutil::read_file(vector_path(name + ".pcm")));
        // The later indexing into ref depends on its size, so a wrong or missing reference file
        // ends the test here.
        ASSERT_EQ(ref.size(), v.ref_values);
        EXPECT_EQ(m.decoded_frames, v.decodable);
        EXPECT_EQ((long)ref.size() - (long)m.pcm.size(), v.delta);
        EXPECT_EQ(m.sample_rate, v.rate);
        // The only decode errors: frames without their reservoir.
        EXPECT_EQ(m.count_errors(0x0235 /* BADDATAPTR */), v.frames - v.decodable - v.issues.count("truncated"));
        // Leading zeros may cost a lost-sync error. Since the two counts must add up to the total,
        // no other kind of error can slip through.
        EXPECT_EQ(m.errors.size(), m.count_errors(0x0235) + m.count_errors(0x0101 /* LOSTSYNC: leading zeros */));
        size_t compared = 0, skipped = 0, decoded = 0;
        long skip_until = -1;
        int max_diff = 0;
        double sq = 0;
        for (const auto &f : m.frames) {
            if (!f.decoded) continue;
            // Numbers the decoded frames alone, as the reference output has no gap where a frame
            // could not be decoded.
            long k = (long)decoded++;
            size_t n = (size_t)f.samples * (size_t)f.channels;
            // Where the reference is shorter (a negative delta), the last decoded frame has no
            // counterpart and the comparison stops before reading past the end of ref.
            if (f.pcm_offset + n > ref.size()) break;
            bool overflow = name == "l3-si_huff" && k >= 4 && k <= 7;
            // Bit 0 of the mode extension turns on intensity stereo, and it counts in joint stereo
            // (mode 1) only.
            bool intensity = f.mpeg != 1 && f.mode == 1 && (f.mode_extension & 1);
            // The limit moves on with each affected frame. In l3-si_huff frames 4 to 7 overflow,
            // the last one sets it to 9, and so frames 4 to 9 are left out, the 6 that are
            // expected below.
            if (overflow || intensity) skip_until = k + 2;
            if (k <= skip_until) {
                skipped++;
                continue;
            }
            for (size_t i = 0; i < n; i++) {
                int d = std::abs(m.pcm[f.pcm_offset + i] - ref[f.pcm_offset + i]);
                max_diff = std::max(max_diff, d);
                sq += (double)d * d;
            }
            compared++;
        }
        EXPECT_LE(max_diff, 1);
        // Without this a stream in which every frame was skipped would pass unnoticed. ILL2_layer3
        // has just 10 frames, so all of them must be compared.
        EXPECT_GE(compared, 10u);
        // PSNR over the squared error divided by all decoded values, as the vectors' notes describe.
        double psnr = sq == 0 ? 99 : 10 * std::log10(32767.0 * 32767.0 / (sq / (double)m.pcm.size()));
        // The value 99 is used when there is no error at all, where the quotient would divide by
        // zero. As no difference exceeds 1, 96 dB allows a mean squared error of about 0.27, so
        // roughly a quarter of the values may be off by one.
        EXPECT_GE(psnr, 96.0);
        if (name == "l3-si_huff") {
            EXPECT_EQ(skipped, 6u);
        } else if (name == "M2L3_noise") {
            // One frame with intensity stereo and the two after it. The count can be lower if that
            // frame is near the end.
            EXPECT_LE(skipped, 3u);
        } else if (name != "l3-test45" && name != "l3-test46") {
            EXPECT_EQ(skipped, 0u);
        }
    }
}

TEST(Tools, LibmadRobustnessStreams)
{
    if (!have_vectors()) GTEST_SKIP() << "no vectors in " << QUOB_VECTORS_DIR;
    struct Case {
        const char *name;
        // Single values, not frames: 1152 is one mono MPEG-1 frame. The reference file must hold
        // twice as many bytes, since each value takes 16 bits.
        size_t values;
        size_t id3v2;
        bool id3v1;
        size_t ape;
    } cases[] = {
        {"l3-nonstandard-id3v2", 1152, 1856, false, 0},
        {"l3-nonstandard-id3v2-only", 0, 1856, false, 0},
        {"l3-nonstandard-id3v1", 1152, 0, true, 0},
        {"l3-nonstandard-apetag", 1152, 0, false, 82},
        {"l3-nonstandard-id3v1-apetag", 1152, 0, true, 82},
        {"l3-nonstandard-vbrtag-oob-read", 2304, 0, false, 0},
        {"l3-nonstandard-small", 0, 0, false, 0},
        {"l3-nonstandard-sideinfo-size", 0, 0, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        maddec::Result m = maddec::decode_file(vector_path(std::string(c.name) + ".bit"));
        EXPECT_EQ(m.pcm.size(), c.values);
        EXPECT_EQ(m.id3v2_size, c.id3v2);
        EXPECT_EQ(m.id3v1, c.id3v1);
        EXPECT_EQ(m.ape_size, c.ape);
        EXPECT_FALSE(m.stopped);
        std::string ref = testutil::read_file(vector_path(std::string(c.name) + ".pcm"));
        EXPECT_EQ(ref.size(), 2 * c.values);
    }
    // The truncated last frame of l3-compl is reported, not decoded.
    maddec::Result m = maddec::decode_file(vector_path("l3-compl.bit"));
    EXPECT_EQ(m.truncated_bytes, 192u - 169u);
    EXPECT_TRUE(m.errors.empty()) << maddec::format_report(m, false);
    // A damaged side information gives one recoverable error and one frame less.
    m = maddec::decode_file(vector_path("l3-nonstandard-compl-sideinfo-bigvalues.bit"));
    EXPECT_EQ(m.count_errors(0x0232 /* BADBIGVALUES */), 1u);
    EXPECT_TRUE(m.errors[0].recoverable);
    // One less than the 216 frames that the undamaged l3-compl yields in kVectors.
    EXPECT_EQ(m.decoded_frames, 215u);
    // A corrupted CRC in l3-hecommon: both tools see the same frame.
    std::string bytes = testutil::read_file(vector_path("l3-hecommon.bit"));
    mp3walk::Result w = mp3walk::walk_bytes(bytes);
    const mp3walk::Frame *target = nullptr;
    for (const auto &f : w.frames)
        if (f.crc_checked && f.index > 3) {
            target = &f;
            break;
        }
    ASSERT_NE(target, nullptr);
    // Byte 10 is within the side information, after 4 header and 2 CRC bytes, so the CRC covers
    // it. `target` points into w.frames and is no longer valid once w is assigned again on the
    // next line.
    bytes[target->offset + 10] = (char)(bytes[target->offset + 10] ^ 0x01);
    w = mp3walk::walk_bytes(bytes);
    ASSERT_EQ(w.count("crc"), 1u) << w.issues_text();
    m = maddec::decode_bytes(bytes);
    ASSERT_EQ(m.count_errors(0x0201 /* BADCRC */), 1u);
    for (const auto &i : w.issues) {
        if (i.code != "crc") continue;
        // Every error libmad reports must be at the frame where the walker saw the bad CRC, so the
        // damage may not cause errors elsewhere.
        for (const auto &e : m.errors) EXPECT_EQ(e.offset, i.offset);
    }
    // With the CRC ignored libmad decodes every frame.
    maddec::Options o;
    o.ignore_crc = true;
    EXPECT_EQ(maddec::decode_bytes(bytes, o).decoded_frames, 30u);
}

// ------------------------------------------------------------ the programs

std::map<std::string, std::string> keyvals(const std::string &line)
{
    std::map<std::string, std::string> kv;
    std::istringstream ss(line);
    std::string w;
    while (ss >> w) {
        // Splits at the first '='. Words without one, such as "frame" and "0", are ignored, and a
        // repeated key keeps its last value. "frame 0 length=192" gives the one entry length ->
        // 192.
        auto eq = w.find('=');
        if (eq != std::string::npos) kv[w.substr(0, eq)] = w.substr(eq + 1);
    }
    return kv;
}

// Returns the first line with this prefix, or an empty string. An empty line gives keyvals no
// entries, so a missing output line shows up as a failed comparison with "". Callers end the
// prefix with a space so that "frame 1 " does not match frame 10.
std::string line_starting(const std::string &out, const std::string &prefix)
{
    std::istringstream ss(out);
    std::string line;
    while (std::getline(ss, line))
        if (line.rfind(prefix, 0) == 0) return line;
    return "";
}

TEST(Tools, CommandLinePrograms)
{
    testutil::TempDir dir;
    std::string mp3 = dir.file("a.mp3");
    mp3walk::SideInfo si = mpeg1_side_info();
    std::string frame = make_frame(kMpeg1Header, 192, si, false, 1, kGr0Bits + kGr1Bits);
    // The same frame twice works because main_data_begin is 0: neither copy needs anything from
    // the other.
    testutil::write_file(mp3, frame + frame);

    auto walk = testutil::run({QUOB_TOOLS_DIR "/mp3walk", "-s", mp3});
    EXPECT_EQ(walk.status, 0) << walk.out << walk.err;
    auto f0 = keyvals(line_starting(walk.out, "frame 0 "));
    EXPECT_EQ(f0["length"], "192");
    EXPECT_EQ(f0["version"], "1");
    EXPECT_EQ(f0["rate"], "48000");
    EXPECT_EQ(f0["crc_ok"], "1");
    EXPECT_EQ(f0["private"], "1");
    // Both frames print such a line, and line_starting returns the one of frame 0.
    auto g1 = keyvals(line_starting(walk.out, "gr 1 ch 0 "));
    EXPECT_EQ(g1["table_select"], "16,0,5");
    EXPECT_EQ(g1["part2_bits"], "35");
    auto sum = keyvals(line_starting(walk.out, "summary "));
    EXPECT_EQ(sum["frames"], "2");
    EXPECT_EQ(sum["issues"], "0");
    EXPECT_EQ(sum["crc_ok"], "2");

    std::string pcm = dir.file("a.pcm");
    auto dump = testutil::run({QUOB_TOOLS_DIR "/mad_dump", "-o", pcm, mp3});
    EXPECT_EQ(dump.status, 0) << dump.out << dump.err;
    auto d0 = keyvals(line_starting(dump.out, "frame 1 "));
    // This is the second frame, which starts where the first one ends after 192 bytes.
    EXPECT_EQ(d0["offset"], "192");
    EXPECT_EQ(d0["emphasis"], "1");
    EXPECT_EQ(d0["copyright"], "1");
    EXPECT_EQ(d0["decoded"], "1");
    auto ds = keyvals(line_starting(dump.out, "summary "));
    EXPECT_EQ(ds["frames"], "2");
    EXPECT_EQ(ds["samples"], "2304");
    EXPECT_EQ(ds["channels"], "1");
    EXPECT_EQ(ds["rate"], "48000");
    maddec::Result m = maddec::decode_bytes(frame + frame);
    // The program's output file must be byte for byte what the library call gives for the same
    // stream.
    EXPECT_EQ(testutil::read_file(pcm), signals::pcm16le_bytes(m.pcm));

    // A stream with an issue, a decode error, and usage errors.
    mp3walk::SideInfo bad = si;
    // The first frame of a file has no earlier main data, so pointing back 3 bytes cannot be
    // satisfied. The walker calls this a reservoir issue and libmad BADDATAPTR.
    bad.main_data_begin = 3;
    testutil::write_file(mp3, make_frame(kMpeg1Header, 192, bad, false, 1, kGr0Bits + kGr1Bits));
    walk = testutil::run({QUOB_TOOLS_DIR "/mp3walk", "-q", mp3});
    // Exit codes as tested here: 0 for a clean stream, 1 for issues or decode errors in it, 2 for
    // a missing argument or an unreadable file.
    EXPECT_EQ(walk.status, 1);
    EXPECT_EQ(keyvals(line_starting(walk.out, "issue "))["code"], "reservoir");
    // With -q the per-frame lines are left out, while issues are still printed.
    EXPECT_EQ(line_starting(walk.out, "frame "), "");
    dump = testutil::run({QUOB_TOOLS_DIR "/mad_dump", "-q", mp3});
    EXPECT_EQ(dump.status, 1);
    EXPECT_EQ(keyvals(line_starting(dump.out, "error "))["name"], "BADDATAPTR");
    EXPECT_EQ(testutil::run({QUOB_TOOLS_DIR "/mp3walk"}).status, 2);
    EXPECT_EQ(testutil::run({QUOB_TOOLS_DIR "/mad_dump", dir.file("missing.mp3")}).status, 2);
}

// ------------------------------------------------------------ signals

TEST(Signals, WavHeaderBytes)
{
    signals::Samples st = {1, -2, 0x1234, -32768};
    std::string w = signals::wav_bytes(st, 2, 44100);
    // All numbers are little-endian. The RIFF size is 36 + 8 = 44, 44100 is 0xAC44, the byte rate
    // 44100 * 4 = 176400 is 0x2B110, and a stereo frame of two 16-bit samples takes 4 bytes.
    const unsigned char want[44] = {'R', 'I', 'F', 'F', 44, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                    16, 0, 0, 0, 1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0,
                                    4, 0, 16, 0, 'd', 'a', 't', 'a', 8, 0, 0, 0};
    // 44 header and 8 data bytes. Checked first so that both memcmp calls stay within the string.
    ASSERT_EQ(w.size(), 52u);
    EXPECT_EQ(0, std::memcmp(w.data(), want, 44));
    const unsigned char data[8] = {1, 0, 0xFE, 0xFF, 0x34, 0x12, 0x00, 0x80};
    EXPECT_EQ(0, std::memcmp(w.data() + 44, data, 8));

    // 8-bit mono, odd length: unsigned samples and a pad byte.
    signals::Samples m = {-32768, 0, 32767};
    w = signals::wav_bytes(m, 1, 8000, 8);
    // 44 + 3 + 1: chunks have an even length, so a zero byte follows the three samples. It counts
    // in the RIFF size but not in the data size.
    ASSERT_EQ(w.size(), 48u);
    EXPECT_EQ((unsigned char)w[4], 40);        // RIFF size 36 + 3 + 1
    EXPECT_EQ((unsigned char)w[24], 0x40);     // 8000 = 0x1F40
    EXPECT_EQ((unsigned char)w[25], 0x1F);
    EXPECT_EQ((unsigned char)w[28], 0x40);     // byte rate 8000
    EXPECT_EQ((unsigned char)w[32], 1);        // block align
    EXPECT_EQ((unsigned char)w[34], 8);        // bits
    EXPECT_EQ((unsigned char)w[40], 3);        // data size without the pad
    EXPECT_EQ((unsigned char)w[44], 0);
    // 8-bit WAV samples are unsigned with silence at 128, so -32768, 0 and 32767 become 0, 128 and
    // 255.
    EXPECT_EQ((unsigned char)w[45], 128);
    EXPECT_EQ((unsigned char)w[46], 255);
    EXPECT_EQ((unsigned char)w[47], 0);

    // Round trips through the parser and a file.
    signals::Wav back;
    ASSERT_TRUE(signals::parse_wav(signals::wav_bytes(st, 2, 44100), &back));
    EXPECT_EQ(back.channels, 2);
    EXPECT_EQ(back.rate, 44100);
    EXPECT_EQ(back.samples, st);
    ASSERT_TRUE(signals::parse_wav(w, &back));
    // The low byte was lost in the 8-bit file, so 32767 comes back as (255 - 128) * 256 = 32512.
    // The same Wav object is used again here, so its earlier samples must be replaced, not added
    // to.
    EXPECT_EQ(back.samples, (signals::Samples{-32768, 0, 32512}));
    testutil::TempDir dir;
    ASSERT_TRUE(signals::write_wav(dir.file("x.wav"), st, 1, 11025));
    ASSERT_TRUE(signals::read_wav(dir.file("x.wav"), &back));
    EXPECT_EQ(back.rate, 11025);
    EXPECT_EQ(back.samples, st);
}

TEST(Signals, ToneAndSweepFrequencies)
{
    struct Case {
        double f;
        int rate;
    } cases[] = {{440, 44100}, {1000, 48000}, {97.5, 8000}, {12345, 32000}};
    for (auto c : cases) {
        signals::Samples x = signals::tone(c.f, 0.5, c.rate, 8192);
        // The search keeps 20 Hz away from both 0 and half the sampling rate. The last case, 12345
        // Hz at 32000 Hz, lies close below that limit of 16000 Hz.
        EXPECT_NEAR(signals::peak_frequency(x, c.rate, 20, c.rate / 2.0 - 20), c.f, 0.5) << c.f;
        EXPECT_NEAR(signals::dft_amplitude(x, c.f, c.rate), 0.5 * 32767, 0.005 * 32767) << c.f;
        // At another frequency almost nothing may be left. For 12345 Hz the probe at 18517.5 Hz is
        // above half the rate and equals one at 32000 - 18517.5 = 13482.5 Hz, which is still away
        // from the tone.
        EXPECT_LT(signals::dft_amplitude(x, c.f * 1.5, c.rate), 5.0);
        EXPECT_NEAR(signals::rms(x), 0.5 * 32767 / std::sqrt(2.0), 30);
    }
    // Linear sweep: the middle of the sweep is at the middle frequency.
    signals::Samples s = signals::sweep(200, 4200, 0.8, 44100, 44100);
    signals::Samples mid(s.begin() + 22050 - 1024, s.begin() + 22050 + 1024);
    // The 2048 samples around the middle cover about 186 Hz of the sweep, evenly on both sides of
    // (200 + 4200) / 2 = 2200 Hz. This is why the tolerance is much wider than for a steady tone.
    EXPECT_NEAR(signals::peak_frequency(mid, 44100, 50, 10000), 2200, 40);
    signals::Samples ls = signals::sweep(100, 10000, 0.8, 44100, 44100, true);
    signals::Samples lmid(ls.begin() + 22050 - 1024, ls.begin() + 22050 + 1024);
    EXPECT_NEAR(signals::peak_frequency(lmid, 44100, 50, 20000), 1000, 60);  // geometric middle
    // A square wave of amplitude a has RMS a and its fundamental at 4a/pi.
    signals::Samples q = signals::square(500, 0.25, 48000, 9600);
    EXPECT_NEAR(signals::rms(q), 0.25 * 32767, 1);
    EXPECT_NEAR(signals::dft_amplitude(q, 500, 48000), 4 / M_PI * 0.25 * 32767, 0.01 * 32767);
}

TEST(Signals, NoiseClicksAndMixes)
{
    signals::Samples a = signals::white_noise(0.5, 50000, 7), b = signals::white_noise(0.5, 50000, 7);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, signals::white_noise(0.5, 50000, 8));
    // Noise spread evenly over -a to a has an RMS of a / sqrt(3), here about 9459. The seed fixes
    // the samples, so the result is the same in each run.
    EXPECT_NEAR(signals::rms(a), 0.5 * 32767 / std::sqrt(3.0), 0.02 * 16384);
    double mean = 0;
    for (int16_t v : a) mean += v;
    EXPECT_LT(std::abs(mean / (double)a.size()), 200);

    signals::Samples c = signals::clicks(3000, 1000, 700, 20000, 2);
    for (size_t i = 0; i < c.size(); i++) {
        // The test for i >= 1000 has to come first, because i is unsigned and i - 1000 would wrap
        // around below that. Each click is 2 samples wide and they start at 1000, 1700, 2400 and
        // so on.
        bool on = (i >= 1000) && ((i - 1000) % 700 < 2);
        EXPECT_EQ(c[i], on ? 20000 : 0) << i;
    }
    // A period of 0 means a single click, not a division by zero.
    EXPECT_EQ(signals::clicks(10, 3, 0, -5), (signals::Samples{0, 0, 0, -5, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(signals::silence(3), (signals::Samples{0, 0, 0}));
    EXPECT_EQ(signals::dc(-7, 2), (signals::Samples{-7, -7}));
    // The sum 60000 is held at 32767 instead of wrapping, and the shorter input counts as silence
    // past its end, so the last value is 3.
    EXPECT_EQ(signals::mix({30000, 1}, {30000, 2, 3}), (signals::Samples{32767, 3, 3}));
    EXPECT_EQ(signals::scale({100, -100}, 0.5), (signals::Samples{50, -50}));
    EXPECT_EQ(signals::concat({{1}, {2, 3}}), (signals::Samples{1, 2, 3}));

    signals::Samples st = signals::stereo_distinct(44100, 8192, 1);
    signals::Samples l = signals::channel(st, 2, 0), r = signals::channel(st, 2, 1);
    EXPECT_EQ(signals::interleave(l, r), st);
    EXPECT_NEAR(signals::peak_frequency(l, 44100, 100, 5000), 440, 1);
    EXPECT_NEAR(signals::peak_frequency(r, 44100, 100, 5000), 1000, 1);
    // The left channel must hold no trace of the right one's 1000 Hz, which would show channels
    // that are mixed or swapped.
    EXPECT_LT(signals::dft_amplitude(l, 1000, 44100), 5);

    signals::Samples mu = signals::music(44100, 44100 * 3, 3);
    EXPECT_EQ(mu, signals::music(44100, 44100 * 3, 3));
    int peak = 0;
    for (int16_t v : mu) peak = std::max(peak, std::abs((int)v));
    EXPECT_GT(peak, 10000);
    // Staying below full scale shows that the mixture of sounds never reaches the clipping limit.
    EXPECT_LT(peak, 32767);
    EXPECT_GT(signals::rms(mu), 1000);
}

TEST(Signals, CompareFindsLagAndGain)
{
    signals::Samples x = signals::music(22050, 20000, 5);
    signals::Samples delayed = signals::concat({signals::silence(37), x});
    signals::Comparison c = signals::compare(x, delayed, -100, 100);
    // A positive lag means that the second signal is late. With the 37 samples taken off, the two
    // are identical, so there is no error, the ratio is infinite and all of x is compared.
    EXPECT_EQ(c.lag, 37);
    EXPECT_TRUE(std::isinf(c.snr_db));
    EXPECT_EQ(c.max_abs_diff, 0);
    EXPECT_EQ(c.compared, x.size());
    EXPECT_NEAR(c.gain, 1.0, 1e-12);

    // Half the level: 6 dB without gain, exact with the fitted gain 2.
    signals::Samples half = signals::scale(delayed, 0.5);
    c = signals::compare(x, half, 0, 100);
    EXPECT_EQ(c.lag, 37);
    // The error is half the signal, and 20 * log10(2) = 6.02 dB. The fitted gain undoes the
    // halving except for rounding to whole numbers, so that ratio is high but finite.
    EXPECT_NEAR(c.snr_db, 6.02, 0.05);
    EXPECT_NEAR(c.gain, 2.0, 0.001);
    EXPECT_GT(c.snr_gain_db, 40);

    // Noise of known level; the test signal leads (negative lag); stereo frames.
    signals::Samples st = signals::stereo_distinct(22050, 4000, 2);
    signals::Samples noisy = signals::mix(st, signals::white_noise(0.01, st.size(), 9));
    signals::Samples early(noisy.begin() + 2 * 5, noisy.end());
    c = signals::compare(st, early, -20, 20, 2);
    // Lags count frames, not values: 2 * 5 values were removed from the start of a stereo signal,
    // which makes it 5 frames early.
    EXPECT_EQ(c.lag, -5);
    // The signal's power over that of the noise, whose RMS is its amplitude divided by sqrt(3), as
    // for the white noise tested above.
    double want = 10 * std::log10(std::pow(signals::rms(st), 2) / std::pow(0.01 * 32767 / std::sqrt(3.0), 2));
    EXPECT_NEAR(c.snr_db, want, 0.5);
}

}  // namespace
