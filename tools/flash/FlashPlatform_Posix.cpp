// vireo-flash on Linux and macOS: SIGINT (Ctrl-C), SIGTERM (timeout, kill, a
// service manager) and SIGHUP (a closed terminal) ask it to stop; SIGPIPE is
// ignored, so that a reader that went away (`| head`) stops nothing.

#include "FlashPlatform.h"

#if JUCE_LINUX
#include "ElfSections.h"
#endif

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace FlashPlatform
{
namespace
{
constexpr long long stopMergeNs = (long long) (stopMergeSeconds * 1e9);

std::atomic<long long> firstStopAt { 0 }; // CLOCK_MONOTONIC, ns; 0 while none came
std::atomic<int> firstStopSignal { 0 };
int stopPipe[2] = { -1, -1 }; // the handler wakes the thread that tells of the first

long long monotonicNs()
{
    timespec now {};
    ::clock_gettime (CLOCK_MONOTONIC, &now); // safe in a signal handler
    const long long ns = (long long) now.tv_sec * 1'000'000'000ll + now.tv_nsec;
    return ns > 0 ? ns : 1;
}

extern "C" void onStopSignal (int signal)
{
    const int savedErrno = errno;
    const long long now = monotonicNs();
    long long first = 0;
    if (firstStopAt.compare_exchange_strong (first, now))
    {
        firstStopSignal.store (signal);
        const char wake = 1;
        [[maybe_unused]] const auto written = ::write (stopPipe[1], &wake, 1);
    }
    else if (now - first >= stopMergeNs)
    {
        // At once: ended by SIGINT, which a shell reports as 130, whichever
        // signal came second. It is blocked while this handler runs and ends the
        // program as soon as the handler returns.
        std::signal (SIGINT, SIG_DFL);
        std::raise (SIGINT);
    }
    errno = savedErrno;
}

const char* signalName (int signal)
{
    switch (signal)
    {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "signal";
    }
}
} // namespace

bool catchStopRequests()
{
    // A closed output pipe does not end an update: its writes just fail.
    std::signal (SIGPIPE, SIG_IGN);
    if (::pipe (stopPipe) != 0)
        stopPipe[0] = stopPipe[1] = -1;

    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset (&action.sa_mask);
    for (const int signal : { SIGINT, SIGTERM, SIGHUP })
        sigaddset (&action.sa_mask, signal);
    action.sa_flags = SA_RESTART;
    for (const int signal : { SIGINT, SIGTERM, SIGHUP })
        sigaction (signal, &action, nullptr);
    return stopPipe[0] >= 0;
}

// Reads the handler's wake-up (1), or the end of the wait (0).
bool waitForFirstStopRequest (StopRequest& request)
{
    for (;;)
    {
        char wake = 0;
        const auto got = ::read (stopPipe[0], &wake, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got != 1 || wake == 0)
            return false;
        const int signal = firstStopSignal.load();
        request = { signalName (signal), signal == SIGINT };
        return true;
    }
}

void endWaitForStopRequests()
{
    const char quit = 0;
    [[maybe_unused]] const auto written = ::write (stopPipe[1], &quit, 1);
}

bool stopRequested()
{
    return firstStopAt.load() != 0;
}

bool stdinIsTerminal()
{
    return ::isatty (STDIN_FILENO) != 0;
}

bool stdoutIsTerminal()
{
    // A terminal that says it is dumb (an editor's shell buffer, a serial
    // console) cannot move its cursor: it gets the plain lines.
    const char* terminal = std::getenv ("TERM");
    return ::isatty (STDOUT_FILENO) != 0 && (terminal == nullptr || std::strcmp (terminal, "dumb") != 0);
}

int terminalColumns()
{
    winsize size {};
    if (::ioctl (STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

bool waitForInput (int milliseconds)
{
    pollfd input { STDIN_FILENO, POLLIN, 0 };
    const int ready = ::poll (&input, 1, milliseconds);
    // A failed poll (other than by a signal) reads at once, and finds the end.
    return ready > 0 || (ready < 0 && errno != EINTR);
}

juce::File runningProgram()
{
#if JUCE_LINUX
    return ElfSections::runningProgramFile();
#else
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile);
#endif
}

juce::Array<juce::File> windowProgramsBeside (const juce::File& tool)
{
    juce::Array<juce::File> found;
#if JUCE_MAC
    const auto bundle = tool.getSiblingFile ("VIREO-Updater.app");
    if (bundle.isDirectory())
        found.add (bundle);
#else
    // A build or release folder's, then where the package installed both.
    for (const char* name : { "VIREO-Updater", "vireo-updater" })
        if (tool.getSiblingFile (name).existsAsFile())
            found.add (tool.getSiblingFile (name));
#endif
    return found;
}

std::vector<std::string> argumentsInUtf8 (int argc, char** argv)
{
    return std::vector<std::string> (argv, argv + argc);
}

void writeUtf8ToConsole()
{
}

const char* usbServiceName()
{
#if JUCE_MAC
    return "IOKit";
#else
    return "libusb";
#endif
}

} // namespace FlashPlatform
