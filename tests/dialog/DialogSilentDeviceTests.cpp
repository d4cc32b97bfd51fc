// Devices that stop answering while they stay plugged in: the device search
// passes over them and says so, a cancel and the window's closing cut the
// request they hold, and nothing waits longer than a transfer's time-out.

#include "DialogTestSupport.h"

#include "VireoRpcCore.h"

#include <chrono>

using namespace DialogTesting;
using Programmer = VireoRpc::VireoProgrammer;

namespace
{
const std::vector<emu::RangeDescription> ranges = { { 0x0000, 0x0100, 0x0001, "Firmware" },
                                                    { 0x0100, 0x0200, 0x0010, "SoundBank" } };

using Clock = std::chrono::steady_clock;

long long millisecondsSince (Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - start).count();
}

// Requests before the update: discovery (Hello, Identify, Identify, the
// description) and the two range checks of a single device.
constexpr unsigned requestsBeforeStart = 6;
// UpdateStart, FileStart, ProgramBegin: the file's first block request is next.
constexpr unsigned firstBlockRequest = requestsBeforeStart + 4;

const char* const notAnswering =
    "1 compatible device did not answer; unplug it and plug it in again, then press Refresh.";

class DialogSilentDevice : public DialogTest
{
protected:
    // One stored file big enough that its blocks take many requests.
    void oneFile (const Bytes& content)
    {
        fileContent = content;
        ArchiveBuilder builder (0x210);
        builder.add (ArchiveEntrySpec::storedFile ("file.bin", content).withTarget (1, 0));
        openArchive (builder);
    }

    // Waits until the device has stopped answering in the middle of a request.
    bool deviceFellSilent() const
    {
        return pumpUntil ([this] { return model->isSilent(); });
    }

    Bytes fileContent;
    std::shared_ptr<DeviceModel> model;
};
} // namespace

TEST_F (DialogSilentDevice, TheDeviceSearchPassesOverADeviceThatDoesNotAnswer)
{
    oneFile (Bytes (1000, 7));
    auto description = makeDevice (32, ranges, "Silent Device");
    description.faults.silentFromTransaction = 1; // its first question is never answered
    auto silent = plug (description);
    model = plug (makeDevice (32, ranges, "Answering Device"));

    const auto started = Clock::now();
    createDialog();
    const auto took = millisecondsSince (started);
    std::printf ("the window was built %lld ms after it was asked for, with a device that does not answer\n", took);
    EXPECT_LE (took, 2000) << "the window must not wait long for a device that does not answer";

    // The answering device is listed and chosen; the user is told about the other.
    EXPECT_EQ (deviceCombo().getNumItems(), 1);
    EXPECT_EQ (deviceCombo().getItemText (0), "Answering Device");
    EXPECT_TRUE (startButton().isEnabled());
    EXPECT_TRUE (commentEditor().isVisible());
    EXPECT_EQ (commentEditor().getText(), notAnswering);
    EXPECT_EQ (commentEditor().findColour (juce::TextEditor::textColourId), juce::Colour (0xffff0000));

    // It is updated while the other stays silent.
    programAndWait();
    EXPECT_EQ (rowState (0), Succeeded);
    expectProgrammed (*model, 0, fileContent);

    // Plugged in again, the silent device answers and is listed.
    replug (*silent);
    click (refreshButton());
    EXPECT_EQ (deviceCombo().getNumItems(), 2);
    EXPECT_FALSE (commentEditor().isVisible());
}

TEST_F (DialogSilentDevice, WithOnlyASilentDeviceTheSearchSaysItDidNotAnswer)
{
    oneFile (Bytes (1000, 7));
    auto description = makeDevice (32, ranges);
    description.faults.silentFromTransaction = 3; // answers the first two questions, not the third
    model = plug (description);
    createDialog();
    EXPECT_EQ (deviceCombo().getNumItems(), 0);
    EXPECT_EQ (deviceCombo().getTextWhenNothingSelected(), "No compatible Device");
    EXPECT_EQ (commentEditor().getText(), notAnswering);
    EXPECT_FALSE (startButton().isEnabled());
}

TEST_F (DialogSilentDevice, CancelCutsARequestTheDeviceNeverFinishes)
{
    oneFile (ArchiveBytes::compressibleBytes (200000, 3));
    auto description = makeDevice (32, ranges);
    description.faults.silentFromTransaction = firstBlockRequest;
    model = plug (description);
    createDialog();
    pumpFor (10);

    click (startButton());
    ASSERT_EQ (startButton().getButtonText(), "Cancel Programming");
    ASSERT_TRUE (deviceFellSilent());

    // The click is taken at once; the request under way gets a second to
    // finish, then it is cut: the window answers again within about a second
    // and a half, not after the transfer time-out, let alone never.
    const auto started = Clock::now();
    click (startButton());
    EXPECT_LT (millisecondsSince (started), 100) << "the click waits for nothing";
    EXPECT_EQ (startButton().getButtonText(), "Start Programming");
    EXPECT_TRUE (refreshButton().isVisible());

    ASSERT_TRUE (pumpUntil ([this] { return updateEnded(); }, 5000));
    const auto took = millisecondsSince (started);
    std::printf ("the window answered %lld ms after Cancel, the device silent in a data request\n", took);
    EXPECT_LE (took, 1500);
    EXPECT_EQ (rowState (0), Failed);
    EXPECT_EQ (startButton().getButtonText(), "Retry Programming");
    EXPECT_TRUE (refreshButton().isVisible());
    EXPECT_TRUE (deviceCombo().isEnabled());
    EXPECT_EQ (commentEditor().getText(), "file.bin: the device stopped answering. Check the cable and press Refresh.");
    EXPECT_EQ (commentEditor().findColour (juce::TextEditor::textColourId), juce::Colour (0xffff0000));

    // A further click answers at once instead of freezing the window.
    const auto retried = Clock::now();
    click (startButton());
    EXPECT_LT (millisecondsSince (retried), 500);
    EXPECT_EQ (commentEditor().getText(), "The device is not connected. Connect it and press Refresh.");

    // Plugged in again: Refresh and Start write the whole file.
    replug (*model);
    click (refreshButton());
    programAndWait();
    EXPECT_EQ (rowState (0), Succeeded);
    expectProgrammed (*model, 0, fileContent);
}

struct ClosingCase
{
    const char* name;
    unsigned silentFrom; // the request the device stops answering in
    bool cancelFirst;    // Cancel is clicked just before the window closes
};

// By its name (GoogleTest would print the struct's bytes, padding included).
void PrintTo (const ClosingCase& c, std::ostream* out)
{
    *out << c.name;
}

class DialogClosingOnASilentDevice : public DialogSilentDevice, public ::testing::WithParamInterface<ClosingCase>
{
};

TEST_P (DialogClosingOnASilentDevice, ClosingEndsWithinThreeSeconds)
{
    const auto& c = GetParam();
    oneFile (ArchiveBytes::compressibleBytes (200000, 4));
    auto description = makeDevice (32, ranges);
    description.faults.silentFromTransaction = c.silentFrom;
    model = plug (description);
    createDialog();
    pumpFor (10);

    click (startButton());
    ASSERT_TRUE (deviceFellSilent());
    const auto started = Clock::now();
    if (c.cancelFirst)
        click (startButton());
    dialog.reset();
    const auto took = millisecondsSince (started);
    std::printf ("%s: the window was gone %lld ms after it was closed\n", c.name, took);
    EXPECT_LE (took, 3000);
    EXPECT_FALSE (model->isUnplugged());
}

INSTANTIATE_TEST_SUITE_P (DialogClosing, DialogClosingOnASilentDevice,
                          ::testing::Values (ClosingCase { "SilentInADataRequest", firstBlockRequest, false },
                                             ClosingCase { "RightAfterACancel", firstBlockRequest, true }),
                          [] (const auto& testInfo) { return std::string (testInfo.param.name); });

TEST_F (DialogSilentDevice, StartClearsTheLastRunsMessage)
{
    oneFile (Bytes (1000, 9));
    auto description = makeDevice (32, ranges);
    emu::BusyBehaviour busy;
    busy.polls = 2;
    busy.waitMs = 1;
    busy.text = "Writing boot record...";
    description.states[Programmer::UpdateEnd] = busy;
    model = plug (description);
    createDialog();
    pumpFor (10);

    programAndWait();
    ASSERT_EQ (commentEditor().getText(), "Programming done! Please restart device");

    click (refreshButton());
    pumpFor (10);
    // While the next update's end is busy, the last run's success is not on show.
    juce::StringArray shownWhileBusy;
    AlertRecorder::onWaitWindow ([this, &shownWhileBusy] (const juce::String&) {
        shownWhileBusy.add (commentEditor().isVisible() ? commentEditor().getText() : juce::String ("(hidden)"));
    });
    programAndWait();
    ASSERT_FALSE (shownWhileBusy.isEmpty());
    for (const auto& shown : shownWhileBusy)
        EXPECT_FALSE (shown.startsWith ("Programming done!")) << shown;
    EXPECT_EQ (commentEditor().getText(), "Programming done! Please restart device");
}
