// Sample-rate conversion on the way into the input FIFO.
//
// Downsampling (ratio r = input rate / output rate above 1) uses a
// Blackman-windowed sinc lowpass evaluated at fractional input positions;
// the filter is tabulated once for 33 offsets from -1/2 to +1/2 sample in
// steps of 1/32. Upsampling (r below 1) interpolates with a 4-point Lagrange
// polynomial, or linearly when r is within 1e-4 of 1. Both keep, per
// channel, the fractional position of the next output and the last input
// samples, so blocks of any length join without a seam.
#include "resample.h"

#include <cmath>

namespace {

constexpr int DOWNSAMPLE_HISTORY = 30;  // input samples kept per channel
constexpr int UPSAMPLE_HISTORY = 5;
constexpr int FILTER_PHASES = 33;       // offsets (p - 16) / 32, p = 0..32
constexpr int PHASE_CENTRE = 16;

// r counts as integral within 1e-4 of a whole number.
bool integral_ratio(double r)
{
    return std::fabs(r - std::floor(r + 0.5)) < 0.0001;
}

// Input sample m of the current call; negative m reaches into the history
// (history[len + m]).
inline int sample_at(const int16_t *inbuf, const int16_t *history, int history_len, int m)
{
    return m < 0 ? history[history_len + m] : inbuf[m];
}

// New history: the history_len samples that precede input sample `used`,
// all read before any entry is replaced.
void keep_history(int16_t *history, int history_len, const int16_t *inbuf, int used)
{
    int16_t next[DOWNSAMPLE_HISTORY];
    for (int i = 0; i < history_len; i++)
        next[i] = (int16_t)sample_at(inbuf, history, history_len, used - history_len + i);
    for (int i = 0; i < history_len; i++) history[i] = next[i];
}

inline int limit_sample(double v)
{
    // floor(v + 0.5), kept within the symmetric range -32767..32767
    double y = std::floor(v + 0.5);
    if (y > 32767.0) return 32767;
    if (y < -32767.0) return -32767;
    return (int)y;
}

// A fresh start: both channels at time 0 with a silent history.
template <int N>
void reset_channels(double time[2], int16_t (&history)[2][N])
{
    for (int c = 0; c < 2; c++) {
        time[c] = 0.0;
        for (int i = 0; i < N; i++) history[c][i] = 0;
    }
}

// End of a call on one channel: the input samples used reach to `reach`,
// the first sample behind the last output's taps (none when no output was
// asked for), within the input. The channel's time moves on by them less
// the `produced` outputs at ratio r, and its history keeps the samples
// before the first one not used. Returns the samples used.
int finish_channel(double *time, int16_t *history, int history_len, const int16_t *inbuf, int len, int desired_len,
                   int reach, int produced, double r)
{
    int used = desired_len > 0 ? reach : 0;
    if (used > len) used = len;
    if (used < 0) used = 0;
    *time += used - produced * r;
    keep_history(history, history_len, inbuf, used);
    return used;
}

}  // namespace

// One coefficient of a Blackman-windowed sinc of length l (l + 1 taps),
// tap i, fractional offset in samples, cutoff fcn as a fraction of the input
// Nyquist frequency. The window centre is l / 2 in real arithmetic (9.5 for
// l = 19), the point between the two middle taps of an even tap count.
double blackman(int i, double offset, double fcn, int l)
{
    double x = i - offset;
    if (x < 0) x = 0;
    if (x > l) x = l;
    double bkwn = 0.42 - 0.5 * std::cos(2.0 * M_PI * x / l) + 0.08 * std::cos(4.0 * M_PI * x / l);
    double d = x - l / 2.0;
    if (std::fabs(d) < 1e-9) return fcn;
    return bkwn * std::sin(M_PI * fcn * d) / (M_PI * d);
}

// Lowpass-filters and decimates one channel: produces at most desired_len
// samples from the len input samples and reports in *num_used how many
// input samples it consumed.
int fill_buffer_downsample(encoder_flags *gfp, int16_t *outbuf, int desired_len, const int16_t *inbuf, int len,
                           int *num_used, int ch)
{
    encoder_state *gfc = gfp->internal;
    const double r = gfc->resample_ratio;
    const bool intratio = integral_ratio(r);

    // passband up to 0.9 of the output Nyquist frequency
    double fcn = 0.90 / r;
    if (fcn > 0.90) fcn = 0.90;

    // Filter length l (l + 1 taps): the taps of an output reach from h
    // samples before to e samples after its base position.
    const int filter_l = intratio ? 20 : 19;
    const int h = filter_l / 2;
    const int e = filter_l - h;
    const bool odd_length = (filter_l % 2) != 0;

    if (!gfc->downsample_init_done) {
        gfc->downsample_init_done = 1;
        reset_channels(gfc->downsample_time, gfc->downsample_history);
        for (int p = 0; p < FILTER_PHASES; p++)
            for (int i = 0; i <= filter_l; i++)
                gfc->blackman_filter[p][i] = (float)blackman(i, (p - PHASE_CENTRE) / 32.0, fcn, filter_l);
    }

    int16_t *history = gfc->downsample_history[ch];
    int k;
    int j = 0;
    for (k = 0; k < desired_len; k++) {
        double t = r * k - gfc->downsample_time[ch];
        // The table covers offsets -1/2..1/2 around the base position. An
        // odd length centres the taps half a sample after floor(t); an even
        // length centres them on the base, so take the nearest position
        // (a ratio that is integral only within 1e-4 drifts off whole
        // positions; exact integral ratios always land on one).
        j = odd_length ? (int)std::floor(t) : (int)std::floor(t + 0.5);
        if (j + e >= len) break;

        double offset = t - j - 0.5 * (filter_l % 2);
        int p = (int)std::floor(32.0 * offset + 16.5);
        if (p < 0) p = 0;
        if (p > FILTER_PHASES - 1) p = FILTER_PHASES - 1;

        const float *taps = gfc->blackman_filter[p];
        double sum = 0.0;
        for (int i = 0; i <= filter_l; i++)
            sum += sample_at(inbuf, history, DOWNSAMPLE_HISTORY, j - h + i) * (double)taps[i];
        outbuf[k] = (int16_t)limit_sample(sum);
    }

    *num_used = finish_channel(&gfc->downsample_time[ch], history, DOWNSAMPLE_HISTORY, inbuf, len, desired_len, j + e,
                               k, r);
    return k;
}

// Interpolates one channel to a higher rate; same arguments and result as
// fill_buffer_downsample.
int fill_buffer_upsample(encoder_flags *gfp, int16_t *outbuf, int desired_len, const int16_t *inbuf, int len,
                         int *num_used, int ch)
{
    encoder_state *gfc = gfp->internal;
    const double r = gfc->resample_ratio;

    if (!gfc->upsample_init_done) {
        gfc->upsample_init_done = 1;
        reset_channels(gfc->upsample_time, gfc->upsample_history);
    }
    const bool linear = integral_ratio(r);

    int16_t *history = gfc->upsample_history[ch];
    int k;
    int j = 0;
    for (k = 0; k < desired_len; k++) {
        double t = r * k - gfc->upsample_time[ch];
        j = (int)std::floor(t);
        if (j + 2 >= len) break;

        double f = t - j;
        double ym1 = sample_at(inbuf, history, UPSAMPLE_HISTORY, j - 1);
        double y0 = sample_at(inbuf, history, UPSAMPLE_HISTORY, j);
        double y1 = sample_at(inbuf, history, UPSAMPLE_HISTORY, j + 1);
        double y2 = sample_at(inbuf, history, UPSAMPLE_HISTORY, j + 2);

        if (linear) {
            outbuf[k] = (int16_t)std::floor(0.5 + y1 * f - y0 * (f - 1));
        } else {
            double v = -ym1 * f * (f - 1) * (f - 2) / 6.0 + y0 * (f + 1) * (f - 1) * (f - 2) / 2.0 -
                       y1 * (f + 1) * f * (f - 2) / 2.0 + y2 * (f + 1) * f * (f - 1) / 6.0;
            outbuf[k] = (int16_t)limit_sample(v);
        }
    }

    *num_used =
        finish_channel(&gfc->upsample_time[ch], history, UPSAMPLE_HISTORY, inbuf, len, desired_len, j + 2, k, r);
    return k;
}
