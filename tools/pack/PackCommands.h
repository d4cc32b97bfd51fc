#pragma once

// The subcommands of vireo-pack. Each lives in a source file of its own and is
// listed once in the table in PackMain.cpp; a new subcommand is a new file, a
// declaration here and a row in that table.

#include "ArchiveLocation.h"
#include "NoxZip.h"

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
    const char* usage; // synopsis and options, printed by the usage text
    CommandFunction run;
};

int runCreate (const juce::StringArray& args);
int runList (const juce::StringArray& args);
int runExtract (const juce::StringArray& args);
int runInflate (const juce::StringArray& args);
int runSample (const juce::StringArray& args);
int runEmbed (const juce::StringArray& args);
int runTest (const juce::StringArray& args);
int runBranding (const juce::StringArray& args);

//==============================================================================
// Shared by the subcommands (PackSupport.cpp).

// Prints "vireo-pack: message" to stderr; returns exit code 2 (bad use or input).
int fail (const juce::String& message);

// For wrong use: the message, then a one-line pointer to --help; exit code 2.
int failUsage (const juce::String& message);

// A number in decimal or with 0x in hex, fitting maxValue; false otherwise.
bool parseNumber (const juce::String& text, uint64_t maxValue, uint64_t& value);

// Option parsing: takes the value following args[index] and advances index.
bool takeValue (const juce::StringArray& args, int& index, juce::String& value);

// What names the archive a command reads: ARCHIVE|PROGRAM, and --offset N and --size N.
struct ArchiveArguments
{
    juce::String path;
    uint64_t offset = 0;
    std::optional<uint64_t> size;
    bool located = false; // --offset or --size given
};

// Takes --offset N and --size N out of args into archive; the other arguments stay,
// in their order, in rest. False (for failUsage) when a number is wrong.
bool takeLocationOptions (const juce::StringArray& args, ArchiveArguments& archive, juce::StringArray& rest);

// Fills the location's offset and size (by default up to the file's end).
bool completeLocation (ArchiveLocation::Location& location, uint64_t offset, std::optional<uint64_t> size,
                       juce::String& error);

// Opens the archive a command reads with the program's own reader: the file
// itself, the part that --offset and --size name, or, without them, the archive
// a program file carries in itself, found as the program finds its own. False
// with the reason in error.
bool openArchive (const ArchiveArguments& archive, NoxZip& zip, ArchiveLocation::Location& location,
                  juce::String& error);

// Decodes a record's stored bytes into content; false with the reason in error
// (bytes outside the archive, or a damaged compressed block with the decoder's result).
bool readContent (const NoxZip::ArchivedFile& record, juce::MemoryBlock& content, juce::String& error);

// Replaces out with the bytes, through a temporary file beside it; an empty
// block gives an empty file (juce::File::replaceWithData would delete it).
bool replaceFileWith (const juce::File& out, const juce::MemoryBlock& bytes);

// Writes the branding zip the program reads: the entries AppTitle, WelcomeText
// and SuccessText, each text in UTF-8 followed by one NUL byte.
bool writeBrandingZip (const juce::File& out, const juce::String& title, const juce::String& welcome,
                       const juce::String& success);

// A block that claims more than this many times its own bytes cannot be decoded
// and needs no buffer of that size.
constexpr uint64_t maxInflateRatio = NoxZip::ArchivedFile::maxInflateRatio;

// The decoder's result in words: "decoder result -11 (a distance before the first byte)".
juce::String decoderFailure (int result);
} // namespace Pack
