// The table-driven path against the bit-by-bit path and against the content a
// stream was written from: every distance from 1 to 40 with every length
// class, codes of up to 15 bits, matches that end right at the output's end,
// and streams that end right at the input's end.

#include "DecodeBoth.h"
#include "DeflateWriter.h"

#include <memory>
#include <random>
#include <string>

namespace
{
using namespace decodertest;

// Writes symbols into one final dynamic block and keeps the content they stand for.
class StreamWithContent
{
public:
    StreamWithContent (std::vector<int> literalLengths, std::vector<int> distanceLengths)
        : writer (bits, true, std::move (literalLengths), std::move (distanceLengths))
    {
    }

    void literal (uint8_t byte)
    {
        writer.literal (byte);
        content.push_back (byte);
    }
    void match (int length, int distance)
    {
        writer.match (length, distance);
        for (int i = 0; i < length; ++i)
            content.push_back (content[content.size() - (size_t) distance]);
    }
    // The "zFED" block, with trailing bytes after the stream.
    std::vector<uint8_t> finish (const std::vector<uint8_t>& trailing = {})
    {
        writer.end();
        auto deflate = bits.bytes();
        deflate.insert (deflate.end(), trailing.begin(), trailing.end());
        return makeBlock ((uint32_t) content.size(), deflate);
    }

    std::vector<uint8_t> content;

private:
    BitWriter bits;
    DynamicBlockWriter writer;
};

// Decodes with both paths from a buffer holding exactly the block's bytes, into
// an output of exactly size bytes, so that the sanitizers catch any access
// beyond either; the two paths must agree (decodeBoth).
Decoded decodeExact (const std::vector<uint8_t>& block)
{
    const std::unique_ptr<uint8_t[]> exact (new uint8_t[block.size()]);
    std::copy (block.begin(), block.end(), exact.get());
    return decodeBoth (exact.get(), (uint32_t) block.size(), sizeField (block));
}

// The shortest and the longest length of every length symbol, 3 to 258.
std::vector<int> lengthClasses()
{
    const int bases[] = { 3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                          31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258 };
    std::vector<int> lengths;
    for (size_t i = 0; i + 1 < std::size (bases); ++i)
    {
        lengths.push_back (bases[i]);
        if (bases[i + 1] - 1 != bases[i])
            lengths.push_back (bases[i + 1] - 1);
    }
    lengths.push_back (258);
    return lengths;
}

TEST (DecoderFastPath, EveryDistanceWithEveryLengthClass)
{
    // Each distance in a stream of its own, every length after literals that are
    // not a period of it, so that each copy shows where it read from.
    std::mt19937 random (77);
    for (int distance = 1; distance <= 40; ++distance)
    {
        SCOPED_TRACE ("distance " + std::to_string (distance));
        StreamWithContent stream (completeLiteralLengths(), completeDistanceLengths());
        for (int i = 0; i < 64; ++i)
            stream.literal ((uint8_t) random());
        for (const int length : lengthClasses())
        {
            stream.match (length, distance);
            for (int i = 0; i < 3; ++i)
                stream.literal ((uint8_t) random());
        }
        // A long tail keeps every match above inside the fast loop's margins.
        for (int i = 0; i < 600; ++i)
            stream.literal ((uint8_t) random());

        const auto decoded = decodeExact (stream.finish());
        ASSERT_EQ (decoded.result, (int) stream.content.size());
        EXPECT_TRUE (decoded.bytes == stream.content);
    }
}

// Complete codes whose longest codes have 15 bits: a literal/length code of 16
// symbols with the lengths 1 to 14 and 15 twice, a distance code alike.
std::vector<int> longLiteralLengths()
{
    std::vector<int> lengths (286, 0);
    const int symbols[] = { 'e', 't', 'a', 'o', 'i', 257, 'n', 258, 's', 265, 'h', 270, 'r', 285, 'd', 256 };
    for (size_t i = 0; i < std::size (symbols); ++i)
        lengths[(size_t) symbols[i]] = std::min ((int) i + 1, 15);
    return lengths;
}

std::vector<int> longDistanceLengths()
{
    std::vector<int> lengths (30, 0);
    const int symbols[] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 25, 29 };
    for (size_t i = 0; i < std::size (symbols); ++i)
        lengths[(size_t) symbols[i]] = std::min ((int) i + 1, 15);
    return lengths;
}

TEST (DecoderFastPath, CodesOfFifteenBits)
{
    // Literals, lengths and distances of every code length from 1 to 15, the
    // 15-bit ones included, mixed at random; long codes need the subtables.
    const uint8_t literals[] = { 'e', 't', 'a', 'o', 'i', 'n', 's', 'h', 'r', 'd' };
    const int lengths[] = { 3, 4, 11, 12, 23, 26, 258 };
    const std::pair<int, int> distances[] = { { 1, 1 },     { 2, 2 },       { 3, 3 },       { 4, 4 },
                                              { 5, 6 },     { 7, 8 },       { 9, 12 },      { 13, 16 },
                                              { 17, 24 },   { 33, 48 },     { 65, 96 },     { 129, 192 },
                                              { 257, 384 }, { 1025, 1536 }, { 6145, 8192 }, { 24577, 32768 } };
    std::mt19937 random (15);
    StreamWithContent stream (longLiteralLengths(), longDistanceLengths());
    while (stream.content.size() < 200000)
    {
        if (random() % 3 != 0 || stream.content.size() < 40000)
        {
            stream.literal (literals[random() % std::size (literals)]);
            continue;
        }
        const auto [lowest, highest] = distances[random() % std::size (distances)];
        stream.match (lengths[random() % std::size (lengths)],
                      lowest + (int) (random() % (uint32_t) (highest - lowest + 1)));
    }
    const auto decoded = decodeExact (stream.finish());
    ASSERT_EQ (decoded.result, (int) stream.content.size());
    EXPECT_TRUE (decoded.bytes == stream.content);
}

TEST (DecoderFastPath, MatchesThatEndAtTheOutputsEnd)
{
    // A 258-byte match, then tail literals, for every tail that puts the match's
    // end from right at the output's end to past the fast loop's margin; the
    // size field exact, one short and one over (both -1). Nothing is written
    // past size.
    std::mt19937 random (258);
    for (int tail = 0; tail <= 320; ++tail)
        for (const int distance : { 1, 3, 8, 9, 300 })
        {
            SCOPED_TRACE ("tail " + std::to_string (tail) + ", distance " + std::to_string (distance));
            StreamWithContent stream (completeLiteralLengths(), completeDistanceLengths());
            for (int i = 0; i < 700; ++i)
                stream.literal ((uint8_t) random());
            stream.match (258, distance);
            for (int i = 0; i < tail; ++i)
                stream.literal ((uint8_t) random());
            const auto block = stream.finish();
            const auto size = (uint32_t) stream.content.size();

            for (const int64_t off : { 0, -1, 1 })
            {
                const auto field = (uint32_t) (size + off);
                auto sized = block;
                for (int i = 0; i < 4; ++i)
                    sized[BlockHeader::sizeField + (size_t) i] = (uint8_t) (field >> (8 * i));
                std::vector<uint8_t> out (size + 64, 0xA5);
                const int fast = MemUnZip (sized.data(), (uint32_t) sized.size(), out.data(), field);
                const int careful = decodeBoth (sized, field).result;
                EXPECT_EQ (fast, off == 0 ? (int) size : -1);
                EXPECT_EQ (fast, careful);
                EXPECT_TRUE (std::all_of (out.begin() + field, out.end(), [] (uint8_t b) { return b == 0xA5; }))
                    << "written past size";
                if (off == 0)
                {
                    EXPECT_TRUE (std::equal (stream.content.begin(), stream.content.end(), out.begin()));
                }
            }
        }
}

TEST (DecoderFastPath, StreamsThatEndAtTheInputsEnd)
{
    // The stream's last byte is the block's last readable byte, or trailing
    // bytes of any value follow it; every cut short of the end is -1. The
    // block's buffer holds not a byte more than totalLength.
    std::mt19937 random (8);
    StreamWithContent stream (completeLiteralLengths(), completeDistanceLengths());
    while (stream.content.size() < 5000)
        if (random() % 4 == 0 && stream.content.size() > 300)
            stream.match (3 + (int) (random() % 256), 1 + (int) (random() % 300));
        else
            stream.literal ((uint8_t) random());
    const auto size = (uint32_t) stream.content.size();
    const auto exact = stream.finish();

    for (size_t trailing = 0; trailing <= 40; ++trailing)
        for (const uint8_t fill : { 0x00, 0xFF })
        {
            SCOPED_TRACE (std::to_string (trailing) + " trailing bytes of " + std::to_string (fill));
            auto block = exact;
            block.insert (block.end(), trailing, fill);
            block = makeBlock (size, std::vector<uint8_t> (block.begin() + BlockHeader::headerBytes, block.end()));
            const auto decoded = decodeExact (block);
            ASSERT_EQ (decoded.result, (int) size);
            EXPECT_TRUE (decoded.bytes == stream.content);
        }

    for (size_t cut = 1; cut <= 64; ++cut)
    {
        SCOPED_TRACE ("cut by " + std::to_string (cut));
        const std::vector<uint8_t> deflate (exact.begin() + BlockHeader::headerBytes,
                                            exact.end() - (std::ptrdiff_t) cut);
        EXPECT_EQ (decodeExact (makeBlock (size, deflate)).result, -1);
    }
}
} // namespace
