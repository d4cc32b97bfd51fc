/*
 * Checks NoxZip's table of records: how it grows, finds names, copies and sorts, and how a record
 * reads its bytes. Most tests fill the table through getFileSlot(), which returns the record of a
 * known name or adds one, and need no archive. Only the last builds an archive file and opens it,
 * because readStored() needs real data with a neighbour behind it.
 */
#include "ArchiveBuilder.h"
#include "NoxZip.h"

#include <gtest/gtest.h>

TEST (ArchiveRecords, GrowFromEightByDoubling)
{
    NoxZip zip;
    EXPECT_EQ (zip.capacity, 0u);

    const struct
    {
        // The total number of names so far, not the number added in this step.
        uint32_t names;
        uint32_t capacity;
    } steps[] = { { 1, 8 }, { 8, 8 }, { 9, 16 }, { 16, 16 }, { 17, 32 }, { 33, 64 } };

    uint32_t added = 0;
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.names);
        while (added < step.names)
        {
            auto* record = zip.getFileSlot ("file" + juce::String (added));
            ASSERT_NE (record, nullptr);
            // The size doubles as the order of creation, which the loop after the growth steps
            // compares with each index.
            record->size = added++;
        }
        EXPECT_EQ (zip.count, step.names);
        EXPECT_EQ (zip.capacity, step.capacity);
    }

    // Records keep their fields and order through every growth; a known name finds its record.
    for (uint32_t i = 0; i < zip.count; ++i)
        EXPECT_EQ (zip.files[i].size, i);
    EXPECT_EQ (zip.getFileSlot ("file5"), &zip.files[5]);
    // Names are case-sensitive, so this adds a 34th record. The capacity is already 64, so the
    // table does not grow during the comparison.
    EXPECT_NE (zip.getFileSlot ("FILE5"), &zip.files[5]);
    EXPECT_EQ (zip.count, 34u);
}

// Each number is different, so two swapped fields would show. A field added to the record needs a
// value and a check here too.
TEST (ArchiveRecords, CopyCarriesEveryField)
{
    NoxZip::ArchivedFile a;
    a.name = juce::String (juce::CharPointer_UTF8 ("n\xC3\xA9"));
    a.comment = "c";
    a.file = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("x.vz");
    a.archiveOffset = 1;
    a.dataOffset = 2;
    a.size = 3;
    a.storedSize = 4;
    a.address = 5;
    a.target = 6;
    a.rangeIndex = 7;
    a.progress = 8;
    a.state = 9;

    const NoxZip::ArchivedFile b (a);
    NoxZip::ArchivedFile c;
    // Assigned after construction on purpose: an initialisation would run the copy constructor
    // again instead of the assignment.
    c = b;
    for (const auto* r : std::initializer_list<const NoxZip::ArchivedFile*> { &b, &c })
    {
        EXPECT_EQ (r->name, a.name);
        EXPECT_EQ (r->comment, "c");
        EXPECT_EQ (r->file, a.file);
        EXPECT_EQ (r->archiveOffset, 1u);
        EXPECT_EQ (r->dataOffset, 2u);
        EXPECT_EQ (r->size, 3u);
        EXPECT_EQ (r->storedSize, 4u);
        EXPECT_EQ (r->address, 5u);
        EXPECT_EQ (r->target, 6);
        EXPECT_EQ (r->rangeIndex, 7);
        EXPECT_EQ (r->progress.load(), 8);
        EXPECT_EQ (r->state.load(), 9);
    }
}

TEST (ArchiveRecords, SortByRangeKeepsTheOrderOfEqualRanges)
{
    NoxZip zip;
    // Each name is its place in this list. Range 1 is at places 1, 4 and 8, and those names must
    // stay in that order after the sort.
    const uint16_t ranges[] = { 3, 1, 3, 0, 1, 3, 2, 0, 1, 2 };
    for (uint32_t i = 0; i < 10; ++i)
        zip.getFileSlot (juce::String (i))->rangeIndex = ranges[i];

    zip.sortFilesByRange();

    const char* const expected[] = { "3", "7", "1", "4", "8", "6", "9", "0", "2", "5" };
    for (uint32_t i = 0; i < zip.count; ++i)
    {
        SCOPED_TRACE (i);
        EXPECT_EQ (zip.files[i].name, expected[i]);
    }
}

TEST (ArchiveRecords, CopiedRecordsReplaceTheOldOnesAndSortApart)
{
    NoxZip checked;
    for (uint32_t i = 0; i < 10; ++i)
    {
        auto* record = checked.getFileSlot ("file" + juce::String (i));
        record->size = 100 + i;
        // Ranges run against the order of the names, so sorting has to move file9, with range 0,
        // to the front.
        record->rangeIndex = (uint16_t) (9 - i);
    }

    // A device's copy held other records before: they are gone, the copy has
    // the checked ones in their order, and sorting it leaves the checked alone.
    NoxZip device;
    device.getFileSlot ("stale")->size = 1;
    // Shares a name with a checked record; its size must become 103, not stay 2.
    device.getFileSlot ("file3")->size = 2;
    device.copyRecords (checked);
    ASSERT_EQ (device.count, checked.count);
    for (uint32_t i = 0; i < device.count; ++i)
    {
        EXPECT_EQ (device.files[i].name, checked.files[i].name);
        EXPECT_EQ (device.files[i].size, 100 + i);
    }
    device.sortFilesByRange();
    EXPECT_EQ (device.files[0].name, "file9");
    EXPECT_EQ (checked.files[0].name, "file0");
    EXPECT_EQ (checked.files[9].size, 109u);
}

TEST (ArchiveRecords, ReadStoredStaysInsideTheFilesBytes)
{
    ArchiveBuilder builder (0x100);
    // The second file's 0xEE bytes follow the first file's, so a read that runs over would bring
    // in foreign data instead of just ending.
    Bytes first (300), second (40, 0xEE);
    for (size_t i = 0; i < first.size(); ++i)
        first[i] = (uint8_t) i;
    builder.add (ArchiveEntrySpec::storedFile ("first", first));
    builder.add (ArchiveEntrySpec::storedFile ("second", second));
    const ArchiveFile archive (builder.build(), 0x1A000);

    NoxZip zip;
    ASSERT_TRUE (zip.open (archive.getFile(), archive.getOffset(), archive.getSize()));
    const auto& record = zip.files[0];

    Bytes out (300, 0x11);
    ASSERT_TRUE (record.readStored (0, out.data(), 300));
    EXPECT_EQ (out, first);
    ASSERT_TRUE (record.readStored (290, out.data(), 10));
    EXPECT_EQ (Bytes (out.begin(), out.begin() + 10), Bytes (first.end() - 10, first.end()));
    // An empty read at the very end is still inside: 300 + 0 does not exceed 300.
    EXPECT_TRUE (record.readStored (300, out.data(), 0));

    // Outside the file's own bytes (the next file follows them): false, and zeros.
    const struct
    {
        uint32_t offset;
        // The first range ends at 301, one byte too far. In the last, 0xFFFFFFFF + 2 wraps to 1 in
        // 32 bits, so a plain comparison of that sum with the size would let it through.
        uint32_t length;
    } outside[] = { { 291, 10 }, { 300, 1 }, { 0, 301 }, { 0xFFFFFFFFu, 2 } };
    for (const auto& o : outside)
    {
        SCOPED_TRACE (o.offset);
        // Filled with 0x11 beforehand, so the zeros must have been written by the failed call.
        Bytes part (o.length, 0x11);
        EXPECT_FALSE (record.readStored (o.offset, part.data(), o.length));
        EXPECT_EQ (part, Bytes (o.length, 0));
    }
}
