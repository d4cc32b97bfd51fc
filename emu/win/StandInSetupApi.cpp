// A stand-in SETUPAPI.DLL for the Windows tests: lists the emulated devices of
// the stand-in folder as device interfaces of the RPC interface class, and
// keeps the book of the handles the program holds on them (StandInHandles.h).
// Only what the program uses does something; the other functions of its table
// exist and fail with ERROR_NOT_SUPPORTED.

#include "DeviceModel.h"
#include "StandInBus.h"
#include "StandInHandles.h"

#include <windows.h>
// The functions are defined here, not imported.
#define _SETUPAPI_
#include <setupapi.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace
{
struct DeviceSet
{
    unsigned magic = 0x56534554; // "VSET"
    std::vector<std::string> names;
    // The hub port each device sits on: its place among the names of the
    // folder, plugged in or not, from 1.
    std::vector<unsigned> ports;
};

DeviceSet* asSet (HDEVINFO handle)
{
    auto* set = static_cast<DeviceSet*> (handle);
    return set != nullptr && handle != INVALID_HANDLE_VALUE && set->magic == 0x56534554 ? set : nullptr;
}

bool isOurClass (const GUID* guid)
{
    return guid != nullptr && std::memcmp (guid, StandIn::interfaceClassBytes, 16) == 0;
}

// The hardware IDs of the device as a REG_MULTI_SZ value, from its description;
// false when the description cannot be read.
bool hardwareIdsOf (const std::string& name, std::string& value)
{
    emu::DeviceDescription description;
    std::string error;
    if (! emu::loadDeviceDescription (StandIn::descriptionPath (name), description, error))
        return false;
    const auto& usb = description.usb;
    char ids[96];
    const int first = std::snprintf (ids, sizeof (ids), "USB\\VID_%04X&PID_%04X&REV_%04X", (unsigned) usb.vendorID,
                                     (unsigned) usb.productID, (unsigned) usb.releaseNumber);
    const int second = std::snprintf (ids + first + 1, sizeof (ids) - (size_t) first - 1, "USB\\VID_%04X&PID_%04X",
                                      (unsigned) usb.vendorID, (unsigned) usb.productID);
    value.assign (ids, (size_t) (first + 1 + second + 1));
    value.push_back (0);
    return true;
}

BOOL unsupported()
{
    SetLastError (ERROR_NOT_SUPPORTED);
    return FALSE;
}

//==============================================================================
// The book of the program's handles.

struct DeviceFile
{
    std::string path; // lower case
    std::string name;
    bool overlapped = false;
    bool went = false; // the device went away since: the handle no longer holds it
    // NAME.inuse, opened without sharing while the handle holds the device, so
    // that another program's open of the device is refused too.
    HANDLE inUse = INVALID_HANDLE_VALUE;
};

void letGo (DeviceFile& file)
{
    if (file.inUse != INVALID_HANDLE_VALUE)
        CloseHandle (file.inUse);
    file.inUse = INVALID_HANDLE_VALUE;
}

std::mutex bookMutex;
std::map<HANDLE, DeviceFile> deviceFiles;
// The program's events, and whether each is manual-reset. Only manual-reset
// events are counted: those are what an OVERLAPPED needs, while the threads
// library makes an auto-reset event for a contended lock and keeps it.
std::map<HANDLE, bool> events;
int winUsbHandles = 0;
int deviceInfoLists = 0;
unsigned unseenEvents = 0;

// The program's own functions, as its import table held them.
decltype (&CreateFileA) realCreateFileA = nullptr;
decltype (&CreateFileW) realCreateFileW = nullptr;
decltype (&CreateEventA) realCreateEventA = nullptr;
decltype (&CreateEventW) realCreateEventW = nullptr;
decltype (&CloseHandle) realCloseHandle = nullptr;

std::string lowered (std::string text)
{
    std::transform (text.begin(), text.end(), text.begin(), [] (unsigned char c) { return (char) std::tolower (c); });
    return text;
}

// NAME when path is the device path of NAME.node in the stand-in folder.
bool deviceOfPath (const std::string& path, std::string& name)
{
    const auto folder = lowered (StandIn::devicesFolder()) + "\\";
    const auto lower = lowered (path);
    const std::string node = ".node";
    if (folder.size() == 1 || lower.size() <= folder.size() + node.size()
        || lower.compare (0, folder.size(), folder) != 0
        || lower.compare (lower.size() - node.size(), node.size(), node) != 0)
        return false;
    name = path.substr (folder.size(), path.size() - folder.size() - node.size());
    return name.find ('\\') == std::string::npos;
}

// A device takes one open file at a time: while a handle that still holds the
// device is open, another open of its path is refused with
// ERROR_ACCESS_DENIED, as WinUSB refuses it, whether this program or another
// holds it. A handle opened before the device went away holds it no longer.
template <typename Open>
HANDLE openDeviceFile (const std::string& path, DWORD flags, Open open)
{
    std::string name;
    if (! deviceOfPath (path, name))
        return open();

    const std::lock_guard<std::mutex> lock (bookMutex);
    const auto lower = lowered (path);
    for (const auto& file : deviceFiles)
        if (file.second.path == lower && ! file.second.went && StandIn::isPlugged (name))
        {
            SetLastError (ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
    // Held for every process, not only for this one: the marker is opened
    // without sharing (the stand-in's own call, not the program's) and goes
    // when it is closed.
    const HANDLE inUse = CreateFileA ((StandIn::devicesFolder() + "\\" + name + ".inuse").c_str(),
                                      GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (inUse == INVALID_HANDLE_VALUE)
    {
        SetLastError (ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE file = open();
    if (file == INVALID_HANDLE_VALUE)
    {
        const DWORD error = GetLastError();
        CloseHandle (inUse);
        SetLastError (error);
        return file;
    }
    deviceFiles[file] = { lower, name, (flags & FILE_FLAG_OVERLAPPED) != 0, false, inUse };
    return file;
}

HANDLE WINAPI bookCreateFileA (LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                               DWORD disposition, DWORD flags, HANDLE templateFile)
{
    return openDeviceFile (path != nullptr ? path : "", flags, [&] {
        return realCreateFileA (path, access, share, security, disposition, flags, templateFile);
    });
}

HANDLE WINAPI bookCreateFileW (LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                               DWORD disposition, DWORD flags, HANDLE templateFile)
{
    char narrow[MAX_PATH * 2] = {};
    if (path == nullptr
        || WideCharToMultiByte (CP_ACP, 0, path, -1, narrow, sizeof (narrow) - 1, nullptr, nullptr) == 0)
        narrow[0] = 0;
    return openDeviceFile (narrow, flags, [&] {
        return realCreateFileW (path, access, share, security, disposition, flags, templateFile);
    });
}

HANDLE noteEvent (HANDLE event, BOOL manualReset)
{
    if (event != nullptr)
    {
        const std::lock_guard<std::mutex> lock (bookMutex);
        events[event] = manualReset != FALSE;
    }
    return event;
}

HANDLE WINAPI bookCreateEventA (LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCSTR name)
{
    return noteEvent (realCreateEventA (security, manualReset, initialState, name), manualReset);
}

HANDLE WINAPI bookCreateEventW (LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCWSTR name)
{
    return noteEvent (realCreateEventW (security, manualReset, initialState, name), manualReset);
}

BOOL WINAPI bookCloseHandle (HANDLE handle)
{
    {
        // Out of the book before the handle is free to be given out again.
        const std::lock_guard<std::mutex> lock (bookMutex);
        const auto file = deviceFiles.find (handle);
        if (file != deviceFiles.end())
        {
            letGo (file->second);
            deviceFiles.erase (file);
        }
        events.erase (handle);
    }
    return realCloseHandle (handle);
}

// Points the slots of the program's import table that hold kernel32's function
// of that name at the replacement; the program's own function is kept in real.
template <typename Function>
bool redirectImport (HMODULE program, const char* name, Function replacement, Function& real)
{
    const HMODULE kernel32 = GetModuleHandleA ("kernel32.dll");
    const auto original = kernel32 != nullptr ? GetProcAddress (kernel32, name) : nullptr;
    auto* base = reinterpret_cast<BYTE*> (program);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*> (base);
    const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*> (base + dos->e_lfanew);
    const auto& directory = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (original == nullptr || directory.VirtualAddress == 0)
        return false;

    bool redirected = false;
    for (auto* library = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*> (base + directory.VirtualAddress);
         library->Name != 0; ++library)
    {
        const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*> (
            base + (library->OriginalFirstThunk != 0 ? library->OriginalFirstThunk : library->FirstThunk));
        auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*> (base + library->FirstThunk);
        for (; slot->u1.Function != 0; ++slot, ++names)
        {
            // By the name the program imports, or by the address kernel32 gives.
            const bool byName =
                library->OriginalFirstThunk != 0 && ! IMAGE_SNAP_BY_ORDINAL (names->u1.Ordinal)
                && std::strcmp (reinterpret_cast<const IMAGE_IMPORT_BY_NAME*> (base + names->u1.AddressOfData)->Name,
                                name)
                       == 0;
            if (! byName && slot->u1.Function != (ULONG_PTR) original)
                continue;
            DWORD protection = 0;
            if (! VirtualProtect (&slot->u1.Function, sizeof (slot->u1.Function), PAGE_READWRITE, &protection))
                continue;
            if (real == nullptr)
                real = reinterpret_cast<Function> (slot->u1.Function);
            slot->u1.Function = (ULONG_PTR) replacement;
            VirtualProtect (&slot->u1.Function, sizeof (slot->u1.Function), protection, &protection);
            redirected = true;
        }
    }
    return redirected;
}

bool bookOpen = false; // the program's file functions pass through the book

// Once, when the program first lists devices: the program's imports through the book.
void openBook()
{
    static std::once_flag once;
    std::call_once (once, [] {
        // Stays loaded: the program's import table points here from now on.
        HMODULE self = nullptr;
        GetModuleHandleExA (GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            reinterpret_cast<LPCSTR> (&openBook), &self);
        const HMODULE program = GetModuleHandleA (nullptr);
        redirectImport (program, "CreateFileA", &bookCreateFileA, realCreateFileA);
        redirectImport (program, "CreateFileW", &bookCreateFileW, realCreateFileW);
        redirectImport (program, "CreateEventA", &bookCreateEventA, realCreateEventA);
        redirectImport (program, "CreateEventW", &bookCreateEventW, realCreateEventW);
        // Without its CloseHandle the book could not tell what was closed.
        bookOpen = redirectImport (program, "CloseHandle", &bookCloseHandle, realCloseHandle);
    });
}

bool deviceOfFile (HANDLE file, char* name, size_t nameSize, bool& overlapped)
{
    const std::lock_guard<std::mutex> lock (bookMutex);
    const auto found = deviceFiles.find (file);
    if (! bookOpen || found == deviceFiles.end() || name == nullptr || found->second.name.size() >= nameSize)
        return false;
    std::memcpy (name, found->second.name.c_str(), found->second.name.size() + 1);
    overlapped = found->second.overlapped;
    return true;
}

void deviceWent (HANDLE file)
{
    const std::lock_guard<std::mutex> lock (bookMutex);
    const auto found = deviceFiles.find (file);
    if (found != deviceFiles.end())
    {
        found->second.went = true;
        letGo (found->second);
    }
}

void winUsbHandle (int delta)
{
    const std::lock_guard<std::mutex> lock (bookMutex);
    winUsbHandles += delta;
}

void transferEvent (HANDLE event)
{
    const std::lock_guard<std::mutex> lock (bookMutex);
    const auto found = events.find (event);
    if (found == events.end() || ! found->second)
        ++unseenEvents;
}

StandIn::OpenHandles openHandles()
{
    const std::lock_guard<std::mutex> lock (bookMutex);
    StandIn::OpenHandles open;
    open.deviceFiles = (unsigned) deviceFiles.size();
    open.winUsbHandles = (unsigned) std::max (winUsbHandles, 0);
    open.events = (unsigned) std::count_if (events.begin(), events.end(), [] (const auto& e) { return e.second; });
    open.deviceInfoLists = (unsigned) std::max (deviceInfoLists, 0);
    open.unseenEvents = unseenEvents;
    return open;
}

void forget()
{
    const std::lock_guard<std::mutex> lock (bookMutex);
    for (auto& file : deviceFiles)
        letGo (file.second);
    deviceFiles.clear();
    events.clear();
    winUsbHandles = 0;
    deviceInfoLists = 0;
    unseenEvents = 0;
}

const StandIn::HandleBook book = { deviceOfFile, deviceWent, winUsbHandle, transferEvent, openHandles, forget };
} // namespace

extern "C" {

__declspec(dllexport) const StandIn::HandleBook* WINAPI VireoStandInHandleBook()
{
    return &book;
}

__declspec(dllexport) HDEVINFO WINAPI SetupDiGetClassDevsA (const GUID* guid, PCSTR, HWND, DWORD flags)
{
    openBook();
    auto* set = new DeviceSet;
    {
        const std::lock_guard<std::mutex> lock (bookMutex);
        ++deviceInfoLists;
    }
    if (isOurClass (guid) && (flags & DIGCF_DEVICEINTERFACE) != 0)
    {
        // Without DIGCF_PRESENT the interfaces of devices once attached are
        // listed too, as SetupAPI remembers them.
        const auto names = StandIn::listDevices();
        for (size_t i = 0; i < names.size(); ++i)
            if ((flags & DIGCF_PRESENT) == 0 || StandIn::isPlugged (names[i]))
            {
                set->names.push_back (names[i]);
                set->ports.push_back ((unsigned) i + 1);
            }
    }
    return set;
}

__declspec(dllexport) BOOL WINAPI SetupDiEnumDeviceInterfaces (HDEVINFO handle, PSP_DEVINFO_DATA, const GUID* guid,
                                                               DWORD index, PSP_DEVICE_INTERFACE_DATA data)
{
    auto* set = asSet (handle);
    if (set == nullptr || data == nullptr || data->cbSize != sizeof (SP_DEVICE_INTERFACE_DATA))
    {
        SetLastError (ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (! isOurClass (guid) || index >= set->names.size())
    {
        SetLastError (ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    std::memcpy (&data->InterfaceClassGuid, guid, sizeof (GUID));
    data->Flags = StandIn::isPlugged (set->names[index]) ? SPINT_ACTIVE : 0;
    data->Reserved = index;
    return TRUE;
}

// As SetupAPI checks them: the interface record's size field, then the detail
// record's size field and that its buffer holds at least its fixed part and
// an empty path, then whether the whole path fits.
__declspec(dllexport) BOOL WINAPI SetupDiGetDeviceInterfaceDetailA (HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA data,
                                                                    PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                                                                    DWORD size, PDWORD required, PSP_DEVINFO_DATA info)
{
    auto* set = asSet (handle);
    if (set == nullptr)
    {
        SetLastError (ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (data == nullptr || data->cbSize != sizeof (SP_DEVICE_INTERFACE_DATA) || data->Reserved >= set->names.size()
        || (info != nullptr && info->cbSize != sizeof (SP_DEVINFO_DATA)))
    {
        SetLastError (ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    constexpr DWORD fixedPart = (DWORD) offsetof (SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + 1;
    if ((detail == nullptr && size != 0)
        || (detail != nullptr && (detail->cbSize != sizeof (SP_DEVICE_INTERFACE_DETAIL_DATA_A) || size < fixedPart)))
    {
        SetLastError (ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    const auto path = StandIn::nodePath (set->names[data->Reserved]);
    const DWORD needed = (DWORD) (offsetof (SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    if (required != nullptr)
        *required = needed;
    if (detail == nullptr || size < needed)
    {
        SetLastError (ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy (detail->DevicePath, path.c_str(), path.size() + 1);
    if (info != nullptr)
    {
        // The device the interface belongs to: the listing's index is its instance.
        info->ClassGuid = GUID {};
        info->DevInst = (DWORD) data->Reserved + 1;
        info->Reserved = data->Reserved;
    }
    return TRUE;
}

__declspec(dllexport) BOOL WINAPI SetupDiDestroyDeviceInfoList (HDEVINFO handle)
{
    auto* set = asSet (handle);
    if (set == nullptr)
        return unsupported();
    set->magic = 0;
    delete set;
    const std::lock_guard<std::mutex> lock (bookMutex);
    --deviceInfoLists;
    return TRUE;
}

__declspec(dllexport) BOOL WINAPI SetupDiEnumDeviceInfo (HDEVINFO, DWORD, PSP_DEVINFO_DATA)
{
    return unsupported();
}

__declspec(dllexport) BOOL WINAPI
    SetupDiGetDevicePropertyW (HDEVINFO, PSP_DEVINFO_DATA, const DEVPROPKEY*, DEVPROPTYPE*, PBYTE, DWORD, PDWORD, DWORD)
{
    return unsupported();
}

// Two properties of the device, as the device manager shows them: its
// location information ("Port_#0002.Hub_#0001": the devices sit on the ports
// of one hub, port N for the N-th name of the folder) and its hardware IDs
// ("USB\VID_1D50&PID_6174&REV_0100", then "USB\VID_1D50&PID_6174", each ended
// by a NUL, the list by another). Any other property the devices do not have.
// Checked as SetupAPI checks: the set, the device record's size field, then
// whether the value fits.
__declspec(dllexport) BOOL WINAPI
    SetupDiGetDeviceRegistryPropertyA (HDEVINFO handle, PSP_DEVINFO_DATA info, DWORD property, PDWORD type,
                                       PBYTE buffer, DWORD size, PDWORD required)
{
    auto* set = asSet (handle);
    if (set == nullptr)
    {
        SetLastError (ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (info == nullptr || info->cbSize != sizeof (SP_DEVINFO_DATA) || info->Reserved >= set->names.size())
    {
        SetLastError (ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string value;
    DWORD valueType = REG_SZ;
    if (property == SPDRP_LOCATION_INFORMATION)
    {
        char text[32];
        std::snprintf (text, sizeof (text), "Port_#%04u.Hub_#0001", set->ports[info->Reserved]);
        value.assign (text, std::strlen (text) + 1);
    }
    else if (property == SPDRP_HARDWAREID && hardwareIdsOf (set->names[info->Reserved], value))
    {
        valueType = REG_MULTI_SZ;
    }
    else
    {
        SetLastError (ERROR_INVALID_DATA);
        return FALSE;
    }
    const auto needed = (DWORD) value.size();
    if (type != nullptr)
        *type = valueType;
    if (required != nullptr)
        *required = needed;
    if (buffer == nullptr || size < needed)
    {
        SetLastError (ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy (buffer, value.data(), needed);
    return TRUE;
}

} // extern "C"
