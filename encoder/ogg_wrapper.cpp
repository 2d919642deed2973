// Ogg Vorbis output and input through libvorbis and libogg.
//
// Encoding takes the same 16-bit sample rows as the MP3 encoder, 1024
// samples per channel per frame, and hands back finished Ogg pages in the
// caller's output buffer. Decoding opens an Ogg Vorbis stream from a file
// and returns its audio as 16-bit rows of up to 1024 samples per channel;
// a file of several streams one after another (a chained file) is read
// stream by stream to its end, streams of another format passed over.
// Each encoder record holds at most one encoding stream and one decoding
// stream, allocated when they are opened.
#include "ogg_wrapper.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <random>
#include <string>

#include "encoder_state.h"
#include "id3tag.h"

#ifdef QUOB_VORBIS

#include <ogg/ogg.h>
#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>

// Decoded samples not handed out yet, already in 16 bits, channels 0 and 1.
// The library takes the next packet only once its decoded samples have
// been read out, so they wait here: less than one call's worth plus one
// packet's worth (at most half the longest block, 4096 samples).
constexpr int HOLD_SIZE = 1024 + 8192;

struct ogg_decoding {
    ogg_sync_state oy;     // bytes read from the file, not yet cut into pages
    ogg_page og;           // the page taken last
    ogg_stream_state os;   // the logical stream, cutting pages into packets
    ogg_packet op;         // the packet taken last
    vorbis_info vi;        // stream info: channels and rate
    vorbis_comment vc;
    vorbis_dsp_state vd;   // synthesis state
    vorbis_block vb;       // working block of the synthesis
    int32_t convsize;      // most samples per channel handed out per call
    bool stream_ended;     // the page marked end of stream has been taken
    bool file_ended;       // a read of the file returned no bytes
    bool stream_open;      // os, vi and vc are set up
    bool synthesis_open;   // vd and vb are set up
    int channels;          // the format of the file's first stream, which
    long rate;             // every stream read after it keeps
    int16_t held_pcm[2][HOLD_SIZE];
    int held_count;
};

struct ogg_encoding {
    ogg_stream_state os2;
    ogg_page og2;
    ogg_packet op2;
    vorbis_info vi2;
    vorbis_comment vc2;
    vorbis_dsp_state vd2;
    vorbis_block vb2;
    bool headers_pending;  // the header packets have not left as pages yet
};

namespace {

// Bytes read from the file into the sync buffer per read.
constexpr int READ_CHUNK = 4096;
// Samples per channel handed out per decoding call at most.
constexpr int32_t DECODE_BLOCK = 1024;
// Longest comment field, "NAME=" included.
constexpr int COMMENT_FIELD_MAX = 255;

// The encoder set-up that stands in for the library's mode-A preset: the
// quality-driven (variable bitrate) mode at base quality 0.4, which aims at
// a nominal 128 kbit/s for 44.1 and 48 kHz stereo and scales down with
// fewer channels and lower rates.
constexpr float MODE_A_QUALITY = 0.4f;

// A comment field has the form NAME=value; the fixed line is a COMMENT.
const char FIXED_COMMENT[] = "COMMENT=Track encoded using Q.U.O.B. libvorbis interface.";

// Adds "name" + text as one comment in UTF-8, cut to COMMENT_FIELD_MAX
// bytes without splitting a character.
void add_text_comment(vorbis_comment *c, const char *name, const char *text)
{
    std::string field = name + tag_text_utf8(text);
    if (field.size() > (size_t)COMMENT_FIELD_MAX) {
        size_t cut = COMMENT_FIELD_MAX;
        while (cut > 0 && ((unsigned char)field[cut] & 0xC0) == 0x80) cut--;
        field.resize(cut);
    }
    vorbis_comment_add(c, field.c_str());
}

// The comment fields of the encoded stream: the fixed line, then title,
// artist, album, year and comment of the tag request when set. Track and
// genre have no comment field here.
void add_comments(vorbis_comment *c, const tag_fields *tag)
{
    vorbis_comment_add(c, FIXED_COMMENT);
    if (tag->title != nullptr) add_text_comment(c, "TITLE=", tag->title);
    if (tag->artist != nullptr) add_text_comment(c, "ARTIST=", tag->artist);
    if (tag->album != nullptr) add_text_comment(c, "ALBUM=", tag->album);
    if (tag->year != 0) {
        char field[COMMENT_FIELD_MAX + 1];
        std::snprintf(field, sizeof field, "DATE=%d", tag->year);
        vorbis_comment_add(c, field);
    }
    if (tag->comment != nullptr) add_text_comment(c, "DESCRIPTION=", tag->comment);
}

// Copies one page (header, then body) to out + *bytes and advances *bytes.
// With a size above 0, a page that would end beyond it is not copied and
// the result is false.
bool copy_page(const ogg_page *page, unsigned char *out, int size, int *bytes)
{
    const long total = (long)*bytes + page->header_len + page->body_len;
    if (size > 0 && total > size) return false;
    std::memcpy(out + *bytes, page->header, (size_t)page->header_len);
    std::memcpy(out + *bytes + page->header_len, page->body, (size_t)page->body_len);
    *bytes = (int)total;
    return true;
}

// Releases the whole encoding stream of the record.
void close_encoding(encoder_state *gfc)
{
    ogg_encoding *e = gfc->ogg_encoder;
    ogg_stream_clear(&e->os2);
    vorbis_block_clear(&e->vb2);
    vorbis_dsp_clear(&e->vd2);
    vorbis_comment_clear(&e->vc2);
    vorbis_info_clear(&e->vi2);
    delete e;
    gfc->ogg_encoder = nullptr;
}

// Analyses every ready block and puts its packet into the stream; after
// each packet the pages the stream then yields are copied to the output.
// *eos tells that the end-of-stream page has been copied, after which no
// more pages are taken. False when a page does not fit.
bool analyse_blocks(ogg_encoding *e, unsigned char *out, int size, int *bytes, bool *eos)
{
    while (vorbis_analysis_blockout(&e->vd2, &e->vb2) == 1) {
        vorbis_analysis(&e->vb2, nullptr);
        vorbis_bitrate_addblock(&e->vb2);
        while (vorbis_bitrate_flushpacket(&e->vd2, &e->op2) == 1) {
            ogg_stream_packetin(&e->os2, &e->op2);
            while (!*eos && ogg_stream_pageout(&e->os2, &e->og2) != 0) {
                if (!copy_page(&e->og2, out, size, bytes)) return false;
                if (ogg_page_eos(&e->og2)) *eos = true;
            }
        }
    }
    return true;
}

// The header packets leave on pages of their own, so that the first audio
// packet starts a fresh page.
bool flush_header_pages(ogg_encoding *e, unsigned char *out, int size, int *bytes)
{
    if (!e->headers_pending) return true;
    e->headers_pending = false;
    while (ogg_stream_flush(&e->os2, &e->og2) != 0)
        if (!copy_page(&e->og2, out, size, bytes)) return false;
    return true;
}

// The serial number of a new logical stream, 0..2^31 - 1: the time mixed
// with the address of the stream's record, so that streams begun in the
// same second by encoders of one process differ.
int stream_serial(const ogg_encoding *e)
{
    const uint64_t seed = (uint64_t)std::time(nullptr) ^ (uint64_t)(uintptr_t)e;
    std::seed_seq seq{(uint32_t)seed, (uint32_t)(seed >> 32)};
    std::mt19937 generator(seq);
    return (int)(generator() & 0x7FFFFFFFu);
}

// Reads up to READ_CHUNK bytes of the file into the sync buffer; the count.
long read_chunk(ogg_decoding *d, FILE *fd)
{
    char *buffer = ogg_sync_buffer(&d->oy, READ_CHUNK);
    if (buffer == nullptr) return 0;
    const size_t n = std::fread(buffer, 1, READ_CHUNK, fd);
    ogg_sync_wrote(&d->oy, (long)n);
    return (long)n;
}

// Moves the library's decoded samples into the holding buffer, converted.
void take_decoded(ogg_decoding *d)
{
    float **pcm = nullptr;
    int avail = vorbis_synthesis_pcmout(&d->vd, &pcm);
    if (avail > HOLD_SIZE - d->held_count) avail = HOLD_SIZE - d->held_count;
    if (avail <= 0) return;
    for (int ch = 0; ch < d->vi.channels && ch < 2; ch++)
        for (int i = 0; i < avail; i++) d->held_pcm[ch][d->held_count + i] = ogg_sample_to_pcm16(pcm[ch][i]);
    vorbis_synthesis_read(&d->vd, avail);
    d->held_count += avail;
}

// True when the logical stream holds a complete packet not yet taken.
bool packet_waiting(ogg_decoding *d)
{
    ogg_packet next;
    return ogg_stream_packetpeek(&d->os, &next) != 0;
}

// Releases the logical stream being read and its synthesis state; the
// sync state, with the bytes of the streams behind it, stays.
void clear_stream(ogg_decoding *d)
{
    if (d->stream_open) ogg_stream_clear(&d->os);
    if (d->synthesis_open) {
        vorbis_block_clear(&d->vb);
        vorbis_dsp_clear(&d->vd);
    }
    if (d->stream_open) {
        vorbis_comment_clear(&d->vc);
        vorbis_info_clear(&d->vi);
    }
    d->stream_open = false;
    d->synthesis_open = false;
}

// Sets up the logical stream whose first page was just taken, with its
// info and comments.
void start_stream(ogg_decoding *d)
{
    ogg_stream_init(&d->os, ogg_page_serialno(&d->og));
    vorbis_info_init(&d->vi);
    vorbis_comment_init(&d->vc);
    d->stream_open = true;
}

// Releases the whole decoding stream of the record (what an opening that
// failed had set up so far, too).
void close_decoding(encoder_state *gfc)
{
    ogg_decoding *d = gfc->ogg_decoder;
    clear_stream(d);
    ogg_sync_clear(&d->oy);
    delete d;
    gfc->ogg_decoder = nullptr;
}

}  // namespace

void ogg_wrapper_release(encoder_state *gfc)
{
    if (gfc->ogg_encoder != nullptr) close_encoding(gfc);
    if (gfc->ogg_decoder != nullptr) close_decoding(gfc);
}

// The limit is applied before the conversion, which also keeps huge values
// and NaN (given as 0) defined.
int16_t ogg_sample_to_pcm16(float sample)
{
    const float v = sample * 32767.0f;
    if (v != v) return 0;
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return (int16_t)(int32_t)v;
}

int quob_encode_ogg_init(encoder_flags *gfp)
{
    encoder_state *gfc = gfp->internal;
    // A stream left open by an unfinished earlier encoding is released.
    if (gfc->ogg_encoder != nullptr) close_encoding(gfc);

    ogg_encoding *e = new (std::nothrow) ogg_encoding();
    if (e == nullptr) return -1;
    const int channels = gfc->channels == 1 ? 1 : 2;
    vorbis_info_init(&e->vi2);
    if (vorbis_encode_init_vbr(&e->vi2, channels, gfp->out_samplerate, MODE_A_QUALITY) != 0) {
        vorbis_info_clear(&e->vi2);
        delete e;
        quob_errorf("Error: Ogg Vorbis cannot encode %d channel(s) at %d Hz\n", channels, gfp->out_samplerate);
        return -1;
    }

    vorbis_comment_init(&e->vc2);
    add_comments(&e->vc2, &gfp->tag);

    vorbis_analysis_init(&e->vd2, &e->vi2);
    vorbis_block_init(&e->vd2, &e->vb2);

    ogg_stream_init(&e->os2, stream_serial(e));

    ogg_packet header, header_comm, header_code;
    vorbis_analysis_headerout(&e->vd2, &e->vc2, &header, &header_comm, &header_code);
    ogg_stream_packetin(&e->os2, &header);
    ogg_stream_packetin(&e->os2, &header_comm);
    ogg_stream_packetin(&e->os2, &header_code);

    e->headers_pending = true;
    gfc->ogg_encoder = e;
    return 0;
}

int quob_encode_ogg_frame(encoder_flags *gfp, const int16_t *inbuf_l, const int16_t *inbuf_r, int nsamples,
                          unsigned char *mp3buf, int mp3buf_size)
{
    ogg_encoding *e = gfp->internal->ogg_encoder;
    if (e == nullptr) return -3;
    const int n = nsamples < gfp->frame_size ? nsamples : gfp->frame_size;
    int bytes = 0;
    if (!flush_header_pages(e, mp3buf, mp3buf_size, &bytes)) return -6;

    // A count of 0 would tell the library that the input has ended.
    if (n > 0) {
        float **buffer = vorbis_analysis_buffer(&e->vd2, n);
        for (int i = 0; i < n; i++) buffer[0][i] = inbuf_l[i] / 32768.0f;
        if (e->vi2.channels == 2)
            for (int i = 0; i < n; i++) buffer[1][i] = inbuf_r[i] / 32768.0f;
        vorbis_analysis_wrote(&e->vd2, n);
    }

    bool eos = false;
    if (!analyse_blocks(e, mp3buf, mp3buf_size, &bytes, &eos)) return -6;

    gfp->frame_num += 1;
    return bytes;
}

int quob_encode_ogg_finish(encoder_flags *gfp, unsigned char *mp3buf, int mp3buf_size)
{
    ogg_encoding *e = gfp->internal->ogg_encoder;
    if (e == nullptr) return -3;
    int bytes = 0;
    bool fits = flush_header_pages(e, mp3buf, mp3buf_size, &bytes);

    if (fits) {
        vorbis_analysis_wrote(&e->vd2, 0);
        bool eos = false;
        fits = analyse_blocks(e, mp3buf, mp3buf_size, &bytes, &eos);
    }

    close_encoding(gfp->internal);
    return fits ? bytes : -5;
}

namespace {

// The identification header of the stream whose first page was just taken
// and whose stream state, info and comments are set up: nullptr, or the
// message for the fault. *other_codec (when given) tells whether the page
// starts a stream of another codec.
const char *read_first_header(ogg_decoding *d, bool *other_codec)
{
    if (ogg_stream_pagein(&d->os, &d->og) < 0) return "Error reading first page of Ogg bitstream data.\n";
    if (ogg_stream_packetout(&d->os, &d->op) != 1) return "Error reading initial header packet.\n";
    const int result = vorbis_synthesis_headerin(&d->vi, &d->vc, &d->op);
    if (result < 0) {
        if (other_codec != nullptr) *other_codec = result == OV_ENOTVORBIS;
        return "This Ogg bitstream does not contain Vorbis audio data.\n";
    }
    return nullptr;
}

// The comment and codebook headers of the stream; pages of other streams
// are ignored. nullptr, or the message for the fault.
const char *read_other_headers(ogg_decoding *d, FILE *fd)
{
    int headers = 0;
    while (headers < 2) {
        const int result = ogg_sync_pageout(&d->oy, &d->og);
        if (result == 1) {
            ogg_stream_pagein(&d->os, &d->og);
            while (headers < 2) {
                const int got = ogg_stream_packetout(&d->os, &d->op);
                if (got == 0) break;
                // A gap, or a header the library refuses (without its
                // codebooks the synthesis could not be started).
                if (got < 0 || vorbis_synthesis_headerin(&d->vi, &d->vc, &d->op) < 0)
                    return "Corrupt secondary header.  Exiting.\n";
                headers++;
            }
        } else if (result == 0) {
            if (read_chunk(d, fd) == 0) return "End of file before finding all Vorbis headers!\n";
        }
    }
    return nullptr;
}

// An opening that failed: its message, and what was set up so far
// released. Always false.
bool refuse_opening(encoder_state *gfc, const char *message)
{
    quob_errorf("%s", message);
    close_decoding(gfc);
    return false;
}

// The first page: the logical stream it starts and that stream's
// identification header. False after the message.
bool read_identification(encoder_state *gfc, ogg_decoding *d, FILE *fd)
{
    ogg_sync_init(&d->oy);
    read_chunk(d, fd);
    if (ogg_sync_pageout(&d->oy, &d->og) != 1)
        return refuse_opening(gfc, "Error initializing Ogg bitstream data.\n");

    start_stream(d);
    const char *refused = read_first_header(d, nullptr);
    if (refused != nullptr) return refuse_opening(gfc, refused);
    return true;
}

// The comment and codebook headers; pages of other streams are ignored.
// False after the message.
bool read_secondary_headers(encoder_state *gfc, ogg_decoding *d, FILE *fd)
{
    const char *refused = read_other_headers(d, fd);
    if (refused != nullptr) return refuse_opening(gfc, refused);
    return true;
}

// Sets up the next stream of a chained file once the stream before it has
// been read out: its first page (pages of other streams and bytes that make
// no page are passed over), its three headers, its synthesis. A stream of
// another codec, or of another rate or channel count than the file's first
// stream, is passed over for the one behind it. False at the end of the
// file, and, after the message the opening gives for the same fault, when
// the stream's headers are broken: the input ends there.
bool open_next_stream(ogg_decoding *d, FILE *fd)
{
    for (;;) {
        clear_stream(d);
        int result;
        while ((result = ogg_sync_pageout(&d->oy, &d->og)) != 1 || !ogg_page_bos(&d->og)) {
            if (result == 0 && read_chunk(d, fd) == 0) {
                d->file_ended = true;
                return false;
            }
        }
        start_stream(d);
        bool other_codec = false;
        const char *refused = read_first_header(d, &other_codec);
        if (other_codec) continue;
        if (refused == nullptr && (d->vi.channels != d->channels || d->vi.rate != d->rate)) continue;
        if (refused == nullptr) refused = read_other_headers(d, fd);
        if (refused == nullptr && vorbis_synthesis_init(&d->vd, &d->vi) != 0)
            refused = "Corrupt secondary header.  Exiting.\n";
        if (refused != nullptr) {
            quob_errorf("%s", refused);
            return false;
        }
        vorbis_block_init(&d->vd, &d->vb);
        d->synthesis_open = true;
        d->stream_ended = false;
        return true;
    }
}

// What the front end learns of the input after each call: the format of
// its first stream, which every stream read keeps.
void report_stream(const ogg_decoding *d, input_stream_info *info)
{
    info->channels = d->channels;
    info->sample_rate = (int32_t)d->rate;
    info->bitrate = 0;
}

}  // namespace

int quob_decode_ogg_initfile(encoder_flags *gfp, FILE *fd, input_stream_info *info)
{
    encoder_state *gfc = gfp->internal;
    if (gfc == nullptr) return -1;
    // A stream left open by an earlier input is released first.
    if (gfc->ogg_decoder != nullptr) close_decoding(gfc);
    ogg_decoding *d = new (std::nothrow) ogg_decoding();
    if (d == nullptr) return -1;
    gfc->ogg_decoder = d;

    if (!read_identification(gfc, d, fd)) return -1;
    if (!read_secondary_headers(gfc, d, fd)) return -1;
    read_chunk(d, fd);
    if (vorbis_synthesis_init(&d->vd, &d->vi) != 0) {
        refuse_opening(gfc, "Corrupt secondary header.  Exiting.\n");
        return -1;
    }
    vorbis_block_init(&d->vd, &d->vb);
    d->synthesis_open = true;
    d->held_count = 0;
    d->channels = d->vi.channels;
    d->rate = d->vi.rate;

    report_stream(d, info);
    info->total_samples = -1;
    return 0;
}

int quob_decode_ogg_fromfile(encoder_flags *gfp, FILE *fd, int16_t pcm_l[], int16_t pcm_r[],
                             input_stream_info *info)
{
    ogg_decoding *d = gfp->internal->ogg_decoder;
    if (d == nullptr) return -1;

    int k = 0;
    for (;;) {
        d->convsize = DECODE_BLOCK;
        take_decoded(d);
        const bool at_end = (d->stream_ended || d->file_ended) && !packet_waiting(d);
        // A stream read out: the next stream of the file goes on, from
        // this call on once no sample of the one before is left.
        if (at_end && d->held_count == 0 && d->stream_ended && open_next_stream(d, fd)) continue;
        if (d->held_count >= d->convsize || at_end) {
            k = d->held_count < d->convsize ? d->held_count : d->convsize;
            std::memcpy(pcm_l, d->held_pcm[0], sizeof(int16_t) * (size_t)k);
            if (d->vi.channels > 1) std::memcpy(pcm_r, d->held_pcm[1], sizeof(int16_t) * (size_t)k);
            d->held_count -= k;
            for (int ch = 0; ch < 2; ch++)
                std::memmove(d->held_pcm[ch], d->held_pcm[ch] + k, sizeof(int16_t) * (size_t)d->held_count);
            break;
        }

        // The next packet of the pages taken so far; a gap is skipped.
        const int got = ogg_stream_packetout(&d->os, &d->op);
        if (got > 0) {
            if (vorbis_synthesis(&d->vb, &d->op) == 0) vorbis_synthesis_blockin(&d->vd, &d->vb);
            continue;
        }
        if (got < 0 || d->stream_ended || d->file_ended) continue;

        const int result = ogg_sync_pageout(&d->oy, &d->og);
        if (result < 0) {
            quob_errorf("Corrupt or missing data in bitstream; continuing...\n");
        } else if (result > 0) {
            // Pages of another logical stream are refused here and skipped.
            if (ogg_stream_pagein(&d->os, &d->og) == 0 && ogg_page_eos(&d->og)) d->stream_ended = true;
        } else if (read_chunk(d, fd) == 0) {
            // The file is read further only once no complete page is left,
            // so its end is seen after its last page.
            d->file_ended = true;
        }
    }

    report_stream(d, info);
    if (k == 0) {
        close_decoding(gfp->internal);
        return -1;
    }
    return k;
}

#else  // without Ogg Vorbis support: the front end refuses Ogg before these

#pragma GCC diagnostic ignored "-Wunused-parameter"

int quob_encode_ogg_init(encoder_flags *gfp) { return 0; }

int quob_encode_ogg_frame(encoder_flags *gfp, const int16_t *inbuf_l, const int16_t *inbuf_r, int nsamples,
                          unsigned char *mp3buf, int mp3buf_size)
{
    return -6;
}

int quob_encode_ogg_finish(encoder_flags *gfp, unsigned char *mp3buf, int mp3buf_size) { return -5; }

int quob_decode_ogg_initfile(encoder_flags *gfp, FILE *fd, input_stream_info *info) { return -1; }

int quob_decode_ogg_fromfile(encoder_flags *gfp, FILE *fd, int16_t pcm_l[], int16_t pcm_r[],
                             input_stream_info *info)
{
    return -1;
}

void ogg_wrapper_release(encoder_state *gfc) {}

#endif
