#include "PeResources.h"

#include "LittleEndian.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace PeResources
{
namespace
{
constexpr uint16_t dosSignature = 0x5A4D; // "MZ"
constexpr uint32_t peSignature = 0x4550;  // "PE"
constexpr uint32_t dosHeaderSize = 64;
constexpr uint32_t fileHeaderSize = 24; // the PE signature and the COFF file header
constexpr uint16_t pe32Magic = 0x010B;
constexpr uint16_t pe32PlusMagic = 0x020B;
// Where the resource entry of the data directory lies in the optional header.
constexpr uint32_t pe32ResourceEntry = 112;
constexpr uint32_t pe32PlusResourceEntry = 128;
constexpr uint32_t sectionHeaderSize = 40;
constexpr uint32_t rcdataType = 10;
constexpr uint32_t subdirectoryBit = 0x80000000u;

// The most of the resource section that is read: the directory tree with its
// names and data entries, which linkers put before the resources' own bytes
// (an update archive of any size follows them). A tree that reaches further
// out is not read, and its resources are not found.
constexpr uint64_t maxTreeBytes = 4u << 20;

// The most work one lookup does, counted in directory entries visited and name
// units compared. A real program has a few short names; a crafted file may
// point 65,535 names at one name of 65,535 units, and the lookup then gives
// up after a few milliseconds instead of comparing four billion units.
constexpr uint32_t maxSteps = 1u << 22;

// Bytes of the file, read once into memory. A field that does not lie wholly
// inside them reads as 0, which every caller treats as "not there".
class Bytes
{
public:
    // Reads size bytes at offset of the stream; false unless all of them lie inside it.
    bool read (juce::FileInputStream& stream, uint64_t fileSize, uint64_t offset, uint64_t size)
    {
        if (offset > fileSize || size > fileSize - offset || size > (uint64_t) std::numeric_limits<int>::max())
            return false;
        bytes.resize ((size_t) size);
        return stream.setPosition ((juce::int64) offset) && stream.read (bytes.data(), (int) size) == (int) size;
    }

    uint64_t size() const { return bytes.size(); }

    uint32_t u16 (uint64_t at) const { return holds (at, 2) ? LittleEndian::readU16 (bytes.data() + at) : 0u; }
    uint32_t u32 (uint64_t at) const { return holds (at, 4) ? LittleEndian::readU32 (bytes.data() + at) : 0u; }

private:
    bool holds (uint64_t at, uint64_t count) const { return at <= bytes.size() && count <= bytes.size() - at; }

    std::vector<uint8_t> bytes;
};

// The resource tree in memory, walked with a bounded amount of work. Offsets
// are those of the tree's own fields: from the start of the root directory.
class Tree
{
public:
    explicit Tree (const Bytes& treeBytes) : bytes (treeBytes) {}

    uint32_t u16 (uint64_t at) const { return bytes.u16 (at); }
    uint32_t u32 (uint64_t at) const { return bytes.u32 (at); }

    // Counts one step of the lookup; false once it has done all it may, and
    // from then on, so that every loop of the walk ends.
    bool step()
    {
        if (stepsLeft == 0)
            return false;
        --stepsLeft;
        return true;
    }

    // The number of entries of a directory (named first, then numbered).
    uint32_t entryCount (uint64_t directory) const { return u16 (directory + 12) + u16 (directory + 14); }

    // Whether an entry's name equals wanted (lower-case 7-bit characters),
    // ignoring case and dropping the name's units beyond 7-bit ASCII. Stops at
    // the first unit that cannot match.
    bool nameEquals (uint32_t nameField, const std::string& wanted)
    {
        const uint64_t at = nameField & ~subdirectoryBit;
        const uint32_t length = u16 (at);
        if (length == 0 || at + 2 + 2ull * length > bytes.size())
            return false;

        size_t matched = 0;
        for (uint32_t i = 0; i < length; ++i)
        {
            if (! step())
                return false;
            const uint32_t unit = u16 (at + 2 + 2ull * i);
            if (unit == 0 || unit > 127)
                continue;
            const char lower = (char) (unit >= 'A' && unit <= 'Z' ? unit + ('a' - 'A') : unit);
            if (matched == wanted.size() || wanted[matched] != lower)
                return false;
            ++matched;
        }
        return matched == wanted.size();
    }

private:
    const Bytes& bytes;
    uint32_t stepsLeft = maxSteps;
};

// The name a caller asks for, in lower case; empty when it has characters
// beyond 7-bit ASCII, which no name read from a file can equal.
std::string lowerCaseAscii (const juce::String& name)
{
    std::string lower;
    for (auto p = name.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const juce::juce_wchar c = *p;
        if (c == 0 || c > 127)
            return {};
        lower += (char) (c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    return lower;
}
} // namespace

bool findRcdataResource (const juce::File& program, const juce::String& name, Location& location)
{
    const std::string wanted = lowerCaseAscii (name);
    if (wanted.empty() || ! program.existsAsFile())
        return false;
    juce::FileInputStream stream (program);
    if (! stream.openedOk())
        return false;
    const uint64_t fileSize = (uint64_t) juce::jmax ((juce::int64) 0, stream.getTotalLength());

    Bytes dosHeader, fileHeader;
    if (! dosHeader.read (stream, fileSize, 0, dosHeaderSize) || dosHeader.u16 (0) != dosSignature)
        return false;
    const uint64_t pe = dosHeader.u32 (60);
    if (! fileHeader.read (stream, fileSize, pe, fileHeaderSize) || fileHeader.u32 (0) != peSignature)
        return false;
    const uint32_t sectionCount = fileHeader.u16 (6);
    const uint32_t optionalHeaderSize = fileHeader.u16 (20);
    if (sectionCount == 0 || optionalHeaderSize == 0)
        return false;

    // The optional header and the section table in one read; a table that
    // claims more sections than the file holds is read as far as it goes.
    const uint64_t optionalHeader = pe + fileHeaderSize;
    if (optionalHeader + optionalHeaderSize > fileSize)
        return false;
    const uint64_t sectionsInFile = (fileSize - optionalHeader - optionalHeaderSize) / sectionHeaderSize;
    const uint64_t sectionsRead = std::min ((uint64_t) sectionCount, sectionsInFile);
    Bytes headers;
    if (! headers.read (stream, fileSize, optionalHeader, optionalHeaderSize + sectionsRead * sectionHeaderSize))
        return false;

    // The 64-bit layout moves the data directory by 16 bytes; both are read.
    const uint32_t magic = headers.u16 (0);
    const uint32_t resourceEntry = magic == pe32Magic       ? pe32ResourceEntry
                                   : magic == pe32PlusMagic ? pe32PlusResourceEntry
                                                            : 0;
    if (resourceEntry == 0 || resourceEntry + 8 > optionalHeaderSize)
        return false;
    const uint64_t resourceRva = headers.u32 (resourceEntry);

    uint64_t sectionRva = 0, sectionSize = 0, sectionFileOffset = 0;
    bool found = false;
    for (uint64_t i = 0; i < sectionsRead && ! found; ++i)
    {
        const uint64_t header = optionalHeaderSize + i * sectionHeaderSize;
        // ".rsrc" padded with zero bytes to eight.
        found = headers.u32 (header) == 0x7273722Eu && headers.u32 (header + 4) == 0x00000063u;
        if (found)
        {
            sectionRva = headers.u32 (header + 12);
            sectionSize = headers.u32 (header + 16);
            sectionFileOffset = headers.u32 (header + 20);
        }
    }
    // The tree starts inside the section's bytes in the file.
    if (! found || resourceRva < sectionRva || resourceRva - sectionRva >= sectionSize)
        return false;
    const uint64_t root = sectionFileOffset + resourceRva - sectionRva;
    const uint64_t sectionEnd = std::min (sectionFileOffset + sectionSize, fileSize);
    if (root >= sectionEnd)
        return false;

    // The whole walk reads from this one copy of the tree.
    Bytes treeBytes;
    if (! treeBytes.read (stream, fileSize, root, std::min (sectionEnd - root, maxTreeBytes)))
        return false;
    Tree tree (treeBytes);

    // Level 1: the type RCDATA.
    uint64_t nameDirectory = 0;
    found = false;
    for (uint32_t i = 0, count = tree.entryCount (0); i < count && ! found && tree.step(); ++i)
    {
        const uint64_t entry = 16 + 8ull * i;
        if (tree.u32 (entry) != rcdataType)
            continue;
        const uint32_t target = tree.u32 (entry + 4);
        if ((target & subdirectoryBit) == 0)
            return false;
        nameDirectory = target & ~subdirectoryBit;
        found = true;
    }
    if (! found)
        return false;

    // Level 2: the name; entries with numeric ids are passed over.
    uint64_t languageDirectory = 0;
    found = false;
    for (uint32_t i = 0, count = tree.entryCount (nameDirectory); i < count && ! found && tree.step(); ++i)
    {
        const uint64_t entry = nameDirectory + 16 + 8ull * i;
        const uint32_t nameField = tree.u32 (entry);
        if ((nameField & subdirectoryBit) == 0 || ! tree.nameEquals (nameField, wanted))
            continue;
        const uint32_t target = tree.u32 (entry + 4);
        if ((target & subdirectoryBit) == 0)
            return false;
        languageDirectory = target & ~subdirectoryBit;
        found = true;
    }
    if (! found || tree.entryCount (languageDirectory) == 0)
        return false;

    // Level 3: the first language, which must be a data entry.
    const uint32_t dataEntry = tree.u32 (languageDirectory + 16 + 4);
    if ((dataEntry & subdirectoryBit) != 0)
        return false;
    const uint64_t dataRva = tree.u32 (dataEntry);
    const uint64_t dataSize = tree.u32 (dataEntry + 4);
    if (sectionFileOffset + dataRva < sectionRva)
        return false;
    const uint64_t offset = sectionFileOffset + dataRva - sectionRva;
    // The archive reader is handed this range: it must lie inside the file.
    if (offset > fileSize || dataSize > fileSize - offset || offset > 0xFFFFFFFFu)
        return false;

    location = { (uint32_t) offset, (uint32_t) dataSize };
    return true;
}

} // namespace PeResources
