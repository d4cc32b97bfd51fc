// The program's whole update through the macOS backend: the dialog searches the
// emulated IOKit registry, opens the device's RPC interface and programs every
// file through its bulk pipes, exactly as the program on a Mac does.

#include "../dialog/DialogTestSupport.h"
#include "MacUsbBus.h"

using namespace DialogTesting;
using Programmer = VireoRpc::VireoProgrammer;

namespace
{

const std::vector<emu::RangeDescription> ranges = {
    { 0x0000, 0x0020, 0x0001, "Firmware" },
    { 0x0100, 0x0200, 0x0010, "SoundBank" },
    { 0x0058, 0x0060, 0x0020, "UserData" },
};

uint32_t rangeStart (size_t index)
{
    return (uint32_t) ranges[index].start << 16;
}

class MacDialog : public DialogTest
{
protected:
    void TearDown() override
    {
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

TEST_F (MacDialog, WholeUpdateReachesTheDeviceByteForByte)
{
    const auto bank = ArchiveBytes::compressibleBytes (300000, 1);
    const auto firmware = ArchiveBytes::compressibleBytes (65536, 2);
    const auto notes = ArchiveBytes::compressibleBytes (12345, 3);
    ArchiveBuilder builder (0x210);
    builder.add (ArchiveEntrySpec::compressedFile ("sounds.bnk", bank).withTarget (0x0010, rangeStart (1)));
    builder.add (ArchiveEntrySpec::compressedFile ("firmware.bin", firmware).withTarget (0x0001, rangeStart (0)));
    builder.add (ArchiveEntrySpec::storedFile ("notes.txt", notes).withTarget (0x0020, rangeStart (2)));
    openArchive (builder);
    auto model = plug (makeDevice (32, ranges, "Vireo Mac Device"));
    createDialog();
    pumpFor (10);

    EXPECT_EQ (deviceCombo().getNumItems(), 1);
    EXPECT_EQ (deviceCombo().getItemText (0), "Vireo Mac Device");
    ASSERT_TRUE (startButton().isEnabled());
    auto device = pluggedDevice();
    ASSERT_NE (device, nullptr);
    EXPECT_TRUE (device->isInterfaceOpen());
    device->withModel ([] (emu::DeviceModel& m) { m.clearTranscript(); });

    programAndWait();

    for (int row = 0; row < 3; ++row)
        EXPECT_EQ (rowState (row), Succeeded) << "row " << row;
    expectProgrammed (*model, 0, firmware);
    expectProgrammed (*model, 1, bank);
    expectProgrammed (*model, 2, notes);
    const std::vector<uint16_t> expectedStates = { Programmer::UpdateStart, Programmer::FileStart, Programmer::FileEnd,
                                                   Programmer::FileStart,   Programmer::FileEnd,   Programmer::FileStart,
                                                   Programmer::FileEnd,     Programmer::UpdateEnd, Programmer::RestartQuery };
    EXPECT_EQ (statesOf (*model), expectedStates);
    EXPECT_EQ (commentEditor().getText(), "Programming done! Please restart device");

    dialog.reset();
    EXPECT_FALSE (device->isInterfaceOpen());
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
    // Pull the cable once blocks are flowing.
    ASSERT_TRUE (pumpUntil ([&device] {
        bool blocksSent = false;
        device->withModel ([&blocksSent] (emu::DeviceModel& m) { blocksSent = ! entriesOf (m, programBlockCommand).empty(); });
        return blocksSent;
    }));
    device->unplug();
    ASSERT_TRUE (pumpUntil ([this] { return updateEnded(); }));

    EXPECT_EQ (rowState (0), Failed);
    EXPECT_EQ (startButton().getButtonText(), "Retry Programming");
    device->withModel ([] (emu::DeviceModel& m) {
        EXPECT_TRUE (entriesOf (m, programEndCommand).empty());
        const auto states = statesOf (m);
        EXPECT_EQ (std::count (states.begin(), states.end(), (uint16_t) Programmer::UpdateEnd), 0);
    });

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
