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
// ThreadWithProgressWindow gives the look: its bar, its status line, the modal
// state without a loop that waits. Its thread does no work: it waits until the
// window is closed, and the window's timer shows what the setters last gave.
class ShownWaitWindow final : public WaitWindow, private juce::ThreadWithProgressWindow
{
public:
    ShownWaitWindow (const juce::String& title, const juce::String& initialStatus)
        : juce::ThreadWithProgressWindow (title, true, false)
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
        if (initialStatus.isNotEmpty())
            juce::ThreadWithProgressWindow::setStatusMessage (initialStatus);
        launchThread();
    }

    ~ShownWaitWindow() override
    {
        signalThreadShouldExit();
        notify();
        stopThread (-1);
        // Closed as the window closes itself when its thread ends: out of the
        // modal state and hidden before it goes, so that the next box opened
        // is the one that takes the keys.
        getAlertWindow()->exitModalState (0);
        getAlertWindow()->setVisible (false);
        repaintWindows();
    }

    void setProgress (double fraction) override { juce::ThreadWithProgressWindow::setProgress (fraction); }
    void setStatusMessage (const juce::String& text) override
    {
        juce::ThreadWithProgressWindow::setStatusMessage (text);
    }

private:
    void run() override
    {
        while (! threadShouldExit())
            wait (-1);
    }
};
} // namespace

std::unique_ptr<WaitWindow> openWaitWindow (const juce::String& title, const juce::String& initialStatus)
{
    return std::make_unique<ShownWaitWindow> (title, initialStatus);
}

} // namespace Alerts
