#pragma once

// Writes an update archive from a list of files: header, file table, texts, then
// each file's stored bytes, compressed wherever that makes them smaller.

#include "NoxZipFormat.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace Pack
{
struct InputFile
{
    juce::String name;
    juce::String comment; // empty: no comment
    juce::MemoryBlock content;
    uint16_t target = 0;
    uint32_t address = 0;   // in 16-bit words
    uint32_t timeStamp = 0; // seconds since 1970-01-01 00:00 UTC
    bool mayCompress = true;
};

// Little-endian numbers into a block that already holds those bytes.
void putU16 (juce::MemoryBlock& b, size_t at, uint16_t v);
void putU32 (juce::MemoryBlock& b, size_t at, uint32_t v);

constexpr uint16_t newestArchiveVersion = NoxZipFormat::newestVersion;
constexpr int maxArchiveFiles = (int) NoxZipFormat::maxFileCount;

// How content goes into an archive: block receives its "zFED" block of
// dynamic-code DEFLATE blocks (the only kind the program decodes), or stays
// empty when the file is to be stored as it is: when compression does not make
// it smaller, or when it is too large for the decoder's byte count. False when
// the block does not decode with the program's own decoder to the content byte
// for byte: such a block must never be written.
// threads: how many threads may share the work (the bytes do not depend on it).
bool compressForArchive (const juce::MemoryBlock& content, juce::MemoryBlock& block, int threads = 1);

// Writes the archive; false with a message in error when it cannot be written
// (too many files, a text outside ISO 8859-1, more than the format can address).
// Version 0x210 carries the CRC-32 of its header region and of every file's content.
bool writeArchive (const juce::File& out, uint16_t version, const std::vector<InputFile>& files, juce::String& error);
} // namespace Pack
