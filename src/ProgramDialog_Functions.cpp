// The dialog's work with the device: the device search, the range check, the
// state requests with their wait window, the programming worker and its messages,
// and the branding texts.

#include "ProgramDialog.h"

#include "VireoRpcCore.h"
#include "VireoRpcPlatform.h"

#if JUCE_LINUX
#include "ElfSections.h"
#elif JUCE_MAC
#include "MacBundle.h"
#elif JUCE_WINDOWS
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace
{
const juce::Colour errorTextColour (0xffff0000);
const juce::Colour doneTextColour (0xff90ee90);

constexpr uint16_t operationComplete = 0xFFFF;
// The request frame carries a block's size in bytes and the block count in 16 bits.
constexpr unsigned maxFragmentWords = 32767;
constexpr unsigned maxBlocksPerRequest = 65535;
constexpr unsigned maxChunkBytes = 131072;

// A branding zip that is a file of its own; null when it is missing, a folder or empty.
std::unique_ptr<juce::InputStream> openZipFile (const juce::File& zip)
{
    if (! zip.existsAsFile() || zip.getSize() == 0)
        return nullptr;
    auto stream = std::make_unique<juce::FileInputStream> (zip);
    if (! stream->openedOk())
        return nullptr;
    return stream;
}

// The loose zip beside the program file, for a program that carries none.
std::unique_ptr<juce::InputStream> openLooseBrandingZip (const juce::File& program)
{
    return openZipFile (program.getSiblingFile ("VireoUpdater.zip"));
}

// Where the branding zip lies on this platform; null when there is none.
std::unique_ptr<juce::InputStream> openBrandingZip()
{
#if JUCE_LINUX
    // Inside the program file as a section of its own, else VireoUpdater.zip beside it.
    const auto program = ElfSections::runningProgramFile();
    juce::MemoryBlock embedded;
    if (ElfSections::loadSection (program, ElfSections::brandingSectionName, embedded))
    {
        if (embedded.isEmpty())
            return nullptr;
        return std::make_unique<juce::MemoryInputStream> (std::move (embedded));
    }
    return openLooseBrandingZip (program);
#elif JUCE_WINDOWS
    // The program's RCDATA resource "VireoUpdater" in the neutral language,
    // else VireoUpdater.zip beside the program.
    if (HRSRC found = FindResourceExW (nullptr, MAKEINTRESOURCEW (10), L"VireoUpdater",
                                       MAKELANGID (LANG_NEUTRAL, SUBLANG_NEUTRAL)))
    {
        const DWORD size = SizeofResource (nullptr, found);
        const HGLOBAL loaded = size != 0 ? LoadResource (nullptr, found) : nullptr;
        const void* bytes = loaded != nullptr ? LockResource (loaded) : nullptr;
        if (bytes == nullptr)
            return nullptr;
        return std::make_unique<juce::MemoryInputStream> (bytes, (size_t) size, true);
    }
    return openLooseBrandingZip (juce::File::getSpecialLocation (juce::File::currentExecutableFile));
#elif JUCE_MAC
    // Contents/Resources/VireoUpdater.rsc of the application bundle.
    return openZipFile (MacBundle::brandingZip (juce::File::getSpecialLocation (juce::File::currentApplicationFile)));
#endif
}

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

    for (; enumerator->isValid(); enumerator->next())
    {
        VireoRpcHeld<VireoRpc::UsbDevice> device { enumerator->getDevice() };
        if (device == nullptr)
            continue;

        // Discovery's two questions (what they are for is said with the core's
        // commands); their replies are not used.
        using Commands = VireoRpcCore::VireoProgrammer_Core;
        if (device->UsbTransact (Commands::CmdHello, nullptr, 0, nullptr, 0, 0) && device->getReplyWordCount() >= 1)
            device->UsbTransact (Commands::CmdIdentify, nullptr, 0, nullptr, 0, 0);

        // A device without a programmer is let go with its holder.
        if (auto* programmer = thread.rpc->getProgrammer (device.get()))
            programmers.append (device.release(), programmer);
    }
    return true;
}

void ProgramDialog::explainNoDevice()
{
    if (getDevicesDeniedAccess (*thread.rpc) > 0)
    {
        deviceCombo->setTextWhenNothingSelected ("No permission to use the Device");
        showComment ("A compatible device is attached, but this user may not use it. Install the udev rule "
                     "70-vireo-updater.rules that comes with the program into /etc/udev/rules.d, "
                     "plug the device in again and press Refresh.",
                     errorTextColour);
        return;
    }
    deviceCombo->setTextWhenNothingSelected ("No compatible Device");
}

juce::String ProgramDialog::labelOf (const VireoRpc::UsbDevice& device)
{
    if (device.getProductName() != nullptr)
        return fromLatin1 (device.getProductName(), std::strlen (device.getProductName()));
    if (device.getManufacturerName() != nullptr)
        return fromLatin1 (device.getManufacturerName(), std::strlen (device.getManufacturerName()));
    return juce::String::formatted ("VID:%04X PID:%04X", (unsigned) device.getVendorID(),
                                    (unsigned) device.getProductID());
}

void ProgramDialog::listProgrammers()
{
    for (int k = 0; k < programmers.count; ++k)
    {
        const auto label = labelOf (*programmers.entries[k].device);
        if (label.isNotEmpty())   // the combo box takes no empty items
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

    auto& programmer = *selectedProgrammer->programmer;
    const unsigned rangeCount = programmer.getNumRanges();
    juce::StringArray messages;

    for (uint32_t i = 0; i < zip.count; ++i)
    {
        auto& file = zip.files[i];
        const VireoProgrammer::RangeInfo* match = nullptr;
        for (unsigned j = 0; j < rangeCount && match == nullptr; ++j)
        {
            const auto* range = programmer.getRange ((int) j);
            if (range->targetType == file.target && range->start == file.address)
            {
                match = range;
                file.rangeIndex = (uint16_t) j;
            }
        }

        if (match == nullptr)
        {
            messages.add ("No valid Range for " + fileLabel (file)
                          + juce::String::formatted (" (%04X/%08X)", (unsigned) file.target, (unsigned) file.address));
            continue;
        }

        // A range that ends before it starts has no room at all (rather than the
        // room of a wrapped-around subtraction).
        const uint64_t words = ((uint64_t) file.size + 1) / 2;
        const uint64_t room = match->end >= file.address ? (uint64_t) (match->end - file.address) : 0;
        if (words > room)
            messages.add (fileLabel (file) + " too large for target");
    }

    if (! messages.isEmpty())
    {
        Alerts::showMessage (Alerts::Icon::warning, "Incompatible Device", messages.joinIntoString ("\n"));
        return;
    }

    zip.sortFilesByRange();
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
    record.progress = operationComplete;
    record.waitMs = 50;
    record.value = value;

    if (! programmer.programState (state, record))
        return false;

    const uint32_t firstValue = record.value;
    if (record.progress != operationComplete)
    {
        ProgramStateTask task (state, programmer, record);
        task.rpc = thread.rpc.get();
        waitingForDevice = true;
        Alerts::runWaitWindow (ProgramStateTask::windowTitle, task.getInitialStatus(), task);
        waitingForDevice = false;

        if (choiceDuringWait)
        {
            choiceDuringWait = false;
            juce::MessageManager::callAsync ([dialog = juce::Component::SafePointer<ProgramDialog> (this)]
                                             {
                                                 if (dialog != nullptr)
                                                     dialog->comboBoxChanged (dialog->deviceCombo.get());
                                             });
        }
    }

    value = firstValue;
    return true;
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
        cancelPendingTransfers (*rpc);
}

juce::String ProgramDialog::ProgramStateTask::getInitialStatus() const
{
    return fromLatin1 (record.text, sizeof (record.text));
}

void ProgramDialog::ProgramStateTask::run (Alerts::WaitProgress& progress)
{
    // The window asks its thread to exit when the application quits: the polls
    // stop then, between two requests.
    auto* pollingThread = juce::Thread::getCurrentThread();
    for (;;)
    {
        progress.setProgress (record.progress / 100.0);
        if (record.waitMs != 0)
        {
            if (pollingThread != nullptr)
                pollingThread->wait (record.waitMs);
            else
                juce::Thread::sleep (record.waitMs);
        }
        if (pollingThread != nullptr && pollingThread->threadShouldExit())
            return;

        // The device gets its own last reply back, with the status line cleared.
        record.text[0] = 0;
        if (! programmer.programState (state, record))
            return;

        const auto status = fromLatin1 (record.text, sizeof (record.text));
        if (status.isNotEmpty())
            progress.setStatusMessage (status);

        if (record.progress == operationComplete)
            return;
    }
}

//==============================================================================
// Programming

bool ProgramDialog::programFile (unsigned index)
{
    if (index >= zip.count || selectedProgrammer == nullptr || quitting())
        return false;

    auto& programmer = *selectedProgrammer->programmer;
    auto& file = zip.files[index];
    if (file.rangeIndex >= programmer.getNumRanges())
        return false;

    thread.range = programmer.getRange (file.rangeIndex);

    uint32_t value = thread.range->start;
    if (! runProgramState (VireoProgrammer::FileStart, value))
        return false;

    currentFileIndex = (int) index;
    thread.fileIndex = (int) index;
    thread.file = &file;
    thread.device = selectedProgrammer->device;

    // The previous run posted its end message as its last step; let it return
    // before the thread object is started again.
    thread.waitForThreadToExit (-1);
    workerOwnsDevice = true;
    thread.startThread();
    return true;
}

ProgramDialog::UsbThread::UsbThread (ProgramDialog& ownerDialog)
    : juce::Thread ("UsbThread"), owner (ownerDialog), ownerRef (&ownerDialog)
{
}

void ProgramDialog::UsbThread::setRow (RowState state, uint16_t progress)
{
    file->state.store (state, std::memory_order_relaxed);
    file->progress.store (progress, std::memory_order_relaxed);
    (new FileRedrawRowMessage (ownerRef, fileIndex))->post();
}

void ProgramDialog::UsbThread::finish (bool success, const juce::String& text)
{
    (new ThreadDoneMessage (ownerRef, text, success))->post();
}

juce::String ProgramDialog::UsbThread::loadSource (juce::HeapBlock<uint8_t>& decompressed)
{
    if (file->storedSize == 0)
        return {};

    juce::HeapBlock<uint8_t> stored (file->storedSize);
    if (! file->readStored (0, stored.get(), file->storedSize))
        return "Can not access source data";

    decompressed.malloc (juce::jmax (1u, file->size));
    const int produced = MemUnZip (stored.get(), file->storedSize, decompressed.get(), file->size);
    // A block that yields fewer bytes than the file's size would leave the rest of
    // the file undefined: refused like a broken block.
    if (produced <= 0 || (uint32_t) produced != file->size)
    {
        decompressed.free();
        return "Error decompressing block";
    }
    return {};
}

ProgramDialog::UsbThread::ChunkPlan ProgramDialog::UsbThread::planChunks (unsigned fragmentWords, uint64_t fileWords)
{
    // As many whole blocks as fit in 128 KiB, halved until the file spans at least
    // ten chunks, so that its row moves in at least ten steps; the halving stops
    // below five blocks, where a request would carry too little for its round trip.
    unsigned blocks = maxChunkBytes / (2 * fragmentWords);
    while (blocks >= 5 && 10ull * blocks * fragmentWords > fileWords)
        blocks /= 2;
    // A request frame counts its blocks in 16 bits.
    blocks = juce::jmin (blocks, maxBlocksPerRequest);
    return { fragmentWords, blocks, (uint64_t) blocks * fragmentWords };
}

void ProgramDialog::UsbThread::run()
{
    bytesDone = 0;
    if (range == nullptr || file == nullptr)
    {
        finish (false, {});
        return;
    }

    const unsigned fragmentWords = range->getFragmentWordSize();
    if (fragmentWords == 0 || fragmentWords > maxFragmentWords)
    {
        finish (false, "The device reports a data block of " + juce::String (fragmentWords)
                           + " words and can not be programmed with it");
        return;
    }

    // The last byte of a file of odd size travels in a word of its own, padded with 0xFF.
    const uint64_t fileWords = ((uint64_t) file->size + 1) / 2;
    const auto plan = planChunks (fragmentWords, fileWords);

    juce::HeapBlock<uint8_t> decompressed;
    const auto sourceError = loadSource (decompressed);
    if (sourceError.isNotEmpty())
    {
        finish (false, sourceError);
        return;
    }

    juce::String failureText;
    if (! range->programBegin (range->start))
    {
        carryOn (false, "writing", failureText);
        finish (false, failureText);
        return;
    }

    setRow (Transferring, 0);
    const bool ok = sendChunks (plan, fileWords, decompressed.get(), failureText) && completeFile (failureText);

    setRow (ok ? Succeeded : Failed, (uint16_t) file->progress.load (std::memory_order_relaxed));
    decompressed.free();
    finish (ok, failureText);
}

bool ProgramDialog::UsbThread::sendChunks (const ChunkPlan& plan, uint64_t fileWords, const uint8_t* decompressed,
                                           juce::String& failureText)
{
    const unsigned blockBytes = 2 * plan.fragmentWords;
    // The file's words, cut at the range's end.
    const uint64_t end = juce::jmin ((uint64_t) range->start + fileWords, (uint64_t) range->end);

    juce::HeapBlock<uint8_t> chunk ((size_t) plan.chunkWords * 2);
    uint64_t cursor = range->start;   // word address
    uint64_t sourceOffset = 0;        // bytes
    while (cursor < end)
    {
        if (! carryOn (true, "writing", failureText))
            return false;

        // A short last chunk is padded with 0xFF to whole blocks.
        const uint64_t words = juce::jmin (end - cursor, plan.chunkWords);
        const uint32_t bytes = (uint32_t) juce::jmin (words * 2, (uint64_t) file->size - sourceOffset);
        std::memset (chunk.get(), 0xFF, (size_t) plan.chunkWords * 2);
        if (decompressed != nullptr)
            std::memcpy (chunk.get(), decompressed + sourceOffset, bytes);
        else if (! file->readStored ((uint32_t) sourceOffset, chunk.get(), bytes))
        {
            failureText = "Can not access source data";
            return false;
        }

        const auto blocks = (unsigned) ((words * 2 + blockBytes - 1) / blockBytes);
        if (! carryOn (range->programBlock (chunk.get(), plan.fragmentWords, blocks), "writing", failureText))
            return false;

        bytesDone += bytes;
        setRow (Transferring, (uint16_t) (bytesDone * 100.0 / file->size));
        cursor += words;
        sourceOffset += words * 2;
    }
    return true;
}

juce::String ProgramDialog::deviceTrouble (const VireoRpc::UsbDevice& device, const char* activity)
{
    if (! device.isValid())
        return "the device stopped answering. Check the cable and press Refresh.";
    return "the device reported error " + juce::String (device.getReplyStatus()) + " while " + activity + ".";
}

bool ProgramDialog::UsbThread::carryOn (bool requestSucceeded, const char* activity, juce::String& failureText)
{
    if (! requestSucceeded)
    {
        failureText = fileLabel (*file) + ": "
                      + (device != nullptr ? deviceTrouble (*device, activity) : juce::String ("the device failed."));
        return false;
    }
    if (threadShouldExit())
    {
        failureText = fileLabel (*file) + ": programming was cancelled.";
        return false;
    }
    return true;
}

bool ProgramDialog::UsbThread::pollUntilComplete (RowState busyState, uint16_t& progress, const uint16_t& waitMs,
                                                  const char* activity, const std::function<bool()>& ask,
                                                  juce::String& failureText)
{
    // Every request goes out preset to "complete", so that a status-0 answer ends the wait.
    progress = operationComplete;
    if (! carryOn (ask(), activity, failureText))
        return false;
    while (progress != operationComplete)
    {
        setRow (busyState, progress);
        wait (waitMs);
        if (! carryOn (true, activity, failureText))
            return false;
        progress = operationComplete;
        if (! carryOn (ask(), activity, failureText))
            return false;
    }
    return true;
}

bool ProgramDialog::UsbThread::completeFile (juce::String& failureText)
{
    if (! carryOn (range->programEnd(), "writing", failureText))
        return false;

    VireoProgrammer::Finalize finalize;
    if (! pollUntilComplete (Completing, finalize.progress, finalize.waitMs, "writing",
                             [&] { return range->programmingFinalize (finalize); }, failureText))
        return false;
    if (! carryOn (range->programmingDone(), "writing", failureText))
        return false;

    VireoProgrammer::Verify verify;
    return pollUntilComplete (Verifying, verify.progress, verify.waitMs, "verifying",
                              [&] { return range->programmingVerify (verify); }, failureText);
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
    if (dialog == nullptr)
        return;

    // The run that posted this message returns right after posting it.
    dialog->thread.waitForThreadToExit (-1);
    dialog->workerOwnsDevice = false;

    uint32_t value = dialog->thread.range != nullptr ? dialog->thread.range->start : 0;
    dialog->runProgramState (VireoProgrammer::FileEnd, value);

    if (! success)
    {
        dialog->endFailed (text);
        return;
    }

    // A cancel that came after the run's last request still ends the update.
    if (dialog->cancelRequested)
    {
        dialog->endFailed ("Programming was cancelled.");
        return;
    }

    const auto next = (unsigned) dialog->currentFileIndex + 1;
    if (next >= dialog->zip.count)
    {
        dialog->finishUpdate();
        return;
    }

    if (dialog->programFile (next))
        return;

    // Files remain that were never programmed: the update has failed.
    dialog->endFailed (fileLabel (dialog->zip.files[next]) + ": "
                       + deviceTrouble (*dialog->selectedProgrammer->device, "starting it"));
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
    if (selectedProgrammer != nullptr && ! selectedProgrammer->device->isValid())
        showComment ("The device is not connected. Connect it and press Refresh.", errorTextColour);
}

bool ProgramDialog::quitting()
{
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    return messageManager != nullptr && messageManager->hasStopMessageBeenSent();
}

void ProgramDialog::finishUpdate()
{
    // Every file has been verified; the update is done once the device has taken
    // its end. Without that, nothing is reported as done.
    startButton->setVisible (false);
    commentEditor->setVisible (true);

    uint32_t value = 0;
    if (! runProgramState (VireoProgrammer::UpdateEnd, value))
    {
        endFailed ("The update could not be completed: "
                   + deviceTrouble (*selectedProgrammer->device, "completing the update"));
        return;
    }

    value = 0;
    if (runProgramState (VireoProgrammer::RestartQuery, value) && value != 0
        && Alerts::askOkCancel (Alerts::Icon::info, "Programming completed successfully",
                                "Press OK to restart the device."))
    {
        uint32_t restartValue = 0;
        runProgramState (VireoProgrammer::Restart, restartValue);
    }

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
    if (auto stream = openBrandingZip())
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
