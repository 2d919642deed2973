// An encoder record set up by hand for the frame writer and the Xing
// header: the fields that parameter derivation would fill, the bit buffer,
// and the reference code tables installed in the frame writer.
#ifndef QUOB_STREAM_FIXTURE_H
#define QUOB_STREAM_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

#include "encoder_state.h"

namespace testutil {

struct StreamSetup {
    int samplerate = 44100;
    int channels = 2;
    int mode = -1;              // -1: JOINT_STEREO for two channels, MONO for one
    bool crc = false;
    int bitrate_kbps = 128;
    const char *out_path = "out.mp3";
};

class TestStream {
public:
    explicit TestStream(const StreamSetup &setup = {});
    ~TestStream();
    TestStream(const TestStream &) = delete;
    TestStream &operator=(const TestStream &) = delete;

    encoder_flags gf{};
    encoder_state *gfc = nullptr;
    std::vector<uint8_t> out;          // every byte handed out so far

    int frame_bits();                  // getframebits for the current padding
    // Hands the buffered bytes out (copy_buffer) and appends them to `out`.
    int drain();
    // One frame without main data, all of it ancillary fill; main_data_begin
    // stays 0.
    void empty_frame();
};

}  // namespace testutil

#endif
