/*
 * Defines the Alerts functions so that they record their calls instead of opening windows.
 * Everything recorded, the queued answers and the observer live in variables of this file behind
 * one mutex, because a wait window's task reports from its own thread while the message thread
 * goes on working. A test typically calls reset, queues answers or sets an observer, drives the
 * dialog, then reads copies through boxes and waitWindows.
 */
#include "AlertRecorder.h"

#include <juce_events/juce_events.h>

namespace AlertRecorder
{
namespace
{
// Guards all the variables below. It is not recursive, so nothing that locks it again, such as
// record or a test's observer, may be called while it is held.
std::mutex lock;
std::vector<Box> shownBoxes;
std::vector<WaitWindow> shownWaitWindows;
std::deque<bool> answers;
std::function<void (const juce::String&)> waitWindowObserver;

void record (Box box)
{
    const std::lock_guard<std::mutex> guard (lock);
    shownBoxes.push_back (std::move (box));
}

// Records what the task reports, from the task's thread.
class RecordingProgress final : public Alerts::WaitProgress
{
public:
    // Holds an index and not a reference, since opening another wait window can move the vector's
    // elements. The index stays valid only as long as reset is not called while the task runs.
    explicit RecordingProgress (size_t windowIndex) : index (windowIndex) {}

    void setProgress (double fraction) override
    {
        const std::lock_guard<std::mutex> guard (lock);
        shownWaitWindows[index].progress.push_back (fraction);
    }

    void setStatusMessage (const juce::String& text) override
    {
        const std::lock_guard<std::mutex> guard (lock);
        shownWaitWindows[index].statusMessages.add (text);
    }

private:
    size_t index;
};

class TaskThread final : public juce::Thread
{
public:
    TaskThread (Alerts::WaitTask& taskToRun, Alerts::WaitProgress& progressSink)
        : juce::Thread ("WaitTask"), task (taskToRun), progress (progressSink)
    {
    }

    void run() override { task.run (progress); }

private:
    Alerts::WaitTask& task;
    Alerts::WaitProgress& progress;
};
} // namespace

std::vector<Box> boxes()
{
    const std::lock_guard<std::mutex> guard (lock);
    return shownBoxes;
}

std::vector<WaitWindow> waitWindows()
{
    const std::lock_guard<std::mutex> guard (lock);
    return shownWaitWindows;
}

void queueAnswer (bool ok)
{
    const std::lock_guard<std::mutex> guard (lock);
    answers.push_back (ok);
}

void onWaitWindow (std::function<void (const juce::String& title)> observer)
{
    const std::lock_guard<std::mutex> guard (lock);
    waitWindowObserver = std::move (observer);
}

void reset()
{
    const std::lock_guard<std::mutex> guard (lock);
    shownBoxes.clear();
    shownWaitWindows.clear();
    answers.clear();
    waitWindowObserver = nullptr;
}

} // namespace AlertRecorder

namespace Alerts
{

void showMessage (Icon icon, const juce::String& title, const juce::String& text)
{
    AlertRecorder::record ({ icon, title, text });
}

bool askOkCancel (Icon icon, const juce::String& title, const juce::String& text)
{
    bool ok = true;
    {
        const std::lock_guard<std::mutex> guard (AlertRecorder::lock);
        if (! AlertRecorder::answers.empty())
        {
            ok = AlertRecorder::answers.front();
            AlertRecorder::answers.pop_front();
        }
    }
    // Recorded after the block above has released the mutex, which record takes itself. The two
    // flags mark the box as a question and keep the answer given.
    AlertRecorder::record ({ icon, title, text, true, ok });
    return ok;
}

void runWaitWindow (const juce::String& title, const juce::String& initialStatus, WaitTask& task)
{
    size_t index = 0;
    std::function<void (const juce::String&)> observer;
    {
        const std::lock_guard<std::mutex> guard (AlertRecorder::lock);
        // The size before the push is the new entry's index, under which the task's reports are
        // filed.
        index = AlertRecorder::shownWaitWindows.size();
        AlertRecorder::shownWaitWindows.push_back ({ title, initialStatus, {}, {} });
        // Copied so that it can be called without the mutex; an observer may then call waitWindows
        // or queueAnswer without deadlock.
        observer = AlertRecorder::waitWindowObserver;
    }
    if (observer != nullptr)
        observer (title);

    // Like the modal loop: the message thread keeps delivering messages until the
    // task's thread has ended.
    AlertRecorder::RecordingProgress progress (index);
    AlertRecorder::TaskThread thread (task, progress);
    thread.startThread();
    // Messages are delivered in turns of 5 ms, so the end of the task is noticed soon after it
    // happens.
    while (thread.isThreadRunning())
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    // Waits without a time limit: the thread refers to the task and to the progress object on this
    // stack, so it must have ended before they go.
    thread.waitForThreadToExit (-1);
}

} // namespace Alerts
