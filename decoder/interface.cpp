// The decoder's file interface: opens an MP3 stream (Album-ID block, ID3v2
// tags, sync search, Xing frame count) and returns it frame by frame as two
// channel arrays. The stream is read in small blocks; the bytes not used yet
// stay in the decoder's chunk chain, so the stream position runs ahead of
// the decoded frames. A frame the chain already holds is returned before
// more is read, so frames shorter than a block, and those still held when
// the stream ends, all come out, one per call.
#include "decoder.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "stream.h"

namespace {

constexpr int OUT_SIZE = (int)sizeof(mp3_decoder::out);

// Bytes read at opening behind the first header that the decoder has not
// been given yet. A stream that can move back is moved back over them; one
// that cannot (a pipe) keeps them in `held`, and the reads after opening
// take them first, so that it decodes exactly as a file does.
constexpr size_t OPENING_READ = MP3_OPENING_READ;

size_t read_input(mp3_decoder *dec, FILE *fd, unsigned char *dst, size_t want)
{
    size_t n = 0;
    while (n < want && dec->held_pos < dec->held_len) dst[n++] = dec->held[dec->held_pos++];
    if (n < want) n += std::fread(dst + n, 1, want - n, fd);
    return n;
}

// An ID3v2 tag header: "ID3", version and revision below 0xFF, flags, and
// the size of what follows the 10 header bytes in four bytes of 7 bits
// each. Sets *skip to the bytes of the tag after its header (a footer
// announced by flag bit 4 counts 10 more).
bool id3v2_header(const unsigned char *b, long *skip)
{
    if (b[0] != 'I' || b[1] != 'D' || b[2] != '3' || b[3] == 0xFF || b[4] == 0xFF) return false;
    if ((b[6] | b[7] | b[8] | b[9]) & 0x80) return false;
    long size = (long)b[6] << 21 | (long)b[7] << 14 | (long)b[8] << 7 | (long)b[9];
    *skip = size + ((b[5] & 0x10) ? 10 : 0);
    return true;
}

// Passes over the ID3v2 tags at the start of the stream, one directly
// behind the other, before the sync search: their frames (pictures, binary
// data, text written without unsynchronisation) hold byte pairs that look
// like frame headers. buf holds the first *len bytes of the stream and
// afterwards those behind the last tag. -1 when the stream ends inside a
// tag or right behind it.
int skip_id3v2_tags(mp3_decoder *dec, FILE *fd, size_t *len)
{
    unsigned char *buf = dec->buf;
    for (;;) {
        if (*len < 3 || buf[0] != 'I' || buf[1] != 'D' || buf[2] != '3') return 0;
        if (*len < 10) *len += std::fread(buf + *len, 1, 10 - *len, fd);
        long skip = 0;
        if (*len < 10 || !id3v2_header(buf, &skip)) return 0;  // not a tag: bytes for the sync search
        if (fskip(fd, skip) != 0) {
            std::fprintf(stderr, "ID3v2 tag of %ld bytes runs past the end of the input\n", skip + 10);
            return -1;
        }
        std::memset(buf, 0, 10);
        if (std::fread(buf, 1, 4, fd) == 0) return -1;
        *len = 4;
    }
}

inline int16_t out_sample(const mp3_decoder *dec, int index)
{
    int16_t s;
    std::memcpy(&s, dec->out + 2 * index, sizeof s);
    return s;
}

// Splits size bytes of interleaved output into the channel arrays from
// index `at`; returns the samples per channel.
int deinterleave(const mp3_decoder *dec, int size, int16_t pcm_l[], int16_t pcm_r[], int at)
{
    int channels = dec->mp.header.channels;
    int n = size / (2 * channels);
    for (int i = 0; i < n; i++) {
        pcm_l[at + i] = out_sample(dec, i * channels);
        if (channels == 2) pcm_r[at + i] = out_sample(dec, i * channels + 1);
    }
    return n;
}

// The decoder's progress: a call without new input that leaves all of it
// as it was cannot be taken further by another such call.
struct progress_mark {
    int32_t bytes, header, side, data;

    explicit progress_mark(const decoder_stream &m)
        : bytes(m.buffered_bytes), header(m.header_parsed), side(m.side_parsed), data(m.data_parsed)
    {
    }
    bool unchanged(const decoder_stream &m) const
    {
        return m.buffered_bytes == bytes && m.header_parsed == header && m.side_parsed == side &&
               m.data_parsed == data;
    }
};

// Runs the decoder on the bytes it already holds, without new input, until
// a frame with samples comes out (true, size set) or a call takes it no
// further (false). A call may only finish the tail of the previous frame,
// or decode a frame that gives no samples; the loop goes on after those.
bool decode_held(mp3_decoder *dec, int *size)
{
    for (;;) {
        const progress_mark before(dec->mp);
        *size = 0;
        int ret = decodeMP3(&dec->mp, nullptr, 0, dec->out, OUT_SIZE, size);
        if (ret == DECODE_OK && *size > 0) return true;
        if (before.unchanged(dec->mp)) return false;
    }
}

}  // namespace

int check_aid(const unsigned char *header)
{
    return header[0] == 'A' && header[1] == 'i' && header[2] == 'D' && header[3] == 1;
}

int is_syncword(const unsigned char *header)
{
    return header[0] == 0xFF && ((header[1] & 0xF0) == 0xF0 || (header[1] & 0xF0) == 0xE0);
}

namespace {

// An Album-ID block at the start ('A', 'i', 'D', 1, then its total length
// in 16 bits, little-endian) is passed over; buf then holds the 2 bytes
// behind it (*len = 2). False when the stream ends first.
bool skip_album_id(mp3_decoder *dec, FILE *fd, size_t *len)
{
    unsigned char *buf = dec->buf;
    if (!check_aid(buf)) return true;
    if (std::fread(buf, 1, 2, fd) == 0) return false;
    int aid_header = buf[0] + 256 * buf[1];
    std::fprintf(stderr, "Album ID found.  length=%i \n", aid_header);
    fskip(fd, aid_header - 6);
    if (std::fread(buf, 1, 2, fd) == 0) return false;
    *len = 2;
    return true;
}

// Moves the len bytes of buf on, one byte at a time, until they start with
// the first byte pair of the frame sync pattern. False when the stream ends
// first.
bool find_sync(mp3_decoder *dec, FILE *fd, size_t len)
{
    unsigned char *buf = dec->buf;
    while (!is_syncword(buf)) {
        for (size_t i = 0; i + 1 < len; i++) buf[i] = buf[i + 1];
        if (std::fread(buf + len - 1, 1, 1, fd) == 0) return false;
    }
    return true;
}

// Passes over the Xing frame at the start of buf (len bytes read of it): its
// frame count is all it gives. Its length comes from its header: its seek
// table may hold the sync pattern (two entries of 255 in a row), so the
// next header is looked for only behind it. buf then holds the next
// frame's first bytes (*len of them). False when the stream ends first.
bool pass_xing_frame(mp3_decoder *dec, FILE *fd, size_t *len)
{
    unsigned char *buf = dec->buf;
    const unsigned long head = ((unsigned long)buf[0] << 24) | ((unsigned long)buf[1] << 16) |
                               ((unsigned long)buf[2] << 8) | buf[3];
    frame_header xing{};
    long rest = -1;
    if (head_check(head)) {
        decode_header(&xing, head);
        if (xing.frame_bytes > 0) rest = 4L + xing.frame_bytes - (long)*len;
    }
    buf[0] = buf[1] = 0;
    if (rest >= 0 && fskip(fd, rest) == 0 && std::fread(buf, 1, 2, fd) != 2) return false;
    while (!is_syncword(buf)) {
        buf[0] = buf[1];
        if (std::fread(buf + 1, 1, 1, fd) == 0) return false;
    }
    size_t got = std::fread(buf + 2, 1, 2, fd);
    if (got == 0) return false;
    *len = 2 + got;
    return true;
}

// Hands the decoder only the 4 header bytes of buf and leaves the stream
// right behind them; a stream that cannot move back keeps the others for
// the reads that follow.
void keep_header_only(mp3_decoder *dec, FILE *fd, size_t *len)
{
    if (*len <= 4) return;
    if (std::fseek(fd, -(long)(*len - 4), SEEK_CUR) != 0) {
        dec->held_len = *len - 4;
        std::memcpy(dec->held, dec->buf + 4, dec->held_len);
    }
    *len = 4;
}

// Gives the decoder the len bytes of buf, then 2 bytes at a time until it
// has parsed the first header. False when the stream ends first or the
// decoder fails.
bool parse_first_header(mp3_decoder *dec, FILE *fd, size_t len)
{
    decoder_stream &mp = dec->mp;
    // Four bytes decode no frame, so every frame comes out of the calls
    // that follow.
    int size = 0;
    int ret = decodeMP3(&mp, dec->buf, (int)len, dec->out, OUT_SIZE, &size);
    if (ret == DECODE_ERROR) return false;
    while (!mp.header_parsed) {
        size_t got = read_input(dec, fd, dec->buf, 2);
        if (got == 0) return false;
        ret = decodeMP3(&mp, dec->buf, (int)got, dec->out, OUT_SIZE, &size);
        if (ret == DECODE_ERROR) return false;
        if (ret == DECODE_OK && !mp.header_parsed)
            std::fprintf(stderr, "Oops: strange error in quob_decode_initfile \n");
    }
    return true;
}

// The stream facts of the first header; the total length from a Xing
// frame count when there is one (num_frames above 0).
void opening_info(const decoder_stream &mp, int32_t num_frames, input_stream_info *info)
{
    info->channels = mp.header.channels;
    info->sample_rate = freqs[mp.header.sampling_frequency];
    info->bitrate = tabsel_123[mp.header.lsf][mp.header.layer - 1][mp.header.bitrate_index];
    info->total_samples = -1;
    if (num_frames) {
        // A frame count whose sample count does not fit is taken as unknown.
        int64_t total = (int64_t)num_frames * (mp.header.lsf ? 576 : 1152);
        if (total > 0 && total <= INT32_MAX) info->total_samples = (int32_t)total;
    }
}

}  // namespace

int quob_decode_initfile(mp3_decoder *dec, FILE *fd, input_stream_info *info)
{
    unsigned char *buf = dec->buf;
    quob_decode_init(dec);

    size_t len = 4;
    if (std::fread(buf, 1, len, fd) == 0) return -1;
    if (!skip_album_id(dec, fd, &len)) return -1;
    if (skip_id3v2_tags(dec, fd, &len) != 0) return -1;
    if (!find_sync(dec, fd, len)) return -1;

    size_t got = std::fread(buf + len, 1, OPENING_READ - len, fd);
    if (got == 0) return -1;
    len += got;

    vbr_tag_data pTagData;
    std::memset(&pTagData, 0, sizeof pTagData);
    int32_t num_frames = 0;
    if (GetVbrTag(&pTagData, buf)) {
        num_frames = pTagData.frames;
        if (!pass_xing_frame(dec, fd, &len)) return -1;
    } else {
        keep_header_only(dec, fd, &len);
    }

    if (!parse_first_header(dec, fd, len)) return -1;
    opening_info(dec->mp, num_frames, info);
    return 0;
}

int quob_decode_fromfile(mp3_decoder *dec, FILE *fd, int16_t pcm_l[], int16_t pcm_r[], input_stream_info *info)
{
    decoder_stream &mp = dec->mp;
    // A frame the decoder can finish from the bytes it holds comes first:
    // frames shorter than a read pile up there, and the last ones of the
    // file arrive with its last read.
    int size = 0;
    bool frame = decode_held(dec, &size);
    size_t block = 64;
    while (!frame) {
        size_t len = read_input(dec, fd, dec->buf, block);
        block = 100;
        // End of the stream: 0 between frames, -1 when bytes are left that
        // make no frame (a cut-off frame, a trailing tag).
        if (len == 0) return (mp.buffered_bytes == 0 && !mp.header_parsed) ? 0 : -1;
        int ret = decodeMP3(&mp, dec->buf, (int)len, dec->out, OUT_SIZE, &size);
        frame = (ret == DECODE_OK && size > 0) || decode_held(dec, &size);
    }

    info->channels = mp.header.channels;
    info->sample_rate = freqs[mp.header.sampling_frequency];
    // Bitrate implied by the frame's size: bytes x 8 x rate / samples. A
    // frame whose last bytes have not arrived yet is not finished: its size
    // is the one its header gave (the previous frame's for free format).
    int frame_size = mp.prev_frame_bytes;
    if (mp.header_parsed && mp.frame_bytes > 0) frame_size = mp.frame_bytes;
    int64_t bits_rate = (int64_t)(frame_size + 4) * 8 * info->sample_rate;
    info->bitrate = (int)(0.5 + (double)bits_rate / (576000.0 * (2 - mp.header.lsf)));

    int n = size / (2 * mp.header.channels);
    if (n != 576 && n != 1152)
        std::fprintf(stderr, "Oops: orvex returned more than one frame!  Cant handle this... \n");
    return deinterleave(dec, size, pcm_l, pcm_r, 0);
}

int quob_decode_init(mp3_decoder *dec)
{
    InitMP3(&dec->mp);
    std::memset(dec->buf, 0, sizeof dec->buf);
    dec->held_len = dec->held_pos = 0;
    return 0;
}

int quob_decode(mp3_decoder *dec, const unsigned char *buffer, int len, int16_t pcm_l[], int16_t pcm_r[])
{
    decoder_stream &mp = dec->mp;
    // A call that only takes the previous frame's last bytes asks for more
    // input although complete frames may follow: go on until a call takes
    // the decoder no further.
    int totsize = 0;
    for (;;) {
        const progress_mark before(mp);
        const bool fed = buffer != nullptr && len > 0;
        int size = 0;
        int ret = decodeMP3(&mp, buffer, len, dec->out, OUT_SIZE, &size);
        if (ret == DECODE_ERROR) return -1;
        if (ret == DECODE_OK) totsize += deinterleave(dec, size, pcm_l, pcm_r, totsize);
        buffer = nullptr;
        len = 0;
        if (ret == DECODE_NEED_MORE && !fed && before.unchanged(mp)) break;
    }
    return totsize;
}

int quob_decode1(mp3_decoder *dec, const unsigned char *buffer, int len, int16_t pcm_l[], int16_t pcm_r[])
{
    int size = 0;
    int ret = decodeMP3(&dec->mp, buffer, len, dec->out, OUT_SIZE, &size);
    if (ret == DECODE_ERROR) return -1;
    if (ret == DECODE_OK) return deinterleave(dec, size, pcm_l, pcm_r, 0);
    return 0;
}
