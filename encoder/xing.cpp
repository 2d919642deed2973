// Not built yet: every entry stops the program with a message.
#include "xing.h"
#include "encoder_state.h"
#include "pending.h"

int InitVbrTag(encoder_flags *gfp)
{
    quob_not_built("InitVbrTag");
}

void AddVbrFrame(encoder_flags *gfp)
{
    quob_not_built("AddVbrFrame");
}

int PutVbrTag(encoder_flags *gfp, const char *filename, int vbr_scale)
{
    quob_not_built("PutVbrTag");
}

int CheckVbrTag(const uint8_t *buf)
{
    quob_not_built("CheckVbrTag");
}

void CreateI4(uint8_t *buf, int value)
{
    quob_not_built("CreateI4");
}

int GetVbrTag(vbr_tag_data *pTagData, const uint8_t *buf)
{
    quob_not_built("GetVbrTag");
}

