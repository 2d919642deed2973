// The per-frame pipeline behind the encode calls.
#ifndef QUOB_FRAME_DRIVER_H
#define QUOB_FRAME_DRIVER_H

#include "bitstream.h"
#include "encoder_state.h"
#include "histogram.h"
#include "mdct.h"
#include "ogg_wrapper.h"
#include "progress.h"
#include "psymodel.h"
#include "rate_loops.h"
#include "resample.h"
#include "vbr_new.h"
#include "xing.h"

// Encodes one MP3 frame from the two FIFO rows (the right row is read only
// with two channels); returns the bytes completed in the bit buffer and
// copied out, -1 when they do not fit the output size (0 = unlimited), -4
// when the psychoacoustic model failed, -3 after quob_encode_finish.
int quob_encode_mp3_frame(encoder_flags *gfp, int16_t *inbuf_l, int16_t *inbuf_r, unsigned char *mp3buf,
                          int mp3buf_size);

// Test seam. Every call the frame driver makes into another encoder module
// that it does not own goes through such a table. An encoder uses
// `frame_driver_real_calls` unless its record's `hooks` points at another
// table: tests point it at theirs to observe the driver (frames, samples
// handed to the filterbank, padding) or to stand in for modules. The tag
// calls, which run after the record is released, take their table as an
// argument (write_mp3_tags, write_id3v2_tag).
struct frame_driver_hooks {
    decltype(&::L3psycho_anal) L3psycho_anal;
    decltype(&::mdct_sub48) mdct_sub48;
    decltype(&::iteration_loop) iteration_loop;
    decltype(&::VBR_quantize) VBR_quantize;
    decltype(&::VBR_iteration_loop) VBR_iteration_loop;
    decltype(&::ABR_iteration_loop) ABR_iteration_loop;
    decltype(&::format_bitstream) format_bitstream;
    decltype(&::flush_bitstream) flush_bitstream;
    decltype(&::AddVbrFrame) AddVbrFrame;
    decltype(&::PutVbrTag) PutVbrTag;
    decltype(&::brhist_add_count) brhist_add_count;
    decltype(&::brhist_disp) brhist_disp;
    decltype(&::brhist_disp_total) brhist_disp_total;
    decltype(&::timestatus) timestatus;
    decltype(&::timestatus_finish) timestatus_finish;
    decltype(&::fill_buffer_downsample) fill_buffer_downsample;
    decltype(&::fill_buffer_upsample) fill_buffer_upsample;
#ifdef QUOB_VORBIS
    decltype(&::quob_encode_ogg_frame) quob_encode_ogg_frame;
    decltype(&::quob_encode_ogg_finish) quob_encode_ogg_finish;
#endif
    decltype(&::id3tag_write_v1) id3tag_write_v1;
    decltype(&::id3tag_write_v2) id3tag_write_v2;
};
extern const frame_driver_hooks frame_driver_real_calls;

// The helper threads that can work for an encoder of these settings at
// once (the pool takes at most these, and no more than the processors or
// QUOB_THREADS allow).
int encoder_helpers_wanted(const encoder_flags *gfp, const encoder_state *gfc);
// Waits for the frame driver's tasks that still run and frees their record
// (before the encoder's helpers stop).
void frame_driver_end(encoder_state *gfc);
// Whether tasks given by the last encode call still run (or wait for a
// helper) past it; for the tests.
bool frame_driver_tasks_running(const encoder_state *gfc);

// quob_mp3_tags and quob_id3v2_tag with the given calls in place of the
// real PutVbrTag, id3tag_write_v1 and id3tag_write_v2.
int write_mp3_tags(encoder_flags *gfp, const frame_driver_hooks &calls);
void write_id3v2_tag(encoder_flags *gfp, FILE *outf, const frame_driver_hooks &calls);

#endif
