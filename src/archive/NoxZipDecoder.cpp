// The block decoder: one "zFED" block of raw DEFLATE, dynamic Huffman blocks only,
// decoded into the caller's buffer in one call. No allocation, no state between
// calls, so the start-up classification and the programming worker may decode at
// the same time.

#include "DeflateTables.h"
#include "NoxZip.h"
#include "NoxZipDecoderInternal.h"

#include <array>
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

// The code-length code's symbols for the table-driven path: one lookup of the
// next 7 bits (the code's longest) instead of one step per bit. The bit-by-bit
// decode() takes over where fewer than 7 bits are left, and for a code without
// symbols, so every result is the one decode() gives.
class CodeLengthTable
{
public:
    explicit CodeLengthTable (const HuffmanTable& code) : h (code)
    {
        usable = h.count[0] != codeLengthCodes;
        uint32_t next = 0;
        int index = 0;
        for (int length = 1; length <= maxCodeLengthBits; ++length, next <<= 1)
            for (int i = 0; i < h.count[length]; ++i, ++next)
            {
                const auto entry = (uint16_t) (h.symbol[index++] | length << 8);
                uint32_t slot = 0;
                for (int bit = 0; bit < length; ++bit)
                    slot |= ((next >> bit) & 1) << (length - 1 - bit);
                for (; slot < tableSize; slot += 1u << length)
                    entries[slot] = entry;
            }
    }

    int decode (State& s) const
    {
        while (s.bitCount < maxCodeLengthBits && s.inPos < s.inLength)
        {
            s.bitBuffer |= (uint64_t) s.in[s.inPos++] << s.bitCount;
            s.bitCount += 8;
        }
        if (s.bitCount < maxCodeLengthBits || ! usable)
            return ::decode (s, h);
        const uint16_t entry = entries[s.bitBuffer & (tableSize - 1)];
        s.bitBuffer >>= entry >> 8;
        s.bitCount -= entry >> 8;
        return entry & 0xff;
    }

private:
    static constexpr int maxCodeLengthBits = 7;
    static constexpr uint32_t tableSize = 1u << maxCodeLengthBits;
    const HuffmanTable& h;
    bool usable; // a complete code: every entry is set
    uint16_t entries[tableSize];
};

// The bit-by-bit path's way to the same symbols.
class CodeLengthBitByBit
{
public:
    explicit CodeLengthBitByBit (const HuffmanTable& code) : h (code) {}
    int decode (State& s) const { return ::decode (s, h); }

private:
    const HuffmanTable& h;
};

// The dynamic block header: the code-length code, then the literal/length and
// distance code lengths coded with it, their symbols read through a
// CodeLengthDecoder. 0 or a negative result code.
template <typename CodeLengthDecoder>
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
    const CodeLengthDecoder lengthDecoder (lengthLengths);

    index = 0;
    while (index < nlen + ndist)
    {
        const int symbol = lengthDecoder.decode (s);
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
// The table-driven path. One lookup in a table indexed by the next 11 input
// bits (8 for distances) gives a whole code together with its extra bits;
// longer codes take a second lookup in a subtable that the first entry points
// to.
// Bits come 56 or more at a time from one 8-byte load, and matches are copied
// in 8-byte words that may run past their end. So the loop below runs only
// while 8 input bytes remain and while the output has room for the longest
// match and its overshoot; the rest of the block is finished bit by bit.
//
// Every doubtful case (a bit pattern that starts no code, a distance before the
// first byte) leaves the loop at the start of the symbol, and the bit-by-bit
// path then decodes that symbol and gives the exact result code.

// What the loop below calls is compiled into each copy of it.
#if defined(__GNUC__)
#define VIREO_ALWAYS_INLINE inline __attribute__ ((always_inline))
#else
#define VIREO_ALWAYS_INLINE inline
#endif

constexpr int literalTableBits = 11;
constexpr int distanceTableBits = 8;
// The largest tables that codes of up to 15 bits need with these main table sizes,
// 286 literal/length and 30 distance symbols (subtables included).
constexpr int literalTableSize = 2342;
constexpr int distanceTableSize = 402;

// A table entry:
//   bits 0-7   the bits it takes: the code and the extra bits behind it
//   bits 8-11  the code's length, where the extra bits start (a subtable
//              link: the subtable's index bits)
//   bits 12-15 its kind
//   bits 16-31 the literal byte, the base of a length
//              or distance, or where the subtable starts
// An entry of 0 is a bit pattern that starts no code.
constexpr uint32_t literalKind = 1u << 12;
constexpr uint32_t matchKind = 1u << 13; // a length or a distance
constexpr uint32_t endKind = 1u << 14;
constexpr uint32_t subtableKind = 1u << 15;

constexpr uint32_t makeEntry (uint32_t bitsTaken, uint32_t lengthField, uint32_t kind, uint32_t value)
{
    return bitsTaken | lengthField << 8 | kind | value << 16;
}

uint32_t literalLengthEntry (int symbol, int codeLength)
{
    if (symbol < 256)
        return makeEntry ((uint32_t) codeLength, (uint32_t) codeLength, literalKind, (uint32_t) symbol);
    if (symbol == endOfBlock)
        return makeEntry ((uint32_t) codeLength, (uint32_t) codeLength, endKind, 0);
    const int extra = lengthExtra[symbol - 257];
    return makeEntry ((uint32_t) (codeLength + extra), (uint32_t) codeLength, matchKind, lengthBase[symbol - 257]);
}

uint32_t distanceEntry (int symbol, int codeLength)
{
    const int extra = distanceExtra[symbol];
    return makeEntry ((uint32_t) (codeLength + extra), (uint32_t) codeLength, matchKind, distanceBase[symbol]);
}

// The low length bits (up to 16) of code in reverse order: codes are defined
// most significant bit first, but the input delivers them least significant first.
uint32_t reversed (uint32_t code, int length)
{
    static constexpr auto reversedBytes = [] {
        std::array<uint8_t, 256> r {};
        for (int b = 0; b < 256; ++b)
            for (int bit = 0; bit < 8; ++bit)
                r[(size_t) b] = (uint8_t) (r[(size_t) b] | ((b >> bit) & 1) << (7 - bit));
        return r;
    }();
    const uint32_t all16 = (uint32_t) reversedBytes[code & 0xff] << 8 | reversedBytes[(code >> 8) & 0xff];
    return all16 >> (16 - length);
}

// Fills table (tableSize entries) for the code h: the main part of
// 2^tableBits entries, then one subtable for each tableBits-bit prefix that
// longer codes share, as large as the longest of them needs. entryFor gives a
// symbol's entry; as a template argument it is compiled into each table's
// loops. False when the subtables would not fit (not possible for a
// code that HuffConstruct accepted; then the bit-by-bit path decodes the
// block).
template <uint32_t (*entryFor) (int symbol, int codeLength)>
bool buildTable (uint32_t* table, int tableSize, int tableBits, const HuffmanTable& h)
{
    // The main part grows one length at a time: the table so far is copied onto
    // its upper half, so that each code already in it also fills the slots whose
    // new top bit is 1, and then the codes of the new length go in. A code of
    // length l thus ends up in every 2^l-th slot from its reversed code on;
    // slots that start no code keep the 0 of the first one.
    table[0] = 0;
    uint32_t next = 0; // the next code, in canonical order
    int index = 0;     // its symbol's place in h.symbol
    for (int length = 1; length <= tableBits; ++length, next <<= 1)
    {
        const size_t half = size_t (1) << (length - 1);
        std::memcpy (table + half, table, sizeof (uint32_t) * half);
        for (int i = 0; i < h.count[length]; ++i, ++next)
            table[reversed (next, length)] = entryFor (h.symbol[index++], length);
    }

    // The longer codes in canonical order; those that share a prefix follow
    // one another, the longest last.
    struct Code
    {
        uint32_t code;
        int length;
        int symbol;
    };
    Code codes[maxLengthCodes];
    int used = 0;
    for (int length = tableBits + 1; length <= maxBits; ++length, next <<= 1)
        for (int i = 0; i < h.count[length] && used < maxLengthCodes; ++i, ++next)
            codes[used++] = { next, length, h.symbol[index++] };
    if (used == 0)
        return true;

    // A complete code fills every subtable entry; an incomplete one (a lone
    // code) leaves entries that start no code.
    int left = 1;
    for (int length = 1; length <= maxBits; ++length)
        left = 2 * left - h.count[length];
    const bool complete = left == 0;

    int free = 1 << tableBits; // the first unused entry after the main part
    for (int i = 0; i < used;)
    {
        const uint32_t prefix = codes[i].code >> (codes[i].length - tableBits);
        int last = i;
        while (last + 1 < used && codes[last + 1].code >> (codes[last + 1].length - tableBits) == prefix)
            ++last;
        const int subtableBits = codes[last].length - tableBits;
        if (free + (1 << subtableBits) > tableSize)
            return false;
        uint32_t* const subtable = table + free;
        if (! complete)
            std::memset (subtable, 0, sizeof (uint32_t) << subtableBits);
        table[reversed (prefix, tableBits)] = makeEntry (0, (uint32_t) subtableBits, subtableKind, (uint32_t) free);
        free += 1 << subtableBits;

        for (; i <= last; ++i)
        {
            const Code& c = codes[i];
            const int bitsHere = c.length - tableBits;
            const uint32_t entry = entryFor (c.symbol, c.length);
            for (uint32_t slot = reversed (c.code, bitsHere); slot < (1u << subtableBits); slot += 1u << bitsHere)
                subtable[slot] = entry;
        }
    }
    return true;
}

VIREO_ALWAYS_INLINE uint64_t loadLittleEndian64 (const uint8_t* p)
{
    uint64_t value;
    std::memcpy (&value, p, sizeof (value));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    value = __builtin_bswap64 (value);
#endif
    return value;
}

VIREO_ALWAYS_INLINE void copy8 (uint8_t* to, const uint8_t* from)
{
    std::memcpy (to, from, 8);
}

// Copies a match of length bytes from distance back and returns its end. Up to
// 40 bytes from out on, and up to 7 past the match's end, may be written: the
// bytes after the end are garbage that what follows overwrites.
VIREO_ALWAYS_INLINE uint8_t* copyMatch (uint8_t* out, uint32_t length, uint32_t distance)
{
    uint8_t* const end = out + length;
    const uint8_t* from = out - distance;
    if (distance >= 8)
    {
        // Each word reads only bytes written before it. Most matches are short:
        // five words unconditionally, then a loop for the rest.
        copy8 (out, from);
        copy8 (out + 8, from + 8);
        copy8 (out + 16, from + 16);
        copy8 (out + 24, from + 24);
        copy8 (out + 32, from + 32);
        if (length > 40)
        {
            out += 40;
            from += 40;
            do
            {
                copy8 (out, from);
                copy8 (out + 8, from + 8);
                out += 16;
                from += 16;
            } while (out < end);
        }
        return end;
    }
    if (distance == 1)
    {
        uint64_t repeated = 0x0101010101010101u * *from;
        do
        {
            std::memcpy (out, &repeated, 8);
            std::memcpy (out + 8, &repeated, 8);
            std::memcpy (out + 16, &repeated, 8);
            std::memcpy (out + 24, &repeated, 8);
            out += 32;
        } while (out < end);
        return end;
    }

    // A period of 2 to 7 bytes, held in a word: the period's bytes repeated from
    // the first. A store of that word is right wherever it starts a whole
    // number of periods after the match's start, so the stores step by the
    // largest such number up to 8. The bytes of the load after the period are
    // not yet written and are masked off.
    static constexpr uint64_t repeats[8] = { 0,
                                             0,
                                             0x0001000100010001u,
                                             0x0001000001000001u,
                                             0x0000000100000001u,
                                             0x0000010000000001u,
                                             0x0001000000000001u,
                                             0x0100000000000001u };
    static constexpr uint8_t steps[8] = { 0, 0, 8, 6, 8, 5, 6, 7 };
    uint64_t period = loadLittleEndian64 (from);
    period = (period & ((uint64_t (1) << (8 * distance)) - 1)) * repeats[distance];
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    period = __builtin_bswap64 (period);
#endif
    const uint32_t step = steps[distance];
    do
    {
        std::memcpy (out, &period, 8);
        std::memcpy (out + step, &period, 8);
        out += 2 * step;
    } while (out < end);
    return end;
}

// The table-driven path's body, compiled once for the baseline instruction set
// and, where the compiler can target it, once more for x86-64 processors with
// BMI2, whose shifts and bit extraction shorten each step.

VIREO_ALWAYS_INLINE int decodeSymbolsWithTablesBody (State& s, const DynamicCodes& codes)
{
    // The most one step of the loop below writes: a match of 258 bytes and the
    // overshoot of its copy; three literals are fewer.
    constexpr uint32_t outputReserve = 258 + 40;
    constexpr uint32_t inputReserve = 24; // three word loads of one step
    if (s.outLength - s.outPos < outputReserve || s.inLength - s.inPos < inputReserve)
        return decodeSymbolsBitByBit (s, codes);

    uint32_t literalTable[literalTableSize];
    uint32_t distanceTable[distanceTableSize];
    if (! buildTable<literalLengthEntry> (literalTable, literalTableSize, literalTableBits, codes.lengthCode)
        || ! buildTable<distanceEntry> (distanceTable, distanceTableSize, distanceTableBits, codes.distanceCode))
        return decodeSymbolsBitByBit (s, codes);
    constexpr uint64_t literalMask = (1u << literalTableBits) - 1;
    constexpr uint64_t distanceMask = (1u << distanceTableBits) - 1;

    const uint8_t* in = s.in + s.inPos;
    const uint8_t* const inLast = s.in + (s.inLength - inputReserve); // the last word load starts here
    uint8_t* const outStart = s.out;
    uint8_t* out = s.out + s.outPos;
    uint8_t* const outLast = s.out + (s.outLength - outputReserve);
    uint64_t bitBuffer = s.bitBuffer;
    // The low 8 bits count the bits in bitBuffer; the bits above are left over
    // from subtracting whole entries and never read.
    uint32_t bitCount = (uint32_t) s.bitCount;
    int result = 1; // 1 while decoding, 0 at the end of the block

    // 56 bits or more from here on: a length code with its extra bits and a
    // distance code with its extra bits take at most 15 + 5 + 15 + 13 = 48,
    // three literals at most 15 + 11 + 11 = 37. The bytes are loaded
    // whole and ORed in, so the bits of a byte only partly taken in come again
    // at the same place next time.
    const auto refill = [&] {
        bitBuffer |= loadLittleEndian64 (in) << (bitCount & 63);
        in += (63 - (bitCount & 63)) >> 3;
        bitCount |= 56;
    };
    // The entry for the code at the bottom of the bit buffer, through its
    // subtable if it has one; needs 15 bits in the buffer.
    const auto lookUp = [&bitBuffer] (const uint32_t* table, uint64_t mask, int tableBits) {
        uint32_t entry = table[bitBuffer & mask];
        if ((entry & subtableKind) != 0)
            entry = table[(entry >> 16) + ((bitBuffer >> tableBits) & ((1u << ((entry >> 8) & 15)) - 1))];
        return entry;
    };
    const auto take = [&bitBuffer, &bitCount] (uint32_t entry) {
        bitBuffer >>= (uint8_t) entry;
        bitCount -= entry;
    };
    // A length's or distance's base plus its extra bits, before take(); 0 for
    // an entry that starts no code. The extra bits start after the code, whose
    // length is the entry's bits 8-11.
    const auto valueWithExtra = [&bitBuffer] (uint32_t entry) {
        const auto bits = (uint32_t) (bitBuffer & ((uint64_t (1) << (uint8_t) entry) - 1));
        return (entry >> 16) + (bits >> ((entry >> 8) & 15));
    };
    const auto putLiteral = [&out] (uint32_t entry) { *out++ = (uint8_t) (entry >> 16); };

    // Each step starts with 56 bits or more in the buffer and the entry of its
    // first code, and refills the buffer up to three times.
    refill();
    uint32_t entry = lookUp (literalTable, literalMask, literalTableBits);
    while (in <= inLast && out <= outLast)
    {
        if ((entry & literalKind) != 0)
        {
            // Up to two more literal entries from the main table. After three the
            // next entry is loaded before the refill, from the 19 bits or more
            // still there, so that the refill is not in the way of the lookup.
            take (entry);
            putLiteral (entry);
            entry = literalTable[bitBuffer & literalMask];
            if ((entry & literalKind) != 0)
            {
                take (entry);
                putLiteral (entry);
                entry = literalTable[bitBuffer & literalMask];
                if ((entry & literalKind) != 0)
                {
                    take (entry);
                    putLiteral (entry);
                    entry = literalTable[bitBuffer & literalMask];
                    refill();
                    if ((entry & subtableKind) != 0)
                        entry = lookUp (literalTable, literalMask, literalTableBits);
                    continue;
                }
            }
            // A code that is not a literal of the main table: the buffer is
            // filled again below it, and a longer code resolved.
            refill();
            if ((entry & subtableKind) != 0)
            {
                entry = lookUp (literalTable, literalMask, literalTableBits);
                if ((entry & literalKind) != 0)
                {
                    take (entry);
                    putLiteral (entry);
                    refill();
                    entry = lookUp (literalTable, literalMask, literalTableBits);
                    continue;
                }
            }
        }

        if ((entry & matchKind) == 0)
        {
            if ((entry & endKind) != 0)
            {
                take (entry);
                result = 0;
            }
            break; // the end of the block, or no code: left to the bit-by-bit path
        }

        const uint64_t bufferAtSymbol = bitBuffer;
        const uint32_t countAtSymbol = bitCount;
        const uint32_t length = valueWithExtra (entry);
        take (entry);
        // 36 bits or more are left: a distance code with its extra bits.
        entry = lookUp (distanceTable, distanceMask, distanceTableBits);
        const uint32_t distance = valueWithExtra (entry);
        if ((entry & matchKind) == 0 || distance > (uint32_t) (out - outStart))
        {
            // A distance before the first byte, or no distance code (0).
            bitBuffer = bufferAtSymbol;
            bitCount = countAtSymbol;
            break;
        }
        take (entry);
        // The next step's entry is loaded before the refill where the bits left
        // allow it (nearly always), and before the copy, which does not need it.
        if ((uint8_t) bitCount >= literalTableBits)
        {
            entry = literalTable[bitBuffer & literalMask];
            refill();
            if ((entry & subtableKind) != 0)
                entry = lookUp (literalTable, literalMask, literalTableBits);
        }
        else
        {
            refill();
            entry = lookUp (literalTable, literalMask, literalTableBits);
        }
        out = copyMatch (out, length, distance);
    }

    s.inPos = (uint32_t) (in - s.in);
    s.outPos = (uint32_t) (out - outStart);
    bitCount &= 0xff;
    s.bitBuffer = bitBuffer & ((uint64_t (1) << bitCount) - 1); // the bits above were loaded ahead
    s.bitCount = (int) bitCount;
    return result == 1 ? decodeSymbolsBitByBit (s, codes) : result;
}

int decodeSymbolsWithTables (State& s, const DynamicCodes& codes)
{
    return decodeSymbolsWithTablesBody (s, codes);
}

#if defined(__x86_64__) && defined(__GNUC__) && ! defined(_WIN32)
#define VIREO_DECODER_BMI2 1
__attribute__ ((target ("bmi2"))) int decodeSymbolsWithTablesBmi2 (State& s, const DynamicCodes& codes)
{
    return decodeSymbolsWithTablesBody (s, codes);
}
#endif

using SymbolDecoder = int (*) (State&, const DynamicCodes&);

// The block header's checks, then the DEFLATE blocks one after the other, each
// decoded by decodeSymbols, their code lengths read through CodeLengthDecoder.
template <typename CodeLengthDecoder>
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
        int result = readDynamicCodes<CodeLengthDecoder> (s, codes);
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
    return unZipBlock<CodeLengthBitByBit> (block, blockBytes, out, outCapacity, decodeSymbolsBitByBit);
}

int MemUnZipWithTables (const uint8_t* block, uint32_t blockBytes, uint8_t* out, uint32_t outCapacity)
{
    return unZipBlock<CodeLengthTable> (block, blockBytes, out, outCapacity, decodeSymbolsWithTables);
}

int MemUnZip (const uint8_t* block, uint32_t blockBytes, uint8_t* out, uint32_t outCapacity)
{
#if defined(VIREO_DECODER_BMI2)
    if (__builtin_cpu_supports ("bmi2"))
        return unZipBlock<CodeLengthTable> (block, blockBytes, out, outCapacity, decodeSymbolsWithTablesBmi2);
#endif
    return MemUnZipWithTables (block, blockBytes, out, outCapacity);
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
