#pragma once

// The macOS USB backend on IOKit's USB user-client plug-ins (version 500 of the
// device and interface interfaces): the registry is searched for USB devices,
// each device's interfaces of its active configuration are inspected, and the
// one that carries the RPC protocol is opened and used for its two bulk pipes.
// A device the system left unconfigured (as it leaves a vendor-specific device
// that no driver claims) has no interfaces: when its first configuration
// offers an RPC interface, the device is opened just long enough to set that
// configuration. No other device is opened or changed.
//
// Every transfer goes through the interface's asynchronous pipe calls: the
// transfers of a request are queued together, and the calling thread runs its
// run loop in a mode of its own until every one has completed (nothing else
// that the thread's run loop serves runs in between). A device that stops
// answering holds a request no longer than the core's time-out; a blocked
// transfer can also be aborted from another thread (cancelTransfers), and
// destroying a device or the root aborts what is still pending.
//
// The same source builds against the macOS SDK and, on Linux, against the
// project's own IOKit layer in emu/mac (only the include path differs).

#include "VireoRpcCore.h"

#include <IOKit/IOKitLib.h>
#include <IOKit/usb/IOUSBLib.h>

#include <memory>
#include <mutex>

// What every root shares: set up by the first root, torn down by the last.
// Roots are created and destroyed on the message thread only.
struct MacIf
{
    static int RefCount;
    static char* theIf;               // non-null while the USB layer is in use
    static const char* szDeviceClass; // the registry class searched: "IOUSBDevice"
    static mach_port_t theMasterPort;

    // The token current after the call.
    static char* acquire();
    static void release();
};

class VireoRpcMac : public VireoRpcCore
{
public:
    class Enumerator_Mac;
    class UsbDevice_Mac;

    // A new root with one reference; cannot fail.
    VireoRpcMac();
    ~VireoRpcMac() override;

    Enumerator* EnumerateCompatibleDevices (uint16_t vendorID, uint16_t productID) override;

    // The language the device's strings are read in: the first one string
    // descriptor 0 lists, or 0 when it lists none.
    static UInt16 getStringLanguage (IOUSBDeviceInterface500** device);
    // String descriptor index of the device, read in that language, as the
    // core decodes it; null for index 0 or a failed read.
    static std::unique_ptr<char[]> getAllocatedString (IOUSBDeviceInterface500** device, UInt16 language,
                                                       unsigned index);

    // Where the opened RPC interface's bulk pipes are.
    struct OpenedInterface
    {
        IOUSBInterfaceInterface500** interface = nullptr; // open, one reference held
        UInt8 inPipe = 0xFF;
        UInt8 outPipe = 0xFF;
    };

    class Enumerator_Mac : public VireoRpc::Enumerator
    {
    public:
        ~Enumerator_Mac() override;

        // The device at the current position, opened, when it carries an RPC
        // interface; null otherwise. The enumerator stays where it is.
        UsbDevice* getDevice() override;
        bool next() override;
        bool isValid() const override { return current != 0; }
        // The location ID of the current device service ("0x14200000"),
        // read through its user client without opening the device.
        const char* getLocation() const override { return location.c_str(); }
        bool isBusy() const override { return busy; }

    private:
        friend class VireoRpcMac;
        Enumerator_Mac (std::shared_ptr<Session> session, io_iterator_t iterator, uint16_t vendorFilter,
                        uint16_t productFilter);

        // Moves to the service, reading where it sits.
        void moveTo (io_service_t service);
        UsbDevice_Mac* openService (io_service_t service);
        UsbDevice_Mac* openDevice (IOUSBDeviceInterface500** device);

        std::shared_ptr<Session> session;
        io_iterator_t iterator;
        io_service_t current = 0;
        uint16_t vendorFilter;
        uint16_t productFilter;
        std::string location;
        bool busy = false;
    };

    class UsbDevice_Mac : public VireoRpcCore::UsbDevice_Core
    {
    public:
        // Takes over the opened interface; reads the identity through the device.
        UsbDevice_Mac (std::shared_ptr<Session> session, IOUSBDeviceInterface500** device,
                       const OpenedInterface& opened);
        ~UsbDevice_Mac() override;

    protected:
        // Asks for the IN pipe's status; nothing is discarded.
        bool pipeFlushRead() override;
        // The interface's asynchronous pipe calls; their completions are handed
        // back through the interface's event source on the calling thread's run
        // loop, run in a mode of its own, so that nothing else the thread's run
        // loop serves runs in between.
        bool beginTransfers() override;
        void finishTransfers() override;
        bool startTransfer (Transfer& transfer) override;
        Transfer* waitForCompletion (int timeoutMs) override;
        void abortTransfers() override;
        // IOKit keeps a stalled pipe stalled, on the host and on the device,
        // until both ends are cleared.
        void clearHalts() override;

    private:
        static void onTransferDone (void* refcon, IOReturn result, void* bytes);

        IOUSBInterfaceInterface500** const interface;
        const UInt8 inPipe;
        const UInt8 outPipe;

        // The interface's event source, made by the first transfer and
        // released with the device.
        CFRunLoopSourceRef eventSource = nullptr;
    };

private:
    char* token;
};
