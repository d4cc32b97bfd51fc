// vireo-flash's commands, each what it does and which devices it takes:
// list (no archive, no device chosen), check (every compatible device or the
// chosen ones), update (exactly one unless --all or several --device choose
// more) and loop (every device plugged in, once per plug-in, until a stop).

#include "FlashCommands.h"

#include "FlashArchive.h"
#include "FlashDevices.h"
#include "FlashExit.h"
#include "FlashPlatform.h"
#include "FlashReport.h"
#include "FlashStation.h"
#include "FlashUpdate.h"
#include "UpdateEngine.h"
#include "UpdateWords.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <thread>

using FlashOptions::Options;

namespace
{

// What vireo-flash --loop advises when a unit went away or stopped answering:
// the loop goes on, and takes the unit again once it is plugged in again.
const char* const loopReconnectAdvice =
    "Check the cable and plug the unit in again: the loop updates it once it is back.";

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

// A run in which every device did as asked fails all the same when the record
// of one did not reach the log.
int withRecords (int code, const FlashStation::Results& results)
{
    return code == exitVerified && results.lostARecord() ? (int) exitRecordNotLogged : code;
}

// The status over the devices updated; the exit event counts them, and says how
// many were updated when there were several (or always).
int summarizeUpdates (const std::vector<int>& codes, bool sayAlways, ExitSummary& summary)
{
    const int verified = (int) std::count (codes.begin(), codes.end(), (int) exitVerified);
    summary.fields.set ("devices", (int) codes.size());
    summary.fields.set ("verified", verified);
    if (sayAlways || codes.size() > 1)
        summary.text = juce::String (verified) + " of " + juce::String ((int) codes.size()) + " devices updated";
    return combine (codes);
}

// The question before anything is written, unless --yes or nobody is there to
// answer: "Write N files from ARCHIVE into" and what follows. exitVerified to go
// on; else nothing was written, told on the report: exitDeclined for a no,
// exitCancelled for a stop that ended the question.
int confirmWriting (const Options& options, const FlashArchive& archive, const juce::String& into, Report& report)
{
    if (options.yes || ! FlashPlatform::stdinIsTerminal())
        return exitVerified;
    if (FlashPlatform::askYesNo ("Write " + juce::String (archive.zip.count) + " files from "
                                 + Report::oneLine (archive.location.file.getFullPathName()) + " into" + into))
        return exitVerified;
    report.note ("vireo-flash: nothing was written");
    return FlashPlatform::stopRequested() ? exitCancelled : exitDeclined;
}

// Runs job (0) to job (count - 1), each on a thread of its own, and waits for all.
void runOnEach (size_t count, const std::function<void (size_t)>& job)
{
    std::vector<std::thread> threads;
    for (size_t i = 0; i < count; ++i)
        threads.emplace_back ([&job, i] { job (i); });
    for (auto& thread : threads)
        thread.join();
}

// A command that takes the archive: it is found and every file decoded, the
// log --log names opened and the USB devices reached before any device is
// asked anything.
class ArchiveCommand : public FlashCommand
{
public:
    explicit ArchiveCommand (const Options& given) : options (given) {}

protected:
    // exitVerified when all is there, else the status, told on the report.
    // digest: the archive's SHA-256 is wanted for the records.
    int prepare (Report& report, bool digest)
    {
        juce::String error;
        if (! archive.load (options.archive, error) || (digest && ! archive.digest (error)))
        {
            report.note ("vireo-flash: " + error);
            return exitArchive;
        }
        if (options.log.isNotEmpty()
            && ! log.open (juce::File::getCurrentWorkingDirectory().getChildFile (options.log), error))
        {
            report.note ("vireo-flash: " + error);
            return exitUsage;
        }
        rpc.reset (openUsb (report));
        return rpc == nullptr ? exitNoDevice : exitVerified;
    }

    const Options& options;
    FlashArchive archive;
    FlashStation::Log log;
    VireoRpcHeld<VireoRpc> rpc;
};

//==============================================================================
// list: the compatible devices, with the names the window shows.

class ListCommand : public FlashCommand
{
public:
    int run (Report& report, ExitSummary& summary) override
    {
        VireoRpcHeld<VireoRpc> rpc { openUsb (report) };
        if (rpc == nullptr)
            return exitNoDevice;

        const auto discovery = findDevices (*rpc);
        for (const auto& entry : discovery.found)
        {
            auto text = entry->id + "  " + deviceFields (*entry)["vendorID"].toString() + ":"
                        + deviceFields (*entry)["productID"].toString() + "  " + Report::oneLine (entry->label);
            if (entry->serial.isNotEmpty())
                text << "  (serial " << Report::oneLine (entry->serial) << ")";
            report.event (entry->id, "device", text, deviceFields (*entry));
        }
        // Another program holds these: nothing of them can be read but their place.
        for (const auto& place : discovery.busy)
        {
            juce::NamedValueSet fields;
            fields.set ("busy", true);
            report.event (place, "device", place + "  busy: " + FlashStation::busyText, fields);
        }
        reportNotAnswering (discovery, report);
        summary.fields.set ("devices", (int) discovery.found.size());
        summary.fields.set ("busy", discovery.busy.size());
        summary.fields.set ("notAnswering", discovery.notAnswering);
        if (discovery.found.empty())
        {
            explainNoDevice (*rpc, discovery, report);
            return exitNoDevice;
        }
        return exitVerified;
    }
};

//==============================================================================
// check: the device's range check, as the window runs it before an update,
// and which file would go into which range. Only identification, the
// programmer's description and the RangeCheck state request reach a device.

class CheckCommand : public ArchiveCommand
{
public:
    using ArchiveCommand::ArchiveCommand;

    int run (Report& report, ExitSummary& summary) override
    {
        if (const int code = prepare (report, false); code != exitVerified)
            return code;
        Discovery discovery;
        std::vector<FoundDevice*> chosen;
        if (const int code = chooseDevices (*rpc, options.selection, DeviceRule::everyChosen, report, discovery,
                                            chosen);
            code != exitVerified)
            return code;

        std::vector<int> codes;
        int fitting = 0;
        for (auto* entry : chosen)
        {
            codes.push_back (checkDevice (*entry, archive.zip, report));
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

private:
    // A range check tells only its waits and its end, which the session's end says too.
    class RangeCheckListener : public UpdateSession::Listener
    {
    public:
        void restartAsked() override {}
        void updateEnded (UpdateEngine::Outcome, const UpdateEngine::Update::Result&) override {}
    };

    static int checkDevice (FoundDevice& found, const NoxZip& checked, Report& report)
    {
        // The device's own copy of the records: the range check orders them.
        NoxZip zip;
        zip.copyRecords (checked);
        RangeCheckListener listener;
        juce::StringArray messages;
        juce::String trouble;
        const auto result = checkDeviceRanges (found, zip, listener, messages, trouble, flashReconnectAdvice);
        if (result == RangeCheckResult::cancelled)
            return exitCancelled;
        auto fields = deviceFields (found);
        if (result == RangeCheckResult::deviceFailed)
        {
            fields.set ("fits", juce::var());
            fields.set ("error", trouble);
            report.event (found.id, "check", "FAILED: " + describe (found) + ": " + Report::oneLine (trouble), fields);
            return exitTransferFailed;
        }

        const bool fits = result == RangeCheckResult::fits;
        auto text = describe (found);
        FlashStation::describeCheck (zip, *found.programmer, fits, messages, text, fields);
        report.event (found.id, "check", text, fields);
        return fits ? exitVerified : exitRangeCheckFailed;
    }
};

//==============================================================================
// update: the archive written into the chosen devices, all at once, each on its
// own thread.

class UpdateCommand : public ArchiveCommand
{
public:
    using ArchiveCommand::ArchiveCommand;

    int run (Report& report, ExitSummary& summary) override
    {
        if (const int code = prepare (report, true); code != exitVerified)
            return code;
        FlashStation::Results results (report, log, false, archive.path(), archive.sha256);
        Discovery discovery;
        std::vector<FoundDevice*> chosen;
        if (const int code = chooseDevices (*rpc, options.selection, DeviceRule::oneUnlessAllChosen, report, discovery,
                                            chosen);
            code != exitVerified)
            return code;

        // The device's question whether to restart is asked of a person who
        // watches one device.
        const bool mayAsk = FlashPlatform::stdinIsTerminal() && chosen.size() == 1 && ! options.json;
        std::vector<std::unique_ptr<DeviceUpdate>> updates;
        for (auto* entry : chosen)
            updates.push_back (std::make_unique<DeviceUpdate> (*entry, archive.zip, archive.contents, report,
                                                               options.restart, mayAsk, flashReconnectAdvice));

        // Each device's range check before the question, all at once: a device
        // that cannot take the archive is told so before anyone is asked to
        // write it.
        std::vector<char> fits (updates.size(), 0);
        runOnEach (updates.size(), [&] (size_t i) {
            fits[i] = updates[i]->checkRange() ? 1 : 0;
            if (fits[i] == 0)
                results.told (updates[i]->record());
        });
        std::vector<DeviceUpdate*> fitting;
        juce::String devices;
        for (size_t i = 0; i < updates.size(); ++i)
            if (fits[i] != 0)
            {
                fitting.push_back (updates[i].get());
                devices << "\n  " << describe (*chosen[i]);
            }
        if (FlashPlatform::stopRequested())
        {
            report.note ("vireo-flash: stopped before writing; nothing was written");
            return exitCancelled;
        }
        if (! fitting.empty())
            if (const int code = confirmWriting (options, archive, devices + "\nContinue?", report);
                code != exitVerified)
                return code;

        runOnEach (fitting.size(), [&] (size_t i) {
            fitting[i]->run();
            results.told (fitting[i]->record());
        });

        std::vector<int> codes;
        for (const auto& update : updates)
            codes.push_back (update->exitCode);
        return withRecords (summarizeUpdates (codes, false, summary), results);
    }
};

//==============================================================================
// loop: every compatible device plugged in is updated once per plug-in, those
// plugged in together at the same time, until a stop.

class LoopCommand : public ArchiveCommand
{
public:
    using ArchiveCommand::ArchiveCommand;

    int run (Report& report, ExitSummary& summary) override
    {
        if (const int code = prepare (report, true); code != exitVerified)
            return code;
        FlashStation::Results results (report, log, true, archive.path(), archive.sha256);
        if (const int code = confirmWriting (options, archive, " every compatible device plugged in until Ctrl-C?",
                                             report);
            code != exitVerified)
            return code;

        report.setNameDevices (true);
        FlashStation::sayWaiting (report, "updating every compatible device that is plugged in; Ctrl-C ends");
        FlashStation::PlugIns plugIns;
        int lastNotAnswering = 0;
        bool placeUnknown = false;
        while (! FlashPlatform::stopRequested())
        {
            reap (false);
            plugIns.beginListing (monotonicSeconds());
            auto discovery = findDevices (*rpc, [&] (const juce::String& place) {
                placeUnknown = placeUnknown || place.isEmpty();
                return ! place.isEmpty() && plugIns.listed (place);
            });
            for (const auto& place : plugIns.endListing())
                FlashStation::sayUnplugged (report, place);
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

            // Held by another program: at its place, not a plug-in to update
            // once that program lets go of it.
            for (const auto& place : discovery.busy)
            {
                plugIns.take (place);
                FlashStation::sayBusy (report, place);
            }

            for (auto& entry : discovery.found)
            {
                // A device not chosen stays out until it is plugged in again.
                plugIns.take (entry->id);
                if (! matchesAnyChoice (*entry, options.selection.devices))
                    continue;
                auto& started = running.emplace_back();
                started.found = std::move (entry);
                started.update = std::make_unique<DeviceUpdate> (*started.found, archive.zip, archive.contents, report,
                                                                 options.restart, false, loopReconnectAdvice);
                started.thread = std::thread ([&started, &results] {
                    started.update->run();
                    results.told (started.update->record());
                    started.ended = true;
                });
            }
            pauseUnlessStopped (listingIntervalMs);
        }
        reap (true);

        // Each unit counts once, as its last update left it: one that failed and
        // was updated after it was plugged in again is an updated device.
        std::vector<int> codes;
        for (const auto& unit : lastCodes)
            codes.push_back (unit.second);
        const int code = summarizeUpdates (codes, true, summary);
        // None came: as for a run that found none.
        return codes.empty() ? exitNoDevice : withRecords (code, results);
    }

private:
    struct Running
    {
        std::unique_ptr<FoundDevice> found;
        std::unique_ptr<DeviceUpdate> update;
        std::thread thread;
        std::atomic<bool> ended { false };
    };

    // The updates that ended (all: every one, once it ends) are joined and
    // their statuses kept; the device is closed before it is listed again.
    void reap (bool all)
    {
        for (auto it = running.begin(); it != running.end();)
        {
            if (! all && ! it->ended.load())
            {
                ++it;
                continue;
            }
            it->thread.join();
            lastCodes[unitOf (*it->found)] = it->update->exitCode;
            it = running.erase (it);
        }
    }

    // A unit is known by its serial number; one without is known by its place,
    // which the system gives anew on every plug-in.
    static juce::String unitOf (const FoundDevice& found)
    {
        return found.serial.isNotEmpty() ? "serial " + found.serial : "place " + found.id;
    }

    std::list<Running> running;
    std::map<juce::String, int> lastCodes; // per unit, the status of its last update
};

//==============================================================================

// Says on the report that the program stops.
class StopSignals
{
public:
    explicit StopSignals (Report& report)
        : requests ([&report] (const FlashPlatform::StopRequest& request) {
              // While the devices are being asked something, their requests are
              // let finish; otherwise there is nothing to wait for.
              report.say (juce::String ("vireo-flash: ") + (request.typedInterrupt ? "interrupted" : request.name)
                          + (requestUnderWay() ? ", stopping after the request under way" : ", stopping")
                          + " (Ctrl-C again to quit at once)");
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

} // namespace

std::unique_ptr<FlashCommand> FlashCommand::make (const Options& options)
{
    switch (options.command)
    {
        case FlashOptions::Command::list: return std::make_unique<ListCommand>();
        case FlashOptions::Command::check: return std::make_unique<CheckCommand> (options);
        case FlashOptions::Command::loop: return std::make_unique<LoopCommand> (options);
        case FlashOptions::Command::update: break;
    }
    return std::make_unique<UpdateCommand> (options);
}

int runCommand (const Options& options, Report& report, ExitSummary& summary)
{
    const StopSignals stops (report);
    return FlashCommand::make (options)->run (report, summary);
}
