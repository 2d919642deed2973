// The program's entry: set up the record, parse the command line, open the
// input, derive the parameters, then decode or run the encode loop.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "frontend.h"
#include "quob.h"

namespace {
// True when `path` names the file that is open as the input (same device
// and inode), so creating the output would destroy the input.
bool output_is_input(const encoder_flags *gf, const char *path)
{
    struct stat in_st, out_st;
    if (quob_input_stat(gf, &in_st) != 0) return false;
    if (stat(path, &out_st) != 0) return false;
    return in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino;
}

void write_or_die(const unsigned char *buf, int n, FILE *outf)
{
    if (n > 0 && std::fwrite(buf, 1, (size_t)n, outf) != (size_t)n) {
        quob_errorf("Error writing mp3 output \n");
        std::exit(1);
    }
}

// The library's result for a broken invariant of the encoder, after it
// has said what it found: the run stops as on any broken invariant.
constexpr int ENCODER_FAILED = -8;

void check_encode_result(int r)
{
    if (r >= 0) return;
    if (r == ENCODER_FAILED) std::abort();
    if (r == -1)
        quob_errorf("mp3 buffer is not big enough... \n");
    else
        quob_errorf("mp3 internal error:  error code=%i\n", r);
    std::exit(1);
}
}  // namespace

int main(int argc, char **argv)
{
    static encoder_flags gf;
    static int16_t buffer[2][1152];
    FILE *outf = nullptr;

    // A closed pipe must surface as a write error, not end the process
    // silently with a signal.
    std::signal(SIGPIPE, SIG_IGN);

    if (quob_init(&gf) < 0) {
        quob_errorf("fatal error during initialization\n");
        std::exit(1);
    }
    if (argc <= 1) quob_usage(&gf, argv[0]);

    quob_parse_args(&gf, argc, argv);
    quob_init_infile(&gf);
    const int params = quob_init_params(&gf);
    if (params == ENCODER_FAILED) std::abort();
    if (params < 0) {
        // The Xing header's set-up (-2) has said why itself.
        if (params != -2) quob_errorf("fatal error during initialization\n");
        std::exit(1);
    }
    if (!gf.decode_only) quob_print_config(&gf);

    if (!gf.frame_analyzer) {
        if (std::strcmp(gf.out_path, "-") == 0) {
            quob_set_binary_mode(stdout);
            outf = stdout;
        } else {
            if (output_is_input(&gf, gf.out_path) || (outf = std::fopen(gf.out_path, "wb")) == nullptr) {
                quob_errorf("Could not create \"%s\".\n", gf.out_path);
                std::exit(1);
            }
        }
    }

    if (gf.frame_analyzer) {
        quob_errorf("Error: quob not compiled with GTK support \n");
    } else if (gf.decode_only) {
        if (quob_decoder(&gf, outf, gf.encoder_delay) != 0) std::exit(1);
    } else {
        // One call can complete several frames: the finish, and every call
        // when the input rate lies below the output rate. Input far below
        // it goes to the encoder in slices of about a few frames at the
        // output rate, and the output buffer holds the most any call can
        // return.
        int slice = 1152;
        const long long wide = 8LL * gf.frame_size * gf.in_samplerate;
        if (gf.out_samplerate > 0 && (long long)slice * gf.out_samplerate > wide)
            slice = (int)std::max(1LL, wide / gf.out_samplerate);
        const int size = std::max(QUOB_OUTPUT_BUFFER_SIZE, quob_max_output_bytes(&gf, slice));
        std::vector<unsigned char> mp3buffer((size_t)size);

        quob_id3v2_tag(&gf, outf);
        int iread;
        do {
            iread = quob_readframe(&gf, buffer);
            int done = 0;
            do {
                const int n = std::min(slice, iread - done);
                int r = quob_encode_buffer(&gf, buffer[0] + done, buffer[1] + done, n, mp3buffer.data(), size);
                check_encode_result(r);
                write_or_die(mp3buffer.data(), r, outf);
                done += n;
            } while (done < iread);
        } while (iread);

        int r = quob_encode_finish(&gf, mp3buffer.data(), size);
        check_encode_result(r);
        write_or_die(mp3buffer.data(), r, outf);
        // A full disk or a closed pipe shows up at the last flush or close.
        bool failed = std::fflush(outf) != 0 || std::ferror(outf);
        if (outf == stdout)
            failed = failed || std::ferror(stdout);
        else
            failed = (std::fclose(outf) != 0) || failed;
        if (failed) {
            quob_errorf("Error writing mp3 output \n");
            std::exit(1);
        }
        // The Xing header and the version 1 tag complete the file.
        if (quob_mp3_tags(&gf) != 0) {
            quob_errorf("Error writing mp3 output \n");
            std::exit(1);
        }
    }
    quob_close_infile(&gf);
    return 0;
}
