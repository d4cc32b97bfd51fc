// Start-up cost of the archive: NoxZip::open, which reads the table and classifies
// every file (decompressing each compressed one once), on a 63-file archive of
// about 200 MB of content, next to the time zlib alone takes to inflate the same
// compressed blocks. Prints both times and their ratio.

#include "ArchiveBuilder.h"
#include "NoxZip.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace
{
constexpr int fileCount = 63;
constexpr size_t fileBytes = 3200 * 1024;
constexpr int rounds = 3;

using Clock = std::chrono::steady_clock;
using namespace ArchiveContent;

// Mixed kinds: firmware (summed again in full), sound, demo, style and rhythm banks, plain data.
Bytes image (int index)
{
    auto b = compressibleBytes (fileBytes, (uint32_t) index + 1);
    switch (index % 6)
    {
        case 0: putFirmwareHeader (b, 0x5649); break;
        case 1: putSoundBankHeader (b, 0x01000000); break;
        case 2: putDemoBankHeader (b, '4', 0x00400000); break;
        case 3: putStyleBankHeader (b, 64, 64); break;
        case 4: putRhythmBankHeader (b, 16, 3, (uint16_t) (b.size() / 2)); break;
        default: break;
    }
    return b;
}

bool inflateRaw (const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize)
{
    z_stream z {};
    inflateInit2 (&z, -15);
    z.next_in = const_cast<Bytef*> (in);
    z.avail_in = (uInt) inSize;
    z.next_out = out;
    z.avail_out = (uInt) outSize;
    const auto result = inflate (&z, Z_FINISH);
    inflateEnd (&z);
    return result == Z_STREAM_END && z.total_out == outSize;
}

struct Stored
{
    Bytes content;
    Bytes block;         // the "zFED" block; empty when stored uncompressed
    size_t position = 0; // of the block's DEFLATE data in the archive
};

double seconds (Clock::duration d)
{
    return std::chrono::duration<double> (d).count();
}
} // namespace

int main()
{
    // Every sixth file (the plain data) is stored uncompressed; the rest compressed.
    // A version without entry targets, so that the kinds found show in the records.
    std::printf ("generating %d files of %zu bytes...\n", fileCount, fileBytes);
    std::vector<Stored> files (fileCount);
    ArchiveBuilder builder (0x1FF);
    size_t compressedContent = 0, contentBytes = 0, blockBytes = 0;
    for (int i = 0; i < fileCount; ++i)
    {
        auto& f = files[i];
        f.content = image (i);
        contentBytes += f.content.size();
        char name[16];
        std::snprintf (name, sizeof (name), "file%02d.bin", i);
        if (i % 6 == 5)
        {
            builder.add (ArchiveEntrySpec::storedFile (name, f.content));
            continue;
        }
        f.block = zlibBlock (f.content, 6);
        ArchiveEntrySpec entry;
        entry.name = name;
        entry.size = (uint32_t) f.content.size();
        entry.stored = f.block;
        entry.storedSize = (uint32_t) f.block.size();
        builder.add (std::move (entry));
        compressedContent += f.content.size();
        blockBytes += f.block.size();
    }
    const auto archive = builder.build();

    juce::TemporaryFile temp (".vz");
    if (! temp.getFile().replaceWithData (archive.data(), archive.size()))
        return 1;

    double openBest = 1e9, zlibBest = 1e9;
    uint32_t classified = 0;
    for (int round = 0; round < rounds; ++round)
    {
        const auto start = Clock::now();
        NoxZip zip;
        if (! zip.open (temp.getFile(), 0, (uint32_t) archive.size()))
        {
            std::printf ("open failed\n");
            return 1;
        }
        openBest = std::min (openBest, seconds (Clock::now() - start));
        for (uint32_t i = 0; i < zip.count; ++i)
            files[i].position = zip.files[i].dataOffset + BlockHeader::headerBytes;
        classified = 0;
        for (uint32_t i = 0; i < zip.count; ++i)
            classified += zip.files[i].target != 0 ? 1 : 0;

        // zlib inflating the same compressed blocks, read from the same file into
        // buffers allocated per file as the classification does.
        const auto zlibStart = Clock::now();
        juce::FileInputStream in (temp.getFile());
        for (const auto& f : files)
        {
            if (f.block.empty())
                continue;
            const auto deflatedBytes = f.block.size() - BlockHeader::headerBytes;
            std::unique_ptr<uint8_t[]> stored (new uint8_t[deflatedBytes]);
            std::unique_ptr<uint8_t[]> out (new uint8_t[f.content.size()]);
            in.setPosition ((juce::int64) f.position);
            in.read (stored.get(), (int) deflatedBytes);
            if (! inflateRaw (stored.get(), deflatedBytes, out.get(), f.content.size()))
                return 1;
        }
        zlibBest = std::min (zlibBest, seconds (Clock::now() - zlibStart));
    }

    std::printf ("archive: %zu bytes, %d files, %zu content bytes; %zu of them compressed into %zu block bytes\n",
                 archive.size(), fileCount, contentBytes, compressedContent, blockBytes);
    std::printf ("files with a kind found: %u of %d\n", classified, fileCount);
    std::printf ("open + classify: %.3f s\n", openBest);
    std::printf ("zlib inflate:    %.3f s\n", zlibBest);
    std::printf ("ratio:           %.2f\n", openBest / zlibBest);
    return 0;
}
