#pragma once

// The subcommands of vireo-pack. Each lives in a source file of its own and is
// listed once in the table in PackMain.cpp; a new subcommand is a new file, a
// declaration here and a row in that table.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>

namespace Pack
{
// Arguments after the subcommand's name. Result: the process exit code.
using CommandFunction = int (*) (const juce::StringArray& args);

struct Command
{
    const char* name;
    const char* usage;  // synopsis and options, printed by the usage text
    CommandFunction run;
};

int runCreate (const juce::StringArray& args);
int runList (const juce::StringArray& args);
int runExtract (const juce::StringArray& args);
int runInflate (const juce::StringArray& args);
int runSample (const juce::StringArray& args);
int runEmbed (const juce::StringArray& args);

//==============================================================================
// Shared by the subcommands (PackSupport.cpp).

// Prints "vireo-pack: message" to stderr; returns exit code 2 (bad use or input).
int fail (const juce::String& message);

// A number in decimal or with 0x in hex, fitting maxValue; false otherwise.
bool parseNumber (const juce::String& text, uint64_t maxValue, uint64_t& value);

// Option parsing: takes the value following args[index] and advances index.
bool takeValue (const juce::StringArray& args, int& index, juce::String& value);

// The archive a command reads: its file and, for an archive inside a larger
// file, its offset and size (default: from offset to the file's end).
struct ArchiveLocation
{
    juce::File file;
    uint32_t offset = 0;
    uint32_t size = 0;
};

// Parses "--offset N" or "--size N" at args[index]; true when it was one of them.
bool parseLocationOption (const juce::StringArray& args, int& index, bool& ok, uint64_t& offset,
                          std::optional<uint64_t>& size);

// Fills the location's offset and size (by default up to the file's end).
bool completeLocation (ArchiveLocation& location, uint64_t offset, std::optional<uint64_t> size, juce::String& error);
} // namespace Pack
