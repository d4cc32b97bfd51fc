// One device's requests on a thread of the session's own, with the cancel that
// never waits on the device.

#include "UpdateSession.h"

#include "FileContents.h"

#include <chrono>

// What the engine's steps report, passed on to the session's listener. Every
// question the engine asks after a request (whether to go on) counts as that
// request's end, which is what the grace after a cancel is measured against.
class UpdateSession::Relay : public UpdateEngine::UpdateListener
{
public:
    explicit Relay (UpdateSession& owner) : session (owner) {}

    void stateBusy (eProgramState state, const juce::String& status) override
    {
        session.requestEnded();
        session.listener.stateBusy (state, status);
    }
    void stateProgress (eProgramState state, uint16_t progress) override
    {
        session.requestEnded();
        session.listener.stateProgress (state, progress);
    }
    void stateStatus (eProgramState state, const juce::String& status) override
    {
        session.listener.stateStatus (state, status);
    }
    void stateSettled (eProgramState state) override
    {
        session.requestEnded();
        session.listener.stateSettled (state);
    }
    void rangeCheckFailed (const juce::StringArray& messages) override { session.listener.rangeCheckFailed (messages); }
    void fileStarting (uint32_t index) override
    {
        // The engine's fileProgress carries no index, so the one told here is kept for the
        // progress calls that follow.
        file = index;
        session.listener.fileStarting (index);
    }
    void fileProgress (FileStep step, uint16_t progress) override
    {
        session.requestEnded();
        session.listener.fileProgress (file, step, progress);
    }
    void fileEnded (uint32_t index, FileResult result, const Trouble& trouble) override
    {
        session.requestEnded();
        session.listener.fileEnded (index, result, trouble);
    }
    bool confirmRestart() override
    {
        // After a cancel the question is not put at all. A cancel that comes between this check
        // and the wait is still seen, since restartAnswer looks at the flag again.
        if (cancelled())
            return false;
        session.listener.restartAsked();
        return session.restartAnswer();
    }
    void restarted (bool done) override { session.listener.restarted (done); }

    // A cancel cuts the wait short.
    bool pauseBetweenPolls (unsigned milliseconds) override
    {
        std::unique_lock<std::mutex> lock (session.mutex);
        // Several waits share this condition variable, so a wake-up need not mean a cancel: the
        // predicate keeps the pause going until its time is up or the flag is set. A cancel made
        // before the pause ends it at once.
        session.changed.wait_for (lock, std::chrono::milliseconds (milliseconds),
                                  [this] { return session.cancelRequested; });
        return ! session.cancelRequested;
    }

    bool cancelled() override
    {
        const std::lock_guard<std::mutex> lock (session.mutex);
        // One request may be counted twice, here and in an event before it. The watcher looks for
        // a change of the count, not for its size.
        ++session.requestsEnded;
        session.changed.notify_all();
        return session.cancelRequested;
    }

private:
    UpdateSession& session;
    uint32_t file = 0;
};

UpdateSession::UpdateSession (VireoProgrammer& programmerToUse, VireoRpc::UsbDevice& deviceToUse,
                              Listener& listenerToTell)
    : programmer (programmerToUse), device (deviceToUse), listener (listenerToTell)
{
}

UpdateSession::~UpdateSession()
{
    // The cancel also wakes a job that pauses between polls or waits for the restart answer, so
    // the join below needs no answer from the front end. Events can still come during that join,
    // so programmer, device and listener, held by reference, must outlive the session.
    cancel();
    if (worker.joinable())
        worker.join();
    if (watcher.joinable())
        watcher.join();
}

bool UpdateSession::begin()
{
    std::unique_lock<std::mutex> lock (mutex);
    if (busy)
        return false;
    // Claimed under the lock, so that of two callers at the same moment one gets the session and
    // the other gets false.
    busy = true;
    cancelRequested = false;
    // A yes left over from the last job would otherwise answer the next restart question before it
    // is asked.
    restartReply.reset();
    // The last job's thread may still be inside its final event, where a call such as isCancelled
    // takes the mutex; a join with the lock held could then wait forever.
    lock.unlock();

    // The last job has told its end and is returning; its watcher ended with it.
    if (worker.joinable())
        worker.join();
    if (watcher.joinable())
        watcher.join();
    return true;
}

// Wakes the watcher and waitUntilIdle, which both wait for busy to fall. A cancel after this finds
// no job and does nothing.
void UpdateSession::end()
{
    const std::lock_guard<std::mutex> lock (mutex);
    busy = false;
    changed.notify_all();
}

bool UpdateSession::checkRange()
{
    if (! begin())
        return false;
    // begin has joined the last thread by now; assigning to a std::thread that is still joinable
    // would terminate the program.
    worker = std::thread ([this] { runRangeCheck(); });
    return true;
}

bool UpdateSession::update (NoxZip& zip, FileContents* contents, Preparation preparation)
{
    if (! begin())
        return false;
    worker = std::thread ([this, &zip, contents, preparation] { runUpdate (zip, contents, preparation); });
    return true;
}

void UpdateSession::runRangeCheck()
{
    Relay relay (*this);
    uint32_t value = 0;
    // The reply's value is not passed on. A cancel during a pause comes out as not completed, just
    // like a failed request.
    const bool completed = UpdateEngine::requestState (programmer, VireoProgrammer::RangeCheck, value, relay);
    end();
    listener.rangeCheckDone (completed);
}

void UpdateSession::runUpdate (NoxZip& zip, FileContents* contents, Preparation preparation)
{
    Relay relay (*this);
    Result result;
    auto outcome = Outcome::transferFailed;

    // A file that cannot be delivered keeps the whole update from the device.
    uint32_t badFile = 0;
    if (! UpdateEngine::checkArchive (zip, badFile, result.trouble, contents))
    {
        // atState keeps its default of false, which is how UpdateWords::outcome knows to blame the
        // archive's file and not a state request.
        result.kind = Result::Kind::notStarted;
        result.file = (int) badFile;
    }
    else
    {
        outcome = UpdateEngine::runUpdate (zip, programmer, device, relay, result, contents,
                                           preparation == Preparation::rangeCheckFirst
                                               ? UpdateEngine::RangeCheck::first
                                               : UpdateEngine::RangeCheck::madeBefore);
    }
    end();
    listener.updateEnded (outcome, result);
}

void UpdateSession::cancel()
{
    const std::lock_guard<std::mutex> lock (mutex);
    // One watcher per job: a second cancel returns here, before it could assign to a thread that
    // is still joinable.
    if (! busy || cancelRequested)
        return;
    cancelRequested = true;
    changed.notify_all();
    watcher = std::thread ([this] { watchAfterCancel(); });
}

bool UpdateSession::isCancelled() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return cancelRequested;
}

void UpdateSession::answerRestart (bool restart)
{
    const std::lock_guard<std::mutex> lock (mutex);
    // The answer is stored, not handed over, so it may come before the wait begins, even from
    // within restartAsked itself.
    restartReply = restart;
    changed.notify_all();
}

bool UpdateSession::restartAnswer()
{
    std::unique_lock<std::mutex> lock (mutex);
    changed.wait (lock, [this] { return restartReply.has_value() || cancelRequested; });
    // A cancel outranks a yes that is already stored.
    return ! cancelRequested && restartReply.value_or (false);
}

bool UpdateSession::isBusy() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return busy;
}

void UpdateSession::waitUntilIdle()
{
    std::unique_lock<std::mutex> lock (mutex);
    changed.wait (lock, [this] { return ! busy; });
    lock.unlock();
    // busy falls before the job's last event is told, so it is this join that waits for that event
    // to return.
    if (worker.joinable())
        worker.join();
}

void UpdateSession::requestEnded()
{
    const std::lock_guard<std::mutex> lock (mutex);
    ++requestsEnded;
    changed.notify_all();
}

void UpdateSession::watchAfterCancel()
{
    std::unique_lock<std::mutex> lock (mutex);
    // Each end of a request starts a new grace. With 1000 ms, a cancel at 0 and a request ending
    // at 400 move the limit to 1400; if nothing more ends by then, the transfers are cut.
    auto seen = requestsEnded;
    while (busy)
    {
        if (changed.wait_for (lock, std::chrono::milliseconds (requestGraceMs),
                              [&] { return ! busy || requestsEnded != seen; }))
        {
            seen = requestsEnded;
            continue;
        }
        // A request held past its grace: the device latches the cut, so what the
        // job still sends fails at once and the job ends.
        lock.unlock();
        // Called without the mutex, which the worker needs to report the ends of its failing
        // requests and to clear busy.
        device.cancelTransfers();
        return;
    }
}
