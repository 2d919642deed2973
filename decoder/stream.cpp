// The decoder's stream layer: keeps the bytes handed in as a chain of
// chunks, finds frame headers, assembles each frame's bytes into one half of
// the bit reservoir and runs the Layer III decoder on it. decodeMP3 returns
// after at most one frame; every step that lacks bytes waits in place.
#include "stream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bitreader.h"
#include "layer3.h"
#include "quob.h"
#include "sideinfo.h"
#include "synth.h"

const int32_t freqs[9] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};

const int32_t tabsel_123[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};

namespace {

// A header search that has found nothing in this many buffered bytes
// drops all but the last KEEP_AFTER_SCAN of them: only the last 1280 bytes
// in front of a header can reach the reservoir, so nothing observable is
// lost, and junk cannot make the chain grow without bound.
constexpr int SCAN_LIMIT = 65536;
constexpr int KEEP_AFTER_SCAN = 4096;

// Bytes in front of a header that may be kept for the reservoir: the
// current half's fill plus the moved bytes stay within this.
constexpr int RESYNC_KEEP = 1280;

void free_oldest(decoder_stream *mp)
{
    input_chunk *old = mp->oldest_chunk;
    mp->oldest_chunk = old->next;
    if (mp->oldest_chunk)
        mp->oldest_chunk->prev = nullptr;
    else
        mp->newest_chunk = nullptr;
    std::free(old->data);
    std::free(old);
}

// Appends a copy of the block at the newest end; false when out of memory.
bool addbuf(decoder_stream *mp, const unsigned char *buf, int size)
{
    input_chunk *nbuf = (input_chunk *)std::malloc(sizeof(input_chunk));
    if (!nbuf) {
        quob_errorf("Out of memory!\n");
        return false;
    }
    nbuf->data = (unsigned char *)std::malloc(size > 0 ? (size_t)size : 1);
    if (!nbuf->data) {
        std::free(nbuf);
        return false;
    }
    nbuf->size = size;
    if (size > 0) std::memcpy(nbuf->data, buf, (size_t)size);
    nbuf->next = nullptr;
    nbuf->prev = mp->newest_chunk;
    nbuf->pos = 0;
    if (!mp->newest_chunk)
        mp->oldest_chunk = nbuf;
    else
        mp->newest_chunk->next = nbuf;
    mp->newest_chunk = nbuf;
    mp->buffered_bytes += size;
    return true;
}

// Takes one byte off the chain; the caller knows it is there.
unsigned char take_byte(decoder_stream *mp)
{
    while (mp->oldest_chunk->pos >= mp->oldest_chunk->size) free_oldest(mp);
    input_chunk *c = mp->oldest_chunk;
    unsigned char b = c->data[c->pos++];
    mp->buffered_bytes--;
    mp->taken_total++;
    return b;
}

// What every frame of a stream shares (channels, version, sample rate), as
// a header word gives it: bit 20 clear is MPEG-2.5, else bit 19 clear is
// MPEG-2.
struct stream_format {
    int lsf, mpeg25, sampling_frequency, channels;
};

stream_format stream_format_of(unsigned long head)
{
    stream_format f;
    if (head & (1 << 20)) {
        f.lsf = (head & (1 << 19)) ? 0 : 1;
        f.mpeg25 = 0;
    } else {
        f.lsf = 1;
        f.mpeg25 = 1;
    }
    const int sfreq = (int)((head >> 10) & 0x3);
    f.sampling_frequency = f.mpeg25 ? 6 + sfreq : sfreq + f.lsf * 3;
    f.channels = (((head >> 6) & 0x3) == MONO) ? 1 : 2;
    return f;
}

// Bytes from the current position of the bit reader to the end of its
// reservoir half.
int room_in_half(const decoder_stream *mp)
{
    return (int)(mp->bits.bit_end - mp->bits.wordpointer);
}

}  // namespace

void copy_mp(decoder_stream *mp, int size, unsigned char *ptr)
{
    int len = 0;
    while (len < size) {
        input_chunk *c = mp->oldest_chunk;
        int nlen = c->size - c->pos;
        if (nlen > size - len) nlen = size - len;
        if (ptr) std::memcpy(ptr + len, c->data + c->pos, (size_t)nlen);
        len += nlen;
        c->pos += nlen;
        mp->buffered_bytes -= nlen;
        mp->taken_total += nlen;
        if (c->pos >= c->size) free_oldest(mp);
    }
}

int InitMP3(decoder_stream *mp)
{
    // Chunks a previous stream left in the chain are released here.
    while (mp->oldest_chunk) free_oldest(mp);
    std::memset(mp, 0, sizeof(*mp));
    mp->prev_frame_bytes = -1;
    mp->header.single_channel_select = -1;
    mp->reservoir_index = 0;
    mp->synth_offset = 1;
    mp->frame_backstep = -1;
    mp->scan_match = -1;
    mp->bits.wordpointer = mp->reservoir[0] + RESERVOIR_LEAD;
    mp->bits.bit_end = mp->reservoir[0] + RESERVOIR_HALF;
    mp->bits.bitindex = 0;
    mp->synth_window = decwin;
    return 1;
}

void ExitMP3(decoder_stream *mp)
{
    while (mp->oldest_chunk) free_oldest(mp);
    mp->buffered_bytes = 0;
    // A header scan to resume would point into the freed chunks.
    mp->scan_match = -1;
    mp->scan_chunk = nullptr;
}

void read_head(decoder_stream *mp)
{
    unsigned long head = take_byte(mp);
    head <<= 8;
    head |= take_byte(mp);
    head <<= 8;
    head |= take_byte(mp);
    head <<= 8;
    head |= take_byte(mp);
    mp->header_word = (uint32_t)head;
}

int head_check(unsigned long head)
{
    if ((head & 0xffe00000) != 0xffe00000) return 0;
    if (((head >> 17) & 3) != 1) return 0;  // Layer III only
    if (((head >> 12) & 0xf) == 0xf) return 0;
    if (((head >> 10) & 0x3) == 0x3) return 0;
    return 1;
}

int sync_buffer(decoder_stream *mp, int match)
{
    input_chunk *buf;
    int pos, i;
    uint32_t b;
    if (mp->scan_match == match && mp->scan_taken == mp->taken_total && mp->scan_chunk) {
        // Nothing was taken since the last scan: its bytes hold no header.
        buf = mp->scan_chunk;
        pos = mp->scan_pos;
        i = mp->scan_count;
        b = mp->scan_word;
    } else {
        buf = mp->oldest_chunk;
        pos = buf ? buf->pos : 0;
        i = 0;
        b = 0;
    }
    for (; i < mp->buffered_bytes; i++) {
        while (pos >= buf->size) {
            buf = buf->next;
            pos = buf->pos;
        }
        b = (b << 8) | buf->data[pos];
        pos++;
        if (i >= 3) {
            unsigned long head = b;
            if (!head_check(head)) continue;
            if (!match) return i - 3;
            const stream_format f = stream_format_of(head);
            if (f.channels == mp->header.channels && f.lsf == mp->header.lsf && f.mpeg25 == mp->header.mpeg25 &&
                f.sampling_frequency == mp->header.sampling_frequency)
                return i - 3;
        }
    }
    if (buf) {
        mp->scan_match = match;
        mp->scan_taken = mp->taken_total;
        mp->scan_chunk = buf;
        mp->scan_pos = pos;
        mp->scan_count = i;
        mp->scan_word = b;
    }
    return -1;
}

int decode_header(frame_header *fr, unsigned long newhead)
{
    const stream_format f = stream_format_of(newhead);
    fr->lsf = f.lsf;
    fr->mpeg25 = f.mpeg25;
    fr->layer = 4 - (int)((newhead >> 17) & 3);
    fr->sampling_frequency = f.sampling_frequency;
    fr->error_protection = ((newhead >> 16) & 0x1) ^ 0x1;
    fr->bitrate_index = (int)((newhead >> 12) & 0xf);
    fr->padding = (int)((newhead >> 9) & 0x1);
    fr->private_bit = (int)((newhead >> 8) & 0x1);
    fr->mode = (int)((newhead >> 6) & 0x3);
    fr->mode_ext = (int)((newhead >> 4) & 0x3);
    fr->copyright = (int)((newhead >> 3) & 0x1);
    fr->original = (int)((newhead >> 2) & 0x1);
    fr->emphasis = (int)(newhead & 0x3);
    fr->channels = f.channels;
    if (!fr->bitrate_index) {
        fr->frame_bytes = 0;
    } else {
        fr->frame_bytes = tabsel_123[fr->lsf][2][fr->bitrate_index] * 144000;
        fr->frame_bytes /= freqs[fr->sampling_frequency] << fr->lsf;
        fr->frame_bytes = fr->frame_bytes + fr->padding - 4;
    }
    return 1;
}

void print_header_compact(const frame_header *fr)
{
    static const char *const modes[4] = {"stereo", "joint-stereo", "dual-channel", "mono"};
    static const char *const layers[4] = {"Unknown", "I", "II", "III"};
    int layer = (fr->layer >= 1 && fr->layer <= 3) ? fr->layer : 0;
    int bitrate = layer ? tabsel_123[fr->lsf][layer - 1][fr->bitrate_index & 15] : 0;
    std::fprintf(stderr, "MPEG %s layer %s, %d kbit/s, %ld Hz %s\n",
                 fr->mpeg25 ? "2.5" : (fr->lsf ? "2.0" : "1.0"), layers[layer], bitrate,
                 (long)freqs[fr->sampling_frequency], modes[fr->mode & 3]);
}

int set_pointer(decoder_stream *mp, long backstep)
{
    unsigned char *&wordpointer = mp->bits.wordpointer;
    const unsigned char *bsbufold = mp->reservoir[1 - mp->reservoir_index] + RESERVOIR_LEAD;
    // The bytes stepped back into must be main data of earlier frames that
    // the reservoir holds; before the first frame there are none.
    bool held = mp->prev_frame_bytes >= 0 && RESERVOIR_LEAD + mp->prev_frame_bytes <= RESERVOIR_HALF;
    if (backstep > 0 && (!held || backstep > mp->reservoir_bytes)) {
        quob_errorf("Can't step back %ld!\n", backstep);
        // Keep what the reservoir does hold in front of this frame, so that
        // later frames can reach back across it.
        int avail = held ? mp->reservoir_bytes : 0;
        if (avail > RESERVOIR_LEAD - 1) avail = RESERVOIR_LEAD - 1;
        if (avail > 0) std::memcpy(wordpointer - avail, bsbufold + mp->prev_frame_bytes - avail, (size_t)avail);
        mp->frame_backstep = avail;
        return -1;
    }
    wordpointer -= backstep;
    if (backstep > 0) std::memcpy(wordpointer, bsbufold + mp->prev_frame_bytes - backstep, (size_t)backstep);
    mp->bits.bitindex = 0;
    mp->frame_backstep = (int32_t)backstep;
    return 0;
}

namespace {

// Side information bytes of a frame, with its CRC word.
int side_info_bytes(const frame_header *fr)
{
    int size;
    if (fr->lsf)
        size = (fr->channels == 1) ? 9 : 17;
    else
        size = (fr->channels == 1) ? 17 : 32;
    return fr->error_protection ? size + 2 : size;
}

// The first byte of the current frame's bytes behind its header, in the
// reservoir half that its header selected.
unsigned char *frame_start(decoder_stream *mp)
{
    return mp->reservoir[mp->reservoir_index] + RESERVOIR_LEAD;
}

// Bytes in front of a header: they count as bytes of the previous frame, as
// far as the current half has room for them; the older ones are dropped.
void resync(decoder_stream *mp, int offset)
{
    unsigned char *&wordpointer = mp->bits.wordpointer;
    quob_errorf("bitstream problem: resyncing...\n");
    mp->old_free_format = 0;
    unsigned char *half = mp->reservoir[mp->reservoir_index];
    int fill = (int)(wordpointer - half);
    int drop = fill + offset - RESYNC_KEEP;
    if (drop > 0) {
        int n = drop < offset ? drop : offset;
        copy_mp(mp, n, nullptr);
        offset -= n;
    }
    if (offset > 0) {
        if (mp->prev_frame_bytes < 0 || wordpointer != half + RESERVOIR_LEAD + mp->prev_frame_bytes)
            mp->reservoir_bytes = 0;  // not main data that follows a frame in the reservoir
        else
            mp->reservoir_bytes += offset;
        copy_mp(mp, offset, wordpointer);
        mp->prev_frame_bytes += offset;
    }
}

// The next acceptable header (the first after InitMP3, later one that
// agrees with the stream), read and decoded; the bit reader then stands at
// the start of the other reservoir half. False when the buffered bytes hold
// none yet.
bool read_frame_header(decoder_stream *mp)
{
    int offset = sync_buffer(mp, mp->prev_frame_bytes == -1 ? 0 : 1);
    if (offset < 0) {
        if (mp->buffered_bytes > SCAN_LIMIT) copy_mp(mp, mp->buffered_bytes - KEEP_AFTER_SCAN, nullptr);
        return false;
    }
    if (offset > 0) resync(mp, offset);
    read_head(mp);
    decode_header(&mp->header, mp->header_word);
    mp->header_parsed = 1;
    mp->frame_bytes = mp->header.frame_bytes;
    mp->free_format = (mp->frame_bytes == 0);
    mp->side_info_size = side_info_bytes(&mp->header);
    mp->frame_backstep = -1;
    mp->frame_unusable = 0;

    mp->bits.bitindex = 0;
    mp->reservoir_index = 1 - mp->reservoir_index;
    mp->bits.wordpointer = frame_start(mp);
    mp->bits.bit_end = mp->reservoir[mp->reservoir_index] + RESERVOIR_HALF;
    return true;
}

// The side information, read from the reservoir half; sets the frame's
// main data size. False while its bytes have not all arrived.
bool read_side_info(decoder_stream *mp)
{
    if (mp->buffered_bytes < mp->side_info_size) return false;
    copy_mp(mp, mp->side_info_size, mp->bits.wordpointer);
    if (mp->header.error_protection) getbits(&mp->bits, 16);  // CRC word, not verified
    int bits = do_layer3_sideinfo(mp, &mp->header);
    if (bits < 0) bits = 0;
    mp->main_data_size = (bits + 7) / 8;
    if (mp->side_info_size + mp->main_data_size > RESERVOIR_FRAME) {
        // More main data than a reservoir half holds: no valid frame
        // does this. The frame's bytes are passed over undecoded.
        quob_errorf("bitstream problem: frame of %d bytes does not fit the bit reservoir\n",
                    mp->side_info_size + mp->main_data_size);
        mp->frame_unusable = 1;
        mp->main_data_size = 0;
    }
    mp->side_parsed = 1;
    return true;
}

// The main data, placed behind the side information and decoded into PCM
// at out (*done: the bytes written). False while they have not all arrived.
bool decode_main_data(decoder_stream *mp, unsigned char *out, int *done)
{
    if (mp->main_data_size > mp->buffered_bytes) return false;
    unsigned char *main_data = frame_start(mp) + mp->side_info_size;
    mp->bits.wordpointer = main_data;
    mp->bits.bitindex = 0;
    copy_mp(mp, mp->main_data_size, main_data);
    *done = 0;
    // A frame whose main data begin before what the reservoir holds
    // gives no samples.
    if (!mp->frame_unusable && set_pointer(mp, mp->sideinfo.main_data_begin) == 0)
        do_layer3(mp, &mp->header, out, done);
    mp->data_parsed = 1;
    mp->bits.wordpointer = main_data + mp->main_data_size;
    mp->bits.bitindex = 0;
    return true;
}

// Free format: the frame ends where the next matching header begins; the
// stream's later frames have the same size but for their padding. False
// while that header has not arrived.
bool free_format_size(decoder_stream *mp)
{
    if (mp->old_free_format) {
        mp->frame_bytes = mp->header.padding + mp->prev_frame_bytes_no_padding;
        return true;
    }
    int offset = sync_buffer(mp, 1);
    if (offset < 0) {
        if (mp->buffered_bytes <= SCAN_LIMIT) return false;
        // No frame is this long: end it after its main data and
        // let the next header search resynchronise.
        mp->frame_bytes = mp->side_info_size + mp->main_data_size;
    } else {
        mp->frame_bytes = offset + mp->side_info_size + mp->main_data_size;
        mp->prev_frame_bytes_no_padding = mp->frame_bytes - mp->header.padding;
    }
    return true;
}

// The remaining bytes of the frame (ancillary data, the next frames' main
// data), stored behind its main data; what does not fit the half is taken
// and dropped. Then the reservoir's count of main data that later frames
// may step back into. False while they have not all arrived.
bool take_frame_rest(decoder_stream *mp)
{
    int rest = mp->frame_bytes - (mp->main_data_size + mp->side_info_size);
    if (rest > mp->buffered_bytes) return false;
    bool stored_whole = mp->frame_bytes <= RESERVOIR_FRAME;
    // Its main data are decoded, but what lies behind them (later frames'
    // main data among it) cannot all be kept.
    if (!stored_whole && !mp->frame_unusable)
        quob_errorf("bitstream problem: frame of %d bytes does not fit the bit reservoir\n", mp->frame_bytes);
    if (rest > 0) {
        int room = room_in_half(mp);
        int stored = rest < room ? rest : room;
        copy_mp(mp, stored, mp->bits.wordpointer);
        mp->bits.wordpointer += stored;
        if (stored < rest) {
            copy_mp(mp, rest - stored, nullptr);
            stored_whole = false;
        }
    }

    if (!stored_whole)
        mp->reservoir_bytes = 0;
    else if (mp->frame_backstep >= 0)
        mp->reservoir_bytes = mp->frame_backstep + mp->frame_bytes - mp->side_info_size;
    else
        mp->reservoir_bytes = mp->frame_bytes > mp->side_info_size ? mp->frame_bytes - mp->side_info_size : 0;
    return true;
}

// The frame is done: the next call looks for the next header.
void finish_frame(decoder_stream *mp)
{
    mp->prev_frame_bytes = mp->frame_bytes;
    mp->frame_bytes = 0;
    mp->header_parsed = mp->side_parsed = mp->data_parsed = 0;
    mp->old_free_format = mp->free_format;
}

}  // namespace

int decodeMP3(decoder_stream *mp, const unsigned char *in, int isize, unsigned char *out, int osize,
              int *done)
{
    if (osize < DECODE_MIN_OUTPUT) {
        quob_errorf("To less out space\n");
        return DECODE_ERROR;
    }
    if (in && isize > 0) {
        if (!addbuf(mp, in, isize)) return DECODE_ERROR;
    }
    // Each step waits in place, across calls, until its bytes are there.
    if (!mp->header_parsed && !read_frame_header(mp)) return DECODE_NEED_MORE;
    if (!mp->side_parsed && !read_side_info(mp)) return DECODE_NEED_MORE;
    int result = DECODE_NEED_MORE;
    if (!mp->data_parsed) {
        if (!decode_main_data(mp, out, done)) return DECODE_NEED_MORE;
        result = DECODE_OK;
    }
    if (mp->free_format && !free_format_size(mp)) return result;
    if (!take_frame_rest(mp)) return result;
    finish_frame(mp);
    return result;
}
