/*
 * Cuts the tags off a byte buffer, hands the rest to libmad in one piece and gathers header facts,
 * errors and 16-bit samples frame by frame. The file and string entry points both end in `decode`,
 * which finds the audio range with the walker's tag finders, then alternates header decoding,
 * frame decoding and synthesis until the data ends or libmad reports an unrecoverable error.
 * Pointers into the stripped buffer are turned back into offsets of the caller's data. The text
 * report and the per-channel view are built afterwards from the finished result alone.
 */
#include "mad_decode.h"

#include <mad.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "mp3walk.h"

namespace maddec {

namespace {

// Fixed-point sample (28 fractional bits) to 16 bits: round to nearest, clip.
int16_t to_pcm16(mad_fixed_t s)
{
    // With 28 fractional bits the final shift is 13, so this adds 1 << 12, half an output step.
    // Clipping has to follow the addition, because rounding can lift a value just below 1.0 up to
    // it: 1.0 becomes 0x0FFFFFFF and gives 32767, while -1.0 gives -32768.
    s += (mad_fixed_t)1 << (MAD_F_FRACBITS - 16);
    if (s >= MAD_F_ONE) s = MAD_F_ONE - 1;
    if (s < -MAD_F_ONE) s = -MAD_F_ONE;
    return (int16_t)(s >> (MAD_F_FRACBITS + 1 - 16));
}

// libmad numbers its modes differently from the two header bits, so a plain cast would give wrong
// codes.
int header_mode(enum mad_mode m)
{
    switch (m) {
    case MAD_MODE_STEREO: return 0;
    case MAD_MODE_JOINT_STEREO: return 1;
    case MAD_MODE_DUAL_CHANNEL: return 2;
    default: return 3;
    }
}

}  // namespace

std::string error_name(int code)
{
    static const struct {
        int code;
        const char *name;
    } names[] = {
        {MAD_ERROR_NONE, "NONE"},
        {MAD_ERROR_BUFLEN, "BUFLEN"},
        {MAD_ERROR_BUFPTR, "BUFPTR"},
        {MAD_ERROR_NOMEM, "NOMEM"},
        {MAD_ERROR_LOSTSYNC, "LOSTSYNC"},
        {MAD_ERROR_BADLAYER, "BADLAYER"},
        {MAD_ERROR_BADBITRATE, "BADBITRATE"},
        {MAD_ERROR_BADSAMPLERATE, "BADSAMPLERATE"},
        {MAD_ERROR_BADEMPHASIS, "BADEMPHASIS"},
        {MAD_ERROR_BADCRC, "BADCRC"},
        {MAD_ERROR_BADBITALLOC, "BADBITALLOC"},
        {MAD_ERROR_BADSCALEFACTOR, "BADSCALEFACTOR"},
        {MAD_ERROR_BADMODE, "BADMODE"},
        {MAD_ERROR_BADFRAMELEN, "BADFRAMELEN"},
        {MAD_ERROR_BADBIGVALUES, "BADBIGVALUES"},
        {MAD_ERROR_BADBLOCKTYPE, "BADBLOCKTYPE"},
        {MAD_ERROR_BADSCFSI, "BADSCFSI"},
        {MAD_ERROR_BADDATAPTR, "BADDATAPTR"},
        {MAD_ERROR_BADPART3LEN, "BADPART3LEN"},
        {MAD_ERROR_BADHUFFTABLE, "BADHUFFTABLE"},
        {MAD_ERROR_BADHUFFDATA, "BADHUFFDATA"},
        {MAD_ERROR_BADSTEREO, "BADSTEREO"},
    };
    // A linear search is enough for this short list; a code not in it comes back as hex digits, so
    // a report line still has a name.
    for (const auto &n : names)
        if (n.code == code) return n.name;
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04x", code);
    return buf;
}

size_t Result::count_errors(int code) const
{
    size_t n = 0;
    for (const auto &e : errors) n += e.code == code;
    return n;
}

std::vector<int16_t> Result::channel(int ch) const
{
    std::vector<int16_t> out;
    out.reserve(samples_per_channel);
    for (const auto &f : frames) {
        if (!f.decoded) continue;
        // The stored offset is needed because frames may differ in channel count and length, so a
        // frame's place in the PCM does not follow from its index.
        const int16_t *p = pcm.data() + f.pcm_offset;
        for (int i = 0; i < f.samples; i++) out.push_back(f.channels == 2 ? p[2 * i + (ch ? 1 : 0)] : p[i]);
    }
    return out;
}

Result decode(const uint8_t *data, size_t size, const Options &opt)
{
    Result r;
    size_t start = 0, end = size;
    // Several ID3v2 tags in a row are skipped. A tag that claims more bytes than are left ends the
    // loop and stays in the data given to libmad.
    mp3walk::Id3v2Tag v2;
    while (mp3walk::find_id3v2(data + start, size - start, &v2) && v2.size <= size - start) start += v2.size;
    r.id3v2_size = start;
    mp3walk::Id3v1Tag v1;
    // ID3v1 must go first, since it occupies the very last 128 bytes and an APE tag is looked for
    // directly before it. The length test keeps the block from reaching back into skipped ID3v2
    // bytes.
    if (end - start >= 128 && mp3walk::find_id3v1(data, end, &v1)) {
        r.id3v1 = true;
        end -= 128;
    }
    mp3walk::ApeTag ape;
    if (mp3walk::find_ape(data + start, end - start, &ape)) {
        r.ape_size = ape.size;
        end -= ape.size;
    }

    // libmad needs MAD_BUFFER_GUARD bytes after the last frame to decode it.
    std::vector<unsigned char> buf(data + start, data + end);
    // `real` marks where the caller's bytes end and the zero guard begins; the end-of-data and
    // lost-sync tests below depend on it.
    size_t real = buf.size();
    buf.resize(real + MAD_BUFFER_GUARD, 0);

    struct mad_stream stream;
    struct mad_frame frame;
    struct mad_synth synth;
    mad_stream_init(&stream);
    mad_frame_init(&frame);
    mad_synth_init(&synth);
    if (opt.ignore_crc) mad_stream_options(&stream, MAD_OPTION_IGNORECRC);
    // The whole input is in this one buffer, so BUFLEN later means the end of the data and not a
    // request for more. The stream keeps pointing into `buf`, which must not be resized from here
    // on.
    mad_stream_buffer(&stream, buf.data(), buf.size());

    // Adding `start` restores the offset in the caller's data; a null pointer maps to the start of
    // the audio.
    auto offset_of = [&](const unsigned char *p) { return p ? start + (size_t)(p - buf.data()) : start; };
    // Reads `stream.error`, so it must run before the next libmad call changes it.
    auto add_error = [&](long frame_index, const unsigned char *where) {
        Error e;
        e.frame = frame_index;
        e.offset = offset_of(where);
        e.code = stream.error;
        e.recoverable = MAD_RECOVERABLE(stream.error);
        e.name = error_name(stream.error);
        e.message = mad_stream_errorstr(&stream);
        r.errors.push_back(e);
    };

    for (;;) {
        if (mad_header_decode(&frame.header, &stream) == -1) {
            if (stream.error == MAD_ERROR_BUFLEN) {
                // End of data; a frame that starts here but does not fit is truncated.
                const unsigned char *p = stream.next_frame ? stream.next_frame : buf.data();
                size_t at = (size_t)(p - buf.data());
                // The bounds test comes first so that both sync bytes are real data. With 1000
                // real bytes and a header at 900, 100 bytes are reported as truncated.
                if (at + 1 < real && p[0] == 0xFF && (p[1] & 0xE0) == 0xE0) r.truncated_bytes = real - at;
                break;
            }
            // The guard bytes after the last frame are no frame: not an error of the stream.
            if (stream.error == MAD_ERROR_LOSTSYNC && stream.this_frame >= buf.data() + real) continue;
            add_error(-1, stream.this_frame);
            if (!MAD_RECOVERABLE(stream.error)) {
                r.stopped = true;
                break;
            }
            continue;
        }
        const struct mad_header &h = frame.header;
        FrameInfo fi;
        // Failed frames are stored too, so this number is both the position in `frames` and the
        // value an error entry refers to.
        fi.index = r.frames.size();
        fi.offset = offset_of(stream.this_frame);
        fi.length = (int)(stream.next_frame - stream.this_frame);
        fi.layer = h.layer;
        // libmad sets the LSF flag for MPEG-2.5 as well, so the 2.5 flag has to be tested first.
        fi.mpeg = (h.flags & MAD_FLAG_MPEG_2_5_EXT) ? 25 : (h.flags & MAD_FLAG_LSF_EXT) ? 2 : 1;
        fi.sample_rate = (int)h.samplerate;
        fi.bitrate = (int)(h.bitrate / 1000);
        fi.mode = header_mode(h.mode);
        fi.mode_extension = h.mode_extension;
        fi.emphasis = h.emphasis;
        fi.crc = (h.flags & MAD_FLAG_PROTECTION) ? 1 : 0;
        fi.padding = (h.flags & MAD_FLAG_PADDING) ? 1 : 0;
        fi.private_bit = (h.private_bits & MAD_PRIVATE_HEADER) ? 1 : 0;
        fi.copyright = (h.flags & MAD_FLAG_COPYRIGHT) ? 1 : 0;
        fi.original = (h.flags & MAD_FLAG_ORIGINAL) ? 1 : 0;
        fi.free_format = (h.flags & MAD_FLAG_FREEFORMAT) ? 1 : 0;
        fi.channels = MAD_NCHANNELS(&h);
        const unsigned char *frame_start = stream.this_frame;
        if (mad_frame_decode(&frame, &stream) == -1) {
            fi.error = stream.error;
            // The frame stays in the list with `decoded` false and no samples, which keeps later
            // indices in step with the headers found.
            add_error((long)fi.index, frame_start);
            r.frames.push_back(fi);
            if (!MAD_RECOVERABLE(stream.error)) {
                r.stopped = true;
                break;
            }
            continue;
        }
        // The synthesis filter carries state from frame to frame, so one `synth` serves the whole
        // stream.
        mad_synth_frame(&synth, &frame);
        const struct mad_pcm &pcm = synth.pcm;
        fi.decoded = true;
        fi.samples = pcm.length;
        fi.pcm_offset = r.pcm.size();
        for (unsigned i = 0; i < pcm.length; i++)
            for (unsigned ch = 0; ch < pcm.channels; ch++) r.pcm.push_back(to_pcm16(pcm.samples[ch][i]));
        // The first decoded frame sets the reference format; later ones are compared with it, and
        // a change flag once set stays set.
        if (r.decoded_frames == 0) {
            r.channels = pcm.channels;
            r.sample_rate = (int)pcm.samplerate;
        } else {
            r.channels_changed = r.channels_changed || (int)pcm.channels != r.channels;
            r.rate_changed = r.rate_changed || (int)pcm.samplerate != r.sample_rate;
        }
        r.decoded_frames++;
        r.samples_per_channel += pcm.length;
        r.frames.push_back(fi);
    }
    mad_synth_finish(&synth);
    mad_frame_finish(&frame);
    mad_stream_finish(&stream);
    return r;
}

Result decode_bytes(const std::string &bytes, const Options &opt)
{
    return decode(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), opt);
}

Result decode_file(const std::string &path, const Options &opt)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        // Only a failure to open clears `read_ok`; an empty file gives a normal result without
        // frames.
        Result r;
        r.read_ok = false;
        return r;
    }
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return decode_bytes(bytes, opt);
}

std::string format_report(const Result &r, bool frames)
{
    std::ostringstream os;
    if (r.id3v2_size) os << "id3v2 size=" << r.id3v2_size << "\n";
    if (frames)
        for (const auto &f : r.frames) {
            os << "frame " << f.index << " offset=" << f.offset << " length=" << f.length << " layer=" << f.layer
               << " version=" << (f.mpeg == 25 ? std::string("2.5") : std::to_string(f.mpeg))
               << " rate=" << f.sample_rate << " bitrate=" << f.bitrate << " mode=" << f.mode
               << " mode_ext=" << f.mode_extension << " emphasis=" << f.emphasis << " crc=" << f.crc
               << " padding=" << f.padding << " private=" << f.private_bit << " copyright=" << f.copyright
               << " original=" << f.original << " free=" << f.free_format << " channels=" << f.channels
               << " decoded=" << (f.decoded ? 1 : 0) << " samples=" << f.samples << "\n";
        }
    // libmad's text is quoted because it contains spaces, which would otherwise blur the key=value
    // fields.
    for (const auto &e : r.errors) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%04x", e.code);
        os << "error frame=" << e.frame << " offset=" << e.offset << " code=" << code << " name=" << e.name
           << " recoverable=" << (e.recoverable ? 1 : 0) << " text=" << mp3walk::quote(e.message) << "\n";
    }
    if (r.ape_size) os << "ape size=" << r.ape_size << "\n";
    if (r.id3v1) os << "id3v1\n";
    os << "summary frames=" << r.frames.size() << " decoded=" << r.decoded_frames << " errors=" << r.errors.size()
       << " samples=" << r.samples_per_channel << " channels=" << r.channels << " rate=" << r.sample_rate
       << " channels_changed=" << (r.channels_changed ? 1 : 0) << " rate_changed=" << (r.rate_changed ? 1 : 0)
       << " truncated=" << r.truncated_bytes << " stopped=" << (r.stopped ? 1 : 0) << "\n";
    return os.str();
}

}  // namespace maddec
