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
    }

    void run() override { task.run (*this); }

private:
    void setProgress (double fraction) override { juce::ThreadWithProgressWindow::setProgress (fraction); }
    void setStatusMessage (const juce::String& text) override
    {
        juce::ThreadWithProgressWindow::setStatusMessage (text);
    }

    WaitTask& task;
};
} // namespace

void runWaitWindow (const juce::String& title, const juce::String& initialStatus, WaitTask& task)
{
    WaitWindow window (title, task);
    if (initialStatus.isNotEmpty())
        window.juce::ThreadWithProgressWindow::setStatusMessage (initialStatus);
    window.runThread();
    repaintWindows();
}

} // namespace Alerts
