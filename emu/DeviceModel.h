#pragma once

// The emulated device: one model of a device's RPC interface that plays the far
// end of the bulk pipes. It parses request frames and data blocks and answers as a
// real device would, keeps what was programmed into each range, and records a
// transcript of what it received. Every test layer drives the same model: an
// in-process pipe pair, the emulated usbdevfs device under umockdev, and the
// Windows and macOS API layers.
//
// A device is described by a DeviceDescription, usually read from a small JSON
// file (emu/README.md documents the format; emu/devices/ holds the shipped ones).
//
// The model is not thread-safe: callers that reach it from several threads hold
// its lock (getLock()) while they call it, and so does a test that reads it while
// a host may be using it. Only unplug(), isUnplugged() and isSilent() may be
// called from any thread at any time.
//
// The model has no thread of its own. A reply it holds back (lateTransaction)
// falls due on the steady clock: a layer that offers a pending read to the
// model again only when something happens also offers it again at
// getReplyDue().
//
// Texts in a description are 8-bit (one byte per character, ISO 8859-1), the way
// the host reads them from the device.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace emu
{

struct RangeDescription
{
    uint16_t start = 0;      // in units of 65536 words
    uint16_t end = 0;        // one past, in units of 65536 words
    uint16_t targetType = 0; // sent in layout 1 only
    std::string name;        // at most 12 characters
};

// How the device answers a polled request (finalize, verify, a state): a number of
// busy replies that report progress, then one reply that reports completion.
struct BusyBehaviour
{
    unsigned polls = 0;                  // busy replies before completion
    std::vector<uint16_t> progress;      // progress of each busy reply; when empty the
                                         // polls step evenly from 0 towards 100
    uint16_t waitMs = 0;                 // wait sent with busy replies (completion sends 0)
    std::string text;                    // status line sent with busy state replies
    bool never = false;                  // stays busy for ever
    bool completeWithStatusZero = false; // completion as status 0 without data instead
                                         // of status 1 with progress 0xFFFF
    bool hasValue = false;               // value sent in every reply; without it verify
    uint32_t value = 0;                  // reports the words programmed since programBegin
                                         // and a state echoes the value it received

    // Busy replies before completion: the progress list wins over polls.
    unsigned busyReplies() const { return progress.empty() ? polls : (unsigned) progress.size(); }
};

struct UsbIdentity
{
    uint16_t vendorID = 0x1234;
    uint16_t productID = 0x5678;
    uint16_t releaseNumber = 0x0100;
    std::string manufacturer; // an empty text means the device has no such string
    std::string product;
    std::string serial;
    std::string interfaceName = "Vireo Programmer (RPC)"; // empty: no string index
    uint8_t interfaceClass = 0xFF;
    uint8_t interfaceSubClass = 0x44;
    uint8_t interfaceProtocol = 0x00;
    unsigned endpointCount = 2; // 2: one bulk IN and one bulk OUT
    // The languages string descriptor 0 lists, in order (empty: it lists none).
    std::vector<uint16_t> languages { 0x0409 };
    // The device answers a string request only in a language it lists and
    // stalls one in any other, language 0 too; otherwise it answers in any.
    bool onlyListedLanguages = false;
    // The device never answers a string request (index 0 too): the request
    // stays under way until the host gives up on it, as on a device whose
    // firmware hangs in its control endpoint. Served by the usbdevfs layer.
    bool silentStrings = false;
};

// String descriptor 0 of the device: its languages.
std::vector<uint8_t> languageDescriptor (const UsbIdentity& identity);
// Whether the device answers a request for a string (index 1 up) in this language.
bool answersStringsIn (const UsbIdentity& identity, uint16_t language);

// Faults on demand. A command field of 0 means "no command" (0 is never sent).
struct FaultDescription
{
    // 1-based number of the transaction (request) whose request transfer fails,
    // 0 = never; the device behaves as unplugged from then on.
    unsigned failAtTransaction = 0;
    // 1-based number of the data block whose transfer fails, counted over all
    // requests, 0 = never; the device behaves as unplugged from then on.
    unsigned failAtBlock = 0;
    // 1-based number of the transaction during which the device goes away, 0 =
    // never: the request arrives and takes effect, but in the middle of its data
    // phase the transfer carrying the middle byte fails (the bytes before it are
    // written), or, for a request without data, its reply never comes. Unplugged
    // from then on.
    unsigned unplugDuringTransaction = 0;
    // 1-based number of the transaction from which the device stops answering
    // while it stays plugged in, 0 = never: the request arrives and takes effect,
    // but in the middle of its data phase the transfer carrying the middle byte
    // is never taken (the bytes before it are written), or, for a request without
    // data, its reply never comes. From then on no transfer in either direction
    // completes until the host gives it up or the device is unplugged; plugged in
    // again, it answers.
    unsigned silentFromTransaction = 0;
    // 1-based number of the transaction, counted as failAtTransaction, whose
    // reply the device holds back for lateByMs milliseconds, 0 = never: the
    // request arrives and is carried out (its blocks taken and written) at
    // once, as a device does that erases a flash sector before it answers, but
    // its reply is sent only once that time has passed since it was made. The
    // host's read stays outstanding meanwhile, and can be given up or failed
    // by an unplug as any other.
    unsigned lateTransaction = 0;
    unsigned lateByMs = 0;
    // 1-based number of the data block, counted as failAtBlock, whose transfer
    // the device takes only in part: it takes the bytes up to the middle of that
    // block and ends the transfer there, short, as a successful one. It stays
    // plugged in and answering and takes what comes next as more of its data
    // phase. 0 = never.
    unsigned shortWriteAtBlock = 0;
    // 1-based number of the data block, counted as failAtBlock, whose transfer
    // the device answers with a stall, 0 = never: it halts both its bulk
    // endpoints and drops the request under way (nothing of that transfer is
    // written). Every transfer on a halted endpoint is answered with a stall
    // until the host clears that endpoint's halt (clearHalt); the device stays
    // plugged in, and once both are cleared it takes the next request as ever.
    // Once.
    unsigned stallAtBlock = 0;
    // Replies to this command carry wrongStatus instead of their own status.
    uint16_t wrongStatusCommand = 0;
    uint16_t wrongStatus = 2;
    // Replies to this command carry extraDataWords more data words (zeros), or
    // fewer if negative (taken off the end).
    uint16_t wrongLengthCommand = 0;
    int extraDataWords = 0;
    // Long replies to this command declare declaredWordsDelta more data words than
    // they carry (the rest never comes), or fewer if negative (the surplus follows
    // the declared end).
    uint16_t wrongDeclaredCommand = 0;
    int declaredWordsDelta = 0;
    // Requests of this command get no reply: the host's read stays pending.
    uint16_t silentCommand = 0;
    // Replies to this command end after cutReplyBytes bytes (0: an empty transfer).
    uint16_t cutReplyCommand = 0;
    unsigned cutReplyBytes = 0;
    // Replies to this command carry neither form's tag (bytes 2-3 are zero).
    uint16_t untaggedCommand = 0;
    // Every reply in the short form ("st", no word count) instead of the long one.
    bool shortForm = false;
};

struct DeviceDescription
{
    UsbIdentity usb;
    uint16_t descriptionLayout = 1; // programmer description layout: 0 or 1 (any
                                    // other number is sent as is, in layout 1's shape)
    uint16_t fragmentWordSize = 32;
    std::vector<RangeDescription> ranges;
    BusyBehaviour finalize, verify;
    std::map<uint16_t, BusyBehaviour> states; // by eProgramState number
    uint32_t restartQueryValue = 0;           // value of the RestartQuery reply
    // Zero words added to the replies whose data the host does not read (0x0F00,
    // 0x0F01, programBegin, programEnd, programBlock, programmingDone); enough of
    // them make every such reply longer than one 512-byte read.
    unsigned extraReplyWords = 0;
    FaultDescription faults;
};

// Reads a device description from its JSON text; false with a message naming the
// offending field on error (out is then unspecified).
bool parseDeviceDescription (const std::string& json, DeviceDescription& out, std::string& error);
bool loadDeviceDescription (const std::string& path, DeviceDescription& out, std::string& error);

// The JSON text of a description, which parseDeviceDescription reads back as an
// equal description: every field is written, defaults and faults included, so
// that a layer that serves devices from files (the Windows stand-ins) plugs in
// exactly the device a test describes. A description the parser could not have
// given (a text with a zero byte or longer than its field allows, polls that
// disagree with a progress list, a value without hasValue, a state numbered 0)
// comes out as JSON that it refuses or reads differently; a caller that must be
// sure reads it back.
std::string writeDeviceDescription (const DeviceDescription& description);

// Field for field.
bool operator== (const RangeDescription& a, const RangeDescription& b);
bool operator== (const BusyBehaviour& a, const BusyBehaviour& b);
bool operator== (const UsbIdentity& a, const UsbIdentity& b);
bool operator== (const FaultDescription& a, const FaultDescription& b);
bool operator== (const DeviceDescription& a, const DeviceDescription& b);
inline bool operator!= (const DeviceDescription& a, const DeviceDescription& b)
{
    return ! (a == b);
}

struct TranscriptEntry
{
    uint16_t command = 0;
    std::vector<uint16_t> params;
    uint16_t blockBytes = 0;
    uint16_t blockCount = 0;
    uint16_t status = 0;  // status of the reply (0 until the reply is made)
    bool replied = false; // false while data blocks are due, for a silent command,
                          // or when a transfer failed before the reply
};

// One request as the tools list it for the tests: the command and its
// parameters as four upper-case hexadecimal digits each, " blocks COUNTxBYTES"
// when data blocks came with it, then " status N" or " no reply"
// ("1007 0004 FFFF 0000 0000 0000 ... status 1").
std::string transcriptLine (const TranscriptEntry& entry);

class DeviceModel
{
public:
    // Statuses of the replies. Plain commands answer Ok; the record requests answer
    // Record (with data) while busy and on completion, or Ok when so configured.
    enum Status : uint16_t
    {
        Ok = 0,
        Record = 1,
        BadRequest = 2,   // malformed frame or wrong parameter count
        NotOpen = 3,      // programBlock or programEnd without programBegin
        OutOfRange = 4,   // address outside every range, or data past a range's end
        BadBlockSize = 5, // block size other than the fragment size
        UnknownCommand = 6
    };

    using Clock = std::chrono::steady_clock;

    explicit DeviceModel (DeviceDescription description);
    DeviceModel (const DeviceModel&) = delete;
    DeviceModel& operator= (const DeviceModel&) = delete;

    const DeviceDescription& getDescription() const { return description; }

    // Held by every layer that reaches the model from another thread while it
    // calls the model, and by a reader that may run meanwhile.
    std::mutex& getLock() const { return lock; }

    // Host to device: the bytes of one bulk OUT transfer. Failed when the transfer
    // fails (an injected fault or an unplugged device); Pending when the device has
    // stopped answering and does not take it (the host's transfer stays outstanding
    // until the host gives it up or the device is unplugged). Accepted sets taken
    // to the bytes the device took: all of them, or fewer when it ended the
    // transfer short (shortWriteAtBlock). A request frame comes in one transfer;
    // its data blocks follow as a byte stream, usually one transfer per block.
    enum class OutResult
    {
        Accepted,
        Pending,
        Failed,
        Stalled // the OUT endpoint is halted (stallAtBlock): nothing was taken
    };
    OutResult receiveOut (const uint8_t* data, size_t length, size_t& taken);

    enum class InResult
    {
        Data,
        Pending,
        Failed,
        Stalled // the IN endpoint is halted
    };
    // Device to host: one bulk IN transfer of at most maxLength bytes. Pending
    // when the device has nothing to send yet, or holds its reply back (the
    // host's read stays outstanding); a reply longer than maxLength is delivered
    // over several transfers.
    InResult sendIn (uint8_t* buffer, size_t maxLength, size_t& length);
    // True while a reply (possibly an empty one) waits to be sent, that is while
    // sendIn would give Data; getPendingInBytes() tells how much of it is left.
    bool isReplyPending() const { return replyPending && ! isReplyHeld(); }
    // True while the reply is made but held back (lateTransaction): sendIn gives
    // Pending until the steady clock reaches getReplyDue().
    bool isReplyHeld() const { return replyPending && Clock::now() < replyDue; }
    Clock::time_point getReplyDue() const { return replyDue; }
    size_t getPendingInBytes() const { return outgoing.size() - outgoingSent; }

    // A bulk endpoint's halt, as CLEAR_FEATURE(ENDPOINT_HALT) clears it and
    // a stall sets it (in: the IN endpoint, else the OUT one). A halted
    // endpoint answers every transfer with a stall. Plugging in again clears both.
    bool isHalted (bool in) const { return halted[in ? 1 : 0]; }
    void halt (bool in) { halted[in ? 1 : 0] = true; }
    void clearHalt (bool in) { halted[in ? 1 : 0] = false; }

    // Unplug: every later transfer fails (a pending read fails when it is retried).
    void unplug() { unplugged.store (true); }
    bool isUnplugged() const { return unplugged.load(); }
    // True once the device has stopped answering (silentFromTransaction) and is
    // still plugged in: every transfer stays outstanding.
    bool isSilent() const { return silent.load() && ! unplugged.load(); }
    // Plugged in again: the device starts afresh (no open transfer, no reply due,
    // answering again) and keeps what was programmed, as its memory does. Faults already passed do
    // not come back; the transcript goes on. Not while a host uses the device.
    void replug();

    // What was programmed into range rangeIndex: byte 2 * (a - start) holds the low
    // byte of word address a. Grows to the highest byte written; bytes never written
    // read 0xFF, as erased memory. Empty for an unknown index.
    const std::vector<uint8_t>& getRangeMemory (size_t rangeIndex) const;
    const std::vector<TranscriptEntry>& getTranscript() const { return transcript; }
    void clearTranscript() { transcript.clear(); }

    // The bulk OUT transfers that reached the device, each as it arrived (a
    // transfer the device failed is kept too, marked so; one sent to a device
    // already unplugged, or to a halted endpoint, never reached it). Off until asked for, since it keeps
    // every byte.
    struct OutTransfer
    {
        std::vector<uint8_t> bytes; // what the host offered
        bool accepted = true;       // false when failed, or taken short
        size_t taken = 0;           // the bytes the device took
    };
    void recordOutTransfers (bool shouldRecord) { recordingOut = shouldRecord; }
    const std::vector<OutTransfer>& getOutTransfers() const { return outTransfers; }

private:
    struct Reply;

    bool receiveRequest (const uint8_t* data, size_t length);
    bool receiveData (const uint8_t* data, size_t length, size_t& taken);
    bool shortWriteTaken = false; // the short write happens once
    bool stallsHere (size_t length) const;
    bool stallTaken = false;           // the stall happens once
    bool halted[2] = { false, false }; // OUT, IN
    void answer();
    void answerPlain (Reply& reply);
    void answerProgrammer (Reply& reply) const;
    void answerBegin (Reply& reply);
    void answerBlock (Reply& reply);
    void answerPolled (Reply& reply, const BusyBehaviour& behaviour, uint32_t key, size_t dataWords);
    void queueReply (Reply reply);
    void dropReply();
    uint16_t checkBlockRequest() const;
    const BusyBehaviour& stateBehaviour (uint16_t state) const;

    DeviceDescription description;
    mutable std::mutex lock;
    std::atomic<bool> unplugged { false };
    std::atomic<bool> silent { false };

    // The request being received.
    TranscriptEntry request;
    bool receivingData = false;
    uint16_t dataRefusal = Ok; // status the data phase will be answered with
    size_t dataExpected = 0;   // bytes of the data phase
    size_t dataReceived = 0;

    unsigned transactions = 0;   // requests received
    unsigned blocksReceived = 0; // data blocks begun, over all requests

    // The open transfer (programBegin .. programEnd).
    bool transferOpen = false;
    size_t openRange = 0;
    uint32_t cursor = 0;          // word address of the next block
    uint32_t wordsProgrammed = 0; // since programBegin

    std::map<uint32_t, unsigned> busyCount; // busy replies given, per polled operation

    std::vector<uint8_t> outgoing; // the current reply
    size_t outgoingSent = 0;
    bool replyPending = false;
    Clock::time_point replyDue; // not before this (the clock's epoch: at once)

    std::vector<std::vector<uint8_t>> memory; // per range
    std::vector<TranscriptEntry> transcript;
    bool recordingOut = false;
    std::vector<OutTransfer> outTransfers;
};

} // namespace emu
