#include "PackArchiveWriter.h"

#include "ArchiveContent.h"
#include "Crc32.h"
#include "NoxZip.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <thread>

namespace Pack
{
// Overwrites two bytes in place and never grows the block, so at + 2 must not exceed its size.
void putU16 (juce::MemoryBlock& b, size_t at, uint16_t v)
{
    LittleEndian::writeU16 (static_cast<uint8_t*> (b.getData()) + at, v);
}

// The same for four bytes: at + 4 must lie within the block.
void putU32 (juce::MemoryBlock& b, size_t at, uint32_t v)
{
    LittleEndian::writeU32 (static_cast<uint8_t*> (b.getData()) + at, v);
}

namespace
{
// Brings an odd size up to the next even one, 7 to 8 for example, so that the next position halves
// without a remainder.
void padToEven (juce::MemoryBlock& b)
{
    if (b.getSize() % 2 != 0)
        b.append ("", 1);
}

// The text as one byte per character, or false when a character lies above U+00FF.
bool toLatin1 (const juce::String& text, juce::MemoryBlock& bytes)
{
    bytes.reset();
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (c > 0xFF)
            return false;
        // ISO 8859-1 gives these characters the byte of the same number: U+00E9 becomes 0xE9,
        // while U+20AC was refused above.
        const auto byte = (uint8_t) c;
        bytes.append (&byte, 1);
    }
    // The text ends with a zero byte, so even an empty name takes up one byte in the archive.
    const uint8_t end = 0;
    bytes.append (&end, 1);
    return true;
}

// Appends a text at an even position; returns that position in words, or -1
// when it lies beyond what a 16-bit word offset can reach.
int appendText (juce::MemoryBlock& archive, const juce::MemoryBlock& text)
{
    padToEven (archive);
    const auto position = archive.getSize();
    archive.append (text.getData(), text.getSize());
    // The last position that fits is byte 0x1FFFE, word 0xFFFF; a text at 0x20000 gives -1. It has
    // been appended by then, so the caller has to give up the whole archive.
    return position / 2 <= 0xFFFF ? (int) (position / 2) : -1;
}

// Every file's block (empty: stored as it is; none: a block that does not decode),
// made side by side on the machine's cores: the files at once, and the cores left
// over shared among each file's segments. The bytes are the same however the work
// is shared.
std::vector<std::optional<juce::MemoryBlock>> compressAll (const std::vector<InputFile>& files)
{
    std::vector<std::optional<juce::MemoryBlock>> blocks (files.size());
    const auto cores = (size_t) std::max (1u, std::thread::hardware_concurrency());
    const auto workers = std::min (cores, files.size());
    const auto threadsPerFile = (int) std::max<size_t> (1, cores / std::max<size_t> (1, workers));
    std::atomic<size_t> next { 0 };
    const auto work = [&] {
        for (size_t i; (i = next++) < files.size();)
        {
            juce::MemoryBlock block;
            if (! files[i].mayCompress || compressForArchive (files[i].content, block, threadsPerFile))
                blocks[i] = std::move (block);
        }
    };
    std::vector<std::thread> helpers;
    for (size_t k = 1; k < workers; ++k)
        helpers.emplace_back (work);
    work();
    for (auto& helper : helpers)
        helper.join();
    return blocks;
}

// The table right after the header; the newest version says so in its header.
NoxZipFormat::TableLayout layoutFor (uint16_t version)
{
    const auto fixed = NoxZipFormat::fixedLayout (version);
    // newestLayout is given the table's position and the entry length in words, hence the halving;
    // writeArchive stores the same two numbers in the header.
    if (version == NoxZipFormat::newestVersion)
        return NoxZipFormat::newestLayout (NoxZipFormat::Header::newestBytes / 2, (uint16_t) (fixed.entryLength / 2));
    return fixed;
}
} // namespace

bool compressForArchive (const juce::MemoryBlock& content, juce::MemoryBlock& block, int threads)
{
    block.reset();
    // The decoder reports its byte count as a positive int: an empty file, or one
    // above that, is stored.
    if (content.isEmpty() || content.getSize() > (size_t) std::numeric_limits<int>::max())
        return true;

    const auto* bytes = static_cast<const uint8_t*> (content.getData());
    const auto compressed = ArchiveContent::dynamicBlock (bytes, content.getSize(), threads);
    if (! ArchiveContent::decodesTo (compressed, bytes, content.getSize()))
        return false;
    if (compressed.size() < content.getSize())
        block.replaceAll (compressed.data(), compressed.size());
    return true;
}

bool writeArchive (const juce::File& out, uint16_t version, const std::vector<InputFile>& files, juce::String& error)
{
    if (files.empty() || files.size() > (size_t) maxArchiveFiles)
    {
        error = "an archive holds 1 to " + juce::String (maxArchiveFiles) + " files";
        return false;
    }
    if (version > newestArchiveVersion)
    {
        error = "versions above 0x210 do not exist";
        return false;
    }

    namespace Format = NoxZipFormat;
    const auto layout = layoutFor (version);
    // The newest version carries the checksums the program checks before it
    // writes anything; the older ones have no room for them.
    const bool withChecksums = version == Format::newestVersion;
    juce::MemoryBlock archive (layout.tablePosition + files.size() * layout.entryLength, true);
    putU32 (archive, Format::Header::magic, Format::magic);
    putU16 (archive, Format::Header::version, version);
    putU16 (archive, Format::Header::fileCount, (uint16_t) files.size());
    if (version == Format::newestVersion)
    {
        putU16 (archive, Format::Header::tableWord, (uint16_t) (layout.tablePosition / 2));
        putU16 (archive, Format::Header::entryWords, (uint16_t) (layout.entryLength / 2));
    }

    // Texts right after the table: the names and comments must lie in the header region.
    std::vector<int> nameWords, commentWords;
    for (const auto& f : files)
    {
        juce::MemoryBlock name, comment;
        if (! toLatin1 (f.name, name) || ! toLatin1 (f.comment, comment))
        {
            error = "\"" + f.name + "\": names and comments take characters up to U+00FF only";
            return false;
        }
        nameWords.push_back (appendText (archive, name));
        const auto commentWord = layout.extended && f.comment.isNotEmpty() ? appendText (archive, comment) : 0;
        commentWords.push_back (commentWord);
        if (nameWords.back() < 0 || commentWord < 0)
        {
            error = "the names and comments are too long for the archive's header";
            return false;
        }
    }

    for (const auto& f : files)
        if (f.content.getSize() > 0xFFFFFFFFu)
        {
            error = "\"" + f.name + "\" is larger than 4 GiB";
            return false;
        }
    const auto blocks = compressAll (files);
    for (size_t i = 0; i < files.size(); ++i)
    {
        const auto& f = files[i];
        if (! blocks[i].has_value())
        {
            error = "\"" + f.name + "\": its compressed block does not decode to its content; nothing was written";
            return false;
        }
        const auto& block = *blocks[i];
        const auto& stored = block.isEmpty() ? f.content : block;

        padToEven (archive);
        const auto dataAt = archive.getSize();
        archive.append (stored.getData(), stored.getSize());
        if (archive.getSize() > 0xFFFFFFFFu)
        {
            error = "the archive would be larger than 4 GiB";
            return false;
        }

        const auto entry = layout.tablePosition + i * layout.entryLength;
        putU32 (archive, entry + Format::Entry::dataWord, (uint32_t) (dataAt / 2));
        putU32 (archive, entry + Format::Entry::storedSize, (uint32_t) block.getSize());
        putU32 (archive, entry + Format::Entry::size, (uint32_t) f.content.getSize());
        putU16 (archive, entry + Format::Entry::nameWord, (uint16_t) nameWords[i]);
        if (layout.extended)
        {
            putU16 (archive, entry + Format::Entry::target, f.target);
            putU32 (archive, entry + Format::Entry::timeStamp, f.timeStamp);
            putU32 (archive, entry + Format::Entry::address, f.address);
            putU16 (archive, entry + Format::Entry::commentWord, (uint16_t) commentWords[i]);
        }
        if (withChecksums)
            putU32 (archive, entry + Format::Entry::contentCrc, Crc32::of (f.content.getData(), f.content.getSize()));
    }

    // Last, over the finished header region: header, table and texts.
    if (withChecksums)
    {
        const auto* bytes = static_cast<const uint8_t*> (archive.getData());
        const auto regionBytes = 2 * LittleEndian::readU32 (bytes + layout.tablePosition + Format::Entry::dataWord);
        putU32 (archive, Format::Header::regionCrc, Format::regionChecksum (bytes, regionBytes));
    }

    if (! out.replaceWithData (archive.getData(), archive.getSize()))
    {
        error = "cannot write " + out.getFullPathName();
        return false;
    }
    return true;
}
} // namespace Pack
