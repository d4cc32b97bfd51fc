// How much of the bus programBlock uses, in simulated time: a 16 MB image sent
// as the programming worker sends it (128 KiB requests of whole blocks) to a
// device on a full-speed and on a high-speed bus, with fragments of 32, 256 and
// 2048 words, by a host that waits for every transfer and by one that queues
// each request's transfers together. Prints achieved / bus capacity for both.
//
// usage: bus_bench        prints the table

#include "SimulatedBus.h"

#include <cstdio>
#include <vector>

namespace
{

constexpr size_t imageBytes = 16u << 20;
constexpr size_t requestBytes = 128u << 10; // the worker's chunk

struct Result
{
    bool ok = false;
    double seconds = 0;
};

Result program (const std::vector<uint8_t>& image, const emu::BusSpeed& speed, uint16_t fragmentWords, bool queued)
{
    emu::DeviceDescription description;
    description.fragmentWordSize = fragmentWords;
    description.ranges = { { 0x0000, 0x0100, 0x0010, "Bulk" } }; // 16 Mi words
    auto model = std::make_shared<emu::DeviceModel> (description);
    VireoRpcHeld<VireoRpcInProcess::UsbDevice_SimulatedBus> device (
        new VireoRpcInProcess::UsbDevice_SimulatedBus (model, speed, queued));
    VireoRpcInProcess root;
    VireoRpcHeld<VireoRpc::VireoProgrammer> programmer (root.getProgrammer (device.get()));
    if (programmer == nullptr)
        return {};

    const auto* range = programmer->getRange (0);
    const double start = device->getBus().getElapsedSeconds();
    const unsigned blockBytes = 2u * fragmentWords;
    const unsigned blocksPerRequest = (unsigned) (requestBytes / blockBytes);
    bool ok = range->programBegin (range->start);
    for (size_t offset = 0; ok && offset < image.size(); offset += requestBytes)
        ok = range->programBlock (image.data() + offset, fragmentWords, blocksPerRequest);
    ok = ok && range->programEnd();
    return { ok && model->getRangeMemory (0) == image, device->getBus().getElapsedSeconds() - start };
}

} // namespace

int main()
{
    std::vector<uint8_t> image (imageBytes);
    uint32_t state = 1;
    for (auto& b : image)
    {
        state = state * 1664525u + 1013904223u;
        b = (uint8_t) (state >> 24);
    }

    std::printf ("16 MB in 128 KiB programBlock requests, simulated time; achieved / bus capacity\n");
    std::printf ("%-11s %9s %10s %16s %10s %16s\n", "bus", "fragment", "waited", "", "queued", "");
    for (const auto& speed : { emu::fullSpeed, emu::highSpeed })
    {
        for (const uint16_t words : { 32, 256, 2048 })
        {
            const Result waited = program (image, speed, words, false);
            const Result queued = program (image, speed, words, true);
            if (! waited.ok || ! queued.ok)
            {
                std::printf ("%s, %u words: the image did not arrive whole\n", speed.name, words);
                return 1;
            }
            const double capacity = speed.capacityBytesPerSecond();
            auto ratio = [capacity] (const Result& r) { return imageBytes / r.seconds / capacity; };
            std::printf ("%-11s %4u words %9.1f %% %8.3f MB/s %8.1f %% %8.3f MB/s\n", speed.name, words,
                         100 * ratio (waited), imageBytes / waited.seconds / 1e6, 100 * ratio (queued),
                         imageBytes / queued.seconds / 1e6);
        }
    }
    std::printf (
        "capacity: full speed %.3f MB/s (19 x 64 B a 1 ms frame), high speed %.3f MB/s (13 x 512 B a 125 us "
        "microframe)\n",
        emu::fullSpeed.capacityBytesPerSecond() / 1e6, emu::highSpeed.capacityBytesPerSecond() / 1e6);
    return 0;
}
