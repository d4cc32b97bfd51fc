#pragma once

// The device-facing steps of an update, without a window: the labels a device
// and a file are shown with, matching the archive's files to the device's ranges,
// the state requests and their polls of a busy device, the chunk plan and the
// request sequence of one file, and the whole update from the range check to the
// restart question. The program's window and the command-line updater both run
// their updates through it; what happens is reported to a Listener.

#include "NoxZip.h"
#include "VireoRpc.h"

#include <juce_core/juce_core.h>

// What a file row's Progress cell shows.
enum RowState : int32_t
{
    Idle = 0,
    Transferring = 1,
    Completing = 2,
    Verifying = 3,
    Succeeded = 4,
    Failed = 5
};

class UpdateEngine
{
public:
    using VireoProgrammer = VireoRpc::VireoProgrammer;

    static constexpr uint16_t operationComplete = 0xFFFF;

    // The window's advice when a device stopped answering.
    static constexpr const char* windowReconnectAdvice = "Check the cable and press Refresh.";

    // Hears what an update does. Called on the thread that runs the step.
    class Listener
    {
    public:
        virtual ~Listener() = default;

        // A state request found the device busy: how far it got (0 to 100), told
        // before each wait, and each status line it sent.
        virtual void stateProgress (VireoProgrammer::eProgramState, uint16_t /*progress*/) {}
        virtual void stateStatus (VireoProgrammer::eProgramState, const juce::String& /*status*/) {}
        // A file's row changed: its step and how far it got (0 to 100).
        virtual void fileProgress (RowState state, uint16_t progress) = 0;
        // Waits between two polls of a busy device; false when the update is to
        // stop instead of asking again.
        virtual bool pauseBetweenPolls (unsigned milliseconds);
        // True once the update was cancelled: asked after every request, so that a
        // cancel ends the update once the request in progress is done.
        virtual bool cancelled() { return false; }
        // What the user is advised to do when the device stopped answering, the
        // last words of such a failure's text. The window's by default; a front
        // end without the window's buttons gives its own.
        virtual juce::String reconnectAdvice() { return windowReconnectAdvice; }
    };

    //==============================================================================
    // Labels

    // The 8-bit device texts are ISO 8859-1.
    static juce::String fromLatin1 (const char* text, size_t maxBytes);
    // A device as the device choice lists it: product, else manufacturer, else its IDs.
    static juce::String labelOf (const VireoRpc::UsbDevice& device);
    // A file as its row names it: its comment, else its name.
    static juce::String fileLabel (const NoxZip::ArchivedFile& file);
    // What a failed request says about the device, in the user's words: gone (its
    // transfer failed), followed by advice, or an error status it answered with.
    // activity says what it was doing ("writing"). Without advice, the window's.
    static juce::String deviceTrouble (const VireoRpc::UsbDevice& device, const char* activity,
                                       const juce::String& advice = windowReconnectAdvice);

    //==============================================================================
    // The range check

    // Finds each file's range (same target type, starting at the file's address)
    // and checks that the file fits it. True when every file has its range; the
    // files are then sorted by range. Otherwise messages says, one line per file,
    // what does not fit, and the order is left alone.
    static bool checkRanges (NoxZip& zip, const VireoProgrammer& programmer, juce::StringArray& messages);

    // Makes sure, before anything is sent, that every file of the archive can be
    // delivered: each compressed file decodes to its size and each stored file's
    // bytes can be read. False for the first file that cannot, with its index and
    // the reason ("Error decompressing block"); nothing then reaches the device.
    static bool checkArchive (const NoxZip& zip, uint32_t& badFile, juce::String& reason);

    // The whole content of a compressed file, decoded into content. Empty text
    // on success, else the reason.
    static juce::String decodeFile (const NoxZip::ArchivedFile& file, juce::HeapBlock<uint8_t>& content);

    //==============================================================================
    // State requests

    // The first request of a state, preset to "complete" with value. False when it
    // failed; record then holds the device's first reply.
    static bool askState (const VireoProgrammer& programmer, VireoProgrammer::eProgramState state, uint32_t value,
                          VireoProgrammer::ProgramState& record);
    // Repeats the request while the device reports it busy, handing each reply
    // back with its status line cleared. True once it is complete; false when a
    // poll failed or the listener stopped the waiting.
    static bool pollState (const VireoProgrammer& programmer, VireoProgrammer::eProgramState state,
                           VireoProgrammer::ProgramState& record, Listener& listener);
    // Both: true when the device completed the state; value is then its first reply's.
    static bool requestState (const VireoProgrammer& programmer, VireoProgrammer::eProgramState state,
                              uint32_t& value, Listener& listener);

    //==============================================================================
    // One file

    // How a file travels: chunks of whole blocks, one programBlock request each.
    struct ChunkPlan
    {
        unsigned fragmentWords;    // words per block, the device's fragment size
        unsigned blocksPerChunk;   // blocks per request
        uint64_t chunkWords;       // words per chunk: blocksPerChunk whole blocks
    };
    static ChunkPlan planChunks (unsigned fragmentWords, uint64_t fileWords);

    enum class FileResult
    {
        verified,       // written, finalized and verified by the device
        notStarted,     // the device's block size or the file's bytes were unusable: nothing was sent
        deviceFailed,   // a request failed; the device may hold part of the file
        cancelled       // a cancel came between two requests
    };

    // Sends the file into its range from the range's start (ProgramBegin, the
    // chunks, ProgramEnd, finalize, ProgrammingDone, verify) and reports its row.
    // device is asked why a request failed (may be null). Anything but verified
    // comes with the reason in failureText (empty when nothing was sent because the
    // file's record is missing).
    static FileResult programFile (const VireoProgrammer::RangeInfo& range, const NoxZip::ArchivedFile& file,
                                   const VireoRpc::UsbDevice* device, Listener& listener, juce::String& failureText);

    //==============================================================================
    // A whole update, for callers that run it from start to end on one thread

    enum class Outcome
    {
        verified,           // every file verified and the update's end taken by the device
        rangeCheckFailed,   // the archive does not fit the device; nothing was written
        transferFailed,     // a request failed or a file could not be read
        cancelled
    };

    class UpdateListener : public Listener
    {
    public:
        // The range check's lines, when the archive does not fit the device.
        virtual void rangeCheckFailed (const juce::StringArray& /*messages*/) {}
        // File index (of the sorted archive) starts; the following fileProgress calls are its.
        virtual void fileStarting (uint32_t /*index*/) {}
        // The file index ended; failureText is empty when it was verified.
        virtual void fileEnded (uint32_t /*index*/, FileResult, const juce::String& /*failureText*/) {}
        // The device asks whether it may restart now; true to let it.
        virtual bool confirmRestart() { return false; }
        // The device restarted on request (true) or was not asked to (false).
        virtual void restarted (bool) {}
    };

    // The range check, then UpdateStart, every file between FileStart and FileEnd,
    // UpdateEnd and the restart question. failureText says why anything but
    // verified came out. The files' records are sorted by range on the way.
    static Outcome runUpdate (NoxZip& zip, const VireoProgrammer& programmer, const VireoRpc::UsbDevice& device,
                              UpdateListener& listener, juce::String& failureText);

private:
    class FileRun;
};
