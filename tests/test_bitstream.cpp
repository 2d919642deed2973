// Frame formatting and the output bitstream: headers, CRC, side
// information, scalefactors and Huffman data, the reservoir placement of
// main data, ancillary fill, the placeholder frame, the flush and the bit
// counter's reduction. Streams are read back with the frame walker (through
// tests/support/layer3_ref) and decoded with libmad.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bitcount.h"
#include "bitstream.h"
#include "encoder_state.h"
#include "layer3_ref.h"
#include "mad_decode.h"
#include "mp3walk.h"
#include "stream_fixture.h"
#include "util.h"

using layer3_ref::Walk;
using testutil::StreamSetup;
using testutil::TestStream;

namespace {

// ---------------------------------------------------------------- helpers

std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    // Room for two hex digits and the terminating zero that snprintf writes.
    char b[4];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof b, "%02X", p[i]);
        if (i) s += ' ';
        s += b;
    }
    return s;
}

// Reads most significant bit first, the order in which an MPEG stream is packed: bit 9 is byte 1
// shifted right by 6. There is no bounds check, so the caller must keep first_bit + nbits within 8
// * data.size().
std::string bits_of(const std::vector<uint8_t> &data, size_t first_bit, size_t nbits)
{
    std::string s;
    for (size_t i = first_bit; i < first_bit + nbits; i++) s += ((data[i >> 3] >> (7 - (i & 7))) & 1) ? '1' : '0';
    return s;
}

// Uses the same bit order as bits_of, so the two strings can be compared directly.
std::string bits_of_text(const std::string &text)
{
    std::string s;
    for (unsigned char c : text)
        for (int b = 7; b >= 0; b--) s += ((c >> b) & 1) ? '1' : '0';
    return s;
}

// libmad's first error, for test messages.
std::string first_error(const maddec::Result &r)
{
    // An empty error list gives an empty string, so a message can append the result without
    // testing for it first.
    return r.errors.empty() ? std::string() : r.errors[0].name + " at " + std::to_string(r.errors[0].offset);
}

maddec::Result mad_decode(const std::vector<uint8_t> &data) { return maddec::decode(data.data(), data.size()); }

// ------------------------------------------------------ reference counting

// Bits of one big-values pair in the standard's coding.
int pair_bits(int table, int x, int y)
{
    // Table 0 codes nothing, so the values in its region must all be zero. The generator keeps to
    // this with a limit of 0.
    if (table == 0) return 0;
    // The writer sends table 14 as table 16 (run_sequence checks the replacement), so the bits
    // have to be counted with table 16's codes.
    if (table == 14) table = 16;
    const layer3_ref::PairTable &t = layer3_ref::huffman().pairs[table];
    int ax = std::abs(x), ay = std::abs(y), bits = 0;
    // In a table with linbits a magnitude of 15 is the escape. It costs the extra bits even when
    // the value is exactly 15 and the excess is zero. With table 16, the pair (17, -1) is looked
    // up as (15, 1) and adds one linbit.
    if (t.linbits) {
        if (ax >= 15) ax = 15, bits += t.linbits;
        if (ay >= 15) ay = 15, bits += t.linbits;
    }
    // Codes are stored row by row with ax as the row. One sign bit follows for each nonzero value,
    // so (17, -1) adds two and (0, 0) adds none.
    return bits + t.codes[(size_t)(ax * t.dim + ay)].len + (x != 0) + (y != 0);
}

// A frame's content as the rate control would hand it to the writer.
struct FrameData {
    // Arrays here are indexed [granule][channel], except scfsi, which is [channel][band group].
    // part2 keeps the scalefactor share of part2_3_length so that check_walk can compare it on its
    // own.
    granule_info gi[2][2] = {};
    int scfsi[2][4] = {};
    int l3_enc[2][2][576] = {};
    scalefac_set sf[2][2] = {};
    int part2[2][2] = {};
    int mode_ext = 0;
    int padding = 0;
};

// Partition rows for the MPEG-2 scalefactors, [row][kind][partition].
int32_t partition_rows[6][3][4];

void init_partition_rows()
{
    // Granules point into this table through sfb_partition_table, so it has static storage and
    // must be filled before a frame is built. Filling it again writes the same values, so repeated
    // calls do no harm.
    for (int r = 0; r < 6; r++)
        for (int k = 0; k < 3; k++)
            for (int p = 0; p < 4; p++) partition_rows[r][k][p] = layer3_ref::nr_of_sfb(r, k, p);
}

class FrameGenerator {
public:
    // The seed and the stream's setup fix the whole sequence of draws. CounterReductionKeepsBytes
    // depends on this to give two streams the same frames.
    FrameGenerator(uint32_t seed, const encoder_flags &gf, const encoder_state &gfc)
        : rng_(seed), mpeg1_(gf.mpeg_version == 1), channels_(gfc.channels), bands_(gfc.scalefac_band)
    {
        init_partition_rows();
    }

    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    // A random frame whose main data needs at most `budget` bits; returns
    // the bits it needs.
    int make(FrameData &f, int budget, int max_pairs)
    {
        // Draws whole frames until one fits. The first 20 attempts use the full max_pairs; from
        // attempt 20 on it is divided by 2, 3, 4 and so on, which makes a fit under a small budget
        // more likely. The number of attempts has no upper limit.
        for (int attempt = 0;; attempt++) {
            // Clears what a rejected attempt left behind, such as scfsi flags or values in granule
            // 1.
            f = FrameData{};
            // Gives 0 or 2: mid/side stereo off or on, with the intensity bit clear. This agrees
            // with the partition rows chosen in scalefactors().
            f.mode_ext = channels_ == 2 ? 2 * uniform(0, 1) : 0;
            f.padding = uniform(0, 1);
            const int granules = mpeg1_ ? 2 : 1;
            int block[2];
            // Half of the granules get block type 0; the rest are spread evenly over types 1 to 3.
            for (int gr = 0; gr < granules; gr++) block[gr] = uniform(0, 5) < 3 ? 0 : uniform(1, 3);
            int total = 0;
            bool ok = true;
            for (int gr = 0; gr < granules && ok; gr++)
                for (int ch = 0; ch < channels_ && ok; ch++) {
                    // Both channels of a granule share the block type, as
                    // mid/side stereo requires.
                    int bits = granule(f, gr, ch, block[gr], attempt < 20 ? max_pairs : max_pairs / (attempt - 18));
                    // part2_3_length is a 12-bit field, so one granule and channel can hold at
                    // most 4095 bits even when the frame's budget would allow more.
                    if (f.gi[gr][ch].part2_3_length > 4095) ok = false;
                    total += bits;
                }
            if (ok && total <= budget) return total;
        }
    }

private:
    int granule(FrameData &f, int gr, int ch, int block_type, int max_pairs)
    {
        granule_info &gi = f.gi[gr][ch];
        int *v = f.l3_enc[gr][ch];
        gi.block_type = block_type;
        gi.window_switching_flag = block_type != 0;
        gi.global_gain = uniform(0, 255);
        gi.scalefac_scale = uniform(0, 1);
        gi.count1table_select = uniform(0, 1);
        if (mpeg1_) gi.preflag = uniform(0, 1);
        // Nonzero gains are drawn for short blocks only. Types 1 and 3 also send these fields, and
        // check_walk then expects zeros.
        for (int w = 0; w < 3; w++) gi.subblock_gain[w] = block_type == 2 ? uniform(0, 7) : 0;

        const int pairs = uniform(0, max_pairs);
        gi.big_values = 2 * pairs;
        // Each quad covers four lines, and this bound keeps count1_end within 576. With big_values
        // 240 there can be up to 84 quads, and 240 + 4 * 84 is exactly 576.
        const int quads = uniform(0, (576 - gi.big_values) / 4);
        gi.count1_end = gi.big_values + 4 * quads;

        int r1, r2;
        if (block_type == 2) {
            // With window switching the region counts are not sent, so the boundary is implied:
            // for short blocks, three windows of the first three short bands. Region 1 then takes
            // all the rest and region 2 is empty.
            r1 = 3 * bands_.s[3];
            r2 = 576;
        } else if (block_type != 0) {
            // Counts of 7 and 13 describe the implied split of the other switched block types:
            // region 0 covers 7 + 1 long bands and so ends at bands_.l[8].
            gi.region0_count = 7;
            gi.region1_count = 13;
            r1 = bands_.l[8];
            r2 = 576;
        } else {
            // Region 2 starts at most at the last band boundary (22).
            gi.region0_count = uniform(0, 15);
            // The field has three bits, hence the 7. The other bound keeps region0_count +
            // region1_count + 2 at 22 or less: with region0_count 15, region1_count is at most 5.
            gi.region1_count = uniform(0, std::min(7, 20 - gi.region0_count));
            r1 = bands_.l[std::min(gi.region0_count + 1, 22)];
            r2 = bands_.l[std::min(gi.region0_count + gi.region1_count + 2, 22)];
        }
        // Boundaries past the big values are pulled back, so the regions behind them become empty
        // loops and starts[] never decreases.
        r1 = std::min(r1, gi.big_values);
        r2 = std::min(r2, gi.big_values);
        const int starts[4] = {0, r1, r2, gi.big_values};
        const int regions = block_type != 0 ? 2 : 3;
        int bits = 0;
        for (int r = 0; r < regions; r++) {
            // Of ten draws, one picks table 0, four a table without linbits, one table 14 and four
            // a table with linbits.
            const int kind = uniform(0, 9);
            int table, limit;
            if (kind == 0) {
                table = 0, limit = 0;
            } else if (kind < 5) {
                // Tables 4 and 14 are left out: the standard defines no codes for either. Table 14
                // gets a branch of its own because the writer replaces it.
                static const int small[] = {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15};
                table = small[uniform(0, 12)];
                // A table without linbits codes magnitudes 0 to dim - 1 and has no escape.
                limit = layer3_ref::huffman().pairs[table].dim - 1;
            } else if (kind == 5) {
                table = 14, limit = 16;   // table 16 with 1 linbit
            } else {
                table = uniform(16, 31);
                // The largest codable magnitude is the escape value plus the largest excess. With
                // 1 linbit that is 15 + 1 = 16, with 4 linbits 15 + 15 = 30.
                limit = 15 + (1 << layer3_ref::huffman().pairs[table].linbits) - 1;
            }
            gi.table_select[r] = table;
            for (int i = starts[r]; i < starts[r + 1]; i++) {
                int m;
                const int pick = uniform(0, 9);
                if (limit == 0 || pick < 3)
                    m = 0;
                else if (pick == 9)
                    m = limit;                                      // the largest the table holds
                else if (pick == 8 && limit >= 15)
                    m = 15;                                         // smallest escape
                else
                    m = uniform(1, std::min(limit, 20));
                v[i] = uniform(0, 1) ? -m : m;
            }
            // Reads v[i + 1], so a region must begin and end on an even line. The bits are counted
            // only after the whole region has been filled.
            for (int i = starts[r]; i < starts[r + 1]; i += 2) bits += pair_bits(table, v[i], v[i + 1]);
        }
        for (int i = gi.big_values; i < gi.count1_end; i += 4) {
            int pattern = 0, signs = 0;
            for (int k = 0; k < 4; k++) {
                v[i + k] = uniform(-1, 1);
                // The first value of a quad is the highest bit of the code index, and each nonzero
                // value adds a sign bit. The quad (1, 0, -1, 0) gives pattern 8 + 2 = 10 and two
                // signs.
                if (v[i + k]) pattern |= 8 >> k, signs++;
            }
            bits += layer3_ref::huffman().quads[gi.count1table_select].codes[pattern].len + signs;
        }
        // Past count1_end: zero in the stream; fill with garbage the writer
        // must not touch.
        for (int i = gi.count1_end; i < 576; i++) v[i] = 0;

        const int part2 = scalefactors(f, gr, ch);
        f.part2[gr][ch] = part2;
        // Scalefactors (part 2) and Huffman data (part 3) share one length field. A wrong sum
        // would make a reader lose its place in the main data.
        gi.part2_3_length = part2 + bits;
        return part2 + bits;
    }

    // Returns the number of scalefactor bits. It needs block_type to be set already, and granule 0
    // of the same channel must be built before granule 1, because reuse depends on its block type.
    int scalefactors(FrameData &f, int gr, int ch)
    {
        granule_info &gi = f.gi[gr][ch];
        scalefac_set &sf = f.sf[gr][ch];
        // Entries the stream has no room for: the writer must leave them out.
        sf.l[21] = 0x5A5A;
        for (int w = 0; w < 3; w++) sf.s[12][w] = 0x5A5A;
        int bits = 0;
        if (mpeg1_) {
            gi.scalefac_compress = uniform(0, 15);
            // In MPEG-1, scalefac_compress selects two widths: the first serves the lower bands
            // and the second the upper ones.
            const int s1 = layer3_ref::slen1(gi.scalefac_compress), s2 = layer3_ref::slen2(gi.scalefac_compress);
            if (gi.block_type == 2) {
                for (int sfb = 0; sfb < 12; sfb++)
                    for (int w = 0; w < 3; w++) sf.s[sfb][w] = uniform(0, (1 << (sfb < 6 ? s1 : s2)) - 1);
                // Each width serves 6 short bands of 3 windows, which makes 18 values. Widths of 3
                // and 2 give 54 + 36 = 90 bits.
                return 18 * s1 + 18 * s2;
            }
            // Reuse in granule 1 only when both granules of the channel are long.
            if (gr == 1 && f.gi[0][ch].block_type != 2)
                for (int g = 0; g < 4; g++) f.scfsi[ch][g] = uniform(0, 2) == 0;
            // Bounds of the four scfsi groups: bands 0-5, 6-10, 11-15 and 16-20. The first two
            // groups use the first width, the last two the second.
            static const int groups[5] = {0, 6, 11, 16, 21};
            for (int g = 0; g < 4; g++) {
                const int slen = g < 2 ? s1 : s2;
                for (int sfb = groups[g]; sfb < groups[g + 1]; sfb++) {
                    if (gr == 1 && f.scfsi[ch][g]) {
                        // Marks the band as not sent, so it adds no bits here. check_walk replaces
                        // -1 with granule 0's value before it compares.
                        sf.l[sfb] = -1;   // taken over from granule 0
                        continue;
                    }
                    // A width of 0 leaves only the value 0, because (1 << 0) - 1 is 0, and costs
                    // no bits.
                    sf.l[sfb] = uniform(0, (1 << slen) - 1);
                    bits += slen;
                }
            }
            return bits;
        }
        // MPEG-2: a partition row without intensity stereo and its widths,
        // coded into scalefac_compress as the decoders read it.
        const int row = uniform(0, 2);
        int slen[4] = {};
        if (row == 0) {
            // Each row has its own range of scalefac_compress, which is how a reader recognizes
            // the row: row 0 ends at (24 << 4) + 15 = 399, row 1 covers 400 to 499 and row 2
            // covers 500 to 511. Widths of 2, 1, 3 and 0 give (11 << 4) + 12 = 188.
            slen[0] = uniform(0, 4), slen[1] = uniform(0, 4), slen[2] = uniform(0, 3), slen[3] = uniform(0, 3);
            gi.scalefac_compress = ((slen[0] * 5 + slen[1]) << 4) + (slen[2] << 2) + slen[3];
        } else if (row == 1) {
            slen[0] = uniform(0, 4), slen[1] = uniform(0, 4), slen[2] = uniform(0, 3);
            gi.scalefac_compress = 400 + ((slen[0] * 5 + slen[1]) << 2) + slen[2];
        } else {
            slen[0] = uniform(0, 3), slen[1] = uniform(0, 2);
            gi.scalefac_compress = 500 + slen[0] * 3 + slen[1];
        }
        const int kind = gi.block_type == 2 ? 1 : 0;
        // Stores a pointer, not a copy. The granule stays usable after the generator is gone
        // because the rows are static.
        gi.sfb_partition_table = partition_rows[row][kind];
        int sfb = 0;
        for (int p = 0; p < 4; p++) {
            gi.partition_slen[p] = slen[p];
            const int n = partition_rows[row][kind][p];
            if (kind == 1) {
                // For short blocks a partition counts single scalefactors, three to a band, so 9
                // entries cover 3 bands. sfb runs on from one partition to the next.
                for (int j = 0; j < n / 3; j++, sfb++)
                    for (int w = 0; w < 3; w++) sf.s[sfb][w] = uniform(0, (1 << slen[p]) - 1);
            } else {
                for (int j = 0; j < n; j++, sfb++) sf.l[sfb] = uniform(0, (1 << slen[p]) - 1);
            }
            bits += n * slen[p];
        }
        return bits;
    }

    std::mt19937 rng_;
    bool mpeg1_;
    int channels_;
    sfband_bounds bands_;
};

// Runs `frames` random frames through format_bitstream with a reservoir
// kept by the test, then the flush, and checks everything the walker and
// libmad can see.
struct SequenceResult {
    // The vectors run in parallel with one entry per frame. content keeps the granules as they
    // were generated, so a table 14 in it is still 14 although the stream carries 16.
    std::vector<FrameData> content;
    std::vector<int> main_data_begin;   // carried by each frame
    std::vector<int> drain;             // stuffing after each frame's data
    std::vector<int> frame_bytes;
    int last_remaining = 0;             // reservoir bytes left after the last frame
};

SequenceResult run_sequence(TestStream &s, uint32_t seed, int frames, int max_pairs)
{
    SequenceResult res;
    FrameGenerator gen(seed, s.gf, *s.gfc);
    // Largest value of main_data_begin, which has 9 bits in MPEG-1 and 8 bits in MPEG-2. The
    // reservoir cannot grow past what the next frame can point back to.
    const int max_reservoir = s.gf.mpeg_version == 1 ? 511 : 255;
    int mdb = 0;
    for (int k = 0; k < frames; k++) {
        FrameData fd;
        // The generator draws the padding itself, after the budget has been fixed. Measuring
        // without it is the cautious choice: a padded frame only gains room, so the data still
        // fits.
        s.gfc->padding = 0;
        const int area_bits_unpadded = s.frame_bits() - 8 * s.gfc->sideinfo_len;
        // A frame may use the bytes left in the reservoir as well as its own main-data area.
        const int data_bits = gen.make(fd, 8 * mdb + area_bits_unpadded, max_pairs);
        s.gfc->padding = fd.padding;
        s.gfc->mode_ext = fd.mode_ext;
        const int frame_bits = s.frame_bits();
        const int available = 8 * mdb + frame_bits - 8 * s.gfc->sideinfo_len;
        int rest = available - data_bits;
        // main_data_begin counts bytes, so the reservoir has to be a multiple of 8 bits and the
        // odd bits become stuffing. If 123 bits are left over, 3 are drained and 120 carried,
        // which makes the next main_data_begin 15.
        int drain = rest % 8;
        rest -= drain;
        // What the next frame could not reach has to be stuffed now. In MPEG-1 the cap is 8 * 511
        // = 4088 bits, so a rest of 5000 drains another 912.
        if (rest > 8 * max_reservoir) drain += rest - 8 * max_reservoir, rest = 8 * max_reservoir;
        if (gen.uniform(0, 3) == 0) {     // some extra stuffing now and then
            // Taken in whole bytes, so the reservoir stays byte-aligned.
            const int extra = 8 * gen.uniform(0, rest / 8);
            drain += extra, rest -= extra;
        }

        frame_side_info &side = s.gfc->side_info;
        // The writer works out main_data_begin for the next frame by itself. The test never sets
        // it here, only checks that it agrees with its own count.
        EXPECT_EQ(side.main_data_begin, mdb) << "frame " << k;
        std::memcpy(side.gr, fd.gi, sizeof fd.gi);
        std::memcpy(side.scfsi, fd.scfsi, sizeof fd.scfsi);
        side.private_bits = 0;
        side.resv_drain_pre = 0;
        side.resv_drain_post = drain;
        // The reservoir size the writer should arrive at by its own count. If the two disagree,
        // the writer prints a message and overwrites this field, so finding it unchanged after the
        // call proves agreement.
        s.gfc->resv_size = rest;
        EXPECT_EQ(format_bitstream(&s.gf, frame_bits, fd.l3_enc, fd.sf), 0);
        EXPECT_EQ(s.gfc->resv_size, rest) << "reservoir corrected in frame " << k;
        for (int gr = 0; gr < 2; gr++)
            for (int ch = 0; ch < 2; ch++)
                for (int r = 0; r < 3; r++)
                    if (fd.gi[gr][ch].table_select[r] == 14) {
                        // The replacement is made in the writer's side information, not in fd,
                        // which is why check_walk has to map 14 to 16 again.
                        EXPECT_EQ(side.gr[gr][ch].table_select[r], 16);
                    }
        s.drain();

        res.content.push_back(fd);
        res.main_data_begin.push_back(mdb);
        res.drain.push_back(drain);
        res.frame_bytes.push_back(frame_bits / 8);
        mdb = rest / 8;
    }
    EXPECT_EQ(s.gfc->side_info.main_data_begin, mdb);
    // These bytes were promised to a next frame that never comes. The flush fills them, and
    // check_walk counts them as ancillary bits of the last frame.
    res.last_remaining = mdb;
    flush_bitstream(&s.gf);
    s.drain();
    return res;
}

// Compares the walked stream with what was handed to the writer.
void check_walk(const TestStream &s, const SequenceResult &res, const Walk &w, size_t first_frame = 0)
{
    // ASSERT leaves only this function, not the calling test. Both checks must hold before the
    // loop below may index w.frames.
    ASSERT_EQ(w.error, "");
    ASSERT_EQ(w.frames.size(), first_frame + res.content.size());
    const int granules = s.gf.mpeg_version == 1 ? 2 : 1;
    for (size_t k = 0; k < res.content.size(); k++) {
        SCOPED_TRACE("frame " + std::to_string(k));
        const layer3_ref::Frame &f = w.frames[first_frame + k];
        const FrameData &fd = res.content[k];
        EXPECT_EQ((int)f.length, res.frame_bytes[k]);
        EXPECT_EQ(f.main_data_begin, res.main_data_begin[k]);
        EXPECT_EQ(f.padding, fd.padding);
        EXPECT_EQ(f.mode_ext, fd.mode_ext);
        EXPECT_EQ(f.private_bits, 0);
        // Bits after the last granule's data are the stuffing of that frame. The last frame also
        // gets the reservoir bytes that the flush filled.
        size_t expected_ancillary = (size_t)res.drain[k];
        if (k + 1 == res.content.size()) expected_ancillary += 8 * (size_t)res.last_remaining;
        EXPECT_EQ(f.ancillary_bits, expected_ancillary);
        // MPEG-2 side information has no scfsi, so zeros are expected there whatever the frame
        // data holds.
        for (int ch = 0; ch < s.gfc->channels; ch++)
            for (int g = 0; g < 4; g++) EXPECT_EQ(f.scfsi[ch][g], s.gf.mpeg_version == 1 ? fd.scfsi[ch][g] : 0);
        for (int gr = 0; gr < granules; gr++) {
            for (int ch = 0; ch < s.gfc->channels; ch++) {
                SCOPED_TRACE("granule " + std::to_string(gr) + " channel " + std::to_string(ch));
                const granule_info &gi = fd.gi[gr][ch];
                const layer3_ref::Granule &g = f.gr[gr][ch];
                EXPECT_EQ(g.part2_3_length, gi.part2_3_length);
                EXPECT_EQ(g.big_values, gi.big_values);
                EXPECT_EQ(g.global_gain, gi.global_gain);
                EXPECT_EQ(g.scalefac_compress, gi.scalefac_compress);
                EXPECT_EQ(g.window_switching_flag, gi.window_switching_flag);
                EXPECT_EQ(g.block_type, gi.block_type);
                EXPECT_EQ(g.mixed_block_flag, 0);
                // A switched block sends only two table numbers. Subblock gains take the place of
                // the third one and the region counts, which is why the checks below split the
                // same way.
                const int regions = gi.window_switching_flag ? 2 : 3;
                for (int r = 0; r < regions; r++)
                    EXPECT_EQ(g.table_select[r], gi.table_select[r] == 14 ? 16 : gi.table_select[r]);
                if (gi.window_switching_flag) {
                    for (int w3 = 0; w3 < 3; w3++) EXPECT_EQ(g.subblock_gain[w3], gi.subblock_gain[w3]);
                } else {
                    EXPECT_EQ(g.region0_count, gi.region0_count);
                    EXPECT_EQ(g.region1_count, gi.region1_count);
                }
                if (s.gf.mpeg_version == 1) {
                    EXPECT_EQ(g.preflag, gi.preflag);
                }
                EXPECT_EQ(g.scalefac_scale, gi.scalefac_scale);
                EXPECT_EQ(g.count1table_select, gi.count1table_select);
                // Checks the scalefactor length by itself. With only the total compared, an error
                // here could be hidden by an opposite one in the Huffman data.
                EXPECT_EQ(g.part2_bits, fd.part2[gr][ch]);
                EXPECT_EQ(g.count1_end, gi.count1_end);
                for (int i = 0; i < 576; i++) {
                    // ASSERT stops at the first wrong line; after a lost code the following lines
                    // would mostly fail as well.
                    ASSERT_EQ(g.values[(size_t)i], fd.l3_enc[gr][ch][i]) << "line " << i;
                }
                if (gi.block_type == 2) {
                    for (int sfb = 0; sfb < 12; sfb++)
                        for (int w3 = 0; w3 < 3; w3++)
                            EXPECT_EQ(g.scalefac_s[sfb][w3], fd.sf[gr][ch].s[sfb][w3]) << "short band " << sfb;
                } else {
                    // Band 21 is not sent, so the marker value the generator puts there is not
                    // compared.
                    for (int sfb = 0; sfb < 21; sfb++) {
                        int expected = fd.sf[gr][ch].l[sfb];
                        if (expected == -1) expected = fd.sf[0][ch].l[sfb];   // reused from granule 0
                        EXPECT_EQ(g.scalefac_l[sfb], expected) << "long band " << sfb;
                    }
                }
            }
        }
    }
}

// ------------------------------------------------------------------ tests

struct HeaderCase {
    int rate, channels, mode, kbps, mode_ext, padding, private_bit, copyright, original, emphasis;
    bool crc;
    uint8_t bytes[4];
};

TEST(Bitstream, HeaderBytesAndCrc)
{
    // Rows that differ only in crc differ only in the second byte, 0xFB against 0xFA: the
    // protection bit is clear when a CRC word follows the header.
    const HeaderCase cases[] = {
        {44100, 2, JOINT_STEREO, 128, 2, 0, 0, 0, 1, 0, false, {0xFF, 0xFB, 0x90, 0x64}},
        {44100, 2, JOINT_STEREO, 128, 2, 0, 0, 0, 1, 0, true, {0xFF, 0xFA, 0x90, 0x64}},
        {48000, 1, MONO, 320, 0, 1, 0, 1, 0, 1, false, {0xFF, 0xFB, 0xE6, 0xC9}},
        {48000, 1, MONO, 320, 0, 1, 0, 1, 0, 1, true, {0xFF, 0xFA, 0xE6, 0xC9}},
        {32000, 2, STEREO, 32, 0, 0, 1, 0, 1, 0, false, {0xFF, 0xFB, 0x19, 0x04}},
        {32000, 2, DUAL_CHANNEL, 32, 0, 0, 0, 0, 1, 0, true, {0xFF, 0xFA, 0x18, 0x84}},
        {22050, 2, JOINT_STEREO, 64, 2, 0, 0, 0, 1, 0, false, {0xFF, 0xF3, 0x80, 0x64}},
        {22050, 2, JOINT_STEREO, 64, 2, 0, 0, 0, 1, 0, true, {0xFF, 0xF2, 0x80, 0x64}},
        {24000, 1, MONO, 8, 0, 0, 0, 0, 1, 0, false, {0xFF, 0xF3, 0x14, 0xC4}},
        {16000, 2, STEREO, 160, 0, 1, 0, 0, 1, 0, true, {0xFF, 0xF2, 0xEA, 0x04}},
        {11025, 2, JOINT_STEREO, 32, 2, 0, 0, 0, 1, 0, false, {0xFF, 0xE3, 0x40, 0x64}},
        {12000, 1, MONO, 16, 0, 0, 0, 0, 1, 0, true, {0xFF, 0xE2, 0x24, 0xC4}},
        {8000, 2, STEREO, 8, 0, 0, 0, 0, 1, 3, false, {0xFF, 0xE3, 0x18, 0x07}},
        {8000, 1, MONO, 160, 0, 1, 0, 1, 1, 0, true, {0xFF, 0xE2, 0xEA, 0xCC}},
    };
    for (const HeaderCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch, " + std::to_string(c.kbps) +
                     " kbit/s" + (c.crc ? ", CRC" : ""));
        StreamSetup setup;
        setup.samplerate = c.rate;
        setup.channels = c.channels;
        setup.mode = c.mode;
        setup.bitrate_kbps = c.kbps;
        setup.crc = c.crc;
        TestStream s(setup);
        s.gf.private_bit = c.private_bit;
        s.gf.copyright = c.copyright;
        s.gf.original = c.original;
        s.gf.emphasis = c.emphasis;
        s.gfc->mode_ext = c.mode_ext;
        s.gfc->padding = c.padding;
        // Two frames: a side information with nonzero fields, then an empty one.
        FrameGenerator gen(7, s.gf, *s.gfc);
        FrameData fd;
        // The padding is already set here, so the budget includes the padding byte, unlike in
        // run_sequence.
        const int budget = s.frame_bits() - 8 * s.gfc->sideinfo_len;
        const int bits = gen.make(fd, budget, 40);
        std::memcpy(s.gfc->side_info.gr, fd.gi, sizeof fd.gi);
        std::memcpy(s.gfc->side_info.scfsi, fd.scfsi, sizeof fd.scfsi);
        // Everything the data leaves over is drained, so the reservoir is empty and the second
        // frame starts with main_data_begin 0.
        s.gfc->side_info.resv_drain_post = budget - bits;
        s.gfc->resv_size = 0;
        format_bitstream(&s.gf, s.frame_bits(), fd.l3_enc, fd.sf);
        // Both frames use the same padding and mode extension, so they have the same length and
        // the same four header bytes. The flush then fills the empty frame's data area.
        s.empty_frame();
        flush_bitstream(&s.gf);
        s.drain();

        const size_t frame_bytes = (size_t)s.frame_bits() / 8;
        ASSERT_EQ(s.out.size(), 2 * frame_bytes);
        for (size_t k = 0; k < 2; k++) {
            const uint8_t *h = &s.out[k * frame_bytes];
            EXPECT_EQ(hex(h, 4), hex(c.bytes, 4));
            if (c.crc) {
                // Side information sizes in bytes: 17 or 32 for the MPEG-1 rates from 32 kHz up, 9
                // or 17 below that, for one and two channels.
                const int si = c.rate >= 32000 ? (c.channels == 1 ? 17 : 32) : (c.channels == 1 ? 9 : 17);
                // Header bytes 2 and 3, then the side information.
                const uint16_t crc = mp3walk::frame_crc(h, si);
                // The CRC word sits right behind the four header bytes, high byte first.
                EXPECT_EQ(h[4], crc >> 8);
                EXPECT_EQ(h[5], crc & 0xFF);
            }
        }
        Walk w = layer3_ref::walk(s.out);
        EXPECT_EQ(w.error, "");

        maddec::Result mad = mad_decode(s.out);
        EXPECT_EQ(mad.decoded_frames, 2u);
        EXPECT_TRUE(mad.errors.empty()) << first_error(mad);
        if (!mad.frames.empty()) {
            const maddec::FrameInfo &mh = mad.frames[0];
            EXPECT_EQ(mh.sample_rate, c.rate);
            EXPECT_EQ(mh.bitrate, c.kbps);
            // Header mode codes: 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel.
            EXPECT_EQ(mh.mode, c.mode == MONO ? 3 : c.mode == STEREO ? 0 : c.mode == DUAL_CHANNEL ? 2 : 1);
            EXPECT_EQ(mh.mode_extension, c.mode_ext);
            EXPECT_EQ(mh.emphasis, c.emphasis);
            EXPECT_EQ(mh.crc == 1, c.crc);
            EXPECT_EQ(mh.padding, c.padding);
            EXPECT_EQ(mh.copyright, c.copyright);
            EXPECT_EQ(mh.original, c.original);
            // The decoder reports 25 for MPEG-2.5, which serves the rates below 16 kHz. The next
            // check covers both low-rate versions together.
            EXPECT_EQ(mh.mpeg == 25, c.rate < 16000);
            EXPECT_EQ(mh.mpeg != 1, c.rate < 32000);
            EXPECT_EQ(mh.private_bit, c.private_bit);
        }
    }
}

// Random frames through the reservoir at every output rate, one and two
// channels, with and without CRC: the walker must find every side-
// information field, scalefactor and quantized value again, each frame's
// main data where main_data_begin says and never past its allowance, the
// frame lengths exact; libmad must decode every frame without error.
struct SequenceCase {
    int rate, kbps, channels;
    bool crc;
};

void PrintTo(const SequenceCase &c, std::ostream *os)
{
    *os << c.rate << " Hz " << c.kbps << " kbit/s " << c.channels << " ch" << (c.crc ? " CRC" : "");
}

class RandomSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(RandomSequence, WalksAndDecodes)
{
    const SequenceCase c = GetParam();
    StreamSetup setup;
    setup.samplerate = c.rate;
    setup.channels = c.channels;
    setup.bitrate_kbps = c.kbps;
    setup.crc = c.crc;
    TestStream s(setup);
    const int frames = 24;
    // The seed depends on the case but is fixed for it, so a failing case can be repeated exactly.
    SequenceResult res = run_sequence(s, (uint32_t)(c.rate + 7 * c.channels + (c.crc ? 1000 : 0)), frames,
                                      c.rate >= 32000 ? 120 : 80);
    // After the flush the stream ends on a frame boundary, so its size is the plain sum of the
    // frame lengths.
    size_t total = 0;
    for (int b : res.frame_bytes) total += (size_t)b;
    ASSERT_EQ(s.out.size(), total);
    EXPECT_EQ(s.gfc->stream_bytes, (int64_t)total);
    Walk w = layer3_ref::walk(s.out);
    check_walk(s, res, w);
    // The reservoir carried data between frames at least once.
    int carried = 0;
    for (int m : res.main_data_begin) carried += m > 0;
    EXPECT_GT(carried, 0);

    maddec::Result mad = mad_decode(s.out);
    EXPECT_EQ(mad.decoded_frames, (size_t)frames);
    EXPECT_TRUE(mad.errors.empty()) << first_error(mad);
}

std::vector<SequenceCase> sequence_cases()
{
    // Nine rates with one bitrate each, times two channel counts, with and without CRC: 36 cases.
    std::vector<SequenceCase> v;
    const std::pair<int, int> rates[] = {{44100, 128}, {48000, 160}, {32000, 96}, {22050, 64}, {24000, 80},
                                         {16000, 48},  {11025, 32},  {12000, 40}, {8000, 24}};
    for (auto [rate, kbps] : rates)
        for (int ch = 1; ch <= 2; ch++)
            for (bool crc : {false, true}) v.push_back({rate, kbps, ch, crc});
    return v;
}

INSTANTIATE_TEST_SUITE_P(AllRates, RandomSequence, ::testing::ValuesIn(sequence_cases()),
                         [](const ::testing::TestParamInfo<SequenceCase> &i) {
                             // Test names must be unique and may hold only letters, digits and
                             // underscores. The bitrate can be left out because each rate appears
                             // with just one.
                             return std::to_string(i.param.rate) + "Hz_" + std::to_string(i.param.channels) + "ch" +
                                    (i.param.crc ? "_crc" : "");
                         });

// Main data of exactly `bits` bits: (0, 0) pairs of table 1, one bit each,
// spread over the granules and channels; no scalefactors.
void one_bit_pairs(TestStream &s, FrameData &f, int bits)
{
    const int granules = s.gf.mpeg_version == 1 ? 2 : 1;
    for (int gr = 0; gr < granules; gr++)
        for (int ch = 0; ch < s.gfc->channels; ch++) {
            granule_info &gi = f.gi[gr][ch];
            // 288 pairs fill the 576 lines of one granule and channel; the rest moves on to the
            // next. For 544 bits the first channel takes 288, the second 256, and granule 1 stays
            // empty.
            const int pairs = std::min(bits, 288);
            bits -= pairs;
            gi.big_values = gi.count1_end = 2 * pairs;
            gi.table_select[0] = gi.table_select[1] = gi.table_select[2] = 1;
            gi.region0_count = 15;
            gi.region1_count = 5;   // region 2 from band 22: none
            // The scalefactor widths are zero, so the length is just one bit per pair.
            gi.part2_3_length = pairs;
            // Only meaningful after init_partition_rows() has run. Tests that use this helper
            // without a FrameGenerator therefore call it first.
            gi.sfb_partition_table = partition_rows[0][0];
        }
    ASSERT_EQ(bits, 0) << "too many bits for one frame";
}

void write_frame(TestStream &s, FrameData &f, int drain, int next_reservoir_bits)
{
    // The caller must keep the sum right: next_reservoir_bits is the old reservoir plus this
    // frame's area, minus data and drain. Otherwise the writer reports a reservoir error and
    // corrects the size.
    std::memcpy(s.gfc->side_info.gr, f.gi, sizeof f.gi);
    std::memcpy(s.gfc->side_info.scfsi, f.scfsi, sizeof f.scfsi);
    s.gfc->side_info.resv_drain_post = drain;
    s.gfc->resv_size = next_reservoir_bits;
    format_bitstream(&s.gf, s.frame_bits(), f.l3_enc, f.sf);
}

TEST(Bitstream, AncillaryFillTable)
{
    init_partition_rows();
    StreamSetup setup;
    setup.bitrate_kbps = 32;   // 104-byte frames: 544 bits of main-data area
    TestStream s(setup);
    const int area = s.frame_bits() - 8 * s.gfc->sideinfo_len;
    ASSERT_EQ(area, 544);
    const std::string alt32 = "10101010101010101010101010101010";
    // The cases share one stream and their order matters, because ancillary_flag, the next filler
    // bit, carries over between frames. The 7 bits start with 0 and leave 1, so the filler after
    // the text in the 40-bit case starts with 1. Its 8 bits leave the flag unchanged, while the
    // single bit of the 33-bit case turns it back to 0.
    struct {
        int n;
        std::string expected;
        int flag_after;
    } cases[] = {
        {7, "0101010", 1},
        {40, bits_of_text("QUOB") + "10101010", 1},
        {64, bits_of_text("QUOB3.86"), 1},
        {100, bits_of_text("QUOB3.86") + "1010" + alt32, 1},
        {33, bits_of_text("QUOB") + "1", 0},
        {72, bits_of_text("QUOB3.86") + "01010101", 0},
        {96, bits_of_text("QUOB3.86") + "01010101010101010101010101010101", 0},
    };
    size_t frame = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE("fill of " + std::to_string(c.n) + " bits");
        FrameData f;
        // With an empty reservoir the data takes the front of the area and the fill the last c.n
        // bits: for 7 bits of fill, 537 bits of data.
        one_bit_pairs(s, f, area - c.n);
        write_frame(s, f, c.n, 0);
        s.drain();
        frame++;
        // No reservoir is carried over, so each drain completes exactly one frame and the fill is
        // at the very end of the output.
        ASSERT_EQ(s.out.size(), frame * 104);
        EXPECT_EQ(bits_of(s.out, 8 * s.out.size() - (size_t)c.n, (size_t)c.n), c.expected);
        EXPECT_EQ(s.gfc->ancillary_flag, c.flag_after);
    }
    Walk w = layer3_ref::walk(s.out);
    ASSERT_EQ(w.error, "");
    for (size_t k = 0; k < w.frames.size(); k++) EXPECT_EQ(w.frames[k].ancillary_bits, (size_t)cases[k].n);
}

TEST(Bitstream, PlaceholderFrame)
{
    for (bool crc : {false, true}) {
        SCOPED_TRACE(crc ? "CRC" : "no CRC");
        StreamSetup setup;
        setup.crc = crc;
        TestStream s(setup);
        // The length is passed in bits.
        add_dummy_vbrframe(&s.gf, 8 * 208);
        s.drain();
        // sideinfo_len covers the header, the CRC word if there is one, and the side information:
        // 36 bytes without CRC and 38 with it.
        const size_t side = (size_t)s.gfc->sideinfo_len;
        ASSERT_EQ(s.out.size(), 208u);
        // The header of an unpadded 64 kbit/s frame at 44.1 kHz, joint
        // stereo, original (the defaults), whose length is the placeholder's
        // 208 bytes; the CRC word over header bytes 2 and 3 and the side
        // information, all zero.
        std::vector<uint8_t> expected(side + 1, 0);
        expected[0] = 0xFF;
        expected[1] = crc ? 0xFA : 0xFB;
        expected[2] = 0x50;
        expected[3] = 0x44;
        if (crc) {
            // Taking off 4 header bytes and 2 CRC bytes leaves the 32 bytes of side information.
            // The header bytes must be in place by now because the CRC covers two of them.
            const uint16_t word = mp3walk::frame_crc(expected.data(), (int)side - 6);
            expected[4] = (uint8_t)(word >> 8);
            expected[5] = (uint8_t)(word & 0xFF);
        }
        // The text starts one zero byte after the side information, hence the side + 1 zeros in
        // the initial vector.
        for (char ch : std::string("QUOB3.86")) expected.push_back((uint8_t)ch);
        // The rest: an even number of single bits 0101..., then 0x55555555 words.
        expected.resize(208, 0x55);
        if (crc) {
            // 1352 bits after the text: 8 single bits then 42 words.
            EXPECT_EQ((208 - side - 1 - 8) * 8 % 32, 8u);
        }
        EXPECT_EQ(hex(s.out.data(), s.out.size()), hex(expected.data(), expected.size()));
        // The next header has to be placed behind the placeholder, at bit 1664. Otherwise the
        // first real frame would overlap it.
        EXPECT_EQ(s.gfc->header_queue[s.gfc->header_write_index].stream_position, 8 * 208);

        s.empty_frame();
        flush_bitstream(&s.gf);
        s.drain();
        ASSERT_EQ(s.out.size(), 208u + 417u);
        // From the first byte on: the placeholder is a frame of its own.
        Walk w = layer3_ref::walk(s.out, 0);
        EXPECT_EQ(w.error, "");
        ASSERT_EQ(w.frames.size(), 2u);
        EXPECT_EQ(w.frames[0].length, 208u);
        EXPECT_EQ(w.frames[0].main_data_begin, 0);
    }
}

// A frame whose data ends exactly at the next header leaves that header
// queued; the next frame without main data does not write it either, and
// the flush brings it into the stream.
TEST(Bitstream, FlushWritesQueuedHeader)
{
    init_partition_rows();
    StreamSetup setup;
    setup.bitrate_kbps = 32;
    TestStream s(setup);
    const int area = s.frame_bits() - 8 * s.gfc->sideinfo_len;
    FrameData full;
    one_bit_pairs(s, full, area);
    write_frame(s, full, 0, 0);
    s.drain();
    EXPECT_EQ(s.out.size(), 104u);

    FrameData empty;
    one_bit_pairs(s, empty, 0);
    // No data and no drain: the whole area of 544 bits goes to the reservoir, so the next
    // main_data_begin would be 68.
    write_frame(s, empty, 0, area);
    s.drain();
    EXPECT_EQ(s.out.size(), 104u) << "the second header must still be queued";
    EXPECT_EQ(s.gfc->side_info.main_data_begin, area / 8);

    flush_bitstream(&s.gf);
    s.drain();
    ASSERT_EQ(s.out.size(), 208u);
    // The write index points at the next free slot. The header written last is one before it in
    // the ring of 256, and adding 255 avoids a negative index when it is 0.
    const int last = (s.gfc->header_write_index + 255) % 256;
    // After the flush the bit counter stands exactly at the end of the last frame, neither short
    // of it nor past it.
    EXPECT_EQ(s.gfc->bitstream.total_bits, s.gfc->header_queue[last].stream_position + s.frame_bits());
    Walk w = layer3_ref::walk(s.out);
    ASSERT_EQ(w.error, "");
    ASSERT_EQ(w.frames.size(), 2u);
    EXPECT_EQ(w.frames[1].main_data_begin, 0);
    EXPECT_EQ(w.frames[1].ancillary_bits, (size_t)area);
    // The second frame starts at byte 104 and its data area 36 bytes later, after header and side
    // information. The flush fill starts there with the text.
    EXPECT_EQ(bits_of(s.out, 8 * (104 + 36), 64), bits_of_text("QUOB3.86"));
}

// Bit positions near the 32-bit counter's reduction give the same bytes.
TEST(Bitstream, CounterReductionKeepsBytes)
{
    StreamSetup setup;
    TestStream plain(setup);
    SequenceResult a = run_sequence(plain, 99, 30, 120);

    TestStream late(setup);
    const int32_t origin = 1000000000 - 8 * 2000;   // passes the limit after a few frames
    // Counter and queued header position must be moved together. The writer matches one against
    // the other to decide when a header is due.
    late.gfc->bitstream.total_bits = origin;
    late.gfc->header_queue[0].stream_position = origin;
    SequenceResult b = run_sequence(late, 99, 30, 120);

    EXPECT_EQ(a.main_data_begin, b.main_data_begin);
    ASSERT_EQ(plain.out.size(), late.out.size());
    EXPECT_TRUE(plain.out == late.out);
    // Without a reduction the late counter would end near 1000000000 plus some 84000 bits, far
    // above the plain one. Being smaller shows that it was brought down.
    EXPECT_LT((uint32_t)late.gfc->bitstream.total_bits, (uint32_t)plain.gfc->bitstream.total_bits)
        << "the counter was not reduced";
    // The byte count starts at zero in both streams and must not follow the reduction of the bit
    // counter.
    EXPECT_EQ(late.gfc->stream_bytes, (int64_t)late.out.size());
    Walk w = layer3_ref::walk(late.out);
    check_walk(late, b, w);
}

// A linbits excess too wide for its table: the warning, and its low bits
// written all the same.
TEST(Bitstream, WidthWarning)
{
    init_partition_rows();
    // With "-" the MP3 stream itself goes to standard output, so the warning has to go to standard
    // error to keep the stream intact.
    for (const char *path : {"out.mp3", "-"}) {
        SCOPED_TRACE(path);
        StreamSetup setup;
        setup.out_path = path;
        TestStream s(setup);
        FrameData f;
        granule_info &gi = f.gi[0][0];
        gi.big_values = gi.count1_end = 2;
        gi.table_select[0] = gi.table_select[1] = gi.table_select[2] = 16;   // 1 linbit
        gi.region0_count = 15;
        gi.region1_count = 5;
        f.l3_enc[0][0][0] = 17;   // excess 2 does not fit one bit
        f.l3_enc[0][0][1] = -1;
        // Counts one linbit, the number really written for the too wide excess. The frame's length
        // therefore stays right and the walker can read on.
        gi.part2_3_length = pair_bits(16, 17, -1);
        const int area = s.frame_bits() - 8 * s.gfc->sideinfo_len;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The odd bits are drained so that the rest is a whole number of bytes and can go to the
        // reservoir.
        write_frame(s, f, (area - gi.part2_3_length) % 8, area - gi.part2_3_length - (area - gi.part2_3_length) % 8);
        // Buffered text has to reach the captured stream before it is read.
        std::fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        if (std::string(path) == "-") {
            EXPECT_EQ(out, "");
            EXPECT_EQ(err, "val=2i 2 \n");
        } else {
            EXPECT_EQ(out, "val=2i 2 \n");
            EXPECT_EQ(err, "");
        }
        flush_bitstream(&s.gf);
        s.drain();
        // The low bit of the excess is written: the walker reads 15 + 0.
        Walk w = layer3_ref::walk(s.out);
        // An excess of 2 is binary 10, so its low bit is 0 and the value reads back as 15. The
        // second value is intact, which shows that the following bits kept their place.
        ASSERT_EQ(w.error, "");
        EXPECT_EQ(w.frames[0].gr[0][0].values[0], 15);
        EXPECT_EQ(w.frames[0].gr[0][0].values[1], -1);
    }
}

TEST(Bitstream, ReservoirMismatchMessage)
{
    TestStream s;
    s.gfc->padding = 0;
    int l3_enc[2][2][576] = {};
    scalefac_set sf[2][2] = {};
    // The frame has 3336 bits, of which 288 are header and side information. Draining 3040 leaves
    // 8 bits for the reservoir, while resv_size below claims 16.
    s.gfc->side_info.resv_drain_post = s.frame_bits() - 288 - 8;   // leaves one byte
    s.gfc->resv_size = 16;
    testing::internal::CaptureStderr();
    format_bitstream(&s.gf, s.frame_bits(), l3_enc, sf);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "bit reservoir error: \n"
              "l3_side->main_data_begin: 8 \n"
              "Resvoir size:             16 \n"
              "resv drain (post)         3040 \n"
              "resv drain (pre)          0 \n"
              "header and sideinfo:      288 \n"
              "data bits:                0 \n"
              "total bits:               3328 (remainder: 0) \n"
              "bitsperframe:             3336 \n");
    // The writer's own count wins: the size is set to 8 bits and the next frame points back one
    // byte. The message gives main_data_begin in bits, hence its 8.
    EXPECT_EQ(s.gfc->resv_size, 8);
    EXPECT_EQ(s.gfc->side_info.main_data_begin, 1);
}

// Diagnostics that do not stop encoding.
TEST(Bitstream, QueueAndFlushMessages)
{
    {
        // A flush with no frame written would need a negative fill.
        TestStream s;
        testing::internal::CaptureStderr();
        flush_bitstream(&s.gf);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "strange error flushing buffer ... \n");
        EXPECT_EQ(s.drain(), 0);
    }
    {
        // The ring holding 256 pending headers after advancing.
        TestStream s;
        // Writing one frame moves the write index from 0 to 1. Meeting the read index there is
        // what the writer takes for a full ring.
        s.gfc->header_read_index = 1;
        testing::internal::CaptureStderr();
        s.empty_frame();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: MAX_HEADER_BUF too small in bitstream \n");
    }
}

// Broken invariants stop the writer instead of producing a stale header or
// a garbled side information.
TEST(BitstreamDeathTest, InternalErrors)
{
    // In this style the child process runs the test again from its start, so it also repeats
    // init_partition_rows() before it reaches the statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    init_partition_rows();
    struct Case {
        // The overlarge values are the first that no longer fit: 4096 for 12 bits, 256 for 8, 16
        // for 4. big_values counts lines but is sent as pairs, so its first bad value is 1024, or
        // 512 pairs in 9 bits.
        const char *what;
        int rate;
        void (*change)(frame_side_info *);
        const char *message;
    } cases[] = {
        {"negative main_data_begin", 44100, [](frame_side_info *s) { s->main_data_begin = -1; },
         "negative main_data_begin"},
        {"main_data_begin 512", 44100, [](frame_side_info *s) { s->main_data_begin = 512; }, "wider than its field"},
        {"main_data_begin 256 (MPEG-2)", 22050, [](frame_side_info *s) { s->main_data_begin = 256; },
         "wider than its field"},
        {"part2_3_length", 44100, [](frame_side_info *s) { s->gr[1][1].part2_3_length = 4096; },
         "wider than its field"},
        {"big_values", 44100, [](frame_side_info *s) { s->gr[0][0].big_values = 1024; }, "wider than its field"},
        {"global_gain", 22050, [](frame_side_info *s) { s->gr[0][1].global_gain = 256; }, "wider than its field"},
        {"scalefac_compress", 44100, [](frame_side_info *s) { s->gr[0][0].scalefac_compress = 16; },
         "wider than its field"},
        {"scalefac_compress (MPEG-2)", 22050, [](frame_side_info *s) { s->gr[0][0].scalefac_compress = 512; },
         "wider than its field"},
        {"table_select", 44100, [](frame_side_info *s) { s->gr[0][0].table_select[2] = 32; }, "wider than its field"},
        {"region0_count", 44100, [](frame_side_info *s) { s->gr[0][0].region0_count = 16; }, "wider than its field"},
        {"subblock_gain", 44100,
         [](frame_side_info *s) {
             // Subblock gains are only written for switched blocks, so the flag must be set for
             // the wide value to reach its field.
             s->gr[0][0].window_switching_flag = 1;
             s->gr[0][0].block_type = 2;
             s->gr[0][0].subblock_gain[1] = 8;
         },
         "wider than its field"},
        {"scfsi", 44100, [](frame_side_info *s) { s->scfsi[1][3] = 2; }, "wider than its field"},
        {"negative part2_3_length", 44100, [](frame_side_info *s) { s->gr[0][0].part2_3_length = -1; },
         "wider than its field"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The stream is built inside the statement so that all of its state lives in the child
        // process. The empty frame comes first, so the changed side information belongs to the
        // second frame.
        EXPECT_DEATH(
            {
                StreamSetup setup;
                setup.samplerate = c.rate;
                setup.bitrate_kbps = c.rate == 44100 ? 128 : 64;
                TestStream s(setup);
                s.empty_frame();
                int l3_enc[2][2][576] = {};
                scalefac_set sf[2][2] = {};
                c.change(&s.gfc->side_info);
                format_bitstream(&s.gf, s.frame_bits(), l3_enc, sf);
            },
            c.message);
    }

    // Main data longer than the frame's allowance runs into the next
    // frame's header before it is composed.
    EXPECT_DEATH(
        {
            StreamSetup setup;
            setup.bitrate_kbps = 32;
            TestStream s(setup);
            FrameData f;
            one_bit_pairs(s, f, 1000);
            write_frame(s, f, 0, 0);
        },
        "main data reached a header that has not been composed");
}

// With the encoder's own Huffman tables in place, they must be the
// encoder form of the reference tables that the tests above write with.
TEST(Bitstream, EncoderTablesMatchReference)
{
    if (ht[1].code_table == nullptr) GTEST_SKIP() << "the encoder's Huffman tables are not in this build";
    const bitstream_tables &ref = layer3_ref::encoder_form_tables();
    for (int t = 0; t < 34; t++) {
        SCOPED_TRACE("table " + std::to_string(t));
        const huffcodetab &a = ht[t], &b = ref.ht[t];
        // Neither table has codes to compare: table 0 sends no bits and table 4 is not defined.
        if (t == 0 || t == 4) continue;
        if (t != 14 && t < 32) {
            EXPECT_EQ(a.xlen, b.xlen);
        }
        if (t >= 16 && t < 32) {
            EXPECT_EQ(a.linmax, b.linmax);
        }
        // Tables below 16 are square with side xlen, those from 16 to 31 hold 16 by 16 pairs, and
        // the last two hold the 16 patterns of a quad.
        const int entries = t < 16 ? b.xlen * b.xlen : t < 32 ? 256 : 16;
        for (int i = 0; i < entries; i++) {
            ASSERT_NE(a.length_table, nullptr);
            EXPECT_EQ((int)a.length_table[i], (int)b.length_table[i]) << "entry " << i;
            // For table 14 only the lengths are compared. Its codes never reach the stream because
            // the writer replaces it with table 16.
            if (t != 14) {
                EXPECT_EQ((uint32_t)a.code_table[i], (uint32_t)b.code_table[i]) << "entry " << i;
            }
        }
    }
    // The MPEG-1 scalefactor widths, one pair for each value of the 4-bit scalefac_compress.
    for (int c = 0; c < 16; c++) {
        EXPECT_EQ(slen1_tab[c], ref.slen1[c]);
        EXPECT_EQ(slen2_tab[c], ref.slen2[c]);
    }
}

}  // namespace
