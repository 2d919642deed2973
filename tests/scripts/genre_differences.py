#!/usr/bin/python3
"""Compares a genre list with mutagen's table of ID3 version 1 genres.

Reads lines "%3d %s" (number, name) on standard input and prints
"<number> <our name> | <mutagen's name>" for every name that differs,
sorted by number; then "count <n>" with the number of lines read.
"""
import sys

from mutagen.id3 import TCON

GENRES = TCON.GENRES

seen = {}
for line in sys.stdin.read().splitlines():
    number, name = int(line[:3]), line[4:]
    seen[number] = name
for number in sorted(seen):
    theirs = GENRES[number] if number < len(GENRES) else None
    if seen[number] != theirs:
        print("%d %s | %s" % (number, seen[number], theirs))
print("count %d" % len(seen))
