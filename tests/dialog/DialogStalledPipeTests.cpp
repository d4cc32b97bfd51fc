// A device that refuses a block of a file with a stall and keeps both its
// endpoints halted until the host clears them: the file fails as on a device
// that went, and once the backend has cleared the halts, Refresh and Retry
// write it while the device stays plugged in.

#include "DialogTestSupport.h"

using namespace DialogTesting;

namespace
{
const std::vector<emu::RangeDescription> stallRanges = { { 0x0000, 0x0100, 0x0001, "Firmware" } };

class DialogStalledPipe : public DialogTest
{
};
} // namespace

TEST_F (DialogStalledPipe, AStallInTheDataFailsTheFileAndRefreshAndRetryWriteItWithoutAReplug)
{
    const auto content = ArchiveBytes::compressibleBytes (20000, 11);
    ArchiveBuilder builder (0x210);
    builder.add (ArchiveEntrySpec::storedFile ("file.bin", content).withTarget (1, 0));
    openArchive (builder);
    auto description = makeDevice (32, stallRanges);
    description.faults.stallAtBlock = 100; // 64-byte blocks: inside the file's data
    auto model = plug (description);
    createDialog();
    ASSERT_TRUE (startButton().isEnabled());

    programAndWait();
    EXPECT_EQ (rowState (0), Failed);
    EXPECT_EQ (startButton().getButtonText(), "Retry Programming");
    EXPECT_TRUE (refreshButton().isVisible());
    EXPECT_EQ (commentEditor().getText(), "file.bin: the device stopped answering. Check the cable and press Refresh.");
    EXPECT_EQ (commentEditor().findColour (juce::TextEditor::textColourId), juce::Colour (0xffff0000));
    EXPECT_FALSE (model->isUnplugged());

    // Not plugged in again: Refresh finds the device, and Start writes the whole file.
    click (refreshButton());
    ASSERT_TRUE (startButton().isEnabled()) << "the device found again takes no range check";
    programAndWait();
    EXPECT_EQ (rowState (0), Succeeded);
    EXPECT_EQ (commentEditor().getText().upToFirstOccurrenceOf ("!", true, false), "Programming done!");
    expectProgrammed (*model, 0, content);
}
