// Layer III frame decoding: scalefactors and requantization per granule and
// channel, M/S and intensity stereo, alias reduction, IMDCT with windowing
// and overlap-add, and the hand-over of each time slot to the synthesis.
#ifndef QUOB_DECODER_LAYER3_H
#define QUOB_DECODER_LAYER3_H

#include "decoder_state.h"
#include "sideinfo.h"

// Decodes the main data of the instance's current frame (the stream layer
// has placed its bit reader on their first bit, main_data_begin bytes back
// in the reservoir) into 16-bit PCM at pcm + *pcm_point, advancing
// *pcm_point by the bytes written: 576 samples per channel and granule,
// interleaved for two channels.
void do_layer3(decoder_stream *mp, const frame_header *fr, unsigned char *pcm, int *pcm_point);

// Intensity stereo of one granule: xr are both channels' spectra, scf,
// is_max and gr_info those of channel 1.
void III_i_stereo(double xr[2][576], const int *scf, const int32_t is_max[39],
                  const decoder_granule_info *gr_info, int sfreq, int ms_stereo, int lsf);
void III_antialias(double xr[576], const decoder_granule_info *gr_info);
// IMDCT stage of channel ch of the instance: spectrum in, 18 slots x 32
// subbands out.
void III_hybrid(decoder_stream *mp, double fsIn[576], double tsOut[18][32], int ch,
                const decoder_granule_info *gr_info);
// One subband: in = its 18 spectral values (used as work space), prev and
// next = its 18 entries of the two overlap halves, w = the window row,
// ts = its output column (18 values, stride 32).
void dct36(double *in, const double *prev, double *next, const double *w, double *ts);
void dct12(double *in, const double *prev, double *next, const double *w, double *ts);

#endif
