// The fixed texts: usage, short and long help, preset table, version and
// licence; their streams and exit statuses through the program.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"
#include "quob.h"

namespace {

// Expected texts after the banner line. @PROG@ stands for the program name
// (argv[0]), @V@ for the VBR quality printed as the default.
const char usage_text[] = R"TXT(
USAGE   :  @PROG@ [options] <infile> [outfile]

<infile> and/or <outfile> can be "-", which means stdin/stdout.

Try "@PROG@ --help"     for more information
 or "@PROG@ --longhelp" for a complete options list
)TXT";

// The raw string opens with a line break, so the expected output has a blank line between the
// banner and the USAGE line, and it ends with one more blank line. The comparison is byte for
// byte, so spacing inside the literal counts. The RECOMMENDED line spells out quob instead of
// @PROG@, so it stays the same whatever path the program is started by.
const char short_help_text[] = R"TXT(
USAGE       :  @PROG@ [options] <infile> [outfile]

<infile> and/or <outfile> can be "-", which means stdin/stdout.

RECOMMENDED :  quob -h input.mp3 output.wav

OPTIONS :
    -b bitrate      set the bitrate, default 128kbps
    -f              fast mode (lower quality)
    -h              higher quality, but a little slower.  Recommended.
    -k              keep ALL frequencies (disables all filters)
                    Can cause ringing and twinkling
    -m mode         (s)tereo, (j)oint, (f)orce or (m)ono  (default j)
                    force = force ms_stereo on all frames.
    -V n            quality setting for VBR.  default n=@V@

    --preset type   type must be phone, voice, fm, tape, hifi, cd or studio
                    "--preset help" gives some more infos on these

    --longhelp      full list of options

)TXT";

// This text ends with a blank line because more output follows it directly: the Ogg Vorbis note in
// builds with QUOB_HAVE_VORBIS, otherwise the bitrate table. The Ogg option lines stay in the text
// for both kinds of build, so they must not be moved into the conditional note.
const char long_help_text[] = R"TXT(
USAGE   :  @PROG@ [options] <infile> [outfile]

<infile> and/or <outfile> can be "-", which means stdin/stdout.

RECOMMENDED :  quob -h input.mp3 output.wav

OPTIONS :
  Input options:
    -r              input is raw pcm
    -x              force byte-swapping of input
    -s sfreq        sampling frequency of input file(kHz) - default 44.1kHz
    --mp3input      input file is a MP3 file
    --ogginput      input file is a Ogg Vorbis file

  Operational options:
    -m <mode>       (s)tereo, (j)oint, (f)orce or (m)ono  (default j)
                    force = force ms_stereo on all frames.
    -a              downmix from stereo to mono file for mono encoding
    -d              allow channels to have different blocktypes
    -S              don't print progress report, VBR histograms
    --ogg           encode to Ogg Vorbis instead of MP3
    --freeformat    produce a free format bitstream
    --decode        input=mp3 file, output=wav
    -t              disable writing wav header when using --decode
    --comp  <arg>   choose bitrate to achive a compression ratio of <arg>
    --athonly       only use the ATH for masking
    --noath         disable the ATH for masking
    --noshort       do not use short blocks
    --voice         experimental voice mode
    --preset type   type must be phone, voice, fm, tape, hifi, cd or studio
                    "--preset help" gives some more infos on these

  CBR (constant bitrate, the default) options:
    -h              higher quality, but a little slower.  Recommended.
    -f              fast mode (lower quality)
    -b <bitrate>    set the bitrate in kbs, default 128kbps

  ABR options:
    --abr <bitrate> specify average bitrate desired (instead of quality)

  VBR options:
    -v              use variable bitrate (VBR)
    --vbr-old       use old variable bitrate (VBR) routine
    --vbr-new       use new variable bitrate (VBR) routine
    -V n            quality setting for VBR.  default n=@V@
                    0=high quality,bigger files. 9=smaller files
    -b <bitrate>    specify minimum allowed bitrate, default 32kbs
    -B <bitrate>    specify maximum allowed bitrate, default 256kbs
    -F              strictly enforce the -b option, for use with players that
                    do not support low bitrate mp3 (Apex AD600-A DVD/mp3 player)
    -t              disable writing Xing VBR informational tag
    --nohist        disable VBR histogram display

  MP3 header/stream options:
    -e <emp>        de-emphasis n/5/c  (obsolete)
    -c              mark as copyright
    -o              mark as non-original
    -p              error protection.  adds 16bit checksum to every frame
                    (the checksum is computed correctly)
    --nores         disable the bit reservoir
    --strictly-enforce-ISO   comply as much as possible to ISO MPEG spec

  Filter options:
    -k              keep ALL frequencies (disables all filters),
                    Can cause ringing and twinkling
  --lowpass <freq>        frequency(kHz), lowpass filter cutoff above freq
  --lowpass-width <freq>  frequency(kHz) - default 15% of lowpass freq
  --highpass <freq>       frequency(kHz), highpass filter cutoff below freq
  --highpass-width <freq> frequency(kHz) - default 15% of highpass freq
  --resample <sfreq>  sampling frequency of output file(kHz)- default=automatic
  --cwlimit <freq>    compute tonality up to freq (in kHz) default 8.8717

  ID3 tag options:
    --tt <title>    audio/song title (max 30 chars for version 1 tag)
    --ta <artist>   audio/song artist (max 30 chars for version 1 tag)
    --tl <album>    audio/song album (max 30 chars for version 1 tag)
    --ty <year>     audio/song year of issue (1 to 9999)
    --tc <comment>  user-defined text (max 30 chars for v1 tag, 28 for v1.1)
    --tn <track>    audio/song track number (1 to 99, creates v1.1 tag)
    --tg <genre>    audio/song genre (name or number in list)
    --add-id3v2     force addition of version 2 tag
    --id3v1-only    add only a version 1 tag
    --id3v2-only    add only a version 2 tag
    --space-id3v1   pad version 1 tag with spaces instead of nulls
    --pad-id3v2     pad version 2 tag with extra 128 bytes
    --genre-list    print alphabetically sorted ID3 genre list and exit

    Note: A version 2 tag will NOT be added unless one of the input fields
    won't fit in a version 1 tag (e.g. the title string is longer than 30
    characters), or the `--add-id3v2' or `--id3v2-only' options are used,
    or output is redirected to stdout.

)TXT";

// Unlike the other texts this one starts on the line of its opening delimiter. It is appended
// after the closing blank line of the long help, and a leading line break here would put a second
// blank line into the expected output.
const char long_help_ogg_note[] = R"TXT(    Note: All `--t*' options (except those for track and genre) work for Ogg
    Vorbis output, but other ID3-specific options are ignored.

)TXT";

// The blanks at the ends of the table rows are part of the expected output; an editor that strips
// trailing spaces would break both the comparison and the width check in the PresetTable test.
// There is no placeholder in this text, so expected() just puts the banner before it.
const char preset_text[] = R"TXT(
Presets are some shortcuts for common settings.
They can be combined with -v if you want VBR MP3s.

                 phone   sw     am    fm  voice radio  tape  hifi   cd studio
=============================================================================
--resample        8.0  11.025 16.0  22.05 32.0                               
--lowpass         3.2   4.800  7.2   9.95 12.3  15.0  18.5  20.24            
--lowpass-width   1.0   0.500  0.5   0.88  2.0   0.0   2.0   2.20            
--noshort         yes                      yes                               
-h                                                           yes   yes   yes 
-m                  m     m      m     j     m     j     j     j     s     s 
-b                 16    24     32    64    56   112   128   160   192   256 
-- PLUS WITH -v -------------------------------------------------------------
-V                  6     5      5     5     4     4     4     3     2     0 
-b                  8     8     16    24    32    64    96   112   128   160 
-B                 56    64    128   160   128   256   320   320   320   320 

EXAMPLES:
 a) --preset fm
    equals: --resample 22.05 --lowpass 9.95 --lowpass-width 0.88 -mj -b 64
 b) -v --preset studio
    equals: -h -m s -V 0 -b 160 -B 320

)TXT";

// Takes the string by value and edits that copy, so the text constants can be passed again and
// again. The search text must not be empty, since find would then match at each position and the
// loop would not end.
std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    // The search goes on behind the inserted text, so a replacement that happens to contain the
    // search text is not expanded again. With "n=@V@" and "4" the match is at 2, the string
    // becomes "n=4" and the next search starts at 3.
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
    return s;
}

// Gives the print function a temporary stream in place of stdout or stderr and returns what was
// written to it, so the output of linked library functions can be compared with that of the
// program run as a process.
std::string captured(void (*print)(FILE *))
{
    FILE *f = std::tmpfile();
    print(f);
    // A stream opened for update needs a repositioning call between writing and reading; this one
    // also takes the reading back to the first byte.
    std::rewind(f);
    std::string out;
    // An int, not a char, so that EOF stays distinct from a byte of value 0xFF.
    int c;
    while ((c = std::fgetc(f)) != EOF) out += (char)c;
    std::fclose(f);
    return out;
}

// The banner comes from the linked quob_print_version instead of being typed in, so a new version
// number needs no edit here. These tests therefore check that the program prints the same banner,
// not how it is worded.
std::string banner() { return captured(quob_print_version); }

// Builds the whole expected output of one request: banner first, then the text with its
// placeholders filled in. The default of 4 is the VBR quality the help shows when no -V comes
// before it.
std::string expected(const char *text, int vbr_quality = 4)
{
    std::string t = replace_all(text, "@PROG@", QUOB_BINARY);
    return banner() + replace_all(t, "@V@", std::to_string(vbr_quality));
}

// Joins the parts in the order the program must print them: banner, option list, the note if
// Vorbis is built in, then the bitrate table.
std::string long_help(int vbr_quality = 4)
{
    std::string t = expected(long_help_text, vbr_quality);
#ifdef QUOB_HAVE_VORBIS
    t += long_help_ogg_note;
#endif
    // The table is taken from the linked display_bitrates, so this pins its place at the end of
    // the output and leaves the numbers in it unchecked.
    return t + captured(display_bitrates);
}

TEST(Help, NoArgumentsPrintsUsageOnStderr)
{
    // An empty list means the program gets no arguments beyond its own name. That counts as wrong
    // use: status 1 and the text on stderr, while a help request gives status 0 and writes to
    // stdout.
    auto r = testutil::run_quob({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, expected(usage_text));
}

TEST(Help, ShortHelp)
{
    for (const char *option : {"--help", "--usage"}) {
        SCOPED_TRACE(option);
        auto r = testutil::run_quob({option});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, expected(short_help_text));
    }
    // The default shown is the VBR quality at the place of the request.
    auto after = testutil::run_quob({"-V", "7", "--help"});
    // Arguments take effect from left to right. Here -V 7 has been read when --help prints, so the
    // text shows 7; in the reversed order below the help is printed before -V is reached and still
    // shows 4.
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(after.out, expected(short_help_text, 7));
    auto before = testutil::run_quob({"--help", "-V", "7"});
    EXPECT_EQ(before.status, 0);
    EXPECT_EQ(before.out, expected(short_help_text, 4));
}

TEST(Help, LongHelpEndsWithBitrateTable)
{
    for (const char *option : {"--longhelp", "-?"}) {
        SCOPED_TRACE(option);
        // The input name after the option shows that the help request wins over an encoding run:
        // status 0 and an empty stderr, though this test creates no in.wav.
        auto r = testutil::run_quob({option, "in.wav"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, long_help());
    }
    // The value is attached to the option this time, which must work like the separate form in the
    // ShortHelp test.
    auto r = testutil::run_quob({"-V9", "--longhelp"});
    EXPECT_EQ(r.out, long_help(9));
#ifndef QUOB_HAVE_VORBIS
    // The Ogg Vorbis option lines stay; only the tag note goes.
    EXPECT_NE(r.out.find("    --ogg           encode to Ogg Vorbis instead of MP3\n"), std::string::npos);
    // This phrase occurs in the note and nowhere else in the long help, so its absence shows that
    // the note was left out.
    EXPECT_EQ(r.out.find("Vorbis output, but"), std::string::npos);
#endif
}

TEST(Help, PresetTable)
{
    auto r = testutil::run_quob({"--preset", "help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, expected(preset_text));
    // The table lines (from the header row to the -B row) are 77 characters.
    std::istringstream lines(preset_text);
    std::string line;
    int table_lines = 0;
    bool in_table = false;
    while (std::getline(lines, line)) {
        // Searching backwards from position 0 can match just at the start of the line, which makes
        // this a prefix test. It finds the header row with the preset names.
        if (line.rfind("                 phone", 0) == 0) in_table = true;
        if (!in_table) continue;
        // The blank line before EXAMPLES closes the table; the example lines have other lengths.
        if (line.empty()) break;
        EXPECT_EQ(line.size(), 77u) << line;
        table_lines++;
    }
    // Header, rule, seven option rows, the separator for -v and three more rows make 13. Without
    // this count the width check would pass unnoticed if the header row were never found.
    EXPECT_EQ(table_lines, 13);
}

TEST(Help, VersionAndLicence)
{
    // Both options must give this one text, so the licence line follows the banner for --version
    // as well.
    const std::string text = banner() +
                             "\n"
                             "This program is free software under the MIT License (see the LICENSE file).\n"
                             "\n";
    for (const char *option : {"--version", "--license"}) {
        SCOPED_TRACE(option);
        auto r = testutil::run_quob({option});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, text);
    }
    // The LICENSE file the text points at is the MIT licence.
    EXPECT_EQ(testutil::read_file(QUOB_TEST_DATA "/../../LICENSE").rfind("MIT License\n", 0), 0u);
}

}  // namespace
