// The encoder's internal record and the records that carry one frame's
// side information, scalefactors and masking results between the modules.
#ifndef QUOB_ENCODER_STATE_H
#define QUOB_ENCODER_STATE_H

#include <cstdint>

#include "quob.h"

// A table built once from its formula when the program starts (before
// main, on one thread) and only read afterwards: the const object of this
// type holds it at its start, on a cache line of its own, so that code
// reaches it as it reaches a plain array.
template <typename T>
struct built_table {
    alignas(64) T v;
};

// Block types of a granule.
enum { BLOCK_NORMAL = 0, BLOCK_START = 1, BLOCK_SHORT = 2, BLOCK_STOP = 3 };

constexpr int INPUT_FIFO_SIZE = 3984;   // samples per channel in the input FIFO
constexpr int BIT_BUFFER_SIZE = 16384;  // bytes of the output bit buffer
constexpr int HEADER_QUEUE_SIZE = 256;  // slots of the header ring
constexpr int MAX_HEADER_BYTES = 40;    // header + CRC + side information
// The result of the encode calls once a module has found a broken
// invariant of the encoder (encoder_failure): a frame that cannot be
// written as given, a frame beyond the bits it may use. The record is of no
// further use.
constexpr int ENCODER_FAILED = -8;

// Samples from an input sample to the same sample in a standard decoder's
// output: the encoder's delay of 576 plus the decoder's 529. The stream
// codes this many samples beyond the input, so that its last sample comes
// out of the decoder too.
constexpr int CODEC_DELAY = 576 + 529;

// Side information of one granule and one channel.
struct granule_info {
    int32_t part2_3_length;
    int32_t big_values;          // values (not pairs) in the big-values region
    int32_t count1_end;          // start of the all-zero region
    int32_t global_gain;
    int32_t scalefac_compress;
    int32_t window_switching_flag;
    int32_t block_type;
    int32_t mixed_block_flag;
    int32_t table_select[3];
    int32_t subblock_gain[3];
    int32_t region0_count;
    int32_t region1_count;
    int32_t preflag;
    int32_t scalefac_scale;
    int32_t count1table_select;
    int32_t part2_length;
    int32_t long_sfb_limit;      // long bands that carry scalefactors
    int32_t short_sfb_start;     // first short band that carries scalefactors
    int32_t count1_bits;
    const int32_t *sfb_partition_table;  // MPEG-2/2.5: row of nr_of_sfb_block
    int32_t partition_slen[4];
};

// Side information of one frame.
struct frame_side_info {
    int32_t main_data_begin;
    int32_t private_bits;
    int32_t resv_drain_pre;
    int32_t resv_drain_post;
    int32_t scfsi[2][4];
    granule_info gr[2][2];       // [granule][channel]
};

// Scalefactors of one granule and channel.
struct scalefac_set {
    int32_t l[22];
    int32_t s[13][3];            // [band][window]
};

// Scalefactor band edges of one sample rate (line indices).
struct sfband_bounds {
    int32_t l[23];
    int32_t s[14];
};

// One double per scalefactor band.
struct band_values {
    double long_sfb[22];
    double short_sfb[13][3];     // [band][window]
};

// Psychoacoustic result of one granule and channel.
struct psy_ratio {
    band_values threshold;
    band_values energy;
};

// Result of one quantization-noise measurement.
struct noise_result {
    int32_t over_count;
    int32_t band_count;
    double over_noise;
    double tot_noise;
    double max_noise;
};

// The output byte buffer.
struct bit_buffer {
    unsigned char *byte_buffer;
    int32_t buf_size;
    int32_t total_bits;
    int32_t byte_index;          // -1 when empty
    int32_t bit_index;           // free bits in the current byte
};

// One composed frame header with CRC word and side information, stamped
// with the stream bit position at which it is to be inserted.
struct header_slot {
    int32_t stream_position;
    int32_t bit_count;
    uint8_t bytes[MAX_HEADER_BYTES];
};

// The scratch of the psychoacoustic analysis of one channel of a granule:
// power spectra, unpredictability, and the mid or side spectrum formed from
// the left and right ones.
struct psy_scratch {
    float energy_long[513];
    float energy_short[3][129];
    float unpredictability[513];
    float ms_long[1024];
    float ms_short[3][256];
};

// The analysis of one MP3 frame: everything the coding of the frame takes
// from the filterbank, the psychoacoustic model and the mid/side decision,
// none of which depends on how earlier frames were coded. The frame driver
// keeps four, so that the next frame can be analysed while this one is
// coded, and the filterbank of the frame between them can run beside both
// (and, with their tasks running on past the call, the next frame can be
// taken while the coding of the one three before it still runs).
constexpr int ANALYSIS_INPUT = 1152 + 752;  // FIFO samples the analysis of a frame reads at most
constexpr int FRAME_RECORDS = 4;
constexpr int CODED_RECORDS = 4;
constexpr int FRAME_WAYS = 5;  // the ways a frame can run (frame_driver.cpp)

struct frame_analysis {
    int32_t frame;                 // frame_num of the frame
    int32_t total_frames;          // the frame count estimate as the frame was taken
    int32_t first;                 // 1 in the first frame (it primed the filterbank)
    int32_t result;                // 0, or -4 when the psychoacoustic model failed
    int32_t split;                 // 1: its two channels are analysed on two threads
    int32_t filterbank_later;      // 1: the model alone; the filterbank and MDCT run later
    int32_t xr_mid_side;           // 1: xr holds the mid and side spectra of a mid/side frame
    int32_t mode_ext;              // 0 left/right, 2 mid/side
    int32_t block_type[2][2];      // [granule][channel]
    double ms_energy_ratio[2];
    double pe[2][2];               // left/right perceptual entropy [granule][channel]
    double pe_ms[2][2];            // mid/side
    psy_ratio masking_lr[2][2];
    psy_ratio masking_ms[2][2];
    double xr[2][2][576];          // MDCT spectrum, short granules reordered
    int16_t input[2][ANALYSIS_INPUT];  // the frame's FIFO samples, when taken ahead
};

// A coded frame as the frame writer takes it when it writes the frame
// beside the coding of the next one: the header fields, the side
// information, the signed quantized values and the scalefactors, and the
// reservoir account the coding left (which the writer checks the stream
// against).
struct coded_frame {
    int32_t bitrate_index;
    int32_t padding;
    int32_t mode_ext;
    int32_t bits_per_frame;
    int32_t resv_size;
    frame_side_info side_info;
    int32_t l3_enc[2][2][576];     // [granule][channel][line]
    scalefac_set scalefac[2][2];
};

// Quantizations of one xrpow array at several global gains, kept while the
// array stays as it was: the VBR-old search codes a granule from the same
// xrpow many times, and its gain searches come back to the same gains.
constexpr int QUANT_MEMO_ENTRIES = 16;

struct quantize_memo {
    const double *xr;            // the array the entries belong to; nullptr while it is changed
    int32_t count;               // entries in use
    int32_t next;                // entry replaced next when all are in use
    struct entry {
        int32_t gain;
        int32_t refused;         // a value above 8206 at this gain
        int32_t q[576];
        // The count of q (for `counted_block_type`, -1 before the first):
        // its bits and the granule fields it set (NOT_SET where it left one).
        int32_t counted_block_type;
        int32_t bits;
        int32_t big_values, count1_end, count1table_select, count1_bits;
        int32_t region0_count, region1_count, table_select[3];
    } entries[QUANT_MEMO_ENTRIES];
};

// Work done by the noise-shaping outer loop of an encoder since it was set
// up (or the counters were cleared); read by the tests to bound the work
// of a search.
struct outer_loop_counters {
    long long calls;
    long long passes;
    int longest;  // most passes of a single call
};

// What the quantization searches carry from one into the next: where the
// gain search of each channel starts (the global_gain the last search of
// that channel found), the first step of the next gain search (2 or 4),
// the memo of the xrpow being searched and the work counters. The encoder
// keeps its own in encoder_state; a search that runs beside another on a
// helper thread gets one of its own, started from the state the searches
// before it leave (or from a prediction of it, which is checked).
struct search_state {
    int32_t prev_global_gain[2];
    int32_t gain_search_step;
    outer_loop_counters work;
    quantize_memo memo;
};

// Work done by the last VBR-new frame of an encoder, for the tests' step
// bounds.
struct vbr_new_counters {
    long frame_iterations;  // passes of the frame loop
    long granule_codings;   // VBR_noise_shaping calls
    long granule_passes;    // quantize-and-count passes over all granules
    long gain_steps;        // single global_gain raises after the passes
    long trimmed;           // granules cut down at global_gain 255
    long scaled_frames;     // frames whose granules were scaled to fit (0 or 1)
    long searches_skipped;  // best-division searches left out as unable to change a decision
    long passes_repeated;   // passes run again with every search (their searches left out first)
};

// The clocks of the progress line, restarted at frame 0, and what the
// decode display shows now.
struct progress_clocks {
    int64_t real_start_time;      // calendar time of frame 0, seconds
    int32_t process_start_half;   // processor time of frame 0, in half ticks
    int32_t previous_ticks;       // last processor clock reading, 1/100 s
    int32_t last_total;           // decode display: -1 = nothing shown yet
    int32_t last_kbps;
    int32_t last_full_frame;      // frame of the last "\rFrame#%6lu" print
};

// The bitrate histogram: frame counts by bitrate index and the texts of
// its rows.
constexpr int BRHIST_INDICES = 15;       // bitrate indices 0..14
constexpr int BRHIST_WIDTH = 50;         // longest bar, in characters
constexpr int BRHIST_BACKCUR_SIZE = 200;

struct bitrate_histogram {
    int32_t count[BRHIST_INDICES];
    int32_t max;
    char bps[BRHIST_INDICES][5];
    int32_t kbps[BRHIST_INDICES];        // table bitrate of each index
    char bar[BRHIST_WIDTH + 1];
    char spc[BRHIST_WIDTH + 1];
    char backcur[BRHIST_BACKCUR_SIZE];   // cursor up over the rows
    int32_t vbrmin;
    int32_t vbrmax;
};

struct encoder_state {
    // lifecycle flags
    int32_t params_ready;
    // The result of an encode call whose frame could not be handed out (an
    // output buffer too small for its bytes, for one): the FIFO and the bit
    // buffer are then between two frames, so every later encode call and
    // the finish return it again. 0 until then.
    int32_t call_failed;
    int32_t frame_init_done;
    int32_t iteration_init_done;
    int32_t downsample_init_done;
    int32_t upsample_init_done;
    int32_t psymodel_init_done;

    // derived settings
    int32_t padding;
    int32_t granules_per_frame;
    int32_t channels;
    int32_t vbr_min_bitrate_index;
    int32_t vbr_max_bitrate_index;
    float resample_ratio;
    int32_t bitrate_index;
    int32_t samplerate_index;
    int32_t mode_ext;
    int32_t sideinfo_len;
    sfband_bounds scalefac_band;

    // band filter
    float lowpass_start_freq;
    float lowpass_end_freq;
    float highpass_start_freq;
    float highpass_end_freq;
    int32_t lowpass_band;
    int32_t highpass_band;
    int32_t lowpass_start_band;
    int32_t lowpass_end_band;
    int32_t highpass_start_band;
    int32_t highpass_end_band;
    double amp_lowpass[32];
    double amp_highpass[32];
    int32_t filter_type;

    // quality switches
    int32_t quantization;
    int32_t noise_shaping;
    int32_t use_psymodel;
    int32_t use_best_huffman;

    // input reader
    uint32_t samples_read;
    int32_t count_exact;
    int32_t input_bitrate;
    int32_t pcm_bit_width;

    // output
    bit_buffer bitstream;
    frame_side_info side_info;
    header_slot header_queue[HEADER_QUEUE_SIZE];
    int32_t header_write_index;
    int32_t header_read_index;
    int32_t ancillary_flag;
    int64_t stream_bytes;        // bytes begun in the stream so far, headers included;
                                 // never reduced (the Xing seek table reads it)
    int32_t resv_size;
    int32_t resv_max;
    // 1 once a module has found a broken invariant of the encoder (it has
    // said which): the frame writer writes nothing more, and the encode
    // calls fail with ENCODER_FAILED
    int32_t failed;
    // The code tables the frame writer reads (bitstream.h); nullptr: the
    // encoder's own. A test seam.
    const struct bitstream_tables *code_tables;

    // 1 while the frame being coded brings its mid and side spectra (the
    // constant and average bitrate loops convert them themselves otherwise)
    int32_t xr_mid_side;

    // psychoacoustic results per granule
    double ms_energy_ratio[2];
    double ms_ratio[2];

    // quantizer: the gain search's state and the memo are in `search`
    double ath_long_sfb[22];
    double ath_short_sfb[13];
    double masking_lower;
    double ath_lower_vbr_db;
    // the rate loops' work: the last ABR or VBR bitrate choice had to fit
    // frame_bits_demanded bits (the frame's total before the final
    // scalefactor and Huffman clean-up)
    search_state search;
    // the search states of the chains when the searches run at once
    // (rate_loops.cpp), the step widths the searches of the
    // last frame started from (the predictions of the next), the searches
    // run again because a prediction was wrong, those kept although they
    // started from another state (their first gain search found the same),
    // those whose twin's results were taken (its start held where the
    // search's did not), and two test seams: every prediction made wrong
    // (2: and no search that started from another state kept), and the
    // chains run at once even when no helper is free
    search_state chain_search[4];
    int64_t search_chain_ns[4];  // how long each chain took in the last frame
    int32_t search_step_seen[4];
    long searches_redone;
    long searches_kept;
    long searches_twin_taken;
    int32_t search_predict_wrong;
    int32_t search_chains_forced;
    vbr_new_counters vbr_new_work;
    // a test seam of VBR-new's passes: 1 runs every pass's best-division
    // search, 2 runs the passes again whenever a search was left out
    int32_t vbr_new_passes_forced;
    int32_t frame_bits_demanded;

    // frame driver
    int32_t input_fifo_fill;
    int32_t samples_to_encode;
    // input samples per channel taken in so far (at the input rate); with
    // resampling, samples_to_encode counts their length at the output rate
    int64_t input_samples_taken;
    int16_t input_fifo[2][INPUT_FIFO_SIZE];
    int32_t slot_lag;
    int32_t frac_slots_per_frame;

    // resampler
    int16_t downsample_history[2][30];
    float blackman_filter[33][30];
    double downsample_time[2];
    double upsample_time[2];
    int16_t upsample_history[2][5];

    // filterbank: [channel][half][slot][position]
    double subband_samples[2][2][18][32];

    // psychoacoustic model
    double snr_cap_l[64];
    double thr_history_1[4][64];
    double thr_history_2[4][64];
    double spread_s[64][64];
    double spread_l[64][64];
    double spread_l_columns[64][64];  // spread_l transposed, [k][b]: neighbouring rows side by side
    double ath_partition_l[64];
    band_values psy_threshold[4];
    band_values psy_energy[4];
    int32_t predict_hi_line;
    int32_t predict_lo_line;
    float hartley_hist_a[4][2][513];
    float hartley_hist_b[4][2][513];
    float magnitude_hist[4][2][513];
    // the left and right spectra of the granule, and the scratch of the
    // channels' analyses, one for each thread that analyses channels at
    // once (the lines above predict_hi_line of `unpredictability` keep
    // their start value)
    float fft_long_out[2][1024];
    float fft_short_out[2][3][256];
    psy_scratch psy_lane[2];
    double sfb_weight_first_l[22];
    double sfb_weight_last_l[22];
    double sfb_weight_first_s[13];
    double sfb_weight_last_s[13];
    double ms_lower_l[22];
    double ms_lower_s[13];
    int32_t sfb_first_part_l[22];
    int32_t sfb_last_part_l[22];
    int32_t sfb_first_part_s[13];
    int32_t sfb_last_part_s[13];
    int32_t partitions_used_l;
    int32_t partitions_used_s;
    int32_t partitions_l;
    int32_t partitions_s;
    int32_t spread_range_l[64][2];
    int32_t spread_range_s[64][2];
    int32_t lines_s[64];
    int32_t lines_l[64];
    double pe_next[4];
    double ms_ratio_s_prev;
    double ms_ratio_l_prev;
    double ms_energy_ratio_prev;
    int32_t block_type_prev[2];
    int32_t psymodel_failed;     // 1 once the set-up has failed: every later call fails
    const float *fft_window;     // the long window of the FFT (fft.h), chosen by the set-up

    // frame pipeline (frame driver): the analysis side keeps the block types
    // as its model last set them (side_info belongs to the coding); with
    // helper threads the frames taken ahead (frame_pending of them, at most
    // two, the oldest first) wait in the records before frames[frame_next]
    // for their coding while the next one is analysed, and the newest of
    // them, while filter_pending is 1, for its filterbank and MDCT as well
    frame_analysis frames[FRAME_RECORDS];
    int32_t frame_next;
    int32_t frame_pending;
    int32_t filter_pending;
    // the coded frames (frame driver): the frame being coded goes into
    // coded[coded_next]; while write_pending is 1 the one before waits in
    // the record before it for the frame writer. The records are used in
    // turn, four of them, so that the coding rarely writes into one whose
    // lines the writer still holds on another processor (measured: a few
    // per cent of the frame with two)
    coded_frame coded[CODED_RECORDS];
    int32_t coded_next;
    int32_t write_pending;
    int32_t analysis_block_type[2][2];
    // how long a frame takes (a running mean, ns) in each way it can run
    // (frame_driver.cpp): the fastest is taken; and whether the coding's
    // own parts run side by side in the frame being coded; a test seam,
    // ways_forced: 1 runs three frames at once whenever the setting can, 2
    // the first three ways by turns in an order with every change, 3 the
    // coding's parts side by side in every frame that can
    int64_t way_ns_mean[FRAME_WAYS];
    int32_t way_trial, way_trial_left;  // the way tried now and its frames left
    int32_t way_last, way_untimed;      // the way of the last frame; 1: do not time this one
    int32_t coding_spread;
    int32_t ways_forced;
    // how long each granule's and channel's VBR-new coding took when it
    // last ran beside others (ns, gr * channels + ch): the next round deals
    // its codings out from these; a test seam, vbr_new_times_kept: 1 deals
    // them out from the times the test set, never measuring
    int64_t vbr_new_coding_ns[4];
    int32_t vbr_new_times_kept;
    // the tasks of three frames at once that run on past the call that gave
    // them (frame_driver.cpp), nullptr before the first, and what waits for
    // them and frees the record before the helpers stop (frame_driver_end)
    struct running_tasks *running;
    void (*running_end)(encoder_state *gfc);

    // the encoder's helper threads (parallel.h), started on first use and
    // ended by freegfc
    struct worker_pool *pool;
    int32_t pool_tried;
    // the calls the frame driver makes into other modules (frame_driver.h);
    // nullptr: the real ones. A test seam.
    const struct frame_driver_hooks *hooks;

    // progress line and bitrate histogram
    progress_clocks progress;
    bitrate_histogram histogram;

    // the Ogg Vorbis wrapper's encoding stream and the decoding stream of
    // Ogg Vorbis input (ogg_wrapper.cpp), each allocated when it is opened
    // and released by freegfc
    struct ogg_encoding *ogg_encoder;
    struct ogg_decoding *ogg_decoder;
};

#endif
