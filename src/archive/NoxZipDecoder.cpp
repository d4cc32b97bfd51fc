// The block decoder: one "zFED" block of raw DEFLATE, dynamic Huffman blocks only,
// decoded into the caller's buffer in one call. No allocation, no state between
// calls, so the start-up classification and the programming worker may decode at
// the same time.

#include "DeflateTables.h"
#include "NoxZip.h"
#include "NoxZipDecoderInternal.h"

#include <climits>
#include <cstring>

namespace
{
constexpr int maxBits = 15;          // longest code
constexpr int maxLengthCodes = 286;  // literal/length symbols 0 to 285
constexpr int maxDistanceCodes = 30; // distance symbols 0 to 29
constexpr int codeLengthCodes = 19;  // code-length symbols 0 to 18
constexpr int endOfBlock = 256;

using DeflateTables::distanceBase;
using DeflateTables::distanceExtra;
using DeflateTables::lengthBase;
using DeflateTables::lengthExtra;

// Where the decoder stands. Bits are taken from the input least significant bit
// first; bitBuffer holds bitCount of them, not yet used, and nothing above.
struct State
{
    const uint8_t* in;
    uint32_t inLength;
    uint32_t inPos;
    uint64_t bitBuffer;
    int bitCount;
    uint8_t* out;
    uint32_t outLength; // the header's size: never written beyond
    uint32_t outPos;
};

// The next need bits (0 to 16) as a number, or -1 when the input ends first.
int bits (State& s, int need)
{
    while (s.bitCount < need)
    {
        if (s.inPos == s.inLength)
            return -1; // input ended
        s.bitBuffer |= (uint64_t) s.in[s.inPos++] << s.bitCount;
        s.bitCount += 8;
    }
    const int value = (int) (s.bitBuffer & ((1u << need) - 1));
    s.bitBuffer >>= need;
    s.bitCount -= need;
    return value;
}

// The next symbol of code h, its bits delivered one at a time by nextBit (-1
// when there are no more), most significant code bit first. Within each length
// the codes are consecutive numbers, first being the lowest; index counts the
// symbols of all shorter lengths. codeLength receives the length found.
template <typename NextBit>
int decodeCanonical (const HuffmanTable& h, NextBit nextBit, int& codeLength)
{
    int code = 0;
    int first = 0;
    int index = 0;
    for (int length = 1; length <= maxBits; ++length)
    {
        const int bit = nextBit();
        if (bit < 0)
            return -1; // input ended within a code
        code |= bit;
        const int count = h.count[length];
        if (code - count < first)
        {
            codeLength = length;
            return h.symbol[index + (code - first)];
        }
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    return -10; // no symbol within 15 bits
}

// The next symbol of code h from the input, read bit by bit.
int decode (State& s, const HuffmanTable& h)
{
    int codeLength = 0;
    return decodeCanonical (
        h, [&s] { return bits (s, 1); }, codeLength);
}

// The two codes of one dynamic block. The tables point into the arrays beside
// them, so the object stays where it was made.
struct DynamicCodes
{
    DynamicCodes() = default;
    DynamicCodes (const DynamicCodes&) = delete;
    DynamicCodes& operator= (const DynamicCodes&) = delete;

    int16_t lengthSymbols[maxLengthCodes];
    int16_t distanceSymbols[maxDistanceCodes];
    HuffmanTable lengthCode { {}, lengthSymbols };
    HuffmanTable distanceCode { {}, distanceSymbols };
};

// A code built from lengths that a dynamic block may use: complete, or
// incomplete with exactly one used symbol (a lone symbol needs no second code).
bool isUsableCode (int constructResult, const HuffmanTable& h, int n)
{
    return constructResult == 0 || (constructResult > 0 && n - h.count[0] == 1);
}

// The dynamic block header: the code-length code, then the literal/length and
// distance code lengths coded with it. 0 or a negative result code.
int readDynamicCodes (State& s, DynamicCodes& codes)
{
    const auto& order = DeflateTables::codeLengthOrder;

    const int hlit = bits (s, 5);
    const int hdist = bits (s, 5);
    const int hclen = bits (s, 4);
    if (hlit < 0 || hdist < 0 || hclen < 0)
        return -1; // input ended in the header
    const int nlen = hlit + 257;
    const int ndist = hdist + 1;
    const int ncode = hclen + 4;
    if (nlen > maxLengthCodes || ndist > maxDistanceCodes)
        return -3; // too many literal/length or distance codes

    int16_t lengths[maxLengthCodes + maxDistanceCodes];
    int index = 0;
    for (; index < ncode; ++index)
    {
        const int length = bits (s, 3);
        if (length < 0)
            return -1; // input ended in the code-length code
        lengths[order[index]] = (int16_t) length;
    }
    for (; index < codeLengthCodes; ++index)
        lengths[order[index]] = 0;

    int16_t codeLengthSymbols[codeLengthCodes];
    HuffmanTable lengthLengths { {}, codeLengthSymbols };
    if (HuffConstruct (lengthLengths, lengths, codeLengthCodes) != 0)
        return -4; // code-length code incomplete or over-subscribed

    index = 0;
    while (index < nlen + ndist)
    {
        const int symbol = decode (s, lengthLengths);
        if (symbol < 0)
            return symbol; // input ended, or no symbol (an all-zero code-length code)
        if (symbol < 16)
        {
            lengths[index++] = (int16_t) symbol;
            continue;
        }

        int16_t length = 0;
        int repeat;
        if (symbol == 16)
        {
            if (index == 0)
                return -5; // repeat with no previous length
            length = lengths[index - 1];
            repeat = bits (s, 2);
            repeat = repeat < 0 ? -1 : 3 + repeat;
        }
        else if (symbol == 17)
        {
            repeat = bits (s, 3);
            repeat = repeat < 0 ? -1 : 3 + repeat;
        }
        else
        {
            repeat = bits (s, 7);
            repeat = repeat < 0 ? -1 : 11 + repeat;
        }
        if (repeat < 0)
            return -1; // input ended in a repeat count
        if (index + repeat > nlen + ndist)
            return -6; // repeat past the declared lengths
        while (repeat-- > 0)
            lengths[index++] = length;
    }

    if (lengths[endOfBlock] == 0)
        return -9; // no code for the end of the block

    if (! isUsableCode (HuffConstruct (codes.lengthCode, lengths, nlen), codes.lengthCode, nlen))
        return -7; // literal/length code over-subscribed, or incomplete
    if (! isUsableCode (HuffConstruct (codes.distanceCode, lengths + nlen, ndist), codes.distanceCode, ndist))
        return -8; // distance code over-subscribed, or incomplete
    return 0;
}

// Decodes symbols bit by bit until the end of the block: 0 or a negative result code.
int decodeSymbolsBitByBit (State& s, const DynamicCodes& codes)
{
    for (;;)
    {
        int symbol = decode (s, codes.lengthCode);
        if (symbol < 0)
            return symbol; // input ended, or no symbol within 15 bits
        if (symbol == endOfBlock)
            return 0;
        if (symbol < 256)
        {
            if (s.outPos == s.outLength)
                return -1; // output would grow past size
            s.out[s.outPos++] = (uint8_t) symbol;
            continue;
        }

        symbol -= 257;
        if (symbol >= 29)
            return -10; // length symbol above 285
        const int lengthBits = bits (s, lengthExtra[symbol]);
        if (lengthBits < 0)
            return -1; // input ended in a length
        const uint32_t length = lengthBase[symbol] + (uint32_t) lengthBits;

        symbol = decode (s, codes.distanceCode);
        if (symbol < 0)
            return symbol; // input ended, or no symbol within 15 bits
        const int distanceBits = bits (s, distanceExtra[symbol]);
        if (distanceBits < 0)
            return -1; // input ended in a distance
        const uint32_t distance = distanceBase[symbol] + (uint32_t) distanceBits;

        if (distance > s.outPos)
            return -11; // distance before the first byte
        if (length > s.outLength - s.outPos)
            return -1; // output would grow past size
        // One byte at a time: a copy that overlaps its source repeats it.
        for (uint32_t i = 0; i < length; ++i, ++s.outPos)
            s.out[s.outPos] = s.out[s.outPos - distance];
    }
}

// ---------------------------------------------------------------------------
// The table-driven path. A lookup table indexed by the next tableBits input bits
// gives each code of up to tableBits bits at once; longer codes, and bit patterns
// that start no code, are resolved by the canonical bookkeeping above. Bits come
// 64 at a time from a word load while at least 8 input bytes remain, and matches
// are copied 8 bytes at a time while the output has room for the overshoot. Near
// either end the block is finished bit by bit, so that every result is the one
// the bit-by-bit path gives.

constexpr int literalTableBits = 10;
constexpr int distanceTableBits = 8;
// At most this many literals are taken from one load of the bit buffer.
constexpr int literalsPerLoad = 3;

// A table entry: bits 0-3 the code's length, 4-7 the extra bits that follow it,
// 8-10 its kind, 16-31 a literal byte or the base of a length or distance.
enum EntryKind : uint32_t
{
    literalEntry = 0 << 8,
    lengthEntry = 1 << 8, // also every distance entry
    endEntry = 2 << 8,
    resolveEntry = 3 << 8,  // a code longer than the table, or no code: look it up bit by bit
    badSymbolEntry = 4 << 8 // a literal/length symbol above 285
};
constexpr uint32_t kindMask = 7 << 8;

constexpr uint32_t makeEntry (int codeLength, int extraBits, EntryKind kind, uint32_t value)
{
    return (uint32_t) codeLength | (uint32_t) extraBits << 4 | kind | value << 16;
}

constexpr int codeLengthOf (uint32_t entry)
{
    return (int) (entry & 15);
}
constexpr int extraBitsOf (uint32_t entry)
{
    return (int) ((entry >> 4) & 15);
}
constexpr uint32_t valueOf (uint32_t entry)
{
    return entry >> 16;
}

uint32_t literalLengthEntry (int symbol, int codeLength)
{
    if (symbol < 256)
        return makeEntry (codeLength, 0, literalEntry, (uint32_t) symbol);
    if (symbol == endOfBlock)
        return makeEntry (codeLength, 0, endEntry, 0);
    if (symbol > 285)
        return makeEntry (codeLength, 0, badSymbolEntry, 0);
    return makeEntry (codeLength, lengthExtra[symbol - 257], lengthEntry, lengthBase[symbol - 257]);
}

uint32_t distanceEntry (int symbol, int codeLength)
{
    return makeEntry (codeLength, distanceExtra[symbol], lengthEntry, distanceBase[symbol]);
}

using EntryMaker = uint32_t (*) (int symbol, int codeLength);

// The next symbol of h from the low bits of bits (first input bit lowest),
// found as decode() finds it but without consuming anything: the caller holds
// at least 15 bits, so the result is a symbol or -10.
int peekSymbol (uint64_t bits, const HuffmanTable& h, int& codeLength)
{
    return decodeCanonical (
        h,
        [&bits] {
            const int bit = (int) (bits & 1);
            bits >>= 1;
            return bit;
        },
        codeLength);
}

// Fills the table with one entry per tableBits-bit pattern. Codes are stored
// most significant bit first but arrive least significant first, so each code
// is reversed; a code of length n fills every 2^n-th slot after its own.
void buildTable (uint32_t* table, int tableBits, const HuffmanTable& h, EntryMaker entryFor)
{
    const int slots = 1 << tableBits;
    for (int i = 0; i < slots; ++i)
        table[i] = makeEntry (0, 0, resolveEntry, 0);

    int code = 0;
    int index = 0;
    for (int length = 1; length <= tableBits; ++length)
    {
        for (int i = 0; i < h.count[length]; ++i, ++code)
        {
            int reversed = 0;
            for (int bit = 0; bit < length; ++bit)
                reversed |= ((code >> bit) & 1) << (length - 1 - bit);
            const uint32_t entry = entryFor (h.symbol[index++], length);
            for (int slot = reversed; slot < slots; slot += 1 << length)
                table[slot] = entry;
        }
        code <<= 1;
    }
}

uint64_t loadLittleEndian64 (const uint8_t* p)
{
    uint64_t value;
    std::memcpy (&value, p, sizeof (value));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    value = __builtin_bswap64 (value);
#endif
    return value;
}

// Copies a match of length bytes from distance back, in 8-byte pieces: up to 7
// bytes past its end are written too, to be overwritten by what follows.
uint8_t* copyMatch (uint8_t* out, uint32_t length, uint32_t distance)
{
    uint8_t* const end = out + length;
    const uint8_t* from = out - distance;
    if (distance >= 8)
    {
        // Each piece reads only bytes written before it.
        do
        {
            std::memcpy (out, from, 8);
            out += 8;
            from += 8;
        } while (out < end);
    }
    else if (distance == 1)
    {
        const uint64_t repeated = 0x0101010101010101u * *from;
        do
        {
            std::memcpy (out, &repeated, 8);
            out += 8;
        } while (out < end);
    }
    else
    {
        // A short period: one byte at a time repeats it.
        while (out < end)
            *out++ = *from++;
    }
    return end;
}

int decodeSymbolsWithTables (State& s, const DynamicCodes& codes)
{
    // The most one step of the loop below can write: a match of 258 bytes copied
    // in 8-byte pieces.
    constexpr uint32_t outputReserve = 258 + 8;
    constexpr uint32_t inputReserve = 8;
    if (s.outLength - s.outPos < outputReserve || s.inLength - s.inPos < inputReserve)
        return decodeSymbolsBitByBit (s, codes);

    uint32_t literalTable[1 << literalTableBits];
    uint32_t distanceTable[1 << distanceTableBits];
    buildTable (literalTable, literalTableBits, codes.lengthCode, literalLengthEntry);
    buildTable (distanceTable, distanceTableBits, codes.distanceCode, distanceEntry);
    constexpr uint32_t literalMask = (1u << literalTableBits) - 1;
    constexpr uint32_t distanceMask = (1u << distanceTableBits) - 1;

    const uint8_t* in = s.in + s.inPos;
    const uint8_t* const inLast = s.in + (s.inLength - inputReserve); // the last word load starts here
    uint8_t* const outStart = s.out;
    uint8_t* out = s.out + s.outPos;
    uint8_t* const outLast = s.out + (s.outLength - outputReserve);
    uint64_t bitBuffer = s.bitBuffer;
    int bitCount = s.bitCount;
    int result = 1; // 1 while decoding, then 0 at the end of the block or a result code

    const auto consume = [&] (uint32_t entry) {
        bitBuffer >>= codeLengthOf (entry);
        bitCount -= codeLengthOf (entry);
    };
    const auto extraBits = [&] (uint32_t entry) {
        const int count = extraBitsOf (entry);
        const auto value = (uint32_t) (bitBuffer & ((1u << count) - 1));
        bitBuffer >>= count;
        bitCount -= count;
        return value;
    };
    // A code longer than the table resolved bit by bit; still a resolveEntry when
    // no symbol matches within 15 bits.
    const auto resolve = [&] (uint32_t entry, const HuffmanTable& h, EntryMaker entryFor) {
        int codeLength = 0;
        const int symbol = peekSymbol (bitBuffer, h, codeLength);
        return symbol < 0 ? entry : entryFor (symbol, codeLength);
    };

    while (in <= inLast && out <= outLast)
    {
        // At least 56 bits from here on: a literal/length code, its extra bits, a
        // distance code and its extra bits take at most 15 + 5 + 15 + 13 = 48.
        bitBuffer |= loadLittleEndian64 (in) << bitCount;
        in += (63 - bitCount) >> 3;
        bitCount |= 56;

        uint32_t entry = literalTable[bitBuffer & literalMask];
        if ((entry & kindMask) == resolveEntry)
            entry = resolve (entry, codes.lengthCode, literalLengthEntry);

        if ((entry & kindMask) == literalEntry)
        {
            // Up to two more literals from the table fit the bits left (15 + 10 + 10);
            // anything else waits for the next load.
            for (int taken = 1;; ++taken)
            {
                consume (entry);
                *out++ = (uint8_t) valueOf (entry);
                if (taken == literalsPerLoad)
                    break;
                entry = literalTable[bitBuffer & literalMask];
                if ((entry & kindMask) != literalEntry)
                    break;
            }
            continue;
        }

        if ((entry & kindMask) != lengthEntry)
        {
            consume (entry);
            // The end of the block, or: no symbol within 15 bits, or a length symbol above 285.
            result = (entry & kindMask) == endEntry ? 0 : -10;
            break;
        }

        consume (entry);
        const uint32_t length = valueOf (entry) + extraBits (entry);
        entry = distanceTable[bitBuffer & distanceMask];
        if ((entry & kindMask) == resolveEntry)
        {
            entry = resolve (entry, codes.distanceCode, distanceEntry);
            if ((entry & kindMask) == resolveEntry)
            {
                result = -10; // no distance symbol within 15 bits
                break;
            }
        }
        consume (entry);
        const uint32_t distance = valueOf (entry) + extraBits (entry);
        if (distance > (uint32_t) (out - outStart))
        {
            result = -11; // distance before the first byte
            break;
        }
        out = copyMatch (out, length, distance);
    }

    s.inPos = (uint32_t) (in - s.in);
    s.outPos = (uint32_t) (out - outStart);
    s.bitBuffer = bitBuffer & ((uint64_t (1) << bitCount) - 1); // the bits above were loaded ahead
    s.bitCount = bitCount;
    return result == 1 ? decodeSymbolsBitByBit (s, codes) : result;
}

using SymbolDecoder = int (*) (State&, const DynamicCodes&);

// The block header's checks, then the DEFLATE blocks one after the other, each
// decoded by decodeSymbols.
int unZipBlock (const uint8_t* block, uint32_t blockBytes, uint8_t* out, uint32_t outCapacity,
                SymbolDecoder decodeSymbols)
{
    if (block == nullptr || blockBytes < BlockHeader::headerBytes)
        return -1; // no block
    if (LittleEndian::readU32 (block) != BlockHeader::magic)
        return -1; // wrong magic
    const uint32_t size = LittleEndian::readU32 (block + BlockHeader::sizeField);
    const uint32_t totalLength = LittleEndian::readU32 (block + BlockHeader::totalLengthField);
    if (totalLength < BlockHeader::headerBytes || totalLength > blockBytes)
        return -1; // the block claims more bytes than there are, or fewer than its header
    // The result is a byte count in an int: a larger size could not be reported.
    if (size > outCapacity || size > (uint32_t) INT_MAX || (out == nullptr && size != 0))
        return -1; // the content does not fit the caller's buffer

    State s { block + BlockHeader::headerBytes, totalLength - BlockHeader::headerBytes, 0, 0, 0, out, size, 0 };
    int last;
    do
    {
        last = bits (s, 1);
        const int type = bits (s, 2);
        if (last < 0 || type < 0)
            return -1; // input ended before the final block
        if (type != 2)
            return -1; // stored and fixed-code blocks are not used by the archives

        DynamicCodes codes;
        int result = readDynamicCodes (s, codes);
        if (result == 0)
            result = decodeSymbols (s, codes);
        if (result != 0)
            return result;
    } while (last == 0);

    // Bytes after the final block are ignored.
    return s.outPos == s.outLength ? (int) s.outPos : -1;
}
} // namespace

int HuffConstruct (HuffmanTable& table, const int16_t* lengths, int n)
{
    for (auto& count : table.count)
        count = 0;
    for (int symbol = 0; symbol < n; ++symbol)
    {
        if (lengths[symbol] < 0 || lengths[symbol] > maxBits)
            return -1; // not a code length: no usable code
        ++table.count[lengths[symbol]];
    }
    if (table.count[0] == n)
        return 0; // no codes: complete, but decodes nothing

    // Each length doubles the code space and its codes take their part of it.
    int left = 1;
    for (int length = 1; length <= maxBits; ++length)
    {
        left = 2 * left - table.count[length];
        if (left < 0)
            return left; // over-subscribed
    }

    int16_t offsets[maxBits + 1];
    offsets[1] = 0;
    for (int length = 1; length < maxBits; ++length)
        offsets[length + 1] = (int16_t) (offsets[length] + table.count[length]);
    for (int symbol = 0; symbol < n; ++symbol)
        if (lengths[symbol] != 0)
            table.symbol[offsets[lengths[symbol]]++] = (int16_t) symbol;
    return left; // 0 complete, positive incomplete
}

int MemUnZipBitByBit (const uint8_t* block, uint32_t blockBytes, uint8_t* out, uint32_t outCapacity)
{
    return unZipBlock (block, blockBytes, out, outCapacity, decodeSymbolsBitByBit);
}

int MemUnZip (const uint8_t* block, uint32_t blockBytes, uint8_t* out, uint32_t outCapacity)
{
    return unZipBlock (block, blockBytes, out, outCapacity, decodeSymbolsWithTables);
}

const char* describeUnZipResult (int result)
{
    switch (result)
    {
        case -1: return "no block, wrong magic, not a dynamic block, input ended early or a wrong length";
        case -3: return "too many literal/length or distance codes";
        case -4: return "a bad code-length code";
        case -5: return "a repeat with no previous length";
        case -6: return "a repeat past the code lengths";
        case -7: return "a bad literal/length code";
        case -8: return "a bad distance code";
        case -9: return "no end-of-block code";
        case -10: return "no symbol within 15 bits, or a length symbol above 285";
        case -11: return "a distance before the first byte";
        default: return result < 0 ? "an unknown decoder error" : "a wrong number of bytes";
    }
}
