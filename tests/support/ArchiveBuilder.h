#pragma once

// Builds update archives byte by byte for the tests: every format version, any
// table layout, texts as raw 8-bit bytes, and files stored or compressed. Tests
// damage the result through the positions the builder reports.

#include "ArchiveContent.h"
#include "NoxZipFormat.h"
#include "TestFolder.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace ArchiveBytes
{
// Little-endian numbers at a byte position; the bytes grow to hold them.
inline void putU16 (Bytes& b, size_t at, uint16_t v)
{
    if (b.size() < at + 2)
        b.resize (at + 2);
    LittleEndian::writeU16 (b.data() + at, v);
}

inline void putU32 (Bytes& b, size_t at, uint32_t v)
{
    if (b.size() < at + 4)
        b.resize (at + 4);
    LittleEndian::writeU32 (b.data() + at, v);
}

inline uint16_t getU16 (const Bytes& b, size_t at)
{
    return LittleEndian::readU16 (b.data() + at);
}

inline uint32_t getU32 (const Bytes& b, size_t at)
{
    return LittleEndian::readU32 (b.data() + at);
}

using ArchiveContent::compressibleBytes;
using ArchiveContent::firstBlockType;
using ArchiveContent::putText;

// A "zFED" block of raw DEFLATE made by zlib at level 9; headerSize overrides the
// size field. Throws when zlib fails.
Bytes compressBlock (const Bytes& content, std::optional<uint32_t> headerSize = std::nullopt);
} // namespace ArchiveBytes

struct ArchiveEntrySpec
{
    std::string name;                   // raw bytes, written as they are
    std::optional<std::string> comment; // none: commentOffset 0
    Bytes stored;                       // the file's bytes as they lie in the archive
    uint32_t size = 0;                  // content size
    uint32_t storedSize = 0;            // 0: stored uncompressed
    uint16_t target = 0;
    uint32_t address = 0;
    uint32_t timeStamp = 0;
    uint32_t contentCrc = 0; // zlib's CRC-32 of the content (the factories fill it)

    static ArchiveEntrySpec storedFile (std::string name, Bytes content);
    // Compressed by zlib. The program decodes dynamic-code blocks only: where zlib
    // writes a stored or fixed-code block anywhere in the stream, the file is
    // compressed by vireo-pack's encoder instead, unless requireDynamic is false
    // (zlib's block as it is, for tests of what the program refuses).
    static ArchiveEntrySpec compressedFile (std::string name, const Bytes& content, bool requireDynamic = true);
    ArchiveEntrySpec& withTarget (uint16_t t, uint32_t a)
    {
        target = t;
        address = a;
        return *this;
    }
    ArchiveEntrySpec& withComment (std::string text)
    {
        comment = std::move (text);
        return *this;
    }
};

class ArchiveBuilder
{
public:
    explicit ArchiveBuilder (uint16_t versionToUse) : version (versionToUse) {}

    ArchiveBuilder& add (ArchiveEntrySpec entry)
    {
        entries.push_back (std::move (entry));
        return *this;
    }

    // Version 0x210 only: where the table starts and how far apart entries are (bytes, even).
    ArchiveBuilder& withTable (uint32_t tablePositionBytes, uint32_t entryLengthBytes)
    {
        tablePosition = tablePositionBytes;
        entryLength = entryLengthBytes;
        return *this;
    }

    // Fills every byte the reader must not read with 0xA5 instead of zero.
    ArchiveBuilder& withNoiseInUnreadBytes()
    {
        noise = true;
        return *this;
    }

    // Version 0x210 with entries of 32 bytes or more: the header region's and
    // every file's CRC-32, computed with zlib (without it those bytes are zero).
    ArchiveBuilder& withChecksums()
    {
        checksums = true;
        return *this;
    }

    Bytes build() const;

    NoxZipFormat::TableLayout getLayout() const
    {
        return version == NoxZipFormat::newestVersion
                   ? NoxZipFormat::newestLayout ((uint16_t) (tablePosition / 2), (uint16_t) (entryLength / 2))
                   : NoxZipFormat::fixedLayout (version);
    }
    uint32_t getTablePosition() const { return getLayout().tablePosition; }
    uint32_t getEntryLength() const { return getLayout().entryLength; }
    uint32_t entryPosition (size_t index) const { return getTablePosition() + (uint32_t) index * getEntryLength(); }

private:
    uint16_t version;
    uint32_t tablePosition = NoxZipFormat::Header::newestBytes;
    uint32_t entryLength = 32;
    bool noise = false;
    bool checksums = false;
    std::vector<ArchiveEntrySpec> entries;
};

// An archive written into a test's own file, optionally after leading bytes (an
// archive inside a larger file) and followed by trailing ones. Deleted with the object.
class ArchiveFile
{
public:
    ArchiveFile (const Bytes& archive, uint32_t leadingBytes = 0, uint32_t trailingBytes = 0);

    const juce::File& getFile() const { return temp.getFile(); }
    uint32_t getOffset() const { return offset; }
    uint32_t getSize() const { return size; }

private:
    TestFile temp { ".vz" };
    uint32_t offset;
    uint32_t size;
};
