#pragma once

// Which USB interfaces carry the device RPC. Every backend that sees raw interface
// descriptors (the Linux backend, the in-process backend of the tests) asks this
// one function, so that they all accept exactly the same interfaces.

#include <cstdint>

// True for a vendor-specific interface (class 0xFF, subclass 0x44 or 0xFF, protocol
// 0x00 or 0xFF) with exactly two endpoints whose name ends in "(RPC)": the text from
// the name's last "(" to its end must be "(RPC)" exactly. A null name (no string
// index, or a string that could not be read) never matches.
bool isRpcInterface (uint8_t interfaceClass, uint8_t interfaceSubClass, uint8_t interfaceProtocol,
                     unsigned endpointCount, const char* interfaceName);

// The descriptor rule alone (class, subclass, protocol and endpoint count), for a
// backend that reads the name only after this has matched.
bool isRpcInterfaceDescriptor (uint8_t interfaceClass, uint8_t interfaceSubClass, uint8_t interfaceProtocol,
                               unsigned endpointCount);

// The name rule alone.
bool isRpcInterfaceName (const char* interfaceName);
