/*
 * Builds an encoder record field by field, sends frames through the frame writer and collects the
 * bytes. The constructor settles rate, version and channels first, since side-info length, bitrate
 * index and band bounds follow from them, and throws on a setting without an index. Frames stay in
 * the record's bit buffer until drain moves them to `out`.
 */
#include "stream_fixture.h"

#include <cstring>
#include <stdexcept>

#include "bitstream.h"
#include "layer3_ref.h"
#include "util.h"

namespace testutil {

TestStream::TestStream(const StreamSetup &s)
{
    if (quob_init(&gf) != 0) throw std::runtime_error("quob_init");
    gfc = gf.internal;
    int version = 0;
    gfc->samplerate_index = SmpFrqIndex(s.samplerate, &version);
    if (gfc->samplerate_index < 0) throw std::runtime_error("bad rate");
    gf.out_samplerate = s.samplerate;
    gf.mpeg_version = version;
    gf.mode = s.mode >= 0 ? s.mode : (s.channels == 1 ? MONO : JOINT_STEREO);
    gf.error_protection = s.crc ? 1 : 0;
    gf.bitrate_kbps = s.bitrate_kbps;
    gfc->channels = s.channels;
    gfc->granules_per_frame = version == 1 ? 2 : 1;
    // Counts the 4 header bytes and the side information, plus 2 for the CRC: MPEG-1 stereo with
    // CRC gives 4 + 32 + 2 = 38.
    gfc->sideinfo_len = (version == 1 ? (s.channels == 1 ? 21 : 36) : (s.channels == 1 ? 13 : 21)) + (s.crc ? 2 : 0);
    gfc->bitrate_index = BitrateIndex(s.bitrate_kbps, version, s.samplerate);
    if (gfc->bitrate_index < 0) throw std::runtime_error("bad bitrate");
    const layer3_ref::SfbBands bands = layer3_ref::sfb_bands(s.samplerate);
    for (int i = 0; i < 23; i++) gfc->scalefac_band.l[i] = bands.l[i];
    for (int i = 0; i < 14; i++) gfc->scalefac_band.s[i] = bands.s[i];
    std::snprintf(gf.out_path, sizeof gf.out_path, "%s", s.out_path);
    init_bit_stream_w(gfc);
    bitstream_use_tables(&gf, &layer3_ref::encoder_form_tables());
}

TestStream::~TestStream()
{
    std::free(gf.vbr_frame_positions);
    freegfc(gf.internal);
}

int TestStream::frame_bits()
{
    int bits, mean;
    getframebits(&gf, &bits, &mean);
    return bits;
}

int TestStream::drain()
{
    std::vector<unsigned char> buf(BIT_BUFFER_SIZE);
    int n = copy_buffer(buf.data(), (int)buf.size(), &gfc->bitstream);
    if (n < 0) throw std::runtime_error("copy_buffer");
    out.insert(out.end(), buf.begin(), buf.begin() + n);
    return n;
}

void TestStream::empty_frame()
{
    int l3_enc[2][2][576] = {};
    scalefac_set sf[2][2] = {};
    std::memset(gfc->side_info.gr, 0, sizeof gfc->side_info.gr);
    std::memset(gfc->side_info.scfsi, 0, sizeof gfc->side_info.scfsi);
    // The memset above also wiped the partition table pointers, so they are set again.
    for (auto &gr : gfc->side_info.gr)
        for (auto &gi : gr) gi.sfb_partition_table = nr_of_sfb_block[0][0];
    const int bits = frame_bits();
    // At 128 kbit/s and 44.1 kHz an unpadded frame has 3336 bits; less 36 bytes of side
    // information, 3048 are fill.
    gfc->side_info.resv_drain_post = bits - 8 * gfc->sideinfo_len;
    gfc->resv_size = 8 * gfc->side_info.main_data_begin;
    format_bitstream(&gf, bits, l3_enc, sf);
}

}  // namespace testutil
