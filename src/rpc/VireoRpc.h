#pragma once

// The device RPC interfaces: the search for attached devices, one attached
// device with its request/reply channel, and the programming engine of a device
// with the memory ranges it can program. Everything except the ranges is
// reference counted through VireoRpcReferencedInstance.
//
// Ownership, followed by every caller:
//  - a counted object is created with count 1; that reference belongs to whoever
//    received it from the creating call;
//  - a reference is given up with exactly one Release(); a further holder adds one
//    with Reference();
//  - a programmer keeps a plain pointer to its device and holds no reference to
//    it: whoever holds the programmer holds the device at least as long;
//  - ranges live and die with their programmer.
// Counts are plain integers; objects are created and released on one thread.

#include <cstdint>
#include <memory>

class VireoRpcReferencedInstance
{
public:
    virtual ~VireoRpcReferencedInstance() = default;

    virtual void Reference() { ++referenceCount; }

    virtual void Release()
    {
        if (--referenceCount == 0)
            delete this;
    }

    int32_t getReferenceCount() const noexcept { return referenceCount; }

protected:
    VireoRpcReferencedInstance() = default;
    VireoRpcReferencedInstance (const VireoRpcReferencedInstance&) = delete;
    VireoRpcReferencedInstance& operator= (const VireoRpcReferencedInstance&) = delete;

private:
    int32_t referenceCount = 1;
};

class VireoRpc : public VireoRpcReferencedInstance
{
public:
    class UsbDevice;
    class VireoProgrammer;

    // One pass over the matching devices, positioned on the first match when created.
    class Enumerator : public VireoRpcReferencedInstance
    {
    public:
        // The device at the current position, opened, with one reference for the
        // caller; null when it cannot be opened.
        virtual UsbDevice* getDevice() = 0;
        // Moves to the next matching device; false when there is none.
        virtual bool next() = 0;
        virtual bool isValid() const = 0;
        // Where the device at the current position sits, told without opening
        // it, in the form its device's getLocation() has; empty where the
        // platform tells nothing. Owned by the enumerator.
        virtual const char* getLocation() const { return ""; }
        // True when the last getDevice() at the current position gave null
        // because another handle holds the device (another program, or this
        // one): it is attached at its place but cannot be opened now.
        virtual bool isBusy() const { return false; }
    };

    class UsbDevice : public VireoRpcReferencedInstance
    {
    public:
        virtual uint16_t getVendorID() const = 0;
        virtual uint16_t getProductID() const = 0;
        virtual uint16_t getDeviceReleaseNumber() const = 0;
        // 8-bit texts owned by the device; null when the device has none.
        virtual const char* getManufacturerName() const = 0;
        virtual const char* getProductName() const = 0;
        virtual const char* getSerialNumber() const = 0;
        // True as long as no transfer of this device has failed.
        virtual bool isValid() const = 0;
        // One transaction: request (+ optional data blocks) out, one reply in.
        virtual bool UsbTransact (uint16_t command, const uint16_t* params, uint32_t paramBytes, const uint8_t* data,
                                  uint32_t blockBytes, uint32_t blockCount) = 0;
        virtual unsigned getReplyWordCount() const = 0;
        virtual const uint16_t* getReply() const = 0;
        virtual uint16_t getReplyStatus() const = 0;
        // False when the last reply came up short of the length it declared:
        // the words that never arrived read as zeros.
        virtual bool isReplyWhole() const = 0;
        // True when the transfer whose failure latched the device ran out of
        // time: the device stopped answering rather than went away.
        virtual bool stoppedAnswering() const { return false; }
        // Makes a transfer of this device under way in another thread fail at
        // once (the device latches it), and every later one fail. Safe from any
        // thread; returns at once. Used when a cancel or the end of the program
        // cannot wait for the request under way.
        virtual void cancelTransfers() {}
        // Where the device sits, for people and for choosing one of several:
        // "BBB:DDD", its bus and address, on Linux; the location information
        // SetupAPI gives ("Port_#0002.Hub_#0001") on Windows; the location ID
        // ("0x14200000") on macOS; empty where the platform tells nothing.
        // Owned by the device.
        virtual const char* getLocation() const { return ""; }
    };

    class VireoProgrammer : public VireoRpcReferencedInstance
    {
    public:
        // The numbers are what the device receives.
        enum eProgramState : uint16_t
        {
            RangeCheck = 1,
            UpdateStart = 2,
            FileStart = 3,
            FileEnd = 4,
            UpdateEnd = 5,
            RestartQuery = 6,
            Restart = 7
        };

        // progress 0xFFFF means complete; otherwise wait waitMs and ask again.
        struct ProgramState
        {
            uint16_t progress = 0xFFFF;
            uint16_t waitMs = 50;
            uint32_t value = 0;
            char text[64] = {};
        };

        struct Finalize
        {
            uint16_t progress = 0xFFFF;
            uint16_t waitMs = 50;
        };

        struct Verify
        {
            uint16_t progress = 0xFFFF;
            uint16_t waitMs = 50;
            uint32_t value = 0;
        };

        // One programmable memory range of a device. Not counted: owned by its programmer.
        class RangeInfo
        {
        public:
            virtual ~RangeInfo() = default;

            virtual bool programBegin (unsigned address) const = 0;
            virtual bool programBlock (const uint8_t* data, unsigned words, unsigned blocks) const = 0;
            virtual bool programEnd() const = 0;
            virtual bool programmingDone() const = 0;
            virtual bool programmingFinalize (Finalize& record) const = 0;
            virtual bool programmingVerify (Verify& record) const = 0;
            virtual unsigned getFragmentWordSize() const = 0;

            uint32_t start = 0;      // first word address of the range
            uint32_t end = 0;        // word address one past the range
            uint32_t targetType = 0; // kind of content the range accepts
            char name[16] = {};      // NUL-padded, at most 12 characters filled
        };

        // A request carries a block's size in bytes and the block count in 16-bit
        // fields: the largest block and the most blocks one programBlock sends.
        static constexpr unsigned maxFragmentWords = 32767;
        static constexpr unsigned maxBlocksPerRequest = 65535;

        virtual unsigned getFragmentWordSize() const = 0;
        virtual unsigned getNumRanges() const = 0;
        // No bounds check: index must be below getNumRanges().
        virtual RangeInfo* getRange (int index) const = 0;
        virtual bool programmingDone() const = 0;
        virtual bool programState (eProgramState state, ProgramState& record) const = 0;
    };

    // A new enumerator with one reference for the caller, or null when the search
    // cannot be started; 0xFFFF in either argument matches any value.
    virtual Enumerator* EnumerateCompatibleDevices (uint16_t vendorID, uint16_t productID) = 0;
    // A new programmer with one reference for the caller, or null when the device
    // has no usable programmer.
    virtual VireoProgrammer* getProgrammer (UsbDevice* device) = 0;
    // Seconds on the platform's monotonic high-resolution clock.
    virtual double getTimeStamp() const = 0;

    // Makes every transfer under way on a device opened through this root fail
    // at once (the device latches it), and every later one fail. Safe from any
    // thread, also while another thread waits in a transfer; returns at once.
    // Used when the window closes or a cancel cannot wait for a request.
    virtual void cancelTransfers() {}
    // Compatible devices of the most recent enumeration that could not be
    // opened because the user lacks the permission to (0 where the platform
    // has no such notion): lets the window say what to do instead of
    // reporting that no device was found.
    virtual unsigned getDevicesDeniedAccess() const { return 0; }

    // Discovery of an opened device: its two questions (the device's protocol
    // version, then the host's identification, asked only of a device that
    // answered the first with at least one word; neither reply is used), then
    // getProgrammer. A new programmer with one reference for the caller, or null.
    virtual VireoProgrammer* discoverProgrammer (UsbDevice* device) = 0;
};

// Holds one reference to a counted RPC object and gives it up when it goes out of
// scope, for callers that keep an object for a scope rather than for a lifetime.
struct VireoRpcRelease
{
    void operator() (VireoRpcReferencedInstance* object) const
    {
        if (object != nullptr)
            object->Release();
    }
};

template <typename Counted>
using VireoRpcHeld = std::unique_ptr<Counted, VireoRpcRelease>;
