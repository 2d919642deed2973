// The Xing VBR header frame: placeholder, frame record and rewrite.
#ifndef QUOB_XING_H
#define QUOB_XING_H

#include "bitstream.h"
#include "encoder_state.h"

// Sets up the tag's offsets and queues the placeholder frame (the first
// frame of the stream). 0; -1 after "illegal sampling frequency index\n"
// (a sample-rate index above 2) or "Xing VBR header problem...use -t\n"
// (a placeholder too small for the header); ENCODER_FAILED when the
// frame writer could not write the placeholder.
int InitVbrTag(encoder_flags *gfp);
// Records the bytes handed out so far, once per audio frame.
void AddVbrFrame(encoder_flags *gfp);
// Rewrites the placeholder in the closed regular file `filename` with the
// header frame; 0 on success, -1 (file left as it was) otherwise.
int PutVbrTag(encoder_flags *gfp, const char *filename, int vbr_scale);
// 1 when the frame at buf carries the "Xing" magic where its header puts it.
int CheckVbrTag(const uint8_t *buf);
// Stores value as 4 bytes, most significant first.
void CreateI4(uint8_t *buf, int value);
// GetVbrTag, the reader used by the decoder, is declared in quob.h.

#endif
