// Frame formatting and the output bitstream.
//
// The bit reservoir lives in the stream itself: the header and side
// information of every frame are composed into a slot of a 256-entry ring
// and stamped with the bit position at which the frame begins; the main
// data of all frames is written as one continuous bit sequence, and the bit
// writer drops each queued header into the sequence when the sequence
// reaches that header's position. A frame's main data thus starts
// main_data_begin bytes before its own header, inside the main-data area of
// the frames before it.
#include "bitstream.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bitcount.h"
#include "encoder_state.h"
#include "simd.h"
#include "util.h"

namespace {

// First long scalefactor band of each of the four scfsi groups, then the end.
constexpr int scfsi_band[5] = {0, 6, 11, 16, 21};
// Mask of k low bits at index k - 1.
constexpr uint32_t pmask[8] = {1, 3, 7, 15, 31, 63, 127, 255};

// Bit positions are lowered by the counter once it passes this many bits.
constexpr uint32_t BIT_COUNTER_LIMIT = 1000000000u;

constexpr char ancillary_text[] = "QUOB";

const bitstream_tables encoder_tables = {ht, slen1_tab, slen2_tab};

const bitstream_tables &tables_of(const encoder_state *gfc)
{
    return gfc->code_tables != nullptr ? *gfc->code_tables : encoder_tables;
}

// A broken invariant of the writer: continuing would put a stale or
// garbled header into the stream. The frame calls report the failure and,
// from then on, write nothing.
void internal_error(encoder_state *gfc, const char *what) { encoder_failure(gfc, "frame writer", what); }

// Copies the header slot due next into the byte buffer: its sideinfo_len
// bytes start at byte_index, which is left on the byte after them.
void putheader_bits(encoder_state *gfc)
{
    bit_buffer *bs = &gfc->bitstream;
    if (gfc->header_read_index == gfc->header_write_index)
        return internal_error(gfc, "a frame's main data reached a header that has not been composed");
    if (bs->byte_index + gfc->sideinfo_len >= bs->buf_size) return internal_error(gfc, "output buffer full");
    std::memcpy(&bs->byte_buffer[bs->byte_index], gfc->header_queue[gfc->header_read_index].bytes,
                (size_t)gfc->sideinfo_len);
    bs->byte_index += gfc->sideinfo_len;
    bs->total_bits += 8 * gfc->sideinfo_len;
    gfc->stream_bytes += gfc->sideinfo_len;
    gfc->header_read_index = (gfc->header_read_index + 1) & (HEADER_QUEUE_SIZE - 1);
}

// The main-data writer: bits gather in one accumulator and leave it as
// whole bytes, so a due header is looked for once per byte, at the byte
// boundary where it belongs. Between open_writer and close_writer the
// bit_buffer's total_bits counts every bit put; byte_index and bit_index
// are brought up to date by close_writer, which leaves a last partial byte
// in the buffer exactly as a bit-at-a-time writer would.
struct bit_writer {
    encoder_flags *gfp;
    encoder_state *gfc;
    bit_buffer *bs;
    uint64_t acc;   // the low `pending` bits are the ones not yet in the buffer
    int pending;    // 0 .. 7 between puts
    bool resume;    // the first byte out completes the partial byte at byte_index
};

bit_writer open_writer(encoder_flags *gfp)
{
    encoder_state *gfc = gfp->internal;
    bit_buffer *bs = &gfc->bitstream;
    bit_writer w{gfp, gfc, bs, 0, 0, false};
    if (bs->bit_index > 0) {
        // A byte already begun: its used bits go back into the accumulator.
        if (bs->bit_index > 8 || bs->byte_index < 0) {
            internal_error(gfc, "bad bit position");
            return w;
        }
        w.pending = 8 - bs->bit_index;
        w.acc = (uint64_t)(bs->byte_buffer[bs->byte_index] >> bs->bit_index);
        w.resume = true;
    }
    return w;
}

// Puts the next byte of the stream into the buffer; `tail` of the bits
// counted in total_bits are this byte's and those after it. A new byte
// first lets every header due at the stream position before it into the
// stream.
inline void emit_byte(bit_writer *w, unsigned byte, int tail)
{
    bit_buffer *bs = w->bs;
    if (w->resume) {
        w->resume = false;
    } else {
        bs->byte_index++;
        encoder_state *gfc = w->gfc;
        while (gfc->header_queue[gfc->header_read_index].stream_position == bs->total_bits - tail) {
            putheader_bits(gfc);
            if (gfc->failed) return;
        }
        if (bs->byte_index >= bs->buf_size) return internal_error(gfc, "output buffer full");
        gfc->stream_bytes++;
    }
    bs->byte_buffer[bs->byte_index] = (unsigned char)byte;
}

// The value check of every field: a value wider than n bits is reported
// and its low bits are written all the same; false for a width no field
// has (nothing may be written then).
inline bool check_width(const bit_writer *w, uint32_t val, int n)
{
    if (n < 0 || n > 32) {
        internal_error(w->gfc, "bad field width");
        return false;
    }
    if (n < 32 && (val >> n) != 0) {
        // With the MP3 itself on standard output the warning must not land
        // in the stream.
        FILE *out = std::strcmp(w->gfp->out_path, "-") == 0 ? stderr : stdout;
        std::fprintf(out, "val=%ui %i \n", val, (int)(1u << n));
    }
    return true;
}

// Appends n bits (0 <= n <= 56) that are already cut to their width.
inline void put_checked(bit_writer *w, uint64_t bits, int n)
{
    w->acc = (w->acc << n) | bits;
    w->pending += n;
    w->bs->total_bits += n;
    while (w->pending >= 8) {
        emit_byte(w, (unsigned)(w->acc >> (w->pending - 8)) & 0xFFu, w->pending);
        w->pending -= 8;
    }
}

inline uint64_t low_bits(uint32_t val, int n) { return n >= 32 ? val : val & ((1u << n) - 1u); }

// Appends the n low bits of val (0 <= n <= 32) to the stream, most
// significant first.
inline void stream_put_bits(bit_writer *w, uint32_t val, int n)
{
    if (check_width(w, val, n)) put_checked(w, low_bits(val, n), n);
}

// Leaves the bits still pending in the buffer as its last, partial byte.
void close_writer(bit_writer *w)
{
    bit_buffer *bs = w->bs;
    if (w->pending > 0 || w->resume) {
        emit_byte(w, (unsigned)(w->acc << (8 - w->pending)) & 0xFFu, w->pending);
        bs->bit_index = 8 - w->pending;
    } else {
        bs->bit_index = 0;
    }
    w->pending = 0;
    w->acc = 0;
}

// ORs the n low bits of val into the slot being composed, outside the CRC.
void slot_put_bits(encoder_state *gfc, uint32_t val, int n)
{
    header_slot *slot = &gfc->header_queue[gfc->header_write_index];
    if (gfc->failed) return;
    if (slot->bit_count + n > 8 * gfc->sideinfo_len)
        return internal_error(gfc, "side information longer than sideinfo_len");
    while (n > 0) {
        int free_bits = 8 - (slot->bit_count & 7);
        int k = std::min(n, free_bits);
        n -= k;
        uint32_t bits = (val >> n) & pmask[k - 1];
        slot->bytes[slot->bit_count >> 3] |= (uint8_t)(bits << (free_bits - k));
        slot->bit_count += k;
    }
}

// Feeds the n low bits of value through the CRC-16 register and appends
// them to the slot. A value wider than its field means the rate control
// produced an illegal frame.
void CRC_writeheader(encoder_state *gfc, unsigned value, int n, int *crc)
{
    if (n < 32 && (value >> n) != 0) return internal_error(gfc, "side-information value wider than its field");
    *crc = CRC_update(value, n, *crc);
    slot_put_bits(gfc, value, n);
}

// Ancillary fill of n bits: "QUOB", the version text when at least 32 bits
// remain, then single alternating bits and whole alternating words.
void write_ancillary_fill(bit_writer *w, int n)
{
    encoder_state *gfc = w->gfc;
    for (int i = 0; i < 4 && n >= 8; i++) {
        stream_put_bits(w, (uint8_t)ancillary_text[i], 8);
        n -= 8;
    }
    if (n >= 32) {
        const char *version = get_quob_version();
        for (int i = 0; version[i] != '\0' && n >= 8; i++) {
            stream_put_bits(w, (uint8_t)version[i], 8);
            n -= 8;
        }
    }
    for (int i = 0; i < n % 32; i++) {
        stream_put_bits(w, (uint32_t)gfc->ancillary_flag, 1);
        gfc->ancillary_flag ^= 1;
    }
    for (int i = 0; i < n / 32; i++) stream_put_bits(w, gfc->ancillary_flag ? 0xAAAAAAAAu : 0x55555555u, 32);
}

// Clears the slot at header_write_index for a new frame.
void clear_slot(encoder_state *gfc)
{
    if (gfc->sideinfo_len <= 0 || gfc->sideinfo_len > MAX_HEADER_BYTES)
        return internal_error(gfc, "bad sideinfo_len");
    header_slot *slot = &gfc->header_queue[gfc->header_write_index];
    slot->bit_count = 0;
    std::memset(slot->bytes, 0, (size_t)gfc->sideinfo_len);
}

// Advances header_write_index and stamps the new slot with the position
// frame_bits after the slot just finished.
void advance_write_slot(encoder_state *gfc, int32_t position)
{
    gfc->header_write_index = (gfc->header_write_index + 1) & (HEADER_QUEUE_SIZE - 1);
    gfc->header_queue[gfc->header_write_index].stream_position = position;
}

// The side information of one granule and channel, the same in every MPEG
// version but for the width of scalefac_compress (4 bits MPEG-1, 9 bits
// MPEG-2/2.5) and the preflag bit, which only MPEG-1 carries.
void write_granule_side_info(encoder_state *gfc, granule_info *gi, int compress_bits, bool with_preflag,
                             int *crc)
{
    CRC_writeheader(gfc, (unsigned)gi->part2_3_length, 12, crc);
    CRC_writeheader(gfc, (unsigned)(gi->big_values / 2), 9, crc);
    CRC_writeheader(gfc, (unsigned)gi->global_gain, 8, crc);
    CRC_writeheader(gfc, (unsigned)gi->scalefac_compress, compress_bits, crc);
    CRC_writeheader(gfc, (unsigned)gi->window_switching_flag, 1, crc);
    if (gi->window_switching_flag) {
        CRC_writeheader(gfc, (unsigned)gi->block_type, 2, crc);
        CRC_writeheader(gfc, (unsigned)gi->mixed_block_flag, 1, crc);
        for (int r = 0; r < 2; r++) {
            if (gi->table_select[r] == 14) gi->table_select[r] = 16;
            CRC_writeheader(gfc, (unsigned)gi->table_select[r], 5, crc);
        }
        for (int w = 0; w < 3; w++) CRC_writeheader(gfc, (unsigned)gi->subblock_gain[w], 3, crc);
    } else {
        for (int r = 0; r < 3; r++) {
            if (gi->table_select[r] == 14) gi->table_select[r] = 16;
            CRC_writeheader(gfc, (unsigned)gi->table_select[r], 5, crc);
        }
        CRC_writeheader(gfc, (unsigned)gi->region0_count, 4, crc);
        CRC_writeheader(gfc, (unsigned)gi->region1_count, 3, crc);
    }
    if (with_preflag) CRC_writeheader(gfc, (unsigned)gi->preflag, 1, crc);
    CRC_writeheader(gfc, (unsigned)gi->scalefac_scale, 1, crc);
    CRC_writeheader(gfc, (unsigned)gi->count1table_select, 1, crc);
}

// The 32 header bits of a frame with the given bitrate index, padding and
// mode extension, composed into the cleared slot at header_write_index (the
// last 16 through the CRC register), and the room for the CRC word when the
// frame is protected. Fields are cut to their widths.
void put_frame_header(encoder_flags *gfp, int bitrate_index, int padding, int mode_ext, int *crc)
{
    encoder_state *gfc = gfp->internal;
    slot_put_bits(gfc, gfp->out_samplerate < 16000 ? 0xFFE : 0xFFF, 12);
    slot_put_bits(gfc, (uint32_t)gfp->mpeg_version & 1u, 1);
    slot_put_bits(gfc, 1, 2);
    slot_put_bits(gfc, gfp->error_protection ? 0 : 1, 1);
    CRC_writeheader(gfc, (unsigned)bitrate_index & 15u, 4, crc);
    CRC_writeheader(gfc, (unsigned)gfc->samplerate_index & 3u, 2, crc);
    CRC_writeheader(gfc, (unsigned)padding & 1u, 1, crc);
    CRC_writeheader(gfc, (unsigned)gfp->private_bit & 1u, 1, crc);
    CRC_writeheader(gfc, (unsigned)gfp->mode & 3u, 2, crc);
    CRC_writeheader(gfc, (unsigned)mode_ext & 3u, 2, crc);
    CRC_writeheader(gfc, (unsigned)gfp->copyright & 1u, 1, crc);
    CRC_writeheader(gfc, (unsigned)gfp->original & 1u, 1, crc);
    CRC_writeheader(gfc, (unsigned)gfp->emphasis & 3u, 2, crc);
    if (gfp->error_protection) gfc->header_queue[gfc->header_write_index].bit_count += 16;
}

// Header, CRC word and side information of the current frame, composed
// into the slot at header_write_index; table_select 14 becomes 16.
void encode_side_info(encoder_flags *gfp, int bitsPerFrame)
{
    encoder_state *gfc = gfp->internal;
    frame_side_info *l3_side = &gfc->side_info;
    int crc = 0xFFFF;

    clear_slot(gfc);
    header_slot *slot = &gfc->header_queue[gfc->header_write_index];
    put_frame_header(gfp, gfc->bitrate_index, gfc->padding, gfc->mode_ext, &crc);

    if (l3_side->main_data_begin < 0) return internal_error(gfc, "negative main_data_begin");

    const int channels = gfc->channels;
    if (gfp->mpeg_version == 1) {
        CRC_writeheader(gfc, (unsigned)l3_side->main_data_begin, 9, &crc);
        CRC_writeheader(gfc, (unsigned)l3_side->private_bits, channels == 2 ? 3 : 5, &crc);
        for (int ch = 0; ch < channels; ch++)
            for (int band = 0; band < 4; band++) CRC_writeheader(gfc, (unsigned)l3_side->scfsi[ch][band], 1, &crc);
        for (int gr = 0; gr < 2; gr++) {
            for (int ch = 0; ch < channels; ch++) {
                write_granule_side_info(gfc, &l3_side->gr[gr][ch], 4, true, &crc);
            }
        }
    } else {
        CRC_writeheader(gfc, (unsigned)l3_side->main_data_begin, 8, &crc);
        CRC_writeheader(gfc, (unsigned)l3_side->private_bits, channels, &crc);
        for (int ch = 0; ch < channels; ch++) {
            write_granule_side_info(gfc, &l3_side->gr[0][ch], 9, false, &crc);
        }
    }

    if (gfp->error_protection) {
        slot->bytes[4] = (uint8_t)(crc >> 8);
        slot->bytes[5] = (uint8_t)(crc & 0xFF);
    }

    const int32_t position = slot->stream_position + bitsPerFrame;
    advance_write_slot(gfc, position);
    if (gfc->header_write_index == gfc->header_read_index)
        quob_errorf("Error: MAX_HEADER_BUF too small in bitstream \n");
}

// The record of a big-values table, or nullptr (nothing to write) for
// table 0 and, after reporting it, for a table that cannot be written.
const huffcodetab *region_table(bit_writer *w, int table)
{
    if (table == 0) return nullptr;
    if (table < 0 || table > 31) {
        internal_error(w->gfc, "bad Huffman table number");
        return nullptr;
    }
    const huffcodetab *h = &tables_of(w->gfc).ht[table];
    if (h->code_table == nullptr || h->length_table == nullptr) {
        internal_error(w->gfc, "Huffman table without codes");
        return nullptr;
    }
    return h;
}

// The fields of one value pair as one word of at most 56 bits.
struct pair_word {
    uint64_t bits;
    int len;
};

// The fields of value v that follow the pair's code: with an escape table
// the linbits of its excess over 15 when it is 15 or more, then its sign
// bit when it is not 0. A word that would pass 56 bits with the linbits
// goes out first (a code and two escapes). False after a field error.
QUOB_INLINE bool append_value_fields(bit_writer *w, int v, bool escape, int linbits, pair_word *word, int *bits)
{
    const int a = std::abs(v);
    if (escape && a >= 15) {
        const uint32_t excess = (uint32_t)(a - 15);
        if (!check_width(w, excess, linbits)) return false;
        if (word->len + linbits + 1 > 56) {
            put_checked(w, word->bits, word->len);
            *bits += word->len;
            *word = {0, 0};
        }
        word->bits = (word->bits << linbits) | low_bits(excess, linbits);
        word->len += linbits;
    }
    if (v != 0) {
        word->bits = (word->bits << 1) | (v < 0 ? 1u : 0u);
        word->len++;
    }
    return true;
}

// Writes the value pairs start .. end - 1 of one big-values region with one
// table and returns the bits written. Tables 16 to 31 code magnitudes of 15
// and more as 15 plus an excess in the table's linbits. The fields of a
// pair (code, then linbits and sign of x, then of y) enter the stream as one
// word.
int Huffmancodebits(bit_writer *w, int table, int start, int end, const int *values)
{
    const huffcodetab *h = region_table(w, table);
    if (h == nullptr) return 0;
    const bool escape = table > 15;
    const int dimension = escape ? 16 : h->xlen;
    const int linbits = escape ? h->xlen : 0;
    const auto coded = [escape](int v) { return escape ? std::min(std::abs(v), 15) : std::abs(v); };
    int bits = 0;
    for (int i = start; i < end; i += 2) {
        const int x = values[i], y = values[i + 1];
        const int ax = coded(x), ay = coded(y);
        if (ax >= dimension || ay >= dimension) {
            internal_error(w->gfc, "quantized value beyond its Huffman table");
            return bits;
        }
        const int index = ax * dimension + ay;
        // The length tables count one sign bit per nonzero value; the code
        // tables hold the code alone.
        const int code_len = (int)h->length_table[index] - (x != 0) - (y != 0);
        const uint32_t code = h->code_table[index];
        if (!check_width(w, code, code_len)) return bits;
        pair_word word{low_bits(code, code_len), code_len};
        if (!append_value_fields(w, x, escape, linbits, &word, &bits) ||
            !append_value_fields(w, y, escape, linbits, &word, &bits))
            return bits;
        put_checked(w, word.bits, word.len);
        bits += word.len;
    }
    return bits;
}

// Huffman data of one granule and channel: the big-values regions, then
// the count1 quadruples. Returns the bits written.
int huffman_coder_bits(bit_writer *w, const int *ix, const granule_info *gi)
{
    encoder_state *gfc = w->gfc;
    const int bigvalues = gi->big_values;
    int bits = 0;

    if (gi->block_type == BLOCK_SHORT) {
        const int region1_start = std::min(3 * gfc->scalefac_band.s[3], bigvalues);
        bits += Huffmancodebits(w, gi->table_select[0], 0, region1_start, ix);
        bits += Huffmancodebits(w, gi->table_select[1], region1_start, bigvalues, ix);
    } else {
        // Region edges past the last band mean the end of the spectrum.
        const int edge1 = std::min(gi->region0_count + 1, 22);
        const int edge2 = std::min(gi->region0_count + gi->region1_count + 2, 22);
        const int region1_start = std::min(gfc->scalefac_band.l[edge1], bigvalues);
        const int region2_start = std::min(gfc->scalefac_band.l[edge2], bigvalues);
        bits += Huffmancodebits(w, gi->table_select[0], 0, region1_start, ix);
        bits += Huffmancodebits(w, gi->table_select[1], region1_start, region2_start, ix);
        bits += Huffmancodebits(w, gi->table_select[2], region2_start, bigvalues, ix);
    }

    const huffcodetab *h = &tables_of(gfc).ht[32 + (gi->count1table_select & 1)];
    if (gi->count1_end > bigvalues && (h->code_table == nullptr || h->length_table == nullptr)) {
        internal_error(gfc, "count1 table without codes");
        return bits;
    }
    const int quads = (gi->count1_end - bigvalues) / 4;
    for (int q = 0, i = bigvalues; q < quads; q++, i += 4) {
        int index = 0;
        uint32_t signs = 0;
        for (int k = 0; k < 4; k++) {
            const int v = ix[i + k];
            if (v != 0) {
                index |= 8 >> k;
                signs = (signs << 1) | (v < 0 ? 1u : 0u);
            }
        }
        // The quadruple codes are stored followed by zero bits for the signs.
        const int len = h->length_table[index];
        stream_put_bits(w, (uint32_t)h->code_table[index] + signs, len);
        bits += len;
    }
    return bits;
}

// The scalefactors of the short band sfb (its three windows), or of the
// long band sfb, in slen bits each (nothing for slen 0); returns the bits.
int put_short_scalefactors(bit_writer *w, const scalefac_set *sf, int sfb, int slen)
{
    if (slen == 0) return 0;
    for (int win = 0; win < 3; win++) stream_put_bits(w, (uint32_t)sf->s[sfb][win], slen);
    return 3 * slen;
}

int put_long_scalefactor(bit_writer *w, const scalefac_set *sf, int sfb, int slen)
{
    if (slen == 0) return 0;
    stream_put_bits(w, (uint32_t)sf->l[sfb], slen);
    return slen;
}

// MPEG-1 scalefactors of granule gr and channel ch: slen1 bits for short
// bands 0 to 5 and long bands 0 to 10, slen2 bits above; the long bands in
// the four scfsi groups, a group that granule 1 reuses left out. Returns
// the bits.
int put_scalefactors_mpeg1(bit_writer *w, int gr, int ch, const scalefac_set *sf)
{
    const frame_side_info *l3_side = &w->gfc->side_info;
    const granule_info *gi = &l3_side->gr[gr][ch];
    const int slen1 = tables_of(w->gfc).slen1[gi->scalefac_compress];
    const int slen2 = tables_of(w->gfc).slen2[gi->scalefac_compress];
    int bits = 0;
    if (gi->block_type == BLOCK_SHORT) {
        for (int sfb = 0; sfb < 12; sfb++) bits += put_short_scalefactors(w, sf, sfb, sfb < 6 ? slen1 : slen2);
        return bits;
    }
    for (int group = 0; group < 4; group++) {
        if (gr != 0 && l3_side->scfsi[ch][group] != 0) continue;
        for (int sfb = scfsi_band[group]; sfb < scfsi_band[group + 1]; sfb++)
            bits += put_long_scalefactor(w, sf, sfb, group < 2 ? slen1 : slen2);
    }
    return bits;
}

// MPEG-2 and MPEG-2.5 scalefactors of one channel: the four partitions of
// sfb_partition_table (band-windows counted in short granules), partition
// i with partition_slen[i] bits per value. Returns the bits.
int put_scalefactors_lsf(bit_writer *w, const granule_info *gi, const scalefac_set *sf)
{
    if (gi->sfb_partition_table == nullptr) {
        internal_error(w->gfc, "no scalefactor partition table");
        return 0;
    }
    const bool is_short = gi->block_type == BLOCK_SHORT;
    int bits = 0, sfb = 0;
    for (int part = 0; part < 4; part++) {
        const int bands = gi->sfb_partition_table[part] / (is_short ? 3 : 1);
        const int slen = gi->partition_slen[part];
        if (sfb + bands > (is_short ? 13 : 22)) {
            internal_error(w->gfc, is_short ? "scalefactor partitions past the last short band"
                                            : "scalefactor partitions past the last long band");
            return bits;
        }
        for (int j = 0; j < bands; j++, sfb++)
            bits += is_short ? put_short_scalefactors(w, sf, sfb, slen) : put_long_scalefactor(w, sf, sfb, slen);
    }
    return bits;
}

// The main data: per granule and channel in the order of the side
// information the scalefactors, then the Huffman data (MPEG-1 two
// granules, MPEG-2 and MPEG-2.5 one). Returns the bits.
int write_main_data(bit_writer *w, int mpeg_version, int l3_enc[2][2][576], scalefac_set scalefac[2][2])
{
    encoder_state *gfc = w->gfc;
    int bits = 0;
    for (int gr = 0; gr < (mpeg_version == 1 ? 2 : 1); gr++) {
        for (int ch = 0; ch < gfc->channels; ch++) {
            const granule_info *gi = &gfc->side_info.gr[gr][ch];
            bits += mpeg_version == 1 ? put_scalefactors_mpeg1(w, gr, ch, &scalefac[gr][ch])
                                      : put_scalefactors_lsf(w, gi, &scalefac[gr][ch]);
            if (gfc->failed) return bits;
            bits += huffman_coder_bits(w, l3_enc[gr][ch], gi);
        }
    }
    return bits;
}

}  // namespace

int CRC_update(unsigned value, int n, int crc)
{
    for (int i = n - 1; i >= 0; i--) {
        int data_bit = (int)((value >> i) & 1u);
        int top_bit = (crc >> 15) & 1;
        crc = (crc << 1) & 0xFFFF;
        if (top_bit != data_bit) crc ^= 0x8005;
    }
    return crc;
}

void bitstream_use_tables(encoder_flags *gfp, const bitstream_tables *tables)
{
    gfp->internal->code_tables = tables;
}

int format_bitstream(encoder_flags *gfp, int bitsPerFrame, int l3_enc[2][2][576], scalefac_set scalefac[2][2])
{
    encoder_state *gfc = gfp->internal;
    frame_side_info *l3_side = &gfc->side_info;

    if (gfc->failed) return ENCODER_FAILED;
    bit_writer w = open_writer(gfp);
    write_ancillary_fill(&w, l3_side->resv_drain_pre);
    encode_side_info(gfp, bitsPerFrame);

    const int data_bits = write_main_data(&w, gfp->mpeg_version, l3_enc, scalefac);
    write_ancillary_fill(&w, l3_side->resv_drain_post);
    close_writer(&w);
    if (gfc->failed) return ENCODER_FAILED;

    // What the stream really holds decides the next frame's main_data_begin:
    // the bytes between the end of this frame's data and the next header.
    const int header_bits = 8 * gfc->sideinfo_len;
    const int total = header_bits + data_bits + l3_side->resv_drain_post;
    l3_side->main_data_begin += (bitsPerFrame - total) / 8;
    if (8 * l3_side->main_data_begin != gfc->resv_size) {
        quob_errorf("bit reservoir error: \n"
                    "l3_side->main_data_begin: %i \n"
                    "Resvoir size:             %i \n"
                    "resv drain (post)         %i \n"
                    "resv drain (pre)          %i \n"
                    "header and sideinfo:      %i \n"
                    "data bits:                %i \n"
                    "total bits:               %i (remainder: %i) \n"
                    "bitsperframe:             %i \n",
                    8 * l3_side->main_data_begin, gfc->resv_size, l3_side->resv_drain_post, l3_side->resv_drain_pre,
                    header_bits, data_bits, total, total % 8, bitsPerFrame);
        gfc->resv_size = 8 * l3_side->main_data_begin;
    }

    // Keep the 32-bit bit counter small; only the origin of the positions
    // moves.
    bit_buffer *bs = &gfc->bitstream;
    if ((uint32_t)bs->total_bits > BIT_COUNTER_LIMIT) {
        for (header_slot &slot : gfc->header_queue) slot.stream_position -= bs->total_bits;
        bs->total_bits = 0;
    }
    return 0;
}

void flush_bitstream(encoder_flags *gfp)
{
    encoder_state *gfc = gfp->internal;
    if (gfc->failed) return;
    const int last = gfc->header_write_index == 0 ? HEADER_QUEUE_SIZE - 1 : gfc->header_write_index - 1;
    const int first = gfc->header_read_index;

    int n = gfc->header_queue[last].stream_position - gfc->bitstream.total_bits;
    if (n >= 0) {
        // The last header is still queued: the fill must leave room for
        // every header that is inserted on the way.
        int queued = last - first + 1;
        if (last < first) queued += HEADER_QUEUE_SIZE;
        n -= 8 * gfc->sideinfo_len * queued;
    }
    int bitsPerFrame, mean_bits;
    getframebits(gfp, &bitsPerFrame, &mean_bits);
    n += bitsPerFrame;

    if (n < 0) {
        quob_errorf("strange error flushing buffer ... \n");
        return;
    }
    bit_writer w = open_writer(gfp);
    write_ancillary_fill(&w, n);
    close_writer(&w);
}

void add_dummy_vbrframe(encoder_flags *gfp, int bitsPerFrame)
{
    encoder_state *gfc = gfp->internal;
    clear_slot(gfc);
    // Until the Xing header replaces it, the placeholder is a frame every
    // decoder takes, so that a stream cut off before its end (an encode
    // that was stopped) plays from its first byte: the header of a frame of
    // the placeholder's size (64 kbit/s, 32 kbit/s at the MPEG-2.5 rates,
    // unpadded) and empty side information (main_data_begin 0, granules of
    // no bits: silence), with its CRC word when the frames carry one.
    const int bitrate_index = gfp->mpeg_version == 1 ? 5 : gfp->out_samplerate < 16000 ? 4 : 8;
    int crc = 0xFFFF;
    put_frame_header(gfp, bitrate_index, 0, 0, &crc);
    header_slot *slot = &gfc->header_queue[gfc->header_write_index];
    while (slot->bit_count < 8 * gfc->sideinfo_len) CRC_writeheader(gfc, 0, 8, &crc);
    if (gfp->error_protection) {
        slot->bytes[4] = (uint8_t)(crc >> 8);
        slot->bytes[5] = (uint8_t)(crc & 0xFF);
    }
    // The slot counts as composed once the ring has moved past it; the new
    // slot's position lies ahead of every bit written here.
    const int32_t position = gfc->header_queue[gfc->header_write_index].stream_position + bitsPerFrame;
    advance_write_slot(gfc, position);
    bit_writer w = open_writer(gfp);
    stream_put_bits(&w, 0, 8);
    write_ancillary_fill(&w, bitsPerFrame - 8 * gfc->sideinfo_len - 8);
    close_writer(&w);
}
