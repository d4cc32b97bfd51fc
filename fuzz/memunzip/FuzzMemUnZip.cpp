// The input is a whole block ("zFED" header and DEFLATE stream), exactly as many
// bytes readable as the input has. The output buffers hold the header's size and
// not a byte more, so that any write past size is caught. The decoding paths
// must agree on the result and, on success, on every byte.

#include "NoxZip.h"
#include "NoxZipDecoderInternal.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{
// Outputs larger than this are refused as the caller's capacity, to keep every run fast.
constexpr uint32_t largestOutput = 1u << 20;

void decodeBothAndCompare (const uint8_t* block, uint32_t blockBytes)
{
    const uint32_t size = blockBytes >= BlockHeader::headerBytes
                              ? LittleEndian::readU32 (block + BlockHeader::sizeField)
                              : 0;
    const uint32_t capacity = size <= largestOutput ? size : largestOutput;
    // Left uninitialised: clearing a megabyte twice per run would cost more than the decoding.
    const std::unique_ptr<uint8_t[]> fast (new uint8_t[capacity]);
    const std::unique_ptr<uint8_t[]> portable (new uint8_t[capacity]);
    const std::unique_ptr<uint8_t[]> careful (new uint8_t[capacity]);

    // MemUnZip, its table-driven path as every processor runs it, and the bit-by-bit path.
    const int fastResult = MemUnZip (block, blockBytes, fast.get(), capacity);
    const int portableResult = MemUnZipWithTables (block, blockBytes, portable.get(), capacity);
    const int carefulResult = MemUnZipBitByBit (block, blockBytes, careful.get(), capacity);
    if (fastResult != carefulResult || portableResult != carefulResult)
        std::abort();
    if (fastResult > 0
        && ((uint32_t) fastResult != size || std::memcmp (fast.get(), careful.get(), size) != 0
            || std::memcmp (portable.get(), careful.get(), size) != 0))
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t bytes)
{
    if (bytes > 0xFFFFFFFFu)
        return 0;
    decodeBothAndCompare (data, (uint32_t) bytes);

    // Mutations rarely keep totalLength right; the stream behind it deserves a
    // try as well, with totalLength set to the input's length.
    if (bytes >= BlockHeader::headerBytes
        && LittleEndian::readU32 (data + BlockHeader::totalLengthField) != (uint32_t) bytes)
    {
        const std::unique_ptr<uint8_t[]> copy (new uint8_t[bytes]);
        std::memcpy (copy.get(), data, bytes);
        LittleEndian::writeU32 (copy.get() + BlockHeader::totalLengthField, (uint32_t) bytes);
        decodeBothAndCompare (copy.get(), (uint32_t) bytes);
    }
    return 0;
}
