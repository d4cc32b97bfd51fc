#include "NoxZip.h"

#include <algorithm>
#include <array>

// Older archives carry no target type and load address for their files; both are
// found here from the image's own header. The rules are tried in a fixed order
// and the first one that matches decides.

namespace
{
constexpr uint32_t inspectedHeaderBytes = 8192;
constexpr uint32_t checksumPieceBytes = 2048;

namespace Target
{
constexpr uint16_t firmware = 1;
constexpr uint16_t style = 4;
constexpr uint16_t demo = 6;
constexpr uint16_t rhythm = 8;
constexpr uint16_t sound = 16;
constexpr uint16_t soundNand2k = 17;
constexpr uint16_t soundNand4k = 18;
} // namespace Target

constexpr uint16_t primaryFirmwareId = 0x5649;
constexpr uint16_t titlesMarker = 0x4E24; // "$N"
constexpr uint16_t legacyDemoMarker = 0xF9FA;
constexpr uint16_t legacySoundMarker = 0x0083;

// The first n bytes of the image. Every accessor is bounds-checked and yields 0
// outside them; the rules still test "inside the header" themselves where the
// format says so, because a word that is not there must not match as zero.
class InspectedHeader
{
public:
    InspectedHeader (const uint8_t* bytesToUse, uint32_t length) : bytes (bytesToUse), n (length) {}

    uint32_t length() const noexcept { return n; }
    uint32_t wordCount() const noexcept { return n / 2; }

    bool holds (uint64_t byteOffset, uint64_t byteCount) const noexcept { return byteOffset + byteCount <= n; }

    uint8_t byte (uint64_t offset) const noexcept { return holds (offset, 1) ? bytes[offset] : 0; }

    uint16_t u16 (uint64_t offset) const noexcept { return (uint16_t) (byte (offset) | (byte (offset + 1) << 8)); }

    uint32_t u32 (uint64_t offset) const noexcept
    {
        return (uint32_t) u16 (offset) | ((uint32_t) u16 (offset + 2) << 16);
    }

    uint16_t word (uint64_t index) const noexcept { return u16 (2 * index); }

    bool startsWith (const char* text) const noexcept
    {
        for (uint64_t i = 0; text[i] != 0; ++i)
            if (byte (i) != (uint8_t) text[i])
                return false;
        return true;
    }

private:
    const uint8_t* bytes;
    uint32_t n;
};

struct Classification
{
    uint16_t target = 0;
    uint32_t address = 0;
};

// Sum of 16-bit little-endian words of a run of bytes of even length.
uint16_t sumWords (const uint8_t* bytes, uint32_t length) noexcept
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i + 1 < length; i += 2)
        sum += LittleEndian::readU16 (bytes + i);
    return (uint16_t) sum;
}

// The image: wholly in memory (a decompressed file), or only its header in
// memory and the rest in the archive's file (a file stored uncompressed).
class Image
{
public:
    Image (uint32_t imageSize, const uint8_t* wholeImage, NoxZip::ArchivedFile::StoredBytes* storedToUse)
        : size (imageSize), whole (wholeImage), stored (storedToUse)
    {
    }

    // The 16-bit sum of all size / 2 words. Bytes of the file that cannot be
    // read count as zero, as everywhere in the classification.
    uint16_t checksum() const
    {
        const auto evenBytes = size & ~1u;
        if (whole != nullptr)
            return sumWords (whole, evenBytes);

        // The offset is 64-bit: for a file within one piece of 4 GiB a 32-bit
        // one would wrap past its end and the loop would never finish.
        std::array<uint8_t, checksumPieceBytes> piece;
        uint32_t sum = 0;
        for (uint64_t offset = 0; offset < evenBytes; offset += checksumPieceBytes)
        {
            const auto length = (uint32_t) std::min<uint64_t> (checksumPieceBytes, evenBytes - offset);
            stored->read ((uint32_t) offset, piece.data(), length);
            sum += sumWords (piece.data(), length);
        }
        return (uint16_t) sum;
    }

    const uint32_t size;

private:
    const uint8_t* whole;
    NoxZip::ArchivedFile::StoredBytes* stored;
};

// Rule 1: primary, secondary and legacy firmware, recognised by their length
// words and a zero word sum.
bool matchFirmware (const InspectedHeader& h, const Image& image, Classification& result)
{
    const auto words = image.size / 2;
    const bool lengthHighMatches = h.word (2) == (uint16_t) (words >> 16);
    if (h.word (1) != (uint16_t) words || (image.size >= 0x20000 && ! lengthHighMatches))
        return false;

    if (image.checksum() != 0)
        return false;

    if (! lengthHighMatches)
        result.target = Target::firmware; // legacy firmware: the identification word may be anything
    else if (h.word (0) == primaryFirmwareId)
        result.target = Target::firmware;
    else
        result.target = h.word (0);
    return true;
}

// Rule 2: a sound bank; bits 3-4 of its flags name the storage variant.
bool matchSoundBank (const InspectedHeader& h, uint32_t size, Classification& result)
{
    if (size < 464 || ! h.startsWith ("Bank"))
        return false;

    const auto variant = (h.u16 (144) >> 3) & 3;
    result.target = variant == 1 ? Target::soundNand2k : variant == 3 ? Target::soundNand4k : Target::sound;
    result.address = h.u32 (4);
    return true;
}

// Rule 3: a demo bank; version 4 carries its load address.
bool matchDemoBank (const InspectedHeader& h, uint32_t size, Classification& result)
{
    if (size < 48 || ! h.startsWith ("DmV"))
        return false;

    result.target = Target::demo;
    if (h.byte (3) == '4')
        result.address = h.u32 (40);
    return true;
}

// Rule 4: a legacy sound bank, marked by 0x0083 at one of the offsets 6k.
bool matchLegacySoundBank (const InspectedHeader& h, Classification& result)
{
    if (h.word (0) != 0)
        return false;

    for (uint32_t k = 1; k <= 63; ++k)
    {
        const auto offset = 6 * k;
        if (h.holds (offset, 4) && h.u16 (offset) == legacySoundMarker)
        {
            result.target = Target::sound;
            result.address = h.u32 (offset);
            return true;
        }
    }
    return false;
}

// Rule 5: a style bank, "StyC" at its start and "StyD" at the word its header names.
bool matchStyleBank (const InspectedHeader& h, Classification& result)
{
    if (! h.startsWith ("StyC"))
        return false;

    const uint64_t p = h.u32 (6);
    if (p + 2 > h.wordCount())
        return false;

    const bool marked = h.byte (2 * p) == 'S' && h.byte (2 * p + 1) == 't' && h.byte (2 * p + 2) == 'y'
                        && h.byte (2 * p + 3) == 'D';
    if (! marked)
        return false;

    result.target = Target::style;
    return true;
}

// Rule 6: a rhythm bank, whose header leads through a count to the "$N" marker.
bool matchRhythmBank (const InspectedHeader& h, uint32_t size, Classification& result)
{
    if (h.length() < 34 || ! h.startsWith ("RtV1") || h.word (4) != (uint16_t) (size / 2))
        return false;

    const uint64_t words = h.wordCount();
    const uint64_t p = h.word (2);
    if (p >= words)
        return false;

    const uint64_t q = h.word (p);
    const auto marker = p + 2 * q + 1;
    if (2 * q >= words || marker >= words || h.word (marker) != titlesMarker)
        return false;

    result.target = Target::rhythm;
    return true;
}

// Rule 7: legacy demo and style banks. Their length arithmetic is unsigned
// 32-bit and wraps, as the banks were written with it.
bool matchLegacyDemoOrStyleBank (const InspectedHeader& h, uint32_t size, Classification& result)
{
    const uint32_t m = h.word (0);
    const uint32_t typeWord = 2 * m + 1;
    const uint32_t start = h.u32 (2) - typeWord;
    const uint32_t end = h.u32 (6);

    if (! (start < end && end < start + 0x20000u && end - start < size / 2 && typeWord <= 4091))
        return false;

    const auto holdsWords = [&h] (uint64_t first, uint64_t wordCount) { return h.holds (2 * first, 2 * wordCount); };
    if (! holdsWords (typeWord, 1))
        return false;

    const auto type = h.word (typeWord);
    if (type == titlesMarker)
    {
        if (! holdsWords (typeWord + 1, 2))
            return false;
        result.target = Target::demo;
        result.address = h.u32 (4 * (uint64_t) m + 4) - (4 * m + 2);
        return true;
    }
    if (type == legacyDemoMarker)
    {
        result.target = Target::demo;
        result.address = start;
        return true;
    }
    if (holdsWords (typeWord + 4, 1) && h.word (typeWord + 4) == 0)
    {
        result.target = Target::style;
        result.address = start;
        return true;
    }
    return false;
}

Classification classify (const InspectedHeader& h, const Image& image)
{
    Classification result;
    const auto size = image.size;
    if (matchFirmware (h, image, result) || matchSoundBank (h, size, result) || matchDemoBank (h, size, result)
        || matchLegacySoundBank (h, result) || matchStyleBank (h, result) || matchRhythmBank (h, size, result)
        || matchLegacyDemoOrStyleBank (h, size, result))
        return result;
    return {};
}
} // namespace

void NoxZip::ArchivedFile::updateImageType()
{
    target = 0;
    address = 0;

    if (size < 9)
        return;

    const auto headerLength = std::min (size, inspectedHeaderBytes);
    Classification result;

    if (storedSize != 0)
    {
        // A compressed file is decompressed once, whole; its recorded size is the
        // only size the program trusts, so a block that claims another one fails.
        juce::HeapBlock<uint8_t> image;
        if (readContent (image) != ContentError::none)
            return;
        result = classify (InspectedHeader (image.get(), headerLength), Image (size, image.get(), nullptr));
    }
    else
    {
        StoredBytes stored (*this);
        if (! stored.isOpen())
            return;
        // Bytes of a short or unreadable file count as zero.
        std::array<uint8_t, inspectedHeaderBytes> header;
        stored.read (0, header.data(), headerLength);
        result = classify (InspectedHeader (header.data(), headerLength), Image (size, nullptr, &stored));
    }

    target = result.target;
    address = result.address;
}
