#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus: small "zFED" blocks of raw DEFLATE made by
zlib, with dynamic Huffman codes, from text, binary data and runs.
Usage: make_corpus.py [folder]   (default: the corpus folder beside this script)"""

import os
import random
import struct
import sys
import zlib

WORDS = b"the device bank sound of firmware a style and rhythm demo update to voice tempo in address".split()


def text(rng, size):
    out = bytearray()
    while len(out) < size:
        out += rng.choice(WORDS) + (b"\n" if rng.random() < 0.08 else b" ")
    return bytes(out[:size])


def binary(rng, size):
    out = bytearray()
    value = 0
    while len(out) < size:
        value = (value + rng.randint(-300, 300)) & 0xFFFF
        out += struct.pack("<H", value)
    return bytes(out[:size])


def runs(rng, size):
    out = bytearray()
    while len(out) < size:
        out += bytes([rng.randrange(256)]) * rng.randint(1, 600)
    return bytes(out[:size])


def block(content, level, strategy):
    compressor = zlib.compressobj(level, zlib.DEFLATED, -15, 8, strategy)
    deflate = compressor.compress(content) + compressor.flush()
    return b"zFED" + struct.pack("<II", len(content), 12 + len(deflate)) + deflate


def first_block_is_dynamic(data):
    return (data[12] >> 1) & 3 == 2


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(1)
    made = 0
    for kind in (text, binary, runs):
        for size in (300, 1200, 4000):
            for level, strategy in ((6, zlib.Z_DEFAULT_STRATEGY), (9, zlib.Z_FILTERED), (1, zlib.Z_HUFFMAN_ONLY)):
                data = block(kind(rng, size), level, strategy)
                if not first_block_is_dynamic(data):
                    continue
                name = "%s-%d-level%d-strategy%d" % (kind.__name__, size, level, strategy)
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)
                made += 1
    print("%d seeds in %s" % (made, folder))


if __name__ == "__main__":
    main()
