// Not built yet: every entry stops the program with a message.
#include "frontend.h"
#include "../encoder/pending.h"

int quob_decoder(encoder_flags *gfp, FILE *outf, int skip) { quob_not_built("decode mode"); }
void WriteWav(FILE *f, long bytes, int srate, int ch) { quob_not_built("decode mode"); }
