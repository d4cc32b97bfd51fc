// The scenarios' bus for the Linux backend: emulated usbdevfs devices under
// umockdev, reached through the real libusb. The program runs under umockdev's
// preload, and the testbed exists before any root initialises libusb.

#include "BackendHarness.h"
#include "UsbTestbed.h"

#include <cstdio>

namespace backendtest
{
namespace
{

emu::UsbTestbed* testbed = nullptr;

class LinuxDevice final : public PluggedDevice
{
public:
    explicit LinuxDevice (int s) : slot (s) {}

    void withModel (const std::function<void (emu::DeviceModel&)>& fn) override
    {
        auto* device = testbed->lastDevice (slot);
        ASSERT_NE (device, nullptr);
        device->withModel ([&fn] (emu::DeviceModel& model) {
            fn (model);
            return 0;
        });
    }

    void unplug() override { EXPECT_TRUE (testbed->unplug (slot)); }
    bool isPlugged() const override { return testbed->device (slot) != nullptr; }
    size_t countTransfersUnderWay() const override
    {
        auto* device = testbed->lastDevice (slot);
        return device != nullptr ? device->countUrbsInFlight() : 0;
    }

private:
    const int slot;
};

class LinuxBus final : public Bus
{
public:
    std::shared_ptr<PluggedDevice> plug (const emu::DeviceDescription& description) override
    {
        const int slot = testbed->add (description);
        EXPECT_GE (slot, 0) << testbed->getError();
        return std::make_shared<LinuxDevice> (slot);
    }

    void unplugAll() override
    {
        for (int slot = 0; slot < testbed->getNumSlots(); ++slot)
            testbed->unplug (slot); // false for those already unplugged
    }

    bool readsWaitForTheDevice() const override { return true; }
};

} // namespace

Bus& bus()
{
    static LinuxBus instance;
    return instance;
}

} // namespace backendtest

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    emu::UsbTestbed shared;
    if (! shared.isValid())
    {
        std::fprintf (stderr, "%s\n", shared.getError().c_str());
        return 1;
    }
    backendtest::testbed = &shared;
    const int result = RUN_ALL_TESTS();
    backendtest::testbed = nullptr;
    return result;
}
