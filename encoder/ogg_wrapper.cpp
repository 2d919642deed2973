// Ogg Vorbis output and input through libvorbis and libogg.
//
// Encoding takes the same 16-bit sample rows as the MP3 encoder, 1024
// samples per channel per frame, and hands back finished Ogg pages in the
// caller's output buffer. Decoding opens an Ogg Vorbis stream from a file
// and returns its audio as 16-bit rows of up to 1024 samples per channel.
// One encoding stream and one decoding stream exist per process.
#include "ogg_wrapper.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "encoder_state.h"
#include "id3tag.h"

#ifdef QUOB_VORBIS

#include <ogg/ogg.h>
#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>

namespace {

// ---- decoding stream
ogg_sync_state oy;     // bytes read from the file, not yet cut into pages
ogg_page og;           // the page taken last
ogg_stream_state os;   // the logical stream, cutting pages into packets
ogg_packet op;         // the packet taken last
vorbis_info vi;        // stream info: channels and rate
vorbis_comment vc;
vorbis_dsp_state vd;   // synthesis state
vorbis_block vb;       // working block of the synthesis
int32_t convsize;      // most samples per channel handed out per call
bool decoding_open;    // headers read, synthesis running
bool stream_ended;     // the page marked end of stream has been taken
bool file_ended;       // a read of the file returned no bytes

// Decoded samples not handed out yet, already in 16 bits, channels 0 and 1.
// The library takes the next packet only once its decoded samples have
// been read out, so they wait here: less than one call's worth plus one
// packet's worth (at most half the longest block, 4096 samples).
constexpr int HOLD_SIZE = 1024 + 8192;
int16_t held_pcm[2][HOLD_SIZE];
int held_count;

// ---- encoding stream
ogg_stream_state os2;
ogg_page og2;
ogg_packet op2;
vorbis_info vi2;
vorbis_comment vc2;
vorbis_dsp_state vd2;
vorbis_block vb2;
bool encoding_open;    // analysis state and Ogg stream set up
bool headers_pending;  // the header packets have not left as pages yet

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

// Releases the whole encoder state of the library.
void close_encoding()
{
    ogg_stream_clear(&os2);
    vorbis_block_clear(&vb2);
    vorbis_dsp_clear(&vd2);
    vorbis_comment_clear(&vc2);
    vorbis_info_clear(&vi2);
    encoding_open = false;
    headers_pending = false;
}

// Analyses every ready block and puts its packet into the stream; after
// each packet the pages the stream then yields are copied to the output.
// *eos tells that the end-of-stream page has been copied, after which no
// more pages are taken. False when a page does not fit.
bool analyse_blocks(unsigned char *out, int size, int *bytes, bool *eos)
{
    while (vorbis_analysis_blockout(&vd2, &vb2) == 1) {
        vorbis_analysis(&vb2, nullptr);
        vorbis_bitrate_addblock(&vb2);
        while (vorbis_bitrate_flushpacket(&vd2, &op2) == 1) {
            ogg_stream_packetin(&os2, &op2);
            while (!*eos && ogg_stream_pageout(&os2, &og2) != 0) {
                if (!copy_page(&og2, out, size, bytes)) return false;
                if (ogg_page_eos(&og2)) *eos = true;
            }
        }
    }
    return true;
}

// The header packets leave on pages of their own, so that the first audio
// packet starts a fresh page.
bool flush_header_pages(unsigned char *out, int size, int *bytes)
{
    if (!headers_pending) return true;
    headers_pending = false;
    while (ogg_stream_flush(&os2, &og2) != 0)
        if (!copy_page(&og2, out, size, bytes)) return false;
    return true;
}

// Reads up to READ_CHUNK bytes of the file into the sync buffer; the count.
long read_chunk(FILE *fd)
{
    char *buffer = ogg_sync_buffer(&oy, READ_CHUNK);
    if (buffer == nullptr) return 0;
    const size_t n = std::fread(buffer, 1, READ_CHUNK, fd);
    ogg_sync_wrote(&oy, (long)n);
    return (long)n;
}

// Releases what a failed opening has set up so far.
void abandon_headers(bool stream_started)
{
    if (stream_started) {
        ogg_stream_clear(&os);
        vorbis_comment_clear(&vc);
        vorbis_info_clear(&vi);
    }
    ogg_sync_clear(&oy);
}

// Moves the library's decoded samples into the holding buffer, converted.
void take_decoded()
{
    float **pcm = nullptr;
    int avail = vorbis_synthesis_pcmout(&vd, &pcm);
    if (avail > HOLD_SIZE - held_count) avail = HOLD_SIZE - held_count;
    if (avail <= 0) return;
    for (int ch = 0; ch < vi.channels && ch < 2; ch++)
        for (int i = 0; i < avail; i++) held_pcm[ch][held_count + i] = ogg_sample_to_pcm16(pcm[ch][i]);
    vorbis_synthesis_read(&vd, avail);
    held_count += avail;
}

// True when the logical stream holds a complete packet not yet taken.
bool packet_waiting()
{
    ogg_packet next;
    return ogg_stream_packetpeek(&os, &next) != 0;
}

// Releases the whole decoding state.
void close_decoding()
{
    ogg_stream_clear(&os);
    vorbis_block_clear(&vb);
    vorbis_dsp_clear(&vd);
    vorbis_comment_clear(&vc);
    vorbis_info_clear(&vi);
    ogg_sync_clear(&oy);
    decoding_open = false;
}

}  // namespace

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
    // A stream left open by an unfinished earlier encoding is released.
    if (encoding_open) close_encoding();

    const int channels = gfp->internal->channels == 1 ? 1 : 2;
    vorbis_info_init(&vi2);
    if (vorbis_encode_init_vbr(&vi2, channels, gfp->out_samplerate, MODE_A_QUALITY) != 0) {
        vorbis_info_clear(&vi2);
        quob_errorf("Error: Ogg Vorbis cannot encode %d channel(s) at %d Hz\n", channels, gfp->out_samplerate);
        return -1;
    }

    vorbis_comment_init(&vc2);
    add_comments(&vc2, &gfp->tag);

    vorbis_analysis_init(&vd2, &vi2);
    vorbis_block_init(&vd2, &vb2);

    std::srand((unsigned)std::time(nullptr));
    ogg_stream_init(&os2, std::rand());

    ogg_packet header, header_comm, header_code;
    vorbis_analysis_headerout(&vd2, &vc2, &header, &header_comm, &header_code);
    ogg_stream_packetin(&os2, &header);
    ogg_stream_packetin(&os2, &header_comm);
    ogg_stream_packetin(&os2, &header_code);

    encoding_open = true;
    headers_pending = true;
    return 0;
}

int quob_encode_ogg_frame(encoder_flags *gfp, const int16_t *inbuf_l, const int16_t *inbuf_r, int nsamples,
                          unsigned char *mp3buf, int mp3buf_size)
{
    if (!encoding_open) return -3;
    const int n = nsamples < gfp->frame_size ? nsamples : gfp->frame_size;
    int bytes = 0;
    if (!flush_header_pages(mp3buf, mp3buf_size, &bytes)) return -6;

    // A count of 0 would tell the library that the input has ended.
    if (n > 0) {
        float **buffer = vorbis_analysis_buffer(&vd2, n);
        for (int i = 0; i < n; i++) buffer[0][i] = inbuf_l[i] / 32768.0f;
        if (vi2.channels == 2)
            for (int i = 0; i < n; i++) buffer[1][i] = inbuf_r[i] / 32768.0f;
        vorbis_analysis_wrote(&vd2, n);
    }

    bool eos = false;
    if (!analyse_blocks(mp3buf, mp3buf_size, &bytes, &eos)) return -6;

    gfp->frame_num += 1;
    return bytes;
}

int quob_encode_ogg_finish(encoder_flags *gfp, unsigned char *mp3buf, int mp3buf_size)
{
    (void)gfp;
    if (!encoding_open) return -3;
    int bytes = 0;
    bool fits = flush_header_pages(mp3buf, mp3buf_size, &bytes);

    if (fits) {
        vorbis_analysis_wrote(&vd2, 0);
        bool eos = false;
        fits = analyse_blocks(mp3buf, mp3buf_size, &bytes, &eos);
    }

    close_encoding();
    return fits ? bytes : -5;
}

int quob_decode_ogg_initfile(FILE *fd, input_stream_info *info)
{
    // A stream left open by an earlier input is released first.
    if (decoding_open) close_decoding();
    stream_ended = false;
    file_ended = false;

    ogg_sync_init(&oy);
    read_chunk(fd);
    if (ogg_sync_pageout(&oy, &og) != 1) {
        quob_errorf("Error initializing Ogg bitstream data.\n");
        abandon_headers(false);
        return -1;
    }

    ogg_stream_init(&os, ogg_page_serialno(&og));
    vorbis_info_init(&vi);
    vorbis_comment_init(&vc);
    if (ogg_stream_pagein(&os, &og) < 0) {
        quob_errorf("Error reading first page of Ogg bitstream data.\n");
        abandon_headers(true);
        return -1;
    }
    if (ogg_stream_packetout(&os, &op) != 1) {
        quob_errorf("Error reading initial header packet.\n");
        abandon_headers(true);
        return -1;
    }
    if (vorbis_synthesis_headerin(&vi, &vc, &op) < 0) {
        quob_errorf("This Ogg bitstream does not contain Vorbis audio data.\n");
        abandon_headers(true);
        return -1;
    }

    // The comment and codebook headers; pages of other streams are ignored.
    int headers = 0;
    while (headers < 2) {
        const int result = ogg_sync_pageout(&oy, &og);
        if (result == 1) {
            ogg_stream_pagein(&os, &og);
            while (headers < 2) {
                const int got = ogg_stream_packetout(&os, &op);
                if (got == 0) break;
                // A gap, or a header the library refuses (without its
                // codebooks the synthesis could not be started).
                if (got < 0 || vorbis_synthesis_headerin(&vi, &vc, &op) < 0) {
                    quob_errorf("Corrupt secondary header.  Exiting.\n");
                    abandon_headers(true);
                    return -1;
                }
                headers++;
            }
        } else if (result == 0) {
            if (read_chunk(fd) == 0) {
                quob_errorf("End of file before finding all Vorbis headers!\n");
                abandon_headers(true);
                return -1;
            }
        }
    }
    read_chunk(fd);

    if (vorbis_synthesis_init(&vd, &vi) != 0) {
        quob_errorf("Corrupt secondary header.  Exiting.\n");
        abandon_headers(true);
        return -1;
    }
    vorbis_block_init(&vd, &vb);
    decoding_open = true;
    held_count = 0;

    info->channels = vi.channels;
    info->sample_rate = (int32_t)vi.rate;
    info->bitrate = 0;
    info->total_samples = -1;
    return 0;
}

int quob_decode_ogg_fromfile(FILE *fd, int16_t pcm_l[], int16_t pcm_r[], input_stream_info *info)
{
    if (!decoding_open) return -1;

    int k = 0;
    for (;;) {
        convsize = DECODE_BLOCK;
        take_decoded();
        const bool at_end = (stream_ended || file_ended) && !packet_waiting();
        if (held_count >= convsize || at_end) {
            k = held_count < convsize ? held_count : convsize;
            std::memcpy(pcm_l, held_pcm[0], sizeof(int16_t) * (size_t)k);
            if (vi.channels > 1) std::memcpy(pcm_r, held_pcm[1], sizeof(int16_t) * (size_t)k);
            held_count -= k;
            for (int ch = 0; ch < 2; ch++)
                std::memmove(held_pcm[ch], held_pcm[ch] + k, sizeof(int16_t) * (size_t)held_count);
            break;
        }

        // The next packet of the pages taken so far; a gap is skipped.
        const int got = ogg_stream_packetout(&os, &op);
        if (got > 0) {
            if (vorbis_synthesis(&vb, &op) == 0) vorbis_synthesis_blockin(&vd, &vb);
            continue;
        }
        if (got < 0 || stream_ended || file_ended) continue;

        const int result = ogg_sync_pageout(&oy, &og);
        if (result < 0) {
            quob_errorf("Corrupt or missing data in bitstream; continuing...\n");
        } else if (result > 0) {
            // Pages of another logical stream are refused here and skipped.
            if (ogg_stream_pagein(&os, &og) == 0 && ogg_page_eos(&og)) stream_ended = true;
        } else if (read_chunk(fd) == 0) {
            // The file is read further only once no complete page is left,
            // so its end is seen after its last page.
            file_ended = true;
        }
    }

    info->channels = vi.channels;
    info->sample_rate = (int32_t)vi.rate;
    info->bitrate = 0;
    if (k == 0) {
        close_decoding();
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

int quob_decode_ogg_initfile(FILE *fd, input_stream_info *info) { return -1; }

int quob_decode_ogg_fromfile(FILE *fd, int16_t pcm_l[], int16_t pcm_r[], input_stream_info *info)
{
    return -1;
}

#endif
