// The transaction frame: request bytes, data blocks, every reply form, the reply
// buffer, argument refusals and the failure latch, against the device model.

#include "RpcTestSupport.h"

using namespace rpctest;
using Kind = PipeCall::Kind;

namespace
{

constexpr uint16_t cmdHello = Commands::CmdHello;
constexpr uint16_t cmdProgramBlock = Commands::CmdProgramBlock;

// Reduces the recorded calls to their kinds, so that one comparison checks both the order and the
// number of calls before any call is looked at by index.
std::vector<Kind> kindsOf (const std::vector<PipeCall>& calls)
{
    std::vector<Kind> kinds;
    for (auto& call : calls)
        kinds.push_back (call.kind);
    return kinds;
}

} // namespace

TEST (RpcFrame, RequestsGoOutAsOneHeaderWriteThenOneWritePerBlock)
{
    const uint16_t twoParams[] = { 0x1234, 0xABCD };
    uint16_t fullParams[64];
    // Both bytes of each of these words are equal (63 gives 0x3F3F), so they show the length and
    // the order of the words; the byte order is shown by 0x1234 and 0xABCD above.
    for (uint16_t i = 0; i < 64; ++i)
        fullParams[i] = (uint16_t) (0x0101 * i);
    const auto blocks = patternBytes (3 * 64, 7);

    struct Case
    {
        const char* name;
        uint16_t command;
        const uint16_t* params;
        uint32_t paramBytes;
        const uint8_t* data;
        uint32_t blockBytes, blockCount;
        uint16_t headerBlockBytes, headerBlockCount; // what the header must carry
    };
    // The header carries block fields only when data, block size and block count are all present.
    // With one of them missing both fields go out as 0 and no block follows; even 70000 is
    // accepted then, because the values are not used.
    const Case cases[] = {
        { "no parameters", cmdHello, nullptr, 0, nullptr, 0, 0, 0, 0 },
        { "two parameters", 0x1001, twoParams, 4, nullptr, 0, 0, 0, 0 },
        { "64 parameters", 0x1007, fullParams, 128, nullptr, 0, 0, 0, 0 },
        { "data but no block count", cmdProgramBlock, nullptr, 0, blocks.data(), 64, 0, 0, 0 },
        { "data but no block size", cmdProgramBlock, nullptr, 0, blocks.data(), 0, 3, 0, 0 },
        { "block fields without data", cmdProgramBlock, nullptr, 0, nullptr, 70000, 70000, 0, 0 },
        { "three blocks of 64 bytes", cmdProgramBlock, nullptr, 0, blocks.data(), 64, 3, 64, 3 },
        { "blocks with parameters", cmdProgramBlock, twoParams, 4, blocks.data(), 64, 3, 64, 3 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto device = recordingDevice (smallDevice());
        ASSERT_TRUE (device->UsbTransact (c.command, c.params, c.paramBytes, c.data, c.blockBytes, c.blockCount));

        const auto& calls = device->calls;
        const uint16_t blocksSent = c.headerBlockCount;
        // A flush comes before the header write, and a single read ends the transaction. Three
        // blocks thus make six calls: flush, header, three blocks, read.
        std::vector<Kind> expectedKinds { Kind::Flush, Kind::Write };
        expectedKinds.insert (expectedKinds.end(), blocksSent, Kind::Write);
        expectedKinds.push_back (Kind::Read);
        // This has to be an ASSERT: the checks below index calls[1] and calls[2 + block], which
        // exist only if the sequence is right.
        ASSERT_EQ (kindsOf (calls), expectedKinds);

        // The fixed part is 16 bytes, with 16-bit fields low byte first. Parameters are counted in
        // words, not bytes: command 0x1001 with 4 parameter bytes gives 01 10 02, then five zeros.
        std::vector<uint8_t> header = { 0x42,
                                        0x55,
                                        0x62,
                                        0x75,
                                        (uint8_t) c.headerBlockBytes,
                                        (uint8_t) (c.headerBlockBytes >> 8),
                                        (uint8_t) c.headerBlockCount,
                                        (uint8_t) (c.headerBlockCount >> 8),
                                        (uint8_t) c.command,
                                        (uint8_t) (c.command >> 8),
                                        (uint8_t) (c.paramBytes / 2),
                                        0,
                                        0,
                                        0,
                                        0,
                                        0 };
        // Parameters follow in the same write as the header. The two words go out as 34 12 CD AB,
        // which makes 20 bytes in all; 64 words make 144.
        for (uint32_t i = 0; i < c.paramBytes / 2; ++i)
        {
            header.push_back ((uint8_t) c.params[i]);
            header.push_back ((uint8_t) (c.params[i] >> 8));
        }
        EXPECT_EQ (calls[1].bytes, header);

        // Call 0 is the flush and call 1 the header, so block 0 is call 2. Block 2 must hold bytes
        // 128 to 191 of the pattern.
        for (uint16_t block = 0; block < blocksSent; ++block)
            EXPECT_EQ (calls[2 + block].bytes,
                       std::vector<uint8_t> (blocks.begin() + block * 64, blocks.begin() + (block + 1) * 64));
        // The first read offers room for 512 bytes whatever the command.
        EXPECT_EQ (calls.back().asked, 512u);
    }
}

TEST (RpcFrame, InvalidArgumentsAreRefusedWithoutTrafficAndWithoutLatching)
{
    // 66 words are 132 bytes, so the array still covers the 130-byte case if the refusal were
    // missing.
    const uint16_t params[66] = {};
    // Room for the largest refused data phase, so that a missing refusal shows as
    // traffic rather than as a read past the caller's data.
    const std::vector<uint8_t> data (65536 * 16);

    struct Case
    {
        const char* name;
        const uint16_t* params;
        uint32_t paramBytes;
        uint32_t blockBytes, blockCount;
    };
    // Pointer and byte count must come together, and the count must be even and at most 128. 130
    // is the first even value too large, and 7 is well within the range, so only its oddness can
    // refuse it.
    const Case cases[] = {
        { "parameters with 0 bytes", params, 0, 0, 0 },
        { "no parameters but 2 bytes", nullptr, 2, 0, 0 },
        { "130 parameter bytes", params, 130, 0, 0 },
        { "odd parameter bytes", params, 7, 0, 0 },
        // The block fields are 16 bits wide: larger values would go out cut.
        { "block size above 65535", nullptr, 0, 65536, 1 },
        { "block count above 65535", nullptr, 0, 16, 65536 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto device = recordingDevice (smallDevice());
        // A good transaction comes first so that a reply word is there to lose: a refusal must set
        // the word count back to 0 rather than leave the earlier 1 in view.
        ASSERT_TRUE (device->UsbTransact (cmdHello, nullptr, 0, nullptr, 0, 0));
        device->calls.clear();

        EXPECT_FALSE (device->UsbTransact (cmdHello, c.params, c.paramBytes, data.data(), c.blockBytes, c.blockCount));
        EXPECT_TRUE (device->calls.empty());
        EXPECT_TRUE (device->isValid());
        EXPECT_EQ (device->getReplyWordCount(), 0u);
        // The one entry is the first Hello, so the refused request never reached the model.
        EXPECT_EQ (device->getModel()->getTranscript().size(), 1u);

        // Still usable.
        EXPECT_TRUE (device->UsbTransact (cmdHello, nullptr, 0, nullptr, 0, 0));
        EXPECT_EQ (device->getReplyWordCount(), 1u);
    }
}

TEST (RpcFrame, EveryReplyFormIsParsed)
{
    struct Case
    {
        const char* name;
        emu::FaultDescription faults;
        uint16_t expectedStatus;
        unsigned expectedWords;
        unsigned dataOffset;         // bytes from the start of the reply to getReply()
        std::vector<uint32_t> reads; // bytes each read offered room for
    };

    // Lets each row below set just the faults it needs on a default description, inside the
    // initializer.
    auto faults = [] (auto adjust) {
        emu::FaultDescription f;
        adjust (f);
        return f;
    };

    // The data starts at byte 10 in the long form and at byte 8 in the short one, which lacks the
    // two bytes of the word count.
    const Case cases[] = {
        { "long form, one word", {}, 0, 1, 10, { 512 } },
        { "short form", faults ([] (auto& f) { f.shortForm = true; }), 0, 1, 8, { 512 } },
        { "short form, 20 bytes",
          faults ([] (auto& f) {
              // The model's one word and five extra make 6. The short form declares no count, so
              // it has to come from the length: (20 - 8) / 2 = 6.
              f.shortForm = true;
              f.wrongLengthCommand = cmdHello;
              f.extraDataWords = 5;
          }),
          0,
          6,
          8,
          { 512 } },
        { "another status",
          faults ([] (auto& f) {
              // A status other than 0 is still a completed transaction: UsbTransact returns true
              // and the word is parsed as usual.
              f.wrongStatusCommand = cmdHello;
              f.wrongStatus = 0x1234;
          }),
          0x1234,
          1,
          10,
          { 512 } },
        { "neither tag", faults ([] (auto& f) { f.untaggedCommand = cmdHello; }), 0, 0, 8, { 512 } },
        // Declares 3 words and delivers 15: cut at the declared end.
        { "long form longer than declared",
          faults ([] (auto& f) {
              f.wrongLengthCommand = f.wrongDeclaredCommand = cmdHello;
              f.extraDataWords = 14;
              f.declaredWordsDelta = -12;
          }),
          0,
          3,
          10,
          { 512 } },
        // 600 words: 512 bytes first, then 698 more into the reply buffer.
        { "long form of 600 words",
          faults ([] (auto& f) {
              f.wrongLengthCommand = cmdHello;
              f.extraDataWords = 599;
          }),
          0,
          600,
          10,
          { 512, 698 } },
        { "long form of 251 words, exactly one read",
          faults ([] (auto& f) {
              // 10 + 2 * 251 is exactly 512. A full first read must not cause a second one, which
              // would wait for bytes that are not coming; the declared count decides.
              f.wrongLengthCommand = cmdHello;
              f.extraDataWords = 250;
          }),
          0,
          251,
          10,
          { 512 } },
        { "long form of 252 words, two bytes more",
          faults ([] (auto& f) {
              // 10 + 2 * 252 is 514, one word past the first read, so the second read asks for
              // just the 2 bytes left.
              f.wrongLengthCommand = cmdHello;
              f.extraDataWords = 251;
          }),
          0,
          252,
          10,
          { 512, 2 } },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto description = smallDevice();
        description.faults = c.faults;
        auto device = recordingDevice (description);

        ASSERT_TRUE (device->UsbTransact (cmdHello, nullptr, 0, nullptr, 0, 0));
        EXPECT_EQ (device->getReplyStatus(), c.expectedStatus);
        EXPECT_EQ (device->getReplyWordCount(), c.expectedWords);

        // Joins what the reads delivered, in order, to compare the parsed words with the bytes
        // that really arrived.
        std::vector<uint32_t> reads;
        std::vector<uint8_t> delivered;
        for (auto& call : device->calls)
        {
            if (call.kind != Kind::Read)
                continue;
            reads.push_back (call.asked);
            delivered.insert (delivered.end(), call.bytes.begin(), call.bytes.end());
        }
        EXPECT_EQ (reads, c.reads);

        if (c.expectedWords == 0)
            continue;
        // getReply() points at the first data word, and the words are those sent.
        ASSERT_GE (delivered.size(), c.dataOffset + 2 * c.expectedWords);
        const uint16_t* words = device->getReply();
        // In the replies with two reads, word 251 starts at byte 512, the first byte of the second
        // read. A gap or an overlap where the two parts are joined would show from there on.
        for (unsigned i = 0; i < c.expectedWords; ++i)
            ASSERT_EQ (words[i], wordAt (delivered, c.dataOffset + 2 * i)) << "word " << i;
        EXPECT_EQ (words[0], 1); // the model's one word for 0x0F00
    }
}

TEST (RpcFrame, RepliesTooShortForTheirFieldsHaveNoWordsAndNoStatus)
{
    struct Case
    {
        unsigned bytes;
        bool shortForm;
        uint16_t expectedStatus;
    };
    const uint16_t none = VireoRpcCore::UsbDevice_Core::noReplyStatus;
    // The status is complete only with byte 8, so 7 bytes give none. From 8 bytes on it is
    // reported even though no data word can be read.
    const Case cases[] = {
        { 0, false, none },   { 5, false, none },
        { 7, false, none },   { 8, false, 0x0042 }, // long form without its word count
        { 9, false, 0x0042 },                       // half a word count is none
        { 9, true, 0x0042 },                        // half a data word is none
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.bytes << " bytes, short form " << c.shortForm);
        auto description = smallDevice();
        description.faults.cutReplyCommand = cmdHello;
        description.faults.cutReplyBytes = c.bytes;
        // 0x0042 differs from the 1 that the finalize reply leaves, so a status left over from
        // before cannot pass for the one just received.
        description.faults.wrongStatusCommand = cmdHello;
        description.faults.wrongStatus = 0x0042;
        description.faults.shortForm = c.shortForm;
        auto device = recordingDevice (description);

        // A finalize reply leaves status 1 behind; it must not show through.
        const uint16_t finalizeParams[] = { 0xFFFF, 50 };
        ASSERT_TRUE (device->UsbTransact (0x1005, finalizeParams, 4, nullptr, 0, 0));
        ASSERT_EQ (device->getReplyStatus(), 1);

        ASSERT_TRUE (device->UsbTransact (cmdHello, nullptr, 0, nullptr, 0, 0));
        // A reply that is cut short, even to 0 bytes, is not a failed transfer: the call succeeds
        // and the device does not latch.
        EXPECT_TRUE (device->isValid());
        EXPECT_EQ (device->getReplyWordCount(), 0u);
        EXPECT_EQ (device->getReplyStatus(), c.expectedStatus);
    }
}

TEST (RpcFrame, ReplyBufferStartsAt512DoublesAndNeverShrinks)
{
    // Replies of three sizes from one device: Hello (1 word), ProgrammingDone padded
    // to 600 words, and a description of 5460 ranges (65524 words).
    auto description = smallDevice();
    description.faults.wrongLengthCommand = 0x1004;
    description.faults.extraDataWords = 600;
    // Each range takes 12 words after 4 leading ones: 4 + 5460 * 12 = 65524. One more range would
    // need 65536 words, more than a 16-bit word count can declare.
    description.ranges.assign (5460, { 0x0001, 0x0002, 0x0003, "R" });
    auto device = recordingDevice (description);
    // No buffer exists until the first transaction needs one.
    EXPECT_EQ (device->getReplyCapacity(), 0u);

    const uint16_t one = 1;
    struct Step
    {
        uint16_t command;
        const uint16_t* params;
        unsigned words;
        uint32_t capacity;
    };
    // Capacities are in bytes and include the 10 bytes before the data. 600 words need 1210, so
    // 512 doubles twice to 2048; 65524 words need 131058, which ends at 131072. The Hello after
    // each big reply shows that the larger buffer is kept.
    const Step steps[] = {
        { cmdHello, nullptr, 1, 512 },   { 0x1004, nullptr, 600, 2048 },   { cmdHello, nullptr, 1, 2048 },
        { 0x1000, &one, 65524, 131072 }, { cmdHello, nullptr, 1, 131072 },
    };

    for (auto& step : steps)
    {
        SCOPED_TRACE (testing::Message() << "command " << step.command);
        ASSERT_TRUE (device->UsbTransact (step.command, step.params, step.params != nullptr ? 2 : 0, nullptr, 0, 0));
        EXPECT_EQ (device->getReplyWordCount(), step.words);
        EXPECT_EQ (device->getReplyCapacity(), step.capacity);
    }
}

TEST (RpcFrame, ADeclaredLengthThatIsNotDeliveredReadsAsZeros)
{
    // A big description first fills the reply buffer with non-zero words; then
    // ProgrammingDone sends 400 words while declaring 700.
    auto description = smallDevice();
    // 4 + 58 * 12 is 700 words, the same length the second reply will declare, so old contents lie
    // under every word checked at the end.
    description.ranges.assign (58, { 0x7777, 0x7778, 0x7777, "RRRRRRRRRRRR" });
    description.faults.wrongLengthCommand = description.faults.wrongDeclaredCommand = 0x1004;
    description.faults.extraDataWords = 400;
    description.faults.declaredWordsDelta = 300;
    auto device = recordingDevice (description);

    const uint16_t one = 1;
    ASSERT_TRUE (device->UsbTransact (0x1000, &one, 2, nullptr, 0, 0));
    ASSERT_EQ (device->getReplyWordCount(), 4u + 58 * 12);

    device->calls.clear();
    ASSERT_TRUE (device->UsbTransact (0x1004, nullptr, 0, nullptr, 0, 0));
    EXPECT_TRUE (device->isValid());
    ASSERT_EQ (device->getReplyWordCount(), 700u);

    // 512 bytes, then the 298 the device still had of the 898 asked for.
    ASSERT_EQ (device->calls.size(), 4u);
    EXPECT_EQ (device->calls[3].asked, 898u);
    EXPECT_EQ (device->calls[3].bytes.size(), 298u);

    const uint16_t* words = device->getReply();
    // The 400 words sent are zeros themselves. From word 400 on nothing arrived, and without
    // clearing, the words of the description would still show there.
    for (unsigned i = 0; i < 700; ++i)
        ASSERT_EQ (words[i], 0) << "word " << i;
}

TEST (RpcFrame, TheFirstFailedTransferLatchesTheDevice)
{
    struct Case
    {
        const char* name;
        emu::FaultDescription faults;
        bool unplugBefore;
        uint16_t statusAfter; // the status the failed transaction leaves
    };
    emu::FaultDescription requestFails, blockFails, replyNeverComes, secondReadFails;
    // Transaction 1 is the finalize request, which has to succeed; the fault strikes the block
    // request after it.
    requestFails.failAtTransaction = 2;
    blockFails.failAtBlock = 2;
    replyNeverComes.silentCommand = cmdProgramBlock;
    // 300 words are declared, one arrives: the second read finds nothing.
    secondReadFails.wrongDeclaredCommand = cmdProgramBlock;
    // 300 more words are 600 bytes, which cannot fit in the first read of 512, so a second read is
    // certain. Unlike the short second read in the test above, this one gets nothing at all and
    // counts as a failure.
    secondReadFails.declaredWordsDelta = 300;

    const Case cases[] = {
        // Failures before any reply arrived leave the finalize reply's status 1.
        { "request write fails", requestFails, false, 1 },
        { "second data block fails", blockFails, false, 1 },
        { "reply never comes", replyNeverComes, false, 1 },
        { "device unplugged", {}, true, 1 },
        // The first read brought the reply's status (3: no open transfer).
        { "rest of a long reply never comes", secondReadFails, false, 3 },
    };

    const auto blocks = patternBytes (3 * 64, 3);
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto description = smallDevice();
        description.faults = c.faults;
        auto device = recordingDevice (description);

        const uint16_t finalizeParams[] = { 0xFFFF, 50 };
        ASSERT_TRUE (device->UsbTransact (0x1005, finalizeParams, 4, nullptr, 0, 0));
        ASSERT_EQ (device->getReplyStatus(), 1);
        // Unplugging only now lets the finalize reply leave its status first, so this row starts
        // from the same state as the others.
        if (c.unplugBefore)
            device->getModel()->unplug();

        EXPECT_FALSE (device->UsbTransact (cmdProgramBlock, nullptr, 0, blocks.data(), 64, 3));
        EXPECT_FALSE (device->isValid());
        // No words are offered after a failure, even when the first read did bring part of the
        // reply. The status follows its own rule and keeps the last value received.
        EXPECT_EQ (device->getReplyWordCount(), 0u);
        EXPECT_EQ (device->getReplyStatus(), c.statusAfter);

        device->calls.clear();
        EXPECT_FALSE (device->UsbTransact (cmdHello, nullptr, 0, nullptr, 0, 0));
        // Once latched, the device refuses before the flush, so a later request causes no call at
        // all, even in the rows whose fault was meant for a single transaction or command.
        EXPECT_TRUE (device->calls.empty());
        EXPECT_EQ (device->getReplyWordCount(), 0u);
    }
}
