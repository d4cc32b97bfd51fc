// What the platforms share: the first request to stop is told on a thread of
// its own, never inside a signal handler or the console's handler, so that a
// terminal's progress lines stay in order.

#include "FlashPlatform.h"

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

} // namespace FlashPlatform
