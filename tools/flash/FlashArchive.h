#pragma once

// The update archive vireo-flash writes: the one given, else the one the
// program carries, opened once and every file decoded before any device hears
// of an update.

#include "ArchiveLocation.h"
#include "FileContents.h"
#include "NoxZip.h"

#include <juce_core/juce_core.h>

struct FlashArchive
{
    ArchiveLocation::Location location;
    NoxZip zip;            // the archive as checked, for every device
    FileContents contents; // its files decoded, each compressed file once
    juce::String sha256;   // of the archive's bytes, once digest() made it

    // given: the ARCHIVE of the command line (relative to the working folder),
    // or empty for the archive the program carries. False with why not.
    bool load (const juce::String& given, juce::String& error);

    // The SHA-256 of the archive's bytes (for one a program carries, the bytes
    // it carries), for the records of what was written. False with why not.
    bool digest (juce::String& error);

    // The file the archive is in, as a full path.
    juce::String path() const { return location.file.getFullPathName(); }
};
