#pragma once

// One scratch file per fuzzing process (in memory under /dev/shm when it exists),
// rewritten for every input.

#include <juce_core/juce_core.h>

#include <unistd.h>

#include <cstdio>

inline const juce::File& fuzzScratchFile (const char* name)
{
    static const juce::File file = [name] {
        const juce::File shm ("/dev/shm");
        const auto dir = shm.isDirectory() ? shm : juce::File::getSpecialLocation (juce::File::tempDirectory);
        return dir.getChildFile (juce::String (name) + "-" + juce::String ((int) getpid()));
    }();
    return file;
}

inline bool writeScratch (const juce::File& file, const void* data, size_t size)
{
    std::FILE* f = std::fopen (file.getFullPathName().toRawUTF8(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = size == 0 || std::fwrite (data, 1, size, f) == size;
    return std::fclose (f) == 0 && ok;
}
