// The update engine's whole-update sequence against an in-process device, for
// what a USB run cannot place exactly: a cancel between two files or inside a
// finalize, the closing of a file after a cancel, the restart question, a busy
// state whose poll fails, and the order in which many files reach their ranges.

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
    void fileProgress (FileStep step, uint16_t) override
    {
        if (cancelInStep == step)
            stop = true;
    }
    void stateProgress (Programmer::eProgramState state, uint16_t) override
    {
        if (cancelInState == state)
            stop = true;
        if (unplugInState == state && device != nullptr)
            device->unplug();
    }
    void fileStarting (uint32_t index) override { started.push_back (index); }
    void fileEnded (uint32_t index, UpdateEngine::FileResult result, const UpdateEngine::Trouble&) override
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
    int cancelInState = -1; // while the device reports this state busy
    int unplugInState = -1; // device is unplugged while it reports this state busy
    emu::DeviceModel* device = nullptr;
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
        run (ArchiveBuilder (NoxZipFormat::newestVersion)
                 .add (ArchiveEntrySpec::storedFile ("bank.bin", bankBytes).withTarget (0x10, 0x01000000))
                 .add (ArchiveEntrySpec::storedFile ("fw.bin", firmwareBytes).withTarget (0x01, 0)),
             std::move (description), recorder);
    }

    // A whole update of the builder's archive.
    void run (const ArchiveBuilder& builder, emu::DeviceDescription description, Recorder& recorder)
    {
        archive = std::make_unique<ArchiveFile> (builder.build());
        ASSERT_TRUE (zip.open (archive->getFile(), archive->getOffset(), archive->getSize()));
        plugIn (std::move (description), recorder,
                [&] (const Programmer& programmer, const VireoRpc::UsbDevice& device) {
                    outcome = UpdateEngine::runUpdate (zip, programmer, device, recorder, result);
                });
    }

    // The device the description makes, plugged in, to the recorder too, and found
    // as a programmer; then use.
    void plugIn (emu::DeviceDescription description, Recorder& recorder,
                 const std::function<void (const Programmer&, const VireoRpc::UsbDevice&)>& use)
    {
        model = std::make_shared<emu::DeviceModel> (std::move (description));
        recorder.device = model.get();
        VireoRpcHeld<VireoRpc> root { new VireoRpcInProcess() };
        VireoRpcHeld<VireoRpc::UsbDevice> device { VireoRpcInProcess::openDevice (model) };
        ASSERT_NE (device, nullptr);
        VireoRpcHeld<Programmer> programmer { root->discoverProgrammer (device.get()) };
        ASSERT_NE (programmer, nullptr);
        use (*programmer, *device);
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
    const Bytes bankBytes = content (30001, 2); // odd: the last word is padded
    std::unique_ptr<ArchiveFile> archive;
    NoxZip zip;
    std::shared_ptr<emu::DeviceModel> model;
    UpdateEngine::Outcome outcome = UpdateEngine::Outcome::transferFailed;
    UpdateEngine::Update::Result result;
};

using Kind = UpdateEngine::Update::Result::Kind;
using TroubleKind = UpdateEngine::Trouble::Kind;

// A state the device reports busy twice before it is done, and how one of its
// polls fails: refused, or the device is unplugged during the wait before the first.
struct FailedPoll
{
    Programmer::eProgramState state;
    bool unplugged;
};

void makeAPollFail (const FailedPoll& poll, emu::DeviceDescription& description, Recorder& recorder)
{
    description.states[poll.state].polls = 2;
    if (poll.unplugged)
    {
        recorder.unplugInState = poll.state;
        return;
    }
    // The completing reply is a record status without its record (status 0
    // rewritten as 1): the host refuses that poll's answer while the device stays
    // plugged in. Every other state's reply carries its record and is taken.
    description.states[poll.state].completeWithStatusZero = true;
    description.faults.wrongStatusCommand = 0x1007;
    description.faults.wrongStatus = 1;
}

std::string nameOf (const FailedPoll& poll)
{
    return std::to_string ((int) poll.state) + (poll.unplugged ? " unplugged" : " refused");
}

} // namespace

TEST_F (UpdateEngineRun, ACancelBetweenTwoFilesClosesTheFirstAndStartsNoOther)
{
    Recorder recorder;
    recorder.cancelAfterFile = 0;
    run (makeDescription(), recorder);

    EXPECT_EQ (outcome, UpdateEngine::Outcome::cancelled);
    EXPECT_EQ (result.kind, Kind::cancelled);
    EXPECT_TRUE (result.atState) << "the cancel ended the update after the first file's end";
    EXPECT_EQ (result.state, Programmer::FileEnd);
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
    description.states[Programmer::FileEnd].polls = 3; // busy three times, then done
    Recorder recorder;
    recorder.cancelInStep = Completing;
    run (description, recorder);

    EXPECT_EQ (outcome, UpdateEngine::Outcome::cancelled);
    EXPECT_FALSE (result.atState) << "the file's own transfer ended it";
    EXPECT_EQ (result.file, 0);
    EXPECT_EQ (result.trouble.kind, TroubleKind::cancelled);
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

        EXPECT_EQ (outcome, UpdateEngine::Outcome::verified);
        EXPECT_EQ (result.restarted, c.restarts == 1);
        EXPECT_TRUE (holds (0, firmwareBytes));
        EXPECT_TRUE (holds (1, bankBytes));
        EXPECT_EQ (recorder.restartQuestions, c.questions);
        EXPECT_EQ (stateRequests (Programmer::Restart), c.restarts);
        EXPECT_EQ (stateRequests (Programmer::UpdateEnd), 1);
    }
}

TEST_F (UpdateEngineRun, ACancelWhileAStateIsBusyIsToldAsTheCancel)
{
    // The device's busy reply carries status 1: a cut wait is not its error.
    struct Case
    {
        Programmer::eProgramState state;
        int fileStarts, fileEnds; // what the device heard of the files
    };
    for (const auto& c : { Case { Programmer::UpdateStart, 0, 0 }, Case { Programmer::FileStart, 1, 1 } })
    {
        SCOPED_TRACE ((int) c.state);
        auto description = makeDescription();
        description.states[c.state].polls = 100;
        description.states[c.state].waitMs = 1;
        Recorder recorder;
        recorder.cancelInState = c.state;
        run (description, recorder);

        EXPECT_EQ (outcome, UpdateEngine::Outcome::cancelled);
        EXPECT_EQ (result.kind, Kind::cancelled);
        EXPECT_EQ (result.trouble.kind, TroubleKind::cancelled);
        EXPECT_NE (result.trouble.kind, TroubleKind::refused);
        EXPECT_EQ (stateRequests (Programmer::FileStart) > 0 ? 1 : 0, c.fileStarts);
        // A file the device may have begun is closed again.
        EXPECT_EQ (stateRequests (Programmer::FileEnd) > 0 ? 1 : 0, c.fileEnds);
        EXPECT_EQ (requests (0x1001), 0) << "nothing was written";
    }
}

TEST_F (UpdateEngineRun, TheOrderOfAnUpdateAndWhereItEnds)
{
    // The sequence alone, driven by hand: each script says how the steps it
    // meets turn out ('s' a state completes, 'S' it does not, 'f' a file is
    // verified, 'F' it fails, 'c' a cancel comes before the step, 'y' yes to
    // the restart question, 'C' a cancel comes while a state request is under
    // way and it completes); the steps it took are written down as the engine
    // asked for them.
    using Step = UpdateEngine::Update::Step;
    struct Case
    {
        const char* what;
        const char* script;
        const char*
            steps; // U UpdateStart, B FileStart, T transfer, E FileEnd, D UpdateEnd, Q RestartQuery, A ask, R Restart
        Kind kind;
        bool atState;
        int file;
    };
    const Case cases[] = {
        { "all goes well", "ssfssfsssys", "UB0T0E0B1T1E1DQAR", Kind::verified, false, -1 },
        { "the update is refused", "S", "U", Kind::notStarted, true, -1 },
        { "the first file is refused", "sS", "UB0", Kind::notStarted, true, 0 },
        { "the second file is refused", "ssfsS", "UB0T0E0B1", Kind::failed, true, 1 },
        { "the first file fails", "ssFs", "UB0T0E0", Kind::failed, false, 0 },
        { "the update's end is refused", "ssfssfsS", "UB0T0E0B1T1E1D", Kind::failed, true, -1 },
        { "no restart is asked when its question fails", "ssfssfssS", "UB0T0E0B1T1E1DQ", Kind::verified, false, -1 },
        { "a cancel after the first file", "ssfsc", "UB0T0E0", Kind::cancelled, true, 1 },
        { "a cancel while a file starts closes it", "sCs", "UB0E0", Kind::cancelled, false, 0 },
        { "a cancel while the update ends undoes nothing", "ssfssfsC", "UB0T0E0B1T1E1DQ", Kind::verified, false, -1 },
    };

    run (makeDescription(), *std::make_unique<Recorder>()); // the archive sorted by range, and a device
    VireoRpcHeld<VireoRpc::UsbDevice> device { VireoRpcInProcess::openDevice (model) };
    VireoRpcHeld<VireoRpc> root { new VireoRpcInProcess() };
    VireoRpcHeld<Programmer> programmer { root->getProgrammer (device.get()) };
    ASSERT_NE (programmer, nullptr);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        UpdateEngine::Update update (zip, *programmer, *device);
        std::string steps;
        const char* script = c.script;
        for (int guard = 0; guard < 100; ++guard)
        {
            if (*script == 'c')
            {
                update.cancel();
                ++script;
            }
            const auto step = update.next();
            if (step == Step::finished)
                break;
            const char answer = *script != 0 ? *script++ : 's';
            switch (step)
            {
                case Step::state:
                {
                    const char* names = "?ZUBEDQR"; // by state number
                    steps += names[update.state()];
                    if (update.state() == Programmer::FileStart || update.state() == Programmer::FileEnd)
                        steps += std::to_string (update.fileIndex());
                    if (answer == 'C')
                        update.cancel();
                    update.stateDone (answer != 'S', update.state() == Programmer::RestartQuery ? 1u : 0u);
                    break;
                }
                case Step::transferFile:
                {
                    steps += "T" + std::to_string (update.fileIndex());
                    UpdateEngine::Trouble trouble;
                    if (answer == 'F')
                        trouble.kind = TroubleKind::gone;
                    update.fileDone (answer == 'F' ? UpdateEngine::FileResult::deviceFailed
                                                   : UpdateEngine::FileResult::verified,
                                     trouble);
                    break;
                }
                case Step::askRestart:
                    steps += "A";
                    update.restartAnswered (answer == 'y');
                    break;
                case Step::finished: break;
            }
        }
        EXPECT_EQ (steps, c.steps);
        EXPECT_EQ (update.result().kind, c.kind);
        EXPECT_EQ (update.result().atState, c.atState);
        EXPECT_EQ (update.result().file, c.file);
    }
}

TEST_F (UpdateEngineRun, AStateWhosePollFailsIsNotDone)
{
    struct Case
    {
        FailedPoll poll;
        TroubleKind trouble;
        int requests; // state requests the device got: the first and its polls
    };
    const Case cases[] = {
        { { Programmer::FileEnd, false }, TroubleKind::refused, 3 },
        { { Programmer::FileEnd, true }, TroubleKind::gone, 1 },
        { { Programmer::UpdateEnd, false }, TroubleKind::refused, 3 },
        { { Programmer::UpdateEnd, true }, TroubleKind::gone, 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (nameOf (c.poll));
        auto description = makeDescription();
        Recorder recorder;
        makeAPollFail (c.poll, description, recorder);
        plugIn (description, recorder, [&] (const Programmer& programmer, const VireoRpc::UsbDevice& device) {
            uint32_t value = 0;
            EXPECT_FALSE (UpdateEngine::requestState (programmer, c.poll.state, value, recorder));
            EXPECT_EQ (UpdateEngine::troubleOf (device, "").kind, c.trouble);
        });
        EXPECT_EQ (stateRequests (c.poll.state), c.requests);
    }
}

TEST_F (UpdateEngineRun, AnUpdateWhoseStatePollFailsIsNotVerified)
{
    struct Case
    {
        FailedPoll poll;
        Kind kind;
        TroubleKind trouble;
        bool written; // both files were written before the state
    };
    const Case cases[] = {
        { { Programmer::UpdateStart, false }, Kind::notStarted, TroubleKind::refused, false },
        { { Programmer::UpdateStart, true }, Kind::notStarted, TroubleKind::gone, false },
        { { Programmer::FileStart, false }, Kind::notStarted, TroubleKind::refused, false },
        { { Programmer::FileStart, true }, Kind::notStarted, TroubleKind::gone, false },
        { { Programmer::UpdateEnd, false }, Kind::failed, TroubleKind::refused, true },
        { { Programmer::UpdateEnd, true }, Kind::failed, TroubleKind::gone, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (nameOf (c.poll));
        auto description = makeDescription();
        Recorder recorder;
        makeAPollFail (c.poll, description, recorder);
        run (description, recorder);

        EXPECT_EQ (outcome, UpdateEngine::Outcome::transferFailed);
        EXPECT_EQ (result.kind, c.kind);
        EXPECT_TRUE (result.atState);
        EXPECT_EQ (result.state, c.poll.state) << "the update ended at the state whose poll failed";
        EXPECT_EQ (result.trouble.kind, c.trouble);
        EXPECT_EQ (stateRequests (Programmer::RestartQuery), 0);
        EXPECT_FALSE (result.restarted);
        if (c.written)
        {
            EXPECT_TRUE (holds (0, firmwareBytes));
            EXPECT_TRUE (holds (1, bankBytes));
        }
        else
        {
            EXPECT_EQ (requests (0x1001), 0) << "nothing was written";
        }
    }
}

TEST_F (UpdateEngineRun, FilesOfOneRangeGoInTheArchivesOrder)
{
    // 24 files over four ranges, listed interleaved: six for each range.
    auto description = makeDescription();
    description.ranges.push_back ({ 0x0200, 0x0210, 0x0011, "Styles" });
    description.ranges.push_back ({ 0x0300, 0x0310, 0x0012, "Rhythms" });
    const uint16_t targets[] = { 0x0001, 0x0010, 0x0011, 0x0012 };
    const int rangeOf[] = { 2, 0, 3, 1, 0, 0, 2, 3, 1, 1, 0, 2, 3, 0, 1, 2, 2, 3, 0, 1, 3, 0, 2, 1 };

    ArchiveBuilder builder (NoxZipFormat::newestVersion);
    std::vector<Bytes> contents;
    std::vector<std::string> names;
    for (size_t i = 0; i < std::size (rangeOf); ++i)
    {
        const int r = rangeOf[i];
        names.push_back ("file" + std::to_string (i) + ".bin");
        contents.push_back (content (600, (uint8_t) (i + 1)));
        builder.add (ArchiveEntrySpec::storedFile (names.back(), contents.back())
                         .withTarget (targets[r], (uint32_t) description.ranges[(size_t) r].start << 16));
    }
    Recorder recorder;
    run (builder, description, recorder);
    ASSERT_EQ (outcome, UpdateEngine::Outcome::verified);

    // Ascending range; within a range, the archive's order.
    std::vector<std::string> expected;
    for (int r = 0; r < 4; ++r)
        for (size_t i = 0; i < std::size (rangeOf); ++i)
            if (rangeOf[i] == r)
                expected.push_back (names[i]);
    std::vector<std::string> sorted;
    for (uint32_t i = 0; i < zip.count; ++i)
        sorted.push_back (zip.files[i].name.toStdString());
    EXPECT_EQ (sorted, expected);

    // Each range holds the last of its files in the archive's order.
    for (int r = 0; r < 4; ++r)
    {
        size_t last = 0;
        for (size_t i = 0; i < std::size (rangeOf); ++i)
            last = rangeOf[i] == r ? i : last;
        EXPECT_TRUE (holds ((size_t) r, contents[last])) << "range " << r << " holds " << names[last];
    }
    EXPECT_EQ (stateRequests (Programmer::FileStart), 24);
}
