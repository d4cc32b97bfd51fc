#pragma once

// vireo-flash on a service bench or a production line: which attached devices
// are new plug-ins, the result of each device's update as one line and as one
// JSON record, the log those records are appended to, and what the check that
// writes nothing found.
//
// A plug-in is known by where the device sits as the enumeration tells it
// before opening anything: on Linux its bus and address, which the system gives
// anew each time a device is plugged in. A place that is missing from the
// listings for a while is forgotten, so that a place handed out again later
// counts as the new plug-in it is; a device that misses a listing or two (busy
// answering, slow to enumerate) is not taken for plugged in again.

#include "NoxZip.h"
#include "VireoRpc.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

class Report;

namespace FlashStation
{

// What became of one device's update.
struct Record
{
    juce::String device; // where it sat ("001:004")
    juce::String serial; // empty when the device has none
    juce::String label;
    juce::String release;       // the device's release number (bcdDevice) as four hex digits, "0204"
    juce::String archive;       // the archive written: its full path
    juce::String archiveSha256; // and the SHA-256 of its bytes, hex
    juce::String result;        // "verified", "transfer-failed", "range-check-failed", "archive-error", "cancelled"
    int code = 0;               // the exit status this device alone gives
    int files = 0;              // files in the archive
    int verified = 0;           // files the device verified
    double seconds = 0;         // from its first request to its last
};

// The line a person reads: serial, result, files, time taken.
juce::String resultLine (const Record& record);

// The JSON form's fields ("time" first, UTC, to the second), besides "event"
// and "device"; a device without a serial number has the serial null.
juce::NamedValueSet recordFields (const Record& record, const juce::Time& when);

// The records appended to a file, one JSON line each, each on the disk before
// append returns: a run that is killed loses no record it told of.
class Log
{
public:
    Log() = default;
    ~Log();
    Log (const Log&) = delete;
    Log& operator= (const Log&) = delete;

    // Opens the file for appending (made when missing); false with why.
    bool open (const juce::File& file, juce::String& error);
    bool isOpen() const { return stream != nullptr; }
    const juce::String& getPath() const { return path; }
    // Writes, flushes and syncs one record; false with the system's reason when
    // it did not reach the disk.
    bool append (const Record& record, juce::String& why);

private:
    std::mutex mutex;
    std::FILE* stream = nullptr;
    juce::String path;
};

// Tells what became of each device: its result line (when asked for) and, with
// a log, its record; a record that did not reach the log is told as such, and
// fails the run. Called from each device's thread.
class Results
{
public:
    // archive and archiveSha256 go into every record: which archive was written.
    Results (Report& report, Log& log, bool resultLines, const juce::String& archive,
             const juce::String& archiveSha256);
    void told (Record record);
    // A record of the run did not reach the log.
    bool lostARecord() const { return lost; }

private:
    Report& report;
    Log& log;
    const bool resultLines;
    const juce::String archive, archiveSha256;
    std::atomic<bool> lost { false };
};

// Tells that the program waits for devices: on stderr, and to a program as the
// event "waiting".
void sayWaiting (Report& report, const juce::String& text);

// What vireo-flash says of a device another program holds.
extern const char* const busyText;

// Tells that the device at place is held by another program, so the loop
// leaves it alone until it is plugged in again: on stderr, and as the event
// "busy".
void sayBusy (Report& report, const juce::String& place);

// Tells that the device taken at place is gone, so that the next one plugged
// in there is updated: on stderr, and as the event "unplugged".
void sayUnplugged (Report& report, const juce::String& place);

// What the range check found for one device: text (which names the device) gets
// a line per file and the range it goes into, or a line per file that fits
// none; fields get "fits", "files" (name, label, size, range, rangeName) and
// "messages". fits and messages as checkRanges gave them; the archive's files
// hold their ranges when it fits.
void describeCheck (const NoxZip& zip, const VireoRpc::VireoProgrammer& programmer, bool fits,
                    const juce::StringArray& messages, juce::String& text, juce::NamedValueSet& fields);

// Which places listed are new plug-ins.
class PlugIns
{
public:
    // How long a place must be missing from the listings to be forgotten.
    static constexpr double forgetAfterSeconds = 2.0;

    // One listing begins at this time (seconds on a monotonic clock).
    void beginListing (double now);
    // A place in the listing; true when it is a plug-in not yet taken.
    bool listed (const juce::String& place);
    // The listing is over: places missing long enough are forgotten. The
    // places forgotten that had been taken, in order.
    juce::StringArray endListing();
    // The device at this place is being updated (or was): not again while it stays.
    void take (const juce::String& place);

private:
    struct Seen
    {
        double lastListed = 0;
        bool taken = false;
    };
    std::map<juce::String, Seen> places;
    double listingTime = 0;
};

// "--wait" (for ever: -1) or "--wait=SECONDS" (whole or decimal, not negative).
bool parseWait (const juce::String& argument, double& seconds);

} // namespace FlashStation
