#pragma once

// The system's side of one bulk pipe, as a USB stack keeps it for a program:
// the asynchronous transfers submitted on the pipe, carried to the device
// model one at a time in the order queued; a transfer that fails, after which
// the system's rule keeps or ends what is queued behind it; an abort that
// ends what is queued; and the device's count of transfers under way. One
// piece for the stand-in WINUSB.DLL (emu/win) and the emulated IOKit
// (emu/mac), which differ only in their rule, their threads and how they hand
// a completion back.
//
// Not thread-safe: the caller holds one lock over the queue and the model (the
// model's own) while it calls it, takes what ended (takeEnded()) and hands
// those back to the program after letting go of the lock.

#include "DeviceModel.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace emu
{

// How one try of a transfer at the device went.
struct PipeAttempt
{
    enum Kind
    {
        Done,        // the device took the write, or sent bytes for the read
        NotYet,      // a read the device has nothing for yet: tried again later
        Outstanding, // a write the device stopped answering in: never offered
                     // again, it waits until it is aborted or the device goes
        Failed,      // the device failed it: gone, or a fault that takes it away
        Stalled      // the endpoint answered with a stall
    };
    Kind kind;
    size_t bytes = 0;
};

// One bulk transfer offered to the model: a write's bytes, or a read's room.
inline PipeAttempt tryAtModel (DeviceModel& model, bool in, uint8_t* buffer, size_t length)
{
    if (! in)
    {
        size_t taken = 0;
        switch (model.receiveOut (buffer, length, taken))
        {
            case DeviceModel::OutResult::Accepted: return { PipeAttempt::Done, taken };
            case DeviceModel::OutResult::Pending: return { PipeAttempt::Outstanding };
            case DeviceModel::OutResult::Failed: return { PipeAttempt::Failed };
            case DeviceModel::OutResult::Stalled: return { PipeAttempt::Stalled };
        }
        return { PipeAttempt::Failed };
    }
    size_t received = 0;
    switch (model.sendIn (buffer, length, received))
    {
        case DeviceModel::InResult::Data: return { PipeAttempt::Done, received };
        case DeviceModel::InResult::Pending: return { PipeAttempt::NotYet };
        case DeviceModel::InResult::Failed: return { PipeAttempt::Failed };
        case DeviceModel::InResult::Stalled: return { PipeAttempt::Stalled };
    }
    return { PipeAttempt::Failed };
}

// How a queued transfer ended.
enum class PipeEnd
{
    Done,
    Failed,  // the device failed it or is gone
    Stalled, // the endpoint stalled it
    Aborted  // ended by an abort, or returned unfinished behind a failure
};

// What a system does with a pipe after one of its transfers failed.
enum class AfterFailure
{
    // WinUSB: a stall halts the pipe, and what is queued behind it, and what
    // comes later, stays pending until the pipe is aborted or reset (a reset
    // clears the halt); a device that failed a transfer is gone: what is
    // queued fails with it, and so does every later transfer.
    haltKeepingQueue,
    // IOKit: the host controller returns what the endpoint still has queued,
    // aborted, after a stall or a failure; later transfers are tried anew.
    returnQueueAborted
};

// A device's transfers submitted and not yet taken back by the program, now
// and at most at once; shared by the device's pipes. Each system decides when
// a transfer is taken back (its completion signalled, or delivered).
class TransfersUnderWay
{
public:
    void submitted()
    {
        const size_t count = ++current;
        for (size_t seen = highest; count > seen && ! highest.compare_exchange_weak (seen, count);)
        {
        }
    }
    void takenBack (size_t count = 1) { current -= count; }

    size_t now() const { return current; }
    size_t most() const { return highest; }

private:
    std::atomic<size_t> current { 0 };
    std::atomic<size_t> highest { 0 };
};

template <typename Transfer>
class PipeQueue
{
public:
    struct Ended
    {
        Transfer transfer;
        PipeEnd end;
        size_t bytes;
    };

    PipeQueue (AfterFailure ruleToKeep, TransfersUnderWay& deviceCount) : rule (ruleToKeep), underWay (deviceCount) {}

    // Nothing queued, and the pipe would try a new transfer at once.
    bool isIdle() const { return queue.empty() && ! halted && ! gone; }
    bool isEmpty() const { return queue.empty(); }
    bool isHalted() const { return halted; }

    // Queues a transfer at the back, counted as under way. Returns its number
    // among the pipe's transfers, from 1. On a pipe whose device is gone it
    // fails at once (takeEnded()).
    unsigned submit (const Transfer& transfer)
    {
        underWay.submitted();
        const unsigned number = ++submittedCount;
        if (gone)
            ended.push_back ({ transfer, PipeEnd::Failed, 0 });
        else
            queue.push_back ({ transfer, number, false });
        return number;
    }

    // Tries the transfer at the front with tryAtDevice (Transfer&, number) ->
    // PipeAttempt, unless the pipe is halted or the front is a write the device
    // stopped answering in. True when something ended (takeEnded()).
    template <typename Try>
    bool serve (Try&& tryAtDevice)
    {
        if (queue.empty() || halted || gone || queue.front().outstanding)
            return false;
        auto& front = queue.front();
        const PipeAttempt attempt = tryAtDevice (front.transfer, front.number);
        switch (attempt.kind)
        {
            case PipeAttempt::NotYet: return false;
            case PipeAttempt::Outstanding: front.outstanding = true; return false;
            case PipeAttempt::Done:
                ended.push_back ({ front.transfer, PipeEnd::Done, attempt.bytes });
                queue.pop_front();
                return true;
            case PipeAttempt::Stalled:
            case PipeAttempt::Failed: break;
        }
        const bool stalled = attempt.kind == PipeAttempt::Stalled;
        ended.push_back ({ front.transfer, stalled ? PipeEnd::Stalled : PipeEnd::Failed, 0 });
        queue.pop_front();
        if (rule == AfterFailure::returnQueueAborted)
            endQueued (PipeEnd::Aborted);
        else if (stalled)
            halted = true;
        else
            deviceWent();
        return true;
    }

    // Ends what is queued as aborted, the front too, whatever the device was
    // doing with it; with clearHalt the pipe runs again (a reset).
    void abort (bool clearHalt)
    {
        endQueued (PipeEnd::Aborted);
        if (clearHalt)
            halted = false;
    }

    // The device is gone: what is queued fails, and every later transfer.
    void deviceWent()
    {
        gone = true;
        halted = false;
        endQueued (PipeEnd::Failed);
    }

    // Drops the queued transfers for which drop (const Transfer&) is true,
    // ending none: no one is left to hand them back to. They are no longer
    // under way.
    template <typename Predicate>
    void dropIf (Predicate&& drop)
    {
        const auto before = queue.size();
        for (auto at = queue.begin(); at != queue.end();)
            at = drop (at->transfer) ? queue.erase (at) : at + 1;
        underWay.takenBack (before - queue.size());
    }

    // The transfers that ended since the last call, in the order they ended;
    // the caller hands them back (and counts them taken back when it does).
    std::vector<Ended> takeEnded() { return std::exchange (ended, {}); }

private:
    struct Entry
    {
        Transfer transfer;
        unsigned number;
        bool outstanding;
    };

    void endQueued (PipeEnd end)
    {
        for (const auto& entry : queue)
            ended.push_back ({ entry.transfer, end, 0 });
        queue.clear();
    }

    const AfterFailure rule;
    TransfersUnderWay& underWay;
    std::deque<Entry> queue;
    std::vector<Ended> ended;
    unsigned submittedCount = 0;
    bool halted = false;
    bool gone = false;
};

} // namespace emu
