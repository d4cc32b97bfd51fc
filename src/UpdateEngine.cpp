// The device-facing steps of an update: labels, the range check, state requests
// and their polls, one file's request sequence and a whole update.

#include "UpdateEngine.h"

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

juce::String UpdateEngine::deviceTrouble (const VireoRpc::UsbDevice& device, const char* activity,
                                         const juce::String& advice)
{
    if (! device.isValid())
        return "the device stopped answering. " + advice;
    return "the device reported error " + juce::String (device.getReplyStatus()) + " while " + activity + ".";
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

bool UpdateEngine::checkArchive (const NoxZip& zip, uint32_t& badFile, juce::String& reason)
{
    for (uint32_t i = 0; i < zip.count; ++i)
    {
        const auto& file = zip.files[i];
        if (file.storedSize != 0)
        {
            juce::HeapBlock<uint8_t> content;
            reason = decodeFile (file, content);
        }
        else
        {
            // The stored bytes are read a chunk at a time while the file is sent:
            // the last of them must be there now.
            uint8_t last = 0;
            reason = file.size == 0 || file.readStored (file.size - 1, &last, 1) ? juce::String()
                                                                                  : "Can not access source data";
        }
        if (reason.isNotEmpty())
        {
            badFile = i;
            return false;
        }
    }
    return true;
}

juce::String UpdateEngine::decodeFile (const NoxZip::ArchivedFile& file, juce::HeapBlock<uint8_t>& content)
{
    using ContentError = NoxZip::ArchivedFile::ContentError;
    switch (file.readContent (content))
    {
        case ContentError::none:       return {};
        case ContentError::unreadable: return "Can not access source data";
        case ContentError::damaged:    return "Error decompressing block";
    }
    return "Error decompressing block";
}

//==============================================================================
// State requests

bool UpdateEngine::askState (const VireoProgrammer& programmer, VireoProgrammer::eProgramState state, uint32_t value,
                             VireoProgrammer::ProgramState& record)
{
    record = {};
    record.progress = operationComplete;
    record.waitMs = 50;
    record.value = value;
    return programmer.programState (state, record);
}

bool UpdateEngine::pollState (const VireoProgrammer& programmer, VireoProgrammer::eProgramState state,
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

bool UpdateEngine::requestState (const VireoProgrammer& programmer, VireoProgrammer::eProgramState state,
                                 uint32_t& value, Listener& listener)
{
    VireoProgrammer::ProgramState record;
    if (! askState (programmer, state, value, record))
        return false;

    const uint32_t firstValue = record.value;
    if (record.progress != operationComplete)
    {
        const auto status = fromLatin1 (record.text, sizeof (record.text));
        if (status.isNotEmpty())
            listener.stateStatus (state, status);
        if (! pollState (programmer, state, record, listener))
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
    FileRun (const VireoProgrammer::RangeInfo& r, const NoxZip::ArchivedFile& f, const VireoRpc::UsbDevice* d,
             Listener& l, juce::String& text)
        : range (r), file (f), device (d), listener (l), failureText (text)
    {
    }

    FileResult run()
    {
        const unsigned fragmentWords = range.getFragmentWordSize();
        if (fragmentWords == 0 || fragmentWords > maxFragmentWords)
        {
            failureText = "The device reports a data block of " + juce::String (fragmentWords)
                          + " words and can not be programmed with it";
            return FileResult::notStarted;
        }

        // The last byte of a file of odd size travels in a word of its own, padded with 0xFF.
        const uint64_t fileWords = ((uint64_t) file.size + 1) / 2;
        const auto plan = planChunks (fragmentWords, fileWords);

        juce::HeapBlock<uint8_t> decompressed;
        const auto sourceError = loadSource (decompressed);
        if (sourceError.isNotEmpty())
        {
            failureText = sourceError;
            return FileResult::notStarted;
        }

        if (! range.programBegin (range.start))
        {
            carryOn (false, "writing");
            return result;
        }

        setRow (Transferring, 0);
        const bool ok = sendChunks (plan, fileWords, decompressed.get()) && completeFile();
        setRow (ok ? Succeeded : Failed, lastProgress);
        return ok ? FileResult::verified : result;
    }

private:
    void setRow (RowState state, uint16_t progress)
    {
        lastProgress = progress;
        listener.fileProgress (state, progress);
    }

    // The file's bytes to send: the decompressed file, or null when chunks are
    // read from the archive as they are needed. Empty text on success.
    juce::String loadSource (juce::HeapBlock<uint8_t>& decompressed)
    {
        return file.storedSize == 0 ? juce::String() : decodeFile (file, decompressed);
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
        uint64_t cursor = range.start;   // word address
        uint64_t sourceOffset = 0;       // bytes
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
                failureText = "Can not access source data";
                result = FileResult::deviceFailed;
                return false;
            }

            const auto blocks = (unsigned) ((words * 2 + blockBytes - 1) / blockBytes);
            if (! carryOn (range.programBlock (chunk.get(), plan.fragmentWords, blocks), "writing"))
                return false;

            bytesDone += bytes;
            setRow (Transferring, (uint16_t) (bytesDone * 100.0 / file.size));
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

    // Repeats a record request while the device reports progress, which the row shows.
    bool pollUntilComplete (RowState busyState, uint16_t& progress, const uint16_t& waitMs, const char* activity,
                            const std::function<bool()>& ask)
    {
        // Every request goes out preset to "complete", so that a status-0 answer ends the wait.
        progress = operationComplete;
        if (! carryOn (ask(), activity))
            return false;
        while (progress != operationComplete)
        {
            setRow (busyState, progress);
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
    // the reason in failureText, so that a cancel ends the file once the request
    // in progress is done.
    bool carryOn (bool requestSucceeded, const char* activity, bool stopped = false)
    {
        if (! requestSucceeded)
        {
            failureText = fileLabel (file) + ": "
                          + (device != nullptr ? deviceTrouble (*device, activity, listener.reconnectAdvice())
                                               : juce::String ("the device failed."));
            result = FileResult::deviceFailed;
            return false;
        }
        if (stopped || listener.cancelled())
        {
            failureText = fileLabel (file) + ": programming was cancelled.";
            result = FileResult::cancelled;
            return false;
        }
        return true;
    }

    const VireoProgrammer::RangeInfo& range;
    const NoxZip::ArchivedFile& file;
    const VireoRpc::UsbDevice* device;
    Listener& listener;
    juce::String& failureText;
    FileResult result = FileResult::deviceFailed;
    uint16_t lastProgress = 0;
};

UpdateEngine::FileResult UpdateEngine::programFile (const VireoProgrammer::RangeInfo& range,
                                                    const NoxZip::ArchivedFile& file,
                                                    const VireoRpc::UsbDevice* device, Listener& listener,
                                                    juce::String& failureText)
{
    return FileRun (range, file, device, listener, failureText).run();
}

//==============================================================================
// A whole update

namespace
{
// Passes a busy device's reports on and waits out its polls, whatever the
// update's own listener says about cancelling.
class Uncancelled : public UpdateEngine::Listener
{
public:
    explicit Uncancelled (UpdateEngine::Listener& reports) : inner (reports) {}

    void stateProgress (UpdateEngine::VireoProgrammer::eProgramState state, uint16_t progress) override
    {
        inner.stateProgress (state, progress);
    }
    void stateStatus (UpdateEngine::VireoProgrammer::eProgramState state, const juce::String& status) override
    {
        inner.stateStatus (state, status);
    }
    void fileProgress (RowState state, uint16_t progress) override { inner.fileProgress (state, progress); }
    juce::String reconnectAdvice() override { return inner.reconnectAdvice(); }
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
                                               juce::String& failureText)
{
    using Programmer = VireoProgrammer;
    // A request that ended because of a cancel (a busy device's wait cut short)
    // is told as the cancel it was, not as what the device last answered.
    const auto stoppedOr = [&] (Outcome outcome, const juce::String& text) {
        const bool stopped = listener.cancelled();
        failureText = stopped ? juce::String ("Programming was cancelled.") : text;
        return stopped ? Outcome::cancelled : outcome;
    };

    // The device's own check comes first; its answer does not decide anything.
    uint32_t value = 0;
    requestState (programmer, Programmer::RangeCheck, value, listener);
    if (listener.cancelled())
        return stoppedOr (Outcome::cancelled, "Programming was cancelled.");

    juce::StringArray messages;
    if (! checkRanges (zip, programmer, messages))
    {
        listener.rangeCheckFailed (messages);
        failureText = messages.joinIntoString ("\n");
        return Outcome::rangeCheckFailed;
    }

    value = 0;
    if (! requestState (programmer, Programmer::UpdateStart, value, listener))
        return stoppedOr (Outcome::transferFailed,
                          "The update could not be started: "
                              + deviceTrouble (device, "starting it", listener.reconnectAdvice()));
    if (listener.cancelled())
        return stoppedOr (Outcome::cancelled, "Programming was cancelled.");

    for (uint32_t index = 0; index < zip.count; ++index)
    {
        const auto& file = zip.files[index];
        const auto* range = programmer.getRange (file.rangeIndex);

        value = range->start;
        if (! requestState (programmer, Programmer::FileStart, value, listener))
            return stoppedOr (Outcome::transferFailed,
                              fileLabel (file) + ": "
                                  + deviceTrouble (device, "starting it", listener.reconnectAdvice()));

        listener.fileStarting (index);
        juce::String fileFailure;
        const auto result = programFile (*range, file, &device, listener, fileFailure);

        // The file is closed whatever became of it, as long as the device answers,
        // also after a cancel: its polls are waited out.
        value = range->start;
        Uncancelled closing (listener);
        requestState (programmer, Programmer::FileEnd, value, closing);
        listener.fileEnded (index, result, fileFailure);

        if (result == FileResult::cancelled)
        {
            failureText = fileFailure;
            return Outcome::cancelled;
        }
        if (result != FileResult::verified)
        {
            failureText = fileFailure;
            return Outcome::transferFailed;
        }
        // A cancel that came after the file's last request still ends the update.
        if (listener.cancelled())
            return stoppedOr (Outcome::cancelled, "Programming was cancelled.");
    }

    // Every file has been verified; the update is done once the device has taken its end.
    value = 0;
    if (! requestState (programmer, Programmer::UpdateEnd, value, listener))
        return stoppedOr (Outcome::transferFailed,
                          "The update could not be completed: "
                              + deviceTrouble (device, "completing the update", listener.reconnectAdvice()));

    value = 0;
    bool restart = false;
    if (requestState (programmer, Programmer::RestartQuery, value, listener) && value != 0 && ! listener.cancelled()
        && listener.confirmRestart())
    {
        uint32_t restartValue = 0;
        restart = requestState (programmer, Programmer::Restart, restartValue, listener);
    }
    listener.restarted (restart);
    return Outcome::verified;
}
