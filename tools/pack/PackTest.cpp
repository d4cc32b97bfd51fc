#include "PackCommands.h"

#include "NoxZip.h"
#include "UpdateWords.h"

#include <iostream>

// test: what the program will make of an archive, file by file, before it ships.

namespace Pack
{
namespace
{
// The device counts its memory in 16-bit words with 32-bit addresses.
constexpr uint64_t deviceWords = (uint64_t) 1 << 32;

// digits is a minimum width: hex (0x10, 4) gives "0x0010", while a longer value is printed in
// full.
juce::String hex (uint64_t value, int digits)
{
    return "0x" + juce::String::toHexString ((juce::int64) value).paddedLeft ('0', digits);
}

uint16_t readHeaderWord (const ArchiveLocation::Location& location, uint32_t at)
{
    juce::FileInputStream in (location.file);
    uint8_t bytes[2] = {};
    if (in.openedOk() && in.setPosition ((juce::int64) location.offset + at))
        in.read (bytes, 2);
    return LittleEndian::readU16 (bytes);
}

// What the classification alone finds in the file's own bytes.
juce::String classificationOf (const NoxZip::ArchivedFile& record)
{
    // Works on a copy, so that the record keeps the target and address that runTest prints and
    // checks.
    NoxZip::ArchivedFile probe (record);
    probe.updateImageType();
    // Both must be 0 to count as not recognised; target 0 with a non-zero address is still
    // reported as a finding.
    if (probe.target == 0 && probe.address == 0)
        return "not recognised by its header";
    return "its header says target " + hex (probe.target, 4) + ", address " + hex (probe.address, 8);
}
} // namespace

int runTest (const juce::StringArray& args)
{
    ArchiveArguments archive;
    juce::StringArray rest;
    if (! takeLocationOptions (args, archive, rest))
        return failUsage ("--offset and --size take a number up to 0xFFFFFFFF");
    if (rest.size() != 1 || rest[0].startsWith ("-"))
        return failUsage ("test needs one ARCHIVE or PROGRAM");
    archive.path = rest[0];
    const auto& path = archive.path;

    NoxZip zip;
    ArchiveLocation::Location location;
    juce::String error;
    if (! openArchive (archive, zip, location, error))
    {
        std::cerr << "vireo-pack: " << error << "\n";
        return 1;
    }

    const auto version = readHeaderWord (location, NoxZipFormat::Header::version);
    const auto entries = readHeaderWord (location, NoxZipFormat::Header::fileCount);
    std::cout << path << ": archive at offset " << hex (location.offset, 1) << ", " << location.size
              << " bytes, version " << hex (version, 3) << ", " << zip.count << " files, "
              << (zip.checksummed ? "with checksums (header region and every file)" : "without checksums") << "\n";

    juce::StringArray problems, notes;
    if (entries != zip.count)
        problems.add (juce::String (entries) + " entries give only " + juce::String (zip.count)
                      + " files: the program merges entries of the same name into one");

    for (uint32_t i = 0; i < zip.count; ++i)
    {
        const auto& r = zip.files[i];
        std::cout << "#" << (int) i << " \"" << UpdateWords::oneLine (r.name) << "\"";
        if (r.comment.isNotEmpty())
            std::cout << " (\"" << UpdateWords::oneLine (r.comment) << "\")";
        std::cout << ": " << r.size << " bytes, " << (r.storedSize == 0 ? "stored" : "compressed") << "\n"
                  << "    the program uses target " << hex (r.target, 4) << ", address " << hex (r.address, 8) << "; "
                  << classificationOf (r) << "\n";

        const auto label = "#" + juce::String (i) + " \"" + UpdateWords::oneLine (r.name) + "\"";
        juce::MemoryBlock content;
        juce::String why;
        if (! readContent (r, content, why))
            problems.add (label + ": " + why);
        else if (r.size == 0)
            notes.add (label + ": empty; the device is sent 0 bytes for it, which it takes");
        if ((uint64_t) r.address + ((uint64_t) r.size + 1) / 2 > deviceWords)
            problems.add (label + ": runs past the device's 32-bit word space");
    }

    for (const auto& note : notes)
        std::cout << "note: " << note << "\n";
    for (const auto& problem : problems)
        std::cout << "problem: " << problem << "\n";
    if (! problems.isEmpty())
    {
        std::cout << "FAILED: " << problems.size() << (problems.size() == 1 ? " problem" : " problems")
                  << "; the program cannot program this archive whole\n";
        return 1;
    }
    std::cout << (zip.checksummed ? "OK: every file decodes, lies inside the archive and matches its checksum\n"
                                  : "OK: every file decodes and lies inside the archive\n");
    return 0;
}
} // namespace Pack
