#include "CommandLine_Linux.h"

#include <cstdlib>
#include <cstring>

#include <limits.h>
#include <stdlib.h>

namespace CommandLine_Linux
{
namespace
{
// The argument as a string; bytes that are no UTF-8 become "?".
juce::String fromSystem (const char* argument)
{
    const auto length = (int) std::strlen (argument);
    if (juce::CharPointer_UTF8::isValidString (argument, length))
        return juce::String::fromUTF8 (argument, length);
    juce::String shown;
    for (int i = 0; i < length; ++i)
        shown += (argument[i] & 0x80) != 0 ? '?' : argument[i];
    return shown;
}

// A name taken as it stands: absolute, or below the working folder. File's own
// lookup would read a leading "~" as a home folder; here it is part of a name.
// A name that leads to a file is followed as the system follows it (a ".." after
// a link goes up from where the link leads), which File's own tidying of the
// text would not do.
juce::File fileNamed (const juce::String& name, const juce::File& workingFolder)
{
    const auto path = name.startsWithChar ('/')
                          ? name
                          : workingFolder.getFullPathName().trimCharactersAtEnd ("/") + "/" + name;
    if (char* resolved = realpath (path.toRawUTF8(), nullptr))
    {
        const auto file = juce::File (juce::String::fromUTF8 (resolved));
        std::free (resolved);
        return file;
    }
    return juce::File (path);
}
} // namespace

Request read (int argc, const char* const* argv, const juce::File& workingFolder)
{
    juce::StringArray names;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i)
    {
        const auto argument = fromSystem (argv[i]);
        if (! optionsEnded && argument == "--")
        {
            optionsEnded = true;
            continue;
        }
        if (! optionsEnded && argument.startsWithChar ('-'))
            return { Request::Kind::wrongUse, {}, "there are no options: '" + argument + "'" };
        names.add (argument);
    }

    if (names.isEmpty())
        return {};
    if (names.size() > 1)
        return { Request::Kind::wrongUse, {}, "one update archive at a time, not " + juce::String (names.size()) };
    if (names[0].isEmpty())
        return { Request::Kind::wrongUse, {}, "an empty name is no update archive" };
    return { Request::Kind::archive, fileNamed (names[0], workingFolder), {} };
}

juce::String usage (const juce::String& programName)
{
    return "usage: " + programName + " [[--] ARCHIVE.vz]";
}

} // namespace CommandLine_Linux
