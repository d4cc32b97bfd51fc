// State requests: one request, and while the device reports progress the wait
// window that polls it.

#include "DialogTestSupport.h"

#include <algorithm>

using namespace DialogTesting;
using Programmer = VireoRpc::VireoProgrammer;

namespace
{
size_t timesIn (const std::vector<uint16_t>& values, uint16_t value)
{
    return (size_t) std::count (values.begin(), values.end(), value);
}

class DialogStateRequests : public DialogTest
{
protected:
    // Returns a device ready for an update whose UpdateStart behaves as given. The adjust function
    // runs last on the description but before the device is plugged in, so it can override what is
    // set here.
    std::shared_ptr<DeviceModel> withDevice (const emu::BusyBehaviour& updateStart,
                                             const std::function<void (DeviceDescription&)>& adjust = {})
    {
        ArchiveBuilder builder (0x210);
        builder.add (ArchiveEntrySpec::storedFile ("a.bin", Bytes (16, 1)).withTarget (1, 0));
        openArchive (builder);
        auto description = makeDevice (32, { { 0, 1, 1, "Firmware" } });
        description.states[Programmer::UpdateStart] = updateStart;
        if (adjust)
            adjust (description);
        auto model = plug (description);
        createDialog();
        pumpFor (10);
        // Building the dialog already sends requests to the device. Alerts and transcript are
        // emptied so that index 0 in a test is the update's first request.
        AlertRecorder::reset();
        model->clearTranscript();
        return model;
    }
};
} // namespace

TEST_F (DialogStateRequests, BusyDeviceIsPolledBehindTheWaitWindow)
{
    emu::BusyBehaviour busy;
    // Three busy replies: the first request is answered with 5, the next two polls with 10 and 40,
    // and the third poll completes the state.
    busy.progress = { 5, 10, 40 };
    busy.waitMs = 1;
    busy.text = "Pr\xe9paration"; // 8-bit text: e acute is 0xE9
    busy.hasValue = true;
    busy.value = 0x00120034;
    auto model = withDevice (busy);

    programAndWait();
    EXPECT_EQ (rowState (0), Succeeded);

    const auto windows = AlertRecorder::waitWindows();
    ASSERT_EQ (windows.size(), 1u);
    EXPECT_EQ (windows[0].title, "Waiting for operation to complete...");
    const auto status = juce::String::fromUTF8 ("Pr\xc3\xa9paration");
    EXPECT_EQ (windows[0].initialStatus, status);
    EXPECT_EQ (windows[0].progress, (std::vector<double> { 0.05, 0.10, 0.40 }));
    // The first busy reply supplies the initial status, so just the second and third add messages,
    // although all three add a progress value.
    EXPECT_EQ (windows[0].statusMessages, juce::StringArray (status, status));
    EXPECT_FALSE (windows[0].open) << "the window closes once the device completed the state";

    // The first request and three polls; each poll carries the last reply back with
    // its status line cleared.
    const auto requests = entriesOf (*model, stateRequest);
    // At least four, since later states of the update use the same command; it also guards the
    // indexing below.
    ASSERT_GE (requests.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ (requests[i].params[0], Programmer::UpdateStart);
    // There is no reply to carry back yet, so 0xFFFF stands where the polls hold the last
    // progress.
    EXPECT_EQ (requests[0].params[1], 0xFFFF);
    EXPECT_EQ (requests[0].params[2], 50);
    EXPECT_EQ (requests[1].params[1], 5);
    EXPECT_EQ (requests[2].params[1], 10);
    EXPECT_EQ (requests[3].params[1], 40);
    // Two characters share a parameter, the earlier in the low byte: 'P' and 'r' arrive as 0x7250
    // and go back as 0x7200.
    EXPECT_EQ (requests[1].params[5] & 0xFF, 0) << "first text byte cleared";
    EXPECT_EQ (requests[1].params[5] >> 8, 'r') << "the rest of the text goes back as it came";
}

TEST_F (DialogStateRequests, ImmediateCompletionOpensNoWindow)
{
    emu::BusyBehaviour done;
    done.completeWithStatusZero = true;
    withDevice (done);

    programAndWait();
    EXPECT_EQ (rowState (0), Succeeded);
    // The window is opened by a busy reply, not by the request itself, so a state completed at
    // once shows none.
    EXPECT_TRUE (AlertRecorder::waitWindows().empty());
}

TEST_F (DialogStateRequests, RefusedFirstRequestOpensNoWindow)
{
    emu::BusyBehaviour busy;
    busy.polls = 3;
    // Left alone, the device would be busy for three polls; the refusal hits the first state
    // request, so the error has to end the start before a window opens.
    auto model = withDevice (busy, [] (DeviceDescription& d) { d.faults.wrongStatusCommand = stateRequest; });

    click (startButton());
    settle();
    EXPECT_TRUE (AlertRecorder::waitWindows().empty());
    EXPECT_EQ (commentEditor().getText(),
               "The update could not be started: the device reported error 2 while starting it.");
    EXPECT_EQ (timesIn (commandsOf (*model), programBeginCommand), 0u);
}

TEST_F (DialogStateRequests, DeviceGoneDuringTheWaitClosesTheWindow)
{
    emu::BusyBehaviour endless;
    endless.never = true;
    endless.waitMs = 5;
    auto model = withDevice (endless);

    click (startButton());
    // Two progress values mean the window is open and has polled at least once, so the unplugging
    // falls in the middle of the wait.
    ASSERT_TRUE (pumpUntil ([] {
        const auto windows = AlertRecorder::waitWindows();
        return ! windows.empty() && windows[0].progress.size() >= 2;
    }));
    model->unplug();
    settle();

    ASSERT_EQ (AlertRecorder::waitWindows().size(), 1u);
    EXPECT_FALSE (AlertRecorder::waitWindows()[0].open);
    // A state is taken only when the device completes it, not on its first busy reply.
    EXPECT_EQ (timesIn (commandsOf (*model), programBeginCommand), 0u);
    EXPECT_EQ (commentEditor().getText(),
               "The update could not be started: the device stopped answering. Check the "
               "cable and press Refresh.");
    // No file was begun, so the button offers a start and not a retry.
    EXPECT_EQ (startButton().getButtonText(), "Start Programming");
}

TEST_F (DialogStateRequests, NoDeviceChosenSendsNothing)
{
    // withDevice() always plugs a device in, so the archive is opened by hand here.
    ArchiveBuilder builder (0x210);
    builder.add (ArchiveEntrySpec::storedFile ("a.bin", Bytes (16, 1)).withTarget (1, 0));
    openArchive (builder);
    createDialog();
    EXPECT_FALSE (startButton().isEnabled());
    EXPECT_FALSE (dialog->isDeviceBusy());
    EXPECT_TRUE (AlertRecorder::waitWindows().empty());
}

TEST_F (DialogStateRequests, StartWaitsForABusyDeviceBeforeTheFirstFile)
{
    emu::BusyBehaviour busy;
    busy.polls = 3;
    busy.waitMs = 1;
    busy.text = "Preparing update...";
    auto model = withDevice (busy);

    programAndWait();
    EXPECT_EQ (rowState (0), Succeeded);
    const auto windows = AlertRecorder::waitWindows();
    ASSERT_EQ (windows.size(), 1u);
    EXPECT_EQ (windows[0].initialStatus, "Preparing update...");
    const auto states = statesOf (*model);
    ASSERT_GE (states.size(), 5u);
    // The first request and three polls make four UpdateStart entries; FileStart may come only
    // after the last of them has completed the state.
    EXPECT_EQ (std::vector<uint16_t> (states.begin(), states.begin() + 5),
               (std::vector<uint16_t> { Programmer::UpdateStart, Programmer::UpdateStart, Programmer::UpdateStart,
                                        Programmer::UpdateStart, Programmer::FileStart }));
}
