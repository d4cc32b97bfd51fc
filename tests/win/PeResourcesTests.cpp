// The archive resource of Windows program files, found in real programs that
// the MinGW toolchain and windres made (32-bit PE32 and 64-bit PE32+), and in
// damaged and hostile copies of them, and in crafted files made byte by byte.

#include "PeResources.h"
#include "TestFolder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace
{
const juce::File fixtures (VIREO_PE_FIXTURES);

juce::MemoryBlock payload()
{
    juce::MemoryBlock bytes;
    juce::File (VIREO_PE_PAYLOAD).loadFileAsData (bytes);
    return bytes;
}

juce::MemoryBlock program (const juce::String& arch, const juce::String& kind)
{
    juce::MemoryBlock bytes;
    fixtures.getChildFile (arch + "-" + kind + ".exe").loadFileAsData (bytes);
    return bytes;
}

uint32_t u32 (const juce::MemoryBlock& b, size_t at)
{
    return at + 4 <= b.getSize() ? (uint32_t) juce::ByteOrder::littleEndianInt (b.begin() + at) : 0;
}

void put16 (juce::MemoryBlock& b, size_t at, uint32_t value)
{
    b[at] = (char) (value & 0xFF);
    b[at + 1] = (char) ((value >> 8) & 0xFF);
}

void put32 (juce::MemoryBlock& b, size_t at, uint32_t value)
{
    put16 (b, at, value & 0xFFFF);
    put16 (b, at + 2, value >> 16);
}

// Where the fields of the "Archive" resource lie in a fixture made from
// named.rc: windres puts the resource directory at the start of .rsrc and
// sorts named entries first, so ARCHIVE is the first entry of the RCDATA names.
struct Layout
{
    size_t pe = 0, root = 0, rcdataEntry = 0, nameEntry = 0, languageEntry = 0, dataEntry = 0;
};

Layout layoutOf (const juce::MemoryBlock& b)
{
    Layout l;
    l.pe = u32 (b, 60);
    const size_t sections = l.pe + 24 + (u32 (b, l.pe + 20) & 0xFFFF);
    for (size_t header = sections; header + 40 <= b.getSize(); header += 40)
        if (memcmp (b.begin() + header, ".rsrc\0\0\0", 8) == 0)
        {
            l.root = u32 (b, header + 20);
            break;
        }
    for (size_t entry = l.root + 16; entry < l.root + 16 + 8 * 16; entry += 8)
        if (u32 (b, entry) == 10)
        {
            l.rcdataEntry = entry;
            break;
        }
    l.nameEntry = l.root + (u32 (b, l.rcdataEntry + 4) & 0x7FFFFFFF) + 16;
    l.languageEntry = l.root + (u32 (b, l.nameEntry + 4) & 0x7FFFFFFF) + 16;
    l.dataEntry = l.root + u32 (b, l.languageEntry + 4);
    return l;
}

// A program file made byte by byte, as a crafted one would be: the headers of
// one layout (PE32 or PE32+) and one .rsrc section whose RCDATA type has
// `names` name entries. Each points at one long name of 65,535 units that
// holds longName's characters among units beyond 7-bit ASCII, all but the last
// at its start and the last at its very end, so that only its last unit decides;
// the entry at archiveAt (if any) has the short name "ARCHIVE" instead. Every
// entry leads to the payload.
juce::MemoryBlock craftedProgram (bool pe32Plus, uint32_t names, int64_t archiveAt, const char* longName)
{
    const uint32_t pe = 64, optionalHeaderSize = pe32Plus ? 240 : 224;
    const uint32_t sectionTable = pe + 24 + optionalHeaderSize;
    const uint32_t section = 0x400, sectionRva = 0x1000;
    // Offsets in the tree: the root with RCDATA, its name directory, one
    // language directory, one data entry, the two names, the payload.
    const uint32_t nameDirectory = 16 + 8;
    const uint32_t languageDirectory = nameDirectory + 16 + 8 * names;
    const uint32_t dataEntry = languageDirectory + 16 + 8;
    const uint32_t longNameAt = dataEntry + 16, longNameUnits = 65535;
    const uint32_t shortNameAt = longNameAt + 2 + 2 * longNameUnits;
    const uint32_t payloadAt = (shortNameAt + 2 + 2 * 7 + 15) & ~15u;
    const auto data = payload();
    const uint32_t sectionSize = payloadAt + (uint32_t) data.getSize();

    juce::MemoryBlock b (section + sectionSize, true);
    put16 (b, 0, 0x5A4D);
    put32 (b, 60, pe);
    put32 (b, pe, 0x4550);
    put16 (b, pe + 4, pe32Plus ? 0x8664 : 0x014C);
    put16 (b, pe + 6, 1);
    put16 (b, pe + 20, optionalHeaderSize);
    put16 (b, pe + 24, pe32Plus ? 0x020B : 0x010B);
    put32 (b, pe + (pe32Plus ? 152 : 136), sectionRva);
    put32 (b, pe + (pe32Plus ? 156 : 140), sectionSize);
    memcpy (b.begin() + sectionTable, ".rsrc\0\0\0", 8);
    put32 (b, sectionTable + 8, sectionSize);
    put32 (b, sectionTable + 12, sectionRva);
    put32 (b, sectionTable + 16, sectionSize);
    put32 (b, sectionTable + 20, section);

    const size_t tree = section;
    put16 (b, tree + 14, 1);
    put32 (b, tree + 16, 10);
    put32 (b, tree + 20, 0x80000000u | nameDirectory);
    put16 (b, tree + nameDirectory + 12, names);
    for (uint32_t i = 0; i < names; ++i)
    {
        const size_t entry = tree + nameDirectory + 16 + 8 * (size_t) i;
        put32 (b, entry, 0x80000000u | ((int64_t) i == archiveAt ? shortNameAt : longNameAt));
        put32 (b, entry + 4, 0x80000000u | languageDirectory);
    }
    put16 (b, tree + languageDirectory + 14, 1);
    put32 (b, tree + languageDirectory + 16, 1033);
    put32 (b, tree + languageDirectory + 20, dataEntry);
    put32 (b, tree + dataEntry, sectionRva + payloadAt);
    put32 (b, tree + dataEntry + 4, (uint32_t) data.getSize());

    put16 (b, tree + longNameAt, longNameUnits);
    const size_t characters = strlen (longName);
    for (uint32_t unit = 0; unit < longNameUnits; ++unit)
    {
        const uint32_t value = unit + 1 < characters       ? (uint32_t) longName[unit]
                               : unit + 1 == longNameUnits ? (uint32_t) longName[characters - 1]
                                                           : 0x00E9u;
        put16 (b, tree + longNameAt + 2 + 2 * (size_t) unit, value);
    }
    put16 (b, tree + shortNameAt, 7);
    for (uint32_t unit = 0; unit < 7; ++unit)
        put16 (b, tree + shortNameAt + 2 + 2 * (size_t) unit, (uint32_t) "ARCHIVE"[unit]);
    memcpy (b.begin() + section + payloadAt, data.getData(), data.getSize());
    return b;
}

class PeResources_ : public ::testing::TestWithParam<const char*>
{
protected:
    juce::String arch() const { return GetParam(); }

    // Writes the bytes as a program file and looks for its archive.
    bool find (const juce::MemoryBlock& bytes, PeResources::Location& location)
    {
        const auto file = folder.getFolder().getChildFile ("VIREO-Updater.exe");
        EXPECT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
        return PeResources::findArchiveResource (file, location);
    }

    bool find (const juce::MemoryBlock& bytes)
    {
        PeResources::Location location;
        return find (bytes, location);
    }

    // What a caller would read at the location found.
    static juce::MemoryBlock bytesAt (const juce::MemoryBlock& file, const PeResources::Location& location)
    {
        return juce::MemoryBlock (file.begin() + location.offset, location.size);
    }

    TestFolder folder { "vireo-pe-resources" };

    void SetUp() override
    {
        ASSERT_TRUE (folder.exists());
        ASSERT_GT (program (arch(), "named").getSize(), 0u) << "fixture missing";
    }
};

TEST_P (PeResources_, FindsTheArchiveWhateverTheCaseOfItsName)
{
    const auto built = program (arch(), "named");
    // The 32-bit program has the PE32 layout, the 64-bit one PE32+.
    ASSERT_EQ (u32 (built, layoutOf (built).pe + 24) & 0xFFFF, arch() == "i686" ? 0x010Bu : 0x020Bu);
    struct Case
    {
        const char* name;
        bool found;
    };
    for (const Case c :
         { Case { "ARCHIVE", true }, Case { "archive", true }, Case { "Archive", true }, Case { "ARCHIVF", false },
           // beyond 7-bit ASCII a character is dropped: "ARCHIV"
           Case { "ARCHIV\xc3\xa9", false } })
    {
        SCOPED_TRACE (c.name);
        auto bytes = built;
        const auto layout = layoutOf (bytes);
        const size_t name = layout.root + (u32 (bytes, layout.nameEntry) & 0x7FFFFFFF);
        ASSERT_EQ (u32 (bytes, name) & 0xFFFF, 7u);
        const auto text = juce::String::fromUTF8 (c.name); // toUTF16() points into it
        const auto units = text.toUTF16();
        for (int i = 0; i < 7; ++i)
            put16 (bytes, name + 2 + 2 * (size_t) i, (uint32_t) units[i]);

        PeResources::Location location;
        const bool found = find (bytes, location);
        EXPECT_EQ (found, c.found);
        if (found)
        {
            EXPECT_EQ (bytesAt (bytes, location), payload());
        }
    }
}

TEST_P (PeResources_, ANumericIdOrNoResourceSectionIsNoArchive)
{
    EXPECT_FALSE (find (program (arch(), "numbered")));
    const auto plain = program (arch(), "plain");
    ASSERT_GT (plain.getSize(), 0u);
    EXPECT_FALSE (find (plain));
}

TEST_P (PeResources_, ATruncatedProgramHasNoArchive)
{
    const auto built = program (arch(), "named");
    PeResources::Location whole;
    ASSERT_TRUE (find (built, whole));
    const size_t end = whole.offset + whole.size;

    // Every length from the resource directory to the archive's last byte, and
    // a spread of lengths before it.
    const auto layout = layoutOf (built);
    std::vector<size_t> lengths { 0, 1, 2, 61, 64, layout.pe + 2, layout.pe + 25, layout.pe + 140 };
    for (size_t length = 0; length < layout.root; length += 97)
        lengths.push_back (length);
    for (size_t length = layout.root; length < end; ++length)
        lengths.push_back (length);

    for (const auto length : lengths)
    {
        juce::MemoryBlock cut (built.getData(), length);
        PeResources::Location location;
        EXPECT_FALSE (find (cut, location)) << "cut at " << length << " of " << built.getSize();
    }
}

TEST_P (PeResources_, HostileFieldsNeverReachOutsideTheFile)
{
    const auto built = program (arch(), "named");
    const auto l = layoutOf (built);
    ASSERT_NE (l.rcdataEntry, 0u);

    struct Case
    {
        const char* what;
        std::function<void (juce::MemoryBlock&)> change;
        bool mayFind; // the change leaves the real entries reachable
    };
    const std::vector<Case> cases {
        { "PE offset far beyond the end", [&] (auto& b) { put32 (b, 60, 0xFFFFFFF0u); }, false },
        { "PE offset at the last bytes", [&] (auto& b) { put32 (b, 60, (uint32_t) b.getSize() - 2); }, false },
        { "section count 0", [&] (auto& b) { put16 (b, l.pe + 6, 0); }, false },
        { "optional header size 0", [&] (auto& b) { put16 (b, l.pe + 20, 0); }, false },
        { "optional header ends past the file", [&] (auto& b) { put16 (b, l.pe + 20, 0xFFFF); }, false },
        { "unknown optional header", [&] (auto& b) { put16 (b, l.pe + 24, 0x0107); }, false },
        { "65535 sections", [&] (auto& b) { put16 (b, l.pe + 6, 0xFFFF); }, true },
        { "65535 + 65535 types",
          [&] (auto& b) {
              put16 (b, l.root + 12, 0xFFFF);
              put16 (b, l.root + 14, 0xFFFF);
          },
          true },
        { "RCDATA directory outside", [&] (auto& b) { put32 (b, l.rcdataEntry + 4, 0xFFFFFFF0u); }, false },
        { "RCDATA as a data entry", [&] (auto& b) { put32 (b, l.rcdataEntry + 4, 0x10); }, false },
        { "RCDATA directory is the root itself", [&] (auto& b) { put32 (b, l.rcdataEntry + 4, 0x80000000u); }, false },
        { "name outside", [&] (auto& b) { put32 (b, l.nameEntry, 0xFFFFFFF0u); }, false },
        { "name of 65535 units", [&] (auto& b) { put16 (b, l.root + (u32 (b, l.nameEntry) & 0x7FFFFFFF), 0xFFFF); },
          false },
        { "language directory outside", [&] (auto& b) { put32 (b, l.nameEntry + 4, 0xFFFFFFF0u); }, false },
        { "language directory empty", [&] (auto& b) { put32 (b, l.languageEntry - 4, 0); }, false },
        { "language entry is a directory",
          [&] (auto& b) { put32 (b, l.languageEntry + 4, 0x80000000u | u32 (b, l.languageEntry + 4)); }, false },
        { "data entry outside", [&] (auto& b) { put32 (b, l.languageEntry + 4, 0x7FFFFFF0u); }, false },
        { "data before the section", [&] (auto& b) { put32 (b, l.dataEntry, 0); }, false },
        { "data far beyond the end", [&] (auto& b) { put32 (b, l.dataEntry, 0xFFFFFFF0u); }, false },
        { "size past the end", [&] (auto& b) { put32 (b, l.dataEntry + 4, 0xFFFFFFFFu); }, false },
        { "resource directory before the file",
          [&] (auto& b) { put32 (b, l.pe + ((u32 (b, l.pe + 24) & 0xFFFF) == 0x020B ? 152 : 136), 0); }, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto bytes = built;
        c.change (bytes);
        PeResources::Location location;
        const bool found = find (bytes, location);
        if (! c.mayFind)
        {
            EXPECT_FALSE (found);
        }
        if (found)
        {
            ASSERT_LE ((uint64_t) location.offset + location.size, bytes.getSize());
            EXPECT_EQ (bytesAt (bytes, location), payload());
        }
    }
}

// A crafted file may point every one of 65,535 names at one name of 65,535
// units; a lookup that read each of them in full would take about an hour. The
// walk gives up once it has done more work than any real program needs, so a
// real archive behind thousands of such names is not reached either.
TEST_P (PeResources_, ManyNamesPointingAtOneLongNameAreAnsweredWithoutReadingThemAll)
{
    struct Case
    {
        const char* what;
        uint32_t names;
        int64_t archiveAt;    // the entry named "ARCHIVE"; -1: none
        const char* longName; // what the long name reads as
        bool found;
    };
    const Case cases[] = {
        { "65535 names of one long name that is not the archive's", 65535, -1, "ARCHIVX", false },
        { "the archive's name before 65534 long ones", 65535, 0, "ARCHIVX", true },
        { "the archive's name behind 65534 long ones", 65535, 65534, "ARCHIVX", false },
        { "one long name that reads as the archive's", 1, -1, "ARCHIVE", true },
        { "65535 names of one long name that reads as the archive's", 65535, -1, "ARCHIVE", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto bytes = craftedProgram (arch() == "x86_64", c.names, c.archiveAt, c.longName);
        PeResources::Location location;
        const bool found = find (bytes, location);
        EXPECT_EQ (found, c.found);
        if (found)
        {
            EXPECT_EQ (bytesAt (bytes, location), payload());
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Programs, PeResources_, ::testing::Values ("i686", "x86_64"),
                          [] (const auto& testInfo) { return std::string (testInfo.param); });

TEST (PeResources, AFileThatIsNoProgramHasNoArchive)
{
    TestFile text;
    ASSERT_TRUE (text.getFile().replaceWithText ("MZ but nothing else"));
    PeResources::Location location;
    EXPECT_FALSE (PeResources::findArchiveResource (text.getFile(), location));
    EXPECT_FALSE (PeResources::findArchiveResource (text.getFile().getParentDirectory(), location));
    EXPECT_FALSE (PeResources::findArchiveResource (text.getFile().getSiblingFile ("no-such-program.exe"), location));
}

} // namespace
