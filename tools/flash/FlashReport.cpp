#include "FlashReport.h"

#include <algorithm>
#include <cstdio>

namespace
{
constexpr int barWidth = 30;

juce::String throughputText (double bytesPerSecond)
{
    if (bytesPerSecond <= 0)
        return {};
    if (bytesPerSecond >= 1024.0 * 1024.0)
        return juce::String (bytesPerSecond / (1024.0 * 1024.0), 1) + " MiB/s";
    return juce::String (bytesPerSecond / 1024.0, 1) + " KiB/s";
}

void writeLine (FILE* stream, const juce::String& text)
{
    std::fputs (text.toRawUTF8(), stream);
    std::fputc ('\n', stream);
    std::fflush (stream);
}
} // namespace

Report::Report (Form f, bool name) : form (f), nameDevices (name)
{
}

juce::String Report::prefix (const juce::String& device) const
{
    return nameDevices && device.isNotEmpty() ? "[" + device + "] " : juce::String();
}

void Report::clearLiveLines()
{
    // Back to the first live line, and everything from there on erased.
    if (drawnLines > 0)
        std::fputs (("\x1b[" + juce::String (drawnLines) + "A\r\x1b[J").toRawUTF8(), stdout);
    drawnLines = 0;
}

void Report::drawLiveLines()
{
    for (const auto& live : liveLines)
    {
        std::fputs ((live.second + "\x1b[K\n").toRawUTF8(), stdout);
        ++drawnLines;
    }
    std::fflush (stdout);
}

void Report::event (const juce::String& device, const juce::String& name, const juce::String& text,
                    const juce::NamedValueSet& fields)
{
    const std::lock_guard<std::mutex> lock (mutex);
    if (form == Form::json)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("event", name);
        if (device.isNotEmpty())
            object->setProperty ("device", device);
        for (const auto& field : fields)
            object->setProperty (field.name, field.value);
        writeLine (stdout, juce::JSON::toString (juce::var (object), true));
        return;
    }

    if (text.isEmpty())
        return;
    lastSteps.erase (device);
    if (form == Form::lines)
    {
        writeLine (stdout, prefix (device) + text);
        return;
    }

    // On a terminal the line takes the place of the device's progress line, and
    // the progress lines of the other devices move below it: one line per file.
    clearLiveLines();
    liveLines.erase (std::remove_if (liveLines.begin(), liveLines.end(),
                                     [&] (const auto& live) { return live.first == device; }),
                     liveLines.end());
    writeLine (stdout, prefix (device) + text);
    drawLiveLines();
}

void Report::progress (const juce::String& device, const juce::String& fileLabel, const juce::String& step,
                       int percent, double bytesPerSecond, const juce::NamedValueSet& fields)
{
    if (form == Form::json)
    {
        auto all = fields;
        all.set ("step", step);
        all.set ("percent", percent);
        if (bytesPerSecond > 0)
            all.set ("bytesPerSecond", (juce::int64) bytesPerSecond);
        event (device, "progress", {}, all);
        return;
    }

    const std::lock_guard<std::mutex> lock (mutex);
    if (form == Form::lines)
    {
        // A line when the step changes; the percentages stay on the terminal.
        const auto key = fileLabel + "\n" + step;
        if (lastSteps[device] == key)
            return;
        lastSteps[device] = key;
        writeLine (stdout, prefix (device) + fileLabel + ": " + step);
        return;
    }

    const int filled = juce::jlimit (0, barWidth, percent * barWidth / 100);
    auto line = prefix (device) + fileLabel + " [" + juce::String::repeatedString ("#", filled)
                + juce::String::repeatedString (".", barWidth - filled) + "] " + juce::String (percent).paddedLeft (' ', 3)
                + "% " + step;
    const auto throughput = throughputText (bytesPerSecond);
    if (throughput.isNotEmpty())
        line << "  " << throughput;
    clearLiveLines();
    auto live = std::find_if (liveLines.begin(), liveLines.end(), [&] (const auto& l) { return l.first == device; });
    if (live == liveLines.end())
        liveLines.emplace_back (device, line);
    else
        live->second = line;
    drawLiveLines();
}

void Report::note (const juce::String& text)
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (form == Form::terminal)
            clearLiveLines();
        writeLine (stderr, text);
        if (form == Form::terminal)
            drawLiveLines();
    }
    // A program reading the events learns why nothing happened, too.
    if (form == Form::json)
    {
        juce::NamedValueSet fields;
        fields.set ("text", text.fromFirstOccurrenceOf ("vireo-flash: ", false, false));
        event ({}, "error", {}, fields);
    }
}
