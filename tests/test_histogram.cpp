// The bitrate histogram: terminal set-up for unset, unknown, dumb and real
// terminals, row layout and bar scaling, the final drawing and average.
// Every case runs in a child process with its own TERM, so that the
// terminal library's and the module's state start fresh.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "encoder_state.h"
#include "histogram.h"

namespace {

struct ChildResult {
    int status = -1;  // exit status of the child, -1 when killed
    std::string err;  // its standard error
};

// Runs body() in a child with TERM set to `term` (nullptr: unset); the
// child's exit status is body's result.
ChildResult run_in_child(const char *term, const std::function<int()> &body)
{
    int fds[2];
    if (pipe(fds) != 0) return {};
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        close(fds[1]);
        if (term)
            setenv("TERM", term, 1);
        else
            unsetenv("TERM");
        int status = body();
        std::fflush(stderr);
        _exit(status);
    }
    close(fds[1]);
    ChildResult r;
    char buf[4096];
    ssize_t got;
    while ((got = read(fds[0], buf, sizeof buf)) > 0) r.err.append(buf, (size_t)got);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The record as quob_init_params leaves it for a VBR run (the children
// that use it end without releasing it).
encoder_flags vbr_record(int mpeg_version)
{
    encoder_flags gf{};
    if (quob_init(&gf) != 0) _exit(4);
    gf.mpeg_version = mpeg_version;
    gf.bitrate_histogram = 1;
    gf.vbr_mode = VBR_NEW;
    return gf;
}

// brhist_init with rows 1..14; the result is the histogram switch.
int init_histogram(encoder_flags *gf)
{
    brhist_init(gf, 1, 14);
    return gf->bitrate_histogram;
}

std::string row(const char *label, const char *percent, int stars)
{
    return std::string(label) + percent + std::string((size_t)stars, '*') + std::string((size_t)(50 - stars), ' ');
}

std::string empty_row(const char *label) { return row(label, "[  0%]", 0); }

const char *const mpeg1_labels[15] = {"  0", " 32", " 40", " 48", " 56", " 64", " 80", " 96",
                                      "112", "128", "160", "192", "224", "256", "320"};

// "\n" and the 14 rows of MPEG-1, row i built by make(i).
std::string mpeg1_rows(const std::function<std::string(int)> &make)
{
    std::string s;
    for (int i = 1; i <= 14; i++) s += "\n" + make(i);
    return s;
}

const std::string vt100_up15 = [] {
    std::string s;
    for (int i = 0; i < 15; i++) s += "\x1b[A";
    return s;
}();

TEST(Histogram, TerminalsThatCannotShowIt)
{
    struct { const char *term; const char *message; } cases[] = {
        {nullptr, "can't get TERM environment string.\n"},
        {"nosuch", "can't find termcap entry: nosuch\n"},
        {"dumb", "can't find cursor-up capability for terminal: dumb\n"},  // no cursor up
    };
    for (auto c : cases) {
        ChildResult r = run_in_child(c.term, [] {
            encoder_flags gf = vbr_record(1);
            return init_histogram(&gf);
        });
        EXPECT_EQ(r.status, 0) << (c.term ? c.term : "(unset)");
        EXPECT_EQ(r.err, c.message);
    }
}

TEST(Histogram, NoHistogramForOggVorbisOutput)
{
    ChildResult r = run_in_child("vt100", [] {
        encoder_flags gf = vbr_record(1);
        gf.ogg_output = 1;
        return init_histogram(&gf);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST(Histogram, Vt100DrawingWithoutPadding)
{
    // Ten frames at 128 kbit/s of an estimated ten: the bar keeps its
    // scale of 50, and the cursor goes up once per row and once more.
    ChildResult r = run_in_child("vt100", [] {
        encoder_flags gf = vbr_record(1);
        if (init_histogram(&gf) != 1) return 2;
        for (int i = 0; i < 10; i++) brhist_add_count(&gf, 9);
        brhist_disp(&gf, 10);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("$<"), std::string::npos);
    std::string expect = mpeg1_rows([](int i) {
        return i == 9 ? row("128", "[100%]", 10) : empty_row(mpeg1_labels[i]);
    });
    EXPECT_EQ(r.err, expect + "\n" + vt100_up15);
}

TEST(Histogram, BarsScaleWithTheLargestCount)
{
    ChildResult r = run_in_child("vt100", [] {
        encoder_flags gf = vbr_record(1);
        if (init_histogram(&gf) != 1) return 2;
        for (int i = 0; i < 200; i++) brhist_add_count(&gf, 5);  // the largest: 50 stars
        for (int i = 0; i < 100; i++) brhist_add_count(&gf, 6);  // 25 stars
        for (int i = 0; i < 5; i++) brhist_add_count(&gf, 7);    // 1.25 stars, rounded up
        brhist_add_count(&gf, 8);                                // any frame shows a star
        brhist_add_count(&gf, 0);                                // counted, not drawn
        brhist_disp(&gf, 600);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    std::string expect = mpeg1_rows([](int i) {
        switch (i) {
        case 5: return row(" 64", "[ 33%]", 50);
        case 6: return row(" 80", "[ 16%]", 25);
        case 7: return row(" 96", "[  0%]", 2);
        case 8: return row("112", "[  0%]", 1);
        default: return empty_row(mpeg1_labels[i]);
        }
    });
    EXPECT_EQ(r.err, expect + "\n" + vt100_up15);
}

TEST(Histogram, MpegTwoLabelsAndSmallCounts)
{
    ChildResult r = run_in_child("vt100", [] {
        encoder_flags gf = vbr_record(0);
        if (init_histogram(&gf) != 1) return 2;
        brhist_add_count(&gf, 1);
        brhist_add_count(&gf, 14);
        brhist_add_count(&gf, 14);
        brhist_disp(&gf, 3);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    const char *labels[15] = {"  0", "  8", " 16", " 24", " 32", " 40", " 48", " 56",
                              " 64", " 80", " 96", "112", "128", "144", "160"};
    std::string expect;
    for (int i = 1; i <= 14; i++)
        expect += "\n" + (i == 1 ? row("  8", "[ 33%]", 1) : i == 14 ? row("160", "[ 66%]", 2) : empty_row(labels[i]));
    EXPECT_EQ(r.err, expect + "\n" + vt100_up15);
}

TEST(Histogram, FinalDrawingAndAverageUseTheCountedFrames)
{
    // The estimate (40 frames) was too high: the last drawing during the
    // run shows shares of it, the final one shares of the 3 frames counted.
    ChildResult r = run_in_child("vt100", [] {
        encoder_flags gf = vbr_record(1);
        if (init_histogram(&gf) != 1) return 2;
        brhist_add_count(&gf, 9);
        brhist_add_count(&gf, 10);
        brhist_add_count(&gf, 10);
        gf.total_frames = 40;
        brhist_disp(&gf, gf.total_frames);
        std::fputs("|", stderr);
        brhist_disp_total(&gf);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    std::string during = mpeg1_rows([](int i) {
        return i == 9 ? row("128", "[  2%]", 1) : i == 10 ? row("160", "[  5%]", 2) : empty_row(mpeg1_labels[i]);
    });
    std::string final_rows = mpeg1_rows([](int i) {
        return i == 9 ? row("128", "[ 33%]", 1) : i == 10 ? row("160", "[ 66%]", 2) : empty_row(mpeg1_labels[i]);
    });
    // (128 + 2 x 160) / 3 = 149.3
    EXPECT_EQ(r.err, during + "\n" + vt100_up15 + "|" + final_rows + "\naverage: 149 kbs\n");
}

TEST(Histogram, NoFramesCounted)
{
    ChildResult r = run_in_child("vt100", [] {
        encoder_flags gf = vbr_record(1);
        if (init_histogram(&gf) != 1) return 2;
        brhist_disp(&gf, 0);
        brhist_disp_total(&gf);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    std::string rows = mpeg1_rows([](int i) { return empty_row(mpeg1_labels[i]); });
    EXPECT_EQ(r.err, rows + "\n" + vt100_up15 + rows + "\naverage:  0 kbs\n");
}

TEST(Histogram, InitResetsTheCounts)
{
    ChildResult r = run_in_child("vt100", [] {
        encoder_flags gf = vbr_record(1);
        if (init_histogram(&gf) != 1) return 2;
        for (int i = 0; i < 80; i++) brhist_add_count(&gf, 3);
        if (init_histogram(&gf) != 1) return 3;
        brhist_add_count(&gf, 4);
        brhist_disp(&gf, 1);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    std::string expect = mpeg1_rows([](int i) { return i == 4 ? row(" 56", "[100%]", 1) : empty_row(mpeg1_labels[i]); });
    EXPECT_EQ(r.err, expect + "\n" + vt100_up15);
}

// Each encoder counts and draws its own frames.
TEST(Histogram, EachEncoderHasItsOwn)
{
    ChildResult r = run_in_child("vt100", [] {
        encoder_flags a = vbr_record(1), b = vbr_record(1);
        if (init_histogram(&a) != 1 || init_histogram(&b) != 1) return 2;
        for (int i = 0; i < 3; i++) brhist_add_count(&a, 9);
        brhist_add_count(&b, 10);
        brhist_disp_total(&a);
        std::fputs("|", stderr);
        brhist_disp_total(&b);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    std::string rows_a = mpeg1_rows([](int i) { return i == 9 ? row("128", "[100%]", 3) : empty_row(mpeg1_labels[i]); });
    std::string rows_b = mpeg1_rows([](int i) { return i == 10 ? row("160", "[100%]", 1) : empty_row(mpeg1_labels[i]); });
    EXPECT_EQ(r.err, rows_a + "\naverage: 128 kbs\n|" + rows_b + "\naverage: 160 kbs\n");
}

}  // namespace
