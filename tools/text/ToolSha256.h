#pragma once

// SHA-256 (FIPS 180-4) for the tools: the digest of an archive that a log
// records, so that a technician can tell later which file went into a device
// (the same hex text sha256sum prints).

#include <juce_core/juce_core.h>

#include <array>
#include <cstddef>
#include <cstdint>

class ToolSha256
{
public:
    ToolSha256();

    void add (const void* data, size_t length);
    // The digest of everything added; the object is spent afterwards.
    std::array<uint8_t, 32> finish();

    // The digest as 64 lower-case hex digits.
    static juce::String hex (const std::array<uint8_t, 32>& digest);

    // The digest of length bytes of file from offset, as hex; empty when they
    // cannot all be read.
    static juce::String ofFile (const juce::File& file, int64_t offset, int64_t length);

private:
    void compress (const uint8_t* block);

    std::array<uint32_t, 8> state;
    uint8_t pending[64];
    size_t pendingBytes = 0;
    uint64_t totalBytes = 0;
};
