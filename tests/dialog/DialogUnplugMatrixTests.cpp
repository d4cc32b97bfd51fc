// Every place an update can lose its device. One whole update of a small archive
// (compressed and stored files, busy finalize, verify and state replies, a restart
// accepted) is counted request by request; then it is repeated with the device
// going away at each request k in turn, once before request k reaches it and once
// while request k is under way (in the middle of its data phase, or before its
// reply). Each time the dialog must end in the state its failure rules prescribe,
// with nothing sent after the failure and nothing reported as done that was not
// verified; plugged in again, Refresh and Start must write every file byte for byte.

#include "DialogTestSupport.h"

#include <cstdio>

using namespace DialogTesting;
using Programmer = VireoRpc::VireoProgrammer;

namespace
{
const std::vector<emu::RangeDescription> matrixRanges = {
    { 0x0000, 0x0020, 0x0001, "Firmware" },
    { 0x0020, 0x0028, 0x6471, "PanelFW" },
    { 0x0040, 0x0048, 0x0006, "Demo" },
};

uint32_t rangeStart (size_t index)
{
    return (uint32_t) matrixRanges[index].start << 16;
}

// How the dialog ends when the device goes away at one request.
enum class Ending
{
    notStarted,   // Start did not get the update going: "Start Programming", told to reconnect
    failed,       // "Retry Programming", the reason in red
    done          // every file verified and the update's end taken: "Programming done!"
};

const char* nameOf (Ending ending)
{
    return ending == Ending::notStarted ? "not started" : ending == Ending::failed ? "failed" : "done";
}

// What the dialog's rules prescribe when request k of the update (an entry of
// the undisturbed run's transcript) is the first that fails. A state request's
// result is that of its first request: a failed poll closes the wait window and
// the next request then fails at once.
std::vector<Ending> prescribedEndings (const std::vector<emu::TranscriptEntry>& update)
{
    std::vector<Ending> endings;
    int filesStarted = 0;
    uint16_t lastState = 0;
    for (const auto& entry : update)
    {
        const bool isState = entry.command == stateRequest;
        const uint16_t state = isState ? entry.params[0] : 0;
        // A busy state request's polls repeat its state right after it.
        const bool firstOfState = isState && ! (lastState == state && endings.size() > 0
                                                && update[endings.size() - 1].command == stateRequest);
        lastState = isState ? state : 0;

        Ending ending = Ending::failed;
        if (isState && state == Programmer::UpdateStart)
            ending = Ending::notStarted;
        else if (isState && state == Programmer::FileStart)
        {
            if (firstOfState)
                ++filesStarted;
            ending = filesStarted == 1 && firstOfState ? Ending::notStarted : Ending::failed;
        }
        else if (isState && state == Programmer::UpdateEnd)
            ending = firstOfState ? Ending::failed : Ending::done;
        else if (isState && (state == Programmer::RestartQuery || state == Programmer::Restart))
            ending = Ending::done;
        endings.push_back (ending);
    }
    return endings;
}

struct MatrixFile
{
    std::string name;
    Bytes content;
    bool compressed;
    size_t range;
};

class DialogUnplugMatrix : public DialogTest
{
protected:
    void SetUp() override
    {
        files = { { "firmware.bin", ArchiveBytes::compressibleBytes (12345, 3), true, 0 },
                  { "panel.bin", ArchiveBytes::compressibleBytes (301, 5), false, 1 },
                  { "demo.dmo", Bytes (64, 0x5A), false, 2 } };
        ArchiveBuilder builder (0x210);
        for (const auto& f : files)
        {
            auto entry = f.compressed ? ArchiveEntrySpec::compressedFile (f.name, f.content)
                                      : ArchiveEntrySpec::storedFile (f.name, f.content);
            builder.add (entry.withTarget (matrixRanges[f.range].targetType, rangeStart (f.range)));
        }
        openArchive (builder);
    }

    // A device that keeps the host waiting wherever it can: finalize, verify and
    // every state of the update answer busy before they complete.
    static DeviceDescription busyDevice()
    {
        auto description = makeDevice (32, matrixRanges);
        description.finalize.polls = 2;
        description.finalize.waitMs = 1;
        description.verify.polls = 1;
        description.verify.waitMs = 1;
        for (auto state : { Programmer::UpdateStart, Programmer::FileStart, Programmer::FileEnd, Programmer::UpdateEnd,
                            Programmer::RestartQuery })
        {
            emu::BusyBehaviour busy;
            busy.polls = 1;
            busy.waitMs = 1;
            busy.text = "Busy";
            description.states[(uint16_t) state] = busy;
        }
        description.restartQueryValue = 1;
        return description;
    }

    // Builds the dialog on a fresh device; returns the requests sent before Start.
    size_t prepare (const DeviceDescription& description)
    {
        dialog.reset();
        pumpFor (2);
        devices.clear();
        AlertRecorder::reset();
        model = plug (description);
        createDialog();
        pumpFor (10);   // the device choice's notification runs its range check
        return model->getTranscript().size();
    }

    bool running() const { return startButton().isVisible() && startButton().getButtonText() == "Cancel Programming"; }

    // Clicks Start and pumps until the update is no longer running.
    bool startAndSettle()
    {
        dialog->buttonClicked (&startButton());
        return pumpUntil ([this] { return ! running(); });
    }

    bool allRows (RowState state) const
    {
        for (uint32_t i = 0; i < zip.count; ++i)
            if (rowState ((int) i) != state)
                return false;
        return true;
    }

    void expectEveryFileProgrammed() const
    {
        for (const auto& f : files)
            expectProgrammed (*model, f.range, f.content);
    }

    // Runs the update with a device that fails at its request number failAt (its
    // transactions counted from when it is plugged) and checks everything.
    void runWithFailure (bool during, size_t before, size_t k, Ending expected, int& passed)
    {
        auto description = busyDevice();
        if (during)
            description.faults.unplugDuringTransaction = (unsigned) (before + k);
        else
            description.faults.failAtTransaction = (unsigned) (before + k);
        ASSERT_EQ (prepare (description), before);

        const int failuresBefore = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        ASSERT_TRUE (startAndSettle()) << "the update does not end";
        pumpFor (20);   // nothing more may happen
        EXPECT_FALSE (running());

        // Nothing reaches the device after the failure.
        EXPECT_EQ (model->getTranscript().size(), before + (during ? k : k - 1));
        EXPECT_TRUE (model->isUnplugged());

        const auto comment = commentEditor().getText();
        const bool reportedDone = comment.startsWith ("Programming done!");
        EXPECT_TRUE (! reportedDone || allRows (Succeeded)) << "done reported with a file not verified";

        switch (expected)
        {
            case Ending::notStarted:
                EXPECT_TRUE (startButton().isVisible());
                EXPECT_EQ (startButton().getButtonText(), "Start Programming");
                EXPECT_EQ (comment, "The device is not connected. Connect it and press Refresh.");
                EXPECT_TRUE (allRows (Idle));
                break;
            case Ending::failed:
                EXPECT_TRUE (startButton().isVisible());
                EXPECT_EQ (startButton().getButtonText(), "Retry Programming");
                EXPECT_TRUE (refreshButton().isVisible());
                EXPECT_TRUE (deviceCombo().isEnabled());
                EXPECT_TRUE (comment.contains ("the device stopped answering")) << comment;
                EXPECT_EQ (commentEditor().findColour (juce::TextEditor::textColourId), juce::Colour (0xffff0000));
                EXPECT_FALSE (allRows (Succeeded) && ! comment.startsWith ("The update could not be completed"));
                break;
            case Ending::done:
                EXPECT_FALSE (startButton().isVisible());
                EXPECT_TRUE (reportedDone) << comment;
                EXPECT_TRUE (allRows (Succeeded));
                break;
        }

        // Plugged in again: Refresh and Start write every file.
        model->replug();
        dialog->buttonClicked (&refreshButton());
        ASSERT_TRUE (startButton().isEnabled());
        ASSERT_TRUE (startAndSettle());
        EXPECT_TRUE (allRows (Succeeded));
        EXPECT_TRUE (commentEditor().getText().startsWith ("Programming done!"));
        expectEveryFileProgrammed();

        const int failuresAfter = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        if (failuresAfter == failuresBefore)
            ++passed;
    }

    std::vector<MatrixFile> files;
    std::shared_ptr<DeviceModel> model;
};
} // namespace

TEST_F (DialogUnplugMatrix, EveryRequestOfAnUpdateCanLoseTheDevice)
{
    // The undisturbed update, counted.
    const size_t before = prepare (busyDevice());
    ASSERT_TRUE (startAndSettle());
    ASSERT_TRUE (allRows (Succeeded));
    expectEveryFileProgrammed();
    const auto& transcript = model->getTranscript();
    const std::vector<emu::TranscriptEntry> update (transcript.begin() + (long) before, transcript.end());
    const size_t n = update.size();
    ASSERT_GT (n, 40u);
    const auto endings = prescribedEndings (update);

    for (bool during : { false, true })
    {
        int passed = 0;
        int count[3] = {};
        for (size_t k = 1; k <= n; ++k)
        {
            SCOPED_TRACE (testing::Message() << (during ? "during" : "before") << " request " << k << " of " << n
                                             << " (command " << std::hex << update[k - 1].command << std::dec
                                             << "), expected " << nameOf (endings[k - 1]));
            runWithFailure (during, before, k, endings[k - 1], passed);
            ++count[(int) endings[k - 1]];
        }
        std::printf ("unplug matrix, in-process, device gone %s request k: k = 1..%zu covered, %d/%zu as prescribed "
                     "(%d not started, %d failed, %d done), every file written after re-plug\n",
                     during ? "during" : "before", n, passed, n, count[0], count[1], count[2]);
        EXPECT_EQ ((size_t) passed, n);
    }
}
