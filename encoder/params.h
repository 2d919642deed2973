// Derivation of the working parameters from the requests in encoder_flags.
#ifndef QUOB_PARAMS_H
#define QUOB_PARAMS_H

#include "encoder_state.h"

// Polyphase band gains from the four filter edge frequencies.
void quob_init_params_ppflt(encoder_state *gfc);

#endif
