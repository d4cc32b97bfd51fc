#pragma once

// What the front ends tell a person about an update's troubles, in one place:
// the window and vireo-flash say the same things in the same words, each with
// its own advice for a device that stopped answering (the window has a Refresh
// button, a command line has not).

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

} // namespace UpdateWords
