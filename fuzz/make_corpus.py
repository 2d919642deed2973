#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets.

    make_corpus.py --quob build/quob --vectors DIR --out DIR [--oggenc oggenc]

One folder per target under --out. Nothing here is kept in the repository:
the inputs are made from small generated signals, from our own encoder at
many settings, from the first bytes of the conformance bitstreams and from
oggenc. Seeds follow the input layout of each entry (see fuzz/entries.h).
"""

import argparse
import math
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

# ---- signals and PCM files


def signal(kind, frames, channels, rate, seed=1):
    """Interleaved signed 16-bit samples."""
    rnd = random.Random(seed)
    out = []
    for i in range(frames):
        for ch in range(channels):
            if kind == "tone":
                v = 12000 * math.sin(2 * math.pi * (440 + 300 * ch) * i / rate)
            elif kind == "noise":
                v = rnd.uniform(-20000, 20000)
            elif kind == "silence":
                v = 0
            elif kind == "clicks":
                v = 30000 if i % 700 < 3 else 0
            elif kind == "square":
                v = 32767 if (i // 20) % 2 else -32768
            elif kind == "sweep":
                f = 50 + (rate / 2 - 100) * i / max(frames, 1)
                v = 16000 * math.sin(2 * math.pi * f * i / rate)
            else:  # mix
                v = 9000 * math.sin(2 * math.pi * 220 * i / rate) + rnd.uniform(-3000, 3000)
                if i % 2000 < 30:
                    v += 15000
            out.append(max(-32768, min(32767, int(round(v)))))
    return out


def pcm16(samples, big_endian=False):
    return struct.pack((">" if big_endian else "<") + "%dh" % len(samples), *samples)


def pcm8(samples):
    return bytes(((s >> 8) + 128) & 0xFF for s in samples)


def chunk(cid, body, pad=True):
    data = cid + struct.pack("<I", len(body)) + body
    if pad and len(body) % 2:
        data += b"\0"
    return data


def wav(samples, channels, rate, bits=16, fmt_tag=1, extra_chunks=b"", fmt_extra=b"", data_len=None,
        riff_len=None, pad=True):
    if bits == 8:
        data = pcm8(samples)
    elif bits == 16:
        data = pcm16(samples)
    else:
        data = b"".join(struct.pack("<i", s << 16)[4 - bits // 8:] for s in samples)
    block = channels * max(bits // 8, 1)
    fmt = struct.pack("<HHIIHH", fmt_tag, channels, rate, (rate * block) & 0xFFFFFFFF, block, bits) + fmt_extra
    body = b"WAVE" + chunk(b"fmt ", fmt) + extra_chunks
    dchunk = b"data" + struct.pack("<I", len(data) if data_len is None else data_len) + data
    if pad and len(data) % 2:
        dchunk += b"\0"
    body += dchunk
    return b"RIFF" + struct.pack("<I", len(body) if riff_len is None else riff_len) + body


def ieee_extended(value):
    """The 80-bit big-endian IEEE extended value of AIFF's sample rate."""
    if value == 0:
        return b"\0" * 10
    if value == float("inf"):
        return b"\x7f\xff" + b"\0" * 8
    sign = 0x8000 if value < 0 else 0
    value = abs(value)
    exp = int(math.floor(math.log2(value)))
    mant = int(value / 2 ** exp * (1 << 63))
    return struct.pack(">HQ", sign | (exp + 16383), mant)


def aiff(samples, channels, rate, bits=16, extra_chunks=b"", offset=0, block=0, frames=None):
    data = pcm16(samples, big_endian=True)
    nframes = len(samples) // channels if frames is None else frames
    comm = struct.pack(">hIh", channels, nframes, bits) + ieee_extended(rate)
    ssnd = struct.pack(">II", offset, block) + data
    body = b"AIFF" + b"COMM" + struct.pack(">I", len(comm)) + comm + extra_chunks
    body += b"SSND" + struct.pack(">I", len(ssnd)) + ssnd
    return b"FORM" + struct.pack(">I", len(body)) + body


def pcm_seeds():
    """(name, mode byte + file) for pcm_input."""
    seeds = []

    def add(name, mode, data):
        seeds.append((name, bytes([mode]) + data))

    n = 0
    for bits in (8, 16):
        for ch in (1, 2):
            for rate in (8000, 11025, 22050, 44100, 48000):
                kind = ("tone", "noise", "mix", "clicks", "sweep")[n % 5]
                frames = (1, 100, 700, 1500)[n % 4]
                add("wav%d_%dch_%d_%s" % (bits, ch, rate, kind), 0, wav(signal(kind, frames, ch, rate, n), ch, rate, bits))
                n += 1
    s = signal("tone", 600, 2, 44100)
    add("wav_empty_data", 0, wav([], 2, 44100))
    add("wav_odd_list", 0, wav(s, 2, 44100, extra_chunks=chunk(b"LIST", b"INFOx")))
    add("wav_odd_list_unpadded", 0, wav(s, 2, 44100, extra_chunks=chunk(b"LIST", b"INFOx", pad=False)))
    add("wav_even_list", 0, wav(s, 2, 44100, extra_chunks=chunk(b"LIST", b"INFOISFT\4\0\0\0quob")))
    add("wav_fact", 0, wav(s, 2, 44100, extra_chunks=chunk(b"fact", struct.pack("<I", 600))))
    add("wav_fmt18", 0, wav(s, 2, 44100, fmt_extra=b"\0\0"))
    ext = struct.pack("<HHI", 22, 16, 3) + b"\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
    add("wav_extensible", 0, wav(s, 2, 44100, fmt_tag=0xFFFE, fmt_extra=ext))
    add("wav_float", 0, wav(s, 2, 44100, bits=32, fmt_tag=3))
    add("wav_24bit", 0, wav(s, 2, 44100, bits=24))
    add("wav_alaw", 0, wav(s[:300], 1, 8000, bits=8, fmt_tag=6))
    add("wav_3ch", 0, wav(signal("tone", 300, 3, 48000), 3, 48000))
    add("wav_data_too_long", 0, wav(s, 2, 44100, data_len=0x7FFFFFF0))
    add("wav_data_unstated", 0, wav(s, 2, 44100, data_len=0xFFFFFFFF))
    add("wav_rate_huge", 0, wav(s, 2, 2147483647))
    add("wav_rate_1", 0, wav(s[:50], 1, 1))
    add("wav_rate_0", 0, wav(s[:50], 1, 0))
    add("wav_8bit_odd", 0, wav(signal("noise", 333, 1, 22050), 1, 22050, bits=8))
    add("wav_truncated", 0, wav(s, 2, 44100)[:30])
    add("wav_no_data", 0, b"RIFF" + struct.pack("<I", 28) + b"WAVE" + chunk(b"fmt ", struct.pack("<HHIIHH", 1, 2, 44100, 176400, 4, 16)))
    many = b"".join(chunk(b"junk", b"ab") for _ in range(25))
    add("wav_many_chunks", 0, wav(s[:100], 2, 44100, extra_chunks=many))
    add("wav_swapped", 2, wav(s, 2, 44100))
    for ch in (1, 2):
        for rate in (8000, 44100, 48000):
            add("aiff_%dch_%d" % (ch, rate), 0, aiff(signal("mix", 900, ch, rate), ch, rate))
    a = signal("tone", 500, 2, 44100)
    add("aiff_name_chunk", 0, aiff(a, 2, 44100, extra_chunks=b"NAME" + struct.pack(">I", 5) + b"quob\0\0"))
    add("aiff_offset", 0, aiff(a, 2, 44100, offset=4))
    add("aiff_block", 0, aiff(a, 2, 44100, block=4096))
    add("aiff_8bit", 0, aiff(a, 2, 44100, bits=8))
    add("aiff_rate_inf", 0, aiff(a, 2, float("inf")))
    add("aiff_rate_0", 0, aiff(a, 2, 0))
    add("aiff_rate_frac", 0, aiff(a, 2, 22050.5))
    add("aiff_3ch", 0, aiff(signal("tone", 300, 3, 44100), 3, 44100))
    add("aiff_frames_past_end", 0, aiff(a, 2, 44100, frames=1000000))
    add("aiff_truncated", 0, aiff(a, 2, 44100)[:40])
    for mode in range(0, 64, 3):
        raw_mode = mode | 1
        ch = 2 if raw_mode & 4 else 1
        add("raw_mode%02x" % raw_mode, raw_mode, pcm16(signal("mix", 800, ch, 44100, mode), big_endian=True))
    add("raw_odd_length", 1, pcm16(signal("noise", 101, 1, 44100))[:-1])
    add("raw_detected", 0, pcm16(signal("tone", 1000, 2, 44100), big_endian=True))
    # Decode mode (bit 6) passes PCM input through into a WAV file, -t (bit 7) raw.
    add("decode_wav", 64, wav(signal("tone", 900, 2, 44100), 2, 44100))
    add("decode_wav_8bit_mono", 64, wav(signal("noise", 700, 1, 8000), 1, 8000, bits=8))
    add("decode_wav_rate_huge", 64, wav(s[:80], 2, 2147483647))
    add("decode_wav_rate_2e9_mono", 64, wav(s[:80], 1, 2000000000))
    add("decode_aiff_t", 64 | 128, aiff(a, 2, 44100))
    add("decode_raw_t_swapped", 64 | 128 | 2 | 1 | 4, pcm16(signal("mix", 800, 2, 44100), big_endian=True))
    add("empty", 0, b"")
    add("empty_raw", 1, b"")
    return seeds


def float_wav(values, channels, rate, bits=32):
    """IEEE floating-point samples (full scale 1.0) in a WAV file, format tag 3."""
    data = struct.pack("<%d%s" % (len(values), "f" if bits == 32 else "d"), *values)
    block = channels * bits // 8
    fmt = struct.pack("<HHIIHH", 3, channels, rate, rate * block, block, bits)
    body = b"WAVE" + chunk(b"fmt ", fmt) + b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def sndfile_seeds(mp3, ogg):
    """(name, mode byte + file) for sndfile_input: the PCM seeds, files only
    the library reads (floating point, AU, ADPCM), and MP3 and Ogg Vorbis
    files to be known by their bytes."""
    seeds = pcm_seeds()

    def add(name, mode, data):
        seeds.append((name, bytes([mode]) + data))

    tone = [x / 32768.0 for x in signal("tone", 900, 2, 44100)]
    add("float32_stereo", 0, float_wav(tone, 2, 44100))
    add("float64_mono", 0, float_wav(tone[:900], 1, 22050, bits=64))
    add("float32_beyond_full_scale", 0, float_wav([3.0 * x for x in tone], 2, 48000))
    add("float32_nan_inf", 0, float_wav([float("nan"), float("inf"), -float("inf"), 1e30, -1e-30, 0.5] * 50, 1, 8000))
    add("decode_float64", 64, float_wav(tone, 2, 44100, bits=64))
    au = pcm16(signal("mix", 700, 1, 8000), big_endian=True)
    add("au_pcm16", 0, b".snd" + struct.pack(">IIIII", 24, len(au), 3, 8000, 1) + au)
    fau = struct.pack(">%df" % len(tone), *tone)
    add("au_float", 0, b".snd" + struct.pack(">IIIII", 24, len(fau), 6, 44100, 2) + fau)
    # IMA ADPCM, 256-byte blocks of 505 samples, mono.
    ima_fmt = struct.pack("<HHIIHHHH", 0x11, 1, 22050, 11100, 256, 4, 2, 505)
    ima_data = b"".join(struct.pack("<hBB", 0, 0, 0) + bytes(random.Random(i).randrange(256) for _ in range(252))
                        for i in range(6))
    body = b"WAVE" + chunk(b"fmt ", ima_fmt) + chunk(b"fact", struct.pack("<I", 6 * 505)) + b"data" + \
        struct.pack("<I", len(ima_data)) + ima_data
    add("wav_ima_adpcm", 0, b"RIFF" + struct.pack("<I", len(body)) + body)
    for name, data in mp3[:6]:
        add("content_" + name, 0, data[:32768])
    for name, data in ogg[:2]:
        add("content_" + name, 0, data[:32768])
    return seeds


# ---- MP3 files from our own encoder

ENCODE_SETTINGS = [
    # (name, options, input rate, input channels)
    ("cbr32", ["-b", "32"], 44100, 2),
    ("cbr64_mono", ["-b", "64", "-m", "m"], 44100, 1),
    ("cbr128", ["-b", "128"], 44100, 2),
    ("cbr192_stereo", ["-b", "192", "-m", "s"], 44100, 2),
    ("cbr320", ["-b", "320"], 48000, 2),
    ("dual", ["-b", "160", "-m", "d"], 44100, 2),
    ("forced_ms", ["-b", "128", "-m", "f"], 44100, 2),
    ("crc", ["-b", "112", "-p"], 32000, 2),
    ("nores", ["-b", "96", "--nores"], 32000, 2),
    ("strict", ["-b", "256", "--strictly-enforce-ISO"], 44100, 2),
    ("free200", ["--freeformat", "-b", "200"], 44100, 2),
    ("free40_mpeg2", ["--freeformat", "-b", "40"], 22050, 1),
    ("vbr0", ["-V", "0"], 44100, 2),
    ("vbr4", ["-V", "4"], 44100, 2),
    ("vbr9_mono", ["-V", "9", "-m", "m"], 32000, 1),
    ("vbrnew2", ["--vbr-new", "-V", "2"], 44100, 2),
    ("vbrnew6_mpeg2", ["--vbr-new", "-V", "6"], 24000, 2),
    ("abr128", ["--abr", "128"], 44100, 2),
    ("abr48_mpeg2", ["--abr", "48"], 16000, 1),
    ("mpeg2_22k", ["-b", "64"], 22050, 2),
    ("mpeg2_16k_mono", ["-b", "24", "-m", "m"], 16000, 1),
    ("mpeg25_8k", ["-b", "8", "-m", "m"], 8000, 1),
    ("mpeg25_11k", ["-b", "32"], 11025, 2),
    ("mpeg25_12k_vbr", ["-V", "5"], 12000, 2),
    ("resample_8k", ["--resample", "8", "-b", "16"], 44100, 2),
    ("resample_48k", ["--resample", "48", "-b", "128"], 32000, 2),
    ("short_blocks_off", ["-b", "128", "--noshort"], 44100, 2),
    ("emphasis", ["-b", "128", "-e", "5", "-c", "-o"], 44100, 2),
    ("id3v1", ["-b", "64", "--tt", "title", "--ta", "artist", "--tg", "Rock", "--tn", "7"], 44100, 2),
    ("id3v2", ["-b", "64", "--tt", "title", "--tc", "a comment", "--add-id3v2"], 44100, 2),
    ("id3v2_only_pad", ["-b", "64", "--tl", "album", "--id3v2-only", "--pad-id3v2"], 44100, 2),
    ("id3v2_sync_text", ["-b", "64", "--tt", b"\xff\xfb\x90\xc4", "--add-id3v2"], 44100, 2),
    ("lowpass", ["-b", "128", "--lowpass", "5", "--highpass", "0.5"], 44100, 2),
    ("quality0", ["-b", "128", "-q", "1"], 44100, 2),
    ("quality9", ["-b", "128", "-q", "9"], 44100, 2),
]


def encode_seeds(quob, tmp):
    seeds = []
    for i, (name, opts, rate, ch) in enumerate(ENCODE_SETTINGS):
        frames = int(rate * 0.25)
        kind = ("mix", "tone", "noise", "clicks", "sweep")[i % 5]
        src = os.path.join(tmp, "in_%d.wav" % i)
        out = os.path.join(tmp, "out_%d.mp3" % i)
        with open(src, "wb") as f:
            f.write(wav(signal(kind, frames, ch, rate, i), ch, rate))
        r = subprocess.run([quob, "-S"] + opts + [src, out], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if r.returncode != 0 or not os.path.exists(out):
            sys.stderr.write("make_corpus: quob %s failed: %s\n" % (" ".join(opts), r.stderr.decode(errors="replace")))
            continue
        with open(out, "rb") as f:
            seeds.append(("quob_" + name, f.read()))
    return seeds


def crafted_mp3_seeds(base):
    """Real-world shapes around one of our streams."""
    seeds = []
    rnd = random.Random(7)
    picture = bytes(rnd.getrandbits(8) for _ in range(1500)) + b"\xff\xfb\x90\xc4" * 8

    def syncsafe(n):
        return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])

    frame = b"APIC" + struct.pack(">I", len(picture) + 14) + b"\0\0" + b"\0image/png\0\3\0" + picture
    tag = b"ID3\3\0\0" + syncsafe(len(frame)) + frame
    seeds.append(("id3v2_binary_picture", tag + base))
    footer_tag = b"ID3\4\0\x10" + syncsafe(len(frame)) + frame + b"3DI\4\0\x10" + syncsafe(len(frame))
    seeds.append(("id3v2_footer", footer_tag + base))
    seeds.append(("id3v2_twice", tag + tag + base))
    seeds.append(("id3v2_truncated", b"ID3\3\0\0" + syncsafe(100000) + base[:200]))
    aid = b"AiD\1" + struct.pack("<H", 300) + bytes(294)
    seeds.append(("album_id", aid + base))
    seeds.append(("leading_zeros", bytes(700) + base))
    seeds.append(("cut_mid_frame", base[: len(base) // 2 + 37]))
    damaged = bytearray(base)
    for k in range(5):
        pos = rnd.randrange(len(damaged))
        damaged[pos] ^= 1 << rnd.randrange(8)
    seeds.append(("bit_flips", bytes(damaged)))
    seeds.append(("ape_and_id3v1", base + b"APETAGEX" + struct.pack("<IIII", 2000, 32, 0, 0) + bytes(8) + b"TAG" + bytes(125)))
    return seeds


def vector_seeds(vectors, limit):
    seeds = []
    if not vectors or not os.path.isdir(vectors):
        return seeds
    for root, _, files in os.walk(vectors):
        for name in sorted(files):
            if not (name.endswith(".bit") or name.endswith(".mp3")):
                continue
            with open(os.path.join(root, name), "rb") as f:
                seeds.append(("vector_" + os.path.splitext(name)[0], f.read(limit)))
    return seeds


# ---- Ogg Vorbis files


def ogg_seeds(oggenc, quob, tmp):
    seeds = []
    cases = [
        ("mono_8k_q0", 1, 8000, ["-q", "0"]),
        ("stereo_44k_q5", 2, 44100, ["-q", "5"]),
        ("stereo_48k_qm1", 2, 48000, ["-q", "-1"]),
        ("stereo_22k_q10", 2, 22050, ["-q", "10"]),
        ("3ch_44k", 3, 44100, ["-q", "2"]),
        ("6ch_48k", 6, 48000, ["-q", "0"]),
        ("mono_11k_managed", 1, 11025, ["--managed", "-b", "32"]),
    ]
    if oggenc:
        for i, (name, ch, rate, opts) in enumerate(cases):
            src = os.path.join(tmp, "ogg_%d.wav" % i)
            out = os.path.join(tmp, "ogg_%d.ogg" % i)
            with open(src, "wb") as f:
                f.write(wav(signal(("mix", "tone", "noise")[i % 3], int(rate * 0.2), ch, rate, i), ch, rate))
            r = subprocess.run([oggenc, "-Q"] + opts + ["-o", out, src], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
            if r.returncode == 0 and os.path.exists(out):
                with open(out, "rb") as f:
                    seeds.append(("oggenc_" + name, f.read()))
            else:
                sys.stderr.write("make_corpus: oggenc %s failed\n" % name)
    else:
        sys.stderr.write("make_corpus: no oggenc; Ogg seeds only from our encoder\n")
    # Our own Ogg Vorbis output (in builds with Vorbis).
    src = os.path.join(tmp, "ogg_own.wav")
    out = os.path.join(tmp, "ogg_own.ogg")
    with open(src, "wb") as f:
        f.write(wav(signal("mix", 9000, 2, 44100), 2, 44100))
    r = subprocess.run([quob, "-S", "--ogg", src, out], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if r.returncode == 0 and os.path.exists(out):
        with open(out, "rb") as f:
            seeds.append(("quob_ogg", f.read()))
    if seeds:
        whole = seeds[0][1]
        # Streams one after another: the middle one of another format
        # when there are two formats to chain.
        middle = seeds[1][1] if len(seeds) > 1 else whole
        chained = whole + middle + whole
        seeds.append(("truncated", whole[: len(whole) // 2]))
        seeds.append(("headers_only", whole[:4000]))
        seeds.append(("chained", chained))
    return seeds


# ---- command lines

COMMAND_LINES = [
    "in.wav",
    "-b 128 in.wav out.mp3",
    "-h -b 320 in.wav",
    "-f -b 32 -m m in.wav",
    "-V 0 in.wav", "-V 9 -B 256 -b 64 -F in.wav", "-v -V 4 in.wav",
    "--vbr-new -V 2 in.wav", "--vbr-old -V 7 in.wav",
    "--abr 128 in.wav", "--abr 4 -b 8 -B 320 in.wav",
    "-m s -b 192 in.wav", "-m j in.wav", "-m f -m s in.wav", "-m d -b 256 in.wav", "-a -b 96 in.wav",
    "-s 8 -b 8 in.wav", "-s 11.025 in.wav", "-s 48 -b 320 in.wav", "-s 0.001 in.wav", "-s 1000000 in.wav",
    "--resample 8 in.wav", "--resample 48 -s 8 in.wav", "--resample 22.05 -V 5 in.wav",
    "--resample 48 --freeformat -b 1200 -s 8 in.wav",
    "--freeformat -b 640 in.wav", "--freeformat -b 2000 in.wav", "--freeformat -b 8 -s 8 in.wav",
    "-p -b 128 in.wav", "--nores -b 64 in.wav", "--strictly-enforce-ISO -b 320 in.wav",
    "-e 5 -c -o in.wav", "-e c in.wav", "-t -V 3 in.wav", "-S --nohist -V 6 in.wav",
    "-k in.wav", "--lowpass 5 --lowpass-width 1 in.wav", "--lowpass 2 --lowpass-width 9 in.wav",
    "--highpass 3 --highpass-width 0.5 -b 128 in.wav", "--cwlimit 8 in.wav", "--comp 11 in.wav",
    "--comp 1 in.wav", "--athonly in.wav", "--athshort --athlower 20 in.wav", "--noath in.wav",
    "--noshort -d in.wav", "--voice in.wav", "--altpsytune -Z -X 3 in.wav", "-X 7 -q 0 in.wav",
    "-q 9 -b 48 in.wav",
    "--preset phone in.wav", "--preset sw in.wav", "--preset am -V 5 in.wav", "--preset fm in.wav",
    "--preset voice in.wav", "--preset radio --abr 100 in.wav", "--preset tape in.wav",
    "--preset hifi -v in.wav", "--preset cd -m f in.wav", "--preset studio in.wav",
    "--tt Title --ta Artist --tl Album --ty 1999 --tc Comment --tn 3 --tg Rock in.wav",
    "--tt a_title_that_is_longer_than_thirty_characters in.wav",
    "--tc comment_of_twenty_nine_chars_ --tn 12 in.wav",
    "--add-id3v2 --tt x --pad-id3v2 in.wav", "--id3v2-only --ta y in.wav", "--id3v1-only --tg 147 in.wav",
    "--space-id3v1 --tt z in.wav", "--tg 255 in.wav", "--tg Unknown in.wav",
    "--tt x in.wav -", "-b 128 - -", "in.wav -",
    "--decode in.mp3 out.wav", "--decode -t in.wav", "--decode -x -t in.wav",
    "--mp3input in.wav", "in.ogg", "--ogg in.wav", "--ogg -V 3 in.wav", "--ogginput in.wav",
    "-r -x -s 16 in.raw", "-r -m m -s 22.05 in.raw",
    "-g in.wav", "--help", "--longhelp", "--preset help", "--genre-list", "--version", "-?",
    "-b128 -mm -q2 in.wav", "-hVb 4 160 in.wav",
]


def option_seeds():
    seeds = []
    for i, line in enumerate(COMMAND_LINES):
        seeds.append(("cmd%03d" % i, "\0".join(line.split(" ")).encode("latin-1")))
    return seeds


# ---- PCM for the encoder


def encode_pcm_seeds():
    seeds = []
    kinds = ["mix", "tone", "noise", "silence", "clicks", "square", "sweep"]
    for choice in range(21):
        channels = 1 if choice % 7 == 4 else 2
        kind = kinds[choice % len(kinds)]
        frames = (3000, 1153, 575)[choice % 3]
        seeds.append(("setting%02d_%s" % (choice, kind),
                      bytes([choice]) + pcm16(signal(kind, frames, channels, 44100, choice))))
    seeds.append(("empty_cbr", b"\0"))
    seeds.append(("one_sample", b"\1\x00\x80\xff\x7f"))
    return seeds


# ---- writing


def write_corpus(out, target, seeds):
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    for name, data in seeds:
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
    print("  %-13s %4d seeds" % (target, len(seeds)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quob", required=True)
    ap.add_argument("--vectors", default="")
    ap.add_argument("--oggenc", default=shutil.which("oggenc") or "")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()

    if os.path.isdir(args.out):
        shutil.rmtree(args.out)
    os.makedirs(args.out)
    with tempfile.TemporaryDirectory(prefix="quob-corpus-") as tmp:
        mp3 = encode_seeds(args.quob, tmp)
        if not mp3:
            sys.exit("make_corpus: our encoder gave no MP3 file")
        mp3 += crafted_mp3_seeds(mp3[2][1])
        vectors = vector_seeds(args.vectors, 12288)
        write_corpus(args.out, "mp3_file", mp3 + vectors)
        patterns = [b"\0\0\0\0", b"\xff\xff\xff\xff", b"\x3f\xc8\x05\x82", b"\x7f\x80\x10\xa0"]
        buffer_seeds = []
        for i, (name, data) in enumerate(mp3 + vectors):
            buffer_seeds.append((name, patterns[i % len(patterns)] + data[:16380]))
        write_corpus(args.out, "mp3_buffer", buffer_seeds)
        write_corpus(args.out, "pcm_input", pcm_seeds())
        ogg = ogg_seeds(args.oggenc, args.quob, tmp)
        write_corpus(args.out, "ogg_input", ogg)
        write_corpus(args.out, "sndfile_input", sndfile_seeds(mp3, ogg))
        write_corpus(args.out, "options", option_seeds())
        write_corpus(args.out, "encode_pcm", encode_pcm_seeds())


if __name__ == "__main__":
    main()
