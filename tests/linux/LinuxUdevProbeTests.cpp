// The probe the udev rule runs: it answers "1" exactly for a device that
// carries the update interface, reads the name from the device when sysfs
// does not show it yet, and ends within its bound when the device does not
// answer. It runs as its own process under the preload, against this
// program's testbed.

#include "LinuxTestbed.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace linuxtest;

namespace
{

struct ProbeRun
{
    bool ended = false; // false: still running when the test gave up, and killed
    int status = -1;    // the exit status when it ended normally
    std::string output;
    std::chrono::milliseconds took { 0 };
};

// Longer than the probe may ever take, even on a machine with every core busy:
// a probe that waits for a silent device without a bound is still waiting then.
constexpr auto probeGiveUp = std::chrono::seconds (20);

ProbeRun runProbe (const std::string& devpath)
{
    ProbeRun run;
    int out[2];
    if (pipe2 (out, O_CLOEXEC) != 0)
        return run;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, out[1], 1);
    // The testbed is this process's: the probe reaches it through the preload
    // it inherits and the testbed's folder.
    setenv ("UMOCKDEV_DIR", testbed().getRootDir().c_str(), 1);
    const char* argv[] = { VIREO_UDEV_PROBE, devpath.c_str(), nullptr };
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawn (&pid, VIREO_UDEV_PROBE, &actions, nullptr, const_cast<char**> (argv), environ);
    posix_spawn_file_actions_destroy (&actions);
    close (out[1]);
    if (spawned != 0)
    {
        close (out[0]);
        return run;
    }

    const auto giveUp = started + probeGiveUp;
    bool open = true;
    while (open)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (giveUp
                                                                                 - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd readable { out[0], POLLIN, 0 };
        const int ready = poll (&readable, 1, (int) left.count());
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char chunk[256];
        const ssize_t got = read (out[0], chunk, sizeof (chunk));
        if (got > 0)
            run.output.append (chunk, (size_t) got);
        open = got > 0;
    }
    close (out[0]);

    if (open)
        kill (pid, SIGKILL); // still running: the test fails on it
    int status = 0;
    waitpid (pid, &status, 0);
    run.took = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - started);
    run.ended = ! open && WIFEXITED (status);
    run.status = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    return run;
}

emu::DeviceDescription shippedDevice (const char* name)
{
    emu::DeviceDescription description;
    std::string error;
    EXPECT_TRUE (emu::loadDeviceDescription (std::string (VIREO_DEVICES_DIR "/") + name, description, error)) << error;
    return description;
}

// The kernel's path of a plugged device, as udev hands it to the probe.
std::string devpathOf (emu::EmulatedUsbDevice& device)
{
    return device.getSysPath().substr (std::string ("/sys").size());
}

} // namespace

using LinuxUdevProbe = LinuxDeviceTest;

TEST_F (LinuxUdevProbe, AnswersYesOnlyForTheUpdateInterface)
{
    struct Case
    {
        const char* what;
        emu::DeviceDescription device;
        const char* answer;
    };
    auto serialAdapter = makeDescription (0x0403, 0x6001, "serial");
    serialAdapter.usb.interfaceSubClass = 0xFF;
    serialAdapter.usb.interfaceProtocol = 0xFF;
    serialAdapter.usb.interfaceName = "USB Serial Converter";
    auto unnamed = makeDescription (0x0403, 0x6001, "unnamed");
    unnamed.usb.interfaceName = "";
    auto otherProtocol = makeDescription (0x1D50, 0x6174, "protocol 01");
    otherProtocol.usb.interfaceProtocol = 0x01;
    auto threeEndpoints = makeDescription (0x1D50, 0x6174, "three endpoints");
    threeEndpoints.usb.endpointCount = 3;
    auto ffff = makeDescription (0x1D50, 0x6174, "FF/FF/FF");
    ffff.usb.interfaceSubClass = 0xFF;
    ffff.usb.interfaceProtocol = 0xFF;
    ffff.usb.interfaceName = "Keyboard (RPC)";
    auto germanOnly = shippedDevice ("sample-device.json");
    germanOnly.usb.languages = { 0x0407 };
    germanOnly.usb.onlyListedLanguages = true;

    const Case cases[] = {
        { "the update interface", shippedDevice ("sample-device.json"), "1" },
        { "the update interface FF/FF/FF", ffff, "1" },
        { "the update interface, strings in German only", germanOnly, "1" },
        { "a vendor-specific interface of another name", shippedDevice ("not-rpc-interface.json"), "0" },
        { "a serial adapter FF/FF/FF", serialAdapter, "0" },
        { "a vendor-specific interface without a name", unnamed, "0" },
        { "an RPC name on a communications interface", shippedDevice ("rpc-name-on-modem.json"), "0" },
        { "an RPC name on protocol 01", otherProtocol, "0" },
        { "an RPC name on three endpoints", threeEndpoints, "0" },
    };

    for (const auto& c : cases)
        for (const bool announced : { true, false })
        {
            SCOPED_TRACE (std::string (c.what) + (announced ? ", interfaces in sysfs" : ", on its add event"));
            const int slot = plug (c.device);
            // On the add event the kernel has not announced the interfaces yet:
            // the name can only come from the device.
            if (! announced)
            {
                ASSERT_TRUE (device (slot).withdrawInterfaceEntry());
            }

            const auto run = runProbe (devpathOf (device (slot)));
            ASSERT_TRUE (run.ended) << "the probe did not end";
            EXPECT_EQ (run.status, 0);
            EXPECT_EQ (run.output, std::string (c.answer) + "\n");
            unplug (slot);
        }
}

// A device whose control endpoint never answers must not hold udev's worker:
// the probe gives up within its bound and does not grant the device.
TEST_F (LinuxUdevProbe, EndsWithinItsBoundWhenTheDeviceDoesNotAnswer)
{
    const int slot = plug (shippedDevice ("fault-silent-strings.json"));
    ASSERT_TRUE (device (slot).withdrawInterfaceEntry());

    const auto run = runProbe (devpathOf (device (slot)));
    ASSERT_TRUE (run.ended) << "the probe still waited for the device after " << probeGiveUp.count() << " s";
    EXPECT_EQ (run.status, 0);
    EXPECT_EQ (run.output, "0\n");
    std::printf ("the probe gave up on a silent device after %lld ms\n", (long long) run.took.count());
}

// Only a kernel path of a device is taken; anything else is wrong use, and a
// path without a device is not granted.
TEST_F (LinuxUdevProbe, TakesOnlyAKernelDevicePath)
{
    const int slot = plug (shippedDevice ("sample-device.json"));
    const auto devpath = devpathOf (device (slot));

    struct Case
    {
        std::string devpath;
        int status;
        const char* output;
    };
    const Case cases[] = {
        { devpath, 0, "1\n" },
        { "/devices/usb99/99-1", 0, "0\n" },
        { devpath + "/../../../..", 2, "" },
        { devpath.substr (1), 2, "" },
        { "/devices/usb1/1-1;reboot", 2, "" },
        { "/devices/usb1/1-1 2", 2, "" },
        { "", 2, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.devpath);
        const auto run = runProbe (c.devpath);
        ASSERT_TRUE (run.ended);
        EXPECT_EQ (run.status, c.status);
        EXPECT_EQ (run.output, c.output);
    }
}
