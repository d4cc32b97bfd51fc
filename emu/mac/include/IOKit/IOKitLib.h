#pragma once

// The stand-in for the IOKit registry calls the macOS USB backend uses:
// matching services by class, iterating them and releasing objects (see
// CoreFoundation/CoreFoundation.h for what this layer is).

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOReturn.h>
#include <mach/mach.h>

typedef mach_port_t io_object_t;
typedef io_object_t io_iterator_t;
typedef io_object_t io_service_t;
typedef char io_name_t[128];
typedef UInt32 boolean_t;

// The completion of an asynchronous call; for a pipe transfer arg0 carries the
// number of bytes transferred.
typedef void (*IOAsyncCallback1) (void* refcon, IOReturn result, void* arg0);

extern "C" {

extern const mach_port_t kIOMasterPortDefault;

// A new matching dictionary for services of the class (or a subclass).
CFMutableDictionaryRef IOServiceMatching (const char* name);
// Consumes one reference of matching, also on failure.
kern_return_t IOServiceGetMatchingServices (mach_port_t masterPort, CFDictionaryRef matching,
                                            io_iterator_t* existing);
// The next object with one reference for the caller, or 0 at the end.
io_object_t IOIteratorNext (io_iterator_t iterator);
kern_return_t IOObjectRelease (io_object_t object);
boolean_t IOObjectConformsTo (io_object_t object, const io_name_t className);

}
