#pragma once

// Zips for the readers of the branding zip: one whose entries say they hold
// another number of bytes than they do, as a damaged or hostile zip may.

#include <juce_core/juce_core.h>

#include <cstdint>

namespace TestZips
{
// The zip with every entry's uncompressed size, in its local header and in the
// central directory, set to declaredSize; its bytes stay as they were.
inline juce::MemoryBlock withDeclaredSize (juce::MemoryBlock zip, uint32_t declaredSize)
{
    auto* bytes = static_cast<uint8_t*> (zip.getData());
    const size_t size = zip.getSize();
    auto u16 = [bytes] (size_t at) { return (uint32_t) bytes[at] | ((uint32_t) bytes[at + 1] << 8); };
    auto u32 = [bytes, u16] (size_t at) { return u16 (at) | (u16 (at + 2) << 16); };
    auto put32 = [bytes] (size_t at, uint32_t value) {
        for (size_t i = 0; i < 4; ++i)
            bytes[at + i] = (uint8_t) (value >> (8 * i));
    };

    // The end of the central directory: its 22-byte record, without a comment.
    if (size < 22 || u32 (size - 22) != 0x06054b50u)
        return zip;
    const uint32_t entries = u16 (size - 22 + 10);
    size_t central = u32 (size - 22 + 16);
    for (uint32_t i = 0; i < entries && central + 46 <= size && u32 (central) == 0x02014b50u; ++i)
    {
        put32 (central + 24, declaredSize);
        const size_t local = u32 (central + 42);
        if (local + 30 <= size && u32 (local) == 0x04034b50u)
            put32 (local + 22, declaredSize);
        central += 46 + u16 (central + 28) + u16 (central + 30) + u16 (central + 32);
    }
    return zip;
}
} // namespace TestZips
