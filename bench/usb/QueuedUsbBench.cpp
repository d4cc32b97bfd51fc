// What queuing a request's transfers gains through the emulated USB device (the
// real libusb, usbdevfs ioctls carried by umockdev, the device model at the far
// end): the same image programmed in 128 KiB programBlock requests with each
// transfer waited for, and with up to the backend's limit under way, for
// fragments of 32, 256 and 2048 words. Prints the wall times and their ratio.
//
// umockdev spends a fixed time on every ioctl, so the ratio shows what the
// backend saves in round trips on the host, not what a real bus gains (bus_bench
// shows that in simulated time).
//
// usage: umockdev-wrapper usb_queue_bench

#include "UsbTestbed.h"
#include "VireoRpcLinux.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace
{

template <typename T>
using Held = VireoRpcHeld<T>;

constexpr size_t requestBytes = 128u << 10; // the worker's chunk

// Seconds to program the image, or a negative number when it did not arrive whole.
double program (emu::UsbTestbed& testbed, const std::vector<uint8_t>& image, uint16_t fragmentWords, size_t limit)
{
    emu::DeviceDescription description;
    description.usb.product = "Bench Device";
    description.usb.interfaceName = "Bench (RPC)";
    description.fragmentWordSize = fragmentWords;
    description.ranges = { { 0x0000, 0x0100, 0x0010, "Bulk" } };
    const int slot = testbed.add (description);
    if (slot < 0)
        return -1;

    double seconds = -1;
    {
        Held<VireoRpcLinux> root { VireoRpcLinux::create() };
        Held<VireoRpc::Enumerator> enumerator { root->EnumerateCompatibleDevices (0xFFFF, 0xFFFF) };
        Held<VireoRpc::UsbDevice> device { enumerator->getDevice() };
        auto* linuxDevice = dynamic_cast<VireoRpcLinux::UsbDevice_Linux*> (device.get());
        Held<VireoRpc::VireoProgrammer> programmer { device != nullptr ? root->getProgrammer (device.get()) : nullptr };
        if (programmer != nullptr && linuxDevice != nullptr)
        {
            linuxDevice->limitTransfersUnderWay (limit);
            const auto* range = programmer->getRange (0);
            const unsigned blocksPerRequest = (unsigned) (requestBytes / (2u * fragmentWords));
            const auto start = std::chrono::steady_clock::now();
            bool ok = range->programBegin (range->start);
            for (size_t offset = 0; ok && offset < image.size(); offset += requestBytes)
                ok = range->programBlock (image.data() + offset, fragmentWords, blocksPerRequest);
            ok = ok && range->programEnd();
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

            bool whole = false;
            testbed.lastDevice (slot)->withModel ([&] (emu::DeviceModel& model) {
                const auto& memory = model.getRangeMemory (0);
                whole = memory.size() >= image.size() && std::equal (image.begin(), image.end(), memory.begin());
                return 0;
            });
            if (ok && whole)
                seconds = elapsed.count();
        }
    }
    testbed.unplug (slot);
    return seconds;
}

} // namespace

int main()
{
    emu::UsbTestbed testbed; // before libusb starts
    if (! testbed.isValid())
    {
        std::fprintf (stderr, "usb_queue_bench: %s\n", testbed.getError().c_str());
        return 1;
    }

    std::printf ("programBlock through the emulated USB device, 128 KiB requests; wall time\n");
    std::printf ("%10s %9s %10s %11s %11s %8s\n", "fragment", "image", "transfers", "waited", "queued", "ratio");
    struct Run
    {
        uint16_t words;
        size_t imageBytes; // about 4000 block transfers each
    };
    for (const Run run : { Run { 32, 256u << 10 }, Run { 256, 2u << 20 }, Run { 2048, 16u << 20 } })
    {
        std::vector<uint8_t> image (run.imageBytes);
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = (uint8_t) (i * 7 + (i >> 9));

        const double waited = program (testbed, image, run.words, 1);
        const double queued = program (testbed, image, run.words, VireoRpcLinux::UsbDevice_Linux::maxTransfersUnderWay);
        if (waited < 0 || queued < 0)
        {
            std::printf ("%u words: the image did not arrive whole\n", run.words);
            return 1;
        }
        std::printf ("%4u words %6zu KiB %10zu %9.3f s %9.3f s %8.2f\n", run.words, run.imageBytes >> 10,
                     run.imageBytes / (2u * run.words), waited, queued, queued / waited);
    }
    return 0;
}
