#include "BrandingZip.h"
#include "ElfSections.h"
#include "PackCommands.h"

#include <iostream>

// The packaging step of the Linux program: a copy of the program file that
// carries the update archive and the branding zip as sections of its own, which
// the program finds in itself at start-up. The sections are appended after the
// program's last byte, so the copy runs exactly as the original does.

namespace Pack
{
namespace
{
// The archive as the program opens it at start-up.
bool checkArchive (const juce::File& file, juce::String& error)
{
    NoxZip zip;
    juce::String whyNot;
    // NoxZip takes a 32-bit size. Without the cap, a file of 0x100000005 bytes would wrap to 5 in
    // the cast.
    if (zip.open (file, 0, (uint32_t) juce::jmin ((juce::int64) 0xFFFFFFFF, file.getSize()), whyNot))
        return true;
    error = "the program could not open it: " + whyNot;
    return false;
}

// The branding zip as the program reads it: every entry one of the three texts.
bool checkBranding (const juce::MemoryBlock& bytes, juce::String& error)
{
    juce::MemoryInputStream stream (bytes, false);
    juce::ZipFile zip (stream);
    if (zip.getNumEntries() == 0)
    {
        error = "not a zip file the program can read (no entries found)";
        return false;
    }
    for (int i = 0; i < zip.getNumEntries(); ++i)
    {
        const auto name = zip.getEntry (i)->filename;
        if (! juce::StringArray { "AppTitle", "WelcomeText", "SuccessText" }.contains (name, true))
        {
            error = "entry \"" + name
                    + "\" is none of AppTitle, WelcomeText, SuccessText (the program would show it as a warning)";
            return false;
        }
        // The program passes over a text larger than it reads, and reads none by
        // its declared size: neither is this check.
        if (zip.getEntry (i)->uncompressedSize > BrandingZip::maxEntryBytes)
        {
            error = "entry \"" + name + "\" holds more than the program reads of a text ("
                    + juce::String (BrandingZip::maxEntryBytes / 1024) + " KiB)";
            return false;
        }
        std::unique_ptr<juce::InputStream> entry (zip.createStreamForEntry (i));
        juce::MemoryBlock text;
        if (entry == nullptr || entry->readIntoMemoryBlock (text) != (size_t) zip.getEntry (i)->uncompressedSize)
        {
            error = "entry \"" + name + "\" cannot be read";
            return false;
        }
    }
    return true;
}
} // namespace

int runEmbed (const juce::StringArray& args)
{
    juce::String programPath, outPath, archivePath, brandingPath;
    bool unchecked = false;
    for (int i = 0; i < args.size(); ++i)
    {
        bool ok = true;
        if (args[i] == "-o")
            ok = takeValue (args, i, outPath);
        else if (args[i] == "--archive")
            ok = takeValue (args, i, archivePath);
        else if (args[i] == "--branding")
            ok = takeValue (args, i, brandingPath);
        else if (args[i] == "--unchecked")
            unchecked = true;
        else if (args[i].startsWith ("-") || programPath.isNotEmpty())
            return failUsage ("embed: unexpected argument " + args[i]);
        else
            programPath = args[i];
        if (! ok)
            return failUsage ("embed: " + args[i] + " needs a value");
    }
    if (programPath.isEmpty() || outPath.isEmpty())
        return failUsage ("embed: needs PROGRAM and -o OUT");
    if (archivePath.isEmpty() && brandingPath.isEmpty())
        return failUsage ("embed: nothing to embed: give --archive, --branding or both");

    const auto cwd = juce::File::getCurrentWorkingDirectory();
    juce::String error;
    // Reports through the shared error, whose emptiness decides the result. It must therefore be
    // empty at each call, which holds because the callers leave at the first failure.
    auto load = [&cwd, &error] (const juce::String& path, juce::MemoryBlock& bytes) {
        const auto file = cwd.getChildFile (path);
        if (file.isDirectory())
            error = "a folder, not a file";
        else if (! file.existsAsFile())
            error = "no such file";
        else if (file.getSize() > 0xFFFFFFFF)
            error = "larger than 4 GiB";
        else if (! file.loadFileAsData (bytes))
            error = "cannot be read";
        return error.isEmpty();
    };

    juce::MemoryBlock program;
    if (! load (programPath, program))
        return fail ("embed: " + programPath + ": " + error);

    std::vector<ElfSections::NewSection> sections;
    // The archive's section comes before the branding's, whatever the order of the options.
    for (const auto& [path, name] : { std::pair (archivePath, ElfSections::archiveSectionName),
                                      std::pair (brandingPath, ElfSections::brandingSectionName) })
    {
        if (path.isEmpty())
            continue;
        ElfSections::NewSection section { name, {} };
        if (! load (path, section.contents))
            return fail ("embed: " + path + ": " + error);
        const bool isArchive = juce::String (name) == ElfSections::archiveSectionName;
        // With --unchecked neither check runs, though the payload must still load. checkArchive
        // opens the file again from its path because NoxZip reads from a file, while the branding
        // is checked in the bytes just loaded.
        const bool checked = unchecked
                             || (isArchive ? checkArchive (cwd.getChildFile (path), error)
                                           : checkBranding (section.contents, error));
        if (! checked)
            return fail ("embed: " + path + ": " + error);
        sections.push_back (std::move (section));
    }

    juce::MemoryBlock result;
    // Failing here gives exit code 1, which sets it apart from the 2 that fail returns for bad use
    // or input.
    if (! ElfSections::addSections (program, sections, result, error))
    {
        std::cerr << "vireo-pack: embed: " << programPath << ": " << error << "\n";
        return 1;
    }

    const auto out = cwd.getChildFile (outPath);
    // The program was read whole beforehand, so OUT may name the same file as PROGRAM.
    if (! out.replaceWithData (result.getData(), result.getSize()))
        return fail ("embed: cannot write " + outPath);
    // A newly written file does not come with execute permission, and without it the copy could
    // not be started.
    out.setExecutePermission (true);
    return 0;
}

} // namespace Pack
