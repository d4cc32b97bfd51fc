#pragma once

// One pass of a backend's enumeration with every listed device opened, for the
// tests of every backend.

#include "VireoRpc.h"

#include <gtest/gtest.h>

#include <vector>

namespace testsupport
{
// The devices an enumeration lists, each opened, in enumeration order. A
// failed enumeration or a listed device that cannot be opened fails the test.
inline std::vector<VireoRpcHeld<VireoRpc::UsbDevice>> openAllDevices (VireoRpc& root, uint16_t vendorID = 0xFFFF,
                                                                      uint16_t productID = 0xFFFF)
{
    std::vector<VireoRpcHeld<VireoRpc::UsbDevice>> devices;
    VireoRpcHeld<VireoRpc::Enumerator> enumerator (root.EnumerateCompatibleDevices (vendorID, productID));
    EXPECT_NE (enumerator, nullptr);
    for (; enumerator != nullptr && enumerator->isValid(); enumerator->next())
    {
        VireoRpcHeld<VireoRpc::UsbDevice> device (enumerator->getDevice());
        EXPECT_NE (device, nullptr);
        if (device != nullptr)
            devices.push_back (std::move (device));
    }
    return devices;
}
} // namespace testsupport
