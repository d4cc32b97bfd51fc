// Start-up cost of the archive: NoxZip::open, which reads the table and classifies
// every file (decompressing each compressed one once), on a 63-file archive of
// about 200 MB of content, next to the time zlib alone takes to inflate the same
// compressed blocks. Prints both times and their ratio.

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

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

void put16 (Bytes& b, size_t at, uint16_t v)
{
    b[at] = (uint8_t) v;
    b[at + 1] = (uint8_t) (v >> 8);
}

void put32 (Bytes& b, size_t at, uint32_t v)
{
    put16 (b, at, (uint16_t) v);
    put16 (b, at + 2, (uint16_t) (v >> 16));
}

void putText (Bytes& b, size_t at, const char* text)
{
    for (size_t i = 0; text[i] != 0; ++i)
        b[at + i] = (uint8_t) text[i];
}

// Content like real banks: runs, repeated phrases and short noise.
Bytes content (uint32_t seed)
{
    static const char* const phrases[] = { "voice ", "layer ", "sample ", "0123456789ABCDEF", "pattern " };
    uint32_t s = seed * 2654435761u + 7;
    const auto next = [&s] {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    };
    Bytes b;
    b.reserve (fileBytes + 64);
    while (b.size() < fileBytes)
    {
        const auto pick = next() % 4;
        if (pick == 0)
            b.insert (b.end(), 1 + next() % 48, (uint8_t) next());
        else if (pick == 3)
            for (auto n = next() % 6; n > 0; --n)
                b.push_back ((uint8_t) next());
        else
            for (const char* p = phrases[next() % 5]; *p != 0; ++p)
                b.push_back ((uint8_t) *p);
    }
    b.resize (fileBytes);
    return b;
}

// Mixed kinds: firmware (summed again in full), sound, demo, style and rhythm banks, plain data.
Bytes image (int index)
{
    auto b = content ((uint32_t) index + 1);
    switch (index % 6)
    {
        case 0:
        {
            const auto words = (uint32_t) (b.size() / 2);
            put16 (b, 0, 0x5649);
            put16 (b, 2, (uint16_t) words);
            put16 (b, 4, (uint16_t) (words >> 16));
            put16 (b, 6, 0);
            uint32_t sum = 0;
            for (size_t i = 0; i < b.size(); i += 2)
                sum += (uint32_t) (b[i] | (b[i + 1] << 8));
            put16 (b, 6, (uint16_t) (0x10000 - (sum & 0xFFFF)));
            break;
        }
        case 1: putText (b, 0, "Bank"); put32 (b, 4, 0x01000000); break;
        case 2: putText (b, 0, "DmV4"); put32 (b, 40, 0x00400000); break;
        case 3: putText (b, 0, "StyC"); put32 (b, 6, 64); putText (b, 128, "StyD"); break;
        case 4: putText (b, 0, "RtV1"); put16 (b, 4, 16); put16 (b, 8, (uint16_t) (b.size() / 2)); put16 (b, 32, 3); put16 (b, 46, 0x4E24); break;
        default: break;
    }
    return b;
}

Bytes deflateRaw (const Bytes& in)
{
    z_stream z {};
    deflateInit2 (&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    Bytes out (deflateBound (&z, (uLong) in.size()));
    z.next_in = const_cast<Bytef*> (in.data());
    z.avail_in = (uInt) in.size();
    z.next_out = out.data();
    z.avail_out = (uInt) out.size();
    deflate (&z, Z_FINISH);
    out.resize (z.total_out);
    deflateEnd (&z);
    return out;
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
    Bytes deflated;  // raw DEFLATE; empty when stored uncompressed
    Bytes content;
    size_t position = 0; // of the block's DEFLATE data in the archive
};

double seconds (Clock::duration d) { return std::chrono::duration<double> (d).count(); }
} // namespace

int main()
{
    // Every sixth file (the plain data) is stored uncompressed; the rest compressed.
    std::printf ("generating %d files of %zu bytes...\n", fileCount, fileBytes);
    std::vector<Stored> files (fileCount);
    for (int i = 0; i < fileCount; ++i)
    {
        files[i].content = image (i);
        if (i % 6 != 5)
            files[i].deflated = deflateRaw (files[i].content);
    }

    // Header, table, names, then the stored bytes. A version without entry
    // targets, so that the kinds found show in the records.
    Bytes archive (8 + 32 * fileCount, 0);
    putText (archive, 0, "Vi*Z");
    put16 (archive, 4, 0x1FF);
    put16 (archive, 6, fileCount);
    std::vector<size_t> nameAt;
    for (int i = 0; i < fileCount; ++i)
    {
        nameAt.push_back (archive.size());
        char name[16];
        std::snprintf (name, sizeof (name), "file%02d.bin", i);
        archive.insert (archive.end(), name, name + 12);
    }
    size_t compressedContent = 0, contentBytes = 0, blockBytes = 0;
    for (int i = 0; i < fileCount; ++i)
    {
        auto& f = files[i];
        const auto at = archive.size();
        const auto entry = 8 + 32 * (size_t) i;
        put32 (archive, entry, (uint32_t) (at / 2));
        put32 (archive, entry + 8, (uint32_t) f.content.size());
        put16 (archive, entry + 12, (uint16_t) (nameAt[i] / 2));
        contentBytes += f.content.size();
        if (f.deflated.empty())
        {
            archive.insert (archive.end(), f.content.begin(), f.content.end());
            continue;
        }
        Bytes header (12);
        putText (header, 0, "zFED");
        put32 (header, 4, (uint32_t) f.content.size());
        put32 (header, 8, (uint32_t) (12 + f.deflated.size()));
        put32 (archive, entry + 4, (uint32_t) (12 + f.deflated.size()));
        archive.insert (archive.end(), header.begin(), header.end());
        f.position = archive.size();
        archive.insert (archive.end(), f.deflated.begin(), f.deflated.end());
        if (archive.size() % 2 != 0)
            archive.push_back (0);
        compressedContent += f.content.size();
        blockBytes += 12 + f.deflated.size();
    }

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
        classified = 0;
        for (uint32_t i = 0; i < zip.count; ++i)
            classified += zip.files[i].target != 0 ? 1 : 0;

        // zlib inflating the same compressed blocks, read from the same file into
        // buffers allocated per file as the classification does.
        const auto zlibStart = Clock::now();
        juce::FileInputStream in (temp.getFile());
        for (const auto& f : files)
        {
            if (f.deflated.empty())
                continue;
            std::unique_ptr<uint8_t[]> stored (new uint8_t[f.deflated.size()]);
            std::unique_ptr<uint8_t[]> out (new uint8_t[f.content.size()]);
            in.setPosition ((juce::int64) f.position);
            in.read (stored.get(), (int) f.deflated.size());
            if (! inflateRaw (stored.get(), f.deflated.size(), out.get(), f.content.size()))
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
