// The dialog's work with the device: the device search, the range check, the
// state requests with their wait window, the programming worker and its messages,
// and the branding texts.

#include "ProgramDialog.h"

#include "ArchiveLocation.h"
#include "UpdateWords.h"
#include "VireoRpcPlatform.h"

namespace
{
const juce::Colour errorTextColour (0xffff0000);
const juce::Colour doneTextColour (0xff90ee90);

// How long a cancel, and the window's closing, let the worker's request under
// way finish before it is cut. A healthy device answers in milliseconds.
constexpr int requestGraceMs = 1000;
} // namespace

//==============================================================================
// Device search

void ProgramDialog::RefreshDevice()
{
    // The worker still uses the chosen device until its end message is handled.
    if (workerOwnsDevice)
        return;

    if (thread.rpc == nullptr)
        thread.rpc.reset (createPlatformRpc());

    resetForSearch();
    if (! findProgrammers())
        return;

    deviceCombo->clear (juce::dontSendNotification);
    if (devicesNotAnswering > 0)
        showComment (devicesNotAnswering == 1
                         ? juce::String ("A device did not answer. Unplug it, plug it in again and press Refresh.")
                         : juce::String (devicesNotAnswering)
                               + " devices did not answer. Unplug them, plug them in again and press Refresh.",
                     errorTextColour);
    if (programmers.count == 0)
        explainNoDevice();
    else
        listProgrammers();
}

void ProgramDialog::resetForSearch()
{
    for (uint32_t i = 0; i < zip.count; ++i)
        zip.files[i].state.store (Idle, std::memory_order_relaxed);
    fileList->repaint();

    startButton->setEnabled (false);
    startButton->setButtonText ("Start Programming");
    startButton->setVisible (true);
    commentEditor->setVisible (false);

    thread.range = nullptr;
    selectedProgrammer = nullptr;

    // Every device of the previous search is closed before the new one opens them again.
    programmers.clear();
    enumerator.reset();
    deviceCombo->clear (juce::dontSendNotification);
}

bool ProgramDialog::findProgrammers()
{
    if (thread.rpc == nullptr)
    {
        deviceCombo->setTextWhenNothingSelected ("<RPC not initialized>");
        return false;
    }

    deviceCombo->setTextWhenNothingSelected ("<detecting..>");

    enumerator.reset (thread.rpc->EnumerateCompatibleDevices (0xFFFF, 0xFFFF));
    if (enumerator == nullptr)
    {
        deviceCombo->clear (juce::dontSendNotification);
        deviceCombo->setTextWhenNothingSelected ("<No Device>");
        return false;
    }

    devicesNotAnswering = 0;
    for (; enumerator->isValid(); enumerator->next())
    {
        VireoRpcHeld<VireoRpc::UsbDevice> device { enumerator->getDevice() };
        if (device == nullptr)
            continue;

        // A device without a programmer is let go with its holder; one whose
        // requests failed (it stopped answering, or went) is told about.
        if (auto* programmer = thread.rpc->discoverProgrammer (device.get()))
            programmers.append (device.release(), programmer);
        else if (! device->isValid())
            ++devicesNotAnswering;
    }
    return true;
}

void ProgramDialog::explainNoDevice()
{
    if (thread.rpc->getDevicesDeniedAccess() > 0)
    {
        deviceCombo->setTextWhenNothingSelected ("No permission to use the Device");
        showComment (
            "A compatible device is attached, but this user may not use it. Install the udev rule "
            "70-vireo-updater.rules that comes with the program into /etc/udev/rules.d, "
            "plug the device in again and press Refresh.",
            errorTextColour);
        return;
    }
    deviceCombo->setTextWhenNothingSelected ("No compatible Device");
}

void ProgramDialog::listProgrammers()
{
    for (int k = 0; k < programmers.count; ++k)
    {
        const auto label = UpdateEngine::labelOf (*programmers.entries[k].device);
        if (label.isNotEmpty()) // the combo box takes no empty items
            deviceCombo->addItem (label, k + 1);
    }

    if (programmers.count == 1)
    {
        selectedProgrammer = &programmers.entries[0];
        deviceCombo->setSelectedId (1, juce::sendNotificationAsync);
        checkRanges();
        return;
    }

    deviceCombo->setTextWhenNothingSelected ("<Select a Device>");
    // After an update the choice was left disabled; with several devices it is the
    // only way to reach the next one.
    deviceCombo->setEnabled (true);
}

//==============================================================================
// Range check

void ProgramDialog::checkRanges()
{
    startButton->setEnabled (false);

    if (selectedProgrammer == nullptr)
        return;

    uint32_t value = 0;
    runProgramState (VireoProgrammer::RangeCheck, value);

    juce::StringArray messages;
    if (! UpdateEngine::checkRanges (zip, *selectedProgrammer->programmer, messages))
    {
        Alerts::showMessage (Alerts::Icon::warning, "Incompatible Device", messages.joinIntoString ("\n"));
        return;
    }

    fileList->updateContent();
    fileList->repaint();
    startButton->setEnabled (true);
}

//==============================================================================
// State requests and the wait window

bool ProgramDialog::runProgramState (VireoProgrammer::eProgramState state, uint32_t& value)
{
    if (selectedProgrammer == nullptr || quitting())
        return false;

    auto& programmer = *selectedProgrammer->programmer;
    VireoProgrammer::ProgramState record;
    if (! UpdateEngine::askState (programmer, state, value, record))
        return false;

    // The state is taken only once the device reports it complete: a poll that
    // fails or is refused fails the request, whatever its first reply said.
    const uint32_t firstValue = record.value;
    bool completed = true;
    if (record.progress != UpdateEngine::operationComplete)
    {
        ProgramStateTask task (state, programmer, record);
        task.rpc = thread.rpc.get();
        waitingForDevice = true;
        Alerts::runWaitWindow (ProgramStateTask::windowTitle, task.getInitialStatus(), task);
        waitingForDevice = false;
        completed = task.completed;

        if (choiceDuringWait)
        {
            choiceDuringWait = false;
            juce::MessageManager::callAsync ([dialog = juce::Component::SafePointer<ProgramDialog> (this)] {
                if (dialog != nullptr)
                    dialog->comboBoxChanged (dialog->deviceCombo.get());
            });
        }
    }

    value = firstValue;
    return completed;
}

ProgramDialog::ProgramStateTask::ProgramStateTask (VireoProgrammer::eProgramState stateToPoll,
                                                   VireoProgrammer& programmerToPoll,
                                                   const VireoProgrammer::ProgramState& firstReply)
    : state (stateToPoll), record (firstReply), programmer (programmerToPoll)
{
}

void ProgramDialog::ProgramStateTask::stopWaiting()
{
    if (rpc != nullptr)
        rpc->cancelTransfers();
}

juce::String ProgramDialog::ProgramStateTask::getInitialStatus() const
{
    return UpdateEngine::fromLatin1 (record.text, sizeof (record.text));
}

void ProgramDialog::ProgramStateTask::run (Alerts::WaitProgress& progress)
{
    // The window shows the device's progress and status lines. It asks its thread
    // to exit when the application quits: the polls stop then, between two requests.
    class WindowReports : public UpdateEngine::Listener
    {
    public:
        explicit WindowReports (Alerts::WaitProgress& shown) : window (shown) {}

        void stateProgress (VireoProgrammer::eProgramState, uint16_t progress) override
        {
            window.setProgress (progress / 100.0);
        }
        void stateStatus (VireoProgrammer::eProgramState, const juce::String& status) override
        {
            window.setStatusMessage (status);
        }
        void fileProgress (FileStep, uint16_t) override {}
        bool pauseBetweenPolls (unsigned milliseconds) override
        {
            if (milliseconds != 0)
            {
                if (pollingThread != nullptr)
                    pollingThread->wait ((int) milliseconds);
                else
                    juce::Thread::sleep ((int) milliseconds);
            }
            return pollingThread == nullptr || ! pollingThread->threadShouldExit();
        }

    private:
        Alerts::WaitProgress& window;
        juce::Thread* const pollingThread = juce::Thread::getCurrentThread();
    };

    WindowReports reports (progress);
    completed = UpdateEngine::pollState (programmer, state, record, reports);
}

//==============================================================================
// Programming

bool ProgramDialog::programFile (unsigned index)
{
    if (update == nullptr || index >= zip.count || selectedProgrammer == nullptr || quitting())
        return false;
    if (update->next() != UpdateEngine::Update::Step::state || update->state() != VireoProgrammer::FileStart
        || update->fileIndex() != index
        || zip.files[index].rangeIndex >= selectedProgrammer->programmer->getNumRanges())
        return false;

    uint32_t value = update->stateValue();
    const bool started = runProgramState (VireoProgrammer::FileStart, value);
    update->stateDone (started, value);
    if (update->next() != UpdateEngine::Update::Step::transferFile)
        return false;

    currentFileIndex = (int) index;
    thread.range = &update->range();
    thread.fileIndex = (int) index;
    thread.file = &zip.files[index];
    thread.device = selectedProgrammer->device;

    // The previous run posted its end message as its last step; let it return
    // before the thread object is started again.
    thread.waitForThreadToExit (-1);
    workerOwnsDevice = true;
    thread.startThread();
    return true;
}

void ProgramDialog::driveUpdate()
{
    using Step = UpdateEngine::Update::Step;
    for (;;)
    {
        switch (update->next())
        {
            case Step::state:
            {
                const auto state = update->state();
                // A file's start and the worker's run on it go together.
                if (state == VireoProgrammer::FileStart)
                {
                    if (programFile (update->fileIndex()))
                        return;
                    continue;
                }
                // The files are all verified: the update's end comes next, and the
                // start button is no longer needed.
                if (state == VireoProgrammer::UpdateEnd)
                {
                    startButton->setVisible (false);
                    commentEditor->setVisible (true);
                }
                uint32_t value = update->stateValue();
                const bool completed = runProgramState (state, value);
                update->stateDone (completed, value);
                continue;
            }
            case Step::transferFile:
                // Only programFile() reaches this step, and starts the worker there.
                return;
            case Step::askRestart:
                update->restartAnswered (Alerts::askOkCancel (Alerts::Icon::info, "Programming completed successfully",
                                                              "Press OK to restart the device."));
                continue;
            case Step::finished: showEnding (update->result()); return;
        }
    }
}

void ProgramDialog::showEnding (const UpdateEngine::Update::Result& result)
{
    using Kind = UpdateEngine::Update::Result::Kind;
    const auto& device = *selectedProgrammer->device;
    switch (result.kind)
    {
        case Kind::verified:
            if (successText.isNotEmpty())
            {
                showComment ("Programming done!", doneTextColour);
                Alerts::showMessage (Alerts::Icon::warning, appTitle, successText);
            }
            else
            {
                showComment ("Programming done! Please restart device", doneTextColour);
            }
            refreshButton->setVisible (true);
            return;

        case Kind::notStarted:
            // Start did not get the update going: nothing more happens, and the user is told why.
            reportStartFailure();
            return;

        case Kind::cancelled:
            // A file that ended because of a cancel is told as cancelled, whatever
            // the cut request left the device saying; a request that had to be cut
            // leaves the device latched until the next device search.
            if (result.atState || result.file < 0)
                return endFailed ("Programming was cancelled.");
            return endFailed (UpdateEngine::fileLabel (zip.files[result.file]) + ": programming was cancelled."
                              + (device.isValid() ? ""
                                                  : " The device did not finish its request: press Refresh before you "
                                                    "retry."));

        case Kind::failed:
            if (! result.atState)
                return endFailed (workerText);
            if (result.state == VireoProgrammer::UpdateEnd)
                return endFailed ("The update could not be completed: "
                                  + UpdateWords::deviceTrouble (result.trouble, UpdateWords::windowReconnectAdvice));
            // Files remain that were never programmed: the update has failed.
            return endFailed (UpdateEngine::fileLabel (zip.files[result.file]) + ": "
                              + UpdateWords::deviceTrouble (result.trouble, UpdateWords::windowReconnectAdvice));
    }
}

ProgramDialog::UsbThread::UsbThread (ProgramDialog& ownerDialog)
    : juce::Thread ("UsbThread"), owner (ownerDialog), ownerRef (&ownerDialog)
{
}

void ProgramDialog::UsbThread::fileProgress (FileStep state, uint16_t progress)
{
    file->state.store (state, std::memory_order_relaxed);
    file->progress.store (progress, std::memory_order_relaxed);
    (new FileRedrawRowMessage (ownerRef, fileIndex))->post();
}

bool ProgramDialog::UsbThread::pauseBetweenPolls (unsigned milliseconds)
{
    wait ((int) milliseconds);
    return ! threadShouldExit();
}

void ProgramDialog::UsbThread::run()
{
    auto* message = new ThreadDoneMessage (ownerRef, {}, false);
    if (range != nullptr && file != nullptr && device != nullptr)
    {
        message->result = UpdateEngine::programFile (*range, *file, *device, *this, message->trouble);
        message->success = message->result == UpdateEngine::FileResult::verified;
        message->text = UpdateWords::fileTrouble (*file, message->trouble, UpdateWords::windowReconnectAdvice);
    }
    else
    {
        message->trouble.kind = UpdateEngine::Trouble::Kind::gone;
    }
    // The last thing a run does.
    message->post();
}

//==============================================================================
// Messages from the worker

void ProgramDialog::FileRedrawRowMessage::messageCallback()
{
    if (auto* dialog = owner.getComponent())
        dialog->fileList->repaintRow (row);
}

void ProgramDialog::ThreadDoneMessage::messageCallback()
{
    auto* dialog = owner.getComponent();
    if (dialog == nullptr || dialog->update == nullptr)
        return;

    // The run that posted this message returns right after posting it.
    dialog->thread.waitForThreadToExit (-1);
    dialog->workerOwnsDevice = false;

    // The file is closed (FileEnd), then the update goes on or ends as the engine says.
    dialog->workerText = text;
    dialog->update->fileDone (result, trouble);
    dialog->driveUpdate();
}

void ProgramDialog::endFailed (const juce::String& text)
{
    startButton->setButtonText ("Retry Programming");
    startButton->setVisible (true);
    if (text.isNotEmpty())
        showComment (text, errorTextColour);
    refreshButton->setVisible (true);
    deviceCombo->setEnabled (true);
}

void ProgramDialog::reportStartFailure()
{
    if (selectedProgrammer == nullptr || quitting())
        return;
    const auto& device = *selectedProgrammer->device;
    if (! device.isValid())
        showComment ("The device is not connected. Connect it and press Refresh.", errorTextColour);
    else
        showComment ("The device refused to start the update (error " + juce::String (device.getReplyStatus()) + ").",
                     errorTextColour);
}

void ProgramDialog::stopWorker()
{
    thread.signalThreadShouldExit();
    thread.notify(); // cuts short a wait between polls
    if (thread.waitForThreadToExit (requestGraceMs))
        return;
    if (thread.rpc != nullptr)
        thread.rpc->cancelTransfers();
    thread.waitForThreadToExit (-1);
}

bool ProgramDialog::quitting()
{
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    return messageManager != nullptr && messageManager->hasStopMessageBeenSent();
}

void ProgramDialog::showComment (const juce::String& text, juce::Colour colour)
{
    commentEditor->setColour (juce::TextEditor::textColourId, colour);
    commentEditor->setText (text, false);
    commentEditor->applyColourToAllText (colour, true);
    commentEditor->setVisible (true);
}

//==============================================================================
// Branding texts

void ProgramDialog::loadBrandingTexts()
{
    if (auto stream = ArchiveLocation::openBranding())
        loadBrandingTexts (*stream);
}

void ProgramDialog::loadBrandingTexts (juce::InputStream& zipStream)
{
    juce::ZipFile brandingZip (zipStream);

    for (int i = 0; i < brandingZip.getNumEntries(); ++i)
    {
        std::unique_ptr<juce::InputStream> entryStream (brandingZip.createStreamForEntry (i));
        if (entryStream == nullptr)
            continue;

        juce::MemoryBlock bytes;
        entryStream->readIntoMemoryBlock (bytes);
        if (bytes.isEmpty())
            continue;

        // The text ends at the first NUL byte.
        const auto* data = static_cast<const char*> (bytes.getData());
        const auto length = strnlen (data, bytes.getSize());
        const auto text = juce::String::fromUTF8 (data, (int) length);
        const auto name = brandingZip.getEntry (i)->filename;

        if (name.equalsIgnoreCase ("AppTitle"))
        {
            appTitle = text;
            // Not yet inside the window while it is being constructed: the main
            // window is then the only top-level window.
            auto* window = dynamic_cast<juce::TopLevelWindow*> (getTopLevelComponent());
            if (window == nullptr && juce::TopLevelWindow::getNumTopLevelWindows() > 0)
                window = juce::TopLevelWindow::getTopLevelWindow (0);
            if (window != nullptr)
                window->setName (appTitle);
        }
        else if (name.equalsIgnoreCase ("WelcomeText"))
            welcomeText = text;
        else if (name.equalsIgnoreCase ("SuccessText"))
            successText = text;
        else
            Alerts::showMessage (Alerts::Icon::warning, "Decoding", name + ":\n" + text);
    }

    if (welcomeText.isNotEmpty())
    {
        // While the dialog is being built, the constructor posts it at its end.
        if (constructed)
            postMessage (new AlertMessage (appTitle, welcomeText));
        welcomeButton->setVisible (true);
    }
}
