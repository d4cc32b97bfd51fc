/*
 * Turns entry specs into archive bytes and puts such bytes into a file. The two factories fill in
 * an entry's stored bytes, sizes and CRC; build() then lays out header, table, texts and file
 * data, going back to fill each table entry once its positions are known. Positions are written as
 * counts of 16-bit words, so texts and data start on even bytes. Checksums come last because they
 * cover bytes written before them.
 */
#include "ArchiveBuilder.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace ArchiveBytes
{
Bytes compressBlock (const Bytes& content, std::optional<uint32_t> headerSize)
{
    auto block = ArchiveContent::zlibBlock (content, 9, headerSize);
    if (block.empty())
        throw std::runtime_error ("zlib could not compress the content");
    return block;
}
} // namespace ArchiveBytes

using namespace ArchiveBytes;

ArchiveEntrySpec ArchiveEntrySpec::storedFile (std::string name, Bytes content)
{
    ArchiveEntrySpec e;
    e.name = std::move (name);
    // Size and CRC are taken before content is moved away; storedSize stays 0, which marks the
    // file as uncompressed.
    e.size = (uint32_t) content.size();
    e.contentCrc = (uint32_t) crc32 (0, content.data(), (uInt) content.size());
    e.stored = std::move (content);
    return e;
}

ArchiveEntrySpec ArchiveEntrySpec::compressedFile (std::string name, const Bytes& content, bool requireDynamic)
{
    ArchiveEntrySpec e;
    e.name = std::move (name);
    e.size = (uint32_t) content.size();
    e.contentCrc = (uint32_t) crc32 (0, content.data(), (uInt) content.size());
    e.stored = compressBlock (content);
    if (requireDynamic && ! ArchiveContent::decodesTo (e.stored, content.data(), content.size()))
        e.stored = ArchiveContent::dynamicBlock (content.data(), content.size());
    // Read only after the block above may have been replaced, so that it fits the block finally
    // used.
    e.storedSize = (uint32_t) e.stored.size();
    return e;
}

namespace
{
size_t roundUpToEven (size_t n)
{
    return (n + 1) & ~size_t { 1 };
}

// Returns the even position where the text starts, after a zero pad byte if needed: with 37 bytes
// in out, the text starts at 38. A zero byte ends it.
size_t appendText (Bytes& out, const std::string& text)
{
    const auto at = roundUpToEven (out.size());
    out.resize (at);
    out.insert (out.end(), text.begin(), text.end());
    out.push_back (0);
    return at;
}
} // namespace

Bytes ArchiveBuilder::build() const
{
    namespace Format = NoxZipFormat;
    const auto layout = getLayout();

    Bytes out (layout.tablePosition, noise ? 0xA5 : 0);
    putU32 (out, Format::Header::magic, Format::magic);
    putU16 (out, Format::Header::version, version);
    putU16 (out, Format::Header::fileCount, (uint16_t) entries.size());
    if (version == Format::newestVersion)
    {
        putU16 (out, Format::Header::tableWord, (uint16_t) (tablePosition / 2));
        putU16 (out, Format::Header::entryWords, (uint16_t) (entryLength / 2));
    }

    // Reserves the table plus one entry's read length before anything is appended, so the last
    // entry's fields stay clear of the texts even when entries lie closer together than the bytes
    // read from each.
    out.resize (std::max<size_t> (out.size(),
                                  layout.tablePosition + entries.size() * layout.entryLength + layout.entryBytesRead),
                noise ? 0xA5 : 0);

    std::vector<size_t> nameAt, commentAt;
    // Texts go in before any file data, so the region checksum, which stops at the first file,
    // covers them too.
    for (const auto& e : entries)
    {
        nameAt.push_back (appendText (out, e.name));
        commentAt.push_back (e.comment ? appendText (out, *e.comment) : 0);
    }

    for (size_t i = 0; i < entries.size(); ++i)
    {
        const auto& e = entries[i];
        const auto dataAt = roundUpToEven (out.size());
        out.resize (dataAt);
        out.insert (out.end(), e.stored.begin(), e.stored.end());

        const auto at = entryPosition (i);
        putU32 (out, at + Format::Entry::dataWord, (uint32_t) (dataAt / 2));
        putU32 (out, at + Format::Entry::storedSize, e.storedSize);
        putU32 (out, at + Format::Entry::size, e.size);
        putU16 (out, at + Format::Entry::nameWord, (uint16_t) (nameAt[i] / 2));
        if (layout.extended)
        {
            putU16 (out, at + Format::Entry::target, e.target);
            putU32 (out, at + Format::Entry::timeStamp, e.timeStamp);
            putU32 (out, at + Format::Entry::address, e.address);
            putU16 (out, at + Format::Entry::commentWord, (uint16_t) (commentAt[i] / 2));
        }
    }

    // The checksum bytes are read now: never noise, zero unless asked for.
    if (version == Format::newestVersion)
    {
        putU32 (out, Format::Header::regionCrc, 0);
        // A shorter entry has no room for its CRC: writing one would run into the next entry.
        const bool roomInEntries = layout.entryLength >= Format::Entry::checkedBytes;
        for (size_t i = 0; roomInEntries && i < entries.size(); ++i)
        {
            putU32 (out, entryPosition (i) + Format::Entry::contentCrc, checksums ? entries[i].contentCrc : 0);
            putU16 (out, entryPosition (i) + Format::Entry::contentCrc + 4, 0);
        }
        if (checksums && ! entries.empty())
        {
            // The region runs from byte 0 to the first file's data: a dataWord of 80 gives 160
            // bytes. It includes the table, so the entries' CRCs must already be in place, and the
            // header's own CRC field counts as zero.
            const auto regionBytes = 2 * (size_t) getU32 (out, entryPosition (0) + Format::Entry::dataWord);
            putU32 (out, Format::Header::regionCrc, (uint32_t) crc32 (0, out.data(), (uInt) regionBytes));
        }
    }
    return out;
}

// offset and size describe the archive alone, without the bytes around it.
ArchiveFile::ArchiveFile (const Bytes& archive, uint32_t leadingBytes, uint32_t trailingBytes)
    : offset (leadingBytes), size ((uint32_t) archive.size())
{
    juce::MemoryBlock content;
    content.setSize (leadingBytes, false);
    content.fillWith (0x5A);
    content.append (archive.data(), archive.size());
    juce::MemoryBlock tail (trailingBytes, true);
    content.append (tail.getData(), tail.getSize());
    // Written through a stream: an empty archive must still be an (empty) file.
    juce::FileOutputStream out (getFile());
    // JUCE opens an existing file at its end, so old content is cut off first.
    if (! out.openedOk() || ! out.setPosition (0) || ! out.truncate().wasOk()
        || ! out.write (content.getData(), content.getSize()))
        throw std::runtime_error ("cannot write the temporary archive");
}
