/*
 * Generates test signals, encodes them with quob in a temporary directory and judges the MP3
 * stream that comes out. encode gathers the process result, the output bytes and two separate
 * readings of them, the walker's and libmad's, in one Encoded, and passes no verdict itself.
 * check_stream then compares these readings with each other and with an Expect, calling
 * reservoir_limit for neighbouring audio frames. audio_pcm takes its samples from the same
 * Encoded.
 */
#include "encode_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace e2e {

const char *sig_name(Sig s)
{
    // With no default label here, a compiler that warns about unhandled enumerators points to this
    // switch when Sig gains a value.
    switch (s) {
    case Sig::music: return "music";
    case Sig::tone: return "tone";
    case Sig::noise: return "noise";
    case Sig::clicks: return "clicks";
    case Sig::silence: return "silence";
    case Sig::square: return "square";
    case Sig::dc: return "dc";
    case Sig::click_after_silence: return "click_after_silence";
    }
    return "?";
}

namespace {

signals::Samples one_channel(Sig s, int rate, size_t n, int ch)
{
    // The seed is 11 for channel 0 and 12 for channel 1, which is what sets the two channels of
    // music and noise apart. Silence is the only signal that ignores the channel.
    const uint32_t seed = 11 + (uint32_t)ch;
    switch (s) {
    case Sig::music: return signals::music(rate, n, seed);
    case Sig::tone: return ch == 0 ? signals::tone(440, 0.5, rate, n) : signals::tone(1000, 0.3, rate, n);
    case Sig::noise: return signals::white_noise(0.3, n, seed);
    case Sig::clicks: return signals::clicks(n, (size_t)rate / 10 + (size_t)ch * 37, (size_t)rate / 4, 20000, 2);
    case Sig::silence: return signals::silence(n);
    case Sig::square: return signals::square(ch == 0 ? 440 : 660, 1.0, rate, n);
    case Sig::dc: return signals::dc(ch == 0 ? 23000 : -16000, n);
    case Sig::click_after_silence: return signals::clicks(n, n / 2 + (size_t)ch, 0, 32767, 1);
    }
    return {};
}

}  // namespace

signals::Samples make_signal(Sig s, int rate, int channels, size_t frames)
{
    // Every count other than 1 yields two interleaved channels, so channels has to be 1 or 2.
    if (channels == 1) return one_channel(s, rate, frames, 0);
    return signals::interleave(one_channel(s, rate, frames, 0), one_channel(s, rate, frames, 1));
}

// File names inside dir are fixed (in.wav or in.pcm, and out_name), so encodes that share a
// directory reuse them. Raw input has no header: channels and rate are then not passed on at all,
// and args must carry whatever quob needs to know about the format, including the byte order.
Encoded encode(const testutil::TempDir &dir, const signals::Samples &pcm, int channels, int rate,
               const std::vector<std::string> &args, Input raw, const std::string &out_name, double timeout_seconds,
               const std::vector<std::string> &env)
{
    Encoded enc;
    const std::string in = dir.file(raw != Input::wav ? "in.pcm" : "in.wav");
    if (raw == Input::wav) {
        signals::write_wav(in, pcm, channels, rate);
    } else {
        std::string bytes = signals::pcm16le_bytes(pcm);
        // pcm16le_bytes gives the low byte first, so a sample 0x1234 is 34 12 and becomes 12 34
        // here.
        if (raw == Input::raw_big_endian)
            for (size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
        testutil::write_file(in, bytes);
    }
    std::vector<std::string> argv{"-S"};
    argv.insert(argv.end(), args.begin(), args.end());
    const bool to_stdout = out_name == "-";
    argv.push_back(in);
    argv.push_back(to_stdout ? "-" : dir.file(out_name));
    enc.run = testutil::run_quob_timed(argv, timeout_seconds, "", env);
    enc.bytes = to_stdout ? enc.run.out : testutil::read_file(dir.file(out_name));
    // Both readers run even after a failed or timed-out encode, when bytes may be empty or cut
    // short. That is why check_stream looks at the run before it looks at them.
    enc.walk = mp3walk::walk_bytes(enc.bytes);
    enc.mad = maddec::decode_bytes(enc.bytes);
    return enc;
}

Expect expect_stream(int out_rate, int channels, bool xing)
{
    Expect e;
    e.out_rate = out_rate;
    e.channels = channels;
    e.xing = xing;
    return e;
}

// The frame's own bits are taken from the buffer first, then the cap applies. A 1044-byte MPEG-1
// frame has 8352 bits: 16376 - 8352 = 8024, capped to 4088, but with strict_iso 8352 already
// exceeds 7680 and the result is 0. The caps are the largest main_data_begin in bits: 8 * 511 for
// the 9-bit field and 8 * 255 for the 8-bit one.
long reservoir_limit(const mp3walk::Header &h, int length, bool nores, bool strict_iso)
{
    const long bits = 8L * length;
    const long buffer = strict_iso ? 7680 : 16376;
    long max = bits > buffer ? 0 : buffer - bits;
    if (nores) max = 0;
    return std::min(max, h.lsf ? 2040L : 4088L);
}

signals::Samples audio_pcm(const Encoded &enc)
{
    signals::Samples pcm = enc.mad.pcm;
    // The second frame's pcm_offset is where the Xing frame's samples end. If libmad did not
    // decode the first frame, or found no second one, the PCM is returned whole.
    if (enc.walk.xing.present && enc.mad.frames.size() > 1 && enc.mad.frames[0].decoded)
        pcm.erase(pcm.begin(), pcm.begin() + (long)enc.mad.frames[1].pcm_offset);
    return pcm;
}

// A timeout, a nonzero exit status or a stream without audio frames ends the check at once, since
// later messages would only repeat that cause. Other problems are collected, so one call can
// report several.
bool check_stream(const Encoded &enc, const Expect &e)
{
    bool ok = true;
    int reported = 0;
    // One gtest failure per problem, at most a dozen per stream.
    auto fail = [&](const std::string &what) {
        // Cleared before the cap is tested: a thirteenth problem is not printed but still makes
        // the result false.
        ok = false;
        if (++reported <= 12) ADD_FAILURE() << what;
    };
    if (enc.run.timed_out) {
        fail("quob did not end within the time limit");
        return false;
    }
    if (enc.run.status != 0) {
        fail("quob exited with status " + std::to_string(enc.run.status) + ": " + enc.run.err);
        return false;
    }
    const mp3walk::Result &w = enc.walk;
    if (!w.ok()) {
        std::string text = w.issues_text();
        if (text.size() > 2000) text.resize(2000);
        fail("walker issues:\n" + text);
    }
    // Without this return a stream with no audio frames would go through the loop below with
    // nothing to check per frame.
    if (w.audio_frames == 0) {
        fail("no audio frames");
        return false;
    }

    // libmad: every frame decodes, nothing is left over.
    const maddec::Result &m = enc.mad;
    if (!m.errors.empty()) {
        const maddec::Error &x = m.errors[0];
        fail("libmad: " + std::to_string(m.errors.size()) + " errors, first at frame " + std::to_string(x.frame) +
             " offset " + std::to_string(x.offset) + ": " + x.name + " " + x.message);
    }
    // w.frames includes the Xing frame, so libmad has to find and decode that one as well.
    if (m.frames.size() != w.frames.size() || m.decoded_frames != w.frames.size())
        fail("libmad found " + std::to_string(m.frames.size()) + " frames and decoded " +
             std::to_string(m.decoded_frames) + ", the walker found " + std::to_string(w.frames.size()));
    if (m.stopped || m.truncated_bytes) fail("libmad stopped or found a truncated frame");

    if (w.xing.present != e.xing)
        fail(std::string("Xing frame ") + (w.xing.present ? "present" : "missing"));
    if (w.xing.present && w.xing.frame != 0) fail("Xing tag not in the first frame");

    // Last audio frame seen. Tag frames do not set it, so the first frame after a Xing tag still
    // counts as the first audio frame.
    const mp3walk::Frame *prev = nullptr;
    for (const mp3walk::Frame &f : w.frames) {
        const mp3walk::Header &h = f.hdr;
        const std::string at = "frame " + std::to_string(f.index) + ": ";
        if (h.layer != 3) fail(at + "layer " + std::to_string(h.layer));
        if (h.sample_rate != e.out_rate) fail(at + "sample rate " + std::to_string(h.sample_rate));
        if (h.channels != e.channels) fail(at + std::to_string(h.channels) + " channels");
        if (h.protection != e.crc) fail(at + "protection " + std::to_string(h.protection));
        // The tag frame has to match in layer, rate, channels and CRC, but bitrate, side
        // information and reservoir are checked on audio frames only.
        if (f.tag_frame) continue;
        if (e.free_format) {
            if (h.bitrate_index != 0) fail(at + "bitrate index " + std::to_string(h.bitrate_index) + " in free format");
            if (e.free_kbps && f.length != mp3walk::frame_length(h, e.free_kbps))
                fail(at + "free-format length " + std::to_string(f.length));
        } else if (h.bitrate_index == 0) {
            fail(at + "free format");
        }
        if (e.cbr_kbps && h.bitrate != e.cbr_kbps) fail(at + "bitrate " + std::to_string(h.bitrate));
        if (e.nores && (f.si.main_data_begin != 0 || h.padding != 0))
            fail(at + "main_data_begin " + std::to_string(f.si.main_data_begin) + ", padding " +
                 std::to_string(h.padding) + " without reservoir");
        if (!f.side_info_valid || !f.data_decoded) fail(at + "main data not read");
        for (int gr = 0; gr < f.granules; gr++)
            for (int ch = 0; ch < h.channels; ch++) {
                const mp3walk::Granule &g = f.si.gr[gr][ch];
                const std::string where = at + "gr " + std::to_string(gr) + " ch " + std::to_string(ch) + ": ";
                // Scalefactor, big-value and count1 bits must use up the granule exactly: 74 +
                // 1200 + 126 needs a part2_3_length of 1400, and 1401 fails.
                if (g.decoded && g.part2_bits + g.bigvalue_bits + g.count1_bits != g.part2_3_length)
                    fail(where + "counted " + std::to_string(g.part2_bits + g.bigvalue_bits + g.count1_bits) +
                         " bits, part2_3_length " + std::to_string(g.part2_3_length));
                // 8206 is 15 plus 8191, the largest value that 13 linbits can add.
                if (g.max_value > 8206) fail(where + "magnitude " + std::to_string(g.max_value));
                // The walker reports these as issues too; kept here so that
                // the limits stay checked whatever the walker's issue rules.
                if (g.global_gain > 255 || g.part2_3_length > 4095 || g.big_values > 288)
                    fail(where + "field out of range");
            }
        // Reservoir: main_data_begin of the first audio frame is 0; after
        // every frame 0 <= reservoir <= the limit for that frame.
        if (!prev && f.si.main_data_begin != 0)
            fail(at + "first audio frame with main_data_begin " + std::to_string(f.si.main_data_begin));
        if (prev) {
            // main_data_begin counts bytes: 100 here means that 800 bits were left over after the
            // previous audio frame. The limit therefore comes from that frame's header and length,
            // not from this one's.
            const long r = 8L * f.si.main_data_begin;
            const long lim = reservoir_limit(prev->hdr, prev->length, e.nores, e.strict_iso);
            if (r < 0 || r > lim || r % 8)
                fail(at + "reservoir after the previous frame " + std::to_string(r) + " bits, limit " +
                     std::to_string(lim));
        }
        prev = &f;
    }
    return ok;
}

}  // namespace e2e
