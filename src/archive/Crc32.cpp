/*
 * Computes the checksum eight bytes per step with tables built at compile time, then finishes byte
 * by byte. The running value stays inverted between entry and return.
 */
#include "Crc32.h"

#include <array>

namespace
{
// Eight tables: table[0] is the byte-at-a-time table, table[k] advances a byte
// that lies k bytes further back, so eight bytes are taken in one step.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables makeTables() noexcept
{
    Tables t {};
    for (uint32_t n = 0; n < 256; ++n)
    {
        uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    // Needs the whole of t[0] first, since the lookup index can be any byte; k ascends because
    // each table builds on the one before.
    for (uint32_t n = 0; n < 256; ++n)
        for (size_t k = 1; k < t.size(); ++k)
            t[k][n] = t[0][t[k - 1][n] & 0xFF] ^ (t[k - 1][n] >> 8);
    return t;
}

constexpr Tables tables = makeTables();

inline uint32_t readLittle32 (const uint8_t* p) noexcept
{
    // Assembled by bytes, so data needs no alignment; the casts keep p[3] << 24 out of signed int.
    return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24);
}
} // namespace

uint32_t Crc32::update (uint32_t crc, const void* data, size_t length) noexcept
{
    const auto* p = static_cast<const uint8_t*> (data);
    // Undoes the previous call's final inversion, so pieces chain; a crc of 0 starts at
    // 0xFFFFFFFF.
    uint32_t c = ~crc;
    for (; length >= 8; length -= 8, p += 8)
    {
        // Only the first four bytes meet the running value; p[0] has seven bytes after it, hence
        // tables[7].
        const auto low = c ^ readLittle32 (p);
        const auto high = readLittle32 (p + 4);
        c = tables[7][low & 0xFF] ^ tables[6][(low >> 8) & 0xFF] ^ tables[5][(low >> 16) & 0xFF] ^ tables[4][low >> 24]
            ^ tables[3][high & 0xFF] ^ tables[2][(high >> 8) & 0xFF] ^ tables[1][(high >> 16) & 0xFF]
            ^ tables[0][high >> 24];
    }
    // Takes the last 0 to 7 bytes: of 13, one step above takes 8 and this loop 5.
    for (; length > 0; --length, ++p)
        c = tables[0][(c ^ *p) & 0xFF] ^ (c >> 8);
    return ~c;
}
