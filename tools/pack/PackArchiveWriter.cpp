#include "PackArchiveWriter.h"

#include "NoxZip.h"

#include <zlib.h>

namespace Pack
{
void putU16 (juce::MemoryBlock& b, size_t at, uint16_t v)
{
    b[at] = (char) (v & 0xFF);
    b[at + 1] = (char) (v >> 8);
}

void putU32 (juce::MemoryBlock& b, size_t at, uint32_t v)
{
    putU16 (b, at, (uint16_t) v);
    putU16 (b, at + 2, (uint16_t) (v >> 16));
}

namespace
{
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
        const auto byte = (uint8_t) c;
        bytes.append (&byte, 1);
    }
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
    return position / 2 <= 0xFFFF ? (int) (position / 2) : -1;
}

struct Layout
{
    size_t headerBytes;
    size_t entryBytes;
    bool extended;
};

Layout layoutFor (uint16_t version)
{
    if (version == 0x210)
        return { 16, 32, true };
    return { 8, version <= 0x100 ? size_t { 16 } : size_t { 32 }, version >= 0x200 };
}
} // namespace

juce::MemoryBlock compressForArchive (const juce::MemoryBlock& content)
{
    if (content.isEmpty() || content.getSize() > 0x7FFFFFFF)
        return {};

    z_stream z {};
    if (deflateInit2 (&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};

    const auto bound = deflateBound (&z, (uLong) content.getSize());
    juce::MemoryBlock block (BlockHeader::headerBytes + bound);
    z.next_in = static_cast<Bytef*> (const_cast<void*> (content.getData()));
    z.avail_in = (uInt) content.getSize();
    z.next_out = static_cast<Bytef*> (block.getData()) + BlockHeader::headerBytes;
    z.avail_out = (uInt) bound;
    const auto status = deflate (&z, Z_FINISH);
    const auto produced = z.total_out;
    deflateEnd (&z);
    if (status != Z_STREAM_END)
        return {};

    block.setSize (BlockHeader::headerBytes + produced);
    if (block.getSize() >= content.getSize())
        return {};

    putU32 (block, 0, BlockHeader::magic);
    putU32 (block, 4, (uint32_t) content.getSize());
    putU32 (block, 8, (uint32_t) block.getSize());

    // Only what the program itself decodes byte for byte goes into the archive compressed.
    juce::MemoryBlock decoded (content.getSize());
    const auto result = MemUnZip (static_cast<const uint8_t*> (block.getData()), (uint32_t) block.getSize(),
                                  static_cast<uint8_t*> (decoded.getData()), (uint32_t) decoded.getSize());
    if (result != (int) content.getSize() || decoded != content)
        return {};
    return block;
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

    const auto layout = layoutFor (version);
    juce::MemoryBlock archive (layout.headerBytes + files.size() * layout.entryBytes, true);
    putU32 (archive, 0, 0x5A2A6956); // "Vi*Z"
    putU16 (archive, 4, version);
    putU16 (archive, 6, (uint16_t) files.size());
    if (version == 0x210)
    {
        putU16 (archive, 8, (uint16_t) (layout.headerBytes / 2));
        putU16 (archive, 10, (uint16_t) (layout.entryBytes / 2));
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

    for (size_t i = 0; i < files.size(); ++i)
    {
        const auto& f = files[i];
        if (f.content.getSize() > 0xFFFFFFFFu)
        {
            error = "\"" + f.name + "\" is larger than 4 GiB";
            return false;
        }
        const auto block = f.mayCompress ? compressForArchive (f.content) : juce::MemoryBlock();
        const auto& stored = block.isEmpty() ? f.content : block;

        padToEven (archive);
        const auto dataAt = archive.getSize();
        archive.append (stored.getData(), stored.getSize());
        if (archive.getSize() > 0xFFFFFFFFu)
        {
            error = "the archive would be larger than 4 GiB";
            return false;
        }

        const auto entry = layout.headerBytes + i * layout.entryBytes;
        putU32 (archive, entry, (uint32_t) (dataAt / 2));
        putU32 (archive, entry + 4, (uint32_t) block.getSize());
        putU32 (archive, entry + 8, (uint32_t) f.content.getSize());
        putU16 (archive, entry + 12, (uint16_t) nameWords[i]);
        if (layout.extended)
        {
            putU16 (archive, entry + 14, f.target);
            putU32 (archive, entry + 16, f.timeStamp);
            putU32 (archive, entry + 20, f.address);
            putU16 (archive, entry + 24, (uint16_t) commentWords[i]);
        }
    }

    if (! out.replaceWithData (archive.getData(), archive.getSize()))
    {
        error = "cannot write " + out.getFullPathName();
        return false;
    }
    return true;
}
} // namespace Pack
