// The sound-file input's view of libsndfile (sndfile_compat.h) on top of
// the library's current interface.
#ifdef QUOB_SNDFILE

#include "sndfile_compat.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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
    // Floating-point data: read as such and scaled by a fixed factor. The
    // library's own conversion to 16 bits either rounds the values as they
    // are (-1, 0 or 1 for the usual range) or scales to the file's peak.
    bool floating;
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

bool is_floating(int format)
{
    const int encoding = format & SF_FORMAT_SUBMASK;
    return encoding == SF_FORMAT_FLOAT || encoding == SF_FORMAT_DOUBLE;
}

// A floating-point sample (full scale 1.0) as a 16-bit value: times 32768,
// rounded to the nearest integer (halves away from zero), clipped; a value
// that is no number gives 0.
short float_to_short(double v)
{
    double x = v * 32768.0;
    if (!(x == x)) return 0;
    if (x >= 32767.0) return 32767;
    if (x <= -32768.0) return -32768;
    return (short)(x < 0.0 ? -std::floor(0.5 - x) : std::floor(x + 0.5));
}

bool is_directory(const char *path)
{
    struct stat st;
    int r = std::strcmp(path, "-") == 0 ? fstat(STDIN_FILENO, &st) : stat(path, &st);
    return r == 0 && S_ISDIR(st.st_mode);
}

// Why the last open failed before the library was asked, or null when the
// library's own text applies.
const char *open_failure = nullptr;
char open_failure_text[256];

void note_system_failure(const char *what)
{
    std::snprintf(open_failure_text, sizeof open_failure_text, "System error : %s: %s.", what, std::strerror(errno));
    open_failure = open_failure_text;
}

// Copies everything that can be read from `fd` into an unnamed temporary
// file and returns that file's descriptor, positioned at its start; -1 on
// failure (reason noted).
int copy_to_temporary(int fd)
{
    std::FILE *tmp = std::tmpfile();
    if (tmp == nullptr) {
        note_system_failure("cannot create a temporary file for the input");
        return -1;
    }
    int out = dup(fileno(tmp));
    std::fclose(tmp);
    if (out < 0) {
        note_system_failure("cannot create a temporary file for the input");
        return -1;
    }
    static char buffer[1 << 16];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            note_system_failure("cannot read the input");
            close(out);
            return -1;
        }
        for (ssize_t done = 0; done < got;) {
            ssize_t put = write(out, buffer + done, (size_t)(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                note_system_failure("cannot store the input in a temporary file");
                close(out);
                return -1;
            }
            done += put;
        }
    }
    if (lseek(out, 0, SEEK_SET) != 0) {
        note_system_failure("cannot store the input in a temporary file");
        close(out);
        return -1;
    }
    return out;
}

// Where the library reads from. Named regular files it opens itself by
// name. Standard input and named pipes or sockets are read through a
// descriptor of our own; when that cannot seek and the library is to look
// for a header, its contents are first copied into a temporary file: the
// library's header readers seek freely and can loop forever on a stream
// that cannot.
struct Source {
    const char *path;
    int fd = -1;      // own descriptor, or -1 to let the library open `path`
    off_t start = -1; // where the data begin in fd, -1 when it cannot seek

    ~Source()
    {
        if (fd >= 0) close(fd);
    }

    // false when the source cannot be had (reason noted).
    bool prepare(bool find_header)
    {
        struct stat st;
        if (std::strcmp(path, "-") == 0) {
            fd = dup(STDIN_FILENO);
        } else if (stat(path, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
            fd = open(path, O_RDONLY);
        } else {
            return true;
        }
        if (fd < 0) {
            note_system_failure("cannot open the input");
            return false;
        }
        start = lseek(fd, 0, SEEK_CUR);
        if (start < 0 && find_header) {
            int copy = copy_to_temporary(fd);
            close(fd);
            fd = copy;
            if (fd < 0) return false;
            start = 0;
        }
        return true;
    }

    // One attempt to open with the library. The library gets a duplicate
    // of our descriptor, which it closes again also when the attempt
    // fails; ours stays open for another attempt.
    ::SNDFILE *open_with(::SF_INFO *info) const
    {
        if (fd < 0) return ::sf_open(path, SFM_READ, info);
        int copy = dup(fd);
        if (copy < 0) {
            note_system_failure("cannot open the input");
            return nullptr;
        }
        if (start >= 0) (void)lseek(copy, start, SEEK_SET);
        return ::sf_open_fd(copy, SFM_READ, info, SF_TRUE);
    }
};

// The library's format record for headerless PCM as `info` describes it;
// false for a width or byte order there is no such format for.
bool headerless_record(const SF_INFO *info, ::SF_INFO *cur)
{
    int encoding = raw_encoding(info->pcmbitwidth);
    if (encoding == 0 || (info->format != SF_FORMAT_PCM_BE && info->format != SF_FORMAT_PCM_LE)) return false;
    *cur = ::SF_INFO{};
    cur->samplerate = (int)info->samplerate;
    cur->channels = (int)info->channels;
    cur->format = SF_FORMAT_RAW | encoding | (info->format == SF_FORMAT_PCM_LE ? SF_ENDIAN_LITTLE : SF_ENDIAN_BIG);
    return true;
}

}  // namespace

SNDFILE *sf_open_read(const char *path, SF_INFO *info)
{
    open_failure = nullptr;
    // Input declared headerless is opened as such, whatever it holds and
    // whatever its name; otherwise the library looks for a header first.
    const bool declared_headerless = info->seekable == 0;
    Source source{path};
    if (!source.prepare(!declared_headerless)) return nullptr;

    ::SF_INFO cur{};
    ::SNDFILE *sf = nullptr;
    bool headerless = declared_headerless;
    if (!headerless) {
        sf = source.open_with(&cur);
        // A directory reads as nothing at all, which the library reports
        // as an unknown format: that is no headerless data either.
        headerless = sf == nullptr && ::sf_error(nullptr) == SF_ERR_UNRECOGNISED_FORMAT && !is_directory(path);
    }
    if (headerless) {
        if (!headerless_record(info, &cur)) return nullptr;
        sf = source.open_with(&cur);
    }
    if (sf == nullptr) return nullptr;

    SNDFILE *handle = new (std::nothrow) SNDFILE{sf, false, false};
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
    handle->floating = is_floating(cur.format);
    // Unknown lengths (a pipe) and counts beyond 32 bits are not stated.
    info->samples = cur.frames >= 0 && cur.frames < (sf_count_t)0xFFFFFFFFu ? (unsigned int)cur.frames : 0xFFFFFFFFu;
    info->sections = (unsigned int)cur.sections;
    info->seekable = (unsigned int)cur.seekable;
    return handle;
}

size_t sf_read_short(SNDFILE *sndfile, short *ptr, size_t items)
{
    if (sndfile == nullptr || ptr == nullptr) return 0;
    if (sndfile->floating) {
        // In blocks, so that any count passes through a fixed buffer.
        double block[1024];
        size_t done = 0;
        while (done < items) {
            const size_t want = items - done < 1024 ? items - done : 1024;
            sf_count_t got = ::sf_read_double(sndfile->sf, block, (sf_count_t)want);
            if (got <= 0) break;
            for (sf_count_t i = 0; i < got; i++) ptr[done + (size_t)i] = float_to_short(block[i]);
            done += (size_t)got;
            if ((size_t)got < want) break;
        }
        return done;
    }
    sf_count_t got = ::sf_read_short(sndfile->sf, ptr, (sf_count_t)items);
    if (got <= 0) return 0;
    if (sndfile->eight_bit) {
        // Exact: the library stores 8-bit values shifted into the high byte.
        for (sf_count_t i = 0; i < got; i++) ptr[i] = (short)(ptr[i] >> 8);
    }
    return (size_t)got;
}

int sf_error(SNDFILE *sndfile)
{
    return sndfile == nullptr ? 0 : ::sf_error(sndfile->sf);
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
    if (sndfile == nullptr && open_failure != nullptr) {
        std::fprintf(stderr, "%s\n", open_failure);
        return 0;
    }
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
