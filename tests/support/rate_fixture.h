// Test harness of the rate-control loops and the bit reservoir: a record
// set up as the option parser and quob_init_params leave it, whole encodes
// of PCM through the frame driver with a simple stand-in for the
// psychoacoustic model and a stand-in for the frame formatter that checks
// every frame (side-information limits, an independent recount of the
// Huffman and scalefactor bits, the reservoir against the stream's
// main_data_begin), and signal generators.
#ifndef QUOB_RATE_FIXTURE_H
#define QUOB_RATE_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

#include "encoder_state.h"

namespace ratetest {

struct Config {
    int samplerate = 44100;
    int channels = 2;              // input channels
    int mode = JOINT_STEREO;       // STEREO, JOINT_STEREO or MONO
    int vbr_mode = VBR_OFF;
    int bitrate = 128;             // CBR kbit/s
    int quality = 5;
    int vbr_quality = 4;
    int abr = 128;                 // ABR kbit/s
    int vbr_min = 0, vbr_max = 0;  // kbit/s, 0 = unlimited
    int hard_min = 0;
    int experimental_x = 0;
    int experimental_z = 0;
    int force_ms = 0;
    int strict_iso = 0;
    int disable_reservoir = 0;
    int short_blocks = 0;          // 1: the stand-in model cycles through start/short/stop blocks
    bool real_psy = false;         // encode() with the real psychoacoustic model

    std::string describe() const;
};

// What the checks saw of one frame.
struct FrameStats {
    int bitrate_index = 0;
    int bits_per_frame = 0;
    int resv_before = 0;           // reservoir before the frame's rate control
    int resv_after = 0;            // after ResvFrameEnd
    int resv_max = 0;
    int drain = 0;                 // resv_drain_post
    int total_bits = 0;            // sum of part2_3_length
    int demanded = 0;              // bits the ABR/VBR bitrate choice had to fit
    int mode_ext = 0;
    long long passes = 0;          // outer-loop passes of the frame
    long long calls = 0;           // outer-loop calls of the frame
    int longest_search = 0;        // most passes of one outer-loop call so far in the encode
};

// An encoder record after quob_init_params.
struct Encoder {
    encoder_flags gf{};
    encoder_state *gfc = nullptr;
    int init_result = 0;

    explicit Encoder(const Config &c);
    ~Encoder();
    Encoder(const Encoder &) = delete;
    Encoder &operator=(const Encoder &) = delete;
};

// Runs the whole input through quob_encode_buffer and quob_encode_finish
// with the stand-ins in place and returns what every frame showed. Check
// failures are reported as test failures, with the configuration.
std::vector<FrameStats> encode(const Config &c, const std::vector<int16_t> &left,
                               const std::vector<int16_t> &right);

// Encodes the whole input with the real pipeline (psychoacoustic model and
// frame formatter included) and returns the MP3 bytes.
std::vector<uint8_t> encode_stream(const Config &c, const std::vector<int16_t> &left,
                                   const std::vector<int16_t> &right);

// The checks of one finished frame, also used by tests that call the loops
// directly: side-information limits, bit recount, reservoir invariants. The
// record's reservoir has been updated by the loop (resv_before is its value
// before); main_data_begin is the stream's value before the frame and is
// advanced as the formatter would.
FrameStats check_frame(encoder_flags *gfp, int bits_per_frame, int l3_enc[2][2][576],
                       scalefac_set scalefac[2][2], int resv_before, int *main_data_begin,
                       const std::string &context);

// Huffman bits of one granule with the record's own region split and
// tables (values as magnitudes or signed); -1 when a value does not fit its
// region's table.
int recount_huffman_bits(const encoder_state *gfc, const granule_info *gi, const int ix[576]);
// Scalefactor bits of one granule (with scfsi reuse in granule 1 of an
// MPEG-1 frame); -1 when a scalefactor does not fit its field.
int recount_scalefactor_bits(const encoder_state *gfc, const frame_side_info *side, int gr, int ch,
                             const scalefac_set *sf);

// Bits a frame at bitrate index may use, reservoir included, when the
// reservoir holds resv bits (the record is left as it was).
int frame_capacity(encoder_flags *gfp, int index, int resv);

// Signals, 16-bit PCM of n samples at rate.
enum class Signal { silence, square, noise, dc, click, music };
const char *signal_name(Signal s);
std::vector<int16_t> make_signal(Signal s, int rate, int n, unsigned seed);

}  // namespace ratetest

#endif
