#pragma once

// The main window's content: the device choice, the table of the archive's files
// with a progress cell per file, the message area and the start button. It owns
// everything programming needs: the worker thread, the detected programmers and
// the chosen one.

#include "Alerts.h"
#include "NoxZip.h"
#include "FileContents.h"
#include "UpdateEngine.h"
#include "UpdateSession.h"
#include "VireoRpc.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>
#include <memory>

// What a file row's Progress cell shows: how far the file has got in the update.
using RowState = FileStep;

class ProgramDialog : public juce::Component,
                      public juce::TableListBoxModel,
                      public juce::MessageListener,
                      public juce::Button::Listener,
                      public juce::ComboBox::Listener
{
public:
    using VireoProgrammer = VireoRpc::VireoProgrammer;

    // The dialog's side of the update session that owns the chosen device: it
    // hears the session on the session's thread and hands everything on to the
    // message thread, by posted messages only. The rows' progress and state are
    // written here, read by the painter.
    class UsbThread : public UpdateSession::Listener
    {
    public:
        explicit UsbThread (ProgramDialog& ownerDialog);

        VireoRpcHeld<VireoRpc> rpc;             // created by the first refresh
        std::unique_ptr<UpdateSession> session; // for the chosen device; null when none
        ProgramDialog& owner;

    private:
        void stateBusy (VireoProgrammer::eProgramState, const juce::String& status) override;
        void stateProgress (VireoProgrammer::eProgramState, uint16_t progress) override;
        void stateStatus (VireoProgrammer::eProgramState, const juce::String& status) override;
        void stateSettled (VireoProgrammer::eProgramState) override;
        void rangeCheckDone (bool completed) override;
        void fileStarting (uint32_t index) override;
        void fileProgress (uint32_t index, FileStep step, uint16_t progress) override;
        void fileEnded (uint32_t index, UpdateEngine::FileResult result, const UpdateEngine::Trouble&) override;
        void restartAsked() override;
        void updateEnded (UpdateEngine::Outcome, const UpdateEngine::Update::Result& result) override;

        // Runs f on the message thread, unless the dialog is gone by then.
        void onMessageThread (std::function<void (ProgramDialog&)> f);

        // Made on the message thread with the thread object, so that the session's
        // thread only copies it: the messages it posts find out whether the dialog is gone.
        juce::Component::SafePointer<ProgramDialog> ownerRef;
    };

    // The devices found by the last refresh, each with its programmer. Both
    // pointers of an entry hold one reference.
    class ProgrammerList
    {
    public:
        struct Entry
        {
            VireoRpc::UsbDevice* device = nullptr;
            VireoProgrammer* programmer = nullptr;
        };

        ProgrammerList() = default;
        ~ProgrammerList();
        ProgrammerList (const ProgrammerList&) = delete;
        ProgrammerList& operator= (const ProgrammerList&) = delete;

        // Takes over both references.
        void append (VireoRpc::UsbDevice* device, VireoProgrammer* programmer);
        // Releases every entry, last first, device before programmer; keeps the array.
        void clear();

        int count = 0;
        int capacity = 0;
        std::unique_ptr<Entry[]> entries;
    };

    // A message box posted to the dialog, shown from the message loop.
    class AlertMessage : public juce::Message
    {
    public:
        AlertMessage (const juce::String& titleText, const juce::String& messageText)
            : title (titleText), text (messageText)
        {
        }

        juce::String title;
        juce::String text;
    };

    // Posted by the worker after each change of a file row.
    class FileRedrawRowMessage : public juce::Message
    {
    public:
        FileRedrawRowMessage (const juce::Component::SafePointer<ProgramDialog>& dialog, int rowIndex)
            : owner (dialog), row (rowIndex)
        {
        }

        juce::Component::SafePointer<ProgramDialog> owner; // null once the dialog is gone
        int row;

    private:
        void messageCallback() override;
    };

    // Posted by the session as the last thing an update does.
    class ThreadDoneMessage : public juce::Message
    {
    public:
        ThreadDoneMessage (const juce::Component::SafePointer<ProgramDialog>& dialog,
                           const UpdateEngine::Update::Result& updateResult)
            : owner (dialog), result (updateResult)
        {
        }

        juce::Component::SafePointer<ProgramDialog> owner; // null once the dialog is gone
        UpdateEngine::Update::Result result;

    private:
        void messageCallback() override;
    };

    // The title of the window shown while a busy device is polled.
    static constexpr const char* waitWindowTitle = "Waiting for operation to complete...";

    // Reads the branding zip packaged with the program.
    explicit ProgramDialog (NoxZip& archive);
    // Reads the given branding zip instead; null means none.
    ProgramDialog (NoxZip& archive, juce::InputStream* brandingZip);
    ~ProgramDialog() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    int getNumRows() override;
    void paintRowBackground (juce::Graphics&, int rowNumber, int width, int height, bool rowIsSelected) override;
    void paintCell (juce::Graphics& g, int rowNumber, int columnId, int width, int height, bool rowIsSelected) override;
    void sortOrderChanged (int newSortColumnId, bool isForwards) override;

    void handleMessage (const juce::Message& message) override;
    void buttonClicked (juce::Button* button) override;
    void comboBoxChanged (juce::ComboBox* comboBoxThatHasChanged) override;

    void RefreshDevice();
    void checkRanges();

    // True while the session runs a job for the dialog (a range check or an
    // update) and until the dialog has taken its end.
    bool isDeviceBusy() const { return sessionBusy; }
    // The decoded compressed files, kept for the updates of this run.
    const FileContents& getFileContents() const { return contents; }

    // Reads the branding zip packaged with the program; the stream form reads a
    // given zip (the packaged one, or one a test hands in).
    void loadBrandingTexts();
    void loadBrandingTexts (juce::InputStream& zipStream);

private:
    // The steps of RefreshDevice: forget the previous search; open every
    // compatible device and ask it for its programmer (false when no search could
    // be made, with the reason in the combo box); say why nothing was found; list
    // what was found and choose a single device.
    void resetForSearch();
    bool findProgrammers();
    void explainNoDevice();
    void listProgrammers();
    // The session for the chosen device, made anew when another one was chosen.
    UpdateSession& sessionForChoice();
    // The range check's match, once the device has taken its RangeCheck request.
    void matchRanges();
    // What the user sees when the update is over.
    void showEnding (const UpdateEngine::Update::Result& result);
    // The update ends without success: "Retry Programming", the reason in red.
    void endFailed (const juce::String& text);
    // The controls after an update that did not begin: as before the start.
    void endNotStarted (const juce::String& text);
    // The session's job has ended: the controls answer again.
    void sessionIdle();
    void showComment (const juce::String& text, juce::Colour colour);

    NoxZip& zip;
    UsbThread thread;
    ProgrammerList::Entry* selectedProgrammer = nullptr;
    ProgrammerList programmers;
    VireoRpcHeld<VireoRpc::Enumerator> enumerator;
    int currentFileIndex = 0;
    juce::String appTitle, welcomeText, successText;

    std::unique_ptr<juce::TextButton> startButton;
    std::unique_ptr<juce::TextButton> refreshButton;
    std::unique_ptr<juce::Label> deviceLabel;
    std::unique_ptr<juce::TextEditor> commentEditor;
    std::unique_ptr<juce::ComboBox> deviceCombo;
    std::unique_ptr<juce::TableListBox> fileList;
    std::unique_ptr<juce::TextButton> welcomeButton;

    // The compressed files decoded off the message thread, once for every update of the run.
    FileContents contents;
    // The entry the session was made for.
    const ProgrammerList::Entry* sessionEntry = nullptr;
    // True from the start of a session job until the dialog has taken its end:
    // the device belongs to the session until then, so neither a new start, nor
    // a refresh, nor another range check may begin.
    bool sessionBusy = false;
    // The job is an update, else a range check.
    bool updating = false;
    // A device choice announced while a range check was under way: checked once it is over.
    bool choiceDuringCheck = false;
    // The wait window while the session polls a busy device.
    std::unique_ptr<Alerts::WaitWindow> waitWindow;

    // Devices of the last search that did not answer its requests.
    int devicesNotAnswering = 0;

    // False until the constructor has finished. Its device search may run modal
    // loops that deliver posted messages, and the welcome alert belongs after the
    // window, so it is posted only once the dialog has been built.
    bool constructed = false;

    ProgramDialog (NoxZip& archive, juce::InputStream* brandingZip, bool usePackagedBranding);

    JUCE_DECLARE_NON_COPYABLE (ProgramDialog)
};
