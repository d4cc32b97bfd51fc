// vireo-devemu: hosts emulated USB devices for other programs.
//
// Each device description (a JSON file, see emu/README.md) becomes one
// device on an emulated USB bus. A program started with the printed
// environment (umockdev's preload and the testbed's directory) finds and
// programs these devices through the real libusb, as if they were plugged in.
// Commands on stdin (or a control FIFO) plug and unplug the devices and show
// what they received. Given a command after "--", it runs that command in
// the emulation's environment and ends with it.

#include "UsbTestbed.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <thread>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

const char* const usage =
    "usage: vireo-devemu [--control FIFO] DEVICE.json [DEVICE.json ...]\n"
    "       vireo-devemu [--control FIFO] DEVICE.json [DEVICE.json ...] -- COMMAND [ARG ...]\n"
    "\n"
    "Hosts one emulated USB device per description file on an emulated bus.\n"
    "\n"
    "Without a COMMAND it prints how to run a program against the devices, for\n"
    "example:\n"
    "\n"
    "    export UMOCKDEV_DIR=/tmp/umockdev.AB12CD\n"
    "    export LD_PRELOAD=libumockdev-preload.so.0\n"
    "    device 1: 1D50:6174 Vireo Sample Device on /dev/bus/usb/001/002\n"
    "    ready\n"
    "\n"
    "Run the program with both variables set (they must be set before it starts).\n"
    "\n"
    "With \"-- COMMAND [ARG ...]\" it runs COMMAND with both variables set once the\n"
    "devices are ready, stops when COMMAND ends and exits with COMMAND's exit\n"
    "status (128 + N when a signal N ended it, 127 when it cannot be started).\n"
    "Its own lines then go to stderr, and stdin is left to COMMAND. SIGINT,\n"
    "SIGTERM and SIGHUP are passed on to COMMAND. For example:\n"
    "\n"
    "    vireo-devemu emu/devices/sample-device.json -- build/src/VIREO-Updater\n"
    "\n"
    "The emulator runs under umockdev-wrapper; it starts itself that way if needed.\n"
    "\n"
    "Commands, one a line, are read from stdin, or with --control from the FIFO\n"
    "FIFO only (made if missing; writers may come and go), and then stdin is not\n"
    "read at all. Devices are numbered from 1.\n"
    "    unplug N                  unplug device N; its transfers fail\n"
    "    plug N                    plug device N in again at a new address; it keeps\n"
    "                              its memory, transcript and count of requests, so\n"
    "                              a fault set for request k does not fire again\n"
    "    memory N RANGE FILE       write what range RANGE (from 0) of device N holds\n"
    "                              to FILE (erased bytes read 0xFF)\n"
    "    transcript N              list the requests device N received\n"
    "    list                      list the devices\n"
    "    quit                      stop (without a COMMAND only)\n"
    "Every command answers one line starting with \"ok\" or \"error:\".\n"
    "Without a COMMAND the emulator also stops at the end of stdin (unless\n"
    "--control is given), and on SIGINT, SIGTERM or SIGHUP.\n"
    "\n"
    "Stop the program before the emulator: a program that still has a device\n"
    "open when the emulator exits is killed by SIGPIPE.\n";

const char* const usageHint = "(vireo-devemu --help shows how to use it)\n";

// Re-runs this program under umockdev-wrapper, which provides the preload the
// testbed needs. Returns only if that fails.
void reexecUnderWrapper (char** argv)
{
    std::vector<char*> arguments;
    arguments.push_back (const_cast<char*> ("umockdev-wrapper"));
    for (char** a = argv; *a != nullptr; ++a)
        arguments.push_back (*a);
    arguments.push_back (nullptr);
    ::execvp ("umockdev-wrapper", arguments.data());
    std::fprintf (stderr, "vireo-devemu: cannot run umockdev-wrapper: %s\n", std::strerror (errno));
}

std::string hex4 (unsigned value)
{
    char text[8];
    std::snprintf (text, sizeof (text), "%04X", value & 0xFFFF);
    return text;
}

class Emulator
{
public:
    // Answers go to out; quit is refused while a command of the emulator's own
    // runs (it ends the emulator when it ends).
    Emulator (emu::UsbTestbed& bed, std::ostream& answers, bool runsCommand)
        : testbed (bed), out (answers), quitAllowed (! runsCommand)
    {
    }

    // Runs one command line; false for quit.
    bool run (const std::string& line)
    {
        std::istringstream in (line);
        std::string command;
        if (! (in >> command))
            return true;

        if (command == "quit")
        {
            if (! quitAllowed)
                return fail ("the emulator stops when its command ends");
            reply ("ok bye");
            return false;
        }
        if (command == "list")
            return list();

        static const char* const perDevice[] = { "unplug", "plug", "memory", "transcript" };
        if (std::find (std::begin (perDevice), std::end (perDevice), command) == std::end (perDevice))
            return fail ("unknown command '" + command + "'");

        int number = 0;
        if (! (in >> number) || number < 1 || number > testbed.getNumSlots())
            return fail ("no such device (devices are numbered 1 to " + std::to_string (testbed.getNumSlots()) + ")");
        const int slot = number - 1;

        if (command == "unplug")
            return testbed.unplug (slot) ? reply ("ok unplugged " + std::to_string (number))
                                         : fail ("device " + std::to_string (number) + " is not plugged in");
        if (command == "plug")
            return testbed.plug (slot)
                       ? reply ("ok plugged " + std::to_string (number) + " on " + testbed.device (slot)->getDevnode())
                       : fail ("device " + std::to_string (number) + " is plugged in already");
        if (command == "memory")
        {
            size_t range = 0;
            std::string file;
            if (! (in >> range >> file))
                return fail ("usage: memory N RANGE FILE");
            return dumpMemory (slot, range, file);
        }
        return transcript (slot);
    }

    bool list()
    {
        for (int slot = 0; slot < testbed.getNumSlots(); ++slot)
            out << describe (slot) << '\n';
        return reply ("ok " + std::to_string (testbed.getNumSlots()) + " devices");
    }

    std::string describe (int slot) const
    {
        auto* device = testbed.lastDevice (slot);
        const auto& usb = device->withModel ([] (emu::DeviceModel& model) { return model.getDescription().usb; });
        return "device " + std::to_string (slot + 1) + ": " + hex4 (usb.vendorID) + ":" + hex4 (usb.productID) + " "
               + (usb.product.empty() ? "(no product name)" : usb.product)
               + (device->isPlugged() ? " on " + device->getDevnode() : " (unplugged)");
    }

private:
    bool dumpMemory (int slot, size_t range, const std::string& file)
    {
        std::vector<uint8_t> memory;
        const bool known = testbed.lastDevice (slot)->withModel ([range, &memory] (emu::DeviceModel& model) {
            if (range >= model.getDescription().ranges.size())
                return false;
            memory = model.getRangeMemory (range);
            return true;
        });
        if (! known)
            return fail ("no such range");

        std::ofstream dump (file, std::ios::binary | std::ios::trunc);
        dump.write (reinterpret_cast<const char*> (memory.data()), static_cast<std::streamsize> (memory.size()));
        dump.close();
        if (! dump)
            return fail ("cannot write " + file);
        return reply ("ok " + std::to_string (memory.size()) + " bytes");
    }

    bool transcript (int slot)
    {
        const auto entries = testbed.lastDevice (slot)->withModel ([] (emu::DeviceModel& model) {
            return model.getTranscript();
        });
        for (const auto& entry : entries)
            out << emu::transcriptLine (entry) << '\n';
        return reply ("ok " + std::to_string (entries.size()) + " requests");
    }

    bool reply (const std::string& text)
    {
        out << text << std::endl;
        return true;
    }

    bool fail (const std::string& text)
    {
        out << "error: " << text << std::endl;
        return true;
    }

    emu::UsbTestbed& testbed;
    std::ostream& out;
    const bool quitAllowed;
};

// Command lines from wherever they come (stdin, the control FIFO, a signal
// asking to stop), handed to the main thread one by one.
class CommandQueue
{
public:
    void push (std::string line)
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            lines.push_back (std::move (line));
        }
        ready.notify_one();
    }

    // Makes pop() report the end once the lines before have been taken.
    void finish()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            finished = true;
        }
        ready.notify_one();
    }

    // The next line; false at the end.
    bool pop (std::string& line)
    {
        std::unique_lock<std::mutex> lock (mutex);
        ready.wait (lock, [this] { return ! lines.empty() || finished; });
        if (lines.empty())
            return false;
        line = std::move (lines.front());
        lines.pop_front();
        return true;
    }

private:
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> lines;
    bool finished = false;
};

void readStdin (CommandQueue& queue)
{
    std::string line;
    while (std::getline (std::cin, line))
        queue.push (line);
    queue.finish(); // the end of the input ends the emulator
}

// The control FIFO is opened for reading and writing: the open never waits
// for a writer (umockdev's preload serialises every open in the process, so
// a waiting open would stall the emulator), and writers may come and go.
void readFifo (CommandQueue& queue, const std::string& path)
{
    const int fifo = ::open (path.c_str(), O_RDWR | O_CLOEXEC);
    if (fifo < 0)
    {
        std::cerr << "vireo-devemu: cannot open " << path << '\n';
        queue.finish();
        return;
    }
    std::string pending;
    char buffer[4096];
    for (;;)
    {
        const ssize_t n = ::read (fifo, buffer, sizeof (buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append (buffer, static_cast<size_t> (n));
        for (size_t end; (end = pending.find ('\n')) != std::string::npos; pending.erase (0, end + 1))
            queue.push (pending.substr (0, end));
    }
    queue.finish();
}

// SIGINT, SIGTERM and SIGHUP stop the emulator the orderly way, so that the
// testbed's directory is removed. While a command of its own runs they go to
// that command instead, and the emulator stops when the command has ended.
void waitForSignals (CommandQueue& queue, sigset_t signals, pid_t command)
{
    int received = 0;
    while (sigwait (&signals, &received) == 0)
    {
        if (command <= 0)
        {
            queue.finish();
            return;
        }
        ::kill (command, received);
    }
}

// The environment of the emulator's command: the emulator's own, with the
// testbed's directory and umockdev's preload.
std::vector<std::string> commandEnvironment (const std::string& testbedDirectory, const std::string& preload)
{
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable)
    {
        const std::string entry = *variable;
        if (entry.rfind ("UMOCKDEV_DIR=", 0) != 0 && entry.rfind ("LD_PRELOAD=", 0) != 0)
            environment.push_back (entry);
    }
    environment.push_back ("UMOCKDEV_DIR=" + testbedDirectory);
    environment.push_back ("LD_PRELOAD=" + preload);
    return environment;
}

// Starts the command with that environment, its signals as a fresh process
// has them; false (errno-style code in error) when it cannot be started.
bool startCommand (const std::vector<std::string>& command, const std::vector<std::string>& environment, pid_t& pid,
                   int& error)
{
    std::vector<char*> argv, envp;
    for (const auto& argument : command)
        argv.push_back (const_cast<char*> (argument.c_str()));
    argv.push_back (nullptr);
    for (const auto& variable : environment)
        envp.push_back (const_cast<char*> (variable.c_str()));
    envp.push_back (nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init (&attributes);
    sigset_t none, stopSignals;
    sigemptyset (&none);
    sigemptyset (&stopSignals);
    for (int signal : { SIGINT, SIGTERM, SIGHUP, SIGPIPE })
        sigaddset (&stopSignals, signal);
    posix_spawnattr_setsigmask (&attributes, &none);
    posix_spawnattr_setsigdefault (&attributes, &stopSignals);
    posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    error = posix_spawnp (&pid, argv[0], nullptr, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy (&attributes);
    return error == 0;
}

// Waits for the command to end; its exit status as a shell gives it.
void waitForCommand (CommandQueue& queue, pid_t command, int& exitStatus)
{
    int status = 0;
    while (::waitpid (command, &status, 0) < 0 && errno == EINTR)
    {
    }
    exitStatus = WIFEXITED (status) ? WEXITSTATUS (status) : WIFSIGNALED (status) ? 128 + WTERMSIG (status) : 1;
    queue.finish();
}

} // namespace

int main (int argc, char** argv)
{
    std::string controlFifo;
    std::vector<std::string> files, command;
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (argument == "--")
        {
            command.assign (argv + i + 1, argv + argc);
            if (command.empty())
            {
                std::cerr << "vireo-devemu: \"--\" must be followed by the command to run\n" << usageHint;
                return 2;
            }
            break;
        }
        if (argument == "--help" || argument == "-h")
        {
            std::cout << usage;
            return 0;
        }
        if (argument == "--control")
        {
            if (i + 1 >= argc || std::string (argv[i + 1]) == "--")
            {
                std::cerr << "vireo-devemu: --control needs the path of a FIFO\n" << usageHint;
                return 2;
            }
            controlFifo = argv[++i];
        }
        else if (! argument.empty() && argument[0] == '-')
        {
            std::cerr << "vireo-devemu: unknown option " << argument << '\n' << usageHint;
            return 2;
        }
        else
            files.push_back (argument);
    }
    if (files.empty())
    {
        std::cerr << "vireo-devemu: no device description given\n" << usageHint;
        return 2;
    }

    std::vector<emu::DeviceDescription> descriptions (files.size());
    for (size_t i = 0; i < files.size(); ++i)
    {
        std::string error;
        if (! emu::loadDeviceDescription (files[i], descriptions[i], error))
        {
            std::cerr << "vireo-devemu: " << error << '\n'; // the message names the file
            return 1;
        }
    }

    if (! emu::UsbTestbed::isUnderPreload())
    {
        reexecUnderWrapper (argv);
        return 1;
    }

    if (! controlFifo.empty())
    {
        struct stat info;
        if (::stat (controlFifo.c_str(), &info) != 0 && ::mkfifo (controlFifo.c_str(), 0600) != 0)
        {
            std::cerr << "vireo-devemu: cannot make the control FIFO " << controlFifo << '\n';
            return 1;
        }
    }

    // Signals are taken by a thread of their own: block them before any
    // thread (umockdev's included) is started.
    sigset_t stopSignals;
    sigemptyset (&stopSignals);
    sigaddset (&stopSignals, SIGINT);
    sigaddset (&stopSignals, SIGTERM);
    sigaddset (&stopSignals, SIGHUP);
    pthread_sigmask (SIG_BLOCK, &stopSignals, nullptr);

    emu::UsbTestbed testbed;
    if (! testbed.isValid())
    {
        std::cerr << "vireo-devemu: " << testbed.getError() << '\n';
        return 1;
    }
    for (size_t i = 0; i < descriptions.size(); ++i)
    {
        if (testbed.add (descriptions[i]) < 0)
        {
            std::cerr << "vireo-devemu: " << files[i] << ": " << testbed.getError() << '\n';
            return 1;
        }
    }

    // The wrapper leaves a trailing ':' when nothing was preloaded before.
    std::string preload = std::getenv ("LD_PRELOAD");
    while (! preload.empty() && preload.back() == ':')
        preload.pop_back();

    // With a command of its own, stdout and stdin belong to the command.
    const bool runsCommand = ! command.empty();
    std::ostream& out = runsCommand ? std::cerr : std::cout;
    Emulator emulator (testbed, out, runsCommand);
    if (! runsCommand)
        out << "export UMOCKDEV_DIR=" << testbed.getRootDir() << '\n' << "export LD_PRELOAD=" << preload << '\n';
    for (int slot = 0; slot < testbed.getNumSlots(); ++slot)
        out << emulator.describe (slot) << '\n';
    if (! runsCommand)
        out << "ready" << std::endl;

    // The readers are detached and may still push (the end of stdin, a late
    // signal) while the process ends after main: the queue is never destroyed.
    static CommandQueue& queue = *new CommandQueue;
    pid_t commandPid = -1;
    int commandStatus = 0;
    if (runsCommand)
    {
        int error = 0;
        if (! startCommand (command, commandEnvironment (testbed.getRootDir(), preload), commandPid, error))
        {
            std::cerr << "vireo-devemu: cannot run " << command[0] << ": " << std::strerror (error) << '\n';
            return 127;
        }
        std::thread (waitForCommand, std::ref (queue), commandPid, std::ref (commandStatus)).detach();
    }

    if (! controlFifo.empty())
        std::thread (readFifo, std::ref (queue), controlFifo).detach();
    else if (! runsCommand)
        std::thread (readStdin, std::ref (queue)).detach();
    std::thread (waitForSignals, std::ref (queue), stopSignals, commandPid).detach();

    std::string line;
    while (queue.pop (line) && emulator.run (line))
    {
    }
    // The readers may still wait for input; leaving main ends them.
    return runsCommand ? commandStatus : 0;
}
