#include "NoxZip.h"

#include "Crc32.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{
namespace Format = NoxZipFormat;
using Format::layoutFor;
using Format::maxFileCount;
using Format::newestVersion;
using Format::TableLayout;
using LittleEndian::readU16;
using LittleEndian::readU32;

// Reads exactly length bytes at position of the stream.
bool readAt (juce::FileInputStream& in, juce::int64 position, void* dest, size_t length)
{
    return in.setPosition (position) && in.read (dest, length) == (int) length;
}

// One entry of the file table, checked against the archive before any record changes.
struct Entry
{
    juce::String name;
    juce::String comment;
    bool hasComment = false;
    uint32_t dataOffset = 0; // bytes
    uint32_t storedSize = 0;
    uint32_t size = 0;
    uint32_t address = 0;
    uint32_t timeStamp = 0;
    uint32_t checksum = 0;
    bool hasChecksum = false;
    uint16_t target = 0;
};

// The header, the file table and the texts, as read from the archive.
class HeaderRegion
{
public:
    explicit HeaderRegion (juce::MemoryBlock bytesToUse) : bytes (std::move (bytesToUse)) {}

    uint32_t getLength() const noexcept { return (uint32_t) bytes.getSize(); }

    const uint8_t* at (uint32_t position) const noexcept
    {
        return static_cast<const uint8_t*> (bytes.getData()) + position;
    }

    bool contains (uint32_t position, uint32_t length) const noexcept
    {
        return (uint64_t) position + length <= getLength();
    }

    // The text at position, one byte per character read as ISO 8859-1. A text
    // without its NUL ends where the region ends, and no text is longer than
    // maxTextBytes. False when it starts outside.
    bool readText (uint32_t position, juce::String& text) const
    {
        if (position >= getLength())
            return false;

        const auto end = (uint32_t) std::min<uint64_t> (getLength(), (uint64_t) position + maxTextBytes);
        const auto* nul = static_cast<const uint8_t*> (std::memchr (at (position), 0, end - position));
        const auto length = nul != nullptr ? (uint32_t) (nul - at (position)) : end - position;

        std::vector<juce::juce_wchar> characters (at (position), at (position) + length);
        characters.push_back (0);
        text = juce::String (juce::CharPointer_UTF32 (characters.data()));
        return true;
    }

private:
    // Texts are found by 16-bit word positions, so every name and comment of a
    // table begins within the archive's first 128 KiB, and no text needs to be
    // longer than that whole window of texts. One that runs on further is a
    // damaged table, not a name, and is cut there; otherwise a missing NUL in a
    // header region of hundreds of MB would be copied whole, four bytes per
    // character.
    static constexpr uint32_t maxTextBytes = 2 * 65536;

    juce::MemoryBlock bytes;
};

// Reads every entry. The archive is refused as a whole (false) when an entry or
// one of its texts lies outside the header region, or when a file's stored bytes
// reach beyond the archive's end: a damaged archive must never be partly programmed.
bool readEntries (const HeaderRegion& region, const TableLayout& layout, uint32_t fileCount, uint32_t archiveSize,
                  bool checksummed, std::vector<Entry>& entries, juce::String& whyNot)
{
    const bool withContentChecksums = checksummed && layout.entryLength >= Format::Entry::checkedBytes;
    for (uint32_t i = 0; i < fileCount; ++i)
    {
        const auto position = (uint64_t) layout.tablePosition + (uint64_t) i * layout.entryLength;
        if (position + layout.entryBytesRead > region.getLength())
        {
            whyNot = "entry " + juce::String (i) + " lies outside the header region";
            return false;
        }

        const auto* e = region.at ((uint32_t) position);
        Entry entry;
        const auto dataOffset = 2 * (uint64_t) readU32 (e + Format::Entry::dataWord);
        entry.storedSize = readU32 (e + Format::Entry::storedSize);
        entry.size = readU32 (e + Format::Entry::size);
        const auto storedLength = entry.storedSize != 0 ? entry.storedSize : entry.size;
        if (dataOffset + storedLength > archiveSize)
        {
            whyNot = "file " + juce::String (i) + " ends beyond the archive (at byte "
                     + juce::String (dataOffset + storedLength) + " of " + juce::String (archiveSize) + ")";
            return false;
        }
        entry.dataOffset = (uint32_t) dataOffset;

        if (! region.readText (2u * readU16 (e + Format::Entry::nameWord), entry.name))
        {
            whyNot = "the name of file " + juce::String (i) + " lies outside the header region";
            return false;
        }

        if (layout.extended)
        {
            entry.target = readU16 (e + Format::Entry::target);
            entry.address = readU32 (e + Format::Entry::address);
            entry.timeStamp = readU32 (e + Format::Entry::timeStamp);
            const auto commentOffset = readU16 (e + Format::Entry::commentWord);
            entry.hasComment = commentOffset != 0;
            if (entry.hasComment && ! region.readText (2u * commentOffset, entry.comment))
            {
                whyNot = "the comment of file " + juce::String (i) + " lies outside the header region";
                return false;
            }
        }
        if (withContentChecksums)
        {
            entry.hasChecksum = true;
            entry.checksum = readU32 (e + Format::Entry::contentCrc);
        }
        entries.push_back (std::move (entry));
    }
    return true;
}
} // namespace

uint32_t NoxZipFormat::regionChecksum (const uint8_t* region, uint32_t regionBytes) noexcept
{
    const uint8_t zeros[4] = {};
    auto crc = Crc32::update (0, region, Header::regionCrc);
    crc = Crc32::update (crc, zeros, sizeof (zeros));
    return Crc32::update (crc, region + Header::regionCrc + sizeof (zeros),
                          regionBytes - Header::regionCrc - sizeof (zeros));
}

//==============================================================================
NoxZip::ArchivedFile& NoxZip::ArchivedFile::operator= (const ArchivedFile& other)
{
    if (this == &other)
        return *this;

    name = other.name;
    comment = other.comment;
    file = other.file;
    archiveOffset = other.archiveOffset;
    dataOffset = other.dataOffset;
    size = other.size;
    storedSize = other.storedSize;
    address = other.address;
    target = other.target;
    timeStamp = other.timeStamp;
    checksum = other.checksum;
    hasChecksum = other.hasChecksum;
    rangeIndex = other.rangeIndex;
    progress.store (other.progress.load());
    state.store (other.state.load());
    return *this;
}

NoxZip::ArchivedFile::StoredBytes::StoredBytes (const ArchivedFile& record)
    : start ((juce::int64) record.archiveOffset + record.dataOffset), storedLength (record.getStoredLength())
{
    if (record.file.getFullPathName().isEmpty() || ! record.file.existsAsFile())
        return;

    auto in = std::make_unique<juce::FileInputStream> (record.file);
    if (in->openedOk())
    {
        fileLength = in->getTotalLength();
        stream = std::move (in);
    }
}

bool NoxZip::ArchivedFile::StoredBytes::read (uint32_t offset, void* dest, uint32_t length)
{
    auto* out = static_cast<uint8_t*> (dest);
    std::fill (out, out + length, uint8_t { 0 });

    if (stream == nullptr || (uint64_t) offset + length > storedLength)
        return false;

    if (length == 0)
        return true;

    // Nothing to ask the file for past its end (a file shorter than its record
    // says is read a piece at a time, up to 4 GiB of them).
    if (start + offset >= fileLength || ! stream->setPosition (start + offset))
        return false;

    return stream->read (out, (size_t) length) == (int) length;
}

bool NoxZip::ArchivedFile::readStored (uint32_t offset, void* dest, uint32_t length) const
{
    StoredBytes stored (*this);
    return stored.read (offset, dest, length);
}

NoxZip::ArchivedFile::ContentError NoxZip::ArchivedFile::readContent (juce::HeapBlock<uint8_t>& content,
                                                                      int* decoderResult) const
{
    if (decoderResult != nullptr)
        *decoderResult = 0;
    content.free();

    StoredBytes stored (*this);
    if (! stored.isOpen())
        return ContentError::unreadable;

    const auto matches = [this, &content] {
        return ! hasChecksum || Crc32::of (content.get(), size) == checksum ? ContentError::none
                                                                            : ContentError::mismatch;
    };

    if (storedSize == 0)
    {
        content.malloc (std::max (1u, size));
        return stored.read (0, content.get(), size) ? matches() : ContentError::unreadable;
    }

    if ((uint64_t) size > (uint64_t) storedSize * maxInflateRatio || storedSize < BlockHeader::headerBytes)
        return ContentError::damaged;

    juce::HeapBlock<uint8_t> block (storedSize);
    if (! stored.read (0, block.get(), storedSize))
        return ContentError::unreadable;

    content.malloc (std::max (1u, size));
    const int produced = MemUnZip (block.get(), storedSize, content.get(), size);
    if (decoderResult != nullptr)
        *decoderResult = produced;
    // A block that yields fewer bytes than the file's size would leave the rest of
    // the file undefined: refused like a broken block.
    if (produced <= 0 || (uint32_t) produced != size)
    {
        content.free();
        return ContentError::damaged;
    }
    return matches();
}

NoxZip::ArchivedFile::ContentError NoxZip::ArchivedFile::checkStored() const
{
    StoredBytes stored (*this);
    if (! hasChecksum)
    {
        uint8_t last = 0;
        return size == 0 || stored.read (size - 1, &last, 1) ? ContentError::none : ContentError::unreadable;
    }

    constexpr uint32_t pieceBytes = 1u << 20;
    juce::HeapBlock<uint8_t> piece (std::min (std::max (1u, size), pieceBytes));
    uint32_t crc = 0;
    for (uint32_t done = 0; done < size;)
    {
        const auto length = std::min (pieceBytes, size - done);
        if (! stored.read (done, piece.get(), length))
            return ContentError::unreadable;
        crc = Crc32::update (crc, piece.get(), length);
        done += length;
    }
    return crc == checksum ? ContentError::none : ContentError::mismatch;
}

//==============================================================================
bool NoxZip::open (const juce::File& archiveFile, uint32_t offset, uint32_t archiveSize)
{
    juce::String whyNot;
    return open (archiveFile, offset, archiveSize, whyNot);
}

bool NoxZip::open (const juce::File& archiveFile, uint32_t offset, uint32_t archiveSize, juce::String& whyNot)
{
    const auto refuse = [&whyNot] (const juce::String& reason) {
        whyNot = reason;
        return false;
    };
    whyNot.clear();

    // Records are reset from the last to the first; the array and its capacity stay.
    for (auto i = count; i > 0; --i)
        files[i - 1] = ArchivedFile();
    count = 0;
    checksummed = false;

    if (archiveFile.isDirectory())
        return refuse ("a folder, not an archive");
    if (! archiveFile.existsAsFile())
        return refuse ("no such file");

    juce::FileInputStream in (archiveFile);
    if (! in.openedOk())
        return refuse ("cannot be opened: " + in.getStatus().getErrorMessage());

    // A truncated archive is refused now rather than failing halfway through programming.
    if ((juce::int64) offset + archiveSize > in.getTotalLength())
        return refuse ("the archive (" + juce::String (archiveSize) + " bytes at offset " + juce::String (offset)
                       + ") reaches beyond the file's end (" + juce::String (in.getTotalLength()) + " bytes)");

    uint8_t header[Format::Header::newestBytes] = {};
    if (archiveSize < Format::Header::bytes)
        return refuse ("not an archive: " + juce::String (archiveSize) + " bytes is too short for a header");
    if (! readAt (in, offset, header, std::min<uint32_t> (archiveSize, sizeof (header))))
        return refuse ("the header cannot be read");

    const auto version = readU16 (header + Format::Header::version);
    const auto fileCount = readU16 (header + Format::Header::fileCount);
    if (readU32 (header + Format::Header::magic) != Format::magic)
        return refuse ("not an archive: wrong magic (it does not start with \"Vi*Z\")");
    if (version > newestVersion)
        return refuse ("version 0x" + juce::String::toHexString (version) + " is too new (the newest is 0x"
                       + juce::String::toHexString (newestVersion) + ")");
    if (fileCount == 0)
        return refuse ("the archive holds no files (file count 0)");
    if (fileCount > maxFileCount)
        return refuse (juce::String (fileCount) + " files is more than " + juce::String (maxFileCount));
    if (version == newestVersion && archiveSize < Format::Header::newestBytes)
        return refuse ("the header of version 0x210 is cut short");

    const auto layout = layoutFor (version, header);

    // Entry 0's first fields give the length of the header region.
    uint8_t firstEntry[8];
    if ((uint64_t) layout.tablePosition + sizeof (firstEntry) > archiveSize
        || ! readAt (in, (juce::int64) offset + layout.tablePosition, firstEntry, sizeof (firstEntry)))
        return refuse ("the file table lies beyond the archive's end");

    const auto regionLength = 2 * (uint64_t) readU32 (firstEntry + Format::Entry::dataWord);
    if (regionLength == 0)
        return refuse ("the first file's data position is 0");
    if (regionLength + readU32 (firstEntry + Format::Entry::storedSize) > archiveSize)
        return refuse ("the first file ends beyond the archive (at byte "
                       + juce::String (regionLength + readU32 (firstEntry + Format::Entry::storedSize)) + " of "
                       + juce::String (archiveSize) + ")");

    juce::MemoryBlock regionBytes ((size_t) regionLength);
    if (! readAt (in, offset, regionBytes.getData(), (size_t) regionLength))
        return refuse ("the header region cannot be read");
    const HeaderRegion region (std::move (regionBytes));

    // A table that differs from its checksum may still fit the archive and
    // name another address, target or size: nothing of it is believed.
    const bool withChecksums = Format::carriesChecksums (version, layout, fileCount, region.at (0), region.getLength());
    if (withChecksums)
    {
        const auto expected = readU32 (region.at (Format::Header::regionCrc));
        const auto actual = Format::regionChecksum (region.at (0), region.getLength());
        if (actual != expected)
            return refuse (juce::String (tableDamaged) + " (its checksum is 0x" + juce::String::toHexString (expected)
                           + ", its header region gives 0x" + juce::String::toHexString (actual) + ")");
    }

    std::vector<Entry> entries;
    entries.reserve (fileCount);
    if (! readEntries (region, layout, fileCount, archiveSize, withChecksums, entries, whyNot))
        return false;

    for (const auto& entry : entries)
    {
        auto* record = getFileSlot (entry.name);
        record->file = archiveFile;
        record->archiveOffset = offset;
        record->size = entry.size;
        record->storedSize = entry.storedSize;
        record->dataOffset = entry.dataOffset;
        record->address = 0;
        record->target = 0;
        record->timeStamp = 0;
        record->checksum = entry.checksum;
        record->hasChecksum = entry.hasChecksum;

        record->updateImageType();

        if (layout.extended)
        {
            // The archive's own values win over what the classification found.
            record->address = entry.address;
            record->target = entry.target;
            record->timeStamp = entry.timeStamp;
            if (entry.hasComment)
                record->comment = entry.comment;
        }
    }
    checksummed = withChecksums;
    return true;
}

void NoxZip::copyRecords (const NoxZip& other)
{
    if (&other == this)
        return;
    for (auto i = count; i > 0; --i)
        files[i - 1] = ArchivedFile();
    count = 0;
    checksummed = other.checksummed;
    for (uint32_t i = 0; i < other.count; ++i)
        *getFileSlot (other.files[i].name) = other.files[i];
}

NoxZip::ArchivedFile* NoxZip::getFileSlot (const juce::String& name)
{
    for (uint32_t i = 0; i < count; ++i)
        if (files[i].name == name)
            return &files[i];

    if (count == capacity)
    {
        const auto newCapacity = capacity == 0 ? 8u : 2 * count;
        auto grown = std::make_unique<ArchivedFile[]> (newCapacity);
        for (uint32_t i = 0; i < count; ++i)
            grown[i] = files[i];
        files = std::move (grown);
        capacity = newCapacity;
    }

    auto* record = &files[count++];
    record->name = name;
    return record;
}

void NoxZip::sortFilesByRange()
{
    std::stable_sort (files.get(), files.get() + count,
                      [] (const ArchivedFile& a, const ArchivedFile& b) { return a.rangeIndex < b.rangeIndex; });
}
