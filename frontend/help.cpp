// Help, usage, preset and licence texts.
#include <cstdlib>

#include "frontend.h"
#include "../encoder/pending.h"

void quob_usage(encoder_flags * /*gfp*/, const char *name)
{
    quob_print_version(stderr);
    quob_errorf("\n");
    quob_errorf("USAGE   :  %s [options] <infile> [outfile]\n", name);
    quob_errorf("\n<infile> and/or <outfile> can be \"-\", which means stdin/stdout.\n");
    quob_errorf("\n");
    quob_errorf("Try \"%s --help\"     for more information\n", name);
    quob_errorf(" or \"%s --longhelp\" for a complete options list\n", name);
    std::exit(1);
}
void quob_short_help(encoder_flags *gfp, const char *name) { quob_not_built("help"); }
void quob_help(encoder_flags *gfp, const char *name) { quob_not_built("help"); }
void quob_presets_info() { quob_not_built("presets"); }
void quob_print_license() { quob_not_built("licence text"); }
