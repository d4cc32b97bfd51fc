// vireo-flash on Windows: the console's Ctrl-C, Ctrl-Break and closing (and
// the session's logoff and shutdown) ask it to stop, as SIGINT, SIGTERM and
// SIGHUP do elsewhere. The system calls the handler on a thread of its own; a
// console that is closed ends the process once the handler returns, so that
// handler holds the process until the update has closed the file on the device
// and the program has ended (the system allows it a few seconds).

#include "FlashPlatform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h> // CommandLineToArgvW

#include <atomic>

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace FlashPlatform
{
namespace
{
// The exit status of a program that a second stop ended at once, as a shell
// reports a program that SIGINT ended.
constexpr UINT quitAtOnceStatus = 130;

std::atomic<long long> firstStopAt { 0 }; // milliseconds since boot; 0 while none came
std::atomic<DWORD> firstStopEvent { 0 };
HANDLE wakeWatcher = nullptr; // set by the first request, or to end the wait
std::atomic<bool> endingWait { false };

long long nowMs()
{
    const long long ms = (long long) GetTickCount64();
    return ms > 0 ? ms : 1;
}

const char* eventName (DWORD event)
{
    switch (event)
    {
        case CTRL_C_EVENT: return "CTRL_C_EVENT";
        case CTRL_BREAK_EVENT: return "CTRL_BREAK_EVENT";
        case CTRL_CLOSE_EVENT: return "CTRL_CLOSE_EVENT";
        case CTRL_LOGOFF_EVENT: return "CTRL_LOGOFF_EVENT";
        case CTRL_SHUTDOWN_EVENT: return "CTRL_SHUTDOWN_EVENT";
        default: return "console event";
    }
}

BOOL WINAPI onConsoleEvent (DWORD event)
{
    const long long now = nowMs();
    long long first = 0;
    if (firstStopAt.compare_exchange_strong (first, now))
    {
        firstStopEvent.store (event);
        if (wakeWatcher != nullptr)
            SetEvent (wakeWatcher);
    }
    else if (now - first >= (long long) (stopMergeSeconds * 1000))
    {
        // At once, wherever the program is.
        TerminateProcess (GetCurrentProcess(), quitAtOnceStatus);
    }

    // After a close, logoff or shutdown the system ends the process as soon as
    // this returns: it returns only when the program has ended meanwhile.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        Sleep (INFINITE);
    return TRUE;
}

HANDLE standard (DWORD which)
{
    const HANDLE handle = GetStdHandle (which);
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

bool isConsole (HANDLE handle)
{
    DWORD mode = 0;
    return handle != nullptr && GetConsoleMode (handle, &mode) != FALSE;
}
} // namespace

bool catchStopRequests()
{
    wakeWatcher = CreateEventA (nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler (onConsoleEvent, TRUE);
    return wakeWatcher != nullptr;
}

// The event is set by the first request, or to end the wait.
bool waitForFirstStopRequest (StopRequest& request)
{
    if (WaitForSingleObject (wakeWatcher, INFINITE) != WAIT_OBJECT_0 || endingWait.load() || firstStopAt.load() == 0)
        return false;
    const DWORD event = firstStopEvent.load();
    request = { eventName (event), event == CTRL_C_EVENT };
    return true;
}

void endWaitForStopRequests()
{
    endingWait = true;
    SetEvent (wakeWatcher);
}

bool stopRequested()
{
    return firstStopAt.load() != 0;
}

bool stdinIsTerminal()
{
    return isConsole (standard (STD_INPUT_HANDLE));
}

bool stdoutIsTerminal()
{
    // The progress lines move the cursor with the terminal's escape sequences,
    // which a console takes once asked to (Windows 10 and later); a console
    // that refuses gets plain lines.
    const HANDLE out = standard (STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out == nullptr || ! GetConsoleMode (out, &mode))
        return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0
           || SetConsoleMode (out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != FALSE;
}

int terminalColumns()
{
    CONSOLE_SCREEN_BUFFER_INFO info {};
    const HANDLE out = standard (STD_OUTPUT_HANDLE);
    if (out != nullptr && GetConsoleScreenBufferInfo (out, &info) && info.srWindow.Right > info.srWindow.Left)
        return info.srWindow.Right - info.srWindow.Left + 1;
    return 80;
}

bool waitForInput (int milliseconds)
{
    // A console is signalled by any input (a key, the mouse, a resize); the
    // line is then read in a call that Ctrl-C and Ctrl-Break abort. Anything
    // else is read at once.
    const HANDLE in = standard (STD_INPUT_HANDLE);
    if (! isConsole (in))
        return true;
    return WaitForSingleObject (in, (DWORD) milliseconds) == WAIT_OBJECT_0;
}

juce::File runningProgram()
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile);
}

juce::Array<juce::File> windowProgramsBeside (const juce::File& tool)
{
    const auto program = tool.getSiblingFile ("VIREO-Updater.exe");
    if (! program.existsAsFile())
        return {};
    return { program };
}

std::vector<std::string> argumentsInUtf8 (int argc, char** argv)
{
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW (GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    if (wide != nullptr && count == argc)
    {
        for (int i = 0; i < count; ++i)
        {
            const int bytes = WideCharToMultiByte (CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
            std::string text (bytes > 1 ? (size_t) bytes - 1 : 0, '\0');
            if (bytes > 1)
                WideCharToMultiByte (CP_UTF8, 0, wide[i], -1, &text[0], bytes, nullptr, nullptr);
            arguments.push_back (std::move (text));
        }
    }
    else
    {
        // The C runtime split the line otherwise: its own arguments, as they came.
        arguments.assign (argv, argv + argc);
    }
    if (wide != nullptr)
        LocalFree (wide);
    return arguments;
}

void writeUtf8ToConsole()
{
    SetConsoleOutputCP (CP_UTF8);
}

const char* usbServiceName()
{
    return "WinUSB";
}

} // namespace FlashPlatform
