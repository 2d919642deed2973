// Defaults of the encoder record and the version texts.
#include <gtest/gtest.h>

#include <cstring>

#include "encoder_state.h"
#include "testutil.h"
#include "util.h"

namespace {

// Checks the values quob_init leaves in a caller's record and in the internal record it hangs on
// it.
TEST(Interface, InitDefaults)
{
    encoder_flags gf;
    // Filling the record with a nonzero pattern first makes a field that quob_init fails to set
    // show up: left alone, an int would read 0x5A5A5A5A, not 0.
    std::memset(&gf, 0x5A, sizeof gf);
    ASSERT_EQ(quob_init(&gf), 0);
    // An ASSERT, since the checks further down read through this pointer.
    ASSERT_NE(gf.internal, nullptr);
    EXPECT_EQ(gf.num_samples, 0xFFFFFFFFu);
    EXPECT_EQ(gf.num_channels, 2);
    EXPECT_EQ(gf.in_samplerate, 44100);
    EXPECT_EQ(gf.out_samplerate, 0);
    EXPECT_EQ(gf.write_vbr_tag, 1);
    EXPECT_EQ(gf.quality, 5);
    EXPECT_EQ(gf.silent, 1);
    EXPECT_EQ(gf.bitrate_histogram, 0);
    EXPECT_EQ(gf.mode, JOINT_STEREO);
    EXPECT_EQ(gf.original, 1);
    EXPECT_EQ(gf.padding_type, PADDING_ADJUST);
    EXPECT_EQ(gf.vbr_mode, VBR_OFF);
    EXPECT_EQ(gf.vbr_quality, 4);
    EXPECT_EQ(gf.abr_bitrate_kbps, 128);
    EXPECT_EQ(gf.lowpass_width, -1);
    EXPECT_EQ(gf.highpass_width, -1);
    EXPECT_EQ(gf.compression_ratio, 0.0f);
    EXPECT_EQ(gf.cw_limit_khz, 0.0f);
    EXPECT_EQ(gf.input_file, nullptr);
    EXPECT_EQ(gf.in_path[0], '\0');
    EXPECT_EQ(gf.tag.flags, 0);
    EXPECT_EQ(gf.tag.genre, 0);
    EXPECT_EQ(gf.vbr_frame_positions, nullptr);

    const encoder_state *gfc = gf.internal;
    EXPECT_EQ(gfc->vbr_min_bitrate_index, 1);
    EXPECT_EQ(gfc->vbr_max_bitrate_index, 13);
    EXPECT_EQ(gfc->resample_ratio, 1.0f);
    EXPECT_EQ(gfc->lowpass_band, 32);
    EXPECT_EQ(gfc->highpass_band, -1);
    EXPECT_EQ(gfc->pcm_bit_width, 16);
    EXPECT_EQ(gfc->search.prev_global_gain[0], 180);
    EXPECT_EQ(gfc->search.prev_global_gain[1], 180);
    EXPECT_EQ(gfc->search.gain_search_step, 4);
    EXPECT_EQ(gfc->masking_lower, 1.0);
    EXPECT_EQ(gfc->input_fifo_fill, 528);
    EXPECT_EQ(gfc->samples_to_encode, 864);
    EXPECT_EQ(gfc->params_ready, 0);
    // The last sample of the second channel stands for the far end of the buffer, which a clearing
    // that stopped early would miss.
    EXPECT_EQ(gfc->input_fifo[1][INPUT_FIFO_SIZE - 1], 0);
    EXPECT_EQ(gfc->resv_size, 0);
    // gf lives on the stack, so just the internal record is released here.
    freegfc(gf.internal);
}

// Each text stays as it is whatever is called after it (a caller in
// another thread may be reading it).
TEST(Interface, VersionTextsStayValid)
{
    const char *a = get_quob_version();
    EXPECT_STREQ(a, "3.86");
    const char *b = get_psy_version();
    EXPECT_STREQ(b, "0.80");
    const char *c = get_pilvo_version();
    EXPECT_STREQ(c, "0:82");
    // The first two pointers are read again after the later calls; a buffer shared by the three
    // functions would now show "0:82" through them.
    EXPECT_STREQ(a, "3.86");
    EXPECT_STREQ(b, "0.80");

    char buf[24];
    std::memset(buf, 'x', sizeof buf);
    quob_version(nullptr, buf);
    EXPECT_STREQ(buf, "3.86");
    // Text takes bytes 0 to 3 and zeros fill 4 to 19, so 20 bytes are written; the 'x' at index 20
    // proves that the write ends there. A string comparison alone would stop at the first zero.
    for (int i = 4; i < 20; i++) EXPECT_EQ(buf[i], '\0');
    EXPECT_EQ(buf[20], 'x');
}

TEST(Interface, Banner)
{
    FILE *f = tmpfile();
    quob_print_version(f);
    // Moves back to the start; a stream also needs repositioning between writing and reading.
    rewind(f);
    char line[256] = {0};
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    fclose(f);
    std::string s(line);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(s.rfind("QUOB version 3.86 (", 0), 0u);
    EXPECT_EQ(s.substr(s.size() - 3), ") \n");
}

TEST(Main, NoArgumentsPrintsUsage)
{
    auto r = testutil::run_quob({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::string prog = QUOB_BINARY;
    std::string expected_tail = "\nUSAGE   :  " + prog + " [options] <infile> [outfile]\n"
                                "\n<infile> and/or <outfile> can be \"-\", which means stdin/stdout.\n"
                                "\n"
                                "Try \"" + prog + " --help\"     for more information\n"
                                " or \"" + prog + " --longhelp\" for a complete options list\n";
    // Guards the unsigned subtraction below, which would wrap around if the output were shorter
    // than the tail.
    ASSERT_GE(r.err.size(), expected_tail.size());
    EXPECT_EQ(r.err.rfind("QUOB version 3.86 (", 0), 0u);
    // Banner first, usage last; whatever stands between them is not compared.
    EXPECT_EQ(r.err.substr(r.err.size() - expected_tail.size()), expected_tail);
}

}  // namespace
