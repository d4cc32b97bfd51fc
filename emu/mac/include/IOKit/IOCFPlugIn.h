#pragma once

// The stand-in for IOKit's user-client plug-ins (see
// CoreFoundation/CoreFoundation.h for what this layer is).

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#define kIOCFPlugInInterfaceID                                                                         \
    CFUUIDGetConstantUUIDWithBytes (nullptr, 0xC2, 0x44, 0xE8, 0x58, 0x10, 0x9C, 0x11, 0xD4, 0x91, 0xD4, \
                                    0x00, 0x50, 0xE4, 0xC6, 0x42, 0x6F)

typedef struct IOCFPlugInInterfaceStruct
{
    IUNKNOWN_C_GUTS;
    UInt32 version;
    UInt32 revision;
} IOCFPlugInInterface;

extern "C" {

kern_return_t IOCreatePlugInInterfaceForService (io_service_t service, CFUUIDRef pluginType,
                                                 CFUUIDRef interfaceType, IOCFPlugInInterface*** theInterface,
                                                 SInt32* theScore);
kern_return_t IODestroyPlugInInterface (IOCFPlugInInterface** interface);

}
