// Not built yet: every entry stops the program with a message.
#include "params.h"
#include "encoder_state.h"
#include "pending.h"

void quob_init_params_ppflt(encoder_state *gfc)
{
    quob_not_built("quob_init_params_ppflt");
}

int quob_init_params(encoder_flags *gfp)
{
    quob_not_built("quob_init_params");
}

