// The update engine's whole-update sequence against an in-process device, for
// what a USB run cannot place exactly: a cancel between two files or inside a
// finalize, the closing of a file after a cancel, and the restart question.

#include "ArchiveBuilder.h"
#include "InProcessRpc.h"
#include "SampleDeviceDescription.h"
#include "UpdateEngine.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{

using Programmer = VireoRpc::VireoProgrammer;

// Hears the engine without waiting between polls; cancels when its rule says so.
class Recorder : public UpdateEngine::UpdateListener
{
public:
    void fileProgress (RowState state, uint16_t) override
    {
        if (cancelInStep == state)
            stop = true;
    }
    void fileStarting (uint32_t index) override { started.push_back (index); }
    void fileEnded (uint32_t index, UpdateEngine::FileResult result, const juce::String&) override
    {
        results.push_back (result);
        if (cancelAfterFile == (int) index)
            stop = true;
    }
    bool confirmRestart() override
    {
        ++restartQuestions;
        return restartAnswer;
    }
    bool pauseBetweenPolls (unsigned) override { return ! stop; }
    bool cancelled() override { return stop; }

    int cancelAfterFile = -1;
    int cancelInStep = -1;
    bool restartAnswer = false;
    bool stop = false;
    int restartQuestions = 0;
    std::vector<uint32_t> started;
    std::vector<UpdateEngine::FileResult> results;
};

Bytes content (size_t size, uint8_t seed)
{
    Bytes bytes (size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = (uint8_t) (i * 7 + seed + (i >> 8));
    return bytes;
}

class UpdateEngineRun : public ::testing::Test
{
protected:
    // Two files, one for each of the sample description's ranges, listed last range first.
    void run (emu::DeviceDescription description, Recorder& recorder)
    {
        const auto builder = ArchiveBuilder (NoxZipFormat::newestVersion)
                                 .add (ArchiveEntrySpec::storedFile ("bank.bin", bankBytes).withTarget (0x10, 0x01000000))
                                 .add (ArchiveEntrySpec::storedFile ("fw.bin", firmwareBytes).withTarget (0x01, 0));
        archive = std::make_unique<ArchiveFile> (builder.build());
        ASSERT_TRUE (zip.open (archive->getFile(), archive->getOffset(), archive->getSize()));

        model = std::make_shared<emu::DeviceModel> (std::move (description));
        VireoRpcHeld<VireoRpc> root { new VireoRpcInProcess() };
        VireoRpcHeld<VireoRpc::UsbDevice> device { VireoRpcInProcess::openDevice (model) };
        ASSERT_NE (device, nullptr);
        VireoRpcHeld<Programmer> programmer { root->discoverProgrammer (device.get()) };
        ASSERT_NE (programmer, nullptr);
        outcome = UpdateEngine::runUpdate (zip, *programmer, *device, recorder, failureText);
    }

    // State requests of one kind the device received.
    int stateRequests (Programmer::eProgramState state) const
    {
        int n = 0;
        for (const auto& entry : model->getTranscript())
            n += entry.command == 0x1007 && ! entry.params.empty() && entry.params[0] == state ? 1 : 0;
        return n;
    }

    int requests (uint16_t command) const
    {
        int n = 0;
        for (const auto& entry : model->getTranscript())
            n += entry.command == command ? 1 : 0;
        return n;
    }

    bool holds (size_t range, const Bytes& bytes) const
    {
        const auto& memory = model->getRangeMemory (range);
        return memory.size() >= bytes.size() && std::equal (bytes.begin(), bytes.end(), memory.begin());
    }

    const Bytes firmwareBytes = content (9000, 1);
    const Bytes bankBytes = content (30001, 2);   // odd: the last word is padded
    std::unique_ptr<ArchiveFile> archive;
    NoxZip zip;
    std::shared_ptr<emu::DeviceModel> model;
    UpdateEngine::Outcome outcome = UpdateEngine::Outcome::transferFailed;
    juce::String failureText;
};

} // namespace

TEST_F (UpdateEngineRun, ACancelBetweenTwoFilesClosesTheFirstAndStartsNoOther)
{
    Recorder recorder;
    recorder.cancelAfterFile = 0;
    run (makeDescription(), recorder);

    EXPECT_EQ (outcome, UpdateEngine::Outcome::cancelled);
    EXPECT_EQ (failureText, "Programming was cancelled.");
    // The files went in range order: the firmware first, and it alone.
    EXPECT_EQ (recorder.started, std::vector<uint32_t> { 0 });
    ASSERT_EQ (recorder.results.size(), 1u);
    EXPECT_EQ (recorder.results[0], UpdateEngine::FileResult::verified);
    EXPECT_TRUE (holds (0, firmwareBytes));
    EXPECT_TRUE (model->getRangeMemory (1).empty());
    EXPECT_EQ (stateRequests (Programmer::FileStart), 1);
    EXPECT_EQ (stateRequests (Programmer::FileEnd), 1);
    EXPECT_EQ (stateRequests (Programmer::UpdateEnd), 0);
}

TEST_F (UpdateEngineRun, AFileCancelledInFinalizeIsClosedAndItsClosingWaitedOut)
{
    auto description = makeDescription();
    description.finalize.polls = 5;
    description.states[Programmer::FileEnd].polls = 3;   // busy three times, then done
    Recorder recorder;
    recorder.cancelInStep = Completing;
    run (description, recorder);

    EXPECT_EQ (outcome, UpdateEngine::Outcome::cancelled);
    EXPECT_TRUE (failureText.endsWith ("programming was cancelled.")) << failureText;
    ASSERT_EQ (recorder.results.size(), 1u);
    EXPECT_EQ (recorder.results[0], UpdateEngine::FileResult::cancelled);
    EXPECT_EQ (requests (0x1005), 1) << "finalize asked once, then the cancel";
    EXPECT_EQ (requests (0x1006), 0) << "no verify";
    EXPECT_EQ (stateRequests (Programmer::FileEnd), 4) << "FileEnd polled to its completion";
    const auto& last = model->getTranscript().back();
    EXPECT_EQ (last.command, 0x1007);
    EXPECT_EQ (last.params[0], Programmer::FileEnd);
}

TEST_F (UpdateEngineRun, TheRestartQuestionIsPutOnlyWhenTheDeviceAsksIt)
{
    struct Case
    {
        uint32_t restartQueryValue;
        bool answer;
        int questions, restarts;
    };
    for (const auto& c : { Case { 0, true, 0, 0 }, Case { 1, false, 1, 0 }, Case { 1, true, 1, 1 } })
    {
        SCOPED_TRACE (std::to_string (c.restartQueryValue) + (c.answer ? " yes" : " no"));
        auto description = makeDescription();
        description.restartQueryValue = c.restartQueryValue;
        Recorder recorder;
        recorder.restartAnswer = c.answer;
        run (description, recorder);

        EXPECT_EQ (outcome, UpdateEngine::Outcome::verified) << failureText;
        EXPECT_TRUE (holds (0, firmwareBytes));
        EXPECT_TRUE (holds (1, bankBytes));
        EXPECT_EQ (recorder.restartQuestions, c.questions);
        EXPECT_EQ (stateRequests (Programmer::Restart), c.restarts);
        EXPECT_EQ (stateRequests (Programmer::UpdateEnd), 1);
    }
}
