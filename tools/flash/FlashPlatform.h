#pragma once

// What vireo-flash needs of the operating system beyond the USB backend: the
// requests to stop (POSIX signals; Windows console control events), whether
// stdin and stdout are terminals and how wide, a line typed on stdin that a
// stop can interrupt, and where the running program and the window's program
// lie. FlashPlatform_Posix.cpp serves Linux and macOS, FlashPlatform_Win.cpp
// Windows; FlashPlatform.cpp what they share.

#include <juce_core/juce_core.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace FlashPlatform
{

//==============================================================================
// Stopping. Every request to stop means "stop after the request under way";
// a second one more than stopMergeSeconds after the first quits at once with
// 130 (on POSIX systems by SIGINT itself, as a shell reports it); two within
// that time count as one, as a request sent to a process group often arrives
// twice.

constexpr double stopMergeSeconds = 0.3;

// How the first request to stop came, for a person and for the JSON events.
struct StopRequest
{
    const char* name;    // "SIGINT", "SIGTERM", "SIGHUP"; "CTRL_C_EVENT", "CTRL_BREAK_EVENT", "CTRL_CLOSE_EVENT"
    bool typedInterrupt; // Ctrl-C typed at a terminal (SIGINT, CTRL_C_EVENT)
};

// Catches the requests to stop while it exists; told of the first on a thread
// of its own (never inside a signal handler). Also makes a closed output pipe
// a failed write rather than the end of the program.
class StopRequests
{
public:
    explicit StopRequests (std::function<void (const StopRequest&)> onFirstRequest);
    ~StopRequests();

    StopRequests (const StopRequests&) = delete;
    StopRequests& operator= (const StopRequests&) = delete;

private:
    std::thread watcher;
};

// True once a request to stop came (whether or not StopRequests still exists).
bool stopRequested();

// Each platform's side of StopRequests: catches the requests from now on
// (false when it cannot be told of them), waits until the first came (true)
// or the wait is ended (false), ends that wait from another thread.
bool catchStopRequests();
bool waitForFirstStopRequest (StopRequest& request);
void endWaitForStopRequests();

//==============================================================================
// The console

bool stdinIsTerminal();

// True when stdout is a terminal that understands the cursor movements of the
// progress lines: not one whose TERM is "dumb" (on Windows: a console that
// takes them, made to).
bool stdoutIsTerminal();

// The width of stdout's terminal in columns, 80 when it cannot be told.
int terminalColumns();

// Waits up to milliseconds for input on stdin. True when a line (or the end of
// input) can be read without waiting.
bool waitForInput (int milliseconds);

// Asks on stderr and reads the answer from stdin: true for "y" or "yes". A
// stop ends the question as a "no".
bool askYesNo (const juce::String& question);

//==============================================================================
// Files

// The running program's file.
juce::File runningProgram();

// The window's programs that lie beside this tool, in the order they are
// looked in: a build or release folder's, then the package's (Linux); the
// program file (Windows); the application bundle (macOS).
juce::Array<juce::File> windowProgramsBeside (const juce::File& tool);

// The command line's arguments in UTF-8. On Windows argv holds them in the
// system's code page, where a name outside it (a folder named in Greek on a
// Western system) arrives mangled and would not be found: they are taken from
// the wide command line there.
std::vector<std::string> argumentsInUtf8 (int argc, char** argv);

// The console shows what is written to stdout as UTF-8 (Windows; elsewhere
// the terminal does already).
void writeUtf8ToConsole();

// What the platform's USB service is called, for "could not be started".
const char* usbServiceName();

} // namespace FlashPlatform
