// The fuzz entry functions; see entries.h.
#include "entries.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "decoder.h"
#include "encoder_state.h"
#include "exit_trap.h"
#include "frontend.h"
#include "mp3walk.h"
#include "quob.h"
#ifdef QUOB_SNDFILE
#include "sndfile_compat.h"
#endif
#include "util.h"

namespace quobfuzz {

namespace {

// ---- faults found by the entries' own checks

[[noreturn]] void fault(const std::string &what)
{
    std::fflush(stdout);
    std::fprintf(stderr, "quob-fuzz: %s\n", what.c_str());
    std::abort();
}

// ---- files held in memory
//
// The program opens its input and output by name. Each entry writes its
// input into an anonymous in-memory file and hands the program the name
// /proc/self/fd/N, so nothing is left on disk, not even after a crash.

class MemoryFile {
public:
    explicit MemoryFile(const char *tag)
    {
        fd_ = memfd_create(tag, MFD_CLOEXEC);
        if (fd_ < 0) {
            // No memfd: an unnamed temporary file serves as well.
            tmp_ = std::tmpfile();
            if (tmp_ == nullptr) fault("cannot create a temporary file");
            fd_ = fileno(tmp_);
        }
        std::snprintf(path_, sizeof path_, "/proc/self/fd/%d", fd_);
    }
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;

    const char *path() const { return path_; }

    void set(const uint8_t *data, size_t size) const
    {
        if (ftruncate(fd_, 0) != 0) fault("cannot empty the temporary file");
        size_t done = 0;
        while (done < size) {
            ssize_t n = pwrite(fd_, data + done, size - done, (off_t)done);
            if (n <= 0) fault("cannot write the temporary file");
            done += (size_t)n;
        }
    }

    std::vector<uint8_t> get() const
    {
        std::vector<uint8_t> bytes;
        uint8_t block[65536];
        off_t at = 0;
        for (;;) {
            ssize_t n = pread(fd_, block, sizeof block, at);
            if (n < 0) fault("cannot read the temporary file");
            if (n == 0) break;
            bytes.insert(bytes.end(), block, block + n);
            at += n;
        }
        return bytes;
    }

    FILE *open(const char *mode) const
    {
        FILE *fp = std::fopen(path_, mode);
        if (fp == nullptr) fault(std::string("cannot open ") + path_);
        return fp;
    }

private:
    int fd_ = -1;
    FILE *tmp_ = nullptr;  // kept open for the life of the process
    char path_[40] = {};
};

// One input and one output file per process, reused by every input.
const MemoryFile &input_file()
{
    static MemoryFile f("quob-fuzz-in");
    return f;
}

const MemoryFile &output_file()
{
    static MemoryFile f("quob-fuzz-out");
    return f;
}

// ---- the encoder record

// The record as main keeps it, and its release when an input is done: the
// encode-finish call frees the state, an early end leaves it to us.
struct Record {
    encoder_flags gf;

    Record() { std::memset(&gf, 0, sizeof gf); }
    ~Record() { release(); }
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;

    bool init()
    {
        LibraryZone zone("quob_init");
        return quob_init(&gf) == 0;
    }

    void release()
    {
        if (gf.internal != nullptr) freegfc(gf.internal);
        gf.internal = nullptr;
        std::free(gf.vbr_frame_positions);
        gf.vbr_frame_positions = nullptr;
    }
};

// The Xing set-up's refusal (-2) and a broken invariant (-8) cannot come
// from any settings the options give: they are faults, as the process's
// end they stand for in the program.
void check_params_result(int r)
{
    if (r == -2 || r == -8) fault("quob_init_params returned " + std::to_string(r));
}

// Parses `args` (argv[0] first) into the record as main does; false when the
// options are refused (the parser's exit taken back).
bool parse_options(Record *rec, std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int argc = (int)args.size();
    char **av = argv.data();
    return QUOB_FRONTEND_ZONE("option parsing", quob_parse_args(&rec->gf, argc, av));
}

// Closes the input as main does at the end of a run.
void close_input(encoder_flags *gf)
{
    if (gf->input_file == nullptr) return;
    if (!QUOB_FRONTEND_ZONE("quob_close_infile", quob_close_infile(gf))) gf->input_file = nullptr;
}

// After a trapped exit the trap has closed the input stream.
void input_closed_by_trap(encoder_flags *gf) { gf->input_file = nullptr; }

// The frame walker's verdict on a stream the encoder wrote; returns the
// number of audio frames in it.
size_t check_stream(const std::vector<uint8_t> &bytes, const std::string &setting)
{
    mp3walk::Result r = mp3walk::walk(bytes.data(), bytes.size());
    if (!r.tables_loaded) fault("frame walker: tables not loaded (" + r.issues_text() + ")");
    // The length of a free-format frame shows only where the next one
    // starts: a stream of one such frame cannot be walked (the walker then
    // finds no frame at its start, or takes bytes inside it for a header).
    mp3walk::Header h;
    if ((r.frames.empty() || r.first_frame != r.audio_start) && r.audio_start + 4 <= r.audio_end &&
        mp3walk::parse_header(bytes.data() + r.audio_start, &h) && h.bitrate_index == 0)
        return 1;
    if (!r.ok()) fault("frame walker, " + setting + ":\n" + r.issues_text());
    return r.audio_frames;
}

// The stream of n input samples holds exactly the frames a decoder needs to
// give back the last of them: encoder and decoder delay are 576 + 529
// samples, counted at the output rate, where the input's length is
// ceil(n * out / in).
void check_frame_count(size_t frames, uint64_t n, const encoder_flags *gf, const std::string &setting)
{
    const uint64_t in = (uint64_t)gf->in_samplerate, out = (uint64_t)gf->out_samplerate;
    const uint64_t n_out = in == out ? n : (n * out + in - 1) / in;
    const uint64_t fs = (uint64_t)gf->frame_size;
    const uint64_t expected = (n_out + 1105 + fs - 1) / fs;
    if (frames != expected)
        fault(std::to_string(n) + " samples at " + std::to_string(in) + " Hz gave " + std::to_string(frames) +
              " frames at " + std::to_string(out) + " Hz, not " + std::to_string(expected) + ": " + setting);
}

// 32-bit FNV-1a of the bytes: a signal length that changes with the input.
uint32_t hash_bytes(const uint8_t *data, size_t size)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; i++) h = (h ^ data[i]) * 16777619u;
    return h;
}

// A short test signal, big-endian 16-bit (the byte order of headerless
// input): a tone in each channel, a little noise and one loud click, so
// the psychoacoustic model switches blocks.
std::vector<uint8_t> generated_pcm(uint32_t frames, int channels)
{
    std::vector<uint8_t> bytes;
    bytes.reserve((size_t)frames * (size_t)channels * 2);
    uint32_t noise = 12345;
    for (uint32_t i = 0; i < frames; i++) {
        for (int ch = 0; ch < channels; ch++) {
            noise = noise * 1103515245u + 12345u;
            int v = (int)((i * (ch ? 7u : 5u)) % 64u) * 256 - 8192;  // sawtooth
            v += (int)((noise >> 16) & 0x3FF) - 512;
            if (i >= frames / 2 && i < frames / 2 + 8) v = ch ? -30000 : 30000;
            const uint16_t u = (uint16_t)(int16_t)v;
            bytes.push_back((uint8_t)(u >> 8));
            bytes.push_back((uint8_t)(u & 0xFF));
        }
    }
    return bytes;
}

// Sample arrays as the front end passes them; separate objects so that a
// write past one of them is seen by the address sanitizer.
int16_t pcm_left[1152];
int16_t pcm_right[1152];

}  // namespace

// ---- MP3 through the decoder's file interface

namespace {

// The decoder of the MP3 targets, reset by each opening.
mp3_decoder fuzz_decoder;

void decode_mp3_file(FILE *f)
{
    input_stream_info info{};
    if (quob_decode_initfile(&fuzz_decoder, f, &info) != 0) return;
    if (info.channels != 1 && info.channels != 2) fault("quob_decode_initfile: channels " + std::to_string(info.channels));
    for (;;) {
        input_stream_info frame{};
        const int n = quob_decode_fromfile(&fuzz_decoder, f, pcm_left, pcm_right, &frame);
        if (n <= 0) break;
        // One frame per call: 1152 samples (MPEG-1) or 576, in the stream's
        // channels and rate.
        if (n != 576 && n != 1152) fault("quob_decode_fromfile returned " + std::to_string(n) + " samples");
        if (frame.channels != info.channels || frame.sample_rate != info.sample_rate)
            fault("quob_decode_fromfile: the stream changed from " + std::to_string(info.channels) + " channels at " +
                  std::to_string(info.sample_rate) + " Hz to " + std::to_string(frame.channels) + " at " +
                  std::to_string(frame.sample_rate));
    }
}

}  // namespace

void mp3_file(const uint8_t *data, size_t size)
{
    const MemoryFile &in = input_file();
    in.set(data, size);
    FILE *f = in.open("rb");
    QUOB_LIBRARY_ZONE("MP3 file decoding", decode_mp3_file(f));
    std::fclose(f);
}

// ---- MP3 through the buffer interface

namespace {

constexpr size_t MP3_BUFFER_MAX = 16384;
// Every frame takes at least its 4-byte header and 9 bytes of side
// information off the input, so one call cannot give more frames than this.
constexpr size_t MP3_BUFFER_FRAMES = MP3_BUFFER_MAX / 13 + 2;
int16_t buffer_left[MP3_BUFFER_FRAMES * 1152];
int16_t buffer_right[MP3_BUFFER_FRAMES * 1152];

size_t block_size(uint8_t b) { return b < 128 ? (size_t)b + 1 : (size_t)(b - 127) * 64; }

void decode_mp3_blocks(const uint8_t *data, size_t size, const size_t blocks[4])
{
    quob_decode_init(&fuzz_decoder);
    size_t pos = 4;
    for (int k = 0; pos < size; k = (k + 1) % 4) {
        const size_t len = std::min(blocks[k], size - pos);
        const int n = quob_decode(&fuzz_decoder, data + pos, (int)len, buffer_left, buffer_right);
        if (n > (int)(MP3_BUFFER_FRAMES * 1152) || (n > 0 && n % 576 != 0))
            fault("quob_decode returned " + std::to_string(n) + " samples");
        pos += len;
    }
}

}  // namespace

void mp3_buffer(const uint8_t *data, size_t size)
{
    if (size > MP3_BUFFER_MAX) size = MP3_BUFFER_MAX;
    if (size < 4) return;
    const size_t blocks[4] = {block_size(data[0]), block_size(data[1]), block_size(data[2]), block_size(data[3])};
    QUOB_LIBRARY_ZONE("MP3 buffer decoding", decode_mp3_blocks(data, size, blocks));
}

// ---- WAV, AIFF and headerless input

namespace {

#ifdef QUOB_SNDFILE
// The library's error on the open input, 0 when there is none or the input
// is an MP3 or Ogg Vorbis stream.
int library_error(const encoder_flags *gf)
{
    if (gf->input_file == nullptr || gf->input_format == INPUT_FORMAT_MP3 || gf->input_format == INPUT_FORMAT_OGG)
        return 0;
    return sf_early::sf_error(reinterpret_cast<sf_early::SNDFILE *>(gf->input_file));
}
#endif

// pcm_input and sndfile_input: byte 0 the reading mode, the rest the file.
// With `library_checks` (the sound-file build), a reading that ends while
// the library reports an error is a fault: the reader took a failed read
// for the end of the input.
void read_input_file(const uint8_t *data, size_t size, bool library_checks)
{
    static const char *const raw_rates[8] = {"44.1", "48", "32", "22.05", "24", "16", "11.025", "8"};
    const uint8_t mode = size > 0 ? data[0] : 0;
    const MemoryFile &in = input_file();
    in.set(data + (size > 0 ? 1 : 0), size > 0 ? size - 1 : 0);

    // The command line that asks for this reading.
    std::vector<std::string> args = {"quob"};
    if (mode & 1) {
        args.push_back("-r");
        args.push_back("-s");
        args.push_back(raw_rates[(mode >> 3) & 7]);
        if (!(mode & 4)) {
            args.push_back("-m");
            args.push_back("m");
        }
    }
    if (mode & 2) args.push_back("-x");
    if (mode & 64) args.push_back("--decode");
    if (mode & 128) args.push_back("-t");
    args.push_back(in.path());
    args.push_back(output_file().path());
    Record rec;
    if (!rec.init()) fault("quob_init failed");
    encoder_flags *gf = &rec.gf;
    if (!parse_options(&rec, args)) fault("the reading options were refused");
    if (!QUOB_FRONTEND_ZONE("input opening", quob_init_infile(gf))) {
        input_closed_by_trap(gf);
        return;
    }
    auto check_library = [&](const char *where) {
#ifdef QUOB_SNDFILE
        if (library_checks && library_error(gf) != 0)
            fault(std::string(where) + " ended while the library reported error " +
                  std::to_string(library_error(gf)) + ": a failed read taken for the end of the input");
#else
        (void)where;
        (void)library_checks;
#endif
    };
    int params;
    {
        LibraryZone zone("quob_init_params");
        params = quob_init_params(gf);
        check_params_result(params);
        if (params == 0 && !gf->decode_only) quob_print_config(gf);
    }
    if (params == 0 && gf->decode_only) {
        // Decode mode passes PCM input through to a WAV file (or raw with
        // -t); the decode loop closes the output.
        const MemoryFile &out = output_file();
        out.set(nullptr, 0);
        FILE *outf = nullptr;
        const int skip = gf->encoder_delay;
        if (!QUOB_FRONTEND_ZONE("decode mode", outf = out.open("wb"); quob_decoder(gf, outf, skip))) {
            input_closed_by_trap(gf);
            return;
        }
        check_library("the decode loop");
    } else if (params == 0) {
        static int16_t buffer[2][1152];
        int got = 0;
        uint64_t total = 0;
        do {
            if (!QUOB_FRONTEND_ZONE("sample reading", got = quob_readframe(gf, buffer))) {
                input_closed_by_trap(gf);
                return;
            }
            if (got < 0 || got > 1152) fault("quob_readframe returned " + std::to_string(got));
            total += (uint64_t)got;
        } while (got > 0);
        check_library("the sample reading");
        // The library states the length of what it reads; the reader may
        // not deliver more.
        if (library_checks && gf->input_format != INPUT_FORMAT_MP3 && gf->input_format != INPUT_FORMAT_OGG &&
            gf->num_samples != 0xFFFFFFFFu && total > gf->num_samples)
            fault(std::to_string(total) + " samples read from an input of " + std::to_string(gf->num_samples));
    }
    close_input(gf);
}

}  // namespace

void pcm_input(const uint8_t *data, size_t size) { read_input_file(data, size, false); }

void sndfile_input(const uint8_t *data, size_t size)
{
#ifdef QUOB_SNDFILE
    read_input_file(data, size, true);
#else
    (void)data;
    (void)size;
#endif
}

// ---- Ogg Vorbis input

void ogg_input(const uint8_t *data, size_t size)
{
#ifdef QUOB_VORBIS
    const MemoryFile &in = input_file();
    in.set(data, size);
    FILE *f = in.open("rb");
    Record rec;
    if (rec.init()) {
        LibraryZone zone("Ogg Vorbis decoding");
        input_stream_info info{};
        if (quob_decode_ogg_initfile(&rec.gf, f, &info) == 0) {
            for (;;) {
                input_stream_info frame{};
                const int n = quob_decode_ogg_fromfile(&rec.gf, f, pcm_left, pcm_right, &frame);
                if (n <= 0) break;
                if (n > 1152) fault("quob_decode_ogg_fromfile returned " + std::to_string(n) + " samples");
            }
        }
    }
    std::fclose(f);
#else
    (void)data;
    (void)size;
#endif
}

// ---- the command line

void options(const uint8_t *data, size_t size)
{
    // The arguments: the bytes between 0 bytes, at most 64 of them.
    std::vector<std::string> args = {"quob"};
    std::string cur;
    for (size_t i = 0; i < size && args.size() < 65; i++) {
        if (data[i] == 0) {
            args.push_back(cur);
            cur.clear();
        } else {
            cur.push_back((char)data[i]);
        }
    }
    if (args.size() < 65 && (!cur.empty() || size == 0)) args.push_back(cur);
    Record rec;
    if (!rec.init()) fault("quob_init failed");
    encoder_flags *gf = &rec.gf;
    if (!parse_options(&rec, args)) return;

    // The input is always our generated headerless signal, in the parsed
    // rate and channel count (an MP3 or Ogg Vorbis name is read as such).
    // The output goes to our file; "-" stays "-", as for standard output.
    const MemoryFile &in = input_file(), &out = output_file();
    // At most a quarter of a second of input: at 1 Hz one sample already
    // makes a second of output.
    const uint32_t quarter = gf->in_samplerate > 4 ? (uint32_t)gf->in_samplerate / 4 : 1;
    const uint32_t frames = std::min(hash_bytes(data, size) % 6000, quarter);
    const std::vector<uint8_t> pcm = generated_pcm(frames, gf->num_channels == 1 ? 1 : 2);
    in.set(pcm.data(), pcm.size());
    std::snprintf(gf->in_path, sizeof gf->in_path, "%s", in.path());
    const bool to_stdout = std::strcmp(gf->out_path, "-") == 0;
    if (!to_stdout) std::snprintf(gf->out_path, sizeof gf->out_path, "%s", out.path());
    if (gf->input_format == INPUT_FORMAT_MP3 || gf->input_format == INPUT_FORMAT_OGG)
        gf->input_format = INPUT_FORMAT_RAW;

    if (!QUOB_FRONTEND_ZONE("input opening", quob_init_infile(gf))) {
        input_closed_by_trap(gf);
        return;
    }
    {
        LibraryZone zone("quob_init_params");
        const int params = quob_init_params(gf);
        check_params_result(params);
        if (params < 0) {
            close_input(gf);
            return;
        }
        if (!gf->decode_only) quob_print_config(gf);
    }
    if (gf->frame_analyzer) {
        close_input(gf);
        return;
    }

    // The output is opened as main opens it, inside a front-end zone: a
    // trapped exit then closes it with the input.
    out.set(nullptr, 0);
    FILE *outf = nullptr;
    if (!QUOB_FRONTEND_ZONE("output opening", outf = out.open("wb"))) fault("cannot open the output");
    bool ended = false;  // an error exit of the program
    uint64_t samples = 0;  // per channel, handed to the encoder
    if (gf->decode_only) {
        // The decode loop closes the output.
        const int skip = gf->encoder_delay;
        if (!QUOB_FRONTEND_ZONE("decode mode", quob_decoder(gf, outf, skip))) {
            input_closed_by_trap(gf);
            ended = true;
        }
        outf = nullptr;
    } else {
        // main's encode loop: input far below the output rate goes to the
        // encoder in slices of a few frames at the output rate, and the
        // output buffer holds the most one call can return.
        static int16_t buffer[2][1152];
        LibraryZone zone("encoding");
        int slice = 1152;
        const long long wide = 8LL * gf->frame_size * gf->in_samplerate;
        if (gf->out_samplerate > 0 && (long long)slice * gf->out_samplerate > wide)
            slice = (int)std::max(1LL, wide / gf->out_samplerate);
        const int size = std::max(QUOB_OUTPUT_BUFFER_SIZE, quob_max_output_bytes(gf, slice));
        std::vector<unsigned char> mp3buffer((size_t)size);
        // The settings were accepted: every encode call must succeed.
        auto encoded = [&](int r, const char *call) {
            if (r < 0) fault(std::string(call) + " returned " + std::to_string(r) + " with a buffer of " +
                             std::to_string(size) + " bytes");
            std::fwrite(mp3buffer.data(), 1, (size_t)r, outf);
        };
        quob_id3v2_tag(gf, outf);
        int iread = 0;
        do {
            if (!QUOB_FRONTEND_ZONE("sample reading", iread = quob_readframe(gf, buffer))) {
                input_closed_by_trap(gf);
                outf = nullptr;
                ended = true;
                break;
            }
            int done = 0;
            do {
                const int n = std::min(slice, iread - done);
                encoded(quob_encode_buffer(gf, buffer[0] + done, buffer[1] + done, n, mp3buffer.data(), size),
                        "quob_encode_buffer");
                done += n;
            } while (done < iread);
            samples += (uint64_t)iread;
        } while (iread);
        if (!ended) encoded(quob_encode_finish(gf, mp3buffer.data(), size), "quob_encode_finish");
    }
    if (outf != nullptr) std::fclose(outf);
    if (ended) {
        close_input(gf);
        return;
    }
    if (!gf->decode_only) {
        {
            LibraryZone zone("tags");
            quob_mp3_tags(gf);
        }
        if (!gf->ogg_output) check_frame_count(check_stream(out.get(), "options"), samples, gf, "options");
    }
    close_input(gf);
}

// ---- the encoder on arbitrary PCM

namespace {

struct EncodeSetting {
    const char *name;
    int vbr_mode;
    int channels;
    int mode;
    int rate;
    int bitrate_kbps;  // CBR
    int vbr_quality;   // VBR
    int abr_kbps;      // ABR
};

constexpr EncodeSetting encode_settings[] = {
    {"CBR 128 kbit/s", VBR_OFF, 2, JOINT_STEREO, 44100, 128, 4, 0},
    {"VBR-old -V 4", VBR_OLD, 2, JOINT_STEREO, 44100, 0, 4, 0},
    {"VBR-new -V 2", VBR_NEW, 2, JOINT_STEREO, 44100, 0, 2, 0},
    {"ABR 160 kbit/s", VBR_ABR, 2, JOINT_STEREO, 44100, 0, 4, 160},
    {"mono CBR 64 kbit/s", VBR_OFF, 1, MONO, 44100, 64, 4, 0},
    {"8 kHz CBR 24 kbit/s", VBR_OFF, 2, JOINT_STEREO, 8000, 24, 4, 0},
    {"48 kHz stereo CBR 320 kbit/s", VBR_OFF, 2, STEREO, 48000, 320, 4, 0},
};
constexpr int encode_setting_count = (int)(sizeof encode_settings / sizeof encode_settings[0]);
constexpr int encode_qualities[3] = {2, 5, 7};

}  // namespace

void encode_pcm(const uint8_t *data, size_t size)
{
    const uint8_t choice = size > 0 ? data[0] : 0;
    const EncodeSetting &s = encode_settings[choice % encode_setting_count];
    const int quality = encode_qualities[(choice / encode_setting_count) % 3];
    const std::string setting = std::string(s.name) + ", -q " + std::to_string(quality);
    const uint8_t *pcm = data + (size > 0 ? 1 : 0);
    const size_t frames = (size > 0 ? size - 1 : 0) / (2 * (size_t)s.channels);

    Record rec;
    if (!rec.init()) fault("quob_init failed");
    encoder_flags *gf = &rec.gf;
    LibraryZone zone("encoding");
    gf->num_channels = s.channels;
    gf->in_samplerate = s.rate;
    gf->num_samples = (uint32_t)frames;
    gf->mode = s.mode;
    gf->mode_fixed = 1;
    gf->vbr_mode = s.vbr_mode;
    gf->quality = quality;
    if (s.bitrate_kbps) gf->bitrate_kbps = s.bitrate_kbps;
    gf->vbr_quality = s.vbr_quality;
    if (s.abr_kbps) gf->abr_bitrate_kbps = s.abr_kbps;
    gf->write_vbr_tag = 0;
    gf->silent = 1;
    gf->bitrate_histogram = 0;
    if (quob_init_params(gf) < 0) fault("settings refused: " + setting);

    std::vector<uint8_t> stream;
    static unsigned char mp3buffer[QUOB_OUTPUT_BUFFER_SIZE];
    size_t done = 0;
    while (done < frames) {
        const size_t n = std::min(frames - done, (size_t)gf->frame_size);
        for (size_t i = 0; i < n; i++) {
            for (int ch = 0; ch < s.channels; ch++) {
                const uint8_t *p = pcm + 2 * ((done + i) * (size_t)s.channels + (size_t)ch);
                const int16_t v = (int16_t)(uint16_t)(p[0] | p[1] << 8);
                (ch == 0 ? pcm_left : pcm_right)[i] = v;
            }
        }
        if (s.channels == 1) std::memset(pcm_right, 0, sizeof pcm_right);
        const int r = quob_encode_buffer(gf, pcm_left, pcm_right, (int)n, mp3buffer, (int)sizeof mp3buffer);
        if (r < 0) fault("quob_encode_buffer returned " + std::to_string(r) + ": " + setting);
        stream.insert(stream.end(), mp3buffer, mp3buffer + r);
        done += n;
    }
    const int r = quob_encode_finish(gf, mp3buffer, (int)sizeof mp3buffer);
    if (r < 0) fault("quob_encode_finish returned " + std::to_string(r) + ": " + setting);
    stream.insert(stream.end(), mp3buffer, mp3buffer + r);
    check_frame_count(check_stream(stream, setting), frames, gf, setting);
}

// ---- the table of targets

const Target targets[] = {
    {"mp3_file", mp3_file, 32768},
    {"mp3_buffer", mp3_buffer, MP3_BUFFER_MAX},
    {"pcm_input", pcm_input, 65536},
    {"sndfile_input", sndfile_input, 65536},
    {"ogg_input", ogg_input, 65536},
    {"options", options, 4096},
    {"encode_pcm", encode_pcm, 24576},
    {nullptr, nullptr, 0},
};

const Target *find_target(const char *name)
{
    for (const Target *t = targets; t->name != nullptr; t++)
        if (std::strcmp(t->name, name) == 0) return t;
    return nullptr;
}

}  // namespace quobfuzz
