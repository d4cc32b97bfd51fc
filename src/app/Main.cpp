// The program's spine: the application object, the one main window, the search
// for the update archive the program carries with it, and the hand-off of that
// archive to the Program dialog.

#include "Alerts.h"
#include "ArchiveLocation.h"
#include "NoxZip.h"
#include "ProgramDialog.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>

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

        ArchiveLocation::Location location;
        juce::File searchedFile;
        if (! ArchiveLocation::locate (location, searchedFile))
        {
            Alerts::showMessage (Alerts::Icon::info, "No Package",
                                 ArchiveLocation::missingArchiveMessage (searchedFile));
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
