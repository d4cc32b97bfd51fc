#pragma once

// The dialog tests' stand-in for the modal windows: every message box, question
// and wait window the dialog opens is recorded here instead of being shown.

#include "Alerts.h"

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace AlertRecorder
{

struct Box
{
    Alerts::Icon icon;
    juce::String title;
    juce::String text;
    bool question = false;
    bool answeredOk = false;
};

struct WaitWindow
{
    juce::String title;
    juce::String initialStatus;
    std::vector<double> progress;
    juce::StringArray statusMessages;
    bool open = false; // still on show
};

// What was shown since the last reset, in order.
std::vector<Box> boxes();
std::vector<WaitWindow> waitWindows();

// Answers for the coming OK/Cancel questions, first in first used; a question
// with no answer queued is answered OK.
void queueAnswer (bool ok);

// Called on the message thread as each wait window opens, with its title: lets a
// test look at what the window behind it shows at that moment. Cleared by reset().
void onWaitWindow (std::function<void (const juce::String& title)> observer);

void reset();

} // namespace AlertRecorder
