#pragma once

// The stand-in for the USB constants of IOKit (see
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
    kUSBStringDesc = 3
};

#define kIOUSBPipeStalled ((IOReturn) (0xe0004000 | 0x4f))
#define kIOUSBNoAsyncPortErr ((IOReturn) (0xe0004000 | 0x5f))
