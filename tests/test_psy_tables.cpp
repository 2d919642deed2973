// Parameter tables of the psychoacoustic model: the constant table against
// its own consistency rules, the derived tables of every rate against their
// formulas, the failure messages on damaged tables, and the finishing of
// the spreading matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "encoder_state.h"
#include "layer3_ref.h"
#include "psy_tables.h"
#include "util.h"

namespace {

constexpr int RATES[6] = {48000, 44100, 32000, 24000, 22050, 16000};
constexpr int LONG_ROWS[6] = {62, 63, 59, 60, 60, 56};
constexpr int SHORT_ROWS[6] = {38, 39, 42, 45, 45, 46};
constexpr int LONG_LINES[6] = {481, 465, 488, 491, 489, 509};
constexpr int SHORT_LINES[6] = {107, 109, 110, 127, 121, 121};

// An encoder record set up as the parameter derivation would for one output
// rate, with the table read into it.
struct Tables {
    encoder_flags gf{};
    double snr_weight_s[64] = {};
    int result = 0;
    explicit Tables(int rate, const double *table = nullptr, int sfreq = -1)
    {
        EXPECT_EQ(quob_init(&gf), 0);
        gf.out_samplerate = rate;
        gf.mpeg_version = rate >= 32000 ? 1 : 0;
        gf.internal->scalefac_band = layer3_ref::sfb_bounds(rate);
        result = read(table ? table : psy_data.data(), sfreq >= 0 ? sfreq : rate);
    }
    ~Tables() { freegfc(gf.internal); }
    encoder_state *gfc() { return gf.internal; }
    int read(const double *table, double sfreq)
    {
        encoder_state *c = gf.internal;
        return L3para_read_table(table, &gf, sfreq, c->lines_l, c->lines_s, c->snr_cap_l, c->spread_l, c->spread_s,
                                 snr_weight_s, c->sfb_first_part_l, c->sfb_last_part_l, c->sfb_weight_first_l,
                                 c->sfb_weight_last_l, c->sfb_first_part_s, c->sfb_last_part_s, c->sfb_weight_first_s,
                                 c->sfb_weight_last_s, &c->partitions_l, &c->partitions_used_l, &c->partitions_s,
                                 &c->partitions_used_s);
    }
};

// Offset of the block of `rate` in table t (0..3) of `psy_data`.
size_t block_offset(int t, int rate)
{
    size_t p = 0;
    for (int table = 0; table < 4; table++)
        for (int b = 0; b < 6; b++) {
            if (table == t && (int)psy_data[p] == rate) return p;
            p += 2 + 6 * ((size_t)psy_data[p + 1] + 1);
        }
    ADD_FAILURE() << "no block " << t << " " << rate;
    return 0;
}

double spread_formula(double bi, double bj, bool above)
{
    double tempx = (bi - bj) * (above ? 3.0 : 1.5);
    double x = (tempx >= 0.5 && tempx <= 2.5) ? 8 * ((tempx - 0.5) * (tempx - 0.5) - 2 * (tempx - 0.5)) : 0;
    tempx += 0.474;
    double tempy = 15.811389 + 7.5 * tempx - 17.5 * std::sqrt(1 + tempx * tempx);
    return tempy <= -60 ? 0 : std::pow(10.0, (x + tempy) / 10);
}

}  // namespace

// The constant table: block order and row counts, index columns, line
// coverage, band chains and weights.
TEST(PsyData, Consistency)
{
    size_t p = 0;
    for (int t = 0; t < 4; t++) {
        for (int b = 0; b < 6; b++) {
            SCOPED_TRACE(::testing::Message() << "table " << t << " rate " << RATES[b]);
            ASSERT_EQ(psy_data[p], RATES[b]);
            const int rows = (int)psy_data[p + 1] + 1;
            const int expect_rows[4] = {LONG_ROWS[b], SHORT_ROWS[b], 21, 12};
            ASSERT_EQ(rows, expect_rows[t]);
            const double *r = &psy_data[p + 2];
            int lines = 0;
            for (int i = 0; i < rows; i++, r += 6) {
                ASSERT_EQ(r[0], i);
                if (t < 2) {
                    ASSERT_GE(r[1], 1);
                    lines += (int)r[1];
                } else {
                    // band 0 begins with all of partition 0; every later band
                    // begins where the one before it ends, the two weights of
                    // the shared partition adding up to 1
                    if (i == 0) {
                        EXPECT_EQ(r[2], 0);
                        EXPECT_EQ(r[4], 1);
                    } else {
                        EXPECT_EQ(r[2], r[3 - 6]);
                        EXPECT_NEAR(r[4] + r[5 - 6], 1.0, 0.01) << "band " << i;
                    }
                    EXPECT_GT(r[3], r[2]);
                    EXPECT_GT(r[4], 0);
                    EXPECT_LE(r[5], 1);
                    const int partitions = t == 2 ? LONG_ROWS[b] : SHORT_ROWS[b];
                    EXPECT_LE(r[3], partitions);  // one past the end is clamped when read
                }
            }
            if (t == 0) {
                EXPECT_EQ(lines, LONG_LINES[b]);
            }
            if (t == 1) {
                EXPECT_EQ(lines, SHORT_LINES[b]);
            }
            p += 2 + 6 * rows;
        }
    }
    EXPECT_EQ(p, (size_t)PSY_DATA_SIZE);

    // spot values: the first and last long caps and short weights
    const double *l48 = &psy_data[block_offset(0, 48000) + 2];
    EXPECT_EQ(l48[2], 24.5);
    EXPECT_EQ(l48[61 * 6 + 1], 67);
    const double *s24 = &psy_data[block_offset(1, 24000) + 2];
    EXPECT_EQ(s24[4], 0.150000006);
    EXPECT_EQ(s24[44 * 6 + 4], 0.400000006);
    const double *b16 = &psy_data[block_offset(2, 16000) + 2];
    EXPECT_EQ(b16[20 * 6 + 3], 55);
    EXPECT_EQ(b16[20 * 6 + 5], 0.629034221);
}

// Every rate: partition counts, the clamping of the top band, the caps and
// SNR weights, bark-based thresholds and the lowering factors.
TEST(PsyTables, DerivedFieldsOfEveryRate)
{
    const int used_l[6] = {61, 62, 59, 60, 60, 56};
    const int used_s[6] = {38, 39, 42, 45, 45, 46};
    for (int b = 0; b < 6; b++) {
        const int rate = RATES[b];
        SCOPED_TRACE(rate);
        Tables t(rate);
        ASSERT_EQ(t.result, 0);
        encoder_state *c = t.gfc();
        EXPECT_EQ(c->partitions_l, LONG_ROWS[b]);
        EXPECT_EQ(c->partitions_s, SHORT_ROWS[b]);
        EXPECT_EQ(c->partitions_used_l, used_l[b]);
        EXPECT_EQ(c->partitions_used_s, used_s[b]);
        EXPECT_EQ(c->sfb_last_part_l[20], c->partitions_used_l - 1);
        EXPECT_EQ(c->sfb_last_part_s[11], c->partitions_used_s - 1);

        int lines = 0;
        const double *raw = &psy_data[block_offset(0, rate) + 2];
        for (int i = 0; i < c->partitions_l; i++) {
            EXPECT_EQ(c->lines_l[i], (int)raw[6 * i + 1]);
            EXPECT_NEAR(c->snr_cap_l[i], std::pow(10.0, -raw[6 * i + 2] / 10), 1e-12);
            // absolute threshold: the quietest line (ATH - 20 dB) times the lines
            double q = 1e99;
            for (int j = lines; j < lines + c->lines_l[i]; j++)
                q = std::fmin(q, std::pow(10.0, (ATHformula(rate * j / 1024.0 / 1000) - 20) / 10));
            EXPECT_NEAR(c->ath_partition_l[i] / (c->lines_l[i] * q), 1.0, 1e-12) << i;
            lines += c->lines_l[i];
        }
        EXPECT_EQ(lines, LONG_LINES[b]);
        lines = 0;
        for (int i = 0; i < c->partitions_s; i++) lines += c->lines_s[i];
        EXPECT_EQ(lines, SHORT_LINES[b]);

        // every weight of a band and the partition chain of both band tables
        for (int sb = 1; sb < 21; sb++) EXPECT_EQ(c->sfb_first_part_l[sb], c->sfb_last_part_l[sb - 1]);
        for (int sb = 1; sb < 12; sb++) EXPECT_EQ(c->sfb_first_part_s[sb], c->sfb_last_part_s[sb - 1]);

        // lowering factors: the raised cosine of the bark value of each
        // band's lower edge, from 10^-2.5 at 0 Hz up to at most 1
        const sfband_bounds &e = c->scalefac_band;
        for (int sb = 0; sb < 21; sb++) {
            double bark = freq2bark(rate * e.l[sb] / 1152.0);
            double x = bark < 15.5 ? bark / 15.5 : 1;
            EXPECT_NEAR(c->ms_lower_l[sb], std::pow(10.0, 1.25 * (1 - std::cos(M_PI * x)) - 2.5), 1e-12);
            if (sb > 0) {
                EXPECT_GE(c->ms_lower_l[sb], c->ms_lower_l[sb - 1]);
            }
        }
        EXPECT_NEAR(c->ms_lower_l[0], std::pow(10.0, -2.5), 1e-15);
        for (int sb = 0; sb < 12; sb++) {
            double bark = freq2bark(rate * e.s[sb] / 384.0);
            double x = bark < 15.5 ? bark / 15.5 : 1;
            EXPECT_NEAR(c->ms_lower_s[sb], std::pow(10.0, 1.25 * (1 - std::cos(M_PI * x)) - 2.5), 1e-12);
            EXPECT_LE(c->ms_lower_s[sb], 1.0);
        }
        // 21 long and 12 short factors only
        EXPECT_EQ(c->ms_lower_l[21], 0);
        EXPECT_EQ(c->ms_lower_s[12], 0);
    }
}

TEST(PsyTables, ClampedTopBands)
{
    // 24 and 22.05 kHz name partition 60 of 60 (0..59) as the end of long
    // band 20; 16 kHz does the same for short band 11
    for (int rate : {24000, 22050}) {
        Tables t(rate);
        EXPECT_EQ(t.gfc()->sfb_last_part_l[20], 59);
        EXPECT_EQ(t.gfc()->sfb_weight_last_l[20], 1.0);
        EXPECT_EQ(t.gfc()->sfb_last_part_s[11], 44);
        EXPECT_EQ(t.gfc()->sfb_weight_last_s[11], 1.0);
    }
    Tables t16(16000);
    EXPECT_EQ(t16.gfc()->sfb_last_part_s[11], 45);
    EXPECT_EQ(t16.gfc()->sfb_weight_last_s[11], 1.0);
    EXPECT_EQ(t16.gfc()->sfb_last_part_l[20], 55);
    EXPECT_EQ(t16.gfc()->sfb_weight_last_l[20], 0.629034221);  // not clamped
    Tables t44(44100);
    EXPECT_EQ(t44.gfc()->sfb_weight_last_l[20], 0.96);
}

TEST(PsyTables, ShortSnrWeights)
{
    // MPEG-1 blocks hold dB: -8.24 dB becomes 10^-0.824
    Tables t44(44100);
    EXPECT_NEAR(t44.snr_weight_s[0], 0.14997, 1e-5);
    EXPECT_NEAR(t44.snr_weight_s[38], std::pow(10.0, -0.4559), 1e-9);
    // MPEG-2 blocks hold the ratios themselves
    Tables t22(22050);
    EXPECT_EQ(t22.snr_weight_s[0], 0.150000006);
    EXPECT_EQ(t22.snr_weight_s[44], 0.400000006);
    // the conversion follows the MPEG version, not the table
    Tables t22m1(22050);
    t22m1.gf.mpeg_version = 1;
    ASSERT_EQ(t22m1.read(psy_data.data(), 22050), 0);
    EXPECT_NEAR(t22m1.snr_weight_s[0], std::pow(10.0, 0.0150000006), 1e-12);
}

TEST(PsyTables, SpreadingMatrixFromBark)
{
    Tables t(44100);
    encoder_state *c = t.gfc();
    // bark of each partition from the mean of its first and last line
    double bark[64];
    int j = 0;
    for (int i = 0; i < c->partitions_l; i++) {
        bark[i] = (freq2bark(44100.0 * j / 1024) + freq2bark(44100.0 * (j + c->lines_l[i] - 1) / 1024)) / 2;
        j += c->lines_l[i];
    }
    for (int i = 0; i < c->partitions_l; i++)
        for (int k = 0; k < c->partitions_l; k++)
            ASSERT_NEAR(c->spread_l[i][k], spread_formula(bark[i], bark[k], i >= k),
                        1e-12 * std::fmax(1.0, spread_formula(bark[i], bark[k], i >= k)))
                << i << "," << k;
    // the diagonal is the 0 dB point of the spreading function
    const double diag = std::pow(10.0, (15.811389 + 7.5 * 0.474 - 17.5 * std::sqrt(1 + 0.474 * 0.474)) / 10);
    EXPECT_NEAR(diag, 1.0, 1e-5);
    for (int i = 0; i < c->partitions_l; i++) EXPECT_NEAR(c->spread_l[i][i], diag, 1e-12);
    // the -60 dB cut leaves zeros far from the diagonal
    EXPECT_EQ(c->spread_l[0][62], 0);
    EXPECT_EQ(c->spread_l[62][0], 0);
}

TEST(PsyTables, SpreadingFinish)
{
    for (int alt = 0; alt < 2; alt++) {
        Tables t(44100);
        encoder_state *c = t.gfc();
        double raw_l[64][64], raw_s[64][64];
        std::memcpy(raw_l, c->spread_l, sizeof raw_l);
        std::memcpy(raw_s, c->spread_s, sizeof raw_s);
        psy_spreading_finish(c, alt, t.snr_weight_s);
        for (int i = 0; i < c->partitions_used_l; i++) {
            const int first = c->spread_range_l[i][0], last = c->spread_range_l[i][1];
            ASSERT_LE(first, i);
            ASSERT_GE(last, i);
            for (int k = 0; k < first; k++) EXPECT_EQ(raw_l[i][k], 0);
            for (int k = last + 1; k < c->partitions_l; k++) EXPECT_EQ(raw_l[i][k], 0);
            EXPECT_NE(raw_l[i][first], 0);
            EXPECT_NE(raw_l[i][last], 0);
            double sum = 0;
            for (int k = first; k <= last; k++) {
                sum += c->spread_l[i][k];
                if (alt) {
                    EXPECT_EQ(c->spread_l[i][k], raw_l[i][k] * 0.7);
                }
            }
            if (!alt) {
                EXPECT_NEAR(sum, 1.0, 1e-12) << i;
            }
        }
        for (int i = 0; i < c->partitions_used_s; i++) {
            const int first = c->spread_range_s[i][0], last = c->spread_range_s[i][1];
            double sum = 0;
            for (int k = first; k <= last; k++) {
                sum += c->spread_s[i][k];
                if (alt) {
                    EXPECT_EQ(c->spread_s[i][k], raw_s[i][k] * 0.7);
                }
            }
            if (!alt) {
                EXPECT_NEAR(sum, t.snr_weight_s[i], 1e-12) << i;
            }
        }
        // the unused long partition 62 is left as read
        for (int k = 0; k < 64; k++) EXPECT_EQ(c->spread_l[62][k], raw_l[62][k]);
        EXPECT_EQ(c->spread_range_l[62][0], 0);
        EXPECT_EQ(c->spread_range_l[62][1], 0);
    }
}

TEST(PsyTables, DamagedTableMessages)
{
    struct Case {
        int table;
        int row;
        int column;
        double value;
        const char *message;
    };
    const Case cases[] = {
        {0, 7, 0, 8, "1. please check \"psy_data\""},
        {1, 38, 0, 0, "3. please check \"psy_data\""},
        {2, 3, 0, 4, "30:please check \"psy_data\"\n"},
        {3, 11, 0, 1, "30:please check \"psy_data\"\n"},
        // band 5 starts with 0.861 of its partition and band 4 ends with
        // 0.139: make the pair add up to 1.02
        {2, 5, 4, 0.881, "31l: please check \"psy_data.\"\nw1,w2: 0.881000 0.139000 \n"},
        {3, 4, 4, 0.853, "31s: please check \"psy_data.\"\nw1,w2: 0.853000 0.167000 \n"},
    };
    for (const Case &k : cases) {
        std::vector<double> damaged(psy_data.begin(), psy_data.end());
        damaged[block_offset(k.table, 44100) + 2 + 6 * k.row + k.column] = k.value;
        ::testing::internal::CaptureStderr();
        Tables t(44100, damaged.data());
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(t.result, -1);
        EXPECT_EQ(err, k.message);
    }
    // a block of another rate is skipped and may be damaged freely
    std::vector<double> other(psy_data.begin(), psy_data.end());
    other[block_offset(0, 48000) + 2 + 6 * 3] = 99;
    Tables fine(44100, other.data());
    EXPECT_EQ(fine.result, 0);
    // weights within 0.01 pass
    other[block_offset(2, 44100) + 2 + 6 * 5 + 4] = 0.8705;
    Tables close(44100, other.data());
    EXPECT_EQ(close.result, 0);
}

TEST(PsyTables, NoBlockForRate)
{
    for (int sfreq : {8000, 11025, 12000, 44000, 0}) {
        ::testing::internal::CaptureStderr();
        Tables t(44100, nullptr, sfreq);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(t.result, -1) << sfreq;
    }
}
