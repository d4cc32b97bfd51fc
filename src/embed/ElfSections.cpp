#include "ElfSections.h"

#include <cstring>

namespace ElfSections
{
namespace
{
constexpr uint32_t sectionTypeStringTable = 3;
constexpr uint32_t sectionTypeProgramBits = 1;
constexpr uint32_t sectionTypeNoBits = 8;
constexpr uint16_t extendedIndex = 0xFFFF; // the real index lies in section 0
constexpr uint16_t firstReservedIndex = 0xFF00;

// Random access to the bytes of an ELF file, with the file's size known up front.
class Source
{
public:
    virtual ~Source() = default;
    virtual uint64_t getSize() const = 0;
    // False unless all length bytes at offset lie inside the file and were read.
    virtual bool read (uint64_t offset, void* dest, size_t length) = 0;

protected:
    bool inside (uint64_t offset, uint64_t length) const { return offset <= getSize() && length <= getSize() - offset; }
};

class MemorySource final : public Source
{
public:
    MemorySource (const void* data, size_t size) : bytes (static_cast<const uint8_t*> (data)), byteCount (size) {}
    uint64_t getSize() const override { return byteCount; }
    bool read (uint64_t offset, void* dest, size_t length) override
    {
        if (! inside (offset, length))
            return false;
        std::memcpy (dest, bytes + offset, length);
        return true;
    }

private:
    const uint8_t* bytes;
    size_t byteCount;
};

class FileSource final : public Source
{
public:
    explicit FileSource (const juce::File& file)
        : stream (file), fileSize ((uint64_t) juce::jmax ((juce::int64) 0, stream.getTotalLength()))
    {
    }
    bool isOpen() const { return stream.openedOk(); }
    uint64_t getSize() const override { return fileSize; }
    bool read (uint64_t offset, void* dest, size_t length) override
    {
        if (! inside (offset, length) || ! stream.setPosition ((juce::int64) offset))
            return false;
        return stream.read (dest, length) == (int) length;
    }

private:
    juce::FileInputStream stream;
    uint64_t fileSize;
};

// Reads unsigned fields of either byte order.
struct Fields
{
    bool littleEndian = true;

    uint64_t get (const uint8_t* p, int bytes) const
    {
        uint64_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value |= (uint64_t) p[littleEndian ? i : bytes - 1 - i] << (8 * i);
        return value;
    }

    void put (uint8_t* p, int bytes, uint64_t value) const
    {
        for (int i = 0; i < bytes; ++i)
            p[littleEndian ? i : bytes - 1 - i] = (uint8_t) (value >> (8 * i));
    }
};

// Where the fields of the file header and of a section header lie, by class.
struct Layout
{
    bool is64;
    int headerSize, wordSize;
    int shoffAt, shentsizeAt, shnumAt, shstrndxAt;
    int sectionHeaderSize;
    int nameAt, typeAt, flagsAt, addrAt, offsetAt, sizeAt, linkAt, infoAt, alignAt, entsizeAt;
};

constexpr Layout layout32 { false, 52, 4, 0x20, 0x2E, 0x30, 0x32, 40, 0, 4, 8, 12, 16, 20, 24, 28, 32, 36 };
constexpr Layout layout64 { true, 64, 8, 0x28, 0x3A, 0x3C, 0x3E, 64, 0, 4, 8, 16, 24, 32, 40, 44, 48, 56 };

struct Image
{
    const Layout* layout = nullptr;
    Fields fields;
    uint8_t header[64] = {};
    uint64_t sectionTableOffset = 0;
    uint32_t sectionCount = 0;
    uint32_t nameTableIndex = 0;
    bool extendedNumbering = false;
    juce::MemoryBlock sectionHeaders; // sectionCount raw headers
    juce::MemoryBlock nameTable;      // the section-name table's bytes
    std::vector<Section> sections;

    uint8_t* sectionHeader (uint32_t index)
    {
        return static_cast<uint8_t*> (sectionHeaders.getData()) + (size_t) index * (size_t) layout->sectionHeaderSize;
    }

    uint64_t sectionField (uint32_t index, int at, int bytes) { return fields.get (sectionHeader (index) + at, bytes); }
};

// A section table larger than this is no program file we made or want to read.
constexpr uint32_t maxSections = 1u << 16;
// Likewise for the section-name table.
constexpr uint64_t maxNameTableBytes = 1u << 24;

bool parse (Source& source, Image& image)
{
    uint8_t ident[16];
    if (! source.read (0, ident, sizeof (ident)))
        return false;
    if (ident[0] != 0x7F || ident[1] != 'E' || ident[2] != 'L' || ident[3] != 'F' || ident[6] != 1)
        return false;
    if ((ident[4] != 1 && ident[4] != 2) || (ident[5] != 1 && ident[5] != 2))
        return false;

    image.layout = ident[4] == 2 ? &layout64 : &layout32;
    image.fields.littleEndian = ident[5] == 1;
    const auto& L = *image.layout;
    const auto& F = image.fields;

    if (! source.read (0, image.header, (size_t) L.headerSize))
        return false;

    image.sectionTableOffset = F.get (image.header + L.shoffAt, L.wordSize);
    const auto entrySize = (int) F.get (image.header + L.shentsizeAt, 2);
    image.sectionCount = (uint32_t) F.get (image.header + L.shnumAt, 2);
    image.nameTableIndex = (uint32_t) F.get (image.header + L.shstrndxAt, 2);

    if (image.sectionTableOffset == 0 || entrySize != L.sectionHeaderSize)
        return false;

    // Section 0 carries the real count and name-table index when they do not fit
    // the file header.
    uint8_t first[64];
    if (! source.read (image.sectionTableOffset, first, (size_t) L.sectionHeaderSize))
        return false;
    if (image.sectionCount == 0)
    {
        image.sectionCount = (uint32_t) juce::jmin ((uint64_t) maxSections + 1, F.get (first + L.sizeAt, L.wordSize));
        image.extendedNumbering = true;
    }
    if (image.nameTableIndex == extendedIndex)
    {
        image.nameTableIndex = (uint32_t) F.get (first + L.linkAt, 4);
        image.extendedNumbering = true;
    }
    if (image.sectionCount == 0 || image.sectionCount > maxSections || image.nameTableIndex >= image.sectionCount)
        return false;

    const size_t tableBytes = (size_t) image.sectionCount * (size_t) L.sectionHeaderSize;
    image.sectionHeaders.setSize (tableBytes);
    if (! source.read (image.sectionTableOffset, image.sectionHeaders.getData(), tableBytes))
        return false;

    const uint64_t namesOffset = image.sectionField (image.nameTableIndex, L.offsetAt, L.wordSize);
    const uint64_t namesSize = image.sectionField (image.nameTableIndex, L.sizeAt, L.wordSize);
    if (image.sectionField (image.nameTableIndex, L.typeAt, 4) != sectionTypeStringTable || namesSize == 0
        || namesSize > maxNameTableBytes)
        return false;
    image.nameTable.setSize ((size_t) namesSize);
    if (! source.read (namesOffset, image.nameTable.getData(), (size_t) namesSize))
        return false;

    const auto* names = static_cast<const char*> (image.nameTable.getData());
    image.sections.clear();
    image.sections.reserve (image.sectionCount);
    for (uint32_t i = 0; i < image.sectionCount; ++i)
    {
        Section section;
        const uint64_t nameOffset = image.sectionField (i, L.nameAt, 4);
        // A name runs to its NUL or to the end of the table, counted in bytes:
        // the last one may have no NUL, and its characters may take several
        // bytes each or be cut off by the table's end.
        if (nameOffset < namesSize)
        {
            const size_t length = strnlen (names + nameOffset, (size_t) (namesSize - nameOffset));
            section.name = juce::String::fromUTF8 (names + nameOffset, (int) length);
        }
        section.type = (uint32_t) image.sectionField (i, L.typeAt, 4);
        if (section.type != sectionTypeNoBits && i != 0)
        {
            section.offset = image.sectionField (i, L.offsetAt, L.wordSize);
            section.size = image.sectionField (i, L.sizeAt, L.wordSize);
            // A section whose bytes would lie outside the file has none we can use.
            if (section.offset > source.getSize() || section.size > source.getSize() - section.offset)
                section.offset = section.size = 0;
        }
        image.sections.push_back (section);
    }
    return true;
}

bool find (Source& source, const juce::String& name, uint64_t& offset, uint64_t& size)
{
    Image image;
    if (! parse (source, image))
        return false;
    for (const auto& section : image.sections)
    {
        if (section.name == name && section.type != sectionTypeNoBits && section.offset != 0)
        {
            offset = section.offset;
            size = section.size;
            return true;
        }
    }
    return false;
}

void padTo8 (juce::MemoryOutputStream& out)
{
    while (out.getPosition() % 8 != 0)
        out.writeByte (0);
}
} // namespace

bool readSections (const void* image, size_t imageSize, std::vector<Section>& sections)
{
    MemorySource source (image, imageSize);
    Image parsed;
    if (! parse (source, parsed))
        return false;
    sections = std::move (parsed.sections);
    return true;
}

bool findSection (const juce::File& file, const juce::String& name, uint64_t& offset, uint64_t& size)
{
    if (! file.existsAsFile())
        return false;
    FileSource source (file);
    return source.isOpen() && find (source, name, offset, size);
}

bool loadSection (const juce::File& file, const juce::String& name, juce::MemoryBlock& contents)
{
    uint64_t offset = 0, size = 0;
    if (! findSection (file, name, offset, size))
        return false;
    FileSource source (file);
    contents.setSize ((size_t) size);
    return source.isOpen() && source.read (offset, contents.getData(), (size_t) size);
}

bool addSections (const juce::MemoryBlock& imageBytes, const std::vector<NewSection>& newSections,
                  juce::MemoryBlock& result, juce::String& error)
{
    MemorySource source (imageBytes.getData(), imageBytes.getSize());
    Image image;
    if (! parse (source, image))
    {
        error = "not an ELF file with a section table";
        return false;
    }
    if (image.extendedNumbering)
    {
        error = "too many sections to add more";
        return false;
    }
    const auto& L = *image.layout;
    const auto& F = image.fields;

    juce::MemoryOutputStream out (result, false);
    out.write (imageBytes.getData(), imageBytes.getSize());

    // Contents first; the names of sections that are new go to the end of a copy
    // of the name table, after a NUL that ends its last name when the table
    // itself does not (else that name would run on into the first new one).
    juce::MemoryBlock names (image.nameTable);
    if (names[names.getSize() - 1] != 0)
        names.append ("", 1);
    struct Placement
    {
        uint32_t index; // of the section header, existing or new
        uint64_t nameOffset;
        uint64_t offset, size;
    };
    std::vector<Placement> placements;
    uint32_t nextIndex = image.sectionCount;
    for (const auto& added : newSections)
    {
        padTo8 (out);
        Placement placement { nextIndex, 0, (uint64_t) out.getPosition(), (uint64_t) added.contents.getSize() };
        out.write (added.contents.getData(), added.contents.getSize());

        bool replaced = false;
        for (uint32_t i = 1; i < image.sectionCount && ! replaced; ++i)
        {
            if (image.sections[i].name == added.name && image.sections[i].type == sectionTypeProgramBits)
            {
                placement.index = i;
                placement.nameOffset = image.sectionField (i, L.nameAt, 4);
                replaced = true;
            }
        }
        if (! replaced)
        {
            placement.nameOffset = names.getSize();
            const auto utf8 = added.name.toStdString();
            names.append (utf8.c_str(), utf8.size() + 1);
            ++nextIndex;
        }
        placements.push_back (placement);
    }
    if (nextIndex >= firstReservedIndex)
    {
        error = "too many sections to add more";
        return false;
    }

    padTo8 (out);
    const uint64_t namesOffset = (uint64_t) out.getPosition();
    out << names;

    juce::MemoryBlock headers (image.sectionHeaders);
    headers.setSize ((size_t) nextIndex * (size_t) L.sectionHeaderSize, true);
    auto* table = static_cast<uint8_t*> (headers.getData());
    auto header = [&] (uint32_t index) { return table + (size_t) index * (size_t) L.sectionHeaderSize; };

    F.put (header (image.nameTableIndex) + L.offsetAt, L.wordSize, namesOffset);
    F.put (header (image.nameTableIndex) + L.sizeAt, L.wordSize, names.getSize());
    for (const auto& placement : placements)
    {
        auto* h = header (placement.index);
        F.put (h + L.nameAt, 4, placement.nameOffset);
        F.put (h + L.typeAt, 4, sectionTypeProgramBits);
        F.put (h + L.flagsAt, L.wordSize, 0); // not loaded into memory
        F.put (h + L.addrAt, L.wordSize, 0);
        F.put (h + L.offsetAt, L.wordSize, placement.offset);
        F.put (h + L.sizeAt, L.wordSize, placement.size);
        F.put (h + L.linkAt, 4, 0);
        F.put (h + L.infoAt, 4, 0);
        F.put (h + L.alignAt, L.wordSize, 1);
        F.put (h + L.entsizeAt, L.wordSize, 0);
    }

    padTo8 (out);
    const uint64_t tableOffset = (uint64_t) out.getPosition();
    out << headers;
    out.flush();

    auto* fileHeader = static_cast<uint8_t*> (result.getData());
    F.put (fileHeader + L.shoffAt, L.wordSize, tableOffset);
    F.put (fileHeader + L.shnumAt, 2, nextIndex);
    if (! L.is64 && tableOffset > 0xFFFFFFFFu)
    {
        error = "the program file would grow beyond 4 GiB";
        return false;
    }
    return true;
}

juce::File runningProgramFile()
{
    const juce::File link ("/proc/self/exe");
    if (link.isSymbolicLink())
        return link.getLinkedTarget();
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile);
}

} // namespace ElfSections
