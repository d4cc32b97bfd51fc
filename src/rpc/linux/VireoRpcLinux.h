#pragma once

// The Linux USB backend on libusb-1.0: enumeration of the devices that carry
// the RPC interface, opening and claiming that interface, and its two bulk
// pipes. Everything else a device does lives in the core.
//
// The transfers themselves are the core's: this backend starts them, hands
// their completions back and aborts them on libusb's asynchronous API.

#include "VireoRpcCore.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct libusb_config_descriptor;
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

    Enumerator* EnumerateCompatibleDevices (uint16_t vendorID, uint16_t productID) override;
    unsigned getDevicesDeniedAccess() const override { return devicesDeniedAccess; }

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

    // How a device is recognised, one rule for the enumeration here and the
    // udev probe, which lets the user at the computer open exactly the
    // devices this backend would take.
    //
    // The interfaces of one configuration that fit the RPC rule by their
    // descriptors (class, subclass, protocol, a name index, one bulk IN and one
    // bulk OUT endpoint), each with the name sysfs shows for it. Only the
    // descriptors the kernel keeps are read, never the device.
    static std::vector<InterfaceLayout> findCandidateInterfaces (libusb_device* device,
                                                                 const libusb_config_descriptor& config);
    // True when sysfs names the interface otherwise than an RPC interface (a
    // serial adapter is vendor-specific too): it is not ours, whatever the
    // device would answer.
    static bool isNamedOtherwise (const InterfaceLayout& candidate);

    // Reads an opened device's strings: in the first language the device
    // lists (US English when it lists none), each request waiting at most
    // requestTimeoutMs and none going past the deadline. After a request that
    // timed out the device counts as silent and is asked nothing more.
    class StringReader_Linux
    {
    public:
        StringReader_Linux (
            libusb_device_handle* handle, unsigned requestTimeoutMs,
            std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

        // The string as an 8-bit text (the core decodes it); null for index 0,
        // a string the device refused, or one it did not answer in time.
        std::unique_ptr<char[]> read (uint8_t index);
        // The first candidate whose name, read from the device, is an RPC
        // interface's name; null when none is.
        const InterfaceLayout* findNamed (const std::vector<InterfaceLayout>& candidates);
        bool isSilent() const { return silent; }

    private:
        // One GET_DESCRIPTOR(string); the byte count received, 0 on failure.
        size_t request (uint8_t index, uint16_t language, uint8_t* buffer, size_t size);

        libusb_device_handle* const handle;
        const unsigned requestTimeoutMs;
        const std::chrono::steady_clock::time_point deadline;
        uint16_t language = 0; // 0 until string 0 was asked for
        bool silent = false;
    };

    // The libusb context, shared by the root and every device opened through
    // it, so that a device outliving its root stays usable.
    class Context
    {
    public:
        explicit Context (libusb_context* initialised) : context (initialised) {}
        ~Context();
        Context (const Context&) = delete;
        Context& operator= (const Context&) = delete;

        libusb_context* get() const noexcept { return context; }

    private:
        libusb_context* const context;
    };

    class Enumerator_Linux : public VireoRpc::Enumerator
    {
    public:
        ~Enumerator_Linux() override;

        UsbDevice* getDevice() override;
        bool next() override;
        bool isValid() const override { return position < matches.size(); }
        const char* getLocation() const override;
        bool isBusy() const override { return busy; }

    private:
        friend class VireoRpcLinux;
        struct Match
        {
            libusb_device* device; // one libusb reference held
            InterfaceLayout layout;
            std::string location; // "BBB:DDD": the address changes each time the device is plugged in
        };

        Enumerator_Linux (std::shared_ptr<Context> c, std::shared_ptr<Session> s)
            : context (std::move (c)), session (std::move (s))
        {
        }

        std::shared_ptr<Context> context;
        std::shared_ptr<Session> session;
        std::vector<Match> matches;
        size_t position = 0;
        bool busy = false;
    };

    class UsbDevice_Linux : public VireoRpcCore::UsbDevice_Core
    {
    public:
        // Opens the device and claims its RPC interface; null on failure, with
        // busy set when another handle (of this program or another) has
        // claimed the interface.
        static UsbDevice_Linux* open (std::shared_ptr<Context> context, std::shared_ptr<Session> session,
                                      libusb_device* device, const InterfaceLayout& layout, bool& busy);
        ~UsbDevice_Linux() override;

    protected:
        // Bulk transfers on libusb's asynchronous API; a completion is handed
        // back in whichever thread handles the context's events.
        bool startTransfer (Transfer& transfer) override;
        Transfer* waitForCompletion (int timeoutMs) override;
        void abortTransfers() override;
        // A stalled endpoint stays halted until CLEAR_FEATURE(ENDPOINT_HALT):
        // libusb_clear_halt on both endpoints.
        void clearHalts() override;

    private:
        UsbDevice_Linux (std::shared_ptr<Context> context, std::shared_ptr<Session> session,
                         libusb_device_handle* handle, const InterfaceLayout& layout);

        // libusb's callback (default calling convention on Linux): the
        // transfer's user data is the core's transfer, whose part it is.
        static void onTransferDone (libusb_transfer* bulk);

        std::shared_ptr<Context> context;
        libusb_device_handle* const handle;
        const InterfaceLayout layout;
    };

private:
    explicit VireoRpcLinux (std::shared_ptr<Context> context);

    std::shared_ptr<Context> context;
    unsigned devicesDeniedAccess = 0;
};
