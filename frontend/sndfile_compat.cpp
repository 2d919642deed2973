// The sound-file input's view of libsndfile (sndfile_compat.h) on top of
// the library's current interface.
#ifdef QUOB_SNDFILE

#include "sndfile_compat.h"

#include <cstdint>
#include <cstring>
#include <cstdio>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include <sndfile.h>

namespace sf_early {

struct SNDFILE {
    ::SNDFILE *sf;
    // 8-bit PCM: the library widens it to 16 bits (value times 256); this
    // interface hands it out in its own range.
    bool eight_bit;
};

namespace {

// Bits per stored sample for the library's encoding code; compressed and
// companded encodings decode to 16 bits.
unsigned int stored_width(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return 8;
    case SF_FORMAT_PCM_16: return 16;
    case SF_FORMAT_PCM_24: return 24;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT: return 32;
    case SF_FORMAT_DOUBLE: return 64;
    default: return 16;
    }
}

// The library's encoding code of headerless PCM of `bits` per sample, or 0
// for a width it has no such code for.
int raw_encoding(unsigned int bits)
{
    switch (bits) {
    case 8: return SF_FORMAT_PCM_S8;
    case 16: return SF_FORMAT_PCM_16;
    case 24: return SF_FORMAT_PCM_24;
    case 32: return SF_FORMAT_PCM_32;
    default: return 0;
    }
}

// One attempt to open `path` with the library. Standard input ("-") is
// handed over as a duplicate of its descriptor, which the library closes
// again: a failed attempt, whose clean-up closes the descriptor, then
// leaves standard input open for the next attempt.
::SNDFILE *open_once(const char *path, ::SF_INFO *info)
{
    if (std::strcmp(path, "-") != 0) return ::sf_open(path, SFM_READ, info);
    int fd = dup(STDIN_FILENO);
    if (fd < 0) return ::sf_open(path, SFM_READ, info);
    return ::sf_open_fd(fd, SFM_READ, info, SF_TRUE);
}

bool is_directory(const char *path)
{
    struct stat st;
    int r = std::strcmp(path, "-") == 0 ? fstat(STDIN_FILENO, &st) : stat(path, &st);
    return r == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

SNDFILE *sf_open_read(const char *path, SF_INFO *info)
{
    const bool from_stdin = std::strcmp(path, "-") == 0;
    // Where standard input stands, to go back there for a second attempt
    // (-1 on a pipe, which cannot go back).
    const off_t stdin_start = from_stdin ? lseek(STDIN_FILENO, 0, SEEK_CUR) : -1;

    // First the library looks for a header it knows (format 0).
    ::SF_INFO cur{};
    ::SNDFILE *sf = open_once(path, &cur);
    // A directory reads as nothing at all, which the library reports as
    // an unknown format: that is no headerless data either.
    const bool headerless = sf == nullptr && ::sf_error(nullptr) == SF_ERR_UNRECOGNISED_FORMAT && !is_directory(path);
    if (headerless) {
        // No header: headerless PCM as the record describes it.
        int encoding = raw_encoding(info->pcmbitwidth);
        if (encoding == 0 || (info->format != SF_FORMAT_PCM_BE && info->format != SF_FORMAT_PCM_LE)) return nullptr;
        cur = ::SF_INFO{};
        cur.samplerate = (int)info->samplerate;
        cur.channels = (int)info->channels;
        cur.format = SF_FORMAT_RAW | encoding |
                     (info->format == SF_FORMAT_PCM_LE ? SF_ENDIAN_LITTLE : SF_ENDIAN_BIG);
        if (stdin_start >= 0) (void)lseek(STDIN_FILENO, stdin_start, SEEK_SET);
        sf = open_once(path, &cur);
    }
    if (sf == nullptr) return nullptr;

    SNDFILE *handle = new (std::nothrow) SNDFILE{sf, false};
    if (handle == nullptr) {
        ::sf_close(sf);
        return nullptr;
    }
    if (!headerless) {
        info->format = (unsigned int)cur.format;
        info->samplerate = (unsigned int)cur.samplerate;
        info->channels = (unsigned int)cur.channels;
    }
    info->pcmbitwidth = stored_width(cur.format);
    handle->eight_bit = info->pcmbitwidth == 8;
    // Unknown lengths (a pipe) and counts beyond 32 bits are not stated.
    info->samples = cur.frames >= 0 && cur.frames < (sf_count_t)0xFFFFFFFFu ? (unsigned int)cur.frames : 0xFFFFFFFFu;
    info->sections = (unsigned int)cur.sections;
    info->seekable = (unsigned int)cur.seekable;
    return handle;
}

size_t sf_read_short(SNDFILE *sndfile, short *ptr, size_t items)
{
    if (sndfile == nullptr || ptr == nullptr) return 0;
    sf_count_t got = ::sf_read_short(sndfile->sf, ptr, (sf_count_t)items);
    if (got <= 0) return 0;
    if (sndfile->eight_bit) {
        // Exact: the library stores 8-bit values shifted into the high byte.
        for (sf_count_t i = 0; i < got; i++) ptr[i] = (short)(ptr[i] >> 8);
    }
    return (size_t)got;
}

int sf_close(SNDFILE *sndfile)
{
    if (sndfile == nullptr) return 0;
    int result = ::sf_close(sndfile->sf);
    delete sndfile;
    return result;
}

int sf_perror(SNDFILE *sndfile)
{
    // sf_strerror, not the library's own sf_perror: for a failed system
    // call only the former keeps the reason ("System error : No such file
    // or directory.").
    std::fprintf(stderr, "%s\n", ::sf_strerror(sndfile != nullptr ? sndfile->sf : nullptr));
    return 0;
}

size_t sf_get_lib_version(char *buffer, size_t buflen)
{
    if (buffer == nullptr || buflen == 0) return 0;
    buffer[0] = '\0';
    int n = ::sf_command(nullptr, SFC_GET_LIB_VERSION, buffer, (int)(buflen > INT32_MAX ? INT32_MAX : buflen));
    buffer[buflen - 1] = '\0';
    return n > 0 ? std::strlen(buffer) : 0;
}

}  // namespace sf_early

void quob_sndfile_version(char *buffer, int size)
{
    if (buffer == nullptr || size <= 0) return;
    (void)sf_early::sf_get_lib_version(buffer, (size_t)size);
}

#endif
