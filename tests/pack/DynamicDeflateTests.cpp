// The packer's encoder: what it writes must come back byte for byte through the
// program's decoder, in dynamic-code blocks only, whatever the content.

#include "ArchiveContent.h"
#include "DynamicDeflate.h"
#include "NoxZip.h"
#include "StreamKinds.h"
#include "ZlibSamples.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <random>
#include <string>

namespace
{
using Bytes = std::vector<uint8_t>;
using decodertest::SampleKind;

// The sequence of std::mt19937 is fixed by the standard, so the same seed gives the same bytes
// everywhere and a failing case can be run again with identical content.
Bytes randomBytes (size_t size, uint32_t seed)
{
    std::mt19937 random (seed);
    Bytes b (size);
    for (auto& byte : b)
        byte = (uint8_t) random();
    return b;
}

// 16-bit little-endian samples: two tones and a little noise.
Bytes audio16 (size_t samples)
{
    std::mt19937 random (7);
    Bytes b;
    for (size_t i = 0; i < samples; ++i)
    {
        // The noise term runs from -200 to 199, so a sample stays between -10200 and 10199 and
        // fits int16_t. Two bytes are written per sample: 100000 samples make 200000 bytes of
        // content.
        const auto sample = (int16_t) (8000.0 * std::sin ((double) i * 0.01) + 2000.0 * std::sin ((double) i * 0.37)
                                       + (double) (random() % 400) - 200.0);
        b.push_back ((uint8_t) sample);
        b.push_back ((uint8_t) ((uint16_t) sample >> 8));
    }
    return b;
}

// Patterns of 2 to 7 random bytes, each repeated a few dozen times.
Bytes shortPeriods (size_t size)
{
    std::mt19937 random (11);
    Bytes b;
    while (b.size() < size)
    {
        // 2 + 0..5 gives the pattern length and 10 + 0..59 the repeats, so one turn adds from 2 *
        // 10 = 20 bytes to 7 * 69 = 483. The last turn may go past size, hence the cut after the
        // loop.
        const Bytes pattern = randomBytes (2 + random() % 6, random());
        for (int k = 10 + (int) (random() % 60); k > 0; --k)
            b.insert (b.end(), pattern.begin(), pattern.end());
    }
    b.resize (size);
    return b;
}

// Runs of exactly the longest match and one either side of it.
Bytes runsAroundTheLongestMatch()
{
    Bytes b;
    // Lengths go 257, 258, 259, 257 and so on, around deflate's match limit of 258. Since 37 is
    // odd, the 60 fill bytes are distinct modulo 256, so neighbouring runs do not merge into
    // longer ones.
    for (int i = 0; i < 60; ++i)
        b.insert (b.end(), (size_t) (257 + i % 3), (uint8_t) (i * 37));
    return b;
}

// Random bytes, then the same bytes again starting gap bytes after the first copy began.
Bytes repeatedAfter (size_t gap, size_t length)
{
    // length must not exceed gap, as the copy is taken from these first gap bytes. Random bytes
    // offer next to no matches of their own, so what the encoder saves comes from the second copy.
    auto b = randomBytes (gap, 5);
    b.insert (b.end(), b.begin(), b.begin() + (std::ptrdiff_t) length);
    return b;
}

Bytes concatenated (Bytes a, const Bytes& b)
{
    a.insert (a.end(), b.begin(), b.end());
    return a;
}

// The content as zlib's inflate reads the raw stream: a second, independent reader
// that also refuses incomplete codes.
Bytes zlibInflated (const Bytes& deflate, size_t size)
{
    z_stream z {};
    // Window bits of -15 select a raw deflate stream, without zlib's header and checksum, and a 32
    // KiB window.
    if (inflateInit2 (&z, -15) != Z_OK)
        return {};
    // The spare byte lets a stream that yields one byte too many end normally and then differ in
    // length from the content. It also keeps the output buffer non-empty when the content is
    // empty.
    Bytes out (size + 1);
    z.next_in = const_cast<Bytef*> (deflate.data());
    z.avail_in = (uInt) deflate.size();
    z.next_out = out.data();
    z.avail_out = (uInt) out.size();
    const auto result = inflate (&z, Z_FINISH);
    out.resize (z.total_out);
    inflateEnd (&z);
    // The stream has to end within this one call. Otherwise a single 0xEE stands for failure,
    // which differs from the empty content as well as from the 0x41 of the one-byte case.
    return result == Z_STREAM_END ? out : Bytes { 0xEE };
}

// The name becomes part of the test's name in the instantiation below, so it has to be unique and
// made of letters, digits and underscores.
struct EncoderCase
{
    std::string name;
    Bytes content;
    bool shrinks; // the block is smaller than the content
};

// The flag is checked both ways: false means the block must not come out smaller. In
// repeat_at_32769 the copy lies one byte beyond the 32768 that deflate can reach back; in
// random_then_zeros the saving on 30000 zeros outweighs the overhead on 40000 random bytes.
std::vector<EncoderCase> encoderCases()
{
    return {
        { "empty", {}, false },
        { "one_byte", { 0x41 }, false },
        { "all_one_byte", Bytes (100000, 0x5A), true },
        { "random", randomBytes (50000, 3), false },
        { "text", decodertest::makeContent (SampleKind::text, 300000), true },
        { "executable_like", decodertest::makeContent (SampleKind::binary, 200000), true },
        { "long_runs", decodertest::makeContent (SampleKind::runs, 200000), true },
        { "mixed", decodertest::makeContent (SampleKind::mixed, 300000), true },
        { "audio_16_bit", audio16 (100000), true },
        { "periods_2_to_7", shortPeriods (200000), true },
        { "runs_around_258", runsAroundTheLongestMatch(), true },
        { "repeat_at_32768", repeatedAfter (32768, 32768), true },
        { "repeat_at_32769", repeatedAfter (32769, 4000), false },
        { "random_then_zeros", concatenated (randomBytes (40000, 9), Bytes (30000, 0)), true },
        { "compressible_bytes", ArchiveContent::compressibleBytes (150000, 4), true },
    };
}

void PrintTo (const EncoderCase& c, std::ostream* os)
{
    *os << c.name;
}

class EncoderRoundTrip : public ::testing::TestWithParam<EncoderCase>
{
};

TEST_P (EncoderRoundTrip, TheProgramsDecoderGivesBackTheContentFromDynamicBlocksOnly)
{
    const auto& c = GetParam();
    const auto block = ArchiveContent::dynamicBlock (c.content.data(), c.content.size());
    // Fatal, because the checks below read header fields and build the raw stream from the bytes
    // after the header.
    ASSERT_GT (block.size(), (size_t) BlockHeader::headerBytes);
    EXPECT_EQ (LittleEndian::readU32 (block.data() + BlockHeader::sizeField), c.content.size());
    EXPECT_EQ (LittleEndian::readU32 (block.data() + BlockHeader::totalLengthField), block.size());

    // The decoder is told the exact content size; the spare byte keeps the buffer non-empty for
    // empty content. With the 0xEE fill, a byte left unwritten shows in the comparison unless the
    // content has 0xEE there.
    Bytes decoded (c.content.size() + 1, 0xEE);
    const int result = MemUnZip (block.data(), (uint32_t) block.size(), decoded.data(), (uint32_t) c.content.size());
    EXPECT_EQ (result, (int) c.content.size()) << describeUnZipResult (result);
    decoded.resize (c.content.size());
    EXPECT_TRUE (decoded == c.content);
    EXPECT_TRUE (ArchiveContent::decodesTo (block, c.content.data(), c.content.size()));

    const Bytes deflate (block.begin() + BlockHeader::headerBytes, block.end());
    EXPECT_TRUE (zlibInflated (deflate, c.content.size()) == c.content);
    const auto types = decodertest::zlibBlockTypes (deflate, c.content.size());
    ASSERT_FALSE (types.empty());
    EXPECT_TRUE (decodertest::allDynamic (types)) << types.size() << " blocks";

    // The header counts in block.size(), so a block that shrinks has to make up for its header
    // too.
    EXPECT_EQ (block.size() < c.content.size(), c.shrinks) << block.size() << " bytes for " << c.content.size();
}

INSTANTIATE_TEST_SUITE_P (Kinds, EncoderRoundTrip, ::testing::ValuesIn (encoderCases()),
                          [] (const ::testing::TestParamInfo<EncoderCase>& param) { return param.param.name; });

// The measured stream kinds, cut to a size a test can afford (the full sizes are
// the size benchmark's).
TEST (Encoder, EveryStreamKindComesBackThroughTheProgramsDecoder)
{
    for (const auto& kind : StreamKinds::allKinds (384 * 1024))
    {
        SCOPED_TRACE (kind.name);
        ASSERT_FALSE (kind.content.empty()) << "missing: needs " << StreamKinds::sourceOf (kind.name);
        const auto block = ArchiveContent::dynamicBlock (kind.content.data(), kind.content.size());
        EXPECT_TRUE (ArchiveContent::decodesTo (block, kind.content.data(), kind.content.size()));
        const Bytes deflate (block.begin() + BlockHeader::headerBytes, block.end());
        EXPECT_TRUE (decodertest::allDynamic (decodertest::zlibBlockTypes (deflate, kind.content.size())));
        EXPECT_LT (block.size(), kind.content.size());
    }
}

TEST (Encoder, FindsMatchesAtTheFarthestDistanceAndNeverBeyond)
{
    // A second copy 32768 bytes back costs almost nothing; one byte farther it
    // cannot be reached and costs what random bytes cost.
    const auto reachable = ArchiveContent::dynamicBlock (repeatedAfter (32768, 32768).data(), 65536);
    // The first 32768 random bytes cost about their own size. The second copy needs some 128
    // matches of at most 258 bytes, and the 1000 bytes allowed cover these, the header and the
    // code tables.
    EXPECT_LT (reachable.size(), 32768u + 1000u);
    // 32769 + 32767 gives the same 65536 bytes in total, now with the copy one byte out of reach.
    // Header and codes then push the block above the content's size.
    const auto tooFar = repeatedAfter (32769, 32767);
    const auto unreachable = ArchiveContent::dynamicBlock (tooFar.data(), tooFar.size());
    EXPECT_GT (unreachable.size(), tooFar.size());
}

// Segments of 1 MiB are parsed side by side: however many threads share them, the
// stream is the same, and it decodes.
TEST (Encoder, SameContentSameBytesWhateverTheThreads)
{
    // (5 << 20) / 2 is 2.5 MiB: two full segments and a half one, so three threads can have one
    // each. The run with one thread is the reference.
    const auto content = decodertest::makeContent (SampleKind::patchwork, (5u << 20) / 2, 3);
    const auto alone = DynamicDeflate::compress (content.data(), content.size(), 1);
    EXPECT_TRUE (DynamicDeflate::compress (content.data(), content.size(), 3) == alone);
    EXPECT_TRUE (zlibInflated (alone, content.size()) == content);
}

TEST (Encoder, ABlockThatDoesNotGiveBackTheContentIsCaught)
{
    const auto content = decodertest::makeContent (SampleKind::text, 20000);
    const auto good = ArchiveContent::dynamicBlock (content.data(), content.size());
    ASSERT_TRUE (ArchiveContent::decodesTo (good, content.data(), content.size()));

    auto otherContent = content;
    otherContent[12345] ^= 1;
    EXPECT_FALSE (ArchiveContent::decodesTo (good, otherContent.data(), otherContent.size()));
    auto damaged = good;
    damaged[damaged.size() / 2] ^= 0x10;
    EXPECT_FALSE (ArchiveContent::decodesTo (damaged, content.data(), content.size()));
    // A content one byte shorter must be refused too, although its bytes agree with the start of
    // what the block decodes to.
    EXPECT_FALSE (ArchiveContent::decodesTo (good, content.data(), content.size() - 1));
}

// Code lengths for symbol counts: complete codes within the limit, the rarer
// symbol never with the shorter code, and at least two codes.
struct LengthsCase
{
    std::string name;
    std::vector<uint32_t> counts;
    int maxLength;
    std::vector<int> expectedCoded; // the symbols that get codes, when they are not just the used ones
};

// Fibonacci counts give the deepest Huffman tree for n symbols, as each merge joins the previous
// sum with the next count. Unlimited, 30 symbols would reach length 29 and 19 symbols length 18,
// so the limits of 15 and 7 have to take effect.
std::vector<uint32_t> fibonacciCounts (int n)
{
    std::vector<uint32_t> counts { 1, 1 };
    while ((int) counts.size() < n)
        counts.push_back (counts[counts.size() - 1] + counts[counts.size() - 2]);
    return counts;
}

void PrintTo (const LengthsCase& c, std::ostream* os)
{
    *os << c.name;
}

class CodeLengths : public ::testing::TestWithParam<LengthsCase>
{
};

TEST_P (CodeLengths, FormCompleteCodesWithinTheLimit)
{
    const auto& c = GetParam();
    const int n = (int) c.counts.size();
    const auto lengths = DynamicDeflate::codeLengths (c.counts.data(), n, c.maxLength);
    ASSERT_EQ ((int) lengths.size(), n);

    // Code space used, in units of 2^-maxLength: a code of length L takes 2^(maxLength - L). With
    // limit 15, two codes of length 1 take 16384 + 16384 = 32768, exactly 1 << 15. A smaller sum
    // means an incomplete code, a larger one codes that collide.
    uint64_t space = 0;
    int longest = 0;
    std::vector<int> coded;
    for (int s = 0; s < n; ++s)
    {
        if (lengths[(size_t) s] == 0)
        {
            // The reverse is not demanded: an unused symbol may get a code, to bring the number of
            // codes up to two.
            EXPECT_EQ (c.counts[(size_t) s], 0u) << "symbol " << s << " is used but has no code";
            continue;
        }
        coded.push_back (s);
        longest = std::max (longest, (int) lengths[(size_t) s]);
        space += (uint64_t) 1 << (c.maxLength - lengths[(size_t) s]);
        for (int t = 0; t < n; ++t)
        {
            if (lengths[(size_t) t] != 0 && c.counts[(size_t) t] > c.counts[(size_t) s])
            {
                EXPECT_LE (lengths[(size_t) t], lengths[(size_t) s]) << "symbols " << t << " and " << s;
            }
        }
    }
    EXPECT_LE (longest, c.maxLength);
    EXPECT_EQ (space, (uint64_t) 1 << c.maxLength) << "the code is not complete";
    if (! c.expectedCoded.empty())
    {
        EXPECT_EQ (coded, c.expectedCoded);
    }

    // What the decoder requires of the same lengths: a complete code.
    std::vector<int16_t> asDecoderTakes (lengths.begin(), lengths.end());
    std::vector<int16_t> symbols ((size_t) n);
    // The table holds a pointer into symbols, so that vector has to live as long as the table is
    // used.
    HuffmanTable table { {}, symbols.data() };
    EXPECT_EQ (HuffConstruct (table, asDecoderTakes.data(), n), 0);
}

std::vector<uint32_t> oneUsed (int n, int symbol)
{
    std::vector<uint32_t> counts ((size_t) n, 0);
    counts[(size_t) symbol] = 1000;
    return counts;
}

// Where fewer than two symbols are used, the lowest unused ones fill up to two codes: 7 alone
// gives { 0, 7 }, while 0 alone gives { 0, 1 }.
INSTANTIATE_TEST_SUITE_P (
    Counts, CodeLengths,
    ::testing::Values (LengthsCase { "nothing_used", std::vector<uint32_t> (30, 0), 15, { 0, 1 } },
                       LengthsCase { "one_used_distance", oneUsed (30, 7), 15, { 0, 7 } },
                       LengthsCase { "only_the_first_used", oneUsed (30, 0), 15, { 0, 1 } },
                       LengthsCase { "end_of_block_alone", oneUsed (286, 256), 15, { 0, 256 } },
                       LengthsCase { "two_used", { 0, 5, 0, 900 }, 15, { 1, 3 } },
                       LengthsCase { "all_alike", std::vector<uint32_t> (286, 3), 15, {} },
                       LengthsCase { "fibonacci_deeper_than_15", fibonacciCounts (30), 15, {} },
                       LengthsCase { "fibonacci_code_length_code", fibonacciCounts (19), 7, {} },
                       LengthsCase { "one_symbol_dominates",
                                     [] {
                                         std::vector<uint32_t> counts (286, 1);
                                         counts[32] = 0xFFFFFF;
                                         return counts;
                                     }(),
                                     15,
                                     {} }),
    [] (const ::testing::TestParamInfo<LengthsCase>& param) { return param.param.name; });
} // namespace
