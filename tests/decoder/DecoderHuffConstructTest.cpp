#include "NoxZip.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
struct ConstructCase
{
    const char* name;
    std::vector<int16_t> lengths;
    int expected;                 // the code space left, counted in 15-bit codes
    bool signOnly;                // over-subscribed: only the sign is defined
    std::vector<int16_t> symbols; // expected order by code; empty when not filled
};

int sign (int value)
{
    return (value > 0) - (value < 0);
}

TEST (DecoderHuffConstruct, CountsLengthsAndOrdersSymbolsByCode)
{
    const std::vector<ConstructCase> cases {
        // The alphabet ABCDEFGH with lengths 3,3,3,3,3,2,4,4: F first (2 bits), then A to E, then G and H.
        { "complete", { 3, 3, 3, 3, 3, 2, 4, 4 }, 0, false, { 5, 0, 1, 2, 3, 4, 6, 7 } },
        { "complete, unused symbols between", { 0, 1, 0, 2, 2, 0 }, 0, false, { 1, 3, 4 } },
        { "one code of length 1 leaves half the space", { 0, 1 }, 1 << 14, false, { 1 } },
        { "incomplete by one 15-bit code",
          { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 },
          1,
          false,
          { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14 } },
        { "one 3-bit code", { 3 }, 7 << 12, false, { 0 } },
        { "over-subscribed at length 1", { 1, 1, 1 }, -1, true, {} },
        { "over-subscribed further down", { 1, 2, 2, 3 }, -1, true, {} },
        { "all zero", { 0, 0, 0, 0 }, 0, false, {} },
        { "no lengths", {}, 0, false, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        int16_t symbols[20];
        std::fill (std::begin (symbols), std::end (symbols), (int16_t) -99);
        HuffmanTable table { {}, symbols };
        std::fill (std::begin (table.count), std::end (table.count), (int16_t) 77);

        const int result = HuffConstruct (table, c.lengths.data(), (int) c.lengths.size());
        if (c.signOnly)
            EXPECT_EQ (sign (result), sign (c.expected));
        else
            EXPECT_EQ (result, c.expected);

        // count is filled in every case.
        int16_t expectedCount[16] = {};
        for (int16_t length : c.lengths)
            ++expectedCount[length];
        for (int length = 0; length < 16; ++length)
            EXPECT_EQ (table.count[length], expectedCount[length]) << "length " << length;

        // symbol only for a usable code with at least one length.
        for (size_t i = 0; i < c.symbols.size(); ++i)
            EXPECT_EQ (symbols[i], c.symbols[i]) << "position " << i;
        for (size_t i = c.symbols.size(); i < 20; ++i)
            EXPECT_EQ (symbols[i], -99) << "position " << i << " written";
    }
}

TEST (DecoderHuffConstruct, RefusesLengthsOutsideTheCodeRange)
{
    int16_t symbols[4];
    HuffmanTable table { {}, symbols };
    for (int16_t bad : { (int16_t) 16, (int16_t) -1 })
    {
        SCOPED_TRACE (bad);
        const int16_t lengths[] = { 1, bad, 1 };
        EXPECT_LT (HuffConstruct (table, lengths, 3), 0);
    }
}
} // namespace
