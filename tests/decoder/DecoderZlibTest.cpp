// zlib's own streams, from a few bytes to a few megabytes: every stream whose
// blocks are all dynamic decodes byte for byte, every other one is refused.

#include "DecodeBoth.h"
#include "DeflateWriter.h"
#include "StreamKinds.h"
#include "ZlibSamples.h"

#include <random>
#include <string>

namespace
{
using namespace decodertest;

struct Strategy
{
    const char* name;
    int value;
};

const Strategy strategies[] = { { "default", Z_DEFAULT_STRATEGY },
                                { "filtered", Z_FILTERED },
                                { "huffman-only", Z_HUFFMAN_ONLY },
                                { "rle", Z_RLE },
                                { "fixed", Z_FIXED } };

const SampleKind kinds[] = { SampleKind::text, SampleKind::binary, SampleKind::random, SampleKind::runs,
                             SampleKind::mixed };

// Decodes zlib's stream of content and checks the outcome; true when it decoded.
bool decodesLikeZlib (const std::vector<uint8_t>& content, const std::vector<uint8_t>& deflate)
{
    const bool dynamic = allDynamic (zlibBlockTypes (deflate, content.size()));
    const auto decoded = decodeBoth (makeBlock ((uint32_t) content.size(), deflate), (uint32_t) content.size());
    if (! dynamic)
    {
        EXPECT_EQ (decoded.result, -1) << "a stream with a stored or fixed-code block";
        return false;
    }
    EXPECT_EQ (decoded.result, (int) content.size());
    EXPECT_TRUE (decoded.bytes == content) << "content differs";
    return decoded.result > 0;
}

TEST (DecoderZlib, EveryLevelAndStrategy)
{
    int decoded = 0;
    int refused = 0;
    for (const auto kind : kinds)
    {
        const auto content = makeContent (kind, 150000, 7);
        for (const auto& strategy : strategies)
            for (int level = 1; level <= 9; ++level)
            {
                SCOPED_TRACE (std::string (kindName (kind)) + ", " + strategy.name + ", level "
                              + std::to_string (level));
                const auto deflate = zlibDeflate (content, level, strategy.value);
                ASSERT_FALSE (deflate.empty());
                (decodesLikeZlib (content, deflate) ? decoded : refused)++;
            }
    }
    // Both outcomes must have been seen, or the table above tests less than it seems to.
    EXPECT_GT (decoded, 100);
    EXPECT_GT (refused, 45);
}

TEST (DecoderZlib, SizesFromBytesToMegabytes)
{
    const size_t sizes[] = { 1, 2, 3, 17, 100, 258, 1000, 4096, 16383, 65536, 65537, 300001, 3u << 20 };
    int decoded = 0;
    for (const auto kind : { SampleKind::text, SampleKind::binary, SampleKind::mixed, SampleKind::runs })
        for (const size_t size : sizes)
            for (const int level : { 1, 6, 9 })
            {
                if (size > 300001 && level != 6)
                    continue; // the multi-megabyte streams once per kind keep the suite quick
                SCOPED_TRACE (std::string (kindName (kind)) + ", " + std::to_string (size) + " bytes, level "
                              + std::to_string (level));
                const auto content = makeContent (kind, size, (uint32_t) size);
                if (decodesLikeZlib (content, zlibDeflate (content, level, Z_DEFAULT_STRATEGY)))
                    ++decoded;
            }
    EXPECT_GE (decoded, 50); // small contents get fixed-code blocks from zlib
}

TEST (DecoderZlib, SmallWindowsAndMemoryLevels)
{
    // Memory level 1 makes blocks of a few hundred symbols, many of them fixed-code.
    const auto content = makeContent (SampleKind::binary, 400000, 3);
    int decoded = 0;
    for (int windowBits = 9; windowBits <= 15; ++windowBits)
        for (const int memLevel : { 1, 9 })
        {
            SCOPED_TRACE ("window bits " + std::to_string (windowBits) + ", memory level " + std::to_string (memLevel));
            if (decodesLikeZlib (content, zlibDeflate (content, 9, Z_DEFAULT_STRATEGY, windowBits, memLevel)))
                ++decoded;
        }
    EXPECT_GE (decoded, 5);
}

TEST (DecoderZlib, NeverWritesPastSize)
{
    // Whatever room the buffer has beyond size, nothing there changes: not when
    // the content fits, and not when a size field that falls short of the content
    // stops decoding with -1.
    const auto content = makeContent (SampleKind::text, 200000, 11);
    const auto deflate = zlibDeflate (content, 6, Z_DEFAULT_STRATEGY);
    ASSERT_TRUE (allDynamic (zlibBlockTypes (deflate, content.size())));

    for (const uint32_t shortBy : { 0u, 1u, 2u, 7u, 100u, 257u, 4000u, 150000u })
        for (const auto decoder : { &MemUnZip, &MemUnZipBitByBit })
        {
            SCOPED_TRACE ("short by " + std::to_string (shortBy)
                          + (decoder == &MemUnZip ? ", tables" : ", bit by bit"));
            const auto size = (uint32_t) content.size() - shortBy;
            const auto block = makeBlock (size, deflate);
            std::vector<uint8_t> out (content.size() + 512, 0xA5);
            EXPECT_EQ (decoder (block.data(), (uint32_t) block.size(), out.data(), (uint32_t) out.size()),
                       shortBy == 0 ? (int) size : -1);
            EXPECT_TRUE (std::equal (content.begin(), content.begin() + 1000, out.begin())) << "decoded from the start";
            EXPECT_TRUE (std::all_of (out.begin() + size, out.end(), [] (uint8_t b) { return b == 0xA5; }))
                << "written past size";
        }
}

TEST (DecoderZlib, DamagedStreamsGetTheSameAnswerFromBothPaths)
{
    // Flipped bits, overwritten bytes, cuts and wrong sizes in real streams;
    // decodeBoth fails the test on any difference between the two paths.
    std::vector<std::vector<uint8_t>> blocks { makeTwoBlockSample().block };
    for (const auto kind : { SampleKind::text, SampleKind::binary, SampleKind::runs })
    {
        const auto content = makeContent (kind, 40000, 5);
        blocks.push_back (makeBlock ((uint32_t) content.size(), zlibDeflate (content, 9, Z_DEFAULT_STRATEGY)));
    }

    std::mt19937 random (2024);
    int codesSeen[12] = {};
    for (int round = 0; round < 3000; ++round)
    {
        auto block = blocks[(size_t) round % blocks.size()];
        const auto size = sizeField (block);
        switch (random() % 4)
        {
            case 0: block[12 + random() % (block.size() - 12)] ^= (uint8_t) (1u << (random() % 8)); break;
            case 1: block[12 + random() % std::min<size_t> (block.size() - 12, 200)] = (uint8_t) random(); break;
            case 2:
                block.resize (12 + random() % (block.size() - 12));
                block = makeBlock (size, std::vector<uint8_t> (block.begin() + 12, block.end()));
                break;
            default:
                block[12 + random() % (block.size() - 12)] ^= (uint8_t) (1u << (random() % 8));
                block[4] ^= 1; // a size field off by one as well
                break;
        }
        SCOPED_TRACE ("round " + std::to_string (round));
        const int result = decodeBoth (block.data(), (uint32_t) block.size(), size + 1).result;
        ++codesSeen[result > 0 ? 0 : -result];
    }
    // Damage this varied must reach most of the failure codes.
    int kindsSeen = 0;
    for (int count : codesSeen)
        kindsSeen += count > 0 ? 1 : 0;
    EXPECT_GE (kindsSeen, 6);
}
TEST (DecoderZlib, TheStreamKinds)
{
    // The kinds the decoder is measured on (English prose, executables, audio,
    // short periods, long runs, the sample release's files), 192 KiB of each,
    // from zlib at three levels and with its run-length strategy.
    for (const auto& kind : StreamKinds::allKinds (192 * 1024))
    {
        SCOPED_TRACE (kind.name);
        ASSERT_FALSE (kind.content.empty()) << "no content: it needs " << StreamKinds::sourceOf (kind.name);
        for (const int level : { 1, 6, 9 })
            for (const int strategy : { Z_DEFAULT_STRATEGY, Z_RLE })
            {
                SCOPED_TRACE ("level " + std::to_string (level) + (strategy == Z_RLE ? ", run-length" : ""));
                decodesLikeZlib (kind.content, zlibDeflate (kind.content, level, strategy));
            }
    }
}
} // namespace
