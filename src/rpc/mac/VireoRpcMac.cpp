#include "VireoRpcMac.h"

#include "VireoRpcMatch.h"

#include <IOKit/IOCFPlugIn.h>

#include <cstdio>

namespace
{

constexpr UInt8 noPipe = 0xFF;

// GET_DESCRIPTOR of a string, device to host.
constexpr UInt8 standardDeviceToHost = 0x80;
constexpr UInt16 stringDescriptor = kUSBStringDesc << 8;
constexpr UInt16 stringBytes = 258; // room for the longest string descriptor a device can send

// An interface descriptor inside a configuration descriptor: its type, and
// where its endpoint count, class, subclass, protocol and name index are.
constexpr UInt8 interfaceDescriptorType = 4;
constexpr size_t interfaceDescriptorBytes = 9;

// The run loop mode the queued transfers complete in: only their event source
// is served in it.
CFRunLoopMode transferMode()
{
    return CFSTR ("VireoRpcMacTransfers");
}

// Reads string descriptor index of the device in the language into buffer;
// the bytes that arrived, or -1 when the request fails.
int readStringDescriptor (IOUSBDeviceInterface500** device, UInt16 language, unsigned index, uint8_t* buffer,
                          UInt16 bufferBytes)
{
    IOUSBDevRequest request {};
    request.bmRequestType = standardDeviceToHost;
    request.bRequest = kUSBRqGetDescriptor;
    request.wValue = (UInt16) (stringDescriptor + index);
    request.wIndex = language;
    request.wLength = bufferBytes;
    request.pData = buffer;
    if ((*device)->DeviceRequest (device, &request) != kIOReturnSuccess)
        return -1;
    return (int) (request.wLenDone < bufferBytes ? request.wLenDone : bufferBytes);
}

// Creates the user-client plug-in of the service and asks it for one of its
// interfaces; the plug-in itself is given up at once. Null when either fails.
template <typename Interface>
Interface** createInterface (io_service_t service, CFUUIDRef plugInType, CFUUIDRef interfaceID)
{
    IOCFPlugInInterface** plugIn = nullptr;
    SInt32 score = 0;
    if (IOCreatePlugInInterfaceForService (service, plugInType, kIOCFPlugInInterfaceID, &plugIn, &score)
            != kIOReturnSuccess
        || plugIn == nullptr)
        return nullptr;

    Interface** result = nullptr;
    const HRESULT queried = (*plugIn)->QueryInterface (plugIn, CFUUIDGetUUIDBytes (interfaceID),
                                                       reinterpret_cast<LPVOID*> (&result));
    IODestroyPlugInInterface (plugIn);
    return queried == S_OK ? result : nullptr;
}

// A search that finds nothing may succeed with IO_OBJECT_NULL instead of an
// iterator: it has no next object, and nothing to release.
io_object_t nextObject (io_iterator_t iterator)
{
    return iterator != IO_OBJECT_NULL ? IOIteratorNext (iterator) : IO_OBJECT_NULL;
}

void releaseObject (io_object_t object)
{
    if (object != IO_OBJECT_NULL)
        IOObjectRelease (object);
}

// A location ID as System Information shows it ("0x14200000").
std::string locationText (UInt32 locationID)
{
    char text[16] = {};
    std::snprintf (text, sizeof (text), "0x%08x", (unsigned) locationID);
    return text;
}

void closeAndRelease (IOUSBInterfaceInterface500** interface)
{
    (*interface)->USBInterfaceClose (interface);
    (*interface)->Release (interface);
}

// Whether string descriptor nameIndex of the device is an RPC interface name.
bool hasRpcInterfaceName (IOUSBDeviceInterface500** device, UInt8 nameIndex)
{
    const auto name = VireoRpcMac::getAllocatedString (device, VireoRpcMac::getStringLanguage (device), nameIndex);
    return isRpcInterfaceName (name.get());
}

// Opens the interface service when it is the RPC interface: vendor class with
// two endpoints and a name, openable, one bulk IN and one bulk OUT pipe, and a
// name that ends in "(RPC)". Anything else leaves nothing open; busy is set
// when another holder has the interface open.
bool openRpcInterface (IOUSBDeviceInterface500** device, io_service_t service, VireoRpcMac::OpenedInterface& opened,
                       bool& busy)
{
    auto** interface = createInterface<IOUSBInterfaceInterface500> (service, kIOUSBInterfaceUserClientTypeID,
                                                                    kIOUSBInterfaceInterfaceID500);
    if (interface == nullptr)
        return false;

    UInt8 endpoints = 0, interfaceClass = 0, subClass = 0, protocol = 0, nameIndex = 0;
    // The name is checked once it is read; here every other part of the rule.
    if ((*interface)->GetNumEndpoints (interface, &endpoints) != kIOReturnSuccess
        || (*interface)->GetInterfaceClass (interface, &interfaceClass) != kIOReturnSuccess
        || (*interface)->GetInterfaceSubClass (interface, &subClass) != kIOReturnSuccess
        || (*interface)->GetInterfaceProtocol (interface, &protocol) != kIOReturnSuccess
        || (*interface)->USBInterfaceGetStringIndex (interface, &nameIndex) != kIOReturnSuccess || nameIndex == 0
        || ! isRpcInterfaceDescriptor (interfaceClass, subClass, protocol, endpoints))
    {
        (*interface)->Release (interface);
        return false;
    }

    if (const IOReturn result = (*interface)->USBInterfaceOpen (interface); result != kIOReturnSuccess)
    {
        busy = busy || result == kIOReturnExclusiveAccess;
        closeAndRelease (interface);
        return false;
    }

    UInt8 inPipe = noPipe, outPipe = noPipe;
    for (UInt8 pipe = 1; pipe <= endpoints; ++pipe)
    {
        UInt8 direction = 0, number = 0, transferType = 0, interval = 0;
        UInt16 maxPacketSize = 0;
        if ((*interface)
                    ->GetPipeProperties (interface, pipe, &direction, &number, &transferType, &maxPacketSize, &interval)
                != kIOReturnSuccess
            || transferType != kUSBBulk)
            continue;
        if (direction == kUSBOut)
            outPipe = pipe;
        else if (direction == kUSBIn)
            inPipe = pipe;
    }

    if (inPipe == noPipe || outPipe == noPipe || ! hasRpcInterfaceName (device, nameIndex))
    {
        closeAndRelease (interface);
        return false;
    }

    opened = { interface, inPipe, outPipe };
    return true;
}

// Whether a configuration descriptor, as the device sent it, has an interface
// that is an RPC interface by its descriptor and its name. Only the
// descriptor's own length fields are trusted, and a malformed one ends the walk.
bool offersRpcInterface (IOUSBDeviceInterface500** device, const IOUSBConfigurationDescriptor* configuration)
{
    const auto* bytes = reinterpret_cast<const uint8_t*> (configuration);
    const size_t total = (size_t) bytes[2] | ((size_t) bytes[3] << 8);
    for (size_t at = 0; at + 2 <= total && bytes[at] >= 2; at += bytes[at])
    {
        const uint8_t* descriptor = bytes + at;
        if (descriptor[1] != interfaceDescriptorType || descriptor[0] < interfaceDescriptorBytes
            || at + interfaceDescriptorBytes > total)
            continue;
        const UInt8 endpoints = descriptor[4], interfaceClass = descriptor[5], subClass = descriptor[6],
                    protocol = descriptor[7], nameIndex = descriptor[8];
        if (nameIndex != 0 && isRpcInterfaceDescriptor (interfaceClass, subClass, protocol, endpoints)
            && hasRpcInterfaceName (device, nameIndex))
            return true;
    }
    return false;
}

// macOS sets no configuration on a device of vendor-specific class that no
// driver claims, and such a device has no interfaces to search. When its
// first configuration offers an RPC interface, the device is opened, given
// that configuration and closed again; a device of any other kind, or one
// that another program holds (busy), is left as it is.
bool configureForRpc (IOUSBDeviceInterface500** device, bool& busy)
{
    IOUSBConfigurationDescriptorPtr configuration = nullptr;
    if ((*device)->GetConfigurationDescriptorPtr (device, 0, &configuration) != kIOReturnSuccess
        || configuration == nullptr || ! offersRpcInterface (device, configuration))
        return false;
    if (const IOReturn result = (*device)->USBDeviceOpen (device); result != kIOReturnSuccess)
    {
        busy = result == kIOReturnExclusiveAccess;
        return false;
    }
    const bool configured = (*device)->SetConfiguration (device, configuration->bConfigurationValue)
                            == kIOReturnSuccess;
    (*device)->USBDeviceClose (device);
    return configured;
}

// Where the device of the service sits, as System Information shows it: its
// location ID, which the device's user client tells without the device being
// opened; empty when it cannot be read.
std::string locationOf (io_service_t service)
{
    auto** device = createInterface<IOUSBDeviceInterface500> (service, kIOUSBDeviceUserClientTypeID,
                                                              kIOUSBDeviceInterfaceID500);
    if (device == nullptr)
        return {};
    UInt32 locationID = 0;
    const bool read = (*device)->GetLocationID (device, &locationID) == kIOReturnSuccess;
    (*device)->Release (device);
    return read ? locationText (locationID) : std::string();
}

} // namespace

//==============================================================================
int MacIf::RefCount = 0;
char* MacIf::theIf = nullptr;
const char* MacIf::szDeviceClass = nullptr;
mach_port_t MacIf::theMasterPort = MACH_PORT_NULL;

char* MacIf::acquire()
{
    if (theIf == nullptr)
    {
        szDeviceClass = "IOUSBDevice";
        // The default port on every macOS version; kIOMasterPortDefault says the
        // same but is deprecated from macOS 12.
        theMasterPort = MACH_PORT_NULL;
        theIf = new char (0);
    }
    ++RefCount;
    return theIf;
}

void MacIf::release()
{
    if (--RefCount == 0)
    {
        delete theIf;
        theIf = nullptr;
    }
}

//==============================================================================
VireoRpcMac::VireoRpcMac() : token (MacIf::acquire())
{
}

VireoRpcMac::~VireoRpcMac()
{
    MacIf::release();
}

VireoRpc::Enumerator* VireoRpcMac::EnumerateCompatibleDevices (uint16_t vendorID, uint16_t productID)
{
    CFMutableDictionaryRef matching = IOServiceMatching (MacIf::szDeviceClass);
    if (matching == nullptr)
        return nullptr;

    io_iterator_t iterator = 0;
    // The dictionary is consumed, also on failure.
    if (IOServiceGetMatchingServices (MacIf::theMasterPort, matching, &iterator) != kIOReturnSuccess)
        return nullptr;

    return new Enumerator_Mac (getSession(), iterator, vendorID, productID);
}

UInt16 VireoRpcMac::getStringLanguage (IOUSBDeviceInterface500** device)
{
    // Asked in language 0: string descriptor 0 is the list of languages.
    uint8_t buffer[stringBytes] = {};
    const int received = readStringDescriptor (device, 0, 0, buffer, stringBytes);
    return received > 0 ? UsbDevice_Core::decodeFirstLanguage (buffer, (size_t) received) : 0;
}

std::unique_ptr<char[]> VireoRpcMac::getAllocatedString (IOUSBDeviceInterface500** device, UInt16 language,
                                                         unsigned index)
{
    if (index == 0)
        return nullptr;
    uint8_t buffer[stringBytes] = {};
    const int received = readStringDescriptor (device, language, index, buffer, stringBytes);
    return received > 0 ? UsbDevice_Core::decodeString (buffer, (size_t) received) : nullptr;
}

//==============================================================================
VireoRpcMac::Enumerator_Mac::Enumerator_Mac (std::shared_ptr<Session> s, io_iterator_t services, uint16_t vendor,
                                             uint16_t product)
    : session (std::move (s)), iterator (services), vendorFilter (vendor), productFilter (product)
{
    moveTo (nextObject (services));
}

void VireoRpcMac::Enumerator_Mac::moveTo (io_service_t service)
{
    current = service;
    busy = false;
    location = current != IO_OBJECT_NULL ? locationOf (current) : std::string();
}

VireoRpcMac::Enumerator_Mac::~Enumerator_Mac()
{
    releaseObject (current);
    releaseObject (iterator);
}

bool VireoRpcMac::Enumerator_Mac::next()
{
    if (current == IO_OBJECT_NULL)
        return false;
    IOObjectRelease (current);
    moveTo (nextObject (iterator));
    return current != IO_OBJECT_NULL;
}

VireoRpc::UsbDevice* VireoRpcMac::Enumerator_Mac::getDevice()
{
    busy = false;
    return current != IO_OBJECT_NULL ? openService (current) : nullptr;
}

VireoRpcMac::UsbDevice_Mac* VireoRpcMac::Enumerator_Mac::openService (io_service_t service)
{
    if (! IOObjectConformsTo (service, MacIf::szDeviceClass))
        return nullptr;

    auto** device = createInterface<IOUSBDeviceInterface500> (service, kIOUSBDeviceUserClientTypeID,
                                                              kIOUSBDeviceInterfaceID500);
    if (device == nullptr)
        return nullptr;

    // The device interface is needed only while the device is inspected.
    auto* opened = openDevice (device);
    (*device)->Release (device);
    return opened;
}

VireoRpcMac::UsbDevice_Mac* VireoRpcMac::Enumerator_Mac::openDevice (IOUSBDeviceInterface500** device)
{
    UInt16 vendor = 0, product = 0;
    if ((*device)->GetDeviceVendor (device, &vendor) != kIOReturnSuccess
        || (*device)->GetDeviceProduct (device, &product) != kIOReturnSuccess)
        return nullptr;
    if (! passesFilter (vendorFilter, productFilter, vendor, product))
        return nullptr;

    UInt8 configuration = 0;
    if ((*device)->GetConfiguration (device, &configuration) != kIOReturnSuccess)
        return nullptr;
    if (configuration == 0 && ! configureForRpc (device, busy))
        return nullptr;

    IOUSBFindInterfaceRequest request;
    request.bInterfaceClass = kIOUSBFindInterfaceDontCare;
    request.bInterfaceSubClass = kIOUSBFindInterfaceDontCare;
    request.bInterfaceProtocol = kIOUSBFindInterfaceDontCare;
    request.bAlternateSetting = kIOUSBFindInterfaceDontCare;
    io_iterator_t interfaces = 0;
    if ((*device)->CreateInterfaceIterator (device, &request, &interfaces) != kIOReturnSuccess)
        return nullptr;

    UsbDevice_Mac* result = nullptr;
    while (io_service_t service = nextObject (interfaces))
    {
        OpenedInterface opened;
        const bool found = openRpcInterface (device, service, opened, busy);
        IOObjectRelease (service);
        if (found)
        {
            result = new UsbDevice_Mac (session, device, opened);
            break;
        }
    }
    releaseObject (interfaces);
    return result;
}

//==============================================================================
VireoRpcMac::UsbDevice_Mac::UsbDevice_Mac (std::shared_ptr<Session> s, IOUSBDeviceInterface500** device,
                                           const OpenedInterface& opened)
    : UsbDevice_Core (std::move (s)), interface (opened.interface), inPipe (opened.inPipe), outPipe (opened.outPipe)
{
    const UInt16 language = getStringLanguage (device);
    UInt8 index = 0;
    if ((*device)->USBGetManufacturerStringIndex (device, &index) == kIOReturnSuccess && index != 0)
        manufacturerName = getAllocatedString (device, language, index);
    index = 0;
    if ((*device)->USBGetProductStringIndex (device, &index) == kIOReturnSuccess && index != 0)
        productName = getAllocatedString (device, language, index);
    index = 0;
    if ((*device)->USBGetSerialNumberStringIndex (device, &index) == kIOReturnSuccess && index != 0)
        serialNumber = getAllocatedString (device, language, index);

    // Where it sits, as the enumerator told it before opening.
    UInt32 locationID = 0;
    if ((*device)->GetLocationID (device, &locationID) == kIOReturnSuccess)
        location = locationText (locationID);

    UInt16 value = 0;
    if ((*interface)->GetDeviceReleaseNumber (interface, &value) == kIOReturnSuccess)
        deviceReleaseNumber = value;
    if ((*interface)->GetDeviceVendor (interface, &value) == kIOReturnSuccess)
        vendorID = value;
    if ((*interface)->GetDeviceProduct (interface, &value) == kIOReturnSuccess)
        productID = value;
}

VireoRpcMac::UsbDevice_Mac::~UsbDevice_Mac()
{
    // A transfer in another thread has to come back before the interface goes.
    endTransfers();
    if (eventSource != nullptr)
        CFRelease (eventSource);
    closeAndRelease (interface);
}

bool VireoRpcMac::UsbDevice_Mac::pipeFlushRead()
{
    (*interface)->GetPipeStatus (interface, inPipe);
    return true;
}

bool VireoRpcMac::UsbDevice_Mac::beginTransfers()
{
    if (eventSource == nullptr)
    {
        CFRunLoopSourceRef source = nullptr;
        if ((*interface)->CreateInterfaceAsyncEventSource (interface, &source) != kIOReturnSuccess || source == nullptr)
            return false;
        eventSource = source;
    }
    CFRunLoopAddSource (CFRunLoopGetCurrent(), eventSource, transferMode());
    return true;
}

void VireoRpcMac::UsbDevice_Mac::finishTransfers()
{
    CFRunLoopRemoveSource (CFRunLoopGetCurrent(), eventSource, transferMode());
}

// What a completion finds its way back with: the transfer's refcon is the
// core's transfer, whose owner is the device.
void VireoRpcMac::UsbDevice_Mac::onTransferDone (void* refcon, IOReturn result, void* bytes)
{
    auto& transfer = *static_cast<Transfer*> (refcon);
    auto& device = static_cast<UsbDevice_Mac&> (*transfer.owner);
    // A read that ended short may be reported as an underrun: it completed
    // with what came.
    transfer.completed = result == kIOReturnSuccess || (transfer.in && result == kIOReturnUnderrun);
    transfer.stalled = result == kIOUSBPipeStalled;
    const auto moved = (uint32_t) reinterpret_cast<uintptr_t> (bytes);
    transfer.actual = transfer.completed ? (moved <= transfer.length ? moved : transfer.length) : 0;
    device.returned.add (transfer);
}

bool VireoRpcMac::UsbDevice_Mac::startTransfer (Transfer& transfer)
{
    const IOReturn result = transfer.in ? (*interface)
                                              ->ReadPipeAsync (interface, inPipe, transfer.buffer, transfer.length,
                                                               onTransferDone, &transfer)
                                        : (*interface)
                                              ->WritePipeAsync (interface, outPipe, transfer.buffer, transfer.length,
                                                                onTransferDone, &transfer);
    return result == kIOReturnSuccess;
}

VireoRpcCore::UsbDevice_Core::Transfer* VireoRpcMac::UsbDevice_Mac::waitForCompletion (int timeoutMs)
{
    if (auto* transfer = returned.take())
        return transfer;
    // Returns once a completion was handled, or after the time given.
    CFRunLoopRunInMode (transferMode(), timeoutMs / 1000.0, true);
    return returned.take();
}

void VireoRpcMac::UsbDevice_Mac::abortTransfers()
{
    // IOKit returns every transfer queued on the pipe, aborted, through the
    // event source: the waiting thread's run loop hands them back.
    (*interface)->AbortPipe (interface, outPipe);
    (*interface)->AbortPipe (interface, inPipe);
}

void VireoRpcMac::UsbDevice_Mac::clearHalts()
{
    // Each also sends ClearFeature(ENDPOINT_HALT) to the device's endpoint.
    (*interface)->ClearPipeStallBothEnds (interface, outPipe);
    (*interface)->ClearPipeStallBothEnds (interface, inPipe);
}
