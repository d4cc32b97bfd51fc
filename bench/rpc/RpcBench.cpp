// The RPC core with the device model at the other end of the in-process pipes:
// how many transactions a second, and how fast programBlock moves data in 128 KiB
// chunks of 64-byte and 4 KiB fragments. What remains is the core's and the
// model's own cost, the floor under any USB backend.

#include "InProcessRpc.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace
{

using Programmer = VireoRpc::VireoProgrammer;

// One device and its programmer on a fresh model.
struct Bench
{
    explicit Bench (const emu::DeviceDescription& description)
        : model (std::make_shared<emu::DeviceModel> (description)),
          device (VireoRpcInProcess::openDevice (model)),
          programmer (root.getProgrammer (device.get()))
    {
    }

    VireoRpcInProcess root;
    std::shared_ptr<emu::DeviceModel> model;
    VireoRpcHeld<VireoRpc::UsbDevice> device;
    VireoRpcHeld<Programmer> programmer;
};

emu::DeviceDescription sampleDevice()
{
    emu::DeviceDescription description;
    std::string error;
    if (! emu::loadDeviceDescription (std::string (VIREO_EMU_DEVICES_DIR) + "/sample-device.json", description, error))
        std::abort();
    return description;
}

// The transcript grows with every request; keep it short so that memory stays flat.
void trimTranscript (emu::DeviceModel& model)
{
    if (model.getTranscript().size() >= 4096)
        model.clearTranscript();
}

void BM_StateRoundTrip (benchmark::State& state)
{
    Bench bench (sampleDevice());
    for (auto _ : state)
    {
        Programmer::ProgramState record;
        if (! bench.programmer->programState (Programmer::RangeCheck, record))
            state.SkipWithError ("state request failed");
        benchmark::DoNotOptimize (record.progress);
        trimTranscript (*bench.model);
    }
    state.SetItemsProcessed (state.iterations());
}
BENCHMARK (BM_StateRoundTrip);

void BM_EmptyRoundTrip (benchmark::State& state)
{
    Bench bench (sampleDevice());
    for (auto _ : state)
    {
        if (! bench.device->UsbTransact (0x0F00, nullptr, 0, nullptr, 0, 0))
            state.SkipWithError ("request failed");
        trimTranscript (*bench.model);
    }
    state.SetItemsProcessed (state.iterations());
}
BENCHMARK (BM_EmptyRoundTrip);

// 128 KiB chunks of fragments of state.range (0) bytes into a 16 MiB range, as the
// worker sends them; the range is reopened when full.
void BM_ProgramBlock (benchmark::State& state)
{
    const auto fragmentBytes = (unsigned) state.range (0);
    emu::DeviceDescription description;
    description.fragmentWordSize = (uint16_t) (fragmentBytes / 2);
    description.ranges = { { 0x0100, 0x0180, 0x0010, "SoundBank" } };
    Bench bench (description);
    auto* range = bench.programmer->getRange (0);

    const size_t chunkBytes = 128 * 1024;
    std::vector<uint8_t> chunk (chunkBytes);
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = (uint8_t) (i * 131 + (i >> 9));
    const unsigned blocks = (unsigned) (chunkBytes / fragmentBytes);
    const size_t rangeBytes = 2 * (size_t) (range->end - range->start);

    size_t written = rangeBytes;
    for (auto _ : state)
    {
        if (written + chunkBytes > rangeBytes)
        {
            range->programBegin (range->start);
            written = 0;
        }
        if (! range->programBlock (chunk.data(), range->getFragmentWordSize(), blocks))
            state.SkipWithError ("programBlock failed");
        written += chunkBytes;
        trimTranscript (*bench.model);
    }
    state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) chunkBytes);
    state.counters["blocks/s"] = benchmark::Counter ((double) state.iterations() * blocks, benchmark::Counter::kIsRate);
}
BENCHMARK (BM_ProgramBlock)->Arg (64)->Arg (4096);

} // namespace

BENCHMARK_MAIN();
