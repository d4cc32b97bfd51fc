/*
 * Encodes DEFLATE data bit by bit and wraps it in a block header. Everything goes through one bit
 * sink: Huffman codes are derived from code lengths, and a dynamic block writer sends those
 * lengths first, then symbols and extra bits. Blocks sharing a sink follow each other without
 * padding, so the calls must come in stream order, and each block needs its end marker before the
 * next begins.
 */
#include "DeflateWriter.h"

#include "DeflateTables.h"
#include "NoxZipFormat.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace decodertest
{
namespace
{
using DeflateTables::codeLengthOrder;
using DeflateTables::distanceBase;
using DeflateTables::distanceExtra;
using DeflateTables::lengthBase;
using DeflateTables::lengthExtra;

// The table entry whose range holds value: the last base not above it.
int slotOf (const uint16_t* base, int entries, int value)
{
    // The search runs downwards without a lower bound, so value must be at least base[0]: 3 for
    // lengths, 1 for distances. Distance 4 gives slot 3.
    int slot = entries - 1;
    while (base[slot] > value)
        --slot;
    return slot;
}
} // namespace

void BitWriter::put (uint32_t value, int count)
{
    for (int i = 0; i < count; ++i, ++bitCount)
    {
        // bitCount runs over the whole stream, so a multiple of 8 means the last byte is full or
        // none exists yet.
        if (bitCount % 8 == 0)
            data.push_back (0);
        data.back() |= (uint8_t) (((value >> i) & 1u) << (bitCount % 8));
    }
}

void BitWriter::startBlock (bool final, int type)
{
    put (final ? 1u : 0u, 1);
    put ((uint32_t) type, 2);
}

void BitWriter::padToByte()
{
    // The outer remainder makes this write nothing at a boundary; after 11 bits it writes 5.
    put (0, (8 - bitCount % 8) % 8);
}

void BitWriter::putCode (uint32_t code, int length)
{
    for (int i = length - 1; i >= 0; --i)
        put ((code >> i) & 1u, 1);
}

std::vector<uint8_t> BitWriter::bytes() const
{
    return data;
}

CanonicalCode::CanonicalCode (std::vector<int> codeLengths) : lengths (std::move (codeLengths)), codes (lengths.size())
{
    // Codes of one length are consecutive, in symbol order, after all shorter ones.
    int count[16] = {};
    for (int length : lengths)
        ++count[length];
    // Unused symbols must not take up code space, or every later code would shift.
    count[0] = 0;
    uint32_t next[16] = {};
    uint32_t code = 0;
    for (int length = 1; length < 16; ++length)
    {
        // Lengths 2, 1, 0, 2 give next[1] = 0 and next[2] = (0 + 1) << 1 = 2, so the symbols get
        // 10, 0, no code and 11. Nothing checks that the code is complete.
        code = (code + (uint32_t) count[length - 1]) << 1;
        next[length] = code;
    }
    for (size_t symbol = 0; symbol < lengths.size(); ++symbol)
        if (lengths[symbol] != 0)
            codes[symbol] = next[lengths[symbol]]++;
}

void CanonicalCode::write (BitWriter& out, int symbol) const
{
    // A symbol of length 0 has no code; writing it would add no bits and silently change the
    // stream's meaning.
    assert (lengths[(size_t) symbol] != 0);
    out.putCode (codes[(size_t) symbol], lengths[(size_t) symbol]);
}

std::vector<int> completeLiteralLengths()
{
    // 226 codes of 8 bits and 60 of 9 bits fill the code space exactly.
    std::vector<int> lengths (286, 8);
    // In units of 9-bit codes this is 226 * 2 + 60 = 512 = 2^9.
    for (size_t symbol = 226; symbol < lengths.size(); ++symbol)
        lengths[symbol] = 9;
    return lengths;
}

std::vector<int> completeDistanceLengths()
{
    // 2 codes of 4 bits and 28 of 5 bits.
    std::vector<int> lengths (30, 5);
    lengths[0] = lengths[1] = 4;
    return lengths;
}

void writeDynamicHeader (BitWriter& out, bool final, int hlit, int hdist, int hclen,
                         const std::vector<int>& codeLengthLengths)
{
    out.startBlock (final, 2);
    out.put ((uint32_t) hlit, 5);
    out.put ((uint32_t) hdist, 5);
    out.put ((uint32_t) hclen, 4);
    // Only hclen + 4 lengths are sent, so hclen may be at most 15, which covers all 19 symbols.
    for (int i = 0; i < hclen + 4; ++i)
        out.put ((uint32_t) codeLengthLengths[(size_t) codeLengthOrder[i]], 3);
}

DynamicBlockWriter::DynamicBlockWriter (BitWriter& output, bool final, std::vector<int> literalLengths,
                                        std::vector<int> distanceLengths)
    : out (output), literalCode (literalLengths), distanceCode (distanceLengths)
{
    // Code-length code: the lengths 0 to 15 with 4-bit codes (complete), no repeats.
    std::vector<int> codeLengthLengths (19, 0);
    for (int symbol = 0; symbol < 16; ++symbol)
        codeLengthLengths[(size_t) symbol] = 4;
    writeDynamicHeader (out, final, (int) literalLengths.size() - 257, (int) distanceLengths.size() - 1, 15,
                        codeLengthLengths);

    const CanonicalCode codeLengthCode (codeLengthLengths);
    for (int length : literalLengths)
        codeLengthCode.write (out, length);
    for (int length : distanceLengths)
        codeLengthCode.write (out, length);
}

DynamicBlockWriter& DynamicBlockWriter::literal (uint8_t byte)
{
    literalCode.write (out, byte);
    return *this;
}

DynamicBlockWriter& DynamicBlockWriter::literals (const std::vector<uint8_t>& bytes)
{
    for (uint8_t byte : bytes)
        literal (byte);
    return *this;
}

DynamicBlockWriter& DynamicBlockWriter::lengthOnly (int length)
{
    // Length 258 has its own symbol, 285, without extra bits. Others search the first 28 slots: 20
    // falls in slot 12 (base 19), giving symbol 269 and extra value 1.
    const int slot = length == 258 ? 28 : slotOf (lengthBase, 28, length);
    literalCode.write (out, 257 + slot);
    out.put ((uint32_t) (length - lengthBase[slot]), lengthExtra[slot]);
    return *this;
}

DynamicBlockWriter& DynamicBlockWriter::match (int length, int distance)
{
    lengthOnly (length);
    const int slot = slotOf (distanceBase, 30, distance);
    distanceCode.write (out, slot);
    out.put ((uint32_t) (distance - distanceBase[slot]), distanceExtra[slot]);
    return *this;
}

void DynamicBlockWriter::end()
{
    // Symbol 256 ends the block; without it a decoder would read the next block's header as more
    // codes.
    literalCode.write (out, 256);
}

std::vector<uint8_t> makeBlock (uint32_t size, uint32_t totalLength, const std::vector<uint8_t>& deflate)
{
    std::vector<uint8_t> block (BlockHeader::headerBytes + deflate.size());
    BlockHeader::write (block.data(), size, totalLength);
    std::copy (deflate.begin(), deflate.end(), block.begin() + BlockHeader::headerBytes);
    return block;
}

std::vector<uint8_t> makeBlock (uint32_t size, const std::vector<uint8_t>& deflate)
{
    // The length is derived here; the other overload writes whatever total it is given, even one
    // that contradicts the data.
    return makeBlock (size, (uint32_t) (BlockHeader::headerBytes + deflate.size()), deflate);
}

SampleBlock makeTwoBlockSample()
{
    SampleBlock sample;
    auto& content = sample.content;
    BitWriter bits;
    {
        DynamicBlockWriter first (bits, false, completeLiteralLengths(), completeDistanceLengths());
        const std::vector<uint8_t> text { 'a', 'b', 'c', 'a', 'b', 'c', 'd' };
        first.literals (text).match (5, 4).match (258, 1).literal (0xFF);
        content = text;
        // Copying byte by byte matters: the match is longer than its distance, so the fifth byte
        // repeats the first one copied.
        for (int i = 0; i < 5; ++i)
            content.push_back (content[content.size() - 4]);
        content.insert (content.end(), 258, content.back());
        content.push_back (0xFF);
        first.end();
    }
    {
        DynamicBlockWriter second (bits, true, completeLiteralLengths(), completeDistanceLengths());
        // A match that reaches back into the first block, and one reaching the first byte.
        second.match (10, 12).literal (0x00).match (3, (int) content.size() + 11);
        for (int i = 0; i < 10; ++i)
            content.push_back (content[content.size() - 12]);
        content.push_back (0x00);
        for (int i = 0; i < 3; ++i)
            content.push_back (content[i]);
        second.end();
    }
    sample.block = makeBlock ((uint32_t) content.size(), bits.bytes());
    return sample;
}
} // namespace decodertest
