// Hand-made blocks: every result code of MemUnZip, and the cases where a correct
// decoder is easy to get wrong. Each block is decoded by both paths (DecodeBoth.h).

#include "DecodeBoth.h"
#include "DeflateWriter.h"
#include "ZlibSamples.h"

#include <functional>
#include <string>

namespace
{
using namespace decodertest;

// Writes small DEFLATE streams, wraps them in the 12-byte block header and compares the decoder's
// result with an expected code or expected bytes. The helpers build on one another: onlyUsed makes
// code lengths, headerThenBits and blockWith turn them into a stream, and makeBlock adds the
// header. Tables of failure and success cases hold functions that build their block when the loop
// reaches them. Most blocks go through decodeBoth, so a case also fails when the two decoding
// paths differ.
std::vector<int> onlyUsed (size_t count, std::initializer_list<std::pair<int, int>> used)
{
    // Length 0 means that a symbol has no code, so a case names only the symbols it uses. The
    // count decides how many lengths there are: 257 reaches just to the end-of-block symbol 256,
    // and 19 covers the code-length code.
    std::vector<int> lengths (count, 0);
    for (const auto& [symbol, length] : used)
        lengths[(size_t) symbol] = length;
    return lengths;
}

// A dynamic block whose code-length code has the given lengths (symbol order),
// followed by raw bits; for headers that go wrong while their lengths are read.
std::vector<uint8_t> headerThenBits (int hlit, int hdist, std::initializer_list<std::pair<int, int>> codeLengthLengths,
                                     const std::function<void (BitWriter&, const CanonicalCode&)>& body)
{
    BitWriter bits;
    const auto lengths = onlyUsed (19, codeLengthLengths);
    // 15 is the HCLEN field: 15 + 4 = 19, so a length is sent for each code-length symbol. HLIT
    // and HDIST are offsets too: 0 and 0 announce 257 + 1 = 258 lengths, the limit that the
    // overrun cases are built around.
    writeDynamicHeader (bits, true, hlit, hdist, 15, lengths);
    if (body)
        body (bits, CanonicalCode (lengths));
    bits.put (0xFFFF, 16); // enough bits that no case ends for lack of input
    return makeBlock (1, bits.bytes());
}

// One final dynamic block with the given codes; body writes its symbols.
std::vector<uint8_t> blockWith (uint32_t size, std::vector<int> literalLengths, std::vector<int> distanceLengths,
                                const std::function<void (DynamicBlockWriter&)>& body, bool end = true)
{
    BitWriter bits;
    // The constructor already writes the whole block header, so a case with neither body nor end
    // still holds complete code lengths. That is enough for the cases that must fail while the
    // codes are checked.
    DynamicBlockWriter block (bits, true, std::move (literalLengths), std::move (distanceLengths));
    if (body)
        body (block);
    if (end)
        block.end();
    return makeBlock (size, bits.bytes());
}

// The size must be the sum of what body writes, because a wrong size is itself a failure (-1) and
// would hide the one under test. For example, a literal and matches of 258 and 44 bytes need 303;
// there a distance of 260 in the second match reaches one byte too far, as only 259 bytes precede
// it.
std::vector<uint8_t> standardBlock (uint32_t size, const std::function<void (DynamicBlockWriter&)>& body)
{
    return blockWith (size, completeLiteralLengths(), completeDistanceLengths(), body);
}

// Takes the block by value, so the caller's sample stays intact for the next case. Offsets 0, 4
// and 8 are the magic, the size and totalLength.
std::vector<uint8_t> withField (std::vector<uint8_t> block, size_t offset, uint32_t value)
{
    // Lowest byte first, as the header is little-endian: the value 11 at offset 8 becomes 0B 00 00
    // 00.
    for (int i = 0; i < 4; ++i)
        block[offset + (size_t) i] = (uint8_t) (value >> (8 * i));
    return block;
}

struct FailureCase
{
    const char* name;
    // Called only when the loop reaches the case. The functions may refer to locals of their test,
    // so a case must not outlive it.
    std::function<std::vector<uint8_t>()> make;
    int expected;
    bool validDeflate = false; // a stream any DEFLATE decoder accepts, refused here all the same
};

// The codes tell the stages apart: -1 for the header, sizes, block type or lack of input, -3 for
// too many codes, -4 for the code-length code, -5 and -6 for repeats, -7 and -8 for the two main
// codes, -9 for a missing end-of-block code, -10 for bits without a symbol and -11 for a distance
// before the output. Each block should have one fault, or the code depends on which check comes
// first.
TEST (DecoderMemUnZip, EveryFailureHasItsCode)
{
    const auto sample = makeTwoBlockSample();
    const uint32_t size = (uint32_t) sample.content.size();

    const std::vector<FailureCase> cases {
        { "wrong magic", [&] { return withField (sample.block, 0, 0x4445467B); }, -1 },
        { "size one more than the data", [&] { return withField (sample.block, 4, size + 1); }, -1 },
        { "size one less: output grows past it", [&] { return withField (sample.block, 4, size - 1); }, -1 },
        { "totalLength below the header", [&] { return withField (sample.block, 8, 11); }, -1 },
        { "a valid stored block",
          [] {
              BitWriter bits;
              bits.startBlock (true, 0);
              // A stored block's LEN starts on a byte boundary, so the rest of the byte after the
              // three header bits is skipped.
              bits.padToByte();
              bits.put (0xFFFE0001u, 32); // LEN 1, NLEN
              bits.put ('x', 8);
              return makeBlock (1, bits.bytes());
          },
          -1, true },
        { "a valid fixed-code block",
          [] {
              BitWriter bits;
              bits.startBlock (true, 1);
              // Fixed codes for literals 0 to 143 are 0x30 plus the value: 'x' is 0x78, which
              // gives 0xA8. Huffman codes are packed from their top bit, unlike the other fields,
              // hence putCode instead of put.
              bits.putCode (0x30 + 'x', 8); // literal 'x'
              bits.putCode (0, 7);          // end of block
              return makeBlock (1, bits.bytes());
          },
          -1, true },
        { "BTYPE 3",
          [] {
              BitWriter bits;
              bits.startBlock (true, 3);
              bits.put (0, 13);
              return makeBlock (1, bits.bytes());
          },
          -1 },
        { "a stored block after a dynamic one",
          [] {
              BitWriter bits;
              // Not final, so the decoder has to go on to the next block header and refuse its
              // type there, after 'x' has been decoded.
              DynamicBlockWriter (bits, false, completeLiteralLengths(), completeDistanceLengths()).literal ('x').end();
              bits.startBlock (true, 0);
              bits.padToByte();
              bits.put (0xFFFE0001u, 32); // LEN 1, NLEN
              bits.put ('y', 8);
              return makeBlock (2, bits.bytes());
          },
          -1, true },
        { "HLIT 30: 287 literal/length codes",
          [] {
              // The code-length code is complete (1/2 + 1/2), which leaves the count as the fault:
              // 257 + 30 = 287, where DEFLATE allows 286.
              return headerThenBits (30, 0, { { 0, 1 }, { 8, 1 } }, {});
          },
          -3 },
        { "HDIST 30: 31 distance codes",
          [] {
              // 1 + 30 = 31 distance codes, where DEFLATE allows 30.
              return headerThenBits (0, 30, { { 0, 1 }, { 8, 1 } }, {});
          },
          -3 },
        { "code-length code incomplete",
          [] {
              // One code of length 1 fills only half of the code space. A lone code is accepted
              // for literals and distances, but not here.
              return headerThenBits (0, 0, { { 8, 1 } }, {});
          },
          -4 },
        { "code-length code over-subscribed",
          [] {
              // Three codes of length 1 claim 3/2 of the code space.
              return headerThenBits (0, 0, { { 0, 1 }, { 8, 1 }, { 9, 1 } }, {});
          },
          -4 },
        // An all-zero code-length code counts as complete but has no symbol to find.
        { "code-length code all zero", [] { return headerThenBits (0, 0, {}, {}); }, -10 },
        { "repeat before any length",
          [] {
              // Symbol 16 repeats the previous length, and as the first symbol it has none to
              // repeat.
              return headerThenBits (0, 0, { { 0, 1 }, { 16, 1 } },
                                     [] (BitWriter& b, const CanonicalCode& c) { c.write (b, 16); });
          },
          -5 },
        { "zeros repeated past the lengths",
          [] {
              return headerThenBits (0, 0, { { 0, 1 }, { 18, 1 } }, [] (BitWriter& b, const CanonicalCode& c) {
                  c.write (b, 18);
                  // Symbol 18 stands for 11 zeros plus its 7 extra bits: 11 + 127 = 138.
                  b.put (127, 7); // 138 zeros
                  c.write (b, 18);
                  b.put (127, 7); // 138 more: 276 of 258
              });
          },
          -6 },
        { "a previous length repeated past the lengths",
          [] {
              return headerThenBits (0, 0, { { 1, 2 }, { 16, 2 }, { 18, 1 } },
                                     [] (BitWriter& b, const CanonicalCode& c) {
                                         c.write (b, 18);
                                         b.put (127, 7); // 138 zeros
                                         c.write (b, 18);
                                         b.put (107, 7); // 118 more: 256 lengths
                                         c.write (b, 1); // 257
                                         // One length is still due, so the repeat starts inside
                                         // the limit and runs past it. The decoder must check the
                                         // end of the run, not just its start.
                                         c.write (b, 16);
                                         b.put (0, 2); // 3 more: 260 of 258
                                     });
          },
          -6 },
        { "literal/length code over-subscribed",
          [] {
              // Three codes of length 1 again claim 3/2 of the space. The body is empty and no end
              // is written, since decoding stops at the header.
              return blockWith (1, onlyUsed (257, { { 'a', 1 }, { 'b', 1 }, { 256, 1 } }), { 1 }, {}, false);
          },
          -7 },
        { "literal/length code incomplete with two codes",
          [] {
              // 1/4 + 1/4 fills half of the space. An incomplete code is tolerated only when it
              // has a single symbol.
              return blockWith (1, onlyUsed (257, { { 'a', 2 }, { 256, 2 } }), { 1 }, {}, false);
          },
          -7 },
        { "distance code over-subscribed",
          [] {
              return blockWith (1, completeLiteralLengths(), { 1, 1, 1 }, {}, false);
          },
          -8 },
        { "distance code incomplete with two codes",
          [] {
              // 1/2 + 1/4 = 3/4 with two symbols, so the exception for a lone code does not apply.
              return blockWith (1, completeLiteralLengths(), { 1, 0, 2 }, {}, false);
          },
          -8 },
        // Checked before the codes are built: this literal/length code would also be incomplete.
        { "no code for the end of the block",
          [] {
              // 1/2 + 1/4 = 3/4 would give -7 if the completeness check came first; -9 pins the
              // order of the two checks.
              return blockWith (1, onlyUsed (257, { { 'a', 1 }, { 'b', 2 } }), { 1 }, {}, false);
          },
          -9 },
        { "a code that matches no symbol",
          [] {
              // A lone end-of-block code 0: the bits 1111... match nothing within 15 bits.
              BitWriter bits;
              DynamicBlockWriter (bits, true, onlyUsed (257, { { 256, 1 } }), { 1 });
              bits.put (0xFFFF, 16);
              return makeBlock (1, bits.bytes());
          },
          -10 },
        { "a length with an all-zero distance code",
          [] {
              BitWriter bits;
              // The lone length 0 says that there is no distance code. That is valid until a match
              // needs one, so the header passes and the failure comes only after the length 3,
              // when a distance is looked up.
              DynamicBlockWriter (bits, true, completeLiteralLengths(), { 0 }).literal ('a').lengthOnly (3);
              bits.put (0xFFFF, 16);
              return makeBlock (4, bits.bytes());
          },
          -10 },
        { "distance 1 before any byte", [] { return standardBlock (3, [] (auto& b) { b.match (3, 1); }); }, -11 },
        { "distance 2 after one byte", [] { return standardBlock (4, [] (auto& b) { b.literal ('a').match (3, 2); }); },
          -11 },
        { "distance one beyond the first byte after many",
          [] { return standardBlock (303, [] (auto& b) { b.literal ('a').match (258, 1).match (44, 260); }); }, -11 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto block = c.make();
        // The blocks built from scratch claim 303 bytes at most, so this capacity is not what gets
        // them refused.
        EXPECT_EQ (decodeBoth (block, 1 << 16).result, c.expected);
        if (c.validDeflate)
        {
            // Confirms that these cases fail by the decoder's choice and not through a badly
            // written stream. zlib gets the bytes after the 12-byte header, and an empty result
            // means that it refused them.
            EXPECT_FALSE (zlibBlockTypes ({ block.begin() + 12, block.end() }, sizeField (block)).empty())
                << "zlib refuses the stream too";
        }
    }
}

TEST (DecoderMemUnZip, RefusesBlocksThatDoNotFitTheCallersBuffers)
{
    const auto sample = makeTwoBlockSample();
    const auto& block = sample.block;
    const uint32_t size = (uint32_t) sample.content.size();
    // The intact block must decode into exactly size bytes first; otherwise the refusals below
    // would prove nothing about the argument that each one changes.
    ASSERT_EQ (decodeBoth (block, size).result, (int) size);

    std::vector<uint8_t> out (size);
    EXPECT_EQ (MemUnZip (nullptr, 100, out.data(), size), -1) << "no block";
    EXPECT_EQ (MemUnZip (block.data(), 11, out.data(), size), -1) << "fewer bytes than a header";
    // Calls MemUnZip directly, as decodeBoth allocates the output itself and cannot pass a null
    // one.
    EXPECT_EQ (MemUnZip (block.data(), (uint32_t) block.size(), nullptr, size), -1) << "no output";
    EXPECT_EQ (decodeBoth (block.data(), (uint32_t) block.size() - 1, size).result, -1)
        << "totalLength beyond blockBytes";
    EXPECT_EQ (decodeBoth (block, size - 1).result, -1) << "size beyond the output capacity";
    // 0x80000000 is one more than the largest int, 2147483647, so the int result could not report
    // it as a positive size.
    EXPECT_EQ (decodeBoth (withField (block, 4, 0x80000000u), 1 << 16).result, -1)
        << "size beyond what a result reports";
}

TEST (DecoderMemUnZip, EveryTruncatedStreamEndsWithMinusOne)
{
    // Cut inside the stream (totalLength shortened) and cut by the caller (blockBytes shortened).
    const auto sample = makeTwoBlockSample();
    const std::vector<uint8_t> deflate (sample.block.begin() + 12, sample.block.end());
    const auto size = (uint32_t) sample.content.size();
    // Relies on the last byte of the sample's stream holding bits of its final end-of-block code.
    // With spare bytes at the end, the longest cuts would still decode in full.
    for (size_t kept = 0; kept < deflate.size(); ++kept)
    {
        SCOPED_TRACE ("bytes kept: " + std::to_string (kept));
        const std::vector<uint8_t> head (deflate.begin(), deflate.begin() + (long) kept);
        // Here the header agrees with the shortened stream, so the decoder has to notice during
        // decoding that its input runs out, and to report -1 even in the middle of a code or of
        // the code lengths.
        EXPECT_EQ (decodeBoth (makeBlock (size, head), size).result, -1);
        // Here totalLength still names the full block, more than the 12 + kept bytes on offer.
        EXPECT_EQ (decodeBoth (sample.block.data(), (uint32_t) (12 + kept), size).result, -1);
    }
}

TEST (DecoderMemUnZip, TableDrivenPathFailsWithTheSameCodes)
{
    // Room for the output and input to spare, so that MemUnZip decodes these with
    // its tables rather than finishing bit by bit; the trailing 0xFF bytes are
    // bits that match no code where a code is missing.
    const auto roomy = [] (BitWriter& bits) {
        for (int i = 0; i < 64; ++i)
            bits.put (0xFF, 8);
        // The size of 65536 is far more than these streams produce. They fail within their first
        // symbols, before the final size could matter.
        return makeBlock (1 << 16, bits.bytes());
    };
    const std::vector<FailureCase> cases {
        { "a literal/length code that matches no symbol",
          [&] {
              BitWriter bits;
              // The only code is the single bit 0, so the padding's first 1 bit already leads
              // nowhere. No end is written, because it would be a valid symbol.
              DynamicBlockWriter (bits, true, onlyUsed (257, { { 256, 1 } }), { 1 });
              return roomy (bits);
          },
          -10 },
        { "a length with an all-zero distance code",
          [&] {
              BitWriter bits;
              DynamicBlockWriter (bits, true, completeLiteralLengths(), { 0 }).literal ('a').lengthOnly (3);
              return roomy (bits);
          },
          -10 },
        { "a distance code that matches no symbol",
          [&] {
              // A lone distance code 000: the bits 111... match nothing.
              BitWriter bits;
              // Symbol 0 has no code and symbol 1 has three bits. The header is valid because a
              // lone code may be incomplete; lengthOnly leaves the distance out, so the padding is
              // read in its place.
              DynamicBlockWriter (bits, true, completeLiteralLengths(), { 0, 3 }).literal ('a').lengthOnly (3);
              return roomy (bits);
          },
          -10 },
        { "distance 2 after one byte",
          [&] {
              BitWriter bits;
              DynamicBlockWriter (bits, true, completeLiteralLengths(), completeDistanceLengths())
                  .literal ('a')
                  .match (3, 2);
              // The distance itself decodes correctly to 2 here; only the comparison with the
              // single byte written so far can reject it.
              return roomy (bits);
          },
          -11 },
        { "distance 1 before any byte",
          [&] {
              BitWriter bits;
              DynamicBlockWriter (bits, true, completeLiteralLengths(), completeDistanceLengths()).match (3, 1);
              return roomy (bits);
          },
          -11 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (decodeBoth (c.make(), 1 << 16).result, c.expected);
    }
}

struct SuccessCase
{
    const char* name;
    std::function<SampleBlock()> make;
};

// The expected content comes from the text of the case and not from the stream, so a mistake in
// the writer shows up as a mismatch.
SampleBlock sampleOf (std::vector<uint8_t> block, const std::string& content)
{
    return { std::move (block), std::vector<uint8_t> (content.begin(), content.end()) };
}

TEST (DecoderMemUnZip, DecodesWhatEncodersMayWrite)
{
    const std::vector<SuccessCase> cases {
        { "two dynamic blocks, matches reaching into the first", [] { return makeTwoBlockSample(); } },
        { "distance 1 after one byte repeats it",
          [] { return sampleOf (standardBlock (5, [] (auto& b) { b.literal ('x').match (4, 1); }), "xxxxx"); } },
        { "a single distance symbol of length 3",
          [] {
              // The lone distance code belongs to symbol 1, distance 2, and has three bits
              // although one would do. The match copies 4 bytes from 2 back, so its last two bytes
              // come from the ones it has just written: "ab" grows to "ababab".
              return sampleOf (blockWith (6, completeLiteralLengths(), { 0, 3 },
                                          [] (auto& b) {
                                              b.literals ({ 'a', 'b' }).match (4, 2);
                                          }),
                               "ababab");
          } },
        { "no distance code in a block without matches",
          [] {
              // Distance length 0 means that no distance code exists, which must be accepted as
              // long as no match is read.
              return sampleOf (blockWith (3, onlyUsed (257, { { 'q', 1 }, { 256, 1 } }), { 0 },
                                          [] (auto& b) {
                                              b.literals ({ 'q', 'q', 'q' });
                                          }),
                               "qqq");
          } },
        { "a lone end-of-block code of length 5, then a block with data",
          [] {
              BitWriter bits;
              // This block produces no output, so a decoder must carry on after an empty block
              // that is not final. Its code is incomplete but has a single symbol, which is
              // allowed at length 5 as well as at 1.
              DynamicBlockWriter (bits, false, onlyUsed (257, { { 256, 5 } }), { 0 }).end();
              DynamicBlockWriter (bits, true, completeLiteralLengths(), completeDistanceLengths()).literal ('z').end();
              return sampleOf (makeBlock (1, bits.bytes()), "z");
          } },
        { "code lengths sent with all three repeat codes",
          [] {
              BitWriter bits;
              // Complete: two codes of length 2 and four of length 3 give 2/4 + 4/8 = 1.
              const auto codeLengths = onlyUsed (19, { { 18, 2 }, { 0, 2 }, { 2, 3 }, { 3, 3 }, { 16, 3 }, { 17, 3 } });
              writeDynamicHeader (bits, true, 0, 0, 15, codeLengths);
              const CanonicalCode c (codeLengths);
              // The extra bits carry the run length less its minimum, which is 3 for symbols 16
              // and 17 and 11 for symbol 18: 32 zeros are 18 with 21.
              const auto send = [&] (int symbol, uint32_t extra, int extraBits) {
                  c.write (bits, symbol);
                  bits.put (extra, extraBits);
              };
              send (18, 21, 7);  // 0 to 31: 32 zeros
              send (2, 0, 0);    // ' '
              send (18, 53, 7);  // 33 to 96: 64 zeros
              send (3, 0, 0);    // 'a'
              send (16, 0, 2);   // 'b' to 'd': 3 bits as well
              send (18, 127, 7); // 101 to 238: 138 zeros
              send (17, 7, 3);   // 239 to 248: 10 zeros
              send (17, 4, 3);   // 249 to 255: 7 zeros
              send (2, 0, 0);    // end of block
              // The distance length follows the 257 literal/length ones in the same sequence: 32 +
              // 1 + 64 + 1 + 3 + 138 + 10 + 7 + 1 + 1 = 258. A change to one run has to be made up
              // in another.
              send (0, 0, 0);    // no distance code

              // Must repeat exactly the lengths sent above, as canonical codes follow from the
              // lengths alone: ' ' is 00, the end of block 01, and 'a' to 'd' are 100 to 111.
              std::vector<int> literalLengths (257, 0);
              literalLengths[' '] = literalLengths[256] = 2;
              literalLengths['a'] = literalLengths['b'] = literalLengths['c'] = literalLengths['d'] = 3;
              const CanonicalCode literals (literalLengths);
              for (char ch : std::string ("a bc d"))
                  literals.write (bits, ch);
              literals.write (bits, 256);
              return sampleOf (makeBlock (6, bits.bytes()), "a bc d");
          } },
        { "the longest length at the longest distance",
          [] {
              SampleBlock sample;
              for (int i = 0; i < 32768; ++i)
                  sample.content.push_back ((uint8_t) (i * 7 + i / 256));
              // A separate copy, because a vector must not be given a range of itself to insert:
              // growing it could invalidate the source.
              const std::vector<uint8_t> first = sample.content;
              sample.content.insert (sample.content.end(), first.begin(), first.begin() + 258);
              // 32768 literals put the start of the output exactly at the longest distance, and
              // 258 is the longest match. The i / 256 term in the content makes neighbouring
              // 256-byte stretches differ, so a copy from 256 bytes off would be noticed.
              sample.block = standardBlock (32768 + 258, [&] (auto& b) { b.literals (first).match (258, 32768); });
              return sample;
          } },
        { "codes of every length from 1 to 15",
          [] {
              // 'a' has 1 bit, 'b' 2, ... 'n' 14; 'o' and the end of block 15 each.
              std::vector<int> lengths (257, 0);
              for (int length = 1; length <= 14; ++length)
                  lengths[(size_t) ('a' + length - 1)] = length;
              // Two codes of length 15 close the gap: 1/2 + 1/4 + ... + 1/16384 leaves 1/16384,
              // which is 2/32768. With one of them missing, the code would be incomplete.
              lengths['o'] = lengths[256] = 15;
              std::string text;
              // 7 and 15 share no factor, so each run of 15 steps visits all the letters, in the
              // order a, h, o, g and so on. Over 600 steps each letter comes 40 times, with short
              // and long codes mixed.
              for (int i = 0; i < 600; ++i)
                  text += (char) ('a' + (i * 7) % 15);
              const std::vector<uint8_t> bytes (text.begin(), text.end());
              return sampleOf (blockWith ((uint32_t) text.size(), lengths, { 1 },
                                          [&] (auto& b) { b.literals (bytes); }),
                               text);
          } },
        { "trailing bytes after the final block",
          [] {
              BitWriter bits;
              DynamicBlockWriter (bits, true, completeLiteralLengths(), completeDistanceLengths())
                  .literals ({ 'o', 'k' })
                  .end();
              auto stream = bits.bytes();
              // The extra bytes count towards the block's length but not towards its size of 2, so
              // decoding must stop at the final end-of-block code and ignore the rest.
              stream.insert (stream.end(), { 0xDE, 0xAD, 0xBE, 0xEF, 0x00 });
              return sampleOf (makeBlock (2, stream), "ok");
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto sample = c.make();
        // The capacity is exactly the size field, as a caller would allocate it, so these cases
        // must decode without spare room in the output.
        const auto decoded = decodeBoth (sample.block, sizeField (sample.block));
        EXPECT_EQ (decoded.result, (int) sample.content.size());
        EXPECT_TRUE (decoded.bytes == sample.content);
    }
}

TEST (DecoderMemUnZip, EmptyContentDecodesToZero)
{
    // A block of size 0 that decodes to nothing: 0, which callers treat as a failure.
    BitWriter bits;
    // Only the end-of-block code follows the header.
    DynamicBlockWriter (bits, true, completeLiteralLengths(), completeDistanceLengths()).end();
    EXPECT_EQ (decodeBoth (makeBlock (0, bits.bytes()), 0).result, 0);
    // Spare capacity must not change the result, which counts the bytes decoded.
    EXPECT_EQ (decodeBoth (makeBlock (0, bits.bytes()), 16).result, 0);
}
} // namespace
