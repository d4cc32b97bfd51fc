#pragma once

// The handles a program holds on the emulated devices, kept by the stand-in
// SETUPAPI.DLL for both stand-ins (StandInSetupApi.cpp).
//
// The device path SetupAPI hands out is an ordinary file (NAME.node), which
// Wine would open any number of times in any mode. WinUSB does not: a device it
// drives takes one open file at a time, a second CreateFile is refused with
// ERROR_ACCESS_DENIED until the first handle is closed, and WinUsb_Initialize
// refuses a handle opened without FILE_FLAG_OVERLAPPED. So that the program
// meets both, the stand-in SETUPAPI.DLL redirects the program's own imports
// of CreateFileA/W, CreateEventA/W and CloseHandle (its import table, once the
// program first lists devices) through a book of the handles it holds: the
// device files, with the mode they were opened in, the events, the device
// information lists and (told by the stand-in WINUSB.DLL) the WinUSB handles.
// Only the program's own calls pass through it; Wine's libraries and the
// stand-ins' own calls do not. A test asks the book what is still open.
//
// The library stays loaded for the rest of the process once it has changed
// the program's import table, so that no call through it can reach a library
// that is gone.

#include <windows.h>

#include <cstddef>

namespace StandIn
{
struct OpenHandles
{
    unsigned deviceFiles = 0;     // device paths the program opened and has not closed
    unsigned winUsbHandles = 0;   // WinUsb_Initialize without WinUsb_Free
    unsigned events = 0;          // manual-reset events the program made and has not closed
    unsigned deviceInfoLists = 0; // SetupDiGetClassDevs without SetupDiDestroyDeviceInfoList
    // Events handed to a WinUSB transfer that the book did not see made as
    // manual-reset events: the count above would miss them (and an OVERLAPPED
    // needs a manual-reset event).
    unsigned unseenEvents = 0;
};

struct HandleBook
{
    // The device a file handle of the program opened (NAME of NAME.node) and
    // whether it was opened for overlapped I/O; false for any other handle.
    bool (*deviceOfFile) (HANDLE file, char* name, size_t nameSize, bool& overlapped);
    // The device opened through this file went away: the handle no longer
    // holds it, and the device may be opened again once it is back.
    void (*deviceWent) (HANDLE file);
    // WinUsb_Initialize (+1) and WinUsb_Free (-1).
    void (*winUsbHandle) (int delta);
    // An event handed to a WinUSB transfer.
    void (*transferEvent) (HANDLE event);
    OpenHandles (*openHandles)();
    // Starts the count afresh (after a test has read it).
    void (*forget)();
};

// The book of the stand-in SETUPAPI.DLL of this process, or null when none is loaded.
inline const HandleBook* handleBook()
{
    const HMODULE setupApi = GetModuleHandleA ("setupapi.dll");
    if (setupApi == nullptr)
        return nullptr;
    using Get = const HandleBook*(WINAPI*) ();
    const auto get = reinterpret_cast<Get> (reinterpret_cast<void (*)()> (GetProcAddress (setupApi,
                                                                                          "VireoStandInHandleBook")));
    return get != nullptr ? get() : nullptr;
}
} // namespace StandIn
