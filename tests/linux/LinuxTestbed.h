#pragma once

// What the Linux backend's tests share: one umockdev testbed for the whole
// test program (libusb is initialised after it, by each root), fixtures that
// plug emulated devices and unplug them again, and owning pointers for the
// counted RPC objects.

#include "SampleDeviceDescription.h"
#include "UsbTestbed.h"
#include "VireoRpcLinux.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace linuxtest
{

template <typename T>
using Held = VireoRpcHeld<T>;

// The testbed every test plugs its devices into; created before the tests run.
emu::UsbTestbed& testbed();

// makeDescription: the tests' default device (few, large transfers, one
// firmware range and a sound range, quick busy replies).

// Plugs devices for one test and unplugs whatever is still plugged when the
// test ends, so that every test enumerates only its own devices. Then the
// testbed must be clean: a device handle still open or a transfer still in
// flight fails the test that left it.
class LinuxDeviceTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs a device; returns its slot.
    int plug (const emu::DeviceDescription& description);
    void unplug (int slot);
    emu::EmulatedUsbDevice& device (int slot);

    Held<VireoRpcLinux> makeRoot();
    // The devices an enumeration lists, each opened, in enumeration order.
    std::vector<Held<VireoRpc::UsbDevice>> openAll (VireoRpc& root, uint16_t vendorID = 0xFFFF,
                                                    uint16_t productID = 0xFFFF);

private:
    std::vector<int> slots;
    std::string leftBefore;
};

} // namespace linuxtest
