// Help, usage, preset and licence texts. Each routine prints its text after
// the version banner and ends the process.
#include <cstdio>
#include <cstdlib>

#include "frontend.h"

// Prints fixed blocks of command-line text and then leaves through std::exit, so control does not
// come back to the caller. The bare-usage routine reports a failed start: its banner goes to
// stderr and the status is 1. The other routines answer a request, so they write to stdout and end
// with status 0. The two option lists take the program name from the caller and the VBR default
// from the encoder record, so that record must be initialised first, as main does with quob_init.
// Everything else is literal text that has to be kept in step by hand with the options and presets
// it describes.
void quob_usage(encoder_flags * /*gfp*/, const char *name)
{
    // The banner goes to stderr because stdout can be the encoded output when the file name is
    // "-".
    quob_print_version(stderr);
    quob_errorf("\n");
    quob_errorf("USAGE   :  %s [options] <infile> [outfile]\n", name);
    quob_errorf("\n<infile> and/or <outfile> can be \"-\", which means stdin/stdout.\n");
    quob_errorf("\n");
    quob_errorf("Try \"%s --help\"     for more information\n", name);
    quob_errorf(" or \"%s --longhelp\" for a complete options list\n", name);
    // main calls this when argc is at most 1 and has no return of its own after the call, so the
    // exit is what stops it from going on to parse arguments and open an input. Status 1 lets a
    // script see that nothing was encoded.
    std::exit(1);
}

// Short list of the common options; gfp is read for a single number, the VBR quality, and must not
// be null.
void quob_short_help(encoder_flags *gfp, const char *name)
{
    quob_print_version(stdout);
    std::printf("\n");
    std::printf("USAGE       :  %s [options] <infile> [outfile]\n", name);
    std::printf("\n<infile> and/or <outfile> can be \"-\", which means stdin/stdout.\n");
    std::printf("\n");
    std::printf("RECOMMENDED :  ");
    std::printf("quob -h input.mp3 output.wav\n");
    std::printf("\n");
    std::printf("OPTIONS :\n");
    std::printf("    -b bitrate      set the bitrate, default 128kbps\n");
    std::printf("    -f              fast mode (lower quality)\n");
    std::printf("    -h              higher quality, but a little slower.  Recommended.\n");
    std::printf("    -k              keep ALL frequencies (disables all filters)\n");
    std::printf("                    Can cause ringing and twinkling\n");
    std::printf("    -m mode         (s)tereo, (j)oint, (f)orce or (m)ono  (default j)\n");
    std::printf("                    force = force ms_stereo on all frames.\n");
    // The number is read from the record at the time of the call rather than written into the
    // text, so it follows a changed default without an edit here.
    std::printf("    -V n            quality setting for VBR.  default n=%i\n", gfp->vbr_quality);
    std::printf("\n");
    std::printf("    --preset type   type must be phone, voice, fm, tape, hifi, cd or studio\n");
    std::printf("                    \"--preset help\" gives some more infos on these\n");
    std::printf("\n");
    std::printf("    --longhelp      full list of options\n");
    std::printf("\n");
    std::exit(0);
}

// Full option list, grouped by purpose. Some letters appear in two groups because their meaning
// depends on the mode, so a change to one of them may need an edit in both places.
void quob_help(encoder_flags *gfp, const char *name)
{
    quob_print_version(stdout);
    std::printf("\n");
    std::printf("USAGE   :  %s [options] <infile> [outfile]\n", name);
    std::printf("\n<infile> and/or <outfile> can be \"-\", which means stdin/stdout.\n");
    std::printf("\n");
    std::printf("RECOMMENDED :  ");
    std::printf("quob -h input.mp3 output.wav\n");
    std::printf("\n");
    std::printf("OPTIONS :\n");
    std::printf("  Input options:\n");
    // For raw input OpenSndFile skips header parsing, and the length is estimated from the file
    // size at two bytes per sample and channel: 400000 bytes of stereo count as 100000 samples per
    // channel.
    std::printf("    -r              input is raw pcm\n");
    // The swap comes on top of the automatic one in read_samples_pcm. On a little-endian host, raw
    // 16-bit bytes 34 12 load as 0x1234, the automatic swap gives 0x3412, and -x turns that back
    // into 0x1234; -x is thus the way to read little-endian raw data there.
    std::printf("    -x              force byte-swapping of input\n");
    std::printf("    -s sfreq        sampling frequency of input file(kHz) - default 44.1kHz\n");
    std::printf("    --mp3input      input file is a MP3 file\n");
    std::printf("    --ogginput      input file is a Ogg Vorbis file\n");
    std::printf("\n");
    std::printf("  Operational options:\n");
    std::printf("    -m <mode>       (s)tereo, (j)oint, (f)orce or (m)ono  (default j)\n");
    std::printf("                    force = force ms_stereo on all frames.\n");
    std::printf("    -a              downmix from stereo to mono file for mono encoding\n");
    std::printf("    -d              allow channels to have different blocktypes\n");
    std::printf("    -S              don't print progress report, VBR histograms\n");
    std::printf("    --ogg           encode to Ogg Vorbis instead of MP3\n");
    std::printf("    --freeformat    produce a free format bitstream\n");
    std::printf("    --decode        input=mp3 file, output=wav\n");
    // With --decode this letter concerns the WAV header; the VBR group lists it again for the Xing
    // tag.
    std::printf("    -t              disable writing wav header when using --decode\n");
    // The ratio compares the PCM rate with the MP3 rate: 44.1 kHz 16-bit stereo is 1411.2 kbps, so
    // a ratio of 11 corresponds to about 128 kbps.
    std::printf("    --comp  <arg>   choose bitrate to achive a compression ratio of <arg>\n");
    std::printf("    --athonly       only use the ATH for masking\n");
    std::printf("    --noath         disable the ATH for masking\n");
    std::printf("    --noshort       do not use short blocks\n");
    std::printf("    --voice         experimental voice mode\n");
    std::printf("    --preset type   type must be phone, voice, fm, tape, hifi, cd or studio\n");
    std::printf("                    \"--preset help\" gives some more infos on these\n");
    std::printf("\n");
    std::printf("  CBR (constant bitrate, the default) options:\n");
    std::printf("    -h              higher quality, but a little slower.  Recommended.\n");
    std::printf("    -f              fast mode (lower quality)\n");
    std::printf("    -b <bitrate>    set the bitrate in kbs, default 128kbps\n");
    std::printf("\n");
    std::printf("  ABR options:\n");
    std::printf("    --abr <bitrate> specify average bitrate desired (instead of quality)\n");
    std::printf("\n");
    std::printf("  VBR options:\n");
    std::printf("    -v              use variable bitrate (VBR)\n");
    std::printf("    --vbr-old       use old variable bitrate (VBR) routine\n");
    std::printf("    --vbr-new       use new variable bitrate (VBR) routine\n");
    std::printf("    -V n            quality setting for VBR.  default n=%i\n", gfp->vbr_quality);
    std::printf("                    0=high quality,bigger files. 9=smaller files\n");
    // Under VBR the value is a lower bound, whereas in the CBR group the same option fixes the
    // bitrate.
    std::printf("    -b <bitrate>    specify minimum allowed bitrate, default 32kbs\n");
    std::printf("    -B <bitrate>    specify maximum allowed bitrate, default 256kbs\n");
    std::printf("    -F              strictly enforce the -b option, for use with players that\n");
    std::printf("                    do not support low bitrate mp3 (Apex AD600-A DVD/mp3 player)\n");
    std::printf("    -t              disable writing Xing VBR informational tag\n");
    std::printf("    --nohist        disable VBR histogram display\n");
    std::printf("\n");
    std::printf("  MP3 header/stream options:\n");
    std::printf("    -e <emp>        de-emphasis n/5/c  (obsolete)\n");
    std::printf("    -c              mark as copyright\n");
    std::printf("    -o              mark as non-original\n");
    std::printf("    -p              error protection.  adds 16bit checksum to every frame\n");
    std::printf("                    (the checksum is computed correctly)\n");
    std::printf("    --nores         disable the bit reservoir\n");
    std::printf("    --strictly-enforce-ISO   comply as much as possible to ISO MPEG spec\n");
    std::printf("\n");
    std::printf("  Filter options:\n");
    std::printf("    -k              keep ALL frequencies (disables all filters),\n");
    std::printf("                    Can cause ringing and twinkling\n");
    std::printf("  --lowpass <freq>        frequency(kHz), lowpass filter cutoff above freq\n");
    // The doubled percent sign is needed because this is a printf format string; it prints as
    // "15%". A single one would start a conversion with no matching argument.
    std::printf("  --lowpass-width <freq>  frequency(kHz) - default 15%% of lowpass freq\n");
    std::printf("  --highpass <freq>       frequency(kHz), highpass filter cutoff below freq\n");
    std::printf("  --highpass-width <freq> frequency(kHz) - default 15%% of highpass freq\n");
    std::printf("  --resample <sfreq>  sampling frequency of output file(kHz)- default=automatic\n");
    std::printf("  --cwlimit <freq>    compute tonality up to freq (in kHz) default 8.8717\n");
    std::printf("\n");
    std::printf("  ID3 tag options:\n");
    std::printf("    --tt <title>    audio/song title (max 30 chars for version 1 tag)\n");
    std::printf("    --ta <artist>   audio/song artist (max 30 chars for version 1 tag)\n");
    std::printf("    --tl <album>    audio/song album (max 30 chars for version 1 tag)\n");
    std::printf("    --ty <year>     audio/song year of issue (1 to 9999)\n");
    // Version 1.1 takes the last two of the 30 comment bytes for a zero byte and the track number,
    // which leaves 28.
    std::printf("    --tc <comment>  user-defined text (max 30 chars for v1 tag, 28 for v1.1)\n");
    std::printf("    --tn <track>    audio/song track number (1 to 99, creates v1.1 tag)\n");
    std::printf("    --tg <genre>    audio/song genre (name or number in list)\n");
    std::printf("    --add-id3v2     force addition of version 2 tag\n");
    std::printf("    --id3v1-only    add only a version 1 tag\n");
    std::printf("    --id3v2-only    add only a version 2 tag\n");
    std::printf("    --space-id3v1   pad version 1 tag with spaces instead of nulls\n");
    std::printf("    --pad-id3v2     pad version 2 tag with extra 128 bytes\n");
    std::printf("    --genre-list    print alphabetically sorted ID3 genre list and exit\n");
    std::printf("\n");
    // By the length rule a 30-character title stays in a version 1 tag, while one of 31 characters
    // brings in version 2.
    std::printf("    Note: A version 2 tag will NOT be added unless one of the input fields\n");
    std::printf("    won't fit in a version 1 tag (e.g. the title string is longer than 30\n");
    std::printf("    characters), or the `--add-id3v2' or `--id3v2-only' options are used,\n");
    std::printf("    or output is redirected to stdout.\n");
    std::printf("\n");
#ifdef QUOB_VORBIS
    // Printed only when Vorbis support is built in; the same switch decides whether OpenSndFile
    // reads Ogg headers or stops with an error.
    std::printf("    Note: All `--t*' options (except those for track and genre) work for Ogg\n");
    std::printf("    Vorbis output, but other ID3-specific options are ignored.\n");
    std::printf("\n");
#endif
    // The bitrate table goes to the same stream as the text above, so it follows in order even
    // when the output is redirected.
    display_bitrates(stdout);
    std::exit(0);
}

// Takes no record because the table is plain text: a changed preset value does not show up here
// until the matching cell is edited.
void quob_presets_info()
{
    quob_print_version(stdout);
    std::printf("\n");
    std::printf("Presets are some shortcuts for common settings.\n");
    std::printf("They can be combined with -v if you want VBR MP3s.\n");
    std::printf("\n");
    // Columns are aligned by spaces alone, so a cell that changes width needs its padding adjusted
    // to stay under its heading.
    std::printf("                 phone   sw     am    fm  voice radio  tape  hifi   cd studio\n");
    std::printf("=============================================================================\n");
    std::printf("--resample        8.0  11.025 16.0  22.05 32.0                               \n");
    std::printf("--lowpass         3.2   4.800  7.2   9.95 12.3  15.0  18.5  20.24            \n");
    std::printf("--lowpass-width   1.0   0.500  0.5   0.88  2.0   0.0   2.0   2.20            \n");
    // A blank cell means the preset leaves that option alone: fm has none here, and example a)
    // accordingly lists no --noshort.
    std::printf("--noshort         yes                      yes                               \n");
    std::printf("-h                                                           yes   yes   yes \n");
    std::printf("-m                  m     m      m     j     m     j     j     j     s     s \n");
    std::printf("-b                 16    24     32    64    56   112   128   160   192   256 \n");
    // With -v the rows below apply, and the lower -b row replaces the upper one. For fm, -b 64
    // becomes a minimum of 24, with -V 5 and a maximum of 160.
    std::printf("-- PLUS WITH -v -------------------------------------------------------------\n");
    std::printf("-V                  6     5      5     5     4     4     4     3     2     0 \n");
    std::printf("-b                  8     8     16    24    32    64    96   112   128   160 \n");
    std::printf("-B                 56    64    128   160   128   256   320   320   320   320 \n");
    std::printf("\n");
    std::printf("EXAMPLES:\n");
    std::printf(" a) --preset fm\n");
    // Read down the fm column of the upper part; keep this line equal to those cells.
    std::printf("    equals: --resample 22.05 --lowpass 9.95 --lowpass-width 0.88 -mj -b 64\n");
    std::printf(" b) -v --preset studio\n");
    // Combines both parts of the studio column: -h and -m s from above, then -V 0, -b 160 and -B
    // 320 from the VBR rows. The 256 of the upper -b row drops out.
    std::printf("    equals: -h -m s -V 0 -b 160 -B 320\n");
    std::printf("\n");
    std::exit(0);
}

void quob_print_license()
{
    quob_print_version(stdout);
    std::printf("\n");
    std::printf("This program is free software under the MIT License (see the LICENSE file).\n");
    std::printf("\n");
    // std::exit flushes stdout, so the buffered text is written out even when it goes to a file or
    // a pipe.
    std::exit(0);
}
