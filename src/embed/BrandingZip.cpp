#include "BrandingZip.h"

#include <cstring>

namespace BrandingZip
{
namespace
{
// Reads up to size bytes, as many as the stream gives; the count read.
int readUpTo (juce::InputStream& stream, char* buffer, int size)
{
    int total = 0;
    while (total < size)
    {
        const int got = stream.read (buffer + total, size - total);
        if (got <= 0)
            break;
        total += got;
    }
    return total;
}
} // namespace

std::vector<Entry> readEntries (juce::InputStream& zipStream)
{
    juce::ZipFile zip (zipStream);
    std::vector<Entry> entries;
    // One byte more than an entry may hold: an entry that fills it is too large,
    // whatever its header said.
    std::vector<char> buffer ((size_t) maxEntryBytes + 1);

    for (int i = 0; i < zip.getNumEntries(); ++i)
    {
        const auto* entry = zip.getEntry (i);
        if (entry == nullptr || entry->uncompressedSize > maxEntryBytes)
            continue;
        std::unique_ptr<juce::InputStream> stream (zip.createStreamForEntry (i));
        if (stream == nullptr)
            continue;
        const int length = readUpTo (*stream, buffer.data(), (int) buffer.size());
        if (length <= 0 || length > maxEntryBytes)
            continue;
        // The text ends at the first NUL byte.
        const auto textLength = strnlen (buffer.data(), (size_t) length);
        entries.push_back ({ entry->filename, juce::String::fromUTF8 (buffer.data(), (int) textLength) });
    }
    return entries;
}

} // namespace BrandingZip
