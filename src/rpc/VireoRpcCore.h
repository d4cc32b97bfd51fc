#pragma once

// The platform-independent half of the device RPC: request framing, reply
// parsing and the failure latch of a device, the transport that carries a
// request's transfers over the device's two bulk pipes (the window of transfers
// under way, the time-out, the abort after a failure, cancelling), the
// programmer with its ranges, and the programming command set, with the one
// clock and the one string-descriptor decoder of every backend. A backend adds
// only enumeration, opening and closing, reading descriptors, and three calls
// on its pipes: start one transfer, wait for the next completion, abort what is
// under way. It keeps no table of transfers and no list of completions: its
// own part of a transfer rides on the core's transfer, and every completion
// comes back through the device's ReturnedTransfers.
//
// Words travel little-endian; parameter and reply words are handed over in host
// order, so the hosts this is built for are little-endian ones.

#include "VireoRpc.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

class VireoRpcCore : public VireoRpc
{
public:
    class UsbDevice_Core;
    class VireoProgrammer_Core;
    class Session;

    VireoRpcCore();
    // Devices may outlive their root: what they still have under way is cancelled.
    ~VireoRpcCore() override;

    // The IDs a search passes on: a filter of anyID takes every device.
    static constexpr uint16_t anyID = 0xFFFF;
    static bool passesFilter (uint16_t vendorFilter, uint16_t productFilter, uint16_t vendorID, uint16_t productID)
    {
        return (vendorFilter == anyID || vendorFilter == vendorID)
               && (productFilter == anyID || productFilter == productID);
    }

    // Seconds on the clock the transport times its requests by (Clock).
    double getTimeStamp() const override;
    // The one clock of the RPC layer: steady, whatever the system's time does.
    using Clock = std::chrono::steady_clock;

    VireoProgrammer* getProgrammer (UsbDevice* device) override;
    VireoProgrammer* discoverProgrammer (UsbDevice* device) override;
    // Reaches every device opened through this root, and no other.
    void cancelTransfers() override;

    // The devices opened through one root, shared with the devices, which may
    // outlive the root: lets the root cancel their transfers.
    class Session
    {
    public:
        void add (UsbDevice_Core* device);
        void remove (UsbDevice_Core* device);
        void cancelTransfers();

    private:
        std::mutex mutex;
        std::set<UsbDevice_Core*> devices;
    };

    class UsbDevice_Core : public VireoRpc::UsbDevice
    {
    public:
        ~UsbDevice_Core() override;

        uint16_t getVendorID() const override { return vendorID; }
        uint16_t getProductID() const override { return productID; }
        uint16_t getDeviceReleaseNumber() const override { return deviceReleaseNumber; }
        const char* getManufacturerName() const override { return manufacturerName.get(); }
        const char* getProductName() const override { return productName.get(); }
        const char* getSerialNumber() const override { return serialNumber.get(); }
        bool isValid() const override { return ! transferFailed; }

        bool UsbTransact (uint16_t command, const uint16_t* params, uint32_t paramBytes, const uint8_t* data,
                          uint32_t blockBytes, uint32_t blockCount) override;
        unsigned getReplyWordCount() const override;
        const uint16_t* getReply() const override;
        uint16_t getReplyStatus() const override { return replyStatus; }
        bool isReplyWhole() const override { return replyWhole; }
        const char* getLocation() const override { return location.c_str(); }
        bool stoppedAnswering() const override { return transferFailed && timedOut; }

        void cancelTransfers() override;

        // At most this many transfers under way at once, from 1 (each waits for
        // the one before) up to maxTransfersUnderWay, the default: for measuring
        // what keeping several under way gains. Not while a transfer is under way.
        void limitTransfersUnderWay (size_t limit);

        // The most transfers of one request the transport keeps under way at
        // once: enough to keep a high-speed bus busy for several microframes with
        // the smallest blocks while finished transfers are handed back and refilled.
        static constexpr size_t maxTransfersUnderWay = 64;

        // A request: "BUbu", block bytes, block count, command, parameter words and
        // two zero words, then the parameters. A reply: command, tag, a zero word
        // and the status; the long form adds its data word count; then the data.
        static constexpr uint32_t requestSignature = 0x75625542; // "BUbu"
        static constexpr uint32_t requestHeaderBytes = 16;
        static constexpr uint32_t shortReplyHeaderBytes = 8; // tag, status, then data words
        static constexpr uint32_t longReplyHeaderBytes = 10; // tag, status, word count, then data words
        static constexpr uint16_t longReplyTag = 0x7453;     // "St"
        static constexpr uint16_t shortReplyTag = 0x7473;    // "st"
        static constexpr uint32_t maxParamBytes = 128;
        static constexpr uint32_t firstReadBytes = 512;
        // The block fields of a request are 16 bits wide.
        static constexpr uint32_t maxBlockField = 0xFFFF;
        // Reported by getReplyStatus() after a reply too short to carry a status
        // (fewer than 8 bytes): no caller takes it for success or completion.
        static constexpr uint16_t noReplyStatus = 0xFFFF;

        // How long the transfers of a request may go without one of them
        // completing before the device is taken to have stopped answering: the
        // transfers under way are then given up and the device latches the
        // failure, as it does when it is unplugged. A healthy device may hold
        // one request for seconds before it answers (an inline flash sector
        // erase takes up to about 3.5 s; the transfer itself, one block of
        // 64 KiB on a full-speed bus, about 55 ms), so the bound lies far above
        // that; a device that stopped answering is still reported within about
        // 10 s.
        static constexpr int transferTimeoutMs = 10000;
        // The discovery requests are tiny and answered at once by any healthy
        // device: a device that stopped answering costs the device search no
        // more than this.
        static constexpr int discoveryTimeoutMs = 1000;

        // The transfer time-out of every device's later requests, lowered for a
        // test bench that meets a silent device in every one of many requests
        // (0: transferTimeoutMs again). Any thread; a request under way keeps its own.
        static void shortenTransferTimeout (int milliseconds);
        static int currentTransferTimeoutMs();

        // A string descriptor as it arrived (received bytes, its length byte
        // first) as an 8-bit text: character i is the low byte of the UTF-16
        // unit at byte 2 + 2i, so Latin-1 characters arrive unchanged. Two
        // rules bound it: the whole units bLength declares, and among them only
        // those whose low byte really arrived (a platform may hand over less
        // than the device declared). A zero character ends it. Null for an
        // empty text and for what is no string descriptor.
        static std::unique_ptr<char[]> decodeString (const uint8_t* descriptor, size_t received);
        // The first language string descriptor 0 lists (decoded as above); 0
        // when it lists none.
        static uint16_t decodeFirstLanguage (const uint8_t* descriptor, size_t received);
        static constexpr uint8_t stringDescriptorType = 3;

    protected:
        // A device opened through a root joins the root's session (null: a
        // device opened without one).
        explicit UsbDevice_Core (std::shared_ptr<Session> sessionToJoin = nullptr);

        // Copies an 8-bit identity text (null stays null).
        static std::unique_ptr<char[]> copyString (const char* text);

        // Every backend's destructor calls this first: whatever another thread
        // has under way is cut and has ended before the backend's handles go,
        // and a cancel of the root no longer reaches the device.
        void endTransfers();

        //==========================================================================
        // What a backend supplies for the transport.

        // One bulk transfer on one of the device's two pipes. The transport
        // keeps maxTransfersUnderWay of them for the device's life and reuses
        // them from call to call.
        struct Transfer
        {
            UsbDevice_Core* owner = nullptr; // the device whose transport it is
            // The backend's own part of the transfer (its libusb transfer, its
            // OVERLAPPED and event): made by the backend when the transfer first
            // starts, kept for its later starts, and released by the backend's
            // destructor (forEachTransfer). Null until then.
            void* part = nullptr;
            bool in = false;           // the IN pipe (a reply), else the OUT pipe
            uint8_t* buffer = nullptr; // an OUT transfer only reads it
            uint32_t length = 0;       // bytes to send, or room for what is read
            size_t order = 0;          // its place among the transfers of the call, in the order they start
            // Set by the transport, with its lock held: started and not yet taken back.
            bool underWay = false;
            // Set by ReturnedTransfers, with its lock held: it came back and waits there.
            bool handedBack = false;
            // Set by the backend when the transfer has come back:
            bool completed = false; // it ended without error (not aborted, stalled or gone)
            bool stalled = false;   // its endpoint answered with a stall (also when it failed to start)
            uint32_t actual = 0;    // bytes it moved
        };

        // Starts the transfer: true once it is under way, after which it comes
        // back exactly once through waitForCompletion (also when it completed at
        // once, failed, or was aborted); false when it could not be started (it
        // then never comes back). Called with the transport's lock held, so that
        // abortTransfers() either reaches it or comes before it.
        virtual bool startTransfer (Transfer& transfer) = 0;
        // Waits at most timeoutMs for a transfer under way to come back and
        // returns it with completed and actual set; null when none came back
        // meanwhile. Called by one thread at a time, without the lock.
        virtual Transfer* waitForCompletion (int timeoutMs) = 0;
        // Makes every transfer under way come back soon, failed: those on the OUT
        // pipe first, so that no more request bytes go out, then the reply is
        // given up (forEachOutstanding's order). Called with the transport's
        // lock held, possibly from another thread while one waits.
        virtual void abortTransfers() = 0;
        // Called once before every request; its result is ignored. Discards what
        // the platform may hold of an earlier reply.
        virtual bool pipeFlushRead() { return true; }
        // Called once every transfer of a call has come back, when one of them
        // stalled: clears the halt of both pipes, on the device and on the
        // host, which a stalled endpoint keeps until it is cleared, so that the
        // device can be opened and used again without being plugged in again.
        // The call still fails (and the device latches it).
        virtual void clearHalts() {}
        // Called on the calling thread before its first transfer and after its
        // last one of a call (the macOS backend adds its event source to the
        // thread's run loop there); false when no transfer can be made.
        virtual bool beginTransfers() { return true; }
        virtual void finishTransfers() {}

        // The transfers that came back and were not yet handed to the transport.
        // Every backend hands its completions back through the device's one
        // (returned), from whichever thread they arrive on.
        class ReturnedTransfers
        {
        public:
            // Guards the list and the flag, and whatever the backend's completion
            // callbacks share with starting and aborting.
            std::mutex lock;
            // Woken whenever a transfer comes back, for a backend that waits on it.
            std::condition_variable arrived;
            // With lock held: the transfer came back.
            void addLocked (Transfer& transfer)
            {
                transfer.handedBack = true;
                list.push_back (&transfer);
                flag = 1;
                arrived.notify_all();
            }
            void add (Transfer& transfer)
            {
                const std::lock_guard<std::mutex> guard (lock);
                addLocked (transfer);
            }
            // With lock held: a transfer waits to be taken.
            bool anyLocked() const { return ! list.empty(); }
            // The first that came back, else null (and the flag cleared, as a wait
            // for the next one begins).
            Transfer* take()
            {
                const std::lock_guard<std::mutex> guard (lock);
                if (list.empty())
                {
                    flag = 0;
                    return nullptr;
                }
                auto* transfer = list.front();
                list.pop_front();
                transfer->handedBack = false;
                return transfer;
            }
            int flag = 0; // set once a transfer came back since take() found none

        private:
            std::deque<Transfer*> list;
        };
        ReturnedTransfers returned;

        // Every transfer of the device, under way or not: for a backend that
        // looks for those under way (with the transport's lock held, or on the
        // thread that carries out the call) or releases their parts.
        template <typename Visit>
        void forEachTransfer (Visit&& visit)
        {
            for (auto& transfer : transfers)
                visit (transfer);
        }
        // Those under way that have not come back, OUT ones before IN ones, each
        // direction in the order started: no more request bytes go out, then
        // the reply is given up. handedBack is read: with returned's lock held
        // where completions arrive on another thread.
        template <typename Visit>
        void forEachOutstanding (Visit&& visit)
        {
            Transfer* outstanding[maxTransfersUnderWay];
            size_t count = 0;
            for (auto& transfer : transfers)
                if (transfer.underWay && ! transfer.handedBack)
                    outstanding[count++] = &transfer;
            std::sort (outstanding, outstanding + count, [] (const Transfer* a, const Transfer* b) {
                return a->in != b->in ? b->in : a->order < b->order;
            });
            for (size_t i = 0; i < count; ++i)
                visit (*outstanding[i]);
        }

        //==========================================================================
        // The pipe primitives, built on the transport.

        // True when the transfer to the bulk OUT pipe moved all its bytes.
        bool pipeWrite (const uint8_t* bytes, uint32_t length);
        // True when a transfer from the bulk IN pipe completed; received is the
        // number of bytes delivered (at most maxLength).
        bool pipeRead (uint8_t* buffer, uint32_t maxLength, uint32_t& received);
        // A request with a data phase, its transfers queued together: the request
        // (requestBytes from request), then blockCount blocks of blockBytes each,
        // taken one after another from data, each its own transfer, in this order
        // on the bulk OUT pipe; then the reply's first read, up to replyMax bytes
        // into reply, received set to the bytes delivered. True when every
        // transfer completed. After a failure nothing later reaches the device,
        // and nothing is left under way on return.
        bool pipeWriteQueued (const uint8_t* request, uint32_t requestBytes, const uint8_t* data, uint32_t blockBytes,
                              uint32_t blockCount, uint8_t* reply, uint32_t replyMax, uint32_t& received);

        // The time-out of the request under way: transferTimeoutMs, or
        // discoveryTimeoutMs for the discovery requests.
        int getTransferTimeoutMs() const noexcept { return requestTimeoutMs; }

        uint16_t vendorID = 0;
        uint16_t productID = 0;
        uint16_t deviceReleaseNumber = 0;
        std::unique_ptr<char[]> manufacturerName;
        std::unique_ptr<char[]> productName;
        std::unique_ptr<char[]> serialNumber;
        std::string location;        // getLocation(): the backend's, empty when it knows none
        bool transferFailed = false; // latched by the first failed transfer, never cleared
        uint16_t replyStatus = 0;
        std::unique_ptr<uint16_t[]> replyBuffer; // the last reply, header included
        uint32_t replyCapacity = 0;              // bytes
        uint32_t replyLength = 0;                // words
        bool replyWhole = false;                 // the last reply delivered all it declared

    private:
        int requestTimeoutMs = transferTimeoutMs; // of the request under way

        // The transfers of one call, in the order they go out: an optional
        // first write, blockCount writes of blockBytes, an optional read.
        struct Plan;
        // Carries out a plan; received is what its read delivered.
        bool carryOut (const Plan& plan, uint32_t& received);
        // UsbTransact() once the calling thread holds the device.
        bool transact (uint16_t command, const uint16_t* params, uint32_t paramBytes, const uint8_t* data,
                       uint32_t blockBytes, uint32_t blockCount);

        bool transferred (bool completed);
        void reserveReply (uint32_t totalBytes);
        uint8_t* replyBytes() const { return reinterpret_cast<uint8_t*> (replyBuffer.get()); }
        uint16_t replyTag() const;

        std::shared_ptr<Session> session;
        std::mutex transportMutex;
        std::condition_variable idle;
        bool busy = false;      // a thread is inside UsbTransact()
        bool cancelled = false; // every later transfer fails
        bool timedOut = false;  // the transfers of a call ran out of time
        bool ended = false;     // endTransfers() ran
        size_t transferLimit = maxTransfersUnderWay;
        Transfer transfers[maxTransfersUnderWay];
    };

    class VireoProgrammer_Core : public VireoRpc::VireoProgrammer
    {
    public:
        class RangeInfo_Core : public VireoRpc::VireoProgrammer::RangeInfo
        {
        public:
            bool programBegin (unsigned address) const override;
            bool programBlock (const uint8_t* data, unsigned words, unsigned blocks) const override;
            bool programEnd() const override;
            bool programmingDone() const override;
            bool programmingFinalize (Finalize& record) const override;
            bool programmingVerify (Verify& record) const override;
            unsigned getFragmentWordSize() const override;

            const VireoProgrammer_Core* programmer = nullptr;
        };

        // The numbers are what the device receives.
        enum Command : uint16_t
        {
            // Discovery asks two questions before the programmer description. A
            // device that answers CmdHello with at least one data word (its
            // protocol version) speaks this request frame, and only such a device
            // gets CmdIdentify, which announces the host and which getProgrammer
            // sends again right before the description request, so that the
            // device has been identified whoever asks it. Neither reply's words
            // are used; a transfer that fails latches the device, and everything
            // after it then fails at once.
            CmdHello = 0x0F00,
            CmdIdentify = 0x0F01,

            CmdGetProgrammer = 0x1000,
            CmdProgramBegin = 0x1001,
            CmdProgramEnd = 0x1002,
            CmdProgramBlock = 0x1003,
            CmdProgrammingDone = 0x1004,
            CmdProgrammingFinalize = 0x1005,
            CmdProgrammingVerify = 0x1006,
            CmdProgramState = 0x1007
        };

        VireoProgrammer_Core (UsbDevice* device, uint32_t fragmentWordSize, uint32_t numRanges);

        unsigned getFragmentWordSize() const override { return fragmentWordSize; }
        unsigned getNumRanges() const override { return numRanges; }
        RangeInfo* getRange (int index) const override { return &ranges[index]; }
        bool programmingDone() const override;
        bool programState (eProgramState state, ProgramState& record) const override;

        UsbDevice* device; // not counted: the holder of the programmer holds the device
        uint32_t fragmentWordSize;
        uint32_t numRanges;
        std::unique_ptr<RangeInfo_Core[]> ranges; // null when numRanges is 0
    };

protected:
    // Backends hand it to the devices they open.
    const std::shared_ptr<Session>& getSession() const noexcept { return session; }

private:
    std::shared_ptr<Session> session;
};
