// The device model's own behaviour at its pipe-facing interface, and its JSON
// descriptions.

#include "RpcTestSupport.h"
#include "SampleDeviceDescription.h"

#include <juce_core/juce_core.h>

#include <chrono>
#include <thread>

using namespace rpctest;
using InResult = emu::DeviceModel::InResult;

namespace
{

// A request frame: four signature bytes, then six little-endian words (block size, block count,
// command, number of parameters, two zeros), then the parameters. request (0x1001, { 0, 0 }) is
// thus 4 + 12 + 4 = 20 bytes. The blocks announced by blockBytes and blockCount are not part of
// it; a test sends them afterwards as transfers of their own.
std::vector<uint8_t> request (uint16_t command, std::vector<uint16_t> params = {}, uint16_t blockBytes = 0,
                              uint16_t blockCount = 0)
{
    std::vector<uint8_t> bytes = { 0x42, 0x55, 0x62, 0x75 };
    for (uint16_t word : { blockBytes, blockCount, command, (uint16_t) params.size(), uint16_t (0), uint16_t (0) })
        bytes.insert (bytes.end(), { (uint8_t) word, (uint8_t) (word >> 8) });
    for (uint16_t word : params)
        bytes.insert (bytes.end(), { (uint8_t) word, (uint8_t) (word >> 8) });
    return bytes;
}

// One OUT transfer, whatever the device took of it.
emu::DeviceModel::OutResult offer (emu::DeviceModel& model, const uint8_t* data, size_t length)
{
    // The count is dropped here, so to the caller a short write looks the same as a whole one.
    size_t taken = 0;
    return model.receiveOut (data, length, taken);
}

// One OUT transfer; true when the device took it whole.
bool receive (emu::DeviceModel& model, const uint8_t* data, size_t length)
{
    // The count is compared as well, because a transfer can be Accepted although the device took
    // just the first part of it, as the short write fault shows.
    size_t taken = 0;
    return model.receiveOut (data, length, taken) == emu::DeviceModel::OutResult::Accepted && taken == length;
}

bool send (emu::DeviceModel& model, const std::vector<uint8_t>& bytes)
{
    return receive (model, bytes.data(), bytes.size());
}

// Reads the whole pending reply in transfers of at most chunk bytes.
std::vector<uint8_t> readReply (emu::DeviceModel& model, size_t chunk = 512)
{
    std::vector<uint8_t> reply;
    std::vector<uint8_t> buffer (chunk);
    // A reply that is held back does not count as pending, so the loop does not start and the
    // result is empty. The tests of late replies therefore call sendIn themselves.
    while (model.isReplyPending())
    {
        size_t length = 0;
        // A failed, stalled or waiting read ends the loop. What came so far is returned, and the
        // caller's check of size or status has to notice the gap.
        if (model.sendIn (buffer.data(), chunk, length) != InResult::Data)
            break;
        reply.insert (reply.end(), buffer.begin(), buffer.begin() + (long) length);
    }
    return reply;
}

// The reply's ten-byte header, as the tests read it: the command at byte 0, 0x7453 at 2, the
// status at 6 and the number of data words at 8. Data words follow from byte 10.
uint16_t statusOf (const std::vector<uint8_t>& reply)
{
    return wordAt (reply, 6);
}

} // namespace

TEST (EmuModel, AReplyWaitsForReadsOfAnySize)
{
    auto description = smallDevice();
    description.faults.wrongLengthCommand = 0x0F00;
    // The plain reply to 0x0F00 has one data word, so this one grows to 10 + 2 * (1 + 99) = 210
    // bytes. Reads of 64 end with a short transfer of 18 bytes, reads of 7 with a full one.
    description.faults.extraDataWords = 99; // a 210-byte reply
    emu::DeviceModel model (description);

    uint8_t buffer[512];
    // Starts at a value other than 0, so the check below proves that sendIn sets the length even
    // when it returns Pending.
    size_t length = 99;
    EXPECT_EQ (model.sendIn (buffer, sizeof (buffer), length), InResult::Pending);
    EXPECT_EQ (length, 0u);

    for (size_t chunk : { 512, 64, 7, 1 })
    {
        SCOPED_TRACE (testing::Message() << "reads of " << chunk);
        ASSERT_TRUE (send (model, request (0x0F00)));
        const auto reply = readReply (model, chunk);
        ASSERT_EQ (reply.size(), 210u);
        EXPECT_EQ (wordAt (reply, 0), 0x0F00);
        EXPECT_EQ (wordAt (reply, 2), 0x7453);
        EXPECT_EQ (wordAt (reply, 8), 100);
        EXPECT_EQ (wordAt (reply, 10), 1);
        // Once the last byte is out there is nothing more to read, not even an empty transfer
        // after a last one that was full.
        EXPECT_EQ (model.sendIn (buffer, sizeof (buffer), length), InResult::Pending);
    }

    // A new request drops what the previous reply left unsent.
    ASSERT_TRUE (send (model, request (0x0F00)));
    // 16 of the 210 bytes are taken here. If the other 194 stayed queued, the next read would give
    // more than the 10 bytes of the second reply.
    ASSERT_EQ (model.sendIn (buffer, 16, length), InResult::Data);
    ASSERT_TRUE (send (model, request (0x1004)));
    EXPECT_EQ (readReply (model).size(), 10u);

    // Unplugged: every transfer fails, a waiting reply included.
    ASSERT_TRUE (send (model, request (0x0F00)));
    // The reply is ready but unread at this point, so the failing read shows that the unplug takes
    // precedence over waiting data.
    model.unplug();
    EXPECT_TRUE (model.isUnplugged());
    EXPECT_EQ (model.sendIn (buffer, sizeof (buffer), length), InResult::Failed);
    EXPECT_FALSE (send (model, request (0x0F00)));
}

TEST (EmuModel, BlocksAreWrittenFromProgramBeginOrRefused)
{
    struct Case
    {
        const char* name;
        bool begin;
        // Counted in 16-bit words, while blockBytes and expectedMemory are in bytes: word 0x100 is
        // byte 0x200.
        uint32_t address;
        uint16_t blockBytes, blockCount;
        std::vector<uint16_t> blockParams;
        uint16_t expectedStatus;
        size_t expectedMemory; // bytes of range 0 afterwards
    };
    // Range 0 is 65536 words: 128 KiB.
    const Case cases[] = {
        { "two blocks at the start", true, 0, 64, 2, {}, emu::DeviceModel::Ok, 128 },
        { "one block at word 0x100", true, 0x100, 64, 1, {}, emu::DeviceModel::Ok, 0x200 + 64 },
        { "last block of the range", true, 0xFFE0, 64, 1, {}, emu::DeviceModel::Ok, 128 * 1024 },
        { "past the range's end", true, 0xFFE0, 64, 2, {}, emu::DeviceModel::OutOfRange, 0 },
        { "wrong block size", true, 0, 32, 2, {}, emu::DeviceModel::BadBlockSize, 0 },
        { "no programBegin", false, 0, 64, 2, {}, emu::DeviceModel::NotOpen, 0 },
        { "begin outside every range", true, 0x20000, 64, 1, {}, emu::DeviceModel::NotOpen, 0 },
        { "parameters with blocks", true, 0, 64, 1, { 1 }, emu::DeviceModel::BadRequest, 0 },
    };

    // The cases at the range's end work out like this: word 0xFFE0 is byte 131008, so one block of
    // 64 ends at 131072, exactly 128 KiB, and a second one would pass it.
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        emu::DeviceModel model (smallDevice());
        if (c.begin)
        {
            // The address travels as two words, the low one first: 0x20000 becomes { 0, 2 }. The
            // reply is not checked here; a refused begin shows itself afterwards, when the blocks
            // are answered with NotOpen.
            ASSERT_TRUE (send (model, request (0x1001, { (uint16_t) c.address, (uint16_t) (c.address >> 16) })));
            readReply (model);
        }

        const auto data = patternBytes ((size_t) c.blockBytes * c.blockCount, 9);
        ASSERT_TRUE (send (model, request (0x1003, c.blockParams, c.blockBytes, c.blockCount)));
        EXPECT_FALSE (model.isReplyPending()); // not before the last block
        // The blocks are taken in full even when the request is going to be refused, and the
        // refusal comes in the one reply after them. The data phase therefore runs the same way in
        // each case.
        for (uint16_t block = 0; block < c.blockCount; ++block)
            ASSERT_TRUE (receive (model, data.data() + block * c.blockBytes, c.blockBytes));

        const auto reply = readReply (model);
        ASSERT_EQ (reply.size(), 10u);
        EXPECT_EQ (statusOf (reply), c.expectedStatus);

        const auto& memory = model.getRangeMemory (0);
        // Memory reaches just as far as the last byte written, so a refused request leaves it
        // empty. Fatal, because the comparisons below rely on this size.
        ASSERT_EQ (memory.size(), c.expectedMemory);
        if (c.expectedStatus == emu::DeviceModel::Ok)
        {
            // Two bytes per word: for word 0x100 the data starts at 512 and memory ends at 512 +
            // 64 = 576.
            const size_t offset = 2 * (size_t) c.address;
            EXPECT_TRUE (std::equal (data.begin(), data.end(), memory.begin() + (long) offset));
            // Bytes never written read as erased memory.
            EXPECT_TRUE (std::all_of (memory.begin(), memory.begin() + (long) offset,
                                      [] (uint8_t b) { return b == 0xFF; }));
        }
    }
}

TEST (EmuModel, DataArrivesAsAStreamHoweverItIsSplit)
{
    const auto data = patternBytes (4 * 64, 21);
    // 64 matches the block size, 256 sends all four blocks at once, 100 crosses block borders
    // (100, 100, 56) and 1 is the extreme. Status and memory must come out the same.
    for (size_t split : { 64, 256, 100, 1 })
    {
        SCOPED_TRACE (testing::Message() << "transfers of " << split);
        emu::DeviceModel model (smallDevice());
        ASSERT_TRUE (send (model, request (0x1001, { 0, 0 })));
        ASSERT_TRUE (send (model, request (0x1003, {}, 64, 4)));
        for (size_t offset = 0; offset < data.size(); offset += split)
            ASSERT_TRUE (receive (model, data.data() + offset, std::min (split, data.size() - offset)));

        EXPECT_EQ (statusOf (readReply (model)), emu::DeviceModel::Ok);
        EXPECT_EQ (model.getRangeMemory (0), data);
    }
}

TEST (EmuModel, FaultsStrikeAtTheirTransactionOrBlock)
{
    const auto data = patternBytes (3 * 64, 4);
    struct Case
    {
        const char* name;
        // Both count from 1, and 0 turns the fault off. The block count runs on across requests:
        // with three blocks in each, the fifth is the second block of the second request.
        unsigned failAtTransaction, failAtBlock;
        int failingTransfer; // index of the first transfer that fails, -1 for none
    };
    // Transfers: begin, block request, 3 blocks, block request, 3 blocks.
    const Case cases[] = {
        { "no fault", 0, 0, -1 },
        { "second transaction", 0 + 2, 0, 1 },
        { "first block", 0, 1, 2 },
        { "fifth block, second request", 0, 5, 7 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto description = smallDevice();
        description.faults.failAtTransaction = c.failAtTransaction;
        description.faults.failAtBlock = c.failAtBlock;
        emu::DeviceModel model (description);

        // failingTransfer is an index into this list: 0 is the begin, 1 and 5 are block requests,
        // 2 to 4 and 6 to 8 are blocks. Block five is therefore index 7.
        std::vector<std::vector<uint8_t>> transfers = { request (0x1001, { 0, 0 }), request (0x1003, {}, 64, 3) };
        for (int block = 0; block < 3; ++block)
            transfers.emplace_back (data.begin() + block * 64, data.begin() + (block + 1) * 64);
        transfers.push_back (request (0x1003, {}, 64, 3));
        for (int block = 0; block < 3; ++block)
            transfers.emplace_back (data.begin() + block * 64, data.begin() + (block + 1) * 64);

        int firstFailure = -1;
        for (size_t i = 0; i < transfers.size(); ++i)
        {
            const bool ok = send (model, transfers[i]);
            readReply (model);
            // Recorded before the comparison below, so the failing transfer itself is already
            // expected to be refused, like those after it.
            if (! ok && firstFailure < 0)
                firstFailure = (int) i;
            // Once failed, the device stays gone.
            EXPECT_EQ (ok, firstFailure < 0);
        }
        EXPECT_EQ (firstFailure, c.failingTransfer);
        EXPECT_EQ (model.isUnplugged(), c.failingTransfer >= 0);
    }
}

TEST (EmuModel, UnplugDuringATransactionAndReplug)
{
    // The middle of these 256 bytes is offset 128, where the third block begins. That block fails,
    // and exactly two blocks are in memory.
    const auto data = patternBytes (4 * 64, 6);

    {
        SCOPED_TRACE ("in the middle of the data phase");
        auto description = smallDevice();
        // Transactions are counted from 1: the begin is the first, the block request together with
        // its data the second.
        description.faults.unplugDuringTransaction = 2;
        emu::DeviceModel model (description);
        ASSERT_TRUE (send (model, request (0x1001, { 0, 0 })));
        readReply (model);
        ASSERT_TRUE (send (model, request (0x1003, {}, 64, 4)));
        EXPECT_TRUE (receive (model, data.data(), 64));
        EXPECT_TRUE (receive (model, data.data() + 64, 64));
        EXPECT_FALSE (receive (model, data.data() + 128, 64)) << "the block carrying the middle byte fails";
        EXPECT_TRUE (model.isUnplugged());
        EXPECT_FALSE (receive (model, data.data() + 192, 64));
        // The interrupted request is in the transcript all the same, with replied false, as the
        // device went away before it could answer.
        ASSERT_EQ (model.getTranscript().size(), 2u);
        EXPECT_FALSE (model.getTranscript()[1].replied);
        EXPECT_EQ (model.getRangeMemory (0), std::vector<uint8_t> (data.begin(), data.begin() + 128))
            << "the bytes before the middle are written";

        // Plugged in again: a fresh transfer works and the memory is kept.
        model.replug();
        // The fault belongs to one transaction and does not come back after the replug. The open
        // transfer is lost with the unplug, so 0x1002 meets NotOpen and the host has to begin
        // again, while the bytes in memory survive.
        EXPECT_FALSE (model.isUnplugged());
        ASSERT_TRUE (send (model, request (0x1002)));
        EXPECT_EQ (statusOf (readReply (model)), emu::DeviceModel::NotOpen) << "no transfer is open any more";
        ASSERT_TRUE (send (model, request (0x1001, { 0, 0 })));
        readReply (model);
        ASSERT_TRUE (send (model, request (0x1003, {}, 64, 4)));
        for (size_t offset = 0; offset < data.size(); offset += 64)
            ASSERT_TRUE (receive (model, data.data() + offset, 64));
        EXPECT_EQ (statusOf (readReply (model)), emu::DeviceModel::Ok);
        EXPECT_EQ (model.getRangeMemory (0), data);
    }
    {
        SCOPED_TRACE ("a request without data: taken, but never answered");
        auto description = smallDevice();
        description.faults.unplugDuringTransaction = 1;
        emu::DeviceModel model (description);
        ASSERT_TRUE (send (model, request (0x1001, { 0, 0 })));
        // Without a data phase there is no middle byte to strike at. The request is taken first,
        // so send reports success and the loss shows at the read.
        EXPECT_TRUE (model.isUnplugged());
        uint8_t buffer[64];
        size_t length = 0;
        EXPECT_EQ (model.sendIn (buffer, sizeof (buffer), length), emu::DeviceModel::InResult::Failed);
        ASSERT_EQ (model.getTranscript().size(), 1u);
        EXPECT_EQ (model.getTranscript()[0].command, 0x1001);
    }
}

TEST (EmuModel, ADeviceThatStopsAnsweringTakesNothingMoreUntilPluggedInAgain)
{
    using Out = emu::DeviceModel::OutResult;
    const auto data = patternBytes (4 * 64, 8);
    auto description = smallDevice();
    description.faults.silentFromTransaction = 2;
    emu::DeviceModel model (description);
    ASSERT_TRUE (send (model, request (0x1001, { 0, 0 })));
    readReply (model);

    // The request arrives; the block carrying the middle byte is never taken.
    const auto blockRequest = request (0x1003, {}, 64, 4);
    EXPECT_EQ (offer (model, blockRequest.data(), blockRequest.size()), Out::Accepted);
    EXPECT_EQ (offer (model, data.data(), 64), Out::Accepted);
    EXPECT_EQ (offer (model, data.data() + 64, 64), Out::Accepted);
    // Pending leaves the transfer open without a result, so a host can do no more than time out,
    // while Failed tells it that the device is gone. isSilent and isUnplugged keep the two states
    // apart.
    EXPECT_EQ (offer (model, data.data() + 128, 64), Out::Pending);
    EXPECT_TRUE (model.isSilent());
    EXPECT_FALSE (model.isUnplugged());
    EXPECT_EQ (offer (model, data.data() + 192, 64), Out::Pending);
    const auto anyRequest = request (0x0F00);
    EXPECT_EQ (offer (model, anyRequest.data(), anyRequest.size()), Out::Pending);
    uint8_t buffer[64];
    size_t length = 0;
    EXPECT_EQ (model.sendIn (buffer, sizeof (buffer), length), emu::DeviceModel::InResult::Pending);
    // The request offered during the silence was not taken, so the transcript still has just the
    // begin and the block request.
    EXPECT_EQ (model.getTranscript().size(), 2u);
    EXPECT_EQ (model.getRangeMemory (0), std::vector<uint8_t> (data.begin(), data.begin() + 128))
        << "the bytes before the middle are written";

    // Unplugged, the outstanding transfers fail; plugged in again, it answers.
    model.unplug();
    EXPECT_FALSE (model.isSilent());
    EXPECT_EQ (offer (model, anyRequest.data(), anyRequest.size()), Out::Failed);
    model.replug();
    // Plugging in again ends the silence. The fault asks for it from transaction 2 on, yet this
    // later request is answered.
    ASSERT_TRUE (send (model, anyRequest));
    EXPECT_EQ (statusOf (readReply (model)), emu::DeviceModel::Ok);

    // A request without data: it takes effect, its reply never comes.
    auto quiet = smallDevice();
    quiet.faults.silentFromTransaction = 1;
    emu::DeviceModel silentAtOnce (quiet);
    // Without data the request is complete as soon as it arrives, so it is taken and recorded, and
    // just the reply is missing. In the first part the silence began inside the data phase
    // instead.
    EXPECT_EQ (offer (silentAtOnce, anyRequest.data(), anyRequest.size()), Out::Accepted);
    EXPECT_TRUE (silentAtOnce.isSilent());
    EXPECT_EQ (silentAtOnce.sendIn (buffer, sizeof (buffer), length), emu::DeviceModel::InResult::Pending);
    EXPECT_FALSE (silentAtOnce.getTranscript()[0].replied);
}

TEST (EmuModel, AReplyHeldBackComesOnceItsTimeHasPassedAndNotBefore)
{
    using Clock = emu::DeviceModel::Clock;
    constexpr auto lateBy = std::chrono::milliseconds (150);
    const auto blocks = patternBytes (2 * 64, 4);
    struct Case
    {
        const char* name;
        std::vector<std::vector<uint8_t>> transfers; // the second transaction: the late one
        uint16_t expectedStatus;
        size_t expectedReplyBytes;
    };
    // The state request carries 37 parameter words and its reply 36 data words, hence 10 + 2 * 36
    // = 82 bytes. The two other replies are the bare ten-byte header.
    const Case cases[] = {
        { "a request without data", { request (Commands::CmdProgramEnd) }, emu::DeviceModel::Ok, 10 },
        { "a data request",
          { request (Commands::CmdProgramBlock, {}, 64, 2),
            { blocks.begin(), blocks.begin() + 64 },
            { blocks.begin() + 64, blocks.end() } },
          emu::DeviceModel::Ok,
          10 },
        { "a state request",
          { request (Commands::CmdProgramState, std::vector<uint16_t> (37, 0)) },
          emu::DeviceModel::Record,
          10 + 2 * 36 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto description = smallDevice();
        description.faults.lateTransaction = 2;
        description.faults.lateByMs = (unsigned) lateBy.count();
        emu::DeviceModel model (description);
        ASSERT_TRUE (send (model, request (Commands::CmdProgramBegin, { 0, 0 })));
        EXPECT_EQ (statusOf (readReply (model)), emu::DeviceModel::Ok) << "only the second reply is late";

        // Taken and carried out at once: the blocks are in memory before the reply comes.
        const auto sent = Clock::now();
        for (const auto& transfer : c.transfers)
            ASSERT_TRUE (send (model, transfer));
        // The reply is made somewhere between sent and taken, so its due time has to lie between
        // sent + lateBy and taken + lateBy. These bounds hold however slowly the test runs.
        const auto taken = Clock::now();
        const bool dataRequest = c.transfers.size() > 1;
        // The reply is held back, not the work: the blocks are written, and the transcript already
        // shows the request as replied with its status, before the first read.
        EXPECT_EQ (model.getRangeMemory (0), dataRequest ? blocks : std::vector<uint8_t>());
        ASSERT_EQ (model.getTranscript().size(), 2u);
        EXPECT_TRUE (model.getTranscript()[1].replied);
        EXPECT_EQ (model.getTranscript()[1].status, c.expectedStatus);

        // Due lateBy after the reply was made.
        const auto due = model.getReplyDue();
        EXPECT_GE (due, sent + lateBy);
        EXPECT_LE (due, taken + lateBy);

        // Read until it comes: a read that finds it came after its time, one
        // that does not came before.
        std::vector<uint8_t> reply;
        uint8_t buffer[512];
        for (;;)
        {
            ASSERT_LT (Clock::now(), due + std::chrono::seconds (10)) << "the reply never came";
            // Taken before the read on purpose: Pending means the device found the due time not
            // yet reached, so this earlier moment must lie before it too. A Data result is
            // compared with a time taken after the read instead. A thread that is merely delayed
            // makes neither check fail.
            const auto before = Clock::now();
            size_t length = 0;
            const auto result = model.sendIn (buffer, sizeof (buffer), length);
            if (result == InResult::Data)
            {
                EXPECT_GE (Clock::now(), due) << "the reply came early";
                reply.assign (buffer, buffer + length);
                break;
            }
            ASSERT_EQ (result, InResult::Pending);
            EXPECT_LT (before, due) << "the reply was still held back after its time";
            std::this_thread::yield();
        }
        EXPECT_EQ (reply.size(), c.expectedReplyBytes);
        EXPECT_EQ (statusOf (reply), c.expectedStatus);
        EXPECT_FALSE (model.isReplyHeld());

        // The next reply comes at once.
        ASSERT_TRUE (send (model, request (Commands::CmdHello)));
        EXPECT_FALSE (model.isReplyHeld());
        EXPECT_EQ (statusOf (readReply (model)), emu::DeviceModel::Ok);
    }
}

TEST (EmuModel, AReplyHeldBackEndsWithAnUnplugOrTheNextRequest)
{
    auto description = smallDevice();
    description.faults.lateTransaction = 1;
    description.faults.lateByMs = 600000; // far beyond the test
    uint8_t buffer[64];
    size_t length = 0;
    {
        SCOPED_TRACE ("unplugged while the reply is held back");
        emu::DeviceModel model (description);
        ASSERT_TRUE (send (model, request (Commands::CmdHello)));
        EXPECT_TRUE (model.isReplyHeld());
        // A reply counts as pending when a read would get it, so held and pending exclude each
        // other here. To the host, the read below looks the same as with no reply at all.
        EXPECT_FALSE (model.isReplyPending());
        EXPECT_EQ (model.sendIn (buffer, sizeof (buffer), length), InResult::Pending);
        model.unplug();
        // The unplug ends the wait: the same read that was Pending now fails, long before the
        // reply was due.
        EXPECT_EQ (model.sendIn (buffer, sizeof (buffer), length), InResult::Failed);

        // Plugged in again, it answers at once: the fault has passed.
        model.replug();
        EXPECT_FALSE (model.isReplyHeld());
        ASSERT_TRUE (send (model, request (Commands::CmdHello)));
        EXPECT_EQ (statusOf (readReply (model)), emu::DeviceModel::Ok);
    }
    {
        SCOPED_TRACE ("a host that gave up the read and sends the next request");
        emu::DeviceModel model (description);
        ASSERT_TRUE (send (model, request (Commands::CmdProgramBegin, { 0, 0 })));
        EXPECT_EQ (model.sendIn (buffer, sizeof (buffer), length), InResult::Pending);
        ASSERT_TRUE (send (model, request (Commands::CmdProgramEnd)));
        // The new request drops the held reply of ProgramBegin, and as the second transaction it
        // is not late itself. Had the begin not been carried out, the status below would be
        // NotOpen.
        EXPECT_FALSE (model.isReplyHeld());
        EXPECT_EQ (statusOf (readReply (model)), emu::DeviceModel::Ok) << "ProgramBegin took effect";
    }
}

TEST (EmuModel, AShortWriteTakesTheBytesBeforeTheBlocksMiddleOnce)
{
    using Out = emu::DeviceModel::OutResult;
    // Values 1, 8, 15 and so on: as 7 is odd, the 256 bytes are all different, so a byte lost,
    // doubled or moved at the short write shows in the final comparison.
    std::vector<uint8_t> data (4 * 64);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (uint8_t) (i * 7 + 1);
    auto description = smallDevice();
    description.faults.shortWriteAtBlock = 3;
    emu::DeviceModel model (description);
    ASSERT_TRUE (send (model, request (0x1001, { 0, 0 })));
    readReply (model);

    const auto blockRequest = request (0x1003, {}, 64, 4);
    ASSERT_TRUE (send (model, blockRequest));
    size_t taken = 0;
    // Blocks one and two go in one transfer, whole; the third ends at its middle.
    EXPECT_EQ (model.receiveOut (data.data(), 128, taken), Out::Accepted);
    EXPECT_EQ (taken, 128u);
    // Accepted with 32 of 64 bytes: the result alone does not reveal a short write, so a host has
    // to compare taken with the length it sent.
    EXPECT_EQ (model.receiveOut (data.data() + 128, 64, taken), Out::Accepted);
    EXPECT_EQ (taken, 32u);
    EXPECT_FALSE (model.isUnplugged());
    EXPECT_FALSE (model.isSilent());
    // What comes next is more of the data phase, taken whole: once is all.
    EXPECT_EQ (model.receiveOut (data.data() + 160, 96, taken), Out::Accepted);
    // The host goes on at 128 + 32 = 160 with the other half of block three and the whole of block
    // four, 32 + 64 = 96 bytes. Sending block three again from its start would deliver half a
    // block twice.
    EXPECT_EQ (taken, 96u);
    EXPECT_EQ (statusOf (readReply (model)), emu::DeviceModel::Ok);
    EXPECT_EQ (model.getRangeMemory (0), data);
}

TEST (EmuModel, AStalledBlockHaltsBothEndpointsUntilEachIsCleared)
{
    using Out = emu::DeviceModel::OutResult;
    std::vector<uint8_t> data (4 * 64, 0x5A);
    auto description = smallDevice();
    description.faults.stallAtBlock = 3;
    emu::DeviceModel model (description);
    ASSERT_TRUE (send (model, request (0x1001, { 0, 0 })));
    readReply (model);

    ASSERT_TRUE (send (model, request (0x1003, {}, 64, 4)));
    size_t taken = 0;
    EXPECT_EQ (model.receiveOut (data.data(), 128, taken), Out::Accepted);
    // The third block stalls: nothing of it is taken, and both endpoints halt.
    EXPECT_EQ (model.receiveOut (data.data() + 128, 64, taken), Out::Stalled);
    // Unlike the short write, a stall takes no part of the transfer, so memory ends after block
    // two, at 128 bytes.
    EXPECT_EQ (taken, 0u);
    // The argument picks the endpoint: false is OUT, true is IN, as the transfers after each
    // clearHalt show.
    EXPECT_TRUE (model.isHalted (false));
    EXPECT_TRUE (model.isHalted (true));
    EXPECT_FALSE (model.isUnplugged());
    uint8_t buffer[64];
    size_t length = 0;
    EXPECT_EQ (model.sendIn (buffer, sizeof (buffer), length), InResult::Stalled);
    EXPECT_EQ (model.receiveOut (data.data() + 192, 64, taken), Out::Stalled) << "the halt stays";
    EXPECT_EQ (model.getRangeMemory (0), std::vector<uint8_t> (data.begin(), data.begin() + 128));

    // Each endpoint takes transfers again once its own halt is cleared; the
    // request under way was dropped, so what comes next is a new request.
    model.clearHalt (false);
    EXPECT_TRUE (model.isHalted (true));
    ASSERT_TRUE (send (model, request (0x1002)));
    // The request was taken although the IN endpoint is still halted. Its reply waits behind the
    // halt and is read after clearHalt (true), so a host that clears just one endpoint gets no
    // answers.
    EXPECT_EQ (model.sendIn (buffer, sizeof (buffer), length), InResult::Stalled);
    model.clearHalt (true);
    // Ok and not NotOpen: the stall dropped the request under way but left the programming
    // transfer open, which an unplug would have closed.
    EXPECT_EQ (statusOf (readReply (model)), emu::DeviceModel::Ok);

    // The stall came once: the same blocks go through now.
    ASSERT_TRUE (send (model, request (0x1001, { 0, 0 })));
    readReply (model);
    ASSERT_TRUE (send (model, request (0x1003, {}, 64, 4)));
    EXPECT_EQ (model.receiveOut (data.data(), data.size(), taken), Out::Accepted);
    EXPECT_EQ (statusOf (readReply (model)), emu::DeviceModel::Ok);
    // The second begin set the address back to 0, so the 256 bytes overwrite the 128 already there
    // instead of following them.
    EXPECT_EQ (model.getRangeMemory (0), data);
}

TEST (EmuModel, StringsAreAnsweredInTheLanguagesTheDeviceLists)
{
    emu::UsbIdentity identity;
    // The descriptor is its own length, the type 3, then the language IDs with the low byte first:
    // 2 + 2 * 1 = 4 bytes for 0x0409 alone, 6 for two languages and 2 for none.
    EXPECT_EQ (emu::languageDescriptor (identity), (std::vector<uint8_t> { 4, 3, 0x09, 0x04 }));
    EXPECT_TRUE (emu::answersStringsIn (identity, 0)) << "by default a device answers in any language";

    identity.languages = { 0x0407, 0x040C };
    identity.onlyListedLanguages = true;
    EXPECT_EQ (emu::languageDescriptor (identity), (std::vector<uint8_t> { 6, 3, 0x07, 0x04, 0x0C, 0x04 }));
    // With onlyListedLanguages set, 0 no longer passes for any language, and 0x0409 is refused
    // because the new list has replaced it.
    EXPECT_FALSE (emu::answersStringsIn (identity, 0));
    EXPECT_FALSE (emu::answersStringsIn (identity, 0x0409));
    EXPECT_TRUE (emu::answersStringsIn (identity, 0x0407));
    EXPECT_TRUE (emu::answersStringsIn (identity, 0x040C));

    identity.languages.clear();
    EXPECT_EQ (emu::languageDescriptor (identity), (std::vector<uint8_t> { 2, 3 }));
}

TEST (EmuModel, EveryRequestIsAnsweredAndRecorded)
{
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        uint16_t expectedStatus;
        size_t expectedWords;
    };
    // The frame announces one parameter but ends a byte early, with 17 bytes instead of 18. The
    // device still takes the transfer whole and answers it with BadRequest.
    auto truncated = request (0x0F00, { 1 });
    truncated.pop_back();
    auto badSignature = request (0x0F00);
    // Changes one signature byte while the length stays right, so nothing but the signature can
    // cause the refusal.
    badSignature[0] = 'X';

    const Case cases[] = {
        { "0x0F00", request (0x0F00), emu::DeviceModel::Ok, 1 },
        { "0x0F01", request (0x0F01), emu::DeviceModel::Ok, 1 },
        { "description", request (0x1000, { 1 }), emu::DeviceModel::Ok, 4 + 2 * 12 },
        { "description, other parameter", request (0x1000, { 2 }), emu::DeviceModel::BadRequest, 0 },
        { "state with too few parameters", request (0x1007, { 2 }), emu::DeviceModel::BadRequest, 0 },
        { "unknown command", request (0x2000), emu::DeviceModel::UnknownCommand, 0 },
        { "frame cut short", truncated, emu::DeviceModel::BadRequest, 0 },
        { "not a request", badSignature, emu::DeviceModel::BadRequest, 0 },
        { "programEnd without programBegin", request (0x1002), emu::DeviceModel::NotOpen, 0 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        emu::DeviceModel model (smallDevice());
        ASSERT_TRUE (send (model, c.bytes));
        const auto reply = readReply (model);
        ASSERT_GE (reply.size(), 10u);
        EXPECT_EQ (statusOf (reply), c.expectedStatus);
        EXPECT_EQ (wordAt (reply, 8), c.expectedWords);
        // The declared word count and the actual length must agree: 4 + 2 * 12 = 28 words for the
        // description make 10 + 56 = 66 bytes.
        EXPECT_EQ (reply.size(), 10 + 2 * c.expectedWords);

        // Refused requests are recorded as well, and as answered: the transcript keeps what
        // arrived, not just what was valid.
        ASSERT_EQ (model.getTranscript().size(), 1u);
        EXPECT_EQ (model.getTranscript()[0].status, c.expectedStatus);
        EXPECT_TRUE (model.getTranscript()[0].replied);
    }
}

TEST (EmuDescription, EveryShippedDeviceLoads)
{
    const juce::File folder (VIREO_EMU_DEVICES_DIR);
    const auto files = folder.findChildFiles (juce::File::findFiles, false, "*.json");
    // Guards the loop: a wrong or empty folder would give no files, and the test would pass
    // without loading anything.
    EXPECT_GE (files.size(), 12);
    for (auto& file : files)
    {
        SCOPED_TRACE (file.getFileName());
        emu::DeviceDescription description;
        std::string error;
        EXPECT_TRUE (emu::loadDeviceDescription (file.getFullPathName().toStdString(), description, error)) << error;
        EXPECT_FALSE (description.ranges.empty());
    }
}

TEST (EmuDescription, TheSampleDeviceIsAsAgreed)
{
    const auto sample = loadShippedDevice ("sample-device.json");
    EXPECT_EQ (sample.usb.vendorID, 0x1D50);
    EXPECT_EQ (sample.usb.productID, 0x6174);
    EXPECT_EQ (sample.usb.releaseNumber, 0x0204);
    EXPECT_EQ (sample.usb.manufacturer, "Vireo Instruments");
    EXPECT_EQ (sample.usb.product, "Vireo Sample Device");
    EXPECT_EQ (sample.usb.serial, "VS-000123");
    EXPECT_EQ (sample.usb.interfaceName, "Vireo Update (RPC)");
    EXPECT_EQ (sample.usb.interfaceClass, 0xFF);
    EXPECT_EQ (sample.usb.interfaceSubClass, 0x44);
    EXPECT_EQ (sample.usb.interfaceProtocol, 0x00);
    EXPECT_EQ (sample.usb.endpointCount, 2u);
    EXPECT_EQ (sample.descriptionLayout, 1);
    EXPECT_EQ (sample.fragmentWordSize, 2048);
    ASSERT_EQ (sample.ranges.size(), 7u);
    EXPECT_EQ (sample.ranges[2].start, 0x0100);
    EXPECT_EQ (sample.ranges[2].end, 0x0200);
    EXPECT_EQ (sample.ranges[2].targetType, 0x0010);
    EXPECT_EQ (sample.ranges[2].name, "SoundBank");
    EXPECT_EQ (sample.finalize.polls, 3u);
    EXPECT_EQ (sample.finalize.waitMs, 20);
    EXPECT_EQ (sample.verify.polls, 2u);
    // at throws when the state is missing, which fails the test; the description is const, so
    // operator[] could not be used here anyway.
    const auto& updateStart = sample.states.at (2);
    EXPECT_EQ (updateStart.polls, 3u);
    EXPECT_EQ (updateStart.waitMs, 200);
    EXPECT_EQ (updateStart.text, "Preparing update...");
    EXPECT_EQ (sample.restartQueryValue, 1u);

    // Texts are 8-bit: \u00e4 is one byte.
    const auto slow = loadShippedDevice ("slow-device.json");
    // The escape \xE4 ends before the u, which is no hexadecimal digit, so the letter is one byte
    // here. In UTF-8 it would be two, C3 A4.
    EXPECT_EQ (slow.states.at (2).text, "Vorbereitung l\xE4uft...");
    EXPECT_EQ (slow.states.at (2).progress, (std::vector<uint16_t> { 5, 10, 40 }));
}

TEST (EmuDescription, MistakesAreNamedByTheirField)
{
    struct Case
    {
        const char* json;
        // Holds the beginning of the expected error, so a case may leave out the details at its
        // end.
        const char* message;
    };
    const Case cases[] = {
        { "{", "not valid JSON" },
        { "[]", "the description must be a JSON object" },
        { R"({"usb": {"vendorID": "0x1D500"}})", "usb.vendorID: expected a whole number from 0 to 65535" },
        { R"({"usb": {"vendorId": 1}})", "usb: unknown key \"vendorId\"" },
        { R"({"usb": {"interface": {"endpoints": 31}}})", "usb.interface.endpoints: expected a whole number" },
        { R"({"usb": {"product": "\u0100"}})", "usb.product: only characters from U+0001 to U+00FF" },
        { R"({"programmer": {"ranges": {}}})", "programmer.ranges: expected a list" },
        { R"({"programmer": {"ranges": [{"start": 2, "end": 2, "name": "x"}]}})",
          "programmer.ranges[0]: \"end\" must lie above \"start\"" },
        { R"({"programmer": {"ranges": [{"start": 1, "name": "x"}]}})", "programmer.ranges[0]: \"end\" is missing" },
        { R"({"programmer": {"ranges": [{"start": 1, "end": 2, "name": "ABCDEFGHIJKLM"}]}})",
          "programmer.ranges[0].name: at most 12 characters" },
        { R"({"finalize": {"polls": 2.5}})", "finalize.polls: expected a whole number" },
        { R"({"finalize": {"progress": [1, "x"]}})", "finalize.progress[1]: expected a whole number" },
        { R"({"verify": {"polls": 2, "progress": [1]}})", "verify: \"polls\" and the length of \"progress\" disagree" },
        { R"({"states": {"Bogus": {}}})", "states.Bogus: not a program state name or number" },
        { R"({"states": {"UpdateStart": {"text": 5}}})", "states.UpdateStart.text: expected a text" },
        { R"({"faults": {"silent": "Nope"}})", "faults.silent: expected a whole number" },
        { R"({"faults": {"wrongStatus": {"comand": 1}}})", "faults.wrongStatus: unknown key \"comand\"" },
    };

    // Several cases sit just past a limit: a range whose end equals its start, a name of 13
    // characters where 12 fit, 31 endpoints where a later test has 30 accepted, and 0x1D500 =
    // 120064 in a field that ends at 65535.
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.json);
        emu::DeviceDescription description;
        std::string error;
        EXPECT_FALSE (emu::parseDeviceDescription (c.json, description, error));
        // With start 0, rfind can match at position 0 alone, so this asks whether the error begins
        // with the message; the field's path must therefore come first.
        EXPECT_EQ (error.rfind (c.message, 0), 0u) << error;
    }

    std::string error;
    emu::DeviceDescription description;
    EXPECT_FALSE (emu::loadDeviceDescription ("/nonexistent/device.json", description, error));
    // The path stands in front of the reason, so the message tells which file could not be loaded.
    EXPECT_EQ (error, "/nonexistent/device.json: cannot read the file");
}

TEST (EmuDescription, NamesAndNumbersMeanTheSame)
{
    // The same settings in two spellings: state 6 by name and as the key "6", 0x1006 by name and
    // as a hexadecimal string, 0x1007 by name and as the plain number 4103, the status as 9 and as
    // "9". Both descriptions then go through the same checks.
    emu::DeviceDescription byName, byNumber;
    std::string error;
    ASSERT_TRUE (emu::parseDeviceDescription (
        R"({"states": {"RestartQuery": {"polls": 1}}, "faults": {"silent": "ProgrammingVerify",
            "wrongStatus": {"command": "ProgramState", "status": 9}}})",
        byName, error))
        << error;
    ASSERT_TRUE (emu::parseDeviceDescription (
        R"({"states": {"6": {"polls": 1}}, "faults": {"silent": "0x1006",
            "wrongStatus": {"command": 4103, "status": "9"}}})",
        byNumber, error))
        << error;

    for (auto* description : { &byName, &byNumber })
    {
        EXPECT_EQ (description->states.count (6), 1u);
        EXPECT_EQ (description->faults.silentCommand, 0x1006);
        EXPECT_EQ (description->faults.wrongStatusCommand, 0x1007);
        EXPECT_EQ (description->faults.wrongStatus, 9);
    }
}

TEST (EmuDescription, EveryFaultIsRead)
{
    emu::DeviceDescription description;
    std::string error;
    ASSERT_TRUE (emu::parseDeviceDescription (R"({"faults": {
        "failAtTransaction": 7, "failAtBlock": 9, "silent": "Hello", "untagged": "Identify", "shortForm": true,
        "lateTransaction": 12, "lateByMs": "5000",
        "wrongStatus": {"command": "ProgramBegin", "status": 3},
        "wrongLength": {"command": "ProgramEnd", "extraWords": -2},
        "wrongDeclaredLength": {"command": "ProgramBlock", "delta": 300},
        "cutReply": {"command": "ProgrammingDone", "bytes": 5}}})",
                                              description, error))
        << error;

    // Command names arrive as numbers, for example Hello as 0x0F00 and ProgrammingDone as 0x1004.
    // The commands and numbers differ from one another, so two fields mixed up by the parser would
    // be noticed.
    const auto& faults = description.faults;
    EXPECT_EQ (faults.failAtTransaction, 7u);
    EXPECT_EQ (faults.failAtBlock, 9u);
    EXPECT_EQ (faults.lateTransaction, 12u);
    EXPECT_EQ (faults.lateByMs, 5000u);
    EXPECT_EQ (faults.silentCommand, 0x0F00);
    EXPECT_EQ (faults.untaggedCommand, 0x0F01);
    EXPECT_TRUE (faults.shortForm);
    EXPECT_EQ (faults.wrongStatusCommand, 0x1001);
    EXPECT_EQ (faults.wrongStatus, 3);
    EXPECT_EQ (faults.wrongLengthCommand, 0x1002);
    EXPECT_EQ (faults.extraDataWords, -2);
    EXPECT_EQ (faults.wrongDeclaredCommand, 0x1003);
    EXPECT_EQ (faults.declaredWordsDelta, 300);
    EXPECT_EQ (faults.cutReplyCommand, 0x1004);
    EXPECT_EQ (faults.cutReplyBytes, 5u);
}

TEST (EmuDescription, AWrittenDescriptionReadsBackAsItWasFieldForField)
{
    // One case per field, each far from its default, so that a field the
    // writer leaves out or the comparison passes over fails its own case.
    using D = emu::DeviceDescription;
    // 255 characters, 0x01 to 0xFF. The zero byte is left out, in line with the U+0001 to U+00FF
    // that the parser admits.
    std::string everyByte;
    for (int c = 1; c <= 0xFF; ++c)
        everyByte += (char) c;
    const struct
    {
        const char* field;
        // A plain function pointer is enough because the lambdas capture nothing. Each one changes
        // a fresh default description, so the cases do not influence one another.
        void (*change) (D&);
    } cases[] = {
        { "usb.vendorID", [] (D& d) { d.usb.vendorID = 0xFFFF; } },
        { "usb.productID", [] (D& d) { d.usb.productID = 0; } },
        { "usb.release", [] (D& d) { d.usb.releaseNumber = 0xABCD; } },
        { "usb.manufacturer", [] (D& d) { d.usb.manufacturer = "Caf\xE9 \"quoted\" \\ back\x01\x7F"; } },
        { "usb.product", [] (D& d) { d.usb.product = "Synth \xFF"; } },
        { "usb.serial", [] (D& d) { d.usb.serial = std::string (126, 'S'); } },
        { "usb.interface.name", [] (D& d) { d.usb.interfaceName = "Mise \xE0 jour\n(RPC)"; } },
        { "usb.interface.name (none)", [] (D& d) { d.usb.interfaceName.clear(); } },
        { "usb.interface.class", [] (D& d) { d.usb.interfaceClass = 0x01; } },
        { "usb.interface.subclass", [] (D& d) { d.usb.interfaceSubClass = 0xFE; } },
        { "usb.interface.protocol", [] (D& d) { d.usb.interfaceProtocol = 0xFF; } },
        { "usb.interface.endpoints", [] (D& d) { d.usb.endpointCount = 30; } },
        { "programmer.layout", [] (D& d) { d.descriptionLayout = 0x1234; } },
        { "programmer.fragmentWords", [] (D& d) { d.fragmentWordSize = 0xFFFF; } },
        { "programmer.ranges",
          [] (D& d) {
              // Start, end, target type and name, in that order. The three ranges cover an empty
              // name, one of exactly 12 characters with the highest end, and a name of a single
              // 8-bit character.
              d.ranges = { { 0, 1, 0, "" }, { 0x0100, 0xFFFF, 0xFFFF, "Twelve chars" }, { 2, 3, 7, "\xE9" } };
          } },
        { "finalize.polls", [] (D& d) { d.finalize.polls = 1000000; } },
        { "finalize.progress",
          [] (D& d) {
              d.finalize.progress = { 0, 5, 0xFFFE };
          } },
        { "finalize.progress with polls",
          [] (D& d) {
              d.finalize.progress = { 7, 9 };
              // Must equal the number of progress entries, here 2: the mistakes test shows for
              // verify that the parser refuses the two when they disagree.
              d.finalize.polls = 2;
          } },
        { "finalize.waitMs", [] (D& d) { d.finalize.waitMs = 0xFFFF; } },
        { "finalize.text", [] (D& d) { d.finalize.text = std::string (64, '\xB5'); } },
        { "finalize.never", [] (D& d) { d.finalize.never = true; } },
        { "finalize.completeWithStatusZero", [] (D& d) { d.finalize.completeWithStatusZero = true; } },
        { "finalize.value",
          [] (D& d) {
              // This flag tells a value of 0 from no value. The next case sets it and leaves the
              // value alone, so a writer that looked at the value instead would lose the setting.
              d.finalize.hasValue = true;
              d.finalize.value = 0xFFFFFFFF;
          } },
        { "finalize.value 0", [] (D& d) { d.finalize.hasValue = true; } },
        { "verify",
          [] (D& d) {
              d.verify.polls = 3;
              d.verify.waitMs = 20;
              d.verify.text = "v";
              d.verify.never = true;
          } },
        { "states",
          [] (D& d) {
              // Indexing creates the entry. The case after this one does nothing but that, so a
              // state whose behaviour is all defaults has to be written and read back too.
              d.states[1].polls = 2;             // RangeCheck, by name
              d.states[7].never = true;          // Restart
              d.states[0x1234].text = "unnamed"; // by number
              d.states[6].hasValue = true;
              d.states[6].value = 9;
          } },
        { "states (an empty behaviour)", [] (D& d) { d.states[2]; } },
        { "restartQueryValue", [] (D& d) { d.restartQueryValue = 0xFFFFFFFF; } },
        { "extraReplyWords", [] (D& d) { d.extraReplyWords = 65535; } },
        { "faults.failAtTransaction", [] (D& d) { d.faults.failAtTransaction = 0xFFFFFFFF; } },
        { "faults.failAtBlock", [] (D& d) { d.faults.failAtBlock = 97; } },
        { "faults.unplugDuringTransaction", [] (D& d) { d.faults.unplugDuringTransaction = 4; } },
        { "faults.silentFromTransaction", [] (D& d) { d.faults.silentFromTransaction = 1; } },
        { "faults.lateTransaction", [] (D& d) { d.faults.lateTransaction = 0xFFFFFFFF; } },
        { "faults.lateByMs", [] (D& d) { d.faults.lateByMs = 0xFFFFFFFF; } },
        { "faults.shortWriteAtBlock", [] (D& d) { d.faults.shortWriteAtBlock = 0xFFFFFFFF; } },
        { "faults.stallAtBlock", [] (D& d) { d.faults.stallAtBlock = 0xFFFFFFFF; } },
        { "usb.languages",
          [] (D& d) {
              d.usb.languages = { 0x0407, 0xFFFF, 0 };
          } },
        { "usb.languages (none)", [] (D& d) { d.usb.languages.clear(); } },
        { "usb.onlyListedLanguages", [] (D& d) { d.usb.onlyListedLanguages = true; } },
        { "usb.silentStrings", [] (D& d) { d.usb.silentStrings = true; } },
        { "faults.silent", [] (D& d) { d.faults.silentCommand = 0x1003; } },
        { "faults.silent (unnamed)", [] (D& d) { d.faults.silentCommand = 0xFFFF; } },
        { "faults.untagged", [] (D& d) { d.faults.untaggedCommand = 0x0F01; } },
        { "faults.shortForm", [] (D& d) { d.faults.shortForm = true; } },
        { "faults.wrongStatus",
          [] (D& d) {
              d.faults.wrongStatusCommand = 0x1006;
              // The case that follows sets this status without a command. Such a lone value has to
              // survive as well, so the writer cannot make it depend on the command being set.
              d.faults.wrongStatus = 7;
          } },
        { "faults.wrongStatus.status alone", [] (D& d) { d.faults.wrongStatus = 0xFFFF; } },
        { "faults.wrongLength",
          [] (D& d) {
              d.faults.wrongLengthCommand = 0x1000;
              d.faults.extraDataWords = -65535;
          } },
        { "faults.wrongLength.extraWords alone", [] (D& d) { d.faults.extraDataWords = 65535; } },
        { "faults.wrongDeclaredLength",
          [] (D& d) {
              d.faults.wrongDeclaredCommand = 0x1007;
              d.faults.declaredWordsDelta = -3;
          } },
        { "faults.wrongDeclaredLength.delta alone", [] (D& d) { d.faults.declaredWordsDelta = 300; } },
        { "faults.cutReply",
          [] (D& d) {
              d.faults.cutReplyCommand = 0x1002;
              d.faults.cutReplyBytes = 0;
          } },
        { "faults.cutReply.bytes alone", [] (D& d) { d.faults.cutReplyBytes = 65535; } },
    };

    const D defaults;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.field);
        D written;
        c.change (written);
        // Checks the comparison before it is relied on: if it passed over this field, reading back
        // would seem equal whatever the writer did. A case that happens to set the default value
        // is caught here too.
        ASSERT_NE (written, defaults) << "the case changes nothing the comparison sees";
        const auto json = emu::writeDeviceDescription (written);
        D read;
        std::string error;
        ASSERT_TRUE (emu::parseDeviceDescription (json, read, error)) << error << "\n" << json;
        EXPECT_EQ (read, written) << json;
    }

    // Every 8-bit character, and the sample devices: whole descriptions.
    auto texts = defaults;
    // The 255 characters are spread over three texts, 126 + 126 + 3, with substr (252) taking the
    // last three. 126 is as many as a USB string descriptor holds: (255 - 2) / 2, rounded down.
    texts.usb.product = everyByte.substr (0, 126);
    texts.usb.serial = everyByte.substr (126, 126);
    texts.usb.manufacturer = everyByte.substr (252);
    auto devices = std::vector<D> { texts, makeDescription() };
    for (const auto* name : { "sample-device.json", "slow-device.json", "fault-long-replies.json",
                              "fault-silent-data.json", "fault-late-data.json", "legacy-layout0.json" })
    {
        D shipped;
        std::string error;
        ASSERT_TRUE (emu::loadDeviceDescription (std::string (VIREO_EMU_DEVICES_DIR) + "/" + name, shipped, error))
            << error;
        devices.push_back (shipped);
    }
    // These descriptions have many fields set at once, so they also show settings that get in each
    // other's way in the JSON, which the cases with one field cannot.
    for (const auto& device : devices)
    {
        D read;
        std::string error;
        const auto json = emu::writeDeviceDescription (device);
        ASSERT_TRUE (emu::parseDeviceDescription (json, read, error)) << error << "\n" << json;
        EXPECT_EQ (read, device) << json;
    }
}
