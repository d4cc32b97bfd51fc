#pragma once

// The Windows USB backend: SetupAPI lists the device interfaces of the RPC
// interface class, WinUSB opens a device, reads its descriptors and moves bytes
// over its two bulk pipes. Both libraries are loaded at run time from the
// system directory, never linked, and stay loaded while any root exists.
// Everything else a device does lives in the core.

#include "VireoRpcCore.h"

#include <memory>
#include <string>

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#include <windows.h>
#include <setupapi.h>
#include <winusb.h>

// The process's one view of the two system libraries, shared by every root.
// Roots are created and destroyed on the message thread only: not locked.
struct WinIf
{
    struct Function
    {
        const char* name;
        FARPROC address;
    };

    // Positions in the tables, in the tables' order.
    enum WinUsbFunction
    {
        WinUsbInitialize,
        WinUsbFree,
        WinUsbGetAssociatedInterface,
        WinUsbGetDescriptor,
        WinUsbQueryInterfaceSettings,
        WinUsbQueryDeviceInformation,
        WinUsbSetCurrentAlternateSetting,
        WinUsbGetCurrentAlternateSetting,
        WinUsbQueryPipe,
        WinUsbSetPipePolicy,
        WinUsbGetPipePolicy,
        WinUsbReadPipe,
        WinUsbWritePipe,
        WinUsbControlTransfer,
        WinUsbResetPipe,
        WinUsbAbortPipe,
        WinUsbFlushPipe,
        WinUsbSetPowerPolicy,
        WinUsbGetPowerPolicy,
        WinUsbGetOverlappedResult,
        WinUsbParseConfigurationDescriptor,
        WinUsbParseDescriptors,
        winUsbFunctionCount
    };
    enum SetupApiFunction
    {
        SetupDiGetClassDevsA_,
        SetupDiEnumDeviceInterfaces_,
        SetupDiGetDeviceInterfaceDetailA_,
        SetupDiDestroyDeviceInfoList_,
        SetupDiEnumDeviceInfo_,
        SetupDiGetDevicePropertyW_,
        SetupDiGetDeviceRegistryPropertyA_,
        setupApiFunctionCount
    };

    static int RefCount;
    static void* theIf; // a token, set while both libraries are loaded and complete
    static HMODULE winUsbModule;
    static HMODULE setupApiModule;
    static Function winUsb[winUsbFunctionCount];
    static Function setupApi[setupApiFunctionCount];

    // The token for a new root, loading what is not loaded yet; null when a
    // library is missing or incomplete.
    static void* acquire();
    // Gives up one root's hold; the last one unloads both libraries.
    static void release();

    // A function of the tables, typed as its declaration.
    template <typename Signature>
    static Signature* get (const Function& entry)
    {
        // Through the generic function type, which every function pointer may pass.
        return reinterpret_cast<Signature*> (reinterpret_cast<void (*)()> (entry.address));
    }
};

class VireoRpcWin : public VireoRpcCore
{
public:
    class Enumerator_Win;
    class UsbDevice_Win;

    // A new root with one reference, or null when the system libraries cannot
    // be used.
    static VireoRpcWin* create();
    ~VireoRpcWin() override;

    Enumerator* EnumerateCompatibleDevices (uint16_t vendorID, uint16_t productID) override;

    // The present device interfaces of the class, each told by what SetupAPI
    // knows of it: its device path, where it sits and, from its hardware ID,
    // its vendor and product. Nothing is opened until getDevice().
    class Enumerator_Win : public VireoRpc::Enumerator
    {
    public:
        ~Enumerator_Win() override;

        UsbDevice* getDevice() override;
        bool next() override;
        bool isValid() const override { return more; }
        const char* getLocation() const override { return more ? location.c_str() : ""; }
        bool isBusy() const override { return busy; }

    private:
        friend class VireoRpcWin;
        Enumerator_Win (void* token, std::shared_ptr<Session> session, uint16_t vendorFilter, uint16_t productFilter);

        // Reads the path, place and IDs of the interface at index; false when
        // it is gone or its IDs do not pass the filters.
        bool readInterface();

        void* token;
        std::shared_ptr<Session> session;
        uint16_t vendorFilter;
        uint16_t productFilter;
        int32_t index = -1;
        bool more = true;
        bool busy = false;
        HDEVINFO deviceInfoSet = INVALID_HANDLE_VALUE;
        std::string devicePath;
        std::string location;
    };

    class UsbDevice_Win : public VireoRpcCore::UsbDevice_Core
    {
    public:
        ~UsbDevice_Win() override;

    protected:
        bool pipeFlushRead() override;
        // Overlapped WinUSB transfers, each with its own OVERLAPPED and event
        // (the transfer's part); a transfer that completes within the call is
        // handed back as it is.
        bool startTransfer (Transfer& transfer) override;
        Transfer* waitForCompletion (int timeoutMs) override;
        void abortTransfers() override;
        // With AUTO_CLEAR_STALL off a stalled pipe fails every later transfer
        // until WinUsb_ResetPipe, which also clears the device's endpoint.
        void clearHalts() override;

    private:
        friend class Enumerator_Win;
        UsbDevice_Win (std::shared_ptr<Session> session, HANDLE file, WINUSB_INTERFACE_HANDLE winUsb);

        // String descriptor index in language as the core decodes it (index 0
        // is the list of languages); null for index 0 of the texts or a failed read.
        bool readDescriptor (uint8_t index, uint16_t languageID, UCHAR* buffer, ULONG& received);
        uint16_t readLanguage();
        std::unique_ptr<char[]> readString (uint8_t index);
        // The pipe policies the transfers rely on, whatever another program
        // left set: false when one could not be set.
        bool setPipePolicies();

        uint8_t deviceDescriptor[18] = {};
        void* token; // the device's own hold on the libraries, which it may need after its root is gone
        HANDLE fileHandle;
        WINUSB_INTERFACE_HANDLE winUsbHandle;
        uint8_t inPipe = 0;
        uint8_t outPipe = 0;
        uint16_t language = 0;
    };

private:
    VireoRpcWin (void* token);

    void* token;
};
