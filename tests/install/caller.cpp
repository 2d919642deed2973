// A program that uses the installed encoder library as a caller outside the
// project would: only quob.h and what pkg-config gives. It encodes one
// second of a 1 kHz tone (44.1 kHz stereo, -6 dBFS) at the library's
// defaults into an MP3 file, and writes the same samples as a WAV file for
// the program to encode.
//
// It defines names of its own that the encoder uses inside (tables and work
// records called window, ht, pow43, ...): these must neither collide with
// the library's at link time nor be written by the library.
//
//   caller out.mp3 out.wav
#include <quob.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

double window[512];
int ht = 17;
float pow43[64];
int map[8] = {1, 2, 3, 4, 5, 6, 7, 8};
double ca[8];
double cs[8];
double pow20[16];
double ipow20[16];
int largetbl[4];
const char *genre_names[2] = {"mine", "too"};

namespace {

constexpr int RATE = 44100;
constexpr double TWO_PI = 6.283185307179586;

void put_le(FILE *f, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++) std::fputc((int)((v >> (8 * i)) & 0xFF), f);
}

// The 44-byte header of a 16-bit stereo WAV file of `samples` samples per channel.
void put_wav_header(FILE *f, uint32_t samples)
{
    uint32_t data = samples * 4;
    std::fputs("RIFF", f);
    put_le(f, 36 + data, 4);
    std::fputs("WAVEfmt ", f);
    put_le(f, 16, 4);
    put_le(f, 1, 2);          // PCM
    put_le(f, 2, 2);          // channels
    put_le(f, RATE, 4);
    put_le(f, RATE * 4, 4);   // bytes per second
    put_le(f, 4, 2);          // bytes per sample frame
    put_le(f, 16, 2);         // bits per sample
    std::fputs("data", f);
    put_le(f, data, 4);
}

void fill_own_tables()
{
    for (int i = 0; i < 512; i++) window[i] = i + 0.5;
    for (int i = 0; i < 64; i++) pow43[i] = -1.0f * i;
    for (int i = 0; i < 8; i++) ca[i] = cs[i] = 100.0 + i;
    for (int i = 0; i < 16; i++) pow20[i] = ipow20[i] = -3.0;
    for (int i = 0; i < 4; i++) largetbl[i] = 4242;
}

bool own_tables_intact()
{
    for (int i = 0; i < 512; i++)
        if (window[i] != i + 0.5) return false;
    for (int i = 0; i < 64; i++)
        if (pow43[i] != -1.0f * i) return false;
    for (int i = 0; i < 8; i++)
        if (ca[i] != 100.0 + i || cs[i] != 100.0 + i || map[i] != i + 1) return false;
    for (int i = 0; i < 16; i++)
        if (pow20[i] != -3.0 || ipow20[i] != -3.0) return false;
    for (int i = 0; i < 4; i++)
        if (largetbl[i] != 4242) return false;
    return ht == 17 && std::strcmp(genre_names[0], "mine") == 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: caller out.mp3 out.wav\n");
        return 2;
    }
    fill_own_tables();
    // A thread of the caller's own next to the encoder's.
    std::vector<int> seen;
    std::thread other([&seen] { seen.push_back(1); });
    other.join();

    encoder_flags gf;
    if (quob_init(&gf) != 0) {
        std::fprintf(stderr, "caller: quob_init failed\n");
        return 1;
    }
    gf.num_channels = 2;
    gf.in_samplerate = RATE;
    gf.num_samples = RATE;
    if (quob_init_params(&gf) != 0) {
        std::fprintf(stderr, "caller: quob_init_params failed\n");
        return 1;
    }
    FILE *mp3 = std::fopen(argv[1], "wb");
    FILE *wav = std::fopen(argv[2], "wb");
    if (!mp3 || !wav) {
        std::fprintf(stderr, "caller: cannot create the output files\n");
        return 1;
    }
    put_wav_header(wav, RATE);
    static int16_t left[1152], right[1152];
    static unsigned char out[QUOB_OUTPUT_BUFFER_SIZE];
    for (int done = 0; done < RATE;) {
        int n = RATE - done < 1152 ? RATE - done : 1152;
        for (int i = 0; i < n; i++) {
            double v = 16384.0 * std::sin(TWO_PI * 1000.0 * (done + i) / RATE);
            left[i] = right[i] = (int16_t)std::lrint(v);
            put_le(wav, (uint16_t)left[i], 2);
            put_le(wav, (uint16_t)right[i], 2);
        }
        int bytes = quob_encode_buffer(&gf, left, right, n, out, (int)sizeof out);
        if (bytes < 0) {
            std::fprintf(stderr, "caller: quob_encode_buffer returned %d\n", bytes);
            return 1;
        }
        std::fwrite(out, 1, (size_t)bytes, mp3);
        done += n;
    }
    int bytes = quob_encode_finish(&gf, out, (int)sizeof out);
    if (bytes < 0) {
        std::fprintf(stderr, "caller: quob_encode_finish returned %d\n", bytes);
        return 1;
    }
    std::fwrite(out, 1, (size_t)bytes, mp3);
    if (std::fclose(mp3) != 0 || std::fclose(wav) != 0) {
        std::fprintf(stderr, "caller: cannot write the output files\n");
        return 1;
    }
    if (!own_tables_intact() || seen.size() != 1) {
        std::fprintf(stderr, "caller: the library changed the caller's own variables\n");
        return 1;
    }
    return 0;
}
