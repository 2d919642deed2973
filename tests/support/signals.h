// Test signals and small analysis helpers.
//
// Generators return signed 16-bit samples. Amplitudes are fractions of full
// scale (1.0 = 32767); every value is rounded to nearest (ties to even) and
// clipped to -32768..32767. Multi-channel data is interleaved frame by frame.
// Noise and the music-like mix are seeded and give the same samples on every
// run and platform.
#ifndef QUOB_TEST_SIGNALS_H
#define QUOB_TEST_SIGNALS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace signals {

using Samples = std::vector<int16_t>;

// ---- generators (one channel, n samples)
// amplitude * sin(2 pi f t + phase).
Samples tone(double freq_hz, double amplitude, int rate, size_t n, double phase = 0.0);
// Sine whose frequency moves from f0 to f1 over the n samples, linearly or
// exponentially (logarithmic sweep; f0 and f1 > 0).
Samples sweep(double f0_hz, double f1_hz, double amplitude, int rate, size_t n, bool logarithmic = false);
// Uniform white noise in [-amplitude, amplitude].
Samples white_noise(double amplitude, size_t n, uint32_t seed);
// Silence with impulses of `height` lasting `width` samples at first, first +
// period, first + 2 period, ... (period 0: a single impulse).
Samples clicks(size_t n, size_t first, size_t period, int16_t height, size_t width = 1);
Samples silence(size_t n);
// +amplitude for the first half of each period, -amplitude for the second.
Samples square(double freq_hz, double amplitude, int rate, size_t n);
Samples dc(int16_t value, size_t n);
// Music-like mix: a four-chord progression of harmonic notes with attack and
// decay, a bass line, and short noise bursts on the beat, peak near 0.6.
Samples music(int rate, size_t n, uint32_t seed);
// A longer piece of music-like stereo, interleaved, `frames` sample frames:
// four sections of 8 s that repeat (sparse pad and bass; full band with
// drums, lead and wide stereo; a quiet break with isolated clicks out of
// near silence; a loud dense part, partly out of phase between the
// channels), a pad whose brightness drifts, a logarithmic sweep over the
// whole length, kick, snare and hi-hat transients. Peak below full scale
// except for a few clipped drum hits, most of them in the loud part.
Samples song(int rate, size_t frames, uint32_t seed);

// ---- combining
// Two channels into one interleaved stream; the shorter is padded with zeros.
Samples interleave(const Samples &left, const Samples &right);
// Channel `ch` of interleaved data with `channels` channels.
Samples channel(const Samples &interleaved, int channels, int ch);
// Stereo test signal with different content per channel: left a 440 Hz tone
// (0.5), right a 1000 Hz tone (0.3) plus noise (0.05).
Samples stereo_distinct(int rate, size_t frames, uint32_t seed);
Samples concat(const std::vector<Samples> &parts);
// Sample-wise sum, clipped; the result has the length of the longer input.
Samples mix(const Samples &a, const Samples &b);
Samples scale(const Samples &x, double gain);

// ---- files
// A 44-byte canonical RIFF/WAVE header (PCM, format 1) plus the data.
// bits 16: little-endian signed; bits 8: unsigned, value (s >> 8) + 128. An odd
// data size gets a pad byte (counted in the RIFF size, not in the data size).
std::string wav_bytes(const Samples &interleaved, int channels, int rate, int bits = 16);
bool write_wav(const std::string &path, const Samples &interleaved, int channels, int rate, int bits = 16);

struct Wav {
    int channels = 0;
    int rate = 0;
    int bits = 0;
    Samples samples;  // 8-bit data as (u - 128) << 8
};
// Parses a PCM WAV (8 or 16 bits); chunks other than "fmt " and "data" are skipped.
bool parse_wav(const std::string &bytes, Wav *out);
bool read_wav(const std::string &path, Wav *out);

// Raw signed 16-bit little-endian PCM.
std::string pcm16le_bytes(const Samples &x);
Samples from_pcm16le(const std::string &bytes);

// ---- analysis
double rms(const int16_t *x, size_t n);  // in sample units
double rms(const Samples &x);
// Amplitude of the sinusoid at freq_hz: 2 |sum w[k] x[k] e^(-i 2 pi f k / rate)|
// / sum w[k] with w a Hann window (or rectangular); a tone of amplitude A
// (in sample units) gives about A.
double dft_amplitude(const int16_t *x, size_t n, double freq_hz, int rate, bool hann = true);
double dft_amplitude(const Samples &x, double freq_hz, int rate, bool hann = true);
// Frequency (Hz) in [fmin, fmax] where dft_amplitude is largest, found to
// about a thousandth of rate / n.
double peak_frequency(const Samples &x, int rate, double fmin_hz, double fmax_hz);

struct Comparison {
    long lag = 0;              // test frame i + lag is compared with reference frame i
    size_t compared = 0;       // frames in the overlap
    double snr_db = 0;         // 10 log10(sum ref^2 / sum (ref - test)^2), no gain applied; +inf when equal
    double gain = 1;           // least-squares gain g minimising sum (ref - g test)^2
    double snr_gain_db = 0;    // the same SNR with g applied
    int max_abs_diff = 0;      // largest |ref - test| in the overlap, no gain applied
};
// Searches lag in [min_lag, max_lag] for the best snr_db (the first lag wins a
// tie) and returns the comparison at that lag. `channels`: both signals are
// interleaved with that many channels; the lag counts frames.
Comparison compare(const Samples &ref, const Samples &test, long min_lag, long max_lag, int channels = 1);

}  // namespace signals

#endif
