#pragma once

// The RPC root of the platform the program is built for. Each backend (and the
// in-process backend that tests link instead) defines these two functions.

#include "VireoRpc.h"

// A new root with one reference for the caller, or null when the platform's USB
// service cannot be used.
VireoRpc* createPlatformRpc();

// How many compatible devices the root's most recent enumeration found but could
// not open because the user lacks the permission to (0 where the platform has no
// such notion). Lets the dialog tell the user what to do instead of reporting
// that no device was found.
unsigned getDevicesDeniedAccess (const VireoRpc& rpc);

// Makes every transfer that is blocked on a device of this root return with a
// failure (the device then latches it). Called from any thread, e.g. when the
// window closes while the worker waits for a device that stopped answering.
// A no-op where transfers cannot block.
void cancelPendingTransfers (VireoRpc& rpc);
