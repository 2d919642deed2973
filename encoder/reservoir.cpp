// The bit reservoir: the account of main-data bits that earlier frames left
// unused and later frames may spend. The stream side (main_data_begin and
// the header queue) lives in the frame formatter, which checks this account
// after every frame.
#include "reservoir.h"

#include <algorithm>

#include "util.h"

namespace {

// Largest reservoir in bits: 8 x the largest main_data_begin of the 9-bit
// (MPEG-1) or 8-bit (MPEG-2, MPEG-2.5) field.
constexpr int RESV_LIMIT_MPEG1 = 8 * 511;
constexpr int RESV_LIMIT_MPEG2 = 8 * 255;

// Most bits a frame together with the reservoir may span; the strict limit
// is the decoder input buffer of the standard.
constexpr int FRAME_BUFFER_BITS = 16376;
constexpr int FRAME_BUFFER_BITS_ISO = 7680;

}  // namespace

int ResvFrameBegin(encoder_flags *gfp, frame_side_info *l3_side, int mean_bits, int frameLength)
{
    encoder_state *gfc = gfp->internal;
    const int limit = gfp->mpeg_version == 1 ? RESV_LIMIT_MPEG1 : RESV_LIMIT_MPEG2;
    const int buffer = gfp->strict_iso ? FRAME_BUFFER_BITS_ISO : FRAME_BUFFER_BITS;

    gfc->resv_max = frameLength > buffer ? 0 : buffer - frameLength;
    if (gfp->disable_reservoir) gfc->resv_max = 0;
    gfc->resv_max = std::min(gfc->resv_max, limit);

    l3_side->resv_drain_pre = 0;

    int full = mean_bits * gfc->granules_per_frame + std::min(gfc->resv_size, gfc->resv_max);
    if (gfp->strict_iso) full = std::min(full, buffer);
    return full;
}

void ResvMaxBits(encoder_flags *gfp, int mean_bits, int *targ_bits, int *extra_bits)
{
    encoder_state *gfc = gfp->internal;
    int target = mean_bits;
    int add = 0;
    const int high_water = 9 * gfc->resv_max / 10;
    if (gfc->resv_size > high_water) {
        // Nearly full: spend the excess now.
        add = gfc->resv_size - high_water;
        target += add;
    } else if (!gfp->disable_reservoir) {
        // Keep a tenth of the granule's share back to refill the reservoir.
        target = (int)(mean_bits - 0.1 * mean_bits);
    }
    *targ_bits = target;

    int extra = std::min(gfc->resv_size, 6 * gfc->resv_max / 10) - add;
    *extra_bits = std::max(extra, 0);
}

void ResvAdjust(encoder_flags *gfp, const granule_info *gi, frame_side_info *, int mean_bits)
{
    encoder_state *gfc = gfp->internal;
    gfc->resv_size += mean_bits / gfc->channels - gi->part2_3_length;
}

void ResvFrameEnd(encoder_flags *gfp, frame_side_info *l3_side, int)
{
    encoder_state *gfc = gfp->internal;
    // Every loop keeps a frame's bits within what ResvFrameBegin offered,
    // so the frame never spends more than the reservoir held.
    if (gfc->resv_size < 0) encoder_failure(gfc, "bit reservoir", "the frame spent more than the reservoir held");

    l3_side->resv_drain_post = 0;
    l3_side->resv_drain_pre = 0;

    // The reservoir holds whole bytes and at most resv_max bits; the rest is
    // written as stuffing after the frame's main data.
    int stuffing = gfc->resv_size % 8;
    int over = (gfc->resv_size - stuffing) - gfc->resv_max;
    if (over > 0) stuffing += over;

    l3_side->resv_drain_post = stuffing;
    gfc->resv_size -= stuffing;
}
