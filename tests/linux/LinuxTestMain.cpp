#include "LinuxTestbed.h"
#include "RpcEnumeration.h"

#include <cstdio>

namespace linuxtest
{

namespace
{
emu::UsbTestbed* sharedTestbed = nullptr;
}

emu::UsbTestbed& testbed()
{
    return *sharedTestbed;
}

void LinuxDeviceTest::SetUp()
{
    // What an earlier test left behind already failed that test.
    leftBefore = testbed().describeLeftovers();
}

void LinuxDeviceTest::TearDown()
{
    for (int slot : slots)
        testbed().unplug (slot); // false for those the test unplugged itself
    // Every counted object of the test is gone by now, so every handle must be closed.
    EXPECT_EQ (testbed().describeLeftovers(), leftBefore) << "the test left this behind";
}

int LinuxDeviceTest::plug (const emu::DeviceDescription& description)
{
    const int slot = testbed().add (description);
    EXPECT_GE (slot, 0) << testbed().getError();
    slots.push_back (slot);
    return slot;
}

void LinuxDeviceTest::unplug (int slot)
{
    EXPECT_TRUE (testbed().unplug (slot));
}

emu::EmulatedUsbDevice& LinuxDeviceTest::device (int slot)
{
    auto* plugged = testbed().device (slot);
    EXPECT_NE (plugged, nullptr);
    return *plugged;
}

Held<VireoRpcLinux> LinuxDeviceTest::makeRoot()
{
    Held<VireoRpcLinux> root (VireoRpcLinux::create());
    EXPECT_NE (root, nullptr);
    return root;
}

std::vector<Held<VireoRpc::UsbDevice>> LinuxDeviceTest::openAll (VireoRpc& root, uint16_t vendorID, uint16_t productID)
{
    return testsupport::openAllDevices (root, vendorID, productID);
}

} // namespace linuxtest

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    // The testbed has to exist before libusb starts; it needs umockdev's preload.
    emu::UsbTestbed testbed;
    if (! testbed.isValid())
    {
        std::fprintf (stderr, "linux_backend_tests: %s\n", testbed.getError().c_str());
        return 1;
    }
    linuxtest::sharedTestbed = &testbed;
    const int result = RUN_ALL_TESTS();
    linuxtest::sharedTestbed = nullptr;
    return result;
}
