#pragma once

// Everything the program shows modally: message boxes, the restart question and
// the wait window of a busy device. The program links the JUCE windows
// (Alerts.cpp); the dialog tests link a recorder instead, because JUCE's alert
// windows cannot be created without a display.

#include <juce_core/juce_core.h>

#include <memory>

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

// The wait window of a busy device: a modal window (the program takes no other
// input meanwhile) with a title, a progress bar and the device's status line,
// and no buttons; escape does not close it. Opening it does not wait for
// anything: it stays on show until the object is destroyed. Message thread only.
class WaitWindow
{
public:
    virtual ~WaitWindow() = default;
    virtual void setProgress (double fraction) = 0;
    virtual void setStatusMessage (const juce::String& text) = 0;
};

// Shows the wait window (empty status when initialStatus is empty).
std::unique_ptr<WaitWindow> openWaitWindow (const juce::String& title, const juce::String& initialStatus);

} // namespace Alerts
