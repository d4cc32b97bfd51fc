#pragma once

// One device's requests, all from one thread of the session's own: the device's
// range check, the archive check, the update's state requests with their busy
// polls, the files and the restart. A front end starts a job, hears what
// happens (Listener, called on the session's thread) and answers the one
// question the device asks, whether it may restart; it never waits on the device
// and never sends it anything itself. A cancel is taken at once from any thread:
// the request under way may finish, and is cut if it has not a second later.

#include "UpdateEngine.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

class FileContents;

class UpdateSession
{
public:
    using VireoProgrammer = VireoRpc::VireoProgrammer;
    using eProgramState = VireoProgrammer::eProgramState;
    using FileResult = UpdateEngine::FileResult;
    using Trouble = UpdateEngine::Trouble;
    using Result = UpdateEngine::Update::Result;
    using Outcome = UpdateEngine::Outcome;

    // How long a cancel lets the request under way finish before it is cut, and
    // how long each request after the cancel may take. A healthy device answers
    // in milliseconds; one that stopped answering would otherwise hold the
    // cancel, or the program's end, for the whole transfer time-out.
    static constexpr int requestGraceMs = 1000;

    // What a session tells, on its own thread, in the order it happens: the
    // waits for a busy device (UpdateEngine::StateListener) and the following.
    class Listener : public UpdateEngine::StateListener
    {
    public:
        // checkRange: the device's RangeCheck request has ended, completed or not.
        // The session is idle once this returns.
        virtual void rangeCheckDone (bool /*completed*/) {}

        // update: the archive does not fit the device; nothing was sent but the
        // range check.
        virtual void rangeCheckFailed (const juce::StringArray& /*messages*/) {}
        // File index (of the sorted archive) starts, how far it got, how it ended.
        virtual void fileStarting (uint32_t /*index*/) {}
        virtual void fileProgress (uint32_t /*index*/, FileStep, uint16_t /*progress*/) {}
        virtual void fileEnded (uint32_t /*index*/, FileResult, const Trouble&) {}
        // The device asks whether it may restart now: answer with answerRestart(),
        // now or later, from any thread. A cancel answers no.
        virtual void restartAsked() = 0;
        // The device restarted on request (true) or was not asked to (false).
        virtual void restarted (bool) {}
        // update: how the update ended. The session is idle once this returns.
        virtual void updateEnded (Outcome, const Result&) = 0;
    };

    UpdateSession (VireoProgrammer& programmer, VireoRpc::UsbDevice& device, Listener& listener);
    // Cancels a job under way and waits for its end: at most about the grace
    // for the request under way and one more for each request after it.
    ~UpdateSession();
    UpdateSession (const UpdateSession&) = delete;
    UpdateSession& operator= (const UpdateSession&) = delete;

    // The device's RangeCheck request with its busy polls; then rangeCheckDone.
    // False, and nothing starts, while another job is under way.
    bool checkRange();

    // What an update does before its first state request.
    enum class Preparation
    {
        rangeCheckFirst, // the RangeCheck request and the match that sorts the files by range
        rangesChecked    // the files are as a range check made before sorted them
    };

    // A whole update of the archive's files: then, every file checked to be
    // deliverable (nothing reaches the device otherwise: the outcome is then
    // transferFailed, the result notStarted with the file and why), UpdateStart
    // to the restart; then updateEnded. The records of zip and contents must
    // stay untouched by others until updateEnded; contents (may be null) keeps
    // the decoded files for this and later updates. False, and nothing starts,
    // while another job is under way.
    bool update (NoxZip& zip, FileContents* contents, Preparation preparation);

    // Ends the job under way after the request in progress; any thread, returns
    // at once. A file that was begun is still closed on the device (FileEnd).
    void cancel();
    bool isCancelled() const;

    // The answer to restartAsked; any thread.
    void answerRestart (bool restart);

    // True from the start of a job until its last event has returned.
    bool isBusy() const;
    // Waits until the job under way has ended (any thread but the session's).
    void waitUntilIdle();

private:
    class Relay;

    bool begin();
    void end();
    void runRangeCheck();
    void runUpdate (NoxZip& zip, FileContents* contents, Preparation preparation);
    // Cuts the request that outlived its grace after a cancel.
    void watchAfterCancel();
    // A request has ended: the grace starts again for the next one.
    void requestEnded();
    bool restartAnswer();

    VireoProgrammer& programmer;
    VireoRpc::UsbDevice& device;
    Listener& listener;

    mutable std::mutex mutex; // everything below but the threads
    std::condition_variable changed;
    bool busy = false;
    bool cancelRequested = false;
    uint64_t requestsEnded = 0;
    std::optional<bool> restartReply;

    std::thread worker;
    std::thread watcher; // started by the first cancel of a job
};
