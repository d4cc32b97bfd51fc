#include "ElfSections.h"
#include "PackCommands.h"

#include <iostream>

// The packaging step of the Linux program: a copy of the program file that
// carries the update archive and the branding zip as sections of its own, which
// the program finds in itself at start-up. The sections are appended after the
// program's last byte, so the copy runs exactly as the original does.

namespace Pack
{

int runEmbed (const juce::StringArray& args)
{
    juce::String programPath, outPath, archivePath, brandingPath;
    for (int i = 0; i < args.size(); ++i)
    {
        bool ok = true;
        if (args[i] == "-o")
            ok = takeValue (args, i, outPath);
        else if (args[i] == "--archive")
            ok = takeValue (args, i, archivePath);
        else if (args[i] == "--branding")
            ok = takeValue (args, i, brandingPath);
        else if (args[i].startsWith ("-") || programPath.isNotEmpty())
            return fail ("embed: unexpected argument " + args[i]);
        else
            programPath = args[i];
        if (! ok)
            return fail ("embed: " + args[i] + " needs a value");
    }
    if (programPath.isEmpty() || outPath.isEmpty())
        return fail ("embed: usage: embed PROGRAM -o OUT [--archive A.vz] [--branding B.zip]");
    if (archivePath.isEmpty() && brandingPath.isEmpty())
        return fail ("embed: nothing to embed: give --archive, --branding or both");

    const auto cwd = juce::File::getCurrentWorkingDirectory();
    auto load = [&cwd] (const juce::String& path, juce::MemoryBlock& bytes) {
        const auto file = cwd.getChildFile (path);
        return file.existsAsFile() && file.loadFileAsData (bytes);
    };

    juce::MemoryBlock program;
    if (! load (programPath, program))
        return fail ("embed: cannot read " + programPath);

    std::vector<ElfSections::NewSection> sections;
    for (const auto& [path, name] : { std::pair (archivePath, ElfSections::archiveSectionName),
                                      std::pair (brandingPath, ElfSections::brandingSectionName) })
    {
        if (path.isEmpty())
            continue;
        ElfSections::NewSection section { name, {} };
        if (! load (path, section.contents))
            return fail ("embed: cannot read " + path);
        sections.push_back (std::move (section));
    }

    juce::MemoryBlock result;
    juce::String error;
    if (! ElfSections::addSections (program, sections, result, error))
    {
        std::cerr << "vireo-pack: embed: " << programPath << ": " << error << "\n";
        return 1;
    }

    const auto out = cwd.getChildFile (outPath);
    if (! out.replaceWithData (result.getData(), result.getSize()))
        return fail ("embed: cannot write " + outPath);
    out.setExecutePermission (true);
    return 0;
}

} // namespace Pack
