// Programmer discovery and the programming commands against the device model.

#include "RpcTestSupport.h"

#include <cstring>

using namespace rpctest;
using Programmer = VireoRpc::VireoProgrammer;

namespace
{

// The length is bounded by the array, so a name that fills it without a NUL is not read past its
// end.
std::string nameOf (const Programmer::RangeInfo& range)
{
    return std::string (range.name, strnlen (range.name, sizeof (range.name)));
}

// Only the command words, in the order the model received them, for checks that do not care about
// parameters.
std::vector<uint16_t> commandsOf (const emu::DeviceModel& model)
{
    std::vector<uint16_t> commands;
    for (auto& entry : model.getTranscript())
        commands.push_back (entry.command);
    return commands;
}

} // namespace

// Runs discovery on six descriptions and compares each range field by field, then checks how the
// ranges and their programmer are tied together.
TEST (RpcProgrammer, DescriptionsOfBothLayoutsGiveTheDevicesRanges)
{
    struct ExpectedRange
    {
        uint32_t start, end, targetType;
        const char* name;
    };
    struct Case
    {
        const char* name;
        emu::DeviceDescription description;
        unsigned fragmentWords;
        std::vector<ExpectedRange> ranges;
    };

    // The same two ranges as in layout 1, but sent without target types, so 0 is expected for
    // both.
    auto layoutZero = smallDevice();
    layoutZero.descriptionLayout = 0;
    auto layoutOne = smallDevice();
    // The description holds only the upper 16 bits of each address: 0x0010 to 0x0012 becomes
    // 0x00100000 to 0x00120000, in steps of 64 KiB.
    layoutOne.ranges = { { 0x0010, 0x0012, 0x6471, "PanelFW" } };
    auto noRanges = smallDevice();
    noRanges.ranges.clear();

    // The ranges are expected in the device's own order, which need not follow the addresses: the
    // sample device lists SoundBank at 0x1000000 before Demo at 0x400000. A device without ranges
    // still gives a programmer, with a count of 0.
    const Case cases[] = {
        // Layout 0 carries no target types.
        { "layout 0, two ranges",
          layoutZero,
          32,
          { { 0, 0x10000, 0, "Firmware" }, { 0x01000000, 0x01400000, 0, "SoundBank" } } },
        { "layout 1, one range", layoutOne, 32, { { 0x00100000, 0x00120000, 0x6471, "PanelFW" } } },
        { "no ranges", noRanges, 32, {} },
        { "legacy device",
          loadShippedDevice ("legacy-layout0.json"),
          256,
          { { 0, 0x100000, 0, "Firmware" },
            { 0x100000, 0x400000, 0, "Sounds" },
            { 0x400000, 0x500000, 0, "Styles" } } },
        // A name of exactly 12 characters has no NUL on the wire.
        { "minimal device",
          loadShippedDevice ("minimal-two-ranges.json"),
          32,
          { { 0, 0x10000, 1, "Boot" }, { 0x100000, 0x120000, 0x10, "ABCDEFGHIJKL" } } },
        { "sample device",
          loadShippedDevice ("sample-device.json"),
          2048,
          { { 0x000000, 0x200000, 0x0001, "Firmware" },
            { 0x200000, 0x280000, 0x6471, "PanelFW" },
            { 0x1000000, 0x2000000, 0x0010, "SoundBank" },
            { 0x400000, 0x480000, 0x0006, "Demo" },
            { 0x480000, 0x500000, 0x0004, "Styles" },
            { 0x500000, 0x580000, 0x0008, "Rhythms" },
            { 0x580000, 0x600000, 0x0020, "UserData" } } },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto device = recordingDevice (c.description);
        auto programmer = programmerOf (*device);
        ASSERT_NE (programmer, nullptr);

        // 0x0F01 first, then the description request with the parameter 1.
        const auto& transcript = device->getModel()->getTranscript();
        // An ASSERT, because the next check indexes the second entry and must not run on a shorter
        // transcript.
        ASSERT_EQ (commandsOf (*device->getModel()),
                   (std::vector<uint16_t> { Commands::CmdIdentify, Commands::CmdGetProgrammer }));
        EXPECT_EQ (transcript[1].params, std::vector<uint16_t> { 1 });

        EXPECT_EQ (programmer->getFragmentWordSize(), c.fragmentWords);
        // Also an ASSERT: the loop below asks for as many ranges as the table lists.
        ASSERT_EQ (programmer->getNumRanges(), c.ranges.size());
        for (unsigned i = 0; i < c.ranges.size(); ++i)
        {
            SCOPED_TRACE (testing::Message() << "range " << i);
            auto* range = programmer->getRange ((int) i);
            EXPECT_EQ (range->start, c.ranges[i].start);
            EXPECT_EQ (range->end, c.ranges[i].end);
            EXPECT_EQ (range->targetType, c.ranges[i].targetType);
            EXPECT_EQ (nameOf (*range), c.ranges[i].name);
            // The wire carries 12 characters but the field has 16, and the last four must be zero.
            // That is what ends a name like "ABCDEFGHIJKL", which uses all 12.
            EXPECT_EQ (std::count (range->name + 12, range->name + 16, 0), 4);
            EXPECT_EQ (range->getFragmentWordSize(), c.fragmentWords);
            // Each range points back to the programmer that made it. The cast reaches the core
            // type, because the public RangeInfo does not show this pointer.
            EXPECT_EQ (static_cast<VireoRpcCore::VireoProgrammer_Core::RangeInfo_Core*> (range)->programmer,
                       programmer.get());
            if (i > 0)
            {
                // Every range must be an object of its own, not one record refilled on each
                // getRange() call, since callers hold several at once.
                EXPECT_NE (range, programmer->getRange ((int) i - 1));
            }
        }
    }
}

// The length of the reply must fit its layout and range count exactly. Anything else gives a null
// programmer rather than one with guessed ranges.
TEST (RpcProgrammer, BadDescriptionsGiveNoProgrammer)
{
    // extraWords lengthens or, when negative, shortens the reply in 16-bit words.
    // failAtTransaction counts requests from 1, and 0 means that none fails.
    struct Case
    {
        const char* name;
        uint16_t layout;
        int extraWords; // on the description reply
        unsigned failAtTransaction;
        uint16_t descriptionStatus;
    };
    // The right layout-1 reply is 8 bytes plus two entries of 24, so 56 bytes or 28 words. Taking
    // away 8 words leaves room for two 16-byte layout-0 entries, -28 leaves nothing, and -25
    // leaves three words, less than the 8 bytes before the entries.
    const Case cases[] = {
        // Two layout-1 entries are 48 bytes; as layout 0 they would be 32.
        { "layout 1 with the length of layout 0", 1, -8, 0, 0 },
        { "layout 0 with the length of layout 1", 0, 8, 0, 0 },
        { "one word too many", 1, 1, 0, 0 },
        { "one word too few", 1, -1, 0, 0 },
        { "layout 2", 2, 0, 0, 0 },
        { "empty reply", 1, -28, 0, 0 },
        { "three words", 1, -25, 0, 0 },
        { "description request fails", 1, 0, 2, 0 },
        { "0x0F01 fails, the latch stops the description request", 1, 0, 1, 0 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto description = smallDevice();
        description.descriptionLayout = c.layout;
        description.faults.wrongLengthCommand = Commands::CmdGetProgrammer;
        description.faults.extraDataWords = c.extraWords;
        description.faults.failAtTransaction = c.failAtTransaction;
        auto device = recordingDevice (description);

        EXPECT_EQ (programmerOf (*device), nullptr);
        // A request that fails is not in the transcript. With a failure at 2 only the identify
        // request is there; with a failure at 1 there is nothing, because the description request
        // was never sent. The other cases get both requests through and are refused on the
        // content.
        EXPECT_EQ (device->getModel()->getTranscript().size(), c.failAtTransaction == 0 ? 2u : c.failAtTransaction - 1);
    }
}

// A description longer than one read whose rest comes up short would describe
// ranges of zeros; it is refused. Only one that arrives whole gives a programmer.
TEST (RpcProgrammer, ADescriptionCutShortInItsSecondReadGivesNoProgrammer)
{
    // 40 layout-1 entries: 8 + 40 * 24 bytes of description after the 10-byte
    // header, 978 bytes, so the second read asks for 466.
    constexpr unsigned rangeCount = 40;
    // 10 + 8 + 960 = 978 bytes. The first read takes 512 of them, so each cut below falls into the
    // second read.
    constexpr unsigned replyBytes = 10 + 8 + rangeCount * 24;
    struct Case
    {
        const char* name;
        unsigned cutAfterBytes; // 0: the reply arrives whole
        bool givesProgrammer;
    };
    // The cuts come to 977, 745 and 513 bytes: just short of the end, in the middle of the second
    // read, and one byte into it.
    const Case cases[] = {
        { "whole", 0, true },
        { "one byte short", replyBytes - 1, false },
        { "half of the rest", 512 + (replyBytes - 512) / 2, false },
        { "one byte after the first read", 513, false },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto description = smallDevice();
        description.ranges.clear();
        // Range i runs from i << 16 to (i + 1) << 16, so each differs from its neighbours and a
        // range of zeros would be noticed.
        for (unsigned i = 0; i < rangeCount; ++i)
            description.ranges.push_back ({ (uint16_t) i, (uint16_t) (i + 1), 0x10, "Range" });
        // 0 leaves the fault unset instead of asking for a cut after 0 bytes.
        if (c.cutAfterBytes != 0)
        {
            description.faults.cutReplyCommand = Commands::CmdGetProgrammer;
            description.faults.cutReplyBytes = c.cutAfterBytes;
        }
        auto device = recordingDevice (description);

        auto programmer = programmerOf (*device);
        ASSERT_EQ (programmer != nullptr, c.givesProgrammer);
        // A short description costs the programmer but not the device: it stays valid, unlike
        // after a failed request.
        EXPECT_TRUE (device->isValid());
        if (programmer == nullptr)
            continue;
        ASSERT_EQ (programmer->getNumRanges(), rangeCount);
        auto* last = programmer->getRange ((int) rangeCount - 1);
        // The last range lies wholly in the second read, so it proves that the two parts were
        // joined at the right place: 39 << 16 is 0x270000 and 40 << 16 is 0x280000.
        EXPECT_EQ (last->start, (rangeCount - 1) << 16);
        EXPECT_EQ (last->end, rangeCount << 16);
        EXPECT_EQ (nameOf (*last), "Range");
    }
}

// programBlock() must check its arguments before it sends or reads anything. A refusal is a
// mistake of the caller, so it must not make the device invalid either.
TEST (RpcProgrammer, ProgramBlockRefusesWhatTheFrameCannotCarryWithoutTraffic)
{
    auto description = smallDevice();
    // 32768 words are 65536 bytes, while a 16-bit size ends at 65535. The programmer itself is
    // still created; only its blocks are refused.
    description.fragmentWordSize = 32768; // 65536-byte blocks: one byte too many for the frame
    auto bigBlocks = recordingDevice (description);
    auto bigProgrammer = programmerOf (*bigBlocks);
    auto small = recordingDevice (smallDevice());
    auto smallProgrammer = programmerOf (*small);
    // A device that reports a fragment of 0 words: its programmer exists, but
    // no block can be sent to it.
    description.fragmentWordSize = 0;
    auto noWords = recordingDevice (description);
    auto noWordsProgrammer = programmerOf (*noWords);
    ASSERT_NE (bigProgrammer, nullptr);
    ASSERT_NE (smallProgrammer, nullptr);
    ASSERT_NE (noWordsProgrammer, nullptr);

    // 128 KiB, far less than the 4 MiB that 65536 blocks of 64 bytes would take. The refusal
    // therefore has to come before the data is touched.
    const std::vector<uint8_t> data (65536 * 2);
    // The pointers are borrowed from the holders above, which must outlive the table.
    struct Case
    {
        const char* name;
        RecordingDevice* device;
        Programmer* programmer;
        const uint8_t* data;
        unsigned words, blocks;
    };
    // The word count must equal the fragment size, so 31 and 33 are both refused against 32. 65536
    // blocks is one more than a 16-bit count can hold. For the device with 0 words even a call
    // with matching 0 words is refused, with or without blocks.
    const Case cases[] = {
        { "one word less than the fragment", small.get(), smallProgrammer.get(), data.data(), 31, 1 },
        { "one word more than the fragment", small.get(), smallProgrammer.get(), data.data(), 33, 1 },
        { "block of 65536 bytes", bigBlocks.get(), bigProgrammer.get(), data.data(), 32768, 1 },
        { "65536 blocks", small.get(), smallProgrammer.get(), data.data(), 32, 65536 },
        { "blocks without data", small.get(), smallProgrammer.get(), nullptr, 32, 2 },
        { "blocks without words", noWords.get(), noWordsProgrammer.get(), data.data(), 0, 1 },
        { "no blocks without words", noWords.get(), noWordsProgrammer.get(), nullptr, 0, 0 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Creating the programmer has already caused traffic, so the record is emptied to leave
        // only what this call does.
        c.device->calls.clear();
        EXPECT_FALSE (c.programmer->getRange (0)->programBlock (c.data, c.words, c.blocks));
        EXPECT_TRUE (c.device->calls.empty());
        EXPECT_TRUE (c.device->isValid());
    }
}

// Sends each command once and then compares the whole transcript, so that a change in parameter
// order or half-word order shows up at the request it affects.
TEST (RpcProgrammer, CommandsCarryTheirParametersInOrder)
{
    auto description = smallDevice();
    description.verify.hasValue = true;
    description.verify.value = 0x00120034;
    auto device = recordingDevice (description);
    auto programmer = programmerOf (*device);
    ASSERT_NE (programmer, nullptr);
    auto* range = programmer->getRange (1);
    // A reference to the model's own list, taken once: the requests made below appear in it as
    // they are sent.
    const auto& transcript = device->getModel()->getTranscript();

    // Two fragments of 32 words, 64 bytes each, matching the 64 and 2 expected for the block
    // command.
    const auto blocks = patternBytes (2 * 64, 11);
    ASSERT_TRUE (range->programBegin (0x01000000));
    ASSERT_TRUE (range->programBlock (blocks.data(), 32, 2));
    ASSERT_TRUE (range->programEnd());
    Programmer::Finalize finalize;
    ASSERT_TRUE (range->programmingFinalize (finalize));
    ASSERT_TRUE (range->programmingDone());
    Programmer::Verify verify;
    // Differs from the value the device is set to answer with, so the request and the reply cannot
    // be mistaken for each other.
    verify.value = 0x00560078;
    ASSERT_TRUE (range->programmingVerify (verify));
    Programmer::ProgramState state;
    state.value = 0x00120034;
    std::strcpy (state.text, "Hi");
    ASSERT_TRUE (programmer->programState (Programmer::FileStart, state));
    // The status of programBegin is not examined: outside every range it still succeeds.
    ASSERT_TRUE (range->programBegin (0x00120034));
    // 0x00120034 lies between the end of Firmware at 0x10000 and the start of SoundBank at
    // 0x01000000. The model records the refusal although the call returned true, so a caller
    // cannot learn of a bad address from the return value.
    EXPECT_EQ (transcript.back().status, emu::DeviceModel::OutOfRange);

    struct Expected
    {
        uint16_t command;
        std::vector<uint16_t> params;
        uint16_t blockBytes, blockCount;
    };
    // The state number, the preset progress and wait, then the value with its high half first.
    // Text is packed two characters to a word, the first in the low byte, so "Hi" becomes 0x6948.
    // Filling up to 37 words leaves 32 for the text, 64 bytes, sent in full however short it is.
    std::vector<uint16_t> stateParams = { 3, 0xFFFF, 50, 0x0012, 0x0034, 'H' | ('i' << 8) };
    stateParams.resize (37, 0);
    // The first two entries come from creating the programmer. Start address 0x01000000 travels as
    // 0x0000, 0x0100. Finalize and verify carry the preset progress 0xFFFF and wait 50 from their
    // fresh records.
    const Expected expected[] = {
        { 0x0F01, {}, 0, 0 },
        { Commands::CmdGetProgrammer, { 1 }, 0, 0 },
        { 0x1001, { 0x0000, 0x0100 }, 0, 0 },
        { Commands::CmdProgramBlock, {}, 64, 2 },
        { 0x1002, {}, 0, 0 },
        { Commands::CmdProgrammingFinalize, { 0xFFFF, 50 }, 0, 0 },
        { 0x1004, {}, 0, 0 },
        { Commands::CmdProgrammingVerify, { 0xFFFF, 50, 0x0056, 0x0078 }, 0, 0 }, // value high half first
        { Commands::CmdProgramState, stateParams, 0, 0 },
        { 0x1001, { 0x0034, 0x0012 }, 0, 0 }, // address low half first
    };

    // Must stop the test on a mismatch, because the loop uses the transcript's length to index the
    // table.
    ASSERT_EQ (transcript.size(), std::size (expected));
    for (size_t i = 0; i < transcript.size(); ++i)
    {
        SCOPED_TRACE (testing::Message() << "request " << i);
        EXPECT_EQ (transcript[i].command, expected[i].command);
        EXPECT_EQ (transcript[i].params, expected[i].params);
        EXPECT_EQ (transcript[i].blockBytes, expected[i].blockBytes);
        EXPECT_EQ (transcript[i].blockCount, expected[i].blockCount);
    }

    // Verify answers high half first, the state low half first: both decode to the
    // same value.
    EXPECT_EQ (verify.value, 0x00120034u);
    EXPECT_EQ (state.value, 0x00120034u);
    EXPECT_EQ (state.progress, 0xFFFF);
}

// Crosses the three commands that return a record with seven kinds of answer. Two things are
// checked apart from each other: whether the call succeeds, and whether it writes to the caller's
// record.
TEST (RpcProgrammer, RecordRepliesAreJudgedByStatusAndWordCount)
{
    // The values index the commands array below, so both must keep the same order.
    enum Operation
    {
        Finalize,
        Verify,
        State
    };
    enum Answer
    {
        Completes,
        Busy,
        CompletesWithStatusZero,
        OtherStatus,
        OneWordMore,
        OneWordLess,
        TransferFails
    };

    const uint16_t commands[] = { Commands::CmdProgrammingFinalize, Commands::CmdProgrammingVerify,
                                  Commands::CmdProgramState };
    for (int operation : { Finalize, Verify, State })
    {
        for (int answer :
             { Completes, Busy, CompletesWithStatusZero, OtherStatus, OneWordMore, OneWordLess, TransferFails })
        {
            SCOPED_TRACE (testing::Message() << "operation " << operation << ", answer " << answer);
            auto description = smallDevice();
            emu::BusyBehaviour behaviour;
            // One busy step at 42. Emptying this list further down makes the device complete on
            // the first request instead.
            behaviour.progress = { 42 };
            behaviour.waitMs = 25;
            // The byte 0xE9 is outside ASCII and must come through unchanged.
            behaviour.text = "Busy \xE9";
            behaviour.hasValue = true;
            behaviour.value = 0x00ABCDEF;
            behaviour.completeWithStatusZero = answer == CompletesWithStatusZero;
            if (answer == Completes || answer == CompletesWithStatusZero)
                behaviour.progress.clear();
            // All three commands get the same behaviour, so the expected values below need not
            // depend on the operation. The state command has one behaviour for each state, and
            // UpdateEnd is the one requested.
            description.finalize = description.verify = description.states[Programmer::UpdateEnd] = behaviour;

            const uint16_t command = commands[operation];
            auto& faults = description.faults;
            // Each fault is tied to the command under test, which lets discovery pass undisturbed.
            if (answer == OtherStatus)
                faults.wrongStatusCommand = command, faults.wrongStatus = 2;
            if (answer == OneWordMore || answer == OneWordLess)
                faults.wrongLengthCommand = command, faults.extraDataWords = answer == OneWordMore ? 1 : -1;
            // Discovery uses requests 1 and 2, so the third is the one under test.
            if (answer == TransferFails)
                faults.failAtTransaction = 3;

            auto device = recordingDevice (description);
            auto programmer = programmerOf (*device);
            ASSERT_NE (programmer, nullptr);
            auto* range = programmer->getRange (0);

            // Records preset as every caller does, with marks to see whether they change.
            Programmer::Finalize finalize;
            Programmer::Verify verify;
            verify.value = 7;
            Programmer::ProgramState state;
            state.value = 7;
            std::strcpy (state.text, "mark");

            // Exactly one of the three calls is made; the other two records keep their presets and
            // are not looked at.
            const bool result = operation == Finalize ? range->programmingFinalize (finalize)
                                : operation == Verify ? range->programmingVerify (verify)
                                                      : programmer->programState (Programmer::UpdateEnd, state);

            // Busy counts as success: the caller learns from the progress that it has to ask
            // again. A status other than the two accepted ones, a wrong length or a failed
            // transfer gives false.
            const bool accepted = answer == Completes || answer == Busy || answer == CompletesWithStatusZero;
            EXPECT_EQ (result, accepted);

            // Completing with status 0 succeeds but leaves the record alone, just as the refused
            // answers do. Success therefore does not mean that the record is fresh.
            const bool overwritten = answer == Completes || answer == Busy;
            // 0xFFFF is both the preset and the mark of completion, so progress alone cannot show
            // whether the record was written. The wait can: 50 is the preset, 25 comes with the
            // busy answer and 0 with completion.
            const uint16_t progress = ! overwritten ? 0xFFFF : answer == Busy ? 42 : 0xFFFF;
            const uint16_t waitMs = ! overwritten ? 50 : answer == Busy ? 25 : 0;
            const uint32_t value = overwritten ? 0x00ABCDEF : 7;
            const uint16_t recordProgress = operation == Finalize ? finalize.progress
                                            : operation == Verify ? verify.progress
                                                                  : state.progress;
            const uint16_t recordWait = operation == Finalize ? finalize.waitMs
                                        : operation == Verify ? verify.waitMs
                                                              : state.waitMs;
            EXPECT_EQ (recordProgress, progress);
            EXPECT_EQ (recordWait, waitMs);
            if (operation == Verify)
            {
                EXPECT_EQ (verify.value, value);
            }
            if (operation == State)
            {
                EXPECT_EQ (state.value, value);
                // Completion overwrites the text with an empty one, so "mark" survives only where
                // the record was not written.
                const std::string expectedText = ! overwritten ? "mark" : answer == Busy ? "Busy \xE9" : "";
                EXPECT_EQ (std::string (state.text, strnlen (state.text, sizeof (state.text))), expectedText);
            }
        }
    }
}

// Repeats one state request until the progress reads 0xFFFF, checking the wait and the text on
// each busy answer.
TEST (RpcProgrammer, TheWaitWindowsPollsEndWhenTheDeviceCompletes)
{
    auto device = recordingDevice (loadShippedDevice ("sample-device.json"));
    auto programmer = programmerOf (*device);
    ASSERT_NE (programmer, nullptr);

    // The wait window's loop: the record goes back as returned, text cleared.
    Programmer::ProgramState state;
    ASSERT_TRUE (programmer->programState (Programmer::UpdateStart, state));
    // Starts with the first answer, so the list holds one entry for each request sent.
    std::vector<uint16_t> progress { state.progress };
    // The limit of 10 keeps a device that never completes from hanging the test; the comparison
    // after the loop would then fail.
    while (state.progress != 0xFFFF && progress.size() < 10)
    {
        EXPECT_EQ (state.waitMs, 200);
        EXPECT_STREQ (state.text, "Preparing update...");
        // The record is sent back with the next request, and without this the device would get its
        // own message returned as text.
        state.text[0] = 0;
        ASSERT_TRUE (programmer->programState (Programmer::UpdateStart, state));
        progress.push_back (state.progress);
    }
    // Three busy answers and the completion, four requests in all.
    EXPECT_EQ (progress, (std::vector<uint16_t> { 0, 33, 66, 0xFFFF }));
}

// Polls finalize or verify until the device reports completion or a hundred requests have gone
// out.
TEST (RpcProgrammer, TheWorkersPollsEndWhenTheDeviceCompletes)
{
    struct Case
    {
        const char* file;
        bool verify; // or finalize
        int requests;
        uint16_t lastProgress;
    };
    // The request count includes the first request, so verify on the sample device is busy twice
    // and done on the third.
    const Case cases[] = {
        { "sample-device.json", false, 4, 0xFFFF },
        { "sample-device.json", true, 3, 0xFFFF },
        // Still busy after a hundred polls.
        { "fault-never-finishes.json", false, 100, 50 },
        // Completion by status 0 leaves the preset record: done at once.
        { "legacy-layout0.json", true, 1, 0xFFFF },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.file << (c.verify ? ", verify" : ", finalize"));
        auto device = recordingDevice (loadShippedDevice (c.file));
        auto programmer = programmerOf (*device);
        ASSERT_NE (programmer, nullptr);
        auto* range = programmer->getRange (0);

        // As the worker polls: progress set back to 0xFFFF before each repeat.
        Programmer::Finalize finalize;
        Programmer::Verify verify;
        int requests = 0;
        uint16_t progress = 0;
        // The test sits at the end because the first request always has to go out; progress is
        // only known after it.
        do
        {
            // Needed because completion by status 0 does not write the record. If an earlier busy
            // answer had left 50 there, it would still read 50 after such a completion and the
            // polling would go on.
            finalize.progress = verify.progress = 0xFFFF;
            ASSERT_TRUE (c.verify ? range->programmingVerify (verify) : range->programmingFinalize (finalize));
            progress = c.verify ? verify.progress : finalize.progress;
            ++requests;
        } while (progress != 0xFFFF && requests < 100);

        // For the device that never finishes, the loop ends on its limit: 100 requests with the
        // progress still at 50.
        EXPECT_EQ (requests, c.requests);
        EXPECT_EQ (progress, c.lastProgress);
    }
}

// Sends an image in chunks, then compares the model's memory with it byte for byte, including the
// padding after its end.
TEST (RpcProgrammer, AMultiMegabyteImageArrivesByteExact)
{
    struct Case
    {
        const char* name;
        emu::DeviceDescription description;
        int rangeIndex;
        size_t imageBytes;
    };
    // Neither size is a multiple of its fragment or of the chunk, so the last chunk is short and
    // its last fragment has to be padded. Both images fit their ranges.
    const Case cases[] = {
        // 4 KiB fragments, as the sample device (SoundBank at 0x01000000).
        { "4 KiB fragments", loadShippedDevice ("sample-device.json"), 2, 3 * 1024 * 1024 + 1234 },
        { "64-byte fragments", smallDevice(), 1, 2 * 1024 * 1024 + 100 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto device = recordingDevice (c.description);
        auto programmer = programmerOf (*device);
        ASSERT_NE (programmer, nullptr);
        auto* range = programmer->getRange (c.rangeIndex);
        const unsigned fragmentWords = range->getFragmentWordSize();
        // Fragment sizes are counted in 16-bit words: 2048 words are 4096 bytes.
        const size_t fragmentBytes = 2 * fragmentWords;
        const auto image = patternBytes (c.imageBytes, 5);

        // As the worker sends it: 128 KiB chunks, the last fragment padded with 0xFF.
        const size_t chunkBytes = 128 * 1024;
        // One buffer is used again for every chunk. 128 KiB is a multiple of both fragment sizes,
        // 32 or 2048 blocks, so only the last chunk can hold a partial fragment.
        std::vector<uint8_t> chunk (chunkBytes);
        ASSERT_TRUE (range->programBegin (range->start));
        for (size_t offset = 0; offset < image.size(); offset += chunkBytes)
        {
            const size_t bytes = std::min (chunkBytes, image.size() - offset);
            // Refilled each time, since otherwise the end of the last fragment would carry bytes
            // of the chunk before it instead of 0xFF.
            std::fill (chunk.begin(), chunk.end(), 0xFF);
            std::copy (image.begin() + (long) offset, image.begin() + (long) (offset + bytes), chunk.begin());
            // Rounds up to whole fragments. The last chunk of the first case has 1234 bytes, and
            // (1234 + 4095) / 4096 gives 1 block.
            const auto blocks = (unsigned) ((bytes + fragmentBytes - 1) / fragmentBytes);
            ASSERT_TRUE (range->programBlock (chunk.data(), fragmentWords, blocks));
            // The model's own status is checked on top of the return value, because programBegin()
            // for one returns true even when the device answers OutOfRange.
            ASSERT_EQ (device->getModel()->getTranscript().back().status, emu::DeviceModel::Ok);
        }
        ASSERT_TRUE (range->programEnd());

        const auto& memory = device->getModel()->getRangeMemory ((size_t) c.rangeIndex);
        // The image length rounded up to whole fragments. 3146962 bytes become 769 fragments of
        // 4096, or 3149824 bytes; the second image of 2097252 becomes 2097280, with 28 bytes of
        // padding.
        const size_t padded = (image.size() + fragmentBytes - 1) / fragmentBytes * fragmentBytes;
        // Has to hold before the comparison, which walks the length of the image and would run
        // past a shorter memory.
        ASSERT_EQ (memory.size(), padded);
        EXPECT_TRUE (std::equal (image.begin(), image.end(), memory.begin()));
        EXPECT_TRUE (std::all_of (memory.begin() + (long) image.size(), memory.end(),
                                  [] (uint8_t b) { return b == 0xFF; }));

        // Verify reports the words programmed since programBegin.
        Programmer::Verify verify;
        ASSERT_TRUE (range->programmingVerify (verify));
        // Counted in 16-bit words and with the padding included: 1574912 for the first case.
        EXPECT_EQ (verify.value, padded / 2);
    }
}

TEST (RpcObjects, ReferencesDestroyEachObjectExactlyOnce)
{
    // Counts the destroyed devices; each RecordingDevice below is given its address.
    int destroyed = 0;
    auto model = std::make_shared<emu::DeviceModel> (smallDevice());

    // A new object starts with one reference, which belongs to whoever created it. The Release()
    // below gives it up and destroys the object, so the pointer must not be used afterwards.
    auto* once = new RecordingDevice (model, &destroyed);
    EXPECT_EQ (once->getReferenceCount(), 1);
    once->Release();
    EXPECT_EQ (destroyed, 1);

    auto* twice = new RecordingDevice (model, &destroyed);
    twice->Reference();
    // Takes the count from 2 to 1. The total stays at 1, from the first object, until the last
    // Release().
    twice->Release();
    EXPECT_EQ (destroyed, 1);
    twice->Release();
    EXPECT_EQ (destroyed, 2);
}

// Releases the device before the programmer and checks that the programmer's own data survives.
TEST (RpcObjects, AProgrammerOutlivesItsDevicesRelease)
{
    int destroyed = 0;
    auto* device = new RecordingDevice (std::make_shared<emu::DeviceModel> (smallDevice()), &destroyed);
    VireoRpcInProcess root;
    // Plain pointers instead of holders, because the order of the two releases is what is being
    // tested.
    auto* programmer = root.getProgrammer (device);
    ASSERT_NE (programmer, nullptr);
    EXPECT_EQ (device->getReferenceCount(), 1); // the programmer holds no reference

    auto* first = programmer->getRange (0);
    auto* second = programmer->getRange (1);
    EXPECT_NE (first, second);

    // This was the only reference, so the device is gone at once. From here on only data stored in
    // the programmer may be used; a command would need the device.
    device->Release();
    EXPECT_EQ (destroyed, 1);
    // The ranges are still the programmer's, and releasing it touches no device.
    EXPECT_EQ (programmer->getRange (1), second);
    EXPECT_EQ (std::string (second->name), "SoundBank");
    programmer->Release();
    // Still 1: releasing the programmer did not release the device a second time.
    EXPECT_EQ (destroyed, 1);
}
