#pragma once

// The bytes of an update archive, for the reader and for everything that writes
// archives (the packaging tool, the tests' builder, the benchmarks).
//
// An archive starts with its header: the magic "Vi*Z", the format version and the
// number of files; version 0x210 adds where the file table lies and how long its
// entries are (both in 16-bit words). Older versions keep the table right after
// the 8-byte header with a fixed entry length. Every entry gives where the file's
// stored bytes lie (in words), the compressed block's length (0: stored as is),
// the content size and where the name lies (in words); from version 0x200 on it
// also carries target, time stamp, load address and where the comment lies.
// Everything up to the first file's bytes is the header region: the entries, the
// names and the comments must lie inside it. All numbers are little-endian.
//
// Checksums (version 0x210 with entries of at least 32 bytes): the header's
// bytes 12 to 15 hold the CRC-32 of the header region, computed with those four
// bytes taken as zero; each entry's bytes 26 to 29 hold the CRC-32 of the file's
// content (after decoding); entry bytes 30 and 31 stay zero. Readers before
// checksums ignore all of these bytes and every writer before them zeroes them,
// so an archive carries checksums exactly when one of them is not zero, and then
// every one of them is checked (a checksum whose value is 0 included).

#include "LittleEndian.h"

#include <cstdint>

namespace NoxZipFormat
{
constexpr uint32_t magic = 0x5A2A6956;           // "Vi*Z"
constexpr uint16_t newestVersion = 0x210;        // the only one whose header places the table
constexpr uint16_t firstExtendedVersion = 0x200; // entries carry target, address and comment
constexpr uint32_t maxFileCount = 63;

// Byte offsets of the header's fields.
namespace Header
{
constexpr uint32_t magic = 0;
constexpr uint32_t version = 4;
constexpr uint32_t fileCount = 6;
constexpr uint32_t tableWord = 8;    // newest version only: table position, in words
constexpr uint32_t entryWords = 10;  // newest version only: entry length, in words
constexpr uint32_t regionCrc = 12;   // newest version only: the header region's CRC-32, or 0
constexpr uint32_t bytes = 8;        // the header of the older versions
constexpr uint32_t newestBytes = 16; // the header of the newest version
} // namespace Header

// Byte offsets of an entry's fields.
namespace Entry
{
constexpr uint32_t dataWord = 0;   // the stored bytes' position, in words
constexpr uint32_t storedSize = 4; // the compressed block's length; 0: stored uncompressed
constexpr uint32_t size = 8;       // content bytes
constexpr uint32_t nameWord = 12;  // the name's position, in words
constexpr uint32_t target = 14;    // from here on: extended entries only
constexpr uint32_t timeStamp = 16;
constexpr uint32_t address = 20;
constexpr uint32_t commentWord = 24;   // 0: no comment
constexpr uint32_t contentCrc = 26;    // newest version, 32-byte entries: the content's CRC-32
constexpr uint32_t checkedBytes = 32;  // an entry this long has room for contentCrc (26 to 31)
constexpr uint32_t basicBytes = 14;    // what is read of an entry of the older versions
constexpr uint32_t extendedBytes = 26; // ... and of an extended entry
} // namespace Entry

constexpr bool isExtended (uint16_t version) noexcept
{
    return version >= firstExtendedVersion;
}

// Where the file table lies and how its entries look, by format version.
struct TableLayout
{
    uint32_t tablePosition = 0;  // bytes from the archive's first byte
    uint32_t entryLength = 0;    // bytes from one entry to the next
    uint32_t entryBytesRead = 0; // bytes of each entry that are read
    bool extended = false;       // entries carry target, address and comment
};

// The layout of the older versions, which is fixed; and of the newest one, whose
// header gives table position and entry length in words.
constexpr TableLayout fixedLayout (uint16_t version) noexcept
{
    const bool extended = isExtended (version);
    return { Header::bytes, version <= 0x100 ? 16u : 32u, extended ? Entry::extendedBytes : Entry::basicBytes,
             extended };
}

constexpr TableLayout newestLayout (uint16_t tableWord, uint16_t entryWords) noexcept
{
    return { 2u * tableWord, 2u * entryWords, Entry::extendedBytes, true };
}

// True when the archive's header region (regionBytes from its first byte)
// carries checksums: version 0x210, and a checksum byte that is not zero.
inline bool carriesChecksums (uint16_t version, const TableLayout& layout, uint32_t fileCount, const uint8_t* region,
                              uint32_t regionBytes) noexcept
{
    if (version != newestVersion || regionBytes < Header::newestBytes)
        return false;
    for (uint32_t i = 0; i < 4; ++i)
        if (region[Header::regionCrc + i] != 0)
            return true;
    if (layout.entryLength < Entry::checkedBytes)
        return false;
    for (uint32_t f = 0; f < fileCount; ++f)
    {
        const auto at = (uint64_t) layout.tablePosition + (uint64_t) f * layout.entryLength;
        if (at + Entry::checkedBytes > regionBytes)
            break;
        for (uint32_t i = Entry::contentCrc; i < Entry::checkedBytes; ++i)
            if (region[at + i] != 0)
                return true;
    }
    return false;
}

// The CRC-32 of a header region of regionBytes (at least the newest header's 16),
// its own checksum bytes taken as zero. Defined with the reader (NoxZip.cpp).
uint32_t regionChecksum (const uint8_t* region, uint32_t regionBytes) noexcept;

// The layout an archive of this version has; header holds at least its header's bytes.
inline TableLayout layoutFor (uint16_t version, const uint8_t* header) noexcept
{
    if (version == newestVersion)
        return newestLayout (LittleEndian::readU16 (header + Header::tableWord),
                             LittleEndian::readU16 (header + Header::entryWords));
    return fixedLayout (version);
}
} // namespace NoxZipFormat

// One compressed block: "zFED", u32 size, u32 totalLength, raw DEFLATE data.
struct BlockHeader
{
    static constexpr uint32_t magic = 0x4445467A;   // "zFED"
    static constexpr uint32_t sizeField = 4;        // content bytes the block decodes to
    static constexpr uint32_t totalLengthField = 8; // bytes of the block, header included
    static constexpr uint32_t headerBytes = 12;

    // Writes the header into the first headerBytes of block.
    static void write (uint8_t* block, uint32_t size, uint32_t totalLength) noexcept
    {
        LittleEndian::writeU32 (block, magic);
        LittleEndian::writeU32 (block + sizeField, size);
        LittleEndian::writeU32 (block + totalLengthField, totalLength);
    }
};
