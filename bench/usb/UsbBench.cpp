// Transactions per second and MB/s of programBlock through an emulated USB
// device, for a small fragment (64 bytes) and the large one the sample device
// uses (4 KiB), one block per transaction and 32 blocks per transaction.
//
// Each transaction is a request write, its block writes and a reply read, all
// as bulk URBs through umockdev, which costs far more per transfer than real
// usbfs: the figures compare configurations, they do not predict hardware.

#include "UsbTestbed.h"
#include "VireoRpcLinux.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

namespace
{

emu::UsbTestbed* testbed = nullptr;

template <typename T>
using Held = VireoRpcHeld<T>;

void programBlock (benchmark::State& state)
{
    const auto fragmentWords = static_cast<uint16_t> (state.range (0) / 2);
    const auto blocksPerCall = static_cast<unsigned> (state.range (1));

    emu::DeviceDescription description;
    description.usb.product = "Bench Device";
    description.usb.interfaceName = "Bench (RPC)";
    description.fragmentWordSize = fragmentWords;
    description.ranges = { { 0x0000, 0x0400, 0x0010, "Bulk" } }; // 128 MiB: rarely wraps
    const int slot = testbed->add (description);
    if (slot < 0)
    {
        state.SkipWithError (testbed->getError().c_str());
        return;
    }

    {
        Held<VireoRpcLinux> root { VireoRpcLinux::create() };
        Held<VireoRpc::Enumerator> enumerator { root->EnumerateCompatibleDevices (0xFFFF, 0xFFFF) };
        Held<VireoRpc::UsbDevice> device { enumerator->getDevice() };
        Held<VireoRpc::VireoProgrammer> programmer { device != nullptr ? root->getProgrammer (device.get()) : nullptr };
        if (programmer == nullptr)
        {
            state.SkipWithError ("no programmer on the emulated device");
            testbed->unplug (slot);
            return;
        }

        const auto& range = *programmer->getRange (0);
        const size_t bytesPerCall = static_cast<size_t> (fragmentWords) * 2 * blocksPerCall;
        std::vector<uint8_t> data (bytesPerCall);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t> (i * 7);

        const uint64_t rangeBytes = (static_cast<uint64_t> (range.end) - range.start) * 2;
        uint64_t written = 0;
        range.programBegin (range.start);
        for (auto _ : state)
        {
            if (written + bytesPerCall > rangeBytes)
            {
                range.programEnd();
                range.programBegin (range.start);
                written = 0;
            }
            if (! range.programBlock (data.data(), fragmentWords, blocksPerCall))
            {
                state.SkipWithError ("programBlock failed");
                break;
            }
            written += bytesPerCall;
        }
        range.programEnd();

        state.SetBytesProcessed (static_cast<int64_t> (state.iterations() * bytesPerCall));
        state.counters["transactions/s"] = benchmark::Counter (static_cast<double> (state.iterations()),
                                                               benchmark::Counter::kIsRate);
    }
    testbed->unplug (slot);
}

} // namespace

BENCHMARK (programBlock)
    ->ArgNames ({ "fragmentBytes", "blocks" })
    ->Args ({ 64, 1 })
    ->Args ({ 64, 32 })
    ->Args ({ 4096, 1 })
    ->Args ({ 4096, 32 })
    ->UseRealTime()
    ->Unit (benchmark::kMillisecond);

int main (int argc, char** argv)
{
    emu::UsbTestbed bed; // before libusb starts
    if (! bed.isValid())
    {
        std::fprintf (stderr, "usb_bench: %s\n", bed.getError().c_str());
        return 1;
    }
    testbed = &bed;
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    testbed = nullptr;
    return 0;
}
