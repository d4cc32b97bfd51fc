/*
 * Turns the options of the branding subcommand into a small zip with three entries. runBranding
 * collects the values, textOf resolves the welcome and success values to their texts, and
 * writeBrandingZip packs them. The title skips textOf and is always taken literally, even when a
 * file of that name exists.
 */
#include "PackCommands.h"

#include <cstring>
#include <iostream>

// The branding zip: the program's title and the texts it shows before and after
// an update, as the entries the program looks for.

namespace Pack
{
namespace
{
// A value names a file of text, or is the text itself.
bool textOf (const juce::String& value, juce::String& text, juce::String& error)
{
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (value);
    // A line break marks the value as a text, and an empty value would otherwise resolve to the
    // working directory. A path at which no file exists is not an error either: the path itself
    // becomes the text.
    if (value.isEmpty() || value.containsChar ('\n') || ! file.existsAsFile())
    {
        text = value;
        return true;
    }
    juce::MemoryBlock bytes;
    // The size is tested first, so an oversized file is never loaded.
    if (file.getSize() > 1024 * 1024 || ! file.loadFileAsData (bytes))
    {
        error = file.getFullPathName() + ": cannot be read as a text (at most 1 MiB)";
        return false;
    }
    // The program ends a text at its first NUL byte: nothing may hide behind one.
    if (std::memchr (bytes.getData(), 0, bytes.getSize()) != nullptr
        || ! juce::CharPointer_UTF8::isValidString (static_cast<const char*> (bytes.getData()), (int) bytes.getSize()))
    {
        error = file.getFullPathName() + ": not a UTF-8 text without NUL bytes";
        return false;
    }
    text = juce::String::fromUTF8 (static_cast<const char*> (bytes.getData()), (int) bytes.getSize());
    return true;
}
} // namespace

bool writeBrandingZip (const juce::File& out, const juce::String& title, const juce::String& welcome,
                       const juce::String& success)
{
    const std::pair<const char*, const juce::String*> texts[] = {
        { "AppTitle", &title },
        { "WelcomeText", &welcome },
        { "SuccessText", &success },
    };

    juce::ZipFile::Builder builder;
    const auto time = juce::Time ((juce::int64) 1767225600 * 1000); // the same bytes on every run
    for (const auto& [name, text] : texts)
    {
        // The length includes the closing NUL, so "Hi" is stored as 3 bytes. The stream is told to
        // keep its own copy, and the builder takes ownership of the stream.
        const auto utf8 = text->toRawUTF8();
        builder.addEntry (new juce::MemoryInputStream (utf8, strlen (utf8) + 1, true), 9, name, time);
    }

    // FileOutputStream continues at the end of an existing file, so an old zip must go first or
    // the new one would be appended to it.
    out.deleteFile();
    juce::FileOutputStream stream (out);
    return stream.openedOk() && builder.writeToStream (stream, nullptr) && stream.getStatus().wasOk();
}

int runBranding (const juce::StringArray& args)
{
    // Optional values tell an option that was left out from one given an empty text, which is
    // accepted.
    std::optional<juce::String> title, welcome, success;
    juce::String outPath;
    for (int i = 0; i < args.size(); ++i)
    {
        juce::String value;
        // Bound before takeValue moves i on to the value, so the messages below still name the
        // option.
        const auto& option = args[i];
        if (! takeValue (args, i, value))
            return failUsage ("branding: " + option + " needs a value");
        if (option == "--title")
            title = value;
        else if (option == "--welcome")
            welcome = value;
        else if (option == "--success")
            success = value;
        else if (option == "-o")
            outPath = value;
        else
            return failUsage ("branding: unexpected argument " + option);
    }
    if (! title || ! welcome || ! success || outPath.isEmpty())
        return failUsage ("branding needs --title, --welcome, --success and -o");

    juce::String welcomeText, successText, error;
    if (! textOf (*welcome, welcomeText, error) || ! textOf (*success, successText, error))
        return fail ("branding: " + error);

    const auto out = juce::File::getCurrentWorkingDirectory().getChildFile (outPath);
    // Only a note: the zip is written under the given name all the same.
    if (out.getFileName() != "VireoUpdater.zip")
        std::cerr << "vireo-pack: branding: note: beside the program the zip must be named VireoUpdater.zip\n";
    if (! writeBrandingZip (out, *title, welcomeText, successText))
        return fail ("branding: cannot write " + out.getFullPathName());
    return 0;
}
} // namespace Pack
