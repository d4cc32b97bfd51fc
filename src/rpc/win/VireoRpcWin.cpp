#include "VireoRpcWin.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace
{
constexpr uint16_t anyID = 0xFFFF;
constexpr UCHAR deviceDescriptorType = 1;
constexpr UCHAR stringDescriptorType = 3;
constexpr ULONG interfaceStringBytes = 200;
constexpr ULONG stringBufferBytes = 256;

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
    if (GetLastError() != ERROR_INVALID_PARAMETER)
        return nullptr;

    char path[MAX_PATH + 1] = {};
    const UINT length = GetSystemDirectoryA (path, MAX_PATH);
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

// The devices that are open, so that a blocked transfer can be aborted from
// another thread. A device leaves before its handles go.
std::mutex openDevicesMutex;
std::set<VireoRpcWin::UsbDevice_Win*> openDevices;
} // namespace

//==============================================================================
int WinIf::RefCount = 0;
void* WinIf::theIf = nullptr;
HMODULE WinIf::winUsbModule = nullptr;
HMODULE WinIf::setupApiModule = nullptr;

WinIf::Function WinIf::winUsb[WinIf::winUsbFunctionCount] = {
    { "WinUsb_Initialize", nullptr }, { "WinUsb_Free", nullptr }, { "WinUsb_GetAssociatedInterface", nullptr },
    { "WinUsb_GetDescriptor", nullptr }, { "WinUsb_QueryInterfaceSettings", nullptr },
    { "WinUsb_QueryDeviceInformation", nullptr }, { "WinUsb_SetCurrentAlternateSetting", nullptr },
    { "WinUsb_GetCurrentAlternateSetting", nullptr }, { "WinUsb_QueryPipe", nullptr },
    { "WinUsb_SetPipePolicy", nullptr }, { "WinUsb_GetPipePolicy", nullptr }, { "WinUsb_ReadPipe", nullptr },
    { "WinUsb_WritePipe", nullptr }, { "WinUsb_ControlTransfer", nullptr }, { "WinUsb_ResetPipe", nullptr },
    { "WinUsb_AbortPipe", nullptr }, { "WinUsb_FlushPipe", nullptr }, { "WinUsb_SetPowerPolicy", nullptr },
    { "WinUsb_GetPowerPolicy", nullptr }, { "WinUsb_GetOverlappedResult", nullptr },
    { "WinUsb_ParseConfigurationDescriptor", nullptr }, { "WinUsb_ParseDescriptors", nullptr }
};

WinIf::Function WinIf::setupApi[WinIf::setupApiFunctionCount] = {
    { "SetupDiGetClassDevsA", nullptr }, { "SetupDiEnumDeviceInterfaces", nullptr },
    { "SetupDiGetDeviceInterfaceDetailA", nullptr }, { "SetupDiDestroyDeviceInfoList", nullptr },
    { "SetupDiEnumDeviceInfo", nullptr }, { "SetupDiGetDevicePropertyW", nullptr },
    { "SetupDiGetDeviceRegistryPropertyA", nullptr }
};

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

void WinIf::release()
{
    if (--RefCount > 0)
        return;
    RefCount = 0;
    if (winUsbModule != nullptr)
        FreeLibrary (winUsbModule);
    if (setupApiModule != nullptr)
        FreeLibrary (setupApiModule);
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
    void* token = WinIf::acquire();
    return token != nullptr ? new VireoRpcWin (token) : nullptr;
}

VireoRpcWin::VireoRpcWin (void* t) : token (t)
{
    LARGE_INTEGER ticksPerSecond;
    if (QueryPerformanceFrequency (&ticksPerSecond) && ticksPerSecond.QuadPart > 0)
        frequency = ticksPerSecond.QuadPart;
    secondsPerTick = 1.0 / (double) frequency;
}

VireoRpcWin::~VireoRpcWin()
{
    WinIf::release();
}

double VireoRpcWin::getTimeStamp() const
{
    LARGE_INTEGER now;
    QueryPerformanceCounter (&now);
    return (double) now.QuadPart * secondsPerTick;
}

void VireoRpcWin::cancelTransfers()
{
    const std::lock_guard<std::mutex> lock (openDevicesMutex);
    for (auto* device : openDevices)
        device->cancelTransfers();
}

VireoRpc::Enumerator* VireoRpcWin::EnumerateCompatibleDevices (uint16_t vendorID, uint16_t productID)
{
    auto* enumerator = new Enumerator_Win (token, vendorID, productID);
    // Interfaces of devices that are not present are listed too; opening them
    // fails and next() passes over them.
    enumerator->deviceInfoSet = VIREO_SETUPAPI (SetupDiGetClassDevsA) (&rpcInterfaceClass, nullptr, nullptr,
                                                                       DIGCF_DEVICEINTERFACE);
    enumerator->next();
    return enumerator;
}

//==============================================================================
VireoRpcWin::Enumerator_Win::Enumerator_Win (void* t, uint16_t vendor, uint16_t product)
    : token (t), vendorFilter (vendor), productFilter (product)
{
}

VireoRpcWin::Enumerator_Win::~Enumerator_Win()
{
    if (deviceInfoSet != INVALID_HANDLE_VALUE && deviceInfoSet != nullptr)
        VIREO_SETUPAPI (SetupDiDestroyDeviceInfoList) (deviceInfoSet);
}

bool VireoRpcWin::Enumerator_Win::next()
{
    if (! more)
        return false;

    do
    {
        ++index;
        matched = false;
        interfaceData.cbSize = sizeof (interfaceData);
        more = deviceInfoSet != INVALID_HANDLE_VALUE
            && VIREO_SETUPAPI (SetupDiEnumDeviceInterfaces) (deviceInfoSet, nullptr, &rpcInterfaceClass,
                                                             (DWORD) index, &interfaceData);
        if (! more)
            break;

        // Opened once here for its IDs, once more by the caller's getDevice().
        UsbDevice* device = getDevice();
        if (device == nullptr)
            continue;
        matched = (vendorFilter == anyID || vendorFilter == device->getVendorID())
               && (productFilter == anyID || productFilter == device->getProductID());
        device->Release();
    } while (! matched);

    return isValid();
}

VireoRpc::UsbDevice* VireoRpcWin::Enumerator_Win::getDevice()
{
    if (! more)
        return nullptr;

    DWORD required = 0;
    VIREO_SETUPAPI (SetupDiGetDeviceInterfaceDetailA) (deviceInfoSet, &interfaceData, nullptr, 0, &required, nullptr);
    if (required < sizeof (SP_DEVICE_INTERFACE_DETAIL_DATA_A))
        return nullptr;
    auto buffer = std::make_unique<uint8_t[]> (required + 1);  // zeroed: the path ends in a NUL
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*> (buffer.get());
    detail->cbSize = sizeof (SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (! VIREO_SETUPAPI (SetupDiGetDeviceInterfaceDetailA) (deviceInfoSet, &interfaceData, detail, required,
                                                            nullptr, nullptr))
        return nullptr;

    const HANDLE file = CreateFileA (detail->DevicePath, GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OVERLAPPED, nullptr);
    buffer.reset();
    if (file == INVALID_HANDLE_VALUE)
        return nullptr;

    WINUSB_INTERFACE_HANDLE winUsb = nullptr;
    if (! VIREO_WINUSB (Initialize) (file, &winUsb))
    {
        CloseHandle (file);
        return nullptr;
    }

    const HANDLE readEvent = CreateEventA (nullptr, TRUE, TRUE, nullptr);
    const HANDLE writeEvent = CreateEventA (nullptr, TRUE, TRUE, nullptr);
    if (readEvent == nullptr || writeEvent == nullptr)
    {
        if (readEvent != nullptr)
            CloseHandle (readEvent);
        if (writeEvent != nullptr)
            CloseHandle (writeEvent);
        VIREO_WINUSB (Free) (winUsb);
        CloseHandle (file);
        return nullptr;
    }
    auto* device = new UsbDevice_Win (token, file, winUsb, readEvent, writeEvent);

    // The pipes of alternate setting 0, once the interface's name was read.
    USB_INTERFACE_DESCRIPTOR setting {};
    if (VIREO_WINUSB (QueryInterfaceSettings) (winUsb, 0, &setting) && setting.iInterface != 0)
    {
        UCHAR name[interfaceStringBytes] = {};
        ULONG received = 0;
        if (VIREO_WINUSB (GetDescriptor) (winUsb, stringDescriptorType, setting.iInterface, 0, name, sizeof (name),
                                          &received))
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
        }
    }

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
VireoRpcWin::UsbDevice_Win::UsbDevice_Win (void* t, HANDLE file, WINUSB_INTERFACE_HANDLE winUsb, HANDLE read,
                                           HANDLE write)
    : readEvent (read), writeEvent (write), token (t), fileHandle (file), winUsbHandle (winUsb)
{
    readOverlapped.hEvent = readEvent;
    writeOverlapped.hEvent = writeEvent;
    const std::lock_guard<std::mutex> lock (openDevicesMutex);
    openDevices.insert (this);
}

VireoRpcWin::UsbDevice_Win::~UsbDevice_Win()
{
    {
        const std::lock_guard<std::mutex> lock (openDevicesMutex);
        openDevices.erase (this);
    }
    VIREO_WINUSB (Free) (winUsbHandle);
    CloseHandle (fileHandle);
    CloseHandle (readEvent);
    CloseHandle (writeEvent);
    for (const HANDLE event : queueEvents)
        if (event != nullptr)
            CloseHandle (event);
}

// A string descriptor as an 8-bit text: character i is the low byte of the
// UTF-16 unit at 2 + 2i; the length comes from bLength.
std::unique_ptr<char[]> VireoRpcWin::UsbDevice_Win::readString (uint8_t index)
{
    if (index == 0)
        return nullptr;
    UCHAR buffer[stringBufferBytes] = {};
    ULONG received = 0;
    if (! VIREO_WINUSB (GetDescriptor) (winUsbHandle, stringDescriptorType, index, 0, buffer, sizeof (buffer),
                                        &received))
        return nullptr;
    if (buffer[0] <= 2 || buffer[1] != stringDescriptorType)
        return nullptr;

    const int length = (buffer[0] - 2) / 2;
    auto text = std::make_unique<char[]> ((size_t) length + 1);
    for (int i = 0; i < length; ++i)
        text[i] = (char) buffer[2 + 2 * i];
    text[length] = 0;
    return text;
}

void VireoRpcWin::UsbDevice_Win::cancelTransfers()
{
    const std::lock_guard<std::mutex> lock (mutex);
    cancelled = true;
    VIREO_WINUSB (AbortPipe) (winUsbHandle, inPipe);
    VIREO_WINUSB (AbortPipe) (winUsbHandle, outPipe);
}

bool VireoRpcWin::UsbDevice_Win::pipeFlushRead()
{
    VIREO_WINUSB (FlushPipe) (winUsbHandle, inPipe);
    return true;
}

bool VireoRpcWin::UsbDevice_Win::pipeWrite (const uint8_t* bytes, uint32_t length)
{
    uint32_t written = 0;
    // WinUSB takes a mutable buffer for both directions; a write only reads it.
    // A write that moved fewer bytes than asked is no completed write.
    return transfer (true, outPipe, const_cast<uint8_t*> (bytes), length, writeOverlapped, written)
        && written == length;
}

bool VireoRpcWin::UsbDevice_Win::pipeRead (uint8_t* buffer, uint32_t maxLength, uint32_t& received)
{
    return transfer (false, inPipe, buffer, maxLength, readOverlapped, received);
}

bool VireoRpcWin::UsbDevice_Win::transfer (bool write, uint8_t pipe, uint8_t* bytes, uint32_t length,
                                           OVERLAPPED& overlapped, uint32_t& transferred)
{
    transferred = 0;
    ULONG count = 0;
    {
        // Started under the lock, so that a cancel either sees the transfer
        // under way or comes first and stops it from being started.
        const std::lock_guard<std::mutex> lock (mutex);
        if (cancelled)
            return false;
        const BOOL done = write ? VIREO_WINUSB (WritePipe) (winUsbHandle, pipe, bytes, length, &count, &overlapped)
                                : VIREO_WINUSB (ReadPipe) (winUsbHandle, pipe, bytes, length, &count, &overlapped);
        if (done)
        {
            transferred = count;
            return true;
        }
        if (GetLastError() != ERROR_IO_PENDING)
            return false;
    }
    // A device that stopped answering is given up after the request's time-out;
    // the aborted transfer still has to come back before its buffer is free.
    const bool timedOut = WaitForSingleObject (overlapped.hEvent, (DWORD) getTransferTimeoutMs()) == WAIT_TIMEOUT;
    if (timedOut)
        VIREO_WINUSB (AbortPipe) (winUsbHandle, pipe);
    const BOOL completed = VIREO_WINUSB (GetOverlappedResult) (winUsbHandle, &overlapped, &count, TRUE);
    transferred = count;
    return completed != FALSE && ! timedOut;
}

bool VireoRpcWin::UsbDevice_Win::startQueued (bool write, uint8_t* bytes, uint32_t length, OVERLAPPED& overlapped)
{
    const std::lock_guard<std::mutex> lock (mutex);
    if (cancelled)
        return false;
    ULONG count = 0;
    const BOOL done = write ? VIREO_WINUSB (WritePipe) (winUsbHandle, outPipe, bytes, length, &count, &overlapped)
                            : VIREO_WINUSB (ReadPipe) (winUsbHandle, inPipe, bytes, length, &count, &overlapped);
    // One that completed at once has its result in the OVERLAPPED as well.
    return done || GetLastError() == ERROR_IO_PENDING;
}

// The writes go out in order on the OUT pipe with up to maxTransfersUnderWay
// overlapped at once, each with its own OVERLAPPED and event, and the read
// is queued behind the last write; they are collected in the order started.
// The first failure aborts both pipes and starts nothing more; the call
// returns only once every started transfer has completed.
bool VireoRpcWin::UsbDevice_Win::pipeWriteQueued (const uint8_t* request, uint32_t requestBytes,
                                                  const uint8_t* data, uint32_t blockBytes, uint32_t blockCount,
                                                  uint8_t* reply, uint32_t replyMax, uint32_t& received)
{
    received = 0;
    const size_t total = (size_t) blockCount + 2;
    const size_t slots = std::min (total, maxTransfersUnderWay);
    for (size_t slot = 0; slot < slots; ++slot)
        if (queueEvents[slot] == nullptr && (queueEvents[slot] = CreateEventA (nullptr, TRUE, TRUE, nullptr)) == nullptr)
            return false;

    OVERLAPPED overlapped[maxTransfersUnderWay] = {};
    size_t next = 0;      // the next transfer to start
    size_t collected = 0;
    bool failed = false;
    bool aborted = false;
    bool readDone = false;
    for (;;)
    {
        while (! failed && next < total && next - collected < slots)
        {
            auto& slot = overlapped[next % slots];
            slot = {};
            slot.hEvent = queueEvents[next % slots];
            // WinUSB takes a mutable buffer for both directions; a write only reads it.
            const bool started = next == 0 ? startQueued (true, const_cast<uint8_t*> (request), requestBytes, slot)
                               : next <= blockCount
                                   ? startQueued (true, const_cast<uint8_t*> (data + (next - 1) * (size_t) blockBytes),
                                                  blockBytes, slot)
                                   : startQueued (false, reply, replyMax, slot);
            if (! started)
            {
                failed = true;
                break;
            }
            ++next;
        }

        if (failed && ! aborted)
        {
            // Nothing behind the failure may reach the device.
            VIREO_WINUSB (AbortPipe) (winUsbHandle, outPipe);
            VIREO_WINUSB (AbortPipe) (winUsbHandle, inPipe);
            aborted = true;
        }

        if (collected == next)
            break;

        // The oldest transfer under way completes first; when it has not within
        // the request's time-out of the one before it, the device has stopped
        // answering: everything under way is aborted and comes back failed.
        if (! failed
            && WaitForSingleObject (overlapped[collected % slots].hEvent, (DWORD) getTransferTimeoutMs()) == WAIT_TIMEOUT)
        {
            failed = true;
            continue;
        }

        ULONG count = 0;
        const bool completed = VIREO_WINUSB (GetOverlappedResult) (winUsbHandle, &overlapped[collected % slots], &count,
                                                                   TRUE)
                               != FALSE;
        const bool isRead = collected == total - 1;
        if (isRead)
        {
            received = count;
            readDone = completed;
        }
        // A write that moved fewer bytes than asked is no completed write.
        if (! completed || (! isRead && count != (collected == 0 ? requestBytes : blockBytes)))
            failed = true;
        ++collected;
    }
    return ! failed && collected == total && readDone;
}
