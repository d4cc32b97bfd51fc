// The dialog's work with the device: the device search, the range check and
// the update, both run by the session that owns the chosen device, the wait
// window while it polls a busy device, the session's messages, and the branding
// texts.

#include "ProgramDialog.h"

#include "ArchiveLocation.h"
#include "BrandingZip.h"
#include "UpdateWords.h"
#include "VireoRpcPlatform.h"

namespace
{
const juce::Colour errorTextColour (0xffff0000);
const juce::Colour doneTextColour (0xff90ee90);

juce::String deviceText (const char* text)
{
    return text != nullptr ? UpdateWords::oneLine (UpdateEngine::fromLatin1 (text, std::strlen (text)))
                           : juce::String();
}

// The devices' labels as the choice lists them, one a line. Two devices of the
// same kind would read the same: each of those carries its serial number, or
// where it sits when it has none, or else its number among them.
juce::StringArray distinctLabels (const std::vector<const VireoRpc::UsbDevice*>& devices)
{
    juce::StringArray labels;
    for (const auto* device : devices)
        labels.add (UpdateWords::oneLine (UpdateEngine::labelOf (*device)));

    juce::StringArray result (labels);
    for (int k = 0; k < labels.size(); ++k)
    {
        int sameBefore = 0;
        int same = 0;
        for (int j = 0; j < labels.size(); ++j)
            if (labels[j] == labels[k])
            {
                ++same;
                sameBefore += j < k ? 1 : 0;
            }
        if (same < 2)
            continue;

        const auto serial = deviceText (devices[(size_t) k]->getSerialNumber());
        const auto place = deviceText (devices[(size_t) k]->getLocation());
        if (serial.isNotEmpty())
            result.set (k, labels[k] + " (" + serial + ")");
        else if (place.isNotEmpty())
            result.set (k, labels[k] + " at " + place);
        else
            result.set (k, labels[k] + " (" + juce::String (sameBefore + 1) + ")");
    }
    return result;
}
} // namespace

//==============================================================================
// Device search

void ProgramDialog::RefreshDevice()
{
    // The session still uses the chosen device until its end has been taken.
    if (sessionBusy)
        return;

    if (thread.rpc == nullptr)
        thread.rpc.reset (createPlatformRpc());

    resetForSearch();
    if (! findProgrammers())
        return;

    deviceCombo->clear (juce::dontSendNotification);
    if (devicesNotAnswering > 0)
        showComment (UpdateWords::notAnswering (devicesNotAnswering, ", then press Refresh."), errorTextColour);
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
    resized();

    selectedProgrammer = nullptr;
    // The session goes before the device it was made for.
    thread.session.reset();
    sessionEntry = nullptr;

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

    // The list takes over both references of each device found; those that did
    // not answer are told about.
    devicesNotAnswering = UpdateEngine::discoverDevices (*thread.rpc, *enumerator, {},
                                                         [this] (auto&& device, auto&& programmer) {
                                                             programmers.append (device.release(),
                                                                                 programmer.release());
                                                         });
    return true;
}

void ProgramDialog::explainNoDevice()
{
    if (thread.rpc->getDevicesDeniedAccess() > 0)
    {
        deviceCombo->setTextWhenNothingSelected ("No permission to use the Device");
        showComment (UpdateWords::asSentence (UpdateWords::noPermission (", then press Refresh.")), errorTextColour);
        return;
    }
    deviceCombo->setTextWhenNothingSelected ("No compatible Device");
}

void ProgramDialog::listProgrammers()
{
    std::vector<const VireoRpc::UsbDevice*> devices;
    for (int k = 0; k < programmers.count; ++k)
        devices.push_back (programmers.entries[k].device);
    const auto labels = distinctLabels (devices);
    for (int k = 0; k < programmers.count; ++k)
        if (labels[k].isNotEmpty()) // the combo box takes no empty items
            deviceCombo->addItem (labels[k], k + 1);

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

UpdateSession& ProgramDialog::sessionForChoice()
{
    if (thread.session == nullptr || sessionEntry != selectedProgrammer)
    {
        thread.session.reset();
        thread.session = std::make_unique<UpdateSession> (*selectedProgrammer->programmer, *selectedProgrammer->device,
                                                          thread);
        sessionEntry = selectedProgrammer;
    }
    return *thread.session;
}

void ProgramDialog::checkRanges()
{
    startButton->setEnabled (false);

    if (selectedProgrammer == nullptr)
        return;

    // The device's RangeCheck request, with the wait window while it is busy;
    // the match follows once the device has taken it, whatever it answered.
    if (! sessionForChoice().checkRange())
        return;
    sessionBusy = true;
    updating = false;
    refreshButton->setEnabled (false);
}

void ProgramDialog::matchRanges()
{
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
// Programming

void ProgramDialog::showEnding (const UpdateEngine::Update::Result& result)
{
    using Kind = UpdateEngine::Update::Result::Kind;
    switch (result.kind)
    {
        case Kind::verified:
            startButton->setVisible (false);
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
            // Nothing reached the device's memory: the controls are as before the start.
            if (! result.atState && result.file >= 0)
            {
                zip.files[result.file].state.store (Failed, std::memory_order_relaxed);
                fileList->repaintRow (result.file);
            }
            return endNotStarted (UpdateWords::outcome (result, zip, UpdateWords::windowReconnectAdvice));

        case Kind::cancelled:
        case Kind::failed: return endFailed (UpdateWords::outcome (result, zip, UpdateWords::windowReconnectAdvice));
    }
}

ProgramDialog::UsbThread::UsbThread (ProgramDialog& ownerDialog) : owner (ownerDialog), ownerRef (&ownerDialog)
{
}

void ProgramDialog::UsbThread::onMessageThread (std::function<void (ProgramDialog&)> f)
{
    juce::MessageManager::callAsync ([dialog = ownerRef, f = std::move (f)] {
        if (auto* d = dialog.getComponent())
            f (*d);
    });
}

void ProgramDialog::UsbThread::stateBusy (VireoProgrammer::eProgramState, const juce::String& status)
{
    onMessageThread ([status] (ProgramDialog& d) {
        if (d.waitWindow == nullptr)
            d.waitWindow = Alerts::openWaitWindow (waitWindowTitle, status);
    });
}

void ProgramDialog::UsbThread::stateProgress (VireoProgrammer::eProgramState, uint16_t progress)
{
    onMessageThread ([progress] (ProgramDialog& d) {
        if (d.waitWindow != nullptr)
            d.waitWindow->setProgress (progress / 100.0);
    });
}

void ProgramDialog::UsbThread::stateStatus (VireoProgrammer::eProgramState, const juce::String& status)
{
    onMessageThread ([status] (ProgramDialog& d) {
        if (d.waitWindow != nullptr)
            d.waitWindow->setStatusMessage (status);
    });
}

void ProgramDialog::UsbThread::stateSettled (VireoProgrammer::eProgramState)
{
    onMessageThread ([] (ProgramDialog& d) { d.waitWindow.reset(); });
}

void ProgramDialog::UsbThread::rangeCheckDone (bool)
{
    onMessageThread ([] (ProgramDialog& d) {
        d.sessionIdle();
        // A choice made meanwhile is checked now; otherwise the files are matched.
        if (d.choiceDuringCheck)
        {
            d.choiceDuringCheck = false;
            d.comboBoxChanged (d.deviceCombo.get());
            if (d.sessionBusy)
                return;
        }
        if (d.selectedProgrammer != nullptr)
            d.matchRanges();
    });
}

void ProgramDialog::UsbThread::fileStarting (uint32_t index)
{
    onMessageThread ([index] (ProgramDialog& d) { d.currentFileIndex = (int) index; });
}

void ProgramDialog::UsbThread::fileProgress (uint32_t index, FileStep step, uint16_t progress)
{
    auto& file = owner.zip.files[index];
    file.state.store (step, std::memory_order_relaxed);
    file.progress.store (progress, std::memory_order_relaxed);
    (new FileRedrawRowMessage (ownerRef, (int) index))->post();
}

void ProgramDialog::UsbThread::fileEnded (uint32_t index, UpdateEngine::FileResult result, const UpdateEngine::Trouble&)
{
    // Every file verified: the update's end comes next, and the start button is
    // no longer needed.
    if (result == UpdateEngine::FileResult::verified && index + 1 == owner.zip.count)
        onMessageThread ([] (ProgramDialog& d) {
            if (d.thread.session != nullptr && ! d.thread.session->isCancelled())
                d.startButton->setVisible (false);
        });
}

void ProgramDialog::UsbThread::restartAsked()
{
    onMessageThread ([] (ProgramDialog& d) {
        const bool restart = Alerts::askOkCancel (Alerts::Icon::info, "Programming completed successfully",
                                                  "Press OK to restart the device.");
        if (d.thread.session != nullptr)
            d.thread.session->answerRestart (restart);
    });
}

void ProgramDialog::UsbThread::updateEnded (UpdateEngine::Outcome, const UpdateEngine::Update::Result& result)
{
    // The last thing an update does.
    (new ThreadDoneMessage (ownerRef, result))->post();
}

//==============================================================================
// Messages from the session

void ProgramDialog::FileRedrawRowMessage::messageCallback()
{
    if (auto* dialog = owner.getComponent())
        dialog->fileList->repaintRow (row);
}

void ProgramDialog::ThreadDoneMessage::messageCallback()
{
    auto* dialog = owner.getComponent();
    if (dialog == nullptr)
        return;
    dialog->sessionIdle();
    dialog->startButton->setEnabled (true);
    dialog->showEnding (result);
}

void ProgramDialog::sessionIdle()
{
    sessionBusy = false;
    updating = false;
    waitWindow.reset();
    refreshButton->setEnabled (true);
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

void ProgramDialog::endNotStarted (const juce::String& text)
{
    endFailed (text);
    startButton->setButtonText ("Start Programming");
}

void ProgramDialog::showComment (const juce::String& text, juce::Colour colour)
{
    commentEditor->setColour (juce::TextEditor::textColourId, colour);
    commentEditor->setText (text, false);
    commentEditor->applyColourToAllText (colour, true);
    commentEditor->setVisible (true);
    resized();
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
    for (const auto& [name, text] : BrandingZip::readEntries (zipStream))
    {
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
