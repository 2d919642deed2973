#!/usr/bin/python3
"""Prints what mutagen makes of an MP3 file's stream, one line:

    mp3_info.py FILE

"length=<seconds> bitrate=<bit/s> mode=<bitrate mode> rate=<Hz>
channels=<n> xing=<frames or -1> vbr_scale=<n or -1>": the length, bitrate
and bitrate mode mutagen derives (from a Xing frame when there is one), and
the frame count and VBR scale of that frame as mutagen's own Xing reader
finds them at the start of the audio. "error <text>" when mutagen refuses
the file.
"""
import sys

from mutagen.mp3 import MP3, HeaderNotFoundError
from mutagen.mp3._util import XingHeader, XingHeaderError
from mutagen.id3 import ID3, ID3NoHeaderError


def xing_fields(path):
    with open(path, "rb") as f:
        data = f.read()
    start = 0
    try:
        start = ID3(path).size
    except ID3NoHeaderError:
        pass
    pos = data.find(b"Xing", start, start + 64)
    if pos < 0:
        return -1, -1
    import io
    try:
        x = XingHeader(io.BytesIO(data[pos:pos + 200]))
    except XingHeaderError:
        return -1, -1
    return x.frames, x.vbr_scale


def main(path):
    try:
        info = MP3(path).info
    except HeaderNotFoundError as e:
        print("error %s" % e)
        return
    frames, scale = xing_fields(path)
    print("length=%.6f bitrate=%d mode=%s rate=%d channels=%d xing=%d vbr_scale=%d" % (
        info.length, info.bitrate, str(info.bitrate_mode).split(".")[-1], info.sample_rate,
        info.channels, frames, scale))


if __name__ == "__main__":
    main(sys.argv[1])
