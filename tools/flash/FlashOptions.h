#pragma once

// vireo-flash's command line: which command runs and with what. A command is
// named as a word (vireo-flash check ...) or, as scripts have always named it,
// by its option (--check); without either the command is update. Every command
// takes the same options, the device choice among them; what a command does
// not take is refused with why, before any device is asked anything.

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace FlashOptions
{

enum class Command
{
    update, // write the archive into the chosen devices
    list,   // list the compatible devices
    check,  // the range check of every chosen device, nothing written
    loop    // update every device plugged in, once per plug-in, until a stop
};

// Which devices a command works on: --device, --all, --wait.
struct DeviceSelection
{
    juce::StringArray devices; // each --device, in order, each once
    bool all = false;
    bool wait = false;
    double waitSeconds = -1; // --wait=SECONDS; -1 until a device comes
};

struct Options
{
    Command command = Command::update;
    DeviceSelection selection;
    juce::String archive;
    juce::String log; // --log FILE
    bool json = false;
    bool yes = false;
    int restart = -1; // 1 --restart, 0 --no-restart, -1 neither
    bool help = false;
    bool version = false;
};

// What --help prints.
extern const char* const usage;

// The arguments as main() has them (the program first, UTF-8). False, with the
// error for "vireo-flash: <error>", when they make no sense.
bool parse (const std::vector<std::string>& arguments, Options& options, juce::String& error);

// Whether the arguments ask for JSON, read before they are understood: a
// program that asked for JSON gets JSON also about its wrong use.
bool asksForJson (const std::vector<std::string>& arguments);

} // namespace FlashOptions
