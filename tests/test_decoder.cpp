// The MP3 decoder: its tables against the standard's data and formulas, the
// transforms against direct evaluation, the stream layer's frame handling,
// the conformance streams against their reference PCM and against libmad,
// hostile and truncated input, and the file interface.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bitreader.h"
#include "decoder.h"
#include "dequantize.h"
#include "layer3.h"
#include "mad_decode.h"
#include "mp3walk.h"
#include "sideinfo.h"
#include "signals.h"
#include "stream.h"
#include "synth.h"
#include "testutil.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// ------------------------------------------------------------------ helpers

std::string vector_path(const std::string &name)
{
    return std::string(QUOB_VECTORS_DIR) + "/" + name;
}

bool have_vectors()
{
    return testutil::file_exists(vector_path("l3-compl.bit"));
}

#define NEED_VECTORS()                                                                   \
    do {                                                                                 \
        if (!have_vectors()) GTEST_SKIP() << "no conformance vectors in " QUOB_VECTORS_DIR; \
    } while (0)

std::vector<int16_t> pcm_of(const std::string &bytes)
{
    std::vector<int16_t> pcm(bytes.size() / 2);
    for (size_t i = 0; i < pcm.size(); i++)
        pcm[i] = (int16_t)((uint8_t)bytes[2 * i] | ((uint8_t)bytes[2 * i + 1] << 8));
    return pcm;
}

std::vector<int16_t> reference_pcm(const std::string &name)
{
    return pcm_of(testutil::read_file(vector_path(name + ".pcm")));
}

struct Decoded {
    std::vector<int16_t> pcm;  // frame by frame, two-channel frames interleaved
    int frames = 0;            // frames that produced samples
};

// Runs the stream layer over `bytes`, handing in `block` bytes per call and
// then empty calls until it needs more. With scale set the synthesis window
// is rebuilt with that output scale after the reset.
Decoded decode_blocks(const std::string &bytes, size_t block, long scale = 0)
{
    static decoder_stream ds;
    static unsigned char out[8192];
    static double window[544];
    InitMP3(&ds);
    if (scale) {
        make_decode_tables(scale, window);
        ds.synth_window = window;
    }
    Decoded d;
    size_t pos = 0;
    for (;;) {
        int size = 0;
        const unsigned char *p = nullptr;
        int n = 0;
        if (pos < bytes.size()) {
            n = (int)std::min(block, bytes.size() - pos);
            p = (const unsigned char *)bytes.data() + pos;
            pos += (size_t)n;
        }
        int r = decodeMP3(&ds, p, n, out, (int)sizeof out, &size);
        if (r == DECODE_OK && size > 0) {
            for (int i = 0; i < size / 2; i++) {
                int16_t s;
                std::memcpy(&s, out + 2 * i, 2);
                d.pcm.push_back(s);
            }
            d.frames++;
        }
        if ((r == DECODE_NEED_MORE && pos >= bytes.size()) || r == DECODE_ERROR) break;
    }
    ExitMP3(&ds);
    return d;
}

// Decodes a stream through the file interface, as the program reads MP3
// input; `opened` receives the record of quob_decode_initfile.
// The decoder of the tests that go through the file and buffer interfaces.
mp3_decoder test_decoder;

Decoded decode_stream(FILE *f, input_stream_info *opened = nullptr, std::vector<int> *bitrates = nullptr)
{
    Decoded d;
    input_stream_info info{};
    if (quob_decode_initfile(&test_decoder, f, &info) != 0) return d;
    if (opened) *opened = info;
    static int16_t left[1152], right[1152];
    int n;
    while ((n = quob_decode_fromfile(&test_decoder, f, left, right, &info)) > 0) {
        for (int i = 0; i < n; i++) {
            d.pcm.push_back(left[i]);
            if (info.channels == 2) d.pcm.push_back(right[i]);
        }
        if (bitrates) bitrates->push_back(info.bitrate);
        d.frames++;
    }
    return d;
}

Decoded decode_bytes_as_file(const std::string &bytes, input_stream_info *opened = nullptr,
                             std::vector<int> *bitrates = nullptr)
{
    FILE *f = fmemopen(const_cast<char *>(bytes.data()), bytes.size(), "rb");
    Decoded d = decode_stream(f, opened, bitrates);
    std::fclose(f);
    return d;
}

struct Diff {
    size_t compared = 0;
    int max_abs = 0;
    double psnr = 0;  // dB over the compared values, 99 when identical
};

Diff compare(const std::vector<int16_t> &a, const std::vector<int16_t> &b, size_t from = 0)
{
    Diff d;
    size_t n = std::min(a.size(), b.size());
    double se = 0;
    for (size_t i = from; i < n; i++) {
        int e = std::abs(a[i] - b[i]);
        d.max_abs = std::max(d.max_abs, e);
        se += (double)e * e;
    }
    d.compared = n > from ? n - from : 0;
    d.psnr = se > 0 ? 10.0 * std::log10(32767.0 * 32767.0 * (double)d.compared / se) : 99.0;
    return d;
}

std::string hex(const char *text)
{
    std::string s;
    for (const char *p = text; *p;) {
        if (*p == ' ') {
            p++;
            continue;
        }
        s += (char)std::stoi(std::string(p, 2), nullptr, 16);
        p += 2;
    }
    return s;
}

// Frame headers of a stream, found by walking from the first sync with the
// decoder's own header decoding.
struct FrameAt {
    size_t offset;
    frame_header fr;
};

std::vector<FrameAt> walk_frames(const std::string &bytes)
{
    std::vector<FrameAt> frames;
    size_t i = 0;
    while (i + 4 <= bytes.size()) {
        unsigned long head = ((unsigned long)(uint8_t)bytes[i] << 24) | ((unsigned long)(uint8_t)bytes[i + 1] << 16) |
                             ((unsigned long)(uint8_t)bytes[i + 2] << 8) | (uint8_t)bytes[i + 3];
        if (!head_check(head)) {
            i++;
            continue;
        }
        FrameAt f{i, {}};
        decode_header(&f.fr, head);
        if (f.fr.frame_bytes <= 0) break;
        frames.push_back(f);
        i += (size_t)f.fr.frame_bytes + 4;
    }
    return frames;
}

// A fresh decoder instance for the tests of its stages.
decoder_stream *init_tables()
{
    static decoder_stream ds;
    InitMP3(&ds);
    return &ds;
}

// ------------------------------------------------------------------ tables

// The synthesis window D[0..511], exact: the table's D * 65536 over 65536.
std::vector<double> window_d()
{
    const int *scaled = mp3walk::standard_tables().window_d_65536;
    std::vector<double> D(512);
    for (int i = 0; i < 512; i++) D[i] = scaled[i] / 65536.0;
    return D;
}

TEST(DecoderTables, RatesAndBitratesMatchTheStandard)
{
    const mp3walk::ReferenceTables &t = mp3walk::standard_tables();
    for (int v = 0; v < 3; v++)
        for (int i = 0; i < 3; i++) EXPECT_EQ(freqs[3 * v + i], t.fs[v][i]) << v;
    for (int lsf = 0; lsf < 2; lsf++)
        for (int layer = 1; layer <= 3; layer++) {
            for (int i = 0; i < 15; i++) EXPECT_EQ(tabsel_123[lsf][layer - 1][i], t.bitrate[lsf][layer - 1][i]);
            EXPECT_EQ(tabsel_123[lsf][layer - 1][15], 0);
        }
}

TEST(DecoderTables, ScalefactorBandsMatchTheStandard)
{
    init_tables();
    const std::map<int, int> row_of = {{44100, 0}, {48000, 1}, {32000, 2}, {22050, 3}, {24000, 4},
                                       {16000, 5}, {11025, 6}, {12000, 7}, {8000, 8}};
    const mp3walk::ReferenceTables &t = mp3walk::standard_tables();
    std::map<int, std::vector<int>> mixed_long, mixed_short;
    for (const auto &[rate, j] : row_of) {
        const mp3walk::ReferenceTables::Bands *b = t.find_bands(rate);
        ASSERT_NE(b, nullptr) << rate;
        for (int i = 0; i < 23; i++) EXPECT_EQ(bandInfo[j].long_start[i], b->l[i]) << j;
        for (int i = 0; i < 22; i++) EXPECT_EQ(bandInfo[j].long_width[i], b->l[i + 1] - b->l[i]) << j;
        for (int i = 0; i < 14; i++) EXPECT_EQ(bandInfo[j].short_start[i], 3 * b->s[i]) << j;
        for (int i = 0; i < 13; i++) EXPECT_EQ(bandInfo[j].short_width[i], b->s[i + 1] - b->s[i]) << j;
        mixed_long[j] = b->mixed_long;
        mixed_short[j] = b->mixed_short;
    }

    // The mixed-block map: the long bands of lines 0..35 one after the
    // other, then the short bands window by window, covering exactly the
    // 576 positions of a granule.
    ASSERT_EQ(mixed_long.size(), 9u);
    for (int j = 0; j < 9; j++) {
        SCOPED_TRACE(j);
        const int32_t *m = map[j][0];
        int pos = 0;
        for (int width : mixed_long[j]) {
            EXPECT_EQ(m[0], width / 2);
            EXPECT_EQ(m[1], pos);
            EXPECT_EQ(m[2], 3);
            pos += width;
            m += 4;
        }
        EXPECT_EQ(pos, 36);
        EXPECT_EQ(mixed_long_bands[j], (int)mixed_long[j].size());
        for (int width : mixed_short[j]) {
            for (int w = 0; w < 3; w++) {
                EXPECT_EQ(m[0], width / 2);
                EXPECT_EQ(m[1], pos + w);
                EXPECT_EQ(m[2], w);
                m += 4;
            }
            pos += 3 * width;
        }
        EXPECT_EQ(pos, 576);
        EXPECT_EQ(m, mapend[j][0]);
        // Short and long maps cover the granule too.
        int pairs = 0;
        for (const int32_t *e = map[j][1]; e < mapend[j][1]; e += 4) pairs += e[0];
        EXPECT_EQ(pairs, 288);
        pairs = 0;
        for (int b = 0; b < 22; b++) pairs += map[j][2][2 * b];
        EXPECT_EQ(pairs, 288);
    }
}

TEST(DecoderTables, SmallTablesMatchTheStandard)
{
    init_tables();
    const mp3walk::ReferenceTables &t = mp3walk::standard_tables();
    for (int i = 0; i < 22; i++) EXPECT_EQ(pretab1[i], t.pretab[i]);
    for (int c = 0; c < 16; c++) {
        EXPECT_EQ(slen[0][c], t.slen[c][0]);
        EXPECT_EQ(slen[1][c], t.slen[c][1]);
    }
    for (int row = 0; row < 6; row++)
        for (int kind = 0; kind < 3; kind++)
            for (int p = 0; p < 4; p++) EXPECT_EQ(stab[kind][row][p], t.nr_of_sfb[row][kind][p]) << row << " " << kind;
    for (int i = 0; i < 8; i++) {
        EXPECT_NEAR(aa_ca[i] / aa_cs[i], t.antialias_c[i], 1e-15);
        EXPECT_NEAR(aa_cs[i] * aa_cs[i] + aa_ca[i] * aa_ca[i], 1.0, 1e-15);
        EXPECT_GT(aa_cs[i], 0.0);
    }
    for (int i = 0; i < 22; i++) EXPECT_EQ(pretab2[i], 0);
}

TEST(DecoderTables, SynthesisWindowIsTheStandardWindow)
{
    init_tables();
    const std::vector<double> D = window_d();
    for (int i = 0; i <= 256; i++) EXPECT_EQ(dewin[i], D[i]) << i;
    EXPECT_EQ(dewin[256], 75038.0 / 65536.0);
    // The windowing layout: entry 32r + m and its copy 16 places on hold
    // -32767 D[32m + r].
    for (int r = 0; r <= 16; r++)
        for (int m = 0; m < 16; m++) {
            EXPECT_EQ(decwin[32 * r + m], -32767.0 * D[32 * m + r]) << r << " " << m;
            EXPECT_EQ(decwin[32 * r + m + 16], decwin[32 * r + m]);
        }
    for (int k = 0; k < 5; k++)
        for (int q = 0; q < (16 >> k); q++)
            EXPECT_DOUBLE_EQ(pnts[k][q], 1.0 / (2.0 * std::cos(M_PI * (2 * q + 1) / (64 >> k))));
}

TEST(DecoderTables, PowerAndRatioTables)
{
    init_tables();
    for (int k = 0; k < GAINPOW2_SIZE; k += 7) EXPECT_DOUBLE_EQ(gainpow2[k], std::pow(2.0, -(k - 46) / 4.0)) << k;
    // Every index a frame can form stays inside the table: global gain 0,
    // M/S, subblock gain 7, scalefactor 31 with pre-emphasis 3, shift 2.
    EXPECT_LT(256 + 2 + 8 * 7 + ((31 + 3) << 2), GAINPOW2_SIZE);
    EXPECT_EQ(gainpow2[256 - 210], 1.0);  // global gain 210: unity
    EXPECT_DOUBLE_EQ(ispow[8206], std::pow(8206.0, 4.0 / 3.0));
    EXPECT_EQ(ispow[1], 1.0);
    EXPECT_EQ(ispow[0], 0.0);

    // MPEG-1 intensity: position 0 all right, 3 even, 6 all left.
    EXPECT_EQ(tan1_1[0], 0.0);
    EXPECT_EQ(tan2_1[0], 1.0);
    EXPECT_NEAR(tan1_1[3], 0.5, 1e-15);
    EXPECT_NEAR(tan2_1[3], 0.5, 1e-15);
    EXPECT_NEAR(tan1_1[6], 1.0, 1e-15);
    EXPECT_NEAR(tan2_1[6], 0.0, 1e-15);
    EXPECT_NEAR(tan1_2[3], M_SQRT2 / 2, 1e-15);
    // MPEG-2: intensity scale 0 steps by 2^-1/4, scale 1 by 2^-1/2.
    EXPECT_EQ(pow1_1[0][0], 1.0);
    EXPECT_EQ(pow2_1[0][0], 1.0);
    EXPECT_NEAR(pow1_1[0][1], std::pow(2.0, -0.25), 1e-15);
    EXPECT_EQ(pow2_1[0][1], 1.0);
    EXPECT_EQ(pow1_1[1][2], 1.0);
    EXPECT_NEAR(pow2_1[1][2], std::pow(2.0, -0.5), 1e-15);
    EXPECT_NEAR(pow2_1[0][30], std::pow(2.0, -0.25 * 15), 1e-15);
    EXPECT_NEAR(pow1_2[1][31], M_SQRT2 * std::pow(2.0, -0.5 * 16), 1e-15);

    // Subband limits at the band edges.
    for (int j = 0; j < 9; j++) {
        EXPECT_EQ(shortLimit[j][0], 1);
        EXPECT_EQ(longLimit[j][0], 1);
        EXPECT_EQ(longLimit[j][22], 32);
        EXPECT_EQ(shortLimit[j][13], 32);
    }
    EXPECT_EQ(longLimit[0][8], 3);  // line 36 + 7 lies in subband 2
}

TEST(DecoderTables, Mpeg2LengthCodes)
{
    init_tables();
    auto fields = [](int32_t code) {
        return std::vector<int>{code & 7, (code >> 3) & 7, (code >> 6) & 7, (code >> 9) & 7, (code >> 12) & 7,
                                (code >> 15) & 1};
    };
    EXPECT_EQ(fields(n_slen2[0]), (std::vector<int>{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(fields(n_slen2[399]), (std::vector<int>{4, 4, 3, 3, 0, 0}));
    EXPECT_EQ(fields(n_slen2[499]), (std::vector<int>{4, 4, 3, 0, 1, 0}));
    EXPECT_EQ(fields(n_slen2[511]), (std::vector<int>{3, 2, 0, 0, 2, 1}));
    EXPECT_EQ(fields(i_slen2[179]), (std::vector<int>{4, 5, 5, 0, 3, 0}));
    EXPECT_EQ(fields(i_slen2[243]), (std::vector<int>{3, 3, 3, 0, 4, 0}));
    EXPECT_EQ(fields(i_slen2[255]), (std::vector<int>{3, 2, 0, 0, 5, 0}));
    for (int n = 0; n < 512; n++) EXPECT_EQ((n_slen2[n] >> 15) & 1, n >= 500 ? 1 : 0) << n;
    for (int n = 0; n < 256; n++) EXPECT_EQ((i_slen2[n] >> 15) & 1, 0) << n;
}

TEST(DecoderTables, HuffmanTreesHoldTheCodeTables)
{
    // Walks a tree along a code word: the leaf must come exactly at its end.
    auto walk = [](const int16_t *tree, const std::string &code, int *leaf) {
        const int16_t *val = tree;
        size_t used = 0;
        int y;
        while ((y = *val++) < 0) {
            if (used >= code.size()) return false;
            if (code[used++] == '1') val -= y;
        }
        *leaf = y;
        return used == code.size();
    };
    // Number of entries of a flat tree (leaves and branches).
    std::function<int(const int16_t *)> tree_size = [&](const int16_t *t) -> int {
        if (*t >= 0) return 1;
        int zero = tree_size(t + 1);
        EXPECT_EQ(zero, -*t);
        return 1 + zero + tree_size(t + 1 + zero);
    };

    const mp3walk::ReferenceTables &ref = mp3walk::standard_tables();
    std::map<int, int> entries;
    for (int table = 0; table < 32; table++) {
        const mp3walk::ReferenceTables::PairTable &p = ref.pair[table];
        EXPECT_EQ(dec_ht[table].linbits, p.linbits) << table;
        if (!p.exists || p.codes == 0) {
            EXPECT_EQ(dec_ht[table].tree[0], 0) << table;  // a single leaf (0, 0)
        } else {
            EXPECT_EQ(dec_ht[table].tree, dec_ht[p.codes].tree) << table;
        }
        for (int xy = 0; xy < 256; xy++) {
            const std::string &code = ref.pair_code[table][xy];
            if (code.empty()) continue;
            int leaf = -1;
            ASSERT_TRUE(walk(dec_ht[table].tree, code, &leaf)) << table << " " << code;
            EXPECT_EQ(leaf, xy) << table << " " << code;
            entries[table]++;
        }
    }
    for (auto [t, n] : entries) EXPECT_EQ(tree_size(dec_ht[t].tree), 2 * n - 1) << t;

    for (int table = 0; table < 2; table++)
        for (int value = 0; value < 16; value++) {
            const std::string &code = ref.quad_code[table][value];
            int leaf = -1;
            ASSERT_TRUE(walk(htc[table].tree, code, &leaf)) << code;
            EXPECT_EQ(leaf, value);
        }
    EXPECT_EQ(tree_size(htc[0].tree), 31);
    EXPECT_EQ(tree_size(htc[1].tree), 31);
}

// ------------------------------------------------------------------ transforms

// The window of the standard for a block type, position i of 36 (type 2:
// 12 positions).
double iso_window(int block_type, int i)
{
    switch (block_type) {
    case 0: return std::sin(M_PI / 36 * (i + 0.5));
    case 1: return i < 18 ? std::sin(M_PI / 36 * (i + 0.5)) : i < 24 ? 1.0 : i < 30 ? std::sin(M_PI / 12 * (i - 18 + 0.5)) : 0.0;
    case 3: return i < 6 ? 0.0 : i < 12 ? std::sin(M_PI / 12 * (i - 6 + 0.5)) : i < 18 ? 1.0 : std::sin(M_PI / 36 * (i + 0.5));
    default: return std::sin(M_PI / 12 * (i + 0.5));
    }
}

TEST(Imdct, LongBlocksMatchTheDirectTransform)
{
    init_tables();
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1000.0, 1000.0);
    for (int bt : {0, 1, 3}) {
        for (int odd = 0; odd < 2; odd++) {
            SCOPED_TRACE(testing::Message() << "block type " << bt << (odd ? " odd subband" : ""));
            double X[18], in[18], prev[18], next[18], ts[18 * 32];
            for (int i = 0; i < 18; i++) X[i] = in[i] = u(rng), prev[i] = u(rng);
            dct36(in, prev, next, odd ? win1[bt] : dec_win[bt], ts);
            for (int t = 0; t < 36; t++) {
                double x = 0;
                for (int k = 0; k < 18; k++) x += X[k] * std::cos(M_PI * (2 * t + 19) * (2 * k + 1) / 72.0);
                double z = x * iso_window(bt, t) * ((odd && (t & 1)) ? -1.0 : 1.0);
                if (t < 18)
                    EXPECT_NEAR(ts[t * 32], prev[t] + z, 1e-9) << t;
                else
                    EXPECT_NEAR(next[t - 18], z, 1e-9) << t;
            }
        }
    }
}

TEST(Imdct, ShortBlocksMatchTheDirectTransform)
{
    init_tables();
    std::mt19937 rng(8);
    std::uniform_real_distribution<double> u(-1000.0, 1000.0);
    for (int odd = 0; odd < 2; odd++) {
        double X[18], in[18], prev[18], next[18], ts[18 * 32];
        for (int i = 0; i < 18; i++) X[i] = in[i] = u(rng), prev[i] = u(rng);
        dct12(in, prev, next, odd ? win1[2] : dec_win[2], ts);
        double span[36] = {};
        for (int w = 0; w < 3; w++)
            for (int i = 0; i < 12; i++) {
                double y = 0;
                for (int k = 0; k < 6; k++) y += X[3 * k + w] * std::cos(M_PI * (2 * i + 7) * (2 * k + 1) / 24.0);
                span[6 + 6 * w + i] += y * iso_window(2, i);
            }
        for (int t = 0; t < 36; t++) {
            double z = span[t] * ((odd && (t & 1)) ? -1.0 : 1.0);
            if (t < 18)
                EXPECT_NEAR(ts[t * 32], prev[t] + z, 1e-9) << t;
            else
                EXPECT_NEAR(next[t - 18], z, 1e-9) << t;
        }
    }
}

TEST(Imdct, ZeroSubbandsPassTheOverlapOn)
{
    init_tables();
    double in[18] = {}, prev[18], next[18], ts[18 * 32];
    for (int i = 0; i < 18; i++) prev[i] = i + 1.5;
    dct36(in, prev, next, dec_win[0], ts);
    for (int t = 0; t < 18; t++) {
        EXPECT_EQ(ts[t * 32], prev[t]);
        EXPECT_EQ(next[t], 0.0);
    }
    dct12(in, prev, next, dec_win[2], ts);
    for (int t = 0; t < 18; t++) {
        EXPECT_EQ(ts[t * 32], prev[t]);
        EXPECT_EQ(next[t], 0.0);
    }
}

TEST(Synthesis, Dct64IsTheMatrixing)
{
    init_tables();
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    double S[32], out0[272] = {}, out1[272] = {};
    for (double &s : S) s = u(rng);
    dct64(out0, out1, S);
    auto V = [&](int i) {
        double v = 0;
        for (int k = 0; k < 32; k++) v += std::cos((16 + i) * (2 * k + 1) * M_PI / 64) * S[k];
        return v;
    };
    for (int t = 0; t < 16; t++) EXPECT_NEAR(out1[16 * t], V(t), 1e-12) << t;
    for (int t = 0; t <= 16; t++) EXPECT_NEAR(out0[16 * t], -V(32 + t), 1e-12) << t;
}

// The subband synthesis as the standard describes it: a FIFO of 16
// matrixed vectors, the 512-value U and the window D.
class ReferenceSynthesis {
public:
    explicit ReferenceSynthesis(const std::vector<double> &D) : D_(D), V_(1024, 0.0) {}
    // 32 output samples, scaled by `scale` (not rounded).
    std::vector<double> slot(const double *S, double scale)
    {
        std::copy_backward(V_.begin(), V_.end() - 64, V_.end());
        for (int i = 0; i < 64; i++) {
            double v = 0;
            for (int k = 0; k < 32; k++) v += std::cos((16 + i) * (2 * k + 1) * M_PI / 64) * S[k];
            V_[i] = v;
        }
        std::vector<double> U(512), out(32);
        for (int i = 0; i < 8; i++)
            for (int j = 0; j < 32; j++) {
                U[i * 64 + j] = V_[i * 128 + j];
                U[i * 64 + 32 + j] = V_[i * 128 + 96 + j];
            }
        for (int j = 0; j < 32; j++) {
            double s = 0;
            for (int i = 0; i < 16; i++) s += U[j + 32 * i] * D_[j + 32 * i];
            out[j] = s * scale;
        }
        return out;
    }

private:
    std::vector<double> D_;
    std::vector<double> V_;
};


int16_t sample_at(const unsigned char *out, int index)
{
    int16_t s;
    std::memcpy(&s, out + 2 * index, 2);
    return s;
}

TEST(Synthesis, MatchesTheStandardSubbandSynthesis)
{
    decoder_stream *ds = init_tables();
    std::vector<double> D = window_d();
    ReferenceSynthesis ref[2] = {ReferenceSynthesis(D), ReferenceSynthesis(D)};
    std::mt19937 rng(10);
    std::uniform_real_distribution<double> u(-0.3, 0.3);
    int max_diff = 0, off_by_one = 0;
    for (int slot = 0; slot < 300; slot++) {
        double S[2][32];
        for (auto &ch : S)
            for (double &s : ch) s = u(rng);
        unsigned char out[128];
        int p0 = 0, p1 = 0;
        synth_1to1(ds, S[0], 0, out, &p0);
        synth_1to1(ds, S[1], 1, out, &p1);
        EXPECT_EQ(p0, 0 + 128);
        EXPECT_EQ(p1, 128);
        for (int ch = 0; ch < 2; ch++) {
            std::vector<double> want = ref[ch].slot(S[ch], 32767.0);
            for (int j = 0; j < 32; j++) {
                int r = (int)std::lround(std::clamp(want[j], -32768.0, 32767.0));
                int d = std::abs(sample_at(out, 2 * j + ch) - r);
                max_diff = std::max(max_diff, d);
                off_by_one += d != 0;
            }
        }
    }
    EXPECT_LE(max_diff, 1);
    EXPECT_LE(off_by_one, 2);  // only where a sum lies within rounding noise of x.5
}

TEST(Synthesis, SilenceClippingAndMonoOutput)
{
    decoder_stream *ds = init_tables();
    double zero[32] = {};
    unsigned char out[128];
    std::memset(out, 0x55, sizeof out);
    int p = 0;
    EXPECT_EQ(synth_1to1(ds, zero, 0, out, &p), 0);
    for (int j = 0; j < 32; j++) EXPECT_EQ(sample_at(out, 2 * j), 0);
    EXPECT_EQ(sample_at(out, 1), 0x5555);  // the other channel's places are left alone

    // A full-scale impulse in every subband overdrives the output.
    double loud[32];
    for (double &s : loud) s = 8.0;
    int clipped = 0;
    for (int slot = 0; slot < 16; slot++) {
        p = 0;
        clipped += synth_1to1(ds, loud, 0, out, &p);
        for (int j = 0; j < 32; j++) {
            int16_t s = sample_at(out, 2 * j);
            EXPECT_TRUE(s <= 32767 && s >= -32768);
        }
    }
    EXPECT_GT(clipped, 0);

    // Mono output is channel 0 of the two-channel synthesis, packed.
    std::vector<double> D = window_d();
    ReferenceSynthesis ref(D);
    ds = init_tables();
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-0.3, 0.3);
    unsigned char mono[64 * 4];
    int pm = 0;
    std::vector<std::vector<double>> want;
    for (int slot = 0; slot < 4; slot++) {
        double S[32];
        for (double &s : S) s = u(rng);
        synth_1to1_mono(ds, S, mono, &pm);
        want.push_back(ref.slot(S, 32767.0));
    }
    EXPECT_EQ(pm, 4 * 64);
    for (int slot = 0; slot < 4; slot++)
        for (int j = 0; j < 32; j++)
            EXPECT_NEAR(sample_at(mono, 32 * slot + j), want[slot][j], 1.0) << slot << " " << j;
}

// Intensity stereo on a left channel of ones and a right channel of zeros
// above the granule's bound.
struct StereoGranule {
    double xr[2][576];
    int scf[39] = {};
    int32_t is_max[39] = {};
    decoder_granule_info gi{};
    StereoGranule()
    {
        for (int i = 0; i < 576; i++) xr[0][i] = 1.0, xr[1][i] = 0.0;
    }
    // Left and right value at a position after III_i_stereo.
    std::pair<double, double> at(int p) const { return {xr[0][p], xr[1][p]}; }
};

TEST(IntensityStereo, PositionsAndTopBands)
{
    init_tables();
    const band_info &b44 = bandInfo[0];
    {
        // MPEG-1, long blocks, no M/S: the bound after band 9; positions 0
        // (all right), 3 (even), 6 (all left), 7 (not coded).
        StereoGranule g;
        g.gi.max_long_band = 10;
        g.scf[10] = 0, g.scf[11] = 3, g.scf[12] = 6, g.scf[13] = 7;
        for (int b = 14; b < 21; b++) g.scf[b] = 7;
        g.scf[20] = 2;
        III_i_stereo(g.xr, g.scf, g.is_max, &g.gi, 0, 0, 0);
        EXPECT_EQ(g.at(b44.long_start[9]), std::make_pair(1.0, 0.0));  // below the bound
        EXPECT_EQ(g.at(b44.long_start[10]), std::make_pair(0.0, 1.0));
        EXPECT_NEAR(g.at(b44.long_start[11]).first, 0.5, 1e-15);
        EXPECT_NEAR(g.at(b44.long_start[11] + 3).second, 0.5, 1e-15);
        EXPECT_NEAR(g.at(b44.long_start[12]).first, 1.0, 1e-15);
        EXPECT_NEAR(g.at(b44.long_start[12]).second, 0.0, 1e-15);
        EXPECT_EQ(g.at(b44.long_start[13]), std::make_pair(1.0, 0.0));
        // Band 21 takes band 20's position.
        EXPECT_DOUBLE_EQ(g.at(575).first, tan1_1[2]);
        EXPECT_DOUBLE_EQ(g.at(575).second, tan2_1[2]);
    }
    for (int q = 8; q < 16; q++) {
        // Positions above 7 (a damaged stream) count as not coded, with and
        // without M/S; a top band that would take one is left alone too.
        SCOPED_TRACE(q);
        for (int ms = 0; ms < 2; ms++) {
            StereoGranule g;
            g.gi.max_long_band = 10;
            for (int b = 10; b < 21; b++) g.scf[b] = q;
            III_i_stereo(g.xr, g.scf, g.is_max, &g.gi, 0, ms, 0);
            for (int i = 0; i < 576; i++) ASSERT_EQ(g.at(i), std::make_pair(1.0, 0.0)) << i;
        }
        StereoGranule g;
        g.gi.block_type = BLOCK_SHORT;
        for (int i = 0; i < 39; i++) g.scf[i] = q;
        III_i_stereo(g.xr, g.scf, g.is_max, &g.gi, 0, 0, 0);
        for (int i = 0; i < 576; i++) ASSERT_EQ(g.at(i), std::make_pair(1.0, 0.0)) << i;
    }
    {
        // Band 20 holds right-channel values: band 21 takes the even split;
        // band 21 holds some: nothing is processed.
        StereoGranule g;
        g.gi.max_long_band = 21;
        g.scf[20] = 0;
        III_i_stereo(g.xr, g.scf, g.is_max, &g.gi, 0, 0, 0);
        EXPECT_EQ(g.at(b44.long_start[20]), std::make_pair(1.0, 0.0));
        EXPECT_NEAR(g.at(b44.long_start[21]).first, 0.5, 1e-15);
        StereoGranule h;
        h.gi.max_long_band = 22;
        III_i_stereo(h.xr, h.scf, h.is_max, &h.gi, 0, 0, 0);
        for (int i = 0; i < 576; i++) ASSERT_EQ(h.at(i), std::make_pair(1.0, 0.0)) << i;
    }
    {
        // MPEG-2 with M/S, intensity scale 1 (odd scalefac_compress): the
        // 2^-1/2 row scaled by the square root of two. A scalefactor at the
        // largest value of its width marks a band that is not coded.
        StereoGranule g;
        g.gi.scalefac_compress = 1;
        g.gi.max_long_band = 0;
        for (int i = 0; i < 39; i++) g.is_max[i] = 7;
        g.is_max[3] = 31;
        g.is_max[4] = 15;
        g.scf[0] = 1, g.scf[1] = 2, g.scf[2] = 7, g.scf[3] = 15, g.scf[4] = 15;
        for (int b = 5; b < 21; b++) g.scf[b] = 7;
        const band_info &b22 = bandInfo[3];
        III_i_stereo(g.xr, g.scf, g.is_max, &g.gi, 3, 1, 1);
        EXPECT_NEAR(g.at(0).first, 1.0, 1e-15);  // odd position 1: left sqrt2 2^-1/2
        EXPECT_NEAR(g.at(0).second, M_SQRT2, 1e-15);
        EXPECT_NEAR(g.at(b22.long_start[1]).first, M_SQRT2, 1e-15);  // even position 2
        EXPECT_NEAR(g.at(b22.long_start[1]).second, 1.0, 1e-15);
        EXPECT_EQ(g.at(b22.long_start[2]), std::make_pair(1.0, 0.0));  // 7 of a 3-bit width
        EXPECT_NEAR(g.at(b22.long_start[3]).first, M_SQRT2 * std::pow(2.0, -4.0), 1e-15);  // 15, 5-bit width
        EXPECT_EQ(g.at(b22.long_start[4]), std::make_pair(1.0, 0.0));  // 15 of a 4-bit width
    }
    {
        // MPEG-1 short blocks: band 12 of each window takes band 11's
        // position, or the even split when band 11 holds right-channel
        // values, and is left alone when band 12 holds some.
        StereoGranule g;
        g.gi.block_type = BLOCK_SHORT;
        g.gi.max_short_band[0] = 11;
        g.gi.max_short_band[1] = 12;
        g.gi.max_short_band[2] = 13;
        for (int i = 0; i < 39; i++) g.scf[i] = 7;
        g.scf[3 * 11 + 0] = 0;
        III_i_stereo(g.xr, g.scf, g.is_max, &g.gi, 0, 0, 0);
        int p12 = b44.short_start[12];
        EXPECT_EQ(g.at(p12 + 0), std::make_pair(0.0, 1.0));
        EXPECT_NEAR(g.at(p12 + 1).first, 0.5, 1e-15);
        EXPECT_EQ(g.at(p12 + 2), std::make_pair(1.0, 0.0));
        EXPECT_EQ(g.at(b44.short_start[11] + 0), std::make_pair(0.0, 1.0));
        EXPECT_EQ(g.at(b44.short_start[11] + 1), std::make_pair(1.0, 0.0));  // below the bound
    }
}

// ------------------------------------------------------------------ stream layer

TEST(StreamLayer, HeaderChecksAndDecoding)
{
    frame_header fr{};
    EXPECT_TRUE(head_check(0xFFFB9064));
    decode_header(&fr, 0xFFFB9064);
    EXPECT_EQ(fr.frame_bytes, 413);
    EXPECT_EQ(fr.lsf, 0);
    EXPECT_EQ(fr.mpeg25, 0);
    EXPECT_EQ(fr.layer, 3);
    EXPECT_EQ(fr.error_protection, 0);
    EXPECT_EQ(fr.bitrate_index, 9);
    EXPECT_EQ(fr.sampling_frequency, 0);
    EXPECT_EQ(fr.mode, JOINT_STEREO);
    EXPECT_EQ(fr.mode_ext, 2);
    EXPECT_EQ(fr.channels, 2);
    EXPECT_EQ(fr.original, 1);
    decode_header(&fr, 0xFFFB9264);
    EXPECT_EQ(fr.frame_bytes, 414);
    EXPECT_EQ(fr.padding, 1);

    // MPEG-2.5, 8 kHz, 8 kbit/s, single channel.
    EXPECT_TRUE(head_check(0xFFE318C0));
    decode_header(&fr, 0xFFE318C0);
    EXPECT_EQ(fr.lsf, 1);
    EXPECT_EQ(fr.mpeg25, 1);
    EXPECT_EQ(fr.sampling_frequency, 8);
    EXPECT_EQ(fr.frame_bytes, 68);
    EXPECT_EQ(fr.channels, 1);
    EXPECT_EQ(fr.error_protection, 0);
    // MPEG-2, 22.05 kHz, 96 kbit/s, with CRC.
    decode_header(&fr, 0xFFF2A000);
    EXPECT_EQ(fr.lsf, 1);
    EXPECT_EQ(fr.mpeg25, 0);
    EXPECT_EQ(fr.sampling_frequency, 3);
    EXPECT_EQ(fr.error_protection, 1);
    EXPECT_EQ(fr.frame_bytes, 96 * 144000 / (22050 << 1) - 4);

    EXPECT_FALSE(head_check(0xFFFD9064));  // Layer II
    EXPECT_FALSE(head_check(0xFFFF9064));  // Layer I
    EXPECT_FALSE(head_check(0xFFFBF064));  // bitrate index 15
    EXPECT_FALSE(head_check(0xFFFB9C64));  // sample-rate index 3
    EXPECT_FALSE(head_check(0xFF7B9064));  // no sync
    EXPECT_TRUE(head_check(0xFFFB0064));   // free format
    EXPECT_TRUE(head_check(0xFFEB9064));   // version bits 01: taken as MPEG-2.5
    decode_header(&fr, 0xFFFB0064);
    EXPECT_EQ(fr.frame_bytes, 0);

    CaptureStderr();
    decode_header(&fr, 0xFFFB9064);
    print_header_compact(&fr);
    decode_header(&fr, 0xFFE318C0);
    print_header_compact(&fr);
    EXPECT_EQ(GetCapturedStderr(), "MPEG 1.0 layer III, 128 kbit/s, 44100 Hz joint-stereo\n"
                                   "MPEG 2.5 layer III, 8 kbit/s, 8000 Hz mono\n");
}

TEST(StreamLayer, BitReaderStaysInsideItsBuffer)
{
    unsigned char buf[4] = {0xA5, 0x0F, 0xF0, 0x81};
    bit_reader r{buf, 0, buf + 4};
    EXPECT_EQ(getbits(&r, 0), 0u);
    EXPECT_EQ(getbits(&r, 3), 0x5u);     // 101
    EXPECT_EQ(get1bit(&r), 0u);
    EXPECT_EQ(getbits_fast(&r, 9), 0xA1u);  // 0101 00001
    EXPECT_EQ(r.wordpointer, buf + 1);
    EXPECT_EQ(r.bitindex, 5);
    EXPECT_EQ(getbits(&r, 16), 0xFE10u);  // 111 11110000 10000
    EXPECT_EQ(r.wordpointer, buf + 3);
    EXPECT_EQ(r.bitindex, 5);
    // Past the end: zeros, and the pointer stops at the end.
    EXPECT_EQ(getbits(&r, 16), 0x2000u);
    EXPECT_EQ(r.wordpointer, buf + 4);
    EXPECT_EQ(getbits(&r, 16), 0u);
    EXPECT_EQ(getbits_fast(&r, 8), 0u);
    EXPECT_EQ(get1bit(&r), 0u);
    EXPECT_EQ(r.wordpointer, buf + 4);
}

TEST(StreamLayer, ByteAtATimeGivesTheSamePcm)
{
    NEED_VECTORS();
    for (const char *name : {"l3-test46.bit", "l3-he_free.bit", "l3-hecommon.bit"}) {
        SCOPED_TRACE(name);
        std::string bytes = testutil::read_file(vector_path(name));
        CaptureStderr();
        Decoded whole = decode_blocks(bytes, bytes.size());
        Decoded single = decode_blocks(bytes, 1);
        Decoded odd = decode_blocks(bytes, 333);
        GetCapturedStderr();
        EXPECT_GT(whole.frames, 20);
        EXPECT_EQ(single.pcm, whole.pcm);
        EXPECT_EQ(odd.pcm, whole.pcm);
    }
}

// main_data_begin of a frame.
int main_data_begin(const std::string &bytes, const FrameAt &f)
{
    size_t b = f.offset + 4 + (f.fr.error_protection ? 2 : 0);
    return f.fr.lsf ? (uint8_t)bytes[b] : ((uint8_t)bytes[b] << 1) | ((uint8_t)bytes[b + 1] >> 7);
}

TEST(StreamLayer, GarbageBetweenFramesResyncsOnce)
{
    NEED_VECTORS();
    // 10 bytes between two frames: one resync, and every frame gives its
    // samples. The junk counts as the earlier frame's bytes, so the frame
    // behind it is one that begins its main data in its own bytes, followed
    // by one that does not reach back beyond them.
    std::string bytes = testutil::read_file(vector_path("l3-si.bit"));
    auto frames = walk_frames(bytes);
    ASSERT_EQ(frames.size(), 118u);
    CaptureStderr();
    Decoded clean = decode_blocks(bytes, 100);
    EXPECT_EQ(GetCapturedStderr(), "");
    size_t at = 0;
    for (size_t i = 1; i + 1 < frames.size(); i++)
        if (main_data_begin(bytes, frames[i]) == 0 &&
            main_data_begin(bytes, frames[i + 1]) <= frames[i].fr.frame_bytes - 17) {
            at = frames[i].offset;
            break;
        }
    ASSERT_GT(at, 0u);
    std::string dirty = bytes.substr(0, at) + std::string(10, '\x5A') + bytes.substr(at);
    CaptureStderr();
    Decoded d = decode_blocks(dirty, 100);
    EXPECT_EQ(GetCapturedStderr(), "bitstream problem: resyncing...\n");
    EXPECT_EQ(d.frames, clean.frames);
    EXPECT_EQ(d.pcm, clean.pcm);

    // 100 bytes in front of a frame after a 1045-byte frame (320 kbit/s at
    // 44.1 kHz): the current half is filled beyond 1280 bytes, so the junk is
    // dropped, none of it reaches the reservoir, and the decoding is the
    // clean one.
    bytes = testutil::read_file(vector_path("l3-he_44khz.bit"));
    frames = walk_frames(bytes);
    CaptureStderr();
    clean = decode_blocks(bytes, 100);
    GetCapturedStderr();
    at = 0;
    for (size_t i = 1; i < frames.size(); i++)
        if (frames[i - 1].fr.bitrate_index == 14) {
            at = frames[i].offset;
            break;
        }
    ASSERT_GT(at, 0u);
    dirty = bytes.substr(0, at) + std::string(100, '\x00') + bytes.substr(at);
    CaptureStderr();
    d = decode_blocks(dirty, 100);
    EXPECT_EQ(GetCapturedStderr(), "bitstream problem: resyncing...\n");
    EXPECT_EQ(d.pcm, clean.pcm);
}

TEST(StreamLayer, StreamCutInsideTheReservoir)
{
    NEED_VECTORS();
    // l3-sin1k0db: 215 zero bytes, then frames whose main data begin up to
    // 461 bytes back. Frames 0 and 1 have no reservoir to reach into and give
    // no samples; from frame 2 on the decoding is complete.
    std::string bytes = testutil::read_file(vector_path("l3-sin1k0db.bit"));
    CaptureStderr();
    Decoded d = decode_blocks(bytes, 64);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(err, "bitstream problem: resyncing...\nCan't step back 461!\nCan't step back 461!\n");
    auto frames = walk_frames(bytes.substr(215));
    EXPECT_EQ(d.frames, (int)frames.size() - 2);

    // The same stream entered at frame 1: frames 1 and 2 are lost, and from
    // its second frame the output is the whole stream's.
    std::string tail = bytes.substr(215 + frames[1].offset);
    CaptureStderr();
    Decoded t = decode_blocks(tail, 64);
    err = GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
    EXPECT_EQ(err.find("Can't step back"), 0u);
    EXPECT_EQ(t.frames, d.frames - 1);
    std::vector<int16_t> tail_from_2(t.pcm.begin() + 2304, t.pcm.end());
    std::vector<int16_t> whole_from_2(d.pcm.begin() + 2 * 2304, d.pcm.end());
    EXPECT_EQ(tail_from_2, whole_from_2);
}

// Sets `bits` at bit position `pos` (from the most significant bit of byte 0).
void put_bits(std::string *s, size_t pos, int n, unsigned value)
{
    for (int i = 0; i < n; i++) {
        size_t bit = pos + (size_t)i;
        unsigned char mask = (unsigned char)(0x80 >> (bit % 8));
        if ((value >> (n - 1 - i)) & 1)
            (*s)[bit / 8] = (char)((unsigned char)(*s)[bit / 8] | mask);
        else
            (*s)[bit / 8] = (char)((unsigned char)(*s)[bit / 8] & ~mask);
    }
}

TEST(StreamLayer, HostileSideInformation)
{
    NEED_VECTORS();
    std::string bytes = testutil::read_file(vector_path("l3-sin1k0db.bit"));  // MPEG-1 joint stereo
    auto frames = walk_frames(bytes);
    ASSERT_GT(frames.size(), 300u);
    CaptureStderr();
    Decoded clean = decode_blocks(bytes, 200);
    GetCapturedStderr();

    // MPEG-1 stereo side information: main_data_begin 9, private 3, scfsi
    // 2 x 4, then for each granule and channel 59 bits: part2_3_length 12,
    // big_values 9, global_gain 8, scalefac_compress 4, window switching 1,
    // 22 bits of tables and regions or block fields, 3 flags.
    auto side = [&](size_t frame) {
        return 8 * (frames[frame].offset + 4 + (frames[frame].fr.error_protection ? 2 : 0));
    };
    auto granule = [](int gr, int ch) { return (size_t)(20 + 59 * (2 * gr + ch)); };
    std::string hostile = bytes;
    // Main data beyond a reservoir half: four granules of 4095 bits that
    // begin in this frame. The frame is passed over.
    put_bits(&hostile, side(20), 9, 0);
    for (int gr = 0; gr < 2; gr++)
        for (int ch = 0; ch < 2; ch++) put_bits(&hostile, side(20) + granule(gr, ch), 12, 4095);
    // big_values beyond 288.
    put_bits(&hostile, side(30) + granule(0, 0) + 12, 9, 511);
    // Region counts that name band 24: window switching off,
    // region0_count 15, region1_count 7.
    put_bits(&hostile, side(40) + granule(1, 1) + 33, 1, 0);
    put_bits(&hostile, side(40) + granule(1, 1) + 49, 7, 0x7F);
    // main_data_begin reaching 511 bytes back.
    put_bits(&hostile, side(50), 9, 511);
    CaptureStderr();
    Decoded d = decode_blocks(hostile, 200);
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("big_values too large!\n"), std::string::npos);
    EXPECT_GE(d.frames, clean.frames - 10);
    EXPECT_LT(d.frames, clean.frames);
    // Some frames after the damage the output is the clean one again.
    size_t tail = 200 * 2304;
    ASSERT_GT(d.pcm.size(), tail);
    EXPECT_TRUE(std::equal(d.pcm.end() - (long)tail, d.pcm.end(), clean.pcm.end() - (long)tail));
}

TEST(StreamLayer, JunkWithoutHeadersDoesNotAccumulate)
{
    NEED_VECTORS();
    static decoder_stream ds;
    static unsigned char out[8192];
    InitMP3(&ds);
    std::string junk(4096, '\0');
    int size = 0;
    for (int i = 0; i < 256; i++) {  // 1 MiB of zeros
        EXPECT_EQ(decodeMP3(&ds, (const unsigned char *)junk.data(), (int)junk.size(), out, 8192, &size),
                  DECODE_NEED_MORE);
        EXPECT_LE(ds.buffered_bytes, 65536 + 4096);
    }
    std::string bytes = testutil::read_file(vector_path("l3-si.bit"));
    CaptureStderr();
    int frames = 0, r;
    r = decodeMP3(&ds, (const unsigned char *)bytes.data(), (int)bytes.size(), out, 8192, &size);
    while (r != DECODE_NEED_MORE) {
        if (r == DECODE_OK && size > 0) frames++;
        size = 0;
        r = decodeMP3(&ds, nullptr, 0, out, 8192, &size);
    }
    EXPECT_EQ(GetCapturedStderr().find("bitstream problem: resyncing...\n"), 0u);
    EXPECT_EQ(frames, (int)walk_frames(bytes).size());
    ExitMP3(&ds);
}

// Free format: a frame ends where the next matching header begins, however
// far that is. Bytes beyond a reservoir half are taken and dropped; a search
// that finds no header within 64 KiB ends the frame after its main data.
TEST(StreamLayer, FreeFormatFramesOfAnySize)
{
    NEED_VECTORS();
    std::string bytes = testutil::read_file(vector_path("l3-he_free.bit"));
    // The frames of l3-he_free are 391 or 392 bytes; the header sync search
    // of walk_frames cannot size them, so they are found by their headers.
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 <= bytes.size(); i++)
        if ((uint8_t)bytes[i] == 0xFF && (uint8_t)bytes[i + 1] == 0xFB && ((uint8_t)bytes[i + 2] >> 4) == 0 &&
            (starts.empty() || i - starts.back() >= 390))
            starts.push_back(i);
    ASSERT_EQ(starts.size(), 68u);
    CaptureStderr();
    Decoded clean = decode_blocks(bytes, 100);
    GetCapturedStderr();
    for (size_t junk : {(size_t)3000, (size_t)20000, (size_t)200000}) {
        SCOPED_TRACE(junk);
        // Behind the first frame, whose size is still to be measured.
        std::string s = bytes.substr(0, starts[1]) + std::string(junk, '\0') + bytes.substr(starts[1]);
        CaptureStderr();
        Decoded d = decode_blocks(s, 100);
        std::string err = GetCapturedStderr();
        const std::string too_long =
            "bitstream problem: frame of " + std::to_string(starts[1] - 4 + junk) + " bytes does not fit the bit reservoir\n";
        if (junk > (size_t)RESERVOIR_FRAME && junk < 65536) {
            // Longer than a reservoir half: said once; the measured size
            // then swallows most of the real frames that follow.
            EXPECT_NE(err.find(too_long), std::string::npos) << err;
            EXPECT_GT(d.frames, 1);
            continue;
        }
        EXPECT_EQ(err.find(too_long), std::string::npos);
        // Frame 0 takes the junk as its remaining bytes (3000: its measured
        // size then holds for the next frame too, which so swallows some
        // real ones until a resync) or ends after its main data (200000,
        // then a resync); frames that reach back into the junk are lost
        // until the reservoir refills.
        EXPECT_GE(d.frames, clean.frames - 12);
        EXPECT_LE(d.frames, clean.frames);
        size_t tail = 30 * 2304;
        EXPECT_TRUE(std::equal(d.pcm.end() - (long)tail, d.pcm.end(), clean.pcm.end() - (long)tail));
        if (junk > 65536) {
            EXPECT_NE(err.find("bitstream problem: resyncing...\n"), std::string::npos);
        }
    }
}

// The decoder serves one stream at a time (the side information and the
// bit reader are shared), but an instance keeps its own reader position
// between calls: two instances that each decode whole frames per call in
// turns, one of them resynchronising, decode each stream as if alone.
TEST(StreamLayer, InstancesTakingTurns)
{
    NEED_VECTORS();
    std::string a = testutil::read_file(vector_path("l3-si.bit"));
    std::string b = testutil::read_file(vector_path("l3-test46.bit"));
    auto frames = walk_frames(b);
    b = b.substr(0, frames[40].offset) + std::string(20, '\x33') + b.substr(frames[40].offset);
    CaptureStderr();
    Decoded alone_a = decode_blocks(a, a.size()), alone_b = decode_blocks(b, b.size());
    static decoder_stream da, db;
    static unsigned char out[8192];
    InitMP3(&da);
    InitMP3(&db);
    std::vector<int16_t> pcm_a, pcm_b;
    auto feed = [&](decoder_stream *ds, const std::string *bytes, std::vector<int16_t> *pcm) {
        int size = 0;
        int r = decodeMP3(ds, bytes ? (const unsigned char *)bytes->data() : nullptr, bytes ? (int)bytes->size() : 0,
                          out, 8192, &size);
        if (r == DECODE_OK && size > 0)
            for (int i = 0; i < size / 2; i++) pcm->push_back(sample_at(out, i));
        return r;
    };
    int ra = feed(&da, &a, &pcm_a), rb = feed(&db, &b, &pcm_b);
    while (ra != DECODE_NEED_MORE || rb != DECODE_NEED_MORE) {
        if (ra != DECODE_NEED_MORE) ra = feed(&da, nullptr, &pcm_a);
        if (rb != DECODE_NEED_MORE) rb = feed(&db, nullptr, &pcm_b);
    }
    EXPECT_EQ(GetCapturedStderr().find("bitstream problem: resyncing...\n"), 0u);
    EXPECT_EQ(pcm_a, alone_a.pcm);
    EXPECT_EQ(pcm_b, alone_b.pcm);
    ExitMP3(&da);
    ExitMP3(&db);
}

// An instance released with ExitMP3 and fed again: the header scan starts
// afresh on the new bytes, however far the last scan had come.
TEST(StreamLayer, FedAgainAfterExit)
{
    NEED_VECTORS();
    std::string bytes = testutil::read_file(vector_path("l3-si.bit"));
    CaptureStderr();
    Decoded fresh = decode_blocks(bytes, bytes.size());
    GetCapturedStderr();
    static decoder_stream ds;
    static unsigned char out[8192];
    InitMP3(&ds);
    int size = 0;
    std::string junk(3000, '\x11');
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(decodeMP3(&ds, (const unsigned char *)junk.data(), (int)junk.size(), out, 8192, &size),
                  DECODE_NEED_MORE);
    ExitMP3(&ds);
    EXPECT_EQ(ds.buffered_bytes, 0);
    std::vector<int16_t> pcm;
    int r = decodeMP3(&ds, (const unsigned char *)bytes.data(), (int)bytes.size(), out, 8192, &size);
    while (r != DECODE_NEED_MORE) {
        if (r == DECODE_OK)
            for (int i = 0; i < size / 2; i++) pcm.push_back(sample_at(out, i));
        size = 0;
        r = decodeMP3(&ds, nullptr, 0, out, 8192, &size);
    }
    EXPECT_EQ(pcm, fresh.pcm);
    ExitMP3(&ds);
}

TEST(StreamLayer, OutputAreaTooSmall)
{
    static decoder_stream ds;
    static unsigned char out[8192];
    InitMP3(&ds);
    int size = 0;
    CaptureStderr();
    EXPECT_EQ(decodeMP3(&ds, nullptr, 0, out, 4607, &size), DECODE_ERROR);
    EXPECT_EQ(GetCapturedStderr(), "To less out space\n");
}

// ------------------------------------------------------------------ conformance

struct Conformance {
    const char *name;
    int extra_values;  // values decoded beyond the reference (frames it lacks)
    int max_diff;
    double min_psnr;   // dB, at the program's output scale
};

// The reference frames are scaled to 32768, ours to 32767 (the decoder's
// output scale): identical spectra still round apart in about a third of
// the samples, which bounds the PSNR near 100 dB; where a full-scale tone
// meets the scale difference two values can differ by 2.
const Conformance conformance_streams[] = {
    {"l3-compl", 1152, 1, 101},      {"l3-he_32khz", 1152, 1, 100},     {"l3-he_44khz", 1152, 1, 100},
    {"l3-he_48khz", 1152, 1, 100},   {"l3-he_free", 2304, 1, 98},       {"l3-hecommon", 2304, 1, 98},
    {"l3-si", 1152, 1, 110},         {"l3-si_block", 1152, 1, 108},     {"l3-si_huff", 1152, 1, 106},
    {"l3-sin1k0db", 2304, 2, 91},    {"l3-test45", 0, 1, 101},          {"l3-test46", 0, 1, 100},
    {"M2L3_bitrate_16_all", 0, 1, 98}, {"M2L3_bitrate_22_all", 0, 1, 98}, {"M2L3_bitrate_24_all", 0, 1, 98},
    {"M2L3_compl24", 0, 1, 101},     {"M2L3_noise", 0, 1, 99.5},        {"ILL2_layer3", 0, 1, 109},
};

class ConformanceTest : public testing::TestWithParam<Conformance> {};

TEST_P(ConformanceTest, MatchesTheReferencePcm)
{
    NEED_VECTORS();
    const Conformance &c = GetParam();
    std::vector<int16_t> ref = reference_pcm(c.name);
    FILE *f = std::fopen(vector_path(std::string(c.name) + ".bit").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    CaptureStderr();
    Decoded d = decode_stream(f);
    GetCapturedStderr();
    std::fclose(f);
    EXPECT_EQ((long)d.pcm.size() - (long)ref.size(), c.extra_values);
    Diff diff = compare(d.pcm, ref);
    EXPECT_EQ(diff.compared, ref.size());
    EXPECT_LE(diff.max_abs, c.max_diff);
    EXPECT_GE(diff.psnr, c.min_psnr);
}

// With the output scaled like the reference the decoder reproduces it to
// within rounding: this pins the accuracy of everything before the final
// scale.
TEST_P(ConformanceTest, MatchesTheReferenceAtItsScale)
{
    NEED_VECTORS();
    const Conformance &c = GetParam();
    std::vector<int16_t> ref = reference_pcm(c.name);
    CaptureStderr();
    Decoded d = decode_blocks(testutil::read_file(vector_path(std::string(c.name) + ".bit")), 1000, 32768);
    GetCapturedStderr();
    EXPECT_EQ((long)d.pcm.size() - (long)ref.size(), c.extra_values);
    Diff diff = compare(d.pcm, ref);
    EXPECT_LE(diff.max_abs, 1);
    EXPECT_GE(diff.psnr, 109.0);
}

// libmad, a fixed-point decoder, on the same streams. It agrees with the
// references except on the MPEG-2 intensity-stereo streams (its top-band
// positions differ) and in a few samples of l3-si_huff; there the decoder
// here must stay with the reference.
TEST_P(ConformanceTest, AgreesWithLibmad)
{
    NEED_VECTORS();
    const Conformance &c = GetParam();
    std::string path = vector_path(std::string(c.name) + ".bit");
    maddec::Result mad = maddec::decode_file(path);
    ASSERT_TRUE(mad.read_ok);
    FILE *f = std::fopen(path.c_str(), "rb");
    CaptureStderr();
    Decoded d = decode_stream(f);
    GetCapturedStderr();
    std::fclose(f);
    long extra = (long)d.pcm.size() - (long)mad.pcm.size();
    EXPECT_TRUE(extra == 0 || extra == (long)mad.pcm.size() / (long)mad.decoded_frames) << extra;
    Diff diff = compare(d.pcm, mad.pcm);
    std::string name = c.name;
    if (name == "l3-test45" || name == "l3-test46" || name == "l3-si_huff") {
        std::vector<int16_t> ref = reference_pcm(c.name);
        EXPECT_LT(compare(mad.pcm, ref).psnr, 60.0);
        EXPECT_GE(compare(d.pcm, ref).psnr, c.min_psnr);
    } else {
        EXPECT_LE(diff.max_abs, c.max_diff);
        EXPECT_GE(diff.psnr, c.min_psnr);
    }
}

INSTANTIATE_TEST_SUITE_P(Vectors, ConformanceTest, testing::ValuesIn(conformance_streams),
                         [](const testing::TestParamInfo<Conformance> &info) {
                             std::string n = info.param.name;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

TEST(Conformance, ModeChangesInOneStream)
{
    NEED_VECTORS();
    // l3-he_mode: 10 mono frames, 100 two-channel frames (dual channel,
    // stereo, joint stereo with every mode extension), 18 mono frames.
    std::string bytes = testutil::read_file(vector_path("l3-he_mode.bit"));
    std::vector<int16_t> ref = reference_pcm("l3-he_mode");
    auto frames = walk_frames(bytes);
    ASSERT_EQ(frames.size(), 128u);

    // A stream keeps the channel count of its first frame: the two-channel
    // frames are passed over and the mono frames after them decode.
    CaptureStderr();
    Decoded d = decode_blocks(bytes, 500);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(err.find("bitstream problem: resyncing...\n"), 0u);
    ASSERT_EQ(d.frames, 27);
    EXPECT_LE(compare(std::vector<int16_t>(d.pcm.begin(), d.pcm.begin() + 11520), ref).max_abs, 1);
    // The last 16 mono frames (after one frame of settling filter memory).
    size_t tail = 16 * 1152;
    Diff last = compare(std::vector<int16_t>(d.pcm.end() - (long)tail, d.pcm.end()),
                        std::vector<int16_t>(ref.end() - (long)tail, ref.end()));
    EXPECT_LE(last.max_abs, 1);

    // The two-channel part on its own: dual channel, stereo, and joint
    // stereo with M/S and intensity in all combinations match the reference
    // from the first frame with a complete reservoir on (plus one frame for
    // the filter memory).
    std::string part = bytes.substr(frames[10].offset, frames[110].offset - frames[10].offset);
    CaptureStderr();
    Decoded p = decode_blocks(part, 500);
    err = GetCapturedStderr();
    int lost = (int)std::count(err.begin(), err.end(), '\n');
    EXPECT_EQ(p.frames, 100 - lost);
    size_t ref_from = 10 * 1152 + (size_t)(lost + 1) * 2304;
    Diff stereo = compare(std::vector<int16_t>(p.pcm.begin() + 2304, p.pcm.end()),
                          std::vector<int16_t>(ref.begin() + (long)ref_from, ref.begin() + 10 * 1152 + 100 * 2304));
    EXPECT_EQ(stereo.compared, (size_t)(99 - lost) * 2304);
    EXPECT_LE(stereo.max_abs, 1);
    EXPECT_GE(stereo.psnr, 99.0);
}

// The program's own MP3 output at every sample rate, in CBR, ABR and both
// VBR modes, with CRC and free format: decoded here and by libmad alike.
TEST(OwnStreams, DecodeLikeLibmad)
{
    struct Case {
        int rate, channels;
        std::vector<std::string> options;
    } cases[] = {
        {48000, 2, {"-b", "320", "-m", "s", "-p"}},
        {44100, 2, {"-b", "128"}},
        {44100, 2, {"--freeformat", "-b", "160"}},
        {44100, 2, {"--vbr-new", "-V", "3"}},
        {32000, 1, {"-V", "4", "-m", "m"}},
        {24000, 2, {"--abr", "64"}},
        {22050, 1, {"-b", "64", "-m", "m"}},
        {16000, 2, {"-V", "6"}},
        {12000, 2, {"-b", "32"}},
        {11025, 1, {"-b", "24", "-m", "m"}},
        {8000, 1, {"-b", "16", "-m", "m"}},
        {8000, 2, {"-b", "24"}},
    };
    testutil::TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz " << testing::PrintToString(c.options));
        // A tone with bursts (for short blocks), noise and distinct channels.
        size_t n = (size_t)c.rate * 2;
        signals::Samples left = signals::mix(signals::music(c.rate, n, 5), signals::clicks(n, 1000, n / 4, 20000, 40));
        signals::Samples pcm = c.channels == 2 ? signals::interleave(left, signals::white_noise(0.1, n, 6)) : left;
        std::string wav = dir.file("in.wav"), mp3 = dir.file("out.mp3");
        ASSERT_TRUE(signals::write_wav(wav, pcm, c.channels, c.rate));
        std::vector<std::string> args = c.options;
        args.insert(args.begin(), "-S");
        args.push_back(wav);
        args.push_back(mp3);
        testutil::CommandResult r = testutil::run_quob(args);
        if (r.err.find("is not available in this build") != std::string::npos)
            GTEST_SKIP() << "encoder not complete in this build";
        ASSERT_EQ(r.status, 0) << r.err;

        input_stream_info info{};
        FILE *f = std::fopen(mp3.c_str(), "rb");
        CaptureStderr();
        Decoded ours = decode_stream(f, &info);
        std::string err = GetCapturedStderr();
        std::fclose(f);
        EXPECT_EQ(err, "");
        maddec::Result mad = maddec::decode_file(mp3);
        ASSERT_GT(mad.decoded_frames, 10u);
        // libmad decodes the Xing frame as a frame of silence.
        size_t skip = 0;
        if (info.total_samples != -1) {
            skip = mad.pcm.size() / mad.decoded_frames;
            EXPECT_EQ((size_t)info.total_samples * (size_t)info.channels, ours.pcm.size());
        }
        Diff d;
        if (c.options[0] == "--freeformat") {
            // libmad can take a sync pattern inside the first free-format
            // frame for the next header and lose the first frames; the
            // streams are compared aligned at their ends, after a frame of
            // settling filter memory.
            size_t frame = mad.pcm.size() / mad.decoded_frames;
            ASSERT_GE(ours.pcm.size(), mad.pcm.size());
            EXPECT_LE(ours.pcm.size() - mad.pcm.size(), 2 * frame);
            size_t n = mad.pcm.size() - frame;
            d = compare(std::vector<int16_t>(ours.pcm.end() - (long)n, ours.pcm.end()),
                        std::vector<int16_t>(mad.pcm.end() - (long)n, mad.pcm.end()));
        } else {
            EXPECT_EQ(ours.pcm.size() + skip, mad.pcm.size());
            d = compare(ours.pcm, std::vector<int16_t>(mad.pcm.begin() + (long)skip, mad.pcm.end()));
        }
        EXPECT_LE(d.max_abs, 1);
        EXPECT_GE(d.psnr, 96.0);
    }
}

// Free-format frames longer than any standard frame (1441 bytes): the
// encoder writes them up to the size of its bit buffer, and a reservoir half
// holds every one of them whole. Up to 640 kbit/s libmad decodes them too.
TEST(OwnStreams, LongFreeFormatFrames)
{
    // The encoder's bit buffer, which bounds its frames, holds 16384 bytes.
    static_assert(RESERVOIR_FRAME >= 16384, "a reservoir half holds every frame the encoder writes");
    struct Case {
        int rate;
        const char *kbps;
        int frame_bytes;  // without padding
        bool libmad;
    } cases[] = {
        {32000, "448", 2016, true},
        {44100, "560", 1828, true},
        {44100, "640", 2089, true},
        {32000, "1500", 6750, false},
    };
    testutil::TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz " << c.kbps << " kbit/s");
        size_t n = (size_t)c.rate * 2;
        signals::Samples pcm = signals::interleave(signals::music(c.rate, n, 7), signals::white_noise(0.2, n, 8));
        std::string wav = dir.file("in.wav"), mp3 = dir.file("out.mp3");
        ASSERT_TRUE(signals::write_wav(wav, pcm, 2, c.rate));
        testutil::CommandResult r = testutil::run_quob({"-S", "--freeformat", "-b", c.kbps, wav, mp3});
        ASSERT_EQ(r.status, 0) << r.err;
        mp3walk::Result walk = mp3walk::walk_file(mp3);
        ASSERT_TRUE(walk.ok()) << walk.issues_text();
        ASSERT_GT(walk.frames.size(), 50u);
        for (const auto &f : walk.frames) ASSERT_GE(f.length, c.frame_bytes) << f.index;

        FILE *f = std::fopen(mp3.c_str(), "rb");
        CaptureStderr();
        Decoded ours = decode_stream(f);
        EXPECT_EQ(GetCapturedStderr(), "");
        std::fclose(f);
        EXPECT_EQ((size_t)ours.frames, walk.frames.size());
        EXPECT_EQ(ours.pcm.size(), walk.frames.size() * 2304);
        if (c.libmad) {
            // libmad may lose the first frames while it measures the
            // frame size (see DecodeLikeLibmad): the streams are compared
            // aligned at their ends, past a frame of settling filter memory.
            maddec::Result mad = maddec::decode_file(mp3);
            EXPECT_GE(mad.decoded_frames + 2, walk.frames.size());
            ASSERT_GT(mad.pcm.size(), 2304u);
            ASSERT_GE(ours.pcm.size(), mad.pcm.size());
            size_t tail = mad.pcm.size() - 2304;
            Diff d = compare(std::vector<int16_t>(ours.pcm.end() - (long)tail, ours.pcm.end()),
                             std::vector<int16_t>(mad.pcm.end() - (long)tail, mad.pcm.end()));
            EXPECT_LE(d.max_abs, 1);
            EXPECT_GE(d.psnr, 96.0);
        } else {
            // Against the input, past the encoder and decoder delay.
            signals::Comparison cmp = signals::compare(pcm, ours.pcm, 1000, 1200, 2);
            EXPECT_EQ(cmp.lag, 1105);
            EXPECT_GT(cmp.snr_db, 30.0);
        }
    }
}

// ------------------------------------------------------------------ robustness

struct ChildResult {
    bool exited = false;
    int status = -1;
    std::string out, err;
};

// Runs `body` in a child process, so that a crash or an exit shows as the
// child's end; its standard output and error are collected.
ChildResult in_child(const std::function<void()> &body)
{
    testutil::TempDir dir;
    std::string out_path = dir.file("out"), err_path = dir.file("err");
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen(out_path.c_str(), "w", stdout) || !std::freopen(err_path.c_str(), "w", stderr)) _exit(99);
        alarm(120);
        body();
        std::fflush(nullptr);
        _exit(0);
    }
    ChildResult r;
    int st = 0;
    waitpid(pid, &st, 0);
    r.exited = WIFEXITED(st);
    r.status = r.exited ? WEXITSTATUS(st) : -WTERMSIG(st);
    r.out = testutil::read_file(out_path);
    r.err = testutil::read_file(err_path);
    return r;
}

const char bad_blocktype[] = "Blocktype == 0 and window-switching == 1 not allowed.\n";

// A clean end: the body ran to its end (no part of the decoder ends the
// process), without a sanitizer report.
::testing::AssertionResult ended_cleanly(const ChildResult &r)
{
    if (r.err.find("Sanitizer") != std::string::npos || r.err.find("runtime error") != std::string::npos)
        return ::testing::AssertionFailure() << "sanitizer report:\n" << r.err.substr(0, 4000);
    if (!r.exited) return ::testing::AssertionFailure() << "killed by signal " << -r.status;
    if (r.status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "exit status " << r.status << "\n" << r.err.substr(0, 4000);
}

// Values decoded from a byte string through the file interface, in a child.
ChildResult decode_in_child(const std::string &bytes, size_t block = 0)
{
    return in_child([&] {
        Decoded d = block ? decode_blocks(bytes, block) : decode_bytes_as_file(bytes);
        std::printf("%zu %d\n", d.pcm.size(), d.frames);
    });
}

size_t values_of(const ChildResult &r)
{
    size_t n = 0;
    std::sscanf(r.out.c_str(), "%zu", &n);
    return n;
}

TEST(Robustness, NonstandardStreams)
{
    NEED_VECTORS();
    struct Case {
        const char *file;
        long min_values, max_values;
        bool bad_blocktype;  // says that a frame has window switching with block type 0
    } cases[] = {
        {"l3-nonstandard-id3v2.bit", 1152, 1152, false},
        {"l3-nonstandard-id3v2-only.bit", 0, 0, false},
        {"l3-nonstandard-id3v1.bit", 1152, 1152, false},
        {"l3-nonstandard-apetag.bit", 1152, 1152, false},
        {"l3-nonstandard-id3v1-apetag.bit", 1152, 1152, false},
        {"l3-nonstandard-sideinfo-size.bit", 0, 0, false},
        {"l3-nonstandard-small.bit", 0, 0, false},
        {"l3-nonstandard-vbrtag-oob-read.bit", 2304, 2304, false},
        {"l3-nonstandard-compl-sideinfo-bigvalues.bit", 200 * 1152, 217 * 1152, false},
        {"l3-nonstandard-compl-sideinfo-size.bit", 200 * 1152, 217 * 1152, false},
        // The frame with the forbidden block type gives silence: the length
        // of the intact stream (217 frames, the last one cut after its main
        // data).
        {"l3-nonstandard-compl-sideinfo-blocktype.bit", 217 * 1152, 217 * 1152, true},
        // The 48 kHz half never matches the stream's rate; false headers in
        // its data may add a few frames.
        {"l3-nonstandard-he_44_48khz.bit", 409 * 1152, 413 * 1152, false},
        {"l3-nonstandard-big-iscf.bit", 0, 1 << 20, false},
        {"ILL2_layer3.bit", 23040, 23040, false},
        {"fuzz/l3-compl-cut.mp3", 0, 1152, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        std::string bytes = testutil::read_file(vector_path(c.file));
        ASSERT_FALSE(bytes.empty());
        for (size_t block : {(size_t)0, (size_t)7}) {
            ChildResult r = decode_in_child(bytes, block);
            EXPECT_TRUE(ended_cleanly(r));
            EXPECT_GE((long)values_of(r), c.min_values) << r.out;
            EXPECT_LE((long)values_of(r), c.max_values) << r.out;
            if (c.bad_blocktype) {
                EXPECT_NE(r.err.find(bad_blocktype), std::string::npos);
            }
        }
    }
}

// One bit set in the window-switching flag of a granule whose first table
// number is below 8: the block type then reads as 0, which no stream may
// carry. That frame gives silence (its first granule plays out the previous
// frame's overlap); the stream keeps its length, and every sample outside
// the damaged frame and the one after it (whose overlap and synthesis
// memory it feeds) is the intact stream's.
TEST(Robustness, ForbiddenBlockTypeGivesASilentFrame)
{
    testutil::TempDir dir;
    const int rate = 44100;
    size_t n = (size_t)rate * 3;
    // A quiet right channel, whose low region takes the small tables.
    signals::Samples left = signals::music(rate, n, 11);
    signals::Samples right = signals::white_noise(0.002, n, 12);
    signals::Samples pcm = signals::interleave(left, right);
    std::string wav = dir.file("in.wav"), mp3 = dir.file("vbr.mp3");
    ASSERT_TRUE(signals::write_wav(wav, pcm, 2, rate));
    testutil::CommandResult r = testutil::run_quob({"-S", "-V", "4", wav, mp3});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string intact = testutil::read_file(mp3);
    mp3walk::Result walk = mp3walk::walk_bytes(intact);
    ASSERT_TRUE(walk.ok()) << walk.issues_text();
    ASSERT_TRUE(walk.xing.present);
    ASSERT_EQ(walk.xing.frame, 0u);

    // The first granule and channel from audio frame 50 on that qualifies.
    size_t frame = 0;
    int gr = -1, ch = -1;
    for (size_t i = 51; i < walk.frames.size() && gr < 0; i++) {
        const mp3walk::Frame &f = walk.frames[i];
        ASSERT_FALSE(f.hdr.protection);
        for (int g = 0; g < 2 && gr < 0; g++)
            for (int c = 0; c < 2 && gr < 0; c++)
                if (!f.si.gr[g][c].window_switching_flag && f.si.gr[g][c].table_select[0] < 8) {
                    frame = i;
                    gr = g;
                    ch = c;
                }
    }
    ASSERT_GE(gr, 0);
    ASSERT_LT(frame + 2, walk.frames.size());
    // MPEG-1 stereo: 20 bits before the granules, 59 per granule and
    // channel, the flag 33 bits into them.
    std::string damaged = intact;
    put_bits(&damaged, 8 * (walk.frames[frame].offset + 4) + 20 + 59 * (2 * gr + ch) + 33, 1, 1);

    CaptureStderr();
    Decoded a = decode_bytes_as_file(intact);
    std::string err_a = GetCapturedStderr();
    CaptureStderr();
    Decoded b = decode_bytes_as_file(damaged);
    std::string err_b = GetCapturedStderr();
    EXPECT_EQ(err_a, "");
    EXPECT_EQ(err_b, bad_blocktype);
    ASSERT_EQ(a.frames, (int)walk.audio_frames);
    ASSERT_EQ(b.frames, a.frames);
    ASSERT_EQ(b.pcm.size(), a.pcm.size());
    // Audio frame k (walker frame k + 1) holds values 2304 k .. 2304 k + 2303.
    const size_t first = (frame - 1) * 2304, end = first + 2 * 2304;
    EXPECT_TRUE(std::equal(b.pcm.begin(), b.pcm.begin() + (long)first, a.pcm.begin()));
    EXPECT_TRUE(std::equal(b.pcm.begin() + (long)end, b.pcm.end(), a.pcm.begin() + (long)end));
    EXPECT_FALSE(std::equal(b.pcm.begin() + (long)first, b.pcm.begin() + (long)end, a.pcm.begin() + (long)first));
    // Its second granule is silence from the point where the synthesis
    // memory (16 slots) has emptied.
    for (size_t i = first + 2304 - 2 * 64; i < first + 2304; i++) ASSERT_EQ(b.pcm[i], 0) << i - first;

    // The same through decode mode: the same length, status 0.
    testutil::write_file(dir.file("damaged.mp3"), damaged);
    r = testutil::run_quob({"--decode", "-S", dir.file("damaged.mp3"), dir.file("damaged.wav")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(bad_blocktype), std::string::npos);
    r = testutil::run_quob({"--decode", "-S", mp3, dir.file("intact.wav")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::read_file(dir.file("damaged.wav")).size(), testutil::read_file(dir.file("intact.wav")).size());
}

// Random bytes, with sync words sown among them so that false headers
// abound: decoding ends normally, in decode mode with status 0 and a WAV
// header that states what was written.
TEST(Robustness, RandomDataEndsNormally)
{
    testutil::TempDir dir;
    std::mt19937 rng(777);
    for (int k = 0; k < 8; k++) {
        SCOPED_TRACE(k);
        std::string junk(200000, '\0');
        for (char &c : junk) c = (char)(rng() & 0xFF);
        for (size_t i = 0; i + 1 < junk.size(); i += 50 + rng() % 400) {
            junk[i] = '\xFF';
            junk[i + 1] = (char)(0xE2 | (rng() & 0x1D));
        }
        ChildResult child = decode_in_child(junk, k & 1 ? 0 : 333);
        EXPECT_TRUE(ended_cleanly(child));
        std::string in = dir.file("junk.mp3"), out = dir.file("junk.wav");
        testutil::write_file(in, junk);
        testutil::CommandResult r = testutil::run_quob_timed({"--decode", "-S", in, out}, 300);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
        std::string wav = testutil::read_file(out);
        ASSERT_GE(wav.size(), 44u);
        uint32_t data = (uint8_t)wav[40] | (uint8_t)wav[41] << 8 | (uint8_t)wav[42] << 16 | (uint32_t)(uint8_t)wav[43] << 24;
        EXPECT_EQ(data, wav.size() - 44);
    }
}

// Random damage to conformance streams: flipped bytes, cut-off ends, holes
// and inserted junk. Each decode runs in its own process; a crash, a hang, a
// sanitizer report or any exit fails.
TEST(Robustness, DamagedStreamsDecodeCleanly)
{
    NEED_VECTORS();
    std::mt19937 rng(20240601);
    int cases = 0;
    for (const char *name : {"l3-compl.bit", "l3-test46.bit", "l3-he_free.bit", "M2L3_bitrate_16_all.bit",
                             "l3-nonstandard-big-iscf.bit"}) {
        std::string clean = testutil::read_file(vector_path(name));
        for (int k = 0; k < 40; k++) {
            std::string s = clean;
            int kind = k % 4;
            auto pos = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
            if (kind == 0) {  // flipped bytes
                int flips = 1 + (int)pos(40);
                for (int i = 0; i < flips; i++) s[pos(s.size())] ^= (char)(1 + pos(255));
            } else if (kind == 1) {  // cut off
                s.resize(pos(s.size()));
            } else if (kind == 2) {  // a hole
                size_t a = pos(s.size());
                s.erase(a, std::min(s.size() - a, 1 + pos(2000)));
            } else {  // random bytes inserted, headers among them
                std::string junk;
                for (size_t i = 0, n = 1 + pos(3000); i < n; i++)
                    junk += (i % 97 == 0) ? hex("FFFB") : std::string(1, (char)pos(256));
                s.insert(pos(s.size()), junk);
            }
            ChildResult r = decode_in_child(s, (k & 1) ? 0 : 1 + pos(700));
            EXPECT_TRUE(ended_cleanly(r)) << name << " case " << k;
            cases++;
        }
    }
    EXPECT_EQ(cases, 200);
}

TEST(Robustness, EveryTruncationOfOneFrame)
{
    NEED_VECTORS();
    std::string frame = testutil::read_file(vector_path("fuzz/l3-compl-cut.mp3"));
    ASSERT_EQ(frame.size(), 192u);
    ChildResult r = in_child([&] {
        for (size_t n = 0; n <= frame.size(); n++) {
            Decoded a = decode_bytes_as_file(frame.substr(0, n));
            Decoded b = decode_blocks(frame.substr(0, n), 5);
            std::printf("%zu %zu %zu\n", n, a.pcm.size(), b.pcm.size());
        }
    });
    ASSERT_TRUE(ended_cleanly(r));
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 193);
}

// ------------------------------------------------------------------ file interface

// One Xing frame in front of a stream: its header (with the stream's first
// header's version, rate and mode), side information of zeros, the tag with
// a frame count.
// A Xing frame in front of `stream` with the frame count `count`; the
// bytes behind the count are `fill` (0xFF: the sync pattern everywhere, as
// in a seek table whose last entries are 255).
std::string xing_frame(const std::string &stream, uint32_t count, char fill = '\0')
{
    std::string head = stream.substr(0, 4);
    head[2] = (char)((head[2] & 0x0C) | 0x90);  // 128/80 kbit/s, no padding
    frame_header fr{};
    unsigned long word = ((unsigned long)(uint8_t)head[0] << 24) | ((unsigned long)(uint8_t)head[1] << 16) |
                         ((unsigned long)(uint8_t)head[2] << 8) | (uint8_t)head[3];
    decode_header(&fr, word);
    int offset = fr.lsf ? (fr.channels == 1 ? 13 : 21) : (fr.channels == 1 ? 21 : 36);
    std::string f = head + std::string((size_t)fr.frame_bytes, fill);
    std::fill(f.begin() + 4, f.begin() + offset, '\0');
    f.replace((size_t)offset, 4, "Xing");
    f.replace((size_t)offset + 4, 4, hex("00000001"));
    for (int i = 0; i < 4; i++) f[(size_t)offset + 8 + (size_t)i] = (char)(count >> (24 - 8 * i));
    return f;
}

TEST(FileInterface, ReportsTheStreamFacts)
{
    NEED_VECTORS();
    struct Case {
        const char *file;
        int channels, rate, bitrate;
    } cases[] = {
        {"l3-test45.bit", 2, 22050, 160},
        {"l3-compl.bit", 1, 48000, 64},
        {"M2L3_compl24.bit", 1, 24000, 128},
        {"l3-he_free.bit", 2, 44100, 0},
        {"l3-nonstandard-id3v2.bit", 1, 48000, 64},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        FILE *f = std::fopen(vector_path(c.file).c_str(), "rb");
        input_stream_info info{};
        CaptureStderr();
        ASSERT_EQ(quob_decode_initfile(&test_decoder, f, &info), 0);
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.sample_rate, c.rate);
        EXPECT_EQ(info.bitrate, c.bitrate);
        EXPECT_EQ(info.total_samples, -1);
        std::fclose(f);
    }

    // A CBR stream of 128 kbit/s at 44100 Hz, frames of 417 and 418 bytes:
    // 128 after every frame.
    std::vector<int> bitrates;
    CaptureStderr();
    std::string hecommon = testutil::read_file(vector_path("l3-hecommon.bit"));
    Decoded d = decode_bytes_as_file(hecommon, nullptr, &bitrates);
    GetCapturedStderr();
    ASSERT_EQ(bitrates.size(), 30u);
    for (int b : bitrates) EXPECT_EQ(b, 128);
    // Free format: the bitrate follows from the measured frame size.
    bitrates.clear();
    CaptureStderr();
    decode_bytes_as_file(testutil::read_file(vector_path("l3-he_free.bit")), nullptr, &bitrates);
    GetCapturedStderr();
    ASSERT_EQ(bitrates.size(), 68u);
    for (size_t i = 1; i < bitrates.size(); i++) EXPECT_NEAR(bitrates[i], 120, 1) << i;
}

TEST(FileInterface, XingFrameGivesTheLength)
{
    NEED_VECTORS();
    struct Case {
        const char *file;
        uint32_t frames;
        int32_t total;
    } cases[] = {
        {"l3-si.bit", 2000, 2000 * 1152},
        {"l3-test46.bit", 2000, 2000 * 576},
        {"M2L3_compl24.bit", 0, -1},
        {"l3-compl.bit", 0x7FFFFFFF, -1},  // more samples than the count can hold
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        std::string stream = testutil::read_file(vector_path(c.file));
        CaptureStderr();
        Decoded plain = decode_bytes_as_file(stream);
        input_stream_info info{};
        Decoded tagged = decode_bytes_as_file(xing_frame(stream, c.frames) + stream, &info);
        std::string err = GetCapturedStderr();
        EXPECT_EQ(info.total_samples, c.total);
        // The Xing frame itself is passed over, never decoded.
        EXPECT_EQ(tagged.pcm, plain.pcm);

        // By its length: sync patterns inside it are not taken for the
        // next header.
        CaptureStderr();
        Decoded filled = decode_bytes_as_file(xing_frame(stream, c.frames, '\xFF') + stream, &info);
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_EQ(info.total_samples, c.total);
        EXPECT_EQ(filled.pcm, plain.pcm);
    }
}

TEST(FileInterface, AlbumIdBlockAndLeadingBytes)
{
    NEED_VECTORS();
    std::string stream = testutil::read_file(vector_path("l3-si.bit"));
    CaptureStderr();
    Decoded plain = decode_bytes_as_file(stream);
    EXPECT_EQ(GetCapturedStderr(), "");

    // An Album-ID block of 1000 bytes in all, with junk holding no sync.
    std::string aid = std::string("AiD\x01", 4) + hex("E803") + std::string(994, '\x11');
    CaptureStderr();
    Decoded d = decode_bytes_as_file(aid + stream);
    EXPECT_EQ(GetCapturedStderr(), "Album ID found.  length=1000 \n");
    EXPECT_EQ(d.pcm, plain.pcm);

    // Zeros in front: the scan finds the first sync.
    CaptureStderr();
    d = decode_bytes_as_file(std::string(3333, '\0') + stream);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(d.pcm, plain.pcm);

    // Nothing but junk, and an empty stream.
    input_stream_info info{};
    FILE *f = fmemopen(const_cast<char *>("\x01\x02\x03\x04\x05"), 5, "rb");
    EXPECT_EQ(quob_decode_initfile(&test_decoder, f, &info), -1);
    std::fclose(f);
    testutil::TempDir dir;
    testutil::write_file(dir.file("empty.mp3"), "");
    f = std::fopen(dir.file("empty.mp3").c_str(), "rb");
    EXPECT_EQ(quob_decode_initfile(&test_decoder, f, &info), -1);
    std::fclose(f);
}

TEST(FileInterface, FramesAndTheEndOfTheStream)
{
    NEED_VECTORS();
    std::string path = vector_path("l3-si.bit");
    FILE *f = std::fopen(path.c_str(), "rb");
    input_stream_info info{};
    ASSERT_EQ(quob_decode_initfile(&test_decoder, f, &info), 0);
    static int16_t left[1152], right[1152];
    std::fill(std::begin(right), std::end(right), (int16_t)0x1234);
    int n, frames = 0;
    while ((n = quob_decode_fromfile(&test_decoder, f, left, right, &info)) > 0) {
        EXPECT_EQ(n, 1152);
        frames++;
    }
    EXPECT_EQ(frames, 118);
    // A mono stream leaves the right array alone.
    for (int16_t s : right) EXPECT_EQ(s, 0x1234);
    info.channels = 99;
    EXPECT_EQ(quob_decode_fromfile(&test_decoder, f, left, right, &info), 0);
    EXPECT_EQ(info.channels, 99);  // not written at the end
    std::fclose(f);

    // MPEG-2 frames carry 576 samples per channel.
    f = std::fopen(vector_path("l3-test46.bit").c_str(), "rb");
    ASSERT_EQ(quob_decode_initfile(&test_decoder, f, &info), 0);
    EXPECT_EQ(quob_decode_fromfile(&test_decoder, f, left, right, &info), 576);
    std::fclose(f);
}

// A pipe cannot be moved back over the bytes that opening read behind the
// first header; they are kept and decoded, so that short frames that
// arrived with them are not lost.
TEST(FileInterface, StreamThatCannotSeek)
{
    NEED_VECTORS();
    // 417-byte frames, and 24-byte frames (two of them in the opening read).
    for (const char *name : {"l3-hecommon.bit", "M2L3_bitrate_24_all.bit"}) {
        SCOPED_TRACE(name);
        std::string path = vector_path(name);
        CaptureStderr();
        Decoded plain = decode_bytes_as_file(testutil::read_file(path));
        std::string plain_err = GetCapturedStderr();
        FILE *p = popen(("cat '" + path + "'").c_str(), "r");
        ASSERT_NE(p, nullptr);
        CaptureStderr();
        Decoded piped = decode_stream(p);
        std::string piped_err = GetCapturedStderr();
        pclose(p);
        EXPECT_EQ(piped.frames, plain.frames);
        EXPECT_EQ(piped.pcm, plain.pcm);
        EXPECT_EQ(piped_err, plain_err);
    }
}

// ID3v2 tags in front of the stream are passed over by their size before
// the sync search: pictures and other binary frames (and text written
// without unsynchronisation) hold byte pairs that look like frame headers.
class Id3v2Tags : public testing::Test {
protected:
    testutil::TempDir dir;
    std::string stream;   // 1 s of our own 128 kbit/s stereo stream
    Decoded plain;

    void SetUp() override
    {
        signals::Samples pcm = signals::interleave(signals::music(44100, 44100, 21), signals::white_noise(0.1, 44100, 22));
        ASSERT_TRUE(signals::write_wav(dir.file("in.wav"), pcm, 2, 44100));
        testutil::CommandResult r = testutil::run_quob({"-S", "-b", "128", dir.file("in.wav"), dir.file("plain.mp3")});
        ASSERT_EQ(r.status, 0) << r.err;
        stream = testutil::read_file(dir.file("plain.mp3"));
        CaptureStderr();
        plain = decode_bytes_as_file(stream);
        EXPECT_EQ(GetCapturedStderr(), "");
        ASSERT_GT(plain.frames, 30);
    }

    static std::string syncsafe(size_t n)
    {
        return std::string{(char)((n >> 21) & 0x7F), (char)((n >> 14) & 0x7F), (char)((n >> 7) & 0x7F), (char)(n & 0x7F)};
    }
    static std::string be32(size_t n)
    {
        return std::string{(char)(n >> 24), (char)(n >> 16), (char)(n >> 8), (char)n};
    }
    // A tag of the given version and flags around `frames` (flag 0x10:
    // with the footer of version 4).
    static std::string tag(int major, int flags, const std::string &frames)
    {
        std::string head = std::string("ID3") + (char)major + '\0' + (char)flags + syncsafe(frames.size());
        std::string t = head + frames;
        if (flags & 0x10) t += std::string("3DI") + head.substr(3);
        return t;
    }
    // A version 2.3 picture frame of `bytes` random bytes with frame
    // headers of this stream sown among them.
    std::string picture(size_t bytes, uint32_t seed) const
    {
        std::mt19937 rng(seed);
        std::string data(bytes, '\0');
        for (char &c : data) c = (char)(rng() & 0xFF);
        for (size_t i = 0; i + 4 <= data.size(); i += 100 + rng() % 900) data.replace(i, 4, stream.substr(0, 4));
        std::string body = std::string("\0image/png\0", 11) + '\x03' + '\0' + data;
        return "APIC" + be32(body.size()) + std::string(2, '\0') + body;
    }

    Decoded decode(const std::string &bytes, std::string *err, int *result = nullptr)
    {
        FILE *f = fmemopen(const_cast<char *>(bytes.data()), bytes.size(), "rb");
        CaptureStderr();
        input_stream_info info{};
        Decoded d;
        int r = quob_decode_initfile(&test_decoder, f, &info);
        if (result) *result = r;
        if (r == 0) {
            static int16_t left[1152], right[1152];
            int n;
            while ((n = quob_decode_fromfile(&test_decoder, f, left, right, &info)) > 0) {
                for (int i = 0; i < n; i++) {
                    d.pcm.push_back(left[i]);
                    d.pcm.push_back(right[i]);
                }
                d.frames++;
            }
        }
        *err = GetCapturedStderr();
        std::fclose(f);
        return d;
    }
};

TEST_F(Id3v2Tags, BinaryFramesFootersAndSeveralTags)
{
    struct Case {
        const char *what;
        std::string tags;
    } cases[] = {
        {"picture of 3000 bytes", tag(3, 0, picture(3000, 1))},
        {"picture of 58000 bytes", tag(3, 0, picture(58000, 2))},
        {"version 4 with footer", tag(4, 0x10, picture(5000, 3))},
        {"two tags", tag(3, 0, picture(4000, 4)) + tag(4, 0x10, picture(4000, 5))},
        {"three tags, padding", tag(3, 0, picture(2000, 6) + std::string(500, '\0')) + tag(2, 0, "") +
                                   tag(3, 0, picture(100, 7))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Without the tag's size the search would lock onto a false header
        // inside it.
        std::string err;
        Decoded d = decode(c.tags + stream, &err);
        EXPECT_EQ(err, "");
        EXPECT_EQ(d.frames, plain.frames);
        EXPECT_EQ(d.pcm, plain.pcm);
        // libmad, handed the stream after the tags, agrees.
        maddec::Result mad = maddec::decode_bytes(c.tags + stream);
        EXPECT_EQ(mad.id3v2_size, c.tags.size());
        EXPECT_EQ(mad.decoded_frames, (size_t)plain.frames);
    }
    // The same from a pipe, in decode mode (the sound-file build reads MP3
    // input only from a named file).
    std::string tagged = tag(3, 0, picture(30000, 8)) + stream;
    testutil::write_file(dir.file("tagged.mp3"), tagged);
    testutil::CommandResult a = testutil::run_quob({"--decode", "-S", dir.file("plain.mp3"), dir.file("plain.wav")});
    testutil::CommandResult b = testutil::run_quob({"--decode", "-S", dir.file("tagged.mp3"), dir.file("tagged.wav")});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(testutil::read_file(dir.file("tagged.wav")), testutil::read_file(dir.file("plain.wav")));
#ifndef QUOB_HAVE_SNDFILE
    testutil::CommandResult p = testutil::run_quob({"--decode", "-S", "--mp3input", "-", "-"}, tagged);
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out.substr(44), testutil::read_file(dir.file("plain.wav")).substr(44));
#endif
}

// A title holding a frame header, written by our own encoder into a tag
// without unsynchronisation.
TEST_F(Id3v2Tags, TitleThatLooksLikeAHeader)
{
    testutil::CommandResult r = testutil::run_quob(
        {"-S", "-b", "128", "--tt", "\xff\xfb\x90\xc4", "--add-id3v2", dir.file("in.wav"), dir.file("titled.mp3")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string titled = testutil::read_file(dir.file("titled.mp3"));
    ASSERT_NE(titled.find("\xff\xfb\x90\xc4"), std::string::npos);
    ASSERT_LT(titled.find("\xff\xfb\x90\xc4"), 40u);
    std::string err;
    Decoded d = decode(titled, &err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(d.pcm, plain.pcm);
    r = testutil::run_quob({"--decode", "-S", dir.file("titled.mp3"), dir.file("titled.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    testutil::run_quob({"--decode", "-S", dir.file("plain.mp3"), dir.file("plain.wav")});
    EXPECT_EQ(testutil::read_file(dir.file("titled.wav")), testutil::read_file(dir.file("plain.wav")));
}

TEST_F(Id3v2Tags, TruncatedTagAndLookalikes)
{
    // A tag whose size runs past the end of the file: said, and the stream
    // cannot be opened.
    std::string cut = tag(3, 0, picture(20000, 9)).substr(0, 12000);
    int result = 0;
    std::string err;
    decode(cut, &err, &result);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, "ID3v2 tag of 20033 bytes runs past the end of the input\n");
    // Also when the stream follows but the size reaches past its end.
    std::string big = tag(3, 0, "");
    big.replace(6, 4, syncsafe(stream.size() + 1000));
    decode(big + stream, &err, &result);
    EXPECT_EQ(result, -1);
    EXPECT_NE(err.find("runs past the end of the input"), std::string::npos);
    testutil::write_file(dir.file("cut.mp3"), cut);
    testutil::CommandResult r = testutil::run_quob({"--decode", "-S", dir.file("cut.mp3"), dir.file("cut.wav")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ID3v2 tag of 20033 bytes runs past the end of the input\n"
                     "Error reading headers in mp3 input file " + dir.file("cut.mp3") + ".\n");
    // Nothing behind a complete tag.
    decode(tag(3, 0, picture(300, 10)), &err, &result);
    EXPECT_EQ(result, -1);

    // "ID3" without a valid tag header (version 0xFF, a size byte with its
    // top bit set): the sync search goes over those bytes as before.
    for (std::string fake : {std::string("ID3\xff\0\0\0\0\0\x10", 10), std::string("ID3\x03\0\0\0\x80\0\x10", 10)}) {
        Decoded d = decode(fake + stream, &err, &result);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(d.pcm, plain.pcm);
    }
}

// 24-byte frames (8 kbit/s at 24 kHz), shorter than the reads of the file:
// several arrive in one read and the last ones with the file's last read.
// Every frame comes out, with the PCM of the stream layer fed the whole
// stream; the call after the last frame returns 0, and -1 where the file
// ends inside a frame (after the frames it completes).
TEST(FileInterface, FramesShorterThanAReadAllComeOut)
{
    NEED_VECTORS();
    const std::string stream = testutil::read_file(vector_path("M2L3_bitrate_24_all.bit"));
    const size_t frame = 24;  // the first 34 frames
    for (size_t k : {1, 2, 3, 4, 5, 7, 9, 13, 21, 34}) {
        for (size_t cut : {(size_t)0, (size_t)10}) {
            SCOPED_TRACE(std::to_string(k) + " frames and " + std::to_string(cut) + " bytes");
            const std::string bytes = stream.substr(0, k * frame + cut);
            CaptureStderr();
            const Decoded whole = decode_blocks(bytes, bytes.size());
            const std::string whole_err = GetCapturedStderr();
            ASSERT_EQ(whole.frames, (int)k);

            FILE *f = fmemopen(const_cast<char *>(bytes.data()), bytes.size(), "rb");
            input_stream_info info{};
            ASSERT_EQ(quob_decode_initfile(&test_decoder, f, &info), 0);
            static int16_t left[1152], right[1152];
            CaptureStderr();
            Decoded d;
            int n;
            while ((n = quob_decode_fromfile(&test_decoder, f, left, right, &info)) > 0) {
                EXPECT_EQ(n, 576);
                EXPECT_EQ(info.bitrate, 8);
                d.pcm.insert(d.pcm.end(), left, left + n);
                d.frames++;
            }
            EXPECT_EQ(n, cut ? -1 : 0);
            EXPECT_EQ(GetCapturedStderr(), whole_err);
            std::fclose(f);
            EXPECT_EQ(d.frames, (int)k);
            EXPECT_EQ(d.pcm, whole.pcm);
        }
    }
}

TEST(FileInterface, BufferCalls)
{
    NEED_VECTORS();
    std::string bytes = testutil::read_file(vector_path("l3-test46.bit"));
    CaptureStderr();
    Decoded whole = decode_blocks(bytes, bytes.size());
    GetCapturedStderr();

    static int16_t left[1152 * 400], right[1152 * 400];
    EXPECT_EQ(quob_decode_init(&test_decoder), 0);
    int n = quob_decode(&test_decoder, (const unsigned char *)bytes.data(), (int)bytes.size(), left, right);
    ASSERT_EQ(n, 250 * 576);
    std::vector<int16_t> pcm;
    for (int i = 0; i < n; i++) {
        pcm.push_back(left[i]);
        pcm.push_back(right[i]);
    }
    EXPECT_EQ(pcm, whole.pcm);

    // One frame at most per call.
    quob_decode_init(&test_decoder);
    pcm.clear();
    int frames = 0;
    for (size_t pos = 0; pos < bytes.size(); pos += 50) {
        int got = quob_decode1(&test_decoder, (const unsigned char *)bytes.data() + pos, (int)std::min<size_t>(50, bytes.size() - pos),
                               left, right);
        ASSERT_GE(got, 0);
        if (got > 0) {
            EXPECT_EQ(got, 576);
            frames++;
            for (int i = 0; i < got; i++) {
                pcm.push_back(left[i]);
                pcm.push_back(right[i]);
            }
        }
    }
    EXPECT_GT(frames, 240);
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), whole.pcm.begin()));

    // Every complete frame of each block, also when a call begins by taking
    // the last bytes of the frame decoded before.
    for (size_t block : {(size_t)5000, (size_t)1000, (size_t)333}) {
        SCOPED_TRACE(block);
        quob_decode_init(&test_decoder);
        pcm.clear();
        for (size_t pos = 0; pos < bytes.size(); pos += block) {
            int got = quob_decode(&test_decoder, (const unsigned char *)bytes.data() + pos,
                                  (int)std::min(block, bytes.size() - pos), left, right);
            ASSERT_GE(got, 0);
            for (int i = 0; i < got; i++) {
                pcm.push_back(left[i]);
                pcm.push_back(right[i]);
            }
        }
        EXPECT_EQ(pcm, whole.pcm);
    }

    unsigned char aid[4] = {'A', 'i', 'D', 1}, not_aid[4] = {'A', 'i', 'D', 2};
    EXPECT_EQ(check_aid(aid), 1);
    EXPECT_EQ(check_aid(not_aid), 0);
    unsigned char s1[2] = {0xFF, 0xFB}, s2[2] = {0xFF, 0xE3}, s3[2] = {0xFF, 0xD0}, s4[2] = {0xFE, 0xFB};
    EXPECT_EQ(is_syncword(s1), 1);
    EXPECT_EQ(is_syncword(s2), 1);
    EXPECT_EQ(is_syncword(s3), 0);
    EXPECT_EQ(is_syncword(s4), 0);
}

}  // namespace
