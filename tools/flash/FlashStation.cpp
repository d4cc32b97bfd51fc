#include "FlashStation.h"

#include "ToolJson.h"
#include "FlashReport.h"
#include "UpdateEngine.h"

#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace FlashStation
{

juce::String resultLine (const Record& record)
{
    // The serial is cut to one line here because Report::event lets line breaks through.
    const auto serial = record.serial.isNotEmpty() ? Report::oneLine (record.serial) : juce::String ("(no serial)");
    return "Result: " + serial + "  " + record.result + "  " + juce::String (record.verified) + " of "
           + juce::String (record.files) + " files verified  " + juce::String (record.seconds, 1) + " s";
}

// A moment as UTC, "2026-12-17T07:07:23Z", whatever the computer's time zone
// (the days to a civil date by the proleptic Gregorian calendar).
juce::String utcText (const juce::Time& when)
{
    const juce::int64 seconds = when.toMilliseconds() / 1000;
    // Rounds down before 1970 too: second -1 gives day -1 and second 86399 of that day, where
    // plain division would give day 0.
    const juce::int64 days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
    const int secondOfDay = (int) (seconds - days * 86400);
    // Counts from 1 March of year 0, so that a leap day ends its year, in eras of 400 years or
    // 146097 days. For 2026-12-17, day 20804 becomes 740272: era 5, day 9787 of it, year 26, day
    // 291.
    const juce::int64 shifted = days + 719468;
    const juce::int64 era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
    const auto dayOfEra = (unsigned) (shifted - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Month 0 is March. Day 291 gives month index 9, day 17 and month 12; indexes 10 and 11 are
    // January and February, which belong to the next civil year, hence the 1 added below.
    const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const unsigned month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    const auto year = (int) ((juce::int64) yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
    return juce::String::formatted ("%04d-%02u-%02uT%02d:%02d:%02dZ", year, month, day, secondOfDay / 3600,
                                    secondOfDay / 60 % 60, secondOfDay % 60);
}

juce::NamedValueSet recordFields (const Record& record, const juce::Time& when)
{
    juce::NamedValueSet fields;
    fields.set ("time", utcText (when));
    fields.set ("serial", record.serial.isNotEmpty() ? juce::var (record.serial) : juce::var());
    fields.set ("label", record.label);
    fields.set ("release", record.release);
    fields.set ("archive", record.archive);
    fields.set ("archiveSha256", record.archiveSha256);
    fields.set ("result", record.result);
    fields.set ("code", record.code);
    fields.set ("files", record.files);
    fields.set ("verified", record.verified);
    fields.set ("seconds", std::round (record.seconds * 1000.0) / 1000.0);
    return fields;
}

//==============================================================================
Log::~Log()
{
    if (stream != nullptr)
        std::fclose (stream);
}

bool Log::open (const juce::File& file, juce::String& error)
{
    if (file.isDirectory())
        return error = file.getFullPathName() + " is a folder, not a log file", false;
    path = file.getFullPathName();
    stream = std::fopen (path.toRawUTF8(), "ab");
    if (stream == nullptr)
        return error = "cannot open the log " + path + " for appending", false;
    return true;
}

bool Log::append (const Record& record, juce::String& why)
{
    const std::lock_guard<std::mutex> lock (mutex);
    if (stream == nullptr)
        return why = "the log is not open", false;
    const auto line = ToolJson::event ("result", record.device, recordFields (record, juce::Time::getCurrentTime()))
                      + "\n";
    // One write of the whole line, so that runs sharing a log never interleave
    // inside a record; then onto the disk before the next device is begun. The
    // first failure is the one told: a full disk refuses the flush.
    int failure = 0;
    if (std::fwrite (line.data(), 1, line.size(), stream) != line.size())
        failure = errno;
    if (std::fflush (stream) != 0 && failure == 0)
        failure = errno;
#if defined(_WIN32)
    if (::_commit (::_fileno (stream)) != 0 && failure == 0)
        failure = errno;
#else
    // A pipe or a terminal has nothing to sync (EINVAL): what was flushed has reached it.
    if (::fsync (::fileno (stream)) != 0 && errno != EINVAL && failure == 0)
        failure = errno;
#endif
    if (failure != 0)
        why = std::strerror (failure);
    return failure == 0;
}

//==============================================================================
Results::Results (Report& r, Log& l, bool lines, const juce::String& archivePath, const juce::String& sha256)
    : report (r), log (l), resultLines (lines), archive (archivePath), archiveSha256 (sha256)
{
}

void Results::told (Record record)
{
    record.archive = archive;
    record.archiveSha256 = archiveSha256;
    juce::String why;
    if (log.isOpen() && ! log.append (record, why))
    {
        lost = true;
        const auto who = record.device
                         + (record.serial.isNotEmpty() ? " (" + Report::oneLine (record.serial) + ")" : "");
        const auto where = "the log " + Report::oneLine (log.getPath()) + " (" + why + ")";
        report.note ("vireo-flash: " + who
                     + (record.result == "verified"
                            ? ": the device was updated, but its record was not written to "
                            : ": the record of its update (" + record.result + ") was not written to ")
                     + where);
    }
    if (resultLines)
        report.event (record.device, "result", resultLine (record),
                      recordFields (record, juce::Time::getCurrentTime()));
}

// Unlike Report::note, this gives the JSON reader a "waiting" event instead of an "error".
void sayWaiting (Report& report, const juce::String& text)
{
    report.say ("vireo-flash: " + text);
    if (report.getForm() == Report::Form::json)
    {
        juce::NamedValueSet fields;
        fields.set ("text", text);
        report.event ({}, "waiting", {}, fields);
    }
}

const char* const busyText = "in use by another program";

namespace
{

void sayOfPlace (Report& report, const juce::String& place, const char* event, const juce::String& text)
{
    report.say ("vireo-flash: " + Report::oneLine (place) + ": " + text);
    if (report.getForm() == Report::Form::json)
    {
        juce::NamedValueSet fields;
        fields.set ("text", text);
        report.event (place, event, {}, fields);
    }
}

} // namespace

void sayBusy (Report& report, const juce::String& place)
{
    sayOfPlace (report, place, "busy", juce::String (busyText) + "; it is updated once it is plugged in again");
}

void sayUnplugged (Report& report, const juce::String& place)
{
    sayOfPlace (report, place, "unplugged", "unplugged; a device plugged in there is updated");
}

//==============================================================================
void describeCheck (const NoxZip& zip, const VireoRpc::VireoProgrammer& programmer, bool fits,
                    const juce::StringArray& messages, juce::String& text, juce::NamedValueSet& fields)
{
    // Appends to text, so whatever the caller put there stays in front.
    juce::Array<juce::var> files, lines;
    text << (fits ? ": the archive fits" : ": the archive does not fit");
    // The ranges are looked up only for an archive that fits, since the pointer from getRange is
    // used without a null check. Otherwise "files" stays an empty list and the messages alone tell
    // why.
    for (uint32_t i = 0; fits && i < zip.count; ++i)
    {
        const auto& file = zip.files[i];
        const auto* range = programmer.getRange (file.rangeIndex);
        const auto rangeName = UpdateEngine::fromLatin1 (range->name, sizeof (range->name));
        // The juce::var made below takes shared ownership of this object, so nothing deletes it
        // here.
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("name", file.name);
        entry->setProperty ("label", UpdateEngine::fileLabel (file));
        entry->setProperty ("size", (juce::int64) file.size);
        entry->setProperty ("range", (int) file.rangeIndex);
        entry->setProperty ("rangeName", rangeName);
        files.add (juce::var (entry));
        text << "\n  " << Report::oneLine (UpdateEngine::fileLabel (file)) << " -> range " << (int) file.rangeIndex
             << (rangeName.isNotEmpty() ? " \"" + Report::oneLine (rangeName) + "\"" : juce::String())
             << juce::String::formatted (" (%04X/%08X)", (unsigned) file.target, (unsigned) file.address);
    }
    for (const auto& line : messages)
    {
        lines.add (line);
        text << "\n  " << Report::oneLine (line);
    }
    fields.set ("fits", fits);
    fields.set ("files", files);
    fields.set ("messages", lines);
}

//==============================================================================
void PlugIns::beginListing (double now)
{
    listingTime = now;
}

// A place seen for the first time gets its entry here; true means that it has not been taken yet.
bool PlugIns::listed (const juce::String& place)
{
    auto& seen = places[place];
    seen.lastListed = listingTime;
    return ! seen.taken;
}

juce::StringArray PlugIns::endListing()
{
    juce::StringArray forgotten;
    for (auto it = places.begin(); it != places.end();)
    {
        if (listingTime - it->second.lastListed >= forgetAfterSeconds)
        {
            if (it->second.taken)
                forgotten.add (it->first);
            it = places.erase (it);
        }
        else
            ++it;
    }
    return forgotten;
}

void PlugIns::take (const juce::String& place)
{
    auto& seen = places[place];
    seen.taken = true;
    // Without a time of its own, a place taken before it was ever listed would be measured from 0
    // and could be forgotten at the next endListing.
    if (seen.lastListed == 0)
        seen.lastListed = listingTime;
}

//==============================================================================
bool parseWait (const juce::String& argument, double& seconds)
{
    if (argument == "--wait")
    {
        // No number given with "--wait=" can yield -1, as a minus sign is refused below.
        seconds = -1;
        return true;
    }
    if (! argument.startsWith ("--wait="))
        return false;
    const auto text = argument.fromFirstOccurrenceOf ("=", false, false);
    // Takes "2.5", "5." and ".5"; refuses "1e3", "-1" and "1.2.3", whose first and last points
    // differ. Without a point both searches give -1 and agree. A refusal leaves seconds untouched
    // and looks the same to the caller as an unrelated argument.
    if (text.isEmpty() || ! text.containsOnly ("0123456789.") || text.indexOfChar ('.') != text.lastIndexOfChar ('.')
        || text == ".")
        return false;
    seconds = text.getDoubleValue();
    return true;
}

} // namespace FlashStation
