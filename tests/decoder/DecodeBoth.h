#pragma once

// Decodes a block with both of the decoder's paths and checks that they agree:
// MemUnZip, its table-driven path as compiled for every processor, and the
// bit-by-bit path.

#include "NoxZip.h"
#include "NoxZipDecoderInternal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace decodertest
{
struct Decoded
{
    int result;
    std::vector<uint8_t> bytes; // the first result bytes of the output, when result > 0
};

// MemUnZip and the bit-by-bit path on the same block, blockBytes readable bytes
// and an output of capacity bytes: the same result code, and on success the
// same bytes. Returns MemUnZip's outcome.
inline Decoded decodeBoth (const uint8_t* block, uint32_t blockBytes, uint32_t capacity)
{
    std::vector<uint8_t> fast (capacity), portable (capacity), careful (capacity);
    const int fastResult = MemUnZip (block, blockBytes, fast.data(), capacity);
    const int portableResult = MemUnZipWithTables (block, blockBytes, portable.data(), capacity);
    const int carefulResult = MemUnZipBitByBit (block, blockBytes, careful.data(), capacity);
    EXPECT_EQ (fastResult, carefulResult) << "the two decoding paths disagree on the result";
    EXPECT_EQ (portableResult, carefulResult) << "the portable table-driven path disagrees on the result";

    Decoded decoded { fastResult, {} };
    if (fastResult > 0 && fastResult == carefulResult)
    {
        fast.resize ((size_t) fastResult);
        careful.resize ((size_t) fastResult);
        EXPECT_TRUE (fast == careful) << "the two decoding paths disagree on the bytes";
        if (portableResult == fastResult)
        {
            portable.resize ((size_t) fastResult);
            EXPECT_TRUE (portable == careful) << "the portable table-driven path disagrees on the bytes";
        }
        decoded.bytes = std::move (fast);
    }
    return decoded;
}

inline Decoded decodeBoth (const std::vector<uint8_t>& block, uint32_t capacity)
{
    return decodeBoth (block.data(), (uint32_t) block.size(), capacity);
}

// The header's size field: what a caller allocates.
inline uint32_t sizeField (const std::vector<uint8_t>& block)
{
    return LittleEndian::readU32 (block.data() + BlockHeader::sizeField);
}
} // namespace decodertest
