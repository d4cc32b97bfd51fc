// What a person is told when an update does not get through: each trouble
// brought about on an emulated device, the update run by the session both front
// ends use, and the one sentence the window and vireo-flash then show, apart
// from the advice each of them adds.

#include "ArchiveBuilder.h"
#include "FileContents.h"
#include "InProcessRpc.h"
#include "SampleDeviceDescription.h"
#include "UpdateSession.h"
#include "UpdateWords.h"
#include "VireoRpcCore.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace
{

using Programmer = VireoRpc::VireoProgrammer;
constexpr uint16_t stateCommand = 0x1007;
constexpr uint16_t blockCommand = 0x1003;
const char* const advice = "ADVICE.";

// Takes the session's end; cancels it in the busy state asked for.
class Ending : public UpdateSession::Listener
{
public:
    void stateProgress (Programmer::eProgramState state, uint16_t) override
    {
        if (cancelInState == state && session != nullptr)
            session->cancel();
    }
    void fileProgress (uint32_t, FileStep step, uint16_t) override
    {
        if (cancelInStep == step && session != nullptr)
            session->cancel();
    }
    void restartAsked() override { session->answerRestart (false); }
    void updateEnded (UpdateEngine::Outcome, const UpdateEngine::Update::Result& ended) override { result = ended; }

    UpdateSession* session = nullptr;
    int cancelInState = -1;
    int cancelInStep = -1;
    UpdateEngine::Update::Result result;
};

struct WordsCase
{
    const char* name;
    // Sets the trouble up: given the device and the request numbers of an
    // update of a device that answers everything.
    std::function<void (emu::DeviceDescription&, Ending&, const std::vector<emu::TranscriptEntry>&)> trouble;
    bool damagedArchive = false;
    const char* sentence;
};

// By its name (GoogleTest would print the struct's bytes, padding included).
void PrintTo (const WordsCase& c, std::ostream* out)
{
    *out << c.name;
}

// The 1-based number of the n-th request of a command (and state) in a transcript.
unsigned requestNumber (const std::vector<emu::TranscriptEntry>& transcript, uint16_t command, int state = -1,
                        int n = 1)
{
    for (size_t i = 0; i < transcript.size(); ++i)
        if (transcript[i].command == command
            && (state < 0 || (! transcript[i].params.empty() && transcript[i].params[0] == state)) && --n == 0)
            return (unsigned) i + 1;
    ADD_FAILURE() << "no such request";
    return 0;
}

emu::DeviceDescription sampleDevice()
{
    auto description = makeDescription();
    emu::BusyBehaviour busy;
    busy.polls = 3;
    busy.waitMs = 1;
    description.states[Programmer::UpdateStart] = busy;
    description.states[Programmer::FileEnd] = busy;
    description.verify.polls = 3;
    description.verify.waitMs = 1;
    return description;
}

class UpdateWordsOfTroubles : public ::testing::TestWithParam<WordsCase>
{
protected:
    void SetUp() override
    {
        // A device that stopped answering is given up after 300 ms here.
        VireoRpcCore::UsbDevice_Core::shortenTransferTimeout (300);
    }
    void TearDown() override { VireoRpcCore::UsbDevice_Core::shortenTransferTimeout (0); }

    // An update of two stored files (or, damaged, the second one's block
    // damaged) on a device made from description; the records of zip are then
    // in the order the update sent them.
    UpdateEngine::Update::Result update (const emu::DeviceDescription& description, Ending& ending, bool damaged,
                                         std::vector<emu::TranscriptEntry>* transcript = nullptr)
    {
        auto second = ArchiveEntrySpec::compressedFile ("second.bin", ArchiveBytes::compressibleBytes (20000, 2));
        if (damaged)
        {
            // Its block's header promises more bytes than the block yields.
            second.stored = ArchiveBytes::compressBlock (ArchiveBytes::compressibleBytes (20000, 2), 20100);
            second.storedSize = (uint32_t) second.stored.size();
            second.size = 20000;
        }
        ArchiveBuilder builder (NoxZipFormat::newestVersion);
        builder.add (ArchiveEntrySpec::storedFile ("first.bin", Bytes (5000, 1)).withTarget (0x01, 0));
        builder.add (second.withComment ("Sound bank").withTarget (0x10, 0x01000000));
        archive = std::make_unique<ArchiveFile> (builder.build());
        zip = std::make_unique<NoxZip>();
        EXPECT_TRUE (zip->open (archive->getFile(), archive->getOffset(), archive->getSize()));

        model = std::make_shared<emu::DeviceModel> (description);
        VireoRpcHeld<VireoRpc> root { new VireoRpcInProcess() };
        VireoRpcHeld<VireoRpc::UsbDevice> device { VireoRpcInProcess::openDevice (model) };
        VireoRpcHeld<Programmer> programmer { root->discoverProgrammer (device.get()) };
        EXPECT_NE (programmer, nullptr);
        if (programmer == nullptr)
            return {};
        FileContents contents;
        {
            UpdateSession session (*programmer, *device, ending);
            ending.session = &session;
            EXPECT_TRUE (session.update (*zip, &contents, UpdateSession::Preparation::rangeCheckFirst));
            session.waitUntilIdle();
            ending.session = nullptr;
        }
        if (transcript != nullptr)
            *transcript = model->getTranscript();
        return ending.result;
    }

    std::unique_ptr<ArchiveFile> archive;
    std::unique_ptr<NoxZip> zip;
    std::shared_ptr<emu::DeviceModel> model;
};

} // namespace

TEST_P (UpdateWordsOfTroubles, OneSentenceForEachTrouble)
{
    const auto& c = GetParam();

    // Where each request falls in an update that gets through.
    Ending clean;
    std::vector<emu::TranscriptEntry> transcript;
    ASSERT_EQ (update (sampleDevice(), clean, false, &transcript).kind, UpdateEngine::Update::Result::Kind::verified);

    auto description = sampleDevice();
    Ending ending;
    if (c.trouble)
        c.trouble (description, ending, transcript);
    const auto result = update (description, ending, c.damagedArchive);
    EXPECT_NE (result.kind, UpdateEngine::Update::Result::Kind::verified);
    EXPECT_EQ (UpdateWords::outcome (result, *zip, advice), juce::String (c.sentence));
}

INSTANTIATE_TEST_SUITE_P (
    UpdateWords, UpdateWordsOfTroubles,
    ::testing::Values (
        WordsCase { "RefusedStart",
                    [] (auto& d, auto&, const auto&) {
                        d.faults.wrongStatusCommand = stateCommand;
                        d.faults.wrongStatus = 5;
                    },
                    false, "The update could not be started: the device reported error 5 while starting it." },
        WordsCase { "SilentAtUpdateStart",
                    [] (auto& d, auto&, const auto& requests) {
                        d.faults.silentFromTransaction = requestNumber (requests, stateCommand,
                                                                        Programmer::UpdateStart);
                    },
                    false, "The update could not be started: the device stopped answering. ADVICE." },
        WordsCase { "SilentInsideTheWaitOfUpdateStart",
                    [] (auto& d, auto&, const auto& requests) {
                        d.faults.silentFromTransaction = requestNumber (requests, stateCommand, Programmer::UpdateStart,
                                                                        3);
                    },
                    false, "The update could not be started: the device stopped answering. ADVICE." },
        WordsCase { "FileEndLost",
                    [] (auto& d, auto&, const auto& requests) {
                        d.faults.failAtTransaction = requestNumber (requests, stateCommand, Programmer::FileEnd);
                    },
                    false, "first.bin: the device stopped answering. ADVICE." },
        WordsCase { "UnpluggedInTheData",
                    [] (auto& d, auto&, const auto& requests) {
                        d.faults.unplugDuringTransaction = requestNumber (requests, blockCommand, -1, 2);
                    },
                    false, "Sound bank: the device stopped answering. ADVICE." },
        WordsCase { "DamagedFile", nullptr, true,
                    "The update archive is damaged: file \"second.bin\" (Sound bank): Error decompressing block. "
                    "Nothing was written." },
        WordsCase { "CancelledWhileTheUpdateStarts",
                    [] (auto&, auto& e, const auto&) { e.cancelInState = Programmer::UpdateStart; }, false,
                    "Programming was cancelled." },
        WordsCase { "CancelledWhileAFileIsVerified", [] (auto&, auto& e, const auto&) { e.cancelInStep = Verifying; },
                    false, "first.bin: programming was cancelled." }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });
