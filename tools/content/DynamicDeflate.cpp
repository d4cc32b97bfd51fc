#include "DynamicDeflate.h"

#include "DeflateTables.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <thread>

namespace DynamicDeflate
{
namespace
{
using Bytes = std::vector<uint8_t>;

constexpr uint32_t minMatch = 3;
constexpr uint32_t maxMatch = 258;
constexpr uint32_t maxDistance = 32768;

// The search's effort: up to 256 earlier positions of one hash, a quarter of
// them once a match of 32 bytes is in hand; a match of the longest length the
// format allows ends the search, and the positions it covers are not searched.
constexpr int maxChain = 256;
constexpr uint32_t goodLength = 32;
constexpr uint32_t niceLength = maxMatch;

// The input is parsed in segments of 1 MiB, each on its own, and each segment
// 64 KiB at a time; each such region is parsed twice, the second time with the
// costs that the first parse's symbols give. A block has 16384 symbols: few
// enough for its codes to follow the data, enough that the code description is
// a small part of it.
constexpr uint32_t segmentBytes = 1u << 20;
constexpr uint32_t regionBytes = 65536;
constexpr size_t symbolsPerBlock = 16384;
constexpr int parsesPerRegion = 2;

constexpr int hashBits = 15;
// The chain links are kept for twice the farthest distance, so that a link is
// never overwritten while a position it belongs to can still be matched.
constexpr uint32_t chainMask = 2 * maxDistance - 1;
constexpr uint32_t noPosition = 0xFFFFFFFF;

constexpr int lengthSymbols = 286;  // literals, the end of the block, the 29 lengths
constexpr int distanceSymbols = 30; // the distance symbols the format defines
constexpr int codeLengthSymbols = 19;
constexpr int endOfBlock = 256;
constexpr int maxCodeLength = 15;
constexpr int maxCodeLengthCodeLength = 7;

// One symbol of the parse: a literal byte (distance 0) or a match.
struct Token
{
    uint16_t value; // the literal, or the match's length
    uint16_t distance;
};

// A match the search found: its length, and the nearest distance at which a
// match of that length begins.
struct Candidate
{
    uint16_t length;
    uint16_t distance;
};

// The length symbol (0 to 28, to be offset by 257) of each match length, and the
// distance symbol of each distance, from the format's base tables.
struct SymbolTables
{
    std::array<uint8_t, maxMatch + 1> lengthSymbol {};
    std::array<uint8_t, maxDistance + 1> distanceSymbol {};

    SymbolTables()
    {
        for (int symbol = 0; symbol < 29; ++symbol)
            for (uint32_t length = DeflateTables::lengthBase[symbol];
                 length < DeflateTables::lengthBase[symbol] + (1u << DeflateTables::lengthExtra[symbol])
                 && length <= maxMatch;
                 ++length)
                lengthSymbol[length] = (uint8_t) symbol;
        // 258 has a symbol of its own (285), although 284 with all extra bits set reaches it too.
        lengthSymbol[maxMatch] = 28;
        for (int symbol = 0; symbol < distanceSymbols; ++symbol)
            for (uint32_t d = DeflateTables::distanceBase[symbol];
                 d < DeflateTables::distanceBase[symbol] + (1u << DeflateTables::distanceExtra[symbol]); ++d)
                distanceSymbol[d] = (uint8_t) symbol;
    }
};

const SymbolTables& symbolTables()
{
    static const SymbolTables tables;
    return tables;
}

// Bits into bytes, least significant bit first (RFC 1951, 3.1.1).
class BitWriter
{
public:
    explicit BitWriter (Bytes& out) : bytes (out) {}

    void put (uint32_t value, int count)
    {
        buffer |= (uint64_t) value << used;
        used += count;
        while (used >= 8)
        {
            bytes.push_back ((uint8_t) buffer);
            buffer >>= 8;
            used -= 8;
        }
    }

    void finish()
    {
        if (used > 0)
            bytes.push_back ((uint8_t) buffer);
        buffer = 0;
        used = 0;
    }

private:
    Bytes& bytes;
    uint64_t buffer = 0;
    int used = 0;
};

// A canonical code (RFC 1951, 3.2.2) from its lengths, each code bit-reversed,
// since Huffman codes are sent most significant bit first.
struct Code
{
    std::vector<uint8_t> lengths;
    std::vector<uint16_t> bits;

    explicit Code (std::vector<uint8_t> codeLengthsOfSymbols) : lengths (std::move (codeLengthsOfSymbols))
    {
        int perLength[maxCodeLength + 1] = {};
        for (const auto length : lengths)
            ++perLength[length];
        perLength[0] = 0;
        uint32_t next[maxCodeLength + 2] = {};
        for (int length = 1; length <= maxCodeLength; ++length)
            next[length + 1] = (next[length] + (uint32_t) perLength[length]) << 1;
        bits.resize (lengths.size());
        for (size_t symbol = 0; symbol < lengths.size(); ++symbol)
        {
            const int length = lengths[symbol];
            if (length == 0)
                continue;
            const uint32_t code = next[length]++;
            uint32_t reversed = 0;
            for (int bit = 0; bit < length; ++bit)
                reversed |= ((code >> bit) & 1) << (length - 1 - bit);
            bits[symbol] = (uint16_t) reversed;
        }
    }

    void put (BitWriter& out, int symbol) const { out.put (bits[(size_t) symbol], lengths[(size_t) symbol]); }
};

// The length of the common start of a and b, up to limit bytes.
uint32_t commonLength (const uint8_t* a, const uint8_t* b, uint32_t limit)
{
    uint32_t n = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    while (n + 8 <= limit)
    {
        uint64_t x, y;
        std::memcpy (&x, a + n, 8);
        std::memcpy (&y, b + n, 8);
        if (x != y)
            return n + (uint32_t) (__builtin_ctzll (x ^ y) / 8);
        n += 8;
    }
#endif
    while (n < limit && a[n] == b[n])
        ++n;
    return n;
}

// Earlier positions by the hash of their first three bytes, newest first.
class MatchFinder
{
public:
    MatchFinder (const uint8_t* bytes, uint32_t length)
        : data (bytes), size (length), head ((size_t) 1 << hashBits, noPosition), previous (chainMask + 1)
    {
    }

    // Enters pos and returns the newest earlier position with the same hash
    // (noPosition when there is none, or fewer than three bytes are left).
    uint32_t insert (uint32_t pos)
    {
        if (size - pos < minMatch)
            return noPosition;
        const uint32_t key = (uint32_t) data[pos] | (uint32_t) data[pos + 1] << 8 | (uint32_t) data[pos + 2] << 16;
        const uint32_t h = (key * 0x9E3779B1u) >> (32 - hashBits);
        const uint32_t candidate = head[h];
        previous[pos & chainMask] = candidate;
        head[h] = pos;
        return candidate;
    }

    // Every match for pos that is longer than all nearer ones, appended to into:
    // rising lengths, each with the nearest distance that reaches it.
    void candidates (uint32_t pos, uint32_t candidate, std::vector<Candidate>& into) const
    {
        const uint32_t limit = std::min (maxMatch, size - pos);
        uint32_t bestLength = minMatch - 1;
        const uint8_t* here = data + pos;
        for (int chain = maxChain; candidate != noPosition && pos - candidate <= maxDistance && chain > 0; --chain)
        {
            const uint8_t* there = data + candidate;
            if (there[bestLength] == here[bestLength] && there[0] == here[0] && there[1] == here[1])
            {
                const uint32_t length = commonLength (here, there, limit);
                if (length > bestLength)
                {
                    bestLength = length;
                    into.push_back ({ (uint16_t) length, (uint16_t) (pos - candidate) });
                    if (length >= std::min (niceLength, limit))
                        break;
                    if (length >= goodLength)
                        chain = std::min (chain, maxChain / 4);
                }
            }
            candidate = previous[candidate & chainMask];
        }
    }

private:
    const uint8_t* data;
    uint32_t size;
    std::vector<uint32_t> head;
    std::vector<uint32_t> previous;
};

// The code lengths of a dynamic block's header as the code-length alphabet sends
// them: 16 repeats the previous length 3 to 6 times, 17 and 18 give 3 to 10 and
// 11 to 138 zeros. One run may cross from the literal/length lengths into the
// distance lengths: they form one sequence.
struct LengthRun
{
    uint8_t symbol;
    uint8_t extra;
};

std::vector<LengthRun> runLengthCode (const std::vector<uint8_t>& lengths)
{
    std::vector<LengthRun> runs;
    for (size_t i = 0; i < lengths.size();)
    {
        const uint8_t value = lengths[i];
        size_t end = i + 1;
        while (end < lengths.size() && lengths[end] == value)
            ++end;
        int left = (int) (end - i);
        i = end;
        if (value == 0)
        {
            for (; left >= 11;)
            {
                const int take = std::min (left, 138);
                runs.push_back ({ 18, (uint8_t) (take - 11) });
                left -= take;
            }
            if (left >= 3)
            {
                runs.push_back ({ 17, (uint8_t) (left - 3) });
                left = 0;
            }
        }
        else
        {
            runs.push_back ({ value, 0 });
            --left;
            while (left >= 3)
            {
                const int take = std::min (left, 6);
                runs.push_back ({ 16, (uint8_t) (take - 3) });
                left -= take;
            }
        }
        for (; left > 0; --left)
            runs.push_back ({ value, 0 });
    }
    return runs;
}

int extraBitsOfRun (int symbol)
{
    return symbol == 16 ? 2 : symbol == 17 ? 3 : symbol == 18 ? 7 : 0;
}

// The symbols' counts of tokens from index first on, the end of the block counted once.
void countSymbols (const std::vector<Token>& tokens, size_t first, uint32_t* lengthCounts, uint32_t* distanceCounts)
{
    const auto& tables = symbolTables();
    std::fill (lengthCounts, lengthCounts + lengthSymbols, 0u);
    std::fill (distanceCounts, distanceCounts + distanceSymbols, 0u);
    for (size_t i = first; i < tokens.size(); ++i)
    {
        const auto& t = tokens[i];
        if (t.distance == 0)
        {
            ++lengthCounts[t.value];
            continue;
        }
        ++lengthCounts[257 + tables.lengthSymbol[t.value]];
        ++distanceCounts[tables.distanceSymbol[t.distance]];
    }
    lengthCounts[endOfBlock] = 1;
}

// What each choice of the parse costs in bits: a literal, a match length (its
// symbol's code and extra bits), a distance symbol (its code and extra bits).
class CostModel
{
public:
    uint32_t literal[256];
    uint32_t length[maxMatch + 1];
    uint32_t distance[distanceSymbols];

    // Before anything is known: the lengths of the format's fixed codes.
    CostModel()
    {
        uint8_t lengths[lengthSymbols];
        for (int s = 0; s < lengthSymbols; ++s)
            lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        uint8_t distanceLengths[distanceSymbols];
        std::fill (distanceLengths, distanceLengths + distanceSymbols, 5);
        take (lengths, distanceLengths);
    }

    // The code lengths that the counts give, each count raised by one so that a
    // symbol not seen yet costs what a rare one does.
    void learn (const uint32_t* lengthCounts, const uint32_t* distanceCounts)
    {
        uint32_t lengthWeights[lengthSymbols], distanceWeights[distanceSymbols];
        for (int s = 0; s < lengthSymbols; ++s)
            lengthWeights[s] = lengthCounts[s] + 1;
        for (int s = 0; s < distanceSymbols; ++s)
            distanceWeights[s] = distanceCounts[s] + 1;
        take (codeLengths (lengthWeights, lengthSymbols, maxCodeLength).data(),
              codeLengths (distanceWeights, distanceSymbols, maxCodeLength).data());
    }

private:
    void take (const uint8_t* lengths, const uint8_t* distanceLengths)
    {
        const auto& tables = symbolTables();
        for (int s = 0; s < 256; ++s)
            literal[s] = lengths[s];
        for (uint32_t l = minMatch; l <= maxMatch; ++l)
        {
            const int symbol = tables.lengthSymbol[l];
            length[l] = lengths[257 + symbol] + DeflateTables::lengthExtra[symbol];
        }
        for (int s = 0; s < distanceSymbols; ++s)
            distance[s] = distanceLengths[s] + DeflateTables::distanceExtra[s];
    }
};

// One dynamic block: its codes from its own counts, the header that describes
// them, the symbols, the end of the block.
void writeBlock (BitWriter& out, const std::vector<Token>& tokens, bool final)
{
    const auto& tables = symbolTables();
    uint32_t lengthCounts[lengthSymbols], distanceCounts[distanceSymbols];
    countSymbols (tokens, 0, lengthCounts, distanceCounts);

    const Code lengthCode (codeLengths (lengthCounts, lengthSymbols, maxCodeLength));
    const Code distanceCode (codeLengths (distanceCounts, distanceSymbols, maxCodeLength));
    int nlen = lengthSymbols;
    while (lengthCode.lengths[(size_t) nlen - 1] == 0)
        --nlen; // stops at the end of the block's symbol at the latest
    int ndist = distanceSymbols;
    while (ndist > 1 && distanceCode.lengths[(size_t) ndist - 1] == 0)
        --ndist;

    std::vector<uint8_t> sent (lengthCode.lengths.begin(), lengthCode.lengths.begin() + nlen);
    sent.insert (sent.end(), distanceCode.lengths.begin(), distanceCode.lengths.begin() + ndist);
    const auto runs = runLengthCode (sent);
    uint32_t runCounts[codeLengthSymbols] = {};
    for (const auto& r : runs)
        ++runCounts[r.symbol];
    const Code runCode (codeLengths (runCounts, codeLengthSymbols, maxCodeLengthCodeLength));
    const auto& order = DeflateTables::codeLengthOrder;
    int ncode = codeLengthSymbols;
    while (ncode > 4 && runCode.lengths[order[ncode - 1]] == 0)
        --ncode;

    out.put (final ? 1 : 0, 1);
    out.put (2, 2); // dynamic Huffman codes
    out.put ((uint32_t) (nlen - 257), 5);
    out.put ((uint32_t) (ndist - 1), 5);
    out.put ((uint32_t) (ncode - 4), 4);
    for (int i = 0; i < ncode; ++i)
        out.put (runCode.lengths[order[i]], 3);
    for (const auto& r : runs)
    {
        runCode.put (out, r.symbol);
        out.put (r.extra, extraBitsOfRun (r.symbol));
    }

    for (const auto& t : tokens)
    {
        if (t.distance == 0)
        {
            lengthCode.put (out, t.value);
            continue;
        }
        const int lengthSymbol = tables.lengthSymbol[t.value];
        lengthCode.put (out, 257 + lengthSymbol);
        out.put (t.value - DeflateTables::lengthBase[lengthSymbol], DeflateTables::lengthExtra[lengthSymbol]);
        const int distanceSymbol = tables.distanceSymbol[t.distance];
        distanceCode.put (out, distanceSymbol);
        out.put (t.distance - DeflateTables::distanceBase[distanceSymbol],
                 DeflateTables::distanceExtra[distanceSymbol]);
    }
    lengthCode.put (out, endOfBlock);
}
} // namespace

std::vector<uint8_t> codeLengths (const uint32_t* counts, int n, int maxLength)
{
    std::vector<uint8_t> lengths ((size_t) n, 0);
    std::vector<int> used;
    for (int symbol = 0; symbol < n; ++symbol)
        if (counts[symbol] != 0)
            used.push_back (symbol);
    for (int symbol = 0; used.size() < 2 && symbol < n; ++symbol)
        if (counts[symbol] == 0)
            used.push_back (symbol);
    if (used.size() < 2)
    {
        if (! used.empty())
            lengths[(size_t) used[0]] = 1;
        return lengths;
    }

    // Leaves by rising count (ties by symbol); a Huffman tree built from two queues,
    // the leaves and the merged nodes, which come out in rising weight by themselves.
    std::sort (used.begin(), used.end(),
               [counts] (int a, int b) { return counts[a] != counts[b] ? counts[a] < counts[b] : a < b; });
    const size_t leaves = used.size();
    const size_t nodes = 2 * leaves - 1;
    std::vector<uint64_t> weight (nodes);
    std::vector<size_t> parent (nodes);
    for (size_t i = 0; i < leaves; ++i)
        weight[i] = counts[used[i]];
    size_t nextLeaf = 0, nextMerged = leaves, made = leaves;
    const auto takeLightest = [&] {
        if (nextLeaf < leaves && (nextMerged == made || weight[nextLeaf] <= weight[nextMerged]))
            return nextLeaf++;
        return nextMerged++;
    };
    while (made < nodes)
    {
        const size_t a = takeLightest();
        const size_t b = takeLightest();
        weight[made] = weight[a] + weight[b];
        parent[a] = parent[b] = made;
        ++made;
    }
    std::vector<int> depth (nodes, 0);
    for (size_t i = nodes - 1; i-- > 0;)
        depth[i] = depth[parent[i]] + 1;

    // Leaves deeper than the limit move up to it, which over-fills the code space;
    // each step then takes one code of the longest length away and splits one
    // shorter code into two a level deeper, freeing one unit at the longest
    // length, until the code fits exactly.
    std::vector<int> perLength ((size_t) maxLength + 1, 0);
    for (size_t i = 0; i < leaves; ++i)
        ++perLength[(size_t) std::min (depth[i], maxLength)];
    uint64_t space = 0;
    for (int length = 1; length <= maxLength; ++length)
        space += (uint64_t) perLength[(size_t) length] << (maxLength - length);
    for (; space > (uint64_t) 1 << maxLength; --space)
    {
        --perLength[(size_t) maxLength];
        for (int length = maxLength - 1; length > 0; --length)
            if (perLength[(size_t) length] > 0)
            {
                --perLength[(size_t) length];
                perLength[(size_t) length + 1] += 2;
                break;
            }
    }

    // The longest codes to the rarest symbols.
    size_t next = 0;
    for (int length = maxLength; length > 0; --length)
        for (int k = 0; k < perLength[(size_t) length]; ++k)
            lengths[(size_t) used[next++]] = (uint8_t) length;
    return lengths;
}

namespace
{
// The symbols for the bytes from first to end (exclusive), parsed on their own:
// their matches reach back up to the farthest distance before first, so a
// segment finds the same matches as a parse from the start would.
std::vector<Token> parseSegment (const uint8_t* data, uint32_t n, uint32_t first, uint32_t end)
{
    const auto& tables = symbolTables();
    MatchFinder finder (data, n);
    std::vector<Token> tokens;
    std::vector<Candidate> found;
    std::vector<uint32_t> firstFound (regionBytes + 1); // each position's first candidate in found
    std::vector<uint32_t> cost (regionBytes + 1);       // the cheapest parse's bits up to each position
    std::vector<Token> last (regionBytes + 1);          // the symbol that parse ends with
    CostModel model;
    uint32_t lengthCounts[lengthSymbols], distanceCounts[distanceSymbols];

    uint32_t entered = first > maxDistance ? first - maxDistance : 0; // earlier positions are in the hash chains
    for (uint32_t start = first; start < end;)
    {
        const uint32_t regionEnd = start + std::min (regionBytes, end - start);
        const uint32_t count = regionEnd - start;

        // Every position enters the hash chains; each one not covered by a match
        // of the longest length collects its candidates.
        for (; entered < start; ++entered)
            finder.insert (entered);
        found.clear();
        uint32_t searchFrom = start;
        for (uint32_t pos = start; pos < regionEnd; ++pos, ++entered)
        {
            firstFound[pos - start] = (uint32_t) found.size();
            const uint32_t candidate = finder.insert (pos);
            if (pos < searchFrom || candidate == noPosition)
                continue;
            finder.candidates (pos, candidate, found);
            if (found.size() > firstFound[pos - start] && found.back().length >= niceLength)
                searchFrom = pos + found.back().length;
        }
        firstFound[count] = (uint32_t) found.size();

        // The cheapest parse of the region under the model, found from its start:
        // each position is reached by a literal or by any length of a candidate
        // (a shorter length takes the nearest candidate that reaches it).
        const size_t regionFirst = tokens.size();
        for (int parse = 0; parse < parsesPerRegion; ++parse)
        {
            std::fill (cost.begin(), cost.begin() + count + 1, std::numeric_limits<uint32_t>::max());
            cost[0] = 0;
            for (uint32_t i = 0; i < count; ++i)
            {
                const uint8_t byte = data[start + i];
                const uint32_t withLiteral = cost[i] + model.literal[byte];
                if (withLiteral < cost[i + 1])
                {
                    cost[i + 1] = withLiteral;
                    last[i + 1] = { byte, 0 };
                }
                const uint32_t room = count - i;
                uint32_t covered = minMatch - 1;
                for (uint32_t k = firstFound[i]; k < firstFound[i + 1] && covered < room; ++k)
                {
                    const auto c = found[k];
                    const uint32_t upToLength = cost[i] + model.distance[tables.distanceSymbol[c.distance]];
                    const uint32_t longest = std::min<uint32_t> (c.length, room);
                    for (uint32_t length = covered + 1; length <= longest; ++length)
                    {
                        const uint32_t total = upToLength + model.length[length];
                        if (total < cost[i + length])
                        {
                            cost[i + length] = total;
                            last[i + length] = { (uint16_t) length, c.distance };
                        }
                    }
                    covered = longest;
                }
            }

            tokens.resize (regionFirst);
            for (uint32_t i = count; i > 0;)
            {
                const auto t = last[i];
                tokens.push_back (t);
                i -= t.distance == 0 ? 1 : t.value;
            }
            std::reverse (tokens.begin() + (std::ptrdiff_t) regionFirst, tokens.end());
            countSymbols (tokens, regionFirst, lengthCounts, distanceCounts);
            model.learn (lengthCounts, distanceCounts);
        }

        // A match that the region's end cut short goes on as far as it repeats
        // within the segment; the next region starts after it.
        start = regionEnd;
        if (tokens.size() > regionFirst && tokens.back().distance != 0)
        {
            auto& t = tokens.back();
            const uint32_t from = regionEnd - t.value;
            while (t.value < maxMatch && from + t.value < end
                   && data[from + t.value] == data[from + t.value - t.distance])
                ++t.value;
            start = from + t.value;
        }
    }
    return tokens;
}
} // namespace

std::vector<uint8_t> compress (const uint8_t* data, size_t size, int threads)
{
    // Segments of a fixed size, parsed side by side: the bytes do not depend on
    // how many threads share the work.
    const auto n = (uint32_t) size;
    const uint32_t segments = std::max (1u, (uint32_t) ((size + segmentBytes - 1) / segmentBytes));
    std::vector<std::vector<Token>> parsed (segments);
    std::atomic<uint32_t> next { 0 };
    const auto work = [&] {
        for (uint32_t s; (s = next++) < segments;)
            parsed[s] = parseSegment (data, n, s * segmentBytes,
                                      (uint32_t) std::min<uint64_t> (n, (uint64_t) (s + 1) * segmentBytes));
    };
    std::vector<std::thread> helpers;
    for (uint32_t k = 1; k < std::min (segments, (uint32_t) std::max (threads, 1)); ++k)
        helpers.emplace_back (work);
    work();
    for (auto& helper : helpers)
        helper.join();

    // Blocks of symbolsPerBlock symbols, the last one final and never empty
    // unless the content is.
    Bytes out;
    out.reserve (size / 2 + 64);
    BitWriter bits (out);
    std::vector<Token> block;
    block.reserve (symbolsPerBlock);
    for (auto& segment : parsed)
    {
        for (const auto& t : segment)
        {
            if (block.size() == symbolsPerBlock)
            {
                writeBlock (bits, block, false);
                block.clear();
            }
            block.push_back (t);
        }
        std::vector<Token>().swap (segment);
    }
    writeBlock (bits, block, true);
    bits.finish();
    return out;
}
} // namespace DynamicDeflate
