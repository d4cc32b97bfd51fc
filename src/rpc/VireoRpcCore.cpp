#include "VireoRpcCore.h"

#include <atomic>

#include "LittleEndian.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>

namespace
{

using LittleEndian::readU16;
using LittleEndian::writeU16;

} // namespace

//==============================================================================
// The root and its devices.

VireoRpcCore::VireoRpcCore() : session (std::make_shared<Session>())
{
}

VireoRpcCore::~VireoRpcCore()
{
    session->cancelTransfers();
}

double VireoRpcCore::getTimeStamp() const
{
    return std::chrono::duration<double> (Clock::now().time_since_epoch()).count();
}

void VireoRpcCore::cancelTransfers()
{
    session->cancelTransfers();
}

void VireoRpcCore::Session::add (UsbDevice_Core* device)
{
    const std::lock_guard<std::mutex> lock (mutex);
    devices.insert (device);
}

void VireoRpcCore::Session::remove (UsbDevice_Core* device)
{
    const std::lock_guard<std::mutex> lock (mutex);
    devices.erase (device);
}

void VireoRpcCore::Session::cancelTransfers()
{
    // A device leaving its destructor first removes itself under this lock, so
    // every device reached here is alive.
    const std::lock_guard<std::mutex> lock (mutex);
    for (auto* device : devices)
        device->cancelTransfers();
}

VireoRpcCore::UsbDevice_Core::UsbDevice_Core (std::shared_ptr<Session> sessionToJoin)
    : session (std::move (sessionToJoin))
{
    for (auto& transfer : transfers)
        transfer.owner = this;
    if (session != nullptr)
        session->add (this);
}

VireoRpcCore::UsbDevice_Core::~UsbDevice_Core()
{
    // A backend ends its transfers before its handles go; a device without
    // handles (a test's) may not have.
    if (! ended && session != nullptr)
        session->remove (this);
}

void VireoRpcCore::UsbDevice_Core::endTransfers()
{
    if (ended)
        return;
    ended = true;
    if (session != nullptr)
        session->remove (this);
    cancelTransfers();
    std::unique_lock<std::mutex> lock (transportMutex);
    idle.wait (lock, [this] { return ! busy; });
}

namespace
{
std::atomic<int> shortenedTransferTimeoutMs { 0 };
} // namespace

void VireoRpcCore::UsbDevice_Core::shortenTransferTimeout (int milliseconds)
{
    shortenedTransferTimeoutMs = milliseconds;
}

int VireoRpcCore::UsbDevice_Core::currentTransferTimeoutMs()
{
    const int shortened = shortenedTransferTimeoutMs.load();
    return shortened > 0 ? shortened : transferTimeoutMs;
}

void VireoRpcCore::UsbDevice_Core::cancelTransfers()
{
    const std::lock_guard<std::mutex> lock (transportMutex);
    cancelled = true;
    if (busy)
        abortTransfers();
}

void VireoRpcCore::UsbDevice_Core::limitTransfersUnderWay (size_t limit)
{
    transferLimit = limit < 1 ? 1 : (limit > maxTransfersUnderWay ? maxTransfersUnderWay : limit);
}

//==============================================================================
// The transport.

struct VireoRpcCore::UsbDevice_Core::Plan
{
    const uint8_t* head = nullptr;
    uint32_t headBytes = 0;
    const uint8_t* blocks = nullptr;
    uint32_t blockBytes = 0;
    uint32_t blockCount = 0;
    uint8_t* read = nullptr;
    uint32_t readBytes = 0;

    size_t size() const { return (head != nullptr ? 1u : 0u) + blockCount + (read != nullptr ? 1u : 0u); }

    // Transfer index of the plan, in the order they go out.
    void describe (size_t index, Transfer& transfer) const
    {
        transfer.order = index;
        transfer.completed = false;
        transfer.stalled = false;
        transfer.actual = 0;
        if (head != nullptr && index == 0)
        {
            transfer.in = false;
            transfer.buffer = const_cast<uint8_t*> (head); // an OUT transfer only reads it
            transfer.length = headBytes;
            return;
        }
        const size_t block = index - (head != nullptr ? 1 : 0);
        if (block < blockCount)
        {
            transfer.in = false;
            transfer.buffer = const_cast<uint8_t*> (blocks + block * (size_t) blockBytes);
            transfer.length = blockBytes;
            return;
        }
        transfer.in = true;
        transfer.buffer = read;
        transfer.length = readBytes;
    }
};

bool VireoRpcCore::UsbDevice_Core::pipeWrite (const uint8_t* bytes, uint32_t length)
{
    Plan plan;
    plan.head = bytes;
    plan.headBytes = length;
    uint32_t received = 0;
    return carryOut (plan, received);
}

bool VireoRpcCore::UsbDevice_Core::pipeRead (uint8_t* buffer, uint32_t maxLength, uint32_t& received)
{
    Plan plan;
    plan.read = buffer;
    plan.readBytes = maxLength;
    return carryOut (plan, received);
}

bool VireoRpcCore::UsbDevice_Core::pipeWriteQueued (const uint8_t* request, uint32_t requestBytes, const uint8_t* data,
                                                    uint32_t blockBytes, uint32_t blockCount, uint8_t* reply,
                                                    uint32_t replyMax, uint32_t& received)
{
    Plan plan;
    plan.head = request;
    plan.headBytes = requestBytes;
    plan.blocks = data;
    plan.blockBytes = blockBytes;
    plan.blockCount = blockCount;
    plan.read = reply;
    plan.readBytes = replyMax;
    return carryOut (plan, received);
}

// The writes go out in order on the OUT pipe with up to transferLimit under
// way at once, and the read is started behind the last write. The first
// failure, a cancel, or the time-out passing without any transfer coming back
// aborts everything under way and starts nothing more; the call returns only
// once every started transfer has come back. A write that moved fewer bytes
// than it carried is a failure: the device did not get what the request
// announced.
bool VireoRpcCore::UsbDevice_Core::carryOut (const Plan& plan, uint32_t& received)
{
    received = 0;
    {
        const std::lock_guard<std::mutex> lock (transportMutex);
        if (cancelled)
            return false;
    }
    if (! beginTransfers())
        return false;

    Transfer* spare[maxTransfersUnderWay];
    size_t spareCount = 0;
    for (size_t slot = transferLimit; slot-- > 0;)
        spare[spareCount++] = &transfers[slot];

    const auto timeout = std::chrono::milliseconds (requestTimeoutMs);
    auto lastProgress = Clock::now();

    const size_t total = plan.size();
    size_t next = 0; // the next transfer of the plan to start
    size_t underWay = 0;
    bool failed = false;
    bool aborted = false;
    bool readDone = false;
    bool stalled = false;
    for (;;)
    {
        while (! failed && next < total && spareCount > 0)
        {
            Transfer& transfer = *spare[spareCount - 1];
            plan.describe (next, transfer);
            const std::lock_guard<std::mutex> lock (transportMutex);
            transfer.underWay = ! cancelled;
            if (cancelled || ! startTransfer (transfer))
            {
                transfer.underWay = false;
                // One that stalled within the call never comes back, but its halt stays.
                stalled = stalled || transfer.stalled;
                failed = true;
                break;
            }
            --spareCount;
            ++underWay;
            ++next;
        }

        if (failed && ! aborted && underWay > 0)
        {
            // Nothing behind the failure may reach the device.
            const std::lock_guard<std::mutex> lock (transportMutex);
            abortTransfers();
            aborted = true;
        }
        if (underWay == 0)
            break;

        const auto waited = Clock::now() - lastProgress;
        if (! failed && waited >= timeout)
        {
            // The device stopped answering: given up as if it were unplugged.
            failed = true;
            timedOut = true;
            continue;
        }
        // While the aborted transfers come back, in short turns.
        const int wait = failed ? 100
                                : (int) std::chrono::duration_cast<std::chrono::milliseconds> (timeout - waited).count()
                                      + 1;
        Transfer* back = waitForCompletion (wait);
        if (back == nullptr)
            continue;

        {
            const std::lock_guard<std::mutex> lock (transportMutex);
            back->underWay = false;
        }
        lastProgress = Clock::now();
        --underWay;
        spare[spareCount++] = back;
        if (back->in)
        {
            received = back->actual < back->length ? back->actual : back->length;
            readDone = back->completed;
        }
        if (! back->completed || (! back->in && back->actual != back->length))
            failed = true;
        stalled = stalled || back->stalled;
    }

    // Nothing is under way any more: the halt can be cleared on both pipes.
    if (stalled)
        clearHalts();
    finishTransfers();
    return ! failed && next == total && (plan.read == nullptr || readDone);
}

//==============================================================================
// The transaction frame.

std::unique_ptr<char[]> VireoRpcCore::UsbDevice_Core::copyString (const char* text)
{
    if (text == nullptr)
        return nullptr;

    const size_t size = std::strlen (text) + 1;
    auto copy = std::make_unique<char[]> (size);
    std::memcpy (copy.get(), text, size);
    return copy;
}

std::unique_ptr<char[]> VireoRpcCore::UsbDevice_Core::decodeString (const uint8_t* descriptor, size_t received)
{
    if (descriptor == nullptr || received < 2 || descriptor[1] != stringDescriptorType)
        return nullptr;

    // The whole units bLength declares, as far as their low bytes arrived.
    const size_t declared = descriptor[0] > 2 ? (descriptor[0] - 2u) / 2 : 0;
    size_t characters = 0;
    while (characters < declared && 2 + 2 * characters < received && descriptor[2 + 2 * characters] != 0)
        ++characters;
    if (characters == 0)
        return nullptr;

    auto text = std::make_unique<char[]> (characters + 1);
    for (size_t i = 0; i < characters; ++i)
        text[i] = static_cast<char> (descriptor[2 + 2 * i]);
    text[characters] = 0;
    return text;
}

uint16_t VireoRpcCore::UsbDevice_Core::decodeFirstLanguage (const uint8_t* descriptor, size_t received)
{
    if (descriptor == nullptr || received < 4 || descriptor[0] < 4 || descriptor[1] != stringDescriptorType)
        return 0;
    return readU16 (descriptor + 2);
}

// Latches the first failed transfer.
bool VireoRpcCore::UsbDevice_Core::transferred (bool completed)
{
    if (! completed)
        transferFailed = true;
    return completed;
}

// Room for a reply of totalBytes: the buffer starts at 512 bytes, doubles as
// needed and never shrinks, so a run of transactions allocates only for a reply
// larger than any before. Old contents are not kept.
void VireoRpcCore::UsbDevice_Core::reserveReply (uint32_t totalBytes)
{
    if (replyCapacity >= totalBytes)
        return;

    replyBuffer.reset();
    uint32_t capacity = replyCapacity == 0 ? firstReadBytes : replyCapacity;
    while (capacity < totalBytes)
        capacity *= 2;

    replyBuffer = std::make_unique<uint16_t[]> (capacity / 2);
    replyCapacity = capacity;
}

uint16_t VireoRpcCore::UsbDevice_Core::replyTag() const
{
    return replyLength >= 2 ? readU16 (replyBytes() + 2) : 0;
}

// A second thread arriving while a request is under way breaks the device's
// one-thread rule: it is refused before it touches the device or the reply,
// rather than mixing two transactions (a request without data is two calls
// of the transport, a write and a read, and nothing may come between them).
bool VireoRpcCore::UsbDevice_Core::UsbTransact (uint16_t command, const uint16_t* params, uint32_t paramBytes,
                                                const uint8_t* data, uint32_t blockBytes, uint32_t blockCount)
{
    {
        const std::lock_guard<std::mutex> lock (transportMutex);
        if (busy)
            return false;
        busy = true;
    }
    const bool result = transact (command, params, paramBytes, data, blockBytes, blockCount);
    {
        const std::lock_guard<std::mutex> lock (transportMutex);
        busy = false;
    }
    idle.notify_all();
    return result;
}

bool VireoRpcCore::UsbDevice_Core::transact (uint16_t command, const uint16_t* params, uint32_t paramBytes,
                                             const uint8_t* data, uint32_t blockBytes, uint32_t blockCount)
{
    if (transferFailed)
        return false;

    replyLength = 0;
    replyWhole = false;
    using Commands = VireoProgrammer_Core;
    const bool discovery = command == Commands::CmdHello || command == Commands::CmdIdentify
                           || command == Commands::CmdGetProgrammer;
    requestTimeoutMs = discovery ? discoveryTimeoutMs : currentTransferTimeoutMs();

    if (data == nullptr || blockBytes == 0 || blockCount == 0)
    {
        data = nullptr;
        blockBytes = 0;
        blockCount = 0;
    }

    if ((params == nullptr) != (paramBytes == 0) || paramBytes > maxParamBytes || paramBytes % 2 != 0)
        return false;

    // Larger block fields would go out cut to 16 bits, and the device would expect
    // other data than follows: refused before anything is sent.
    if (blockBytes > maxBlockField || blockCount > maxBlockField)
        return false;

    pipeFlushRead();

    uint8_t request[requestHeaderBytes + maxParamBytes];
    LittleEndian::writeU32 (request, requestSignature);
    writeU16 (request + 4, blockBytes);
    writeU16 (request + 6, blockCount);
    writeU16 (request + 8, command);
    writeU16 (request + 10, paramBytes / 2);
    writeU16 (request + 12, 0);
    writeU16 (request + 14, 0);
    if (paramBytes != 0)
        std::memcpy (request + requestHeaderBytes, params, paramBytes);
    const uint32_t requestBytes = requestHeaderBytes + paramBytes;

    uint8_t work[firstReadBytes];
    uint32_t received = 0;
    const bool sent = data != nullptr ? pipeWriteQueued (request, requestBytes, data, blockBytes, blockCount, work,
                                                         firstReadBytes, received)
                                      : pipeWrite (request, requestBytes) && pipeRead (work, firstReadBytes, received);
    if (! transferred (sent))
        return false;
    received = std::min (received, firstReadBytes);

    // A reply too short to hold bytes 6-7 has no status; reusing the request's bytes
    // or the previous status could pass for success.
    replyStatus = received >= shortReplyHeaderBytes ? readU16 (work + 6) : noReplyStatus;

    // Only a long reply whose word count arrived declares its own length.
    const bool longForm = received >= longReplyHeaderBytes && readU16 (work + 2) == longReplyTag;
    const uint32_t total = longForm ? longReplyHeaderBytes + 2u * readU16 (work + 8) : received;

    reserveReply (total);
    // A long reply is cut at its declared end.
    if (const uint32_t kept = std::min (received, total); kept != 0)
        std::memcpy (replyBytes(), work, kept);

    if (total > received)
    {
        const uint32_t offset = received & ~1u;
        const uint32_t wanted = total - received;
        uint32_t secondReceived = 0;
        if (! transferred (pipeRead (replyBytes() + offset, wanted, secondReceived)))
            return false;

        // What the device did not deliver reads as zeros, not as an older reply.
        const uint32_t filled = offset + std::min (secondReceived, wanted);
        std::memset (replyBytes() + filled, 0, total - filled);
        replyWhole = secondReceived >= wanted;
    }
    else
    {
        replyWhole = true;
    }

    replyLength = total / 2;
    return true;
}

unsigned VireoRpcCore::UsbDevice_Core::getReplyWordCount() const
{
    if (replyLength < shortReplyHeaderBytes / 2)
        return 0;

    switch (replyTag())
    {
        case shortReplyTag: return replyLength - shortReplyHeaderBytes / 2;
        case longReplyTag:
            // The declared count, which never exceeds what the buffer holds: the
            // reply length was taken from it (a reply too short for it has none).
            return replyLength >= longReplyHeaderBytes / 2
                       ? std::min<unsigned> (readU16 (replyBytes() + 8), replyLength - longReplyHeaderBytes / 2)
                       : 0;
        default: return 0;
    }
}

const uint16_t* VireoRpcCore::UsbDevice_Core::getReply() const
{
    if (replyBuffer == nullptr)
        return nullptr;
    return replyBuffer.get() + (replyTag() == longReplyTag ? longReplyHeaderBytes : shortReplyHeaderBytes) / 2;
}

//==============================================================================
// Programmer discovery.

namespace
{

constexpr uint32_t descriptionHeaderBytes = 8;
constexpr uint32_t layoutZeroEntryBytes = 16;
constexpr uint32_t layoutOneEntryBytes = 24;
constexpr size_t rangeNameBytes = 12;

void fillRange (VireoRpc::VireoProgrammer::RangeInfo& range, const uint8_t* entry, bool layoutOne)
{
    range.start = (uint32_t) readU16 (entry) << 16;
    range.end = (uint32_t) readU16 (entry + 2) << 16;
    range.targetType = layoutOne ? readU16 (entry + 4) : 0;

    const uint8_t* name = entry + (layoutOne ? 12 : 4);
    std::memset (range.name, 0, sizeof (range.name));
    for (size_t i = 0; i < rangeNameBytes && name[i] != 0; ++i)
        range.name[i] = (char) name[i];
}

} // namespace

VireoRpc::VireoProgrammer* VireoRpcCore::discoverProgrammer (UsbDevice* device)
{
    if (device == nullptr)
        return nullptr;
    using Commands = VireoProgrammer_Core;
    if (device->UsbTransact (Commands::CmdHello, nullptr, 0, nullptr, 0, 0) && device->getReplyWordCount() >= 1)
        device->UsbTransact (Commands::CmdIdentify, nullptr, 0, nullptr, 0, 0);
    return getProgrammer (device);
}

VireoRpc::VireoProgrammer* VireoRpcCore::getProgrammer (UsbDevice* device)
{
    if (device == nullptr)
        return nullptr;

    // Its reply is not used; a failed transfer still stops the next request
    // through the device's latch.
    device->UsbTransact (VireoProgrammer_Core::CmdIdentify, nullptr, 0, nullptr, 0, 0);

    const uint16_t descriptionRequest = 1;
    if (! device->UsbTransact (VireoProgrammer_Core::CmdGetProgrammer, &descriptionRequest, 2, nullptr, 0, 0))
        return nullptr;

    // Four words (fragment size, range count, layout, one unused) come before the entries.
    // A description that came up short would describe ranges of zeros.
    const uint32_t words = device->getReplyWordCount();
    if (words < descriptionHeaderBytes / 2 || ! device->isReplyWhole())
        return nullptr;

    const uint16_t* description = device->getReply();
    const uint32_t rangeCount = description[1];
    const uint16_t layout = description[2];

    // A layout-1 description of another length is refused, not read as layout 0.
    uint32_t entryBytes = 0;
    if (layout == 1 && 2 * words == descriptionHeaderBytes + layoutOneEntryBytes * rangeCount)
        entryBytes = layoutOneEntryBytes;
    else if (layout == 0 && 2 * words == descriptionHeaderBytes + layoutZeroEntryBytes * rangeCount)
        entryBytes = layoutZeroEntryBytes;
    else
        return nullptr;

    auto* programmer = new VireoProgrammer_Core (device, description[0], rangeCount);
    const auto* entries = reinterpret_cast<const uint8_t*> (description) + descriptionHeaderBytes;
    for (uint32_t i = 0; i < rangeCount; ++i)
        fillRange (programmer->ranges[i], entries + i * entryBytes, entryBytes == layoutOneEntryBytes);

    return programmer;
}

//==============================================================================
// The programming commands.

namespace
{

constexpr uint16_t statusComplete = 0;
constexpr uint16_t statusRecord = 1;
constexpr size_t stateTextBytes = sizeof (VireoRpc::VireoProgrammer::ProgramState::text);

bool sendCommand (VireoRpc::UsbDevice& device, uint16_t command, const uint16_t* params = nullptr,
                  uint32_t paramWords = 0)
{
    return device.UsbTransact (command, params, paramWords * 2, nullptr, 0, 0);
}

// One record request (finalize, verify, state). The reply is judged by its status:
// 0 means complete and leaves the record as it is (true); 1 with exactly
// replyWords data words hands them to update, which overwrites the record
// (true); any other answer leaves the record unchanged (false).
template <typename Update>
bool recordRequest (VireoRpc::UsbDevice& device, uint16_t command, const uint16_t* params, uint32_t paramWords,
                    unsigned replyWords, Update update)
{
    if (! sendCommand (device, command, params, paramWords))
        return false;

    const uint16_t status = device.getReplyStatus();
    if (status == statusComplete)
        return true;
    if (status != statusRecord || device.getReplyWordCount() != replyWords)
        return false;

    update (device.getReply());
    return true;
}

} // namespace

VireoRpcCore::VireoProgrammer_Core::VireoProgrammer_Core (UsbDevice* deviceToUse, uint32_t fragmentWords,
                                                          uint32_t rangeCount)
    : device (deviceToUse), fragmentWordSize (fragmentWords), numRanges (rangeCount)
{
    if (numRanges == 0)
        return;

    ranges = std::make_unique<RangeInfo_Core[]> (numRanges);
    for (uint32_t i = 0; i < numRanges; ++i)
        ranges[i].programmer = this;
}

bool VireoRpcCore::VireoProgrammer_Core::programmingDone() const
{
    return sendCommand (*device, CmdProgrammingDone);
}

bool VireoRpcCore::VireoProgrammer_Core::programState (eProgramState state, ProgramState& record) const
{
    uint16_t params[5 + stateTextBytes / 2] = { (uint16_t) state, record.progress, record.waitMs,
                                                (uint16_t) (record.value >> 16), (uint16_t) record.value };
    for (size_t i = 0; i < stateTextBytes / 2; ++i)
        params[5 + i] = (uint16_t) ((uint8_t) record.text[2 * i] | ((uint8_t) record.text[2 * i + 1] << 8));

    return recordRequest (*device, CmdProgramState, params, (uint32_t) std::size (params), 4 + stateTextBytes / 2,
                          [&record] (const uint16_t* reply) {
                              record.progress = reply[0];
                              record.waitMs = reply[1];
                              // Low half first here, unlike the request.
                              record.value = reply[2] | ((uint32_t) reply[3] << 16);
                              for (size_t i = 0; i < stateTextBytes / 2; ++i)
                              {
                                  record.text[2 * i] = (char) (uint8_t) reply[4 + i];
                                  record.text[2 * i + 1] = (char) (uint8_t) (reply[4 + i] >> 8);
                              }
                          });
}

bool VireoRpcCore::VireoProgrammer_Core::RangeInfo_Core::programBegin (unsigned address) const
{
    const uint16_t params[] = { (uint16_t) address, (uint16_t) (address >> 16) };
    return sendCommand (*programmer->device, CmdProgramBegin, params, 2);
}

bool VireoRpcCore::VireoProgrammer_Core::RangeInfo_Core::programBlock (const uint8_t* data, unsigned words,
                                                                       unsigned blocks) const
{
    // A block without words would go out as a request without data and be
    // answered as written (a device that reports a fragment size of 0).
    if (words != programmer->fragmentWordSize || words == 0)
        return false;

    // A frame carries at most 65535 blocks of at most 65535 bytes; and blocks
    // without data would be reported as sent.
    const uint64_t blockBytes = 2ull * words;
    if (blockBytes > UsbDevice_Core::maxBlockField || blocks > UsbDevice_Core::maxBlockField
        || (data == nullptr && blocks != 0))
        return false;

    return programmer->device->UsbTransact (CmdProgramBlock, nullptr, 0, data, (uint32_t) blockBytes, blocks);
}

bool VireoRpcCore::VireoProgrammer_Core::RangeInfo_Core::programEnd() const
{
    return sendCommand (*programmer->device, CmdProgramEnd);
}

bool VireoRpcCore::VireoProgrammer_Core::RangeInfo_Core::programmingDone() const
{
    return programmer->programmingDone();
}

bool VireoRpcCore::VireoProgrammer_Core::RangeInfo_Core::programmingFinalize (Finalize& record) const
{
    const uint16_t params[] = { record.progress, record.waitMs };
    return recordRequest (*programmer->device, CmdProgrammingFinalize, params, 2, 2, [&record] (const uint16_t* reply) {
        record.progress = reply[0];
        record.waitMs = reply[1];
    });
}

bool VireoRpcCore::VireoProgrammer_Core::RangeInfo_Core::programmingVerify (Verify& record) const
{
    const uint16_t params[] = { record.progress, record.waitMs, (uint16_t) (record.value >> 16),
                                (uint16_t) record.value };
    return recordRequest (*programmer->device, CmdProgrammingVerify, params, 4, 4, [&record] (const uint16_t* reply) {
        record.progress = reply[0];
        record.waitMs = reply[1];
        // High half first, as sent.
        record.value = ((uint32_t) reply[2] << 16) | reply[3];
    });
}

unsigned VireoRpcCore::VireoProgrammer_Core::RangeInfo_Core::getFragmentWordSize() const
{
    return programmer->fragmentWordSize;
}
