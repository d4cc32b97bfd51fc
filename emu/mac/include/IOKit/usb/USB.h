#pragma once

// The stand-in for the USB constants and descriptor types of IOKit (see
// CoreFoundation/CoreFoundation.h for what this layer is).

#include <IOKit/IOReturn.h>

enum
{
    kUSBOut = 0,
    kUSBIn = 1,
    kUSBNone = 2,
    kUSBAnyDirn = 3
};

enum
{
    kUSBControl = 0,
    kUSBIsoc = 1,
    kUSBBulk = 2,
    kUSBInterrupt = 3
};

enum
{
    kUSBRqGetDescriptor = 6
};

enum
{
    kUSBConfDesc = 2,
    kUSBStringDesc = 3
};

#define kIOUSBFindInterfaceDontCare 0xFFFF

#define iokit_usb_err(code) ((IOReturn) (0xe0004000 | (code)))
#define kIOUSBConfigNotFound iokit_usb_err (0x56)
#define kIOUSBPipeStalled iokit_usb_err (0x4f)
#define kIOUSBNoAsyncPortErr iokit_usb_err (0x5f)

typedef UInt16 USBDeviceAddress;

// A control request on the default pipe. pData receives what the device sends
// (as the bus carries it); wLenDone is set to the number of bytes that came.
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

// Which interfaces an interface iterator lists; kIOUSBFindInterfaceDontCare
// in a field matches any value.
typedef struct
{
    UInt16 bInterfaceClass;
    UInt16 bInterfaceSubClass;
    UInt16 bInterfaceProtocol;
    UInt16 bAlternateSetting;
} IOUSBFindInterfaceRequest;

// The head of a configuration descriptor. What GetConfigurationDescriptorPtr
// points at is the whole descriptor as the device sent it (wTotalLength bytes,
// little-endian): this head, then its interface and endpoint descriptors.
struct IOUSBConfigurationDescriptor
{
    UInt8 bLength;
    UInt8 bDescriptorType;
    UInt16 wTotalLength;
    UInt8 bNumInterfaces;
    UInt8 bConfigurationValue;
    UInt8 iConfiguration;
    UInt8 bmAttributes;
    UInt8 MaxPower;
};
typedef struct IOUSBConfigurationDescriptor* IOUSBConfigurationDescriptorPtr;

// Types that appear only in table entries the backend does not call.
struct IOUSBDescriptorHeader;
struct IOUSBDevRequestTO;
struct IOUSBIsocFrame;
struct IOUSBLowLatencyIsocFrame;
