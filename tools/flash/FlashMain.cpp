// vireo-flash: the update without the window. Finds the compatible devices as
// the program does, runs the same range check and request sequence through the
// update engine, and reports on stdout for a person or, with --json, for
// another program. Several devices are updated at once, each on its own thread.

#include "ArchiveLocation.h"
#include "FileContents.h"
#include "FlashPlatform.h"
#include "FlashReport.h"
#include "FlashStation.h"
#include "NoxZip.h"
#include "UpdateEngine.h"
#include "UpdateWords.h"
#include "VireoRpcPlatform.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <thread>
#include <vector>

namespace
{

const char* const usage =
    "usage: vireo-flash [--device SERIAL|PLACE|VID:PID]... [--all] [--json] [--yes]\n"
    "                   [--restart|--no-restart] [--wait[=SECONDS]] [--log FILE] [ARCHIVE]\n"
    "       vireo-flash --loop [--device D]... [--json] [--yes] [--no-restart]\n"
    "                   [--log FILE] [ARCHIVE]\n"
    "       vireo-flash --check [--device D]... [--wait[=SECONDS]] [--json] [ARCHIVE]\n"
    "       vireo-flash --list [--json]\n"
    "       vireo-flash --version\n"
    "\n"
    "Writes the files of an update archive into attached devices, with the same\n"
    "checks and requests as the VIREO-Updater window, and checks that each device\n"
    "verified every file.\n"
    "\n"
    "ARCHIVE       the update archive (.vz); without it, the archive the program\n"
    "              carries: inside vireo-flash, beside it as vireo-flash.vz, then\n"
    "              inside or beside VIREO-Updater in the same folder\n"
    "--list        list the compatible devices with the names the window shows, and\n"
    "              say how many did not answer\n"
    "--device D    the device with serial number D, at the place D that --list\n"
    "              shows (bus and address \"1:7\" on Linux), or with vendor and\n"
    "              product ID D (\"1d50:6174\", hexadecimal); given more than once,\n"
    "              every device chosen, all at once as with --all, and each one\n"
    "              named must be attached\n"
    "--all         every compatible device (or every one --device matches), all at\n"
    "              once; one failing does not stop the others\n"
    "--json        one JSON object per event on stdout, one a line; the first is\n"
    "              \"start\" with the events' \"format\" (1), the last \"exit\" with\n"
    "              the exit status as \"code\"\n"
    "--yes         write without asking first; the question is asked only when\n"
    "              stdin is a terminal\n"
    "--restart     let the device restart when it asks to after the update\n"
    "--no-restart  leave it running; without either, the question is asked when\n"
    "              stdin is a terminal and one device is updated, else it is not\n"
    "              restarted\n"
    "--wait[=SECONDS]\n"
    "              wait for a compatible device (each one --device names) to\n"
    "              answer before starting: until one comes or Ctrl-C, or at most\n"
    "              SECONDS, then exit 3; one that does not answer yet is asked again\n"
    "--loop        keep updating every compatible device (or every one --device\n"
    "              matches) that is plugged in, once per plug-in, until Ctrl-C,\n"
    "              SIGTERM or SIGHUP; devices plugged in together are updated\n"
    "              together. One result line per device (serial, result, files\n"
    "              verified, seconds). A device is updated again only once it was\n"
    "              unplugged and plugged in again, whether it failed or not\n"
    "--log FILE    append one JSON line per device updated (time, device, serial,\n"
    "              result, code, files, verified, seconds) to FILE, each on the\n"
    "              disk before the run goes on; with or without --loop\n"
    "--check       write nothing: run the range check of the archive against every\n"
    "              compatible device (or every chosen one) and tell which file would\n"
    "              go into which range; exit 0 when every device can take the\n"
    "              whole archive, 4 when one cannot\n"
    "--version     print the version and end\n"
    "\n"
    "Without --device and --all exactly one compatible device must be attached\n"
    "(--check and --loop take every one). --list goes with none of ARCHIVE,\n"
    "--all, --device, --check, --loop, --wait, --log; --check with none of --loop,\n"
    "--log, --restart, --no-restart; --loop not with --wait (it waits itself)\n"
    "nor with --restart (a restarted device comes back as a new plug-in).\n"
    "Every file of the archive is decoded before any device is asked anything.\n"
    "\n"
    "Ctrl-C, SIGTERM or SIGHUP (on Windows: Ctrl-C, Ctrl-Break or closing the\n"
    "console) lets the request under way finish (a device that\n"
    "stopped answering fails it within 2 seconds), closes the file on the device\n"
    "and exits with 6; a second one, more than 0.3 s after the first, quits at\n"
    "once with 130 (two within 0.3 s count as one). A closed output pipe does not\n"
    "stop an update.\n"
    "\n"
    "Exit status: 0 every file verified on every device; 1 a transfer failed;\n"
    "2 wrong usage, or several devices and no choice; 3 no compatible device;\n"
    "4 the archive does not fit a device; 5 no archive or a damaged one;\n"
    "6 cancelled; 130 quit at once by a second Ctrl-C or signal. With several\n"
    "devices the first that applies of 6, 1, 5, 4. --loop ends on Ctrl-C with the\n"
    "same over the devices it updated (0 when every one verified every file,\n"
    "1 when one failed, 6 when an update was cut), or 3 when none came; a Ctrl-C\n"
    "while an update runs lets it close the file on the device, as without --loop.\n";

enum ExitCode
{
    exitVerified = 0,
    exitTransferFailed = 1,
    exitUsage = 2,
    exitNoDevice = 3,
    exitRangeCheckFailed = 4,
    exitArchive = 5,
    exitCancelled = 6
};

//==============================================================================
// Stopping. Ctrl-C, SIGTERM (timeout, kill, a service manager) and SIGHUP (a
// closed terminal), or on Windows the console's Ctrl-C, Ctrl-Break and closing,
// all mean "stop": the updates end after the request under way, which a
// healthy device finishes in milliseconds and a device that stopped answering
// fails within the transfer time-out, so that the file on the device is
// closed. A second one quits at once (FlashPlatform.h).

bool interrupted()
{
    return FlashPlatform::stopRequested();
}

// Says on the report that the program stops.
class StopSignals
{
public:
    explicit StopSignals (Report& report)
        : requests ([&report] (const FlashPlatform::StopRequest& request) {
              report.say (juce::String ("vireo-flash: ") + (request.typedInterrupt ? "interrupted" : request.name)
                          + ", stopping after the request under way (Ctrl-C again to quit at once)");
              if (report.getForm() == Report::Form::json)
              {
                  juce::NamedValueSet fields;
                  fields.set ("signal", request.name);
                  report.event ({}, "stopping", {}, fields);
              }
          })
    {
    }

private:
    FlashPlatform::StopRequests requests;
};

//==============================================================================
// Options

struct Options
{
    juce::StringArray devices; // each --device, in order
    juce::String archive;
    juce::String log; // --log FILE
    bool all = false;
    bool json = false;
    bool yes = false;
    bool list = false;
    bool check = false;
    bool loop = false;
    bool wait = false;
    double waitSeconds = -1; // --wait=SECONDS; -1 until a device comes
    int restart = -1;        // 1 --restart, 0 --no-restart, -1 neither
};

// The value of an option given as "--name VALUE" or "--name=VALUE"; false when
// it has none.
bool optionValue (int argc, char** argv, int& i, const juce::String& argument, juce::String& value)
{
    if (argument.containsChar ('='))
        value = argument.fromFirstOccurrenceOf ("=", false, false);
    else if (++i < argc)
        value = juce::String (juce::CharPointer_UTF8 (argv[i]));
    return value.isNotEmpty();
}

// Options that make no sense together are refused rather than one of them
// quietly ignored.
bool checkCombinations (const Options& options, juce::String& error)
{
    if (options.list
        && (options.archive.isNotEmpty() || options.all || ! options.devices.isEmpty() || options.check || options.loop
            || options.wait || options.log.isNotEmpty()))
        return error = "--list takes no ARCHIVE, --all, --device, --check, --loop, --wait or --log", false;
    if (options.check && options.loop)
        return error = "--check and --loop exclude each other", false;
    if (options.check && options.log.isNotEmpty())
        return error = "--check writes nothing, so it has nothing to --log", false;
    if (options.check && options.restart != -1)
        return error = "--check restarts no device: --restart and --no-restart do not go with it", false;
    if (options.loop && options.wait)
        return error = "--loop waits for devices itself: --wait does not go with it", false;
    // A device that restarts comes back at a new address, which the loop could
    // not tell from a new plug-in: it would be updated again and again.
    if (options.loop && options.restart == 1)
        return error =
                   "--loop leaves every device running: a restarted device would come back as a new plug-in "
                   "and be updated again; use --no-restart",
               false;
    return true;
}

bool parseOptions (int argc, char** argv, Options& options, juce::String& error)
{
    for (int i = 1; i < argc; ++i)
    {
        const juce::String argument (juce::CharPointer_UTF8 (argv[i]));
        if (argument == "--all")
            options.all = true;
        else if (argument == "--json")
            options.json = true;
        else if (argument == "--yes")
            options.yes = true;
        else if (argument == "--list")
            options.list = true;
        else if (argument == "--restart" || argument == "--no-restart")
        {
            const int wanted = argument == "--restart" ? 1 : 0;
            if (options.restart != -1 && options.restart != wanted)
                return error = "--restart and --no-restart exclude each other", false;
            options.restart = wanted;
        }
        else if (argument == "--device" || argument.startsWith ("--device="))
        {
            juce::String device;
            if (! optionValue (argc, argv, i, argument, device))
                return error = "--device needs a device", false;
            options.devices.addIfNotAlreadyThere (device);
        }
        else if (argument == "--check")
            options.check = true;
        else if (argument == "--loop")
            options.loop = true;
        else if (argument == "--wait" || argument.startsWith ("--wait="))
        {
            if (! FlashStation::parseWait (argument, options.waitSeconds))
                return error = "--wait takes a number of seconds after \"=\" (--wait=30), or none", false;
            options.wait = true;
        }
        else if (argument == "--log" || argument.startsWith ("--log="))
        {
            if (options.log.isNotEmpty())
                return error = "--log is given twice", false;
            if (! optionValue (argc, argv, i, argument, options.log))
                return error = "--log needs a file", false;
        }
        else if (argument.startsWith ("-") && argument != "-")
            return error = "unknown option " + argument, false;
        else if (options.archive.isNotEmpty())
            return error = "only one ARCHIVE may be given", false;
        else
            options.archive = argument;
    }
    return checkCombinations (options, error);
}

//==============================================================================
// The archive

// The archive given, else the one the program carries: inside or beside this
// tool, then inside or beside the program in the same folder.
bool findArchive (const Options& options, ArchiveLocation::Location& location, juce::String& error)
{
    if (options.archive.isNotEmpty())
    {
        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (options.archive);
        if (file.isDirectory())
            return error = file.getFullPathName() + " is a folder, not an update archive", false;
        if (! file.existsAsFile())
            return error = "no such file: " + file.getFullPathName(), false;
        if (file.getSize() > 0xFFFFFFFFll)
            return error = file.getFullPathName() + " is too large for an update archive", false;
        location = { file, 0, (uint32_t) file.getSize() };
        return true;
    }

    juce::File searched;
    if (ArchiveLocation::locate (location, searched))
        return true;
    // The window's program beside this tool.
    juce::StringArray looked { searched.getFullPathName() };
    for (const auto& program : FlashPlatform::windowProgramsBeside (FlashPlatform::runningProgram()))
    {
        juce::File searchedBesideProgram;
        if (ArchiveLocation::locateFor (program, location, searchedBesideProgram))
            return true;
        looked.add (searchedBesideProgram.getFullPathName());
    }
    error = "no update archive given, and none found (looked for " + looked.joinIntoString (" and ") + ")";
    return false;
}

bool openArchive (const ArchiveLocation::Location& location, NoxZip& zip, juce::String& error)
{
    juce::String whyNot;
    if (! zip.open (location.file, location.offset, location.size, whyNot))
        return error = "cannot read the update archive " + location.file.getFullPathName() + ": " + whyNot, false;
    if (zip.count == 0)
        return error = "the update archive " + location.file.getFullPathName() + " holds no files", false;
    return true;
}

// Every file decoded before any device hears of an update: a damaged file found
// only when its turn came would leave the device with part of the release. The
// decoded files are kept in contents for the devices.
bool checkArchiveFiles (const ArchiveLocation::Location& location, const NoxZip& zip, FileContents& contents,
                        juce::String& error)
{
    uint32_t bad = 0;
    UpdateEngine::Trouble trouble;
    if (UpdateEngine::checkArchive (zip, bad, trouble, &contents))
        return true;
    const auto& file = zip.files[bad];
    const auto reason = UpdateWords::fileTrouble (file, trouble, {});
    auto name = "\"" + Report::oneLine (file.name) + "\"";
    if (file.comment.isNotEmpty() && file.comment != file.name)
        name << " (" << Report::oneLine (file.comment) << ")";
    error = "the update archive " + location.file.getFullPathName() + " is damaged: file " + name + ": " + reason
            + ". Nothing was written.";
    return false;
}

//==============================================================================
// Devices

struct FoundDevice
{
    VireoRpcHeld<VireoRpc::UsbDevice> device;
    VireoRpcHeld<VireoRpc::VireoProgrammer> programmer; // released before its device
    int bus = 0;                                        // where the platform's location is a bus and an address
    int address = 0;
    juce::String id; // the location ("BUS:ADDR" on Linux), unique among the attached devices
    juce::String serial;
    juce::String label; // as the window lists it
};

// The compatible devices that answered discovery, and how many did not: their
// requests failed (a device that stopped answering, or one pulled out meanwhile).
struct Discovery
{
    std::vector<std::unique_ptr<FoundDevice>> found;
    int notAnswering = 0;
};

// wanted, when given, is told where each listed device sits before anything
// opens it, and decides whether it is opened and asked at all.
Discovery findDevices (VireoRpc& rpc, const std::function<bool (const juce::String& place)>& wanted = {})
{
    Discovery discovery;
    auto& found = discovery.found;
    VireoRpcHeld<VireoRpc::Enumerator> enumerator { rpc.EnumerateCompatibleDevices (0xFFFF, 0xFFFF) };
    for (; enumerator != nullptr && enumerator->isValid(); enumerator->next())
    {
        if (wanted && ! wanted (juce::String (enumerator->getLocation())))
            continue;
        auto entry = std::make_unique<FoundDevice>();
        entry->device.reset (enumerator->getDevice());
        if (entry->device == nullptr)
            continue;
        entry->programmer.reset (rpc.discoverProgrammer (entry->device.get()));
        if (entry->programmer == nullptr)
        {
            // One without a programmer is no update device; one whose discovery
            // failed is, but cannot be used now.
            if (! entry->device->isValid())
                ++discovery.notAnswering;
            continue;
        }

        entry->id = entry->device->getLocation();
        if (entry->id.isEmpty())
            entry->id = "#" + juce::String (found.size() + 1);
        const auto first = entry->id.upToFirstOccurrenceOf (":", false, false);
        const auto second = entry->id.fromFirstOccurrenceOf (":", false, false);
        if (first.containsOnly ("0123456789") && second.containsOnly ("0123456789") && first.isNotEmpty()
            && second.isNotEmpty())
        {
            entry->bus = first.getIntValue();
            entry->address = second.getIntValue();
        }
        if (const char* serial = entry->device->getSerialNumber())
            entry->serial = UpdateEngine::fromLatin1 (serial, std::strlen (serial));
        entry->label = UpdateEngine::labelOf (*entry->device);
        found.push_back (std::move (entry));
    }
    // In the order of their places, the same in every run.
    std::stable_sort (found.begin(), found.end(), [] (const auto& a, const auto& b) {
        return a->bus != b->bus ? a->bus < b->bus : a->address != b->address ? a->address < b->address : a->id < b->id;
    });
    return discovery;
}

// Tells of the devices that did not answer, on stderr and as an event.
void reportNotAnswering (const Discovery& discovery, Report& report)
{
    const int count = discovery.notAnswering;
    if (count == 0)
        return;
    const auto text = count == 1 ? juce::String ("1 compatible device did not answer; unplug it and plug it in again")
                                 : juce::String (count)
                                       + " compatible devices did not answer; unplug them and plug them in again";
    report.say ("vireo-flash: " + text);
    if (report.getForm() == Report::Form::json)
    {
        juce::NamedValueSet fields;
        fields.set ("count", count);
        fields.set ("text", text);
        report.event ({}, "not-answering", {}, fields);
    }
}

bool isHex4 (const juce::String& text)
{
    return text.length() == 4 && text.containsOnly ("0123456789abcdefABCDEF");
}

bool isDecimal (const juce::String& text)
{
    return text.length() >= 1 && text.length() <= 3 && text.containsOnly ("0123456789");
}

// A choice names a device by its serial number, its place (bus and address, or
// the location text --list shows), or its IDs.
bool matchesChoice (const FoundDevice& found, const juce::String& choice)
{
    if (found.serial.isNotEmpty() && found.serial == choice)
        return true;
    if (found.device->getLocation()[0] != 0 && choice.equalsIgnoreCase (found.id))
        return true;
    const auto first = choice.upToFirstOccurrenceOf (":", false, false);
    const auto second = choice.fromFirstOccurrenceOf (":", false, false);
    if (! choice.contains (":") || second.contains (":"))
        return false;
    if (isDecimal (first) && isDecimal (second) && first.getIntValue() == found.bus
        && second.getIntValue() == found.address)
        return true;
    return isHex4 (first) && isHex4 (second) && first.getHexValue32() == found.device->getVendorID()
           && second.getHexValue32() == found.device->getProductID();
}

// Without choices every device is chosen.
bool matchesAnyChoice (const FoundDevice& found, const juce::StringArray& choices)
{
    return choices.isEmpty() || std::any_of (choices.begin(), choices.end(), [&] (const auto& choice) {
               return matchesChoice (found, choice);
           });
}

juce::String describe (const FoundDevice& found)
{
    auto text = Report::oneLine (found.label) + " (" + found.id;
    if (found.serial.isNotEmpty())
        text << ", serial " << Report::oneLine (found.serial);
    return text + ")";
}

juce::NamedValueSet deviceFields (const FoundDevice& found)
{
    juce::NamedValueSet fields;
    fields.set ("label", found.label);
    fields.set ("serial", found.serial);
    fields.set ("bus", found.bus);
    fields.set ("address", found.address);
    fields.set ("vendorID",
                juce::String::toHexString ((int) found.device->getVendorID()).paddedLeft ('0', 4).toUpperCase());
    fields.set ("productID",
                juce::String::toHexString ((int) found.device->getProductID()).paddedLeft ('0', 4).toUpperCase());
    return fields;
}

// Says why no device could be used.
void explainNoDevice (VireoRpc& rpc, Report& report)
{
    if (rpc.getDevicesDeniedAccess() > 0)
        report.note (
            "vireo-flash: a compatible device is attached, but this user may not use it. Install the udev "
            "rule 70-vireo-updater.rules that comes with the program into /etc/udev/rules.d and plug the "
            "device in again.");
    else
        report.note ("vireo-flash: no compatible device is attached");
}

// A stop signal ends the question as a "no". The handler may run on any of the
// program's threads, so stdin is watched in short steps rather than left to a
// read that only a signal on this thread would interrupt.
bool askYesNo (const juce::String& question)
{
    std::fprintf (stderr, "%s [y/N] ", question.toRawUTF8());
    std::fflush (stderr);
    char answer[64] = {};
    bool answered = false;
    while (! interrupted())
    {
        if (FlashPlatform::waitForInput (50))
        {
            answered = std::fgets (answer, sizeof (answer), stdin) != nullptr;
            break;
        }
    }
    if (! answered || interrupted())
    {
        std::fputc ('\n', stderr);
        return false;
    }
    const auto text = juce::String (answer).trim().toLowerCase();
    return text == "y" || text == "yes";
}

//==============================================================================
// One device's update, on its own thread

const char* stateName (VireoRpc::VireoProgrammer::eProgramState state)
{
    switch (state)
    {
        case VireoRpc::VireoProgrammer::RangeCheck: return "RangeCheck";
        case VireoRpc::VireoProgrammer::UpdateStart: return "UpdateStart";
        case VireoRpc::VireoProgrammer::FileStart: return "FileStart";
        case VireoRpc::VireoProgrammer::FileEnd: return "FileEnd";
        case VireoRpc::VireoProgrammer::UpdateEnd: return "UpdateEnd";
        case VireoRpc::VireoProgrammer::RestartQuery: return "RestartQuery";
        case VireoRpc::VireoProgrammer::Restart: return "Restart";
    }
    return "?";
}

const char* resultName (UpdateEngine::FileResult result)
{
    switch (result)
    {
        case UpdateEngine::FileResult::verified: return "verified";
        case UpdateEngine::FileResult::notStarted: return "not-started";
        case UpdateEngine::FileResult::deviceFailed: return "failed";
        case UpdateEngine::FileResult::cancelled: return "cancelled";
    }
    return "?";
}

// What vireo-flash advises when a device stopped answering: there is no
// Refresh button here, and a device that hung needs to be plugged in again.
const char* const flashReconnectAdvice = "Check the cable, plug the device in again and run vireo-flash again.";

class DeviceUpdate : public UpdateEngine::UpdateListener
{
public:
    DeviceUpdate (FoundDevice& target, const NoxZip& checked, FileContents& decoded, Report& out, int restartChoice,
                  bool askRestart)
        : found (target),
          checkedZip (checked),
          contents (decoded),
          report (out),
          restart (restartChoice),
          mayAsk (askRestart)
    {
    }

    void run()
    {
        updateBegun = juce::Time::getMillisecondCounterHiRes();
        report.event (found.id, "device", "Updating " + describe (found), deviceFields (found));

        zip.copyRecords (checkedZip);
        UpdateEngine::Update::Result result;
        const auto outcome = UpdateEngine::runUpdate (zip, *found.programmer, *found.device, *this, result, &contents);
        const auto failureText = failureTextOf (result);
        switch (outcome)
        {
            case UpdateEngine::Outcome::verified:
                finish (exitVerified, "verified",
                        didRestart ? "Programming done! The device restarts."
                                   : "Programming done! Please restart device");
                break;
            case UpdateEngine::Outcome::rangeCheckFailed:
                finish (exitRangeCheckFailed, "range-check-failed", "Incompatible device: nothing was written.");
                break;
            case UpdateEngine::Outcome::transferFailed:
                // A stop ends a request of a device that stopped answering by
                // its time-out: the update was still cancelled, and the text
                // says what became of the device.
                if (interrupted())
                    finish (exitCancelled, "cancelled", "Cancelled: " + Report::oneLine (failureText));
                else
                    finish (exitTransferFailed, "transfer-failed", "FAILED: " + Report::oneLine (failureText));
                break;
            case UpdateEngine::Outcome::cancelled:
                finish (exitCancelled, "cancelled", "Cancelled: " + Report::oneLine (failureText));
                break;
        }
    }

    int exitCode = exitTransferFailed;

    // What became of this device, once run() has returned.
    FlashStation::Record record() const
    {
        FlashStation::Record r;
        r.device = found.id;
        r.serial = found.serial;
        r.label = found.label;
        r.result = outcomeName;
        r.code = exitCode;
        r.files = (int) zip.count;
        r.verified = filesVerified;
        r.seconds = updateSeconds;
        return r;
    }

    // UpdateEngine::UpdateListener
    void stateProgress (VireoRpc::VireoProgrammer::eProgramState state, uint16_t progress) override
    {
        if (report.getForm() != Report::Form::json)
            return;
        juce::NamedValueSet fields;
        fields.set ("state", stateName (state));
        fields.set ("percent", (int) progress);
        report.event (found.id, "state", {}, fields);
    }

    void stateStatus (VireoRpc::VireoProgrammer::eProgramState state, const juce::String& status) override
    {
        juce::NamedValueSet fields;
        fields.set ("state", stateName (state));
        fields.set ("status", status);
        // A person reads a status line once; a program gets every one.
        const bool repeated = status == lastStatus;
        lastStatus = status;
        const auto text = repeated ? juce::String() : Report::oneLine (status);
        // The device closes a file after its last request, before the file's
        // result is known here: what it says meanwhile follows the result line.
        if (state == VireoRpc::VireoProgrammer::FileEnd && current != nullptr)
        {
            report.event (found.id, "state", {}, fields);
            if (text.isNotEmpty())
                closingTexts.add (text);
            return;
        }
        report.event (found.id, "state", text, fields);
    }

    void fileStarting (uint32_t index) override
    {
        current = &zip.files[index];
        currentIndex = index;
        started = juce::Time::getMillisecondCounterHiRes();
        juce::NamedValueSet fields = fileFields();
        fields.set ("size", (juce::int64) current->size);
        fields.set ("files", (int) zip.count);
        report.event (found.id, "file", {}, fields);
    }

    void fileProgress (FileStep state, uint16_t progress) override
    {
        if (current == nullptr || (state != Transferring && state != Completing && state != Verifying))
            return;
        const char* step = state == Transferring ? "transferring" : state == Completing ? "completing" : "verifying";
        double rate = 0;
        if (state == Transferring)
        {
            const double seconds = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
            const double bytes = (double) current->size * progress / 100.0;
            rate = seconds > 0.05 ? bytes / seconds : 0;
        }
        report.progress (found.id, UpdateEngine::fileLabel (*current), step, progress, rate, fileFields());
    }

    void fileEnded (uint32_t, UpdateEngine::FileResult result, const UpdateEngine::Trouble& trouble) override
    {
        filesVerified += result == UpdateEngine::FileResult::verified ? 1 : 0;
        const auto failure = UpdateWords::fileTrouble (*current, trouble, flashReconnectAdvice);
        const double seconds = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
        auto fields = fileFields();
        fields.set ("result", resultName (result));
        if (failure.isNotEmpty())
            fields.set ("error", failure);
        fields.set ("seconds", seconds);
        const auto label = Report::oneLine (UpdateEngine::fileLabel (*current));
        const auto text = result == UpdateEngine::FileResult::verified
                              ? label + ": OK, " + juce::String (current->size) + " bytes verified in "
                                    + juce::String (seconds, 1) + " s"
                          : result == UpdateEngine::FileResult::cancelled ? label + ": cancelled"
                                                                          : label + ": FAILED";
        report.event (found.id, "file-end", text, fields);
        if (report.getForm() != Report::Form::json) // the JSON form had them in order
            for (const auto& closing : closingTexts)
                report.event (found.id, "closed", closing, {});
        closingTexts.clear();
        current = nullptr;
        lastStatus.clear();
    }

    void rangeCheckFailed (const juce::StringArray& messages) override
    {
        juce::NamedValueSet fields;
        juce::Array<juce::var> lines;
        juce::StringArray shown;
        for (const auto& line : messages)
        {
            lines.add (line);
            shown.add (Report::oneLine (line));
        }
        fields.set ("messages", lines);
        report.event (found.id, "range-check",
                      "The archive does not fit this device:\n  " + shown.joinIntoString ("\n  "), fields);
    }

    bool confirmRestart() override
    {
        if (restart >= 0)
            return restart == 1;
        return mayAsk && askYesNo ("Programming completed successfully. Restart the device now?");
    }

    void restarted (bool done) override
    {
        didRestart = done;
        juce::NamedValueSet fields;
        fields.set ("restarted", done);
        report.event (found.id, "restart", {}, fields);
    }

    bool pauseBetweenPolls (unsigned milliseconds) override
    {
        // In short steps, so that a Ctrl-C does not wait for a long poll interval.
        const auto end = juce::Time::getMillisecondCounterHiRes() + milliseconds;
        for (auto now = juce::Time::getMillisecondCounterHiRes(); now < end && ! cancelled();
             now = juce::Time::getMillisecondCounterHiRes())
            juce::Thread::sleep (juce::jmin (20, (int) (end - now) + 1));
        return ! cancelled();
    }

    bool cancelled() override { return interrupted(); }

private:
    // Why the update did not end verified, in the tool's words.
    juce::String failureTextOf (const UpdateEngine::Update::Result& result) const
    {
        using Kind = UpdateEngine::Update::Result::Kind;
        const auto trouble = UpdateWords::deviceTrouble (result.trouble, flashReconnectAdvice);
        if (result.kind == Kind::verified)
            return {};
        if (result.kind == Kind::cancelled && (result.atState || result.file < 0))
            return "Programming was cancelled.";
        if (! result.atState && result.file >= 0)
            return UpdateWords::fileTrouble (zip.files[result.file], result.trouble, flashReconnectAdvice);
        switch (result.state)
        {
            case VireoRpc::VireoProgrammer::UpdateStart: return "The update could not be started: " + trouble;
            case VireoRpc::VireoProgrammer::UpdateEnd: return "The update could not be completed: " + trouble;
            default: break;
        }
        return (result.file >= 0 ? UpdateEngine::fileLabel (zip.files[result.file]) : juce::String ("The update"))
               + ": " + trouble;
    }

    juce::NamedValueSet fileFields() const
    {
        juce::NamedValueSet fields;
        fields.set ("index", (int) currentIndex);
        if (current != nullptr)
        {
            fields.set ("name", current->name);
            fields.set ("label", UpdateEngine::fileLabel (*current));
        }
        return fields;
    }

    void finish (int code, const char* outcome, const juce::String& text)
    {
        exitCode = code;
        outcomeName = outcome;
        updateSeconds = (juce::Time::getMillisecondCounterHiRes() - updateBegun) / 1000.0;
        juce::NamedValueSet fields;
        fields.set ("outcome", outcome);
        fields.set ("exitCode", code);
        fields.set ("text", text);
        report.event (found.id, "done", text, fields);
    }

    FoundDevice& found;
    const NoxZip& checkedZip; // the archive as checked, opened once for every device
    FileContents& contents;   // every device's: each compressed file decoded once
    Report& report;
    const int restart;
    const bool mayAsk;
    NoxZip zip; // each device's own copy: the range check orders the files for its device
    const NoxZip::ArchivedFile* current = nullptr;
    uint32_t currentIndex = 0;
    double started = 0;
    bool didRestart = false;
    int filesVerified = 0;
    const char* outcomeName = "";
    double updateBegun = 0, updateSeconds = 0; // the whole update's start (ms) and length (s)
    juce::String lastStatus;
    juce::StringArray closingTexts; // what the device said while closing the current file
};

// The worst outcome over the devices: cancelled, then failed, then did not fit.
int combine (const std::vector<int>& codes)
{
    for (const int code :
         { (int) exitCancelled, (int) exitTransferFailed, (int) exitArchive, (int) exitRangeCheckFailed })
        for (const int c : codes)
            if (c == code)
                return code;
    return exitVerified;
}

// Says why no device can be used: none answered, none attached, or none this
// user may open.
void explainNoDevice (VireoRpc& rpc, const Discovery& discovery, Report& report)
{
    if (discovery.notAnswering > 0)
    {
        report.note ("vireo-flash: no compatible device answered");
        return;
    }
    explainNoDevice (rpc, report);
}

// What the exit event carries besides the code.
struct ExitSummary
{
    juce::String text;
    juce::NamedValueSet fields;
};

int listDevices (Report& report, ExitSummary& summary)
{
    VireoRpcHeld<VireoRpc> rpc { createPlatformRpc() };
    if (rpc == nullptr)
    {
        report.note ("vireo-flash: the USB devices cannot be reached (" + juce::String (FlashPlatform::usbServiceName())
                     + " could not be started)");
        return exitNoDevice;
    }

    const auto discovery = findDevices (*rpc);
    for (const auto& entry : discovery.found)
    {
        auto text = entry->id + "  " + deviceFields (*entry)["vendorID"].toString() + ":"
                    + deviceFields (*entry)["productID"].toString() + "  " + Report::oneLine (entry->label);
        if (entry->serial.isNotEmpty())
            text << "  (serial " << Report::oneLine (entry->serial) << ")";
        report.event (entry->id, "device", text, deviceFields (*entry));
    }
    reportNotAnswering (discovery, report);
    summary.fields.set ("devices", (int) discovery.found.size());
    summary.fields.set ("notAnswering", discovery.notAnswering);
    if (discovery.found.empty())
    {
        explainNoDevice (*rpc, discovery, report);
        return exitNoDevice;
    }
    return exitVerified;
}

//==============================================================================
// Station mode: waiting for devices, the loop, the check

// How often the attached devices are listed while waiting for one.
constexpr int listingIntervalMs = 250;

double monotonicSeconds()
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Waits this long, or less when a stop comes.
void pauseUnlessStopped (int milliseconds)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + milliseconds;
    while (! interrupted() && juce::Time::getMillisecondCounterHiRes() < end)
        juce::Thread::sleep (20);
}

// True when the devices found satisfy the choices: each chosen device is there,
// or without choices at least one device.
bool choicesMet (const Discovery& discovery, const juce::StringArray& choices)
{
    if (choices.isEmpty())
        return ! discovery.found.empty();
    return std::all_of (choices.begin(), choices.end(), [&] (const auto& choice) {
        return std::any_of (discovery.found.begin(), discovery.found.end(),
                            [&] (const auto& entry) { return matchesChoice (*entry, choice); });
    });
}

// --wait: lists the devices until the choices are met, the time is up or a stop
// comes. A device that does not answer yet is asked again at the next listing.
Discovery waitForDevices (const Options& options, VireoRpc& rpc, Report& report)
{
    const double end = options.waitSeconds < 0 ? -1 : monotonicSeconds() + options.waitSeconds;
    for (bool told = false;; told = true)
    {
        auto discovery = findDevices (rpc);
        if (choicesMet (discovery, options.devices) || interrupted() || (end >= 0 && monotonicSeconds() >= end))
            return discovery;
        if (! told)
            FlashStation::sayWaiting (report, options.waitSeconds < 0
                                                  ? juce::String ("waiting for a compatible device (Ctrl-C ends)")
                                                  : "waiting up to " + juce::String (options.waitSeconds)
                                                        + " s for a compatible device");
        pauseUnlessStopped (end < 0 ? listingIntervalMs
                                    : juce::jlimit (0, listingIntervalMs, (int) ((end - monotonicSeconds()) * 1000)));
    }
}

// --check: the device's range check, as the window runs it before an update,
// and which file would go into which range. Only identification, the
// programmer's description and the RangeCheck state request reach a device.
class RangeCheckListener : public UpdateEngine::Listener
{
public:
    void fileProgress (FileStep, uint16_t) override {}
    bool cancelled() override { return interrupted(); }
};

int checkDevice (FoundDevice& found, const NoxZip& checked, Report& report)
{
    // The device's own copy of the records: the range check orders them.
    NoxZip zip;
    zip.copyRecords (checked);
    RangeCheckListener listener;
    uint32_t value = 0;
    UpdateEngine::requestState (*found.programmer, VireoRpc::VireoProgrammer::RangeCheck, value, listener);
    if (interrupted())
        return exitCancelled;
    auto fields = deviceFields (found);
    if (! found.device->isValid())
    {
        const auto trouble = UpdateWords::deviceTrouble (UpdateEngine::troubleOf (*found.device, "checking"),
                                                         flashReconnectAdvice);
        fields.set ("fits", juce::var());
        fields.set ("error", trouble);
        report.event (found.id, "check", "FAILED: " + describe (found) + ": " + Report::oneLine (trouble), fields);
        return exitTransferFailed;
    }

    juce::StringArray messages;
    const bool fits = UpdateEngine::checkRanges (zip, *found.programmer, messages);
    auto text = describe (found);
    FlashStation::describeCheck (zip, *found.programmer, fits, messages, text, fields);
    report.event (found.id, "check", text, fields);
    return fits ? exitVerified : exitRangeCheckFailed;
}

int checkDevices (const std::vector<FoundDevice*>& chosen, const NoxZip& checked, Report& report, ExitSummary& summary)
{
    std::vector<int> codes;
    int fitting = 0;
    for (auto* entry : chosen)
    {
        codes.push_back (checkDevice (*entry, checked, report));
        fitting += codes.back() == exitVerified ? 1 : 0;
        if (codes.back() == exitCancelled)
            break;
    }
    summary.fields.set ("devices", (int) chosen.size());
    summary.fields.set ("fitting", fitting);
    if (chosen.size() > 1)
        summary.text = juce::String (fitting) + " of " + juce::String ((int) chosen.size())
                       + " devices can take the archive";
    return combine (codes);
}

// --loop: every compatible device plugged in is updated once per plug-in, those
// plugged in together at the same time, until a stop.
int updateInLoop (const Options& options, const NoxZip& checked, FileContents& contents, VireoRpc& rpc, Report& report,
                  FlashStation::Results& results, ExitSummary& summary)
{
    struct Running
    {
        std::unique_ptr<FoundDevice> found;
        std::unique_ptr<DeviceUpdate> update;
        std::thread thread;
        std::atomic<bool> ended { false };
    };
    std::list<Running> running;
    std::vector<int> codes;
    int verified = 0;
    const auto reap = [&] (bool all) {
        for (auto it = running.begin(); it != running.end();)
        {
            if (! all && ! it->ended.load())
            {
                ++it;
                continue;
            }
            it->thread.join();
            codes.push_back (it->update->exitCode);
            verified += it->update->exitCode == exitVerified ? 1 : 0;
            it = running.erase (it); // the device is closed before it is listed again
        }
    };

    report.setNameDevices (true);
    FlashStation::sayWaiting (report, "updating every compatible device that is plugged in; Ctrl-C ends");
    FlashStation::PlugIns plugIns;
    int lastNotAnswering = 0;
    bool placeUnknown = false;
    while (! interrupted())
    {
        reap (false);
        plugIns.beginListing (monotonicSeconds());
        auto discovery = findDevices (rpc, [&] (const juce::String& place) {
            placeUnknown = placeUnknown || place.isEmpty();
            return ! place.isEmpty() && plugIns.listed (place);
        });
        plugIns.endListing();
        if (placeUnknown)
        {
            report.note (
                "vireo-flash: this system does not tell where a device sits, so --loop cannot tell one "
                "plug-in from the next");
            break;
        }
        if (discovery.notAnswering != lastNotAnswering && discovery.notAnswering > 0)
            reportNotAnswering (discovery, report);
        lastNotAnswering = discovery.notAnswering;

        for (auto& entry : discovery.found)
        {
            // A device not chosen stays out until it is plugged in again.
            plugIns.take (entry->id);
            if (! matchesAnyChoice (*entry, options.devices))
                continue;
            auto& started = running.emplace_back();
            started.found = std::move (entry);
            started.update = std::make_unique<DeviceUpdate> (*started.found, checked, contents, report, options.restart,
                                                             false);
            started.thread = std::thread ([&started, &results] {
                started.update->run();
                results.told (started.update->record());
                started.ended = true;
            });
        }
        pauseUnlessStopped (listingIntervalMs);
    }
    reap (true);

    summary.fields.set ("devices", (int) codes.size());
    summary.fields.set ("verified", verified);
    summary.text = juce::String (verified) + " of " + juce::String ((int) codes.size()) + " devices updated";
    // None came: as for a run that found none.
    return codes.empty() ? exitNoDevice : combine (codes);
}

int flash (const Options& options, Report& report, ExitSummary& summary)
{
    ArchiveLocation::Location location;
    juce::String error;
    NoxZip zip;
    FileContents contents;
    if (! findArchive (options, location, error) || ! openArchive (location, zip, error)
        || ! checkArchiveFiles (location, zip, contents, error))
    {
        report.note ("vireo-flash: " + error);
        return exitArchive;
    }

    FlashStation::Log log;
    if (options.log.isNotEmpty()
        && ! log.open (juce::File::getCurrentWorkingDirectory().getChildFile (options.log), error))
    {
        report.note ("vireo-flash: " + error);
        return exitUsage;
    }
    FlashStation::Results results (report, log, options.loop);

    VireoRpcHeld<VireoRpc> rpc { createPlatformRpc() };
    if (rpc == nullptr)
    {
        report.note ("vireo-flash: the USB devices cannot be reached (" + juce::String (FlashPlatform::usbServiceName())
                     + " could not be started)");
        return exitNoDevice;
    }

    const bool json = options.json;
    const bool interactive = FlashPlatform::stdinIsTerminal();
    if (options.loop)
    {
        if (interactive && ! options.yes
            && ! askYesNo ("Write " + juce::String (zip.count) + " files from "
                           + Report::oneLine (location.file.getFullPathName())
                           + " into every compatible device plugged in until Ctrl-C?"))
        {
            report.note ("vireo-flash: nothing was written");
            return exitCancelled;
        }
        return updateInLoop (options, zip, contents, *rpc, report, results, summary);
    }

    auto discovery = options.wait ? waitForDevices (options, *rpc, report) : findDevices (*rpc);
    if (options.wait && interrupted())
    {
        report.note ("vireo-flash: stopped while waiting; nothing was written");
        return exitCancelled;
    }
    const auto& found = discovery.found;
    std::vector<FoundDevice*> chosen;
    for (auto& entry : found)
        if (matchesAnyChoice (*entry, options.devices))
            chosen.push_back (entry.get());

    report.setNameDevices (chosen.size() > 1);
    reportNotAnswering (discovery, report);

    // Each device chosen by name has to be there: a bench that names its units
    // does not want some of them left out unnoticed.
    juce::StringArray missing;
    for (const auto& choice : options.devices)
        if (std::none_of (found.begin(), found.end(),
                          [&] (const auto& entry) { return matchesChoice (*entry, choice); }))
            missing.add (Report::oneLine (choice));
    if (chosen.empty() || (options.devices.size() > 1 && ! missing.isEmpty()))
    {
        if (! missing.isEmpty() && ! found.empty())
            report.note ("vireo-flash: no compatible device matches " + missing.joinIntoString (", "));
        else
            explainNoDevice (*rpc, discovery, report);
        return exitNoDevice;
    }
    if (chosen.size() > 1 && ! options.all && options.devices.size() < 2 && ! options.check)
    {
        juce::String text =
            "vireo-flash: several compatible devices are attached; choose one with --device or "
            "update them all with --all:";
        for (const auto* entry : chosen)
            text << "\n  " << describe (*entry);
        report.note (text);
        return exitUsage;
    }
    if (options.check)
        return checkDevices (chosen, zip, report, summary);

    if (interactive && ! options.yes)
    {
        juce::String question = "Write " + juce::String (zip.count) + " files from "
                                + Report::oneLine (location.file.getFullPathName()) + " into";
        for (const auto* entry : chosen)
            question << "\n  " << describe (*entry);
        question << "\nContinue?";
        if (! askYesNo (question))
        {
            report.note ("vireo-flash: nothing was written");
            return exitCancelled;
        }
    }

    std::vector<std::unique_ptr<DeviceUpdate>> updates;
    for (auto* entry : chosen)
        updates.push_back (std::make_unique<DeviceUpdate> (*entry, zip, contents, report, options.restart,
                                                           interactive && chosen.size() == 1 && ! json));
    std::vector<std::thread> threads;
    for (auto& update : updates)
        threads.emplace_back ([&update, &results] {
            update->run();
            results.told (update->record());
        });
    for (auto& thread : threads)
        thread.join();

    std::vector<int> codes;
    int verified = 0;
    for (const auto& update : updates)
    {
        codes.push_back (update->exitCode);
        verified += update->exitCode == exitVerified ? 1 : 0;
    }
    summary.fields.set ("devices", (int) updates.size());
    summary.fields.set ("verified", verified);
    if (updates.size() > 1)
        summary.text = juce::String (verified) + " of " + juce::String ((int) updates.size()) + " devices updated";
    return combine (codes);
}

} // namespace

int main (int argc, char** argv)
{
    // The arguments in UTF-8 on every platform, as every text of the tool is.
    const auto arguments = FlashPlatform::argumentsInUtf8 (argc, argv);
    std::vector<char*> argumentPointers;
    for (const auto& argument : arguments)
        argumentPointers.push_back (const_cast<char*> (argument.c_str()));
    argumentPointers.push_back (nullptr);
    argc = (int) arguments.size();
    argv = argumentPointers.data();
    FlashPlatform::writeUtf8ToConsole();

    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--help") == 0 || std::strcmp (argv[i], "-h") == 0)
        {
            std::fputs (usage, stdout);
            return exitVerified;
        }
        if (std::strcmp (argv[i], "--version") == 0)
        {
            std::fputs ("vireo-flash " VIREO_FLASH_VERSION "\n", stdout);
            return exitVerified;
        }
    }

    // The form is known before the options are understood, so that a program
    // that asked for JSON gets JSON also about its wrong use.
    bool json = false;
    bool list = false;
    for (int i = 1; i < argc; ++i)
    {
        json = json || std::strcmp (argv[i], "--json") == 0;
        list = list || std::strcmp (argv[i], "--list") == 0;
    }
    const auto form = json                                          ? Report::Form::json
                      : ! list && FlashPlatform::stdoutIsTerminal() ? Report::Form::terminal
                                                                    : Report::Form::lines;
    Report report (form);
    report.start (VIREO_FLASH_VERSION);

    int code = exitUsage;
    ExitSummary summary;
    Options options;
    juce::String error;
    if (! parseOptions (argc, argv, options, error))
    {
        report.note ("vireo-flash: " + Report::oneLine (error));
        report.say ("(vireo-flash --help shows how to use it)");
    }
    else
    {
        const StopSignals stops (report);
        code = options.list ? listDevices (report, summary) : flash (options, report, summary);
    }
    report.finish (code, summary.text, summary.fields);
    return code;
}
