// The device-facing steps of an update: labels, the range check, state requests
// and their polls, one file's request sequence and the order of a whole update.

#include "UpdateEngine.h"

#include "FileContents.h"

#include <cstring>
#include <functional>
#include <optional>

namespace
{
constexpr unsigned maxChunkBytes = 131072;
constexpr unsigned maxFragmentWords = VireoRpc::VireoProgrammer::maxFragmentWords;
constexpr unsigned maxBlocksPerRequest = VireoRpc::VireoProgrammer::maxBlocksPerRequest;
} // namespace

bool UpdateEngine::Listener::pauseBetweenPolls (unsigned milliseconds)
{
    juce::Thread::sleep ((int) milliseconds);
    return ! cancelled();
}

//==============================================================================
// Labels

juce::String UpdateEngine::fromLatin1 (const char* text, size_t maxBytes)
{
    juce::String result;
    for (size_t i = 0; i < maxBytes && text[i] != 0; ++i)
        result += juce::String::charToString ((juce::juce_wchar) (uint8_t) text[i]);
    return result;
}

juce::String UpdateEngine::labelOf (const VireoRpc::UsbDevice& device)
{
    if (device.getProductName() != nullptr)
        return fromLatin1 (device.getProductName(), std::strlen (device.getProductName()));
    if (device.getManufacturerName() != nullptr)
        return fromLatin1 (device.getManufacturerName(), std::strlen (device.getManufacturerName()));
    return juce::String::formatted ("VID:%04X PID:%04X", (unsigned) device.getVendorID(),
                                    (unsigned) device.getProductID());
}

juce::String UpdateEngine::fileLabel (const NoxZip::ArchivedFile& file)
{
    return file.comment.isNotEmpty() ? file.comment : file.name;
}

UpdateEngine::Trouble UpdateEngine::troubleOf (const VireoRpc::UsbDevice& device, const char* activity)
{
    Trouble trouble;
    trouble.activity = activity;
    if (device.isValid())
    {
        trouble.kind = Trouble::Kind::refused;
        trouble.status = device.getReplyStatus();
    }
    else
    {
        trouble.kind = device.stoppedAnswering() ? Trouble::Kind::noAnswer : Trouble::Kind::gone;
    }
    return trouble;
}

//==============================================================================
// Discovery

int UpdateEngine::discoverDevices (VireoRpc& rpc, VireoRpc::Enumerator& enumerator,
                                   const std::function<bool (const juce::String& place)>& wanted, const Found& found,
                                   const NotAnswering& notAnsweringDevice)
{
    int notAnswering = 0;
    for (; enumerator.isValid(); enumerator.next())
    {
        if (wanted && ! wanted (juce::String (enumerator.getLocation())))
            continue;
        VireoRpcHeld<VireoRpc::UsbDevice> device { enumerator.getDevice() };
        if (device == nullptr)
            continue;
        VireoRpcHeld<VireoProgrammer> programmer { rpc.discoverProgrammer (device.get()) };
        if (programmer != nullptr)
            found (std::move (device), std::move (programmer));
        // One without a programmer is no update device; one whose discovery
        // failed is, but cannot be used now.
        else if (! device->isValid())
        {
            ++notAnswering;
            if (notAnsweringDevice)
                notAnsweringDevice (*device);
        }
    }
    return notAnswering;
}

//==============================================================================
// The range check

bool UpdateEngine::checkRanges (NoxZip& zip, const VireoProgrammer& programmer, juce::StringArray& messages)
{
    const unsigned rangeCount = programmer.getNumRanges();
    messages.clear();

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
        return false;

    zip.sortFilesByRange();
    return true;
}

namespace
{
// The trouble of a file's content that could not be had.
UpdateEngine::Trouble contentTrouble (NoxZip::ArchivedFile::ContentError error)
{
    using Error = NoxZip::ArchivedFile::ContentError;
    using Kind = UpdateEngine::Trouble::Kind;
    UpdateEngine::Trouble trouble;
    trouble.kind = error == Error::unreadable ? Kind::unreadable
                   : error == Error::mismatch ? Kind::mismatch
                                              : Kind::damaged;
    return trouble;
}
} // namespace

bool UpdateEngine::checkArchive (const NoxZip& zip, uint32_t& badFile, Trouble& trouble, FileContents* contents)
{
    for (uint32_t i = 0; i < zip.count; ++i)
    {
        const auto& file = zip.files[i];
        auto error = NoxZip::ArchivedFile::ContentError::none;
        if (file.storedSize != 0)
        {
            // Decoded for the check alone, or kept for the updates that send it.
            juce::HeapBlock<uint8_t> content;
            if (contents != nullptr)
                contents->get (file, error);
            else
                error = file.readContent (content);
        }
        else
        {
            // The stored bytes are read a chunk at a time while the file is sent:
            // they must all be there now, and match their checksum if they have one.
            error = file.checkStored();
        }
        if (error != NoxZip::ArchivedFile::ContentError::none)
        {
            badFile = i;
            trouble = contentTrouble (error);
            return false;
        }
    }
    return true;
}

//==============================================================================
// State requests

bool UpdateEngine::askState (const VireoProgrammer& programmer, eProgramState state, uint32_t value,
                             VireoProgrammer::ProgramState& record)
{
    record = {};
    record.progress = operationComplete;
    record.waitMs = 50;
    record.value = value;
    return programmer.programState (state, record);
}

bool UpdateEngine::pollState (const VireoProgrammer& programmer, eProgramState state,
                              VireoProgrammer::ProgramState& record, Listener& listener)
{
    while (record.progress != operationComplete)
    {
        listener.stateProgress (state, record.progress);
        if (! listener.pauseBetweenPolls (record.waitMs))
            return false;

        // The device gets its own last reply back, with the status line cleared.
        record.text[0] = 0;
        if (! programmer.programState (state, record))
            return false;

        const auto status = fromLatin1 (record.text, sizeof (record.text));
        if (status.isNotEmpty())
            listener.stateStatus (state, status);
    }
    return true;
}

bool UpdateEngine::requestState (const VireoProgrammer& programmer, eProgramState state, uint32_t& value,
                                 Listener& listener)
{
    VireoProgrammer::ProgramState record;
    if (! askState (programmer, state, value, record))
        return false;

    const uint32_t firstValue = record.value;
    if (record.progress != operationComplete)
    {
        listener.stateBusy (state, fromLatin1 (record.text, sizeof (record.text)));
        const bool completed = pollState (programmer, state, record, listener);
        listener.stateSettled (state);
        if (! completed)
            return false;
    }
    value = firstValue;
    return true;
}

//==============================================================================
// One file

UpdateEngine::ChunkPlan UpdateEngine::planChunks (unsigned fragmentWords, uint64_t fileWords)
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

// One file on its way into its range.
class UpdateEngine::FileRun
{
public:
    FileRun (const VireoProgrammer::RangeInfo& r, const NoxZip::ArchivedFile& f, const VireoRpc::UsbDevice& d,
             Listener& l, Trouble& t, FileContents* c)
        : range (r), file (f), device (d), listener (l), trouble (t), contents (c)
    {
    }

    FileResult run()
    {
        trouble = {};
        const unsigned fragmentWords = range.getFragmentWordSize();
        if (fragmentWords == 0 || fragmentWords > maxFragmentWords)
        {
            trouble.kind = Trouble::Kind::blockSize;
            trouble.fragmentWords = fragmentWords;
            return FileResult::notStarted;
        }

        // The last byte of a file of odd size travels in a word of its own, padded with 0xFF.
        const uint64_t fileWords = ((uint64_t) file.size + 1) / 2;
        const auto plan = planChunks (fragmentWords, fileWords);

        // A compressed file is decoded whole before anything is sent (here, or once
        // for every update that shares contents); a stored one is read a chunk at a time.
        juce::HeapBlock<uint8_t> decompressed;
        FileContents::Shared shared;
        const uint8_t* content = nullptr;
        if (file.storedSize != 0)
        {
            auto error = NoxZip::ArchivedFile::ContentError::none;
            if (contents != nullptr)
                shared = contents->get (file, error);
            else
                error = file.readContent (decompressed);
            if (error != NoxZip::ArchivedFile::ContentError::none)
            {
                trouble = contentTrouble (error);
                return FileResult::notStarted;
            }
            content = shared != nullptr ? shared->bytes.get() : decompressed.get();
        }

        if (! range.programBegin (range.start))
        {
            carryOn (false, "writing");
            return result;
        }

        setStep (Transferring, 0);
        const bool ok = sendChunks (plan, fileWords, content) && completeFile();
        setStep (ok ? Succeeded : Failed, lastProgress);
        return ok ? FileResult::verified : result;
    }

private:
    void setStep (FileStep step, uint16_t progress)
    {
        lastProgress = progress;
        listener.fileProgress (step, progress);
    }

    // Sends the file's words from the range's start; false when a request failed,
    // the source could not be read or a cancel came.
    bool sendChunks (const ChunkPlan& plan, uint64_t fileWords, const uint8_t* decompressed)
    {
        const unsigned blockBytes = 2 * plan.fragmentWords;
        // The file's words, cut at the range's end.
        const uint64_t end = juce::jmin ((uint64_t) range.start + fileWords, (uint64_t) range.end);

        juce::HeapBlock<uint8_t> chunk ((size_t) plan.chunkWords * 2);
        // A stored file is read a chunk at a time through one opening of the archive's file.
        std::optional<NoxZip::ArchivedFile::StoredBytes> stored;
        if (decompressed == nullptr)
            stored.emplace (file);
        uint64_t cursor = range.start; // word address
        uint64_t sourceOffset = 0;     // bytes
        uint64_t bytesDone = 0;
        while (cursor < end)
        {
            if (! carryOn (true, "writing"))
                return false;

            // A short last chunk is padded with 0xFF to whole blocks.
            const uint64_t words = juce::jmin (end - cursor, plan.chunkWords);
            const uint32_t bytes = (uint32_t) juce::jmin (words * 2, (uint64_t) file.size - sourceOffset);
            std::memset (chunk.get(), 0xFF, (size_t) plan.chunkWords * 2);
            if (decompressed != nullptr)
                std::memcpy (chunk.get(), decompressed + sourceOffset, bytes);
            else if (! stored->read ((uint32_t) sourceOffset, chunk.get(), bytes))
            {
                trouble = contentTrouble (NoxZip::ArchivedFile::ContentError::unreadable);
                result = FileResult::deviceFailed;
                return false;
            }

            const auto blocks = (unsigned) ((words * 2 + blockBytes - 1) / blockBytes);
            if (! carryOn (range.programBlock (chunk.get(), plan.fragmentWords, blocks), "writing"))
                return false;

            bytesDone += bytes;
            setStep (Transferring, (uint16_t) (bytesDone * 100.0 / file.size));
            cursor += words;
            sourceOffset += words * 2;
        }
        return true;
    }

    // Closes the file, polls finalize and then verify; true when the device verified it.
    bool completeFile()
    {
        if (! carryOn (range.programEnd(), "writing"))
            return false;

        VireoProgrammer::Finalize finalize;
        if (! pollUntilComplete (Completing, finalize.progress, finalize.waitMs, "writing",
                                 [&] { return range.programmingFinalize (finalize); }))
            return false;
        if (! carryOn (range.programmingDone(), "writing"))
            return false;

        VireoProgrammer::Verify verify;
        return pollUntilComplete (Verifying, verify.progress, verify.waitMs, "verifying",
                                  [&] { return range.programmingVerify (verify); });
    }

    // Repeats a record request while the device reports progress, which the file's step shows.
    bool pollUntilComplete (FileStep busyStep, uint16_t& progress, const uint16_t& waitMs, const char* activity,
                            const std::function<bool()>& ask)
    {
        // Every request goes out preset to "complete", so that a status-0 answer ends the wait.
        progress = operationComplete;
        if (! carryOn (ask(), activity))
            return false;
        while (progress != operationComplete)
        {
            setStep (busyStep, progress);
            const bool goOn = listener.pauseBetweenPolls (waitMs);
            if (! carryOn (true, activity, ! goOn))
                return false;
            progress = operationComplete;
            if (! carryOn (ask(), activity))
                return false;
        }
        return true;
    }

    // After each request: false when it failed or a cancel came meanwhile, with
    // why in trouble, so that a cancel ends the file once the request in
    // progress is done.
    bool carryOn (bool requestSucceeded, const char* activity, bool stopped = false)
    {
        if (! requestSucceeded)
        {
            trouble = troubleOf (device, activity);
            result = FileResult::deviceFailed;
            return false;
        }
        if (stopped || listener.cancelled())
        {
            trouble = {};
            trouble.kind = Trouble::Kind::cancelled;
            result = FileResult::cancelled;
            return false;
        }
        return true;
    }

    const VireoProgrammer::RangeInfo& range;
    const NoxZip::ArchivedFile& file;
    const VireoRpc::UsbDevice& device;
    Listener& listener;
    Trouble& trouble;
    FileContents* const contents;
    FileResult result = FileResult::deviceFailed;
    uint16_t lastProgress = 0;
};

UpdateEngine::FileResult UpdateEngine::programFile (const VireoProgrammer::RangeInfo& range,
                                                    const NoxZip::ArchivedFile& file, const VireoRpc::UsbDevice& device,
                                                    Listener& listener, Trouble& trouble, FileContents* contents)
{
    return FileRun (range, file, device, listener, trouble, contents).run();
}

//==============================================================================
// A whole update

UpdateEngine::Update::Update (const NoxZip& archive, const VireoProgrammer& programmerToUse,
                              const VireoRpc::UsbDevice& deviceToAsk)
    : zip (archive), programmer (programmerToUse), device (deviceToAsk)
{
    ask (VireoProgrammer::UpdateStart);
}

const UpdateEngine::VireoProgrammer::RangeInfo& UpdateEngine::Update::range() const
{
    return *programmer.getRange (zip.files[currentFile].rangeIndex);
}

uint32_t UpdateEngine::Update::stateValue() const
{
    // FileStart and FileEnd carry the start of the file's range.
    return currentState == VireoProgrammer::FileStart || currentState == VireoProgrammer::FileEnd ? range().start : 0;
}

void UpdateEngine::Update::ask (eProgramState state)
{
    step = Step::state;
    currentState = state;
}

void UpdateEngine::Update::finish (Result::Kind kind)
{
    step = Step::finished;
    outcome.kind = kind;
}

void UpdateEngine::Update::finishCancelled()
{
    outcome.trouble = {};
    outcome.trouble.kind = Trouble::Kind::cancelled;
    finish (Result::Kind::cancelled);
}

UpdateEngine::Update::Step UpdateEngine::Update::next()
{
    // After a cancel nothing new begins: neither the update, nor a file, nor its end.
    const bool begins = currentState == VireoProgrammer::UpdateStart || currentState == VireoProgrammer::FileStart
                        || currentState == VireoProgrammer::UpdateEnd;
    if (cancelRequested && step == Step::state && begins)
    {
        outcome.atState = true;
        outcome.state = currentState;
        finishCancelled();
    }
    return step;
}

// A state request that did not complete: why, and where the update stands.
void UpdateEngine::Update::failState (bool nothingBegun)
{
    outcome.atState = true;
    outcome.state = currentState;
    if (cancelRequested)
        return finishCancelled();
    outcome.trouble = troubleOf (device, currentState == VireoProgrammer::UpdateEnd ? "completing the update"
                                         : currentState == VireoProgrammer::FileEnd ? "closing it"
                                                                                    : "starting it");
    finish (nothingBegun ? Result::Kind::notStarted : Result::Kind::failed);
}

void UpdateEngine::Update::stateDone (bool completed, uint32_t value)
{
    if (step != Step::state)
        return;

    switch (currentState)
    {
        case VireoProgrammer::UpdateStart:
            if (! completed || cancelRequested)
                return failState (true);
            if (zip.count == 0)
                return ask (VireoProgrammer::UpdateEnd);
            currentFile = 0;
            outcome.file = 0;
            return ask (VireoProgrammer::FileStart);

        case VireoProgrammer::FileStart:
            outcome.file = (int) currentFile;
            // A file the device may have begun is closed again when a cancel came
            // meanwhile; otherwise the first file's start decides whether the
            // update began at all.
            if (cancelRequested)
            {
                fileResult = FileResult::cancelled;
                fileTrouble = {};
                fileTrouble.kind = Trouble::Kind::cancelled;
                return ask (VireoProgrammer::FileEnd);
            }
            if (! completed)
                return failState (currentFile == 0);
            step = Step::transferFile;
            return;

        case VireoProgrammer::FileEnd:
            // A device that went away or stopped answering while it closed a
            // verified file fails the update there, told of that file: the next
            // file's start would only fail at once. One that merely answers the
            // closing with an error status goes on to the next file.
            if (! completed && fileResult == FileResult::verified && ! device.isValid())
                return failState (false);
            // The file is closed whatever became of it; what it became decides.
            if (fileResult != FileResult::verified)
            {
                outcome.trouble = fileTrouble;
                return finish (fileResult == FileResult::cancelled || cancelRequested ? Result::Kind::cancelled
                                                                                      : Result::Kind::failed);
            }
            // A cancel that came after the file's last request still ends the update.
            if (cancelRequested)
            {
                outcome.atState = true;
                outcome.state = currentState;
                return finishCancelled();
            }
            if (currentFile + 1 < zip.count)
            {
                ++currentFile;
                outcome.file = (int) currentFile;
                return ask (VireoProgrammer::FileStart);
            }
            outcome.file = -1;
            return ask (VireoProgrammer::UpdateEnd);

        case VireoProgrammer::UpdateEnd:
            // Every file has been verified; the update is done once the device has
            // taken its end, and a cancel after that undoes nothing.
            if (! completed)
                return failState (false);
            return ask (VireoProgrammer::RestartQuery);

        case VireoProgrammer::RestartQuery:
            if (completed && value != 0 && ! cancelRequested)
            {
                step = Step::askRestart;
                return;
            }
            return finish (Result::Kind::verified);

        case VireoProgrammer::Restart: outcome.restarted = completed; return finish (Result::Kind::verified);

        case VireoProgrammer::RangeCheck: return;
    }
}

void UpdateEngine::Update::fileDone (FileResult result, const Trouble& trouble)
{
    if (step != Step::transferFile)
        return;
    fileResult = result;
    fileTrouble = trouble;
    ask (VireoProgrammer::FileEnd);
}

void UpdateEngine::Update::restartAnswered (bool restart)
{
    if (step != Step::askRestart)
        return;
    if (restart)
        return ask (VireoProgrammer::Restart);
    finish (Result::Kind::verified);
}

namespace
{
// Passes a busy device's reports on and waits out its polls, whatever the
// update's own listener says about cancelling.
class Uncancelled : public UpdateEngine::Listener
{
public:
    explicit Uncancelled (UpdateEngine::Listener& reports) : inner (reports) {}

    void stateBusy (UpdateEngine::eProgramState state, const juce::String& status) override
    {
        inner.stateBusy (state, status);
    }
    void stateProgress (UpdateEngine::eProgramState state, uint16_t progress) override
    {
        inner.stateProgress (state, progress);
    }
    void stateSettled (UpdateEngine::eProgramState state) override { inner.stateSettled (state); }
    void stateStatus (UpdateEngine::eProgramState state, const juce::String& status) override
    {
        inner.stateStatus (state, status);
    }
    void fileProgress (FileStep step, uint16_t progress) override { inner.fileProgress (step, progress); }
    bool pauseBetweenPolls (unsigned milliseconds) override
    {
        juce::Thread::sleep ((int) milliseconds);
        return true;
    }

private:
    UpdateEngine::Listener& inner;
};
} // namespace

UpdateEngine::Outcome UpdateEngine::runUpdate (NoxZip& zip, const VireoProgrammer& programmer,
                                               const VireoRpc::UsbDevice& device, UpdateListener& listener,
                                               Update::Result& result, FileContents* contents, RangeCheck rangeCheck)
{
    result = {};
    uint32_t value = 0;
    if (rangeCheck == RangeCheck::first)
    {
        // The device's own check comes first; its answer does not decide anything.
        requestState (programmer, VireoProgrammer::RangeCheck, value, listener);
        if (listener.cancelled())
        {
            result.kind = Update::Result::Kind::cancelled;
            result.trouble.kind = Trouble::Kind::cancelled;
            return Outcome::cancelled;
        }

        juce::StringArray messages;
        if (! checkRanges (zip, programmer, messages))
        {
            listener.rangeCheckFailed (messages);
            result.kind = Update::Result::Kind::notStarted;
            return Outcome::rangeCheckFailed;
        }
    }

    Update update (zip, programmer, device);
    for (;;)
    {
        if (listener.cancelled())
            update.cancel();
        switch (update.next())
        {
            case Update::Step::state:
            {
                // A file that was begun is closed also after a cancel: its polls are waited out.
                Uncancelled closing (listener);
                auto& reports = update.state() == VireoProgrammer::FileEnd ? (Listener&) closing : (Listener&) listener;
                value = update.stateValue();
                const bool completed = requestState (programmer, update.state(), value, reports);
                // A cancel that cut the request's busy wait short is told as the cancel it was.
                if (listener.cancelled())
                    update.cancel();
                update.stateDone (completed, value);
                break;
            }
            case Update::Step::transferFile:
            {
                const auto index = update.fileIndex();
                listener.fileStarting (index);
                Trouble trouble;
                const auto fileResult = programFile (update.range(), zip.files[index], device, listener, trouble,
                                                     contents);
                listener.fileEnded (index, fileResult, trouble);
                update.fileDone (fileResult, trouble);
                break;
            }
            case Update::Step::askRestart: update.restartAnswered (listener.confirmRestart()); break;
            case Update::Step::finished:
                result = update.result();
                if (result.kind == Update::Result::Kind::verified)
                    listener.restarted (result.restarted);
                return result.kind == Update::Result::Kind::verified    ? Outcome::verified
                       : result.kind == Update::Result::Kind::cancelled ? Outcome::cancelled
                                                                        : Outcome::transferFailed;
        }
    }
}
