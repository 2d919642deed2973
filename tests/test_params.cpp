// Parameter derivation, the polyphase band filter set-up and the
// configuration summary, through the library calls the front end makes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "encoder_state.h"
#include "params.h"
#include "quantize_pvt.h"
#include "util.h"

namespace {

constexpr double pi = 3.14159265358979323846;

// Everything fn writes to standard error (file descriptor 2).
std::string capture_stderr(const std::function<void()> &fn)
{
    std::fflush(stderr);
    FILE *tmp = std::tmpfile();
    int saved = dup(2);
    dup2(fileno(tmp), 2);
    fn();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    std::rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) text.append(buf, n);
    std::fclose(tmp);
    return text;
}

std::string bitrate_table_text()
{
    return capture_stderr([] { display_bitrates(stderr); });
}

// A record as the option parser leaves it for "quob in.wav" on a 44.1 kHz
// stereo WAV file: the program's own defaults over the library's.
struct ParamRun {
    encoder_flags gf{};
    encoder_state *gfc = nullptr;
    int result = 0;
    std::string init_err;  // what quob_init_params printed

    ParamRun()
    {
        EXPECT_EQ(quob_init(&gf), 0);
        gfc = gf.internal;
        gf.silent = 0;
        gf.bitrate_histogram = 1;
        gf.id3v1_enabled = 1;
        std::strcpy(gf.in_path, "in.wav");
        std::strcpy(gf.out_path, "in.wav.mp3");
        gf.num_samples = 0xFFFFFFFFu;
    }
    ~ParamRun() { freegfc(gfc); }

    // `-v`/`-V`: the VBR header and the histogram set-ups are not part of
    // these tests, so the runs use -t and --nohist.
    void vbr(int mode)
    {
        gf.vbr_mode = mode;
        gf.quality = 2;
        gf.write_vbr_tag = 0;
        gf.disable_wav_header = 1;
        gf.bitrate_histogram = 0;
    }
    void bitrate(int kbps)  // -b
    {
        gf.bitrate_kbps = kbps;
        gf.vbr_min_bitrate_kbps = kbps;
    }

    int init()
    {
        init_err = capture_stderr([this] { result = quob_init_params(&gf); });
        return result;
    }
    // The summary without its banner (one line, two in the sound-file
    // build).
    std::string config()
    {
        std::string s = capture_stderr([this] { quob_print_config(&gf); });
        EXPECT_EQ(s.rfind("QUOB version 3.86 (", 0), 0u) << s;
        size_t end = s.find('\n');
#ifdef QUOB_HAVE_SNDFILE
        EXPECT_EQ(s.compare(end + 1, 17, "Input handled by "), 0) << s;
        end = s.find('\n', end + 1);
#endif
        return end == std::string::npos ? s : s.substr(end + 1);
    }
};

TEST(Params, DefaultRun)
{
    ParamRun r;
    ASSERT_EQ(r.init(), 0);
    EXPECT_EQ(r.init_err, "");
    EXPECT_EQ(r.config(), "Using polyphase lowpass filter,  transition band:  15115 Hz - 15648 Hz\n"
                          "Encoding in.wav to in.wav.mp3\n"
                          "Encoding as 44.1 kHz 128 kbps j-stereo MPEG1 LayerIII (11.0x)  qval=5\n");
    const encoder_flags &gf = r.gf;
    const encoder_state &s = *r.gfc;
    EXPECT_EQ(s.params_ready, 1);
    EXPECT_EQ(gf.frame_num, 0);
    EXPECT_EQ(gf.out_samplerate, 44100);
    EXPECT_EQ(gf.bitrate_kbps, 128);
    EXPECT_EQ(gf.compression_ratio, (float)(16.0 * 2 * 44100 / 128000.0));
    EXPECT_EQ(gf.mpeg_version, 1);
    EXPECT_EQ(s.samplerate_index, 0);
    EXPECT_EQ(s.bitrate_index, 9);
    EXPECT_EQ(gf.mode, JOINT_STEREO);
    EXPECT_EQ(s.channels, 2);
    EXPECT_EQ(s.granules_per_frame, 2);
    EXPECT_EQ(gf.frame_size, 1152);
    EXPECT_EQ(gf.encoder_delay, 576);
    EXPECT_EQ(s.sideinfo_len, 36);
    EXPECT_EQ(s.resample_ratio, 1.0f);
    EXPECT_EQ(s.mode_ext, 0);
    // 2 + 4294967295 / 1152 for an input of unstated length.
    EXPECT_EQ(gf.total_frames, 3728272);
    // Constant bitrate: no Xing header, no histogram; the ID3 request stays.
    EXPECT_EQ(gf.write_vbr_tag, 0);
    EXPECT_EQ(gf.bitrate_histogram, 0);
    EXPECT_EQ(gf.id3v1_enabled, 1);
    EXPECT_EQ(gf.quality, 5);
    // The output bit buffer exists and is empty.
    ASSERT_NE(s.bitstream.byte_buffer, nullptr);
    EXPECT_EQ(s.bitstream.buf_size, 16384);
    EXPECT_EQ(s.bitstream.byte_index, -1);
    EXPECT_EQ(s.bitstream.bit_index, 0);
    EXPECT_EQ(s.bitstream.total_bits, 0);
    // Automatic lowpass at band 22 of 31: equal edges, no ramp band.
    EXPECT_EQ(s.filter_type, 0);
    EXPECT_EQ(s.lowpass_band, 22);
    EXPECT_EQ(s.lowpass_start_freq, (float)((22 - 0.75) / 31.0));
    EXPECT_EQ(s.lowpass_end_freq, (float)(22 / 31.0));
    EXPECT_GT(s.lowpass_start_band, s.lowpass_end_band);
    for (int k = 0; k < 32; k++) EXPECT_EQ(s.amp_lowpass[k], k < 22 ? 1.0 : 0.0) << k;
    EXPECT_EQ(s.highpass_band, -1);
    EXPECT_EQ(s.highpass_start_band, 0);
    EXPECT_EQ(s.highpass_end_band, -1);
    EXPECT_EQ(s.highpass_end_freq, 0.0f);
}

// Derivations on 44.1 kHz stereo input for -b and --comp requests.
TEST(Params, DerivationTable)
{
    struct Case {
        int kbps;
        float ratio;
        int rate;
        int bitrate;
        int lowpass_band;  // 32: none
        const char *summary;
    };
    const Case cases[] = {
        {64, 0, 22050, 64, 22,
         "Resampling:  input=44.1kHz  output=22.0kHz\n"
         "Using polyphase lowpass filter,  transition band:  7557 Hz - 7824 Hz\n"
         "Encoding in.wav to in.wav.mp3\n"
         "Encoding as 22.1 kHz 64 kbps j-stereo MPEG2 LayerIII (11.0x)  qval=5\n"},
        {32, 0, 11025, 32, 22,
         "Resampling:  input=44.1kHz  output=11.0kHz\n"
         "Using polyphase lowpass filter,  transition band:  3779 Hz - 3912 Hz\n"
         "Encoding in.wav to in.wav.mp3\n"
         "Encoding as 11.0 kHz 32 kbps j-stereo MPEG2 LayerIII (11.0x)  qval=5\n"},
        {96, 0, 32000, 96, 22,
         "Resampling:  input=44.1kHz  output=32.0kHz\n"
         "Using polyphase lowpass filter,  transition band:  10968 Hz - 11355 Hz\n"
         "Encoding in.wav to in.wav.mp3\n"
         "Encoding as 32.0 kHz 96 kbps j-stereo MPEG1 LayerIII (10.7x)  qval=5\n"},
        {112, 0, 44100, 112, 20,
         "Using polyphase lowpass filter,  transition band:  13692 Hz - 14226 Hz\n"
         "Encoding in.wav to in.wav.mp3\n"
         "Encoding as 44.1 kHz 112 kbps j-stereo MPEG1 LayerIII (12.6x)  qval=5\n"},
        // Ratios below 9 switch an unfixed joint stereo to stereo.
        {160, 0, 44100, 160, 26,
         "Using polyphase lowpass filter,  transition band:  17960 Hz - 18494 Hz\n"
         "Encoding in.wav to in.wav.mp3\n"
         "Encoding as 44.1 kHz 160 kbps stereo MPEG1 LayerIII ( 8.8x)  qval=5\n"},
        {192, 0, 44100, 192, 30,
         "Using polyphase lowpass filter,  transition band:  20805 Hz - 21339 Hz\n"
         "Encoding in.wav to in.wav.mp3\n"
         "Encoding as 44.1 kHz 192 kbps stereo MPEG1 LayerIII ( 7.3x)  qval=5\n"},
        {256, 0, 44100, 256, 32,
         "Encoding in.wav to in.wav.mp3\n"
         "Encoding as 44.1 kHz 256 kbps stereo MPEG1 LayerIII ( 5.5x)  qval=5\n"},
        // --comp 15: 94 kbit/s, nearest legal 96; the rate stays 44100.
        {0, 15.0f, 44100, 96, 18,
         "Using polyphase lowpass filter,  transition band:  12270 Hz - 12803 Hz\n"
         "Encoding in.wav to in.wav.mp3\n"
         "Encoding as 44.1 kHz 96 kbps j-stereo MPEG1 LayerIII (14.7x)  qval=5\n"},
        // A ratio wins over a given bitrate.
        {320, 15.0f, 44100, 96, 18,
         "Using polyphase lowpass filter,  transition band:  12270 Hz - 12803 Hz\n"
         "Encoding in.wav to in.wav.mp3\n"
         "Encoding as 44.1 kHz 96 kbps j-stereo MPEG1 LayerIII (14.7x)  qval=5\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("kbps " + std::to_string(c.kbps) + " ratio " + std::to_string(c.ratio));
        ParamRun r;
        if (c.kbps) r.bitrate(c.kbps);
        r.gf.compression_ratio = c.ratio;
        ASSERT_EQ(r.init(), 0);
        EXPECT_EQ(r.init_err, "");
        EXPECT_EQ(r.gf.out_samplerate, c.rate);
        EXPECT_EQ(r.gf.bitrate_kbps, c.bitrate);
        EXPECT_EQ(r.gfc->lowpass_band, c.lowpass_band);
        EXPECT_EQ(r.config(), c.summary);
    }
}

TEST(Params, MonoInput)
{
    ParamRun r;
    r.gf.num_channels = 1;
    r.bitrate(32);
    r.gf.force_ms = 1;
    ASSERT_EQ(r.init(), 0);
    EXPECT_EQ(r.gf.mode, MONO);
    EXPECT_EQ(r.gfc->channels, 1);
    EXPECT_EQ(r.gf.force_ms, 0);
    // 10000 * 32 / 16 = 20000 Hz, next legal rate 22050.
    EXPECT_EQ(r.gf.out_samplerate, 22050);
    EXPECT_EQ(r.gfc->sideinfo_len, 13);
    EXPECT_EQ(r.gfc->granules_per_frame, 1);
    std::string cfg = r.config();
    EXPECT_EQ(cfg.find("Autoconverting"), std::string::npos);
    EXPECT_NE(cfg.find("Encoding as 22.1 kHz 32 kbps single-ch MPEG2 LayerIII (11.0x)  qval=5\n"), std::string::npos)
        << cfg;

    // Stereo input encoded as mono (-m m) announces the downmix.
    ParamRun m;
    m.gf.mode = MONO;
    m.gf.mode_fixed = 1;
    ASSERT_EQ(m.init(), 0);
    EXPECT_EQ(m.gfc->channels, 1);
    EXPECT_EQ(m.gf.bitrate_kbps, 64);
    EXPECT_EQ(m.config().rfind("Autoconverting from stereo to mono. Setting encoding to mono mode.\n", 0), 0u);

    // A fixed mode is not switched to stereo at low ratios.
    ParamRun j;
    j.bitrate(256);
    j.gf.mode_fixed = 1;
    ASSERT_EQ(j.init(), 0);
    EXPECT_EQ(j.gf.mode, JOINT_STEREO);
}

// Frame geometry for every legal output rate, one and two channels, with
// and without CRC.
// Mid/side coding is joint stereo's: forcing it is kept only where the
// derived mode is joint stereo, also when the automatic switch at ratios
// below 9 made it stereo.
TEST(Params, ForcedMidSideOnlyInJointStereo)
{
    struct Case {
        int mode, mode_fixed, kbps, expect_mode, expect_force;
    } cases[] = {
        {JOINT_STEREO, 1, 128, JOINT_STEREO, 1}, {JOINT_STEREO, 1, 192, JOINT_STEREO, 1},
        {STEREO, 1, 128, STEREO, 0},             {DUAL_CHANNEL, 1, 128, DUAL_CHANNEL, 0},
        {JOINT_STEREO, 0, 192, STEREO, 0},       {MONO, 1, 128, MONO, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " fixed " + std::to_string(c.mode_fixed) + " " +
                     std::to_string(c.kbps) + " kbit/s");
        ParamRun r;
        r.gf.mode = c.mode;
        r.gf.mode_fixed = c.mode_fixed;
        r.gf.force_ms = 1;
        r.bitrate(c.kbps);
        ASSERT_EQ(r.init(), 0);
        EXPECT_EQ(r.gf.mode, c.expect_mode);
        EXPECT_EQ(r.gf.force_ms, c.expect_force);
    }
}

TEST(Params, FrameGeometry)
{
    struct Case {
        int rate, version, index, granules;
    };
    const Case cases[] = {
        {44100, 1, 0, 2}, {48000, 1, 1, 2}, {32000, 1, 2, 2}, {22050, 0, 0, 1}, {24000, 0, 1, 1},
        {16000, 0, 2, 1}, {11025, 0, 0, 1}, {12000, 0, 1, 1}, {8000, 0, 2, 1},
    };
    for (const Case &c : cases) {
        for (int channels = 1; channels <= 2; channels++) {
            for (int crc = 0; crc <= 1; crc++) {
                SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(channels) + " ch, crc " +
                             std::to_string(crc));
                ParamRun r;
                r.gf.in_samplerate = c.rate;
                r.gf.num_channels = channels;
                r.gf.error_protection = crc;
                r.gf.num_samples = 100000;
                ASSERT_EQ(r.init(), 0);
                EXPECT_EQ(r.gf.out_samplerate, c.rate);
                EXPECT_EQ(r.gf.mpeg_version, c.version);
                EXPECT_EQ(r.gfc->samplerate_index, c.index);
                EXPECT_EQ(r.gfc->granules_per_frame, c.granules);
                EXPECT_EQ(r.gf.frame_size, 576 * c.granules);
                EXPECT_EQ(r.gfc->channels, channels);
                int side = c.version == 1 ? (channels == 1 ? 21 : 36) : (channels == 1 ? 13 : 21);
                EXPECT_EQ(r.gfc->sideinfo_len, side + 2 * crc);
                EXPECT_EQ(r.gf.total_frames, (int)(2 + 100000.0 / (576 * c.granules)));
                int row = c.version * 3 + c.index + (c.rate < 16000 ? 6 : 0);
                EXPECT_EQ(std::memcmp(&r.gfc->scalefac_band, &sfBandIndex[row], sizeof(sfband_bounds)), 0);
                // The bitrate of ratio 11, nearest legal.
                int kbps = FindNearestBitrate((int)(16.0 * channels * c.rate / 11000.0), c.version, c.rate);
                EXPECT_EQ(r.gf.bitrate_kbps, kbps);
                EXPECT_EQ(bitrate_table[c.version][r.gfc->bitrate_index], kbps);
            }
        }
    }
}

TEST(Params, Resampling)
{
    // --resample 22.05 on 44.1 kHz input: the single-precision 22.05 prints
    // as 22.0, the double-precision one on the Encoding line as 22.1.
    ParamRun r;
    r.gf.out_samplerate = 22050;
    ASSERT_EQ(r.init(), 0);
    EXPECT_EQ(r.gfc->resample_ratio, 2.0f);
    EXPECT_EQ(r.gf.total_frames, (int)(2 + 4294967295.0 / (2.0 * 576)));
    std::string cfg = r.config();
    EXPECT_EQ(cfg.rfind("Resampling:  input=44.1kHz  output=22.0kHz\n", 0), 0u) << cfg;
    EXPECT_NE(cfg.find("Encoding as 22.1 kHz 64 kbps"), std::string::npos) << cfg;

    // Upsampling 8 kHz input: ratio 0.5 printed in kHz, input first.
    ParamRun u;
    u.gf.in_samplerate = 8000;
    u.gf.out_samplerate = 16000;
    ASSERT_EQ(u.init(), 0);
    EXPECT_EQ(u.gfc->resample_ratio, 0.5f);
    EXPECT_EQ(u.config().rfind("Resampling:  input=8.0kHz  output=16.0kHz\n", 0), 0u);

    // A resampled run caps the automatic lowpass at band 29: with the
    // ratio of 256 kbit/s at 32 kHz (b = 34 unresampled: no lowpass).
    ParamRun c;
    c.gf.out_samplerate = 32000;
    c.bitrate(256);
    ASSERT_EQ(c.init(), 0);
    EXPECT_EQ(c.gfc->lowpass_band, 30);  // 29/31 as float lies above band 29
}

TEST(Params, VbrRuns)
{
    for (int mode : {VBR_OLD, VBR_NEW}) {
        SCOPED_TRACE(mode);
        ParamRun r;
        r.vbr(mode);
        ASSERT_EQ(r.init(), 0);
        EXPECT_EQ(r.init_err, "");
        EXPECT_EQ(r.config(), "Using polyphase lowpass filter,  transition band:  17960 Hz - 18494 Hz\n"
                              "Encoding in.wav to in.wav.mp3\n"
                              "Encoding as 44.1 kHz VBR(q=4) j-stereo MPEG1 LayerIII ( 9.0x estimated) qval=2\n");
        EXPECT_EQ(r.gf.compression_ratio, 9.0f);
        EXPECT_EQ(r.gfc->bitrate_index, 0);
        EXPECT_EQ(r.gfc->vbr_min_bitrate_index, 1);
        EXPECT_EQ(r.gfc->vbr_max_bitrate_index, 14);
        EXPECT_EQ(r.gf.quality, 2);
        EXPECT_EQ(r.gfc->ath_lower_vbr_db, 0.0);
        EXPECT_EQ(r.gfc->masking_lower, 1.0);
        EXPECT_EQ(r.gf.out_samplerate, 44100);
    }

    // -V 0 with VBR-old: ATH lowered by 16 dB; quality capped at 5 (-q 9).
    ParamRun q;
    q.vbr(VBR_OLD);
    q.gf.vbr_quality = 0;
    q.gf.quality = 9;
    ASSERT_EQ(q.init(), 0);
    EXPECT_EQ(q.gfc->ath_lower_vbr_db, 16.0);
    EXPECT_EQ(q.gf.quality, 5);
    EXPECT_EQ(q.gf.compression_ratio, 5.0f);

    // -v -b 64 -B 256: the frame bitrate limits.
    ParamRun l;
    l.vbr(VBR_OLD);
    l.bitrate(64);
    l.gf.vbr_max_bitrate_kbps = 256;
    ASSERT_EQ(l.init(), 0);
    EXPECT_EQ(l.gfc->vbr_min_bitrate_index, 5);
    EXPECT_EQ(l.gfc->vbr_max_bitrate_index, 13);
    EXPECT_EQ(l.gfc->bitrate_index, 5);

    // Output to stdout turns off the Xing header and the ID3 version 1 tag
    // whatever the options said.
    ParamRun o;
    o.vbr(VBR_OLD);
    o.gf.write_vbr_tag = 1;
    std::strcpy(o.gf.out_path, "-");
    ASSERT_EQ(o.init(), 0);
    EXPECT_EQ(o.gf.write_vbr_tag, 0);
    EXPECT_EQ(o.gf.id3v1_enabled, 0);
    EXPECT_NE(o.config().find("Encoding in.wav to stdout\n"), std::string::npos);

    // -b 320 with -v turns VBR off: constant 320 kbit/s, no Xing header.
    ParamRun c;
    c.vbr(VBR_OLD);
    c.gf.write_vbr_tag = 1;
    c.bitrate(320);
    ASSERT_EQ(c.init(), 0);
    EXPECT_EQ(c.gf.vbr_mode, VBR_OFF);
    EXPECT_EQ(c.gf.write_vbr_tag, 0);
    EXPECT_EQ(c.gfc->bitrate_index, 14);

    // A silent run never draws the histogram.
    ParamRun s;
    s.vbr(VBR_NEW);
    s.gf.silent = 1;
    s.gf.bitrate_histogram = 1;
    ASSERT_EQ(s.init(), 0);
    EXPECT_EQ(s.gf.bitrate_histogram, 0);
}

TEST(Params, AbrTargets)
{
    struct Case {
        int abr, out_rate, quality, expect_abr, expect_rate;
    };
    const Case cases[] = {
        {310, 0, 4, 304, 44100},   // 0.95 * 320
        {128, 0, 4, 128, 44100},
        {8, 0, 4, 8, 8000},        // the rate drops to 8000 Hz: limits 7..152
        {8, 44100, 4, 30, 44100},  // 0.95 * 32
        {4, 8000, 0, 7, 8000},     // 0.95 * 8
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.abr);
        ParamRun r;
        r.gf.vbr_mode = VBR_ABR;
        r.gf.abr_bitrate_kbps = c.abr;
        r.gf.out_samplerate = c.out_rate;
        r.gf.vbr_quality = c.quality;
        r.gf.write_vbr_tag = 0;
        r.gf.bitrate_histogram = 0;
        ASSERT_EQ(r.init(), 0);
        EXPECT_EQ(r.gf.abr_bitrate_kbps, c.expect_abr);
        EXPECT_EQ(r.gf.out_samplerate, c.expect_rate);
        EXPECT_EQ(r.gfc->masking_lower, std::pow(10.0, (c.quality == 4 ? 0.0 : -5.0) / 10));
        EXPECT_EQ(r.gfc->ath_lower_vbr_db, 4.0 * (4 - c.quality));
    }

    ParamRun r;
    r.gf.vbr_mode = VBR_ABR;
    r.gf.abr_bitrate_kbps = 310;
    r.gf.write_vbr_tag = 0;
    r.gf.bitrate_histogram = 0;
    ASSERT_EQ(r.init(), 0);
    // The ratio is that of the requested average, before the limit.
    EXPECT_NE(r.config().find("Encoding as 44.1 kHz average 304 kbps stereo MPEG1 LayerIII ( 4.6x) qval=5\n"),
              std::string::npos);

    // Every masking offset of the table for VBR_ABR.
    const double db[10] = {-5.0, -3.75, -2.5, -1.25, 0.0, 0.4, 0.8, 1.2, 1.6, 2.0};
    for (int q = 0; q < 10; q++) {
        ParamRun a;
        a.gf.vbr_mode = VBR_ABR;
        a.gf.vbr_quality = q;
        a.gf.write_vbr_tag = 0;
        a.gf.bitrate_histogram = 0;
        ASSERT_EQ(a.init(), 0);
        EXPECT_EQ(a.gfc->masking_lower, std::pow(10.0, db[q] / 10)) << q;
    }
}

// The quality switches, and how the remapped levels show in the record.
TEST(Params, QualitySwitches)
{
    struct Row {
        int quality, shown, filter_type, use_psymodel, quantization, noise_shaping, use_best_huffman, result;
    };
    const Row rows[] = {
        {9, 9, 0, 0, 0, 0, 0, 0},  {8, 7, 0, 1, 0, 0, 0, 0}, {7, 7, 0, 1, 0, 0, 0, 0},
        {6, 5, 0, 1, 0, 1, 0, 0},  {5, 5, 0, 1, 0, 1, 0, 0}, {4, 3, 0, 1, 1, 1, 1, 0},
        {3, 3, 0, 1, 1, 1, 1, 0},  {2, 2, 0, 1, 1, 1, 1, 0}, {1, 1, 0, 1, 1, 2, 1, 0},
        {0, 0, 1, 1, 1, 3, 2, -1}, {10, 10, 0, 0, 0, 0, 0, 0}, {-1, -1, 0, 0, 0, 0, 0, 0},
    };
    for (const Row &w : rows) {
        SCOPED_TRACE(w.quality);
        ParamRun r;
        r.gf.quality = w.quality;
        EXPECT_EQ(r.init(), w.result);
        EXPECT_EQ(r.init_err, "");  // quality 0 is refused silently
        EXPECT_EQ(r.gf.quality, w.shown);
        EXPECT_EQ(r.gfc->filter_type, w.filter_type);
        EXPECT_EQ(r.gfc->use_psymodel, w.use_psymodel);
        EXPECT_EQ(r.gfc->quantization, w.quantization);
        EXPECT_EQ(r.gfc->noise_shaping, w.noise_shaping);
        EXPECT_EQ(r.gfc->use_best_huffman, w.use_best_huffman);
        EXPECT_EQ(r.gfc->params_ready, w.result == 0 ? 1 : 0);
        if (w.result == 0 && w.shown >= 0 && w.shown <= 9) {
            std::string cfg = r.config();
            std::string tail = "qval=" + std::to_string(w.shown) + "\n";
            EXPECT_EQ(cfg.substr(cfg.size() - tail.size()), tail);
        }
    }
}

TEST(Params, IllegalBitrateAndRate)
{
    const std::string table = bitrate_table_text();
    // -b 100: 44.1 kHz input goes to 32 kHz, where 100 is no legal bitrate.
    ParamRun r;
    r.bitrate(100);
    EXPECT_EQ(r.init(), -1);
    EXPECT_EQ(r.init_err, "Bitrate 100kbs not legal for 32000Hz output sampling.\n" + table);
    EXPECT_EQ(r.gfc->params_ready, 0);

    // 192 kbit/s is no MPEG-2 bitrate.
    ParamRun m;
    m.bitrate(192);
    m.gf.out_samplerate = 22050;
    EXPECT_EQ(m.init(), -1);
    EXPECT_EQ(m.init_err, "Bitrate 192kbs not legal for 22050Hz output sampling.\n" + table);

    // An illegal output rate.
    ParamRun s;
    s.bitrate(128);
    s.gf.out_samplerate = 44000;
    EXPECT_EQ(s.init(), -1);
    EXPECT_EQ(s.init_err, "SmpFrqIndex: 44000Hz is not a legal sample rate\n" + table);

    // Absurd output rates are refused the same way, after a safe derivation.
    for (int rate : {-1, 2147483647}) {
        ParamRun a;
        a.gf.out_samplerate = rate;
        a.gf.highpass_freq = 1000;
        EXPECT_EQ(a.init(), -1);
        std::string tail = "SmpFrqIndex: " + std::to_string(rate) + "Hz is not a legal sample rate\n" + table;
        ASSERT_GE(a.init_err.size(), tail.size());
        EXPECT_EQ(a.init_err.substr(a.init_err.size() - tail.size()), tail);
    }

    // Illegal VBR limits.
    ParamRun v;
    v.vbr(VBR_OLD);
    v.gf.vbr_max_bitrate_kbps = 100;
    EXPECT_EQ(v.init(), -1);
    EXPECT_EQ(v.init_err, "Bitrate 100kbs not legal for 44100Hz output sampling.\n" + table);
    ParamRun w;
    w.vbr(VBR_NEW);
    w.gf.vbr_min_bitrate_kbps = 33;
    EXPECT_EQ(w.init(), -1);
    EXPECT_EQ(w.init_err, "Bitrate 33kbs not legal for 44100Hz output sampling.\n" + table);
}

TEST(Params, Summary)
{
    // Standard input and output.
    ParamRun r;
    std::strcpy(r.gf.in_path, "-");
    std::strcpy(r.gf.out_path, "-");
    ASSERT_EQ(r.init(), 0);
    EXPECT_NE(r.config().find("Encoding stdin to stdout\n"), std::string::npos);

    // Names that merely begin with a dash are printed as they are.
    ParamRun n;
    std::strcpy(n.gf.in_path, "-x.wav");
    std::strcpy(n.gf.out_path, "out.mp3");
    ASSERT_EQ(n.init(), 0);
    EXPECT_NE(n.config().find("Encoding -x.wav to out.mp3\n"), std::string::npos);

    // The frame analyzer.
    ParamRun a;
    a.gf.frame_analyzer = 1;
    ASSERT_EQ(a.init(), 0);
    EXPECT_EQ(a.config(), "Using polyphase lowpass filter,  transition band:  15115 Hz - 15648 Hz\n"
                          "Analyzing in.wav \n");

    // Free format: a warning, and a second one above 320 kbit/s.
    ParamRun f;
    f.gf.free_format = 1;
    f.bitrate(320);
    ASSERT_EQ(f.init(), 0);
    std::string cfg = f.config();
    EXPECT_NE(cfg.find("Warning: many decoders cannot handle free format bitstreams\n"), std::string::npos);
    EXPECT_EQ(cfg.find("> 320kbs"), std::string::npos);
    ParamRun g;
    g.gf.free_format = 1;
    g.bitrate(448);
    ASSERT_EQ(g.init(), 0);
    EXPECT_EQ(g.gfc->bitrate_index, 0);
    cfg = g.config();
    // 1411.2 / 448 = 3.15, stored in single precision just above: 3.2.
    EXPECT_NE(cfg.find("Encoding as 44.1 kHz 448 kbps stereo MPEG1 LayerIII ( 3.2x)  qval=5\n"
                       "Warning: many decoders cannot handle free format bitstreams\n"
                       "Warning: many decoders cannot handle free format bitrates > 320kbs\n"),
              std::string::npos)
        << cfg;

    // No filter line when the band filter is off (-k).
    ParamRun k;
    k.gf.lowpass_freq = -1;
    k.gf.highpass_freq = -1;
    ASSERT_EQ(k.init(), 0);
    EXPECT_EQ(k.config().find("polyphase"), std::string::npos);
    EXPECT_EQ(k.gfc->lowpass_band, 32);
    EXPECT_EQ(k.gfc->highpass_band, -1);
}

// A fresh band-filter state with the given edges, through the filter set-up.
struct Filter {
    encoder_flags gf{};
    encoder_state *s;
    std::string err;
    Filter(float lp1, float lp2, float hp1, float hp2)
    {
        EXPECT_EQ(quob_init(&gf), 0);
        s = gf.internal;
        s->lowpass_start_freq = lp1;
        s->lowpass_end_freq = lp2;
        s->highpass_start_freq = hp1;
        s->highpass_end_freq = hp2;
        err = capture_stderr([this] { quob_init_params_ppflt(s); });
    }
    ~Filter() { freegfc(s); }
};

TEST(Params, AutomaticLowpassBands)
{
    // Equal edges b/31 in single precision: for odd b from 17 to 29 the
    // float lies above b/31 and the cut starts one band higher.
    for (int b = 1; b <= 30; b++) {
        float edge = (float)(b / 31.0);
        Filter f(edge, edge, 0, 0);
        bool above = (b % 2 == 1 && b >= 17 && b <= 29);
        EXPECT_EQ((double)edge > b / 31.0, above) << b;
        int cut = above ? b + 1 : b;
        EXPECT_EQ(f.s->lowpass_band, cut) << b;
        EXPECT_EQ(f.s->lowpass_start_freq, (float)((cut - 0.75) / 31.0)) << b;
        EXPECT_EQ(f.s->lowpass_end_freq, (float)(cut / 31.0)) << b;
        EXPECT_GT(f.s->lowpass_start_band, f.s->lowpass_end_band) << b;
        for (int k = 0; k < 32; k++) EXPECT_EQ(f.s->amp_lowpass[k], k < cut ? 1.0 : 0.0);
    }
}

TEST(Params, LowpassRamp)
{
    // --lowpass 15 --lowpass-width 2 at 44.1 kHz: edges 26000/44100 and
    // 30000/44100 of Nyquist; bands 19..21 ramp, the moved edges are
    // 18.25/31 and 22/31, so the gains are cos(pi/2 * (k - 18.25) / 3.75).
    ParamRun r;
    r.gf.lowpass_freq = 15000;
    r.gf.lowpass_width = 2000;
    ASSERT_EQ(r.init(), 0);
    const encoder_state &s = *r.gfc;
    EXPECT_EQ(s.lowpass_band, 22);
    EXPECT_EQ(s.lowpass_start_band, 19);
    EXPECT_EQ(s.lowpass_end_band, 21);
    EXPECT_EQ(s.lowpass_start_freq, (float)(18.25 / 31.0));
    EXPECT_EQ(s.lowpass_end_freq, (float)(22 / 31.0));
    for (int k = 0; k < 19; k++) EXPECT_EQ(s.amp_lowpass[k], 1.0);
    EXPECT_NEAR(s.amp_lowpass[19], std::cos(pi / 10), 1e-6);  // 0.951057
    EXPECT_NEAR(s.amp_lowpass[20], std::cos(pi / 2 * 1.75 / 3.75), 1e-6);  // 0.743145
    EXPECT_NEAR(s.amp_lowpass[21], std::cos(pi / 2 * 2.75 / 3.75), 1e-6);  // 0.406737
    for (int k = 19; k <= 21; k++) {
        double f = k / 31.0;
        EXPECT_EQ(s.amp_lowpass[k],
                  std::cos(pi / 2 * (f - s.lowpass_start_freq) / (s.lowpass_end_freq - s.lowpass_start_freq)));
    }
    for (int k = 22; k < 32; k++) EXPECT_EQ(s.amp_lowpass[k], 0.0);
    EXPECT_NE(r.config().find("Using polyphase lowpass filter,  transition band:  12981 Hz - 15648 Hz\n"),
              std::string::npos);

    // Without a width both edges sit at the frequency. A width at or above
    // the frequency would put the lower edge at 0 or below, which means no
    // lowpass at all: refused.
    ParamRun n;
    n.gf.lowpass_freq = 15000;
    ASSERT_EQ(n.init(), 0);
    EXPECT_EQ(n.gfc->lowpass_band, 22);  // 30000/44100 * 31 = 21.09
    for (int width : {5000, 1000}) {
        ParamRun z;
        z.gf.lowpass_freq = 1000;
        z.gf.lowpass_width = width;
        EXPECT_EQ(z.init(), -1);
        EXPECT_EQ(z.init_err, "Lowpass width " + std::to_string(width) +
                                  "Hz not legal for a lowpass at 1000Hz: it must be below the frequency.\n");
        EXPECT_EQ(z.gfc->params_ready, 0);
    }
}

TEST(Params, Highpass)
{
    // --highpass 1 --highpass-width 1 at 44.1 kHz: bands 0 and 1 zeroed,
    // band 2 ramps with the moved edges 1/31 and 2.75/31.
    ParamRun r;
    r.gf.highpass_freq = 1000;
    r.gf.highpass_width = 1000;
    ASSERT_EQ(r.init(), 0);
    const encoder_state &s = *r.gfc;
    EXPECT_EQ(s.highpass_band, 1);
    EXPECT_EQ(s.highpass_start_band, 2);
    EXPECT_EQ(s.highpass_end_band, 2);
    EXPECT_EQ(s.highpass_start_freq, (float)(1 / 31.0));
    EXPECT_EQ(s.highpass_end_freq, (float)(2.75 / 31.0));
    EXPECT_EQ(s.amp_highpass[0], 0.0);
    EXPECT_EQ(s.amp_highpass[1], 0.0);
    EXPECT_NEAR(s.amp_highpass[2], std::cos(pi / 2 * 0.75 / 1.75), 1e-6);  // 0.781831
    for (int k = 3; k < 32; k++) EXPECT_EQ(s.amp_highpass[k], 1.0);
    EXPECT_EQ(r.config().rfind("Using polyphase highpass filter, transition band: 711 Hz -  1956 Hz\n"
                               "Using polyphase lowpass filter,  transition band:  15115 Hz - 15648 Hz\n",
                               0),
              0u);

    // No width: the cut is a band edge, no ramp band.
    Filter h(0, 0, 0.1f, 0.1f);
    EXPECT_EQ(h.s->highpass_band, 3);  // 3/31 = 0.0968 <= 0.1
    EXPECT_EQ(h.s->highpass_start_freq, (float)(3 / 31.0));
    EXPECT_EQ(h.s->highpass_end_freq, (float)(3.75 / 31.0));
    EXPECT_GT(h.s->highpass_start_band, h.s->highpass_end_band);

    // 300 Hz is below 0.675/31 of Nyquist: a warning and no highpass.
    ParamRun w;
    w.gf.highpass_freq = 300;
    ASSERT_EQ(w.init(), 0);
    EXPECT_EQ(w.init_err, "Warning: highpass filter disabled.  highpass frequency to small\n");
    EXPECT_EQ(w.gfc->highpass_band, -1);
    EXPECT_EQ(w.gfc->highpass_start_band, 0);
    EXPECT_EQ(w.gfc->highpass_end_band, -1);
    EXPECT_EQ(w.gfc->highpass_end_freq, 0.0f);
    EXPECT_EQ(w.config().find("highpass"), std::string::npos);
}

// Requests that would divide by zero, index past a table or overrun a
// buffer are refused.
TEST(Params, RefusedRequests)
{
    const std::string table = bitrate_table_text();
    // Input rates outside 1 Hz .. 1 MHz: the resampler cannot serve them.
    for (int rate : {0, -44100, 1000001, 100000000, 2147483647}) {
        ParamRun r;
        r.gf.in_samplerate = rate;
        EXPECT_EQ(r.init(), -1);
        EXPECT_EQ(r.init_err, "Input sample rate " + std::to_string(rate) + "Hz not legal.\n");
        EXPECT_EQ(r.gfc->params_ready, 0);
    }
    for (int rate : {QUOB_MIN_INPUT_SAMPLERATE, QUOB_MAX_INPUT_SAMPLERATE}) {
        ParamRun r;
        r.gf.in_samplerate = rate;
        EXPECT_EQ(r.init(), 0) << rate;
    }
    {
        // A ratio that yields no bitrate (negative, not a number).
        for (float ratio : {-2.0f, NAN}) {
            ParamRun r;
            r.gf.compression_ratio = ratio;
            EXPECT_EQ(r.init(), -1);
            EXPECT_EQ(r.init_err, "Bitrate 0kbs not legal for 44100Hz output sampling.\n" + table);
        }
        // A huge ratio in free format truncates to 0 kbit/s.
        ParamRun h;
        h.gf.free_format = 1;
        h.gf.compression_ratio = 1e30f;
        EXPECT_EQ(h.init(), -1);
        // A tiny ratio gives the highest legal bitrate.
        ParamRun t;
        t.gf.compression_ratio = 1e-30f;
        EXPECT_EQ(t.init(), 0);
        EXPECT_EQ(t.gf.bitrate_kbps, 320);
        // A negative constant bitrate.
        ParamRun n;
        n.bitrate(-5);
        EXPECT_EQ(n.init(), -1);
        EXPECT_EQ(n.init_err, "Bitrate -5kbs not legal for 44100Hz output sampling.\n" + table);
    }
    {
        ParamRun r;
        r.gf.vbr_mode = VBR_ABR;
        r.gf.abr_bitrate_kbps = 0;
        r.gf.write_vbr_tag = 0;
        EXPECT_EQ(r.init(), -1);
        EXPECT_EQ(r.init_err, "Average bitrate 0kbs not legal for 44100Hz output sampling.\n");
    }
    {
        // VBR quality indexes the masking tables.
        for (int q : {-1, 10}) {
            ParamRun r;
            r.vbr(VBR_OLD);
            r.gf.vbr_quality = q;
            EXPECT_EQ(r.init(), -1);
            EXPECT_EQ(r.init_err, "VBR quality " + std::to_string(q) + " not legal, must be 0..9.\n");
        }
        // Constant bitrate does not use it.
        ParamRun c;
        c.gf.vbr_quality = 10;
        EXPECT_EQ(c.init(), 0);
    }
    for (int mode : {-1, 4}) {
        ParamRun r;
        r.gf.mode = mode;
        EXPECT_EQ(r.init(), -1);
        EXPECT_EQ(r.init_err, "Channel mode " + std::to_string(mode) + " not legal.\n");
    }
    {
        // -v -b 256 -B 128.
        ParamRun r;
        r.vbr(VBR_OLD);
        r.bitrate(256);
        r.gf.vbr_max_bitrate_kbps = 128;
        EXPECT_EQ(r.init(), -1);
        EXPECT_EQ(r.init_err, "VBR minimum bitrate 256kbs is above the maximum bitrate 128kbs.\n");
        EXPECT_EQ(r.gfc->params_ready, 0);
        // Equal limits pass.
        ParamRun e;
        e.vbr(VBR_NEW);
        e.bitrate(128);
        e.gf.vbr_max_bitrate_kbps = 128;
        EXPECT_EQ(e.init(), 0);
        EXPECT_EQ(e.gfc->vbr_min_bitrate_index, e.gfc->vbr_max_bitrate_index);
    }
}

TEST(Params, FreeFormatFrameLimits)
{
    const std::string table = bitrate_table_text();
    struct Case {
        int rate, kbps, crc, channels;
        bool legal;
    };
    // MPEG-1 at 48 kHz: 3 bytes per kbit/s; 36 bytes of header and side
    // information (38 with CRC, 21 mono) and at least one byte of main data
    // (a frame of exactly 36 bytes never completes a frame); frame, padding
    // byte and 511 reservoir bytes within 16384. The front end sizes its output buffer
    // for such frames: 5290 kbit/s at 48 kHz encodes end to end
    // (EncodeOutputBuffer.LargeAndManyFramesPerCall).
    // MPEG-2.5 at 8 kHz: 9 bytes per kbit/s; 255 reservoir bytes.
    const Case cases[] = {
        {48000, 11, 0, 2, false}, {48000, 12, 0, 2, false},  {48000, 13, 0, 2, true},   {48000, 12, 1, 2, false},
        {48000, 13, 1, 2, true},  {32000, 8, 0, 2, false},   {32000, 9, 0, 2, true},    {48000, 6, 0, 1, false},
        {48000, 7, 0, 1, false},  {48000, 8, 0, 1, true},    {48000, 5290, 0, 2, true}, {48000, 5291, 0, 2, false},
        {8000, 1792, 0, 2, true}, {8000, 1793, 0, 2, false}, {44100, 400, 0, 2, true},  {44100, 448, 0, 2, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz " + std::to_string(c.kbps) + " kbit/s");
        ParamRun r;
        r.gf.in_samplerate = c.rate;
        r.gf.num_channels = c.channels;
        r.gf.free_format = 1;
        r.gf.error_protection = c.crc;
        r.bitrate(c.kbps);
        r.gf.out_samplerate = c.rate;
        EXPECT_EQ(r.init(), c.legal ? 0 : -1);
        if (c.legal) {
            EXPECT_EQ(r.init_err, "");
            EXPECT_EQ(r.gfc->bitrate_index, 0);
            EXPECT_EQ(r.gf.bitrate_kbps, c.kbps);
        } else {
            EXPECT_EQ(r.init_err, "Bitrate " + std::to_string(c.kbps) + "kbs not legal for " +
                                      std::to_string(c.rate) + "Hz output sampling.\n" + table);
        }
    }
}

}  // namespace
