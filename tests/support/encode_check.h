// Whole encodes through build/quob and the checks every encoded stream must
// pass: the frame walker (sync, lengths, CRC, reservoir, side-information
// limits, bit counts), libmad decoding every frame, the reservoir seen from
// the stream and the header fields the options ask for; and libmad's PCM of
// the audio frames, for lining the decoded signal up with the input.
#ifndef QUOB_TEST_ENCODE_CHECK_H
#define QUOB_TEST_ENCODE_CHECK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mad_decode.h"
#include "mp3walk.h"
#include "signals.h"
#include "testutil.h"

namespace e2e {

// Samples between an input sample and the same sample in the PCM that libmad
// gives for our stream: the encoder's delay of 576 plus the decoder's 529.
constexpr long kCodecDelay = 576 + 529;

// Test signals of the end-to-end checks.
enum class Sig { music, tone, noise, clicks, silence, square, dc, click_after_silence };
const char *sig_name(Sig s);
// `frames` sample frames of `channels` channels (interleaved) at `rate`. The
// two channels of a stereo signal differ (other notes, tones or seeds).
signals::Samples make_signal(Sig s, int rate, int channels, size_t frames);

// What an encode produced.
struct Encoded {
    testutil::CommandResult run;
    std::string bytes;        // the output file (or standard output for "-")
    mp3walk::Result walk;
    maddec::Result mad;
};

// The input file: a WAV, or headerless 16-bit PCM (quob reads raw input
// big-endian; little-endian raw input needs -x).
enum class Input { wav, raw_big_endian, raw_little_endian };

// Writes the input, runs quob -S with args + [in, out] under a time limit
// (with the extra environment `env`, as testutil::run takes it), reads the
// output and walks and decodes it. `out_name` "-" takes the MP3 from
// standard output.
Encoded encode(const testutil::TempDir &dir, const signals::Samples &pcm, int channels, int rate,
               const std::vector<std::string> &args, Input raw = Input::wav, const std::string &out_name = "out.mp3",
               double timeout_seconds = 120, const std::vector<std::string> &env = {});

// What the options ask of the stream.
struct Expect {
    int out_rate = 0;             // Hz
    int channels = 0;             // 1 or 2 in the output
    int cbr_kbps = 0;             // every audio frame at this bitrate (0: not checked)
    bool free_format = false;     // bitrate index 0 in every frame
    int free_kbps = 0;            // with free_format: the frame length at this bitrate (padding aside)
    bool crc = false;             // CRC word in every frame (else in none)
    bool nores = false;           // main_data_begin 0 and no padding in every frame
    bool strict_iso = false;      // frame and reservoir within 7680 bits
    bool xing = false;            // first frame carries the Xing tag (else no frame does)
};

// The expectations of a stream at `out_rate` with `channels` channels and,
// when `xing`, a Xing frame; the other fields at their defaults.
Expect expect_stream(int out_rate, int channels, bool xing = false);

// The stream-level checks: walker clean, libmad decodes every frame without
// an error, every granule within the field limits with its bits counted to
// part2_3_length, magnitudes at most 8206, the reservoir after every frame
// within 0..its maximum, and the header fields of `e`. Failures are gtest
// failures; the result is false when any check failed.
bool check_stream(const Encoded &enc, const Expect &e);

// Largest reservoir (bits) after an audio frame of `length` bytes: the
// stream shows the reservoir after a frame as 8 * main_data_begin of the
// next one. 4088 (MPEG-1) or 2040 bits, less where the frame and the
// reservoir would pass 16376 bits (7680 with strict_iso); 0 with nores.
long reservoir_limit(const mp3walk::Header &h, int length, bool nores, bool strict_iso);

// libmad's PCM without the samples of the Xing frame (when there is one).
signals::Samples audio_pcm(const Encoded &enc);

}  // namespace e2e

#endif
