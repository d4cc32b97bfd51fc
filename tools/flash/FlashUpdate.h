#pragma once

// One device's update, on its own thread: the update engine's request sequence
// for one device, told on the shared report as it goes, and what became of it.

#include "FileContents.h"
#include "FlashDevices.h"
#include "FlashExit.h"
#include "FlashReport.h"
#include "FlashStation.h"
#include "NoxZip.h"
#include "UpdateEngine.h"

#include <juce_core/juce_core.h>

class DeviceUpdate : public UpdateEngine::UpdateListener
{
public:
    // restartChoice: 1 restart, 0 do not, -1 ask when askRestart allows it, else not.
    DeviceUpdate (FoundDevice& target, const NoxZip& checked, FileContents& decoded, Report& out, int restartChoice,
                  bool askRestart);

    void run();

    int exitCode = exitTransferFailed;

    // What became of this device, once run() has returned.
    FlashStation::Record record() const;

    // UpdateEngine::UpdateListener
    void stateProgress (VireoRpc::VireoProgrammer::eProgramState state, uint16_t progress) override;
    void stateStatus (VireoRpc::VireoProgrammer::eProgramState state, const juce::String& status) override;
    void fileStarting (uint32_t index) override;
    void fileProgress (FileStep state, uint16_t progress) override;
    void fileEnded (uint32_t, UpdateEngine::FileResult result, const UpdateEngine::Trouble& trouble) override;
    void rangeCheckFailed (const juce::StringArray& messages) override;
    bool confirmRestart() override;
    void restarted (bool done) override;
    bool pauseBetweenPolls (unsigned milliseconds) override;
    bool cancelled() override;

private:
    // Why the update did not end verified, in the tool's words.
    juce::String failureTextOf (const UpdateEngine::Update::Result& result) const;

    juce::NamedValueSet fileFields() const;

    void finish (int code, const char* outcome, const juce::String& text);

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
