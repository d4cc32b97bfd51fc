#pragma once

// The stand-in for the IOKit registry calls the macOS USB backend uses:
// matching services by class, iterating them and releasing objects (see
// CoreFoundation/CoreFoundation.h for what this layer is).
//
// kIOMasterPortDefault is left out on purpose: it is deprecated from macOS 12
// (and warns there), and MACH_PORT_NULL names the default port on every
// version.

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOReturn.h>
#include <mach/mach.h>

typedef mach_port_t io_object_t;
typedef io_object_t io_iterator_t;
typedef io_object_t io_service_t;
typedef char io_name_t[128];

#define IO_OBJECT_NULL ((io_object_t) 0)

// Mach's boolean and IOKit's byte count differ between the Mac's two
// architectures.
#if defined(__aarch64__) || defined(__arm64__)
typedef int boolean_t;
typedef unsigned long long IOByteCount;
#else
typedef unsigned int boolean_t;
typedef unsigned int IOByteCount;
#endif

// The completion of an asynchronous call; for a pipe transfer arg0 carries the
// number of bytes transferred.
typedef void (*IOAsyncCallback1) (void* refcon, IOReturn result, void* arg0);

extern "C" {

// A new matching dictionary for services of the class (or a subclass, or a
// service that carries the class name as its IOClassNameOverride property).
CFMutableDictionaryRef IOServiceMatching (const char* name);
// Consumes one reference of matching, also on failure. When nothing matches
// the search succeeds and gives IO_OBJECT_NULL, no iterator.
kern_return_t IOServiceGetMatchingServices (mach_port_t masterPort, CFDictionaryRef matching, io_iterator_t* existing);
// The next object with one reference for the caller, or 0 at the end.
io_object_t IOIteratorNext (io_iterator_t iterator);
kern_return_t IOObjectRelease (io_object_t object);
// True when the object's class is className or derives from it; failing that,
// when its IOClassNameOverride property is className.
boolean_t IOObjectConformsTo (io_object_t object, const io_name_t className);
}
