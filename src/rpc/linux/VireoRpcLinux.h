#pragma once

// The Linux USB backend on libusb-1.0: enumeration of the devices that carry
// the RPC interface, opening and claiming that interface, and its two bulk
// pipes. Everything else a device does lives in the core.
//
// A device that stops answering holds a request no longer than the core's
// time-out; a blocked transfer can also be cancelled from another thread
// (cancelTransfers), and destroying a device or the root cancels what is
// still pending.

#include "VireoRpcCore.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;
struct libusb_transfer;

class VireoRpcLinux : public VireoRpcCore
{
public:
    class Enumerator_Linux;
    class UsbDevice_Linux;

    // A new root with one reference, or null when libusb cannot be initialised.
    static VireoRpcLinux* create();
    ~VireoRpcLinux() override;

    Enumerator* EnumerateCompatibleDevices (uint16_t vendorID, uint16_t productID) override;
    double getTimeStamp() const override;

    // Compatible devices of the most recent enumeration that could not be
    // opened because the user lacks the permission to.
    unsigned getDevicesDeniedAccess() const noexcept { return devicesDeniedAccess; }

    // Makes every transfer blocked on a device of this root return with a
    // failure. Safe to call from any thread.
    void cancelTransfers();

    // Where the RPC interface of a device lives.
    struct InterfaceLayout
    {
        int interfaceNumber = -1;
        uint8_t stringIndex = 0;
        uint8_t inEndpoint = 0;
        uint8_t outEndpoint = 0;
        // The name sysfs shows for the interface; empty when it shows none.
        std::string sysfsName;
    };

    // The libusb context, shared by the root and every device opened through
    // it, so that a device outliving its root stays usable. It also knows the
    // open devices, so that the root can cancel their transfers.
    class Session
    {
    public:
        explicit Session (libusb_context* initialised) : context (initialised) {}
        ~Session();
        Session (const Session&) = delete;
        Session& operator= (const Session&) = delete;

        libusb_context* get() const noexcept { return context; }

        void add (UsbDevice_Linux* device);
        void remove (UsbDevice_Linux* device);
        void cancelTransfers();

    private:
        libusb_context* const context;
        std::mutex mutex;
        std::set<UsbDevice_Linux*> devices;
    };

    class Enumerator_Linux : public VireoRpc::Enumerator
    {
    public:
        ~Enumerator_Linux() override;

        UsbDevice* getDevice() override;
        bool next() override;
        bool isValid() const override { return position < matches.size(); }

    private:
        friend class VireoRpcLinux;
        struct Match
        {
            libusb_device* device;  // one libusb reference held
            InterfaceLayout layout;
        };

        explicit Enumerator_Linux (std::shared_ptr<Session> shared) : session (std::move (shared)) {}

        std::shared_ptr<Session> session;
        std::vector<Match> matches;
        size_t position = 0;
    };

    class UsbDevice_Linux : public VireoRpcCore::UsbDevice_Core
    {
    public:
        // Opens the device and claims its RPC interface; null on failure.
        static UsbDevice_Linux* open (std::shared_ptr<Session> session, libusb_device* device,
                                      const InterfaceLayout& layout);
        ~UsbDevice_Linux() override;

        // Makes a transfer blocked in another thread return with a failure, and
        // every later one fail at once. Safe to call from any thread.
        void cancelTransfers();

        // At most this many transfers under way at once, from 1 (each waits for
        // the one before) up to maxTransfersUnderWay, the default: for measuring
        // what queuing gains. Not while a transfer is under way.
        void limitTransfersUnderWay (size_t limit)
        {
            transferLimit = limit < 1 ? 1 : (limit > maxTransfersUnderWay ? maxTransfersUnderWay : limit);
        }

        // Where the device sits: its bus number and its address on that bus.
        uint8_t getBusNumber() const;
        uint8_t getDeviceAddress() const;

    protected:
        bool pipeWrite (const uint8_t* bytes, uint32_t length) override;
        bool pipeRead (uint8_t* buffer, uint32_t maxLength, uint32_t& received) override;
        bool pipeFlushRead() override { return true; }  // nothing is queued on the host side
        // The request, its blocks and the reply's first read as asynchronous
        // transfers, up to maxTransfersUnderWay at a time.
        bool pipeWriteQueued (const uint8_t* request, uint32_t requestBytes,
                              const uint8_t* data, uint32_t blockBytes, uint32_t blockCount,
                              uint8_t* reply, uint32_t replyMax, uint32_t& received) override;

    private:

        // The transfers of one call, in the order they go out: an optional
        // first write, blockCount writes of blockBytes, an optional read.
        struct Plan
        {
            const uint8_t* head = nullptr;
            uint32_t headBytes = 0;
            const uint8_t* blocks = nullptr;
            uint32_t blockBytes = 0;
            uint32_t blockCount = 0;
            uint8_t* read = nullptr;
            uint32_t readBytes = 0;

            size_t size() const { return (head != nullptr ? 1u : 0u) + blockCount + (read != nullptr ? 1u : 0u); }
        };
        struct Batch;

        UsbDevice_Linux (std::shared_ptr<Session> session, libusb_device_handle* handle,
                         const InterfaceLayout& layout);

        // Carries out a plan; received is what its read delivered.
        bool transfer (const Plan& plan, uint32_t& received);
        void cancelUnderWay();  // with the mutex held

        std::shared_ptr<Session> session;
        libusb_device_handle* const handle;
        const InterfaceLayout layout;

        std::mutex mutex;
        std::condition_variable idle;
        size_t transferLimit = maxTransfersUnderWay;
        std::vector<libusb_transfer*> pending;  // the transfers under way
        bool busy = false;                      // a thread is inside transfer()
        bool cancelled = false;
    };

private:
    explicit VireoRpcLinux (std::shared_ptr<Session> session);

    std::shared_ptr<Session> session;
    unsigned devicesDeniedAccess = 0;
};
