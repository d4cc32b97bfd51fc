// State requests: one request, and while the device reports progress the wait
// window that polls it.

#include "DialogTestSupport.h"

using namespace DialogTesting;
using Programmer = VireoRpc::VireoProgrammer;

namespace
{
class DialogStateRequests : public DialogTest
{
protected:
    // Opens a one-file archive and plugs a device whose UpdateStart state behaves as given. The
    // adjust callback runs after that state is set and before the device is built, so it can still
    // change any part of the description.
    std::shared_ptr<DeviceModel> withDevice (const emu::BusyBehaviour& updateStart,
                                             const std::function<void (DeviceDescription&)>& adjust = {})
    {
        ArchiveBuilder builder (0x210);
        builder.add (ArchiveEntrySpec::storedFile ("a.bin", Bytes (16, 1)).withTarget (1, 0));
        openArchive (builder);
        auto description = makeDevice (32, { { 0, 1, 1, "Firmware" } });
        description.states[Programmer::UpdateStart] = updateStart;
        // The default is an empty function, and calling one throws.
        if (adjust)
            adjust (description);
        auto model = plug (description);
        createDialog();
        pumpFor (10);
        // Building the dialog already talks to the device. Dropping the alerts and the transcript
        // here lets the tests count windows and requests from zero.
        AlertRecorder::reset();
        model->clearTranscript();
        return model;
    }
};
} // namespace

TEST_F (DialogStateRequests, BusyDeviceIsPolledBehindTheWaitWindow)
{
    emu::BusyBehaviour busy;
    busy.progress = { 5, 10, 40 };
    busy.waitMs = 1;
    // The hex escape ends at the p, which is not a hex digit; a letter from a to f there would be
    // read as part of it.
    busy.text = "Pr\xe9paration"; // 8-bit text: e acute is 0xE9
    busy.hasValue = true;
    busy.value = 0x00120034;
    auto model = withDevice (busy);

    // A start value unlike the expected one, so that the check below proves it was written.
    uint32_t value = 7;
    EXPECT_TRUE (dialog->runProgramState (Programmer::UpdateStart, value));
    EXPECT_EQ (value, 0x00120034u);

    const auto windows = AlertRecorder::waitWindows();
    ASSERT_EQ (windows.size(), 1u);
    EXPECT_EQ (windows[0].title, "Waiting for operation to complete...");
    const auto status = juce::String::fromUTF8 ("Pr\xc3\xa9paration");
    EXPECT_EQ (windows[0].initialStatus, status);
    // Percentages become fractions: 5 gives 0.05.
    EXPECT_EQ (windows[0].progress, (std::vector<double> { 0.05, 0.10, 0.40 }));
    // The first reply's text is the initial status, so only the other two busy replies leave a
    // message.
    EXPECT_EQ (windows[0].statusMessages, juce::StringArray (status, status));

    // The first request and three polls; each poll carries the last reply back with
    // its status line cleared.
    const auto requests = entriesOf (*model, stateRequest);
    ASSERT_EQ (requests.size(), 4u);
    EXPECT_EQ (requests[0].params[1], 0xFFFF);
    EXPECT_EQ (requests[0].params[2], 50);
    // Each poll returns the progress of the reply before it: 5, 10, then 40.
    EXPECT_EQ (requests[1].params[1], 5);
    EXPECT_EQ (requests[2].params[1], 10);
    EXPECT_EQ (requests[3].params[1], 40);
    // A parameter holds two characters, the first in its low byte: "Pr" is 0x7250 and goes back as
    // 0x7200.
    EXPECT_EQ (requests[1].params[5] & 0xFF, 0) << "first text byte cleared";
    EXPECT_EQ (requests[1].params[5] >> 8, 'r') << "the rest of the text goes back as it came";
}

TEST_F (DialogStateRequests, ImmediateCompletionOpensNoWindow)
{
    emu::BusyBehaviour done;
    done.completeWithStatusZero = true;
    withDevice (done);

    uint32_t value = 77;
    EXPECT_TRUE (dialog->runProgramState (Programmer::UpdateStart, value));
    EXPECT_EQ (value, 77u) << "a status-0 reply leaves the record as sent";
    EXPECT_TRUE (AlertRecorder::waitWindows().empty());
}

TEST_F (DialogStateRequests, RefusedFirstRequestOpensNoWindow)
{
    // These polls would open a window if the first request were accepted, so an empty window list
    // shows that the refusal ended it.
    emu::BusyBehaviour busy;
    busy.polls = 3;
    auto model = withDevice (busy, [] (DeviceDescription& d) { d.faults.wrongStatusCommand = stateRequest; });

    uint32_t value = 77;
    EXPECT_FALSE (dialog->runProgramState (Programmer::UpdateStart, value));
    EXPECT_EQ (value, 77u);
    EXPECT_TRUE (AlertRecorder::waitWindows().empty());
}

TEST_F (DialogStateRequests, DeviceGoneDuringTheWaitClosesTheWindow)
{
    emu::BusyBehaviour endless;
    endless.never = true;
    endless.waitMs = 5;
    auto model = withDevice (endless);

    // Set up before the call, which returns only when the wait is over. The timer fires on the
    // message thread during that wait, and the lambda's copy of the pointer keeps the model alive.
    juce::Timer::callAfterDelay (100, [model] { model->unplug(); });
    uint32_t value = 0;
    EXPECT_FALSE (dialog->runProgramState (Programmer::UpdateStart, value))
        << "a state is taken only when the device completes it, not on its first busy reply";
    ASSERT_EQ (AlertRecorder::waitWindows().size(), 1u);
    // At least two progress values show that the device was still being polled before it went.
    EXPECT_GE (AlertRecorder::waitWindows()[0].progress.size(), 2u);
}

TEST_F (DialogStateRequests, NoDeviceChosenSendsNothing)
{
    // Set up by hand because withDevice() always plugs a device.
    ArchiveBuilder builder (0x210);
    builder.add (ArchiveEntrySpec::storedFile ("a.bin", Bytes (16, 1)).withTarget (1, 0));
    openArchive (builder);
    createDialog();
    uint32_t value = 3;
    EXPECT_FALSE (dialog->runProgramState (Programmer::UpdateStart, value));
    EXPECT_EQ (value, 3u);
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
    // Must stop the test when it fails: the iterator range below would otherwise run past the end.
    ASSERT_GE (states.size(), 5u);
    // The first request and three polls make four UpdateStart entries; FileStart may come only
    // after them.
    EXPECT_EQ (std::vector<uint16_t> (states.begin(), states.begin() + 5),
               (std::vector<uint16_t> { Programmer::UpdateStart, Programmer::UpdateStart, Programmer::UpdateStart,
                                        Programmer::UpdateStart, Programmer::FileStart }));
}
