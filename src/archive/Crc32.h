#pragma once

// CRC-32 as zlib, PNG and gzip compute it (reflected polynomial 0xEDB88320,
// initial and final value 0xFFFFFFFF), for the checksums an archive carries.
// Continue a checksum over several pieces by passing the previous result.

#include <cstddef>
#include <cstdint>

namespace Crc32
{
uint32_t update (uint32_t crc, const void* data, size_t length) noexcept;

inline uint32_t of (const void* data, size_t length) noexcept
{
    return update (0, data, length);
}
} // namespace Crc32
