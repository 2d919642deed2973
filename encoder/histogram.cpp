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

int32_t counted_frames(const bitrate_histogram *h)
{
    int32_t n = 0;
    for (int i = 0; i < BRHIST_INDICES; i++) n += h->count[i];
    return n;
}

// The rows first..last for a frame total `frames`, each "\n" + label +
// "[%3i%%]" + bar + blanks (59 characters).
std::string draw_rows(const bitrate_histogram *h, long frames)
{
    int32_t scale = h->max < BRHIST_WIDTH ? BRHIST_WIDTH : h->max;
    std::string out;
    for (int i = h->vbrmin; i <= h->vbrmax; i++) {
        char percent[16];
        int32_t share = frames > 0 ? (int32_t)((long)h->count[i] * 100 / frames) : 0;
        std::snprintf(percent, sizeof percent, "[%3i%%]", (int)share);
        int32_t bar = (int32_t)(((long)h->count[i] * BRHIST_WIDTH + scale - 1) / scale);
        if (bar > BRHIST_WIDTH) bar = BRHIST_WIDTH;
        out += '\n';
        out += h->bps[i];
        out += percent;
        out.append(h->bar, (size_t)bar);
        out.append(h->spc, (size_t)(BRHIST_WIDTH - bar));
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
    bitrate_histogram *h = &gfp->internal->histogram;
    const int *row = bitrate_table[gfp->mpeg_version == 1 ? 1 : 0];
    for (int i = 0; i < BRHIST_INDICES; i++) {
        std::snprintf(h->bps[i], sizeof h->bps[i], "%3d", row[i]);
        h->kbps[i] = row[i];
        h->count[i] = 0;
    }
    if (bitrate_min_index < 0) bitrate_min_index = 0;
    if (bitrate_max_index > BRHIST_INDICES - 1) bitrate_max_index = BRHIST_INDICES - 1;
    h->vbrmin = bitrate_min_index;
    h->vbrmax = bitrate_max_index;
    h->max = 0;
    std::memset(h->bar, '*', BRHIST_WIDTH);
    h->bar[BRHIST_WIDTH] = '\0';
    std::memset(h->spc, ' ', BRHIST_WIDTH);
    h->spc[BRHIST_WIDTH] = '\0';
    h->backcur[0] = '\0';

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
    if (up.empty() || up.size() * copies >= BRHIST_BACKCUR_SIZE) {
        quob_errorf("can't find cursor-up capability for terminal: %s\n", term);
        gfp->bitrate_histogram = 0;
        return;
    }
    std::string backcur;
    for (size_t i = 0; i < copies; i++) backcur += up;
    std::memcpy(h->backcur, backcur.c_str(), backcur.size() + 1);
}

// Counts one frame at bitrate index 0..14.
void brhist_add_count(encoder_flags *gfp, int bitrate_index)
{
    bitrate_histogram *h = &gfp->internal->histogram;
    if (bitrate_index < 0 || bitrate_index >= BRHIST_INDICES) return;
    h->count[bitrate_index]++;
    if (h->count[bitrate_index] > h->max) h->max = h->count[bitrate_index];
}

// Draws the rows with shares of `totalframes` (the estimate of the whole
// run) and moves the cursor back to the line the drawing started on.
void brhist_disp(encoder_flags *gfp, long totalframes)
{
    const bitrate_histogram *h = &gfp->internal->histogram;
    std::string out = draw_rows(h, (int32_t)totalframes);
    out += '\n';
    out += h->backcur;
    write_and_flush(out);
}

// Final drawing: the rows again, now with shares of the frames actually
// counted, left on the screen with the cursor on the last row, then the
// average bitrate of the counted frames.
void brhist_disp_total(encoder_flags *gfp)
{
    const bitrate_histogram *h = &gfp->internal->histogram;
    int32_t frames = counted_frames(h);
    std::string out = draw_rows(h, frames);

    double sum = 0.0;
    for (int i = h->vbrmin; i <= h->vbrmax; i++) sum += (double)h->count[i] * h->kbps[i];
    double average = frames > 0 ? sum / frames : 0.0;
    char line[64];
    std::snprintf(line, sizeof line, "\naverage: %2.0f kbs\n", average);
    out += line;
    write_and_flush(out);
}
