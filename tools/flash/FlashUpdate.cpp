// One device's update, told as the session runs it.

#include "FlashUpdate.h"

#include "FlashPlatform.h"
#include "UpdateWords.h"

#include <atomic>

namespace
{

bool interrupted()
{
    return FlashPlatform::stopRequested();
}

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

} // namespace

namespace
{
std::atomic<int> sessionsWaitedFor { 0 };
} // namespace

void waitForSession (UpdateSession& session)
{
    ++sessionsWaitedFor;
    while (session.isBusy())
    {
        if (interrupted())
            session.cancel();
        juce::Thread::sleep (20);
    }
    session.waitUntilIdle();
    --sessionsWaitedFor;
}

bool requestUnderWay()
{
    return sessionsWaitedFor.load() > 0;
}

RangeCheckResult checkDeviceRanges (FoundDevice& found, NoxZip& zip, UpdateSession::Listener& listener,
                                    juce::StringArray& messages, juce::String& trouble, const juce::String& advice)
{
    {
        UpdateSession session (*found.programmer, *found.device, listener);
        session.checkRange();
        waitForSession (session);
    }
    if (interrupted())
        return RangeCheckResult::cancelled;
    if (! found.device->isValid())
    {
        trouble = UpdateWords::deviceTrouble (UpdateEngine::troubleOf (*found.device, "checking"), advice);
        return RangeCheckResult::deviceFailed;
    }
    return UpdateEngine::checkRanges (zip, *found.programmer, messages) ? RangeCheckResult::fits
                                                                        : RangeCheckResult::doesNotFit;
}

DeviceUpdate::DeviceUpdate (FoundDevice& target, const NoxZip& checked, FileContents& decoded, Report& out,
                            int restartChoice, bool askRestart, const char* whatToDo)
    : found (target),
      checkedZip (checked),
      contents (decoded),
      report (out),
      restart (restartChoice),
      mayAsk (askRestart),
      advice (whatToDo)
{
}

bool DeviceUpdate::checkRange()
{
    updateBegun = juce::Time::getMillisecondCounterHiRes();
    zip.copyRecords (checkedZip);
    juce::StringArray messages;
    juce::String trouble;
    switch (checkDeviceRanges (found, zip, *this, messages, trouble, advice))
    {
        case RangeCheckResult::fits: rangesChecked = true; return true;
        case RangeCheckResult::doesNotFit:
            rangeCheckFailed (messages);
            finish (exitRangeCheckFailed, "range-check-failed", "Incompatible device: nothing was written.");
            return false;
        case RangeCheckResult::deviceFailed:
            finish (exitTransferFailed, "transfer-failed", "FAILED: " + Report::oneLine (trouble));
            return false;
        case RangeCheckResult::cancelled:
            finish (exitCancelled, "cancelled", "Cancelled: nothing was written.");
            return false;
    }
    return false;
}

void DeviceUpdate::run()
{
    updateBegun = juce::Time::getMillisecondCounterHiRes();
    report.event (found.id, "device", "Updating " + describe (found), deviceFields (found));

    if (! rangesChecked)
        zip.copyRecords (checkedZip);
    {
        UpdateSession updating (*found.programmer, *found.device, *this);
        session = &updating;
        updating.update (zip, &contents,
                         rangesChecked ? UpdateSession::Preparation::rangesChecked
                                       : UpdateSession::Preparation::rangeCheckFirst);
        waitForSession (updating);
        session = nullptr;
    }

    const auto failureText = UpdateWords::outcome (ending, zip, advice);
    switch (endedAs)
    {
        case UpdateEngine::Outcome::verified:
            finish (exitVerified, "verified",
                    didRestart ? "Programming done! The device restarts." : "Programming done! Please restart device");
            break;
        case UpdateEngine::Outcome::rangeCheckFailed:
            finish (exitRangeCheckFailed, "range-check-failed", "Incompatible device: nothing was written.");
            break;
        case UpdateEngine::Outcome::transferFailed:
            finish (exitTransferFailed, "transfer-failed", "FAILED: " + Report::oneLine (failureText));
            break;
        case UpdateEngine::Outcome::cancelled:
            finish (exitCancelled, "cancelled", "Cancelled: " + Report::oneLine (failureText));
            break;
    }
}

FlashStation::Record DeviceUpdate::record() const
{
    FlashStation::Record r;
    r.device = found.id;
    r.serial = found.serial;
    r.label = found.label;
    r.release = found.release;
    r.result = outcomeName;
    r.code = exitCode;
    r.files = (int) zip.count;
    r.verified = filesVerified;
    r.seconds = updateSeconds;
    return r;
}

void DeviceUpdate::stateBusy (VireoRpc::VireoProgrammer::eProgramState state, const juce::String& status)
{
    // The first reply's status line is told like the polls' ones.
    if (status.isNotEmpty())
        stateStatus (state, status);
}

void DeviceUpdate::stateProgress (VireoRpc::VireoProgrammer::eProgramState state, uint16_t progress)
{
    if (report.getForm() != Report::Form::json)
        return;
    juce::NamedValueSet fields;
    fields.set ("state", stateName (state));
    fields.set ("percent", (int) progress);
    report.event (found.id, "state", {}, fields);
}

void DeviceUpdate::stateStatus (VireoRpc::VireoProgrammer::eProgramState state, const juce::String& status)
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

void DeviceUpdate::fileStarting (uint32_t index)
{
    current = &zip.files[index];
    currentIndex = index;
    started = juce::Time::getMillisecondCounterHiRes();
    juce::NamedValueSet fields = fileFields();
    fields.set ("size", (juce::int64) current->size);
    fields.set ("files", (int) zip.count);
    report.event (found.id, "file", {}, fields);
}

void DeviceUpdate::fileProgress (uint32_t, FileStep state, uint16_t progress)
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

void DeviceUpdate::fileEnded (uint32_t, UpdateEngine::FileResult result, const UpdateEngine::Trouble& trouble)
{
    filesVerified += result == UpdateEngine::FileResult::verified ? 1 : 0;
    const auto failure = UpdateWords::fileTrouble (*current, trouble, advice);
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

void DeviceUpdate::rangeCheckFailed (const juce::StringArray& messages)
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
                  "The archive does not fit " + describe (found) + ":\n  " + shown.joinIntoString ("\n  "), fields);
}

void DeviceUpdate::restartAsked()
{
    // Asked on the session's thread, which waits for the answer meanwhile.
    const bool yes =
        restart >= 0
            ? restart == 1
            : mayAsk && FlashPlatform::askYesNo ("Programming completed successfully. Restart the device now?");
    session->answerRestart (yes);
}

void DeviceUpdate::updateEnded (UpdateEngine::Outcome outcome, const UpdateEngine::Update::Result& ended)
{
    endedAs = outcome;
    ending = ended;
}

void DeviceUpdate::restarted (bool done)
{
    didRestart = done;
    juce::NamedValueSet fields;
    fields.set ("restarted", done);
    report.event (found.id, "restart", {}, fields);
}

juce::NamedValueSet DeviceUpdate::fileFields() const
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

void DeviceUpdate::finish (int code, const char* outcome, const juce::String& text)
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
