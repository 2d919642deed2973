// The progress line (time figures, rounding of the time fields, layout)
// and the decode display's minimal rewriting.
#include <gtest/gtest.h>

#include <string>

#include "encoder_state.h"
#include "progress.h"
#include "util.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

ts_times figures(float so_far, float estimated, float speed, float eta)
{
    ts_times t;
    t.so_far = so_far;
    t.estimated = estimated;
    t.speed = speed;
    t.eta = eta;
    return t;
}

std::string status_line(long frame, long total, const ts_times &real, const ts_times &cpu)
{
    CaptureStderr();
    ts_print_status(frame, total, &real, &cpu);
    return GetCapturedStderr();
}

// Compares text with a pattern in which '#' stands for a digit and '~'
// for a digit or a blank.
bool matches(const std::string &text, const std::string &pattern)
{
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); i++) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (pattern[i] == '#' ? !digit : pattern[i] == '~' ? !(digit || text[i] == ' ') : text[i] != pattern[i])
            return false;
    }
    return true;
}

// The real time so far, as the status line shows it.
std::string real_so_far_field(float seconds)
{
    ts_times zero = figures(0, 0, 0, 0);
    std::string line = status_line(1, 2, figures(seconds, 0, 0, 0), zero);
    // "\r%6ld/%6ld(%3d%%)|" + cpu "%2d:%02d:%02d/%2d:%02d:%02d|" then the real time
    size_t start = 1 + 6 + 1 + 6 + 6 + 1 + 18;
    return line.substr(start, line.find('/', start) - start);
}

TEST(Progress, TimeFieldsRoundToTheNearestSecond)
{
    struct { float t; const char *shown; } cases[] = {
        {0.0f, " 0:00:00"},  {0.49f, " 0:00:00"}, {0.5f, " 0:00:01"},  {59.4f, " 0:00:59"},
        {59.5f, " 0:01:00"}, {61.0f, " 0:01:01"}, {3599.4f, " 0:59:59"}, {3600.0f, " 1:00:00"},
        {36000.0f, "10:00:00"}, {-65.0f, " 0:-1:-4"}, {-3700.0f, "-1:-1:-39"}};
    for (auto c : cases) {
        EXPECT_EQ(real_so_far_field(c.t), c.shown) << c.t;
    }
}

TEST(Progress, StatusLineLayout)
{
    ts_times real = figures(59.4f, 119.9f, 0.25f, 60.5f);
    ts_times cpu = figures(10.0f, 20.0f, 3.5f, 10.0f);
    EXPECT_EQ(status_line(50, 101, real, cpu),
              "\r    50/   100( 50%)| 0:00:10/ 0:00:20| 0:00:59/ 0:02:00|    3.5000| 0:01:01 ");
    // A total of 1 or less shows 100%; a frame beyond the estimate more.
    EXPECT_EQ(status_line(7, 1, real, cpu).substr(0, 20), "\r     7/     0(100%)");
    EXPECT_EQ(status_line(7, 0, real, cpu).substr(0, 20), "\r     7/    -1(100%)");
    EXPECT_EQ(status_line(150, 101, real, cpu).substr(0, 20), "\r   150/   100(150%)");
    EXPECT_EQ(status_line(1, 3, real, cpu).substr(0, 20), "\r     1/     2( 50%)");
    // The time left turns negative once the estimate is exceeded (-32.7 s
    // rounds to -32: half a second is added before truncating).
    std::string late = status_line(150, 101, figures(100.0f, 67.3f, 0.0f, -32.7f), cpu);
    EXPECT_EQ(late.substr(late.size() - 11), "| 0:00:-32 ");
}

TEST(Progress, EstimatesFromTheTimeSoFar)
{
    ts_times t = figures(10.0f, 0, 0, 0);
    ts_calc_times(&t, 44100, 50, 100, 1152);
    EXPECT_FLOAT_EQ(t.estimated, 20.0f);
    EXPECT_FLOAT_EQ(t.speed, 100.0f * 1152.0f / (20.0f * 44100.0f));
    EXPECT_FLOAT_EQ(t.eta, 10.0f);

    // Large totals stay in floating point (100 frames per 1.5 s of audio).
    ts_times big = figures(1.0f, 0, 0, 0);
    ts_calc_times(&big, 44100, 100, 3728272, 1152);
    EXPECT_FLOAT_EQ(big.estimated, 37282.72f);
    EXPECT_NEAR(big.speed, 3728272.0 * 1152.0 / (37282.72 * 44100.0), 1e-3);

    ts_times none = figures(0.0f, 5, 5, 5);
    ts_calc_times(&none, 44100, 50, 100, 1152);  // no time yet: no speed
    EXPECT_EQ(none.estimated, 0.0f);
    EXPECT_EQ(none.speed, 0.0f);
    ts_times first = figures(3.0f, 5, 5, 5);
    ts_calc_times(&first, 44100, 0, 100, 1152);
    EXPECT_EQ(first.estimated, 0.0f);
    EXPECT_EQ(first.speed, 0.0f);
    EXPECT_EQ(first.eta, 0.0f);
}

// An encoder record for the calls that keep their state in it.
struct Record {
    encoder_flags gf{};
    Record() { EXPECT_EQ(quob_init(&gf), 0); }
    ~Record() { freegfc(gf.internal); }
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;
};

TEST(Progress, HeaderAtFrameZeroThenStatusLines)
{
    Record rec;
    encoder_flags *gf = &rec.gf;
    const std::string header = "    Frame          |  CPU/estimated  |  time/estimated | play/CPU |   ETA\n";
    CaptureStderr();
    timestatus(gf, 44100, 0, 101, 1152);
    EXPECT_EQ(GetCapturedStderr(), header);

    CaptureStderr();
    timestatus(gf, 44100, 50, 101, 1152);
    std::string line = GetCapturedStderr();
    // Little time has passed: every field near zero, whatever the clocks say.
    EXPECT_TRUE(matches(line, "\r    50/   100( 50%)| 0:00:0#/ 0:00:##| 0:00:0#/ 0:00:##|~~~~~.####| 0:00:## "))
        << line;

    // A second frame 0 (a one-frame run) prints the header again.
    CaptureStderr();
    timestatus(gf, 44100, 0, 1, 1152);
    timestatus_finish();
    EXPECT_EQ(GetCapturedStderr(), header + "\n");
}

TEST(Progress, ProcessTimeStartsAtFrameZero)
{
    progress_clocks clocks{};
    ts_process_time(&clocks, 0);
    float t = ts_process_time(&clocks, 5);
    EXPECT_GE(t, 0.0f);
    EXPECT_LT(t, 5.0f);
}

void decode_frame(encoder_flags *gf, int frame, int total, int kbps)
{
    gf->frame_num = frame;
    gf->total_frames = total;
    gf->bitrate_kbps = kbps;
    decoder_progress(gf);
}

TEST(Progress, DecodeDisplayRewritesOnlyWhatChanged)
{
    Record rec;
    encoder_flags &gf = rec.gf;
    CaptureStderr();
    for (int f = 1; f <= 11; f++) decode_frame(&gf, f, 100, 128);
    std::string expect = "\rFrame#     1/100    128 kbps        \rFrame#     2";
    for (int f = 3; f <= 9; f++) expect += "\b" + std::to_string(f);
    expect += "\b\b10\b\b11";
    EXPECT_EQ(GetCapturedStderr(), expect);

    CaptureStderr();
    decode_frame(&gf, 12, 100, 128);
    decode_frame(&gf, 100, 100, 128);   // leading digits change: a fresh number
    decode_frame(&gf, 101, 100, 128);
    decode_frame(&gf, 110, 100, 128);
    decode_frame(&gf, 257, 100, 128);   // every 256 frames the whole line
    decode_frame(&gf, 258, 100, 128);
    decode_frame(&gf, 259, 100, 160);   // new bitrate
    decode_frame(&gf, 260, 100, 112);
    decode_frame(&gf, 261, 300, 112);   // new total
    decode_frame(&gf, 262, 300, 112);
    decode_frame(&gf, 263, 300, 112);
    decoder_progress_finish();
    EXPECT_EQ(GetCapturedStderr(),
              "\b\b12"
              "\rFrame#   100"
              "\b1"
              "\b\b10"
              "\rFrame#   257/100    128 kbps        "
              "\rFrame#   258"
              "\rFrame#   259/100    160"
              "\rFrame#   260/100    112"
              "\rFrame#   261/300   "
              "\rFrame#   262"
              "\b3"
              "\n");
}

}  // namespace
