// The transport under a request: what it counts as delivered, who may start
// transfers on a device, and from when its time-out runs. Over the in-process
// backend and the real device model.

#include "RpcTestSupport.h"

#include <chrono>
#include <future>
#include <thread>

using namespace rpctest;
using Transport = VireoRpcCore::UsbDevice_Core;
using TransportClock = VireoRpcCore::Clock;

namespace
{

constexpr unsigned transportBlockWords = 32; // smallDevice()'s fragment
constexpr unsigned transportBlockBytes = transportBlockWords * 2;

// The transfer time-out of the requests a test makes, and back to the
// default afterwards.
class ShortTransportTimeout
{
public:
    explicit ShortTransportTimeout (int milliseconds) { Transport::shortenTransferTimeout (milliseconds); }
    ~ShortTransportTimeout() { Transport::shortenTransferTimeout (0); }
};

// A device that answers slowly but steadily: each transfer comes back no
// sooner than step after the one before it, however early the model
// completed it, as over a bus the device keeps busy.
class PacedDevice : public VireoRpcInProcess::UsbDevice_InProcess
{
public:
    PacedDevice (std::shared_ptr<emu::DeviceModel> modelToUse, std::chrono::milliseconds pace)
        : UsbDevice_InProcess (std::move (modelToUse)), step (pace)
    {
    }

protected:
    Transfer* waitForCompletion (int timeoutMs) override
    {
        const auto until = TransportClock::now() + std::chrono::milliseconds (timeoutMs);
        if (due > until)
        {
            std::this_thread::sleep_until (until);
            return nullptr;
        }
        std::this_thread::sleep_until (due);
        auto* back = UsbDevice_InProcess::waitForCompletion (timeoutMs);
        if (back != nullptr)
            due = TransportClock::now() + step;
        return back;
    }

private:
    const std::chrono::milliseconds step;
    TransportClock::time_point due {};
};

const VireoRpc::VireoProgrammer::RangeInfo* openFirmwareRange (VireoRpc::UsbDevice& device,
                                                               Held<VireoRpc::VireoProgrammer>& programmer)
{
    programmer = programmerOf (device);
    if (programmer == nullptr || programmer->getNumRanges() < 1)
        return nullptr;
    const auto* range = programmer->getRange (0);
    return range->programBegin (range->start) ? range : nullptr;
}

} // namespace

TEST (RpcTransport, AWriteTheDeviceTakesShortFailsThereAndNothingBehindItReachesTheDevice)
{
    // The device ends the third block's transfer at its middle and reports it
    // done. One transfer under way at a time, so that whatever follows the
    // short one is started only after it came back.
    const ShortTransportTimeout timeout (2000);
    auto description = smallDevice();
    description.faults.shortWriteAtBlock = 3;
    auto model = std::make_shared<emu::DeviceModel> (description);
    Held<VireoRpc::UsbDevice> device (VireoRpcInProcess::openDevice (model));
    ASSERT_NE (device, nullptr);
    Held<VireoRpc::VireoProgrammer> programmer;
    const auto* range = openFirmwareRange (*device, programmer);
    ASSERT_NE (range, nullptr);
    static_cast<Transport&> (*device).limitTransfersUnderWay (1);
    model->recordOutTransfers (true);

    constexpr unsigned blocks = 8;
    const auto image = patternBytes (blocks * transportBlockBytes, 5);
    EXPECT_FALSE (range->programBlock (image.data(), transportBlockWords, blocks));

    // The request failed on the short block, while the device still answers.
    EXPECT_FALSE (device->isValid());
    EXPECT_FALSE (device->stoppedAnswering());
    const std::lock_guard<std::mutex> lock (model->getLock());
    const auto& transfers = model->getOutTransfers();
    ASSERT_EQ (transfers.size(), 4u); // the request, two whole blocks, the short one
    EXPECT_TRUE (transfers[2].accepted);
    EXPECT_FALSE (transfers[3].accepted);
    EXPECT_EQ (transfers[3].taken, transportBlockBytes / 2);
    // The device holds two and a half blocks, and nothing else.
    const auto& memory = model->getRangeMemory (0);
    const size_t written = 2 * transportBlockBytes + transportBlockBytes / 2;
    ASSERT_GE (memory.size(), written);
    EXPECT_TRUE (std::equal (image.begin(), image.begin() + (ptrdiff_t) written, memory.begin()));
    EXPECT_TRUE (std::all_of (memory.begin() + (ptrdiff_t) written, memory.end(),
                              [] (uint8_t b) { return b == 0xFF; }));
}

TEST (RpcTransport, ASecondThreadIsRefusedWhileARequestIsUnderWayAndNothingOfItReachesTheDevice)
{
    // The first thread's request goes out and its reply never comes.
    const ShortTransportTimeout timeout (5000);
    auto description = smallDevice();
    description.faults.silentCommand = Commands::CmdProgrammingDone;
    auto model = std::make_shared<emu::DeviceModel> (description);
    model->recordOutTransfers (true);
    Held<VireoRpc::UsbDevice> device (VireoRpcInProcess::openDevice (model));
    ASSERT_NE (device, nullptr);

    auto first = std::async (std::launch::async, [&device] {
        return device->UsbTransact (Commands::CmdProgrammingDone, nullptr, 0, nullptr, 0, 0);
    });
    const auto requestArrived = [&model] {
        const std::lock_guard<std::mutex> lock (model->getLock());
        return model->getOutTransfers().size() == 1;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    while (! requestArrived() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_TRUE (requestArrived());

    // A second thread may not mix a request of its own into it.
    const uint16_t parameter = 1;
    EXPECT_FALSE (device->UsbTransact (Commands::CmdProgramState, &parameter, 2, nullptr, 0, 0));
    {
        const std::lock_guard<std::mutex> lock (model->getLock());
        EXPECT_EQ (model->getOutTransfers().size(), 1u);
        ASSERT_EQ (model->getTranscript().size(), 1u);
        EXPECT_EQ (model->getTranscript()[0].command, Commands::CmdProgrammingDone);
    }

    // The first request is still under way until it is given up.
    EXPECT_EQ (first.wait_for (std::chrono::seconds (0)), std::future_status::timeout);
    device->cancelTransfers();
    EXPECT_FALSE (first.get());
}

TEST (RpcTransport, TheTimeOutRunsFromTheLastTransferThatCameBackNotFromTheRequestsStart)
{
    // Each transfer of the request comes back a tenth of the time-out after
    // the one before: the request as a whole takes well over the time-out,
    // and the device never stops answering.
    const ShortTransportTimeout timeout (1000);
    auto model = std::make_shared<emu::DeviceModel> (smallDevice());
    Held<PacedDevice> device (new PacedDevice (model, std::chrono::milliseconds (100)));
    Held<VireoRpc::VireoProgrammer> programmer;
    const auto* range = openFirmwareRange (*device, programmer);
    ASSERT_NE (range, nullptr);

    constexpr unsigned blocks = 16;
    const auto image = patternBytes (blocks * transportBlockBytes, 8);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE (range->programBlock (image.data(), transportBlockWords, blocks));
    EXPECT_GT (std::chrono::steady_clock::now() - start, std::chrono::milliseconds (1000));

    EXPECT_TRUE (device->isValid());
    EXPECT_FALSE (device->stoppedAnswering());
    const std::lock_guard<std::mutex> lock (model->getLock());
    const auto& memory = model->getRangeMemory (0);
    ASSERT_GE (memory.size(), image.size());
    EXPECT_TRUE (std::equal (image.begin(), image.end(), memory.begin()));
}
