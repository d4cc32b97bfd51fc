/*
 * Checks how an image is classified, that is, how its own leading bytes yield a target and an
 * address. Small factories build firmware and banks that just meet or just miss a rule, and
 * imageCases() pairs each image with the expected result. expectClassifiedAsListed() packs them
 * into one archive and compares what NoxZip reports after open(). The later tests damage
 * compressed blocks, or skip the archive and call updateImageType() on a hand-made record. Target
 * 0 with address 0 is the answer for an unrecognised or unreadable image throughout.
 */
#include "ArchiveBuilder.h"
#include "NoxZip.h"
#include "TestFolder.h"

#include <gtest/gtest.h>

using namespace ArchiveBytes;

namespace
{
// The index counts 16-bit words, not bytes: word 3 lies at bytes 6 and 7.
void putWord (Bytes& b, size_t index, uint16_t v)
{
    putU16 (b, 2 * index, v);
}

// An aggregate, so a case can write { 0x10000, 0x5649 } and leave the rest at its defaults. sum is
// what the image's words shall add up to: 0 passes as firmware, 1 is used for an image that must
// be turned down.
struct FirmwareShape
{
    uint32_t size;
    uint16_t id;
    std::optional<uint16_t> lengthHigh; // default: the length's own high half
    uint16_t sum = 0;
};

// The body is filled first and the header written into it afterwards, because the checksum covers
// the body's words as well.
Bytes firmware (const FirmwareShape& shape)
{
    auto b = compressibleBytes (shape.size, shape.size ^ shape.id);
    ArchiveContent::putFirmwareHeader (b, shape.id, shape.lengthHigh, shape.sum);
    return b;
}

// Takes flags before address, while putSoundBankHeader() takes them the other way round.
Bytes soundBank (size_t size, uint16_t flags, uint32_t address)
{
    auto b = compressibleBytes (size, 11);
    ArchiveContent::putSoundBankHeader (b, address, flags);
    return b;
}

// The version is the character '3' or '4', not a number. The cases expect an address from a
// version 4 bank and 0 from a version 3 one.
Bytes demoBank (size_t size, char version, uint32_t address)
{
    auto b = compressibleBytes (size, 12);
    ArchiveContent::putDemoBankHeader (b, version, address);
    return b;
}

// Zeros but for h[0] = 0 and the marker word 0x0083 at each given byte offset.
Bytes legacySoundBank (size_t size, std::initializer_list<std::pair<size_t, uint16_t>> markers)
{
    Bytes b (size, 0);
    for (const auto& [offset, high] : markers)
    {
        // The marker is the low half of a 32-bit value and the word after it the high half.
        // Together they are the address the cases expect: { 12, 0x0034 } gives 0x00340083.
        putU16 (b, offset, 0x0083);
        putU16 (b, offset + 2, high);
    }
    b.resize (size);
    return b;
}

// p and markerWord are separate so that a case can make the index in the header disagree with the
// marker's real place, as the one with p 0xFFFFFFFF and the marker at word 100 does.
Bytes styleBank (size_t size, uint32_t p, size_t markerWord)
{
    auto b = compressibleBytes (size, 13);
    ArchiveContent::putStyleBankHeader (b, p, markerWord);
    return b;
}

// Without an explicit lengthWord the header gets the true length in words. For 64 bytes that is
// 32, so the case that passes 33 is wrong by one.
Bytes rhythmBank (size_t size, uint16_t p, uint16_t q, std::optional<uint16_t> lengthWord = std::nullopt)
{
    auto b = compressibleBytes (size, 14);
    ArchiveContent::putRhythmBankHeader (b, p, q, lengthWord.value_or ((uint16_t) (size / 2)));
    return b;
}

struct LegacyBankSpec
{
    size_t size;
    uint16_t m;
    uint32_t start;         // L
    uint32_t end;           // v
    uint16_t type;          // word 2m + 1
    uint16_t wordAfter = 0; // word 2m + 5
    uint32_t titlesAddress = 0;
};

// Everything hangs on the type word at index 2m + 1. For m = 10 that is word 21, bytes 42 and 43:
// the header holds start + 21, the titles address plus 42 goes to bytes 44 to 47, and wordAfter to
// word 25, bytes 50 and 51.
Bytes legacyBank (const LegacyBankSpec& s)
{
    auto b = compressibleBytes (s.size, 15);
    const size_t typeWord = 2u * s.m + 1;
    putWord (b, 0, s.m);
    putU32 (b, 2, s.start + (uint32_t) typeWord);
    putU32 (b, 6, s.end);
    // Each of these fields is written only if it fits. With m = 2045 the type word would start at
    // byte 8182, which the 8000-byte case does not have.
    if (2 * typeWord + 2 <= s.size)
        putWord (b, typeWord, s.type);
    if (2 * typeWord + 6 <= s.size)
        putU32 (b, 2 * typeWord + 2, s.titlesAddress + 4u * s.m + 2);
    if (2 * typeWord + 10 <= s.size)
        putWord (b, typeWord + 4, s.wordAfter);
    return b;
}

Bytes text (size_t size)
{
    Bytes b;
    const std::string line = "The quick brown fox jumps over the lazy dog. ";
    while (b.size() < size)
        b.insert (b.end(), line.begin(), line.end());
    b.resize (size);
    return b;
}

// One image with the target and address its classification must give; what names the case in a
// failure and serves as the file's name in the archive.
struct ImageCase
{
    const char* what;
    Bytes image;
    uint16_t target;
    uint32_t address;
};

// Many cases come in pairs on either side of a limit, such as sound banks of 464 and 463 bytes or
// demo banks of 48 and 47. The whole list goes into one archive, which holds at most 63 files.
std::vector<ImageCase> imageCases()
{
    // Start address shared by most legacy bank cases. Their 0x4000-byte images are 0x2000 words
    // long, so a bank ending at l + 0x1000 fits, while one ending at l + 0x2000 is expected to be
    // rejected.
    const uint32_t l = 0x00300000;
    return {
        { "primary firmware of 0x20000 bytes", firmware ({ 0x20000, 0x5649 }), 1, 0 },
        { "primary firmware of 384 KiB", firmware ({ 393216, 0x5649 }), 1, 0 },
        { "secondary firmware", firmware ({ 98304, 0x6471 }), 0x6471, 0 },
        { "current firmware 0x6471 of 0x20000 bytes", firmware ({ 0x20000, 0x6471 }), 0x6471, 0 },
        { "legacy firmware, any identification word", firmware ({ 0x10000, 0x6471, 0x0042 }), 1, 0 },
        { "firmware of odd size: the last byte is not summed",
          [] {
              auto b = firmware ({ 0x8000, 0x5649 });
              // Makes the image 0x8001 bytes long: 0x4000 whole words and one byte that belongs to
              // none.
              b.push_back (0xFF);
              // Word 1 is the low half of the length in words, and 0x8001 / 2 rounds down to
              // 0x4000.
              putWord (b, 1, 0x4000);
              return b;
          }(),
          1, 0 },
        { "words summing to 1 are not firmware", firmware ({ 0x10000, 0x5649, std::nullopt, 1 }), 0, 0 },
        { "0x20000 bytes with the wrong high half go on to the later rules",
          [] {
              auto b = legacySoundBank (0x20000, { { 12, 0x0012 } });
              // 0x20000 bytes are 0x10000 words, so the right high half would be 1 and the low
              // half 0, which word 1 already is. The 7 is what keeps this image from being
              // firmware.
              putWord (b, 2, 7);
              // Brings the word sum back to 0 so that the checksum is not the reason for the
              // rejection. Word 20 lies at bytes 40 and 41, clear of the marker at bytes 12 to 15.
              ArchiveContent::balanceWords (b, 20);
              return b;
          }(),
          16, 0x00120083 },
        { "sound bank of 463 bytes", soundBank (463, 0, 0x01000000), 0, 0 },
        { "sound bank, flags 0x0000", soundBank (464, 0x0000, 0x01000000), 16, 0x01000000 },
        { "sound bank, flags 0x0019", soundBank (4096, 0x0019, 0x01200000), 18, 0x01200000 },
        { "sound bank, flags 0x0008", soundBank (4096, 0x0008, 0x01300000), 17, 0x01300000 },
        { "sound bank, flags 0x0010", soundBank (4096, 0x0010, 0x01400000), 16, 0x01400000 },
        { "demo bank version 3", demoBank (48, '3', 0x00400000), 6, 0 },
        { "demo bank version 4", demoBank (4096, '4', 0x00400000), 6, 0x00400000 },
        { "demo bank of 47 bytes", demoBank (47, '4', 0x00400000), 0, 0 },
        { "legacy sound bank", legacySoundBank (4096, { { 12, 0x0034 }, { 30, 0x0056 } }), 16, 0x00340083 },
        { "legacy sound bank, marker at 378 of 382 bytes", legacySoundBank (382, { { 378, 0x0001 } }), 16, 0x00010083 },
        { "legacy sound bank, marker at 378 of 381 bytes", legacySoundBank (381, { { 378, 0x0001 } }), 0, 0 },
        { "style bank", styleBank (4096, 100, 100), 4, 0 },
        { "style bank, marker ends the inspected header", styleBank (196608, 4094, 4094), 4, 0 },
        { "style bank, marker beyond the inspected header", styleBank (196608, 4095, 4095), 0, 0 },
        { "style bank, marker index wraps", styleBank (4096, 0xFFFFFFFFu, 100), 0, 0 },
        { "rhythm bank", rhythmBank (64, 16, 7), 8, 0 },
        { "rhythm bank of 64 KiB", rhythmBank (65536, 16, 3), 8, 0 },
        { "rhythm bank, marker past the header", rhythmBank (64, 16, 8), 0, 0 },
        { "rhythm bank, wrong length word", rhythmBank (64, 16, 7, 33), 0, 0 },
        { "rhythm bank of 33 bytes", rhythmBank (33, 4, 3), 0, 0 },
        { "legacy demo bank", legacyBank ({ 0x4000, 10, l, l + 0x1000, 0xF9FA }), 6, l },
        { "legacy demo bank with titles", legacyBank ({ 0x4000, 10, l, l + 0x1000, 0x4E24, 0, 0x00310000 }), 6,
          0x00310000 },
        { "legacy style bank", legacyBank ({ 0x4000, 10, l, l + 0x1000, 0x1234 }), 4, l },
        { "legacy style bank at the header's end", legacyBank ({ 0x4000, 2045, l, l + 0x1000, 0x1234 }), 4, l },
        { "legacy bank with its type word too far", legacyBank ({ 0x4000, 2046, l, l + 0x1000, 0xF9FA }), 0, 0 },
        { "legacy bank with its type word past a short image", legacyBank ({ 8000, 2045, l, l + 0x100, 0xF9FA }), 0,
          0 },
        { "legacy style bank, word 2m + 5 not zero", legacyBank ({ 0x4000, 10, l, l + 0x1000, 0x1234, 1 }), 0, 0 },
        { "legacy bank longer than the image", legacyBank ({ 0x4000, 10, l, l + 0x2000, 0xF9FA }), 0, 0 },
        { "legacy bank of 0x20000 words", legacyBank ({ 0x50000, 10, l, l + 0x20000, 0xF9FA }), 0, 0 },
        { "legacy bank whose end wraps in 32 bits", legacyBank ({ 0x4000, 10, 0xFFFFFFF0u, 0xFFFFFFF8u, 0xF9FA }), 0,
          0 },
        { "plain text", text (12345), 0, 0 },
        { "image of 8 bytes", firmware ({ 8, 0x5649 }), 0, 0 },
        { "image of 0 bytes", {}, 0, 0 },
    };
}

// Every case in one archive of a version without entry targets, so that what
// the records hold is what the classification found.
void expectClassifiedAsListed (bool compressed)
{
    const auto cases = imageCases();
    ArchiveBuilder builder (0x1FF);
    // Points into cases, which outlives it. The compressed run skips some cases, so a record's
    // index matches this list and not the table.
    std::vector<const ImageCase*> used;
    for (const auto& c : cases)
    {
        auto entry = compressed ? ArchiveEntrySpec::compressedFile (c.what, c.image, false)
                                : ArchiveEntrySpec::storedFile (c.what, c.image);
        // The program decodes dynamic blocks only; zlib picks other kinds for small or uniform images.
        if (compressed && (c.image.empty() || firstBlockType (entry.stored) != 2))
            continue;
        builder.add (std::move (entry));
        used.push_back (&c);
    }
    const ArchiveFile archive (builder.build(), 0x1A000);

    NoxZip zip;
    ASSERT_TRUE (zip.open (archive.getFile(), archive.getOffset(), archive.getSize()));
    ASSERT_EQ (zip.count, used.size());
    // Keeps the test from passing on a nearly empty archive: the stored run must include all 41
    // cases, the compressed one at least 26.
    EXPECT_GT (used.size(), compressed ? 25u : 40u);
    for (size_t i = 0; i < used.size(); ++i)
    {
        SCOPED_TRACE (used[i]->what);
        // A storedSize of 0 marks a file that is stored as it is.
        EXPECT_EQ (zip.files[i].storedSize != 0, compressed);
        EXPECT_EQ (zip.files[i].target, used[i]->target);
        EXPECT_EQ (zip.files[i].address, used[i]->address);
    }
}

// A record pointing straight at a file, for cases no valid archive can hold.
NoxZip::ArchivedFile recordFor (const juce::File& file, uint32_t size, uint32_t storedSize = 0)
{
    NoxZip::ArchivedFile r;
    r.file = file;
    r.size = size;
    r.storedSize = storedSize;
    // Odd values to start from, so that a result of 0 proves that updateImageType() wrote it.
    r.target = 0x7777;
    r.address = 0x77777777;
    return r;
}
} // namespace

TEST (ArchiveImageType, StoredImagesOfEveryKind)
{
    expectClassifiedAsListed (false);
}

TEST (ArchiveImageType, CompressedImagesOfEveryKind)
{
    expectClassifiedAsListed (true);
}

// Every entry holds the same recognisable demo bank in a block that cannot be decoded. The good
// entry at the end shows that the failures before it do not stop later files from being
// classified.
TEST (ArchiveImageType, UndecodableBlocksLeaveTheFileUnclassified)
{
    const auto image = demoBank (20000, '4', 0x00400000);

    // Four code-length codes of length 1: an over-subscribed code-length code.
    Bytes badCode { 'z', 'F', 'E', 'D', 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x00, 0x92, 0x04, 0x00 };
    // Bytes 4 to 7 claim the decoded size and bytes 8 to 11 the block's length including its
    // 12-byte header. Both are set correctly so that the code itself is what fails, which the -4
    // below confirms.
    putU32 (badCode, 4, (uint32_t) image.size());
    putU32 (badCode, 8, (uint32_t) badCode.size());
    Bytes decoded (image.size());
    ASSERT_EQ (MemUnZip (badCode.data(), (uint32_t) badCode.size(), decoded.data(), (uint32_t) decoded.size()), -4);

    auto truncated = compressBlock (image);
    truncated.resize (truncated.size() / 2);
    // Makes the header agree with the shortened block, so that the missing data is met while
    // decoding and not as a wrong length.
    putU32 (truncated, 8, (uint32_t) truncated.size());

    struct BlockCase
    {
        const char* what;
        Bytes block;
    };
    const BlockCase cases[] = {
        { "bad code-length code", badCode },
        { "block claims one byte less", compressBlock (image, (uint32_t) image.size() - 1) },
        { "block claims one byte more", compressBlock (image, (uint32_t) image.size() + 1) },
        { "stream ends early", truncated },
        { "fixed-code block",
          [&] {
              Bytes b = compressBlock (image);
              // Byte 12 is the first after the header. Its bits 1 and 2 are the DEFLATE block
              // type: clearing both and setting bit 1 turns the dynamic type 2 into the fixed type
              // 1.
              b[12] = (uint8_t) ((b[12] & ~6) | 2);
              return b;
          }() },
        { "wrong magic",
          [&] {
              Bytes b = compressBlock (image);
              b[0] = 'Z';
              return b;
          }() },
    };

    ArchiveBuilder builder (0x1FF);
    for (const auto& c : cases)
    {
        // Filled in by hand because the record must keep the image's true size even where the
        // block claims another.
        ArchiveEntrySpec e;
        e.name = c.what;
        e.stored = c.block;
        e.storedSize = (uint32_t) c.block.size();
        e.size = (uint32_t) image.size();
        builder.add (std::move (e));
    }
    builder.add (ArchiveEntrySpec::compressedFile ("good", image));
    const ArchiveFile archive (builder.build());

    NoxZip zip;
    ASSERT_TRUE (zip.open (archive.getFile(), 0, archive.getSize()));
    ASSERT_EQ (zip.count, std::size (cases) + 1);
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        SCOPED_TRACE (cases[i].what);
        EXPECT_EQ (zip.files[i].target, 0);
        EXPECT_EQ (zip.files[i].address, 0u);
    }
    EXPECT_EQ (zip.files[std::size (cases)].target, 6);
    EXPECT_EQ (zip.files[std::size (cases)].address, 0x00400000u);
}

TEST (ArchiveImageType, UnreachableFilesAreUnclassified)
{
    TestFile temp;
    const auto image = demoBank (4096, '4', 0x00400000);
    ASSERT_TRUE (temp.getFile().replaceWithData (image.data(), image.size()));

    auto missing = recordFor (temp.getFile().getSiblingFile ("no-such-archive.vz"), 4096);
    auto directory = recordFor (temp.getFile().getParentDirectory(), 4096);
    auto noPath = recordFor (juce::File(), 4096);
    // Claims 5000 stored bytes in a file that has 4096.
    auto compressedBeyondTheFile = recordFor (temp.getFile(), 4096, 5000);
    auto absurdSize = recordFor (temp.getFile(), 0xFFFFFFF0u, 16);
    for (auto* r : { &missing, &directory, &noPath, &compressedBeyondTheFile, &absurdSize })
    {
        r->updateImageType();
        EXPECT_EQ (r->target, 0);
        EXPECT_EQ (r->address, 0u);
    }

    // The same file with a correct record is recognised, so the failures above come from the
    // records and not from the content.
    auto reachable = recordFor (temp.getFile(), 4096);
    reachable.updateImageType();
    EXPECT_EQ (reachable.target, 6);
    EXPECT_EQ (reachable.address, 0x00400000u);
}

// A file whose bytes end before its recorded size: the missing bytes count as zero.
TEST (ArchiveImageType, BytesBeyondTheFileCountAsZero)
{
    auto image = firmware ({ 0x20000, 0x5649 });
    auto head = Bytes (image.begin(), image.begin() + 3000);
    ArchiveContent::balanceWords (head, 3); // with zeros after byte 3000 the words again sum to 0
    TestFile temp;
    ASSERT_TRUE (temp.getFile().replaceWithData (head.data(), head.size()));

    auto record = recordFor (temp.getFile(), 0x20000);
    record.updateImageType();
    EXPECT_EQ (record.target, 1);

    // Word 3 is the one balanced above. One more makes the sum 1, which shows that the checksum is
    // still taken when most of the file is missing.
    putWord (head, 3, (uint16_t) (getU16 (head, 6) + 1));
    ASSERT_TRUE (temp.getFile().replaceWithData (head.data(), head.size()));
    // The record still holds target 1 from the first call, so this also shows that a new
    // classification replaces the old one.
    record.updateImageType();
    EXPECT_EQ (record.target, 0);
}

// A stored file within one checksum piece of 4 GiB: the sum runs to the image's
// end and stops there. The file holds only the header; the rest counts as zero.
TEST (ArchiveImageType, FirmwareChecksumOfAFileNear4GiBEnds)
{
    constexpr uint32_t size = 0xFFFFFFFEu; // the last piece starts 2046 bytes before 4 GiB
    Bytes head (64, 0);
    putWord (head, 0, 0x5649);
    // The length in words is 0x7FFFFFFF, split into 0xFFFF here and 0x7FFF in word 2. Word 3 is
    // balanced last because the sum includes these words.
    putWord (head, 1, (uint16_t) (size / 2));
    putWord (head, 2, (uint16_t) (size / 2 >> 16));
    ArchiveContent::balanceWords (head, 3);
    TestFile temp;
    ASSERT_TRUE (temp.getFile().replaceWithData (head.data(), head.size()));

    // A 32-bit position stepped past this size would wrap round to the start of the image, and a
    // loop waiting for it to reach the end would go on.
    auto record = recordFor (temp.getFile(), size);
    record.updateImageType();
    EXPECT_EQ (record.target, 1);
    EXPECT_EQ (record.address, 0u);
}
