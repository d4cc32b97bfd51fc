// Many devices updated at once from one archive, as vireo-flash --all does it,
// in two ways.
//
// In simulated time: each device on its own thread runs the whole update
// through UpdateEngine (range check, state requests, every file) over a
// simulated high-speed bus, with the checked records copied to every device and
// the archive's compressed files decoded once and shared (FileContents); and,
// for comparison, as it was before: every device opens the archive again and
// decodes every file for itself. The host's work takes simulated time as well:
// the archive's opening and check (its decoding) come before any device is
// asked anything, and what each device's thread really spends on the processor
// between two transfers (measured on its own processor clock, the device
// model's answers left out) delays its next transfer, on a host with a given
// number of processors that the devices' threads share (emu::HostProcessors):
// more devices at work at once than processors, and they wait for each other.
// 1, 2, 4, 8 and 16 devices, each on a bus of its own and all on one bus.
//
// Through the real libusb backend: vireo-flash --all on 1, 4 and 16 devices
// that vireo-devemu emulates under umockdev, each program in a process of its
// own, the processor time of each measured apart.
//
// Printed for the simulated runs: the wall time in simulated time (until the
// last device's last transfer was seen complete and its host's work was done),
// how much of the buses' capacity the transfers took (bus share), the host's
// processor time (the check's and every device's), and the processor time one
// more device adds. Then the goals, each with the figures of the way that
// decodes for every device, which fail them: 16 devices on their own buses on
// a 2-processor host in at most 1.25 times the time of one, 16 devices on one
// bus using 90 % of it or more, and each device beyond the first adding at most
// a tenth of one device's time in processor time (so that one processor keeps
// ten buses busy).
//
// For the real run: the wall time, the program's processor time, the
// emulator's, each in all and for each device, the transfers the devices
// answered and the processor time of each per transfer; and the goal that a
// device beyond the first adds at most 1.25 times one device's program
// processor time, which a program that spends processor time while it waits
// for its devices fails (the emulator makes every device wait longer the more
// there are).
//
// usage: fleet_bench            the whole table and the real run
//        fleet_bench --short    1 and 4 devices with a 1 MB archive, and the
//                               real run on 1 and 2 (CI); checks the images only

#include "ArchiveBuilder.h"
#include "FileContents.h"
#include "SimulatedBus.h"
#include "UpdateEngine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(VIREO_FLASH) && defined(VIREO_DEVEMU)
#include "DevEmuProcess.h"
#include "TestFolder.h"

#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/resource.h>
#define VIREO_FLEET_REAL_RUN 1
#endif

namespace
{

using Programmer = VireoRpc::VireoProgrammer;

// The host the simulated devices' threads share: as few processors as a
// service bench's computer has.
constexpr unsigned hostProcessors = 2;
constexpr double wallGoal = 1.25;     // 16 devices on their own buses against one
constexpr double marginalGoal = 0.10; // processor time a device adds, of one device's time
constexpr double realGoal = 1.25;     // program processor time a device adds, against one device's

double threadSeconds()
{
    timespec now {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
    return (double) now.tv_sec + now.tv_nsec * 1e-9;
}

std::string runsText (int runs)
{
    return runs > 1 ? "medians of " + std::to_string (runs) + " runs" : "one run";
}

double median (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Hears nothing; the device reports no busy states worth waiting for.
class Unheard : public UpdateEngine::UpdateListener
{
public:
    void fileProgress (FileStep, uint16_t) override {}
    bool pauseBetweenPolls (unsigned) override { return true; }
};

// The device of both runs: 4 KiB blocks (32 to a request), a firmware range and
// a sound bank's.
emu::DeviceDescription device()
{
    emu::DeviceDescription description;
    description.usb.product = "Fleet Bench Device";
    description.fragmentWordSize = 2048;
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

// Whether a device's ranges begin with the archive's images, byte for byte.
bool holdsImages (const Archive& archive, const std::vector<uint8_t>& firmware, const std::vector<uint8_t>& bank)
{
    return firmware.size() >= archive.firmware.size() && bank.size() >= archive.bank.size()
           && std::equal (archive.firmware.begin(), archive.firmware.end(), firmware.begin())
           && std::equal (archive.bank.begin(), archive.bank.end(), bank.begin());
}

//==============================================================================
// In simulated time

struct Result
{
    bool whole = false;      // every device verified every file, byte for byte
    double wallSeconds = 0;  // simulated, the host's work included
    double busShare = 0;     // bytes carried / the buses' capacity over the wall time
    double hostSeconds = 0;  // processor time: the check's and every device's
    double checkSeconds = 0; // of it the archive's opening and check
    uint64_t decodes = 0;    // blocks decoded, the check's included
};

// One run: the check, then every device at once on its own thread.
Result update (const Archive& archive, unsigned devices, bool oneBus, bool shared, unsigned processors)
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
    std::vector<double> deviceSeconds (devices, 0), hostSeconds (devices, 0);
    std::vector<char> verified (devices, 0);

    Result result;
    const double checkStarted = threadSeconds();

    // As vireo-flash: the archive checked (its files decoded) before any device hears of it.
    FileContents contents;
    NoxZip checked;
    uint32_t bad = 0;
    UpdateEngine::Trouble trouble;
    if (! checked.open (location.getFile(), location.getOffset(), location.getSize())
        || ! UpdateEngine::checkArchive (checked, bad, trouble, shared ? &contents : nullptr))
        return result;
    result.checkSeconds = threadSeconds() - checkStarted;

    // Every device's work starts once the check is done.
    auto host = std::make_shared<emu::HostProcessors> (processors);
    for (unsigned d = 0; d < devices; ++d)
        host->join ((uint64_t) (result.checkSeconds * 1e9));

    std::vector<std::thread> threads;
    for (unsigned d = 0; d < devices; ++d)
        threads.emplace_back ([&, d] {
            VireoRpcHeld<VireoRpcInProcess::UsbDevice_SimulatedBus> usb (
                new VireoRpcInProcess::UsbDevice_SimulatedBus (models[d], buses[oneBus ? 0 : d], true));
            auto& bus = usb->getBus();
            bus.runHostOn (host, d);
            // As vireo-flash: every device orders its own copy of the checked records;
            // before, every device opened the archive again (which classifies, so
            // decodes, every compressed file) and decoded each file once more to send it.
            NoxZip zip;
            if (shared)
                zip.copyRecords (checked);
            else if (! zip.open (location.getFile(), location.getOffset(), location.getSize()))
                return;
            VireoRpcInProcess root;
            VireoRpcHeld<Programmer> programmer (root.getProgrammer (usb.get()));
            if (programmer == nullptr)
                return;
            Unheard listener;
            UpdateEngine::Update::Result outcome;
            verified[d] = UpdateEngine::runUpdate (zip, *programmer, *usb, listener, outcome,
                                                   shared ? &contents : nullptr)
                          == UpdateEngine::Outcome::verified;
            bus.hostFinished();
            deviceSeconds[d] = bus.getElapsedSeconds();
            hostSeconds[d] = bus.getHostSeconds();
        });
    for (auto& thread : threads)
        thread.join();

    result.hostSeconds = result.checkSeconds;
    result.whole = true;
    for (unsigned d = 0; d < devices; ++d)
    {
        result.hostSeconds += hostSeconds[d];
        result.wallSeconds = std::max (result.wallSeconds, deviceSeconds[d]);
        result.whole = result.whole && verified[d]
                       && holdsImages (archive, models[d]->getRangeMemory (0), models[d]->getRangeMemory (1));
    }
    uint64_t carried = 0;
    for (const auto& bus : buses)
        carried += bus->getBytesCarried();
    const double capacity = emu::highSpeed.capacityBytesPerSecond() * (double) buses.size() * result.wallSeconds;
    result.busShare = carried / capacity;
    // Counted by the shared contents; one decoding of each file to classify it
    // when the archive is opened comes on top in both ways. Each device that
    // opens the archive and decodes for itself adds two decodings of both files.
    result.decodes = shared ? contents.getDecodeCount() : 2 + 4 * (uint64_t) devices;
    return result;
}

// The median of each figure over a few runs (the machine's other work is in
// some of them; the wall time follows the processor time measured).
Result measure (const Archive& archive, unsigned devices, bool oneBus, bool shared, unsigned processors, int runs)
{
    std::vector<double> wall, share, hostTime, check;
    Result result;
    result.whole = true;
    for (int i = 0; i < runs; ++i)
    {
        const Result r = update (archive, devices, oneBus, shared, processors);
        result.whole = result.whole && r.whole;
        result.decodes = r.decodes;
        wall.push_back (r.wallSeconds);
        share.push_back (r.busShare);
        hostTime.push_back (r.hostSeconds);
        check.push_back (r.checkSeconds);
    }
    result.wallSeconds = median (wall);
    result.busShare = median (share);
    result.hostSeconds = median (hostTime);
    result.checkSeconds = median (check);
    return result;
}

// Processor time one more device adds, from the runs of one and of n devices.
double marginalSeconds (const Result& one, const Result& many, unsigned n)
{
    return n > 1 ? (many.hostSeconds - one.hostSeconds) / (n - 1) : 0.0;
}

const char* verdict (bool met)
{
    return met ? "met" : "NOT met";
}

struct SimulatedFigures
{
    bool whole = true;
    Result ownOne, ownLast, busLast, eachOne, eachLast;
};

SimulatedFigures simulate (const Archive& archive, const std::vector<unsigned>& counts, int runs)
{
    SimulatedFigures figures;
    for (const bool oneBus : { false, true })
    {
        std::printf ("%s\n",
                     oneBus ? "all devices on one high-speed bus" : "each device on a high-speed bus of its own");
        std::printf ("%7s | %12s %6s %9s %10s %6s %11s | %12s %6s %10s %11s %7s\n", "", "decoded once", "", "", "", "",
                     "", "each decodes", "", "", "", "");
        std::printf ("%7s | %12s %6s %9s %10s %6s %11s | %12s %6s %10s %11s %7s\n", "devices", "wall (sim)", "x one",
                     "bus share", "host CPU", "x one", "+ a device", "wall (sim)", "x one", "host CPU", "+ a device",
                     "decodes");
        Result first, firstEach;
        for (const unsigned n : counts)
        {
            const Result r = measure (archive, n, oneBus, true, hostProcessors, runs);
            const Result each = measure (archive, n, oneBus, false, hostProcessors, runs);
            if (! r.whole || ! each.whole)
            {
                std::printf ("%u devices: a device did not get the images whole\n", n);
                figures.whole = false;
                continue;
            }
            if (n == 1)
            {
                first = r;
                firstEach = each;
            }
            std::printf (
                "%7u | %9.1f ms %5.2fx %7.1f %% %7.1f ms %5.2fx %8.2f ms | %9.1f ms %5.2fx %7.1f ms %8.2f ms "
                "%3llu/%-3llu\n",
                n, r.wallSeconds * 1e3, r.wallSeconds / first.wallSeconds, 100 * r.busShare, r.hostSeconds * 1e3,
                r.hostSeconds / first.hostSeconds, marginalSeconds (first, r, n) * 1e3, each.wallSeconds * 1e3,
                each.wallSeconds / firstEach.wallSeconds, each.hostSeconds * 1e3,
                marginalSeconds (firstEach, each, n) * 1e3, (unsigned long long) r.decodes,
                (unsigned long long) each.decodes);
            if (n == 1 && ! oneBus)
            {
                figures.ownOne = r;
                figures.eachOne = each;
            }
            if (n == counts.back())
            {
                (oneBus ? figures.busLast : figures.ownLast) = r;
                if (! oneBus)
                    figures.eachLast = each;
            }
        }
        std::printf ("\n");
    }
    return figures;
}

// The largest run on their own buses again on hosts of 1 to 8 processors.
void byProcessors (const Archive& archive, unsigned n, int runs)
{
    std::printf ("%u devices on their own buses, x the time of one device on the same host\n", n);
    std::printf ("%10s %22s %22s\n", "processors", "decoded once", "each decodes");
    for (const unsigned processors : { 1u, 2u, 4u, 8u })
    {
        const Result one = measure (archive, 1, false, true, processors, runs);
        const Result many = measure (archive, n, false, true, processors, runs);
        const Result eachOne = measure (archive, 1, false, false, processors, runs);
        const Result each = measure (archive, n, false, false, processors, runs);
        std::printf ("%10u %12.1f ms %6.2fx %12.1f ms %6.2fx\n", processors, many.wallSeconds * 1e3,
                     many.wallSeconds / one.wallSeconds, each.wallSeconds * 1e3,
                     each.wallSeconds / eachOne.wallSeconds);
    }
    std::printf ("\n");
}

void printGoals (const SimulatedFigures& f, unsigned n)
{
    const double ownRatio = f.ownLast.wallSeconds / f.ownOne.wallSeconds;
    const double eachRatio = f.eachLast.wallSeconds / f.eachOne.wallSeconds;
    const double marginal = marginalSeconds (f.ownOne, f.ownLast, n) / f.ownOne.wallSeconds;
    const double eachMarginal = marginalSeconds (f.eachOne, f.eachLast, n) / f.eachOne.wallSeconds;
    std::printf (
        "goal: %u devices on their own buses, on a %u-processor host, in at most %.2fx the time of one: "
        "%.2fx, %s (each decoding for itself: %.2fx, %s)\n",
        n, hostProcessors, wallGoal, ownRatio, verdict (ownRatio <= wallGoal), eachRatio,
        verdict (eachRatio <= wallGoal));
    std::printf ("goal: %u devices on one high-speed bus use 90 %% of it or more: %.1f %%, %s\n", n,
                 100 * f.busLast.busShare, verdict (f.busLast.busShare >= 0.9));
    std::printf (
        "goal: a device beyond the first adds at most %.0f %% of one device's time (%.1f ms) in host "
        "processor time: %.2f ms, %.1f %%, %s (each decoding for itself: %.2f ms, %.1f %%, %s)\n",
        100 * marginalGoal, f.ownOne.wallSeconds * 1e3, marginalSeconds (f.ownOne, f.ownLast, n) * 1e3, 100 * marginal,
        verdict (marginal <= marginalGoal), marginalSeconds (f.eachOne, f.eachLast, n) * 1e3, 100 * eachMarginal,
        verdict (eachMarginal <= marginalGoal));
    std::printf (
        "%u devices on their own buses keep %.2f of a processor busy (%.1f ms of processor time over %.1f ms; "
        "the check %.1f ms of it)\n\n",
        n, f.ownLast.hostSeconds / f.ownLast.wallSeconds, f.ownLast.hostSeconds * 1e3, f.ownLast.wallSeconds * 1e3,
        f.ownLast.checkSeconds * 1e3);
}

//==============================================================================
// Through the real libusb backend

#ifdef VIREO_FLEET_REAL_RUN

// Processor time a live process's threads took so far, to the nanosecond (the
// emulator's threads live as long as it does).
double processSecondsOf (pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string (pid) + "/task";
    DIR* folder = opendir (tasks.c_str());
    if (folder == nullptr)
        return 0;
    unsigned long long nanoseconds = 0;
    while (const dirent* task = readdir (folder))
    {
        if (task->d_name[0] == '.')
            continue;
        unsigned long long onProcessor = 0;
        std::ifstream (tasks + "/" + task->d_name + "/schedstat") >> onProcessor;
        nanoseconds += onProcessor;
    }
    closedir (folder);
    return (double) nanoseconds * 1e-9;
}

double seconds (const timeval& time)
{
    return (double) time.tv_sec + time.tv_usec * 1e-6;
}

struct RealResult
{
    bool whole = false;
    double wallSeconds = 0;
    double programSeconds = 0;  // vireo-flash's processor time
    double emulatorSeconds = 0; // vireo-devemu's while vireo-flash ran
    uint64_t transfers = 0;     // bulk transfers the devices answered
};

// The transfers of the requests a device's transcript lists: each request
// goes out, its blocks follow one a transfer, its reply comes back.
uint64_t transfersOf (const std::vector<std::string>& transcript)
{
    uint64_t transfers = 0;
    for (const auto& line : transcript)
    {
        transfers += 2;
        const size_t blocks = line.find (" blocks ");
        if (blocks != std::string::npos)
            transfers += std::stoul (line.substr (blocks + 8));
    }
    return transfers;
}

// vireo-flash --all --yes --no-restart on n emulated devices.
RealResult realUpdate (const Archive& archive, const TestFolder& folder, unsigned n)
{
    RealResult result;
    const std::string description = folder.getPath ("bench-device.json").toStdString();
    std::vector<std::string> arguments (n, description);
    Emulator emulator (arguments);
    const auto environment = emulator.readEnvironment();
    if (emulator.deviceLines.size() != n)
        return result;

    const double emulatorBefore = processSecondsOf (emulator.getPid());
    const auto started = std::chrono::steady_clock::now();
    const std::string archivePath = archive.file->getFile().getFullPathName().toStdString();
    const pid_t flash = fork();
    if (flash == 0)
    {
        for (const auto& variable : environment)
            putenv (const_cast<char*> (variable.c_str()));
        const int nothing = open ("/dev/null", O_RDWR);
        dup2 (nothing, 0);
        dup2 (nothing, 1);
        execl (VIREO_FLASH, VIREO_FLASH, "--all", "--yes", "--no-restart", archivePath.c_str(), (char*) nullptr);
        _exit (127);
    }
    int status = -1;
    rusage usage {};
    if (flash < 0 || wait4 (flash, &status, 0, &usage) != flash)
        return result;
    result.wallSeconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
    result.emulatorSeconds = processSecondsOf (emulator.getPid()) - emulatorBefore;
    result.programSeconds = seconds (usage.ru_utime) + seconds (usage.ru_stime);
    result.whole = WIFEXITED (status) && WEXITSTATUS (status) == 0;

    for (unsigned d = 1; d <= n; ++d)
    {
        result.transfers += transfersOf (emulator.commandLines ("transcript " + std::to_string (d)));
        std::vector<uint8_t> ranges[2];
        for (int range = 0; range < 2; ++range)
        {
            const auto dump = folder.getChildFile ("range" + std::to_string (range) + ".bin");
            emulator.command ("memory " + std::to_string (d) + " " + std::to_string (range) + " "
                              + dump.getFullPathName().toStdString());
            std::ifstream in (dump.getFullPathName().toStdString(), std::ios::binary);
            ranges[range].assign (std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>());
        }
        result.whole = result.whole && holdsImages (archive, ranges[0], ranges[1]);
    }
    return result;
}

bool realRun (const Archive& archive, const std::vector<unsigned>& counts, int runs)
{
    TestFolder folder ("vireo-fleet-bench");
    std::ofstream (folder.getPath ("bench-device.json").toStdString()) << emu::writeDeviceDescription (device());

    std::printf (
        "through the real libusb backend: vireo-flash --all on devices vireo-devemu emulates under umockdev, "
        "%.0f MB archive; wall time on the machine's clock, processor time of each process measured apart "
        "(%s)\n",
        (archive.firmware.size() + archive.bank.size()) / 1048576.0, runsText (runs).c_str());
    std::printf ("%7s %10s %6s | %12s %11s %11s | %13s %11s | %9s %11s %11s\n", "devices", "wall", "x one",
                 "program CPU", "per device", "+ a device", "emulator CPU", "per device", "transfers", "program/tr.",
                 "emulator/tr.");
    RealResult first;
    double lastAdded = 0;
    for (const unsigned n : counts)
    {
        std::vector<double> wall, program, emulated;
        RealResult r;
        for (int i = 0; i < runs; ++i)
        {
            const RealResult one = realUpdate (archive, folder, n);
            if (! one.whole)
            {
                std::printf (
                    "%u devices: vireo-flash did not verify every device, or a device did not get the images "
                    "whole\n",
                    n);
                std::fflush (stdout);
                return false;
            }
            wall.push_back (one.wallSeconds);
            program.push_back (one.programSeconds);
            emulated.push_back (one.emulatorSeconds);
            r.transfers = one.transfers;
        }
        r.wallSeconds = median (wall);
        r.programSeconds = median (program);
        r.emulatorSeconds = median (emulated);
        if (n == counts.front())
            first = r;
        const double added = n > 1 ? (r.programSeconds - first.programSeconds) / (n - 1) : 0.0;
        std::printf (
            "%7u %7.0f ms %5.2fx | %9.0f ms %8.1f ms %8.1f ms | %10.0f ms %8.1f ms | %9llu %8.1f us "
            "%8.1f us\n",
            n, r.wallSeconds * 1e3, r.wallSeconds / first.wallSeconds, r.programSeconds * 1e3,
            r.programSeconds * 1e3 / n, added * 1e3, r.emulatorSeconds * 1e3, r.emulatorSeconds * 1e3 / n,
            (unsigned long long) r.transfers, r.programSeconds * 1e6 / (double) r.transfers,
            r.emulatorSeconds * 1e6 / (double) r.transfers);
        lastAdded = added;
    }
    // A program that spent processor time while it waited (polling a device,
    // or its threads waking each other) would pay more for every device while
    // the emulator makes each of them wait longer.
    const unsigned n = counts.back();
    std::printf (
        "goal: through the real backend, a device beyond the first adds at most %.2fx one device's "
        "program processor time: %.1f ms against %.1f ms, %.2fx, %s\n\n",
        realGoal, lastAdded * 1e3, first.programSeconds * 1e3, lastAdded / first.programSeconds,
        verdict (n > 1 && lastAdded <= realGoal * first.programSeconds));
    return true;
}

#endif

} // namespace

int main (int argc, char** argv)
{
    const bool brief = argc > 1 && std::strcmp (argv[1], "--short") == 0;
    const size_t totalBytes = brief ? (1u << 20) : (8u << 20);
    const std::vector<unsigned> counts = brief ? std::vector<unsigned> { 1, 4 }
                                               : std::vector<unsigned> { 1, 2, 4, 8, 16 };
    const int runs = brief ? 1 : 3;

    const auto archive = makeArchive (totalBytes);
    update (archive, 1, false, true, hostProcessors); // the first run pays for the process's start
    std::printf (
        "%.0f MB archive (%.2f + %.2f MB, 2 compressed files) into every device, high-speed buses (%.3f MB/s "
        "each), in simulated time; the host's work in it, measured on each thread's processor clock (the "
        "device models' answers left out), on a %u-processor host (medians of %d runs)\n\n",
        totalBytes / 1048576.0, archive.firmware.size() / 1048576.0, archive.bank.size() / 1048576.0,
        emu::highSpeed.capacityBytesPerSecond() / 1e6, hostProcessors, runs);

    const auto figures = simulate (archive, counts, runs);
    if (! figures.whole)
        return 1;
    if (! brief)
    {
        byProcessors (archive, counts.back(), runs);
        printGoals (figures, counts.back());
    }

#ifdef VIREO_FLEET_REAL_RUN
    // Small enough for umockdev's cost per transfer: 1 MB, 356 transfers a device.
    const auto realArchive = makeArchive (1u << 20);
    if (! realRun (realArchive, brief ? std::vector<unsigned> { 1, 2 } : std::vector<unsigned> { 1, 4, 16 }, runs))
        return 1;
#endif

    if (brief)
        std::printf ("short run: every device got the images whole\n");
    return 0;
}
