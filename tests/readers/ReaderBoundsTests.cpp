// Names and texts read from the bytes of a file end with those bytes: the ELF
// section reader's last name when the name table ends without its NUL, and a
// branding text whose entry ends without one, in characters of several bytes
// or cut off inside one. JUCE's core is compiled with AddressSanitizer in this
// program, so a read past the bytes inside juce::String is reported where it
// happens.

#include "BrandingZip.h"
#include "ElfSections.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
struct TextCase
{
    const char* what;
    std::string bytes; // as they lie in the file, no NUL after them
    juce::String text; // what is read; empty: the cut-off case
};

const std::vector<TextCase>& textCases()
{
    static const std::vector<TextCase> cases = {
        { "plain", ".vireo_archive", ".vireo_archive" },
        { "two-byte characters", ".d\xc3\xa9j\xc3\xa0", juce::String::fromUTF8 (".d\xc3\xa9j\xc3\xa0") },
        { "three- and four-byte characters", "\xe2\x82\xac\xf0\x9f\x8e\xb9\xe2\x82\xac",
          juce::String::fromUTF8 ("\xe2\x82\xac\xf0\x9f\x8e\xb9\xe2\x82\xac") },
        { "a character cut off by the end", ".caf\xc3", {} },
    };
    return cases;
}

// What was read from a case's bytes, which end inside a character when the
// case gives no text: the characters before it and one for the cut-off one.
void expectTextOf (const TextCase& c, const juce::String& read)
{
    if (c.text.isNotEmpty())
    {
        EXPECT_EQ (read, c.text);
        return;
    }
    EXPECT_EQ (read.substring (0, 4), ".caf");
    EXPECT_EQ (read.length(), 5) << "nothing after the cut-off character";
}

// A 64-bit little-endian ELF image: header, three section headers (none, the
// name table, a data section), the data, and the name table as its last bytes,
// which end with the data section's name and no NUL.
std::vector<uint8_t> elfEndingWithName (const std::string& lastName)
{
    const std::string names = std::string ("\0.shstrtab\0", 11) + lastName;
    const uint64_t tableAt = 64, dataAt = tableAt + 3 * 64, namesAt = dataAt + 8;

    juce::MemoryOutputStream out;
    const uint8_t ident[16] = { 0x7F, 'E', 'L', 'F', 2, 1, 1 };
    out.write (ident, sizeof (ident));
    out.writeShort (2), out.writeShort (62), out.writeInt (1);
    out.writeInt64 (0), out.writeInt64 (0), out.writeInt64 ((juce::int64) tableAt);
    out.writeInt (0), out.writeShort (64), out.writeShort (56), out.writeShort (0);
    out.writeShort (64), out.writeShort (3), out.writeShort (1);
    auto section = [&out] (uint32_t name, uint32_t type, uint64_t offset, uint64_t size) {
        out.writeInt ((int) name), out.writeInt ((int) type), out.writeInt64 (0), out.writeInt64 (0);
        out.writeInt64 ((juce::int64) offset), out.writeInt64 ((juce::int64) size);
        out.writeInt (0), out.writeInt (0), out.writeInt64 (1), out.writeInt64 (0);
    };
    section (0, 0, 0, 0);
    section (1, 3, namesAt, names.size());
    section (11, 1, dataAt, 8);
    out.write ("payload!", 8);
    out.write (names.data(), names.size());

    const auto* bytes = static_cast<const uint8_t*> (out.getData());
    return { bytes, bytes + out.getDataSize() };
}
} // namespace

TEST (ReaderBounds, ALastSectionNameWithoutItsNulEndsWithTheNameTable)
{
    for (const auto& c : textCases())
    {
        SCOPED_TRACE (c.what);
        const auto image = elfEndingWithName (c.bytes);
        std::vector<ElfSections::Section> sections;
        ASSERT_TRUE (ElfSections::readSections (image.data(), image.size(), sections));
        ASSERT_EQ (sections.size(), 3u);
        EXPECT_EQ (sections[1].name, ".shstrtab");
        expectTextOf (c, sections[2].name);
        EXPECT_EQ (sections[2].offset, 256u);
        EXPECT_EQ (sections[2].size, 8u);
    }
}

TEST (ReaderBounds, ABrandingTextWithoutItsNulEndsWithItsEntry)
{
    for (const auto& c : textCases())
    {
        SCOPED_TRACE (c.what);
        juce::ZipFile::Builder builder;
        builder.addEntry (new juce::MemoryInputStream (c.bytes.data(), c.bytes.size(), true), 9, "AppTitle",
                          juce::Time());
        juce::MemoryOutputStream zip;
        ASSERT_TRUE (builder.writeToStream (zip, nullptr));

        juce::MemoryInputStream stream (zip.getData(), zip.getDataSize(), false);
        const auto entries = BrandingZip::readEntries (stream);
        ASSERT_EQ (entries.size(), 1u);
        EXPECT_EQ (entries[0].name, "AppTitle");
        expectTextOf (c, entries[0].text);
    }
}
