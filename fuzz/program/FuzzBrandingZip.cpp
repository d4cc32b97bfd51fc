// The branding zip's reader on arbitrary zips, as the program reads the zip it
// carries at start-up: whatever the zip's directory and headers declare, nothing
// is read outside the zip or an entry's bytes, no allocation follows a declared
// size (libFuzzer's malloc limit reports one that does), and no text is longer
// than the bound.

#include "BrandingZip.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    juce::MemoryInputStream zip (data, size, false);
    for (const auto& entry : BrandingZip::readEntries (zip))
        if (entry.text.getNumBytesAsUTF8() > (size_t) BrandingZip::maxEntryBytes)
            std::abort();
    return 0;
}
