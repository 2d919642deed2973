// Not built yet: every entry stops the program with a message.
#include "psymodel.h"
#include "encoder_state.h"
#include "pending.h"

int L3psycho_anal(encoder_flags *gfp, const int16_t *buffer[2], int gr_out, double *ms_ratio, double *ms_ratio_next, double *ms_energy_ratio, psy_ratio masking_ratio[2][2], psy_ratio masking_ms_ratio[2][2], double pe[2], double pe_ms[2], int block_type[2])
{
    quob_not_built("L3psycho_anal");
}

