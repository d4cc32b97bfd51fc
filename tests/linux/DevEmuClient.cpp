// A small program that plays the updater's part against devices hosted by
// vireo-devemu in another process: it runs with umockdev's preload and the
// emulator's UMOCKDEV_DIR, and goes through the real Linux backend.
//
//     linux_devemu_client list
//     linux_devemu_client program IMAGE   (into range 0 of the first device)

#include "VireoRpcLinux.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace
{

template <typename T>
using Held = VireoRpcHeld<T>;

// Returns 0 even when nothing is found: a null enumerator simply skips the loop and leaves the
// count at zero.
int list (VireoRpc& root)
{
    Held<VireoRpc::Enumerator> enumerator { root.EnumerateCompatibleDevices (0xFFFF, 0xFFFF) };
    int count = 0;
    for (; enumerator != nullptr && enumerator->isValid(); enumerator->next())
    {
        Held<VireoRpc::UsbDevice> device { enumerator->getDevice() };
        // A device that would not open is neither printed nor counted; continue still runs next(),
        // so the walk moves on.
        if (device == nullptr)
            continue;
        ++count;
        const char* serial = device->getSerialNumber();
        std::printf ("device %s\n", serial != nullptr ? serial : "(no serial)");
    }
    std::printf ("%d devices\n", count);
    return 0;
}

// Polls finalize or verify, sleeping between polls for the time the reply asks, until progress
// reads 0xFFFF (true) or a request fails (false).
bool waitUntilDone (const VireoRpc::VireoProgrammer::RangeInfo& range, bool verify)
{
    for (;;)
    {
        VireoRpc::VireoProgrammer::Verify v;
        VireoRpc::VireoProgrammer::Finalize f;
        const bool ok = verify ? range.programmingVerify (v) : range.programmingFinalize (f);
        const uint16_t progress = verify ? v.progress : f.progress;
        const uint16_t waitMs = verify ? v.waitMs : f.waitMs;
        if (! ok)
            return false;
        if (progress == 0xFFFF)
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (waitMs));
    }
}

int program (VireoRpc& root, const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    // A file that cannot be opened gives an empty image, refused below before anything is
    // programmed. The extra parentheses keep this from being parsed as a function declaration.
    const std::vector<uint8_t> image ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());

    Held<VireoRpc::Enumerator> enumerator { root.EnumerateCompatibleDevices (0xFFFF, 0xFFFF) };
    if (enumerator == nullptr || ! enumerator->isValid())
        return std::printf ("no device\n"), 1;
    Held<VireoRpc::UsbDevice> device { enumerator->getDevice() };
    if (device == nullptr)
        return std::printf ("cannot open\n"), 1;
    Held<VireoRpc::VireoProgrammer> programmer { root.getProgrammer (device.get()) };
    // Range 0 is dereferenced right after this, so a programmer without ranges must stop here.
    if (programmer == nullptr || programmer->getNumRanges() == 0)
        return std::printf ("no programmer\n"), 1;

    const auto& range = *programmer->getRange (0);
    const unsigned words = range.getFragmentWordSize();
    // Sizes are in 16-bit words: 128 words make a block of 256 bytes.
    const size_t blockBytes = words * 2u;
    // Zero is a multiple of any block size, so emptiness needs its own test.
    if (image.empty() || image.size() % blockBytes != 0)
        return std::printf ("image is not a whole number of blocks\n"), 1;

    bool ok = range.programBegin (range.start);
    // Sends up to 16 blocks per call. With 256-byte blocks, 10240 bytes go out at offsets 0, 4096
    // and 8192 as 16, 16 and 8 blocks.
    for (size_t offset = 0; ok && offset < image.size(); offset += 16 * blockBytes)
    {
        const auto blocks = static_cast<unsigned> (std::min<size_t> (16, (image.size() - offset) / blockBytes));
        ok = range.programBlock (image.data() + offset, words, blocks);
    }
    // The order matters: end, wait for finalize, done, wait for verify. The first failure skips
    // all later steps.
    ok = ok && range.programEnd() && waitUntilDone (range, false) && range.programmingDone()
         && waitUntilDone (range, true);
    std::printf ("%s %zu bytes to %s\n", ok ? "programmed" : "failed after", image.size(),
                 device->getSerialNumber() != nullptr ? device->getSerialNumber() : "(no serial)");
    return ok ? 0 : 1;
}

} // namespace

int main (int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    Held<VireoRpcLinux> root { VireoRpcLinux::create() };
    if (root == nullptr)
        return std::printf ("no libusb\n"), 1;
    if (mode == "list")
        return list (*root);
    // Without an image path this falls through to the usage text and exit code 2; failures at run
    // time give 1.
    if (mode == "program" && argc > 2)
        return program (*root, argv[2]);
    std::fprintf (stderr, "usage: linux_devemu_client list | program IMAGE\n");
    return 2;
}
