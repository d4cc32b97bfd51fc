#include "PeResources.h"

#include "LittleEndian.h"

namespace PeResources
{
namespace
{
constexpr uint16_t dosSignature = 0x5A4D;      // "MZ"
constexpr uint32_t peSignature = 0x4550;       // "PE"
constexpr uint16_t pe32Magic = 0x010B;
constexpr uint16_t pe32PlusMagic = 0x020B;
// Where the resource entry of the data directory lies, from the PE signature.
constexpr uint32_t pe32ResourceEntry = 136;
constexpr uint32_t pe32PlusResourceEntry = 152;
constexpr uint32_t sectionHeaderSize = 40;
constexpr uint32_t rcdataType = 10;
constexpr uint32_t subdirectoryBit = 0x80000000u;

// Little-endian fields of the file; a read that does not lie wholly inside
// the file gives 0, which every caller treats as "not there".
class Reader
{
public:
    explicit Reader (const juce::File& file)
        : stream (file), fileSize ((uint64_t) juce::jmax ((juce::int64) 0, stream.getTotalLength()))
    {
    }

    bool isOpen() const { return stream.openedOk(); }
    uint64_t size() const { return fileSize; }

    uint32_t u16 (uint64_t offset)
    {
        uint8_t raw[2];
        return read (offset, raw) ? LittleEndian::readU16 (raw) : 0u;
    }

    uint32_t u32 (uint64_t offset)
    {
        uint8_t raw[4];
        return read (offset, raw) ? LittleEndian::readU32 (raw) : 0u;
    }

private:
    template <size_t bytes>
    bool read (uint64_t offset, uint8_t (&raw)[bytes])
    {
        return offset <= fileSize && bytes <= fileSize - offset && stream.setPosition ((juce::int64) offset)
               && stream.read (raw, (int) bytes) == (int) bytes;
    }

    juce::FileInputStream stream;
    uint64_t fileSize;
};

// The number of entries of a resource directory (named first, then numbered).
uint32_t entryCount (Reader& reader, uint64_t directory)
{
    return reader.u16 (directory + 12) + reader.u16 (directory + 14);
}

// A directory entry's name, as 7-bit characters.
juce::String entryName (Reader& reader, uint64_t root, uint32_t nameField)
{
    const uint64_t at = root + (nameField & ~subdirectoryBit);
    const uint32_t length = reader.u16 (at);
    if (length == 0 || at + 2 + 2ull * length > reader.size())
        return {};

    juce::String name;
    name.preallocateBytes (length);
    for (uint32_t i = 0; i < length; ++i)
    {
        const uint32_t unit = reader.u16 (at + 2 + 2ull * i);
        if (unit != 0 && unit <= 127)
            name += (juce::juce_wchar) unit;
    }
    return name;
}
} // namespace

bool findRcdataResource (const juce::File& program, const juce::String& name, Location& location)
{
    if (! program.existsAsFile())
        return false;
    Reader reader (program);
    if (! reader.isOpen() || reader.u16 (0) != dosSignature)
        return false;

    const uint64_t pe = reader.u32 (60);
    if (reader.u32 (pe) != peSignature)
        return false;
    const uint32_t sectionCount = reader.u16 (pe + 6);
    const uint32_t optionalHeaderSize = reader.u16 (pe + 20);
    if (sectionCount == 0 || optionalHeaderSize == 0)
        return false;

    // The 64-bit layout moves the data directory by 16 bytes; both are read.
    const uint32_t magic = reader.u16 (pe + 24);
    const uint64_t resourceEntry = magic == pe32Magic       ? pe + pe32ResourceEntry
                                 : magic == pe32PlusMagic   ? pe + pe32PlusResourceEntry
                                                            : 0;
    if (resourceEntry == 0)
        return false;
    const uint64_t resourceRva = reader.u32 (resourceEntry);

    const uint64_t sections = pe + 24 + optionalHeaderSize;
    uint64_t sectionRva = 0, sectionFileOffset = 0;
    bool found = false;
    for (uint32_t i = 0; i < sectionCount && ! found; ++i)
    {
        const uint64_t header = sections + (uint64_t) i * sectionHeaderSize;
        // ".rsrc" padded with zero bytes to eight.
        found = reader.u32 (header) == 0x7273722Eu && reader.u32 (header + 4) == 0x00000063u;
        if (found)
        {
            sectionRva = reader.u32 (header + 12);
            sectionFileOffset = reader.u32 (header + 20);
        }
    }
    if (! found || sectionFileOffset + resourceRva < sectionRva)
        return false;
    const uint64_t root = sectionFileOffset + resourceRva - sectionRva;

    // Level 1: the type RCDATA.
    uint64_t nameDirectory = 0;
    for (uint32_t i = 0, count = entryCount (reader, root); i < count && nameDirectory == 0; ++i)
    {
        const uint64_t entry = root + 16 + 8ull * i;
        if (reader.u32 (entry) != rcdataType)
            continue;
        const uint32_t target = reader.u32 (entry + 4);
        if ((target & subdirectoryBit) == 0)
            return false;
        nameDirectory = root + (target & ~subdirectoryBit);
    }
    if (nameDirectory == 0)
        return false;

    // Level 2: the name; entries with numeric ids are passed over.
    uint64_t languageDirectory = 0;
    for (uint32_t i = 0, count = entryCount (reader, nameDirectory); i < count && languageDirectory == 0; ++i)
    {
        const uint64_t entry = nameDirectory + 16 + 8ull * i;
        const uint32_t nameField = reader.u32 (entry);
        if ((nameField & subdirectoryBit) == 0 || ! entryName (reader, root, nameField).equalsIgnoreCase (name))
            continue;
        const uint32_t target = reader.u32 (entry + 4);
        if ((target & subdirectoryBit) == 0)
            return false;
        languageDirectory = root + (target & ~subdirectoryBit);
    }
    if (languageDirectory == 0 || entryCount (reader, languageDirectory) == 0)
        return false;

    // Level 3: the first language, which must be a data entry.
    const uint32_t dataEntryField = reader.u32 (languageDirectory + 16 + 4);
    if ((dataEntryField & subdirectoryBit) != 0)
        return false;
    const uint64_t dataEntry = root + dataEntryField;
    const uint64_t dataRva = reader.u32 (dataEntry);
    const uint64_t dataSize = reader.u32 (dataEntry + 4);
    if (sectionFileOffset + dataRva < sectionRva)
        return false;
    const uint64_t offset = sectionFileOffset + dataRva - sectionRva;
    // The archive reader is handed this range: it must lie inside the file.
    if (offset > reader.size() || dataSize > reader.size() - offset || offset > 0xFFFFFFFFu)
        return false;

    location = { (uint32_t) offset, (uint32_t) dataSize };
    return true;
}

} // namespace PeResources
