#!/usr/bin/python3
"""Prints the ID3 tags of a file as read by mutagen, one line per item.

    read_id3.py FILE

Version 2 (at the start): "v2 <major>.<revision> <tag size>", then one line
per frame in file order: "<id> <encoding> <text>" for text frames and
"COMM <encoding> <lang> <desc> <text>" for comments (texts repr()-quoted).
Version 1 (the last 128 bytes): "v1", then "<id> <text>" per field.
"""
import sys

from mutagen.id3 import ID3, ID3NoHeaderError, ParseID3v1


def main(path):
    try:
        tag = ID3(path, translate=False, load_v1=False)
        print("v2 %d.%d %d" % (tag.version[1], tag.version[2], tag.size))
        for frame in tag.values():
            if frame.FrameID == "COMM":
                print("COMM %d %r %r %r" % (frame.encoding, frame.lang, frame.desc, frame.text[0]))
            else:
                print("%s %d %r" % (frame.FrameID, frame.encoding, frame.text[0]))
    except ID3NoHeaderError:
        print("no v2")
    with open(path, "rb") as f:
        data = f.read()
    frames = ParseID3v1(data[-128:], v2_version=3) if len(data) >= 128 else None
    if frames is None:
        print("no v1")
        return
    print("v1")
    for key in sorted(frames):
        frame = frames[key]
        print("%s %r" % (frame.FrameID, str(frame.text[0]) if hasattr(frame, "text") else ""))


if __name__ == "__main__":
    main(sys.argv[1])
