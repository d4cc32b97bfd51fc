#pragma once

// Emulated USB devices for the real libusb: a umockdev testbed whose usbdevfs
// nodes are served by the device model. libusb lists the devices from the
// testbed's sysfs, reads string descriptors and moves bulk data through
// ioctls that reach the model here, so the program's backend runs unchanged.
//
// The process must run under umockdev's preload (umockdev-wrapper), and
// libusb must be initialised after the testbed exists. Another process reaches
// the same devices with the preload and the testbed's directory in
// UMOCKDEV_DIR.

#include "DeviceModel.h"
#include "UsbDescriptors.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace emu
{

// One plugged device: its usbdevfs node, the URBs in flight and the model that
// answers them. The ioctl handler runs on umockdev's thread; everything that
// touches the model holds the device's lock.
class EmulatedUsbDevice
{
public:
    ~EmulatedUsbDevice();
    EmulatedUsbDevice (const EmulatedUsbDevice&) = delete;
    EmulatedUsbDevice& operator= (const EmulatedUsbDevice&) = delete;

    // Runs fn (DeviceModel&) under the device's lock and returns its result.
    template <typename Fn>
    auto withModel (Fn&& fn)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return fn (model);
    }

    bool isPlugged() const;
    const std::string& getDevnode() const { return devnode; }   // /dev/bus/usb/BBB/DDD
    const std::string& getNodePath() const { return nodePath; } // the node inside the testbed
    const std::string& getSysPath() const { return sysPath; }   // /sys/devices/usbB/B-1

    // Takes the interface's entry (and with it the name the kernel shows)
    // out of sysfs, as the device is seen on its add event, before the kernel
    // has configured it and announced its interfaces. False when it is gone
    // already.
    bool withdrawInterfaceEntry();
    unsigned getBusNumber() const { return busNumber; }
    unsigned getAddress() const { return address; }

    // Handles this process holds open on the device's node (the emulator's own
    // end not counted), and transfers submitted by connections still open and
    // not yet reaped. Both are 0 once every handle has been released.
    unsigned countOpenHandles() const;
    size_t countUrbsInFlight() const;

private:
    friend class UsbTestbed;

    struct Urb
    {
        UMockdevIoctlClient* client; // who submitted it: only its connection can write it back
        UMockdevIoctlData* urb;
        UMockdevIoctlData* buffer; // null for a transfer without data
        uint8_t endpoint;
    };

    // The unit behind the device: its model and the lock that guards it and
    // the device's own state, kept by its slot from one plug-in to the next.
    struct Unit
    {
        explicit Unit (const DeviceDescription& description) : model (description) {}
        std::mutex mutex;
        DeviceModel model;
    };

    EmulatedUsbDevice (UMockdevTestbed* testbed, std::shared_ptr<Unit> unit, unsigned busNumber, unsigned address);

    bool attach (std::string& error);
    std::string interfaceRecord() const;
    void unplug();

    static int onIoctl (UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
    bool handleIoctl (UMockdevIoctlClient* client);
    void submit (UMockdevIoctlClient* client, UMockdevIoctlData* argument);
    void reap (UMockdevIoctlClient* client, UMockdevIoctlData* argument);
    void discard (UMockdevIoctlClient* client, UMockdevIoctlData* argument);

    void clearHalt (UMockdevIoctlClient* client, UMockdevIoctlData* argument);
    // usbfs gives an interface to one open handle at a time: a claim while
    // another connection holds the interface is refused with EBUSY, until that
    // one releases it or closes.
    void claimInterface (UMockdevIoctlClient* client, UMockdevIoctlData* argument, bool claim);
    void answerControl (Urb& urb);
    void serveParkedReads();
    // A read parked behind a reply the model holds back is served when the
    // reply falls due, by the device's clock: a thread started with the first
    // such reply, which waits without the lock meanwhile.
    void watchHeldReply();
    void keepTime();
    // Completes a URB: status, the bytes received (at offset in its buffer).
    void finish (Urb urb, int status, const uint8_t* data, size_t length, size_t offset = 0);
    void dropVanishedClients();
    static void release (Urb& urb);

    // The node is a FIFO kept full while nothing is ready, so that libusb's
    // poll sleeps as it does on usbfs; draining it signals completed URBs.
    void signalCompletion();
    void quiet();

    UMockdevTestbed* const testbed;
    const UsbDescriptors descriptors;
    const unsigned busNumber;
    const unsigned address;
    const std::string sysPath;       // the device in sysfs
    const std::string interfacePath; // its interface, a child of it in sysfs
    const std::string devnode;
    std::string nodePath;

    const std::shared_ptr<Unit> unit;
    std::mutex& mutex;
    DeviceModel& model;
    UMockdevIoctlBase* handler = nullptr;
    int fifo = -1;
    bool plugged = false;
    bool interfaceListed = false; // the interface's entry is in sysfs
    std::deque<Urb> parkedReads;
    // Writes the device has not taken (it stopped answering), in the order they
    // came: a write that arrives behind them waits behind them.
    std::deque<Urb> parkedWrites;
    // String requests a device with silent strings never answers.
    std::deque<Urb> parkedControls;
    std::deque<Urb> completed;
    std::map<unsigned, UMockdevIoctlClient*> claims; // interface number -> the connection holding it (a reference)
    std::thread clock;
    std::condition_variable clockWake;
    bool stopping = false;
};

class UsbTestbed
{
public:
    UsbTestbed();
    ~UsbTestbed();
    UsbTestbed (const UsbTestbed&) = delete;
    UsbTestbed& operator= (const UsbTestbed&) = delete;

    // True when this process runs under umockdev's preload.
    static bool isUnderPreload();

    // False when the testbed could not be set up (not under the preload); the
    // reason is in getError().
    bool isValid() const { return testbed != nullptr && error.empty(); }
    const std::string& getError() const { return error; }
    std::string getRootDir() const;

    // A new slot with a device plugged in from the description; returns the
    // slot number, or -1 (see getError()).
    int add (const DeviceDescription& description);
    // Unplugs the slot's device; false when nothing is plugged there.
    bool unplug (int slot);
    // Plugs the slot's device in again (new address) once it was unplugged: the
    // same unit, whose model keeps what was programmed, its transcript and its
    // count of requests, so a fault that has fired does not fire again (the
    // model's replug()). False when the slot is unknown or still plugged.
    bool plug (int slot);
    // The slot's current device, or null when unplugged or unknown.
    EmulatedUsbDevice* device (int slot) const;
    // The slot's most recent device, plugged or not (its model keeps what was
    // programmed); null for an unknown slot.
    EmulatedUsbDevice* lastDevice (int slot) const;
    int getNumSlots() const { return static_cast<int> (slots.size()); }

    // What is left behind: devices still plugged, handles still open and
    // transfers still in flight, one line each; empty when the testbed is clean.
    std::string describeLeftovers() const;

private:
    struct Slot
    {
        std::shared_ptr<EmulatedUsbDevice::Unit> unit;
        unsigned busNumber;
        EmulatedUsbDevice* latest = nullptr;
    };

    EmulatedUsbDevice* plugInto (Slot& slot);

    UMockdevTestbed* testbed = nullptr;
    std::string error;
    std::vector<Slot> slots;
    // Unplugged devices stay until the end: a client may still hold their node.
    std::vector<std::unique_ptr<EmulatedUsbDevice>> devices;
    unsigned nextAddress = 2;
};

} // namespace emu
