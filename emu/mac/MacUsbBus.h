#pragma once

// The emulated macOS USB bus: the project's own stand-in for the IOKit
// registry and its USB user-client plug-ins (headers in emu/mac/include, with
// the platform's include names), served by the device model. The macOS backend
// compiles against these headers unchanged and runs on Linux against devices
// plugged in here.
//
// A plugged device is a USB device service whose interface services are the
// model's RPC interface (class, subclass, protocol, name and endpoints from
// the description's usb part: a bulk IN pipe, a bulk OUT pipe, further bulk IN
// pipes beyond two) and, when asked for, other interfaces listed ahead of it.
// String descriptors: manufacturer 1, product 2, serial 3, then the interface
// names from 4 on in interface order (index 0 when a text is empty). The
// device has one configuration (value 1) made of those interfaces.
//
// What the backend sees behaves like IOKit, never more kindly: objects are
// counted and have to be released, pipes need an open interface, ReadPipe
// blocks until the device answers, AbortPipe ends a transfer under way, and a
// device that is unplugged fails whatever is under way and every later call.
// ReadPipeAsync and WritePipeAsync queue transfers per pipe; the device takes
// them in order on a thread of its own, and each completion waits in the
// interface's event source until a thread runs a run loop the source is added
// to. A failed transfer returns what its pipe still has queued behind it,
// aborted, as the host controller does with an endpoint's queue after an error.
// A device or interface service is of the class IOUSBHostDevice or
// IOUSBHostInterface and carries the older name (IOUSBDevice, IOUSBInterface)
// as its IOClassNameOverride, which the registry search and
// IOObjectConformsTo honour, as on current macOS. A plug-in and the device or
// interface interface it hands out are one object: IODestroyPlugInInterface
// (Stop, then Release) closes a device or interface opened through it. A
// search that finds nothing gives IO_OBJECT_NULL instead of an iterator. A
// device left unconfigured lists no interfaces until a program that has the
// device open sets its configuration. The function tables have every entry of
// the platform's; an entry the stand-in does not serve, a call on a released
// object or on IO_OBJECT_NULL stops the process with a message: each is a
// fault of the caller.
//
// Thread-safe: the registry and every device have locks of their own.

#include "DeviceModel.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace emu::mac
{

struct PipeShape
{
    uint8_t direction;    // kUSBOut 0, kUSBIn 1
    uint8_t transferType; // kUSBBulk 2, kUSBInterrupt 3, ...
};

// An interface of a device besides the model's own. Its pipes carry nothing.
struct InterfaceShape
{
    uint8_t interfaceClass = 0xFF;
    uint8_t interfaceSubClass = 0x44;
    uint8_t interfaceProtocol = 0x00;
    std::string name;             // empty: string index 0
    std::vector<PipeShape> pipes; // pipe references 1, 2, ... in order
};

struct DeviceOptions
{
    // Interfaces listed ahead of the model's interface, in order.
    std::vector<InterfaceShape> interfacesBefore;
    // String index -> at most this many bytes of its descriptor arrive.
    std::map<uint8_t, uint32_t> cutStrings;
    // Another program has the RPC interface open: USBInterfaceOpen fails.
    bool interfaceHeldElsewhere = false;
    // The device has no user client: no plug-in can be created for it.
    bool noUserClient = false;
    // macOS set no configuration, as it does for a device of vendor-specific
    // class that no driver claims: GetConfiguration reports 0 and the device
    // lists no interfaces until a program that has opened it sets one.
    bool startsUnconfigured = false;
    // Another program (or a driver) has the device itself open: USBDeviceOpen
    // and USBDeviceOpenSeize fail.
    bool deviceHeldElsewhere = false;
    // Where the device sits (GetLocationID): the bus in the top byte, then a
    // nibble per hub port from the root on. 0: the bus gives the next free
    // port of bus 0x14, in plug order (0x14100000, 0x14200000, ...; from the
    // sixteenth on behind hubs).
    uint32_t locationID = 0;
    // A read the device answers with fewer bytes than it asked for completes
    // with kIOReturnUnderrun and the bytes that came, as some host controllers
    // report a short packet; otherwise with kIOReturnSuccess.
    bool shortReadsUnderrun = false;
};

enum StringIndex : uint8_t
{
    ManufacturerString = 1,
    ProductString = 2,
    SerialString = 3,
    FirstInterfaceString = 4
};

class PluggedDevice
{
public:
    struct State;
    explicit PluggedDevice (std::unique_ptr<State> state);
    ~PluggedDevice();
    PluggedDevice (const PluggedDevice&) = delete;
    PluggedDevice& operator= (const PluggedDevice&) = delete;

    // Runs fn on the model under the device's lock.
    void withModel (const std::function<void (DeviceModel&)>& fn);
    const std::shared_ptr<DeviceModel>& getModel() const;

    // Fails every transfer under way and every later call; the service leaves
    // the registry.
    void unplug();
    bool isPlugged() const;
    // True while the backend holds the RPC interface open.
    bool isInterfaceOpen() const;
    // True while a program has the device itself open (USBDeviceOpen).
    bool isDeviceOpen() const;
    // The current configuration's value; 0 while unconfigured.
    uint8_t getConfiguration() const;
    // Asynchronous transfers submitted and whose completion the host has not
    // yet taken back, now and at most at once since the device was plugged.
    size_t countTransfersUnderWay() const;
    size_t mostTransfersUnderWay() const;

    State& getState() { return *state; }

private:
    std::unique_ptr<State> state;
};

// The bus is one per process, as the registry is.
namespace Bus
{
std::shared_ptr<PluggedDevice> plug (std::shared_ptr<DeviceModel> model, const DeviceOptions& options = {});
std::shared_ptr<PluggedDevice> plug (const DeviceDescription& description, const DeviceOptions& options = {});
// The plugged devices, in plug order.
std::vector<std::shared_ptr<PluggedDevice>> pluggedDevices();
// Unplugs every device (between tests).
void unplugAll();
// False: the registry search cannot be started (IOServiceGetMatchingServices fails).
void setRegistryAvailable (bool available);
// Registry objects, matching dictionaries, plug-ins and interfaces handed out
// and not yet released.
size_t liveObjects();
} // namespace Bus

} // namespace emu::mac
