// updateImageType on a record made of the input. The first byte picks the form:
//   0: stored uncompressed, with a recorded size up to 4 KiB beyond the file's end
//   1: compressed by zlib; when the program's decoder takes the block, the record
//      must classify exactly as the same image stored uncompressed
//   2: the input itself as a compressed block, with the size its header claims

#include "ArchiveContent.h"
#include "FuzzFile.h"
#include "NoxZip.h"

#include <cstdlib>
#include <vector>

namespace
{
NoxZip::ArchivedFile classify (const std::vector<uint8_t>& stored, uint32_t size, uint32_t storedSize)
{
    const auto& file = fuzzScratchFile ("vireo-fuzz-image");
    NoxZip::ArchivedFile record;
    if (! writeScratch (file, stored.data(), stored.size()))
        return record;
    record.file = file;
    record.size = size;
    record.storedSize = storedSize;
    record.updateImageType();
    return record;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    const auto mode = data[0] % 3;
    const uint32_t extra = (uint32_t) (data[1] | (data[2] << 8)) % 4097;
    const uint8_t* image = data + 1;
    const auto imageSize = (uint32_t) (size - 1);
    const std::vector<uint8_t> bytes (image, image + imageSize);

    if (mode == 0)
    {
        classify (bytes, imageSize + extra, 0);
        return 0;
    }

    if (mode == 2)
    {
        const uint32_t claimed = imageSize >= 8 ? (uint32_t) (image[4] | (image[5] << 8) | (image[6] << 16)) : 0;
        classify (bytes, claimed, imageSize);
        return 0;
    }

    const auto block = ArchiveContent::zlibBlock (image, imageSize, 6);
    if (block.empty())
        return 0;
    std::vector<uint8_t> decoded (imageSize);
    const bool decodable = MemUnZip (block.data(), (uint32_t) block.size(), decoded.data(), imageSize)
                           == (int) imageSize;
    const auto compressed = classify (block, imageSize, (uint32_t) block.size());
    if (! decodable)
    {
        if (compressed.target != 0 || compressed.address != 0)
            std::abort();
        return 0;
    }
    const auto stored = classify (bytes, imageSize, 0);
    if (compressed.target != stored.target || compressed.address != stored.address)
        std::abort();
    return 0;
}
