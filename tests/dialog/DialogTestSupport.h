#pragma once

// What the dialog tests share: an archive written to a real file and opened by
// NoxZip, emulated devices plugged into the in-process bus, the dialog built on
// both, its controls found by name, and the message loop pumped until something
// observable happens.

#include "ArchiveBuilder.h"
#include "AlertRecorder.h"
#include "InProcessPlatform.h"
#include "ProgramDialog.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace DialogTesting
{

using emu::DeviceDescription;
using emu::DeviceModel;

constexpr uint16_t stateRequest = 0x1007;
constexpr uint16_t programBeginCommand = 0x1001;
constexpr uint16_t programEndCommand = 0x1002;
constexpr uint16_t programBlockCommand = 0x1003;

// A device with the given fragment size and ranges {start, end, target} (in
// units of 65536 words), answering every request at once.
DeviceDescription makeDevice (uint16_t fragmentWordSize, std::vector<emu::RangeDescription> ranges,
                              const std::string& product = "Test Device");

// Requests the device received, in order.
std::vector<uint16_t> commandsOf (const DeviceModel& model);
// The states of the state requests the device received, in order.
std::vector<uint16_t> statesOf (const DeviceModel& model);
// Transcript entries of one command.
std::vector<emu::TranscriptEntry> entriesOf (const DeviceModel& model, uint16_t command);

// Plugs the device in again (DeviceModel::replug) under its lock: the bus it is
// plugged into may be looking at it from a thread of its own.
void replug (DeviceModel& model);

// A zip of {entry name, bytes} pairs, DEFLATE-compressed, in the given order.
juce::MemoryBlock makeZip (const std::vector<std::pair<juce::String, std::string>>& entries);

// Checks that range memory holds content from its first byte, followed by 0xFF
// up to the end of the last whole block sent.
void expectProgrammed (const DeviceModel& model, size_t rangeIndex, const Bytes& content);

// Pumps the message loop until the predicate holds; false when it does not within
// the (generous) limit.
bool pumpUntil (const std::function<bool()>& predicate, int limitMs = 30000);
void pumpFor (int ms);

class DialogTest : public ::testing::Test
{
protected:
    void TearDown() override;

    std::shared_ptr<DeviceModel> plug (const DeviceDescription& description, bool accessDenied = false);
    void openArchive (const ArchiveBuilder& builder);
    ProgramDialog& createDialog();

    juce::Component& child (const juce::String& name) const;
    juce::TextButton& startButton() const { return dynamic_cast<juce::TextButton&> (child ("Start Program")); }
    juce::TextButton& refreshButton() const { return dynamic_cast<juce::TextButton&> (child ("Refresh")); }
    juce::TextButton& welcomeButton() const { return dynamic_cast<juce::TextButton&> (child ("WelcomeButton")); }
    juce::ComboBox& deviceCombo() const { return dynamic_cast<juce::ComboBox&> (child ("Devices")); }
    juce::TextEditor& commentEditor() const { return dynamic_cast<juce::TextEditor&> (child ("Comment")); }
    juce::TableListBox& fileList() const { return dynamic_cast<juce::TableListBox&> (child ("FileList")); }

    // A click as the button delivers it to the dialog, at once; the button must be
    // clickable. A click on Refresh returns once the range check it started is over.
    void click (juce::Button& button);
    // Pumps the message loop until the session's job (a range check, an update)
    // has ended and the dialog has taken its end.
    void settle();

    // Clicks start and pumps until the update has ended (finished or failed).
    void programAndWait();
    bool updateEnded() const;
    RowState rowState (int row) const { return (RowState) zip.files[row].state.load(); }

    NoxZip zip;
    std::unique_ptr<ArchiveFile> archiveFile;
    std::vector<emu::InProcessDevice> devices;
    std::unique_ptr<ProgramDialog> dialog;
};

} // namespace DialogTesting
