#pragma once

// Everything the program shows modally: message boxes, the restart question and
// the wait window of a busy device. The program links the JUCE windows
// (Alerts.cpp); the dialog tests link a recorder instead, because JUCE's alert
// windows cannot be created without a display.

#include <juce_core/juce_core.h>

namespace Alerts
{

enum class Icon
{
    info,
    warning
};

// A synchronous box with a single "OK" button; returns when it was dismissed.
void showMessage (Icon icon, const juce::String& title, const juce::String& text);

// A synchronous box with the buttons "OK" and "Cancel"; true when OK was chosen.
bool askOkCancel (Icon icon, const juce::String& title, const juce::String& text);

// Where a waiting task reports how far it got. Both setters may be called from the
// task's own thread.
class WaitProgress
{
public:
    virtual ~WaitProgress() = default;
    virtual void setProgress (double fraction) = 0;
    virtual void setStatusMessage (const juce::String& text) = 0;
};

// Work that runs on a thread of its own while the user waits in front of a modal
// window with a progress bar and a status line; the user cannot cancel it. When
// the application quits meanwhile, the thread is asked to exit (run() checks
// juce::Thread::currentThreadShouldExit() between its steps), and a task that has
// not ended a second later is told to stopWaiting().
class WaitTask
{
public:
    virtual ~WaitTask() = default;
    virtual void run (WaitProgress& progress) = 0;
    // Called on the message thread: makes whatever run() is blocked in return.
    virtual void stopWaiting() {}
};

// Shows the wait window (empty status when initialStatus is empty), runs the task
// on its own thread and returns once the task has ended and the window is gone,
// or once the task has ended after the application was asked to quit. Posted
// messages keep being delivered meanwhile.
void runWaitWindow (const juce::String& title, const juce::String& initialStatus, WaitTask& task);

} // namespace Alerts
