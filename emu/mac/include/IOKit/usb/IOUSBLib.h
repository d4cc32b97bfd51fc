#pragma once

// The stand-in for the USB user-client plug-ins of IOKit: the version-500
// device and interface interfaces (see CoreFoundation/CoreFoundation.h for
// what this layer is). Their function tables have every entry of the
// platform's, in the platform's order, so that a call goes through the same
// slot as on a Mac (tests/mac/MacApiProbe.cpp compares them); the stand-in
// serves the entries the backend calls, and an entry it does not serve stops
// the process with its name.

#include <IOKit/IOCFPlugIn.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/usb/USB.h>

#define kIOUSBDeviceUserClientTypeID                                                                                 \
    CFUUIDGetConstantUUIDWithBytes (nullptr, 0x9D, 0xC7, 0xB7, 0x80, 0x9E, 0xC0, 0x11, 0xD4, 0xA5, 0x4F, 0x00, 0x0A, \
                                    0x27, 0x05, 0x28, 0x61)
#define kIOUSBInterfaceUserClientTypeID                                                                              \
    CFUUIDGetConstantUUIDWithBytes (nullptr, 0x2D, 0x97, 0x86, 0xC6, 0x9E, 0xF3, 0x11, 0xD4, 0xAD, 0x51, 0x00, 0x0A, \
                                    0x27, 0x05, 0x28, 0x61)
#define kIOUSBDeviceInterfaceID500                                                                                   \
    CFUUIDGetConstantUUIDWithBytes (nullptr, 0xA3, 0x3C, 0xF0, 0x47, 0x4B, 0x5B, 0x48, 0xE2, 0xB5, 0x7D, 0x02, 0x07, \
                                    0xFC, 0xEA, 0xE1, 0x3B)
#define kIOUSBInterfaceInterfaceID500                                                                                \
    CFUUIDGetConstantUUIDWithBytes (nullptr, 0x6C, 0x0D, 0x38, 0xC3, 0xB0, 0x93, 0x4E, 0xA7, 0x80, 0x9B, 0x09, 0xFB, \
                                    0x5D, 0xDD, 0xAC, 0x16)

typedef struct IOUSBDeviceStruct500
{
    IUNKNOWN_C_GUTS;
    // Asynchronous completions of the default pipe.
    IOReturn (*CreateDeviceAsyncEventSource) (void* self, CFRunLoopSourceRef* source);
    CFRunLoopSourceRef (*GetDeviceAsyncEventSource) (void* self);
    IOReturn (*CreateDeviceAsyncPort) (void* self, mach_port_t* port);
    mach_port_t (*GetDeviceAsyncPort) (void* self);
    // Exclusive use of the device, needed to change its configuration. Another
    // program (or a driver) holding it makes the open fail.
    IOReturn (*USBDeviceOpen) (void* self);
    IOReturn (*USBDeviceClose) (void* self);
    // The device descriptor and where the device is.
    IOReturn (*GetDeviceClass) (void* self, UInt8* value);
    IOReturn (*GetDeviceSubClass) (void* self, UInt8* value);
    IOReturn (*GetDeviceProtocol) (void* self, UInt8* value);
    IOReturn (*GetDeviceVendor) (void* self, UInt16* value);
    IOReturn (*GetDeviceProduct) (void* self, UInt16* value);
    IOReturn (*GetDeviceReleaseNumber) (void* self, UInt16* value);
    IOReturn (*GetDeviceAddress) (void* self, USBDeviceAddress* address);
    IOReturn (*GetDeviceBusPowerAvailable) (void* self, UInt32* milliamperes);
    IOReturn (*GetDeviceSpeed) (void* self, UInt8* speed);
    IOReturn (*GetNumberOfConfigurations) (void* self, UInt8* count);
    IOReturn (*GetLocationID) (void* self, UInt32* location);
    // Configurations: descriptor index from 0; a configuration is named by its
    // bConfigurationValue, 0 meaning none. Setting one needs the device open.
    IOReturn (*GetConfigurationDescriptorPtr) (void* self, UInt8 index, IOUSBConfigurationDescriptorPtr* descriptor);
    IOReturn (*GetConfiguration) (void* self, UInt8* value);
    IOReturn (*SetConfiguration) (void* self, UInt8 value);
    IOReturn (*GetBusFrameNumber) (void* self, UInt64* frame, AbsoluteTime* atTime);
    IOReturn (*ResetDevice) (void* self);
    // Control requests on the default pipe; open or not.
    IOReturn (*DeviceRequest) (void* self, IOUSBDevRequest* request);
    IOReturn (*DeviceRequestAsync) (void* self, IOUSBDevRequest* request, IOAsyncCallback1 callback, void* refcon);
    // The interfaces of the current configuration that match request.
    IOReturn (*CreateInterfaceIterator) (void* self, IOUSBFindInterfaceRequest* request, io_iterator_t* iterator);
    IOReturn (*USBDeviceOpenSeize) (void* self);
    IOReturn (*DeviceRequestTO) (void* self, IOUSBDevRequestTO* request);
    IOReturn (*DeviceRequestAsyncTO) (void* self, IOUSBDevRequestTO* request, IOAsyncCallback1 callback, void* refcon);
    IOReturn (*USBDeviceSuspend) (void* self, Boolean suspend);
    IOReturn (*USBDeviceAbortPipeZero) (void* self);
    // String descriptor indices from the device descriptor (0: none).
    IOReturn (*USBGetManufacturerStringIndex) (void* self, UInt8* index);
    IOReturn (*USBGetProductStringIndex) (void* self, UInt8* index);
    IOReturn (*USBGetSerialNumberStringIndex) (void* self, UInt8* index);
    IOReturn (*USBDeviceReEnumerate) (void* self, UInt32 options);
    IOReturn (*GetBusMicroFrameNumber) (void* self, UInt64* microFrame, AbsoluteTime* atTime);
    IOReturn (*GetIOUSBLibVersion) (void* self, NumVersion* library, NumVersion* family);
    IOReturn (*GetBusFrameNumberWithTime) (void* self, UInt64* frame, AbsoluteTime* atTime);
    IOReturn (*GetUSBDeviceInformation) (void* self, UInt32* information);
    IOReturn (*RequestExtraPower) (void* self, UInt32 type, UInt32 requested, UInt32* granted);
    IOReturn (*ReturnExtraPower) (void* self, UInt32 type, UInt32 returned);
    IOReturn (*GetExtraPowerAllocated) (void* self, UInt32 type, UInt32* allocated);
    IOReturn (*GetBandwidthAvailableForDevice) (void* self, UInt32* bandwidth);
} IOUSBDeviceInterface500;

typedef struct IOUSBInterfaceStruct500
{
    IUNKNOWN_C_GUTS;
    // The run loop source through which the asynchronous calls complete: one
    // per interface, a reference for the caller.
    IOReturn (*CreateInterfaceAsyncEventSource) (void* self, CFRunLoopSourceRef* source);
    CFRunLoopSourceRef (*GetInterfaceAsyncEventSource) (void* self);
    IOReturn (*CreateInterfaceAsyncPort) (void* self, mach_port_t* port);
    mach_port_t (*GetInterfaceAsyncPort) (void* self);
    // Exclusive use of the interface, needed for its pipes.
    IOReturn (*USBInterfaceOpen) (void* self);
    IOReturn (*USBInterfaceClose) (void* self);
    // The interface descriptor and its device.
    IOReturn (*GetInterfaceClass) (void* self, UInt8* value);
    IOReturn (*GetInterfaceSubClass) (void* self, UInt8* value);
    IOReturn (*GetInterfaceProtocol) (void* self, UInt8* value);
    IOReturn (*GetDeviceVendor) (void* self, UInt16* value);
    IOReturn (*GetDeviceProduct) (void* self, UInt16* value);
    IOReturn (*GetDeviceReleaseNumber) (void* self, UInt16* value);
    IOReturn (*GetConfigurationValue) (void* self, UInt8* value);
    IOReturn (*GetInterfaceNumber) (void* self, UInt8* number);
    IOReturn (*GetAlternateSetting) (void* self, UInt8* setting);
    IOReturn (*GetNumEndpoints) (void* self, UInt8* count);
    IOReturn (*GetLocationID) (void* self, UInt32* location);
    IOReturn (*GetDevice) (void* self, io_service_t* device);
    IOReturn (*SetAlternateInterface) (void* self, UInt8 setting);
    IOReturn (*GetBusFrameNumber) (void* self, UInt64* frame, AbsoluteTime* atTime);
    IOReturn (*ControlRequest) (void* self, UInt8 pipe, IOUSBDevRequest* request);
    IOReturn (*ControlRequestAsync) (void* self, UInt8 pipe, IOUSBDevRequest* request, IOAsyncCallback1 callback,
                                     void* refcon);
    // Pipes are numbered from 1 in endpoint order; they need the interface open.
    IOReturn (*GetPipeProperties) (void* self, UInt8 pipe, UInt8* direction, UInt8* number, UInt8* transferType,
                                   UInt16* maxPacketSize, UInt8* interval);
    IOReturn (*GetPipeStatus) (void* self, UInt8 pipe);
    IOReturn (*AbortPipe) (void* self, UInt8 pipe);
    IOReturn (*ResetPipe) (void* self, UInt8 pipe);
    IOReturn (*ClearPipeStall) (void* self, UInt8 pipe);
    IOReturn (*ReadPipe) (void* self, UInt8 pipe, void* buffer, UInt32* size);
    IOReturn (*WritePipe) (void* self, UInt8 pipe, void* buffer, UInt32 size);
    // Queued behind what the pipe already has; callback runs on a thread that
    // runs a run loop the event source is added to.
    IOReturn (*ReadPipeAsync) (void* self, UInt8 pipe, void* buffer, UInt32 size, IOAsyncCallback1 callback,
                               void* refcon);
    IOReturn (*WritePipeAsync) (void* self, UInt8 pipe, void* buffer, UInt32 size, IOAsyncCallback1 callback,
                                void* refcon);
    IOReturn (*ReadIsochPipeAsync) (void* self, UInt8 pipe, void* buffer, UInt64 frameStart, UInt32 frameCount,
                                    IOUSBIsocFrame* frames, IOAsyncCallback1 callback, void* refcon);
    IOReturn (*WriteIsochPipeAsync) (void* self, UInt8 pipe, void* buffer, UInt64 frameStart, UInt32 frameCount,
                                     IOUSBIsocFrame* frames, IOAsyncCallback1 callback, void* refcon);
    IOReturn (*ControlRequestTO) (void* self, UInt8 pipe, IOUSBDevRequestTO* request);
    IOReturn (*ControlRequestAsyncTO) (void* self, UInt8 pipe, IOUSBDevRequestTO* request, IOAsyncCallback1 callback,
                                       void* refcon);
    IOReturn (*ReadPipeTO) (void* self, UInt8 pipe, void* buffer, UInt32* size, UInt32 noDataMs, UInt32 completionMs);
    IOReturn (*WritePipeTO) (void* self, UInt8 pipe, void* buffer, UInt32 size, UInt32 noDataMs, UInt32 completionMs);
    IOReturn (*ReadPipeAsyncTO) (void* self, UInt8 pipe, void* buffer, UInt32 size, UInt32 noDataMs,
                                 UInt32 completionMs, IOAsyncCallback1 callback, void* refcon);
    IOReturn (*WritePipeAsyncTO) (void* self, UInt8 pipe, void* buffer, UInt32 size, UInt32 noDataMs,
                                  UInt32 completionMs, IOAsyncCallback1 callback, void* refcon);
    // The interface's name as a string descriptor index (0: none).
    IOReturn (*USBInterfaceGetStringIndex) (void* self, UInt8* index);
    IOReturn (*USBInterfaceOpenSeize) (void* self);
    IOReturn (*ClearPipeStallBothEnds) (void* self, UInt8 pipe);
    IOReturn (*SetPipePolicy) (void* self, UInt8 pipe, UInt16 maxPacketSize, UInt8 interval);
    IOReturn (*GetBandwidthAvailable) (void* self, UInt32* bandwidth);
    IOReturn (*GetEndpointProperties) (void* self, UInt8 setting, UInt8 endpoint, UInt8 direction, UInt8* transferType,
                                       UInt16* maxPacketSize, UInt8* interval);
    IOReturn (*LowLatencyReadIsochPipeAsync) (void* self, UInt8 pipe, void* buffer, UInt64 frameStart,
                                              UInt32 frameCount, UInt32 updateFrequency,
                                              IOUSBLowLatencyIsocFrame* frames, IOAsyncCallback1 callback,
                                              void* refcon);
    IOReturn (*LowLatencyWriteIsochPipeAsync) (void* self, UInt8 pipe, void* buffer, UInt64 frameStart,
                                               UInt32 frameCount, UInt32 updateFrequency,
                                               IOUSBLowLatencyIsocFrame* frames, IOAsyncCallback1 callback,
                                               void* refcon);
    IOReturn (*LowLatencyCreateBuffer) (void* self, void** buffer, IOByteCount size, UInt32 bufferType);
    IOReturn (*LowLatencyDestroyBuffer) (void* self, void* buffer);
    IOReturn (*GetBusMicroFrameNumber) (void* self, UInt64* microFrame, AbsoluteTime* atTime);
    IOReturn (*GetFrameListTime) (void* self, UInt32* microseconds);
    IOReturn (*GetIOUSBLibVersion) (void* self, NumVersion* library, NumVersion* family);
    IOUSBDescriptorHeader* (*FindNextAssociatedDescriptor) (void* self, const void* current, UInt8 type);
    IOUSBDescriptorHeader* (*FindNextAltInterface) (void* self, const void* current,
                                                    IOUSBFindInterfaceRequest* request);
    IOReturn (*GetBusFrameNumberWithTime) (void* self, UInt64* frame, AbsoluteTime* atTime);
    IOReturn (*GetPipePropertiesV2) (void* self, UInt8 pipe, UInt8* direction, UInt8* number, UInt8* transferType,
                                     UInt16* maxPacketSize, UInt8* interval, UInt8* maxBurst, UInt8* mult,
                                     UInt16* bytesPerInterval);
} IOUSBInterfaceInterface500;
