// The unplug matrix through the emulated USB device and the real libusb: the
// program's Linux backend talks to the device model over usbdevfs under
// umockdev. Every emulated transfer costs about a millisecond, so this layer runs
// one request of every kind at every place it occurs, before it and during it.

#include "JuceTestEnvironment.h"
#include "UnplugMatrix.h"
#include "UsbTestbed.h"

#include <cstdio>

namespace
{
emu::UsbTestbed* sharedTestbed = nullptr;

// The device as a USB device of the testbed. Plugged in again it is a new device
// on a new address, without the fault; its memory starts erased.
class UsbBus final : public UnplugMatrix::Bus
{
public:
    explicit UsbBus (emu::UsbTestbed& testbedToUse) : testbed (testbedToUse) {}
    ~UsbBus() override { unplugCurrent(); }

    const char* name() const override { return "emulated USB device, libusb"; }
    // Every file in a single data request.
    uint16_t fragmentWordSize() const override { return 2048; }

    template <typename Fn>
    auto withModel (Fn&& fn)
    {
        return testbed.lastDevice (slot)->withModel (std::forward<Fn> (fn));
    }

    void plug (const emu::DeviceDescription& description) override
    {
        unplugCurrent();
        plugged = description;
        slot = testbed.add (description);
        ASSERT_GE (slot, 0) << testbed.getError();
    }

    void replug() override
    {
        unplugCurrent();
        auto description = plugged;
        description.faults = {};
        slot = testbed.add (description);
        ASSERT_GE (slot, 0) << testbed.getError();
    }

    bool isGone() override
    {
        return withModel ([] (emu::DeviceModel& model) { return model.isUnplugged(); });
    }

    std::vector<emu::TranscriptEntry> transcript() override
    {
        return withModel ([] (emu::DeviceModel& model) { return model.getTranscript(); });
    }

    std::vector<uint8_t> memory (size_t rangeIndex) override
    {
        return withModel ([rangeIndex] (emu::DeviceModel& model) { return model.getRangeMemory (rangeIndex); });
    }

private:
    void unplugCurrent()
    {
        if (slot >= 0)
            testbed.unplug (slot); // false when the device already went
    }

    emu::UsbTestbed& testbed;
    emu::DeviceDescription plugged;
    int slot = -1;
};

} // namespace

TEST (DialogUsbUnplugMatrix, EveryKindOfRequestCanLoseTheDevice)
{
    UsbBus bus (*sharedTestbed);
    UnplugMatrix::run (bus, UnplugMatrix::firstOfEachKind);
}

TEST (DialogUsbSilentDeviceMatrix, EveryKindOfRequestCanMeetADeviceThatStopsAnswering)
{
    UsbBus bus (*sharedTestbed);
    UnplugMatrix::run (bus, UnplugMatrix::firstOfEachKind, { UnplugMatrix::Way::silent });
}

int main (int argc, char** argv)
{
    DialogTesting::JuceEnvironment::prepareHeadless();
    ::testing::InitGoogleTest (&argc, argv);

    // The testbed has to exist before libusb starts; it needs umockdev's preload.
    emu::UsbTestbed testbed;
    if (! testbed.isValid())
    {
        std::fprintf (stderr, "dialog_usb_tests: %s\n", testbed.getError().c_str());
        return 1;
    }
    sharedTestbed = &testbed;
    ::testing::AddGlobalTestEnvironment (new DialogTesting::JuceEnvironment());
    const int result = RUN_ALL_TESTS();
    sharedTestbed = nullptr;
    return result;
}
