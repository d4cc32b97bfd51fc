// Programming: files sent in chunks of whole blocks, the row states, the state
// requests around files and update, cancel and retry, and every way a file fails.

#include "DialogTestSupport.h"

using namespace DialogTesting;
using Programmer = VireoRpc::VireoProgrammer;

namespace
{
// On the wire the order is finalize, then done, then verify, although done has the lowest number
// of the three. Tests that check order therefore compare whole command lists and not sorted
// numbers.
constexpr uint16_t finalizeCommand = 0x1005;
constexpr uint16_t verifyCommand = 0x1006;
constexpr uint16_t doneCommand = 0x1004;

// The sample device's ranges (units of 65536 words).
const std::vector<emu::RangeDescription> sampleRanges = {
    { 0x0000, 0x0020, 0x0001, "Firmware" },  { 0x0020, 0x0028, 0x6471, "PanelFW" },
    { 0x0100, 0x0200, 0x0010, "SoundBank" }, { 0x0040, 0x0048, 0x0006, "Demo" },
    { 0x0048, 0x0050, 0x0004, "Styles" },    { 0x0050, 0x0058, 0x0008, "Rhythms" },
    { 0x0058, 0x0060, 0x0020, "UserData" },
};

// Gives the first word address of a range. The table holds units of 65536 words, so the shift by
// 16 turns index 2 (0x0100) into 0x01000000. The cast comes before the shift so that the
// arithmetic is done in 32 unsigned bits.
uint32_t rangeStart (size_t index)
{
    return (uint32_t) sampleRanges[index].start << 16;
}

// An archive entry needs the target type and the start address of the same range, so tests pass
// the same index here and to rangeStart.
uint16_t targetOf (size_t index)
{
    return sampleRanges[index].targetType;
}

// Joins the 32-bit value of a state request from two 16-bit parameters, high word first: 0x0100
// and 0x0000 give 0x01000000, the start of range 2. Only entries that carry a value in params[3]
// and params[4] may be passed in.
uint32_t valueOf (const emu::TranscriptEntry& stateEntry)
{
    return ((uint32_t) stateEntry.params[3] << 16) | stateEntry.params[4];
}

// Counts in size_t, so that results compare with unsigned literals such as 1u without a signedness
// warning.
size_t count (const std::vector<uint16_t>& values, uint16_t value)
{
    return (size_t) std::count (values.begin(), values.end(), value);
}

// Shared base of the suites here. Tests with one intact file call singleFile, while those that
// need several files, damaged entries or a faulty device build the archive and the device
// themselves and then set model, so that the same checks work on it.
class DialogProgramming : public DialogTest
{
protected:
    // One file in range rangeIndex of the sample device.
    void singleFile (const Bytes& content, bool compressed, uint16_t fragmentWordSize, size_t rangeIndex = 0)
    {
        // Kept in a member because tests compare it with the device's memory after the transfer,
        // long after the caller's temporary is gone.
        fileContent = content;
        ArchiveBuilder builder (0x210);
        auto entry = compressed ? ArchiveEntrySpec::compressedFile ("file.bin", content)
                                : ArchiveEntrySpec::storedFile ("file.bin", content);
        builder.add (entry.withTarget (targetOf (rangeIndex), rangeStart (rangeIndex)));
        openArchive (builder);
        // The device is plugged in before the dialog is created, since the start button has to be
        // enabled at the end without a click on Refresh.
        model = plug (makeDevice (fragmentWordSize, sampleRanges));
        createDialog();
        pumpFor (10); // the device choice's notification, before the user can click
        // A fatal assertion needs a function returning void and leaves only this helper, so
        // results are handed over in members.
        ASSERT_TRUE (startButton().isEnabled());
    }

    Bytes fileContent;
    // Shared with the emulated device, so the transcript and the range memory can still be read
    // when the dialog is gone, as the closing test does.
    std::shared_ptr<DeviceModel> model;
};
} // namespace

TEST_F (DialogProgramming, WholeUpdateReachesTheDeviceByteForByte)
{
    // In archive order: ranges 2, 0, 6, 3; the update goes in range order.
    const auto bank = ArchiveBytes::compressibleBytes (300000, 1);
    // The four files cover different paths: compressed and stored, an odd length (12345), and an
    // empty file that still gets its own FileStart and FileEnd.
    const auto firmware = ArchiveBytes::compressibleBytes (65536, 2);
    const auto notes = ArchiveBytes::compressibleBytes (12345, 3);
    const Bytes empty;
    ArchiveBuilder builder (0x210);
    builder.add (ArchiveEntrySpec::compressedFile ("sounds.bnk", bank).withTarget (targetOf (2), rangeStart (2)));
    builder.add (ArchiveEntrySpec::compressedFile ("firmware.bin", firmware).withTarget (targetOf (0), rangeStart (0)));
    builder.add (ArchiveEntrySpec::storedFile ("notes.txt", notes).withTarget (targetOf (6), rangeStart (6)));
    builder.add (ArchiveEntrySpec::storedFile ("empty.dmo", empty).withTarget (targetOf (3), rangeStart (3)));
    openArchive (builder);
    model = plug (makeDevice (32, sampleRanges));
    createDialog();
    pumpFor (10);
    // Drops the requests made while the device was found and chosen, so that the recorded states
    // can begin with UpdateStart and be compared as one exact list.
    model->clearTranscript();

    programAndWait();

    for (int row = 0; row < 4; ++row)
        EXPECT_EQ (rowState (row), Succeeded) << "row " << row;
    expectProgrammed (*model, 0, firmware);
    expectProgrammed (*model, 2, bank);
    expectProgrammed (*model, 3, empty);
    expectProgrammed (*model, 6, notes);

    using P = Programmer;
    // One UpdateStart and one UpdateEnd enclose a FileStart and FileEnd pair for each of the four
    // files. RestartQuery comes last, after the update has been closed.
    const std::vector<uint16_t> expectedStates = { P::UpdateStart, P::FileStart, P::FileEnd,     P::FileStart,
                                                   P::FileEnd,     P::FileStart, P::FileEnd,     P::FileStart,
                                                   P::FileEnd,     P::UpdateEnd, P::RestartQuery };
    EXPECT_EQ (statesOf (*model), expectedStates);

    // FileStart and FileEnd carry the start of the file's range, in range order.
    std::vector<uint32_t> fileValues;
    for (const auto& entry : entriesOf (*model, stateRequest))
        if (entry.params[0] == P::FileStart || entry.params[0] == P::FileEnd)
            fileValues.push_back (valueOf (entry));
    // Range order means the order of the device's table, not of addresses: range 3 starts at
    // 0x00400000, below range 2 at 0x01000000, yet it comes after it.
    const std::vector<uint32_t> expectedValues = { rangeStart (0), rangeStart (0), rangeStart (2), rangeStart (2),
                                                   rangeStart (3), rangeStart (3), rangeStart (6), rangeStart (6) };
    EXPECT_EQ (fileValues, expectedValues);

    EXPECT_FALSE (startButton().isVisible());
    EXPECT_TRUE (refreshButton().isVisible());
    // After a full success the device choice is locked, in contrast to a failed update, after
    // which it is enabled again for a retry.
    EXPECT_FALSE (deviceCombo().isEnabled());
    EXPECT_TRUE (commentEditor().isVisible());
    EXPECT_EQ (commentEditor().getText(), "Programming done! Please restart device");
    EXPECT_EQ (commentEditor().findColour (juce::TextEditor::textColourId), juce::Colour (0xff90ee90));
    EXPECT_TRUE (AlertRecorder::boxes().empty()) << "no restart offered, no success text";

    // A device search afterwards shows the start button but leaves the choice disabled.
    click (refreshButton());
    EXPECT_TRUE (startButton().isVisible());
    EXPECT_FALSE (deviceCombo().isEnabled());
}

// One file size and block size with the split they must lead to. A chunk holds at most 32768 words
// and at most 65535 blocks, whichever limit is reached first, and the last request takes what
// remains.
struct ChunkCase
{
    uint32_t size;
    // In 16-bit words. The transcript counts bytes, so 32 words show up there as 64.
    uint16_t fragmentWordSize;
    bool compressed;
    size_t requests;           // programBlock requests
    uint16_t blocksPerRequest; // of every request but the last
    uint16_t lastBlocks;
};

// A case by what is sent, in the test's name and wherever GoogleTest prints it
// (it would print the struct's bytes, padding included).
std::string chunkCaseName (const ChunkCase& c)
{
    // The name is built from the size, the storage kind and the block size, for example
    // 1048576StoredBytesIn32WordBlocks. GoogleTest needs unique names made of letters, digits and
    // underscores, so two cases may not agree in all three values.
    return std::to_string (c.size) + (c.compressed ? "CompressedBytesIn" : "StoredBytesIn")
           + std::to_string (c.fragmentWordSize) + "WordBlocks";
}

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as the struct.
void PrintTo (const ChunkCase& c, std::ostream* out)
{
    *out << chunkCaseName (c);
}

class DialogChunks : public DialogProgramming, public ::testing::WithParamInterface<ChunkCase>
{
};

TEST_P (DialogChunks, FileTravelsInChunksOfWholeBlocks)
{
    const auto& c = GetParam();
    // Range 2 is the largest in the table, with 256 units of 65536 words, so the size of the test
    // file is not limited by the range.
    singleFile (ArchiveBytes::compressibleBytes (c.size, c.size), c.compressed, c.fragmentWordSize, 2);
    programAndWait();

    EXPECT_EQ (rowState (0), Succeeded);
    expectProgrammed (*model, 2, fileContent);
    const auto blocks = entriesOf (*model, programBlockCommand);
    // Fatal, because the loop below judges each request by its position, and a wrong count would
    // make it pick the wrong request as the last one.
    ASSERT_EQ (blocks.size(), c.requests);
    for (size_t i = 0; i < blocks.size(); ++i)
    {
        // Blocks keep their full size even at the end of the file. A file of 1 byte travels as one
        // block of 64 bytes, so the padding shows in the bytes sent and not in a shorter block.
        EXPECT_EQ (blocks[i].blockBytes, 2 * c.fragmentWordSize);
        EXPECT_EQ (blocks[i].blockCount, i + 1 < blocks.size() ? c.blocksPerRequest : c.lastBlocks) << "request " << i;
    }
    const auto commands = commandsOf (*model);
    // These commands belong to the file and not to the chunk: 19 block requests still have one
    // begin and one end around them, and the empty file has them with no block between.
    for (auto command : { programBeginCommand, programEndCommand, finalizeCommand, doneCommand, verifyCommand })
        EXPECT_EQ (count (commands, command), 1u) << std::hex << command;
}

INSTANTIATE_TEST_SUITE_P (
    DialogSizes, DialogChunks,
    ::testing::Values (ChunkCase { 1048576, 32, false, 16, 1024, 1024 }, // halved once from 2048 blocks
                       ChunkCase { 1234566, 32, true, 19, 1024, 859 },   // last chunk 27459 words
                       ChunkCase { 100, 32, false, 1, 2, 2 },            // 50 words in 2 blocks, 28 bytes 0xFF
                       ChunkCase { 12345, 2048, true, 1, 4, 4 },         // odd: the last byte padded
                       ChunkCase { 1, 32, false, 1, 1, 1 },
                       ChunkCase { 0, 32, false, 0, 0, 0 },             // no block, still closed and verified
                       ChunkCase { 1310720, 1, false, 11, 65535, 10 }), // a request carries at most 65535 blocks
    [] (const auto& testInfo) { return chunkCaseName (testInfo.param); });

// A fault to plant in the device and the state it must leave behind. The table shows the pattern:
// when the device falls silent no FileEnd arrives, while a refused or malformed reply still lets
// the file be closed with FileEnd.
struct FaultCase
{
    const char* name;
    // Changes the fault settings of the description before the device is made from it, so the
    // fault is in place from the first request.
    std::function<void (emu::FaultDescription&)> inject;
    // Idle when begin itself is lost, because the row has not yet left its first state; Failed for
    // the faults that strike after begin.
    RowState row;
    // Tells whether the command reached the device, not whether it was answered: EndLost expects
    // true, since the device records the request and then stays silent.
    bool programEndSent;
    bool fileEndReceived;
    const char* reason; // the red line in the comment area
};

// The cases with names print by them.
void PrintTo (const FaultCase& c, std::ostream* out)
{
    *out << c.name;
}

const char* const deviceGone = "file.bin: the device stopped answering. Check the cable and press Refresh.";

class DialogWorkerFaults : public DialogProgramming, public ::testing::WithParamInterface<FaultCase>
{
};

TEST_P (DialogWorkerFaults, FileFailsAndCanBeRetried)
{
    const auto& c = GetParam();
    // 20000 bytes are 10000 words, or 313 blocks of 32 words, so a fault at block 3 strikes inside
    // the transfer.
    const auto content = ArchiveBytes::compressibleBytes (20000, 9);
    ArchiveBuilder builder (0x210);
    builder.add (ArchiveEntrySpec::storedFile ("file.bin", content).withTarget (targetOf (0), rangeStart (0)));
    openArchive (builder);
    auto description = makeDevice (32, sampleRanges);
    c.inject (description.faults);
    model = plug (description);
    createDialog();
    // Faults touch only the programming requests, so the device must still be found and accepted.
    // Otherwise the test would fail for another reason than the one it is about.
    ASSERT_TRUE (startButton().isEnabled());

    programAndWait();

    EXPECT_EQ (rowState (0), c.row);
    EXPECT_EQ (startButton().getButtonText(), "Retry Programming");
    EXPECT_TRUE (startButton().isVisible());
    EXPECT_TRUE (refreshButton().isVisible());
    EXPECT_TRUE (deviceCombo().isEnabled());
    EXPECT_TRUE (commentEditor().isVisible());
    EXPECT_EQ (commentEditor().getText(), c.reason);
    EXPECT_EQ (commentEditor().findColour (juce::TextEditor::textColourId), juce::Colour (0xffff0000));
    const auto commands = commandsOf (*model);
    // Compares two truth values, so a case that expects no program end and a case that expects
    // exactly one share this line.
    EXPECT_EQ (count (commands, programEndCommand) == 1, c.programEndSent);
    const auto states = statesOf (*model);
    EXPECT_EQ (count (states, Programmer::FileEnd), c.fileEndReceived ? 1u : 0u);
    // UpdateEnd would mark the update as finished, so a failed file must leave it unsent whatever
    // the fault was.
    EXPECT_EQ (count (states, Programmer::UpdateEnd), 0u);

    // Once the device is back in order, the retry programs the file.
    if (! model->getDescription().faults.wrongStatusCommand)
        return;
    // Only the two cases that set wrongStatusCommand, FinalizeRefused and VerifyRefused, get this
    // far. The faulty device is dropped first, so that the healthy one is the only device the
    // search can find.
    devices.clear();
    model = plug (makeDevice (32, sampleRanges));
    // The dialog still holds the device that was dropped. The search makes it pick up the new one
    // before the retry is started.
    click (refreshButton());
    programAndWait();
    EXPECT_EQ (rowState (0), Succeeded);
    expectProgrammed (*model, 0, content);
}

INSTANTIATE_TEST_SUITE_P (
    DialogFaults, DialogWorkerFaults,
    ::testing::Values (
        FaultCase { "BeginLost", [] (auto& f) { f.silentCommand = 0x1001; }, Idle, false, false, deviceGone },
        FaultCase { "ThirdBlockLost", [] (auto& f) { f.failAtBlock = 3; }, Failed, false, false, deviceGone },
        FaultCase { "EndLost", [] (auto& f) { f.silentCommand = 0x1002; }, Failed, true, false, deviceGone },
        FaultCase { "FinalizeRefused", [] (auto& f) { f.wrongStatusCommand = 0x1005; }, Failed, true, true,
                    "file.bin: the device reported error 2 while writing." },
        FaultCase { "DoneLost", [] (auto& f) { f.silentCommand = 0x1004; }, Failed, true, false, deviceGone },
        FaultCase { "VerifyRefused",
                    [] (auto& f) {
                        // The status given here appears in the message as error 7. FinalizeRefused
                        // leaves the status at its default and is reported as error 2.
                        f.wrongStatusCommand = 0x1006;
                        f.wrongStatus = 7;
                    },
                    Failed, true, true, "file.bin: the device reported error 7 while verifying." },
        FaultCase { "VerifyWrongLength",
                    [] (auto& f) {
                        // A reply with one data word too many counts as a failure of its own kind
                        // and is shown as error 1, although no wrong status was set.
                        f.wrongLengthCommand = 0x1006;
                        f.extraDataWords = 1;
                    },
                    Failed, true, true, "file.bin: the device reported error 1 while verifying." }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

TEST_F (DialogProgramming, FinalizeAndVerifyArePolledUntilComplete)
{
    const auto content = ArchiveBytes::compressibleBytes (4096, 4);
    ArchiveBuilder builder (0x210);
    builder.add (ArchiveEntrySpec::storedFile ("a.bin", content).withTarget (targetOf (0), rangeStart (0)));
    builder.add (ArchiveEntrySpec::storedFile ("b.bin", content).withTarget (targetOf (1), rangeStart (1)));
    openArchive (builder);
    auto description = makeDevice (32, sampleRanges);
    // Each entry is one reply that is not yet complete, so two entries lead to three finalize
    // requests (30, 60, complete) and the single entry for verify leads to two.
    description.finalize.progress = { 30, 60 };
    description.finalize.waitMs = 1;
    description.verify.progress = { 50 };
    description.verify.waitMs = 1;
    model = plug (description);
    createDialog();
    programAndWait();

    EXPECT_EQ (rowState (0), Succeeded);
    EXPECT_EQ (rowState (1), Succeeded);
    // Per file: three finalize requests, then done, then two verify requests.
    std::vector<uint16_t> closing;
    for (auto command : commandsOf (*model))
        if (command >= programEndCommand && command != programBlockCommand && command <= verifyCommand)
            closing.push_back (command);
    // The list is the same for both files, so the expected sequence is these seven commands twice.
    // It also proves that the second file's closing does not start before the first one has been
    // verified.
    const std::vector<uint16_t> perFile = { programEndCommand, finalizeCommand, finalizeCommand, finalizeCommand,
                                            doneCommand,       verifyCommand,   verifyCommand };
    std::vector<uint16_t> expected (perFile);
    expected.insert (expected.end(), perFile.begin(), perFile.end());
    EXPECT_EQ (closing, expected);
    // Every repeat asks with the progress reset to "complete".
    for (const auto& entry : entriesOf (*model, finalizeCommand))
        EXPECT_EQ (entry.params[0], 0xFFFF);
}

TEST_F (DialogProgramming, FinalizeCompleteByStatusZeroGoesStraightToDone)
{
    // Builds the archive and the dialog with an ordinary device first. That device is then
    // replaced, and Refresh makes the dialog take the new one.
    singleFile (Bytes (64, 1), false, 32);
    // Rebuild the device so that finalize answers status 0 at once.
    devices.clear();
    auto description = makeDevice (32, sampleRanges);
    description.finalize.completeWithStatusZero = true;
    model = plug (description);
    click (refreshButton());
    programAndWait();
    EXPECT_EQ (rowState (0), Succeeded);
    const auto commands = commandsOf (*model);
    // Looks for the first finalize request. The command right after it must be done, so a reply
    // with status 0 ends the polling without a second request.
    const auto finalize = std::find (commands.begin(), commands.end(), finalizeCommand);
    ASSERT_NE (finalize, commands.end());
    EXPECT_EQ (*(finalize + 1), doneCommand);
}

// A kind of damage and the words that must name it. Damage that shows while unpacking, while
// reading and while comparing checksums has a text of its own each.
struct SourceCase
{
    const char* name;
    bool compressed;
    // 0: block claims more bytes, 1: block yields fewer bytes, 2: archive
    // truncated, 3: the content differs from the checksum the archive gives
    int damage;
    const char* text;
};

void PrintTo (const SourceCase& c, std::ostream* out)
{
    *out << c.name;
}

class DialogSourceErrors : public DialogProgramming, public ::testing::WithParamInterface<SourceCase>
{
};

TEST_P (DialogSourceErrors, UnreadableSourceIsReportedInRed)
{
    const auto& c = GetParam();
    const auto content = ArchiveBytes::compressibleBytes (40000, 5);
    ArchiveEntrySpec entry = c.compressed ? ArchiveEntrySpec::compressedFile ("file.bin", content)
                                          : ArchiveEntrySpec::storedFile ("file.bin", content);
    if (c.damage == 0)
    {
        // Only the length claimed by the block is wrong: it says 40100 bytes where the file has
        // 40000. The stored size is updated as well, so that the archive's own bookkeeping agrees
        // with the data.
        entry.stored = ArchiveBytes::compressBlock (content, (uint32_t) content.size() + 100);
        entry.storedSize = (uint32_t) entry.stored.size();
    }
    // The block is valid but unpacks to 39998 bytes, 2 fewer than the file size set below.
    if (c.damage == 1)
        entry = ArchiveEntrySpec::compressedFile ("file.bin", Bytes (content.begin(), content.end() - 2));
    // Needed for the short block above, whose entry was built from the shortened content and would
    // otherwise agree with it. For the other kinds of damage it states the size of the full
    // content.
    entry.size = (uint32_t) content.size();
    // Flipping a single bit is enough to make the checksum differ from that of the content, which
    // itself stays intact. The archive must also be told to carry checksums, or there would be
    // nothing to compare with.
    if (c.damage == 3)
        entry.contentCrc ^= 0x00800000;
    ArchiveBuilder builder (0x210);
    builder.add (entry.withTarget (targetOf (0), rangeStart (0)));
    if (c.damage == 3)
        builder.withChecksums();
    openArchive (builder);
    model = plug (makeDevice (32, sampleRanges));
    createDialog();

    if (c.damage == 2)
    {
        // The archive loses its tail after it was opened.
        juce::MemoryBlock bytes;
        archiveFile->getFile().loadFileAsData (bytes);
        // Cutting the file this late means that the archive was opened and its row listed without
        // trouble. The loss can only come to light when the data is read after the click on start.
        bytes.setSize (bytes.getSize() - 2000);
        ASSERT_TRUE (archiveFile->getFile().replaceWithData (bytes.getData(), bytes.getSize()));
    }

    // The whole archive is checked before the device hears of the update: a
    // file that cannot be delivered is named, and nothing is sent.
    pumpFor (10);
    // Taken after the pumping, so that requests caused by the queued device choice are already
    // counted and cannot be mistaken for the update.
    const auto requests = commandsOf (*model).size();
    click (startButton());
    settle();
    EXPECT_EQ (startButton().getButtonText(), "Start Programming");
    EXPECT_TRUE (startButton().isEnabled());
    EXPECT_TRUE (commentEditor().isVisible());
    EXPECT_EQ (commentEditor().getText(),
               juce::String ("The update archive is damaged: file \"file.bin\": ") + c.text + ". Nothing was written.");
    EXPECT_EQ (commentEditor().findColour (juce::TextEditor::textColourId), juce::Colour (0xffff0000));
    EXPECT_EQ (rowState (0), Failed);
    // Gives a request that was sent late the time to appear, so that the unchanged count means
    // something.
    pumpFor (20);
    EXPECT_EQ (commandsOf (*model).size(), requests) << "the device heard nothing of the update";
}

INSTANTIATE_TEST_SUITE_P (
    DialogSources, DialogSourceErrors,
    ::testing::Values (SourceCase { "BlockLongerThanFile", true, 0, "Error decompressing block" },
                       SourceCase { "BlockShorterThanFile", true, 1, "Error decompressing block" },
                       SourceCase { "CompressedTruncated", true, 2, "Can not access source data" },
                       SourceCase { "StoredTruncated", false, 2, "Can not access source data" },
                       SourceCase { "CompressedChecksumDiffers", true, 3, "Content does not match its checksum" },
                       SourceCase { "StoredChecksumDiffers", false, 3, "Content does not match its checksum" }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

TEST_F (DialogProgramming, ADamagedFileLaterInTheArchiveWritesNothingBeforeIt)
{
    // The first file in range order is fine; the second one's block is damaged.
    const auto good = ArchiveBytes::compressibleBytes (30000, 1);
    const auto bad = ArchiveBytes::compressibleBytes (30000, 2);
    auto damaged = ArchiveEntrySpec::compressedFile ("sounds.bnk", bad);
    // The block claims 30100 bytes for a file of 30000. The rest of the entry is consistent, so
    // the error comes from unpacking the block.
    damaged.stored = ArchiveBytes::compressBlock (bad, (uint32_t) bad.size() + 100);
    damaged.storedSize = (uint32_t) damaged.stored.size();
    damaged.size = (uint32_t) bad.size();
    ArchiveBuilder builder (0x210);
    builder.add (ArchiveEntrySpec::compressedFile ("firmware.bin", good).withTarget (targetOf (0), rangeStart (0)));
    // The comment given to the entry has to turn up in brackets after the file name in the
    // message.
    builder.add (damaged.withComment ("Sound bank").withTarget (targetOf (2), rangeStart (2)));
    openArchive (builder);
    model = plug (makeDevice (32, sampleRanges));
    createDialog();
    pumpFor (10);
    model->clearTranscript();

    click (startButton());
    settle();
    EXPECT_EQ (commentEditor().getText(),
               "The update archive is damaged: file \"sounds.bnk\" (Sound bank): Error "
               "decompressing block. Nothing was written.");
    // Only the damaged file is marked. The intact one before it stays Idle, because nothing was
    // sent for it either.
    EXPECT_EQ (rowState (0), Idle);
    EXPECT_EQ (rowState (1), Failed);
    pumpFor (20);
    EXPECT_TRUE (commandsOf (*model).empty()) << "not even UpdateStart";
    EXPECT_TRUE (model->getRangeMemory (0).empty()) << "the first file's range keeps its old content";
}

class DialogFragmentSizes : public DialogProgramming, public ::testing::WithParamInterface<uint16_t>
{
};

TEST_P (DialogFragmentSizes, UnusableFragmentSizeIsRefusedBeforeSending)
{
    // The file itself is ordinary, so the fragment size the device reports is the only reason for
    // a refusal.
    singleFile (Bytes (100, 3), false, GetParam());
    programAndWait();
    EXPECT_EQ (rowState (0), Idle);
    EXPECT_TRUE (commentEditor().isVisible());
    EXPECT_TRUE (commentEditor().getText().contains ("can not be programmed"));
    EXPECT_EQ (commentEditor().findColour (juce::TextEditor::textColourId), juce::Colour (0xffff0000));
    // The refusal comes after the file has been announced but before begin. So there is no begin
    // command, yet one FileEnd, which closes what FileStart opened.
    EXPECT_EQ (count (commandsOf (*model), programBeginCommand), 0u);
    EXPECT_EQ (count (statesOf (*model), Programmer::FileEnd), 1u);
}

// The two values lie at the ends: blocks of 0 words can carry nothing, and 32768 words are 65536
// bytes, one more than a 16-bit number can hold. The casts make the values match the uint16_t
// parameter of the fixture.
INSTANTIATE_TEST_SUITE_P (DialogUnusable, DialogFragmentSizes, ::testing::Values ((uint16_t) 0, (uint16_t) 32768),
                          [] (const auto& testInfo) { return "Fragment" + std::to_string (testInfo.param) + "Words"; });

TEST_F (DialogProgramming, CancelDuringTransferThenRetry)
{
    // Enough blocks that the transfer is still running when cancel is clicked.
    singleFile (ArchiveBytes::compressibleBytes (8 << 20, 6), false, 32, 2);
    model->clearTranscript();

    click (startButton());
    ASSERT_EQ (startButton().getButtonText(), "Cancel Programming");
    EXPECT_FALSE (refreshButton().isVisible());
    EXPECT_FALSE (deviceCombo().isEnabled());
    // Cancelling only after the row has changed makes sure that the transfer is really under way.
    // An earlier click would test a cancel before the first block.
    ASSERT_TRUE (pumpUntil ([this] { return rowState (0) == Transferring; }));

    click (startButton()); // cancel: handed to the session at once
    EXPECT_EQ (startButton().getButtonText(), "Start Programming");
    EXPECT_TRUE (refreshButton().isVisible());

    // Until the session has closed the file and ended the update, neither button
    // answers: a click then can not start a retry nobody asked for.
    EXPECT_FALSE (startButton().isEnabled());
    EXPECT_FALSE (refreshButton().isEnabled());

    ASSERT_TRUE (pumpUntil ([this] { return updateEnded(); }));
    EXPECT_EQ (rowState (0), Failed);
    EXPECT_EQ (startButton().getButtonText(), "Retry Programming");
    EXPECT_EQ (commentEditor().getText(), "file.bin: programming was cancelled.");
    const auto commands = commandsOf (*model);
    // A cancelled file is not closed with the program end command. FileEnd is the last state sent,
    // and no UpdateEnd follows it.
    EXPECT_EQ (count (commands, programEndCommand), 0u);
    EXPECT_EQ (statesOf (*model).back(), Programmer::FileEnd);
    // The whole file would take 128 requests of 1024 blocks, so fewer than 64 shows that the
    // transfer stopped before its middle.
    EXPECT_LT (entriesOf (*model, programBlockCommand).size(), 64u);

    // Retry: a new update from the first file.
    programAndWait();
    EXPECT_EQ (rowState (0), Succeeded);
    expectProgrammed (*model, 2, fileContent);
}

TEST_F (DialogProgramming, LateDeviceChoiceNoticeDoesNotReachTheBusyDevice)
{
    const auto content = ArchiveBytes::compressibleBytes (400000, 8);
    ArchiveBuilder builder (0x210);
    builder.add (ArchiveEntrySpec::storedFile ("file.bin", content).withTarget (targetOf (2), rangeStart (2)));
    openArchive (builder);
    model = plug (makeDevice (32, sampleRanges));
    // Unlike singleFile, this test does not pump here. That is the point: the notice has to arrive
    // while the update is already running.
    createDialog(); // the single device's selection notice is still queued
    model->clearTranscript();

    programAndWait();
    EXPECT_EQ (rowState (0), Succeeded);
    expectProgrammed (*model, 2, content);
    // Handling the notice during the update would send a range check into the middle of the
    // transfer. The count covers only what came after the transcript was cleared.
    EXPECT_EQ (count (statesOf (*model), Programmer::RangeCheck), 0u);
}

TEST_F (DialogProgramming, ClosingDuringTransferStopsTheWorkerFirst)
{
    singleFile (ArchiveBytes::compressibleBytes (8 << 20, 7), true, 32, 2);
    click (startButton());
    ASSERT_EQ (startButton().getButtonText(), "Cancel Programming");
    // Destroys the dialog in the middle of the transfer. The count is taken straight afterwards,
    // so a worker that outlived the dialog would raise it during the pumping below and fail the
    // test.
    dialog.reset();
    const auto requests = commandsOf (*model).size();
    pumpFor (50); // the worker's last messages find no dialog
    EXPECT_EQ (commandsOf (*model).size(), requests);
    EXPECT_EQ (count (commandsOf (*model), programEndCommand), 0u);
}

TEST_F (DialogProgramming, RefusedUpdateStartLeavesControlsAlone)
{
    singleFile (Bytes (64, 1), false, 32);
    devices.clear();
    auto description = makeDevice (32, sampleRanges);
    // UpdateStart travels as a state request, so this fault makes the device refuse it. The search
    // must still enable the start button, which is asserted before the click.
    description.faults.wrongStatusCommand = stateRequest;
    model = plug (description);
    click (refreshButton());
    ASSERT_TRUE (startButton().isEnabled());
    // The row would be Idle anyway in a fresh dialog. Setting it to Failed by hand makes the reset
    // visible.
    zip.files[0].state = Failed;

    click (startButton());
    // Checked before settle, so the reset has to happen within the click itself and not when the
    // reply arrives.
    EXPECT_EQ (rowState (0), Idle) << "rows are reset before the request";
    settle();
    EXPECT_EQ (startButton().getButtonText(), "Start Programming");
    EXPECT_TRUE (refreshButton().isVisible());
    EXPECT_EQ (count (commandsOf (*model), programBeginCommand), 0u);
    // The user is told why nothing happened.
    EXPECT_TRUE (commentEditor().isVisible());
    EXPECT_EQ (commentEditor().getText(),
               "The update could not be started: the device reported error 2 while starting it.");
    EXPECT_EQ (commentEditor().findColour (juce::TextEditor::textColourId), juce::Colour (0xffff0000));
}

TEST_F (DialogProgramming, StartWithADeviceThatIsGoneSaysToReconnect)
{
    singleFile (Bytes (64, 1), false, 32);
    // No Refresh follows, so the dialog still offers the device and only learns from the failing
    // request that it is gone.
    model->unplug();
    zip.files[0].state = Failed;
    click (startButton()); // the device is still valid: the rows are reset, UpdateStart fails
    settle();
    EXPECT_EQ (rowState (0), Idle);
    EXPECT_EQ (startButton().getButtonText(), "Start Programming");
    EXPECT_TRUE (commentEditor().isVisible());
    EXPECT_EQ (commentEditor().getText(),
               "The update could not be started: the device stopped answering. Check the cable and press Refresh.");
    const juce::String reconnect ("The device is not connected. Connect it and press Refresh.");

    // Now the device has latched its failure: nothing is sent, and the click says why.
    commentEditor().setText ({});
    // Set once more to tell the two clicks apart: the first one reset the row to Idle, while this
    // one is turned away before the reset and must leave it Failed.
    zip.files[0].state = Failed;
    const auto requests = commandsOf (*model).size();
    click (startButton());
    EXPECT_EQ (rowState (0), Failed);
    EXPECT_EQ (commentEditor().getText(), reconnect);
    EXPECT_EQ (commentEditor().findColour (juce::TextEditor::textColourId), juce::Colour (0xffff0000));
    EXPECT_EQ (commandsOf (*model).size(), requests);

    // Plugged in again: Refresh and Start program the file.
    replug (*model);
    click (refreshButton());
    EXPECT_FALSE (commentEditor().isVisible());
    programAndWait();
    EXPECT_EQ (rowState (0), Succeeded);
    expectProgrammed (*model, 0, fileContent);
}

// Combines the two things that decide how a successful update ends: whether the archive brings its
// own closing text and whether the device offers a restart.
struct EndingCase
{
    const char* name;
    bool successText;
    // What the device answers to RestartQuery. With 0 the user is not asked, and with 1 the
    // restart question appears.
    uint32_t restartValue;
    int answer; // -1 no question expected, 0 Cancel, 1 OK
};

void PrintTo (const EndingCase& c, std::ostream* out)
{
    *out << c.name;
}

class DialogUpdateEnd : public DialogProgramming, public ::testing::WithParamInterface<EndingCase>
{
};

TEST_P (DialogUpdateEnd, FinalTextsAndRestartOffer)
{
    const auto& c = GetParam();
    ArchiveBuilder builder (0x210);
    // Each file is filled with the number of its range, so the three contents differ from one
    // another.
    for (size_t range : { 0, 1, 5 })
        builder.add (ArchiveEntrySpec::storedFile ("f" + std::to_string (range), Bytes (1000, (uint8_t) range))
                         .withTarget (targetOf (range), rangeStart (range)));
    openArchive (builder);
    auto description = makeDevice (32, sampleRanges);
    description.restartQueryValue = c.restartValue;
    model = plug (description);
    createDialog();
    if (c.successText)
    {
        // The lengths count the terminating zero: 14 characters and 1 make 15, 21 and 1 make 22.
        // The texts expected further down have no such character, so loading has to drop it.
        auto zipBytes = makeZip ({ { "AppTitle", std::string ("Sample Release", 15) },
                                   { "SuccessText", std::string ("Switch it off and on.", 22) } });
        // The stream does not copy the data, because its second argument is false. zipBytes must
        // therefore stay alive until the texts have been read.
        juce::MemoryInputStream stream (zipBytes, false);
        dialog->loadBrandingTexts (stream);
    }
    // The answer has to be queued before the update runs, since the question comes up while
    // programAndWait is still working.
    if (c.answer >= 0)
        AlertRecorder::queueAnswer (c.answer == 1);

    programAndWait();

    const auto boxes = AlertRecorder::boxes();
    // Index of the next box to check. The question comes before the closing text, so in
    // RestartDeclined they are boxes 0 and 1, while in NoRestartWithText the text is box 0. At the
    // end it must equal the number of boxes, which rules out extra ones.
    size_t next = 0;
    if (c.answer >= 0)
    {
        ASSERT_GT (boxes.size(), next);
        EXPECT_TRUE (boxes[next].question);
        EXPECT_EQ (boxes[next].icon, Alerts::Icon::info);
        EXPECT_EQ (boxes[next].title, "Programming completed successfully");
        EXPECT_EQ (boxes[next].text, "Press OK to restart the device.");
        ++next;
    }
    if (c.successText)
    {
        ASSERT_GT (boxes.size(), next);
        EXPECT_EQ (boxes[next].icon, Alerts::Icon::warning);
        EXPECT_EQ (boxes[next].title, "Sample Release");
        EXPECT_EQ (boxes[next].text, "Switch it off and on.");
        ++next;
    }
    EXPECT_EQ (boxes.size(), next);
    // The hint to restart is part of the line only when no closing text was loaded, because that
    // text then tells the user what to do.
    EXPECT_EQ (commentEditor().getText(),
               c.successText ? "Programming done!" : "Programming done! Please restart device");
    const auto states = statesOf (*model);
    EXPECT_EQ (count (states, Programmer::Restart), c.answer == 1 ? 1u : 0u);
    // Declining sends nothing more, so RestartQuery stays the last state. Accepting adds Restart
    // after it.
    EXPECT_EQ (states.back(), c.answer == 1 ? Programmer::Restart : Programmer::RestartQuery);
}

INSTANTIATE_TEST_SUITE_P (DialogEndings, DialogUpdateEnd,
                          ::testing::Values (EndingCase { "NoRestartNoText", false, 0, -1 },
                                             EndingCase { "NoRestartWithText", true, 0, -1 },
                                             EndingCase { "RestartAccepted", false, 1, 1 },
                                             EndingCase { "RestartDeclined", true, 1, 0 }),
                          [] (const auto& testInfo) { return std::string (testInfo.param.name); });

struct CutShortCase
{
    const char* name;
    // Counts every request since the device was plugged in, including those made while it was
    // searched for. A change to the search or to the steps for a file shifts these numbers.
    unsigned failAtTransaction;
    // Idle when the second file could not even be announced, Succeeded when only the end of the
    // update was lost. In the latter case the message speaks of the update and names no file.
    RowState secondRow;
    const char* reason;
};

void PrintTo (const CutShortCase& c, std::ostream* out)
{
    *out << c.name;
}

class DialogCutShort : public DialogProgramming, public ::testing::WithParamInterface<CutShortCase>
{
};

TEST_P (DialogCutShort, AnUpdateCutShortIsNeverReportedAsDone)
{
    const auto& c = GetParam();
    ArchiveBuilder builder (0x210);
    // 100 bytes fit in a single block request. A file that needed two would move the later
    // requests and let the fault strike somewhere else.
    builder.add (ArchiveEntrySpec::storedFile ("a", Bytes (100, 1)).withTarget (targetOf (0), rangeStart (0)));
    builder.add (ArchiveEntrySpec::storedFile ("b", Bytes (100, 2)).withTarget (targetOf (1), rangeStart (1)));
    openArchive (builder);
    auto description = makeDevice (32, sampleRanges);
    description.faults.failAtTransaction = c.failAtTransaction;
    model = plug (description);
    createDialog();
    auto zipBytes = makeZip ({ { "AppTitle", std::string ("Sample Release", 15) },
                               { "SuccessText", std::string ("Switch it off and on.", 22) } });
    juce::MemoryInputStream stream (zipBytes, false);
    dialog->loadBrandingTexts (stream);
    // Delivers the queued device choice, whose range check is part of the request numbering below.
    // Without this the fault would hit a later step than intended.
    pumpFor (10);

    programAndWait();

    EXPECT_EQ (rowState (0), Succeeded);
    EXPECT_EQ (rowState (1), c.secondRow);
    EXPECT_TRUE (startButton().isVisible());
    EXPECT_EQ (startButton().getButtonText(), "Retry Programming");
    EXPECT_TRUE (refreshButton().isVisible());
    EXPECT_TRUE (deviceCombo().isEnabled());
    EXPECT_EQ (commentEditor().getText(), c.reason);
    EXPECT_EQ (commentEditor().findColour (juce::TextEditor::textColourId), juce::Colour (0xffff0000));
    EXPECT_TRUE (AlertRecorder::boxes().empty()) << "no success text, no restart question";
    // An update that was cut short must not reach the question about a restart, even when both
    // files have been written.
    EXPECT_EQ (count (statesOf (*model), Programmer::RestartQuery), 0u);
}

// Request numbers: discovery 4, two range checks 2, UpdateStart, FileStart, then
// begin, block, end, finalize, done, verify, FileEnd: the second FileStart is the
// 16th, and after the second file UpdateEnd is the 24th.
INSTANTIATE_TEST_SUITE_P (
    DialogCutShortUpdates, DialogCutShort,
    ::testing::Values (CutShortCase { "NextFileStartLost", 16, Idle,
                                      "b: the device stopped answering. Check the cable and press Refresh." },
                       CutShortCase { "UpdateEndLost", 24, Succeeded,
                                      "The update could not be completed: the device stopped answering. "
                                      "Check the cable and press Refresh." }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

TEST_F (DialogProgramming, CancelAfterTheLastRequestOfAFileStillEndsTheUpdate)
{
    ArchiveBuilder builder (0x210);
    builder.add (ArchiveEntrySpec::storedFile ("a", Bytes (100, 1)).withTarget (targetOf (0), rangeStart (0)));
    builder.add (ArchiveEntrySpec::storedFile ("b", Bytes (100, 2)).withTarget (targetOf (1), rangeStart (1)));
    openArchive (builder);
    auto description = makeDevice (32, sampleRanges);
    // Closing a file keeps the device busy for a while.
    emu::BusyBehaviour closing;
    closing.polls = 20;
    closing.waitMs = 20;
    // Slows down only the FileEnd state, so the first file passes through all its other steps at
    // normal speed.
    description.states[Programmer::FileEnd] = closing;
    model = plug (description);
    createDialog();

    click (startButton());
    // The first file is verified and the device is closing it.
    ASSERT_TRUE (pumpUntil ([this] {
        // Both conditions are needed: Succeeded says that the file has been verified, and an open
        // wait window says that the device is still busy closing it. Cancelling then falls between
        // the two files.
        const auto windows = AlertRecorder::waitWindows();
        return rowState (0) == Succeeded && ! windows.empty() && windows.back().open;
    }));
    ASSERT_EQ (startButton().getButtonText(), "Cancel Programming");

    click (startButton());
    EXPECT_EQ (startButton().getButtonText(), "Start Programming");
    ASSERT_TRUE (pumpUntil ([this] { return updateEnded(); }));

    EXPECT_EQ (startButton().getButtonText(), "Retry Programming");
    // No file is named, because the first one is complete and the second has not begun.
    EXPECT_EQ (commentEditor().getText(), "Programming was cancelled.");
    EXPECT_EQ (rowState (1), Idle);
    const auto states = statesOf (*model);
    EXPECT_EQ (count (states, Programmer::FileStart), 1u) << "the second file is never started";
    // FileEnd for the finished file is the last state. The update ends on the computer's side
    // without an UpdateEnd.
    EXPECT_EQ (states.back(), Programmer::FileEnd);
}

TEST_F (DialogProgramming, CancelWhileTheDeviceCompletesSendsNothingButFileEnd)
{
    // 640 bytes are 10 blocks of 32 words, so the transfer is short and the row soon reaches
    // Completing.
    const auto content = Bytes (640, 4);
    ArchiveBuilder builder (0x210);
    builder.add (ArchiveEntrySpec::storedFile ("file.bin", content).withTarget (targetOf (0), rangeStart (0)));
    openArchive (builder);
    auto description = makeDevice (32, sampleRanges);
    // Finalize reports 1 %, 2 %, ... one step per request, and never completes.
    for (uint16_t step = 1; step <= 100; ++step)
        description.finalize.progress.push_back (step);
    description.finalize.never = true;
    description.finalize.waitMs = 250; // the cancel comes while the worker waits
    model = plug (description);
    createDialog();
    pumpFor (10);

    click (startButton());
    // Two replies must have arrived, so the cancel falls into repeated polling and not into the
    // first request.
    ASSERT_TRUE (pumpUntil ([this] { return rowState (0) == Completing && zip.files[0].progress.load() >= 2; }));
    click (startButton()); // cancel, during the wait between two finalize requests
    ASSERT_TRUE (pumpUntil ([this] { return updateEnded(); }));

    EXPECT_EQ (rowState (0), Failed);
    EXPECT_EQ (commentEditor().getText(), "file.bin: programming was cancelled.");
    // The row shows the progress of the last finalize reply: no request followed it
    // but FileEnd.
    const auto finalizeRequests = entriesOf (*model, finalizeCommand).size();
    // If the worker polled once more after the cancel without updating the row, there would be 3
    // requests beside a progress of 2, for example.
    EXPECT_EQ ((size_t) zip.files[0].progress.load(), finalizeRequests);
    const auto commands = commandsOf (*model);
    EXPECT_EQ (commands.back(), stateRequest);
    EXPECT_EQ (statesOf (*model).back(), Programmer::FileEnd);
    EXPECT_EQ (count (commands, doneCommand), 0u);
}

namespace
{
// Records every repaint that reaches the component it is attached to.
class RepaintRecorder final : public juce::CachedComponentImage
{
public:
    void paint (juce::Graphics&) override {}
    bool invalidateAll() override
    {
        // Returning true lets the repaint go on to the window as usual, so counting does not
        // swallow it.
        ++repaints;
        return true;
    }
    bool invalidate (const juce::Rectangle<int>&) override
    {
        ++repaints;
        return true;
    }
    void releaseResources() override {}

    // Set back to 0 by the test right before the action it measures.
    int repaints = 0;
};
} // namespace

TEST_F (DialogProgramming, RefreshRepaintsTheRowsItClears)
{
    singleFile (Bytes (64, 1), false, 32);
    programAndWait();
    ASSERT_EQ (rowState (0), Succeeded);

    // A plain pointer, because the component takes over ownership. It may be used only while the
    // table exists and keeps this image.
    auto* recorder = new RepaintRecorder();
    fileList().setCachedComponentImage (recorder); // the table owns it
    devices.clear();
    emu::InProcessRegistry::clear();
    // Clears what was counted while the recorder was attached and the devices were removed, so
    // that only repaints caused by Refresh are left.
    recorder->repaints = 0;
    click (refreshButton());

    EXPECT_EQ (deviceCombo().getTextWhenNothingSelected(), "No compatible Device");
    EXPECT_EQ (rowState (0), Idle);
    EXPECT_GT (recorder->repaints, 0) << "the cleared rows must not stay on screen";
}

TEST_F (DialogProgramming, ASecondDeviceCanBeUpdatedAfterTheFirst)
{
    singleFile (ArchiveBytes::compressibleBytes (12345, 3), true, 32);
    programAndWait();
    ASSERT_EQ (rowState (0), Succeeded);
    EXPECT_FALSE (deviceCombo().isEnabled());

    // The first device stays plugged in, so the search finds two. The dialog then makes no choice
    // of its own and shows its prompt, and the lock left by the finished update has to be lifted.
    auto second = plug (makeDevice (32, sampleRanges, "Second Device"));
    click (refreshButton());
    EXPECT_EQ (deviceCombo().getTextWhenNothingSelected(), "<Select a Device>");
    EXPECT_TRUE (deviceCombo().isEnabled()) << "the second device must be reachable";

    // Item ids count from 1, because JUCE uses 0 for no selection, so 2 is the second entry. The
    // synchronous notice means that the choice has been handed to the dialog before settle runs.
    deviceCombo().setSelectedId (2, juce::sendNotificationSync);
    settle();
    programAndWait();
    EXPECT_EQ (rowState (0), Succeeded);
    // Reads the memory of the second device. The first one already holds the same content, so
    // checking model would prove nothing here.
    expectProgrammed (*second, 0, fileContent);
}
