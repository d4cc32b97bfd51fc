#include "DeviceModel.h"

#include "LittleEndian.h"
#include "VireoRpcCore.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace emu
{
namespace
{

// The numbers of the wire protocol are the host's: one definition for both ends.
using Frame = VireoRpcCore::UsbDevice_Core;
using Commands = VireoRpcCore::VireoProgrammer_Core;

using States = VireoRpc::VireoProgrammer;

constexpr size_t requestHeaderBytes = Frame::requestHeaderBytes;
constexpr uint16_t completeProgress = 0xFFFF;
// Taken from the host's own field, so the text in a state reply is as long as the host's field.
constexpr size_t statusTextBytes = sizeof (States::ProgramState::text);

using LittleEndian::appendU16;
using LittleEndian::readU16;

// Appends text as words, two 8-bit characters per word, zero-padded to byteCount.
void appendText (std::vector<uint16_t>& words, const std::string& text, size_t byteCount)
{
    // Text past byteCount is cut and no terminator is added. "ABC" with byteCount 4 gives 0x4241,
    // 0x0043.
    for (size_t i = 0; i < byteCount; i += 2)
    {
        // The cast to uint8_t keeps a character above 0x7F from being sign-extended over the other
        // half of the word.
        const auto low = (uint8_t) (i < text.size() ? text[i] : 0);
        const auto high = (uint8_t) (i + 1 < text.size() ? text[i + 1] : 0);
        words.push_back ((uint16_t) (low | (high << 8)));
    }
}

// Parameter words each command takes; -1 for a command the device does not know.
int expectedParamWords (uint16_t command)
{
    // The count has to match exactly, because answer() indexes params without checking bounds:
    // params[4] of a state request relies on the 37 here.
    switch (command)
    {
        case Commands::CmdHello:
        case Commands::CmdIdentify:
        case Commands::CmdProgramEnd:
        case Commands::CmdProgramBlock:
        case Commands::CmdProgrammingDone: return 0;
        case Commands::CmdGetProgrammer: return 1;
        case Commands::CmdProgramBegin:
        case Commands::CmdProgrammingFinalize: return 2;
        case Commands::CmdProgrammingVerify: return 4;
        case Commands::CmdProgramState: return 37;
        default: return -1;
    }
}

// Commands whose reply data the host does not read; extraReplyWords pads them.
bool repliesWithoutData (uint16_t command)
{
    // A test on the number range: a new command numbered between CmdProgramBegin and
    // CmdProgrammingDone would be padded as well.
    return command == Commands::CmdHello || command == Commands::CmdIdentify
           || (command >= Commands::CmdProgramBegin && command <= Commands::CmdProgrammingDone);
}

// The status for a request the device will not carry out as sent.
uint16_t refusalOf (const TranscriptEntry& request)
{
    // A known command ends up here for a wrong parameter count or for bringing data it does not
    // take; both give BadRequest.
    return expectedParamWords (request.command) < 0 ? DeviceModel::UnknownCommand : DeviceModel::BadRequest;
}

uint32_t pollKey (uint16_t command, uint16_t state = 0)
{
    // The command fills the high half and the state the low half, so each state is counted on its
    // own: command 0x1007 with state 4 gives 0x10070004.
    return ((uint32_t) command << 16) | state;
}

} // namespace

struct DeviceModel::Reply
{
    uint16_t status = Ok;
    std::vector<uint16_t> words;
};

std::vector<uint8_t> languageDescriptor (const UsbIdentity& identity)
{
    // A descriptor holds at most 126 of them.
    const size_t count = std::min<size_t> (identity.languages.size(), 126);
    std::vector<uint8_t> descriptor { (uint8_t) (2 + 2 * count), 3 };
    for (size_t i = 0; i < count; ++i)
        descriptor.insert (descriptor.end(),
                           { (uint8_t) identity.languages[i], (uint8_t) (identity.languages[i] >> 8) });
    return descriptor;
}

bool answersStringsIn (const UsbIdentity& identity, uint16_t language)
{
    return ! identity.onlyListedLanguages
           || std::find (identity.languages.begin(), identity.languages.end(), language) != identity.languages.end();
}

// Creates one empty image per range, under the same index as description.ranges. The size is read
// from the member description, which is declared before memory and so is already filled; the
// parameter has been moved from by then.
DeviceModel::DeviceModel (DeviceDescription descriptionToUse)
    : description (std::move (descriptionToUse)), memory (description.ranges.size())
{
}

DeviceModel::OutResult DeviceModel::receiveOut (const uint8_t* data, size_t length, size_t& taken)
{
    taken = 0;
    if (isUnplugged() || (data == nullptr && length != 0))
        return OutResult::Failed;
    // A device that stopped answering takes nothing more.
    if (isSilent())
        return OutResult::Pending;
    if (! isHalted (false) && receivingData && stallsHere (length))
    {
        // The request under way is dropped; both endpoints stay halted until cleared.
        stallTaken = true;
        receivingData = false;
        halt (false);
        halt (true);
    }
    // The endpoint answers with a stall: none of the bytes reach the device.
    if (isHalted (false))
        return OutResult::Stalled;

    taken = length;
    const bool accepted = receivingData ? receiveData (data, length, taken) : receiveRequest (data, length);
    if (! accepted)
        taken = 0;
    if (! accepted && isSilent())
        return OutResult::Pending; // it stopped in the middle of this transfer
    if (recordingOut)
        outTransfers.push_back ({ std::vector<uint8_t> (data, data + length), accepted && taken == length, taken });
    return accepted ? OutResult::Accepted : OutResult::Failed;
}

DeviceModel::InResult DeviceModel::sendIn (uint8_t* buffer, size_t maxLength, size_t& length)
{
    length = 0;
    if (isUnplugged())
        return InResult::Failed;
    if (isHalted (true))
        return InResult::Stalled;
    if (! replyPending || isSilent() || isReplyHeld())
        return InResult::Pending;

    length = std::min (maxLength, getPendingInBytes());
    if (length > 0)
        std::memcpy (buffer, outgoing.data() + outgoingSent, length);
    outgoingSent += length;

    if (getPendingInBytes() == 0)
        dropReply();
    return InResult::Data;
}

void DeviceModel::replug()
{
    request = {};
    receivingData = false;
    dataExpected = dataReceived = 0;
    transferOpen = false;
    busyCount.clear();
    dropReply();
    silent.store (false);
    halted[0] = halted[1] = false;
    unplugged.store (false);
}

// Whether this transfer of the data phase carries the block stallAtBlock names.
bool DeviceModel::stallsHere (size_t length) const
{
    const size_t carried = std::min (length, dataExpected - dataReceived);
    if (description.faults.stallAtBlock == 0 || stallTaken || carried == 0)
        return false;
    const uint64_t first = blocksReceived + dataReceived / request.blockBytes + 1;
    const uint64_t last = blocksReceived + (dataReceived + carried - 1) / request.blockBytes + 1;
    return description.faults.stallAtBlock >= first && description.faults.stallAtBlock <= last;
}

void DeviceModel::dropReply()
{
    outgoing.clear();
    outgoingSent = 0;
    replyPending = false;
    replyDue = {};
}

const std::vector<uint8_t>& DeviceModel::getRangeMemory (size_t rangeIndex) const
{
    // Static, so the reference returned for an unknown index stays valid.
    static const std::vector<uint8_t> none;
    return rangeIndex < memory.size() ? memory[rangeIndex] : none;
}

bool DeviceModel::receiveRequest (const uint8_t* data, size_t length)
{
    // Counted before the frame is checked, so a malformed request uses up a number too. The first
    // request is number 1.
    if (++transactions == description.faults.failAtTransaction)
    {
        // The request fails before it is parsed, so it leaves no transcript entry.
        unplug();
        return false;
    }

    // A new request ends whatever the previous reply left unsent, so a host that
    // read less than a whole reply is not answered with its stale tail.
    dropReply();

    request = {};
    // The command sits in bytes 8 and 9, so a malformed frame that reaches that far is still
    // listed under its command.
    request.command = length >= 10 ? readU16 (data + 8) : 0;

    // The length test comes first, since the other two read from the header. The total must then
    // be exact: 4 parameter words mean 8 bytes after the header, and one byte more makes the frame
    // malformed.
    const bool framed = length >= requestHeaderBytes && LittleEndian::readU32 (data) == Frame::requestSignature
                        && length == requestHeaderBytes + 2 * (size_t) readU16 (data + 10);
    if (! framed)
    {
        // Answered all the same, so that a host that sent garbage is not left waiting.
        transcript.push_back (request);
        Reply reply;
        reply.status = BadRequest;
        queueReply (std::move (reply));
        return true;
    }

    request.blockBytes = readU16 (data + 4);
    request.blockCount = readU16 (data + 6);
    for (size_t offset = requestHeaderBytes; offset < length; offset += 2)
        request.params.push_back (readU16 (data + offset));
    // Stored before any answer is made, because queueReply writes the status and the replied mark
    // into the last entry.
    transcript.push_back (request);

    const bool paramsFit = expectedParamWords (request.command) == (int) request.params.size();

    if (request.blockBytes != 0 && request.blockCount != 0)
    {
        // The data phase opens even for a request that will be refused: the reply comes only after
        // the last announced byte, and dataRefusal holds the verdict until then.
        receivingData = true;
        // Widened before multiplying, as 65535 * 65535 does not fit an int.
        dataExpected = (size_t) request.blockBytes * request.blockCount;
        dataReceived = 0;
        // Data sent with any other command is taken in and thrown away.
        dataRefusal = request.command == Commands::CmdProgramBlock && paramsFit ? checkBlockRequest()
                                                                                : refusalOf (request);
        return true;
    }

    if (! paramsFit)
    {
        Reply reply;
        reply.status = refusalOf (request);
        queueReply (std::move (reply));
        return true;
    }

    answer();
    if (transactions == description.faults.unplugDuringTransaction)
        unplug(); // the request took effect; its reply is lost
    if (transactions == description.faults.silentFromTransaction)
    {
        dropReply(); // the request took effect; its reply never comes
        // queueReply has already set this mark, so it is taken back; the recorded status stays.
        transcript.back().replied = false;
        silent.store (true);
    }
    return true;
}

uint16_t DeviceModel::checkBlockRequest() const
{
    // Has to be the first test: openRange and cursor mean something only while a transfer is open.
    if (! transferOpen)
        return NotOpen;
    if (request.blockBytes != 2u * description.fragmentWordSize)
        return BadBlockSize;

    // Computed in 64 bits so that a large block count cannot wrap round. With end 2 the limit is
    // 0x20000: from cursor 0x1FFE0 one block of 32 words just fits, while two reach 0x20020 and
    // are refused.
    const uint64_t rangeEnd = (uint64_t) description.ranges[openRange].end << 16;
    const uint64_t words = (uint64_t) request.blockCount * description.fragmentWordSize;
    return cursor + words > rangeEnd ? (uint16_t) OutOfRange : (uint16_t) Ok;
}

bool DeviceModel::receiveData (const uint8_t* data, size_t length, size_t& transferTaken)
{
    // Only bytes that belong to the announced data phase are looked at from here on.
    size_t taken = std::min (length, dataExpected - dataReceived);

    // Gone or silent in the middle of the data phase: what came before the middle
    // byte is written.
    const size_t middle = dataExpected / 2;
    // True for the one transfer that holds the middle byte. With 128 bytes due in transfers of 64,
    // byte 64 is in the second, which then contributes nothing.
    const bool atMiddle = dataReceived <= middle && middle < dataReceived + taken;
    const bool goneHere = atMiddle && transactions == description.faults.unplugDuringTransaction;
    const bool silentHere = atMiddle && transactions == description.faults.silentFromTransaction;
    if (goneHere || silentHere)
        taken = middle - dataReceived;

    // The check on taken protects the - 1 below from wrapping when no byte has arrived. A hit
    // returns before the copy, so nothing of this transfer is written.
    if (description.faults.failAtBlock != 0 && taken > 0)
    {
        // 1-based numbers of the first and the last block this transfer carries.
        const uint64_t first = blocksReceived + dataReceived / request.blockBytes + 1;
        // With 64-byte blocks, 3 blocks from earlier requests and 64 bytes received, a transfer of
        // 64 gives 3 + 127 / 64 + 1 = 5, the same as first.
        const uint64_t last = blocksReceived + (dataReceived + taken - 1) / request.blockBytes + 1;
        if (description.faults.failAtBlock >= first && description.faults.failAtBlock <= last)
        {
            unplug();
            return false;
        }
    }

    // A transfer ended short: the device takes the bytes up to the middle of
    // the block and ends the transfer there.
    bool endedShort = false;
    const uint64_t shortBlock = description.faults.shortWriteAtBlock;
    if (shortBlock > blocksReceived && shortBlock <= blocksReceived + request.blockCount && ! shortWriteTaken)
    {
        // Where the block's middle falls in this request's data phase.
        const uint64_t blockMiddle = (shortBlock - 1 - blocksReceived) * request.blockBytes + request.blockBytes / 2;
        // For block 2 of 64 bytes in the first data phase blockMiddle is 96, so a transfer
        // covering bytes 64 to 127 is taken for 32 bytes.
        if (blockMiddle >= dataReceived && blockMiddle < dataReceived + taken)
        {
            taken = (size_t) (blockMiddle - dataReceived);
            // The lasting flag matters because the next transfer starts exactly at blockMiddle;
            // without it that one would match again and be taken for 0 bytes, time after time.
            endedShort = shortWriteTaken = true;
        }
    }

    if (dataRefusal == Ok && taken > 0)
    {
        auto& image = memory[openRange];
        const uint32_t rangeStart = (uint32_t) description.ranges[openRange].start << 16;
        // The cursor stays at the request's first word during the whole data phase, and
        // dataReceived supplies the progress. With start 1, cursor 0x10020 and 64 bytes received,
        // the offset is 2 * 0x20 + 64 = 128.
        const size_t offset = 2 * (size_t) (cursor - rangeStart) + dataReceived;
        // Filling with 0xFF also covers a gap left when programming began beyond the end of the
        // image.
        if (image.size() < offset + taken)
            image.resize (offset + taken, 0xFF);
        std::memcpy (image.data() + offset, data, taken);
    }

    if (goneHere)
    {
        // The data phase is left open; replug() is what clears it.
        unplug();
        return false;
    }
    if (silentHere)
    {
        dataReceived += taken;
        silent.store (true);
        return false;
    }

    // Bytes past the announced data phase are ignored.
    dataReceived += taken;
    if (endedShort)
        transferTaken = taken;
    if (dataReceived < dataExpected)
        return true;

    receivingData = false;
    // Refused blocks count too, which keeps the block numbers used by the faults independent of
    // the status.
    blocksReceived += request.blockCount;
    if (dataRefusal == Ok)
    {
        const uint32_t words = (uint32_t) request.blockCount * description.fragmentWordSize;
        // The next block request carries no address and continues here. The addition cannot
        // overflow, since checkBlockRequest kept the sum within the range's end.
        cursor += words;
        wordsProgrammed += words;
    }

    Reply reply;
    reply.status = dataRefusal;
    queueReply (std::move (reply));
    return true;
}

// Runs only for a known command with the right number of parameters and no data phase, and always
// queues one reply.
void DeviceModel::answer()
{
    Reply reply;
    const auto& params = request.params;

    switch (request.command)
    {
        case Commands::CmdHello:
        case Commands::CmdIdentify:
            // One data word: the protocol version the device speaks.
            reply.words.push_back (1);
            break;

        case Commands::CmdGetProgrammer:
            if (params[0] != 1)
                reply.status = BadRequest;
            else
                answerProgrammer (reply);
            break;

        case Commands::CmdProgramBegin: answerBegin (reply); break;

        case Commands::CmdProgramEnd:
            // Judged before the transfer is closed, so a second programEnd gets NotOpen.
            reply.status = transferOpen ? Ok : NotOpen;
            transferOpen = false;
            break;

        case Commands::CmdProgramBlock:
            // A block request without blocks moves nothing.
            reply.status = transferOpen ? Ok : NotOpen;
            break;

        case Commands::CmdProgrammingDone: break;

        case Commands::CmdProgrammingFinalize:
            answerPolled (reply, description.finalize, pollKey (Commands::CmdProgrammingFinalize), 2);
            break;

        case Commands::CmdProgrammingVerify:
        {
            const auto& behaviour = description.verify;
            answerPolled (reply, behaviour, pollKey (Commands::CmdProgrammingVerify), 4);
            // No words means the operation completed as status 0 without data, which leaves
            // nowhere to put a value.
            if (! reply.words.empty())
            {
                const uint32_t value = behaviour.hasValue ? behaviour.value : wordsProgrammed;
                reply.words[2] = (uint16_t) (value >> 16); // high half first, as the host sends it
                reply.words[3] = (uint16_t) value;
            }
            break;
        }

        case Commands::CmdProgramState:
        {
            const uint16_t state = params[0];
            const auto& behaviour = stateBehaviour (state);
            answerPolled (reply, behaviour, pollKey (Commands::CmdProgramState, state), 4);
            if (! reply.words.empty())
            {
                // The value arrives high half first but leaves low half first: parameters 0x0001,
                // 0x2345 are echoed as 0x2345, 0x0001.
                const uint32_t received = ((uint32_t) params[3] << 16) | params[4];
                // A configured value wins over everything, then RestartQuery has its own, and any
                // other state echoes.
                const uint32_t value = behaviour.hasValue              ? behaviour.value
                                       : state == States::RestartQuery ? description.restartQueryValue
                                                                       : received;
                reply.words[2] = (uint16_t) value; // low half first in the state reply
                reply.words[3] = (uint16_t) (value >> 16);
                const bool busy = reply.words[0] != completeProgress;
                // On completion the empty string is padded to the full field, so busy and
                // completed replies have the same length.
                appendText (reply.words, busy ? behaviour.text : std::string(), statusTextBytes);
            }
            break;
        }

        default: reply.status = UnknownCommand; break;
    }

    queueReply (std::move (reply));
}

void DeviceModel::answerProgrammer (Reply& reply) const
{
    const bool layoutZero = description.descriptionLayout == 0;
    auto& words = reply.words;
    // Four leading words, then 8 words per range in layout 0 and 12 in any other: two ranges in
    // layout 1 make 4 + 24 = 28 words.
    words = { description.fragmentWordSize, (uint16_t) description.ranges.size(), description.descriptionLayout, 0 };

    for (auto& range : description.ranges)
    {
        words.push_back (range.start);
        words.push_back (range.end);
        if (! layoutZero)
            words.insert (words.end(), { range.targetType, 0, 0, 0 });
        appendText (words, range.name.substr (0, 12), 12);
    }
}

void DeviceModel::answerBegin (Reply& reply)
{
    // Low half first: parameters 0x0020, 0x0001 mean word address 0x10020.
    const uint32_t address = request.params[0] | ((uint32_t) request.params[1] << 16);
    // Any earlier transfer is closed even if the new address is refused, so blocks that follow a
    // failed begin get NotOpen.
    transferOpen = false;
    // Finalize and verify start their busy replies afresh for each begin; the counts of the polled
    // states carry on.
    busyCount.erase (pollKey (Commands::CmdProgrammingFinalize));
    busyCount.erase (pollKey (Commands::CmdProgrammingVerify));

    for (size_t i = 0; i < description.ranges.size(); ++i)
    {
        const auto& range = description.ranges[i];
        // The address may lie anywhere inside a range, and where ranges overlap the first one
        // listed is used.
        if (address >= ((uint32_t) range.start << 16) && address < ((uint32_t) range.end << 16))
        {
            transferOpen = true;
            openRange = i;
            cursor = address;
            wordsProgrammed = 0;
            return;
        }
    }
    reply.status = OutOfRange;
}

// Fills the first two words (progress, wait) of a record reply of dataWords words,
// or leaves the reply empty with status 0 for a completion configured that way.
void DeviceModel::answerPolled (Reply& reply, const BusyBehaviour& behaviour, uint32_t key, size_t dataWords)
{
    // Creates the count at 0 on the first poll; the reference lets the code below update it in
    // place.
    unsigned& given = busyCount[key];
    const unsigned busyReplies = behaviour.busyReplies();

    if (! behaviour.never && given >= busyReplies)
    {
        // Starts the cycle over: with 2 polls the replies run busy, busy, complete, and then busy
        // again.
        given = 0;
        if (behaviour.completeWithStatusZero)
            return;
        reply.status = Record;
        reply.words.assign (dataWords, 0);
        reply.words[0] = completeProgress;
        return;
    }

    // The number of busy replies given before this one. With 4 polls the progress is 0, 25, 50,
    // 75. A behaviour that never completes stays at the last step or at the last entry of its
    // list.
    const unsigned step = given++;
    uint16_t progress = 0;
    if (! behaviour.progress.empty())
        progress = behaviour.progress[std::min<size_t> (step, behaviour.progress.size() - 1)];
    else if (busyReplies > 0)
        progress = (uint16_t) (std::min (step, busyReplies - 1) * 100 / busyReplies);

    reply.status = Record;
    reply.words.assign (dataWords, 0);
    reply.words[0] = progress;
    reply.words[1] = behaviour.waitMs;
}

const BusyBehaviour& DeviceModel::stateBehaviour (uint16_t state) const
{
    // A state that is not described has no busy replies and completes on its first poll.
    static const BusyBehaviour immediate;
    const auto found = description.states.find (state);
    return found != description.states.end() ? found->second : immediate;
}

void DeviceModel::queueReply (Reply reply)
{
    const auto& faults = description.faults;
    const uint16_t command = request.command;

    if (repliesWithoutData (command))
        reply.words.resize (reply.words.size() + description.extraReplyWords, 0);
    if (command == faults.wrongStatusCommand)
        reply.status = faults.wrongStatus;
    if (command == faults.wrongLengthCommand)
    {
        const long wanted = (long) reply.words.size() + faults.extraDataWords;
        reply.words.resize ((size_t) std::max (0L, wanted), 0);
    }

    if (! transcript.empty())
        transcript.back().status = reply.status;
    if (command == faults.silentCommand)
        return;
    if (! transcript.empty())
        transcript.back().replied = true;

    dropReply();
    replyPending = true;
    if (transactions == faults.lateTransaction && faults.lateByMs != 0)
        replyDue = Clock::now() + std::chrono::milliseconds (faults.lateByMs);
    appendU16 (outgoing, command);
    appendU16 (outgoing, faults.shortForm ? Frame::shortReplyTag : Frame::longReplyTag);
    appendU16 (outgoing, 0);
    appendU16 (outgoing, reply.status);

    if (! faults.shortForm)
    {
        long declared = (long) reply.words.size();
        if (command == faults.wrongDeclaredCommand)
            declared += faults.declaredWordsDelta;
        appendU16 (outgoing, (uint16_t) std::clamp (declared, 0L, 0xFFFFL));
    }

    for (auto word : reply.words)
        appendU16 (outgoing, word);

    if (command == faults.untaggedCommand)
        outgoing[2] = outgoing[3] = 0;
    if (command == faults.cutReplyCommand)
        outgoing.resize (std::min<size_t> (outgoing.size(), faults.cutReplyBytes));
}

std::string transcriptLine (const TranscriptEntry& entry)
{
    const auto hex4 = [] (unsigned value) {
        char text[8];
        // The mask guarantees four digits, which fit the buffer together with the terminator.
        std::snprintf (text, sizeof (text), "%04X", value & 0xFFFF);
        return std::string (text);
    };
    auto line = hex4 (entry.command);
    for (const auto word : entry.params)
        line += ' ' + hex4 (word);
    if (entry.blockCount != 0)
        line += " blocks " + std::to_string (entry.blockCount) + 'x' + std::to_string (entry.blockBytes);
    // A status of 0 is also Ok, so an unanswered request is told apart by words, even where a
    // status was recorded for it.
    return line + (entry.replied ? " status " + std::to_string (entry.status) : std::string (" no reply"));
}

} // namespace emu
