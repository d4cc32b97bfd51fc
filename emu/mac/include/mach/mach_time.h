#pragma once

// The stand-in for the Mach absolute clock. Its ticks are not nanoseconds, as
// on hardware whose time base is not 1/1, so that a caller has to convert.

#include <mach/mach.h>

struct mach_timebase_info
{
    unsigned int numer;
    unsigned int denom;
};
typedef struct mach_timebase_info* mach_timebase_info_t;
typedef struct mach_timebase_info mach_timebase_info_data_t;

extern "C" {

kern_return_t mach_timebase_info (mach_timebase_info_t info);
// Darwin's uint64_t, which is unsigned long long on both architectures.
unsigned long long mach_absolute_time (void);
}
