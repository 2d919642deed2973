// Sound-file input: PCM input (WAV, AIFF, the other formats the sound-file
// library knows, and headerless PCM) is opened, read and closed through
// libsndfile. MP3 and Ogg Vorbis input are still decoded by the program's
// own readers, from a named file.
//
// input_file carries the library handle for PCM input and a standard
// stream for MP3 and Ogg Vorbis input; input_format tells which. Only this
// file looks behind a PCM handle.
#ifdef QUOB_SNDFILE

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "decoder.h"
#include "encoder_state.h"
#include "frontend.h"
#include "sndfile_compat.h"

namespace {

// Host byte order as host_byte_order reports it.
constexpr int LITTLE_ENDIAN_HOST = 2;

[[noreturn]] void fail(int status) { std::exit(status); }

#ifdef QUOB_VORBIS
constexpr bool VORBIS_BUILT = true;
#else
constexpr bool VORBIS_BUILT = false;
#endif

bool is_stream_input(int input_format)
{
    return input_format == INPUT_FORMAT_MP3 || input_format == INPUT_FORMAT_OGG;
}

sf_early::SNDFILE *handle_of(FILE *input_file) { return reinterpret_cast<sf_early::SNDFILE *>(input_file); }

// The kind of a named regular file by its first bytes where it holds no
// WAV or AIFF header: MP3 or Ogg Vorbis input, or INPUT_FORMAT_UNKNOWN to
// let the library decide. Standard input and named pipes are left to the
// library: the bytes read here could not be read again.
int kind_by_content(const char *path)
{
    struct stat st;
    if (std::strcmp(path, "-") == 0 || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return INPUT_FORMAT_UNKNOWN;
    FILE *fp = std::fopen(path, "rb");
    if (fp == nullptr) return INPUT_FORMAT_UNKNOWN;
    unsigned char probe[INPUT_PROBE_BYTES];
    size_t have = std::fread(probe, 1, 4, fp);
    int kind = INPUT_FORMAT_UNKNOWN;
    if (have == 4 && std::memcmp(probe, "RIFF", 4) != 0 && std::memcmp(probe, "FORM", 4) != 0) {
        kind = input_kind_by_content(fp, probe, &have);
        if (kind == INPUT_FORMAT_RAW) kind = INPUT_FORMAT_UNKNOWN;
    }
    std::fclose(fp);
    return kind;
}

bool is_directory(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Headerless input in host byte order, the other order with -x.
unsigned int headerless_format(const encoder_flags *gfp)
{
    bool little = host_byte_order() == LITTLE_ENDIAN_HOST;
    if (gfp->swap_bytes == 1) little = !little;
    return little ? sf_early::SF_FORMAT_PCM_LE : sf_early::SF_FORMAT_PCM_BE;
}

}  // namespace

FILE *OpenSndFile(encoder_flags *gfp)
{
    encoder_state *gfc = gfp->internal;
    gfc->input_bitrate = 0;

    // MP3 and Ogg Vorbis input without their suffix are known by their
    // first bytes, as in the built-in reader; -r reads any file as
    // headerless PCM.
    if (gfp->input_format != INPUT_FORMAT_RAW && !is_stream_input(gfp->input_format)) {
        const int kind = kind_by_content(gfp->in_path);
        if (kind != INPUT_FORMAT_UNKNOWN) gfp->input_format = kind;
    }

    if (is_stream_input(gfp->input_format)) {
        // MP3 and Ogg Vorbis input: the named file itself, "-" included. A
        // build without Ogg Vorbis refuses that input before opening it.
        FILE *musicin = gfp->input_format == INPUT_FORMAT_MP3 || VORBIS_BUILT ? open_named_input(gfp) : nullptr;
        read_decoder_headers(gfp, musicin);
        estimate_input_length(gfp, false);
        return musicin;
    }

    // A directory declared headerless would open as an input that fails its
    // first read; the library refuses it by itself otherwise.
    if (gfp->input_format == INPUT_FORMAT_RAW && std::strcmp(gfp->in_path, "-") != 0 && is_directory(gfp->in_path)) {
        quob_errorf("Could not find \"%s\".\n", gfp->in_path);
        fail(1);
    }

    // PCM input: the record describes headerless data; a header the
    // library knows overrides it.
    sf_early::SF_INFO info{};
    info.samplerate = (unsigned int)gfp->in_samplerate;
    info.channels = (unsigned int)gfp->num_channels;
    info.pcmbitwidth = 16;
    info.format = headerless_format(gfp);
    info.seekable = gfp->input_format == INPUT_FORMAT_RAW ? 0 : 1;
    sf_early::SNDFILE *handle = sf_early::sf_open_read(gfp->in_path, &info);
    if (handle == nullptr) {
        sf_early::sf_perror(nullptr);
        quob_errorf("Could not open sound file \"%s\".\n", gfp->in_path);
        fail(1);
    }
    if (info.format == sf_early::SF_FORMAT_PCM_BE || info.format == sf_early::SF_FORMAT_PCM_LE)
        gfp->input_format = INPUT_FORMAT_RAW;
    gfp->num_samples = info.samples;
    gfp->num_channels = (int32_t)info.channels;
    gfp->in_samplerate = (int32_t)info.samplerate;
    gfc->pcm_bit_width = (int32_t)info.pcmbitwidth;
    // count_exact stays 0: the library stops at the end of the sample data.

    // The sample reader holds two channels; refused here, before any
    // output exists.
    if (gfp->num_channels != 1 && gfp->num_channels != 2) {
        (void)sf_early::sf_close(handle);
        quob_errorf("Sound data is not mono or stereo in \"%s\".\n", gfp->in_path);
        fail(1);
    }

    // Standard input has no size to estimate from.
    estimate_input_length(gfp, std::strcmp(gfp->in_path, "-") == 0);
    return reinterpret_cast<FILE *>(handle);
}

void CloseSndFile(int input_format, FILE *fp)
{
    if (is_stream_input(input_format)) {
        if (fp != nullptr && std::fclose(fp) != 0) {
            quob_errorf("Could not close audio input file\n");
            fail(2);
        }
        return;
    }
    if (fp != nullptr && sf_early::sf_close(handle_of(fp)) != 0) {
        quob_errorf("Could not close sound file \n");
        fail(2);
    }
}

int read_samples_pcm(encoder_flags *gfp, int16_t sample_buffer[2304], int /*frame_size*/, int samples_to_read)
{
    if (samples_to_read > 2304) samples_to_read = 2304;
    if (samples_to_read <= 0) return 0;
    sf_early::SNDFILE *handle = handle_of(gfp->input_file);
    size_t got = sf_early::sf_read_short(handle, sample_buffer, (size_t)samples_to_read);
    // A failed read is no end of the input.
    if (sf_early::sf_error(handle) != 0) {
        sf_early::sf_perror(handle);
        quob_errorf("Error reading input file\n");
        fail(1);
    }
    // 8-bit samples to the 16-bit range; the library delivers host order.
    if (gfp->internal->pcm_bit_width == 8) {
        for (size_t i = 0; i < got; i++) sample_buffer[i] = (int16_t)(uint16_t)((uint16_t)sample_buffer[i] << 8);
    }
    return (int)got;
}

int quob_input_stat(const encoder_flags *gfp, struct stat *st)
{
    if (gfp->input_file == nullptr) return -1;
    if (is_stream_input(gfp->input_format)) return fstat(fileno(gfp->input_file), st);
    // The library reads "-" as standard input and opens any other name
    // itself.
    if (std::strcmp(gfp->in_path, "-") == 0) return fstat(STDIN_FILENO, st);
    return stat(gfp->in_path, st);
}

#endif
