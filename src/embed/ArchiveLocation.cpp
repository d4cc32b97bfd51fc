// The search for the update archive a program carries with it.

#include "ArchiveLocation.h"

#include "ElfSections.h"
#include "PeResources.h"

#include "MacBundle.h"

#if JUCE_WINDOWS
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include <cstring>

namespace ArchiveLocation
{
namespace
{
#if JUCE_LINUX || JUCE_WINDOWS
// The loose archive beside the program file: its name without extension, then
// ".vz". A folder of that name does not count. (The macOS bundle's lies beside
// the bundle: MacBundle.)
juce::File looseArchiveBeside (const juce::File& program)
{
    return program.getSiblingFile (program.getFileNameWithoutExtension() + ".vz");
}
#endif

// A Linux program file (ELF) or a Windows one (MZ).
bool startsLikeProgramFile (const juce::File& file)
{
    juce::FileInputStream in (file);
    char magic[4] = {};
    return in.openedOk() && in.read (magic, 4) == 4
           && (std::memcmp (magic,
                            "\x7f"
                            "ELF",
                            4)
                   == 0
               || std::memcmp (magic, "MZ", 2) == 0);
}

bool locateLooseFile (const juce::File& candidate, Location& location)
{
    if (! candidate.existsAsFile())
        return false;
    location = { candidate, 0, (uint32_t) candidate.getSize() };
    return true;
}

#if ! JUCE_WINDOWS
// A branding zip that is a file of its own; null when it is missing, a folder or empty.
std::unique_ptr<juce::InputStream> openZipFile (const juce::File& zip)
{
    if (! zip.existsAsFile() || zip.getSize() == 0)
        return nullptr;
    auto stream = std::make_unique<juce::FileInputStream> (zip);
    if (! stream->openedOk())
        return nullptr;
    return stream;
}
#endif
} // namespace

Embedded findEmbedded (const juce::File& program, Location& location)
{
    PeResources::Location resource;
    if (PeResources::findArchiveResource (program, resource))
    {
        location = { program, resource.offset, resource.size };
        return Embedded::archive;
    }
    uint64_t offset = 0, size = 0;
    if (ElfSections::findSection (program, ElfSections::archiveSectionName, offset, size))
    {
        if (offset > 0xFFFFFFFFu || size > 0xFFFFFFFFu)
            return Embedded::beyondReach;
        location = { program, (uint32_t) offset, (uint32_t) size };
        return Embedded::archive;
    }
    return startsLikeProgramFile (program) ? Embedded::none : Embedded::notAProgram;
}

bool locateFile (const juce::File& archive, Location& location)
{
    return locateLooseFile (archive, location);
}

#if JUCE_LINUX || JUCE_WINDOWS
// The archive travels inside the program file (an ELF section, or the RCDATA
// resource "Archive"), added by the packaging step; without it, the loose file
// beside the program is used.
bool locateFor (const juce::File& program, Location& location, juce::File& searched)
{
    searched = looseArchiveBeside (program);
    return findEmbedded (program, location) == Embedded::archive || locateLooseFile (searched, location);
}
#endif

#if JUCE_MAC
// Contents/Resources/Archive of the application bundle, else the loose file
// beside the bundle.
bool locateFor (const juce::File& bundle, Location& location, juce::File& searched)
{
    juce::File archive;
    return MacBundle::findArchive (bundle, archive, searched) && locateLooseFile (archive, location);
}

bool locate (Location& location, juce::File& searched)
{
    return locateFor (juce::File::getSpecialLocation (juce::File::currentApplicationFile), location, searched);
}
#elif JUCE_LINUX
bool locate (Location& location, juce::File& searched)
{
    return locateFor (ElfSections::runningProgramFile(), location, searched);
}
#else
bool locate (Location& location, juce::File& searched)
{
    return locateFor (juce::File::getSpecialLocation (juce::File::currentExecutableFile), location, searched);
}
#endif

juce::String missingArchiveMessage (const juce::File& searched)
{
    auto message = "The associated Package was not found, application is closing now.\n" + searched.getFullPathName();
    if (MacBundle::isTranslocated (searched))
        message
            << "\n\nmacOS runs this copy of the program from a temporary folder of its own, where the files beside it "
               "cannot be seen. Move "
            << searched.getFileNameWithoutExtension() << ".app with the Finder into another folder (such as "
            << "Applications), put " << searched.getFileName() << " beside it there, and start it again.";
    return message;
}

std::unique_ptr<juce::InputStream> openBranding()
{
#if JUCE_LINUX
    // Inside the program file as a section of its own, else VireoUpdater.zip beside it.
    const auto program = ElfSections::runningProgramFile();
    juce::MemoryBlock embedded;
    if (ElfSections::loadSection (program, ElfSections::brandingSectionName, embedded))
    {
        if (embedded.isEmpty())
            return nullptr;
        return std::make_unique<juce::MemoryInputStream> (std::move (embedded));
    }
    return openZipFile (program.getSiblingFile ("VireoUpdater.zip"));
#elif JUCE_WINDOWS
    // The program's RCDATA resource "VireoUpdater" in the neutral language, and nothing else.
    if (HRSRC found = FindResourceExW (nullptr, MAKEINTRESOURCEW (10), L"VireoUpdater",
                                       MAKELANGID (LANG_NEUTRAL, SUBLANG_NEUTRAL)))
    {
        const DWORD size = SizeofResource (nullptr, found);
        const HGLOBAL loaded = size != 0 ? LoadResource (nullptr, found) : nullptr;
        const void* bytes = loaded != nullptr ? LockResource (loaded) : nullptr;
        if (bytes == nullptr)
            return nullptr;
        return std::make_unique<juce::MemoryInputStream> (bytes, (size_t) size, true);
    }
    return nullptr;
#elif JUCE_MAC
    // Contents/Resources/VireoUpdater.rsc of the application bundle.
    return openZipFile (MacBundle::brandingZip (juce::File::getSpecialLocation (juce::File::currentApplicationFile)));
#endif
}

} // namespace ArchiveLocation
