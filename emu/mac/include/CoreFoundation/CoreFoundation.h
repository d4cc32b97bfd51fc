#pragma once

// The stand-in for CoreFoundation on Linux: the types and calls the macOS USB
// backend uses (integer types, UUIDs, the opaque matching dictionary, run
// loops and the COM-style layout of a plug-in interface), implemented by
// emu/mac over the emulated device. Written from what the backend needs, not
// from the SDK. The types are those of a 64-bit Mac (the layout probe,
// tests/mac/MacApiProbe.cpp, holds them to the platform's), so that a
// function table laid out here is laid out as on the Mac.

typedef unsigned char UInt8;
typedef unsigned short UInt16;
typedef unsigned int UInt32;
typedef unsigned long long UInt64;
typedef int SInt32;
typedef unsigned char Boolean;

// A 64-bit count of time-base ticks as two halves, low half first (the Mac's
// byte order), and a version number; they appear only in entries of the
// plug-in tables that the backend does not call.
struct UnsignedWide
{
    UInt32 lo;
    UInt32 hi;
};
typedef struct UnsignedWide AbsoluteTime;
struct NumVersion;

typedef const struct __CFAllocator* CFAllocatorRef;
#define kCFAllocatorDefault ((CFAllocatorRef) nullptr)

typedef const struct __CFDictionary* CFDictionaryRef;
typedef struct __CFDictionary* CFMutableDictionaryRef;

typedef struct
{
    UInt8 byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
    UInt8 byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
} CFUUIDBytes;

typedef const struct __CFUUID* CFUUIDRef;

typedef const void* CFTypeRef;
typedef const struct __CFString* CFStringRef;
typedef double CFTimeInterval;

// Run loops: a thread's run loop delivers what its sources have ready, in the
// mode it is run in, on that thread only.
typedef struct __CFRunLoop* CFRunLoopRef;
typedef struct __CFRunLoopSource* CFRunLoopSourceRef;
typedef CFStringRef CFRunLoopMode;

enum CFRunLoopRunResult : SInt32
{
    kCFRunLoopRunFinished = 1,
    kCFRunLoopRunStopped = 2,
    kCFRunLoopRunTimedOut = 3,
    kCFRunLoopRunHandledSource = 4
};

// A constant string, the same object for the same text for the life of the process.
#define CFSTR(text) __CFStringMakeConstantString ("" text "")

// COM conventions of plug-in interfaces.
typedef SInt32 HRESULT;
typedef UInt32 ULONG;
typedef void* LPVOID;
typedef CFUUIDBytes REFIID;

#define S_OK ((HRESULT) 0)
#define E_NOINTERFACE ((HRESULT) 0x80000004)

// The first entries of every plug-in interface's function table.
#define IUNKNOWN_C_GUTS                                                     \
    void* _reserved;                                                        \
    HRESULT (*QueryInterface) (void* thisPointer, REFIID iid, LPVOID* ppv); \
    ULONG (*AddRef) (void* thisPointer);                                    \
    ULONG (*Release) (void* thisPointer)

extern "C" {

// The same UUID object for the same bytes, for the life of the process.
CFUUIDRef CFUUIDGetConstantUUIDWithBytes (CFAllocatorRef alloc, UInt8 byte0, UInt8 byte1, UInt8 byte2, UInt8 byte3,
                                          UInt8 byte4, UInt8 byte5, UInt8 byte6, UInt8 byte7, UInt8 byte8, UInt8 byte9,
                                          UInt8 byte10, UInt8 byte11, UInt8 byte12, UInt8 byte13, UInt8 byte14,
                                          UInt8 byte15);
CFUUIDBytes CFUUIDGetUUIDBytes (CFUUIDRef uuid);

CFStringRef __CFStringMakeConstantString (const char* text);
// Only run loop sources are counted objects here.
void CFRelease (CFTypeRef object);

CFRunLoopRef CFRunLoopGetCurrent (void);
void CFRunLoopAddSource (CFRunLoopRef loop, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopRemoveSource (CFRunLoopRef loop, CFRunLoopSourceRef source, CFRunLoopMode mode);
// Runs the current thread's run loop in mode: Finished at once when no source
// is added in that mode, HandledSource after delivering what one source had
// ready (when returnAfterSourceHandled), TimedOut after seconds.
CFRunLoopRunResult CFRunLoopRunInMode (CFRunLoopMode mode, CFTimeInterval seconds, Boolean returnAfterSourceHandled);
}
