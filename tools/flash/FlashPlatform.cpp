// What the platforms share: the first request to stop is told on a thread of
// its own, never inside a signal handler or the console's handler, so that a
// terminal's progress lines stay in order; the question asked on the console.

#include "FlashPlatform.h"

#include <cstdio>

namespace FlashPlatform
{

StopRequests::StopRequests (std::function<void (const StopRequest&)> onFirstRequest)
{
    if (! catchStopRequests())
        return;
    watcher = std::thread ([tell = std::move (onFirstRequest)] {
        StopRequest request {};
        if (waitForFirstStopRequest (request))
            tell (request);
    });
}

StopRequests::~StopRequests()
{
    if (watcher.joinable())
    {
        endWaitForStopRequests();
        watcher.join();
    }
}

// The handler of a stop may run on any of the program's threads, so stdin is
// watched in short steps rather than left to a read that only a signal on this
// thread would interrupt.
bool askYesNo (const juce::String& question)
{
    std::fprintf (stderr, "%s [y/N] ", question.toRawUTF8());
    std::fflush (stderr);
    char answer[64] = {};
    bool answered = false;
    while (! stopRequested())
    {
        if (waitForInput (50))
        {
            answered = std::fgets (answer, sizeof (answer), stdin) != nullptr;
            break;
        }
    }
    if (! answered || stopRequested())
    {
        std::fputc ('\n', stderr);
        return false;
    }
    const auto text = juce::String (answer).trim().toLowerCase();
    return text == "y" || text == "yes";
}

} // namespace FlashPlatform
