/*
 * Generates deterministic 16-bit PCM test signals, converts them to and from WAV and raw
 * little-endian bytes, and measures them. Synthesis runs in double with 1.0 as full scale and
 * rounds and clips once per output sample, at the end. Randomness comes from a generator seeded by
 * the caller, so equal arguments repeat the same noise. Stereo data is interleaved, and no
 * function keeps mutable state between calls. The measuring half offers level, amplitude at one
 * frequency, peak search and a lag-searching comparison of a reference with a test signal.
 */
#include "signals.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace signals {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kFull = 32767.0;

// Clamps before the cast, because converting an out-of-range double to an integer is undefined.
// Rounding follows the current mode, by default ties to even, so 2.5 becomes 2 and 3.5 becomes 4.
int16_t to16(double v)
{
    double r = std::nearbyint(v);
    if (r > 32767.0) return 32767;
    if (r < -32768.0) return -32768;
    return (int16_t)r;
}

// 64-bit linear congruential generator; the upper bits give a fixed sequence
// independent of the standard library.
class Rng {
public:
    // One step is thrown away here, so the first value handed out is already two multiplications
    // away from the seed.
    explicit Rng(uint32_t seed) : s_(0x9E3779B97F4A7C15ull ^ seed) { next(); }
    uint32_t next()
    {
        // Unsigned overflow wraps, which gives the modulus of 2^64 for free. The low bits of such
        // a generator repeat after short periods, hence the upper half is returned.
        s_ = s_ * 6364136223846793005ull + 1442695040888963407ull;
        return (uint32_t)(s_ >> 32);
    }
    // Maps 0 to -1, 0x80000000 to 0 and the largest value to just under 1.
    double uniform() { return next() / 4294967296.0 * 2.0 - 1.0; }  // [-1, 1)

private:
    uint64_t s_;
};

void put16(std::string *s, unsigned v)
{
    s->push_back((char)(v & 0xFF));
    s->push_back((char)((v >> 8) & 0xFF));
}
// Low half first, independent of the host's byte order: 0x12345678 is stored as 78 56 34 12.
void put32(std::string *s, uint32_t v)
{
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}
// The uint8_t casts stop a signed char from sign-extending a byte such as 0xFF over the upper
// bits. The caller must make sure that p + 1 is inside the string.
uint32_t get16(const std::string &s, size_t p) { return (uint8_t)s[p] | (uint32_t)(uint8_t)s[p + 1] << 8; }
uint32_t get32(const std::string &s, size_t p) { return get16(s, p) | get16(s, p + 2) << 16; }

}  // namespace

// amplitude is a fraction of full scale and phase is in radians. Each sample is computed from its
// own index, so no rounding error builds up over long signals.
Samples tone(double freq_hz, double amplitude, int rate, size_t n, double phase)
{
    Samples out(n);
    for (size_t i = 0; i < n; i++) out[i] = to16(amplitude * kFull * std::sin(2 * kPi * freq_hz * (double)i / rate + phase));
    return out;
}

// The phase is the integral of the momentary frequency. Multiplying that frequency by t instead
// would overshoot: a linear sweep from 100 to 300 Hz would arrive at 500 Hz.
Samples sweep(double f0_hz, double f1_hz, double amplitude, int rate, size_t n, bool logarithmic)
{
    Samples out(n);
    double T = (double)n / rate;
    for (size_t i = 0; i < n; i++) {
        double t = (double)i / rate, ph;
        if (logarithmic) {
            // Growth rate of f0 * exp(k * t), which reaches f1 at t = T. k is a divisor in the
            // next line, so the two frequencies must be positive and different.
            double k = std::log(f1_hz / f0_hz) / T;
            ph = 2 * kPi * f0_hz * (std::exp(k * t) - 1) / k;
        } else {
            ph = 2 * kPi * (f0_hz * t + (f1_hz - f0_hz) * t * t / (2 * T));
        }
        out[i] = to16(amplitude * kFull * std::sin(ph));
    }
    return out;
}

Samples white_noise(double amplitude, size_t n, uint32_t seed)
{
    Rng rng(seed);
    Samples out(n);
    for (size_t i = 0; i < n; i++) out[i] = to16(amplitude * kFull * rng.uniform());
    return out;
}

// Clicks wider than the period merge, and the last one is cut at the end. With n = 10, first = 2,
// period = 4 and width = 2, samples 2, 3, 6 and 7 are set.
Samples clicks(size_t n, size_t first, size_t period, int16_t height, size_t width)
{
    Samples out(n, 0);
    for (size_t p = first; p < n; p += period) {
        for (size_t k = 0; k < width && p + k < n; k++) out[p + k] = height;
        // A period of 0 means a single click; without the break p would never advance.
        if (period == 0) break;
    }
    return out;
}

Samples silence(size_t n) { return Samples(n, 0); }

Samples square(double freq_hz, double amplitude, int rate, size_t n)
{
    Samples out(n);
    for (size_t i = 0; i < n; i++) {
        // The fractional part of the cycle count picks the half-wave. For 1000 Hz at 8000 Hz,
        // samples 0 to 3 are positive and 4 to 7 negative.
        double cyc = freq_hz * (double)i / rate;
        double frac = cyc - std::floor(cyc);
        out[i] = to16((frac < 0.5 ? amplitude : -amplitude) * kFull);
    }
    return out;
}

Samples dc(int16_t value, size_t n) { return Samples(n, value); }

Samples music(int rate, size_t n, uint32_t seed)
{
    Rng rng(seed);
    // Chord roots in Hz (A minor, F, C, G) and the intervals of a triad.
    static const double roots[4] = {220.0, 174.61, 261.63, 196.0};
    static const double minor[3] = {1.0, 1.18921, 1.49831}, major[3] = {1.0, 1.25992, 1.49831};
    // Notes overlap, so they are summed unclipped here and converted only when all are in place.
    std::vector<double> acc(n, 0.0);
    size_t beat = (size_t)(rate / 4);  // a note every quarter second
    // A rate below 4 would give a beat of 0 samples and an endless loop below.
    if (beat == 0) beat = 1;
    for (size_t start = 0, k = 0; start < n; start += beat, k++) {
        // Eight notes of a quarter second per chord, so the chord changes every 2 s and the
        // progression repeats after 8 s.
        int chord = (int)((k / 8) % 4);
        const double *iv = chord == 0 ? minor : major;
        double f = roots[chord] * iv[k % 3] * (k % 2 ? 2.0 : 1.0);
        double bass = roots[chord] / 2;
        // Each note rings for two beats, into the following note. After the 10 ms attack it decays
        // to about 0.22 by its end at half a second.
        for (size_t i = 0; i < beat * 2 && start + i < n; i++) {
            double t = (double)i / rate;
            double env = std::min(1.0, t / 0.01) * std::exp(-t * 3.0);
            double v = 0;
            for (int h = 1; h <= 5; h++) v += std::sin(2 * kPi * f * h * t) / (h * h);
            acc[start + i] += 0.22 * env * v;
            if (k % 2 == 0) acc[start + i] += 0.2 * std::exp(-t * 2.0) * std::sin(2 * kPi * bass * t);
        }
        // A short noise burst on every beat, louder on every second one.
        double loud = k % 2 ? 0.05 : 0.12;
        // The burst lasts 25 ms with a decay constant of 5 ms. Random numbers are drawn only here,
        // so the seed changes the bursts and leaves the notes alone.
        for (size_t i = 0; i < (size_t)(rate / 40) && start + i < n; i++)
            acc[start + i] += loud * std::exp(-(double)i / (rate / 200.0)) * rng.uniform();
    }
    Samples out(n);
    for (size_t i = 0; i < n; i++) out[i] = to16(acc[i] * kFull);
    return out;
}

// Returns 2 * frames interleaved samples. Every layer is added to l and r for one instant, and the
// order matters towards the end, where the right channel is overwritten and the break is muted.
// The four sections take 8 s each, so an input under 24 s never reaches the loud one.
Samples song(int rate, size_t frames, uint32_t seed)
{
    Rng rng(seed);
    const double fs = rate, nyquist = fs / 2;
    const double total = (double)frames / fs;
    static const double roots[4] = {110.0, 87.31, 130.81, 98.0};  // A, F, C, G (bass octave)
    static const double scale[5] = {1.0, 1.18921, 1.33484, 1.49831, 1.78180};  // minor pentatonic
    Samples out(2 * frames);
    // State carried from sample to sample; the other values are derived afresh from t.
    double hat_prev = 0, wash_lp = 0, sweep_phase = 0, harm[8] = {};
    int lead_step = 0;
    double lead_f = 440.0;
    for (size_t i = 0; i < frames; i++) {
        const double t = (double)i / fs;
        const int section = (int)(t / 8.0) % 4;                  // 0 sparse, 1 full, 2 break, 3 loud
        const double beat_t = std::fmod(t, 0.5);                 // 120 beats a minute
        const int beat = (int)(t / 0.5);
        const double bar = t / 2.0;
        const int chord = (int)bar % 4;
        const double root = roots[chord];
        double l = 0, r = 0;

        // Pad: a triad of harmonic tones, slightly detuned between the
        // channels; the harmonics roll off more or less steeply over time
        // (the roll-off is updated every 32 samples). Harmonic h comes from
        // the recurrence sin(h x) = 2 cos(x) sin((h - 1) x) - sin((h - 2) x).
        if (i % 32 == 0) {
            // The exponent swings between 0.2 (bright) and 2.2 (dull) with a period of 11 s.
            const double bright = 1.2 + 1.0 * std::sin(2 * kPi * t / 11.0);
            for (int h = 1; h <= 8; h++) harm[h - 1] = std::pow((double)h, -bright);
        }
        const double pad_gain = section == 2 ? 0.015 : section == 3 ? 0.08 : 0.055;
        static const double triad[3] = {2.0, 2.37841, 2.99661};
        for (int v = 0; v < 3; v++) {
            for (int c = 0; c < 2; c++) {
                const double f = root * triad[v] * (c ? 1.003 : 1.0);
                const double x = 2 * kPi * f * t + (c ? 2 * v : v);
                const double s1 = std::sin(x), c2 = 2 * std::cos(x);
                // prev starts as sin(0) and cur as sin(x), so the first step yields 2 cos(x)
                // sin(x) = sin(2x). One sine and one cosine thus serve all eight harmonics.
                double prev = 0, cur = s1, sum = 0;
                // Harmonics at or above the Nyquist frequency are left out, since they would alias
                // to wrong pitches.
                for (int h = 1; h <= 8 && f * h < nyquist; h++) {
                    sum += harm[h - 1] * cur;
                    const double next = c2 * cur - prev;
                    prev = cur;
                    cur = next;
                }
                (c ? r : l) += pad_gain * sum;
            }
        }
        // Bass on every beat, a fifth on the off-beats.
        if (section != 2) {
            const double fb = root * (beat % 2 ? 1.49831 : 1.0);
            const double b = 0.13 * std::exp(-beat_t * 4.0) * std::min(1.0, beat_t / 0.005) *
                             (std::sin(2 * kPi * fb * t) + 0.3 * std::sin(4 * kPi * fb * t));
            l += b;
            r += b;
        }
        // Kick: a sine falling from 150 Hz to 50 Hz.
        if (section != 2) {
            // Integral of 50 + 100 * exp(-t / 0.02) Hz, counted from the beat, so each kick starts
            // at phase zero.
            const double ph = 2 * kPi * (50.0 * beat_t + 100.0 * 0.02 * (1.0 - std::exp(-beat_t / 0.02)));
            const double k = (section == 3 ? 0.6 : 0.35) * std::exp(-beat_t / 0.08) * std::sin(ph);
            l += k;
            r += k;
        }
        // Snare on the second and fourth beat: noise with a 190 Hz body.
        const double noise = rng.uniform();
        if ((section == 1 || section == 3) && beat % 2 == 1) {
            const double s = std::exp(-beat_t / 0.05) * (0.25 * noise + 0.14 * std::sin(2 * kPi * 190.0 * beat_t));
            l += 0.9 * s;
            r += 1.1 * s;
        }
        // Hi-hat: differenced noise on eighths (sixteenths in the loud part).
        const double hat_period = section == 3 ? 0.125 : 0.25;
        const double hat_t = std::fmod(t, hat_period);
        const double hat = (noise - hat_prev) * std::exp(-hat_t / 0.015);
        // Updated in every section, the break included, so that the first difference after the
        // break is still taken between neighbouring samples.
        hat_prev = noise;
        if (section != 2) {
            l += 0.09 * hat;
            r += 0.05 * hat;
        }
        // Lead: pentatonic notes every quarter second with a sharp attack and
        // vibrato, panned by a slow sweep between the channels.
        const int step = (int)(t / 0.25);
        // lead_step already equals the first step, so i == 0 is needed to draw the opening note.
        if (step != lead_step || i == 0) {
            lead_step = step;
            // Degree is drawn before octave. The draws also happen in sections without a lead,
            // which keeps the random sequence independent of the section.
            const int degree = (int)(rng.next() % 5), octave = (int)(rng.next() % 2);
            lead_f = 440.0 * scale[degree] * (octave ? 2.0 : 1.0);
        }
        if (section == 1 || section == 3) {
            const double nt = std::fmod(t, 0.25);
            const double env = std::min(1.0, nt / 0.002) * std::exp(-nt * 6.0);
            const double vib = 1.0 + 0.004 * std::sin(2 * kPi * 5.5 * t);
            const double ph = 2 * kPi * lead_f * vib * nt;
            const double v = env * (std::sin(ph) + 0.5 * std::sin(2 * ph) + 0.25 * std::sin(3 * ph));
            // Runs from 0.05 to 0.95. The two channel weights add up to 1, so the lead's sum over
            // both channels does not change with the pan.
            const double pan = 0.5 + 0.45 * std::sin(2 * kPi * t / 7.0);
            l += 0.14 * v * (1.0 - pan);
            r += 0.14 * v * pan;
        }
        // Break: clicks out of near silence, one sample wide and a short
        // burst, each bar opening with 0.3 s of digital silence.
        if (section == 2) {
            // Position within the two-second bar, so each click sounds once per bar: at 44100 Hz
            // the second one falls on sample 39690.
            const size_t at = i % (size_t)(2 * rate);
            if (at == (size_t)(0.3 * fs)) l += 0.7;
            if (at == (size_t)(0.9 * fs)) r -= 0.6;
            if (at >= (size_t)(1.4 * fs) && at < (size_t)(1.4 * fs) + 64) {
                l += 0.4 * noise;
                r += 0.4 * noise;
            }
        }
        // Loud part: a bright noise wash; its last 2 s carry the pad out of
        // phase between the channels.
        if (section == 3) {
            // A one-pole low-pass follows the noise; subtracting it leaves the high part, which
            // enters the channels with opposite signs and cancels in mono.
            wash_lp += 0.3 * (noise - wash_lp);
            const double w = 0.05 * (noise - wash_lp);
            l += w;
            r -= w;
            // Replaces all that the right channel has gathered so far, not just the pad. The sweep
            // is added afterwards and so escapes the inversion.
            if (std::fmod(t, 8.0) >= 6.0) r = -l + 0.02 * noise;
        }
        // A quiet logarithmic sweep from 40 Hz to just under the Nyquist
        // frequency over the whole length.
        const double f_sweep = 40.0 * std::pow(0.95 * nyquist / 40.0, t / total);
        // The frequency changes per sample, so the phase is accumulated. A step stays below pi, as
        // the sweep ends at 0.95 of Nyquist, and one subtraction is enough to wrap it.
        sweep_phase += 2 * kPi * f_sweep / fs;
        if (sweep_phase > 2 * kPi) sweep_phase -= 2 * kPi;
        l += 0.03 * std::sin(sweep_phase);
        r += 0.03 * std::cos(sweep_phase);
        // Comes after all layers so that the samples are exactly zero, while the sweep's phase
        // keeps running underneath.
        if (section == 2 && std::fmod(t, 2.0) < 0.3) {
            l = 0;
            r = 0;
        }

        out[2 * i] = to16(l * kFull);
        out[2 * i + 1] = to16(r * kFull);
    }
    return out;
}

// The shorter channel is padded with zeros.
Samples interleave(const Samples &left, const Samples &right)
{
    size_t n = std::max(left.size(), right.size());
    Samples out(2 * n, 0);
    for (size_t i = 0; i < n; i++) {
        if (i < left.size()) out[2 * i] = left[i];
        if (i < right.size()) out[2 * i + 1] = right[i];
    }
    return out;
}

// ch counts from 0, and an invalid channel gives an empty result. A partial last frame still
// counts: of 5 samples in 2 channels, channel 0 gets 3 and channel 1 gets 2.
Samples channel(const Samples &interleaved, int channels, int ch)
{
    Samples out;
    if (channels <= 0 || ch < 0 || ch >= channels) return out;
    out.reserve(interleaved.size() / (size_t)channels);
    for (size_t i = (size_t)ch; i < interleaved.size(); i += (size_t)channels) out.push_back(interleaved[i]);
    return out;
}

// The channels hold different pitches, so swapped or merged channels show up in a spectrum.
Samples stereo_distinct(int rate, size_t frames, uint32_t seed)
{
    return interleave(tone(440.0, 0.5, rate, frames), mix(tone(1000.0, 0.3, rate, frames), white_noise(0.05, frames, seed)));
}

Samples concat(const std::vector<Samples> &parts)
{
    Samples out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The result has the length of the longer input. The sum is formed in double and clipped, so loud
// inputs saturate instead of wrapping.
Samples mix(const Samples &a, const Samples &b)
{
    Samples out(std::max(a.size(), b.size()));
    for (size_t i = 0; i < out.size(); i++)
        out[i] = to16((i < a.size() ? a[i] : 0) + (double)(i < b.size() ? b[i] : 0));
    return out;
}

Samples scale(const Samples &x, double gain)
{
    Samples out(x.size());
    for (size_t i = 0; i < x.size(); i++) out[i] = to16(x[i] * gain);
    return out;
}

std::string wav_bytes(const Samples &interleaved, int channels, int rate, int bits)
{
    int bytes_per_sample = bits == 8 ? 1 : 2;
    uint32_t data = (uint32_t)(interleaved.size() * (size_t)bytes_per_sample);
    // RIFF chunks are aligned to even sizes. The pad byte counts in the RIFF size but not in the
    // data size: three 8-bit mono samples give data = 3, a RIFF size of 40 and 48 bytes in all.
    uint32_t pad = data & 1;
    std::string s = "RIFF";
    put32(&s, 36 + data + pad);
    s += "WAVEfmt ";
    put32(&s, 16);
    put16(&s, 1);
    put16(&s, (unsigned)channels);
    put32(&s, (uint32_t)rate);
    put32(&s, (uint32_t)rate * (uint32_t)channels * (uint32_t)bytes_per_sample);
    put16(&s, (unsigned)(channels * bytes_per_sample));
    put16(&s, (unsigned)bits);
    s += "data";
    put32(&s, data);
    s.reserve(s.size() + data + pad);
    for (int16_t v : interleaved) {
        // 8-bit WAV samples are unsigned with silence at 128, so -32768 becomes 0, 0 becomes 128
        // and 32767 becomes 255. The low byte is lost.
        if (bits == 8)
            s.push_back((char)(uint8_t)((v >> 8) + 128));
        else
            put16(&s, (uint16_t)v);
    }
    if (pad) s.push_back('\0');
    return s;
}

bool write_wav(const std::string &path, const Samples &interleaved, int channels, int rate, int bits)
{
    std::ofstream f(path, std::ios::binary);
    std::string b = wav_bytes(interleaved, channels, rate, bits);
    f.write(b.data(), (std::streamsize)b.size());
    // A stream that failed to open ignores the write and stays failed, so this one test covers
    // opening as well.
    return (bool)f;
}

// Walks the chunks, skips unknown ones and stops at the first data chunk. *out is assigned only on
// success; on failure the caller's value is untouched.
bool parse_wav(const std::string &b, Wav *out)
{
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return false;
    Wav w;
    bool fmt = false;
    for (size_t p = 12; p + 8 <= b.size();) {
        std::string id = b.substr(p, 4);
        uint32_t len = get32(b, p + 4);
        size_t body = p + 8;
        // Limits a chunk to the bytes really present, so a truncated file yields the samples it
        // has. The loop condition guarantees body <= b.size(), so the subtraction cannot wrap.
        size_t avail = std::min<size_t>(len, b.size() - body);
        if (id == "fmt ") {
            if (avail < 16 || get16(b, body) != 1) return false;
            w.channels = (int)get16(b, body + 2);
            w.rate = (int)get32(b, body + 4);
            w.bits = (int)get16(b, body + 14);
            if ((w.bits != 8 && w.bits != 16) || w.channels <= 0) return false;
            fmt = true;
        } else if (id == "data") {
            // Samples cannot be decoded before the format is known.
            if (!fmt) return false;
            // The 8-bit branch maps 0 to -32768, 128 to 0 and 255 to 32512. The 16-bit branch
            // drops an odd last byte.
            if (w.bits == 8)
                for (size_t i = 0; i < avail; i++) w.samples.push_back((int16_t)(((uint8_t)b[body + i] - 128) * 256));
            else
                for (size_t i = 0; i + 1 < avail; i += 2) w.samples.push_back((int16_t)get16(b, body + i));
            *out = std::move(w);
            return true;
        }
        // Uses the declared length, not the clamped one, plus the pad byte after an odd body. A
        // length past the end of the file simply ends the loop.
        p = body + len + (len & 1);
    }
    return false;
}

bool read_wav(const std::string &path, Wav *out)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return parse_wav(b, out);
}

std::string pcm16le_bytes(const Samples &x)
{
    std::string s;
    s.reserve(2 * x.size());
    for (int16_t v : x) put16(&s, (uint16_t)v);
    return s;
}

// An odd last byte is ignored.
Samples from_pcm16le(const std::string &b)
{
    Samples out(b.size() / 2);
    for (size_t i = 0; i < out.size(); i++) out[i] = (int16_t)get16(b, 2 * i);
    return out;
}

// The result is in sample units, not a fraction of full scale; an empty input gives 0.
double rms(const int16_t *x, size_t n)
{
    if (n == 0) return 0;
    double s = 0;
    for (size_t i = 0; i < n; i++) s += (double)x[i] * x[i];
    return std::sqrt(s / (double)n);
}

double rms(const Samples &x) { return rms(x.data(), x.size()); }

// Correlates the signal with one frequency, which need not fall on a DFT bin, and returns the peak
// amplitude in sample units: a tone of amplitude 0.5 reads about 16384.
double dft_amplitude(const int16_t *x, size_t n, double freq_hz, int rate, bool hann)
{
    if (n == 0) return 0;
    // The complex exponential and the window's cosine advance by rotation.
    double w0 = 2 * kPi * freq_hz / rate, v0 = 2 * kPi / (double)n;
    double c0 = std::cos(w0), s0 = std::sin(w0), cv = std::cos(v0), sv = std::sin(v0);
    double ec = 1, es = 0, wc = 1, ws = 0;
    double re = 0, im = 0, wsum = 0;
    for (size_t k = 0; k < n; k++) {
        double w = hann ? 0.5 - 0.5 * wc : 1.0;
        re += w * x[k] * ec;
        im -= w * x[k] * es;
        wsum += w;
        // t holds the new cosine because the sine's update still needs the old one.
        double t = ec * c0 - es * s0;
        es = es * c0 + ec * s0;
        ec = t;
        t = wc * cv - ws * sv;
        ws = ws * cv + wc * sv;
        wc = t;
    }
    // Dividing by the window's sum makes results with and without the window comparable. The 2
    // restores the half of a real sine that lies at the negative frequency, so a constant 1000
    // measured at 0 Hz reads 2000.
    return 2 * std::sqrt(re * re + im * im) / wsum;
}

double dft_amplitude(const Samples &x, double freq_hz, int rate, bool hann)
{
    return dft_amplitude(x.data(), x.size(), freq_hz, rate, hann);
}

// Scans the range bin by bin, then refines around the maximum. Each probe passes over the whole
// signal, so cost grows with both range and length. An empty signal or range returns fmin_hz, and
// so does silence, because ties keep the earlier frequency.
double peak_frequency(const Samples &x, int rate, double fmin_hz, double fmax_hz)
{
    if (x.empty() || fmax_hz <= fmin_hz) return fmin_hz;
    double step = (double)rate / (double)x.size();  // one bin; the Hann main lobe is four wide
    double best = fmin_hz, best_a = -1;
    for (double f = fmin_hz; f <= fmax_hz; f += step) {
        double a = dft_amplitude(x, f, rate);
        if (a > best_a) best_a = a, best = f;
    }
    // Narrow down around the coarse peak.
    for (int round = 0; round < 4; round++) {
        // The window spans one old step on either side and is cut into 20, so a round is ten times
        // finer. Four rounds reach a ten-thousandth of a bin, except where the range limits narrow
        // the window further.
        double lo = std::max(fmin_hz, best - step), hi = std::min(fmax_hz, best + step);
        step = (hi - lo) / 20;
        if (step <= 0) break;
        for (double f = lo; f <= hi; f += step) {
            double a = dft_amplitude(x, f, rate);
            if (a > best_a) best_a = a, best = f;
        }
    }
    return best;
}

// Tries each lag, pairing reference frame i with test frame i + lag, and keeps the one with the
// best signal-to-noise ratio; a positive lag means the test signal is late. If no lag gives an
// overlap, the ratio stays at minus infinity.
Comparison compare(const Samples &ref, const Samples &test, long min_lag, long max_lag, int channels)
{
    Comparison best;
    best.snr_db = -std::numeric_limits<double>::infinity();
    bool found = false;
    if (channels <= 0) return best;
    long nr = (long)(ref.size() / (size_t)channels), nt = (long)(test.size() / (size_t)channels);
    long ch = channels;
    for (long lag = min_lag; lag <= max_lag; lag++) {
        // Keeps both i and i + lag inside their signals. With 100 reference and 110 test frames,
        // lag 10 compares frames 0 to 99 and lag -5 compares 5 to 99.
        long i0 = std::max(0L, -lag), i1 = std::min(nr, nt - lag);
        if (i1 <= i0) continue;
        double sr = 0, se = 0;
        for (long i = i0 * ch; i < i1 * ch; i++) {
            double r = ref[(size_t)i], d = r - test[(size_t)(i + lag * ch)];
            sr += r * r;
            se += d * d;
        }
        double snr = se == 0 ? std::numeric_limits<double>::infinity() : 10 * std::log10(sr / se);
        // The found flag lets a first result of minus infinity count, as a silent reference gives.
        // On a tie the smaller lag stays. Overlap length has no weight here, so compared tells how
        // much the result rests on.
        if (!found || snr > best.snr_db) {
            found = true;
            best.lag = lag;
            best.snr_db = snr;
            best.compared = (size_t)(i1 - i0);
        }
    }
    if (!found) return best;
    long i0 = std::max(0L, -best.lag), i1 = i0 + (long)best.compared;
    double srt = 0, stt = 0, srr = 0;
    int maxd = 0;
    for (long i = i0 * ch; i < i1 * ch; i++) {
        double r = ref[(size_t)i], t = test[(size_t)(i + best.lag * ch)];
        srt += r * t;
        stt += t * t;
        srr += r * r;
        maxd = std::max(maxd, (int)std::abs(r - t));
    }
    best.max_abs_diff = maxd;
    // Least-squares factor that brings the test signal closest to the reference: a copy at half
    // the level gives 2. The largest difference above is taken without this gain.
    best.gain = stt > 0 ? srt / stt : 0;
    double se = 0;
    for (long i = i0 * ch; i < i1 * ch; i++) {
        double d = ref[(size_t)i] - best.gain * test[(size_t)(i + best.lag * ch)];
        se += d * d;
    }
    best.snr_gain_db = se <= 0 ? std::numeric_limits<double>::infinity() : 10 * std::log10(srr / se);
    return best;
}

}  // namespace signals
