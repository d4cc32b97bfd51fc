#include "VireoRpcWin.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
constexpr UCHAR deviceDescriptorType = 1;
constexpr UCHAR stringDescriptorType = VireoRpcCore::UsbDevice_Core::stringDescriptorType;
constexpr ULONG interfaceStringBytes = 200;
// Large enough for any string descriptor, whose one-byte length cannot exceed 255.
constexpr ULONG stringBufferBytes = 256;

// A transfer's own part: its OVERLAPPED and the event that tells it came back.
struct TransferPart
{
    OVERLAPPED overlapped;
    HANDLE event;
};

// The device interface class of the devices.
const GUID rpcInterfaceClass = { 0x72B7FC1C, 0x2485, 0x2485, { 0x81, 0xE4, 0x91, 0x0F, 0x74, 0xBD, 0x73, 0x58 } };

// Loads a system library from the system directory only: a library of the
// same name beside the program, in the current folder or on the PATH is never
// loaded. Windows versions that do not know the search flag get the full path
// with the altered search order: the libraries that library needs in turn are
// then looked for first in its own folder, the system directory, and not
// beside the program.
HMODULE loadSystemLibrary (const char* name)
{
    if (HMODULE module = LoadLibraryExA (name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32))
        return module;
    // Only this error means that the search flag is unknown. After any other the library is
    // missing or unusable, and the fallback must not run.
    if (GetLastError() != ERROR_INVALID_PARAMETER)
        return nullptr;

    char path[MAX_PATH + 1] = {};
    const UINT length = GetSystemDirectoryA (path, MAX_PATH);
    // Zero is a failure, and a directory too long for the buffer gives the size needed, which this
    // test rejects too. Otherwise the backslash, the name and the final NUL must fit in 261 bytes:
    // a directory of 19 characters and "WINUSB.DLL" end at index 30.
    if (length == 0 || length + 1 + std::strlen (name) >= sizeof (path))
        return nullptr;
    path[length] = '\\';
    std::strcpy (path + length + 1, name);
    return LoadLibraryExA (path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// Loads the library unless it is loaded, and resolves its table; a library
// that lacks any function is unloaded again.
void loadTable (HMODULE& module, const char* name, WinIf::Function* table, int count)
{
    if (module != nullptr)
        return;
    module = loadSystemLibrary (name);
    if (module == nullptr)
        return;
    for (int i = 0; i < count; ++i)
    {
        table[i].address = GetProcAddress (module, table[i].name);
        if (table[i].address == nullptr)
        {
            FreeLibrary (module);
            module = nullptr;
            for (int j = 0; j < count; ++j)
                table[j].address = nullptr;
            return;
        }
    }
}

#define VIREO_WINUSB(name) WinIf::get<decltype (::WinUsb_##name)> (WinIf::winUsb[WinIf::WinUsb##name])
#define VIREO_SETUPAPI(name) WinIf::get<decltype (::name)> (WinIf::setupApi[WinIf::name##_])
// Where the device sits, as the device manager shows it ("Port_#0002.Hub_#0001"):
// the location information of the device the interface belongs to; empty
// when the system has none or it is no text.
std::string locationOf (HDEVINFO set, SP_DEVINFO_DATA& device)
{
    char text[256] = {};
    DWORD type = 0;
    if (! VIREO_SETUPAPI (SetupDiGetDeviceRegistryPropertyA) (set, &device, SPDRP_LOCATION_INFORMATION, &type,
                                                              reinterpret_cast<PBYTE> (text), sizeof (text) - 1,
                                                              nullptr)
        || type != REG_SZ)
        return {};
    return text;
}

// The four hexadecimal digits that follow key in text ("VID_1D50"), or -1.
long hexAfter (const char* text, const char* key)
{
    const char* at = std::strstr (text, key);
    if (at == nullptr)
        return -1;
    at += std::strlen (key);
    char* end = nullptr;
    const long value = std::strtol (at, &end, 16);
    return end == at + 4 && std::isxdigit ((unsigned char) at[0]) ? value : -1;
}

// The vendor and product of the device, from the first of its hardware IDs
// ("USB\VID_1D50&PID_6174&REV_0100"), known without opening it.
bool idsOf (HDEVINFO set, SP_DEVINFO_DATA& device, uint16_t& vendor, uint16_t& product)
{
    char ids[512] = {};
    DWORD type = 0;
    if (! VIREO_SETUPAPI (SetupDiGetDeviceRegistryPropertyA) (set, &device, SPDRP_HARDWAREID, &type,
                                                              reinterpret_cast<PBYTE> (ids), sizeof (ids) - 2, nullptr)
        || type != REG_MULTI_SZ)
        return false;
    const long vid = hexAfter (ids, "VID_");
    const long pid = hexAfter (ids, "PID_");
    if (vid < 0 || pid < 0)
        return false;
    vendor = (uint16_t) vid;
    product = (uint16_t) pid;
    return true;
}
} // namespace

//==============================================================================
int WinIf::RefCount = 0;
// Serves only as a token: what it points to is never read. While a caller holds it, both tables
// are complete.
void* WinIf::theIf = nullptr;
HMODULE WinIf::winUsbModule = nullptr;
HMODULE WinIf::setupApiModule = nullptr;

// The rows must stand in the order of the WinIf index constants, since calls find their function
// by position and not by name.
WinIf::Function WinIf::winUsb[WinIf::winUsbFunctionCount] = { { "WinUsb_Initialize", nullptr },
                                                              { "WinUsb_Free", nullptr },
                                                              { "WinUsb_GetAssociatedInterface", nullptr },
                                                              { "WinUsb_GetDescriptor", nullptr },
                                                              { "WinUsb_QueryInterfaceSettings", nullptr },
                                                              { "WinUsb_QueryDeviceInformation", nullptr },
                                                              { "WinUsb_SetCurrentAlternateSetting", nullptr },
                                                              { "WinUsb_GetCurrentAlternateSetting", nullptr },
                                                              { "WinUsb_QueryPipe", nullptr },
                                                              { "WinUsb_SetPipePolicy", nullptr },
                                                              { "WinUsb_GetPipePolicy", nullptr },
                                                              { "WinUsb_ReadPipe", nullptr },
                                                              { "WinUsb_WritePipe", nullptr },
                                                              { "WinUsb_ControlTransfer", nullptr },
                                                              { "WinUsb_ResetPipe", nullptr },
                                                              { "WinUsb_AbortPipe", nullptr },
                                                              { "WinUsb_FlushPipe", nullptr },
                                                              { "WinUsb_SetPowerPolicy", nullptr },
                                                              { "WinUsb_GetPowerPolicy", nullptr },
                                                              { "WinUsb_GetOverlappedResult", nullptr },
                                                              { "WinUsb_ParseConfigurationDescriptor", nullptr },
                                                              { "WinUsb_ParseDescriptors", nullptr } };

WinIf::Function WinIf::setupApi[WinIf::setupApiFunctionCount] = { { "SetupDiGetClassDevsA", nullptr },
                                                                  { "SetupDiEnumDeviceInterfaces", nullptr },
                                                                  { "SetupDiGetDeviceInterfaceDetailA", nullptr },
                                                                  { "SetupDiDestroyDeviceInfoList", nullptr },
                                                                  { "SetupDiEnumDeviceInfo", nullptr },
                                                                  { "SetupDiGetDevicePropertyW", nullptr },
                                                                  { "SetupDiGetDeviceRegistryPropertyA", nullptr } };

// Takes one count on the libraries, to be given back by one release. Null means that a library
// could not be loaded; the count is then unchanged and no release is due. The count is a plain
// static, so calls to acquire and release must not overlap.
void* WinIf::acquire()
{
    if (theIf != nullptr)
    {
        ++RefCount;
        return theIf;
    }

    theIf = new char (0);
    loadTable (winUsbModule, "WINUSB.DLL", winUsb, winUsbFunctionCount);
    loadTable (setupApiModule, "SETUPAPI.DLL", setupApi, setupApiFunctionCount);
    if (winUsbModule != nullptr && setupApiModule != nullptr)
    {
        ++RefCount;
        return theIf;
    }

    // A library that did load stays loaded for the next attempt.
    delete static_cast<char*> (theIf);
    theIf = nullptr;
    return nullptr;
}

// With a root and one device the count is 2: destroying the root leaves 1 and the libraries stay,
// destroying the device then unloads them.
void WinIf::release()
{
    if (--RefCount > 0)
        return;
    RefCount = 0;
    if (winUsbModule != nullptr)
        FreeLibrary (winUsbModule);
    if (setupApiModule != nullptr)
        FreeLibrary (setupApiModule);
    // loadTable skips a module that is not null, so these must be cleared for a later acquire to
    // load the libraries again.
    winUsbModule = nullptr;
    setupApiModule = nullptr;
    for (auto& entry : winUsb)
        entry.address = nullptr;
    for (auto& entry : setupApi)
        entry.address = nullptr;
    delete static_cast<char*> (theIf);
    theIf = nullptr;
}

//==============================================================================
VireoRpcWin* VireoRpcWin::create()
{
    // The count taken here passes to the new root, whose destructor gives it back.
    void* token = WinIf::acquire();
    return token != nullptr ? new VireoRpcWin (token) : nullptr;
}

VireoRpcWin::VireoRpcWin (void* t) : token (t)
{
}

VireoRpcWin::~VireoRpcWin()
{
    // Devices may outlive the root; they hold the libraries themselves.
    cancelTransfers();
    // Comes after the cancelling, because it may unload the library that abortTransfers calls
    // into.
    WinIf::release();
}

VireoRpc::Enumerator* VireoRpcWin::EnumerateCompatibleDevices (uint16_t vendorID, uint16_t productID)
{
    auto* enumerator = new Enumerator_Win (token, getSession(), vendorID, productID);
    // Only the interfaces of devices attached now: SetupAPI remembers every
    // device that was ever attached.
    enumerator->deviceInfoSet = VIREO_SETUPAPI (SetupDiGetClassDevsA) (&rpcInterfaceClass, nullptr, nullptr,
                                                                       DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    enumerator->next();
    return enumerator;
}

//==============================================================================
VireoRpcWin::Enumerator_Win::Enumerator_Win (void* t, std::shared_ptr<Session> s, uint16_t vendor, uint16_t product)
    : token (t), session (std::move (s)), vendorFilter (vendor), productFilter (product)
{
}

VireoRpcWin::Enumerator_Win::~Enumerator_Win()
{
    // A failed SetupDiGetClassDevsA gives INVALID_HANDLE_VALUE, which must not be destroyed as a
    // list.
    if (deviceInfoSet != INVALID_HANDLE_VALUE && deviceInfoSet != nullptr)
        VIREO_SETUPAPI (SetupDiDestroyDeviceInfoList) (deviceInfoSet);
}

bool VireoRpcWin::Enumerator_Win::next()
{
    busy = false;
    while (more)
    {
        ++index;
        if (readInterface())
            break;
    }
    return more;
}

bool VireoRpcWin::Enumerator_Win::readInterface()
{
    SP_DEVICE_INTERFACE_DATA interfaceData {};
    interfaceData.cbSize = sizeof (interfaceData);
    more = deviceInfoSet != INVALID_HANDLE_VALUE && deviceInfoSet != nullptr
           && VIREO_SETUPAPI (SetupDiEnumDeviceInterfaces) (deviceInfoSet, nullptr, &rpcInterfaceClass, (DWORD) index,
                                                            &interfaceData);
    devicePath.clear();
    location.clear();
    if (! more)
        return false;

    DWORD required = 0;
    VIREO_SETUPAPI (SetupDiGetDeviceInterfaceDetailA) (deviceInfoSet, &interfaceData, nullptr, 0, &required, nullptr);
    if (required < sizeof (SP_DEVICE_INTERFACE_DETAIL_DATA_A))
        return false;
    auto buffer = std::make_unique<uint8_t[]> (required + 1); // zeroed: the path ends in a NUL
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*> (buffer.get());
    detail->cbSize = sizeof (SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    SP_DEVINFO_DATA deviceInfo {};
    deviceInfo.cbSize = sizeof (deviceInfo);
    if (! VIREO_SETUPAPI (SetupDiGetDeviceInterfaceDetailA) (deviceInfoSet, &interfaceData, detail, required, nullptr,
                                                             &deviceInfo))
        return false;

    uint16_t vendor = 0, product = 0;
    const bool identified = idsOf (deviceInfoSet, deviceInfo, vendor, product);
    // A device whose IDs are unknown passes only a search for every device.
    if (! (identified ? passesFilter (vendorFilter, productFilter, vendor, product)
                      : vendorFilter == anyID && productFilter == anyID))
        return false;

    devicePath = detail->DevicePath;
    location = locationOf (deviceInfoSet, deviceInfo);
    return true;
}

VireoRpc::UsbDevice* VireoRpcWin::Enumerator_Win::getDevice()
{
    busy = false;
    if (! more)
        return nullptr;

    // WinUSB gives a device to one handle at a time: while another program,
    // or this one, holds it, the open is refused.
    const HANDLE file = CreateFileA (devicePath.c_str(), GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                                     nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        const DWORD error = GetLastError();
        busy = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
        return nullptr;
    }

    WINUSB_INTERFACE_HANDLE winUsb = nullptr;
    if (! VIREO_WINUSB (Initialize) (file, &winUsb))
    {
        CloseHandle (file);
        return nullptr;
    }

    auto* device = new UsbDevice_Win (session, file, winUsb);
    device->language = device->readLanguage();

    // The pipes of alternate setting 0, once the interface's name was read.
    USB_INTERFACE_DESCRIPTOR setting {};
    if (VIREO_WINUSB (QueryInterfaceSettings) (winUsb, 0, &setting) && setting.iInterface != 0)
    {
        UCHAR name[interfaceStringBytes] = {};
        ULONG received = 0;
        if (VIREO_WINUSB (GetDescriptor) (winUsb, stringDescriptorType, setting.iInterface, device->language, name,
                                          sizeof (name), &received))
        {
            for (UCHAR i = 0; i < setting.bNumEndpoints; ++i)
            {
                WINUSB_PIPE_INFORMATION pipe {};
                if (! VIREO_WINUSB (QueryPipe) (winUsb, 0, i, &pipe) || pipe.PipeType != UsbdPipeTypeBulk)
                    continue;
                uint8_t& slot = (pipe.PipeId & 0x80) != 0 ? device->inPipe : device->outPipe;
                if (slot == 0)
                    slot = pipe.PipeId;
            }
            // Pipes whose policies are not the ones relied on are not used.
            if (device->inPipe != 0 && device->outPipe != 0 && ! device->setPipePolicies())
                device->inPipe = device->outPipe = 0;
        }
    }

    device->location = location;

    ULONG received = 0;
    auto* d = device->deviceDescriptor;
    if (VIREO_WINUSB (GetDescriptor) (winUsb, deviceDescriptorType, 0, 0, d, sizeof (device->deviceDescriptor),
                                      &received)
        && received == sizeof (device->deviceDescriptor))
    {
        device->vendorID = (uint16_t) (d[8] | (d[9] << 8));
        device->productID = (uint16_t) (d[10] | (d[11] << 8));
        device->deviceReleaseNumber = (uint16_t) (d[12] | (d[13] << 8));
        device->manufacturerName = device->readString (d[14]);
        device->productName = device->readString (d[15]);
        device->serialNumber = device->readString (d[16]);
    }
    return device;
}

//==============================================================================
VireoRpcWin::UsbDevice_Win::UsbDevice_Win (std::shared_ptr<Session> s, HANDLE file, WINUSB_INTERFACE_HANDLE winUsb)
    : UsbDevice_Core (std::move (s)), token (WinIf::acquire()), fileHandle (file), winUsbHandle (winUsb)
{
}

VireoRpcWin::UsbDevice_Win::~UsbDevice_Win()
{
    // A transfer in another thread has to come back before the handles go.
    endTransfers();
    VIREO_WINUSB (Free) (winUsbHandle);
    CloseHandle (fileHandle);
    forEachTransfer ([] (Transfer& transfer) {
        auto* part = static_cast<TransferPart*> (transfer.part);
        if (part != nullptr)
            CloseHandle (part->event);
        delete part;
    });
    WinIf::release();
}

bool VireoRpcWin::UsbDevice_Win::readDescriptor (uint8_t index, uint16_t languageID, UCHAR* buffer, ULONG& received)
{
    received = 0;
    return VIREO_WINUSB (GetDescriptor) (winUsbHandle, stringDescriptorType, index, languageID, buffer,
                                         stringBufferBytes, &received)
           != FALSE;
}

uint16_t VireoRpcWin::UsbDevice_Win::readLanguage()
{
    UCHAR buffer[stringBufferBytes] = {};
    ULONG received = 0;
    return readDescriptor (0, 0, buffer, received) ? decodeFirstLanguage (buffer, received) : 0;
}

std::unique_ptr<char[]> VireoRpcWin::UsbDevice_Win::readString (uint8_t index)
{
    if (index == 0)
        return nullptr;
    UCHAR buffer[stringBufferBytes] = {};
    ULONG received = 0;
    return readDescriptor (index, language, buffer, received) ? decodeString (buffer, received) : nullptr;
}

// The pipe policies a pipe keeps until they are changed, by this program or
// another: transfers without a time-out of their own (the transport has one),
// through WinUSB's queue and error handling, reads that end with a short
// packet and take a reply in more than one read (what a read leaves is kept
// for the next one), no zero-length packet after a write, and a stall that
// stays until the pipe is reset.
bool VireoRpcWin::UsbDevice_Win::setPipePolicies()
{
    struct Policy
    {
        bool in; // a policy of the IN pipe, else of the OUT pipe
        ULONG type;
        ULONG value;
        ULONG bytes; // the policy's value is a ULONG, or a UCHAR
    };
    const Policy policies[] = {
        { true, PIPE_TRANSFER_TIMEOUT, 0, sizeof (ULONG) },
        { false, PIPE_TRANSFER_TIMEOUT, 0, sizeof (ULONG) },
        { true, RAW_IO, 0, sizeof (UCHAR) },
        { true, ALLOW_PARTIAL_READS, 1, sizeof (UCHAR) },
        { true, AUTO_FLUSH, 0, sizeof (UCHAR) },
        { true, IGNORE_SHORT_PACKETS, 0, sizeof (UCHAR) },
        { true, AUTO_CLEAR_STALL, 0, sizeof (UCHAR) },
        { false, SHORT_PACKET_TERMINATE, 0, sizeof (UCHAR) },
    };
    for (const auto& policy : policies)
    {
        ULONG wide = policy.value;
        UCHAR narrow = (UCHAR) policy.value;
        void* value = policy.bytes == sizeof (ULONG) ? static_cast<void*> (&wide) : static_cast<void*> (&narrow);
        if (! VIREO_WINUSB (SetPipePolicy) (winUsbHandle, policy.in ? inPipe : outPipe, policy.type, policy.bytes,
                                            value))
            return false;
    }
    return true;
}

void VireoRpcWin::UsbDevice_Win::clearHalts()
{
    VIREO_WINUSB (ResetPipe) (winUsbHandle, outPipe);
    VIREO_WINUSB (ResetPipe) (winUsbHandle, inPipe);
}

bool VireoRpcWin::UsbDevice_Win::pipeFlushRead()
{
    // Discards what WinUSB has read from the IN pipe but not yet handed out. The result is
    // ignored, so the flush always counts as done.
    VIREO_WINUSB (FlushPipe) (winUsbHandle, inPipe);
    return true;
}

bool VireoRpcWin::UsbDevice_Win::startTransfer (Transfer& transfer)
{
    if (transfer.part == nullptr)
    {
        const HANDLE event = CreateEventA (nullptr, TRUE, FALSE, nullptr);
        if (event == nullptr)
            return false;
        transfer.part = new TransferPart { {}, event };
    }
    auto& part = *static_cast<TransferPart*> (transfer.part);
    ResetEvent (part.event);
    part.overlapped = {};
    part.overlapped.hEvent = part.event;

    ULONG count = 0;
    const BOOL done = transfer.in ? VIREO_WINUSB (ReadPipe) (winUsbHandle, inPipe, transfer.buffer, transfer.length,
                                                             &count, &part.overlapped)
                                  : VIREO_WINUSB (WritePipe) (winUsbHandle, outPipe, transfer.buffer, transfer.length,
                                                              &count, &part.overlapped);
    if (done)
    {
        // Completed within the call: nothing to wait for.
        transfer.completed = true;
        transfer.actual = count;
        returned.add (transfer);
        return true;
    }
    // Failed within the call: it never comes back. WinUSB reports a stall as
    // ERROR_GEN_FAILURE.
    if (const DWORD error = GetLastError(); error != ERROR_IO_PENDING)
    {
        transfer.stalled = error == ERROR_GEN_FAILURE;
        return false;
    }
    return true;
}

VireoRpcCore::UsbDevice_Core::Transfer* VireoRpcWin::UsbDevice_Win::waitForCompletion (int timeoutMs)
{
    if (auto* transfer = returned.take())
        return transfer;

    // The first event set in the order given up: OUT ones in the order
    // started, then the read.
    Transfer* waiting[maxTransfersUnderWay];
    HANDLE handles[maxTransfersUnderWay];
    DWORD count = 0;
    forEachOutstanding ([&] (Transfer& transfer) {
        waiting[count] = &transfer;
        handles[count++] = static_cast<TransferPart*> (transfer.part)->event;
    });
    if (count == 0)
        return nullptr;
    const DWORD signalled = WaitForMultipleObjects (count, handles, FALSE, (DWORD) timeoutMs);
    if (signalled < WAIT_OBJECT_0 || signalled >= WAIT_OBJECT_0 + count)
        return nullptr;

    auto& transfer = *waiting[signalled - WAIT_OBJECT_0];
    ULONG moved = 0;
    transfer.completed = VIREO_WINUSB (GetOverlappedResult) (winUsbHandle,
                                                             &static_cast<TransferPart*> (transfer.part)->overlapped,
                                                             &moved, FALSE)
                         != FALSE;
    transfer.stalled = ! transfer.completed && GetLastError() == ERROR_GEN_FAILURE;
    transfer.actual = moved;
    returned.add (transfer);
    return returned.take();
}

void VireoRpcWin::UsbDevice_Win::abortTransfers()
{
    // Each pipe's pending transfers come back aborted; later ones run normally.
    // No more request bytes go out, then the reply is given up.
    VIREO_WINUSB (AbortPipe) (winUsbHandle, outPipe);
    VIREO_WINUSB (AbortPipe) (winUsbHandle, inPipe);
}
