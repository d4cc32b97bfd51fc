#include "UnplugMatrix.h"

#include "VireoRpcCore.h"

#include <chrono>
#include <cstdio>

using namespace DialogTesting;
using Programmer = VireoRpc::VireoProgrammer;

namespace UnplugMatrix
{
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
    notStarted, // Start did not get the update going: "Start Programming", told to reconnect
    failed,     // "Retry Programming", the reason in red
    done        // every file verified and the update's end taken: "Programming done!"
};

const char* nameOf (Ending ending)
{
    return ending == Ending::notStarted ? "not started" : ending == Ending::failed ? "failed" : "done";
}

bool sameKind (const emu::TranscriptEntry& a, const emu::TranscriptEntry& b)
{
    return a.command == b.command && (a.command != stateRequest || a.params[0] == b.params[0]);
}

// What the dialog's rules prescribe when request k of the update (an entry of
// the undisturbed run's transcript) is the first that fails. A state request is
// taken only once the device reports it complete: a failed poll fails it as a
// failed first request does. The update is done once every file is verified and
// the device has taken the update's end; what happens to the restart question
// after that does not undo it.
std::vector<Ending> prescribedEndings (const std::vector<emu::TranscriptEntry>& update)
{
    std::vector<Ending> endings;
    int filesStarted = 0;
    for (size_t i = 0; i < update.size(); ++i)
    {
        const auto& entry = update[i];
        const bool isState = entry.command == stateRequest;
        const uint16_t state = isState ? entry.params[0] : 0;
        // A busy state request's polls repeat it right after it.
        const bool firstOfState = isState && (i == 0 || ! sameKind (update[i - 1], entry));

        Ending ending = Ending::failed;
        if (isState && state == Programmer::UpdateStart)
            ending = Ending::notStarted;
        else if (isState && state == Programmer::FileStart)
        {
            if (firstOfState)
                ++filesStarted;
            // The first file's FileStart, polls included, decides whether the update starts.
            ending = filesStarted == 1 ? Ending::notStarted : Ending::failed;
        }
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

// A device that keeps the host waiting wherever it can: finalize, verify and
// every state of the update answer busy before they complete.
DeviceDescription busyDevice (uint16_t fragmentWordSize)
{
    auto description = makeDevice (fragmentWordSize, matrixRanges);
    description.finalize.polls = 2;
    description.finalize.waitMs = 1;
    description.verify.polls = 1;
    description.verify.waitMs = 1;
    for (auto state : { Programmer::UpdateStart, Programmer::FileStart, Programmer::FileEnd, Programmer::UpdateEnd,
                        Programmer::RestartQuery, Programmer::Restart })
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

class Runner
{
public:
    explicit Runner (Bus& busToUse) : bus (busToUse)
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
        archiveFile = std::make_unique<ArchiveFile> (builder.build());
        opened = zip.open (archiveFile->getFile(), archiveFile->getOffset(), archiveFile->getSize());
    }

    ~Runner()
    {
        dialog.reset();
        pumpFor (5);
        AlertRecorder::reset();
    }

    void run (const KChoice& chooseKs, const std::vector<Way>& ways)
    {
        ASSERT_TRUE (opened);

        // The undisturbed update, counted.
        const size_t before = prepare (busyDevice (bus.fragmentWordSize()));
        ASSERT_TRUE (startAndSettle());
        ASSERT_TRUE (allRows (Succeeded));
        expectEveryFileProgrammed();
        const auto transcript = bus.transcript();
        const std::vector<emu::TranscriptEntry> update (transcript.begin() + (long) before, transcript.end());
        const size_t n = update.size();
        ASSERT_GT (n, 35u);
        const auto endings = prescribedEndings (update);

        auto ks = chooseKs (update);
        if (ks.empty())
            for (size_t k = 1; k <= n; ++k)
                ks.push_back (k);

        for (const Way way : ways)
        {
            int passed = 0;
            int count[3] = {};
            for (size_t k : ks)
            {
                SCOPED_TRACE (testing::Message() << bus.name() << ", device " << wayName (way) << " request " << k
                                                 << " of " << n << " (command " << std::hex << update[k - 1].command
                                                 << std::dec << "), expected " << nameOf (endings[k - 1]));
                const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
                const int failuresBefore = result->total_part_count();
                runWithFailure (way, before, k, endings[k - 1]);
                if (result->total_part_count() == failuresBefore)
                    ++passed;
                ++count[(int) endings[k - 1]];
            }
            std::printf (
                "%s matrix, %s, device %s request k: N = %zu requests, k covered: %s, "
                "%d/%zu as prescribed (%d not started, %d failed, %d done), every file written after "
                "re-plug\n",
                way == Way::silent ? "silent-device" : "unplug", bus.name(), wayName (way), n, describe (ks, n).c_str(),
                passed, ks.size(), count[0], count[1], count[2]);
            EXPECT_EQ ((size_t) passed, ks.size());
        }
    }

private:
    static const char* wayName (Way way)
    {
        return way == Way::goneBefore ? "gone before" : way == Way::goneDuring ? "gone during" : "silent from";
    }

    static std::string describe (const std::vector<size_t>& ks, size_t n)
    {
        if (ks.size() == n)
            return "1.." + std::to_string (n) + " (all)";
        std::string text;
        for (size_t k : ks)
            text += (text.empty() ? "" : ",") + std::to_string (k);
        return text + " (" + std::to_string (ks.size()) + " of " + std::to_string (n) + ")";
    }

    juce::Component& child (const juce::String& name) const
    {
        for (auto* c : dialog->getChildren())
            if (c->getName() == name)
                return *c;
        ADD_FAILURE() << "no control named " << name;
        return *dialog;
    }
    juce::TextButton& startButton() const { return dynamic_cast<juce::TextButton&> (child ("Start Program")); }
    juce::TextButton& refreshButton() const { return dynamic_cast<juce::TextButton&> (child ("Refresh")); }
    juce::ComboBox& deviceCombo() const { return dynamic_cast<juce::ComboBox&> (child ("Devices")); }
    juce::TextEditor& commentEditor() const { return dynamic_cast<juce::TextEditor&> (child ("Comment")); }

    // Builds the dialog on a fresh device; returns the requests sent before Start.
    size_t prepare (const DeviceDescription& description)
    {
        dialog.reset();
        pumpFor (2);
        AlertRecorder::reset();
        bus.plug (description);
        dialog = std::make_unique<ProgramDialog> (zip);
        // The range check, and the one the device choice's notification runs.
        EXPECT_TRUE (pumpUntil ([this] { return ! dialog->isDeviceBusy(); }));
        pumpFor (2);
        return bus.transcript().size();
    }

    bool running() const { return dialog->isDeviceBusy(); }

    // Clicks Start and pumps until the update is no longer running.
    bool startAndSettle()
    {
        dialog->buttonClicked (&startButton());
        return pumpUntil ([this] { return ! running(); });
    }

    bool allRows (RowState state) const
    {
        for (uint32_t i = 0; i < zip.count; ++i)
            if ((RowState) zip.files[i].state.load() != state)
                return false;
        return true;
    }

    // Each range holds its file from its first byte, then 0xFF up to the end of the
    // last whole block.
    void expectEveryFileProgrammed()
    {
        for (const auto& f : files)
        {
            const auto memory = bus.memory (f.range);
            const size_t blockBytes = 2u * bus.fragmentWordSize();
            const size_t sent = (f.content.size() + 1) / 2 * 2;
            EXPECT_EQ (memory.size(), (sent + blockBytes - 1) / blockBytes * blockBytes) << f.name;
            EXPECT_TRUE (memory.size() >= f.content.size()
                         && std::equal (f.content.begin(), f.content.end(), memory.begin()))
                << f.name;
            EXPECT_TRUE (std::all_of (memory.begin() + (long) std::min (memory.size(), f.content.size()), memory.end(),
                                      [] (uint8_t b) { return b == 0xFF; }))
                << f.name;
        }
    }

    // Runs the update with a device that fails at request k of the update, checks
    // how it ended, then plugs it in again and updates it.
    void runWithFailure (Way way, size_t before, size_t k, Ending expected)
    {
        auto description = busyDevice (bus.fragmentWordSize());
        const auto transaction = (unsigned) (before + k);
        if (way == Way::goneBefore)
            description.faults.failAtTransaction = transaction;
        else if (way == Way::goneDuring)
            description.faults.unplugDuringTransaction = transaction;
        else
            description.faults.silentFromTransaction = transaction;
        // Sixty silent devices would each hold the matrix for a whole transfer
        // time-out: the matrix meets them with a shorter one.
        struct ShortTimeout
        {
            explicit ShortTimeout (bool shorten)
            {
                if (shorten)
                    VireoRpcCore::UsbDevice_Core::shortenTransferTimeout (2000);
            }
            ~ShortTimeout() { VireoRpcCore::UsbDevice_Core::shortenTransferTimeout (0); }
        } shortTimeout (way == Way::silent);
        ASSERT_EQ (prepare (description), before);

        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE (startAndSettle()) << "the update does not end";
        const auto took = std::chrono::steady_clock::now() - started;
        pumpFor (20); // nothing more may happen
        EXPECT_FALSE (running());

        // Nothing reaches the device after the failure.
        EXPECT_EQ (bus.transcript().size(), before + (way == Way::goneBefore ? k - 1 : k));
        if (way == Way::silent)
        {
            // A device that stopped answering holds the update no longer than one
            // transfer time-out, and a little more.
            const auto bound = std::chrono::milliseconds (VireoRpcCore::UsbDevice_Core::currentTransferTimeoutMs()
                                                          + 3000);
            EXPECT_LE (took, bound) << "took " << std::chrono::duration_cast<std::chrono::milliseconds> (took).count()
                                    << " ms";
            EXPECT_FALSE (bus.isGone());
        }
        else
        {
            EXPECT_TRUE (bus.isGone());
        }

        const auto comment = commentEditor().getText();
        const bool reportedDone = comment.startsWith ("Programming done!");
        EXPECT_TRUE (! reportedDone || allRows (Succeeded)) << "done reported with a file not verified";

        switch (expected)
        {
            case Ending::notStarted:
                EXPECT_TRUE (startButton().isVisible());
                EXPECT_EQ (startButton().getButtonText(), "Start Programming");
                // The update's start, or its first file's, was not taken.
                EXPECT_TRUE (comment.startsWith ("The update could not be started: ")
                             || comment.startsWith (UpdateEngine::fileLabel (zip.files[0]) + ": "))
                    << comment;
                EXPECT_TRUE (comment.contains ("the device stopped answering")) << comment;
                EXPECT_TRUE (allRows (Idle));
                break;
            case Ending::failed:
                EXPECT_TRUE (startButton().isVisible());
                EXPECT_EQ (startButton().getButtonText(), "Retry Programming");
                EXPECT_TRUE (refreshButton().isVisible());
                EXPECT_TRUE (deviceCombo().isEnabled());
                EXPECT_TRUE (comment.contains ("the device stopped answering")) << comment;
                EXPECT_EQ (commentEditor().findColour (juce::TextEditor::textColourId), juce::Colour (0xffff0000));
                EXPECT_FALSE (reportedDone);
                // Every row green: the update's end, or the last file's closing, failed.
                EXPECT_TRUE (! allRows (Succeeded) || comment.startsWith ("The update could not be completed")
                             || comment.startsWith (UpdateEngine::fileLabel (zip.files[zip.count - 1]) + ": "))
                    << comment;
                break;
            case Ending::done:
                EXPECT_FALSE (startButton().isVisible());
                EXPECT_TRUE (reportedDone) << comment;
                EXPECT_TRUE (allRows (Succeeded));
                break;
        }

        // Plugged in again: Refresh and Start write every file.
        bus.replug();
        dialog->buttonClicked (&refreshButton());
        ASSERT_TRUE (pumpUntil ([this] { return ! dialog->isDeviceBusy(); }));
        ASSERT_TRUE (startButton().isEnabled());
        ASSERT_TRUE (startAndSettle());
        EXPECT_TRUE (allRows (Succeeded));
        EXPECT_TRUE (commentEditor().getText().startsWith ("Programming done!"));
        expectEveryFileProgrammed();
    }

    Bus& bus;
    std::vector<MatrixFile> files;
    std::unique_ptr<ArchiveFile> archiveFile;
    NoxZip zip;
    bool opened = false;
    std::unique_ptr<ProgramDialog> dialog;
};
} // namespace

void run (Bus& bus, const KChoice& chooseKs, const std::vector<Way>& ways)
{
    Runner runner (bus);
    runner.run (chooseKs, ways);
}

std::vector<size_t> firstOfEachKind (const std::vector<emu::TranscriptEntry>& update)
{
    std::vector<size_t> ks;
    for (size_t i = 0; i < update.size(); ++i)
        if (i == 0 || ! sameKind (update[i - 1], update[i]) || update[i].command == stateRequest)
            ks.push_back (i + 1);
    return ks;
}

} // namespace UnplugMatrix
