// Not built yet: every entry stops the program with a message.
#include "frontend.h"
#include "../encoder/pending.h"

void quob_parse_args(encoder_flags *gfp, int argc, char **argv) { quob_not_built("option parsing"); }
void genre_list_handler(int num, const char *name, void *cookie) { std::printf("%3d %s\n", num, name); }
