// Command-line parsing: the fields each option, cluster and preset sets on a
// fresh record, the output-name and input-type rules, and (through the
// program) every error and information path with its message and status.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <memory>
#include <string>
#include <vector>

#include "frontend.h"
#ifdef QUOB_HAVE_SNDFILE
#include "sndfile_compat.h"
#endif
#include "testutil.h"
#include "util.h"

namespace {

// One parse of "quob <args>" on a fresh record. The argument strings live
// as long as the object: the tag fields point into them.
struct parsed {
    // These strings own the text that argv and the tag fields point into, so the vector must not
    // grow, shrink or be reordered once argv has been filled.
    std::vector<std::string> args;
    // Holds one pointer more than there are arguments, because of the closing null pointer. It is
    // filled only in the constructor.
    std::vector<char *> argv;
    encoder_flags gf;
    std::string err;  // standard error of the parse

    // Runs the whole parse at construction, so a test only reads fields afterwards. The parser
    // runs inside the test process, so arguments that make it exit would end the test program too;
    // those cases go through testutil::run_quob instead.
    explicit parsed(std::vector<std::string> a) : args(std::move(a))
    {
        // The program name must go in before any pointer is taken: inserting at the front shifts
        // every string and may reallocate the vector, which would leave argv dangling.
        args.insert(args.begin(), "quob");
        // The loop variable has to be a reference. A copy would die at the end of each turn, and
        // argv would keep a pointer to its freed buffer.
        for (auto &s : args) argv.push_back(s.data());
        // Mirrors the argv that main receives. For {"in.wav"} the count passed is 2 and argv holds
        // 3 entries, the last one null.
        argv.push_back(nullptr);
        // A non-fatal check, because the ASSERT macros return from the function and so cannot be
        // used in a constructor.
        EXPECT_EQ(quob_init(&gf), 0);
        // Capturing starts after quob_init, so err holds only what the parser prints. GoogleTest
        // allows one capture of standard error at a time, which is why it is closed again before
        // the constructor ends.
        testing::internal::CaptureStderr();
        quob_parse_args(&gf, (int)args.size(), argv.data());
        err = testing::internal::GetCapturedStderr();
    }
    // Releases the state behind gf.internal that came with quob_init. The record itself is a plain
    // member and goes with the object.
    ~parsed() { freegfc(gf.internal); }
    // A copy would free the same internal state twice, and its argv would still point into the
    // strings of the object it was copied from.
    parsed(const parsed &) = delete;
    parsed &operator=(const parsed &) = delete;
};

// The object is built on the heap and stays at one address, so the pointers into args remain valid
// for the caller. In the form parse({...})->gf.field the object lives until the end of the full
// expression: enough to read a number, but a text pointer must not be kept beyond it.
std::unique_ptr<parsed> parse(std::vector<std::string> args) { return std::make_unique<parsed>(std::move(args)); }

// The program's own messages begin with the name it was started under. Runs through the program
// therefore expect this path, while parses in the test process expect "quob", the name the
// constructor puts in front.
const std::string prog = QUOB_BINARY;

// The version banner: one line, and in the sound-file build a second one
// that names the library.
std::string banner()
{
    // The space before the line break belongs to the expected text; the error tests compare the
    // whole of standard error, so it must stay.
    std::string text = "QUOB version 3.86 (https://quob.example.org/) \n";
#ifdef QUOB_HAVE_SNDFILE
    char version[80];
    // The library's version text is fetched when the test runs, so the expected line does not
    // depend on which version is linked.
    quob_sndfile_version(version, (int)sizeof version);
    text += "Input handled by " + std::string(version) + " (https://libsndfile.github.io/libsndfile/)\n";
#endif
    return text;
}

// The text expected after an error in the command line itself, such as an unknown letter or no
// input name. It starts with the banner and names the program three times, so it has to be put
// together from prog.
std::string usage()
{
    return banner() + "\nUSAGE   :  " + prog +
           " [options] <infile> [outfile]\n\n<infile> and/or <outfile> can be \"-\", which means stdin/stdout.\n\nTry \"" +
           prog + " --help\"     for more information\n or \"" + prog + " --longhelp\" for a complete options list\n";
}

TEST(Options, ProgramDefaultsOverLibraryDefaults)
{
    auto p = parse({"in.wav"});
    const encoder_flags &g = p->gf;
    EXPECT_EQ(g.silent, 0);
    EXPECT_EQ(g.bitrate_histogram, 1);
    EXPECT_EQ(g.id3v1_enabled, 1);
    EXPECT_EQ(g.write_vbr_tag, 1);
    EXPECT_STREQ(g.in_path, "in.wav");
    // The suffix is appended to the whole input name and does not replace the one already there.
    EXPECT_STREQ(g.out_path, "in.wav.mp3");
    EXPECT_EQ(g.input_format, INPUT_FORMAT_UNKNOWN);
    EXPECT_EQ(g.num_channels, 2);
    EXPECT_EQ(g.quality, 5);
    EXPECT_EQ(g.mode, JOINT_STEREO);
    EXPECT_EQ(g.mode_fixed, 0);
    EXPECT_EQ(g.tag.flags, 0);
    // 255 is what the field holds when no genre was chosen. An empty --tg leaves it at that too,
    // while real genre numbers run from 0 to 147.
    EXPECT_EQ(g.tag.genre, 255);
    EXPECT_EQ(p->err, "");
}

TEST(Options, OutputNames)
{
    struct name_case {
        std::vector<std::string> args;
        const char *in, *out;
    };
    // The derived suffix depends on the complete command line: --decode gives ".wav" even when it
    // follows the input name or comes with --ogg. The output name can therefore be made only after
    // the scan. An input of "-" alone gives output "-", without a suffix.
    std::vector<name_case> cases = {
        {{"in.wav"}, "in.wav", "in.wav.mp3"},
        {{"--decode", "in.wav"}, "in.wav", "in.wav.wav"},
        {{"in.wav", "--decode"}, "in.wav", "in.wav.wav"},
        {{"song.wav", "out.mp3"}, "song.wav", "out.mp3"},
        {{"-"}, "-", "-"},
        {{"in.wav", "-"}, "in.wav", "-"},
        {{"-", "out.mp3"}, "-", "out.mp3"},
        {{"a", "b", "-"}, "a", "b"},  // a third "-" is ignored
        {{"-", "-", "-"}, "-", "-"},
#ifdef QUOB_HAVE_VORBIS
        {{"--ogg", "in.wav"}, "in.wav", "in.wav.ogg"},
        {{"--ogg", "in.wav", "--decode"}, "in.wav", "in.wav.wav"},
#endif
    };
    for (const name_case &c : cases) {
        // Labels a failure with the first two arguments. args[0] exists because every row has at
        // least one argument.
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        // Each row needs its own record, because options such as --decode set fields that would
        // otherwise leak into the next row.
        auto p = parse(c.args);
        EXPECT_STREQ(p->gf.in_path, c.in);
        EXPECT_STREQ(p->gf.out_path, c.out);
    }
}

TEST(Options, StandardInputAndOutput)
{
    // The title is there to raise TAG_CHANGED. With tag data present, an output of "-" drops the
    // version 1 tag, adds TAG_V2_ONLY and prints both notices.
    auto p = parse({"--tt", "abc", "-", "-"});
    EXPECT_EQ(p->gf.silent, 1);
    EXPECT_EQ(p->gf.write_vbr_tag, 0);
    EXPECT_EQ(p->gf.id3v1_enabled, 0);
    EXPECT_EQ(p->gf.tag.flags, TAG_CHANGED | TAG_V2_ONLY);
    EXPECT_EQ(p->err,
              "ID3 version 1 tagging not supported for stdout.\n"
              "Converting any ID3 tag data to version 2 format.\n");

    // Output to a file from standard input: silent only.
    auto q = parse({"-", "out.mp3"});
    EXPECT_EQ(q->gf.silent, 1);
    EXPECT_EQ(q->gf.write_vbr_tag, 1);
    EXPECT_EQ(q->gf.id3v1_enabled, 1);
    EXPECT_EQ(q->err, "");
}

// An output that exists and is no regular file (a named pipe, a device)
// is handled as standard output; regular files, new names and directories
// (refused when the output is opened) are not.
TEST(Options, OutputThatIsNoRegularFile)
{
    // The pipe, the file and the folder are created here under fresh names, so the outcome does
    // not depend on what the working directory contains.
    testutil::TempDir dir;
    const std::string fifo = dir.file("fifo"), file = dir.file("file.mp3"), folder = dir.file("folder");
    // Fatal on failure: without the pipe, the first row would only test a name that does not exist
    // yet, which expects the opposite result.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    testutil::write_file(file, "x");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    struct Case {
        std::string out;
        bool like_stdout;
    } cases[] = {
        {fifo, true}, {"/dev/null", true}, {file, false}, {dir.file("new.mp3"), false}, {folder, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        // Opening a named pipe for writing blocks until something reads from it, and nothing does
        // here. A parser that opened the output instead of only looking at its type would hang
        // this test.
        auto p = parse({"--tt", "abc", "in.wav", c.out});
        // Being treated like standard output does not change the name: the path stays as given and
        // is not turned into "-".
        EXPECT_STREQ(p->gf.out_path, c.out.c_str());
        EXPECT_EQ(p->gf.write_vbr_tag, c.like_stdout ? 0 : 1);
        EXPECT_EQ(p->gf.id3v1_enabled, c.like_stdout ? 0 : 1);
        EXPECT_EQ(p->gf.tag.flags, c.like_stdout ? TAG_CHANGED | TAG_V2_ONLY : TAG_CHANGED);
        EXPECT_EQ(p->err, c.like_stdout ? "ID3 version 1 tagging not supported for stdout.\n"
                                          "Converting any ID3 tag data to version 2 format.\n"
                                        : "");
    }
}

TEST(Options, InputTypeFromSuffix)
{
    struct type_case {
        std::vector<std::string> args;
        int format;
    };
    // The suffix of the input name wins over the options: "-r x.mp3" is MP3 and "--mp3input x.ogg"
    // is Ogg. An option counts only when the suffix says nothing. The match is case-sensitive,
    // looks at the end of the name only and needs the dot, so "mp3" and "song.MP3" stay unknown
    // while ".mp3" alone is enough.
    const std::vector<type_case> cases = {
        {{"x.mp3"}, INPUT_FORMAT_MP3},
        {{"x.ogg"}, INPUT_FORMAT_OGG},
        {{".mp3"}, INPUT_FORMAT_MP3},
        {{"mp3"}, INPUT_FORMAT_UNKNOWN},
        {{"song.MP3"}, INPUT_FORMAT_UNKNOWN},
        {{"x.mp3.wav"}, INPUT_FORMAT_UNKNOWN},
        {{"-r", "x.mp3"}, INPUT_FORMAT_MP3},
        {{"-r", "x.raw"}, INPUT_FORMAT_RAW},
        {{"--mp3input", "x.raw"}, INPUT_FORMAT_MP3},
        {{"--mp3input", "x.ogg"}, INPUT_FORMAT_OGG},
        {{"x.ogg", "y.mp3"}, INPUT_FORMAT_OGG},  // the input name decides
#ifdef QUOB_HAVE_VORBIS
        {{"--ogginput", "x.wav"}, INPUT_FORMAT_OGG},
        {{"--ogginput", "x.mp3"}, INPUT_FORMAT_MP3},
#endif
    };
    for (const type_case &c : cases) {
        // The last argument is the input name except in the row with two names, where the label
        // shows the output name.
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(parse(c.args)->gf.input_format, c.format);
    }
}

TEST(Options, ClustersAndValues)
{
    // A value may be attached to its letter or be the next argument; both spellings must give the
    // same record.
    for (auto args : std::vector<std::vector<std::string>>{{"-b128", "x"}, {"-b", "128", "x"}}) {
        auto p = parse(args);
        EXPECT_EQ(p->gf.bitrate_kbps, 128);
        // -b also sets the lower limit for VBR, so one option fills two fields.
        EXPECT_EQ(p->gf.vbr_min_bitrate_kbps, 128);
        EXPECT_STREQ(p->gf.in_path, "x");
    }
    // Letters that take no value can precede one that does. Here h sets quality 2, then b finds
    // nothing left in its cluster and takes "128" from the next argument, so "x" is still the
    // input name.
    auto hb = parse({"-hb", "128", "x"});
    EXPECT_EQ(hb->gf.quality, 2);
    EXPECT_EQ(hb->gf.bitrate_kbps, 128);
    EXPECT_STREQ(hb->gf.in_path, "x");

    // Only the first letter of the mode counts, so "joint" means the same as "j".
    for (auto args : std::vector<std::vector<std::string>>{{"-mj", "x"}, {"-m", "j", "x"}, {"-m", "joint", "x"}}) {
        auto p = parse(args);
        EXPECT_EQ(p->gf.mode, JOINT_STEREO);
        EXPECT_EQ(p->gf.mode_fixed, 1);
        // -mj and -mf give the same mode; force_ms is the field that tells them apart.
        EXPECT_EQ(p->gf.force_ms, 0);
    }
    auto mf = parse({"-mf", "x"});
    EXPECT_EQ(mf->gf.mode, JOINT_STEREO);
    EXPECT_EQ(mf->gf.force_ms, 1);
    EXPECT_EQ(parse({"-ms", "x"})->gf.mode, STEREO);
    EXPECT_EQ(parse({"-md", "x"})->gf.mode, DUAL_CHANNEL);

    // Both letters act, since neither takes a value.
    auto hs = parse({"-hS", "x"});
    EXPECT_EQ(hs->gf.quality, 2);
    EXPECT_EQ(hs->gf.silent, 1);

    // The value letter ends the cluster: "-bh" is bitrate "h" (0), no -h.
    auto bh = parse({"-bh", "x"});
    EXPECT_EQ(bh->gf.bitrate_kbps, 0);
    EXPECT_EQ(bh->gf.quality, 5);

    // A value takes the whole next argument, whatever it begins with.
    auto swallow = parse({"-b", "-h", "x"});
    EXPECT_EQ(swallow->gf.bitrate_kbps, 0);
    EXPECT_EQ(swallow->gf.quality, 5);
    auto title = parse({"--tt", "--ta", "x"});
    EXPECT_STREQ(title->gf.tag.title, "--ta");
    EXPECT_EQ(title->gf.tag.artist, nullptr);
    auto name = parse({"--tc", "x", "y"});
    EXPECT_STREQ(name->gf.tag.comment, "x");
    EXPECT_STREQ(name->gf.in_path, "y");

    // A value option as the last argument takes the empty text.
    auto last = parse({"x", "--tt"});
    // An empty title stays a null pointer and does not raise TAG_CHANGED, so it counts as no title
    // at all.
    EXPECT_EQ(last->gf.tag.title, nullptr);
    EXPECT_EQ(last->gf.tag.flags, 0);
    auto last_b = parse({"x", "-b"});
    EXPECT_EQ(last_b->gf.bitrate_kbps, 0);
    // An empty genre is ignored, unlike an unknown name such as "Rocks", which ends the program
    // with an error.
    auto last_tg = parse({"x", "--tg"});
    EXPECT_EQ(last_tg->gf.tag.genre, 255);
    auto last_abr = parse({"x", "--abr"});
    EXPECT_EQ(last_abr->gf.vbr_mode, VBR_ABR);
    // The option still switches to ABR. The empty text reads as 0, and the lower limit lifts that
    // to 4.
    EXPECT_EQ(last_abr->gf.abr_bitrate_kbps, 4);
}

TEST(Options, QualityAndVbr)
{
    // A quality given with -q holds against options that come later: -h alone would set 2, but the
    // 0 stays. Values outside 0 to 9 are moved to the nearer end, so 12 becomes 9 and -3 becomes
    // 0.
    EXPECT_EQ(parse({"-q", "0", "-h", "x"})->gf.quality, 0);
    EXPECT_EQ(parse({"-h", "-q", "12", "x"})->gf.quality, 9);
    EXPECT_EQ(parse({"-q", "-3", "x"})->gf.quality, 0);
    // Both --preset hifi and -v set quality 2 on their own, yet the earlier -q3 survives them.
    EXPECT_EQ(parse({"-q3", "--preset", "hifi", "-v", "x"})->gf.quality, 3);
    EXPECT_EQ(parse({"-f", "x"})->gf.quality, 7);

    // -v chooses the old VBR method and also raises the quality from its default of 5 to 2.
    auto v = parse({"-v", "x"});
    EXPECT_EQ(v->gf.vbr_mode, VBR_OLD);
    EXPECT_EQ(v->gf.quality, 2);
    // -V sets the VBR quality but leaves a mode that is already chosen alone: VBR_NEW stays here
    // and VBR_ABR stays below. It turns on VBR_OLD only when VBR is off, as the fm case in the
    // Presets test shows.
    auto vn = parse({"--vbr-new", "-V", "2", "x"});
    EXPECT_EQ(vn->gf.vbr_mode, VBR_NEW);
    EXPECT_EQ(vn->gf.vbr_quality, 2);
    EXPECT_EQ(vn->gf.quality, 2);
    auto abr = parse({"--abr", "128", "-V", "2", "x"});
    EXPECT_EQ(abr->gf.vbr_mode, VBR_ABR);
    EXPECT_EQ(abr->gf.abr_bitrate_kbps, 128);
    EXPECT_EQ(abr->gf.vbr_quality, 2);
    auto vo = parse({"-V", "12", "--vbr-old", "x"});
    EXPECT_EQ(vo->gf.vbr_mode, VBR_OLD);
    EXPECT_EQ(vo->gf.vbr_quality, 9);
    EXPECT_EQ(parse({"-V", "-1", "x"})->gf.vbr_quality, 0);

    // The ABR rate is held between 4 and 310. Numbers too large for an int saturate first and then
    // meet the same limits, so 99999999999999 gives 310 and its negative gives 4.
    EXPECT_EQ(parse({"--abr", "500", "x"})->gf.abr_bitrate_kbps, 310);
    EXPECT_EQ(parse({"--abr", "1", "x"})->gf.abr_bitrate_kbps, 4);
    EXPECT_EQ(parse({"--abr", "99999999999999", "x"})->gf.abr_bitrate_kbps, 310);
    EXPECT_EQ(parse({"--abr", "-99999999999999", "x"})->gf.abr_bitrate_kbps, 4);
    // -b and -B set the two ends of the VBR range, and -F makes the lower one binding through
    // vbr_hard_min.
    auto bb = parse({"-b", "64", "-B", "256", "-F", "x"});
    EXPECT_EQ(bb->gf.vbr_min_bitrate_kbps, 64);
    EXPECT_EQ(bb->gf.vbr_max_bitrate_kbps, 256);
    EXPECT_EQ(bb->gf.vbr_hard_min, 1);
}

// Integer values read like atoi but saturate instead of overflowing.
TEST(Options, IntegersSaturate)
{
    struct int_case {
        const char *text;
        int value;
    };
    // Leading spaces and a sign are accepted, and reading stops at the first character that is no
    // digit, so "1e12" is 1 and not a large number. 2147483648 is one more than INT_MAX and must
    // stay at INT_MAX instead of wrapping to a negative value.
    const int_case cases[] = {{"128", 128},       {"  42", 42},          {"+7", 7},           {"-7", -7},
                              {"12abc", 12},      {"abc", 0},            {"", 0},             {"2147483647", INT_MAX},
                              {"2147483648", INT_MAX}, {"99999999999999999999999", INT_MAX},
                              {"-2147483648", INT_MIN}, {"-99999999999999999999999", INT_MIN}, {"1e12", 1}};
    for (const int_case &c : cases) {
        SCOPED_TRACE(c.text);
        // Four options are read in one parse to show that they share the same rule. They store the
        // number without a range of their own, so even INT_MIN reaches the field unchanged. A text
        // such as "-7" is taken as a value, not as an option.
        auto p = parse({"-b", c.text, "-B", c.text, "-X", c.text, "--athlower", c.text, "x"});
        EXPECT_EQ(p->gf.bitrate_kbps, c.value);
        EXPECT_EQ(p->gf.vbr_max_bitrate_kbps, c.value);
        EXPECT_EQ(p->gf.experimental_x, c.value);
        EXPECT_EQ(p->gf.ath_lower_db, c.value);
    }
}

TEST(Options, Frequencies)
{
    // Frequencies are given in kHz and stored in whole Hz: times 1000, plus 0.5, then cut to an
    // integer. The half absorbs binary rounding, so 44.1 cannot end up as 44099.
    EXPECT_EQ(parse({"-s", "44.1", "x"})->gf.in_samplerate, 44100);
    EXPECT_EQ(parse({"-s", "22.05", "x"})->gf.in_samplerate, 22050);
    EXPECT_EQ(parse({"-s", "11.025", "x"})->gf.in_samplerate, 11025);
    EXPECT_EQ(parse({"-s", "8", "x"})->gf.in_samplerate, 8000);
    // No range of its own: what does not fit becomes 0 Hz (refused later).
    EXPECT_EQ(parse({"-s", "abc", "x"})->gf.in_samplerate, 0);
    // Converting a NaN or an out-of-range number to int is undefined in C++, so the value has to
    // be tested before the conversion; these cases cover that test.
    EXPECT_EQ(parse({"-s", "nan", "x"})->gf.in_samplerate, 0);
    EXPECT_EQ(parse({"-s", "1e12", "x"})->gf.in_samplerate, 0);
    EXPECT_EQ(parse({"-s", "-inf", "x"})->gf.in_samplerate, 0);
    // Cutting goes toward zero: -8000 + 0.5 is -7999.5, which becomes -7999.
    EXPECT_EQ(parse({"-s", "-8", "x"})->gf.in_samplerate, -7999);

    EXPECT_EQ(parse({"--resample", "22.05", "x"})->gf.out_samplerate, 22050);
    EXPECT_EQ(parse({"--resample", "1", "x"})->gf.out_samplerate, 1000);
    // A width of 0 is accepted, whereas a cutoff frequency that comes out as 0 Hz ends the program
    // with an error.
    auto f = parse({"--lowpass", "15.5", "--lowpass-width", "0", "--highpass", "0.1", "--highpass-width", "0.05", "x"});
    EXPECT_EQ(f->gf.lowpass_freq, 15500);
    EXPECT_EQ(f->gf.lowpass_width, 0);
    EXPECT_EQ(f->gf.highpass_freq, 100);
    EXPECT_EQ(f->gf.highpass_width, 50);
    // The filter values stay double: 0.0015 kHz is 1.5 Hz, + 0.5 gives 2.
    EXPECT_EQ(parse({"--lowpass", "0.0015", "x"})->gf.lowpass_freq, 2);
    // The smallest cutoff that passes: 0.5 Hz + 0.5 is exactly 1. At 0.0004 kHz the sum is 0.9,
    // which is cut to 0 and refused.
    EXPECT_EQ(parse({"--lowpass", "0.0005", "x"})->gf.lowpass_freq, 1);
    // A slightly negative width rounds to 0 Hz and passes.
    EXPECT_EQ(parse({"--highpass-width", "-0.0004", "x"})->gf.highpass_width, 0);
    EXPECT_EQ(parse({"--lowpass-width", "abc", "x"})->gf.lowpass_width, 0);

    auto c = parse({"--cwlimit", "10.5", "--comp", "15", "x"});
    // 10.5 has an exact binary form, so the float can be compared for equality.
    EXPECT_EQ(c->gf.cw_limit_khz, 10.5f);
    EXPECT_EQ(c->gf.compression_ratio, 15.0f);
    // 1 is the lowest ratio accepted; 0.5 is refused.
    EXPECT_EQ(parse({"--comp", "1", "x"})->gf.compression_ratio, 1.0f);
}

TEST(Options, Switches)
{
    // --freeformat stands before -b on purpose. It needs a bitrate, so its check has to wait until
    // the whole line has been read.
    auto p = parse({"-x", "-d", "-t", "-c", "-o", "-p", "-Z", "-g", "-Y", "--noshort", "--decode", "--noath",
                    "--strictly-enforce-ISO", "--athonly", "--athshort", "--nohist", "--freeformat", "-b", "400",
                    "-e", "5", "x"});
    const encoder_flags &g = p->gf;
    EXPECT_EQ(g.swap_bytes, 1);
    EXPECT_EQ(g.allow_diff_short, 1);
    EXPECT_EQ(g.write_vbr_tag, 0);
    EXPECT_EQ(g.disable_wav_header, 1);
    EXPECT_EQ(g.copyright, 1);
    // -o clears its field, while most of the neighbouring switches set theirs to 1.
    EXPECT_EQ(g.original, 0);
    EXPECT_EQ(g.error_protection, 1);
    EXPECT_EQ(g.experimental_z, 1);
    EXPECT_EQ(g.frame_analyzer, 1);
    EXPECT_EQ(g.no_short_blocks, 1);
    EXPECT_EQ(g.decode_only, 1);
    EXPECT_EQ(g.no_ath, 1);
    EXPECT_EQ(g.strict_iso, 1);
    EXPECT_EQ(g.ath_only, 1);
    EXPECT_EQ(g.ath_short, 1);
    EXPECT_EQ(g.bitrate_histogram, 0);
    EXPECT_EQ(g.free_format, 1);
    EXPECT_EQ(g.bitrate_kbps, 400);
    EXPECT_EQ(g.emphasis, EMPHASIS_50_15);
    EXPECT_EQ(parse({"-ec", "x"})->gf.emphasis, EMPHASIS_CCITT);
    // The last -e wins, here over the value attached to the one before.
    EXPECT_EQ(parse({"-e5", "-en", "x"})->gf.emphasis, EMPHASIS_NONE);

    // -k puts both filter frequencies at -1, overriding the earlier --lowpass. The presets cd and
    // studio use the same value.
    auto k = parse({"--lowpass", "5", "-k", "x"});
    EXPECT_EQ(k->gf.lowpass_freq, -1);
    EXPECT_EQ(k->gf.highpass_freq, -1);
    // --voice is a bundle of settings, separate from "--preset voice", which sets a lowpass of
    // 12300 and an upper limit of 128.
    auto v = parse({"--voice", "x"});
    EXPECT_EQ(v->gf.lowpass_freq, 12000);
    EXPECT_EQ(v->gf.vbr_max_bitrate_kbps, 160);
    EXPECT_EQ(v->gf.no_short_blocks, 1);
    // Turning off the reservoir turns off padding as well.
    auto n = parse({"--nores", "x"});
    EXPECT_EQ(n->gf.disable_reservoir, 1);
    EXPECT_EQ(n->gf.padding_type, PADDING_NEVER);
    // This option switches on the -Z behaviour too.
    auto a = parse({"--altpsytune", "x"});
    EXPECT_EQ(a->gf.alt_psy_tuning, 1);
    EXPECT_EQ(a->gf.experimental_z, 1);
#ifdef QUOB_HAVE_VORBIS
    EXPECT_EQ(parse({"--ogg", "x"})->gf.ogg_output, 1);
#endif
}

TEST(Options, MonoAndDownmix)
{
    // "-m m" sets the channel count to 1, whereas -a makes the mode mono but keeps two channels.
    auto m = parse({"-m", "m", "x"});
    EXPECT_EQ(m->gf.mode, MONO);
    EXPECT_EQ(m->gf.num_channels, 1);
    auto a = parse({"-a", "x"});
    EXPECT_EQ(a->gf.mode, MONO);
    EXPECT_EQ(a->gf.mode_fixed, 1);
    EXPECT_EQ(a->gf.num_channels, 2);
    EXPECT_EQ(parse({"--preset", "phone", "x"})->gf.num_channels, 1);
    // -a after the preset puts the count back to 2, because phone had set it to 1.
    EXPECT_EQ(parse({"--preset", "phone", "-a", "x"})->gf.num_channels, 2);
    EXPECT_EQ(parse({"-a", "-m", "s", "x"})->gf.num_channels, 2);
}

TEST(Options, Presets)
{
    struct preset_row {
        const char *name;
        // The rows below are filled by position, so a new field must be added at the same place
        // here and in every row.
        int out_samplerate, lowpass, lowpass_width, highpass, no_short, quality, mode, bitrate, vbr_q, vbr_min, vbr_max;
    };
    // Fields left alone keep the defaults after quob_init (and the parser).
    const preset_row rows[] = {
        {"phone", 8000, 3200, 1000, 0, 1, 5, MONO, 16, 6, 8, 56},
        {"sw", 11025, 4800, 500, 0, 0, 5, MONO, 24, 5, 8, 64},
        {"am", 16000, 7200, 500, 0, 0, 5, MONO, 32, 5, 16, 128},
        {"fm", 22050, 9950, 880, 0, 0, 5, JOINT_STEREO, 64, 5, 24, 160},
        {"voice", 32000, 12300, 2000, 0, 1, 5, MONO, 56, 4, 32, 128},
        {"radio", 0, 15000, 0, 0, 0, 5, JOINT_STEREO, 112, 4, 64, 256},
        {"tape", 0, 18500, 2000, 0, 0, 5, JOINT_STEREO, 128, 4, 96, 320},
        {"hifi", 0, 20240, 2200, 0, 0, 2, JOINT_STEREO, 160, 3, 112, 320},
        {"cd", 0, -1, -1, -1, 0, 2, STEREO, 192, 2, 128, 320},
        {"studio", 0, -1, -1, -1, 0, 2, STEREO, 256, 0, 160, 320},
    };
    for (const preset_row &r : rows) {
        SCOPED_TRACE(r.name);
        auto p = parse({"--preset", r.name, "x"});
        const encoder_flags &g = p->gf;
        EXPECT_EQ(g.out_samplerate, r.out_samplerate);
        EXPECT_EQ(g.lowpass_freq, r.lowpass);
        EXPECT_EQ(g.lowpass_width, r.lowpass_width);
        EXPECT_EQ(g.highpass_freq, r.highpass);
        EXPECT_EQ(g.no_short_blocks, r.no_short);
        EXPECT_EQ(g.quality, r.quality);
        EXPECT_EQ(g.mode, r.mode);
        // Every preset counts as an explicit choice of mode, even where it picks joint stereo,
        // which is also the default.
        EXPECT_EQ(g.mode_fixed, 1);
        EXPECT_EQ(g.bitrate_kbps, r.bitrate);
        EXPECT_EQ(g.vbr_quality, r.vbr_q);
        EXPECT_EQ(g.vbr_min_bitrate_kbps, r.vbr_min);
        EXPECT_EQ(g.vbr_max_bitrate_kbps, r.vbr_max);
        EXPECT_EQ(g.vbr_mode, VBR_OFF);  // combine with -v for VBR
    }
    // At its place in the scan: later options win, earlier ones are overridden.
    EXPECT_EQ(parse({"--preset", "cd", "-b", "128", "x"})->gf.bitrate_kbps, 128);
    EXPECT_EQ(parse({"-b", "128", "--preset", "cd", "x"})->gf.bitrate_kbps, 192);
    // cd leaves these three fields alone, so values given before it survive. 48 kHz is stored as
    // 48000 and the width of 3 kHz as 3000.
    auto kept = parse({"--resample", "48", "--lowpass-width", "3", "--noshort", "--preset", "cd", "x"});
    EXPECT_EQ(kept->gf.out_samplerate, 48000);
    EXPECT_EQ(kept->gf.lowpass_width, 3000);
    EXPECT_EQ(kept->gf.no_short_blocks, 1);
    // A preset sets the VBR quality and limits but not the VBR mode, so the mode chosen by the
    // earlier -v stays.
    auto vbr = parse({"-v", "--preset", "studio", "x"});
    EXPECT_EQ(vbr->gf.vbr_mode, VBR_OLD);
    EXPECT_EQ(vbr->gf.vbr_quality, 0);
    EXPECT_EQ(vbr->gf.quality, 2);
    // fm alone would give VBR quality 5. The later -V replaces it with 1 and turns VBR on.
    auto fm = parse({"--preset", "fm", "-V", "1", "x"});
    EXPECT_EQ(fm->gf.vbr_mode, VBR_OLD);
    EXPECT_EQ(fm->gf.vbr_quality, 1);
}

TEST(Options, TagFields)
{
    auto p = parse({"--tt", "Title", "--ta", "Artist", "--tl", "Album", "--ty", "1999", "--tc", "Comment", "--tn", "3",
                    "--tg", "Rock", "--add-id3v2", "--pad-id3v2", "--space-id3v1", "x"});
    const tag_fields &t = p->gf.tag;
    EXPECT_STREQ(t.title, "Title");
    EXPECT_STREQ(t.artist, "Artist");
    EXPECT_STREQ(t.album, "Album");
    EXPECT_EQ(t.year, 1999);
    EXPECT_STREQ(t.comment, "Comment");
    EXPECT_EQ(t.track, 3);
    // A genre can be given by name; "Rock" is number 17, as in the printed genre list.
    EXPECT_EQ(t.genre, 17);
    EXPECT_EQ(t.flags, TAG_CHANGED | TAG_ADD_V2 | TAG_PAD_V2 | TAG_SPACE_V1);
    // --add-id3v2 cancels the earlier --id3v1-only. TAG_CHANGED is absent here because no tag
    // field was given.
    EXPECT_EQ(parse({"--id3v1-only", "--add-id3v2", "x"})->gf.tag.flags, TAG_ADD_V2);
    // The two "only" options exclude each other, and the later one wins.
    EXPECT_EQ(parse({"--id3v2-only", "--id3v1-only", "x"})->gf.tag.flags, TAG_V1_ONLY);
    EXPECT_EQ(parse({"--tg", "0", "x"})->gf.tag.genre, 0);
    // 147 is the highest genre number; 148 is refused.
    EXPECT_EQ(parse({"--tg", "147", "x"})->gf.tag.genre, 147);
}

TEST(Options, UnknownLongOptionIsNoError)
{
    // An unknown long option takes no value, so "x" is still the input name. "--" does not end the
    // options but is reported like the others, and "--Help" shows that case matters.
    auto p = parse({"--foo", "x", "--", "--Help"});
    EXPECT_EQ(p->err, "quob: unrec option --foo\nquob: unrec option --\nquob: unrec option --Help\n");
    EXPECT_STREQ(p->gf.in_path, "x");
    // No abbreviation and no attached value.
    auto q = parse({"--abr=128", "--lowp", "8", "x"});
    EXPECT_EQ(q->gf.vbr_mode, VBR_OFF);
    EXPECT_STREQ(q->gf.in_path, "8");
    EXPECT_STREQ(q->gf.out_path, "x");
}

TEST(Options, LongNamesFitOrAreRefused)
{
    // 999 characters is the limit for either name. A derived output name adds four for the suffix,
    // so 995 is the longest input that works without an output name: 995 + 4 = 999.
    const std::string name999(999, 'n'), name995(995, 'n');
    auto p = parse({name999, name999});
    EXPECT_EQ(std::strlen(p->gf.in_path), 999u);
    EXPECT_EQ(std::strlen(p->gf.out_path), 999u);
    auto q = parse({name995});
    EXPECT_EQ(std::string(q->gf.out_path), name995 + ".mp3");

    struct refused {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<refused> cases = {
        {{std::string(1000, 'i')}, prog + ": input file name is too long (1000 characters, at most 999)\n"},
        {{"in.wav", std::string(4000, 'o')}, prog + ": output file name is too long (4000 characters, at most 999)\n"},
        {{std::string(996, 'i')}, prog + ": input file name is too long to derive the output name from it (at most "
                                         "995 characters); name the output file\n"},
        {{"--decode", std::string(999, 'i')}, prog + ": input file name is too long to derive the output name from "
                                                     "it (at most 995 characters); name the output file\n"},
    };
    // These run in a separate process because a refused name ends the program.
    for (const refused &c : cases) {
        auto r = testutil::run_quob(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
    }
}

// Every path that ends the parse, through the program.
TEST(Options, ErrorsThroughProgram)
{
    struct exit_case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string u = usage();
    // Mistakes in the form of the command line are followed by the usage text, bad option values
    // by one message only. "-zy" reports both letters before a single usage text, while an excess
    // name stops the scan before --version can act. "1e-50" and "1e39" are valid as double but
    // become 0 and infinity as float, so they are refused.
    const std::vector<exit_case> cases = {
        {{"-z", "x"}, prog + ": unrec option z\n" + u},
        {{"-zy", "x"}, prog + ": unrec option z\n" + prog + ": unrec option y\n" + u},
        {{"a", "b", "c", "--version"}, prog + ": excess arg c\n" + u},
        {{"-m", "x", "in"}, prog + ": -m mode must be s/d/j/f/m not x\n" + u},
        {{"in", "-m"}, prog + ": -m mode must be s/d/j/f/m not \n" + u},
        {{"-e", "q", "in"}, prog + ": -e emp must be n/5/c not q\n" + u},
        {{"--tt", "x"}, u},  // the value swallows the only name
        {{"-S"}, u},
        {{"--foo"}, prog + ": unrec option --foo\n" + u},
        {{"--resample", "0.5", "x"}, "Must specify a samplerate with --resample\n"},
        {{"--resample", "nan", "x"}, "Must specify a samplerate with --resample\n"},
        {{"--resample", "inf", "x"}, "Must specify a samplerate with --resample\n"},
        {{"--resample", "1e12", "x"}, "Must specify a samplerate with --resample\n"},
        {{"--resample", "1e300", "x"}, "Must specify a samplerate with --resample\n"},
        {{"x", "--resample"}, "Must specify a samplerate with --resample\n"},
        {{"--lowpass", "0.0004", "x"}, "Must specify lowpass with --lowpass freq, freq >= 0.001 kHz\n"},
        {{"--lowpass", "-5", "x"}, "Must specify lowpass with --lowpass freq, freq >= 0.001 kHz\n"},
        {{"--lowpass", "nan", "x"}, "Must specify lowpass with --lowpass freq, freq >= 0.001 kHz\n"},
        {{"--lowpass", "1e12", "x"}, "Must specify lowpass with --lowpass freq, freq >= 0.001 kHz\n"},
        {{"--lowpass-width", "-1", "x"}, "Must specify lowpass width with --lowpass-width freq, freq >= 0 kHz\n"},
        {{"--lowpass-width", "inf", "x"}, "Must specify lowpass width with --lowpass-width freq, freq >= 0 kHz\n"},
        {{"--highpass", "0", "x"}, "Must specify highpass with --highpass freq, freq >= 0.001 kHz\n"},
        {{"--highpass", "1e12", "x"}, "Must specify highpass with --highpass freq, freq >= 0.001 kHz\n"},
        {{"--highpass-width", "-0.01", "x"}, "Must specify highpass width with --highpass-width freq, freq >= 0 kHz\n"},
        {{"--highpass-width", "1e12", "x"}, "Must specify highpass width with --highpass-width freq, freq >= 0 kHz\n"},
        {{"--cwlimit", "0", "x"}, "Must specify cwlimit in kHz\n"},
        {{"--cwlimit", "nan", "x"}, "Must specify cwlimit in kHz\n"},
        {{"--cwlimit", "inf", "x"}, "Must specify cwlimit in kHz\n"},
        {{"--cwlimit", "1e-50", "x"}, "Must specify cwlimit in kHz\n"},
        {{"--comp", "0.5", "x"}, "Must specify compression ratio >= 1.0\n"},
        {{"--comp", "inf", "x"}, "Must specify compression ratio >= 1.0\n"},
        {{"--comp", "nan", "x"}, "Must specify compression ratio >= 1.0\n"},
        {{"--comp", "1e39", "x"}, "Must specify compression ratio >= 1.0\n"},
        {{"--tg", "148", "x"}, "Unknown genre: 148.  Specify genre name or number\n"},
        {{"--tg", "Rocks", "x"}, "Unknown genre: Rocks.  Specify genre name or number\n"},
        {{"--preset", "CD", "x"},
         prog + ": --preset type, type must be phone, voice, fm, tape, hifi, cd or studio, not CD\n"},
        {{"x", "--preset"}, prog + ": --preset type, type must be phone, voice, fm, tape, hifi, cd or studio, not \n"},
        {{"--freeformat", "x"}, "For free format, specify a bitrate between 8 and 320kbs\n"},
        {{"--freeformat", "-b", "7", "x"}, "For free format, specify a bitrate between 8 and 320kbs\n"},
#ifndef QUOB_HAVE_VORBIS
        {{"--ogg", "x"}, "Error: QUOB not compiled with Vorbis support\n"},
        {{"x", "--ogginput", "--version"}, "Error: QUOB not compiled with Vorbis support\n"},
#endif
    };
    for (const exit_case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        // Status, standard error and standard output are compared whole, so an extra notice or a
        // message on the wrong stream fails the case.
        auto r = testutil::run_quob(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST(Options, InformationOptionsThroughProgram)
{
    // An unrecognised letter before "?" in one cluster: its message, then
    // the long help, which ends the process first.
    auto r = testutil::run_quob({"-z?"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, prog + ": unrec option z\n");
    EXPECT_NE(r.out.find("  Input options:\n"), std::string::npos);

    // An unrecognised long option does not stop the run.
    auto v = testutil::run_quob({"--foo", "--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.err, prog + ": unrec option --foo\n");

    // Information options act at their place in the scan.
    auto g = testutil::run_quob({"--genre-list", "--tg", "999"});
    EXPECT_EQ(g.status, 0);
    // The list is sorted by name, which puts number 123 on the first line.
    EXPECT_EQ(g.out.substr(0, 15), "123 A Cappella\n");
    // One line for each genre number from 0 to 147.
    EXPECT_EQ(std::count(g.out.begin(), g.out.end(), '\n'), 148);
    EXPECT_NE(g.out.find(" 17 Rock\n"), std::string::npos);
    auto e = testutil::run_quob({"--tg", "999", "--genre-list"});
    EXPECT_EQ(e.status, 1);

    // "--preset help" and "-t" are no file names: still no input needed.
    auto p = testutil::run_quob({"-t", "--preset", "help"});
    EXPECT_EQ(p.status, 0);
    EXPECT_NE(p.out.find("Presets are some shortcuts"), std::string::npos);
}

}  // namespace
