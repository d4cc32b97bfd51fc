#pragma once

// What vireo-flash tells its user: a progress line per file that is redrawn in
// place on a terminal, plain lines when stdout is a file or a pipe, or one JSON
// object per event for other programs. Devices updated at the same time share
// one Report; every line names its device then.
//
// The texts a device or an archive supplies reach a person without control
// characters, so that no name can move the cursor, ring the bell or switch the
// terminal's character set; the JSON form carries them escaped.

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
        terminal, // one line per file, redrawn in place: bar, step, throughput
        lines,    // one line per step and per result
        json      // one JSON object per event, one a line
    };

    // The version of the JSON events, told by the first event: a reader that
    // knows version 1 understands every later one that keeps this number.
    static constexpr int jsonFormat = 1;

    explicit Report (Form form);

    Form getForm() const noexcept { return form; }

    // With several devices every line starts with the device's place.
    void setNameDevices (bool name);

    // The JSON form's first event: {"event": "start", "format": 1, "version": ...}.
    void start (const juce::String& version);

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

    // A line for a person on stderr only.
    void say (const juce::String& text);

    // The last event, on every way out: {"event": "exit", "code": N, ...}.
    void finish (int code, const juce::String& text, const juce::NamedValueSet& fields);

    // A device's or an archive's text as one line a terminal shows as it is:
    // every control character (line breaks too) becomes "?".
    static juce::String oneLine (const juce::String& text);

private:
    juce::String prefix (const juce::String& device) const;
    void writeEvent (const juce::String& device, const juce::String& name, const juce::NamedValueSet& fields);
    // The terminal form keeps one progress line per device below everything else.
    void clearLiveLines();
    void drawLiveLines();
    int terminalColumns() const;
    juce::String progressLine (const juce::String& device, const juce::String& fileLabel, const juce::String& step,
                               int percent, double bytesPerSecond) const;

    const Form form;
    bool nameDevices = false;
    std::mutex mutex;
    // Per device: what its progress line shows, without the width cut, so that
    // each redraw fits the terminal's width of the moment.
    struct LiveLine
    {
        juce::String device, fileLabel, step;
        int percent;
        double bytesPerSecond;
    };
    std::vector<LiveLine> liveLines;
    int drawnLines = 0;
    std::map<juce::String, juce::String> lastSteps; // per device: the file and step last shown (plain form)
};
