#pragma once

// The RPC root of the platform the program is built for. Each backend (and the
// in-process backend that tests link instead) defines this one function;
// cancelling and the devices the user may not open are the root's own calls.

#include "VireoRpc.h"

// A new root with one reference for the caller, or null when the platform's USB
// service cannot be used.
VireoRpc* createPlatformRpc();
