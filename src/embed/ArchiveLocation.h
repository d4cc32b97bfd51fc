#pragma once

// Where a program finds the update archive it carries: inside its own file
// (an ELF section, a Windows resource, the macOS bundle's resources), else as a
// loose file beside it under its own name with ".vz" as extension. An embedded
// archive always wins, also when it is damaged. The branding zip is found the
// same way.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>

namespace ArchiveLocation
{

// Where the archive's bytes lie.
struct Location
{
    juce::File file;
    uint32_t offset = 0;
    uint32_t size = 0;
};

// What a program file carries in itself.
enum class Embedded
{
    archive,     // an archive, which location names
    none,        // no archive: a program file (ELF or PE) without one
    beyondReach, // an ELF section beyond the first 4 GiB, which a Location cannot name
    notAProgram  // no archive, and no program file either
};

// The archive a program file carries inside itself, read as a plain file
// whichever system it was made for: the RCDATA resource "Archive" of a Windows
// program file, else the archive section of an ELF file. The program looks in
// its own file with it (Linux, Windows); vireo-pack in any file it is given.
Embedded findEmbedded (const juce::File& program, Location& location);

// The archive of the running program. False when there is none; searched is then
// the loose file that was looked for, for telling the user.
bool locate (Location& location, juce::File& searched);

// The archive that the given program file (on macOS: application bundle)
// carries or has beside it.
bool locateFor (const juce::File& program, Location& location, juce::File& searched);

// An archive that is a file of its own (offset 0, the low 32 bits of its length
// as size). False when the file does not exist or is a folder.
bool locateFile (const juce::File& archive, Location& location);

// The message of the "No Package" alert when locate found nothing: the fixed
// text, then the loose file that was looked for. A macOS bundle that the system
// runs from a randomised copy of its folder (App Translocation, for a
// downloaded app) sees no file beside it: the message then says so, and how to
// get out of it.
juce::String missingArchiveMessage (const juce::File& searched);

// The branding zip of the running program, null when it has none: inside its
// own file, else beside it as VireoUpdater.zip (Linux); its RCDATA resource
// "VireoUpdater" only (Windows: a stray zip in a downloads folder would
// otherwise retitle a plain build); Contents/Resources/VireoUpdater.rsc of the
// bundle (macOS).
std::unique_ptr<juce::InputStream> openBranding();

} // namespace ArchiveLocation
