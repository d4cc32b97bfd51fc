// A stand-in SETUPAPI.DLL for the Windows tests: lists the emulated devices of
// the stand-in folder as device interfaces of the RPC interface class. Only
// what the program uses does something; the other functions of its table
// exist and fail with ERROR_NOT_SUPPORTED.

#include "StandInBus.h"

#include <windows.h>
// The functions are defined here, not imported.
#define _SETUPAPI_
#include <setupapi.h>

#include <cstddef>
#include <cstring>

namespace
{
struct DeviceSet
{
    unsigned magic = 0x56534554;  // "VSET"
    std::vector<std::string> names;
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

BOOL unsupported()
{
    SetLastError (ERROR_NOT_SUPPORTED);
    return FALSE;
}
} // namespace

extern "C" {

__declspec (dllexport) HDEVINFO WINAPI SetupDiGetClassDevsA (const GUID* guid, PCSTR, HWND, DWORD flags)
{
    auto* set = new DeviceSet;
    if (isOurClass (guid) && (flags & DIGCF_DEVICEINTERFACE) != 0)
        set->names = StandIn::listDevices();
    return set;
}

__declspec (dllexport) BOOL WINAPI SetupDiEnumDeviceInterfaces (HDEVINFO handle, PSP_DEVINFO_DATA, const GUID* guid,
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

__declspec (dllexport) BOOL WINAPI SetupDiGetDeviceInterfaceDetailA (HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA data,
                                                                     PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                                                                     DWORD size, PDWORD required, PSP_DEVINFO_DATA)
{
    auto* set = asSet (handle);
    if (set == nullptr || data == nullptr || data->Reserved >= set->names.size())
    {
        SetLastError (ERROR_INVALID_PARAMETER);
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
    if (detail->cbSize != sizeof (SP_DEVICE_INTERFACE_DETAIL_DATA_A))
    {
        SetLastError (ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    std::memcpy (detail->DevicePath, path.c_str(), path.size() + 1);
    return TRUE;
}

__declspec (dllexport) BOOL WINAPI SetupDiDestroyDeviceInfoList (HDEVINFO handle)
{
    auto* set = asSet (handle);
    if (set == nullptr)
        return unsupported();
    set->magic = 0;
    delete set;
    return TRUE;
}

__declspec (dllexport) BOOL WINAPI SetupDiEnumDeviceInfo (HDEVINFO, DWORD, PSP_DEVINFO_DATA) { return unsupported(); }

__declspec (dllexport) BOOL WINAPI SetupDiGetDevicePropertyW (HDEVINFO, PSP_DEVINFO_DATA, const DEVPROPKEY*,
                                                              DEVPROPTYPE*, PBYTE, DWORD, PDWORD, DWORD)
{
    return unsupported();
}

__declspec (dllexport) BOOL WINAPI SetupDiGetDeviceRegistryPropertyA (HDEVINFO, PSP_DEVINFO_DATA, DWORD, PDWORD,
                                                                      PBYTE, DWORD, PDWORD)
{
    return unsupported();
}

} // extern "C"
