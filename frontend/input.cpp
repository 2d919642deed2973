// Not built yet: every entry stops the program with a message.
#include "frontend.h"
#include "../encoder/pending.h"

void quob_init_infile(encoder_flags *gfp) { quob_not_built("input files"); }
void quob_close_infile(encoder_flags *gfp) { quob_not_built("input files"); }
FILE *OpenSndFile(encoder_flags *gfp) { quob_not_built("input files"); }
void CloseSndFile(int input_format, FILE *fp) { quob_not_built("input files"); }
int quob_readframe(encoder_flags *gfp, int16_t buffer[2][1152]) { quob_not_built("input files"); }
int get_audio(encoder_flags *gfp, int16_t buffer[2][1152], int stereo) { quob_not_built("input files"); }
