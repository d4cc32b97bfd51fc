#include "Alerts.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace Alerts
{

static juce::MessageBoxIconType toJuceIcon (Icon icon)
{
    return icon == Icon::info ? juce::MessageBoxIconType::InfoIcon : juce::MessageBoxIconType::WarningIcon;
}

// Some X servers without a window manager leave a closed box's pixels on the
// window beneath it until that window paints again: paint the windows anew.
static void repaintWindows()
{
    for (int i = juce::TopLevelWindow::getNumTopLevelWindows(); --i >= 0;)
        juce::TopLevelWindow::getTopLevelWindow (i)->repaint();
}

void showMessage (Icon icon, const juce::String& title, const juce::String& text)
{
    juce::AlertWindow::showMessageBox (toJuceIcon (icon), title, text, "OK");
    repaintWindows();
}

bool askOkCancel (Icon icon, const juce::String& title, const juce::String& text)
{
    const bool ok = juce::AlertWindow::showOkCancelBox (toJuceIcon (icon), title, text, "OK", "Cancel");
    repaintWindows();
    return ok;
}

namespace
{
// The modal window with a progress bar and no buttons: escape does not close it.
class WaitWindow final : public juce::ThreadWithProgressWindow, private WaitProgress
{
public:
    WaitWindow (const juce::String& title, WaitTask& taskToRun)
        : juce::ThreadWithProgressWindow (title, true, false), task (taskToRun)
    {
        // The look-and-feel's bar is a near-black fill on a track of the window's own
        // colour: the light blue of the dialog's progress cells on the grey of its
        // table outline instead.
        for (auto* child : getAlertWindow()->getChildren())
            if (auto* bar = dynamic_cast<juce::ProgressBar*> (child))
            {
                bar->setColour (juce::ProgressBar::backgroundColourId, juce::Colour (0xff808080));
                bar->setColour (juce::ProgressBar::foregroundColourId, juce::Colour (0xffadd8e6));
            }
    }

    void run() override { task.run (*this); }
    // Called by the window's timer once the thread has ended and the window is hidden.
    void threadComplete (bool) override { closed = true; }
    bool isClosed() const { return closed; }

    // Ends the task when the application quits: between two steps, or by making the
    // step it is blocked in return.
    void stopTask()
    {
        signalThreadShouldExit();
        notify();
        if (! waitForThreadToExit (taskStopMs))
        {
            task.stopWaiting();
            waitForThreadToExit (-1);
        }
    }

private:
    void setProgress (double fraction) override { juce::ThreadWithProgressWindow::setProgress (fraction); }
    void setStatusMessage (const juce::String& text) override
    {
        juce::ThreadWithProgressWindow::setStatusMessage (text);
    }

    static constexpr int taskStopMs = 1000;
    bool closed = false;

    WaitTask& task;
};
} // namespace

void runWaitWindow (const juce::String& title, const juce::String& initialStatus, WaitTask& task)
{
    WaitWindow window (title, task);
    if (initialStatus.isNotEmpty())
        window.juce::ThreadWithProgressWindow::setStatusMessage (initialStatus);
    // The window closes itself from a timer once the task has ended. Timers no
    // longer fire once the application has been asked to quit, and a loop that
    // waited for that timer would never end: the task is stopped instead.
    window.launchThread();
    auto& messageManager = *juce::MessageManager::getInstance();
    while (! window.isClosed())
    {
        if (messageManager.hasStopMessageBeenSent())
        {
            window.stopTask();
            break;
        }
        messageManager.runDispatchLoopUntil (5);
    }
    repaintWindows();
}

} // namespace Alerts
