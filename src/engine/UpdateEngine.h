#pragma once

// The device-facing steps of an update, without a window: the labels a device
// and a file are shown with, matching the archive's files to the device's ranges,
// the state requests and their polls of a busy device, the chunk plan and the
// request sequence of one file, and the order of a whole update (Update), which
// the program's window drives from its message thread and the command-line
// updater in a loop (runUpdate). What happens is reported to a Listener, and how
// a step ended as data (Trouble): the words are the front ends' (UpdateWords.h).

#include "NoxZip.h"
#include "VireoRpc.h"

#include <juce_core/juce_core.h>

#include <functional>

class FileContents;

// How far a file has got in an update: what its row in the window shows.
enum FileStep : int32_t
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
    using eProgramState = VireoProgrammer::eProgramState;

    static constexpr uint16_t operationComplete = 0xFFFF;

    // Why a step did not get through.
    struct Trouble
    {
        enum class Kind
        {
            none,
            refused,    // the device answered with an error status
            gone,       // a transfer failed: the device was unplugged
            noAnswer,   // the device stopped answering: its transfers ran out of time
            cancelled,  // a cancel ended it between two requests
            blockSize,  // the device's block size cannot be used: nothing was sent
            unreadable, // the file's stored bytes cannot be read
            damaged,    // the file's compressed block does not decode to its size
            mismatch    // the file's content differs from its checksum in the archive
        };

        // The file cannot be delivered as the archive holds it: nothing was sent.
        bool isArchiveTrouble() const
        {
            return kind == Kind::unreadable || kind == Kind::damaged || kind == Kind::mismatch;
        }

        Kind kind = Kind::none;
        uint16_t status = 0;        // refused: the status it answered with
        unsigned fragmentWords = 0; // blockSize: the device's block size in words
        const char* activity = "";  // what the device was doing: "writing", "verifying", ...

        bool isDeviceTrouble() const { return kind == Kind::refused || kind == Kind::gone || kind == Kind::noAnswer; }
    };

    // What a device that failed a request says about it: gone or not answering
    // (its transfer failed), else the error status it answered with.
    static Trouble troubleOf (const VireoRpc::UsbDevice& device, const char* activity);

    // Hears a state request wait for a busy device: the wait begins, with the
    // status line of the device's first reply (empty when it sent none); then
    // how far it got (0 to 100), told before each wait, and each status line it
    // sent; then the wait is over, completed or not.
    class StateListener
    {
    public:
        virtual ~StateListener() = default;

        virtual void stateBusy (eProgramState, const juce::String& /*status*/) {}
        virtual void stateProgress (eProgramState, uint16_t /*progress*/) {}
        virtual void stateStatus (eProgramState, const juce::String& /*status*/) {}
        virtual void stateSettled (eProgramState) {}
    };

    // Hears what an update does. Called on the thread that runs the step.
    class Listener : public StateListener
    {
    public:
        // A file's step changed, or how far it got (0 to 100).
        virtual void fileProgress (FileStep step, uint16_t progress) = 0;
        // Waits between two polls of a busy device; false when the update is to
        // stop instead of asking again.
        virtual bool pauseBetweenPolls (unsigned milliseconds);
        // True once the update was cancelled: asked after every request, so that a
        // cancel ends the update once the request in progress is done.
        virtual bool cancelled() { return false; }
    };

    //==============================================================================
    // Labels

    // The 8-bit device texts are ISO 8859-1.
    static juce::String fromLatin1 (const char* text, size_t maxBytes);
    // A device as the device choice lists it: product, else manufacturer, else its IDs.
    static juce::String labelOf (const VireoRpc::UsbDevice& device);
    // A file as its row names it: its comment, else its name.
    static juce::String fileLabel (const NoxZip::ArchivedFile& file);

    //==============================================================================
    // Before the update

    // Opens each device the enumeration lists (only those whose place wanted
    // accepts, when given) and asks it for its programmer (its discovery);
    // found takes over each device that has one, with its programmer. A device
    // without a programmer is let go. Returns how many devices did not answer:
    // their discovery's requests failed (one that stopped answering, or went);
    // notAnswering, when given, is shown each of them before it is let go.
    using Found = std::function<void (VireoRpcHeld<VireoRpc::UsbDevice>&&, VireoRpcHeld<VireoProgrammer>&&)>;
    using NotAnswering = std::function<void (const VireoRpc::UsbDevice&)>;
    static int discoverDevices (VireoRpc& rpc, VireoRpc::Enumerator& enumerator,
                                const std::function<bool (const juce::String& place)>& wanted, const Found& found,
                                const NotAnswering& notAnswering = {});

    // Finds each file's range (same target type, starting at the file's address)
    // and checks that the file fits it. True when every file has its range; the
    // files are then sorted by range. Otherwise messages says, one line per file,
    // what does not fit, and the order is left alone.
    static bool checkRanges (NoxZip& zip, const VireoProgrammer& programmer, juce::StringArray& messages);

    // Makes sure, before anything is sent, that every file of the archive can be
    // delivered: each compressed file decodes to its size and each stored file's
    // bytes can be read. False for the first file that cannot, with its index and
    // why (unreadable or damaged); nothing then reaches the device. With contents,
    // the decoded files are kept there for the updates that send them.
    static bool checkArchive (const NoxZip& zip, uint32_t& badFile, Trouble& trouble, FileContents* contents = nullptr);

    //==============================================================================
    // State requests

    // The first request of a state, preset to "complete" with value. False when it
    // failed; record then holds the device's first reply.
    static bool askState (const VireoProgrammer& programmer, eProgramState state, uint32_t value,
                          VireoProgrammer::ProgramState& record);
    // Repeats the request while the device reports it busy, handing each reply
    // back with its status line cleared. True once it is complete; false when a
    // poll failed or the listener stopped the waiting.
    static bool pollState (const VireoProgrammer& programmer, eProgramState state,
                           VireoProgrammer::ProgramState& record, Listener& listener);
    // Both: true when the device completed the state; value is then its first reply's.
    static bool requestState (const VireoProgrammer& programmer, eProgramState state, uint32_t& value,
                              Listener& listener);

    //==============================================================================
    // One file

    // How a file travels: chunks of whole blocks, one programBlock request each.
    struct ChunkPlan
    {
        unsigned fragmentWords;  // words per block, the device's fragment size
        unsigned blocksPerChunk; // blocks per request
        uint64_t chunkWords;     // words per chunk: blocksPerChunk whole blocks
    };
    static ChunkPlan planChunks (unsigned fragmentWords, uint64_t fileWords);

    enum class FileResult
    {
        verified,     // written, finalized and verified by the device
        notStarted,   // the device's block size or the file's bytes were unusable: nothing was sent
        deviceFailed, // a request failed, or a stored chunk could not be read; the device may hold part of the file
        cancelled     // a cancel came between two requests
    };

    // Sends the file into its range from the range's start (ProgramBegin, the
    // chunks, ProgramEnd, finalize, ProgrammingDone, verify) and reports its
    // steps. device is asked why a request failed. Anything but verified comes
    // with why in trouble. A compressed file is decoded for this file alone, or,
    // with contents, taken from there, shared with the other updates of the run.
    static FileResult programFile (const VireoProgrammer::RangeInfo& range, const NoxZip::ArchivedFile& file,
                                   const VireoRpc::UsbDevice& device, Listener& listener, Trouble& trouble,
                                   FileContents* contents = nullptr);

    //==============================================================================
    // A whole update

    // The order of one update of one device, from UpdateStart to the restart
    // question, as steps that a front end runs one after the other: it asks
    // next() what to do, does it with its own means, and reports how it went.
    // The archive's files are those the range check sorted.
    class Update
    {
    public:
        enum class Step
        {
            state,        // send state() with stateValue(), waiting out its busy polls; then stateDone()
            transferFile, // send file fileIndex() (programFile); then fileDone()
            askRestart,   // the device asks whether it may restart now; then restartAnswered()
            finished      // the update is over: result()
        };

        // How the update ended, as data.
        struct Result
        {
            enum class Kind
            {
                verified,   // every file verified and the update's end taken by the device
                notStarted, // the update did not begin: nothing was written
                failed,     // a request failed, or a file could not be sent
                cancelled
            };

            Kind kind = Kind::failed;
            bool atState = false; // a state request ended it (state), else a file's transfer
            eProgramState state = VireoProgrammer::UpdateStart;
            int file = -1;          // the file it ended at; -1 for none
            Trouble trouble;        // why, unless verified
            bool restarted = false; // verified: the device restarted on request
        };

        Update (const NoxZip& zip, const VireoProgrammer& programmer, const VireoRpc::UsbDevice& device);

        // What to do now; after a cancel, nothing new begins.
        Step next();
        eProgramState state() const { return currentState; }
        uint32_t stateValue() const;
        uint32_t fileIndex() const { return currentFile; }
        const VireoProgrammer::RangeInfo& range() const;

        // The state request asked for has ended: completed (polls included) or
        // not. For the restart question, value is the device's first reply's.
        void stateDone (bool completed, uint32_t value = 0);
        // The file asked for has ended.
        void fileDone (FileResult result, const Trouble& trouble);
        void restartAnswered (bool restart);
        // A cancel between two steps: the update ends at the next step that can
        // end it; a file that was begun is closed first.
        void cancel() { cancelRequested = true; }
        bool isCancelled() const { return cancelRequested; }

        const Result& result() const { return outcome; }

    private:
        void ask (eProgramState state);
        void finish (Result::Kind kind);
        void finishCancelled();
        void failState (bool nothingBegun);

        const NoxZip& zip;
        const VireoProgrammer& programmer;
        const VireoRpc::UsbDevice& device;
        Step step = Step::state;
        eProgramState currentState = VireoProgrammer::UpdateStart;
        uint32_t currentFile = 0;
        FileResult fileResult = FileResult::verified;
        Trouble fileTrouble;
        bool cancelRequested = false;
        Result outcome;
    };

    // What a caller that runs a whole update on one thread hears of it.
    class UpdateListener : public Listener
    {
    public:
        // The range check's lines, when the archive does not fit the device.
        virtual void rangeCheckFailed (const juce::StringArray& /*messages*/) {}
        // File index (of the sorted archive) starts; the following fileProgress calls are its.
        virtual void fileStarting (uint32_t /*index*/) {}
        // The file index ended; trouble says why unless it was verified.
        virtual void fileEnded (uint32_t /*index*/, FileResult, const Trouble&) {}
        // The device asks whether it may restart now; true to let it.
        virtual bool confirmRestart() { return false; }
        // The device restarted on request (true) or was not asked to (false).
        virtual void restarted (bool) {}
    };

    // How a whole update run on one thread ended.
    enum class Outcome
    {
        verified,         // every file verified and the update's end taken by the device
        rangeCheckFailed, // the archive does not fit the device; nothing was written
        transferFailed,   // a request failed or a file could not be sent
        cancelled
    };

    // Whether runUpdate begins with the device's range check (its RangeCheck
    // request, then the match that sorts the files by range), or takes the files
    // as a range check made before has sorted them.
    enum class RangeCheck
    {
        first,
        madeBefore
    };

    // The range check (or the one made before), then the steps of an Update on
    // this thread: every state request with its polls (FileEnd's waited out also
    // after a cancel), every file, the restart question. The files' records are
    // sorted by range on the way; result says how the update ended when it
    // began. contents as for programFile.
    static Outcome runUpdate (NoxZip& zip, const VireoProgrammer& programmer, const VireoRpc::UsbDevice& device,
                              UpdateListener& listener, Update::Result& result, FileContents* contents = nullptr,
                              RangeCheck rangeCheck = RangeCheck::first);

private:
    class FileRun;
};
