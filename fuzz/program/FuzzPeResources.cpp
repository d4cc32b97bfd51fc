// The resource reader on arbitrary Windows program files, as the Windows program
// reads itself and vireo-pack reads the file it is given: whatever the headers
// and the resource tree say, nothing is read outside what was read from the
// file, the walk ends, and a resource it finds lies inside the file.

#include "../archive/FuzzFile.h"
#include "PeResources.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto& file = fuzzScratchFile ("vireo-fuzz-pe");
    if (! writeScratch (file, data, size))
        return 0;
    for (const char* name : { PeResources::archiveResourceName, "VireoUpdater" })
    {
        PeResources::Location location;
        if (PeResources::findRcdataResource (file, name, location)
            && ((uint64_t) location.offset > size || location.size > size - location.offset))
            std::abort();
    }
    return 0;
}
