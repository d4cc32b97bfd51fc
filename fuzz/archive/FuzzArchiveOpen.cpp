// NoxZip::open on arbitrary bytes: whatever the table says, nothing is read
// outside the archive, and every record it accepts lies inside it. A changed
// archive that carries checksums mostly stops at its table's checksum; such an
// input is also opened resealed (its header region's checksum made to match),
// so that what lies behind the check is fuzzed too.

#include "FuzzFile.h"
#include "NoxZip.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace
{
void openAndCheck (const uint8_t* data, size_t size);

// The input with its header region's checksum made to match; false when it
// has no such region.
bool reseal (const uint8_t* data, size_t size, std::vector<uint8_t>& sealed)
{
    namespace Format = NoxZipFormat;
    if (size < Format::Header::newestBytes
        || LittleEndian::readU16 (data + Format::Header::version) != Format::newestVersion)
        return false;
    const auto tablePosition = 2u * LittleEndian::readU16 (data + Format::Header::tableWord);
    if ((uint64_t) tablePosition + 4 > size)
        return false;
    const auto regionBytes = 2 * (uint64_t) LittleEndian::readU32 (data + tablePosition);
    if (regionBytes < Format::Header::newestBytes || regionBytes > size)
        return false;
    sealed.assign (data, data + size);
    LittleEndian::writeU32 (sealed.data() + Format::Header::regionCrc,
                            Format::regionChecksum (sealed.data(), (uint32_t) regionBytes));
    return ! std::equal (sealed.begin(), sealed.end(), data);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    openAndCheck (data, size);
    std::vector<uint8_t> sealed;
    if (reseal (data, size, sealed))
        openAndCheck (sealed.data(), sealed.size());
    return 0;
}

namespace
{
void openAndCheck (const uint8_t* data, size_t size)
{
    const auto& file = fuzzScratchFile ("vireo-fuzz-open");
    if (! writeScratch (file, data, size))
        return;

    NoxZip zip;
    if (! zip.open (file, 0, (uint32_t) size))
    {
        if (zip.count != 0)
            std::abort();
        return;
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
}
} // namespace
