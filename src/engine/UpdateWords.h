#pragma once

// What the front ends tell a person about an update, in one place: the window
// and vireo-flash say the same things in the same words, each with its own
// advice for a device that went away or stopped answering (the window has a
// Refresh button, a command line has not).

#include "UpdateEngine.h"

namespace UpdateWords
{

// The window's advice when a device went away or stopped answering.
constexpr const char* windowReconnectAdvice = "Check the cable and press Refresh.";

// What went wrong with the device: "the device stopped answering. <advice>" or
// "the device reported error N while <activity>."; empty for other troubles.
juce::String deviceTrouble (const UpdateEngine::Trouble& trouble, const juce::String& advice);

// Why a file did not get through: "<file>: the device stopped answering. <advice>",
// "<file>: programming was cancelled.", "Error decompressing block", ...
juce::String fileTrouble (const NoxZip::ArchivedFile& file, const UpdateEngine::Trouble& trouble,
                          const juce::String& advice);

// A file of the archive that cannot be delivered, found before anything was
// sent: "the update archive <where> is damaged: file "<name>" (<comment>):
// <why>. Nothing was written." (where left out when empty).
juce::String damagedArchive (const juce::String& where, const NoxZip::ArchivedFile& file,
                             const UpdateEngine::Trouble& trouble);

// Devices of a search that did not answer it: "N compatible device(s) did not
// answer; unplug it (them) and plug it (them) in again" followed by advice.
juce::String notAnswering (int count, const juce::String& advice);

// A compatible device this user may not open: "a compatible device is
// attached, but this user may not use it. Install the udev rule ... with its
// probe ... and plug the device in again" followed by advice.
juce::String noPermission (const juce::String& advice);

// The text with its first letter in upper case, to stand on its own.
juce::String asSentence (const juce::String& text);

// A C0 or C1 control character (line breaks included).
bool isControl (juce::juce_wchar c);

// A text a device or an archive supplies, as one line a person may be shown:
// every control character is a '?', so that no name can break a line, move a
// terminal's cursor or ring its bell.
juce::String oneLine (const juce::String& text);

// How an update ended that was not verified, in one sentence: the update could
// not be started or completed, the file it stopped at and why, a cancel, an
// archive that does not fit or cannot be delivered. Empty when it was verified.
// zip is the archive in the order the update sent it.
juce::String outcome (const UpdateEngine::Update::Result& result, const NoxZip& zip, const juce::String& advice);

} // namespace UpdateWords
