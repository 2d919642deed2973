// The bitrate histogram of VBR and ABR runs: one row per bitrate with the
// share of frames and a bar of up to 50 stars, drawn on standard error
// below the progress line and kept in place with the terminal's cursor-up
// sequence from the termcap database.
#include "histogram.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <termcap.h>

#include "util.h"

namespace {

constexpr int BRHIST_INDICES = 15;  // bitrate indices 0..14
constexpr int BRHIST_WIDTH = 50;    // longest bar, in characters
constexpr int BACKCUR_SIZE = 200;

int32_t brhist_count[BRHIST_INDICES];
int32_t brhist_max;
char brhist_bps[BRHIST_INDICES][5];
int32_t brhist_kbps[BRHIST_INDICES];  // table bitrate of each index
char brhist_bar[BRHIST_WIDTH + 1];
char brhist_spc[BRHIST_WIDTH + 1];
char brhist_backcur[BACKCUR_SIZE];
int32_t brhist_vbrmin;
int32_t brhist_vbrmax;

// The terminal's cursor-up capability without its padding requests
// ("$<2>" and the like, which only a delay routine would honour); empty
// when the terminal has none.
std::string cursor_up_sequence()
{
    char *up = tgetstr("up", nullptr);
    std::string seq;
    if (up == nullptr || up == (char *)-1) return seq;
    for (const char *s = up; *s != '\0'; s++) {
        if (s[0] == '$' && s[1] == '<') {
            const char *end = std::strchr(s + 2, '>');
            if (end != nullptr) {
                s = end;
                continue;
            }
        }
        seq += *s;
    }
    return seq;
}

int32_t counted_frames()
{
    int32_t n = 0;
    for (int i = 0; i < BRHIST_INDICES; i++) n += brhist_count[i];
    return n;
}

// The rows first..last for a frame total `frames`, each "\n" + label +
// "[%3i%%]" + bar + blanks (59 characters).
std::string draw_rows(long frames)
{
    int32_t scale = brhist_max < BRHIST_WIDTH ? BRHIST_WIDTH : brhist_max;
    std::string out;
    for (int i = brhist_vbrmin; i <= brhist_vbrmax; i++) {
        char percent[16];
        int32_t share = frames > 0 ? (int32_t)((long)brhist_count[i] * 100 / frames) : 0;
        std::snprintf(percent, sizeof percent, "[%3i%%]", (int)share);
        int32_t bar = (int32_t)(((long)brhist_count[i] * BRHIST_WIDTH + scale - 1) / scale);
        if (bar > BRHIST_WIDTH) bar = BRHIST_WIDTH;
        out += '\n';
        out += brhist_bps[i];
        out += percent;
        out.append(brhist_bar, (size_t)bar);
        out.append(brhist_spc, (size_t)(BRHIST_WIDTH - bar));
    }
    return out;
}

void write_and_flush(const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

// Sets up the rows for bitrate indices first..last of the current MPEG
// version and finds the cursor-up sequence of the terminal; switches the
// histogram off (gfp->bitrate_histogram = 0) when it cannot be drawn.
void brhist_init(encoder_flags *gfp, int bitrate_min_index, int bitrate_max_index)
{
    const int *row = bitrate_table[gfp->mpeg_version == 1 ? 1 : 0];
    for (int i = 0; i < BRHIST_INDICES; i++) {
        std::snprintf(brhist_bps[i], sizeof brhist_bps[i], "%3d", row[i]);
        brhist_kbps[i] = row[i];
        brhist_count[i] = 0;
    }
    if (bitrate_min_index < 0) bitrate_min_index = 0;
    if (bitrate_max_index > BRHIST_INDICES - 1) bitrate_max_index = BRHIST_INDICES - 1;
    brhist_vbrmin = bitrate_min_index;
    brhist_vbrmax = bitrate_max_index;
    brhist_max = 0;
    std::memset(brhist_bar, '*', BRHIST_WIDTH);
    brhist_bar[BRHIST_WIDTH] = '\0';
    std::memset(brhist_spc, ' ', BRHIST_WIDTH);
    brhist_spc[BRHIST_WIDTH] = '\0';
    brhist_backcur[0] = '\0';

    // Ogg Vorbis frames carry no bitrate index.
    if (gfp->ogg_output) {
        gfp->bitrate_histogram = 0;
        return;
    }

    const char *term = std::getenv("TERM");
    if (term == nullptr) {
        quob_errorf("can't get TERM environment string.\n");
        gfp->bitrate_histogram = 0;
        return;
    }
    char entry[1024];
    if (tgetent(entry, term) != 1) {
        quob_errorf("can't find termcap entry: %s\n", term);
        gfp->bitrate_histogram = 0;
        return;
    }

    // One cursor-up per row and one for the line end before the rows.
    std::string up = cursor_up_sequence();
    size_t copies = bitrate_max_index >= bitrate_min_index ? (size_t)(bitrate_max_index - bitrate_min_index + 2) : 1;
    if (up.empty() || up.size() * copies >= BACKCUR_SIZE) {
        quob_errorf("can't find cursor-up capability for terminal: %s\n", term);
        gfp->bitrate_histogram = 0;
        return;
    }
    std::string backcur;
    for (size_t i = 0; i < copies; i++) backcur += up;
    std::memcpy(brhist_backcur, backcur.c_str(), backcur.size() + 1);
}

// Counts one frame at bitrate index 0..14.
void brhist_add_count(int bitrate_index)
{
    if (bitrate_index < 0 || bitrate_index >= BRHIST_INDICES) return;
    brhist_count[bitrate_index]++;
    if (brhist_count[bitrate_index] > brhist_max) brhist_max = brhist_count[bitrate_index];
}

// Draws the rows with shares of `totalframes` (the estimate of the whole
// run) and moves the cursor back to the line the drawing started on.
void brhist_disp(long totalframes)
{
    std::string out = draw_rows((int32_t)totalframes);
    out += '\n';
    out += brhist_backcur;
    write_and_flush(out);
}

// Final drawing: the rows again, now with shares of the frames actually
// counted, left on the screen with the cursor on the last row, then the
// average bitrate of the counted frames.
void brhist_disp_total(encoder_flags * /*gfp*/)
{
    int32_t frames = counted_frames();
    std::string out = draw_rows(frames);

    double sum = 0.0;
    for (int i = brhist_vbrmin; i <= brhist_vbrmax; i++) sum += (double)brhist_count[i] * brhist_kbps[i];
    double average = frames > 0 ? sum / frames : 0.0;
    char line[64];
    std::snprintf(line, sizeof line, "\naverage: %2.0f kbs\n", average);
    out += line;
    write_and_flush(out);
}
