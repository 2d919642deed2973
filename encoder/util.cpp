// Tables of legal bitrates and sample rates, frame sizes, the output bit
// buffer, diagnostics, byte order and a few psychoacoustic formulas.
#include "util.h"

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ogg_wrapper.h"
#include "parallel.h"

// Turns bitrates and sample rates into table indices and frame sizes, manages the byte buffer that
// holds encoded output, and supplies small conversions. SmpFrqIndex yields the mpeg_version that
// selects a row of this table, and BitrateIndex finds the column within it. On the output side
// init_bit_stream_w must run before copy_buffer, and freegfc releases the buffer together with the
// state. The reorder functions at the end work in place on 576 spectral lines and undo each other.
const int bitrate_table[2][15] = {
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
};


// MPEG-2 and MPEG-2.5 rates both report version 0 and share indices: 22050 and 11025 each give 0,
// so a caller needs the rate itself to tell them apart. An illegal rate returns -1 with the
// version left at 0.
int SmpFrqIndex(long sample_freq, int *mpeg_version)
{
    *mpeg_version = 0;
    switch (sample_freq) {
    case 44100: *mpeg_version = 1; return 0;
    case 48000: *mpeg_version = 1; return 1;
    case 32000: *mpeg_version = 1; return 2;
    case 22050: return 0;
    case 24000: return 1;
    case 16000: return 2;
    case 11025: return 0;
    case 12000: return 1;
    case 8000: return 2;
    default:
        quob_errorf("SmpFrqIndex: %ldHz is not a legal sample rate\n", sample_freq);
        return -1;
    }
}

int BitrateIndex(int bitrate_kbps, int mpeg_version, int samplerate)
{
    // The version is a row index, so it is checked before the table is read. A bitrate of 0
    // matches column 0, free format.
    if (mpeg_version >= 0 && mpeg_version <= 1) {
        for (int i = 0; i <= 14; i++)
            if (bitrate_table[mpeg_version][i] == bitrate_kbps)
                return i;
    }
    quob_errorf("Bitrate %dkbs not legal for %iHz output sampling.\n", bitrate_kbps, samplerate);
    return -1;
}

int FindNearestBitrate(int bitrate_kbps, int mpeg_version, int /*samplerate*/)
{
    const int *row = bitrate_table[mpeg_version == 1 ? 1 : 0];
    int best = row[1];
    // The strict comparison keeps the lower rate on a tie: 144 in the MPEG-1 row is 16 from both
    // 128 and 160 and gives 128. Starting from column 1 keeps free format out of the result.
    for (int i = 2; i <= 14; i++)
        if (std::abs(row[i] - bitrate_kbps) < std::abs(best - bitrate_kbps))
            best = row[i];
    return best;
}

// Rounds up to the next legal rate, not to the nearest: 22051 becomes 24000. Anything above 44100
// becomes 48000.
int validSamplerate(int samplerate)
{
    if (samplerate <= 8000) return 8000;
    if (samplerate <= 11025) return 11025;
    if (samplerate <= 12000) return 12000;
    if (samplerate <= 16000) return 16000;
    if (samplerate <= 22050) return 22050;
    if (samplerate <= 24000) return 24000;
    if (samplerate <= 32000) return 32000;
    if (samplerate <= 44100) return 44100;
    return 48000;
}

void display_bitrates(FILE *fp)
{
    std::fprintf(fp, "\n");
    std::fprintf(fp, "MPEG1 layer III samplerates(kHz): 32 44.1 48 \n");
    std::fprintf(fp, "bitrates(kbs): ");
    for (int i = 1; i <= 14; i++) std::fprintf(fp, "%i ", bitrate_table[1][i]);
    std::fprintf(fp, "\n");

    std::fprintf(fp, "\n");
    std::fprintf(fp, "MPEG2 layer III samplerates(kHz): 16 22.05 24 \n");
    std::fprintf(fp, "bitrates(kbs): ");
    for (int i = 1; i <= 14; i++) std::fprintf(fp, "%i ", bitrate_table[0][i]);
    std::fprintf(fp, "\n");

    std::fprintf(fp, "\n");
    std::fprintf(fp, "MPEG2.5 layer III samplerates(kHz): 8 11.025 12 \n");
    std::fprintf(fp, "bitrates(kbs): ");
    for (int i = 1; i <= 14; i++) std::fprintf(fp, "%i ", bitrate_table[0][i]);
    std::fprintf(fp, "\n");
}

// Frame length in bits of the current frame (bitrate, padding) and the
// main-data bits per granule left after header and side information.
void getframebits(encoder_flags *gfp, int *bitsPerFrame, int *mean_bits)
{
    encoder_state *gfc = gfp->internal;
    int bit_rate;
    // Index 0 is free format, whose rate comes from the flags. For 128 kbit/s at 44100 Hz in
    // MPEG-1 the division below gives 417 whole bytes, so 3336 bits without padding; with
    // sideinfo_len 36 and two granules, 1524 bits remain for each.
    if (gfc->bitrate_index)
        bit_rate = bitrate_table[gfp->mpeg_version][gfc->bitrate_index];
    else
        bit_rate = gfp->bitrate_kbps;
    // 64-bit product: free-format rates are checked elsewhere, but the
    // arithmetic itself must not overflow for any int bitrate.
    long long bytes = (long long)(gfp->mpeg_version + 1) * 72000 * bit_rate / gfp->out_samplerate;
    *bitsPerFrame = (int)(8 * (bytes + gfc->padding));
    *mean_bits = (*bitsPerFrame - 8 * gfc->sideinfo_len) / gfc->granules_per_frame;
}

void alloc_buffer(bit_buffer *bs, int size)
{
    bs->byte_buffer = static_cast<unsigned char *>(std::calloc((size_t)size, 1));
    // A failed allocation shows only as a null buffer with size 0, since nothing is returned.
    bs->buf_size = bs->byte_buffer ? size : 0;
}

void init_bit_stream_w(encoder_state *gfc)
{
    std::free(gfc->bitstream.byte_buffer);  // (a second quob_init_params)
    alloc_buffer(&gfc->bitstream, BIT_BUFFER_SIZE);
    gfc->header_read_index = 0;
    gfc->header_write_index = 0;
    gfc->header_queue[0].stream_position = 0;
    gfc->bitstream.byte_index = -1;
    gfc->bitstream.bit_index = 0;
    gfc->bitstream.total_bits = 0;
}

int copy_buffer(unsigned char *buffer, int size, bit_buffer *bs)
{
    int n = bs->byte_index + 1;
    if (n <= 0) return 0;
    // A size of 0 turns the limit off. When the data does not fit, -1 is returned before anything
    // changes, so the bytes stay available for another call.
    if (size != 0 && n > size) return -1;
    std::memcpy(buffer, bs->byte_buffer, (size_t)n);
    bs->byte_index = -1;
    bs->bit_index = 0;
    return n;
}

void empty_buffer(bit_buffer *bs)
{
    if (bs->buf_size - (bs->byte_index + 1) > 0) {
        bs->byte_index = bs->buf_size - 1;
        bs->bit_index = 8;
        bs->byte_buffer[bs->byte_index] = 0;
    }
}

void freegfc(encoder_state *gfc)
{
    if (!gfc) return;
    if (gfc->running_end) gfc->running_end(gfc);
    pool_stop(gfc->pool);
    gfc->pool = nullptr;
    ogg_wrapper_release(gfc);
    std::free(gfc->bitstream.byte_buffer);
    gfc->bitstream.byte_buffer = nullptr;
    std::free(gfc);
}

void encoder_failure(encoder_state *gfc, const char *module, const char *what)
{
    if (gfc->failed) return;
    quob_errorf("internal error in the %s: %s\n", module, what);
    gfc->failed = 1;
}

void quob_errorf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

// Skips by reading and discarding, which also works on pipes that cannot seek. The result is the
// number of bytes not skipped: 0 on success, more if the stream ended early.
long fskip(FILE *fp, long offset)
{
    unsigned char data[1024];
    while (offset > 0) {
        size_t want = offset < 1024 ? (size_t)offset : 1024;
        size_t got = std::fread(data, 1, want, fp);
        if (got == 0) break;
        offset -= (long)got;
    }
    return offset;
}

int DetermineByteOrder()
{
    const uint32_t probe = 0x41424344u;
    char s[4];
    std::memcpy(s, &probe, 4);
    if (std::memcmp(s, "ABCD", 4) == 0) return 1;
    if (std::memcmp(s, "DCBA", 4) == 0) return 2;
    return 0;
}

void SwapBytesInWords(int16_t *loc, int words)
{
    unsigned char *p = reinterpret_cast<unsigned char *>(loc);
    for (int i = 0; i < words; i++) {
        unsigned char t = p[2 * i];
        p[2 * i] = p[2 * i + 1];
        p[2 * i + 1] = t;
    }
}

int quob_atoi_bounded(const char *text, int lo, int hi)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
    bool negative = false;
    // Text without digits counts as 0 and is then clamped, so "abc" with lo 1 returns 1; parsing
    // stops at the first non-digit.
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + (*p - '0');
        if (v > (1LL << 40)) break;  // far beyond any int; stop before overflow
    }
    if (negative) v = -v;
    if (v < lo) return lo;
    if (v > hi) return hi;
    return (int)v;
}

long quob_clock_ticks()
{
    // clock() counts CLOCKS_PER_SEC per second; the display wants 1/100 s.
    return (long)((double)std::clock() * 100.0 / (double)CLOCKS_PER_SEC);
}

void quob_set_binary_mode(FILE * /*fp*/)
{
    // Streams carry bytes unchanged on this platform.
}

// Absolute threshold of hearing in dB, f in kHz (limited to 10 Hz..18 kHz).
double ATHformula(double f)
{
    // The lower limit keeps the negative power finite, as it would grow without bound towards 0.
    if (f < 0.01) f = 0.01;
    if (f > 18.0) f = 18.0;
    return 3.64 * std::pow(f, -0.8) - 6.5 * std::exp(-0.6 * std::pow(f - 3.3, 2.0)) +
           0.001 * std::pow(f, 4.0);
}

// Critical-band rate in bark of a frequency in Hz.
double freq2bark(double freq)
{
    freq = freq * 0.001;
    return 13.0 * std::atan(0.76 * freq) + 3.5 * std::atan(freq * freq / (7.5 * 7.5));
}

// Critical bandwidth in Hz of a frequency in Hz.
double freq2cbw(double freq)
{
    freq = freq * 0.001;
    return 25.0 + 75.0 * std::pow(1.0 + 1.4 * (freq * freq), 0.69);
}

namespace {
// Short-block spectra: the window-interleaved order of the MDCT (line i of
// window w at 3i + w) and the band order (band by band, within a band
// window by window) are one walk over the bands; ToBands says which order
// is read and which is written.
template <bool ToBands, typename T>
void reorder(const int32_t s[14], T ix[576])
{
    T tmp[576];
    int j = 0;
    for (int sfb = 0; sfb < 13; sfb++)
        for (int w = 0; w < 3; w++)
            for (int i = s[sfb]; i < s[sfb + 1]; i++, j++) {
                if constexpr (ToBands)
                    tmp[j] = ix[3 * i + w];
                else
                    tmp[3 * i + w] = ix[j];
            }
    std::memcpy(ix, tmp, sizeof(tmp));
}
}  // namespace

void freorder(const int32_t s[14], double ix[576]) { reorder<true>(s, ix); }
void fun_reorder(const int32_t s[14], double ix[576]) { reorder<false>(s, ix); }
void ireorder(const int32_t s[14], int32_t ix[576]) { reorder<true>(s, ix); }
void iun_reorder(const int32_t s[14], int32_t ix[576]) { reorder<false>(s, ix); }
