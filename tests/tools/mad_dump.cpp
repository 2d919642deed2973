// mad_dump: decodes an MP3 file with libmad and reports every frame header,
// every decode error and a summary; optionally writes the PCM.
//
//   mad_dump [-q] [--ignore-crc] [-o out.pcm] file.mp3
//     -q            no per-frame lines
//     --ignore-crc  let libmad decode frames whose CRC does not match
//     -o FILE       write the PCM as raw signed 16-bit little-endian values,
//                   frame by frame (two-channel frames interleaved L, R)
//
// Output: key=value lines (see mad_decode.h, format_report). Exit status 0
// without decode errors, 1 with errors, 2 on a usage, read or write error.
#include <cstdio>
#include <cstring>
#include <string>

#include "mad_decode.h"

int main(int argc, char **argv)
{
    maddec::Options opt;
    bool frames = true;
    const char *path = nullptr, *out = nullptr;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "-q"))
            frames = false;
        else if (!std::strcmp(argv[i], "--ignore-crc"))
            opt.ignore_crc = true;
        else if (!std::strcmp(argv[i], "-o") && i + 1 < argc)
            out = argv[++i];
        else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            std::fprintf(stderr, "mad_dump: unknown option %s\n", argv[i]);
            return 2;
        } else if (!path)
            path = argv[i];
        else {
            std::fprintf(stderr, "mad_dump: more than one file\n");
            return 2;
        }
    }
    if (!path) {
        std::fprintf(stderr, "usage: mad_dump [-q] [--ignore-crc] [-o out.pcm] file.mp3\n");
        return 2;
    }
    maddec::Result r = maddec::decode_file(path, opt);
    if (!r.read_ok) {
        std::fprintf(stderr, "mad_dump: cannot read %s\n", path);
        return 2;
    }
    if (out) {
        FILE *f = std::fopen(out, "wb");
        if (!f) {
            std::fprintf(stderr, "mad_dump: cannot create %s\n", out);
            return 2;
        }
        std::string bytes(r.pcm.size() * 2, '\0');
        for (size_t i = 0; i < r.pcm.size(); i++) {
            uint16_t v = (uint16_t)r.pcm[i];
            bytes[2 * i] = (char)(v & 0xFF);
            bytes[2 * i + 1] = (char)(v >> 8);
        }
        bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        ok = std::fclose(f) == 0 && ok;
        if (!ok) {
            std::fprintf(stderr, "mad_dump: cannot write %s\n", out);
            return 2;
        }
    }
    std::string report = maddec::format_report(r, frames);
    std::fwrite(report.data(), 1, report.size(), stdout);
    return r.errors.empty() ? 0 : 1;
}
