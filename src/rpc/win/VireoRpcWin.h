#pragma once

// The Windows USB backend: SetupAPI lists the device interfaces of the RPC
// interface class, WinUSB opens a device, reads its descriptors and moves bytes
// over its two bulk pipes. Both libraries are loaded at run time from the
// system directory, never linked, and stay loaded while any root exists.
// Everything else a device does lives in the core.

#include "VireoRpcCore.h"

#include <mutex>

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
        WinUsbInitialize, WinUsbFree, WinUsbGetAssociatedInterface, WinUsbGetDescriptor,
        WinUsbQueryInterfaceSettings, WinUsbQueryDeviceInformation, WinUsbSetCurrentAlternateSetting,
        WinUsbGetCurrentAlternateSetting, WinUsbQueryPipe, WinUsbSetPipePolicy, WinUsbGetPipePolicy,
        WinUsbReadPipe, WinUsbWritePipe, WinUsbControlTransfer, WinUsbResetPipe, WinUsbAbortPipe,
        WinUsbFlushPipe, WinUsbSetPowerPolicy, WinUsbGetPowerPolicy, WinUsbGetOverlappedResult,
        WinUsbParseConfigurationDescriptor, WinUsbParseDescriptors, winUsbFunctionCount
    };
    enum SetupApiFunction
    {
        SetupDiGetClassDevsA_, SetupDiEnumDeviceInterfaces_, SetupDiGetDeviceInterfaceDetailA_,
        SetupDiDestroyDeviceInfoList_, SetupDiEnumDeviceInfo_, SetupDiGetDevicePropertyW_,
        SetupDiGetDeviceRegistryPropertyA_, setupApiFunctionCount
    };

    static int RefCount;
    static void* theIf;  // a token, set while both libraries are loaded and complete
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
    double getTimeStamp() const override;

    // Makes every transfer blocked on a device of this process return with a
    // failure, and every later one fail at once. Safe to call from any thread.
    void cancelTransfers();

    class Enumerator_Win : public VireoRpc::Enumerator
    {
    public:
        ~Enumerator_Win() override;

        UsbDevice* getDevice() override;
        bool next() override;
        bool isValid() const override { return more && matched; }

    private:
        friend class VireoRpcWin;
        Enumerator_Win (void* token, uint16_t vendorFilter, uint16_t productFilter);

        void* token;
        uint16_t vendorFilter;
        uint16_t productFilter;
        int32_t index = -1;
        bool more = true;
        bool matched = false;
        HDEVINFO deviceInfoSet = INVALID_HANDLE_VALUE;
        SP_DEVICE_INTERFACE_DATA interfaceData {};
    };

    class UsbDevice_Win : public VireoRpcCore::UsbDevice_Core
    {
    public:
        ~UsbDevice_Win() override;

        // Aborts what is under way on both pipes and fails every later
        // transfer. Safe to call from any thread.
        void cancelTransfers();

    protected:
        bool pipeWrite (const uint8_t* bytes, uint32_t length) override;
        bool pipeRead (uint8_t* buffer, uint32_t maxLength, uint32_t& received) override;
        bool pipeFlushRead() override;
        bool pipeWriteQueued (const uint8_t* request, uint32_t requestBytes,
                              const uint8_t* data, uint32_t blockBytes, uint32_t blockCount,
                              uint8_t* reply, uint32_t replyMax, uint32_t& received) override;

    private:
        friend class Enumerator_Win;
        UsbDevice_Win (void* token, HANDLE file, WINUSB_INTERFACE_HANDLE winUsb, HANDLE readEvent, HANDLE writeEvent);

        // Starts one transfer under the lock that cancelTransfers() takes, then
        // waits for it outside.
        bool transfer (bool write, uint8_t pipe, uint8_t* bytes, uint32_t length, OVERLAPPED& overlapped,
                       uint32_t& transferred);
        // Starts one transfer of a queued request under the lock that
        // cancelTransfers() takes; false when it was not started.
        bool startQueued (bool write, uint8_t* bytes, uint32_t length, OVERLAPPED& overlapped);
        std::unique_ptr<char[]> readString (uint8_t index);

        uint8_t deviceDescriptor[18] = {};
        OVERLAPPED readOverlapped {};
        OVERLAPPED writeOverlapped {};
        HANDLE readEvent;
        HANDLE writeEvent;
        HANDLE queueEvents[maxTransfersUnderWay] = {};  // made at the first queued request
        void* token;
        HANDLE fileHandle;
        WINUSB_INTERFACE_HANDLE winUsbHandle;
        uint8_t inPipe = 0;
        uint8_t outPipe = 0;

        std::mutex mutex;
        bool cancelled = false;
    };

private:
    VireoRpcWin (void* token);

    void* token;
    int64_t frequency = 1;
    double secondsPerTick = 1.0;
};
