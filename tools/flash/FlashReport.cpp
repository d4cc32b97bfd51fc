#include "FlashReport.h"

#include "ToolJson.h"
#include "UpdateWords.h"
#include "FlashPlatform.h"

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

// Every control character but the line breaks the program puts in itself.
juce::String printable (const juce::String& text)
{
    juce::String result;
    result.preallocateBytes (text.getNumBytesAsUTF8());
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        result += juce::String::charToString (c != '\n' && UpdateWords::isControl (c) ? (juce::juce_wchar) '?' : c);
    }
    return result;
}

// A write to a closed pipe fails (SIGPIPE is ignored): the update goes on, and
// nothing is said about it where nobody reads.
void writeLine (FILE* stream, const juce::String& text)
{
    std::fputs (text.toRawUTF8(), stream);
    std::fputc ('\n', stream);
    std::fflush (stream);
}
} // namespace

Report::Report (Form f) : form (f)
{
}

void Report::setNameDevices (bool name)
{
    const std::lock_guard<std::mutex> lock (mutex);
    nameDevices = name;
}

juce::String Report::oneLine (const juce::String& text)
{
    return UpdateWords::oneLine (text);
}

juce::String Report::prefix (const juce::String& device) const
{
    return nameDevices && device.isNotEmpty() ? "[" + device + "] " : juce::String();
}

int Report::terminalColumns() const
{
    return FlashPlatform::terminalColumns();
}

juce::String Report::progressLine (const juce::String& device, const juce::String& fileLabel, const juce::String& step,
                                   int percent, double bytesPerSecond) const
{
    // A line that reaches the last column makes some terminals wrap, and the
    // next redraw would then miss a row: every line stays one column short.
    const int width = juce::jmax (1, terminalColumns() - 1);
    const auto head = prefix (device);
    auto label = oneLine (fileLabel);
    const auto share = " " + juce::String (percent).paddedLeft (' ', 3) + "%";
    const auto stepText = " " + step;
    auto throughput = throughputText (bytesPerSecond);
    if (throughput.isNotEmpty())
        throughput = "  " + throughput;

    // What a narrow terminal gives up first: the throughput, then the bar
    // (narrowed to no fewer than minimumBar cells before it goes), then the
    // step, then the end of the file's name; the percentage always stays, and
    // the name keeps at least its first characters.
    constexpr int minimumBar = 10;
    const int labelKept = juce::jmin (label.length(), 12);
    int room = width - head.length() - share.length() - labelKept;
    const bool showStep = room >= stepText.length();
    if (showStep)
        room -= stepText.length();
    const int barCells = juce::jmin (barWidth, room - 3); // " [" and "]"
    juce::String bar;
    if (barCells >= minimumBar)
    {
        const int filled = juce::jlimit (0, barCells, percent * barCells / 100);
        bar = " [" + juce::String::repeatedString ("#", filled) + juce::String::repeatedString (".", barCells - filled)
              + "]";
        room -= bar.length();
    }
    room += labelKept; // what the name may take
    if (label.length() > room)
        label = room > 3 ? label.substring (0, room - 3) + "..." : label.substring (0, juce::jmax (0, room));
    else
        room -= label.length();
    if (throughput.length() > room || label.length() < oneLine (fileLabel).length())
        throughput.clear();
    return (head + label + bar + share + (showStep ? stepText : juce::String()) + throughput).substring (0, width);
}

void Report::clearLiveLines()
{
    // Back to the first live line, and everything from there on erased. Flushed
    // at once: a line on stderr that follows must not land where the live lines
    // are still to be erased.
    if (drawnLines > 0)
    {
        std::fputs (("\x1b[" + juce::String (drawnLines) + "A\r\x1b[J").toRawUTF8(), stdout);
        std::fflush (stdout);
    }
    drawnLines = 0;
}

void Report::drawLiveLines()
{
    for (const auto& live : liveLines)
    {
        const auto line = progressLine (live.device, live.fileLabel, live.step, live.percent, live.bytesPerSecond);
        std::fputs ((line + "\x1b[K\n").toRawUTF8(), stdout);
        ++drawnLines;
    }
    std::fflush (stdout);
}

void Report::writeEvent (const juce::String& device, const juce::String& name, const juce::NamedValueSet& fields)
{
    const auto line = ToolJson::event (name, device, fields) + "\n";
    std::fputs (line.c_str(), stdout);
    std::fflush (stdout);
}

void Report::start (const juce::String& version)
{
    if (form != Form::json)
        return;
    juce::NamedValueSet fields;
    fields.set ("format", jsonFormat);
    fields.set ("program", "vireo-flash");
    fields.set ("version", version);
    const std::lock_guard<std::mutex> lock (mutex);
    writeEvent ({}, "start", fields);
}

void Report::event (const juce::String& device, const juce::String& name, const juce::String& text,
                    const juce::NamedValueSet& fields)
{
    const std::lock_guard<std::mutex> lock (mutex);
    if (form == Form::json)
    {
        writeEvent (device, name, fields);
        return;
    }

    if (text.isEmpty())
        return;
    lastSteps.erase (device);
    if (form == Form::lines)
    {
        writeLine (stdout, prefix (device) + printable (text));
        return;
    }

    // On a terminal the line takes the place of the device's progress line, and
    // the progress lines of the other devices move below it: one line per file.
    clearLiveLines();
    liveLines.erase (std::remove_if (liveLines.begin(), liveLines.end(),
                                     [&] (const auto& live) { return live.device == device; }),
                     liveLines.end());
    writeLine (stdout, prefix (device) + printable (text));
    drawLiveLines();
}

void Report::progress (const juce::String& device, const juce::String& fileLabel, const juce::String& step, int percent,
                       double bytesPerSecond, const juce::NamedValueSet& fields)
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
        writeLine (stdout, prefix (device) + oneLine (fileLabel) + ": " + step);
        return;
    }

    clearLiveLines();
    const LiveLine line { device, fileLabel, step, percent, bytesPerSecond };
    auto live = std::find_if (liveLines.begin(), liveLines.end(), [&] (const auto& l) { return l.device == device; });
    if (live == liveLines.end())
        liveLines.push_back (line);
    else
        *live = line;
    drawLiveLines();
}

void Report::say (const juce::String& text)
{
    const std::lock_guard<std::mutex> lock (mutex);
    if (form == Form::terminal)
        clearLiveLines();
    writeLine (stderr, printable (text));
    if (form == Form::terminal)
        drawLiveLines();
}

void Report::note (const juce::String& text)
{
    say (text);
    // A program reading the events learns why nothing happened, too.
    if (form == Form::json)
    {
        juce::NamedValueSet fields;
        fields.set ("text", text.fromFirstOccurrenceOf ("vireo-flash: ", false, false));
        event ({}, "error", {}, fields);
    }
}

void Report::finish (int code, const juce::String& text, const juce::NamedValueSet& fields)
{
    juce::NamedValueSet all;
    all.set ("code", code);
    for (const auto& field : fields)
        all.set (field.name, field.value);
    event ({}, "exit", text, all);
}
