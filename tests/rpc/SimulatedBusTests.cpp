// The bus in simulated time: how long transfers take when the host waits for
// each one and when they are queued together, and a device on that bus, which
// must receive the same transfers either way.

#include "RpcTestSupport.h"

#include "SimulatedBus.h"

#include <thread>

using namespace rpctest;

namespace
{

struct Transfers
{
    uint32_t bytes; // each transfer's length
    unsigned count;
    bool queued; // all put on the bus before the host waits once
};

// Each call builds its own model and bus, so no case starts with time already elapsed or packet
// slots already taken by another.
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
    // For a queued batch this is the one wait that carries the clock to the end of the last
    // transfer. After transfers that were already waited for it must add nothing: three waited
    // transfers at full speed come to 3 ms, not 4.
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
    // The long transfers at full speed, worked out: 4096 bytes are 64 packets of 64 bytes, so
    // three frames of 19 hold 57 and the last 7 need a fourth. Two queued make 128 packets: six
    // frames hold 114 and the last 14 go into a seventh, hence 7 ms and not 8.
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

    // The tolerance of a nanosecond only absorbs floating-point rounding; being one microframe off
    // would be 125000 times as much.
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
        // A whole number of full frames, so that no partly filled last frame lowers the measured
        // rate. At high speed 1300 packets of 512 bytes are 665600 bytes in 100 microframes, or
        // 12.5 ms, which gives 53.248e6 bytes a second.
        const unsigned count = 100 * speed.packetsPerFrame;
        const double seconds = secondsFor (speed, { speed.maxPacketBytes, count, true });
        EXPECT_NEAR (count * speed.maxPacketBytes / seconds, speed.capacityBytesPerSecond(), 1) << speed.name;
    }
}

TEST (SimulatedBus, ADeviceGetsTheSameTransfersQueuedOrOneAtATime)
{
    // 300 blocks of 64 bytes, the block size that smallDevice sets as 32 words. The bytes vary
    // throughout, so a block that is lost, repeated or swapped shows up in the memory comparison.
    const auto image = patternBytes (300 * 64, 3);
    struct Run
    {
        std::vector<emu::DeviceModel::OutTransfer> transfers;
        std::vector<uint8_t> memory;
        double seconds = 0;
    };

    // Programs the image into a new device and returns what the model received, what its memory
    // then held and the time taken. The two runs differ only in the queued flag, so any other
    // difference between them comes from queuing.
    auto program = [&image] (bool queued) {
        auto model = std::make_shared<emu::DeviceModel> (smallDevice());
        // Switched on before getProgrammer, so that the requests made while the device is being
        // identified are recorded and compared too.
        model->recordOutTransfers (true);
        Held<VireoRpcInProcess::UsbDevice_SimulatedBus> device (
            new VireoRpcInProcess::UsbDevice_SimulatedBus (model, emu::highSpeed, queued));
        VireoRpcInProcess root;
        Held<VireoRpc::VireoProgrammer> programmer (root.getProgrammer (device.get()));
        Run run;
        EXPECT_NE (programmer, nullptr);
        // The ASSERT macros return without a value and cannot be used in a lambda that returns a
        // Run, so the null case leaves by hand. The empty Run then fails the memory size check
        // below.
        if (programmer == nullptr)
            return run;
        const auto* range = programmer->getRange (1);
        EXPECT_TRUE (range->programBegin (range->start));
        // Only programBegin is given an address; the second programBlock has to carry on where the
        // first ended, 200 * 64 = 12800 bytes into the range. The split also makes two requests,
        // each with a last microframe that is not full.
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

    // Fatal on a mismatch, because the loop indexes both lists by the length of one.
    ASSERT_EQ (queued.transfers.size(), waited.transfers.size());
    for (size_t i = 0; i < queued.transfers.size(); ++i)
        EXPECT_EQ (queued.transfers[i].bytes, waited.transfers[i].bytes) << "transfer " << i;
    // std::equal below takes no end for the memory, so the size has to be established first.
    ASSERT_GE (queued.memory.size(), image.size());
    EXPECT_TRUE (std::equal (image.begin(), image.end(), queued.memory.begin()));
    EXPECT_EQ (queued.memory, waited.memory);
    // Six requests: Identify, the description, ProgramBegin and ProgramEnd take a
    // microframe for the request and one for the reply either way. Waited for,
    // the two programBlock requests take 300 microframes for their blocks and 4
    // more; queued, 13 packets a microframe: 202 packets in 16, 102 in 8.
    constexpr double microframe = 125e-6;
    // In all 312 microframes, or 39 ms, against 32 microframes, or 4 ms, for the same transfers
    // when queued.
    EXPECT_NEAR (waited.seconds, (8 + 300 + 4) * microframe, 1e-9);
    EXPECT_NEAR (queued.seconds, (8 + 16 + 8) * microframe, 1e-9);
}

namespace
{

// Devices sharing one bus, driven in turn: each puts one transfer on the bus
// (and waits for it, unless queued) before the next device's turn.
struct SharedRun
{
    std::vector<double> seconds; // each device's, until its last transfer was waited for
    uint64_t framesSpanned = 0;
};

// Gives each device its own model and SimulatedBus but hands all of them the same BusFrames, which
// is where they compete for packet slots. Everything runs on one thread, so the order in which
// slots are taken is fixed and the expected times are exact.
SharedRun shareBus (const emu::BusSpeed& speed, unsigned devices, const Transfers& transfers)
{
    auto frames = std::make_shared<emu::BusFrames> (speed);
    std::vector<std::unique_ptr<emu::SimulatedBus>> buses;
    for (unsigned d = 0; d < devices; ++d)
        buses.push_back (std::make_unique<emu::SimulatedBus> (std::make_shared<emu::DeviceModel> (smallDevice()),
                                                              frames));
    const std::vector<uint8_t> bytes (transfers.bytes, 0x5A);
    // Transfers outside, devices inside: every device has its turn before any gets a second one. A
    // wait must move on only the bus it is called on, or the second of two waiting hosts could no
    // longer use the microframe the first has just waited through.
    for (unsigned i = 0; i < transfers.count; ++i)
        for (auto& bus : buses)
        {
            bus->out (bytes.data(), transfers.bytes);
            if (! transfers.queued)
                bus->hostWaits();
        }
    SharedRun run;
    for (auto& bus : buses)
    {
        // The closing waits come after all devices have put everything on the bus, so a queued
        // transfer of one device is not delayed by another's wait.
        bus->hostWaits();
        run.seconds.push_back (bus->getElapsedSeconds());
    }
    run.framesSpanned = frames->getFramesSpanned();
    return run;
}

} // namespace

TEST (SimulatedBus, DevicesOnOneBusShareEachFramesPacketSlots)
{
    constexpr double us = 1e-6;
    struct Case
    {
        const char* what;
        unsigned devices;
        Transfers transfers;
        std::vector<double> seconds;
        uint64_t frames;
    };
    // The last case, worked out: the first device's 20 packets take all 13 slots of microframe one
    // and 7 of microframe two, ending at 250 us. The second gets the 6 slots left there, 13 in the
    // third and its last packet in the fourth, ending at 500 us.
    const Case cases[] = {
        { "two waiting hosts each send a small transfer in every microframe",
          2,
          { 64, 3, false },
          { 375 * us, 375 * us },
          3 },
        { "thirteen waiting hosts fill every microframe",
          13,
          { 512, 2, false },
          std::vector<double> (13, 250 * us),
          2 },
        { "the fourteenth finds the microframes full and goes one later",
          14,
          { 512, 1, false },
          { 125 * us, 125 * us, 125 * us, 125 * us, 125 * us, 125 * us, 125 * us, 125 * us, 125 * us, 125 * us,
            125 * us, 125 * us, 125 * us, 250 * us },
          2 },
        { "two queuing hosts take turns in the slots and both end in the second microframe",
          2,
          { 512, 13, true },
          { 250 * us, 250 * us },
          2 },
        { "a transfer of 20 packets each: the second takes what the first left and runs on",
          2,
          { 20 * 512, 1, false },
          { 250 * us, 500 * us },
          4 },
    };

    for (const auto& c : cases)
    {
        const auto run = shareBus (emu::highSpeed, c.devices, c.transfers);
        ASSERT_EQ (run.seconds.size(), c.seconds.size()) << c.what;
        for (size_t d = 0; d < c.seconds.size(); ++d)
            EXPECT_NEAR (run.seconds[d], c.seconds[d], 1e-9) << c.what << ", device " << d;
        EXPECT_EQ (run.framesSpanned, c.frames) << c.what;
    }
}

TEST (SimulatedBus, HostsOnSeveralThreadsFillEverySlotOfTheBusTheyShare)
{
    // Every packet queued from the start: whatever the threads' order, the bus
    // carries them all in as few microframes as its slots allow.
    constexpr unsigned threads = 8, transfers = 125, packetsEach = 8;
    auto frames = std::make_shared<emu::BusFrames> (emu::highSpeed);
    std::vector<std::thread> hosts;
    // Each thread has a bus and model of its own and shares only the frames, captured as a shared
    // pointer by value. No host waits, as a wait could leave slots empty and make the count depend
    // on scheduling.
    for (unsigned t = 0; t < threads; ++t)
        hosts.emplace_back ([frames] {
            emu::SimulatedBus bus (std::make_shared<emu::DeviceModel> (smallDevice()), frames);
            const std::vector<uint8_t> bytes (packetsEach * 512, 0x5A);
            for (unsigned i = 0; i < transfers; ++i)
                bus.out (bytes.data(), (uint32_t) bytes.size());
        });
    // The totals are read only once every thread has ended.
    for (auto& host : hosts)
        host.join();

    const uint64_t packets = threads * transfers * packetsEach; // 8000
    // Division rounded up: 615 microframes hold 7995 packets and the last 5 need one more, so 616.
    // A slot skipped or given out twice between threads would change the count.
    EXPECT_EQ (frames->getFramesSpanned(), (packets + 12) / 13);
    EXPECT_EQ (frames->getBytesCarried(), packets * 512);
}

namespace
{

// Spends at least this much of the calling thread's processor time.
void spendProcessorTime (double seconds)
{
    const auto now = [] {
        timespec time {};
        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &time);
        return (double) time.tv_sec + time.tv_nsec * 1e-9;
    };
    const double until = now() + seconds;
    volatile uint64_t spin = 0;
    while (now() < until)
        spin = spin + 1;
}

} // namespace

TEST (HostProcessors, BurstsTakeTheProcessorFreeFirstInTheOrderTheyStart)
{
    struct Case
    {
        const char* what;
        unsigned processors;
        uint64_t laterStart;
        uint64_t firstEnds, laterEnds;
    };
    const Case cases[] = {
        { "on one processor the later burst waits for the earlier", 1, 500, 1000, 2000 },
        { "on two processors both work at once", 2, 500, 1000, 1500 },
        { "a burst that starts once the processor is free does not wait", 1, 1200, 1000, 2200 },
    };
    for (const auto& c : cases)
    {
        emu::HostProcessors host (c.processors);
        const unsigned first = host.join (0);
        const unsigned later = host.join (c.laterStart);
        // The later session asks first: it must still wait for the earlier one's
        // burst, whichever thread the machine runs first.
        uint64_t laterEnds = 0;
        std::thread laterThread ([&] {
            laterEnds = host.work (later, 1000);
            host.resume (later, laterEnds);
            host.leave (later, 0);
        });
        const uint64_t firstEnds = host.work (first, 1000);
        host.resume (first, firstEnds);
        host.leave (first, 0);
        laterThread.join();
        EXPECT_EQ (firstEnds, c.firstEnds) << c.what;
        EXPECT_EQ (laterEnds, c.laterEnds) << c.what;
        EXPECT_EQ (host.getWorkNanoseconds (first), 1000u) << c.what;
    }
}

TEST (HostProcessors, ASessionThatLeftHoldsNoOneUp)
{
    emu::HostProcessors host (1);
    const unsigned early = host.join (0);
    const unsigned late = host.join (100);
    EXPECT_EQ (host.leave (early, 50), 50u);
    // Nothing of the early session's is left to place before the late one's.
    EXPECT_EQ (host.work (late, 10), 110u);
    host.resume (late, 110);
    EXPECT_EQ (host.leave (late, 0), 110u);
}

TEST (SimulatedBus, TheHostsWorkBetweenTransfersTakesSimulatedTime)
{
    // Three queued microframes' worth of packets, then the host works for 2 ms
    // of its own processor time before the next transfer.
    const auto run = [] (bool hostWorks) {
        auto host = std::make_shared<emu::HostProcessors> (1);
        emu::SimulatedBus bus (std::make_shared<emu::DeviceModel> (smallDevice()), emu::highSpeed);
        bus.runHostOn (host, host->join (0));
        const std::vector<uint8_t> bytes (13 * 512, 0x5A);
        for (int i = 0; i < 3; ++i)
            bus.out (bytes.data(), (uint32_t) bytes.size());
        bus.hostWaits();
        if (hostWorks)
            spendProcessorTime (2e-3);
        bus.out (bytes.data(), (uint32_t) bytes.size());
        bus.hostWaits();
        bus.hostFinished();
        return std::make_pair (bus.getElapsedSeconds(), bus.getHostSeconds());
    };
    const auto idle = run (false);
    const auto working = run (true);
    // Without work: three microframes, the host sees them done at the fourth,
    // whose packets it fills at once: 500 us (and whatever the host's own few
    // instructions took, well under a microframe).
    EXPECT_NEAR (idle.first, 500e-6, 125e-6);
    // With it, the fourth transfer waits for the host: at least its 2 ms later.
    EXPECT_GE (working.second, 2e-3);
    EXPECT_GE (working.first, 375e-6 + working.second);
    EXPECT_LE (working.first, 375e-6 + working.second + 2 * 125e-6);
}
