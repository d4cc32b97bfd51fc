#pragma once

// The stand-in for the Mach absolute clock. Its ticks are not nanoseconds, as
// on hardware whose time base is not 1/1, so that a caller has to convert.

#include <mach/mach.h>

#include <cstdint>

struct mach_timebase_info
{
    uint32_t numer;
    uint32_t denom;
};
typedef struct mach_timebase_info* mach_timebase_info_t;
typedef struct mach_timebase_info mach_timebase_info_data_t;

extern "C" {

kern_return_t mach_timebase_info (mach_timebase_info_t info);
uint64_t mach_absolute_time (void);

}
