// The stand-ins' queue of a pipe (emu/PipeQueue.h) on its own: transfers in
// order, each system's rule after a stall or a failure, aborts, a write the
// device stopped answering in, and the count of transfers under way. The
// stand-ins' own suites (tests/mac, tests/win, tests/backends) hold it to the
// systems' behaviour through the backends.

#include "PipeQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using emu::AfterFailure;
using emu::PipeAttempt;
using emu::PipeEnd;
using Queue = emu::PipeQueue<std::string>;

// What ended, as "name:end" in the order it ended.
std::vector<std::string> ends (Queue& queue)
{
    // The end's numeric value picks the word, so the order here has to match PipeEnd's
    // enumerators; a reordered enum would mislabel the ends in every test.
    static const char* names[] = { "done", "failed", "stalled", "aborted" };
    std::vector<std::string> out;
    // Taking the ended transfers also removes them from the queue, so a second call reports only
    // what ended since the first. The tests below rely on that when they check one step after
    // another.
    for (const auto& ended : queue.takeEnded())
        out.push_back (ended.transfer + ":" + names[(int) ended.end]);
    return out;
}

// A device that answers each transfer by its name's first letter: d done,
// w not yet, o outstanding, f failed, s stalled.
PipeAttempt answer (std::string& transfer, unsigned)
{
    // The name is left as it is, so it can still be read when the transfer ends. Letters without a
    // case of their own count as failed.
    switch (transfer[0])
    {
        case 'd': return { PipeAttempt::Done, 4 };
        case 'w': return { PipeAttempt::NotYet };
        case 'o': return { PipeAttempt::Outstanding };
        case 's': return { PipeAttempt::Stalled };
        default: return { PipeAttempt::Failed };
    }
}

// Serves until nothing more ends.
std::vector<std::string> serveAll (Queue& queue)
{
    // The loop stops at the first serve that returns false, as it does when the front transfer
    // answers w. A queue that kept returning true would hang the test here.
    while (queue.serve (answer))
    {
    }
    return ends (queue);
}

} // namespace

TEST (EmuPipeQueue, TransfersEndInTheOrderQueuedEachTriedOnlyAtTheFront)
{
    emu::TransfersUnderWay count;
    Queue queue (AfterFailure::haltKeepingQueue, count);
    std::vector<unsigned> tried;
    // Numbers start at 1 and follow the order of submission; serve passes the same number to the
    // callback, which is how the test sees who was tried.
    EXPECT_EQ (queue.submit ("d1"), 1u);
    EXPECT_EQ (queue.submit ("d2"), 2u);
    EXPECT_EQ (queue.submit ("w3"), 3u);
    EXPECT_EQ (queue.submit ("d4"), 4u);
    while (queue.serve ([&] (std::string& t, unsigned number) {
        tried.push_back (number);
        return answer (t, number);
    }))
    {
    }
    EXPECT_EQ (ends (queue), (std::vector<std::string> { "d1:done", "d2:done" }));
    // Number 3 appears once: w3 answered not yet, serve returned false and the loop ended without
    // offering d4, though d4 would have been done at once.
    EXPECT_EQ (tried, (std::vector<unsigned> { 1, 2, 3 })) << "the transfer behind a waiting one was tried";
    EXPECT_FALSE (queue.isIdle());
}

TEST (EmuPipeQueue, AfterAStallOrAFailureEachSystemKeepsOrEndsWhatIsQueued)
{
    const struct
    {
        // Each row goes through SCOPED_TRACE under this text, so a failed check names the system
        // and the kind of failure.
        const char* what;
        AfterFailure rule;
        const char* failing;
        std::vector<std::string> endedAtOnce; // the failing one and what is queued behind it
        bool halted;
        std::vector<std::string> laterEnds; // a later transfer, served
    } cases[] = {
        { "WinUSB, a stall: the pipe halts and keeps its queue",
          AfterFailure::haltKeepingQueue,
          "s",
          { "s:stalled" },
          true,
          {} },
        { "WinUSB, a failure: the device is gone, all of it fails",
          AfterFailure::haltKeepingQueue,
          "f",
          { "f:failed", "d2:failed", "d3:failed" },
          false,
          { "d4:failed" } },
        { "IOKit, a stall: what is queued comes back aborted",
          AfterFailure::returnQueueAborted,
          "s",
          { "s:stalled", "d2:aborted", "d3:aborted" },
          false,
          { "d4:done" } },
        { "IOKit, a failure: what is queued comes back aborted",
          AfterFailure::returnQueueAborted,
          "f",
          { "f:failed", "d2:aborted", "d3:aborted" },
          false,
          { "d4:done" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        emu::TransfersUnderWay count;
        // A new queue for each row keeps a halt or a lost device from carrying over into the next.
        Queue queue (c.rule, count);
        for (const char* name : { c.failing, "d2", "d3" })
            queue.submit (name);
        // d2 and d3 would answer done if they were served, so any other end, or none, comes from
        // the rule and not from the device function.
        EXPECT_EQ (serveAll (queue), c.endedAtOnce);
        EXPECT_EQ (queue.isHalted(), c.halted);
        queue.submit ("d4");
        // In the halted row d4 stays queued behind d2 and d3 and nothing ends. In the WinUSB
        // failure row the queue is not halted, yet d4 fails although its letter says done: the
        // loss of the device outlasts the transfers that met it.
        EXPECT_EQ (serveAll (queue), c.laterEnds);
    }
}

TEST (EmuPipeQueue, AnAbortEndsWhatIsQueuedAndOnlyAResetClearsAHalt)
{
    emu::TransfersUnderWay count;
    Queue queue (AfterFailure::haltKeepingQueue, count);
    for (const char* name : { "s1", "d2", "d3" })
        queue.submit (name);
    EXPECT_EQ (serveAll (queue), std::vector<std::string> { "s1:stalled" });

    queue.abort (false);
    // Only d2 and d3 come back, since s1 had already ended with the stall and was taken by
    // serveAll.
    EXPECT_EQ (ends (queue), (std::vector<std::string> { "d2:aborted", "d3:aborted" }));
    queue.submit ("d4");
    EXPECT_EQ (serveAll (queue), std::vector<std::string> {}) << "an abort cleared the halt";

    // The argument true clears the halt as well, but d4 is still aborted rather than served. Only
    // a transfer submitted afterwards, d5, reaches the device.
    queue.abort (true);
    EXPECT_EQ (ends (queue), std::vector<std::string> { "d4:aborted" });
    queue.submit ("d5");
    EXPECT_EQ (serveAll (queue), std::vector<std::string> { "d5:done" });
    EXPECT_TRUE (queue.isIdle());
}

TEST (EmuPipeQueue, AWriteTheDeviceStoppedAnsweringInWaitsForAnAbortOrTheDeviceToGo)
{
    for (const bool abort : { true, false })
    {
        SCOPED_TRACE (abort ? "aborted" : "the device goes");
        emu::TransfersUnderWay count;
        Queue queue (AfterFailure::returnQueueAborted, count);
        queue.submit ("o1");
        queue.submit ("d2");
        unsigned offered = 0;
        // The first serve offers o1 and learns that it is outstanding; the next two return false
        // without calling the lambda. d2 waits behind o1 all the while.
        for (int i = 0; i < 3; ++i)
            EXPECT_FALSE (queue.serve ([&] (std::string& t, unsigned n) {
                ++offered;
                return answer (t, n);
            }));
        EXPECT_EQ (offered, 1u) << "a write the device did not take was offered again";
        if (abort)
            queue.abort (false);
        else
            queue.deviceWent();
        // Both transfers share one end. When the device goes, d2 fails too, even under the rule
        // that returns a queue aborted after a failure.
        const char* end = abort ? ":aborted" : ":failed";
        EXPECT_EQ (ends (queue), (std::vector<std::string> { std::string ("o1") + end, std::string ("d2") + end }));
    }
}

TEST (EmuPipeQueue, TheDeviceCountsWhatIsUnderWayUntilItIsTakenBack)
{
    // Both queues change this one count, so it is declared before them and is destroyed after
    // them.
    emu::TransfersUnderWay count;
    Queue in (AfterFailure::returnQueueAborted, count);
    Queue out (AfterFailure::returnQueueAborted, count);
    in.submit ("w1");
    out.submit ("d1");
    out.submit ("d2");
    EXPECT_EQ (count.now(), 3u);
    EXPECT_EQ (serveAll (out).size(), 2u);
    EXPECT_EQ (count.now(), 3u) << "ended is not yet taken back";
    // Collecting the ended transfers does not lower the count; whoever took them reports how many.
    // dropIf needs no such report: 3 less the 2 taken back less the dropped w1 gives 0.
    count.takenBack (2);
    in.dropIf ([] (const std::string& t) { return t == "w1"; });
    EXPECT_EQ (count.now(), 0u);
    // The peak stays at 3 after the count has fallen to 0.
    EXPECT_EQ (count.most(), 3u);
    EXPECT_TRUE (in.takeEnded().empty()) << "a dropped transfer ended";
}
