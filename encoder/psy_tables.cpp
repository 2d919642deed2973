// Parameter tables of the psychoacoustic model.
//
// `psy_data` holds, for each of the six analysed sampling rates, the
// critical-band partitions of the long (1024-point) and short (256-point)
// spectra and the mapping of the scalefactor bands onto those partitions.
// `L3para_read` reads the block of one rate and derives from it everything
// the analysis multiplies with per granule: line counts, SNR caps, absolute
// thresholds, the spreading matrices, the band weights and the mid/side
// threshold-lowering factors. All of it runs once per encoder.
#include "psy_tables.h"

#include <cmath>
#include <span>

#include "util.h"

namespace {

// A value repeated `count` times in a table column.
struct Run {
    double value;
    int count;
};

// One rate's partitions: FFT lines per partition and the per-partition
// parameter (smallest signal-to-mask ratio in dB for long partitions, SNR
// weight for short ones), as runs of equal values.
struct PartitionBlock {
    double rate;
    std::span<const Run> lines;
    std::span<const Run> values;
};

// One rate's scalefactor bands: the last partition of every band and the
// weights of its first and last partition. Band 0 starts at partition 0;
// every later band starts at the partition where the one before it ends.
template <int BANDS>
struct BandBlock {
    double rate;
    int last[BANDS];
    double first_weight[BANDS];
    double last_weight[BANDS];
};

// Partition tables. Short SNR weights are in dB for 32, 44.1 and 48 kHz
// and power ratios for 16, 22.05 and 24 kHz.
constexpr Run long_lines_48000[] = {{1, 16}, {2, 13}, {3, 5},  {4, 5},  {5, 3},  {6, 1},  {7, 2},  {8, 3},
                                    {10, 3}, {13, 2}, {14, 1}, {18, 2}, {20, 1}, {25, 2}, {35, 1}, {67, 2}};
constexpr Run long_cap_48000[] = {{24.5, 5}, {20, 6}, {18, 3}, {12, 2}, {6, 2}, {3, 4}, {0, 40}};
constexpr Run long_lines_44100[] = {{1, 15}, {2, 13}, {3, 7},  {4, 3},  {5, 3},  {6, 2},  {7, 3},  {9, 3},  {10, 2},
                                    {11, 1}, {14, 2}, {15, 1}, {20, 2}, {21, 1}, {27, 2}, {36, 1}, {73, 1}, {18, 1}};
constexpr Run long_cap_44100[] = {{24.5, 5}, {20, 7}, {18, 3}, {12, 1}, {6, 2}, {3, 4}, {0, 41}};
constexpr Run long_lines_32000[] = {{2, 18}, {3, 9},  {4, 3},  {5, 5},  {6, 3},  {8, 3},  {10, 3}, {12, 2}, {13, 1},
                                    {14, 2}, {16, 1}, {20, 2}, {23, 1}, {27, 2}, {32, 1}, {37, 2}, {12, 1}};
constexpr Run long_cap_32000[] = {{24.5, 3}, {20, 5}, {18, 2}, {12, 2}, {6, 3}, {3, 5}, {0, 39}};
constexpr Run long_lines_24000[] = {{2, 19}, {3, 8},  {4, 5},  {5, 3},  {6, 2},  {7, 2},  {8, 2},  {9, 1},  {10, 2},
                                    {11, 1}, {12, 1}, {13, 1}, {14, 1}, {15, 1}, {16, 1}, {17, 1}, {18, 1}, {20, 1},
                                    {21, 1}, {23, 1}, {24, 1}, {26, 1}, {28, 1}, {31, 1}, {34, 1}};
constexpr Run long_cap_24000[] = {{15, 4}, {13, 5}, {12, 2}, {10, 3}, {9, 2}, {6, 3}, {3, 5}, {0, 36}};
constexpr Run long_lines_22050[] = {{2, 18}, {3, 9},  {4, 5},  {5, 3},  {6, 2},  {7, 2},  {8, 2},  {9, 2},  {10, 1},
                                    {11, 1}, {12, 1}, {13, 1}, {14, 1}, {15, 1}, {16, 1}, {17, 1}, {18, 1}, {20, 1},
                                    {21, 1}, {23, 1}, {24, 1}, {26, 1}, {28, 1}, {30, 1}, {33, 1}};
constexpr Run long_cap_22050[] = {{15, 5}, {13, 4}, {12, 3}, {10, 3}, {9, 3}, {6, 2}, {3, 5}, {0, 35}};
constexpr Run long_lines_16000[] = {{3, 19}, {4, 7},  {5, 4},  {6, 3},  {7, 2},  {8, 2},  {9, 1},  {10, 2},
                                    {11, 1}, {12, 1}, {13, 1}, {14, 1}, {15, 1}, {16, 1}, {17, 1}, {19, 1},
                                    {20, 1}, {22, 1}, {23, 1}, {25, 1}, {27, 1}, {29, 1}, {31, 1}, {33, 1}};
constexpr Run long_cap_16000[] = {{15, 4}, {13, 5}, {12, 2}, {10, 3}, {9, 2}, {6, 3}, {3, 5}, {0, 32}};
constexpr Run short_lines_48000[] = {{1, 19}, {2, 7}, {3, 3}, {4, 2}, {5, 3}, {7, 2}, {11, 1}, {17, 1}};
constexpr Run short_snr_48000[] = {{-8.24, 10}, {-7.447, 10}, {-6.99, 10}, {-6.02, 4}, {-5.229, 4}};
constexpr Run short_lines_44100[] = {{1, 19}, {2, 6}, {3, 5}, {4, 2}, {5, 3}, {7, 3}, {19, 1}};
constexpr Run short_snr_44100[] = {{-8.24, 10}, {-7.447, 10}, {-6.99, 10}, {-6.02, 4}, {-5.229, 4}, {-4.559, 1}};
constexpr Run short_lines_32000[] = {{1, 19}, {2, 8}, {3, 5}, {4, 3}, {5, 2}, {6, 1}, {7, 2}, {8, 1}, {10, 1}};
constexpr Run short_snr_32000[] = {{-8.24, 10}, {-7.447, 10}, {-6.99, 10}, {-6.02, 4},
                                   {-5.229, 4}, {-4.559, 2},  {-3.98, 2}};
constexpr Run short_lines_24000[] = {{1, 20}, {2, 7}, {3, 5}, {4, 3}, {5, 3}, {6, 2}, {7, 2}, {8, 2}, {9, 1}};
constexpr Run short_snr_24000[] = {{0.150000006, 12}, {0.180000007, 10}, {0.200000003, 12}, {0.25, 3},
                                   {0.280000001, 2},  {0.300000012, 3},  {0.400000006, 3}};
constexpr Run short_lines_22050[] = {{1, 20}, {2, 8}, {3, 4}, {4, 4}, {5, 3}, {6, 2}, {7, 2}, {8, 2}};
constexpr Run short_snr_22050[] = {{0.150000006, 13}, {0.180000007, 10}, {0.200000003, 12}, {0.25, 3},
                                   {0.280000001, 3},  {0.300000012, 3},  {0.400000006, 1}};
constexpr Run short_lines_16000[] = {{1, 21}, {2, 8}, {3, 5}, {4, 3}, {5, 3}, {6, 2}, {7, 2}, {8, 2}};
constexpr Run short_snr_16000[] = {
    {0.150000006, 17}, {0.180000007, 11}, {0.200000003, 13}, {0.25, 3}, {0.280000001, 2}};
constexpr BandBlock<21> long_bands[6] = {
    {48000,
     {4, 7, 11, 14, 17, 19, 22, 24, 27, 30, 33, 36, 40, 43, 46, 49, 52, 54, 57, 59, 60},
     {1,     0.944, 0.389, 0.833, 0.278, 0.361, 0.583, 0.917, 0.25,  0.583, 0.352,
      0.389, 0.375, 0.856, 0.611, 0.84,  0.783, 0.816, 0.114, 0.687, 0.548},
     {0.056, 0.611, 0.167, 0.722, 0.639, 0.417, 0.083, 0.75,  0.417, 0.648, 0.611,
      0.625, 0.144, 0.389, 0.16,  0.217, 0.184, 0.886, 0.313, 0.452, 0.908}},
    {44100,
     {4, 7, 11, 14, 17, 18, 21, 24, 27, 30, 33, 36, 40, 43, 46, 49, 52, 55, 57, 59, 61},
     {1,     0.944, 0.389, 0.833, 0.278, 0.861, 0.083, 0.417, 0.75,  0.194, 0.426,
      0.463, 0.18,  0.9,   0.532, 0.376, 0.55,  0.448, 0.597, 0.357, 0.278},
     {0.056, 0.611, 0.167, 0.722, 0.139, 0.917, 0.583, 0.25,  0.805, 0.574, 0.537,
      0.819, 0.1,   0.468, 0.623, 0.45,  0.552, 0.403, 0.643, 0.722, 0.96}},
    {32000,
     {2, 4, 6, 7, 9, 11, 14, 16, 19, 22, 26, 30, 34, 37, 41, 44, 48, 51, 54, 56, 58},
     {1,     0.472, 0.694, 0.917, 0.139, 0.361, 0.583, 0.917, 0.25,  0.13, 0.167,
      0.611, 0.522, 0.967, 0.083, 0.383, 0.005, 0.726, 0.519, 0.739, 0.116},
     {0.528, 0.305, 0.083, 0.861, 0.639, 0.417, 0.083, 0.75,  0.87,  0.833, 0.389,
      0.478, 0.033, 0.917, 0.617, 0.995, 0.274, 0.48,  0.261, 0.884, 1}},
    {24000,
     {3, 6, 9, 11, 14, 17, 20, 23, 27, 30, 33, 36, 39, 42, 45, 48, 50, 53, 56, 58, 60},
     {1,           0.0833332539, 0.416666508, 0.75,         0.0833330154, 0.416666031, 0.75,
      0.462963104, 0.5,          0.944444001, 0.597221375,  0.233332828,  0.194444016, 0.23015812,
      0.388888896, 0.550505221,  0.805555046, 0.0868053436, 0.419444263,  0.886573792, 0.466269344},
     {0.916666746, 0.583333492,  0.25,        0.916666985, 0.583333969, 0.25,        0.537036896,
      0.5,         0.0555559993, 0.402778625, 0.766667187, 0.805555999, 0.769841909, 0.611111104,
      0.449494779, 0.194444954,  0.913194656, 0.580555737, 0.113426208, 0.533730626, 0.691176474}},
    {22050,
     {3, 6, 9, 11, 14, 17, 20, 23, 26, 30, 33, 36, 40, 43, 45, 48, 51, 53, 56, 58, 60},
     {1,           0.0833332539, 0.416666508, 0.75,        0.0833330154, 0.416666031,  0.75,
      0.796296418, 0.833333313,  0.277777344, 0.847221375, 0.433332831,  0.0648142472, 0.881943703,
      0.907406271, 0.0656557977, 0.424601972, 0.767973065, 0.241665646,  0.812498748,  0.466268271},
     {0.916666746, 0.583333492, 0.25,        0.916666985, 0.583333969, 0.25,        0.203703582,
      0.166666687, 0.722222686, 0.152778625, 0.566667199, 0.93518573,  0.118056297, 0.0925937295,
      0.934344172, 0.575398028, 0.232026935, 0.758334339, 0.187501252, 0.533731699, 0.257577598}},
    {16000,
     {2, 4, 6, 8, 10, 11, 14, 17, 20, 23, 27, 30, 34, 37, 40, 43, 46, 49, 51, 53, 55},
     {1,           0.0555555038, 0.277777672, 0.5,         0.72222203,  0.944444001, 0.166666672,
      0.796296418, 0.833333313,  0.458333015, 0.347221375, 0.833332837, 0.277777106, 0.722221375,
      0.395832062, 0.37222138,   0.457263649, 0.628471375, 0.991665661, 0.499998659, 0.113167092},
     {0.944444478, 0.722222328, 0.5,         0.27777797,    0.0555559993, 0.833333313, 0.203703582,
      0.166666687, 0.54166698,  0.652778625, 0.166667163,   0.722222924,  0.277778625, 0.604167938,
      0.627778649, 0.542736351, 0.371528625, 0.00833433867, 0.500001311,  0.886832893, 0.629034221}},
};
constexpr BandBlock<12> short_bands[6] = {
    {48000,
     {3, 5, 8, 11, 15, 19, 22, 26, 30, 32, 35, 37},
     {1, 0.833, 0.167, 0.5, 0.833, 0.833, 0.417, 0.083, 0.055, 0.958, 0.433, 0.833},
     {0.167, 0.833, 0.5, 0.167, 0.167, 0.583, 0.917, 0.944, 0.042, 0.567, 0.167, 0.618}},
    {44100,
     {3, 5, 8, 11, 15, 20, 23, 27, 30, 33, 36, 38},
     {1, 0.833, 0.167, 0.5, 0.833, 0.833, 0.75, 0.417, 0.944, 0.625, 0.7, 0.833},
     {0.167, 0.833, 0.5, 0.167, 0.167, 0.25, 0.583, 0.055, 0.375, 0.3, 0.167, 1}},
    {32000,
     {3, 5, 8, 11, 15, 20, 24, 29, 33, 37, 40, 41},
     {1, 0.833, 0.167, 0.5, 0.833, 0.833, 0.75, 0.75, 0.944, 0.625, 0.528, 0.062},
     {0.167, 0.833, 0.5, 0.167, 0.167, 0.25, 0.25, 0.055, 0.375, 0.472, 0.937, 1}},
    {24000,
     {4, 6, 9, 13, 18, 23, 27, 30, 34, 37, 41, 45},
     {1, 0.833333254, 0.166666508, 0.5, 0.5, 0.166666031, 0.75, 0.75, 0.388888031, 0.791666031, 0.233332828,
      0.54761833},
     {0.166666746, 0.833333492, 0.5, 0.5, 0.833333969, 0.25, 0.25, 0.611111999, 0.208333969, 0.766667187, 0.45238167,
      0.277778625}},
    {22050,
     {4, 6, 9, 13, 17, 21, 25, 29, 33, 37, 41, 45},
     {1, 0.833333254, 0.166666508, 0.5, 0.5, 0.5, 0.0833330154, 0.75, 0.388888031, 0.541666031, 0.366665661,
      0.416665405},
     {0.166666746, 0.833333492, 0.5, 0.5, 0.5, 0.916666985, 0.25, 0.611111999, 0.458333969, 0.633334339, 0.583334565,
      0.437500954}},
    {16000,
     {4, 6, 9, 13, 18, 23, 27, 31, 35, 39, 42, 46},
     {1, 0.833333254, 0.166666508, 0.5, 0.5, 0.166666031, 0.25, 0.25, 0.388888031, 0.541666031, 0.833332837,
      0.194444016},
     {0.166666746, 0.833333492, 0.5, 0.5, 0.833333969, 0.75, 0.75, 0.611111999, 0.458333969, 0.166667163, 0.805555999,
      0.4375}},
};

constexpr PartitionBlock long_partitions[6] = {
    {48000, long_lines_48000, long_cap_48000}, {44100, long_lines_44100, long_cap_44100},
    {32000, long_lines_32000, long_cap_32000}, {24000, long_lines_24000, long_cap_24000},
    {22050, long_lines_22050, long_cap_22050}, {16000, long_lines_16000, long_cap_16000},
};
constexpr PartitionBlock short_partitions[6] = {
    {48000, short_lines_48000, short_snr_48000}, {44100, short_lines_44100, short_snr_44100},
    {32000, short_lines_32000, short_snr_32000}, {24000, short_lines_24000, short_snr_24000},
    {22050, short_lines_22050, short_snr_22050}, {16000, short_lines_16000, short_snr_16000},
};

constexpr int run_total(std::span<const Run> runs)
{
    int n = 0;
    for (const Run &r : runs) n += r.count;
    return n;
}

// Value of row `row` of a run-length column.
constexpr double run_value(std::span<const Run> runs, int row)
{
    for (const Run &r : runs) {
        if (row < r.count) return r.value;
        row -= r.count;
    }
    return 0;
}

constexpr bool columns_agree(const PartitionBlock (&blocks)[6])
{
    for (const PartitionBlock &s : blocks)
        if (run_total(s.lines) != run_total(s.values) || run_total(s.lines) > 64) return false;
    return true;
}
static_assert(columns_agree(long_partitions) && columns_agree(short_partitions));

constexpr int partition_rows(const PartitionBlock (&blocks)[6])
{
    int n = 0;
    for (const PartitionBlock &s : blocks) n += run_total(s.lines);
    return n;
}

constexpr int PSY_DATA_LENGTH =
    4 * 6 * 2 + 6 * (partition_rows(long_partitions) + partition_rows(short_partitions) + 6 * 21 + 6 * 12);
static_assert(PSY_DATA_LENGTH == PSY_DATA_SIZE);

// Appends the six blocks of a partition table. A row is {index, lines,
// smallest SMR in dB (long), -, SNR weight (short), -}; `value_column` is
// the column of the per-partition parameter. Columns the encoder does not
// read hold 0.
constexpr int put_partitions(std::array<double, PSY_DATA_SIZE> &d, int p, const PartitionBlock (&blocks)[6],
                             int value_column)
{
    for (const PartitionBlock &s : blocks) {
        const int rows = run_total(s.lines);
        d[p++] = s.rate;
        d[p++] = rows - 1;
        for (int i = 0; i < rows; i++) {
            d[p] = i;
            d[p + 1] = run_value(s.lines, i);
            d[p + value_column] = run_value(s.values, i);
            p += 6;
        }
    }
    return p;
}

// Appends the six blocks of a band table; a row is {index, -, first
// partition, last partition, first weight, last weight}.
template <int BANDS>
constexpr int put_bands(std::array<double, PSY_DATA_SIZE> &d, int p, const BandBlock<BANDS> (&blocks)[6])
{
    for (const BandBlock<BANDS> &s : blocks) {
        d[p++] = s.rate;
        d[p++] = BANDS - 1;
        for (int i = 0; i < BANDS; i++) {
            d[p] = i;
            d[p + 2] = i == 0 ? 0 : s.last[i - 1];
            d[p + 3] = s.last[i];
            d[p + 4] = s.first_weight[i];
            d[p + 5] = s.last_weight[i];
            p += 6;
        }
    }
    return p;
}

constexpr std::array<double, PSY_DATA_SIZE> make_psy_data()
{
    std::array<double, PSY_DATA_SIZE> d{};
    int p = 0;
    p = put_partitions(d, p, long_partitions, 2);
    p = put_partitions(d, p, short_partitions, 4);
    p = put_bands(d, p, long_bands);
    put_bands(d, p, short_bands);
    return d;
}

constexpr double LN10_TENTH = 0.2302585093;  // ln(10) / 10: 10^(x/10) = exp(x * LN10_TENTH)

// Bark value of a partition: the mean of the bark values of its first and
// last line, for a spectrum of `fft_size` lines over the rate `sfreq`.
double partition_bark(double sfreq, int first_line, int lines, int fft_size)
{
    return (freq2bark(sfreq * first_line / fft_size) + freq2bark(sfreq * (first_line + lines - 1) / fft_size)) / 2;
}

// Spreading of masking energy from partition j (bark bj) to partition i
// (bark bi), as a power ratio; 0 below -60 dB.
double spreading(double bi, double bj, bool masked_above)
{
    double tempx = (bi - bj) * (masked_above ? 3.0 : 1.5);
    double x = 0;
    if (tempx >= 0.5 && tempx <= 2.5) {
        const double t = tempx - 0.5;
        x = 8.0 * (t * t - 2.0 * t);
    }
    tempx += 0.474;
    const double tempy = 15.811389 + 7.5 * tempx - 17.5 * std::sqrt(1.0 + tempx * tempx);
    if (tempy <= -60.0) return 0;
    return std::exp((x + tempy) * LN10_TENTH);
}

void fill_spreading(double s3[64][64], const double bark[64], int partitions)
{
    for (int i = 0; i < partitions; i++)
        for (int j = 0; j < partitions; j++) s3[i][j] = spreading(bark[i], bark[j], i >= j);
}

// Mid/side threshold-lowering factor at a band edge of bark b: 10^-2.5 at
// 0 bark rising along a raised cosine to 1 at 15.5 bark and above.
double ms_lowering(double b)
{
    const double x = b < 15.5 ? b / 15.5 : 1.0;
    return std::pow(10.0, 1.25 * (1.0 - std::cos(M_PI * x)) - 2.5);
}

// Reads one scalefactor-band table block of `bands` rows at p.
int read_bands(const double *p, int bands, int first[], int last[], double w_first[], double w_last[],
               const char *weight_message)
{
    for (int i = 0; i < bands; i++, p += 6) {
        if ((int)p[0] != i) {
            quob_errorf("30:please check \"psy_data\"\n");
            return -1;
        }
        first[i] = (int)p[2];
        last[i] = (int)p[3];
        w_first[i] = p[4];
        w_last[i] = p[5];
        if (i > 0 && std::fabs(1.0 - w_first[i] - w_last[i - 1]) > 0.01) {
            quob_errorf(weight_message, w_first[i], w_last[i - 1]);
            return -1;
        }
    }
    return 0;
}

// Finds the block of `sfreq` among the six blocks of the table at *p and
// moves *p behind the table. Returns the block's rows, or 0 when no block
// has this rate.
int find_block(const double **p, double sfreq, const double **block)
{
    int rows = 0;
    for (int b = 0; b < 6; b++) {
        const double rate = (*p)[0];
        const int n = (int)(*p)[1] + 1;
        *p += 2;
        if (rate == sfreq && rows == 0) {
            *block = *p;
            rows = n;
        }
        *p += 6 * n;
    }
    return rows;
}

}  // namespace

constexpr std::array<double, PSY_DATA_SIZE> psy_data = make_psy_data();

int L3para_read(encoder_flags *gfp, double sfreq, int lines_l[64], int lines_s[64], double snr_cap_l[64],
                double spread_l[64][64], double spread_s[64][64], double snr_weight_s[64], int sfb_first_part_l[22],
                int sfb_last_part_l[22], double sfb_weight_first_l[22], double sfb_weight_last_l[22],
                int sfb_first_part_s[13], int sfb_last_part_s[13], double sfb_weight_first_s[13],
                double sfb_weight_last_s[13], int *partitions_l, int *partitions_used_l, int *partitions_s,
                int *partitions_used_s)
{
    return L3para_read_table(psy_data.data(), gfp, sfreq, lines_l, lines_s, snr_cap_l, spread_l, spread_s,
                             snr_weight_s, sfb_first_part_l, sfb_last_part_l, sfb_weight_first_l, sfb_weight_last_l,
                             sfb_first_part_s, sfb_last_part_s, sfb_weight_first_s, sfb_weight_last_s, partitions_l,
                             partitions_used_l, partitions_s, partitions_used_s);
}

namespace {

// Table 1, the long partitions: lines and the smallest signal-to-mask
// ratio (dB in the table) of each. 0, or -1.
int read_long_partitions(const double **p, double sfreq, int lines_l[64], double snr_cap_l[64], int *partitions_l)
{
    const double *block = nullptr;
    const int rows = find_block(p, sfreq, &block);
    if (rows <= 0 || rows > 64) return -1;
    *partitions_l = rows;
    for (int i = 0; i < rows; i++, block += 6) {
        if ((int)block[0] != i) {
            quob_errorf("1. please check \"psy_data\"");
            return -1;
        }
        lines_l[i] = (int)block[1];
        snr_cap_l[i] = std::exp(-block[2] * LN10_TENTH);
    }
    return 0;
}

// Table 2, the short partitions: lines and SNR weight of each; MPEG-1
// blocks give the weights in dB. 0, or -1.
int read_short_partitions(const double **p, double sfreq, int mpeg_version, int lines_s[64], double snr_weight_s[64],
                          int *partitions_s)
{
    const double *block = nullptr;
    const int rows = find_block(p, sfreq, &block);
    if (rows <= 0 || rows > 64) return -1;
    *partitions_s = rows;
    for (int i = 0; i < rows; i++, block += 6) {
        if ((int)block[0] != i) {
            quob_errorf("3. please check \"psy_data\"");
            return -1;
        }
        lines_s[i] = (int)block[1];
        snr_weight_s[i] = block[4];
    }
    if (mpeg_version == 1)
        for (int i = 0; i < rows; i++) snr_weight_s[i] = std::exp(snr_weight_s[i] * LN10_TENTH);
    return 0;
}

// Tables 3 and 4, the scalefactor bands (`bands` of them) with their
// partitions and edge weights. 0, or -1.
int read_band_block(const double **p, double sfreq, int bands, int first[], int last[], double w_first[],
                    double w_last[], const char *weight_message)
{
    const double *block = nullptr;
    if (find_block(p, sfreq, &block) != bands) return -1;
    return read_bands(block, bands, first, last, w_first, w_last, weight_message);
}

// Bark value of every partition of an FFT of fft_size lines.
void partition_barks(double sfreq, const int lines[64], int partitions, int fft_size, double bark[64])
{
    int j = 0;
    for (int i = 0; i < partitions; i++) {
        bark[i] = partition_bark(sfreq, j, lines[i], fft_size);
        j += lines[i];
    }
}

// Absolute threshold of every long partition: the quietest line's, 20 dB
// down, as power, times the partition's lines.
void long_partition_ath(encoder_state *gfc, double sfreq, const int lines_l[64], int partitions_l)
{
    int j = 0;
    for (int i = 0; i < partitions_l; i++) {
        double quietest = 1e99;
        for (int k = 0; k < lines_l[i]; k++, j++) {
            const double level = std::pow(10.0, (ATHformula(sfreq * j / 1024 / 1000) - 20) / 10);
            if (level < quietest) quietest = level;
        }
        gfc->ath_partition_l[i] = lines_l[i] * quietest;
    }
}

// Partitions that feed scalefactor bands: up to the last of the top band.
// Where the band table names one past the end, the top band ends at the
// last partition.
int partitions_in_use(int partitions, int *top_last_part, double *top_weight_last)
{
    const int used = *top_last_part + 1;
    if (used <= partitions) return used;
    *top_last_part = partitions - 1;
    *top_weight_last = 1.0;
    return partitions;
}

// Mid/side lowering at the lower edge of every band.
void set_ms_lowering(encoder_state *gfc, double sfreq)
{
    const sfband_bounds &sfb = gfc->scalefac_band;
    for (int i = 0; i < 12; i++) gfc->ms_lower_s[i] = ms_lowering(freq2bark(sfreq * sfb.s[i] / 384));
    for (int i = 0; i < 21; i++) gfc->ms_lower_l[i] = ms_lowering(freq2bark(sfreq * sfb.l[i] / 1152));
}

}  // namespace

int L3para_read_table(const double *table, encoder_flags *gfp, double sfreq, int lines_l[64], int lines_s[64],
                      double snr_cap_l[64], double spread_l[64][64], double spread_s[64][64], double snr_weight_s[64],
                      int sfb_first_part_l[22], int sfb_last_part_l[22], double sfb_weight_first_l[22],
                      double sfb_weight_last_l[22], int sfb_first_part_s[13], int sfb_last_part_s[13],
                      double sfb_weight_first_s[13], double sfb_weight_last_s[13], int *partitions_l,
                      int *partitions_used_l, int *partitions_s, int *partitions_used_s)
{
    encoder_state *gfc = gfp->internal;
    const double *p = table;

    if (read_long_partitions(&p, sfreq, lines_l, snr_cap_l, partitions_l) != 0) return -1;
    if (read_short_partitions(&p, sfreq, gfp->mpeg_version, lines_s, snr_weight_s, partitions_s) != 0) return -1;
    if (read_band_block(&p, sfreq, 21, sfb_first_part_l, sfb_last_part_l, sfb_weight_first_l, sfb_weight_last_l,
                        "31l: please check \"psy_data.\"\nw1,w2: %f %f \n") != 0)
        return -1;
    if (read_band_block(&p, sfreq, 12, sfb_first_part_s, sfb_last_part_s, sfb_weight_first_s, sfb_weight_last_s,
                        "31s: please check \"psy_data.\"\nw1,w2: %f %f \n") != 0)
        return -1;

    double bark_l[64] = {};
    double bark_s[64] = {};
    partition_barks(sfreq, lines_l, *partitions_l, 1024, bark_l);
    long_partition_ath(gfc, sfreq, lines_l, *partitions_l);
    partition_barks(sfreq, lines_s, *partitions_s, 256, bark_s);
    fill_spreading(spread_l, bark_l, *partitions_l);
    fill_spreading(spread_s, bark_s, *partitions_s);

    *partitions_used_l = partitions_in_use(*partitions_l, &sfb_last_part_l[20], &sfb_weight_last_l[20]);
    *partitions_used_s = partitions_in_use(*partitions_s, &sfb_last_part_s[11], &sfb_weight_last_s[11]);
    set_ms_lowering(gfc, sfreq);
    return 0;
}

// Row ranges and normalisation of the two spreading matrices; rows beyond
// the partitions in use are neither scanned nor normalised. Then the long
// matrix's transposed copy.
void psy_spreading_finish(encoder_state *gfc, int alt_psy_tuning, const double snr_weight_s[64])
{
    struct Matrix {
        double (*s3)[64];
        int32_t (*range)[2];
        int used, partitions;
    };
    const Matrix matrices[2] = {
        {gfc->spread_l, gfc->spread_range_l, gfc->partitions_used_l, gfc->partitions_l},
        {gfc->spread_s, gfc->spread_range_s, gfc->partitions_used_s, gfc->partitions_s},
    };
    for (int m = 0; m < 2; m++) {
        const Matrix &mx = matrices[m];
        for (int i = 0; i < mx.used; i++) {
            double *row = mx.s3[i];
            int first = 0;
            while (first < mx.partitions && row[first] == 0) first++;
            int last = mx.partitions - 1;
            while (last > 0 && row[last] == 0) last--;
            mx.range[i][0] = first;
            mx.range[i][1] = last;

            if (alt_psy_tuning) {
                for (int k = first; k <= last; k++) row[k] *= 0.7;
                continue;
            }
            double sum = 0;
            for (int k = first; k <= last; k++) sum += row[k];
            if (m == 0) {
                for (int k = first; k <= last; k++) row[k] /= sum;
            } else {
                const double factor = snr_weight_s[i] / sum;
                for (int k = first; k <= last; k++) row[k] *= factor;
            }
        }
    }
    for (int k = 0; k < 64; k++)
        for (int b = 0; b < 64; b++) gfc->spread_l_columns[k][b] = gfc->spread_l[b][k];
}
