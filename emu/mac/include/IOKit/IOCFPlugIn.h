#pragma once

// The stand-in for IOKit's user-client plug-ins (see
// CoreFoundation/CoreFoundation.h for what this layer is).

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#define kIOCFPlugInInterfaceID                                                                                       \
    CFUUIDGetConstantUUIDWithBytes (nullptr, 0xC2, 0x44, 0xE8, 0x58, 0x10, 0x9C, 0x11, 0xD4, 0x91, 0xD4, 0x00, 0x50, \
                                    0xE4, 0xC6, 0x42, 0x6F)

// The plug-in's own table. A plug-in and the interfaces it hands out are one
// object with one reference count: what is released through one table is
// released for all of them.
typedef struct IOCFPlugInInterfaceStruct
{
    IUNKNOWN_C_GUTS;
    UInt16 version;
    UInt16 revision;
    // Called by IOCreatePlugInInterfaceForService only.
    IOReturn (*Probe) (void* thisPointer, CFDictionaryRef propertyTable, io_service_t service, SInt32* order);
    IOReturn (*Start) (void* thisPointer, CFDictionaryRef propertyTable, io_service_t service);
    // Closes the device or interface if it was opened through the object.
    IOReturn (*Stop) (void* thisPointer);
} IOCFPlugInInterface;

extern "C" {

kern_return_t IOCreatePlugInInterfaceForService (io_service_t service, CFUUIDRef pluginType, CFUUIDRef interfaceType,
                                                 IOCFPlugInInterface*** theInterface, SInt32* theScore);
// Calls the plug-in's Stop, then its Release, as the system does: a device or
// interface opened through the same object is closed by it.
kern_return_t IODestroyPlugInInterface (IOCFPlugInInterface** interface);
}
