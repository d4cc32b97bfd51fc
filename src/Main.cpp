// The program's spine: the application object, the one main window, the search
// for the update archive the program carries with it, and the hand-off of that
// archive to the Program dialog.

#include "Alerts.h"
#include "NoxZip.h"
#include "ProgramDialog.h"

#if JUCE_LINUX
#include "ElfSections.h"
#elif JUCE_MAC
#include "MacBundle.h"
#elif JUCE_WINDOWS
#include "PeResources.h"
#endif

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>

namespace
{
// Where the archive's bytes lie.
struct ArchiveLocation
{
    juce::File file;
    uint32_t offset = 0;
    uint32_t size = 0;
};

const juce::String archiveExtension (".vz");

// The loose archive beside the program file: its name without extension, then
// ".vz". A folder of that name does not count.
juce::File looseArchiveBeside (const juce::File& program)
{
    return program.getSiblingFile (program.getFileNameWithoutExtension() + archiveExtension);
}

bool locateLooseFile (const juce::File& candidate, ArchiveLocation& location)
{
    if (! candidate.existsAsFile())
        return false;
    location = { candidate, 0, (uint32_t) candidate.getSize() };
    return true;
}

#if JUCE_LINUX
// The archive travels inside the program file as a section of its own, added by
// the packaging step; without it, the loose file beside the program is used. An
// embedded archive always wins, also when it is damaged.
bool locateArchive (ArchiveLocation& location, juce::File& searchedFile)
{
    const auto program = ElfSections::runningProgramFile();
    searchedFile = looseArchiveBeside (program);

    uint64_t offset = 0, size = 0;
    if (ElfSections::findSection (program, ElfSections::archiveSectionName, offset, size)
        && offset <= 0xFFFFFFFFu && size <= 0xFFFFFFFFu)
    {
        location = { program, (uint32_t) offset, (uint32_t) size };
        return true;
    }
    return locateLooseFile (searchedFile, location);
}
#elif JUCE_WINDOWS
// The archive travels inside the program file as its RCDATA resource "Archive",
// added by the packaging step; without it, the loose file beside the program is
// used. An embedded archive always wins, also when it is damaged.
bool locateArchive (ArchiveLocation& location, juce::File& searchedFile)
{
    const auto program = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    searchedFile = looseArchiveBeside (program);

    PeResources::Location embedded;
    if (PeResources::findArchiveResource (program, embedded))
    {
        location = { program, embedded.offset, embedded.size };
        return true;
    }
    return locateLooseFile (searchedFile, location);
}
#elif JUCE_MAC
// Contents/Resources/Archive of the application bundle, else the loose file
// beside the bundle. An embedded archive always wins, also when it is damaged.
bool locateArchive (ArchiveLocation& location, juce::File& searchedFile)
{
    const auto bundle = juce::File::getSpecialLocation (juce::File::currentApplicationFile);
    juce::File archive;
    return MacBundle::findArchive (bundle, archive, searchedFile) && locateLooseFile (archive, location);
}
#endif
} // namespace

//==============================================================================
class VIREOUpdaterApplication : public juce::JUCEApplication
{
public:
    VIREOUpdaterApplication() = default;

    const juce::String getApplicationName() override { return VIREO_APPLICATION_NAME; }
    const juce::String getApplicationVersion() override { return VIREO_APPLICATION_VERSION; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String&) override
    {
        // Without a display every window and alert would fail: say so where it can
        // still be read, and end.
        if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
        {
            std::fprintf (stderr, "%s: no display could be opened (is DISPLAY set to a running X server?)\n",
                          getApplicationName().toRawUTF8());
            setApplicationReturnValue (1);
            quit();
            return;
        }

        mainWindow = std::make_unique<MainWindow> (getApplicationName() + " V" + getApplicationVersion());

        ArchiveLocation location;
        juce::File searchedFile;
        if (! locateArchive (location, searchedFile))
        {
            Alerts::showMessage (Alerts::Icon::info, "No Package",
                                 "The associated Package was not found, application is closing now.\n"
                                     + searchedFile.getFullPathName());
            setApplicationReturnValue (1);
            systemRequestedQuit();
            return;
        }

        if (! mainWindow->zip.open (location.file, location.offset, location.size))
        {
            Alerts::showMessage (Alerts::Icon::info, "Bad Package", "Unable to load update archive.");
            setApplicationReturnValue (1);
            systemRequestedQuit();
            return;
        }

        mainWindow->showDialog();
    }

    void shutdown() override { mainWindow = nullptr; }

    void anotherInstanceStarted (const juce::String&) override {}

    void systemRequestedQuit() override { quit(); }

    class MainWindow : public juce::DocumentWindow
    {
    public:
        explicit MainWindow (const juce::String& title)
            : DocumentWindow (title,
                              juce::Desktop::getInstance().getDefaultLookAndFeel().findColour (
                                  juce::ResizableWindow::backgroundColourId),
                              DocumentWindow::allButtons, false)
        {
        }

        // The dialog goes first: its destructor stops the worker, which reads the
        // archive, before the archive itself is destroyed.
        ~MainWindow() override { clearContentComponent(); }

        void showDialog()
        {
            setUsingNativeTitleBar (true);
            setContentOwned (new ProgramDialog (zip), true);
            addToDesktop();
            setResizable (true, true);
            centreWithSize (getWidth(), getHeight());
            setResizeLimits (600, 400, 3000, 2000);
            setVisible (true);
        }

        void closeButtonPressed() override { JUCEApplication::getInstance()->systemRequestedQuit(); }

        NoxZip zip;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

private:
    std::unique_ptr<MainWindow> mainWindow;
};

START_JUCE_APPLICATION (VIREOUpdaterApplication)
