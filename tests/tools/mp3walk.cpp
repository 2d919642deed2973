// mp3walk: walks every frame of an MP3 file and checks headers, side
// information, reservoir use, CRCs and the Huffman data lengths.
//
//   mp3walk [-q] [-s] [--no-huffman] [--tables DIR] file.mp3
//     -q            no per-frame lines, only tags, issues and the summary
//     -s            one line per granule and channel with every side-info field
//     --no-huffman  do not read scalefactors and Huffman data
//     --tables DIR  directory with the standard's tables (as tests/data)
//
// Output: key=value lines (see mp3walk.h, format_report). Exit status 0 when
// no issue was found, 1 when there were issues, 2 on a usage or read error.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "mp3walk.h"

int main(int argc, char **argv)
{
    mp3walk::Options opt;
    bool frames = true, side = false;
    const char *path = nullptr;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "-q"))
            frames = false;
        else if (!std::strcmp(argv[i], "-s"))
            side = true;
        else if (!std::strcmp(argv[i], "--no-huffman"))
            opt.huffman = false;
        else if (!std::strcmp(argv[i], "--tables") && i + 1 < argc)
            opt.table_dir = argv[++i];
        else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            std::fprintf(stderr, "mp3walk: unknown option %s\n", argv[i]);
            return 2;
        } else if (!path)
            path = argv[i];
        else {
            std::fprintf(stderr, "mp3walk: more than one file\n");
            return 2;
        }
    }
    if (!path) {
        std::fprintf(stderr, "usage: mp3walk [-q] [-s] [--no-huffman] [--tables DIR] file.mp3\n");
        return 2;
    }
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "mp3walk: cannot open %s\n", path);
        return 2;
    }
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    mp3walk::Result r = mp3walk::walk_bytes(bytes, opt);
    std::string report = mp3walk::format_report(r, frames, side);
    std::fwrite(report.data(), 1, report.size(), stdout);
    return r.ok() ? 0 : 1;
}
