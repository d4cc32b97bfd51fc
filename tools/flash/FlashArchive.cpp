// The update archive vireo-flash writes: found, opened and checked.

#include "FlashArchive.h"

#include "FlashPlatform.h"
#include "FlashReport.h"
#include "ToolSha256.h"
#include "UpdateEngine.h"
#include "UpdateWords.h"

namespace
{

// The archive given, else the one the program carries: inside or beside this
// tool, then inside or beside the program in the same folder.
bool findArchive (const juce::String& given, ArchiveLocation::Location& location, juce::String& error)
{
    if (given.isNotEmpty())
    {
        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (given);
        if (file.isDirectory())
            return error = file.getFullPathName() + " is a folder, not an update archive", false;
        if (! file.existsAsFile())
            return error = "no such file: " + file.getFullPathName(), false;
        if (file.getSize() > 0xFFFFFFFFll)
            return error = file.getFullPathName() + " is too large for an update archive", false;
        location = { file, 0, (uint32_t) file.getSize() };
        return true;
    }

    juce::File searched;
    if (ArchiveLocation::locate (location, searched))
        return true;
    // The window's program beside this tool.
    juce::StringArray looked { searched.getFullPathName() };
    for (const auto& program : FlashPlatform::windowProgramsBeside (FlashPlatform::runningProgram()))
    {
        juce::File searchedBesideProgram;
        if (ArchiveLocation::locateFor (program, location, searchedBesideProgram))
            return true;
        looked.add (searchedBesideProgram.getFullPathName());
    }
    error = "no update archive given, and none found (looked for " + looked.joinIntoString (" and ") + ")";
    return false;
}

bool openArchive (const ArchiveLocation::Location& location, NoxZip& zip, juce::String& error)
{
    juce::String whyNot;
    if (! zip.open (location.file, location.offset, location.size, whyNot))
        return error = "cannot read the update archive " + location.file.getFullPathName() + ": " + whyNot, false;
    if (zip.count == 0)
        return error = "the update archive " + location.file.getFullPathName() + " holds no files", false;
    return true;
}

// Every file decoded before any device hears of an update: a damaged file found
// only when its turn came would leave the device with part of the release. The
// decoded files are kept in contents for the devices.
bool checkArchiveFiles (const ArchiveLocation::Location& location, const NoxZip& zip, FileContents& contents,
                        juce::String& error)
{
    uint32_t bad = 0;
    UpdateEngine::Trouble trouble;
    if (UpdateEngine::checkArchive (zip, bad, trouble, &contents))
        return true;
    // The window's sentence, on one line for the terminal.
    error = Report::oneLine (UpdateWords::damagedArchive (location.file.getFullPathName(), zip.files[bad], trouble));
    return false;
}

} // namespace

bool FlashArchive::load (const juce::String& given, juce::String& error)
{
    return findArchive (given, location, error) && openArchive (location, zip, error)
           && checkArchiveFiles (location, zip, contents, error);
}

bool FlashArchive::digest (juce::String& error)
{
    sha256 = ToolSha256::ofFile (location.file, location.offset, location.size);
    if (sha256.isEmpty())
        error = "cannot read the update archive " + location.file.getFullPathName();
    return sha256.isNotEmpty();
}
