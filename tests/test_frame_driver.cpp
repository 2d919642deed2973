// The encode calls and the per-frame pipeline, observed through the frame
// driver's table of calls into the other modules: frame counts, the samples
// handed to the filterbank, padding, downmix, mid/side decision, progress
// calls and the return codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "encoder_state.h"
#include "frame_driver.h"
#include "mp3walk.h"
#include "testutil.h"
#include "util.h"

namespace {

// What the stand-ins saw.
struct Recorder {
    // filterbank calls: the samples it may read and the block types
    std::vector<std::vector<int16_t>> mdct_l, mdct_r;
    // Four block types per filterbank call, in the order granule 0 channel 0, granule 0 channel 1,
    // granule 1 channel 0, granule 1 channel 1. The first entry of a stream belongs to the priming
    // call, so frame f is found at index f + 1.
    std::vector<std::array<int, 4>> mdct_types;
    bool real_mdct = false;
    // Filled inside the fake before control returns to the driver, so it holds the filterbank's
    // lines in their own order, 576 for granule 0 and then 576 for granule 1. The rate loop may
    // receive the same lines reordered.
    std::vector<std::vector<double>> mdct_out;  // channel 0, both granules, when real_mdct

    // frames written
    std::vector<int> padding, bits, mode_ext, bitrate_index;
    int flushes = 0;
    // Number of 0xEE bytes the fake flush appends. A non-zero count makes the flush visible in the
    // output and lets a test run out of space at the flush alone, after the frames have fitted.
    int flush_bytes = 5;

    // rate loops
    std::vector<int> loop;  // vbr mode that ran: VBR_OFF, VBR_NEW, VBR_OLD, VBR_ABR
    std::vector<double> pe00;
    std::vector<std::vector<double>> xr0;  // granule 0 channel 0 as the loop received it

    // psychoacoustic model stand-in: per call (granule) what it returns
    struct PsyAnswer {
        // The defaults describe a successful granule with normal blocks and ratios of 0, which the
        // driver codes as mid/side. A test therefore sets just the fields it is about.
        double ms_ratio = 0, ms_ratio_next = 0;
        int block_type[2] = {BLOCK_NORMAL, BLOCK_NORMAL};
        int result = 0;
    };
    // Consumed one entry per model call, that is per granule: two entries make one frame above
    // 24000 Hz, one entry makes a frame at the lower rates. Calls beyond the end of the script get
    // a default PsyAnswer.
    std::vector<PsyAnswer> psy_script;
    size_t psy_calls = 0;
    // The addresses passed to the model, not copies of the samples. They are meant for comparing
    // offsets into the caller's array, as MidSideDecisionFromTheModel does, and must not be read
    // once that array is gone.
    std::vector<std::array<const int16_t *, 2>> psy_buffers;

    // progress and histogram
    struct Status {
        int rate;
        long frame, total;
        int frame_size;
    };
    std::vector<Status> status;
    int status_finish = 0;
    std::vector<long> hist_disp;
    int hist_total = 0;
    std::vector<int> hist_counts;

    int vbr_frames = 0;
    std::vector<int> vbr_scale;
    std::vector<long> id3v1_positions;
    int id3v2_calls = 0;

    // resampler stand-ins: position per channel
    long resample_pos[2] = {0, 0};

    int ogg_frames = 0, ogg_finishes = 0;
    std::vector<int> ogg_sizes;
    std::vector<int> ogg_samples;  // samples per channel handed to each Ogg Vorbis frame
};

// The hooks are plain function pointers with no context argument, so the fakes reach the current
// test's Recorder through this global. The fixture sets it before installing the fakes and clears
// it after removing them; a fake called outside that span would dereference null.
Recorder *rec = nullptr;

encoder_state *state_of(encoder_flags *gfp) { return gfp->internal; }

void fake_mdct(encoder_flags *gfp, const int16_t *w0, const int16_t *w1, double xr[2][2][576],
               const frame_side_info *side)
{
    encoder_state *gfc = state_of(gfp);
    // What the filterbank may read for one frame: the frame itself plus 480 samples of the next.
    // That is 1632 samples with two granules and 1056 with one. Successive windows therefore
    // overlap by 480 samples, which tests that join them must not count twice.
    const int len = 576 * gfc->granules_per_frame + 480;
    rec->mdct_l.emplace_back(w0, w0 + len);
    // In mono w1 is not read, so mdct_r stays empty and can't be indexed in step with mdct_l.
    if (gfc->channels == 2) rec->mdct_r.emplace_back(w1, w1 + len);
    rec->mdct_types.push_back({side->gr[0][0].block_type, side->gr[0][1].block_type, side->gr[1][0].block_type,
                               side->gr[1][1].block_type});
    // Without real_mdct the fake leaves xr untouched, so the spectra seen by the rate loop mean
    // something only in tests that switch this on.
    if (rec->real_mdct) {
        mdct_sub48(gfp, w0, w1, xr, side);
        std::vector<double> out(xr[0][0], xr[0][0] + 576);
        out.insert(out.end(), xr[1][0], xr[1][0] + 576);
        rec->mdct_out.push_back(out);
    }
}

int fake_psy(encoder_flags *, const int16_t *buffer[2], int gr, double *ms_ratio, double *ms_ratio_next,
             double *ms_energy_ratio, psy_ratio[2][2], psy_ratio[2][2], double pe[2], double pe_ms[2],
             int block_type[2])
{
    rec->psy_buffers.push_back({buffer[0], buffer[1]});
    Recorder::PsyAnswer a;
    // Working on a copy with defaults means that running past the script is harmless. The counter
    // goes up either way, so psy_calls gives the true number of calls.
    if (rec->psy_calls < rec->psy_script.size()) a = rec->psy_script[rec->psy_calls];
    rec->psy_calls++;
    *ms_ratio = a.ms_ratio;
    *ms_ratio_next = a.ms_ratio_next;
    *ms_energy_ratio = 0.5;
    // The two sets of entropies get different bases, and the granule is added on top: granule 0
    // gives 111 for left/right and 222 for mid/side. The value that arrives at the rate loop thus
    // shows which set the driver chose.
    pe[0] = pe[1] = 111.0 + gr;
    pe_ms[0] = pe_ms[1] = 222.0 + gr;
    block_type[0] = a.block_type[0];
    // Written for channel 1 even when one channel is encoded, as the mono test needs a value there
    // that the driver must ignore.
    block_type[1] = a.block_type[1];
    return a.result;
}

void record_loop(int mode, const double pe[2][2], double xr[2][2][576])
{
    rec->loop.push_back(mode);
    rec->pe00.push_back(pe[0][0]);
    // Copies the spectrum at the moment the loop is called, so it includes whatever the driver did
    // to it after the filterbank, such as the reordering of short blocks.
    rec->xr0.emplace_back(xr[0][0], xr[0][0] + 576);
}

void fake_iteration(encoder_flags *, const double pe[2][2], const double *, double xr[2][2][576],
                    const psy_ratio[2][2], int[2][2][576], scalefac_set[2][2])
{
    record_loop(VBR_OFF, pe, xr);
}
void fake_vbr_new(encoder_flags *, const double pe[2][2], const double *, double xr[2][2][576],
                  const psy_ratio[2][2], int[2][2][576], scalefac_set[2][2], int32_t)
{
    record_loop(VBR_NEW, pe, xr);
}
void fake_vbr_old(encoder_flags *, const double pe[2][2], const double *, double xr[2][2][576],
                  const psy_ratio[2][2], int[2][2][576], scalefac_set[2][2])
{
    record_loop(VBR_OLD, pe, xr);
}
void fake_abr(encoder_flags *, const double pe[2][2], const double *, double xr[2][2][576], const psy_ratio[2][2],
              int[2][2][576], scalefac_set[2][2])
{
    record_loop(VBR_ABR, pe, xr);
}

// Appends n bytes of `value` to the bit buffer, as the frame writer would.
void put_bytes(encoder_state *gfc, int n, unsigned char value)
{
    bit_buffer *bs = &gfc->bitstream;
    // byte_index is the position of the last byte written, -1 when the buffer is empty, so
    // byte_index + 1 is both the fill count and the next free position. After one frame of 417
    // bytes it is 416. On failure the assertion returns from this function before the memset,
    // which keeps the write inside the buffer.
    ASSERT_LE(bs->byte_index + 1 + n, bs->buf_size);
    std::memset(bs->byte_buffer + bs->byte_index + 1, value, (size_t)n);
    bs->byte_index += n;
    bs->bit_index = 0;
}

int fake_format(encoder_flags *gfp, int bits, int[2][2][576], scalefac_set[2][2])
{
    encoder_state *gfc = state_of(gfp);
    rec->padding.push_back(gfc->padding);
    rec->bits.push_back(bits);
    rec->mode_ext.push_back(gfc->mode_ext);
    rec->bitrate_index.push_back(gfc->bitrate_index);
    // bits was pushed above, so its size is already the frame's number counted from 1. The first
    // frame is filled with 1, the second with 2, and so on modulo 256, which lets tests read the
    // order of frames straight from the output bytes.
    put_bytes(gfc, bits / 8, (unsigned char)(rec->bits.size() & 0xFF));
    return 0;
}

void fake_flush(encoder_flags *gfp)
{
    rec->flushes++;
    put_bytes(state_of(gfp), rec->flush_bytes, 0xEE);
}

void fake_add_vbr_frame(encoder_flags *) { rec->vbr_frames++; }
int fake_put_vbr_tag(encoder_flags *, const char *, int scale)
{
    rec->vbr_scale.push_back(scale);
    return 0;
}
void fake_hist_add(encoder_flags *, int index) { rec->hist_counts.push_back(index); }
void fake_hist_disp(encoder_flags *, long total) { rec->hist_disp.push_back(total); }
void fake_hist_total(encoder_flags *) { rec->hist_total++; }
void fake_timestatus(encoder_flags *, int rate, long frame, long total, int frame_size)
{
    rec->status.push_back({rate, frame, total, frame_size});
}
void fake_timestatus_finish() { rec->status_finish++; }

// 2:1 decimator: keeps the input samples at even positions of the stream.
int fake_downsample(encoder_flags *, int16_t *out, int desired, const int16_t *in, int len, int *used, int ch)
{
    // Parity is taken from the position in the whole stream, not in this call, so the result
    // doesn't depend on how the input is cut. Given 3 samples at position 0, it keeps numbers 0
    // and 2 and moves to 3; the next call then skips its first sample and keeps its second. The
    // position is held per channel because each channel is resampled by its own calls.
    int made = 0, i = 0;
    while (i < len && made < desired) {
        if (((rec->resample_pos[ch] + i) & 1) == 0) out[made++] = in[i];
        i++;
    }
    *used = i;
    // Advances by what was consumed, not by len. When the output fills up first, the rest of the
    // input is offered again and must still carry the right parity.
    rec->resample_pos[ch] += i;
    return made;
}

// 1:2 interpolator by repetition.
int fake_upsample(encoder_flags *, int16_t *out, int desired, const int16_t *in, int len, int *used, int)
{
    int made = 0, i = 0;
    // An input sample is taken only if both of its copies fit, so no half-used sample has to be
    // remembered between calls. With desired = 5 it makes 4 outputs from 2 inputs and leaves the
    // last place empty.
    while (i < len && made + 2 <= desired) {
        out[made++] = in[i];
        out[made++] = in[i];
        i++;
    }
    *used = i;
    return made;
}

int fake_id3v1(tag_fields *, FILE *fp)
{
    rec->id3v1_positions.push_back(std::ftell(fp));
    return 0;
}
int fake_id3v2(tag_fields *, FILE *)
{
    rec->id3v2_calls++;
    return 0;
}

#ifdef QUOB_VORBIS
int fake_ogg_frame(encoder_flags *, const int16_t *, const int16_t *, int n, unsigned char *buf, int size)
{
    rec->ogg_frames++;
    rec->ogg_sizes.push_back(size);
    rec->ogg_samples.push_back(n);
    if (size > 0 && size < 10) return -6;
    std::memset(buf, 0x0F, 10);
    return 10;
}
int fake_ogg_finish(encoder_flags *, unsigned char *buf, int size)
{
    rec->ogg_finishes++;
    if (size > 0 && size < 3) return -5;
    std::memset(buf, 0xF0, 3);
    return 3;
}
#endif

frame_driver_hooks fakes()
{
    // Starts from the real table, so a hook that is not replaced below still points at working
    // code instead of being null.
    frame_driver_hooks h = frame_driver_real_calls;
    h.L3psycho_anal = fake_psy;
    h.mdct_sub48 = fake_mdct;
    h.iteration_loop = fake_iteration;
    h.VBR_quantize = fake_vbr_new;
    h.VBR_iteration_loop = fake_vbr_old;
    h.ABR_iteration_loop = fake_abr;
    h.format_bitstream = fake_format;
    h.flush_bitstream = fake_flush;
    h.AddVbrFrame = fake_add_vbr_frame;
    h.PutVbrTag = fake_put_vbr_tag;
    h.brhist_add_count = fake_hist_add;
    h.brhist_disp = fake_hist_disp;
    h.brhist_disp_total = fake_hist_total;
    h.timestatus = fake_timestatus;
    h.timestatus_finish = fake_timestatus_finish;
    h.fill_buffer_downsample = fake_downsample;
    h.fill_buffer_upsample = fake_upsample;
#ifdef QUOB_VORBIS
    h.quob_encode_ogg_frame = fake_ogg_frame;
    h.quob_encode_ogg_finish = fake_ogg_finish;
#endif
    h.id3tag_write_v1 = fake_id3v1;
    h.id3tag_write_v2 = fake_id3v2;
    return h;
}

std::vector<int> short_band_edges(int rate)
{
    const mp3walk::ReferenceTables::Bands *b = mp3walk::standard_tables().find_bands(rate);
    return b ? std::vector<int>(b->s, b->s + 14) : std::vector<int>();
}

// Test input: distinct, mostly non-zero values; the right channel differs.
int16_t left_sample(long i) { return (int16_t)((i * 37) % 30001 - 15000); }
// Built from the left sample but with the opposite sign and about half the size, so swapped or
// copied channels show up at once. Left -15000 gives right 7499, and left 0 gives -1. With the
// left range of -15000 to 15000 nothing here can overflow 16 bits.
int16_t right_sample(long i) { return (int16_t)(-(left_sample(i) / 2) - 1); }

// The tests run on one processor, where the encoder works alone and every
// call hands out the frames it completes; FrameDriverPipeline below checks
// the same calls with a second thread against that.
class FrameDriver : public ::testing::Test {
protected:
    encoder_flags gf{};
    Recorder r;
    // The calls of every encoder set up here.
    frame_driver_hooks hooks = fakes();
    std::optional<testutil::ProcessorLimit> processors;

    void SetUp() override
    {
        rec = &r;
        use_processors(1);
    }
    void TearDown() override
    {
        rec = nullptr;
        if (gf.internal) freegfc(gf.internal);
        gf.internal = nullptr;
        processors.reset();
    }

    // Encoders set up from here on may use `count` processors (false when
    // the machine has fewer).
    bool use_processors(int count)
    {
        processors.reset();
        processors.emplace(count);
        return processors->ok;
    }

    encoder_state *gfc() { return gf.internal; }

    // The derived parameters for an output rate, bitrate and channel count,
    // at quality 9 (no psychoacoustic model), constant bitrate, silent.
    void setup(int rate, int kbps, int channels)
    {
        if (gf.internal) freegfc(gf.internal);
        ASSERT_EQ(quob_init(&gf), 0);
        encoder_state *s = gf.internal;
        s->hooks = &hooks;
        int version = 0;
        const int index = SmpFrqIndex(rate, &version);
        ASSERT_GE(index, 0);
        gf.mpeg_version = version;
        gf.in_samplerate = rate;
        gf.out_samplerate = rate;
        gf.bitrate_kbps = kbps;
        gf.num_channels = channels;
        gf.mode = channels == 1 ? MONO : JOINT_STEREO;
        gf.write_vbr_tag = 0;
        gf.silent = 1;
        gf.total_frames = 1000;
        gf.encoder_delay = 576;
        s->samplerate_index = index;
        s->bitrate_index = BitrateIndex(kbps, version, rate);
        s->granules_per_frame = rate > 24000 ? 2 : 1;
        gf.frame_size = 576 * s->granules_per_frame;
        s->channels = channels;
        s->sideinfo_len = version == 1 ? (channels == 1 ? 21 : 36) : (channels == 1 ? 13 : 21);
        const auto edges = short_band_edges(rate);
        ASSERT_EQ(edges.size(), 14u);
        for (int i = 0; i < 14; i++) s->scalefac_band.s[i] = edges[i];
        s->lowpass_start_band = 0;
        s->lowpass_end_band = -1;
        s->highpass_start_band = 0;
        s->highpass_end_band = -1;
        s->use_psymodel = 0;
        init_bit_stream_w(s);
        s->params_ready = 1;
    }

    struct Run {
        std::vector<unsigned char> bytes;
        int frames = 0;
    };

    // Encodes `n` samples per channel in calls of `chunk` samples, then
    // finishes; every call gets an unlimited buffer of 16384 bytes.
    Run encode_all(long n, int chunk)
    {
        Run run;
        static unsigned char out[QUOB_OUTPUT_BUFFER_SIZE];
        std::vector<int16_t> l((size_t)std::max(chunk, 1)), rr((size_t)std::max(chunk, 1));
        // With n = 0 the loop does not run and the stream consists of the finish call alone. The
        // last call is shortened, so n need not be a multiple of chunk.
        for (long done = 0; done < n;) {
            const int m = (int)std::min<long>(chunk, n - done);
            for (int i = 0; i < m; i++) {
                l[(size_t)i] = left_sample(done + i);
                rr[(size_t)i] = right_sample(done + i);
            }
            const int res = quob_encode_buffer(&gf, l.data(), rr.data(), m, out, sizeof out);
            EXPECT_GE(res, 0);
            if (res > 0) run.bytes.insert(run.bytes.end(), out, out + res);
            done += m;
        }
        // This releases the encoder state, so a caller must read anything it needs from gfc()
        // before calling encode_all. The recorded data in r and the fields of gf remain available.
        const int res = quob_encode_finish(&gf, out, sizeof out);
        EXPECT_GE(res, 0);
        if (res > 0) run.bytes.insert(run.bytes.end(), out, out + res);
        run.frames = (int)r.bits.size();
        return run;
    }
};

// Rounds up for a >= 0 and b > 0: (288 + 864) / 1152 is exactly 1 frame, while 289 samples need 2.
long ceil_div(long a, long b) { return (a + b - 1) / b; }

// ---- frame counts and the samples handed to the filterbank

TEST_F(FrameDriver, FrameCountsAndFilterbankInput)
{
    struct Case {
        int rate;
        long samples;
        int chunk;
    } cases[] = {
        {44100, 0, 1152},    {44100, 47, 1152},   {44100, 48, 1152},    {44100, 3456, 1152},
        {44100, 1198, 1152}, {44100, 1199, 1152}, {44100, 100000, 1152}, {44100, 6000, 6000},
        {48000, 12345, 1000}, {32000, 777, 7},    {22050, 0, 576},      {22050, 47, 576},
        {22050, 48, 576},    {22050, 2881, 576},  {24000, 5000, 5000},  {8000, 1000, 333},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("rate " + std::to_string(c.rate) + " samples " + std::to_string(c.samples) + " chunk " +
                     std::to_string(c.chunk));
        r = Recorder();
        setup(c.rate, c.rate > 24000 ? 128 : 64, 2);
        const int fs = gf.frame_size;
        const int granules = gfc()->granules_per_frame;
        const Run run = encode_all(c.samples, c.chunk);

        // A decoder gives input sample n back as output sample n + 1105
        // (576 of the encoder, 529 of the decoder): the stream holds every
        // input sample's output and no frame more.
        const long frames = ceil_div(c.samples + 1105, fs);
        EXPECT_EQ(run.frames, frames);
        EXPECT_GE(frames * fs, 1105 + c.samples);
        EXPECT_LT((frames - 1) * fs, 1105 + c.samples);
        EXPECT_EQ(gf.frame_num, frames - 1);
        EXPECT_EQ(gf.internal, nullptr);
        ASSERT_EQ((long)r.mdct_l.size(), frames + 1);  // the priming call first

        // The stream the FIFO carries: 528 samples of silence, the input, silence.
        auto stream = [&](long pos, bool right) -> int16_t {
            const long i = pos - 528;
            if (i < 0 || i >= c.samples) return 0;
            return right ? right_sample(i) : left_sample(i);
        };
        const int len = 576 * granules + 480;
        for (int i = 0; i < len; i++) {
            const int16_t want_l = i < 576 * granules ? 0 : stream(i - 576 * granules, false);
            ASSERT_EQ(r.mdct_l[0][(size_t)i], want_l) << "priming sample " << i;
        }
        EXPECT_EQ(r.mdct_types[0], (std::array<int, 4>{BLOCK_SHORT, BLOCK_SHORT, BLOCK_SHORT, BLOCK_SHORT}));
        for (long f = 0; f < frames; f++)
            for (int i = 0; i < len; i++) {
                ASSERT_EQ(r.mdct_l[(size_t)f + 1][(size_t)i], stream(f * fs + i, false)) << "frame " << f << " sample " << i;
                ASSERT_EQ(r.mdct_r[(size_t)f + 1][(size_t)i], stream(f * fs + i, true)) << "frame " << f << " sample " << i;
            }

        // Frame bytes in order, then the flush.
        long expect_bytes = r.flush_bytes;
        for (int b : r.bits) expect_bytes += b / 8;
        ASSERT_EQ((long)run.bytes.size(), expect_bytes);
        EXPECT_EQ(run.bytes.front(), 1);
        EXPECT_EQ(run.bytes.back(), 0xEE);
        EXPECT_EQ(r.flushes, 1);
    }
}

TEST_F(FrameDriver, ZeroSamplesProduceNothing)
{
    setup(44100, 128, 2);
    int16_t l[1] = {0}, rr[1] = {0};
    unsigned char out[16];
    EXPECT_EQ(quob_encode_buffer(&gf, l, rr, 0, out, sizeof out), 0);
    // An empty call must not change the bookkeeping: 528 samples of leading silence in the FIFO,
    // 864 samples still owed, and no priming call yet.
    EXPECT_EQ(gfc()->input_fifo_fill, 528);
    EXPECT_EQ(gfc()->samples_to_encode, 864);
    EXPECT_TRUE(r.mdct_l.empty());
}

// ---- padding

TEST_F(FrameDriver, PaddingPatternAt128kbps)
{
    setup(44100, 128, 2);
    encode_all(441 * 1152L, 1152);
    ASSERT_GE(r.bits.size(), 441u);
    EXPECT_EQ(gfc(), nullptr);
    for (int f = 0; f < 50; f++) {
        // The exact frame length is 144 * 128000 / 44100 = 417.959 bytes, which is 2/49 of a byte
        // short of 418. Two frames in 49 therefore go without padding, and frame 49 begins the
        // pattern again.
        const bool unpadded = f == 0 || f == 25 || f == 49;
        EXPECT_EQ(r.padding[(size_t)f], unpadded ? 0 : 1) << "frame " << f;
        EXPECT_EQ(r.bits[(size_t)f], 8 * (unpadded ? 417 : 418)) << "frame " << f;
    }
    // 441 frames at 128 kbit/s and 44.1 kHz are exactly 184320 bytes.
    long sum = 0;
    // Finish adds a 442nd frame, so the sum stops at 441. Of these, 18 are unpadded: 441 * 418 -
    // 18 = 184320.
    for (int f = 0; f < 441; f++) sum += r.bits[(size_t)f] / 8;
    EXPECT_EQ(sum, 184320);
}

TEST_F(FrameDriver, PaddingPolicies)
{
    struct Case {
        int padding_type, vbr_mode, disable_reservoir;
        // The pattern also applies to a padding_type outside the known values, here 7. Variable
        // bitrate modes and a disabled reservoir turn adjusted padding off, whereas PADDING_ALWAYS
        // still holds in a variable bitrate mode.
        int expect;  // -1: the accumulator's pattern, else every frame
    } cases[] = {
        {PADDING_ALWAYS, VBR_OFF, 0, 1}, {PADDING_ALWAYS, VBR_NEW, 0, 1}, {PADDING_NEVER, VBR_OFF, 0, 0},
        {PADDING_ADJUST, VBR_ABR, 0, 0}, {PADDING_ADJUST, VBR_OLD, 0, 0}, {PADDING_ADJUST, VBR_NEW, 0, 0},
        {PADDING_ADJUST, VBR_OFF, 1, 0}, {7, VBR_OFF, 0, -1},             {PADDING_ADJUST, VBR_OFF, 0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("padding_type " + std::to_string(c.padding_type) + " vbr_mode " + std::to_string(c.vbr_mode));
        r = Recorder();
        setup(44100, 128, 2);
        gf.padding_type = c.padding_type;
        gf.vbr_mode = c.vbr_mode;
        gf.disable_reservoir = c.disable_reservoir;
        encode_all(30 * 1152L, 1152);
        for (size_t f = 0; f < r.padding.size(); f++) {
            // 30 frames of input give 31 frames of output, numbers 0 to 30, so of the unpadded
            // positions just 0 and 25 can occur.
            const int want = c.expect >= 0 ? c.expect : (f == 0 || f == 25) ? 0 : 1;
            EXPECT_EQ(r.padding[f], want) << "frame " << f;
        }
    }
}

// ---- downmix

TEST_F(FrameDriver, DownmixOverwritesTheCallersArrays)
{
    setup(44100, 128, 1);
    // Two input channels with one encoded channel is the combination that calls for a downmix.
    // setup made both counts 1.
    gf.num_channels = 2;
    const int16_t in_l[] = {-3, 3, -1, 5, -5, 32767, -32768, -32768, 100, 0};
    const int16_t in_r[] = {0, 0, 0, -2, 2, 32767, -32768, 32767, -300, 1};
    // The average (l + r) / 2 is rounded towards zero: -3 gives -1, where a right shift would give
    // -2. The sum needs more than 16 bits, since 32767 + 32767 = 65534 must come back as 32767.
    const int16_t mono[] = {-1, 1, 0, 1, -1, 32767, -32768, 0, -100, 0};
    const int n = 10;
    int16_t l[n], rr[n];
    std::copy(in_l, in_l + n, l);
    std::copy(in_r, in_r + n, rr);
    unsigned char out[16384];
    // The result is 0 because 528 + 10 samples are far from a frame, so the downmixed samples are
    // still in the FIFO, just behind the leading silence.
    ASSERT_EQ(quob_encode_buffer(&gf, l, rr, n, out, sizeof out), 0);
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(l[i], mono[i]) << i;
        EXPECT_EQ(rr[i], 0) << i;
        EXPECT_EQ(gfc()->input_fifo[0][528 + i], mono[i]) << i;
    }

    // The interleaved entry: even positions get the average, odd ones 0.
    int16_t pcm[2 * n];
    for (int i = 0; i < n; i++) {
        pcm[2 * i] = in_l[i];
        pcm[2 * i + 1] = in_r[i];
    }
    ASSERT_EQ(quob_encode_buffer_interleaved(&gf, pcm, n, out, sizeof out), 0);
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(pcm[2 * i], mono[i]) << i;
        EXPECT_EQ(pcm[2 * i + 1], 0) << i;
        // The ten samples of the planar call come first, so these start at 528 + 10.
        EXPECT_EQ(gfc()->input_fifo[0][528 + n + i], mono[i]) << i;
    }
}

// ---- return codes

TEST_F(FrameDriver, NotInitialisedAndAfterFinish)
{
    static int16_t block[2][1152];
    static unsigned char out[16384];
    static int16_t rows[2][1152 + 752];
    ASSERT_EQ(quob_init(&gf), 0);  // quob_init_params has not run
    EXPECT_EQ(quob_encode_buffer(&gf, block[0], block[1], 1152, out, sizeof out), -3);
    EXPECT_EQ(quob_encode_buffer_interleaved(&gf, block[0], 576, out, sizeof out), -3);
    EXPECT_EQ(quob_encode(&gf, block, out, sizeof out), -3);
    EXPECT_EQ(quob_encode_frame(&gf, rows[0], rows[1], out, sizeof out), -3);
    EXPECT_EQ(quob_encode_mp3_frame(&gf, rows[0], rows[1], out, sizeof out), -3);
    EXPECT_EQ(quob_encode_finish(&gf, out, sizeof out), -3);
    EXPECT_EQ(gf.internal, nullptr);  // released on every path

    setup(44100, 128, 2);
    ASSERT_GE(quob_encode_buffer(&gf, block[0], block[1], 1152, out, sizeof out), 0);
    ASSERT_GE(quob_encode_finish(&gf, out, sizeof out), 0);
    EXPECT_EQ(gf.internal, nullptr);
    const size_t frames = r.bits.size();
    EXPECT_EQ(quob_encode_buffer(&gf, block[0], block[1], 1152, out, sizeof out), -3);
    EXPECT_EQ(quob_encode_buffer_interleaved(&gf, block[0], 576, out, sizeof out), -3);
    EXPECT_EQ(quob_encode(&gf, block, out, sizeof out), -3);
    EXPECT_EQ(quob_encode_frame(&gf, block[0], block[1], out, sizeof out), -3);
    EXPECT_EQ(quob_encode_mp3_frame(&gf, block[0], block[1], out, sizeof out), -3);
    EXPECT_EQ(quob_encode_finish(&gf, out, sizeof out), -3);
    EXPECT_EQ(r.bits.size(), frames);
    // The record without its state: set-up and report calls refuse too.
    EXPECT_EQ(quob_init_params(&gf), -3);
    quob_print_config(&gf);
#ifdef QUOB_VORBIS
    input_stream_info info{};
    EXPECT_EQ(quob_decode_ogg_initfile(&gf, stdin, &info), -1);
#endif
    EXPECT_EQ(gf.internal, nullptr);
}

// Set up twice, a record keeps one bit buffer and one seek table (the
// leak check of the sanitizer build sees the rest), and encodes as when
// set up once.
TEST_F(FrameDriver, ParametersSetUpTwice)
{
    static int16_t l[4096], rr[4096];
    static unsigned char once[16384], twice[16384];
    int n[2] = {0, 0};
    for (int k = 0; k < 2; k++) {
        r = Recorder();
        setup(44100, 128, 2);
        if (k == 1) {
            ASSERT_EQ(quob_init_params(&gf), 0);
        }
        unsigned char *out = k == 0 ? once : twice;
        const int a = quob_encode_buffer(&gf, l, rr, 4096, out, 16384);
        ASSERT_GE(a, 0);
        const int b = quob_encode_finish(&gf, out + a, 16384 - a);
        ASSERT_GE(b, 0);
        n[k] = a + b;
    }
    EXPECT_EQ(n[0], n[1]);
    EXPECT_EQ(std::memcmp(once, twice, (size_t)n[0]), 0);
}

// An output area followed by a guard that must stay untouched.
struct GuardedBuffer {
    // Longer than a frame of 418 bytes, so a whole frame copied past the end still lands inside
    // mem and is detected. The fill value 0xA5 differs from what the fakes write in these tests,
    // namely small frame numbers, 0xEE, 0x0F and 0xF0.
    static constexpr int guard = 2048;
    std::vector<unsigned char> mem;
    int size;
    explicit GuardedBuffer(int n) : mem((size_t)(n + guard), 0xA5), size(n) {}
    unsigned char *data() { return mem.data(); }
    bool guard_intact() const
    {
        return std::all_of(mem.begin() + size, mem.end(), [](unsigned char b) { return b == 0xA5; });
    }
};

TEST_F(FrameDriver, OutputBufferTooSmall)
{
    static int16_t l[4096], rr[4096];
    // Enough samples for two frames in one call (the first frame is due at
    // 2014 samples in the FIFO, 528 of them silence).
    const int two_frames = 2014 - 528 + 1152;

    {  // smaller than the first frame
        setup(44100, 128, 2);
        GuardedBuffer out(100);
        EXPECT_EQ(quob_encode_buffer(&gf, l, rr, two_frames, out.data(), out.size), -1);
        EXPECT_TRUE(out.guard_intact());
        EXPECT_EQ(r.bits.size(), 1u);  // formatted and counted, bytes kept
        EXPECT_EQ(gf.frame_num, 1);
        EXPECT_EQ(gfc()->bitstream.byte_index + 1, 417);
        // The FIFO and the bit buffer stand between two frames now: every
        // later call, with room or not, fails the same way and codes
        // nothing (it would code the same samples again and fill the bit
        // buffer past its end), and the finish releases the record.
        GuardedBuffer big(16384);
        static int16_t rows[2][1152 + 752];
        EXPECT_EQ(quob_encode_buffer(&gf, l, rr, 1152, big.data(), big.size), -1);
        EXPECT_EQ(quob_encode_buffer_interleaved(&gf, l, 576, big.data(), big.size), -1);
        EXPECT_EQ(quob_encode_frame(&gf, rows[0], rows[1], big.data(), big.size), -1);
        EXPECT_EQ(r.bits.size(), 1u);
        EXPECT_EQ(quob_encode_finish(&gf, big.data(), big.size), -1);
        EXPECT_TRUE(big.guard_intact());
        EXPECT_EQ(gf.internal, nullptr);
    }
    {  // the first frame (417 bytes) uses the whole space: the second must fail
        r = Recorder();
        setup(44100, 128, 2);
        GuardedBuffer out(417);
        EXPECT_EQ(quob_encode_buffer(&gf, l, rr, two_frames, out.data(), out.size), -1);
        EXPECT_TRUE(out.guard_intact());
        EXPECT_EQ(r.bits.size(), 2u);
    }
    {  // the same inside the finish call, which releases the state
        r = Recorder();
        setup(44100, 128, 2);
        GuardedBuffer out(417);
        EXPECT_EQ(quob_encode_buffer(&gf, l, rr, 1152, out.data(), out.size), 0);
        EXPECT_EQ(quob_encode_finish(&gf, out.data(), out.size), -1);
        EXPECT_TRUE(out.guard_intact());
        EXPECT_EQ(gf.internal, nullptr);
    }
    {  // the frames fill the space exactly: the flushed bytes must fail
        r = Recorder();
        setup(44100, 128, 2);
        GuardedBuffer out(417);
        EXPECT_EQ(quob_encode_finish(&gf, out.data(), out.size), -1);
        EXPECT_EQ(r.bits.size(), 1u);
        EXPECT_EQ(r.flushes, 1);
        EXPECT_TRUE(out.guard_intact());
        EXPECT_EQ(gf.internal, nullptr);
    }
    {  // enough room: all bytes, frames first, then the flush
        r = Recorder();
        setup(44100, 128, 2);
        GuardedBuffer out(417 + 418 + 5);
        EXPECT_EQ(quob_encode_buffer(&gf, l, rr, 1152, out.data(), out.size), 0);
        EXPECT_EQ(quob_encode_finish(&gf, out.data(), out.size), 417 + 418 + 5);
        EXPECT_TRUE(out.guard_intact());
        EXPECT_EQ(out.mem[0], 1);
        EXPECT_EQ(out.mem[417], 2);
        EXPECT_EQ(out.mem[417 + 418], 0xEE);
    }
}

// A frame the writer cannot write as given (a global gain beyond its 8-bit
// field) fails the call that codes it: nothing is handed out, the writer
// says so once, and every later call of the record fails as well; the
// finish releases the state.
TEST_F(FrameDriver, FrameWriterFailureFailsTheCalls)
{
    setup(44100, 128, 2);
    hooks.format_bitstream = format_bitstream;
    hooks.flush_bitstream = flush_bitstream;
    hooks.iteration_loop = [](encoder_flags *gfp, const double[2][2], const double *, double[2][2][576],
                              const psy_ratio[2][2], int[2][2][576], scalefac_set[2][2]) {
        gfp->internal->side_info.gr[0][0].global_gain = 256;
    };
    static int16_t l[1152], rr[1152];
    GuardedBuffer out(16384);
    std::fill(out.mem.begin(), out.mem.end(), (unsigned char)0xA5);
    testing::internal::CaptureStderr();
    EXPECT_EQ(quob_encode_buffer(&gf, l, rr, 1152, out.data(), out.size), 0);
    EXPECT_EQ(quob_encode_buffer(&gf, l, rr, 1152, out.data(), out.size), -8);
    EXPECT_EQ(quob_encode_buffer(&gf, l, rr, 1152, out.data(), out.size), -8);
    EXPECT_EQ(quob_encode_finish(&gf, out.data(), out.size), -8);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "internal error in the frame writer: side-information value wider than its field\n");
    EXPECT_EQ(gf.internal, nullptr);
    EXPECT_TRUE(std::all_of(out.mem.begin(), out.mem.end(), [](unsigned char b) { return b == 0xA5; }));
}

TEST_F(FrameDriver, SeveralFramesInOneCallShareTheSpace)
{
    setup(44100, 128, 2);
    static int16_t l[8000], rr[8000];
    GuardedBuffer out(16384);
    // 528 + 8000 samples: frames are due after 2014, 3166, ... : 6 frames.
    const int res = quob_encode_buffer(&gf, l, rr, 8000, out.data(), out.size);
    // The FIFO reaches 8528 samples, past the sixth threshold at 7774 and short of the seventh at
    // 8926.
    ASSERT_EQ(r.bits.size(), 6u);
    int expect = 0;
    for (size_t f = 0; f < r.bits.size(); f++) {
        // expect is the offset where frame f should begin, so finding its number there shows that
        // the frames follow each other without gaps or overlap.
        EXPECT_EQ(out.mem[(size_t)expect], f + 1) << "frame " << f;
        expect += r.bits[f] / 8;
    }
    EXPECT_EQ(res, expect);
    EXPECT_TRUE(out.guard_intact());
}

// ---- analysis and mid/side

TEST_F(FrameDriver, FixedAnalysisWithoutPsychoacousticModel)
{
    struct Case {
        int mode, force_ms, expect;
    } cases[] = {{JOINT_STEREO, 0, 2}, {JOINT_STEREO, 1, 2}, {STEREO, 0, 0},
                 {STEREO, 1, 0},  // a stereo header: forcing mid/side must not code it
                 {DUAL_CHANNEL, 0, 0}, {DUAL_CHANNEL, 1, 0}};
    for (const auto &c : cases) {
        r = Recorder();
        setup(44100, 128, 2);
        gf.mode = c.mode;
        gf.force_ms = c.force_ms;
        encode_all(5000, 1152);
        ASSERT_FALSE(r.mode_ext.empty());
        EXPECT_EQ(r.psy_calls, 0u);
        for (size_t f = 0; f < r.mode_ext.size(); f++) {
            EXPECT_EQ(r.mode_ext[f], c.expect) << "mode " << c.mode << " frame " << f;
            EXPECT_EQ(r.pe00[f], 700.0);
            EXPECT_EQ(r.mdct_types[f + 1], (std::array<int, 4>{0, 0, 0, 0}));
        }
    }
}

// Mid/side needs equal block types in both channels and two averages under their limits. For r0 =
// r1 = 0.3 with p = n = 0.4 the first average is 0.3, below 0.45, but the second is 1.4 / 4 =
// 0.35, which is not below 0.35, so left/right is used.
TEST_F(FrameDriver, MidSideDecisionFromTheModel)
{
    struct Case {
        int rate;
        double r0, r1, p, n;
        int type_gr0_ch1;  // channel 0 is always BLOCK_NORMAL
        int expect;
    } cases[] = {
        {44100, 0.0, 0.0, 0.0, 0.0, BLOCK_NORMAL, 2},
        {44100, 0.44, 0.44, 0.0, 0.0, BLOCK_NORMAL, 2},
        {44100, 0.46, 0.46, 0.0, 0.0, BLOCK_NORMAL, 0},   // 0.5 (r0 + r1) >= 0.45
        {44100, 0.3, 0.3, 0.5, 0.5, BLOCK_NORMAL, 0},     // 0.25 (r0 + r1 + p + n) >= 0.35
        {44100, 0.3, 0.3, 0.0, 0.2, BLOCK_NORMAL, 2},
        {44100, 0.3, 0.3, 0.4, 0.4, BLOCK_NORMAL, 0},
        {44100, 0.0, 0.0, 0.0, 0.0, BLOCK_SHORT, 0},      // block types differ
        {22050, 0.8, 0.0, 0.0, 0.0, BLOCK_NORMAL, 2},
        {22050, 0.85, 0.0, 0.0, 0.0, BLOCK_NORMAL, 2},
        {22050, 0.9, 0.0, 0.0, 0.0, BLOCK_NORMAL, 0},
        {22050, 0.3, 0.0, 0.5, 0.6, BLOCK_NORMAL, 0},
    };
    // One granule: 0.25 (r0 + p + n) < 0.35 and 0.5 r0 < 0.45, i.e. r0 < 0.9.
    for (const auto &c : cases) {
        SCOPED_TRACE("rate " + std::to_string(c.rate) + " r0 " + std::to_string(c.r0) + " p " + std::to_string(c.p));
        r = Recorder();
        setup(c.rate, c.rate > 24000 ? 128 : 64, 2);
        gfc()->use_psymodel = 1;
        const int granules = gfc()->granules_per_frame;
        // At the start of a frame this slot still holds the ratio of the granule before it, so
        // writing it here supplies p without encoding an earlier frame. It has to be set after
        // setup, which replaces the state.
        gfc()->ms_ratio[granules - 1] = c.p;  // the previous frame's last granule
        Recorder::PsyAnswer g0, g1;
        g0.ms_ratio = c.r0;
        g0.block_type[1] = c.type_gr0_ch1;
        g1.ms_ratio = c.r1;
        (granules == 1 ? g0 : g1).ms_ratio_next = c.n;
        r.psy_script = {g0, g1};
        static int16_t rows[2][3984];
        unsigned char out[16384];
        ASSERT_GE(quob_encode_mp3_frame(&gf, rows[0], rows[1], out, sizeof out), 0);
        ASSERT_EQ(r.psy_calls, (size_t)granules);
        ASSERT_EQ(r.mode_ext.size(), 1u);
        EXPECT_EQ(r.mode_ext[0], c.expect);
        // The rate loop gets the entropies that match the decision.
        EXPECT_EQ(r.pe00[0], c.expect == 2 ? 222.0 : 111.0);
        for (int g = 0; g < granules; g++) {
            // Comparing addresses checks that the model gets the caller's own rows at offset 304,
            // moved on by 576 samples for the second granule.
            EXPECT_EQ(r.psy_buffers[(size_t)g][0], rows[0] + 304 + 576 * g);
            EXPECT_EQ(r.psy_buffers[(size_t)g][1], rows[1] + 304 + 576 * g);
        }
        // The last record is taken because the first frame also causes a priming call, which is
        // recorded before it.
        const auto &types = r.mdct_types.back();
        EXPECT_EQ(types[1], c.type_gr0_ch1);
        EXPECT_EQ(gfc()->side_info.gr[0][1].window_switching_flag, c.type_gr0_ch1 != BLOCK_NORMAL);
    }
}

TEST_F(FrameDriver, ModelFailureEndsTheFrame)
{
    setup(44100, 128, 2);
    gfc()->use_psymodel = 1;
    Recorder::PsyAnswer bad;
    bad.result = -1;
    // The first granule succeeds and the second fails, so the error must stop a frame that is
    // already partly analysed: no rate loop, no output bytes and no frame counted.
    r.psy_script = {Recorder::PsyAnswer(), bad};
    static int16_t rows[2][3984];
    unsigned char out[16384];
    EXPECT_EQ(quob_encode_mp3_frame(&gf, rows[0], rows[1], out, sizeof out), -4);
    EXPECT_EQ(gf.frame_num, 0);
    EXPECT_TRUE(r.bits.empty());
    EXPECT_TRUE(r.loop.empty());
}

TEST_F(FrameDriver, MonoTakesOnlyTheEncodedChannelsBlockTypes)
{
    setup(44100, 128, 1);
    gfc()->use_psymodel = 1;
    Recorder::PsyAnswer a;
    a.block_type[0] = BLOCK_START;
    // A value that is no valid block type, so it is easily recognised if the driver copies it into
    // the side information.
    a.block_type[1] = 99;  // not an encoded channel: not to be used
    r.psy_script = {a, a};
    static int16_t rows[2][3984];
    unsigned char out[16384];
    ASSERT_GE(quob_encode_mp3_frame(&gf, rows[0], rows[1], out, sizeof out), 0);
    for (int g = 0; g < 2; g++) {
        EXPECT_EQ(gfc()->side_info.gr[g][0].block_type, BLOCK_START);
        EXPECT_NE(gfc()->side_info.gr[g][1].block_type, 99);
    }
}

TEST_F(FrameDriver, RateLoopByMode)
{
    const int modes[][2] = {{VBR_OFF, VBR_OFF}, {VBR_NEW, VBR_NEW}, {VBR_OLD, VBR_OLD}, {VBR_ABR, VBR_ABR}, {9, VBR_OFF}};
    for (const auto &m : modes) {
        r = Recorder();
        setup(44100, 128, 2);
        gf.vbr_mode = m[0];
        gf.write_vbr_tag = m[0] != VBR_OFF;
        gfc()->bitrate_index = 5;
        encode_all(2000, 1152);  // ceil((2000 + 1105) / 1152) = 3 frames
        ASSERT_EQ(r.loop.size(), 3u);
        for (int l : r.loop) EXPECT_EQ(l, m[1]) << "vbr_mode " << m[0];
        EXPECT_EQ(r.vbr_frames, m[0] != VBR_OFF ? 3 : 0);
        EXPECT_EQ(r.hist_counts, std::vector<int>(3, 5));  // counted every frame
    }
}

// ---- the real filterbank behind the driver

TEST_F(FrameDriver, ToneReachesTheRateLoopAtItsLine)
{
    setup(44100, 128, 2);
    gfc()->filter_type = 0;
    r.real_mdct = true;
    static int16_t l[1152 * 8], rr[1152 * 8];
    for (int i = 0; i < 1152 * 8; i++) {
        l[i] = (int16_t)std::lrint(10000.0 * std::sin(2 * std::numbers::pi * 1000.0 * i / 44100.0));
        rr[i] = 0;
    }
    unsigned char out[16384];
    ASSERT_GE(quob_encode_buffer(&gf, l, rr, 1152 * 8, out, sizeof out), 0);
    ASSERT_GE(r.xr0.size(), 5u);
    // The first two frames are left out, as the silence before the input and the start of the tone
    // still influence them.
    for (size_t f = 2; f < r.xr0.size(); f++) {
        const auto &xr = r.xr0[f];
        // Spectral lines are signed, so the peak is searched by magnitude; a strong negative line
        // would otherwise be missed.
        const size_t peak = (size_t)(std::max_element(xr.begin(), xr.end(), [](double a, double b) {
                                         return std::fabs(a) < std::fabs(b);
                                     }) - xr.begin());
        // 1000 Hz / (22050 Hz / 576 lines) = line 26.1
        EXPECT_NEAR((double)peak, 26.0, 1.0) << "frame " << f;
    }
}

TEST_F(FrameDriver, ShortBlocksAreReorderedForTheRateLoop)
{
    setup(44100, 128, 2);
    gfc()->use_psymodel = 1;
    r.real_mdct = true;
    Recorder::PsyAnswer a;
    a.block_type[0] = a.block_type[1] = BLOCK_SHORT;
    // Two granules in each of two frames take four answers.
    r.psy_script = {a, a, a, a};
    static int16_t rows[2][3984];
    for (int i = 0; i < 3984; i++) rows[0][i] = rows[1][i] = left_sample(i);
    unsigned char out[16384];
    for (int f = 0; f < 2; f++) ASSERT_GE(quob_encode_mp3_frame(&gf, rows[0], rows[1], out, sizeof out), 0);
    ASSERT_EQ(r.xr0.size(), 2u);
    std::vector<double> expect(r.mdct_out.back().begin(), r.mdct_out.back().begin() + 576);
    // Applies the reordering to the lines as they left the filterbank, which must give what the
    // rate loop received. The EXPECT_NE below makes sure that the order really changed, since the
    // comparison would prove nothing if reordering had no effect on this input.
    freorder(gfc()->scalefac_band.s, expect.data());
    EXPECT_EQ(r.xr0.back(), expect);
    EXPECT_NE(r.xr0.back(), std::vector<double>(r.mdct_out.back().begin(), r.mdct_out.back().begin() + 576));
}

// ---- resampling on the way in and at the end

// A resampler that hands the FIFO nothing leaves the finish without a
// single frame. That is no stream: the finish says so (-7), releases the
// state, and neither flushes nor writes around the lone Xing placeholder
// of a VBR stream (a flush the frame writer refuses).
TEST_F(FrameDriver, NoAudioFrameIsNoStream)
{
    for (bool vbr : {false, true}) {
        SCOPED_TRACE(vbr ? "VBR with Xing placeholder" : "CBR");
        r = Recorder();
        setup(44100, 128, 2);
        gf.in_samplerate = 4410000;
        gfc()->resample_ratio = 100.0f;
        hooks.fill_buffer_downsample = [](encoder_flags *, int16_t *, int, const int16_t *, int len, int *used, int) {
            *used = len;
            return 0;
        };
        if (vbr) {
            gf.vbr_mode = VBR_OLD;
            gf.write_vbr_tag = 1;
            gfc()->bitrate_index = 0;
            hooks.flush_bitstream = flush_bitstream;
            InitVbrTag(&gf);
        }
        static int16_t l[1152], rr[1152];
        unsigned char out[16384];
        EXPECT_EQ(quob_encode_buffer(&gf, l, rr, 1152, out, sizeof out), 0);
        EXPECT_EQ(quob_encode_finish(&gf, out, sizeof out), -7);
        EXPECT_EQ(gf.internal, nullptr);
        EXPECT_TRUE(r.bits.empty());
        EXPECT_EQ(r.flushes, 0);
        if (vbr) {
            std::free(gf.vbr_frame_positions);
            gf.vbr_frame_positions = nullptr;
        }
    }
}

TEST_F(FrameDriver, FinishKeepsTheEndWhenDownsampling)
{
    struct Case {
        long samples;
        int chunk;
    } cases[] = {{20000, 1152}, {20001, 1152}, {1, 1152}, {50000, 4000}};
    for (const auto &c : cases) {
        SCOPED_TRACE("samples " + std::to_string(c.samples));
        r = Recorder();
        setup(44100, 128, 2);
        gf.in_samplerate = 88200;
        gfc()->resample_ratio = 2.0f;
        const Run run = encode_all(c.samples, c.chunk);
        const long out_samples = (c.samples + 1) / 2;
        EXPECT_EQ(run.frames, ceil_div(out_samples + 1105, 1152));
        // Every decimated input sample reaches a frame.
        std::vector<int16_t> seen;
        for (size_t f = 1; f < r.mdct_l.size(); f++) seen.insert(seen.end(), r.mdct_l[f].begin(), r.mdct_l[f].begin() + 1152);
        ASSERT_GE((long)seen.size(), 528 + out_samples);
        for (long i = 0; i < out_samples; i++) ASSERT_EQ(seen[(size_t)(528 + i)], left_sample(2 * i)) << i;
    }
}

TEST_F(FrameDriver, UpsamplingFeedsEverySample)
{
    setup(44100, 128, 2);
    gf.in_samplerate = 22050;
    gfc()->resample_ratio = 0.5f;
    const long n = 3000;
    encode_all(n, 1152);
    std::vector<int16_t> seen;
    for (size_t f = 1; f < r.mdct_l.size(); f++) seen.insert(seen.end(), r.mdct_l[f].begin(), r.mdct_l[f].begin() + 1152);
    ASSERT_GE((long)seen.size(), 528 + 2 * n);
    // Each input sample appears twice in a row, so outputs 2i and 2i + 1 both equal input i.
    for (long i = 0; i < 2 * n; i++) ASSERT_EQ(seen[(size_t)(528 + i)], left_sample(i / 2)) << i;
}

// Through the real resamplers the stream has the frames of the input's
// length at the output rate, n_out = ceil(n * out / in): ceil((n_out +
// 1105) / frame size), however the calls cut the input. The resampler makes its
// last outputs for the input only from the silence behind it, and a block
// of that silence holds several frames when upsampling, less than one when
// downsampling.
TEST_F(FrameDriver, FinishCountsTheResampledLength)
{
    struct Case {
        int in_rate, out_rate;
        long samples;
        int chunk;
    } cases[] = {
        {16000, 48000, 24000, 1152}, {16000, 48000, 0, 1152},     {16000, 48000, 1, 1152},
        {8000, 48000, 5000, 333},    {22050, 44100, 33075, 4096}, {8000, 32000, 12000, 1152},
        {44100, 48000, 66150, 1152}, {11025, 12000, 7000, 100},   {44100, 24000, 66150, 1152},
        {44100, 24000, 66153, 1152}, {48000, 44100, 12345, 1000}, {44100, 16000, 66150, 576},
        {12000, 8000, 18000, 700},   {44100, 8000, 1, 1152},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.in_rate) + " -> " + std::to_string(c.out_rate) + ", samples " +
                     std::to_string(c.samples) + ", chunk " + std::to_string(c.chunk));
        r = Recorder();
        setup(c.out_rate, c.out_rate > 24000 ? 128 : 64, 2);
        hooks.fill_buffer_downsample = fill_buffer_downsample;
        hooks.fill_buffer_upsample = fill_buffer_upsample;
        gf.in_samplerate = c.in_rate;
        gfc()->resample_ratio = (float)((double)c.in_rate / c.out_rate);
        const int fs = gf.frame_size;
        const Run run = encode_all(c.samples, c.chunk);
        const long n_out = ceil_div(c.samples * c.out_rate, c.in_rate);
        EXPECT_EQ(run.frames, ceil_div(n_out + 1105, fs));
        EXPECT_EQ(gf.frame_num, run.frames - 1);
    }
}

TEST_F(FrameDriver, InterleavedEntryFeedsTheSameSamples)
{
    for (float ratio : {1.0f, 2.0f}) {
        std::vector<std::vector<int16_t>> planar_l, planar_r;
        // The planar run must come first, as its recorded windows are the reference for the
        // interleaved run.
        for (int interleaved = 0; interleaved < 2; interleaved++) {
            r = Recorder();
            setup(44100, 128, 2);
            gfc()->resample_ratio = ratio;
            const long n = 10000;
            std::vector<int16_t> l((size_t)n), rr((size_t)n), pcm((size_t)(2 * n));
            for (long i = 0; i < n; i++) {
                pcm[(size_t)(2 * i)] = l[(size_t)i] = left_sample(i);
                pcm[(size_t)(2 * i + 1)] = rr[(size_t)i] = right_sample(i);
            }
            unsigned char out[16384];
            if (interleaved) {
                // Without resampling a frame is due at 1152 + 752 samples.
                ASSERT_GE(quob_encode_buffer_interleaved(&gf, pcm.data(), 1376, out, sizeof out), 0);
                // 528 + 1376 = 1904 samples are just enough for this entry. The planar entry waits
                // for 2014, so it has no frame yet. At ratio 2 the call adds 688 samples and
                // neither has one. The later comparison shows that this difference in timing does
                // not alter what the filterbank sees.
                EXPECT_EQ(r.bits.size(), ratio == 1.0f ? 1u : 0u);
                // The pointer counts single values and moves by two per sample, while the length
                // argument counts samples per channel.
                ASSERT_GE(quob_encode_buffer_interleaved(&gf, pcm.data() + 2 * 1376, (int)n - 1376, out, sizeof out), 0);
            } else {
                ASSERT_GE(quob_encode_buffer(&gf, l.data(), rr.data(), 1376, out, sizeof out), 0);
                EXPECT_EQ(r.bits.size(), 0u);
                ASSERT_GE(quob_encode_buffer(&gf, l.data() + 1376, rr.data() + 1376, (int)n - 1376, out, sizeof out), 0);
            }
            ASSERT_GE(quob_encode_finish(&gf, out, sizeof out), 0);
            if (!interleaved) {
                planar_l = r.mdct_l;
                planar_r = r.mdct_r;
            } else {
                // Compares all windows at once, so the number of frames, the priming call and the
                // silence added by finish must agree too.
                EXPECT_EQ(r.mdct_l, planar_l) << "ratio " << ratio;
                EXPECT_EQ(r.mdct_r, planar_r) << "ratio " << ratio;
            }
        }
    }
}

// ---- two threads: each frame is analysed while the one before it is coded

// What the calls of one run returned, and what the stand-ins saw.
struct Trace {
    std::vector<int> results;       // per call, the finish last
    std::vector<int> frame_num;     // after each call but the finish
    std::vector<unsigned char> bytes;
    bool taken_ahead = false;       // a frame waited for its coding between calls
};

class FrameDriverPipeline : public FrameDriver {
protected:
    struct Case {
        int rate;
        long samples;
        int chunk;
        bool model;          // the model's stand-in answers (block types, M/S ratios)
        float resample;      // ratio of the input rate to the output rate
        long failing_psy;    // the model fails from this call on (as its set-up does on the first), -1 never
    };

    Trace run(const Case &c)
    {
        Trace t;
        setup(c.rate, c.rate > 24000 ? 128 : 64, 2);
        r.real_mdct = true;
        gf.silent = 0;
        gf.bitrate_histogram = 1;
        if (c.resample != 1.0f) {
            gf.in_samplerate = (int)(c.rate * c.resample);
            gfc()->resample_ratio = c.resample;
        }
        if (c.model) {
            gfc()->use_psymodel = 1;
            static constexpr int types[8] = {BLOCK_NORMAL, BLOCK_NORMAL, BLOCK_START, BLOCK_SHORT,
                                             BLOCK_SHORT,  BLOCK_STOP,   BLOCK_NORMAL, BLOCK_NORMAL};
            for (long i = 0; i < 400; i++) {
                Recorder::PsyAnswer a;
                a.ms_ratio = 0.1 * (double)(i % 7);
                a.ms_ratio_next = 0.05 * (double)(i % 5);
                a.block_type[0] = types[i % 8];
                a.block_type[1] = types[(i + (i % 3 == 0)) % 8];
                a.result = c.failing_psy >= 0 && i >= c.failing_psy ? -1 : 0;
                r.psy_script.push_back(a);
            }
        }
        static unsigned char out[QUOB_OUTPUT_BUFFER_SIZE];
        std::vector<int16_t> l((size_t)c.chunk), rr((size_t)c.chunk);
        for (long done = 0; done < c.samples; done += c.chunk) {
            const int m = (int)std::min<long>(c.chunk, c.samples - done);
            for (int i = 0; i < m; i++) {
                l[(size_t)i] = left_sample(done + i);
                rr[(size_t)i] = right_sample(done + i);
            }
            // The estimate the progress line shows moves between calls.
            gf.total_frames = 500 + (int)(done / c.chunk) % 3;
            const int res = quob_encode_buffer(&gf, l.data(), rr.data(), m, out, sizeof out);
            t.results.push_back(res);
            t.frame_num.push_back(gf.frame_num);
            t.taken_ahead = t.taken_ahead || gfc()->frame_pending;
            if (res < 0) break;
            t.bytes.insert(t.bytes.end(), out, out + res);
        }
        const int res = quob_encode_finish(&gf, out, sizeof out);
        t.results.push_back(res);
        if (res > 0) t.bytes.insert(t.bytes.end(), out, out + res);
        return t;
    }
};

// The same calls on one processor and with the helper: the same bytes in
// all, the same frame counter after every call, the same results (a
// failing model too), and every module sees the same frames in the same
// order: filterbank input and block types, the entropies and spectra the
// rate loop gets, padding, mid/side, progress lines with the frame count
// estimate of each frame's own call, histogram and Xing counts.
TEST_F(FrameDriverPipeline, SameStreamAndCallsAsOneThread)
{
    const Case cases[] = {
        {44100, 60000, 1152, true, 1.0f, -1},  {44100, 60000, 1152, false, 1.0f, -1},
        {44100, 30000, 7000, true, 1.0f, -1},  {48000, 12345, 1000, true, 1.0f, -1},
        {22050, 40000, 576, true, 1.0f, -1},   {8000, 7000, 333, true, 1.0f, -1},
        {44100, 40000, 1152, true, 2.0f, -1},  {44100, 20000, 1152, true, 0.5f, -1},
        {44100, 0, 1152, true, 1.0f, -1},      {44100, 30000, 1152, true, 1.0f, 0},
        {44100, 30000, 3000, true, 1.0f, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("rate " + std::to_string(c.rate) + " samples " + std::to_string(c.samples) + " chunk " +
                     std::to_string(c.chunk) + " resample " + std::to_string(c.resample) + " failing " +
                     std::to_string(c.failing_psy));
        r = Recorder();
        ASSERT_TRUE(use_processors(1));
        const Trace alone = run(c);
        const Recorder seen = r;

        r = Recorder();
        if (!use_processors(2)) GTEST_SKIP() << "the machine has one processor";
        const Trace two = run(c);

        EXPECT_FALSE(alone.taken_ahead);
        EXPECT_EQ(two.taken_ahead, c.samples > 0 && c.failing_psy < 0);
        ASSERT_EQ(two.results.size(), alone.results.size());
        for (size_t i = 0; i < two.results.size(); i++)
            EXPECT_EQ(std::min(two.results[i], 0), std::min(alone.results[i], 0)) << "call " << i;
        EXPECT_EQ(two.frame_num, alone.frame_num);
        EXPECT_TRUE(two.bytes == alone.bytes);
        EXPECT_EQ(r.bits, seen.bits);
        EXPECT_EQ(r.padding, seen.padding);
        EXPECT_EQ(r.mode_ext, seen.mode_ext);
        EXPECT_EQ(r.loop, seen.loop);
        EXPECT_EQ(r.pe00, seen.pe00);
        EXPECT_TRUE(r.xr0 == seen.xr0);
        EXPECT_TRUE(r.mdct_l == seen.mdct_l);
        EXPECT_TRUE(r.mdct_r == seen.mdct_r);
        EXPECT_EQ(r.mdct_types, seen.mdct_types);
        EXPECT_EQ(r.psy_calls, seen.psy_calls);
        ASSERT_EQ(r.status.size(), seen.status.size());
        for (size_t i = 0; i < r.status.size(); i++) {
            EXPECT_EQ(r.status[i].frame, seen.status[i].frame) << "line " << i;
            EXPECT_EQ(r.status[i].total, seen.status[i].total) << "line " << i;
        }
        EXPECT_EQ(r.hist_disp, seen.hist_disp);
        EXPECT_EQ(r.hist_counts, seen.hist_counts);
        EXPECT_EQ(r.status_finish, seen.status_finish);
        EXPECT_EQ(r.flushes, seen.flushes);
    }
}

// With the helper a frame's bytes come with the call after the one that
// took it (or with the finish), each call still within its output space:
// here the first call codes frame 0 into the whole space and keeps frame 1,
// whose coding in the finish then finds no room.
TEST_F(FrameDriverPipeline, FrameTakenAheadKeepsToTheOutputSpace)
{
    if (!use_processors(2)) GTEST_SKIP() << "the machine has one processor";
    setup(44100, 128, 2);
    static int16_t l[4096], rr[4096];
    const int two_frames = 2014 - 528 + 1152;
    GuardedBuffer out(417);
    EXPECT_EQ(quob_encode_buffer(&gf, l, rr, two_frames, out.data(), out.size), 417);
    EXPECT_EQ(r.bits.size(), 1u);
    EXPECT_EQ(gfc()->frame_pending, 1);
    EXPECT_EQ(gf.frame_num, 2);
    EXPECT_EQ(quob_encode_finish(&gf, out.data(), out.size), -1);
    EXPECT_TRUE(out.guard_intact());
    EXPECT_EQ(gf.internal, nullptr);

    // A direct frame call codes the frame taken ahead first.
    r = Recorder();
    setup(44100, 128, 2);
    GuardedBuffer big(4096);
    EXPECT_EQ(quob_encode_buffer(&gf, l, rr, two_frames, big.data(), big.size), 417);
    ASSERT_EQ(gfc()->frame_pending, 1);
    static int16_t rows[2][3984];
    EXPECT_EQ(quob_encode_mp3_frame(&gf, rows[0], rows[1], big.data(), big.size), 418 + 418);
    EXPECT_EQ(big.mem[0], 2);
    EXPECT_EQ(big.mem[418], 3);
    EXPECT_EQ(gfc()->frame_pending, 0);
    EXPECT_EQ(gf.frame_num, 3);
    EXPECT_TRUE(big.guard_intact());
}

// ---- progress, histogram and tags

TEST_F(FrameDriver, ProgressAndHistogramCalls)
{
    for (int rate : {44100, 22050}) {
        r = Recorder();
        setup(rate, rate > 24000 ? 128 : 64, 2);
        gf.silent = 0;
        gf.bitrate_histogram = 1;
        gf.total_frames = 777;
        const int fs = gf.frame_size;
        const Run run = encode_all(230L * fs, fs);
        // Lower rates report half as often in frames, but their frames hold half as many samples.
        const int period = rate > 24000 ? 50 : 100;
        std::vector<long> frames;
        for (const auto &s : r.status) {
            frames.push_back(s.frame);
            EXPECT_EQ(s.rate, rate);
            EXPECT_EQ(s.total, 777);
            EXPECT_EQ(s.frame_size, fs);
        }
        std::vector<long> expect;
        // At 44100 Hz there are 231 frames, reported at 0, 50, 100, 150, 200 and finally 230. At
        // 22050 Hz there are 232, reported at 0, 100, 200 and 231. Neither last index is a
        // multiple of the period, so the final line can't be confused with a periodic one.
        for (long f = 0; f < run.frames; f += period) expect.push_back(f);
        expect.push_back(run.frames - 1);  // the final line
        EXPECT_EQ(frames, expect) << rate;
        // The histogram is redrawn together with each progress line, hence the same count.
        EXPECT_EQ(r.hist_disp, std::vector<long>(expect.size(), 777)) << rate;
        EXPECT_EQ(r.hist_total, 1);
        EXPECT_EQ(r.status_finish, 1);
    }

    r = Recorder();
    setup(44100, 128, 2);
    gf.silent = 1;
    encode_all(10000, 1152);
    EXPECT_TRUE(r.status.empty());
    EXPECT_TRUE(r.hist_disp.empty());
    EXPECT_EQ(r.status_finish, 0);
}

TEST_F(FrameDriver, TagCalls)
{
    testutil::TempDir dir;
    const std::string path = dir.file("out.mp3");
    testutil::write_file(path, std::string(1000, 'x'));
    ASSERT_EQ(quob_init(&gf), 0);
    freegfc(gf.internal);  // the tag calls use the record alone
    gf.internal = nullptr;
    std::snprintf(gf.out_path, sizeof gf.out_path, "%s", path.c_str());

    gf.write_vbr_tag = 1;
    gf.vbr_quality = 4;
    gf.id3v1_enabled = 1;
    write_mp3_tags(&gf, hooks);
    EXPECT_EQ(r.vbr_scale, std::vector<int>{44});
    EXPECT_EQ(r.id3v1_positions, std::vector<long>{1000});  // appended at the end

    gf.vbr_quality = 9;
    gf.ogg_output = 1;
    write_mp3_tags(&gf, hooks);
    EXPECT_EQ(r.vbr_scale, (std::vector<int>{44, 100}));
    EXPECT_EQ(r.id3v1_positions.size(), 1u);  // no ID3 tag on Ogg Vorbis output

    gf.ogg_output = 0;
    gf.write_vbr_tag = 0;
    std::snprintf(gf.out_path, sizeof gf.out_path, "%s", dir.file("missing.mp3").c_str());
    write_mp3_tags(&gf, hooks);
    EXPECT_EQ(r.id3v1_positions.size(), 1u);
    EXPECT_FALSE(testutil::file_exists(dir.file("missing.mp3")));

    write_id3v2_tag(&gf, stdout, hooks);
    EXPECT_EQ(r.id3v2_calls, 1);
    gf.ogg_output = 1;
    write_id3v2_tag(&gf, stdout, hooks);
    EXPECT_EQ(r.id3v2_calls, 1);
}

// What the tag calls return: -1 only when a VBR header or a version 1 tag
// was due and could not be written.
TEST_F(FrameDriver, TagCallsSayWhatCouldNotBeWritten)
{
    testutil::TempDir dir;
    const std::string path = dir.file("out.mp3");
    testutil::write_file(path, std::string(1000, 'x'));
    ASSERT_EQ(quob_init(&gf), 0);
    freegfc(gf.internal);
    gf.internal = nullptr;
    gf.id3v1_enabled = 1;
    const auto refused_header = [](encoder_flags *, const char *, int) { return -1; };
    const auto refused_tag = [](tag_fields *, FILE *) { return -1; };
    struct Case {
        const char *what;
        bool vbr, header_due, header_refused, tag_data, tag_refused, output_there;
        int result;
    };
    const Case cases[] = {
        {"nothing due, output gone", false, false, false, false, false, false, 0},
        {"header written, tag written", true, true, false, true, false, true, 0},
        {"header refused", true, true, true, false, false, true, -1},
        {"header refused, none recorded", true, false, true, false, false, true, 0},
        {"tag refused", false, false, false, true, true, true, -1},
        {"tag due, output gone", false, false, false, true, false, false, -1},
        {"no tag data, tag refused", false, false, false, false, true, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hooks.PutVbrTag = c.header_refused ? +refused_header : fake_put_vbr_tag;
        hooks.id3tag_write_v1 = c.tag_refused ? +refused_tag : fake_id3v1;
        gf.write_vbr_tag = c.vbr ? 1 : 0;
        // (the call releases the table, written or not)
        gf.vbr_frame_count = c.header_due ? 3 : 0;
        gf.vbr_frame_positions = c.header_due ? static_cast<int64_t *>(std::calloc(3, sizeof(int64_t))) : nullptr;
        gf.tag.flags = c.tag_data ? TAG_CHANGED : 0;
        std::snprintf(gf.out_path, sizeof gf.out_path, "%s",
                      (c.output_there ? path : dir.file("missing.mp3")).c_str());
        EXPECT_EQ(write_mp3_tags(&gf, hooks), c.result);
        EXPECT_EQ(gf.vbr_frame_positions, nullptr);
    }
    gf.vbr_frame_count = 0;
}

#ifdef QUOB_VORBIS
// Ogg Vorbis output as the parameter set-up starts it: an empty FIFO and
// nothing to encode yet.
void start_ogg(encoder_flags *gf)
{
    gf->ogg_output = 1;
    gf->frame_size = 1024;
    gf->internal->filter_type = -1;
    gf->internal->input_fifo_fill = 0;
    gf->internal->samples_to_encode = 0;
}

TEST_F(FrameDriver, OggOutputFrames)
{
    setup(44100, 128, 2);
    start_ogg(&gf);
    static unsigned char out[16384];
    static int16_t l[1024], rr[1024];
    // Due at 2014 samples in the FIFO: 1024 is not enough, 2048 is.
    EXPECT_EQ(quob_encode_buffer(&gf, l, rr, 1024, out, sizeof out), 0);
    EXPECT_EQ(quob_encode_buffer(&gf, l, rr, 1024, out, sizeof out), 10);
    EXPECT_EQ(quob_encode_buffer(&gf, l, rr, 300, out, sizeof out), 0);
    EXPECT_EQ(r.ogg_frames, 1);
    EXPECT_TRUE(r.bits.empty());
    const int res = quob_encode_finish(&gf, out, sizeof out);
    EXPECT_EQ(r.ogg_finishes, 1);
    EXPECT_EQ(r.flushes, 0);
    // The codec gets the 2348 input samples and nothing more: no silence
    // ahead of them, and of the last frame only its 300 input samples.
    EXPECT_EQ(r.ogg_samples, (std::vector<int>{1024, 1024, 300}));
    EXPECT_EQ(res, 2 * 10 + 3);

    // An empty input: no frame, only the finish's pages.
    r = Recorder();
    setup(44100, 128, 2);
    start_ogg(&gf);
    EXPECT_EQ(quob_encode_finish(&gf, out, sizeof out), 3);
    EXPECT_EQ(r.ogg_frames, 0);
    EXPECT_EQ(r.ogg_finishes, 1);

    // A limited buffer used up by an earlier frame: the next frame may not
    // be told "unlimited".
    r = Recorder();
    setup(44100, 128, 2);
    start_ogg(&gf);
    static int16_t many[4096];
    GuardedBuffer small(10);
    EXPECT_EQ(quob_encode_buffer(&gf, many, many, 2014 + 1024, small.data(), small.size), -6);
    EXPECT_EQ(r.ogg_sizes, (std::vector<int>{10, 1}));
    EXPECT_TRUE(small.guard_intact());
}
#else
TEST_F(FrameDriver, OggOutputWithoutVorbisSupport)
{
    setup(44100, 128, 2);
    gf.ogg_output = 1;
    gf.frame_size = 1024;
    static unsigned char out[16384];
    static int16_t l[1024], rr[1024];
    EXPECT_EQ(quob_encode_buffer(&gf, l, rr, 1024, out, sizeof out), 0);
    EXPECT_EQ(quob_encode_buffer(&gf, l, rr, 1024, out, sizeof out), -5);  // a frame is due
    EXPECT_EQ(quob_encode_finish(&gf, out, sizeof out), -5);
    EXPECT_EQ(r.flushes, 0);
    EXPECT_TRUE(r.bits.empty());
    EXPECT_EQ(gf.internal, nullptr);
}
#endif

}  // namespace
