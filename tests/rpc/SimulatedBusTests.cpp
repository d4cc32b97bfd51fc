// The bus in simulated time: how long transfers take when the host waits for
// each one and when they are queued together, and a device on that bus, which
// must receive the same transfers either way.

#include "RpcTestSupport.h"

#include "SimulatedBus.h"

using namespace rpctest;

namespace
{

struct Transfers
{
    uint32_t bytes;     // each transfer's length
    unsigned count;
    bool queued;        // all put on the bus before the host waits once
};

double secondsFor (const emu::BusSpeed& speed, const Transfers& transfers)
{
    auto model = std::make_shared<emu::DeviceModel> (smallDevice());
    emu::SimulatedBus bus (model, speed);
    const std::vector<uint8_t> bytes (transfers.bytes, 0x5A);
    for (unsigned i = 0; i < transfers.count; ++i)
    {
        bus.out (bytes.data(), transfers.bytes);
        if (! transfers.queued)
            bus.hostWaits();
    }
    bus.hostWaits();
    return bus.getElapsedSeconds();
}

} // namespace

TEST (SimulatedBus, TransfersTakeWholePacketSlotsAndAWaitingHostAWholeFrame)
{
    constexpr double ms = 1e-3, us = 1e-6;
    struct Case
    {
        const char* what;
        emu::BusSpeed speed;
        Transfers transfers;
        double seconds;
    };
    const Case cases[] = {
        { "a waiting host sees one small transfer a frame", emu::fullSpeed, { 64, 3, false }, 3 * ms },
        { "a waiting host sees one small transfer a microframe", emu::highSpeed, { 64, 3, false }, 375 * us },
        { "19 queued full packets fill one frame", emu::fullSpeed, { 64, 19, true }, 1 * ms },
        { "the 20th spills into the next frame", emu::fullSpeed, { 64, 20, true }, 2 * ms },
        { "13 queued full packets fill one microframe", emu::highSpeed, { 512, 13, true }, 125 * us },
        { "the 14th spills into the next microframe", emu::highSpeed, { 512, 14, true }, 250 * us },
        { "a short transfer still takes a packet slot", emu::highSpeed, { 64, 14, true }, 250 * us },
        { "an empty transfer takes one too", emu::highSpeed, { 0, 14, true }, 250 * us },
        { "a transfer of 64 packets runs over four frames", emu::fullSpeed, { 4096, 1, false }, 4 * ms },
        { "two of them queued share the fourth", emu::fullSpeed, { 4096, 2, true }, 7 * ms },
    };

    for (const auto& c : cases)
        EXPECT_NEAR (secondsFor (c.speed, c.transfers), c.seconds, 1e-9) << c.what;
}

TEST (SimulatedBus, ABusKeptFullCarriesItsCapacity)
{
    // 1216 bytes a millisecond at full speed, 6656 bytes a 125 us microframe at high speed.
    EXPECT_NEAR (emu::fullSpeed.capacityBytesPerSecond(), 1.216e6, 1);
    EXPECT_NEAR (emu::highSpeed.capacityBytesPerSecond(), 53.248e6, 1);

    for (const auto& speed : { emu::fullSpeed, emu::highSpeed })
    {
        const unsigned count = 100 * speed.packetsPerFrame;
        const double seconds = secondsFor (speed, { speed.maxPacketBytes, count, true });
        EXPECT_NEAR (count * speed.maxPacketBytes / seconds, speed.capacityBytesPerSecond(), 1) << speed.name;
    }
}

TEST (SimulatedBus, ADeviceGetsTheSameTransfersQueuedOrOneAtATime)
{
    const auto image = patternBytes (300 * 64, 3);
    struct Run
    {
        std::vector<emu::DeviceModel::OutTransfer> transfers;
        std::vector<uint8_t> memory;
        double seconds = 0;
    };

    auto program = [&image] (bool queued) {
        auto model = std::make_shared<emu::DeviceModel> (smallDevice());
        model->recordOutTransfers (true);
        Held<VireoRpcInProcess::UsbDevice_SimulatedBus> device (
            new VireoRpcInProcess::UsbDevice_SimulatedBus (model, emu::highSpeed, queued));
        VireoRpcInProcess root;
        Held<VireoRpc::VireoProgrammer> programmer (root.getProgrammer (device.get()));
        Run run;
        EXPECT_NE (programmer, nullptr);
        if (programmer == nullptr)
            return run;
        const auto* range = programmer->getRange (1);
        EXPECT_TRUE (range->programBegin (range->start));
        EXPECT_TRUE (range->programBlock (image.data(), 32, 200));
        EXPECT_TRUE (range->programBlock (image.data() + 200 * 64, 32, 100));
        EXPECT_TRUE (range->programEnd());
        run.transfers = model->getOutTransfers();
        run.memory = model->getRangeMemory (1);
        run.seconds = device->getBus().getElapsedSeconds();
        return run;
    };

    const Run waited = program (false);
    const Run queued = program (true);

    ASSERT_EQ (queued.transfers.size(), waited.transfers.size());
    for (size_t i = 0; i < queued.transfers.size(); ++i)
        EXPECT_EQ (queued.transfers[i].bytes, waited.transfers[i].bytes) << "transfer " << i;
    ASSERT_GE (queued.memory.size(), image.size());
    EXPECT_TRUE (std::equal (image.begin(), image.end(), queued.memory.begin()));
    EXPECT_EQ (queued.memory, waited.memory);
    // Six requests: Identify, the description, ProgramBegin and ProgramEnd take a
    // microframe for the request and one for the reply either way. Waited for,
    // the two programBlock requests take 300 microframes for their blocks and 4
    // more; queued, 13 packets a microframe: 202 packets in 16, 102 in 8.
    constexpr double microframe = 125e-6;
    EXPECT_NEAR (waited.seconds, (8 + 300 + 4) * microframe, 1e-9);
    EXPECT_NEAR (queued.seconds, (8 + 16 + 8) * microframe, 1e-9);
}
