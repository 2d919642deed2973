// Not built yet: every entry stops the program with a message.
#include "psy_tables.h"
#include "encoder_state.h"
#include "pending.h"

int L3para_read(encoder_flags *gfp, double sfreq, int numlines_l[64], int numlines_s[64], double minval[64], double s3_l[64][64], double s3_s[64][64], double SNR_s[64], int bu_l[22], int bo_l[22], double w1_l[22], double w2_l[22], int bu_s[13], int bo_s[13], double w1_s[13], double w2_s[13], int *npart_l_orig, int *npart_l, int *npart_s_orig, int *npart_s)
{
    quob_not_built("L3para_read");
}

