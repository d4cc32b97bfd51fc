#pragma once

// Builds DEFLATE streams and "zFED" blocks by hand, down to single bits, so that
// a test can state exactly which header field or code is wrong.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace decodertest
{
// Bits packed least significant bit first, as DEFLATE packs them.
class BitWriter
{
public:
    // The low count bits of value, least significant first (header fields, extra bits).
    void put (uint32_t value, int count);

    // A DEFLATE block's first three bits: BFINAL and BTYPE.
    void startBlock (bool final, int type);

    // Zero bits up to the next byte boundary, as before a stored block's lengths.
    void padToByte();

    // A Huffman code of the given length, most significant code bit first.
    void putCode (uint32_t code, int length);

    // The bytes written so far, the last one padded with zero bits.
    std::vector<uint8_t> bytes() const;

private:
    std::vector<uint8_t> data;
    int bitCount = 0;
};

// A canonical Huffman code built from code lengths (0 = symbol unused).
class CanonicalCode
{
public:
    explicit CanonicalCode (std::vector<int> lengths);

    void write (BitWriter& out, int symbol) const;
    int length (int symbol) const { return lengths[(size_t) symbol]; }
    int size() const { return (int) lengths.size(); }

private:
    std::vector<int> lengths;
    std::vector<uint32_t> codes;
};

// Code lengths of complete codes over all 286 literal/length symbols and all 30
// distance symbols, for blocks where the code itself is not what is tested.
std::vector<int> completeLiteralLengths();
std::vector<int> completeDistanceLengths();

// Writes one dynamic block: the header (code lengths sent with a complete
// code-length code of 4-bit codes for the lengths 0 to 15), then the caller's
// literals and matches, then end().
class DynamicBlockWriter
{
public:
    DynamicBlockWriter (BitWriter& out, bool final, std::vector<int> literalLengths, std::vector<int> distanceLengths);

    DynamicBlockWriter& literal (uint8_t byte);
    DynamicBlockWriter& literals (const std::vector<uint8_t>& bytes);
    DynamicBlockWriter& match (int length, int distance);
    // A length symbol followed by its extra bits only, for streams that break off there.
    DynamicBlockWriter& lengthOnly (int length);
    void end();

private:
    BitWriter& out;
    CanonicalCode literalCode;
    CanonicalCode distanceCode;
};

// The header fields of a dynamic block written field by field, for headers that
// are wrong on purpose. codeLengthLengths are given in symbol order (0 to 18) and
// sent in the format's permuted order, hclen + 4 of them.
void writeDynamicHeader (BitWriter& out, bool final, int hlit, int hdist, int hclen,
                         const std::vector<int>& codeLengthLengths);

// A "zFED" block around a raw DEFLATE stream; totalLength counts the header too.
std::vector<uint8_t> makeBlock (uint32_t size, const std::vector<uint8_t>& deflate);
std::vector<uint8_t> makeBlock (uint32_t size, uint32_t totalLength, const std::vector<uint8_t>& deflate);

// The whole set of one block's bytes and the content it must decode to.
struct SampleBlock
{
    std::vector<uint8_t> block;
    std::vector<uint8_t> content;
};

// Two dynamic blocks with literals, short and long matches and overlapping copies.
SampleBlock makeTwoBlockSample();
} // namespace decodertest
