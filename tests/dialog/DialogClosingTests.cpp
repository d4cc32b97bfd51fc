// The window never waits on the device: closing it at any moment of an update
// ends it within three seconds, a device that holds a request between two files
// neither freezes nor keeps the window, a Cancel ends the update with FileEnd
// the last request the device hears, and every compressed file is decoded once.

#include "DialogTestSupport.h"

#include <chrono>
#include <random>

using namespace DialogTesting;
using Programmer = VireoRpc::VireoProgrammer;

namespace
{
using Clock = std::chrono::steady_clock;

long long millisecondsSince (Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - start).count();
}

const std::vector<emu::RangeDescription> twoRanges = { { 0x0000, 0x0100, 0x0001, "Firmware" },
                                                       { 0x0100, 0x0200, 0x0010, "SoundBank" } };

// A device that is busy in every state and in finalize and verify.
DeviceDescription busyEverywhere()
{
    auto description = makeDevice (32, twoRanges);
    emu::BusyBehaviour busy;
    busy.polls = 4;
    busy.waitMs = 20;
    busy.text = "Working...";
    for (auto state : { Programmer::UpdateStart, Programmer::FileStart, Programmer::FileEnd, Programmer::UpdateEnd })
        description.states[state] = busy;
    description.finalize = busy;
    description.verify = busy;
    return description;
}

class DialogClosing : public DialogTest
{
protected:
    // Two small stored files, one block each with 64-byte blocks.
    void twoFiles()
    {
        ArchiveBuilder builder (0x210);
        builder.add (ArchiveEntrySpec::storedFile ("a.bin", Bytes (100, 1)).withTarget (1, 0));
        builder.add (ArchiveEntrySpec::storedFile ("b.bin", Bytes (100, 2)).withTarget (0x10, 0x01000000));
        openArchive (builder);
    }

    // Destroys the dialog as the window's closing does, and says how long it took.
    long long closeWindow()
    {
        const auto started = Clock::now();
        dialog.reset();
        return millisecondsSince (started);
    }
};
} // namespace

TEST_F (DialogClosing, ClosingAtAnyMomentOfABusyUpdateEndsWithinThreeSeconds)
{
    twoFiles();
    std::mt19937 random (28);
    std::uniform_int_distribution<int> delay (0, 900);
    constexpr int closings = 30;
    int hung = 0;
    long long longest = 0;
    for (int i = 0; i < closings; ++i)
    {
        devices.clear();
        emu::InProcessRegistry::clear();
        AlertRecorder::reset();
        plug (busyEverywhere());
        createDialog();
        click (startButton());
        pumpFor (delay (random));
        const auto took = closeWindow();
        longest = std::max (longest, took);
        hung += took > 3000 ? 1 : 0;
        pumpFor (2);
    }
    std::printf ("closed at %d random moments of a busy update: %d/%d hung, the longest close took %lld ms\n", closings,
                 hung, closings, longest);
    EXPECT_EQ (hung, 0);
}

struct BetweenFilesCase
{
    const char* name;
    unsigned silentFrom; // the request the device stops answering in
    uint16_t state;      // the state request it is
};

// Cases print by their names (GoogleTest would print a struct's bytes, padding included).
void PrintTo (const BetweenFilesCase& c, std::ostream* out)
{
    *out << c.name;
}

class DialogSilentBetweenFiles : public DialogClosing, public ::testing::WithParamInterface<BetweenFilesCase>
{
};

TEST_P (DialogSilentBetweenFiles, TheWindowRepaintsAndClosesWhileTheDeviceHoldsTheRequest)
{
    const auto& c = GetParam();
    twoFiles();
    auto description = makeDevice (32, twoRanges);
    description.faults.silentFromTransaction = c.silentFrom;
    auto model = plug (description);
    createDialog();

    click (startButton());
    ASSERT_TRUE (pumpUntil ([&] { return model->isSilent(); }));
    ASSERT_EQ (statesOf (*model).back(), c.state) << "the device holds the expected request";

    // The message thread is free: a posted message is handled and the table paints.
    bool delivered = false;
    juce::MessageManager::callAsync ([&delivered] { delivered = true; });
    EXPECT_TRUE (pumpUntil ([&] { return delivered; }, 500));
    const auto picture = fileList().createComponentSnapshot (fileList().getLocalBounds());
    EXPECT_TRUE (picture.isValid());
    EXPECT_EQ (startButton().getButtonText(), "Cancel Programming");

    const auto took = closeWindow();
    std::printf ("%s: the window was gone %lld ms after it was closed\n", c.name, took);
    EXPECT_LE (took, 3000);
}

// Request numbers: discovery 4, two range checks 2, UpdateStart, FileStart, then
// begin, block, end, finalize, done, verify, FileEnd (the 15th), the second
// FileStart (16th), its eight, FileEnd (23rd) and UpdateEnd (24th).
INSTANTIATE_TEST_SUITE_P (DialogBetweenFiles, DialogSilentBetweenFiles,
                          ::testing::Values (BetweenFilesCase { "FirstFileEnd", 15, Programmer::FileEnd },
                                             BetweenFilesCase { "NextFileStart", 16, Programmer::FileStart },
                                             BetweenFilesCase { "LastFileEnd", 23, Programmer::FileEnd },
                                             BetweenFilesCase { "UpdateEnd", 24, Programmer::UpdateEnd }),
                          [] (const auto& testInfo) { return std::string (testInfo.param.name); });

struct CancelCase
{
    const char* name;
    // True once the update is where the cancel is to come.
    std::function<bool (const ProgramDialog&, const NoxZip&, const DeviceModel&)> reached;
    const char* text; // what the window says then
};

void PrintTo (const CancelCase& c, std::ostream* out)
{
    *out << c.name;
}

class DialogCancelAnywhere : public DialogClosing, public ::testing::WithParamInterface<CancelCase>
{
};

TEST_P (DialogCancelAnywhere, CancelEndsTheUpdateWithFileEndTheLastRequest)
{
    const auto& c = GetParam();
    twoFiles();
    auto model = plug (busyEverywhere());
    createDialog();

    click (startButton());
    ASSERT_TRUE (pumpUntil ([&] { return c.reached (*dialog, zip, *model); }));
    click (startButton());
    EXPECT_FALSE (startButton().isEnabled()) << "no click can be taken for Retry before the update ended";
    ASSERT_TRUE (pumpUntil ([this] { return updateEnded(); }));

    EXPECT_EQ (startButton().getButtonText(), "Retry Programming");
    EXPECT_EQ (commentEditor().getText(), c.text);
    const auto states = statesOf (*model);
    ASSERT_FALSE (states.empty());
    EXPECT_EQ (states.back(), Programmer::FileEnd) << "the file that was begun is closed, and nothing follows";
    EXPECT_EQ (model->getTranscript().back().command, stateRequest);
    pumpFor (50);
    EXPECT_EQ (statesOf (*model).size(), states.size()) << "nothing more reaches the device";
}

namespace
{
bool stateBusyAt (const DeviceModel& model, uint16_t state, size_t times)
{
    const auto states = statesOf (model);
    return (size_t) std::count (states.begin(), states.end(), state) >= times;
}
} // namespace

INSTANTIATE_TEST_SUITE_P (
    DialogCancels, DialogCancelAnywhere,
    ::testing::Values (CancelCase { "WhileTheFileStarts",
                                    [] (const ProgramDialog&, const NoxZip&, const DeviceModel& m) {
                                        return stateBusyAt (m, Programmer::FileStart, 2);
                                    },
                                    "a.bin: programming was cancelled." },
                       CancelCase { "WhileTheDeviceVerifies",
                                    [] (const ProgramDialog&, const NoxZip& z, const DeviceModel&) {
                                        return z.files[0].state.load() == Verifying;
                                    },
                                    "a.bin: programming was cancelled." },
                       CancelCase { "WhileTheFirstFileCloses",
                                    [] (const ProgramDialog&, const NoxZip& z, const DeviceModel& m) {
                                        return z.files[0].state.load() == Succeeded
                                               && stateBusyAt (m, Programmer::FileEnd, 2);
                                    },
                                    "Programming was cancelled." },
                       CancelCase { "WhileTheSecondFileStarts",
                                    [] (const ProgramDialog&, const NoxZip&, const DeviceModel& m) {
                                        return stateBusyAt (m, Programmer::FileStart, 6);
                                    },
                                    "b.bin: programming was cancelled." }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

TEST_F (DialogClosing, EveryCompressedFileIsDecodedOncePerUpdate)
{
    ArchiveBuilder builder (0x210);
    builder.add (
        ArchiveEntrySpec::compressedFile ("a.bin", ArchiveBytes::compressibleBytes (40000, 1)).withTarget (1, 0));
    builder.add (ArchiveEntrySpec::compressedFile ("b.bin", ArchiveBytes::compressibleBytes (40000, 2))
                     .withTarget (0x10, 0x01000000));
    openArchive (builder);
    auto model = plug (makeDevice (32, twoRanges));
    createDialog();

    programAndWait();
    ASSERT_EQ (rowState (0), Succeeded);
    ASSERT_EQ (rowState (1), Succeeded);
    EXPECT_EQ (dialog->getFileContents().getDecodeCount(), 2u) << "one decode per compressed file";

    // The next update of the run sends the same decoded files.
    click (refreshButton());
    programAndWait();
    EXPECT_EQ (rowState (1), Succeeded);
    EXPECT_EQ (dialog->getFileContents().getDecodeCount(), 2u);
}
