#include "FlashReport.h"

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

void Report::endProgressLine()
{
    if (! progressLineOpen)
        return;
    std::fputc ('\n', stdout);
    progressLineOpen = false;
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
    // On a terminal the line replaces the progress line: one line per file.
    if (progressLineOpen)
        std::fputs ("\r\x1b[K", stdout);
    progressLineOpen = false;
    lastStep.clear();
    writeLine (stdout, prefix (device) + text);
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
        const auto key = device + "\n" + fileLabel + "\n" + step;
        if (key == lastStep)
            return;
        lastStep = key;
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
    std::fputs (("\r" + line + "\x1b[K").toRawUTF8(), stdout);
    std::fflush (stdout);
    progressLineOpen = true;
}

void Report::note (const juce::String& text)
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (form != Form::json)
        {
            endProgressLine();
            std::fflush (stdout);
        }
        writeLine (stderr, text);
    }
    // A program reading the events learns why nothing happened, too.
    if (form == Form::json)
    {
        juce::NamedValueSet fields;
        fields.set ("text", text.fromFirstOccurrenceOf ("vireo-flash: ", false, false));
        event ({}, "error", {}, fields);
    }
}
