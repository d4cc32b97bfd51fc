#include "ArchiveBuilder.h"
#include "ArchiveLocation.h"
#include "ElfSections.h"
#include "NoxZip.h"
#include "TestFolder.h"

#include <gtest/gtest.h>

using namespace ArchiveBytes;

namespace
{
juce::MemoryBlock sampleArchive()
{
    ArchiveBuilder builder (0x100);
    builder.add (ArchiveEntrySpec::storedFile ("notes.txt", Bytes (300, 0x41)));
    const auto bytes = builder.build();
    return { bytes.data(), bytes.size() };
}

bool writeFile (const juce::File& file, const juce::MemoryBlock& bytes)
{
    return file.replaceWithData (bytes.getData(), bytes.getSize());
}

// A Linux program file (vireo-pack itself) with the archive as its section.
bool writeElfProgram (const juce::File& program, const juce::MemoryBlock& archive)
{
    juce::MemoryBlock image, carrying;
    juce::String error;
    return juce::File (VIREO_PACK_PATH).loadFileAsData (image)
           && ElfSections::addSections (image, { { ElfSections::archiveSectionName, archive } }, carrying, error)
           && writeFile (program, carrying);
}
} // namespace

// The lookup the program runs on its own file, and vireo-pack on any file it is
// given: an ELF program file carries its archive as a section, which wins over
// a loose archive beside it.
TEST (ArchiveLocation, AnElfProgramFileCarriesItsArchiveAsASection)
{
    TestFolder folder ("vireo-location-test");
    const auto archive = sampleArchive();
    const auto program = folder.getChildFile ("VIREO-Updater");
    ASSERT_TRUE (writeElfProgram (program, archive));
    ASSERT_TRUE (writeFile (folder.getChildFile ("VIREO-Updater.vz"), archive));

    ArchiveLocation::Location location;
    ASSERT_TRUE (ArchiveLocation::findEmbedded (program, location) == ArchiveLocation::Embedded::archive);
    EXPECT_EQ (location.file, program);
    EXPECT_GT (location.offset, 0u);
    EXPECT_EQ (location.size, archive.getSize());
    NoxZip zip;
    ASSERT_TRUE (zip.open (location.file, location.offset, location.size));
    EXPECT_EQ (zip.count, 1u);

    ArchiveLocation::Location found;
    juce::File searched;
    ASSERT_TRUE (ArchiveLocation::locateFor (program, found, searched));
    EXPECT_EQ (found.file, program);
    EXPECT_EQ (found.offset, location.offset);
    EXPECT_EQ (searched, folder.getChildFile ("VIREO-Updater.vz"));
}

// A program file without an archive is told apart from a file that is no
// program at all (vireo-pack reads the latter as an archive); the program then
// takes the loose archive beside its file.
TEST (ArchiveLocation, AProgramFileWithoutAnArchiveIsToldApartFromOtherFiles)
{
    TestFolder folder ("vireo-location-test");
    const auto archive = sampleArchive();
    const auto loose = folder.getChildFile ("vireo-pack.vz");
    ASSERT_TRUE (writeFile (loose, archive));
    const auto tool = folder.getChildFile ("vireo-pack");
    ASSERT_TRUE (juce::File (VIREO_PACK_PATH).copyFileTo (tool));

    ArchiveLocation::Location location;
    EXPECT_TRUE (ArchiveLocation::findEmbedded (tool, location) == ArchiveLocation::Embedded::none);
    EXPECT_TRUE (ArchiveLocation::findEmbedded (loose, location) == ArchiveLocation::Embedded::notAProgram);
    EXPECT_TRUE (ArchiveLocation::findEmbedded (folder.getChildFile ("missing"), location)
                 == ArchiveLocation::Embedded::notAProgram);

    juce::File searched;
    ASSERT_TRUE (ArchiveLocation::locateFor (tool, location, searched));
    EXPECT_EQ (location.file, loose);
    EXPECT_EQ (location.offset, 0u);
    EXPECT_EQ (location.size, archive.getSize());
}

#ifdef VIREO_PE_RELEASE_PROGRAM
// A Windows program file carries its archive as the resource "Archive"; the
// lookup reads it on every system, as vireo-pack does.
TEST (ArchiveLocation, AWindowsProgramFileCarriesItsArchiveAsAResource)
{
    const juce::File release (VIREO_PE_RELEASE_PROGRAM);
    ArchiveLocation::Location location;
    ASSERT_TRUE (ArchiveLocation::findEmbedded (release, location) == ArchiveLocation::Embedded::archive);
    EXPECT_EQ (location.file, release);
    NoxZip zip;
    ASSERT_TRUE (zip.open (location.file, location.offset, location.size));
    EXPECT_EQ (zip.count, 7u);

    const juce::File plain (VIREO_PE_PLAIN_PROGRAM);
    EXPECT_TRUE (ArchiveLocation::findEmbedded (plain, location) == ArchiveLocation::Embedded::none);
    juce::File searched;
    EXPECT_FALSE (ArchiveLocation::locateFor (plain, location, searched));
    EXPECT_EQ (searched, plain.getSiblingFile ("i686-plain.vz"));
}
#endif
