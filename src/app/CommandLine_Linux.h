#pragma once

// The Linux program's command line. A desktop starts the program with the file
// the user opened (the desktop entry's "%f"), so the program takes one update
// archive, or nothing. The argument is only ever a file's name: there are no
// options, and "--" lets a name that begins with "-" through.

#include <juce_core/juce_core.h>

namespace CommandLine_Linux
{

struct Request
{
    enum class Kind
    {
        none,    // no archive named: the program looks for its own
        archive, // the archive in file
        wrongUse // anything else: problem says what is wrong
    };

    Kind kind = Kind::none;
    juce::File file;
    juce::String problem;
};

// What the arguments after the program's name ask for (argv[1] to argv[argc - 1],
// as the system handed them over). A relative name is taken from the working
// folder; a name that is no UTF-8 keeps its other characters and shows each byte
// it cannot read as "?" (no such file exists, and the user is told so).
Request read (int argc, const char* const* argv, const juce::File& workingFolder);

// The line that tells how the program is used, for the program file's name.
juce::String usage (const juce::String& programName);

} // namespace CommandLine_Linux
