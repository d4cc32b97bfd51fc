#pragma once

// One device's update: the update session that owns the device runs it on its
// own thread; this tells it on the shared report as it goes, hands it a stop,
// and keeps what became of the device.

#include "FileContents.h"
#include "FlashDevices.h"
#include "FlashExit.h"
#include "FlashReport.h"
#include "FlashStation.h"
#include "NoxZip.h"
#include "UpdateEngine.h"
#include "UpdateSession.h"

#include <juce_core/juce_core.h>

// Waits until the session's job has ended, handing a stop request (Ctrl-C, a
// signal) to it as its cancel: the request under way may finish, and is cut a
// second later.
void waitForSession (UpdateSession& session);

// True while a session's job is under way: a stop then waits for its request.
bool requestUnderWay();

// How the device's range check went: its RangeCheck request (sent by a session
// that tells listener of its waits), then the match of the archive's files to
// its ranges, which sorts zip's records by range when they fit.
enum class RangeCheckResult
{
    fits,
    doesNotFit,   // messages say what does not
    deviceFailed, // the request failed: trouble says why
    cancelled     // a stop came meanwhile
};
RangeCheckResult checkDeviceRanges (FoundDevice& found, NoxZip& zip, UpdateSession::Listener& listener,
                                    juce::StringArray& messages, juce::String& trouble, const juce::String& advice);

class DeviceUpdate : public UpdateSession::Listener
{
public:
    // restartChoice: 1 restart, 0 do not, -1 ask when askRestart allows it, else
    // not. advice: what to do when the device went away or stopped answering.
    DeviceUpdate (FoundDevice& target, const NoxZip& checked, FileContents& decoded, Report& out, int restartChoice,
                  bool askRestart, const char* advice);

    // The device's range check before anything is written, told on the report
    // when it fails; the update then takes the files as it sorted them. True
    // when the archive fits; else exitCode and record() say why not.
    bool checkRange();

    // Runs the update to its end (with the range check first unless checkRange
    // passed); a stop request is handed to the session.
    void run();

    int exitCode = exitTransferFailed;

    // What became of this device, once run() has returned.
    FlashStation::Record record() const;

    // UpdateSession::Listener
    void stateBusy (VireoRpc::VireoProgrammer::eProgramState state, const juce::String& status) override;
    void stateProgress (VireoRpc::VireoProgrammer::eProgramState state, uint16_t progress) override;
    void stateStatus (VireoRpc::VireoProgrammer::eProgramState state, const juce::String& status) override;
    void fileStarting (uint32_t index) override;
    void fileProgress (uint32_t index, FileStep state, uint16_t progress) override;
    void fileEnded (uint32_t, UpdateEngine::FileResult result, const UpdateEngine::Trouble& trouble) override;
    void rangeCheckFailed (const juce::StringArray& messages) override;
    void restartAsked() override;
    void restarted (bool done) override;
    void updateEnded (UpdateEngine::Outcome outcome, const UpdateEngine::Update::Result& result) override;

private:
    juce::NamedValueSet fileFields() const;

    void finish (int code, const char* outcome, const juce::String& text);

    FoundDevice& found;
    const NoxZip& checkedZip; // the archive as checked, opened once for every device
    FileContents& contents;   // every device's: each compressed file decoded once
    Report& report;
    const int restart;
    const bool mayAsk;
    const char* const advice;
    bool rangesChecked = false;
    NoxZip zip; // each device's own copy: the range check orders the files for its device
    const NoxZip::ArchivedFile* current = nullptr;
    uint32_t currentIndex = 0;
    double started = 0;
    bool didRestart = false;
    int filesVerified = 0;
    const char* outcomeName = "";
    double updateBegun = 0, updateSeconds = 0; // the whole update's start (ms) and length (s)
    juce::String lastStatus;
    juce::StringArray closingTexts;   // what the device said while closing the current file
    UpdateSession* session = nullptr; // while run() runs
    UpdateEngine::Outcome endedAs = UpdateEngine::Outcome::transferFailed;
    UpdateEngine::Update::Result ending; // how the session ended the update
};
