// The device is replaced by the fuzzer's input: every pipe write may fail, every
// read delivers any number of bytes with any content (often shaped like a reply,
// so that the deep paths are reached), and the input also chooses the requests.
// Besides ASan's and UBSan's checks, the harness traps when an accessor claims
// more reply words than the reply buffer holds.

#include "VireoRpcCore.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{

class FuzzedDevice : public VireoRpcCore::UsbDevice_Core
{
public:
    explicit FuzzedDevice (FuzzedDataProvider& source) : input (source) {}

    // The reply accessors stay inside the reply that was received.
    void checkReply() const
    {
        const unsigned words = getReplyWordCount();
        if (words == 0)
            return;

        const uint16_t* reply = getReply();
        const auto* start = replyBuffer.get();
        if (reply == nullptr || reply < start || (size_t) (reply - start) + words > replyLength
            || replyLength * 2 > replyCapacity)
            __builtin_trap();

        volatile uint32_t sum = 0;
        for (unsigned i = 0; i < words; ++i)
            sum = sum + reply[i];
    }

protected:
    // Every transfer comes back at once, as the fuzzer's bytes say.
    bool startTransfer (Transfer& transfer) override
    {
        transfer.completed = input.ConsumeIntegral<uint8_t>() != 0;
        transfer.actual = transfer.completed && ! transfer.in ? transfer.length : 0;
        if (transfer.completed && transfer.in)
            transfer.actual = fillReply (transfer.buffer, transfer.length);
        back.push_back (&transfer);
        return true;
    }

    Transfer* waitForCompletion (int) override
    {
        if (back.empty())
            return nullptr;
        auto* transfer = back.front();
        back.erase (back.begin());
        return transfer;
    }

    void abortTransfers() override {}

    uint32_t fillReply (uint8_t* buffer, uint32_t maxLength)
    {
        const uint32_t received = input.ConsumeIntegralInRange<uint32_t> (0, maxLength);
        const auto bytes = input.ConsumeBytes<uint8_t> (received);
        if (! bytes.empty())
            std::memcpy (buffer, bytes.data(), bytes.size());
        std::memset (buffer + bytes.size(), 0, received - bytes.size());

        // Mostly shaped like a reply: a tag and a small word count.
        const uint8_t shape = input.ConsumeIntegral<uint8_t>();
        if (received >= 4 && shape < 200)
        {
            buffer[2] = 0x53 + (shape & 0x20); // "St" or "st"
            buffer[3] = 0x74;
        }
        if (received >= 10 && shape < 100)
        {
            const uint16_t words = input.ConsumeIntegralInRange<uint16_t> (0, 700);
            buffer[8] = (uint8_t) words;
            buffer[9] = (uint8_t) (words >> 8);
        }
        return received;
    }

    bool pipeFlushRead() override { return input.ConsumeBool(); }

private:
    FuzzedDataProvider& input;
    std::vector<Transfer*> back;
};

class FuzzRoot : public VireoRpcCore
{
public:
    Enumerator* EnumerateCompatibleDevices (uint16_t, uint16_t) override { return nullptr; }
    double getTimeStamp() const override { return 0; }
};

void checkRanges (const VireoRpc::VireoProgrammer& programmer)
{
    for (unsigned i = 0; i < programmer.getNumRanges(); ++i)
    {
        const auto* range = programmer.getRange ((int) i);
        if (range->name[12] != 0 || range->name[15] != 0 || (range->start & 0xFFFF) != 0 || (range->end & 0xFFFF) != 0)
            __builtin_trap();
    }
}

// Data for the blocks: the most any request below can send, made once, so that
// an input of many large requests does not spend its time in the allocator.
const std::vector<uint8_t>& blockData()
{
    static const std::vector<uint8_t> data (70000u * 2 * 4, 0x5A);
    return data;
}

void runCommands (FuzzedDataProvider& input, FuzzedDevice& device, const VireoRpc::VireoProgrammer& programmer)
{
    using Programmer = VireoRpc::VireoProgrammer;
    const uint8_t* data = blockData().data();

    while (input.remaining_bytes() > 0)
    {
        auto* range = programmer.getNumRanges() > 0 ? programmer.getRange (
                          (int) input.ConsumeIntegralInRange<unsigned> (0, programmer.getNumRanges() - 1))
                                                    : nullptr;

        switch (input.ConsumeIntegralInRange<int> (0, 8))
        {
            case 0:
            {
                Programmer::ProgramState state;
                state.value = input.ConsumeIntegral<uint32_t>();
                const auto text = input.ConsumeBytes<char> (sizeof (state.text));
                std::copy (text.begin(), text.end(), state.text);
                programmer.programState ((Programmer::eProgramState) input.ConsumeIntegralInRange<int> (1, 7), state);
                break;
            }
            case 1: programmer.programmingDone(); break;
            case 2:
                if (range != nullptr)
                    range->programBegin (input.ConsumeIntegral<uint32_t>());
                break;
            case 3:
                if (range != nullptr)
                {
                    // The fragment size mostly, sometimes another, a few blocks.
                    const unsigned words = input.ConsumeBool() ? range->getFragmentWordSize()
                                                               : input.ConsumeIntegralInRange<unsigned> (0, 70000);
                    const unsigned blocks = input.ConsumeIntegralInRange<unsigned> (0, 4);
                    range->programBlock (input.ConsumeBool() ? data : nullptr, words, blocks);
                }
                break;
            case 4:
                if (range != nullptr)
                    range->programEnd();
                break;
            case 5:
                if (range != nullptr)
                {
                    Programmer::Finalize record;
                    range->programmingFinalize (record);
                }
                break;
            case 6:
                if (range != nullptr)
                {
                    Programmer::Verify record;
                    range->programmingVerify (record);
                }
                break;
            case 7:
            {
                // A raw transaction with any arguments, the refused ones included.
                std::vector<uint16_t> params (input.ConsumeIntegralInRange<size_t> (0, 70));
                for (auto& word : params)
                    word = input.ConsumeIntegral<uint16_t>();
                const uint32_t paramBytes = input.ConsumeIntegralInRange<uint32_t> (0, 140);
                const uint32_t blockBytes = input.ConsumeIntegralInRange<uint32_t> (0, 70000);
                const uint32_t blockCount = input.ConsumeIntegralInRange<uint32_t> (0, 3);
                // Never more parameter bytes than there are; null parameters with a
                // non-zero count are refused before they are read.
                const uint32_t available = (uint32_t) params.size() * 2;
                device.UsbTransact (input.ConsumeIntegral<uint16_t>(), params.empty() ? nullptr : params.data(),
                                    params.empty() ? paramBytes : std::min (paramBytes, available),
                                    input.ConsumeBool() ? data : nullptr, blockBytes, blockCount);
                break;
            }
            default: checkRanges (programmer); break;
        }
        device.checkReply();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* bytes, size_t size)
{
    FuzzedDataProvider input (bytes, size);
    auto* device = new FuzzedDevice (input);
    FuzzRoot root;

    auto* programmer = root.getProgrammer (device);
    device->checkReply();
    if (programmer != nullptr)
    {
        checkRanges (*programmer);
        runCommands (input, *device, *programmer);
        // The device goes first, as the dialog releases it; the programmer must not touch it.
        device->Release();
        programmer->Release();
        return 0;
    }

    // No programmer: the accessors and the frame still take whatever comes.
    while (input.remaining_bytes() > 0)
    {
        device->UsbTransact (input.ConsumeIntegral<uint16_t>(), nullptr, 0, nullptr, 0, 0);
        device->checkReply();
    }
    device->Release();
    return 0;
}
