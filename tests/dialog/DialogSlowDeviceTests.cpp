// A device that takes seconds for one request, as one that erases flash before
// it answers, is not taken for one that stopped answering: the window waits for
// it, and the update writes the file byte for byte.

#include "DialogTestSupport.h"

#include <algorithm>
#include <chrono>

using namespace DialogTesting;
using Programmer = VireoRpc::VireoProgrammer;

namespace
{
using Clock = std::chrono::steady_clock;

constexpr auto lateBy = std::chrono::milliseconds (5000);
constexpr uint16_t verifyRequestCommand = 0x1006;

const std::vector<emu::RangeDescription> slowDeviceRanges = { { 0x0000, 0x0100, 0x0001, "Firmware" },
                                                              { 0x0100, 0x0200, 0x0010, "SoundBank" } };

struct LateCase
{
    const char* name;
    // The kind of request whose first one in the update is answered late.
    bool (*isLate) (const emu::TranscriptEntry&);
};

// A device whose verify reports progress twice before it completes.
DeviceDescription verifyingDevice()
{
    auto description = makeDevice (32, slowDeviceRanges);
    description.verify.polls = 2;
    description.verify.waitMs = 1;
    return description;
}

std::vector<emu::TranscriptEntry> transcriptOf (const DeviceModel& model)
{
    const std::lock_guard<std::mutex> lock (model.getLock());
    return model.getTranscript();
}

void PrintTo (const LateCase& c, std::ostream* os)
{
    *os << c.name;
}

class DialogSlowDevice : public DialogTest, public ::testing::WithParamInterface<LateCase>
{
protected:
    // Clicks Start and pumps until the update is over as the user sees it: done,
    // or failed with Retry offered. (While the device holds a state request the
    // Start button may be hidden, and that is no end.)
    void updateAndWait()
    {
        click (startButton());
        ASSERT_TRUE (pumpUntil ([this] {
            return commentEditor().getText().startsWith ("Programming done!")
                   || startButton().getButtonText() == "Retry Programming";
        }));
    }
};
} // namespace

TEST_P (DialogSlowDevice, ADeviceThatAnswersOneRequestFiveSecondsLateIsUpdatedByteForByte)
{
    const auto content = ArchiveBytes::compressibleBytes (65536, 8);
    ArchiveBuilder builder (0x210);
    builder.add (ArchiveEntrySpec::compressedFile ("file.bin", content).withTarget (1, 0));
    openArchive (builder);

    // The same update on a device that answers at once: where the request comes.
    auto prompt = plug (verifyingDevice());
    createDialog();
    pumpFor (10);
    updateAndWait();
    ASSERT_EQ (rowState (0), Succeeded);
    const auto undisturbed = transcriptOf (*prompt);
    const auto found = std::find_if (undisturbed.begin(), undisturbed.end(), GetParam().isLate);
    ASSERT_NE (found, undisturbed.end()) << "the update sends no such request";
    const auto late = (unsigned) (found - undisturbed.begin()) + 1;

    // A new window, and in place of that device one that answers that request late.
    dialog.reset();
    devices.clear();
    auto description = verifyingDevice();
    description.faults.lateTransaction = late;
    description.faults.lateByMs = (unsigned) lateBy.count();
    auto model = plug (description);
    createDialog();
    pumpFor (10);

    const auto started = Clock::now();
    updateAndWait();
    const auto took = Clock::now() - started;
    EXPECT_GE (took, lateBy) << "the late reply was not waited for";
    EXPECT_EQ (rowState (0), Succeeded);
    EXPECT_EQ (commentEditor().getText(), "Programming done! Please restart device");
    expectProgrammed (*model, 0, content);

    // The device was asked what the prompt one was, the late request included:
    // nothing was given up or sent again.
    const auto requests = transcriptOf (*model);
    ASSERT_EQ (requests.size(), undisturbed.size());
    EXPECT_TRUE (GetParam().isLate (requests[late - 1]));
    for (size_t i = 0; i < requests.size(); ++i)
        EXPECT_EQ (transcriptLine (requests[i]), transcriptLine (undisturbed[i])) << "request " << i + 1;
}

INSTANTIATE_TEST_SUITE_P (DialogSlowDevice, DialogSlowDevice,
                          ::testing::Values (LateCase { "DataRequest",
                                                        [] (const emu::TranscriptEntry& e) {
                                                            return e.command == programBlockCommand && e.blockCount > 0;
                                                        } },
                                             LateCase { "FileEnd",
                                                        [] (const emu::TranscriptEntry& e) {
                                                            return e.command == stateRequest && ! e.params.empty()
                                                                   && e.params[0] == Programmer::FileEnd;
                                                        } },
                                             LateCase { "VerifyPoll",
                                                        [] (const emu::TranscriptEntry& e) {
                                                            return e.command == verifyRequestCommand;
                                                        } }),
                          [] (const auto& testInfo) { return std::string (testInfo.param.name); });
