// The program's spine: the application object, the one main window, the search
// for the update archive the program carries with it, and the hand-off of that
// archive to the Program dialog. On Linux the archive may also come from the
// user: named on the command line (a desktop opens a .vz file with the program)
// or chosen in a file chooser when the program carries none.

#include "Alerts.h"
#include "ArchiveLocation.h"
#include "NoxZip.h"
#include "ProgramDialog.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>

#if JUCE_LINUX
#include "CommandLine_Linux.h"
#include "UpdateWords.h"

namespace juce
{
// The arguments as the system handed them over, kept by JUCE's entry (a file's
// name need not be UTF-8, which JUCE's own list of parameters assumes).
extern const char* const* juce_argv;
extern int juce_argc;
} // namespace juce
#endif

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
#if JUCE_LINUX
        // Wrong use is told where it was typed, before any window.
        const auto request = CommandLine_Linux::read (juce::juce_argc, juce::juce_argv,
                                                      juce::File::getCurrentWorkingDirectory());
        if (request.kind == CommandLine_Linux::Request::Kind::wrongUse)
        {
            const auto program = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFileName();
            std::fprintf (stderr, "%s: %s\n%s\n", getApplicationName().toRawUTF8(),
                          UpdateWords::oneLine (request.problem).toRawUTF8(),
                          CommandLine_Linux::usage (program).toRawUTF8());
            setApplicationReturnValue (2);
            quit();
            return;
        }
#endif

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

#if JUCE_LINUX
        startWith (request);
#else
        ArchiveLocation::Location location;
        juce::File searchedFile;
        if (! ArchiveLocation::locate (location, searchedFile))
        {
            quitAfter ("No Package", ArchiveLocation::missingArchiveMessage (searchedFile));
            return;
        }
        openAndShow (location);
#endif
    }

    void shutdown() override
    {
#if JUCE_LINUX
        chooser = nullptr;
#endif
        mainWindow = nullptr;
    }

    void anotherInstanceStarted (const juce::String&) override
    {
    }

    void systemRequestedQuit() override
    {
        quit();
    }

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
    void quitAfter (const juce::String& title, const juce::String& text)
    {
        Alerts::showMessage (Alerts::Icon::info, title, text);
        setApplicationReturnValue (1);
        systemRequestedQuit();
    }

    void openAndShow (const ArchiveLocation::Location& location)
    {
        if (! mainWindow->zip.open (location.file, location.offset, location.size))
        {
            quitAfter ("Bad Package", "Unable to load update archive.");
            return;
        }
        mainWindow->showDialog();
    }

#if JUCE_LINUX
    // The archive named on the command line, else the one the program carries
    // or has beside it, else one the user chooses.
    void startWith (const CommandLine_Linux::Request& request)
    {
        ArchiveLocation::Location location;
        if (request.kind == CommandLine_Linux::Request::Kind::archive)
        {
            if (! ArchiveLocation::locateFile (request.file, location))
            {
                quitAfter ("No Package", ArchiveLocation::missingArchiveMessage (request.file));
                return;
            }
        }
        else
        {
            juce::File searchedFile;
            if (! ArchiveLocation::locate (location, searchedFile))
            {
                askForArchive ({});
                return;
            }
        }

        openAndShow (location);
    }

    // The chooser opens where the last choice was, else in the user's downloads,
    // else at home. It is a window of the program's own: it runs on the message
    // loop like every other window and starts no other program.
    void askForArchive (const juce::File& lastChoice)
    {
        auto start = lastChoice;
        if (start == juce::File())
        {
            const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
            const auto downloads = home.getChildFile ("Downloads");
            start = downloads.isDirectory() ? downloads : home;
        }
        chooser = std::make_unique<juce::FileChooser> ("Open Update Archive", start, "*.vz", false);
        chooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                              [this] (const juce::FileChooser& chosen) {
                                  // Taken up once the chooser's window is gone, so that an alert
                                  // about the file stands alone.
                                  const auto file = chosen.getResult();
                                  juce::MessageManager::callAsync ([this, file] { archiveChosen (file); });
                              });
    }

    void archiveChosen (const juce::File& file)
    {
        // Cancelled, or the chooser closed: the user wants no update now, which is
        // no failure.
        if (file == juce::File())
        {
            systemRequestedQuit();
            return;
        }

        ArchiveLocation::Location location;
        if (! ArchiveLocation::locateFile (file, location)
            || ! mainWindow->zip.open (location.file, location.offset, location.size))
        {
            Alerts::showMessage (Alerts::Icon::info, "Bad Package", "Unable to load update archive.");
            askForArchive (file);
            return;
        }
        mainWindow->showDialog();
    }

    std::unique_ptr<juce::FileChooser> chooser;
#endif
    std::unique_ptr<MainWindow> mainWindow;
};

START_JUCE_APPLICATION (VIREOUpdaterApplication)
