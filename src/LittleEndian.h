#pragma once

// Little-endian 16- and 32-bit numbers in byte buffers: the archive, its
// compressed blocks, the device's request and reply frames and USB descriptors
// all store them this way, whatever the host's own byte order.

#include <cstdint>
#include <vector>

namespace LittleEndian
{
constexpr uint16_t readU16 (const uint8_t* p) noexcept
{
    return (uint16_t) (p[0] | (p[1] << 8));
}

constexpr uint32_t readU32 (const uint8_t* p) noexcept
{
    return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24);
}

inline void writeU16 (uint8_t* p, uint16_t value) noexcept
{
    p[0] = (uint8_t) value;
    p[1] = (uint8_t) (value >> 8);
}

inline void writeU32 (uint8_t* p, uint32_t value) noexcept
{
    writeU16 (p, (uint16_t) value);
    writeU16 (p + 2, (uint16_t) (value >> 16));
}

inline void appendU16 (std::vector<uint8_t>& out, uint16_t value)
{
    out.push_back ((uint8_t) value);
    out.push_back ((uint8_t) (value >> 8));
}

inline void appendU32 (std::vector<uint8_t>& out, uint32_t value)
{
    appendU16 (out, (uint16_t) value);
    appendU16 (out, (uint16_t) (value >> 16));
}
} // namespace LittleEndian
