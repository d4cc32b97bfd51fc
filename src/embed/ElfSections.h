#pragma once

// Named sections of an ELF program file (32 or 64 bit, either byte order). The
// Linux program carries its update archive and its branding zip as two extra
// sections that the packaging step adds after linking; the program finds them in
// its own file. Every offset read from the file is checked against the file's
// size before it is used, so a damaged or hostile file gives "not found", never a
// read outside it.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace ElfSections
{

constexpr const char* archiveSectionName = ".vireo_archive";
constexpr const char* brandingSectionName = ".vireo_branding";

struct Section
{
    juce::String name;
    uint32_t type = 0;
    uint64_t offset = 0; // of the section's bytes in the file
    uint64_t size = 0;   // 0 for a section without bytes in the file
};

// The section table of an ELF image held in memory; false when the bytes are not
// a well-formed ELF file.
bool readSections (const void* image, size_t imageSize, std::vector<Section>& sections);

// Finds a section with file contents in an ELF file on disk, reading only its
// header, section table and section-name table. False when the file is missing,
// is no ELF file, or has no such section.
bool findSection (const juce::File& file, const juce::String& name, uint64_t& offset, uint64_t& size);

// The bytes of a section of an ELF file on disk; false as for findSection.
bool loadSection (const juce::File& file, const juce::String& name, juce::MemoryBlock& contents);

// The file of the running program, which carries its sections: the target of
// /proc/self/exe. JUCE's currentExecutableFile goes by argv[0], which is a bare
// name, taken as one in the current folder, when the program was found through
// PATH (as a desktop launcher starts it). Where there is no /proc, that is used.
juce::File runningProgramFile();

// Writes into result a copy of the ELF image with the given sections added (or
// replaced, when the image has one of that name already): the contents are
// appended, followed by a grown section-name table and a new section header
// table. Program headers stay as they are, so the copy runs as the original did.
// False with a reason when the image is not a well-formed ELF file.
struct NewSection
{
    juce::String name;
    juce::MemoryBlock contents;
};
bool addSections (const juce::MemoryBlock& image, const std::vector<NewSection>& newSections, juce::MemoryBlock& result,
                  juce::String& error);

} // namespace ElfSections
