// Decoding MP3 data with libmad, a decoder independent of this project, for
// cross-checks in tests: per-frame header facts, every decode error, and the
// 16-bit PCM of all frames that decode.
//
// An ID3v2 tag at the start and an APE and/or ID3v1 tag at the end are cut off
// before the data is handed to libmad. A frame that fails to decode (bad CRC,
// main_data_begin pointing before the available data, bad Huffman data, ...)
// contributes no samples; the PCM of the others is concatenated frame by frame,
// interleaved for two-channel frames (left, right), as one value per sample for
// single-channel frames.
#ifndef QUOB_TEST_MAD_DECODE_H
#define QUOB_TEST_MAD_DECODE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace maddec {

struct FrameInfo {
    size_t index = 0;            // 0.. in the order libmad found the headers
    size_t offset = 0;           // file offset of the header
    int length = 0;              // bytes to the next frame as libmad sees it
    int layer = 0;               // 1..3
    int mpeg = 0;                // 1, 2 or 25 (MPEG-2.5)
    int sample_rate = 0;         // Hz
    int bitrate = 0;             // kbit/s (for free format as libmad computed it)
    int mode = 0;                // header code: 0 stereo, 1 joint, 2 dual, 3 single channel
    int mode_extension = 0;
    int emphasis = 0;            // header code 0..3
    int crc = 0;                 // 1 when the frame carries a CRC word
    int padding = 0;
    int private_bit = 0;
    int copyright = 0;
    int original = 0;
    int free_format = 0;
    int channels = 0;            // 1 or 2
    bool decoded = false;        // audio data decoded; false after a decode error
    int error = 0;               // libmad error code of the failed decode, else 0
    int samples = 0;             // samples per channel this frame added to the PCM
    size_t pcm_offset = 0;       // index into Result::pcm of its first value
};

struct Error {
    long frame = -1;             // index of the frame whose data failed, -1 for a header/sync error
    size_t offset = 0;           // file offset where libmad stood
    int code = 0;                // MAD_ERROR_* value
    bool recoverable = false;    // MAD_RECOVERABLE(code)
    std::string name;            // e.g. "BADDATAPTR"
    std::string message;         // libmad's text
};

struct Options {
    bool ignore_crc = false;     // MAD_OPTION_IGNORECRC
};

struct Result {
    bool read_ok = true;         // false when the file could not be read
    size_t id3v2_size = 0;       // bytes skipped at the start
    bool id3v1 = false;          // a 128-byte "TAG" block was cut off the end
    size_t ape_size = 0;         // bytes of an APE tag cut off the end
    std::vector<FrameInfo> frames;
    std::vector<Error> errors;
    std::vector<int16_t> pcm;    // see above
    size_t decoded_frames = 0;
    size_t samples_per_channel = 0;
    int channels = 0;            // of the first decoded frame
    int sample_rate = 0;         // of the first decoded frame
    bool channels_changed = false;
    bool rate_changed = false;
    size_t truncated_bytes = 0;  // bytes of an incomplete frame at the end (0 if none)
    bool stopped = false;        // stopped at an unrecoverable error

    size_t count_errors(int code) const;
    // One channel of the PCM (0 left, 1 right); for a single-channel frame both give its samples.
    std::vector<int16_t> channel(int ch) const;
};

Result decode(const uint8_t *data, size_t size, const Options &opt = Options());
Result decode_bytes(const std::string &bytes, const Options &opt = Options());
Result decode_file(const std::string &path, const Options &opt = Options());

// Name of a MAD_ERROR_* code without the prefix ("LOSTSYNC"), "0x...." if unknown.
std::string error_name(int code);

// Machine-readable report: "id3v2 size=N", one "frame <i> key=value ..." line per
// frame (when `frames`), one "error frame=<i> offset=<o> code=0x.... name=...
// recoverable=0|1 text=\"...\"" line per error, "id3v1", "ape size=N", and a
// final "summary frames=.. decoded=.. errors=.. samples=.. channels=.. rate=.. ..." line.
std::string format_report(const Result &r, bool frames = true);

}  // namespace maddec

#endif
