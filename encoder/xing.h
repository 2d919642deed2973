// The Xing VBR header frame: placeholder, frame record and rewrite.
#ifndef QUOB_XING_H
#define QUOB_XING_H

#include "encoder_state.h"

int InitVbrTag(encoder_flags *gfp);
void AddVbrFrame(encoder_flags *gfp);
int PutVbrTag(encoder_flags *gfp, const char *filename, int vbr_scale);
int CheckVbrTag(const uint8_t *buf);
void CreateI4(uint8_t *buf, int value);

#endif
