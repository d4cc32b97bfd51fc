#pragma once

// Named RCDATA resources of a Windows program file (PE32 and PE32+), read as a
// plain file. The Windows program carries its update archive as the RCDATA
// resource "Archive"; the program finds it in its own file, and vireo-pack in
// any file it is given. The headers and the resource tree are each read once;
// every field is checked against what was read, so a damaged or hostile file
// gives "not found", never a read outside it, and the walk of the tree does a
// bounded amount of work whatever the file's counts and names say.

#include <juce_core/juce_core.h>

#include <cstdint>

namespace PeResources
{

constexpr const char* archiveResourceName = "Archive";

// Where the bytes of a resource lie in the file.
struct Location
{
    uint32_t offset = 0;
    uint32_t size = 0;
};

// Finds the first RCDATA resource whose name equals name ignoring case (names
// in the file with characters beyond 7-bit ASCII compare with those characters
// dropped; a name asked for with such characters, and resources with numeric
// ids, are never found) and takes its first language. False when the file is
// missing, is no PE file, has no resource section or no such resource, when
// the resource's bytes do not lie inside the file, or when the resource tree
// lies beyond the first 4 MB of its section or takes more work to walk than
// any real program's (a crafted file).
bool findRcdataResource (const juce::File& program, const juce::String& name, Location& location);

// The embedded update archive of a program file.
inline bool findArchiveResource (const juce::File& program, Location& location)
{
    return findRcdataResource (program, archiveResourceName, location);
}

} // namespace PeResources
