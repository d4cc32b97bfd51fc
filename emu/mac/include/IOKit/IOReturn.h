#pragma once

// The stand-in for IOKit's result codes (see CoreFoundation/CoreFoundation.h
// for what this layer is).

#include <mach/mach.h>

typedef kern_return_t IOReturn;

#define iokit_common_err(code) ((IOReturn) (0xe0000000 | (code)))

#define kIOReturnSuccess KERN_SUCCESS
#define kIOReturnError iokit_common_err (0x2bc)
#define kIOReturnNoResources iokit_common_err (0x2be)
#define kIOReturnBadArgument iokit_common_err (0x2c2)
#define kIOReturnExclusiveAccess iokit_common_err (0x2c5)
#define kIOReturnUnsupported iokit_common_err (0x2c7)
#define kIOReturnNoDevice iokit_common_err (0x2c0)
#define kIOReturnNotOpen iokit_common_err (0x2cd)
#define kIOReturnUnderrun iokit_common_err (0x2e7) // a transfer moved less than it asked for
#define kIOReturnAborted iokit_common_err (0x2eb)
