// The ELF sections that carry the archive and the branding zip inside the Linux
// program file: written by the packaging step, found again by the program, and
// never read outside the file however damaged it is.

#include "ElfSections.h"
#include "TestFolder.h"

#include <gtest/gtest.h>

namespace
{
juce::MemoryBlock bytesOf (const std::string& text)
{
    // The length is taken from the string, so no terminating NUL gets into a section and the texts
    // read back can be compared exactly.
    return juce::MemoryBlock (text.data(), text.size());
}

// A small real program that does nothing and exits with 0, which makes it easy to tell whether it
// still runs after sections were added. A failed load is reported without ending the test, as
// ASSERT macros need a void function.
juce::MemoryBlock realProgram()
{
    juce::MemoryBlock bytes;
    EXPECT_TRUE (juce::File ("/bin/true").loadFileAsData (bytes));
    return bytes;
}

// The archive is passed before the branding zip, and DamagedFilesGiveNoSection counts on that
// order when it works out which header belongs to the archive.
juce::MemoryBlock embedded (const juce::MemoryBlock& program, const juce::String& archive, const juce::String& branding)
{
    juce::MemoryBlock result;
    juce::String error;
    EXPECT_TRUE (ElfSections::addSections (program,
                                           { { ElfSections::archiveSectionName, bytesOf (archive.toStdString()) },
                                             { ElfSections::brandingSectionName, bytesOf (branding.toStdString()) } },
                                           result, error))
        << error;
    return result;
}

juce::String sectionText (const juce::File& file, const char* name)
{
    juce::MemoryBlock contents;
    // The marker keeps a section that cannot be loaded apart from one that is there but empty.
    if (! ElfSections::loadSection (file, name, contents))
        return "<none>";
    return contents.toString();
}

// A minimal 32-bit big-endian ELF file: header, one data section, the name table
// and the section table.
juce::MemoryBlock elf32BigEndian()
{
    juce::MemoryOutputStream out;
    auto u16 = [&] (uint16_t v) { out.writeShortBigEndian ((short) v); };
    auto u32 = [&] (uint32_t v) { out.writeIntBigEndian ((int) v); };
    const char names[] = "\0.shstrtab\0.data\0"; // offsets 1 and 11
    const char data[] = "payload!";
    // The layout is fixed by hand: the header takes bytes 0 to 51, the data 52 to 59, and the
    // names 60 to 77, 18 bytes with the literal's own NUL. Two bytes of padding bring the section
    // table to 80.
    const uint32_t dataAt = 52, namesAt = dataAt + 8, tableAt = 80;

    const uint8_t ident[16] = { 0x7F, 'E', 'L', 'F', 1, 2, 1 };
    out.write (ident, sizeof (ident));
    // These fields start at byte 16, which puts the section table's offset at 0x20.
    u16 (2), u16 (8), u32 (1), u32 (0), u32 (0), u32 (tableAt), u32 (0);
    // From byte 40 on: the header size, two empty program header fields, then the section header
    // size at 0x2E, the section count at 0x30 and the index of the name table at 0x32. The damage
    // test overwrites the last three.
    u16 (52), u16 (0), u16 (0), u16 (40), u16 (3), u16 (1);
    out.write (data, 8);
    out.write (names, sizeof (names));
    while (out.getPosition() < tableAt)
        out.writeByte (0);
    auto section = [&] (uint32_t name, uint32_t type, uint32_t offset, uint32_t size) {
        u32 (name), u32 (type), u32 (0), u32 (0), u32 (offset), u32 (size), u32 (0), u32 (0), u32 (1), u32 (0);
    };
    // Section 0 is the empty entry that ELF reserves, so the name table is section 1, as the
    // header says, and .data is section 2.
    section (0, 0, 0, 0);
    section (1, 3, namesAt, (uint32_t) sizeof (names));
    section (11, 1, dataAt, 8);
    return out.getMemoryBlock();
}
} // namespace

TEST (ProgramElfSections, EmbeddedSectionsAreFoundAndTheProgramStillRuns)
{
    const auto program = realProgram();
    const auto result = embedded (program, "the archive", "the branding zip");
    // The first 16 bytes hold the magic number, class and byte order; the rest of the header may
    // change, since the section table can move.
    EXPECT_EQ (0, std::memcmp (result.getData(), program.getData(), 16)) << "the file header keeps its identity";

    TestFile temp;
    ASSERT_TRUE (temp.getFile().replaceWithData (result.getData(), result.getSize()));
    ASSERT_TRUE (temp.getFile().setExecutePermission (true));
    EXPECT_EQ (sectionText (temp.getFile(), ElfSections::archiveSectionName), "the archive");
    EXPECT_EQ (sectionText (temp.getFile(), ElfSections::brandingSectionName), "the branding zip");
    EXPECT_EQ (sectionText (temp.getFile(), ".no_such_section"), "<none>");

    juce::ChildProcess child;
    ASSERT_TRUE (child.start (temp.getFile().getFullPathName()));
    EXPECT_TRUE (child.waitForProcessToFinish (10000));
    EXPECT_EQ (child.getExitCode(), 0u);

    // The original sections are all still listed.
    std::vector<ElfSections::Section> before, after;
    ASSERT_TRUE (ElfSections::readSections (program.getData(), program.getSize(), before));
    ASSERT_TRUE (ElfSections::readSections (result.getData(), result.getSize(), after));
    // Exactly two sections are added, behind the old ones. The old ones must keep their indexes,
    // because ELF sections refer to each other by index.
    ASSERT_EQ (after.size(), before.size() + 2);
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ (after[i].name, before[i].name);
}

TEST (ProgramElfSections, EmbeddingAgainReplacesTheContents)
{
    const auto once = embedded (realProgram(), "old archive", "old zip");
    const auto twice = embedded (once, "new archive", "new zip");
    TestFile temp;
    ASSERT_TRUE (temp.getFile().replaceWithData (twice.getData(), twice.getSize()));
    EXPECT_EQ (sectionText (temp.getFile(), ElfSections::archiveSectionName), "new archive");
    EXPECT_EQ (sectionText (temp.getFile(), ElfSections::brandingSectionName), "new zip");

    std::vector<ElfSections::Section> first, second;
    ASSERT_TRUE (ElfSections::readSections (once.getData(), once.getSize(), first));
    ASSERT_TRUE (ElfSections::readSections (twice.getData(), twice.getSize(), second));
    // An equal count shows that the second run reused the two sections and did not append another
    // pair with the same names.
    EXPECT_EQ (first.size(), second.size());
}

TEST (ProgramElfSections, ThirtyTwoBitBigEndianFiles)
{
    const auto image = elf32BigEndian();
    // The same file with a name table whose size leaves out its NUL bytes at
    // the end: ".data" ends with the table, and the names added after it must
    // not run on from it.
    auto withoutNul = image;
    const size_t nameTableSize = 80 + 40 + 20; // of section 1, big-endian
    // Only the lowest byte of the big-endian size changes, from 18 to 16: one NUL, nine
    // characters, one NUL and the five of ".data".
    withoutNul[nameTableSize + 3] = 16;        // "\0.shstrtab\0.data"

    const juce::MemoryBlock* files[] = { &image, &withoutNul };
    for (const auto* file : files)
    {
        SCOPED_TRACE (file == &image ? "as written" : "its last name without a NUL");
        std::vector<ElfSections::Section> sections;
        ASSERT_TRUE (ElfSections::readSections (file->getData(), file->getSize(), sections));
        // The count includes the empty section 0.
        ASSERT_EQ (sections.size(), 3u);
        EXPECT_EQ (sections[2].name, ".data");
        EXPECT_EQ (sections[2].offset, 52u);
        EXPECT_EQ (sections[2].size, 8u);

        const auto result = embedded (*file, "A", "BB");
        TestFile temp;
        ASSERT_TRUE (temp.getFile().replaceWithData (result.getData(), result.getSize()));
        EXPECT_EQ (sectionText (temp.getFile(), ".data"), "payload!");
        EXPECT_EQ (sectionText (temp.getFile(), ElfSections::archiveSectionName), "A");
        EXPECT_EQ (sectionText (temp.getFile(), ElfSections::brandingSectionName), "BB");
    }
}

TEST (ProgramElfSections, DamagedFilesGiveNoSection)
{
    const auto good = embedded (elf32BigEndian(), "A", "BB");
    // The table's position is read from the finished file, as embedding may have moved it from
    // byte 80.
    const auto tableAt = (size_t) juce::ByteOrder::bigEndianInt (static_cast<const char*> (good.getData()) + 0x20);
    // Headers 0 to 2 are the original sections, 3 is the archive and 4 the branding zip. Each is
    // 40 bytes long, with the name offset at byte 0, the file offset at 16 and the size at 20.
    const size_t lastHeader = tableAt + 3 * 40; // the archive section's header

    struct Damage
    {
        const char* what;
        std::function<void (juce::MemoryBlock&)> apply;
    };
    auto put32 = [] (juce::MemoryBlock& b, size_t at, uint32_t v) {
        // Writes the highest byte first: the shifts are 24, 16, 8 and 0.
        for (int i = 0; i < 4; ++i)
            b[at + (size_t) i] = (char) (v >> (24 - 8 * i));
    };
    auto put16 = [] (juce::MemoryBlock& b, size_t at, uint16_t v) {
        b[at] = (char) (v >> 8);
        b[at + 1] = (char) v;
    };
    // Each entry breaks one thing. Index 5 is the nearest wrong one, as the five sections end at
    // 4. A size of 0xFFFFFFFF added to the offset in 32 bits would wrap to just below the offset
    // and seem to fit, so the sum needs more room.
    const Damage damages[] = {
        { "not ELF", [] (juce::MemoryBlock& b) { b[1] = 'X'; } },
        { "unknown class", [] (juce::MemoryBlock& b) { b[4] = 3; } },
        { "truncated in the header", [] (juce::MemoryBlock& b) { b.setSize (40); } },
        { "truncated in the section table", [lastHeader] (juce::MemoryBlock& b) { b.setSize (lastHeader + 10); } },
        { "section table beyond the end", [put32] (juce::MemoryBlock& b) { put32 (b, 0x20, 0xFFFFFFF0u); } },
        { "too many sections", [put16] (juce::MemoryBlock& b) { put16 (b, 0x30, 0xFEFF); } },
        { "name table index out of range", [put16] (juce::MemoryBlock& b) { put16 (b, 0x32, 9); } },
        { "name table index one past the last section", [put16] (juce::MemoryBlock& b) { put16 (b, 0x32, 5); } },
        { "odd section header size", [put16] (juce::MemoryBlock& b) { put16 (b, 0x2E, 39); } },
        { "section bytes beyond the end",
          [put32, lastHeader] (juce::MemoryBlock& b) { put32 (b, lastHeader + 16, 0x7FFFFFF0u); } },
        { "section size beyond the end",
          [put32, lastHeader] (juce::MemoryBlock& b) { put32 (b, lastHeader + 20, 0xFFFFFFFFu); } },
        { "name offset beyond the name table",
          [put32, lastHeader] (juce::MemoryBlock& b) { put32 (b, lastHeader, 0xFFFFFF00u); } },
    };
    for (const auto& damage : damages)
    {
        SCOPED_TRACE (damage.what);
        // Every case starts from a fresh copy, so damage never adds up.
        auto bytes = good;
        damage.apply (bytes);
        TestFile temp;
        ASSERT_TRUE (temp.getFile().replaceWithData (bytes.getData(), bytes.getSize()));
        uint64_t offset = 0, size = 0;
        EXPECT_FALSE (ElfSections::findSection (temp.getFile(), ElfSections::archiveSectionName, offset, size));
    }
}

TEST (ProgramElfSections, RandomDamageNeverPointsOutsideTheFile)
{
    const auto good = embedded (realProgram(), "archive bytes", "zip bytes");
    std::vector<ElfSections::Section> intact;
    ASSERT_TRUE (ElfSections::readSections (good.getData(), good.getSize(), intact));

    // The fixed seed makes every run damage the same bytes, so a reported round can be repeated.
    juce::Random random (42);
    // A 64-bit section header takes 64 bytes; one more than the table holds lets the damage also
    // reach what lies just before it.
    const size_t tail = 64 * (intact.size() + 1); // the section table lies at the end
    for (int round = 0; round < 500; ++round)
    {
        auto bytes = good;
        for (int k = 0; k < 4; ++k)
        {
            const bool inHeader = random.nextBool();
            // The damage goes either into the 64 bytes of the file header or into the tail, where
            // the offsets and sizes are that a reader could be misled by.
            const size_t at = inHeader ? (size_t) random.nextInt (64)
                                       : bytes.getSize() - 1 - (size_t) random.nextInt ((int) tail);
            bytes[at] = (char) random.nextInt (256);
        }
        std::vector<ElfSections::Section> sections;
        // Refusing the file is a good outcome; only a table that is accepted has its sections
        // checked against the file's end.
        if (! ElfSections::readSections (bytes.getData(), bytes.getSize(), sections))
            continue;
        for (const auto& s : sections)
            EXPECT_LE (s.offset + s.size, bytes.getSize()) << "round " << round;
    }
}

TEST (ProgramElfSections, MissingOrEmptyFiles)
{
    uint64_t offset = 0, size = 0;
    EXPECT_FALSE (ElfSections::findSection (juce::File ("/nonexistent/program"), ".vireo_archive", offset, size));
    // A directory exists but cannot be read as a file, which is a different case from a missing
    // path.
    EXPECT_FALSE (ElfSections::findSection (juce::File ("/tmp"), ".vireo_archive", offset, size));
    TestFile empty;
    ASSERT_TRUE (empty.getFile().create());
    EXPECT_FALSE (ElfSections::findSection (empty.getFile(), ".vireo_archive", offset, size));

    juce::MemoryBlock result;
    juce::String error;
    // The input is refused even though there is nothing to add, and the caller must get a reason
    // in error.
    EXPECT_FALSE (ElfSections::addSections (bytesOf ("not a program"), {}, result, error));
    EXPECT_FALSE (error.isEmpty());
}
