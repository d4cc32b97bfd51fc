#pragma once

// The stand-in for the USB user-client plug-ins of IOKit: the version-500
// device and interface interfaces, with the entries of their function tables
// that the macOS USB backend calls (see CoreFoundation/CoreFoundation.h for
// what this layer is).

#include <IOKit/IOCFPlugIn.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/usb/USB.h>

#define kIOUSBDeviceUserClientTypeID                                                                   \
    CFUUIDGetConstantUUIDWithBytes (nullptr, 0x9D, 0xC7, 0xB7, 0x80, 0x9E, 0xC0, 0x11, 0xD4, 0xA5, 0x4F, \
                                    0x00, 0x0A, 0x27, 0x05, 0x28, 0x61)
#define kIOUSBInterfaceUserClientTypeID                                                                \
    CFUUIDGetConstantUUIDWithBytes (nullptr, 0x2D, 0x97, 0x86, 0xC6, 0x9E, 0xF3, 0x11, 0xD4, 0xAD, 0x51, \
                                    0x00, 0x0A, 0x27, 0x05, 0x28, 0x61)
#define kIOUSBDeviceInterfaceID500                                                                     \
    CFUUIDGetConstantUUIDWithBytes (nullptr, 0xA3, 0x3C, 0xF0, 0x47, 0x4B, 0x5B, 0x48, 0xE2, 0xB5, 0x7D, \
                                    0x02, 0x07, 0xFC, 0xEA, 0xE1, 0x3B)
#define kIOUSBInterfaceInterfaceID500                                                                  \
    CFUUIDGetConstantUUIDWithBytes (nullptr, 0x6C, 0x0D, 0x38, 0xC3, 0xB0, 0x93, 0x4E, 0xA7, 0x80, 0x9B, \
                                    0x09, 0xFB, 0x5D, 0xDA, 0xC1, 0x6E)

#define kIOUSBFindInterfaceDontCare 0xFFFF

typedef struct
{
    UInt8 bmRequestType;
    UInt8 bRequest;
    UInt16 wValue;
    UInt16 wIndex;
    UInt16 wLength;
    void* pData;
    UInt32 wLenDone;
} IOUSBDevRequest;

typedef struct
{
    UInt16 bInterfaceClass;
    UInt16 bInterfaceSubClass;
    UInt16 bInterfaceProtocol;
    UInt16 bAlternateSetting;
} IOUSBFindInterfaceRequest;

typedef struct IOUSBDeviceStruct500
{
    IUNKNOWN_C_GUTS;
    IOReturn (*GetDeviceVendor) (void* self, UInt16* devVendor);
    IOReturn (*GetDeviceProduct) (void* self, UInt16* devProduct);
    IOReturn (*GetDeviceReleaseNumber) (void* self, UInt16* devRelNum);
    IOReturn (*DeviceRequest) (void* self, IOUSBDevRequest* req);
    IOReturn (*CreateInterfaceIterator) (void* self, IOUSBFindInterfaceRequest* req, io_iterator_t* iter);
    IOReturn (*USBGetManufacturerStringIndex) (void* self, UInt8* msi);
    IOReturn (*USBGetProductStringIndex) (void* self, UInt8* psi);
    IOReturn (*USBGetSerialNumberStringIndex) (void* self, UInt8* snsi);
} IOUSBDeviceInterface500;

typedef struct IOUSBInterfaceStruct500
{
    IUNKNOWN_C_GUTS;
    IOReturn (*USBInterfaceOpen) (void* self);
    IOReturn (*USBInterfaceClose) (void* self);
    IOReturn (*GetInterfaceClass) (void* self, UInt8* intfClass);
    IOReturn (*GetInterfaceSubClass) (void* self, UInt8* intfSubClass);
    IOReturn (*GetInterfaceProtocol) (void* self, UInt8* intfProtocol);
    IOReturn (*GetDeviceVendor) (void* self, UInt16* devVendor);
    IOReturn (*GetDeviceProduct) (void* self, UInt16* devProduct);
    IOReturn (*GetDeviceReleaseNumber) (void* self, UInt16* devRelNum);
    IOReturn (*GetNumEndpoints) (void* self, UInt8* intfNumEndpoints);
    IOReturn (*GetPipeProperties) (void* self, UInt8 pipeRef, UInt8* direction, UInt8* number,
                                   UInt8* transferType, UInt16* maxPacketSize, UInt8* interval);
    IOReturn (*GetPipeStatus) (void* self, UInt8 pipeRef);
    IOReturn (*AbortPipe) (void* self, UInt8 pipeRef);
    IOReturn (*ReadPipe) (void* self, UInt8 pipeRef, void* buf, UInt32* size);
    IOReturn (*WritePipe) (void* self, UInt8 pipeRef, void* buf, UInt32 size);
    IOReturn (*USBInterfaceGetStringIndex) (void* self, UInt8* si);
    // The run loop source through which the asynchronous calls complete: one
    // per interface, a reference for the caller.
    IOReturn (*CreateInterfaceAsyncEventSource) (void* self, CFRunLoopSourceRef* source);
    CFRunLoopSourceRef (*GetInterfaceAsyncEventSource) (void* self);
    // Queued behind what the pipe already has; callback runs on a thread that
    // runs a run loop the event source is added to.
    IOReturn (*ReadPipeAsync) (void* self, UInt8 pipeRef, void* buf, UInt32 size, IOAsyncCallback1 callback,
                               void* refcon);
    IOReturn (*WritePipeAsync) (void* self, UInt8 pipeRef, void* buf, UInt32 size, IOAsyncCallback1 callback,
                                void* refcon);
} IOUSBInterfaceInterface500;
