/*
 * Stands in for the application's alert windows: the functions in Alerts put nothing on screen but
 * append what they were given to lists, which boxes() and waitWindows() return as copies. Answers
 * and an observer are set beforehand through queueAnswer() and onWaitWindow(). One mutex guards
 * all this shared state, so calls may come from several threads. reset() empties everything, and
 * belongs after the last open wait window is destroyed, because each window still writes to its
 * list entry.
 */
#include "AlertRecorder.h"

#include <juce_events/juce_events.h>

namespace AlertRecorder
{
namespace
{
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

// Records what the window is given, and when it closes.
class RecordingWaitWindow final : public Alerts::WaitWindow
{
public:
    explicit RecordingWaitWindow (size_t windowIndex) : index (windowIndex) {}

    ~RecordingWaitWindow() override
    {
        const std::lock_guard<std::mutex> guard (lock);
        shownWaitWindows[index].open = false;
    }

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
    // A position rather than a pointer, since a later push_back may reallocate shownWaitWindows.
    size_t index;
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
    // With no answer queued the result is OK. After queueAnswer (false), the first call returns
    // false and the second true.
    bool ok = true;
    {
        // This scope ends before record(), which takes the same non-recursive mutex and would
        // otherwise deadlock.
        const std::lock_guard<std::mutex> guard (AlertRecorder::lock);
        if (! AlertRecorder::answers.empty())
        {
            ok = AlertRecorder::answers.front();
            AlertRecorder::answers.pop_front();
        }
    }
    AlertRecorder::record ({ icon, title, text, true, ok });
    return ok;
}

std::unique_ptr<WaitWindow> openWaitWindow (const juce::String& title, const juce::String& initialStatus)
{
    size_t index = 0;
    std::function<void (const juce::String&)> observer;
    {
        const std::lock_guard<std::mutex> guard (AlertRecorder::lock);
        // Taken under the same lock as the push_back, so two windows opened at once get different
        // entries.
        index = AlertRecorder::shownWaitWindows.size();
        AlertRecorder::shownWaitWindows.push_back ({ title, initialStatus, {}, {}, true });
        observer = AlertRecorder::waitWindowObserver;
    }
    // Called on a copy with the mutex released, so the observer can itself call waitWindows() or
    // queueAnswer(); the new window is already listed by then.
    if (observer != nullptr)
        observer (title);
    return std::make_unique<AlertRecorder::RecordingWaitWindow> (index);
}

} // namespace Alerts
