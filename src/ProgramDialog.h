#pragma once

// The main window's content: the device choice, the table of the archive's files
// with a progress cell per file, the message area and the start button. It owns
// everything programming needs: the worker thread, the detected programmers and
// the chosen one.

#include "Alerts.h"
#include "NoxZip.h"
#include "UpdateEngine.h"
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

    // The programming worker: transfers one file per run through the update
    // engine, showing its progress in the file's row.
    class UsbThread : public juce::Thread, private UpdateEngine::Listener
    {
    public:
        explicit UsbThread (ProgramDialog& ownerDialog);
        void run() override;

        VireoRpcHeld<VireoRpc> rpc;                        // created by the first refresh
        VireoRpc::UsbDevice* device = nullptr;             // the chosen device, asked why a request failed
        const VireoProgrammer::RangeInfo* range = nullptr; // range of the file being programmed
        NoxZip::ArchivedFile* file = nullptr;              // the file being programmed
        int fileIndex = 0;
        ProgramDialog& owner;

    private:
        // Made on the message thread with the thread object, so that the worker
        // only copies it: the messages it posts find out whether the dialog is gone.
        juce::Component::SafePointer<ProgramDialog> ownerRef;

        // The row shows the engine's progress; a cancel is the thread's exit signal,
        // which also cuts short a wait between polls.
        void fileProgress (FileStep state, uint16_t progress) override;
        bool pauseBetweenPolls (unsigned milliseconds) override;
        bool cancelled() override { return threadShouldExit(); }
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

    // Posted by the worker as the last thing a run does.
    class ThreadDoneMessage : public juce::Message
    {
    public:
        ThreadDoneMessage (const juce::Component::SafePointer<ProgramDialog>& dialog, const juce::String& errorText,
                           bool succeeded)
            : owner (dialog), text (errorText), success (succeeded)
        {
        }

        juce::Component::SafePointer<ProgramDialog> owner; // null once the dialog is gone
        juce::String text;
        bool success;
        // How the file ended, for the update's steps.
        UpdateEngine::FileResult result = UpdateEngine::FileResult::deviceFailed;
        UpdateEngine::Trouble trouble;

    private:
        void messageCallback() override;
    };

    // The polling of a busy device behind the wait window of a state request.
    class ProgramStateTask : public Alerts::WaitTask
    {
    public:
        ProgramStateTask (VireoProgrammer::eProgramState stateToPoll, VireoProgrammer& programmerToPoll,
                          const VireoProgrammer::ProgramState& firstReply);

        void run (Alerts::WaitProgress& progress) override;
        // The application quits while a poll is blocked: the poll's transfer fails.
        void stopWaiting() override;
        juce::String getInitialStatus() const;

        static constexpr const char* windowTitle = "Waiting for operation to complete...";

        VireoProgrammer::eProgramState state;
        VireoProgrammer::ProgramState record;
        VireoProgrammer& programmer;
        VireoRpc* rpc = nullptr; // the root of the programmer's device
        // True once the device reported the state complete; false after a failed
        // or refused poll, or when the waiting was stopped.
        std::atomic<bool> completed { false };
    };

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
    bool programFile (unsigned index);
    bool runProgramState (VireoProgrammer::eProgramState state, uint32_t& value);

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
    // True once the application has been asked to quit: nothing new is started then.
    static bool quitting();
    // Runs the update's steps that are the message thread's (its state requests
    // with their wait windows, the restart question) until the worker takes a
    // file or the update is over.
    void driveUpdate();
    // What the user sees when the update is over.
    void showEnding (const UpdateEngine::Update::Result& result);
    // The update ends without success: "Retry Programming", the reason in red.
    void endFailed (const juce::String& text);
    // Start or Retry could not begin the update: says why (the device is gone,
    // or it refused to start).
    void reportStartFailure();
    void showComment (const juce::String& text, juce::Colour colour);
    // Asks the worker to stop after the request it is in; a request that has
    // not finished a second later is cut, so that a device that stopped
    // answering holds neither a cancel nor the window's closing. Returns once
    // the worker has ended.
    void stopWorker();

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

    // True from the start of a worker run until its ThreadDoneMessage has been
    // handled: the device belongs to the worker until then, even after a cancel
    // whose wait gave up, so neither a new start nor a refresh may touch it.
    bool workerOwnsDevice = false;

    // The update under way, or the last one: its steps and how it ended.
    std::unique_ptr<UpdateEngine::Update> update;
    // The worker's words for the last file that did not get through.
    juce::String workerText;

    // Devices of the last search that did not answer its requests.
    int devicesNotAnswering = 0;

    // True while a state request waits for a busy device. Posted messages are still
    // delivered then; a device choice announced meanwhile is handled once the wait
    // is over, so that the device never gets a request beside the polls.
    bool waitingForDevice = false;
    bool choiceDuringWait = false;

    // False until the constructor has finished. Its device search may run modal
    // loops that deliver posted messages, and the welcome alert belongs after the
    // window, so it is posted only once the dialog has been built.
    bool constructed = false;

    ProgramDialog (NoxZip& archive, juce::InputStream* brandingZip, bool usePackagedBranding);

    JUCE_DECLARE_NON_COPYABLE (ProgramDialog)
};
