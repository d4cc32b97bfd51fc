// NoxZip::open on arbitrary bytes: whatever the table says, nothing is read
// outside the archive, and every record it accepts lies inside it.

#include "FuzzFile.h"
#include "NoxZip.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto& file = fuzzScratchFile ("vireo-fuzz-open");
    if (! writeScratch (file, data, size))
        return 0;

    NoxZip zip;
    if (! zip.open (file, 0, (uint32_t) size))
    {
        if (zip.count != 0)
            std::abort();
        return 0;
    }

    for (uint32_t i = 0; i < zip.count; ++i)
    {
        const auto& record = zip.files[i];
        if ((uint64_t) record.dataOffset + record.getStoredLength() > size)
            std::abort();

        std::vector<uint8_t> stored (record.getStoredLength());
        if (! record.readStored (0, stored.data(), (uint32_t) stored.size()))
            std::abort();
        if (! std::equal (stored.begin(), stored.end(), data + record.dataOffset))
            std::abort();
    }
    return 0;
}
