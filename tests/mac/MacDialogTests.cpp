// The dialog on the macOS backend beyond the dialog's own scenarios (which run
// here too): the RPC interface is held exactly as long as the dialog lives, a
// device unplugged from the emulated IOKit in mid-transfer, a registry that
// cannot be searched, and a device the system left unconfigured.

#include "../dialog/DialogTestSupport.h"
#include "MacDialogBus.h"
#include "MacUsbBus.h"

using namespace DialogTesting;
using Programmer = VireoRpc::VireoProgrammer;

namespace
{

const std::vector<emu::RangeDescription> ranges = { { 0x0000, 0x0020, 0x0001, "Firmware" } };

uint32_t rangeStart (size_t index)
{
    return (uint32_t) ranges[index].start << 16;
}

class MacDialog : public DialogTest
{
protected:
    void TearDown() override
    {
        emu::macdialog::setDevicesStartUnconfigured (false);
        DialogTest::TearDown();
        // The dialog gave back every registry object, plug-in and interface.
        EXPECT_EQ (emu::mac::Bus::liveObjects(), 0u);
    }

    // The emulated device behind the only plugged model.
    static std::shared_ptr<emu::mac::PluggedDevice> pluggedDevice()
    {
        auto devices = emu::mac::Bus::pluggedDevices();
        return devices.size() == 1 ? devices[0] : nullptr;
    }
};

} // namespace

TEST_F (MacDialog, TheDialogHoldsTheInterfaceOnlyWhileItLives)
{
    const auto firmware = ArchiveBytes::compressibleBytes (65536, 2);
    ArchiveBuilder builder (0x210);
    builder.add (ArchiveEntrySpec::compressedFile ("firmware.bin", firmware).withTarget (0x0001, rangeStart (0)));
    openArchive (builder);
    auto model = plug (makeDevice (32, ranges, "Vireo Mac Device"));
    createDialog();
    pumpFor (10);

    EXPECT_EQ (deviceCombo().getItemText (0), "Vireo Mac Device");
    auto device = pluggedDevice();
    ASSERT_NE (device, nullptr);
    EXPECT_TRUE (device->isInterfaceOpen());

    programAndWait();
    EXPECT_EQ (rowState (0), Succeeded);
    expectProgrammed (*model, 0, firmware);
    EXPECT_TRUE (device->isInterfaceOpen());

    dialog.reset();
    EXPECT_FALSE (device->isInterfaceOpen());
    EXPECT_EQ (emu::mac::Bus::liveObjects(), 0u);
}

TEST_F (MacDialog, UnplugDuringTheTransferFailsTheFile)
{
    ArchiveBuilder builder (0x210);
    builder.add (ArchiveEntrySpec::storedFile ("firmware.bin", ArchiveBytes::compressibleBytes (1 << 20, 5))
                     .withTarget (0x0001, rangeStart (0)));
    openArchive (builder);
    plug (makeDevice (32, ranges));
    createDialog();
    pumpFor (10);
    auto device = pluggedDevice();
    ASSERT_NE (device, nullptr);

    click (startButton());
    // Pull the cable once blocks are flowing (entriesOf reads the model under its lock).
    const auto& model = *device->getModel();
    ASSERT_TRUE (pumpUntil ([&model] { return ! entriesOf (model, programBlockCommand).empty(); }));
    device->unplug();
    ASSERT_TRUE (pumpUntil ([this] { return updateEnded(); }));

    EXPECT_EQ (rowState (0), Failed);
    EXPECT_EQ (startButton().getButtonText(), "Retry Programming");
    EXPECT_TRUE (entriesOf (model, programEndCommand).empty());
    const auto states = statesOf (model);
    EXPECT_EQ (std::count (states.begin(), states.end(), (uint16_t) Programmer::UpdateEnd), 0);

    // A search afterwards finds nothing: the device is gone.
    click (refreshButton());
    EXPECT_EQ (deviceCombo().getNumItems(), 0);
}

TEST_F (MacDialog, NoRegistrySearchShowsNoDevice)
{
    ArchiveBuilder builder (0x210);
    builder.add (ArchiveEntrySpec::storedFile ("firmware.bin", Bytes (256, 7)).withTarget (1, 0));
    openArchive (builder);
    plug (makeDevice (32, ranges));
    emu::mac::Bus::setRegistryAvailable (false);
    createDialog();
    EXPECT_EQ (deviceCombo().getTextWhenNothingSelected(), "<No Device>");
    EXPECT_EQ (deviceCombo().getNumItems(), 0);
    EXPECT_FALSE (startButton().isEnabled());
    emu::mac::Bus::setRegistryAvailable (true);
}

TEST_F (MacDialog, ADeviceTheSystemLeftUnconfiguredIsFoundAndUpdated)
{
    const auto firmware = ArchiveBytes::compressibleBytes (65536, 3);
    ArchiveBuilder builder (0x210);
    builder.add (ArchiveEntrySpec::compressedFile ("firmware.bin", firmware).withTarget (0x0001, rangeStart (0)));
    openArchive (builder);
    emu::macdialog::setDevicesStartUnconfigured (true);
    auto model = plug (makeDevice (32, ranges, "Vireo Mac Device"));
    auto device = pluggedDevice();
    ASSERT_NE (device, nullptr);
    ASSERT_EQ (device->getConfiguration(), 0);

    createDialog();

    // Not "<No Device>": the search set the device's configuration and found it.
    ASSERT_EQ (deviceCombo().getNumItems(), 1);
    EXPECT_EQ (deviceCombo().getItemText (0), "Vireo Mac Device");
    EXPECT_EQ (device->getConfiguration(), 1);
    EXPECT_FALSE (device->isDeviceOpen());

    programAndWait();
    EXPECT_EQ (rowState (0), Succeeded);
    expectProgrammed (*model, 0, firmware);
}
