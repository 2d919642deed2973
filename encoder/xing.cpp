// The Xing VBR header frame.
//
// The first frame of a VBR or ABR stream is reserved as a placeholder
// before any audio; after every audio frame the number of bytes handed out
// so far is recorded, and once the output file is closed the placeholder is
// rewritten with a valid header, the frame and byte counts, a 100-entry seek
// table and the VBR scale.
#include "xing.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sys/stat.h>

#include "bitstream.h"
#include "encoder_state.h"

namespace {

constexpr char VBRTag[4] = {'X', 'i', 'n', 'g'};

// Flags word of the tag: which fields follow.
enum { FRAMES_FLAG = 1, BYTES_FLAG = 2, TOC_FLAG = 4, VBR_SCALE_FLAG = 8 };
constexpr int NUMTOCENTRIES = 100;
// Bytes of the tag from the magic up to the end of the version text.
constexpr int TAG_BYTES = 140;
constexpr int VERSION_FIELD_BYTES = 20;

// Side-information bytes by [mpeg_version][1 for a single channel].
constexpr int SizeOfEmptyFrame[2][2] = {{17, 9}, {32, 17}};
// Placeholder size in bytes by sample-rate index: the 64 kbit/s frame at
// 44.1/22.05, 48/24 and 32/16 kHz.
constexpr int framesize[3] = {208, 192, 288};
// Hz by the header's sampling-frequency index (MPEG-1 rates).
constexpr int sr_table[4] = {44100, 48000, 32000, 99999};

int32_t ExtractI4(const uint8_t *buf)
{
    uint32_t x = ((uint32_t)buf[0] << 24) | ((uint32_t)buf[1] << 16) | ((uint32_t)buf[2] << 8) | buf[3];
    return (int32_t)x;
}

// Offset of the magic within a frame, from the header's ID and mode bits.
int tag_offset(const uint8_t *header)
{
    const int id = (header[1] >> 3) & 1;
    const int mode = (header[3] >> 6) & 3;
    if (id) return mode == MONO ? 21 : 36;
    return mode == MONO ? 13 : 21;
}

// Owns a FILE opened by PutVbrTag; close() reports the result of fclose.
class UpdateFile {
public:
    explicit UpdateFile(const char *path) : fp_(std::fopen(path, "rb+")) {}
    ~UpdateFile()
    {
        if (fp_) std::fclose(fp_);
    }
    UpdateFile(const UpdateFile &) = delete;
    UpdateFile &operator=(const UpdateFile &) = delete;
    FILE *get() const { return fp_; }
    bool close()
    {
        FILE *fp = fp_;
        fp_ = nullptr;
        return std::fclose(fp) == 0;
    }

private:
    FILE *fp_;
};

bool read_at(FILE *fp, long offset, uint8_t *buf, size_t n)
{
    return std::fseek(fp, offset, SEEK_SET) == 0 && std::fread(buf, 1, n, fp) == n;
}

// Gives up recording frame positions: without a complete list the seek
// table would be wrong, so the header is not written at all.
void stop_recording(encoder_flags *gfp)
{
    quob_errorf("Error: out of memory for the VBR seek table; the Xing VBR header will not be written\n");
    std::free(gfp->vbr_frame_positions);
    gfp->vbr_frame_positions = nullptr;
    gfp->vbr_frame_count = 0;
    gfp->vbr_frame_capacity = -1;
}

}  // namespace

void CreateI4(uint8_t *buf, int value)
{
    const uint32_t v = (uint32_t)value;
    buf[0] = (uint8_t)(v >> 24);
    buf[1] = (uint8_t)(v >> 16);
    buf[2] = (uint8_t)(v >> 8);
    buf[3] = (uint8_t)v;
}

int CheckVbrTag(const uint8_t *buf)
{
    return std::memcmp(buf + tag_offset(buf), VBRTag, 4) == 0 ? 1 : 0;
}

int GetVbrTag(vbr_tag_data *pTagData, const uint8_t *buf)
{
    pTagData->flags = 0;
    const int id = (buf[1] >> 3) & 1;
    const int sr_index = (buf[2] >> 2) & 3;
    const uint8_t *p = buf + tag_offset(buf);
    if (std::memcmp(p, VBRTag, 4) != 0) return 0;
    p += 4;

    pTagData->mpeg_version = id;
    pTagData->sample_rate = sr_table[sr_index];
    if (id == 0) pTagData->sample_rate >>= 1;

    const int flags = ExtractI4(p);
    p += 4;
    pTagData->flags = flags;
    if (flags & FRAMES_FLAG) {
        pTagData->frames = ExtractI4(p);
        p += 4;
    }
    if (flags & BYTES_FLAG) {
        pTagData->bytes = ExtractI4(p);
        p += 4;
    }
    if (flags & TOC_FLAG) {
        std::memcpy(pTagData->toc, p, NUMTOCENTRIES);
        p += NUMTOCENTRIES;
    }
    pTagData->vbr_scale = -1;
    if (flags & VBR_SCALE_FLAG) pTagData->vbr_scale = ExtractI4(p);
    return 1;
}

int InitVbrTag(encoder_flags *gfp)
{
    encoder_state *gfc = gfp->internal;
    std::free(gfp->vbr_frame_positions);  // (a second quob_init_params)
    gfp->vbr_frame_positions = nullptr;
    gfp->vbr_frame_count = 0;
    gfp->vbr_frame_capacity = 0;

    gfp->vbr_tag_offset = SizeOfEmptyFrame[gfp->mpeg_version == 1 ? 1 : 0][gfp->mode == MONO ? 1 : 0] + 4;
    if (gfc->samplerate_index < 0 || gfc->samplerate_index > 2) {
        quob_errorf("illegal sampling frequency index\n");
        return -1;
    }
    gfp->vbr_frame_bytes = framesize[gfc->samplerate_index];
    if (gfp->vbr_frame_bytes < gfp->vbr_tag_offset + TAG_BYTES) {
        quob_errorf("Xing VBR header problem...use -t\n");
        return -1;
    }
    add_dummy_vbrframe(gfp, 8 * gfp->vbr_frame_bytes);
    return gfc->failed ? ENCODER_FAILED : 0;
}

void AddVbrFrame(encoder_flags *gfp)
{
    if (gfp->vbr_frame_capacity < 0) return;  // recording stopped
    // Bytes handed out so far, counted from the first byte of the
    // placeholder; a 64-bit count that the bit counter's reduction leaves
    // alone.
    const int64_t position = gfp->internal->stream_bytes;

    if (gfp->vbr_frame_positions == nullptr || gfp->vbr_frame_capacity == 0) {
        std::free(gfp->vbr_frame_positions);
        gfp->vbr_frame_positions = static_cast<int64_t *>(std::malloc(100 * sizeof(int64_t)));
        if (gfp->vbr_frame_positions == nullptr) {
            stop_recording(gfp);
            return;
        }
        gfp->vbr_frame_capacity = 100;
        gfp->vbr_frame_count = 0;
    }
    if (gfp->vbr_frame_count >= gfp->vbr_frame_capacity) {
        if (gfp->vbr_frame_capacity > std::numeric_limits<int32_t>::max() / 2) {
            stop_recording(gfp);
            return;
        }
        const int32_t capacity = 2 * gfp->vbr_frame_capacity;
        void *grown = std::realloc(gfp->vbr_frame_positions, (size_t)capacity * sizeof(int64_t));
        if (grown == nullptr) {
            stop_recording(gfp);
            return;
        }
        gfp->vbr_frame_positions = static_cast<int64_t *>(grown);
        gfp->vbr_frame_capacity = capacity;
    }
    gfp->vbr_frame_positions[gfp->vbr_frame_count++] = position;
}

namespace {

// Only a regular file can be read back and rewritten in place; a pipe or
// terminal would block or lose the bytes.
bool regular_file(const char *filename)
{
    struct stat st;
    return filename != nullptr && stat(filename, &st) == 0 && S_ISREG(st.st_mode);
}

bool regular_file(FILE *fp)
{
    struct stat st;
    return fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode);
}

// The file's size and the length of a leading ID3v2 tag (10 + the 28-bit
// size of its header, 0 without a tag). False when the file is empty or
// cannot be read.
bool measure_file(FILE *fp, long *file_size, long *id3v2_size)
{
    if (std::fseek(fp, 0, SEEK_END) != 0) return false;
    *file_size = std::ftell(fp);
    if (*file_size <= 0) return false;
    uint8_t id3[10];
    if (!read_at(fp, 0, id3, sizeof id3)) return false;
    *id3v2_size = 0;
    if (std::memcmp(id3, "ID3", 3) == 0)
        *id3v2_size = 10 + (((long)(id3[6] & 0x7F) << 21) | ((long)(id3[7] & 0x7F) << 14) |
                            ((long)(id3[8] & 0x7F) << 7) | (long)(id3[9] & 0x7F));
    return true;
}

// The Xing frame's header from that of the first audio frame at
// audio_offset: a 64 kbit/s frame (32 kbit/s at the MPEG-2.5 rates) without
// padding, which has the placeholder's size; sync variant, protection,
// sample rate, private bit and the mode byte as the audio. False when no
// audio header stands there.
bool xing_frame_header(FILE *fp, long audio_offset, int mpeg_version, uint8_t frame[4])
{
    uint8_t audio[4];
    if (!read_at(fp, audio_offset, audio, sizeof audio)) return false;
    if (audio[0] != 0xFF || (audio[1] & 0xE0) != 0xE0) return false;
    const bool mpeg25 = (audio[1] & 0x10) == 0;
    frame[0] = 0xFF;
    frame[1] = (uint8_t)((audio[1] & 0xF1) | (mpeg_version == 1 ? 0x0A : 0x02));
    const uint8_t bitrate_bits = mpeg_version == 1 ? 0x50 : (mpeg25 ? 0x40 : 0x80);
    frame[2] = (uint8_t)((audio[2] & 0x0D) | bitrate_bits);
    frame[3] = audio[3];
    return true;
}

// Seek table: entry i is the position of the frame at i percent of the
// stream, in 1/256 of the file size.
void build_toc(const encoder_flags *gfp, long file_size, uint8_t toc[NUMTOCENTRIES])
{
    const float size_f = (float)file_size;
    const int count = gfp->vbr_frame_count;
    toc[0] = 0;
    for (int i = 1; i < NUMTOCENTRIES; i++) {
        int j = (int)std::floor((0.01 * i) * count);
        if (j > count - 1) j = count - 1;
        float seek_point = (float)(256 * gfp->vbr_frame_positions[j]) / size_f;
        if (seek_point > 255.0f) seek_point = 255.0f;
        toc[i] = (uint8_t)(int)seek_point;
    }
}

// The tag from its magic on: flags, frame and byte counts, seek table, VBR
// scale and the encoder's version text.
void put_tag_fields(uint8_t *p, const encoder_flags *gfp, long file_size, int vbr_scale)
{
    std::memcpy(p, VBRTag, 4);
    p += 4;
    CreateI4(p, FRAMES_FLAG | BYTES_FLAG | TOC_FLAG | VBR_SCALE_FLAG);
    p += 4;
    CreateI4(p, gfp->vbr_frame_count);
    p += 4;
    CreateI4(p, (int)(uint32_t)file_size);
    p += 4;
    build_toc(gfp, file_size, p);
    p += NUMTOCENTRIES;
    CreateI4(p, vbr_scale);
    p += 4;
    char version[VERSION_FIELD_BYTES + 1];
    std::snprintf(version, sizeof version, "QUOB%s", get_quob_version());
    std::memcpy(p, version, std::strlen(version));
}

// A protected frame carries its check word in bytes 4 and 5: the CRC of
// header bytes 2 and 3 and of the side-information bytes behind the word,
// as decoders check it. The magic stands where the frame's own layout puts
// it, so with a CRC word the last two side-information bytes are the first
// two bytes of "Xing"; the CRC is taken over the finished bytes.
void protect_frame(uint8_t *frame)
{
    if ((frame[1] & 1) != 0) return;
    const int side_info_bytes = tag_offset(frame) - 4;
    int crc = 0xFFFF;
    crc = CRC_update(frame[2], 8, crc);
    crc = CRC_update(frame[3], 8, crc);
    for (int i = 0; i < side_info_bytes; i++) crc = CRC_update(frame[6 + i], 8, crc);
    frame[4] = (uint8_t)(crc >> 8);
    frame[5] = (uint8_t)(crc & 0xFF);
}

// A zero-filled frame buffer, released with its owner.
struct FrameBuffer {
    uint8_t *p;
    explicit FrameBuffer(int bytes) : p(static_cast<uint8_t *>(std::calloc((size_t)bytes, 1))) {}
    ~FrameBuffer() { std::free(p); }
    FrameBuffer(const FrameBuffer &) = delete;
    FrameBuffer &operator=(const FrameBuffer &) = delete;
};

}  // namespace

int PutVbrTag(encoder_flags *gfp, const char *filename, int vbr_scale)
{
    if (gfp->vbr_frame_count <= 0 || gfp->vbr_frame_positions == nullptr) return -1;
    const int frame_bytes = gfp->vbr_frame_bytes;
    const int offset = gfp->vbr_tag_offset;
    if (offset < 4 || frame_bytes < offset + TAG_BYTES) return -1;

    if (!regular_file(filename)) return -1;
    UpdateFile file(filename);
    FILE *fp = file.get();
    if (fp == nullptr || !regular_file(fp)) return -1;
    long file_size = 0, id3v2_size = 0;
    if (!measure_file(fp, &file_size, &id3v2_size)) return -1;
    // The file must hold the tag, the placeholder and the first audio header.
    if (file_size < id3v2_size + frame_bytes + 4) return -1;

    FrameBuffer frame(frame_bytes);
    if (frame.p == nullptr) return -1;
    if (!xing_frame_header(fp, id3v2_size + frame_bytes, gfp->mpeg_version, frame.p)) return -1;
    put_tag_fields(frame.p + offset, gfp, file_size, vbr_scale);
    protect_frame(frame.p);

    if (std::fseek(fp, id3v2_size, SEEK_SET) != 0) return -1;
    if (std::fwrite(frame.p, 1, (size_t)frame_bytes, fp) != (size_t)frame_bytes) return -1;
    if (std::fflush(fp) != 0) return -1;
    if (!file.close()) return -1;

    std::free(gfp->vbr_frame_positions);
    gfp->vbr_frame_positions = nullptr;
    return 0;
}
