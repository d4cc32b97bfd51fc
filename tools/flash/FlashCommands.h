#pragma once

// vireo-flash's commands: list, check, update and loop. Each says what it does
// and which devices it takes; finding and choosing the devices is
// FlashDevices', one device's update FlashUpdate's.

#include "FlashOptions.h"

#include <juce_core/juce_core.h>

#include <memory>

class Report;

// What the exit event carries besides the code.
struct ExitSummary
{
    juce::String text;
    juce::NamedValueSet fields;
};

class FlashCommand
{
public:
    virtual ~FlashCommand() = default;

    // Does the command's work, told on the report; the exit status.
    virtual int run (Report& report, ExitSummary& summary) = 0;

    // The command the options name.
    static std::unique_ptr<FlashCommand> make (const FlashOptions::Options& options);
};

// Runs the command the options name, the requests to stop told on the report
// while it runs; the exit status.
int runCommand (const FlashOptions::Options& options, Report& report, ExitSummary& summary);
