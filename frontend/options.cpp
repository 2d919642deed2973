// Command-line parsing: options, presets, file names, the derived output
// name and the input type. Every error ends the process (status 1), every
// information option too (status 0); on return the settings are complete.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "frontend.h"

namespace {

// Room for a name in `in_path`/`out_path`, terminator excluded.
constexpr size_t MAX_NAME_LENGTH = QUOB_PATH_SIZE - 1;
// Suffixes of derived output names; all four characters long.
constexpr size_t SUFFIX_LENGTH = 4;

// Working values of one parse.
struct parse_state {
    // Borrowed from the caller: handlers write settings straight into it while the scan runs, so a
    // later option overrides an earlier one that sets the same field.
    encoder_flags *gfp;
    const char *program;  // argv[0] as the process received it
    // Once set, it stops the argument loop in quob_parse_args, which then goes to the usage text.
    int error;            // unrecognised letter, bad -m/-e value, surplus name
    // Tells -a apart from -m m. Both select MONO, but with -a the input still counts as two
    // channels when num_channels is set.
    int downmix;          // -a given
    // Held back until the scan is over, because -h, -f, -v, -V and the presets write quality
    // directly. The mark for "not given" is -1 since 0 is a valid quality.
    int pending_quality;  // -q value, -1 when none
    // Selects the destination of the next name: 0 is the input, 1 the output, 2 means both are
    // taken.
    int names;            // file names seen
};

// Whole-number value of `text` read like atoi, saturated to the int range
// instead of overflowing.
int parse_int(const char *text) { return quob_atoi_bounded(text, INT_MIN, INT_MAX); }

// Needs lo <= hi. With the range 0 to 9, 12 becomes 9 and -3 becomes 0.
int clamp_int(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Real value of `text` read like atof: text that is no number gives 0.
double parse_real(const char *text) { return std::strtod(text, nullptr); }

// True when `v` is finite and fits a float.
bool fits_float(double v) { return std::isfinite(v) && std::fabs(v) <= FLT_MAX; }

// Hz from a value in kHz: truncation of khz * 1000 + 0.5. False when the
// value is not finite or the result does not fit an int.
bool khz_to_hz(double khz, int *hz)
{
    // Adding half and then truncating rounds values above zero to the nearest Hz: 12.3456 kHz
    // gives 12346.1, stored as 12346.
    double v = khz * 1000.0 + 0.5;
    // Must come before the cast, since converting an out-of-range double to int is undefined. The
    // limits lie one beyond the int range and are excluded, because truncation still brings
    // 2147483647.9 down to INT_MAX.
    if (!std::isfinite(v) || v <= (double)INT_MIN - 1.0 || v >= (double)INT_MAX + 1.0) return false;
    *hz = (int)v;
    return true;
}

// As khz_to_hz, with the value first rounded to single precision (sample
// rates: 44.1 gives 44100, 22.05 gives 22050).
bool khz_to_hz_single(double khz, int *hz)
{
    // Narrowing a double beyond the float range is undefined, so the range is tested before the
    // cast below.
    if (!fits_float(khz)) return false;
    // The float nearest to 44.1 is about 44.0999985. Times 1000 plus 0.5 that is about 44100.498,
    // which truncates to 44100.
    return khz_to_hz((double)(float)khz, hz);
}

// Marked noreturn so that handlers can go on after a failed check knowing that the value passed
// it.
[[noreturn]] void fail(const char *message)
{
    // The message goes through "%s", so a percent sign in it is printed rather than read as a
    // conversion.
    quob_errorf("%s", message);
    std::exit(1);
}

#ifndef QUOB_VORBIS
// Exists only in builds without Vorbis, where the table entries for --ogginput and --ogg call it.
[[noreturn]] void no_vorbis() { fail("Error: QUOB not compiled with Vorbis support\n"); }
#endif

// Stores a file name; names that do not fit the field are refused whole.
void add_file_name(parse_state *ps, const char *arg)
{
    encoder_flags *gfp = ps->gfp;
    char *field;
    // Names are taken by position, wherever options stand between them. An empty argument counts
    // as a name too: as input it leads to the usage text, as output it leaves the name to be
    // derived.
    if (ps->names == 0) {
        field = gfp->in_path;
    } else if (ps->names == 1) {
        field = gfp->out_path;
    } else {
        // A surplus "-" is passed over silently, while any other third name is reported and ends
        // the scan.
        if (std::strcmp(arg, "-") != 0) {
            quob_errorf("%s: excess arg %s\n", ps->program, arg);
            ps->error = 1;
        }
        return;
    }
    size_t len = std::strlen(arg);
    if (len > MAX_NAME_LENGTH) {
        quob_errorf("%s: %s file name is too long (%zu characters, at most %zu)\n", ps->program,
                    ps->names == 0 ? "input" : "output", len, MAX_NAME_LENGTH);
        std::exit(1);
    }
    // The length check above guarantees room for len characters plus the terminator, which len + 1
    // copies along.
    std::memcpy(field, arg, len + 1);
    ps->names++;
}

// ---- presets

struct preset {
    // Matched exactly, case included, against the value of --preset.
    const char *name;
    // This field and the next four can carry a mark that leaves the current setting untouched. The
    // marks differ per field, so a new row must use the one given for its column.
    int out_samplerate;  // -1: left alone
    int lowpass_freq;
    int lowpass_width;   // -2: left alone
    int highpass_freq;   // 0: left alone
    int no_short_blocks; // 0: left alone
    // From here to the end of the struct the values are copied unconditionally, so a row has to
    // give a real value for each.
    int quality;
    int mode;
    int bitrate_kbps;
    int vbr_quality;
    int vbr_min_bitrate_kbps;
    int vbr_max_bitrate_kbps;
};

// Used for lowpass_width alone. The other columns have marks of their own: -1 for the sample rate
// and 0 for the highpass and short-block fields.
constexpr int KEEP = -2;

// Combine with -v, -V, --vbr-old, --vbr-new or --abr for VBR: a preset
// sets the VBR limits but not the VBR mode.
constexpr preset presets[] = {
    {"phone", 8000, 3200, 1000, 0, 1, 5, MONO, 16, 6, 8, 56},
    {"sw", 11025, 4800, 500, 0, 0, 5, MONO, 24, 5, 8, 64},
    {"am", 16000, 7200, 500, 0, 0, 5, MONO, 32, 5, 16, 128},
    {"fm", 22050, 9950, 880, 0, 0, 5, JOINT_STEREO, 64, 5, 24, 160},
    {"voice", 32000, 12300, 2000, 0, 1, 5, MONO, 56, 4, 32, 128},
    {"radio", -1, 15000, 0, 0, 0, 5, JOINT_STEREO, 112, 4, 64, 256},
    {"tape", -1, 18500, 2000, 0, 0, 5, JOINT_STEREO, 128, 4, 96, 320},
    {"hifi", -1, 20240, 2200, 0, 0, 2, JOINT_STEREO, 160, 3, 112, 320},
    // cd and studio switch both filters off.
    {"cd", -1, -1, KEEP, -1, 0, 2, STEREO, 192, 2, 128, 320},
    {"studio", -1, -1, KEEP, -1, 0, 2, STEREO, 256, 0, 160, 320},
};

// Has the signature of a long_handler so it can sit in the option table. Position on the command
// line matters: "--preset cd -b 128" ends with 128 kbps, "-b 128 --preset cd" with 192.
void apply_preset(parse_state *ps, const char *type)
{
    encoder_flags *gfp = ps->gfp;
    // Tested ahead of the table, because no row is named "help".
    if (std::strcmp(type, "help") == 0) quob_presets_info();
    for (const preset &p : presets) {
        if (std::strcmp(type, p.name) != 0) continue;
        if (p.out_samplerate != -1) gfp->out_samplerate = p.out_samplerate;
        // Written without a test, so the -1 of cd and studio replaces a lowpass set earlier.
        gfp->lowpass_freq = p.lowpass_freq;
        if (p.lowpass_width != KEEP) gfp->lowpass_width = p.lowpass_width;
        if (p.highpass_freq != 0) gfp->highpass_freq = p.highpass_freq;
        // A preset can turn short blocks off but does not turn them back on after --noshort.
        if (p.no_short_blocks) gfp->no_short_blocks = 1;
        // A -q anywhere on the command line still overrides this, since it is applied after the
        // scan.
        gfp->quality = p.quality;
        gfp->mode = p.mode;
        // Marks the mode as chosen, just as -m and -a do.
        gfp->mode_fixed = 1;
        gfp->bitrate_kbps = p.bitrate_kbps;
        gfp->vbr_quality = p.vbr_quality;
        gfp->vbr_min_bitrate_kbps = p.vbr_min_bitrate_kbps;
        gfp->vbr_max_bitrate_kbps = p.vbr_max_bitrate_kbps;
        return;
    }
    quob_errorf("%s: --preset type, type must be phone, voice, fm, tape, hifi, cd or studio, not %s\n",
                ps->program, type);
    // Reached when no row matched. An empty value, as from --preset in last place, ends here as
    // well.
    std::exit(1);
}

// ---- long options

using long_handler = void (*)(parse_state *ps, const char *value);

// One row of the long-option table. The handlers are plain function pointers, so a lambda used in
// a row must not capture anything; all state comes in through ps.
struct long_option {
    const char *name;
    // When false the handler receives nullptr and must not read its value; when true it receives a
    // string, possibly empty.
    bool takes_value;
    long_handler handle;
};

// Takes kHz and stores Hz: "--resample 22.05" stores 22050. Text that is no number reads as 0 and
// fails the test for at least 1 kHz.
void opt_resample(parse_state *ps, const char *value)
{
    double v = parse_real(value);
    int hz = 0;
    // The single-precision value is checked; not finite or too large fails too.
    if (!fits_float(v) || !((float)v >= 1.0f) || !khz_to_hz_single(v, &hz))
        fail("Must specify a samplerate with --resample\n");
    ps->gfp->out_samplerate = hz;
}

// Selects average bit rate and its target in one step. Out-of-range values are pulled in rather
// than refused: 500 becomes 310, and 0 becomes 4.
void opt_abr(parse_state *ps, const char *value)
{
    ps->gfp->vbr_mode = VBR_ABR;
    ps->gfp->abr_bitrate_kbps = clamp_int(parse_int(value), 4, 310);
}

// A filter frequency or width in kHz, as Hz of at least min_hz; anything
// else ends with the option's message.
int filter_hz(const char *value, int min_hz, const char *message)
{
    int hz = 0;
    if (!khz_to_hz(parse_real(value), &hz) || hz < min_hz) fail(message);
    return hz;
}

void opt_lowpass(parse_state *ps, const char *value)
{
    ps->gfp->lowpass_freq = filter_hz(value, 1, "Must specify lowpass with --lowpass freq, freq >= 0.001 kHz\n");
}

void opt_lowpass_width(parse_state *ps, const char *value)
{
    ps->gfp->lowpass_width =
        filter_hz(value, 0, "Must specify lowpass width with --lowpass-width freq, freq >= 0 kHz\n");
}

void opt_highpass(parse_state *ps, const char *value)
{
    ps->gfp->highpass_freq = filter_hz(value, 1, "Must specify highpass with --highpass freq, freq >= 0.001 kHz\n");
}

void opt_highpass_width(parse_state *ps, const char *value)
{
    ps->gfp->highpass_width =
        filter_hz(value, 0, "Must specify highpass width with --highpass-width freq, freq >= 0 kHz\n");
}

// Kept in kHz as a float, without conversion to Hz. The test is made on the float, so a positive
// value too small for one, such as 1e-50, rounds to 0 and is refused.
void opt_cwlimit(parse_state *ps, const char *value)
{
    double v = parse_real(value);
    if (!fits_float(v) || !((float)v > 0.0f)) fail("Must specify cwlimit in kHz\n");
    ps->gfp->cw_limit_khz = (float)v;
}

// The ratio is compared after rounding to float, so what is checked is exactly what is stored. A
// ratio of 1.0 is accepted.
void opt_comp(parse_state *ps, const char *value)
{
    double v = parse_real(value);
    if (!fits_float(v) || !((float)v >= 1.0f)) fail("Must specify compression ratio >= 1.0\n");
    ps->gfp->compression_ratio = (float)v;
}

// The tag code decides whether the text names a genre. Any nonzero result ends the run, so an
// unknown genre is not silently dropped.
void opt_tg(parse_state *ps, const char *value)
{
    if (id3tag_set_genre(&ps->gfp->tag, value) != 0) {
        quob_errorf("Unknown genre: %s.  Specify genre name or number\n", value);
        std::exit(1);
    }
}

// Ends the process during the scan, so no input name is needed and later arguments are not looked
// at.
void opt_genre_list(parse_state *, const char *)
{
    id3tag_genre_list(genre_list_handler, nullptr);
    std::exit(0);
}

// Searched from the top by exact name. Handlers run at once in command-line order, so where two of
// them set the same field the later option wins.
const long_option long_options[] = {
    {"resample", true, opt_resample},
    {"vbr-old", false, [](parse_state *ps, const char *) {
         // This option, --vbr-new, --abr and -v all write vbr_mode outright, so the last one given
         // decides.
         ps->gfp->vbr_mode = VBR_OLD;
         ps->gfp->quality = 2;
     }},
    {"vbr-new", false, [](parse_state *ps, const char *) {
         ps->gfp->vbr_mode = VBR_NEW;
         ps->gfp->quality = 2;
     }},
    {"abr", true, opt_abr},
    {"mp3input", false, [](parse_state *ps, const char *) { ps->gfp->input_format = INPUT_FORMAT_MP3; }},
#ifdef QUOB_VORBIS
    {"ogginput", false, [](parse_state *ps, const char *) { ps->gfp->input_format = INPUT_FORMAT_OGG; }},
    {"ogg", false, [](parse_state *ps, const char *) { ps->gfp->ogg_output = 1; }},
#else
    {"ogginput", false, [](parse_state *, const char *) { no_vorbis(); }},
    {"ogg", false, [](parse_state *, const char *) { no_vorbis(); }},
#endif
    {"voice", false, [](parse_state *ps, const char *) {
         // Separate from "--preset voice": this one sets a 12000 Hz lowpass rather than 12300 and
         // leaves mode, bitrate and sample rate alone.
         ps->gfp->lowpass_freq = 12000;
         ps->gfp->vbr_max_bitrate_kbps = 160;
         ps->gfp->no_short_blocks = 1;
     }},
    {"noshort", false, [](parse_state *ps, const char *) { ps->gfp->no_short_blocks = 1; }},
    {"decode", false, [](parse_state *ps, const char *) { ps->gfp->decode_only = 1; }},
    {"noath", false, [](parse_state *ps, const char *) { ps->gfp->no_ath = 1; }},
    {"nores", false, [](parse_state *ps, const char *) {
         // Changes padding along with the reservoir, so the two settings move together.
         ps->gfp->disable_reservoir = 1;
         ps->gfp->padding_type = PADDING_NEVER;
     }},
    {"strictly-enforce-ISO", false, [](parse_state *ps, const char *) { ps->gfp->strict_iso = 1; }},
    {"athonly", false, [](parse_state *ps, const char *) { ps->gfp->ath_only = 1; }},
    {"athlower", true, [](parse_state *ps, const char *v) { ps->gfp->ath_lower_db = parse_int(v); }},
    {"freeformat", false, [](parse_state *ps, const char *) { ps->gfp->free_format = 1; }},
    {"athshort", false, [](parse_state *ps, const char *) { ps->gfp->ath_short = 1; }},
    {"nohist", false, [](parse_state *ps, const char *) { ps->gfp->bitrate_histogram = 0; }},
    {"tt", true, [](parse_state *ps, const char *v) { id3tag_set_title(&ps->gfp->tag, v); }},
    {"ta", true, [](parse_state *ps, const char *v) { id3tag_set_artist(&ps->gfp->tag, v); }},
    {"tl", true, [](parse_state *ps, const char *v) { id3tag_set_album(&ps->gfp->tag, v); }},
    {"ty", true, [](parse_state *ps, const char *v) { id3tag_set_year(&ps->gfp->tag, v); }},
    {"tc", true, [](parse_state *ps, const char *v) { id3tag_set_comment(&ps->gfp->tag, v); }},
    {"tn", true, [](parse_state *ps, const char *v) { id3tag_set_track(&ps->gfp->tag, v); }},
    {"tg", true, opt_tg},
    {"add-id3v2", false, [](parse_state *ps, const char *) { id3tag_add_v2(&ps->gfp->tag); }},
    {"id3v1-only", false, [](parse_state *ps, const char *) { id3tag_v1_only(&ps->gfp->tag); }},
    {"id3v2-only", false, [](parse_state *ps, const char *) { id3tag_v2_only(&ps->gfp->tag); }},
    {"space-id3v1", false, [](parse_state *ps, const char *) { id3tag_space_v1(&ps->gfp->tag); }},
    {"pad-id3v2", false, [](parse_state *ps, const char *) { id3tag_pad_v2(&ps->gfp->tag); }},
    {"genre-list", false, opt_genre_list},
    {"lowpass", true, opt_lowpass},
    {"lowpass-width", true, opt_lowpass_width},
    {"highpass", true, opt_highpass},
    {"highpass-width", true, opt_highpass_width},
    {"cwlimit", true, opt_cwlimit},
    {"comp", true, opt_comp},
    {"altpsytune", false, [](parse_state *ps, const char *) {
         // Also sets the flag that -Z sets, so giving -Z as well adds nothing.
         ps->gfp->alt_psy_tuning = 1;
         ps->gfp->experimental_z = 1;
     }},
    {"version", false, [](parse_state *, const char *) { quob_print_license(); }},
    {"license", false, [](parse_state *, const char *) { quob_print_license(); }},
    {"help", false, [](parse_state *ps, const char *) { quob_short_help(ps->gfp, ps->program); }},
    {"usage", false, [](parse_state *ps, const char *) { quob_short_help(ps->gfp, ps->program); }},
    {"longhelp", false, [](parse_state *ps, const char *) { quob_help(ps->gfp, ps->program); }},
    {"preset", true, apply_preset},
};

// Handles "--name"; returns 1 when the option used the next argument.
int handle_long_option(parse_state *ps, const char *name, const char *next, bool has_next)
{
    // The whole name has to match: abbreviations and the "--name=value" form are not recognised.
    for (const long_option &opt : long_options) {
        if (std::strcmp(name, opt.name) != 0) continue;
        opt.handle(ps, opt.takes_value ? next : nullptr);
        // The result is added to the loop index in quob_parse_args. For "--abr 128 in.wav" it is
        // 1, so 128 is not taken for a file name.
        return opt.takes_value && has_next ? 1 : 0;
    }
    // Not an error: the scan goes on.
    quob_errorf("%s: unrec option --%s\n", ps->program, name);
    // Nothing is consumed, so a word meant as the value of an unknown option is next read as an
    // argument of its own, usually a file name.
    return 0;
}

// ---- short options

bool takes_value(char letter)
{
    switch (letter) {
    case 's': case 'm': case 'q': case 'b': case 'B': case 'V': case 'e': case 'X':
        return true;
    default:
        return false;
    }
}

// Applies one letter. The value is non-null for letters accepted by takes_value and null for the
// rest. Errors are recorded in ps->error rather than ending the process here.
void handle_short_option(parse_state *ps, char letter, const char *value)
{
    encoder_flags *gfp = ps->gfp;
    switch (letter) {
    case 'r':
#ifdef QUOB_SNDFILE
        quob_errorf("WARNING: libsndfile may ignore -r and perform fseek's on the input.\n"
                    "Compile without libsndfile if this is a problem.\n");
#endif
        // Provisional, since a .mp3 or .ogg suffix on the input name replaces it after the scan.
        gfp->input_format = INPUT_FORMAT_RAW;
        break;
    case 'x': gfp->swap_bytes = 1; break;
    case 's': {
        // No range of its own: a value that is not finite or does not fit
        // is stored as 0 Hz, which the parameter set-up refuses.
        int hz = 0;
        if (!khz_to_hz_single(parse_real(value), &hz)) hz = 0;
        gfp->in_samplerate = hz;
        break;
    }
    case 'm':
        gfp->mode_fixed = 1;
        // Just the first character counts, so "-m joint" equals "-m j". An empty value has '\0'
        // here and falls to the error case.
        switch (value[0]) {
        case 's': gfp->mode = STEREO; break;
        case 'j': gfp->mode = JOINT_STEREO; break;
        case 'f':
            // Joint stereo as with 'j', plus the flag that forces mid/side coding.
            gfp->mode = JOINT_STEREO;
            gfp->force_ms = 1;
            break;
        case 'd': gfp->mode = DUAL_CHANNEL; break;
        case 'm': gfp->mode = MONO; break;
        default:
            quob_errorf("%s: -m mode must be s/d/j/f/m not %s\n", ps->program, value);
            ps->error = 1;
            break;
        }
        break;
    case 'a':
        // Output mode is the same as for -m m; the downmix mark is what keeps the input at two
        // channels.
        gfp->mode = MONO;
        gfp->mode_fixed = 1;
        ps->downmix = 1;
        break;
    case 'd': gfp->allow_diff_short = 1; break;
    case 'S': gfp->silent = 1; break;
    case 't':
        gfp->write_vbr_tag = 0;
        gfp->disable_wav_header = 1;
        break;
    case 'h': gfp->quality = 2; break;
    case 'f': gfp->quality = 7; break;
    // Only remembered here. With "-q 5 -V 4" the -V case stores quality 2, and the 5 replaces it
    // at the end.
    case 'q': ps->pending_quality = clamp_int(parse_int(value), 0, 9); break;
    case 'b':
        gfp->bitrate_kbps = parse_int(value);
        // Also serves as the lower VBR limit, so -b after a preset replaces the preset's minimum
        // too.
        gfp->vbr_min_bitrate_kbps = gfp->bitrate_kbps;
        break;
    case 'B': gfp->vbr_max_bitrate_kbps = parse_int(value); break;
    case 'v':
        gfp->vbr_mode = VBR_OLD;
        gfp->quality = 2;
        break;
    case 'V':
        // Keeps a VBR mode already chosen: "--vbr-new -V 3" stays VBR_NEW, while -V alone turns on
        // VBR_OLD.
        if (gfp->vbr_mode == VBR_OFF) gfp->vbr_mode = VBR_OLD;
        gfp->vbr_quality = clamp_int(parse_int(value), 0, 9);
        gfp->quality = 2;
        break;
    case 'F': gfp->vbr_hard_min = 1; break;
    case 'e':
        // Judged by the first character, as for -m: "5" and "50" both select 50/15 emphasis.
        switch (value[0]) {
        case 'n': gfp->emphasis = EMPHASIS_NONE; break;
        case '5': gfp->emphasis = EMPHASIS_50_15; break;
        case 'c': gfp->emphasis = EMPHASIS_CCITT; break;
        default:
            quob_errorf("%s: -e emp must be n/5/c not %s\n", ps->program, value);
            ps->error = 1;
            break;
        }
        break;
    case 'c': gfp->copyright = 1; break;
    case 'o': gfp->original = 0; break;
    case 'p': gfp->error_protection = 1; break;
    case 'k':
        // Sets both cutoffs to -1, as the cd and studio presets do. A later --lowpass or
        // --highpass sets its own filter again.
        gfp->lowpass_freq = -1;
        gfp->highpass_freq = -1;
        break;
    case 'X': gfp->experimental_x = parse_int(value); break;
    // Accepted without effect, so it does not reach the error case.
    case 'Y': break;
    case 'Z': gfp->experimental_z = 1; break;
    case 'g': gfp->frame_analyzer = 1; break;
    case '?': quob_help(gfp, ps->program);  // does not return
    default:
        quob_errorf("%s: unrec option %c\n", ps->program, letter);
        // Stricter than for long options: an unknown letter stops the scan, an unknown long name
        // does not.
        ps->error = 1;
        break;
    }
}

// Handles a cluster "-abc"; returns 1 when a letter used the next argument.
int handle_cluster(parse_state *ps, const char *arg, const char *next, bool has_next)
{
    // Starts behind the dash. Flags may be joined, and the first letter that takes a value ends
    // the cluster: in "-hb128" h is a flag and 128 goes to b.
    for (const char *p = arg + 1; *p != '\0'; p++) {
        const char letter = *p;
        if (!takes_value(letter)) {
            handle_short_option(ps, letter, nullptr);
            continue;
        }
        if (p[1] != '\0') {  // -b128: the rest of the argument
            handle_short_option(ps, letter, p + 1);
            return 0;
        }
        handle_short_option(ps, letter, next);  // -b 128
        // With "-hb 192" the value is the next argument, and returning 1 makes the main loop skip
        // it. As the last argument b gets the empty text and nothing is skipped.
        return has_next ? 1 : 0;
    }
    return 0;
}

// An existing output that is neither a regular file nor a directory (the
// latter cannot be created and is refused when the output is opened).
bool is_stream_output(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// The length is compared first, because name + n - s would otherwise point before the start of a
// short name. The comparison is exact, so ".MP3" does not match ".mp3".
bool ends_with(const char *name, const char *suffix)
{
    size_t n = std::strlen(name), s = std::strlen(suffix);
    return n >= s && std::strcmp(name + n - s, suffix) == 0;
}

}  // namespace

// Callback for id3tag_genre_list, printing one genre per line with the number padded to three
// columns so the names line up.
void genre_list_handler(int num, const char *name, void * /*cookie*/) { std::printf("%3d %s\n", num, name); }

void quob_parse_args(encoder_flags *gfp, int argc, char **argv)
{
    parse_state ps{gfp, argc > 0 && argv[0] ? argv[0] : "quob", 0, 0, -1, 0};

    // The program's own defaults over the library's.
    gfp->silent = 0;
    gfp->bitrate_histogram = 1;
    gfp->id3v1_enabled = 1;
    gfp->in_path[0] = '\0';
    gfp->out_path[0] = '\0';
    id3tag_init(&gfp->tag);

    for (int i = 1; i < argc && !ps.error; i++) {
        const char *arg = argv[i];
        const bool has_next = i + 1 < argc;
        // A value option as the last argument takes the empty text.
        const char *next = has_next ? argv[i + 1] : "";
        if (arg[0] != '-' || arg[1] == '\0')
            add_file_name(&ps, arg);
        else if (arg[1] == '-')
            i += handle_long_option(&ps, arg + 2, next, has_next);
        else
            i += handle_cluster(&ps, arg, next, has_next);
    }

    if (ps.error || gfp->in_path[0] == '\0') quob_usage(gfp, ps.program);

    if (gfp->in_path[0] == '-') gfp->silent = 1;

    if (gfp->out_path[0] == '\0') {
        if (std::strcmp(gfp->in_path, "-") == 0) {
            std::strcpy(gfp->out_path, "-");
        } else {
            const char *suffix = gfp->decode_only ? ".wav" : (gfp->ogg_output ? ".ogg" : ".mp3");
            size_t len = std::strlen(gfp->in_path);
            if (len + SUFFIX_LENGTH > MAX_NAME_LENGTH) {
                quob_errorf("%s: input file name is too long to derive the output name from it "
                            "(at most %zu characters); name the output file\n",
                            ps.program, MAX_NAME_LENGTH - SUFFIX_LENGTH);
                std::exit(1);
            }
            std::memcpy(gfp->out_path, gfp->in_path, len);
            std::memcpy(gfp->out_path + len, suffix, SUFFIX_LENGTH + 1);
        }
    }

    // Standard output, and any other output that is no regular file (a
    // named pipe, a device such as /dev/stdout), cannot be reopened to
    // complete it: no VBR header, and the tag goes to its start.
    if (gfp->out_path[0] == '-' || is_stream_output(gfp->out_path)) {
        gfp->write_vbr_tag = 0;
        if (gfp->id3v1_enabled) {
            gfp->id3v1_enabled = 0;
            quob_errorf("ID3 version 1 tagging not supported for stdout.\n");
            quob_errorf("Converting any ID3 tag data to version 2 format.\n");
            id3tag_v2_only(&gfp->tag);
        }
    }

    // The suffix wins over -r, --mp3input and --ogginput; case-sensitive.
    if (ends_with(gfp->in_path, ".mp3"))
        gfp->input_format = INPUT_FORMAT_MP3;
    else if (ends_with(gfp->in_path, ".ogg"))
        gfp->input_format = INPUT_FORMAT_OGG;

    // The input header overwrites this later.
    gfp->num_channels = (gfp->mode == MONO && !ps.downmix) ? 1 : 2;

    if (ps.pending_quality >= 0) gfp->quality = ps.pending_quality;

    if (gfp->free_format && gfp->bitrate_kbps <= 7) fail("For free format, specify a bitrate between 8 and 320kbs\n");
}
