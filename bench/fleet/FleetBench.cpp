// Many devices updated at once from one archive, as vireo-flash --all does it:
// each device on its own thread runs the whole update through UpdateEngine
// (range check, state requests, every file) over a simulated high-speed bus,
// with the checked records copied to every device and the archive's compressed
// files decoded once and shared (FileContents); and, for comparison, as it was
// before: every device opens the archive again and decodes every file for itself.
// 1, 2, 4, 8 and 16 devices, each on a bus of its own and all on one bus.
//
// Printed for each: the wall time in simulated bus time (until the last device's
// last transfer was seen complete), how much of the buses' capacity the
// transfers took (bus share; image share counts the images' bytes alone), and
// the host's processor time: the process's, less what the device models took to
// answer (a real device does that on its own processor), from the archive check
// to the last device's end. Then the goals: 16 devices on their own buses in at
// most 1.2 times the time of one, 16 devices on one bus using 90 % of it or
// more, host processor time growing less than the device count.
//
// The buses are simulated, the processor time is measured: on their own buses
// the devices' times do not touch each other, and the line after the goals says
// how many processors the host needs to keep up with 16 of them.
//
// Measured on the 2-core build machine, shared with other builds (an 8 MB
// archive, 2 + 6 MB compressed; processor times best of three runs):
//
//   devices           own buses                       one bus              host CPU (x one)
//             wall   bus share            wall   x one   bus share   decoded once    each decodes
//      1    165.0 ms   95.5 %           165.0 ms  1.00x    95.5 %     34.1 ms (1.00)   108.2 ms ( 1.00)
//      2    165.0 ms   95.5 %           324.0 ms  1.96x    97.3 %     39.4 ms (1.16)   180.4 ms ( 1.67)
//      4    165.0 ms   95.5 %           639.5 ms  3.88x    98.6 %     50.9 ms (1.49)   351.0 ms ( 3.24)
//      8    165.0 ms   95.5 %          1275.8 ms  7.73x    98.8 %     81.9 ms (2.40)   673.5 ms ( 6.23)
//     16    165.0 ms   95.5 %          2548.3 ms 15.44x    99.0 %    148.0 ms (4.34)  1271.4 ms (11.75)
//
//   (host CPU of the own-bus runs.) 16 devices on their own buses: 1.00x the
//   time of one, with 0.90 of a processor to keep up with them; on one bus 99.0 %
//   of it; host processor time 4.34x of one device's for 16. Each file is decoded
//   twice in a run whatever the number of devices (the archive's opening
//   classifies it, the check keeps its bytes for the devices); before, every
//   device added two more decodings of every file.
//
// usage: fleet_bench            the whole table
//        fleet_bench --short    1 and 4 devices with a 1 MB archive (CI); checks
//                               the images only

#include "ArchiveBuilder.h"
#include "FileContents.h"
#include "SimulatedBus.h"
#include "UpdateEngine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

namespace
{

using Programmer = VireoRpc::VireoProgrammer;

double processSeconds()
{
    timespec now {};
    clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &now);
    return (double) now.tv_sec + now.tv_nsec * 1e-9;
}

// Hears nothing; the device reports no busy states worth waiting for.
class Unheard : public UpdateEngine::UpdateListener
{
public:
    void fileProgress (FileStep, uint16_t) override {}
    bool pauseBetweenPolls (unsigned) override { return true; }
};

emu::DeviceDescription device()
{
    emu::DeviceDescription description;
    description.fragmentWordSize = 2048; // 4 KiB blocks: 32 to a request
    description.ranges = { { 0x0000, 0x0040, 0x0001, "Firmware" }, { 0x0100, 0x0200, 0x0010, "SoundBank" } };
    return description;
}

struct Archive
{
    Bytes firmware, bank;
    std::unique_ptr<ArchiveFile> file;
};

Archive makeArchive (size_t totalBytes)
{
    Archive archive;
    archive.firmware = ArchiveBytes::compressibleBytes (totalBytes / 4, 5);
    archive.bank = ArchiveBytes::compressibleBytes (totalBytes - totalBytes / 4, 6);
    const auto bytes =
        ArchiveBuilder (NoxZipFormat::newestVersion)
            .add (ArchiveEntrySpec::compressedFile ("bank.bnk", archive.bank).withTarget (0x10, 0x01000000))
            .add (ArchiveEntrySpec::compressedFile ("fw.bin", archive.firmware).withTarget (0x01, 0))
            .build();
    archive.file = std::make_unique<ArchiveFile> (bytes);
    return archive;
}

struct Result
{
    bool whole = false;     // every device verified every file, byte for byte
    double wallSeconds = 0; // simulated
    double busShare = 0;    // bytes carried / the buses' capacity over the wall time
    double imageShare = 0;  // the images' bytes alone
    double hostSeconds = 0; // processor time, the device models' taken off
    uint64_t decodes = 0;   // blocks decoded, the check's included
};

// One run: the check, then every device at once on its own thread.
Result update (const Archive& archive, unsigned devices, bool oneBus, bool shared)
{
    const auto& location = *archive.file;
    std::vector<std::shared_ptr<emu::DeviceModel>> models;
    std::vector<std::shared_ptr<emu::BusFrames>> buses;
    for (unsigned d = 0; d < devices; ++d)
    {
        models.push_back (std::make_shared<emu::DeviceModel> (device()));
        if (! oneBus || buses.empty())
            buses.push_back (std::make_shared<emu::BusFrames> (emu::highSpeed));
    }
    std::vector<double> busSeconds (devices, 0), modelSeconds (devices, 0);
    std::vector<char> verified (devices, 0);

    Result result;
    const double cpuBefore = processSeconds();

    // As vireo-flash: the archive checked (its files decoded) before any device hears of it.
    FileContents contents;
    NoxZip checked;
    uint32_t bad = 0;
    UpdateEngine::Trouble trouble;
    if (! checked.open (location.getFile(), location.getOffset(), location.getSize())
        || ! UpdateEngine::checkArchive (checked, bad, trouble, shared ? &contents : nullptr))
        return result;

    std::vector<std::thread> threads;
    for (unsigned d = 0; d < devices; ++d)
        threads.emplace_back ([&, d] {
            // As vireo-flash: every device orders its own copy of the checked records;
            // before, every device opened the archive again (which classifies, so
            // decodes, every compressed file) and decoded each file once more to send it.
            NoxZip zip;
            if (shared)
                zip.copyRecords (checked);
            else if (! zip.open (location.getFile(), location.getOffset(), location.getSize()))
                return;
            VireoRpcHeld<VireoRpcInProcess::UsbDevice_SimulatedBus> usb (
                new VireoRpcInProcess::UsbDevice_SimulatedBus (models[d], buses[oneBus ? 0 : d], true));
            usb->getBus().countModelTime();
            VireoRpcInProcess root;
            VireoRpcHeld<Programmer> programmer (root.getProgrammer (usb.get()));
            if (programmer == nullptr)
                return;
            Unheard listener;
            UpdateEngine::Update::Result outcome;
            verified[d] = UpdateEngine::runUpdate (zip, *programmer, *usb, listener, outcome,
                                                   shared ? &contents : nullptr)
                          == UpdateEngine::Outcome::verified;
            busSeconds[d] = usb->getBus().getElapsedSeconds();
            modelSeconds[d] = usb->getBus().getModelSeconds();
        });
    for (auto& thread : threads)
        thread.join();

    result.hostSeconds = processSeconds() - cpuBefore;
    result.whole = true;
    for (unsigned d = 0; d < devices; ++d)
    {
        result.hostSeconds -= modelSeconds[d];
        result.wallSeconds = std::max (result.wallSeconds, busSeconds[d]);
        const auto& firmware = models[d]->getRangeMemory (0);
        const auto& bank = models[d]->getRangeMemory (1);
        result.whole = result.whole && verified[d] && firmware.size() >= archive.firmware.size()
                       && bank.size() >= archive.bank.size()
                       && std::equal (archive.firmware.begin(), archive.firmware.end(), firmware.begin())
                       && std::equal (archive.bank.begin(), archive.bank.end(), bank.begin());
    }
    uint64_t carried = 0;
    for (const auto& bus : buses)
        carried += bus->getBytesCarried();
    const double capacity = emu::highSpeed.capacityBytesPerSecond() * (double) buses.size() * result.wallSeconds;
    result.busShare = carried / capacity;
    result.imageShare = (double) devices * (archive.firmware.size() + archive.bank.size()) / capacity;
    // Counted by the shared contents; one decoding of each file to classify it
    // when the archive is opened comes on top in both ways. Each device that
    // opens the archive and decodes for itself adds two decodings of both files.
    result.decodes = shared ? contents.getDecodeCount() : 2 + 4 * (uint64_t) devices;
    return result;
}

// The run with the least host processor time of a few (the others had the
// machine's other work in them), with the longest wall time of them all (on one
// bus it depends a little on how the threads took turns).
Result measure (const Archive& archive, unsigned devices, bool oneBus, bool shared, int runs)
{
    Result best = update (archive, devices, oneBus, shared);
    for (int i = 1; i < runs; ++i)
    {
        const Result r = update (archive, devices, oneBus, shared);
        const double wall = std::max (best.wallSeconds, r.wallSeconds);
        const bool whole = best.whole && r.whole;
        if (r.hostSeconds < best.hostSeconds)
            best = r;
        best.wallSeconds = wall;
        best.whole = whole;
    }
    return best;
}

} // namespace

int main (int argc, char** argv)
{
    const bool brief = argc > 1 && std::strcmp (argv[1], "--short") == 0;
    const size_t totalBytes = brief ? (1u << 20) : (8u << 20);
    const std::vector<unsigned> counts = brief ? std::vector<unsigned> { 1, 4 }
                                               : std::vector<unsigned> { 1, 2, 4, 8, 16 };

    const auto archive = makeArchive (totalBytes);
    update (archive, 1, false, true); // the first run pays for the process's start
    std::printf (
        "%.0f MB archive (%.2f + %.2f MB, 2 compressed files) into every device, high-speed buses (%.3f MB/s "
        "each), simulated bus time; host processor time measured, the device models' taken off\n\n",
        totalBytes / 1048576.0, archive.firmware.size() / 1048576.0, archive.bank.size() / 1048576.0,
        emu::highSpeed.capacityBytesPerSecond() / 1e6);

    bool whole = true;
    Result ownOne, own16, bus16;
    for (const bool oneBus : { false, true })
    {
        std::printf ("%s\n",
                     oneBus ? "all devices on one high-speed bus" : "each device on a high-speed bus of its own");
        std::printf ("%7s %12s %7s %10s %11s %22s %24s %9s\n", "devices", "wall (sim)", "x one", "bus share",
                     "image share", "host CPU, decoded once", "host CPU, each decodes", "decodes");
        Result first, firstEach;
        for (const unsigned n : counts)
        {
            const int runs = brief ? 1 : 3;
            const Result r = measure (archive, n, oneBus, true, runs);
            const Result each = measure (archive, n, oneBus, false, runs);
            if (! r.whole || ! each.whole)
            {
                std::printf ("%u devices: a device did not get the images whole\n", n);
                whole = false;
                continue;
            }
            if (n == 1)
            {
                first = r;
                firstEach = each;
            }
            std::printf ("%7u %9.1f ms %6.2fx %8.1f %% %9.1f %% %10.1f ms (%5.2fx) %12.1f ms (%5.2fx) %4llu/%-4llu\n",
                         n, r.wallSeconds * 1e3, r.wallSeconds / first.wallSeconds, 100 * r.busShare,
                         100 * r.imageShare, r.hostSeconds * 1e3, r.hostSeconds / first.hostSeconds,
                         each.hostSeconds * 1e3, each.hostSeconds / firstEach.hostSeconds,
                         (unsigned long long) r.decodes, (unsigned long long) each.decodes);
            if (! oneBus && n == 1)
                ownOne = r;
            if (n == counts.back())
                (oneBus ? bus16 : own16) = r;
        }
        std::printf ("\n");
    }
    if (! whole)
        return 1;
    if (brief)
    {
        std::printf ("short run: every device got the images whole\n");
        return 0;
    }

    const double ownRatio = own16.wallSeconds / ownOne.wallSeconds;
    const double hostRatio = own16.hostSeconds / ownOne.hostSeconds;
    std::printf ("goal: 16 devices on their own buses in at most 1.2x the time of one: %.2fx, %s\n", ownRatio,
                 ownRatio <= 1.2 ? "met" : "NOT met");
    std::printf ("goal: 16 devices on one high-speed bus use 90 %% of it or more: %.1f %% (images alone %.1f %%), %s\n",
                 100 * bus16.busShare, 100 * bus16.imageShare, bus16.busShare >= 0.9 ? "met" : "NOT met");
    std::printf ("goal: host processor time grows less than the device count: 16 devices %.2fx of one, %s\n", hostRatio,
                 hostRatio < 16 ? "met" : "NOT met");
    std::printf (
        "16 devices on their own buses need %.2f of a processor to keep up with their buses (%.1f ms of "
        "processor time over %.1f ms of bus time)\n",
        own16.hostSeconds / own16.wallSeconds, own16.hostSeconds * 1e3, own16.wallSeconds * 1e3);
    return 0;
}
