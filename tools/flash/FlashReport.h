#pragma once

// What vireo-flash tells its user: a progress line per file that is redrawn in
// place on a terminal, plain lines when stdout is a file or a pipe, or one JSON
// object per event for other programs. Devices updated at the same time share
// one Report; every line names its device then.

#include <juce_core/juce_core.h>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

class Report
{
public:
    enum class Form
    {
        terminal,   // one line per file, redrawn in place: bar, step, throughput
        lines,      // one line per step and per result
        json        // one JSON object per event, one a line
    };

    Report (Form form, bool nameDevices);

    Form getForm() const noexcept { return form; }

    // One event. device is empty for events that concern no single device. text
    // is the line the terminal and plain forms show (without the device's name);
    // fields are the JSON form's fields besides "event" and "device".
    void event (const juce::String& device, const juce::String& name, const juce::String& text,
                const juce::NamedValueSet& fields);

    // A file's progress: the terminal form redraws its line, the plain form shows
    // a line when the step changes, the JSON form gives every report.
    void progress (const juce::String& device, const juce::String& fileLabel, const juce::String& step, int percent,
                   double bytesPerSecond, const juce::NamedValueSet& fields);

    // A line for a person on stderr; the JSON form also gives it as an "error" event.
    void note (const juce::String& text);

private:
    juce::String prefix (const juce::String& device) const;
    // The terminal form keeps one progress line per device below everything else.
    void clearLiveLines();
    void drawLiveLines();

    const Form form;
    const bool nameDevices;
    std::mutex mutex;
    std::vector<std::pair<juce::String, juce::String>> liveLines;   // device, line
    int drawnLines = 0;
    std::map<juce::String, juce::String> lastSteps;   // per device: the file and step last shown (plain form)
};
