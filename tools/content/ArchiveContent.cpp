/*
 * Makes repeatable byte content, wraps it in compressed blocks and stamps headers over images.
 * Both block makers leave room for the block header, put raw DEFLATE after it and fill the header
 * in last, once the total size is known; decodesTo runs such a block back through MemUnZip. The
 * header writers share small put helpers that grow the image when a field lies past its end. A
 * firmware header has to be written after all other changes to its image, because its fourth word
 * balances the sum of the rest.
 */
#include "ArchiveContent.h"

#include "DynamicDeflate.h"
#include "NoxZip.h"
#include "NoxZipFormat.h"

#include <juce_core/juce_core.h>
#include <zlib.h>

#include <algorithm>
#include <limits>

namespace ArchiveContent
{
namespace
{
void putU16 (Bytes& b, size_t at, uint16_t v)
{
    if (b.size() < at + 2)
        b.resize (at + 2);
    LittleEndian::writeU16 (b.data() + at, v);
}

void putU32 (Bytes& b, size_t at, uint32_t v)
{
    if (b.size() < at + 4)
        b.resize (at + 4);
    LittleEndian::writeU32 (b.data() + at, v);
}

void putWord (Bytes& b, size_t index, uint16_t v)
{
    putU16 (b, 2 * index, v);
}

uint16_t wordSum (const Bytes& b)
{
    uint32_t sum = 0;
    // An odd last byte is left out, and the cast keeps the sum modulo 65536.
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        sum += LittleEndian::readU16 (b.data() + i);
    return (uint16_t) sum;
}

constexpr uint16_t titlesMarker = 0x4E24; // "$N"
} // namespace

Bytes compressibleBytes (size_t length, uint32_t seed)
{
    static const char* const phrases[] = { "Vireo ", "sound ", "bank ", "style ", "0123456789", "rhythm " };
    juce::Random random ((juce::int64) seed);
    Bytes out;
    out.reserve (length);
    while (out.size() < length)
    {
        switch (random.nextInt (3))
        {
            case 0: out.insert (out.end(), (size_t) random.nextInt (40) + 1, (uint8_t) random.nextInt (256)); break;
            case 1:
                for (const char* p = phrases[random.nextInt (6)]; *p != 0; ++p)
                    out.push_back ((uint8_t) *p);
                break;
            default:
                for (int i = random.nextInt (8); i >= 0; --i)
                    out.push_back ((uint8_t) random.nextInt (256));
                break;
        }
    }
    // The last piece may overshoot, so the surplus is cut off.
    out.resize (length);
    return out;
}

Bytes zlibBlock (const uint8_t* content, size_t size, int level, std::optional<uint32_t> sizeField)
{
    // Negative window bits make zlib write raw DEFLATE, without its own header and checksum.
    z_stream z {};
    if (deflateInit2 (&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};

    // deflateBound leaves room for the whole output in a single Z_FINISH call, so any result but
    // Z_STREAM_END counts as failure.
    Bytes block (BlockHeader::headerBytes + deflateBound (&z, (uLong) size));
    z.next_in = const_cast<Bytef*> (content);
    z.avail_in = (uInt) size;
    z.next_out = block.data() + BlockHeader::headerBytes;
    z.avail_out = (uInt) (block.size() - BlockHeader::headerBytes);
    const auto result = deflate (&z, Z_FINISH);
    const auto produced = z.total_out;
    deflateEnd (&z);
    if (result != Z_STREAM_END)
        return {};

    block.resize (BlockHeader::headerBytes + produced);
    BlockHeader::write (block.data(), sizeField.value_or ((uint32_t) size), (uint32_t) block.size());
    return block;
}

Bytes dynamicBlock (const uint8_t* content, size_t size, int threads)
{
    const auto deflate = DynamicDeflate::compress (content, size, threads);
    Bytes block (BlockHeader::headerBytes + deflate.size());
    std::copy (deflate.begin(), deflate.end(), block.begin() + BlockHeader::headerBytes);
    BlockHeader::write (block.data(), (uint32_t) size, (uint32_t) block.size());
    return block;
}

bool decodesTo (const Bytes& block, const uint8_t* content, size_t size)
{
    // Larger sizes are refused here, before the casts below could truncate them.
    if (block.size() > 0xFFFFFFFFu || size > (size_t) std::numeric_limits<int>::max())
        return false;
    Bytes decoded (size);
    const auto result = MemUnZip (block.data(), (uint32_t) block.size(), decoded.data(), (uint32_t) size);
    return result == (int) size && std::equal (decoded.begin(), decoded.end(), content);
}

int firstBlockType (const Bytes& block)
{
    // Bit 0 is the final-block flag and the next two bits are the type: 0x05 gives 2. A block
    // without a byte after its header, such as zlibBlock's empty result, makes at() throw.
    return (block.at (BlockHeader::headerBytes) >> 1) & 3;
}

void putText (Bytes& b, size_t at, const char* text)
{
    for (size_t i = 0; text[i] != 0; ++i)
    {
        if (b.size() <= at + i)
            b.resize (at + i + 1);
        b[at + i] = (uint8_t) text[i];
    }
}

void balanceWords (Bytes& image, size_t wordIndex, uint16_t sum)
{
    // Zeroed first so that the old value does not count. If the other words add up to 0x1234 and
    // sum is 0, the word becomes 0xEDCC.
    putWord (image, wordIndex, 0);
    putWord (image, wordIndex, (uint16_t) (sum - wordSum (image)));
}

void putFirmwareHeader (Bytes& image, uint16_t id, std::optional<uint16_t> lengthHigh, uint16_t sum)
{
    // Counted before the fields below can grow a short image; 0x12345 words are stored as 0x2345,
    // then 0x0001.
    const auto words = (uint32_t) (image.size() / 2);
    putWord (image, 0, id);
    putWord (image, 1, (uint16_t) words);
    putWord (image, 2, lengthHigh.value_or ((uint16_t) (words >> 16)));
    balanceWords (image, 3, sum);
}

void putSoundBankHeader (Bytes& image, uint32_t address, uint16_t flags)
{
    putText (image, 0, "Bank");
    putU32 (image, 4, address);
    putU16 (image, 144, flags);
}

void putDemoBankHeader (Bytes& image, char version, uint32_t address)
{
    putText (image, 0, "DmV");
    if (image.size() < 4)
        image.resize (4);
    image[3] = (uint8_t) version;
    putU32 (image, 40, address);
}

void putStyleBankHeader (Bytes& image, uint32_t markerPointer, size_t markerWord)
{
    putText (image, 0, "StyC");
    putU32 (image, 6, markerPointer);
    // The marker goes where markerWord says, whatever markerPointer holds, so a caller can make
    // the two disagree.
    putText (image, 2 * markerWord, "StyD");
}

void putRhythmBankHeader (Bytes& image, uint16_t countWord, uint16_t count, uint16_t lengthWord)
{
    // Taken before the writes, which may grow the image, so the marker is judged against the
    // original size.
    const size_t size = image.size();
    putText (image, 0, "RtV1");
    putWord (image, 2, countWord);
    putWord (image, 4, lengthWord);
    putWord (image, countWord, count);
    // The table has two words per entry: countWord 5 and count 3 put the marker at word 12, which
    // needs 26 bytes.
    const size_t markerWord = (size_t) countWord + 2u * count + 1;
    if (2 * markerWord + 2 <= size)
        putWord (image, markerWord, titlesMarker);
}
} // namespace ArchiveContent
