// The ELF section reader on arbitrary program files, as the Linux program reads
// itself at start-up and vireo-pack reads the file it is given: whatever the
// headers and the name table say, nothing is read outside the file or the table,
// every section it reports lies inside the file, what it finds in a file is the
// bytes of that section, and sections added to a file it accepts are found there.

#include "../archive/FuzzFile.h"
#include "ElfSections.h"

#include <cstdlib>
#include <cstring>

namespace
{
bool insideImage (const ElfSections::Section& section, size_t size)
{
    return section.offset <= size && section.size <= size - section.offset;
}

// The added section of that name holds exactly these bytes.
bool holds (const std::vector<ElfSections::Section>& sections, const uint8_t* image, const char* name,
            const juce::MemoryBlock& contents)
{
    for (const auto& section : sections)
        if (section.name == name && section.type == 1 && section.size == contents.getSize()
            && std::memcmp (image + section.offset, contents.getData(), contents.getSize()) == 0)
            return true;
    return false;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    std::vector<ElfSections::Section> sections;
    if (ElfSections::readSections (data, size, sections))
        for (const auto& section : sections)
            if (! insideImage (section, size))
                std::abort();

    // From a file, as the program finds its archive and branding zip.
    const auto& file = fuzzScratchFile ("vireo-fuzz-elf");
    if (! writeScratch (file, data, size))
        return 0;
    juce::MemoryBlock contents;
    uint64_t offset = 0, length = 0;
    if (ElfSections::findSection (file, ElfSections::archiveSectionName, offset, length))
    {
        if (offset > size || length > size - offset)
            std::abort();
        if (! ElfSections::loadSection (file, ElfSections::archiveSectionName, contents) || contents.getSize() != length
            || (length != 0 && std::memcmp (contents.getData(), data + offset, (size_t) length) != 0))
            std::abort();
    }

    // The packaging step on it: what it writes reads back with the new contents.
    const juce::MemoryBlock image (data, size);
    const std::vector<ElfSections::NewSection> added { { ElfSections::archiveSectionName, { "archive", 7 } },
                                                       { ElfSections::brandingSectionName, { "zip", 3 } } };
    juce::MemoryBlock result;
    juce::String error;
    if (! ElfSections::addSections (image, added, result, error))
        return 0;
    std::vector<ElfSections::Section> after;
    const auto* written = static_cast<const uint8_t*> (result.getData());
    if (! ElfSections::readSections (written, result.getSize(), after))
        std::abort();
    for (const auto& section : after)
        if (! insideImage (section, result.getSize()))
            std::abort();
    for (const auto& section : added)
        if (! holds (after, written, section.name.toRawUTF8(), section.contents))
            std::abort();
    return 0;
}
