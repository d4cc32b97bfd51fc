#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus: small "zFED" blocks of raw DEFLATE made by
zlib, with dynamic Huffman codes, from text, binary data and runs; and blocks
written symbol by symbol that reach the edges of the table-driven decoder's
fast loop: every distance from 1 to 9 with 258-byte matches, matches that end
near the output's end, and codes of 11 to 15 bits.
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


LENGTH_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131,
               163, 195, 227, 258]
LENGTH_EXTRA = [0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0]
DISTANCE_BASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537, 2049,
                 3073, 4097, 6145, 8193, 12289, 16385, 24577]
DISTANCE_EXTRA = [0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13]
LENGTH_ORDER = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15]


class Bits:
    """Bits packed least significant first, as DEFLATE packs them."""

    def __init__(self):
        self.value = 0
        self.count = 0

    def put(self, value, count):
        self.value |= (value & ((1 << count) - 1)) << self.count
        self.count += count

    def code(self, code, length):
        """A Huffman code, most significant bit first."""
        self.put(int(format(code, "0%db" % length)[::-1], 2), length)

    def bytes(self):
        return self.value.to_bytes((self.count + 7) // 8, "little")


def canonical(lengths):
    """The canonical codes of the lengths (0 = unused)."""
    codes, code = [0] * len(lengths), 0
    for length in range(1, 16):
        for symbol, symbol_length in enumerate(lengths):
            if symbol_length == length:
                codes[symbol] = code
                code += 1
        code <<= 1
    return codes


def find(bases, value):
    return max(i for i, base in enumerate(bases) if base <= value)


def dynamic_block(literal_lengths, distance_lengths, symbols):
    """One final dynamic block: the lengths sent as 4-bit codes of the code-length
    code's symbols 0 to 15, then the symbols: ints are literals, (length, distance)
    pairs matches. Returns the stream and its content."""
    out = Bits()
    out.put(1, 1)
    out.put(2, 2)
    out.put(len(literal_lengths) - 257, 5)
    out.put(len(distance_lengths) - 1, 5)
    out.put(15, 4)
    for symbol in LENGTH_ORDER:
        out.put(4 if symbol < 16 else 0, 3)
    for length in literal_lengths + distance_lengths:
        out.code(length, 4)
    literal_codes, distance_codes = canonical(literal_lengths), canonical(distance_lengths)
    content = bytearray()
    for item in symbols:
        if isinstance(item, int):
            out.code(literal_codes[item], literal_lengths[item])
            content.append(item)
            continue
        length, distance = item
        i = find(LENGTH_BASE, length) if length < 258 else 28
        out.code(literal_codes[257 + i], literal_lengths[257 + i])
        out.put(length - LENGTH_BASE[i], LENGTH_EXTRA[i])
        j = find(DISTANCE_BASE, distance)
        out.code(distance_codes[j], distance_lengths[j])
        out.put(distance - DISTANCE_BASE[j], DISTANCE_EXTRA[j])
        for _ in range(length):
            content.append(content[-distance])
    out.code(literal_codes[256], literal_lengths[256])
    return out.bytes(), bytes(content)


def zfed(deflate, size):
    return b"zFED" + struct.pack("<II", size, 12 + len(deflate)) + deflate


def edge_seeds(rng):
    """Blocks at the fast loop's edges, by name."""
    # Complete codes: 226 literal/length codes of 8 bits and 60 of 9; distances 2 of 4 bits and 28 of 5.
    plain_literals = [8] * 226 + [9] * 60
    plain_distances = [4, 4] + [5] * 28
    for distance in range(1, 10):
        symbols = [rng.randrange(256) for _ in range(distance)] + [(258, distance)] * 3
        symbols += [(3, distance), (4, distance), (131, distance)] + [rng.randrange(256) for _ in range(40)]
        deflate, content = dynamic_block(plain_literals, plain_distances, symbols)
        yield "edge-distance%d" % distance, zfed(deflate, len(content))
    for tail in (0, 1, 39, 40, 41, 257, 297, 298, 299, 300):
        symbols = [rng.randrange(256) for _ in range(300)] + [(258, 1 + tail % 9)] + [rng.randrange(256)] * tail
        deflate, content = dynamic_block(plain_literals, plain_distances, symbols)
        yield "edge-tail%d" % tail, zfed(deflate, len(content))
    # Codes of 1 to 15 bits: 16 symbols with the lengths 1 to 14 and 15 twice.
    long_literals = [0] * 286
    for i, symbol in enumerate([101, 116, 97, 111, 105, 257, 110, 258, 115, 265, 104, 270, 114, 285, 100, 256]):
        long_literals[symbol] = min(i + 1, 15)
    long_distances = [0] * 30
    for i, symbol in enumerate([0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 25, 29]):
        long_distances[symbol] = min(i + 1, 15)
    letters = [101, 116, 97, 111, 105, 110, 115, 104, 114, 100]
    symbols = [rng.choice(letters) for _ in range(600)]
    for _ in range(60):
        symbols += [(rng.choice([3, 4, 11, 12, 23, 26, 258]), rng.choice([1, 2, 3, 4, 5, 8, 9, 12, 17, 33, 65, 129, 257])),
                    rng.choice(letters), rng.choice(letters)]
    deflate, content = dynamic_block(long_literals, long_distances, symbols)
    yield "edge-long-codes", zfed(deflate, len(content))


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
    for name, data in edge_seeds(rng):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        made += 1
    print("%d seeds in %s" % (made, folder))


if __name__ == "__main__":
    main()
