#pragma once

// The data requests of the queued-transfer tests of every backend: many small
// blocks, more than a backend keeps under way at once, and the request bytes
// the device must see for them.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport
{
constexpr unsigned smallFragmentWords = 32; // 64-byte blocks
constexpr size_t smallBlockBytes = 2 * smallFragmentWords;
constexpr unsigned manyBlocks = 150; // more than a backend keeps under way at once

// The request of a programBlock with blockCount blocks of smallBlockBytes, as
// the device must see it.
inline std::vector<uint8_t> programBlockRequest (unsigned blockCount)
{
    return { 'B',
             'U',
             'b',
             'u',
             (uint8_t) smallBlockBytes,
             0,
             (uint8_t) blockCount,
             (uint8_t) (blockCount >> 8),
             0x03,
             0x10,
             0,
             0,
             0,
             0,
             0,
             0 };
}
} // namespace testsupport
