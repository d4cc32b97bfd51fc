// Several devices updated from one archive through the real engine, sharing its
// decoded files: each device gets every file byte for byte and the same requests
// as a device updated alone, each compressed file is decoded once for all of
// them, the memory held stays within its budget, and a file damaged after the
// check fails every device as it fails one alone.

#include "ArchiveBuilder.h"
#include "FileContents.h"
#include "InProcessRpc.h"
#include "SampleDeviceDescription.h"
#include "UpdateEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

namespace
{

using Programmer = VireoRpc::VireoProgrammer;
using ContentError = NoxZip::ArchivedFile::ContentError;

// Hears the engine without waiting between polls.
class Quiet : public UpdateEngine::UpdateListener
{
public:
    void fileProgress (FileStep, uint16_t) override {}
    void fileEnded (uint32_t, UpdateEngine::FileResult result, const UpdateEngine::Trouble& trouble) override
    {
        results.push_back (result);
        troubles.push_back (trouble.kind);
    }
    bool pauseBetweenPolls (unsigned) override { return true; }

    std::vector<UpdateEngine::FileResult> results;
    std::vector<UpdateEngine::Trouble::Kind> troubles;
};

Bytes fileContent (size_t size, uint8_t seed)
{
    Bytes bytes (size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = (uint8_t) (i * 7 + seed + (i >> 8) + (i % 251 == 0 ? i >> 3 : 0));
    return bytes;
}

// The sample device with a third range for a stored file.
emu::DeviceDescription threeRanges()
{
    auto description = makeDescription();
    description.ranges.push_back ({ 0x0200, 0x0300, 0x0020, "Styles" });
    return description;
}

// What a device was asked, without the data: commands, parameters and blocks.
std::vector<std::tuple<uint16_t, std::vector<uint16_t>, uint16_t, uint16_t, uint16_t>>
requestsOf (const emu::DeviceModel& model)
{
    std::vector<std::tuple<uint16_t, std::vector<uint16_t>, uint16_t, uint16_t, uint16_t>> requests;
    for (const auto& entry : model.getTranscript())
        requests.emplace_back (entry.command, entry.params, entry.blockBytes, entry.blockCount, entry.status);
    return requests;
}

// One device's update as vireo-flash runs it: its own opening of the archive
// (its range check sorts the records for it), its own thread.
struct DeviceRun
{
    std::shared_ptr<emu::DeviceModel> model;
    UpdateEngine::Outcome outcome = UpdateEngine::Outcome::transferFailed;
    Quiet listener;
    bool opened = false;

    void run (const ArchiveFile& archive, FileContents* contents)
    {
        NoxZip zip;
        if (! zip.open (archive.getFile(), archive.getOffset(), archive.getSize()))
            return;
        VireoRpcHeld<VireoRpc> root { new VireoRpcInProcess() };
        VireoRpcHeld<VireoRpc::UsbDevice> device { VireoRpcInProcess::openDevice (model) };
        if (device == nullptr)
            return;
        VireoRpcHeld<Programmer> programmer { root->discoverProgrammer (device.get()) };
        if (programmer == nullptr)
            return;
        opened = true;
        UpdateEngine::Update::Result result;
        outcome = UpdateEngine::runUpdate (zip, *programmer, *device, listener, result, contents);
    }
};

class SharedContents : public ::testing::Test
{
protected:
    // Listed last range first, so that every device's range check reorders them.
    void SetUp() override
    {
        const auto builder =
            ArchiveBuilder (NoxZipFormat::newestVersion)
                .add (ArchiveEntrySpec::storedFile ("styles.bin", styleBytes).withTarget (0x20, 0x02000000))
                .add (ArchiveEntrySpec::compressedFile ("bank.bin", bankBytes).withTarget (0x10, 0x01000000))
                .add (ArchiveEntrySpec::compressedFile ("fw.bin", firmwareBytes).withTarget (0x01, 0));
        archive = std::make_unique<ArchiveFile> (builder.build());
        ASSERT_TRUE (checked.open (archive->getFile(), archive->getOffset(), archive->getSize()));
    }

    // devices updated at once, each on its own thread, or one after the other.
    std::vector<std::unique_ptr<DeviceRun>> update (unsigned devices, bool atOnce, FileContents* contents)
    {
        std::vector<std::unique_ptr<DeviceRun>> runs;
        for (unsigned i = 0; i < devices; ++i)
        {
            runs.push_back (std::make_unique<DeviceRun>());
            runs.back()->model = std::make_shared<emu::DeviceModel> (threeRanges());
        }
        if (! atOnce)
        {
            for (auto& run : runs)
                run->run (*archive, contents);
            return runs;
        }
        std::vector<std::thread> threads;
        for (auto& run : runs)
            threads.emplace_back ([&run, this, contents] { run->run (*archive, contents); });
        for (auto& thread : threads)
            thread.join();
        return runs;
    }

    // Every file, byte for byte, at its range's start; an odd last byte padded.
    void expectWhole (const DeviceRun& run)
    {
        ASSERT_TRUE (run.opened);
        EXPECT_EQ (run.outcome, UpdateEngine::Outcome::verified);
        for (const auto& [range, bytes] :
             { std::pair<size_t, const Bytes*> { 0, &firmwareBytes }, { 1, &bankBytes }, { 2, &styleBytes } })
        {
            const auto& memory = run.model->getRangeMemory (range);
            ASSERT_GE (memory.size(), bytes->size()) << "range " << range;
            EXPECT_TRUE (std::equal (bytes->begin(), bytes->end(), memory.begin())) << "range " << range;
        }
    }

    const Bytes firmwareBytes = fileContent (150001, 1); // odd: the last word is padded
    const Bytes bankBytes = fileContent (300000, 2);
    const Bytes styleBytes = fileContent (70000, 3);
    std::unique_ptr<ArchiveFile> archive;
    NoxZip checked;
};

} // namespace

TEST_F (SharedContents, DevicesUpdatedTogetherGetEveryFileWholeAndEachCompressedFileIsDecodedOnce)
{
    // What a device updated alone, decoding for itself, is asked and receives.
    const auto alone = update (1, false, nullptr);
    expectWhole (*alone[0]);
    const auto requestsAlone = requestsOf (*alone[0]->model);

    struct Case
    {
        unsigned devices;
        bool atOnce;
    };
    for (const Case& c : { Case { 1, true }, Case { 2, true }, Case { 8, true }, Case { 4, false } })
    {
        SCOPED_TRACE (testing::Message() << c.devices << " devices " << (c.atOnce ? "at once" : "one after the other"));
        FileContents contents;
        uint32_t bad = 0;
        UpdateEngine::Trouble trouble;
        ASSERT_TRUE (UpdateEngine::checkArchive (checked, bad, trouble, &contents));
        const auto runs = update (c.devices, c.atOnce, &contents);
        for (const auto& run : runs)
        {
            expectWhole (*run);
            EXPECT_EQ (requestsOf (*run->model), requestsAlone) << "the same requests as a device alone";
        }
        // Decoded by the check, then only shared: two compressed files, two decodes.
        EXPECT_EQ (contents.getDecodeCount(), 2u);
        EXPECT_EQ (contents.getHeldBytes(), firmwareBytes.size() + bankBytes.size());
    }
}

TEST_F (SharedContents, HeldFilesStayWithinTheBudgetAndAreDecodedAgainWhenLetGo)
{
    struct Case
    {
        size_t budget;
        uint64_t decodes; // for three devices one after the other
        size_t held;      // after them
    };
    const size_t both = firmwareBytes.size() + bankBytes.size();
    for (const Case& c : {
             Case { both, 2, both },                         // both fit: decoded once each
             Case { bankBytes.size(), 6, bankBytes.size() }, // one at a time: each device decodes both
             Case { 0, 6, 0 },                               // none held
         })
    {
        SCOPED_TRACE (testing::Message() << "budget " << c.budget);
        FileContents contents (c.budget);
        const auto runs = update (3, false, &contents);
        for (const auto& run : runs)
            expectWhole (*run);
        EXPECT_EQ (contents.getDecodeCount(), c.decodes);
        EXPECT_EQ (contents.getHeldBytes(), c.held);
        EXPECT_LE (contents.getHeldBytes(), c.budget);
    }
}

TEST_F (SharedContents, AFileBeyondTheBudgetIsSharedWhileItIsSentAndDecodedAgainAfterwards)
{
    FileContents contents (0);
    const auto& bank = checked.files[1];
    ASSERT_EQ (bank.name, "bank.bin");
    ContentError error = ContentError::damaged;

    auto sending = contents.get (bank, error);
    ASSERT_NE (sending, nullptr);
    EXPECT_EQ (error, ContentError::none);
    ASSERT_EQ (sending->size, bankBytes.size());
    EXPECT_TRUE (std::equal (bankBytes.begin(), bankBytes.end(), sending->bytes.get()));

    // Another opening of the archive, asking while the first still sends it.
    NoxZip other;
    ASSERT_TRUE (other.open (archive->getFile(), archive->getOffset(), archive->getSize()));
    auto meanwhile = contents.get (other.files[1], error);
    EXPECT_EQ (meanwhile, sending) << "the same bytes, not decoded again";
    EXPECT_EQ (contents.getDecodeCount(), 1u);
    EXPECT_EQ (contents.getHeldBytes(), 0u);

    // The first is done; the second still sends it.
    sending.reset();
    auto later = contents.get (bank, error);
    EXPECT_EQ (later, meanwhile);
    EXPECT_EQ (contents.getDecodeCount(), 1u);

    // Nobody sends it any more: asked again, it is decoded again, the same bytes.
    meanwhile.reset();
    later.reset();
    const auto again = contents.get (bank, error);
    ASSERT_NE (again, nullptr);
    EXPECT_EQ (contents.getDecodeCount(), 2u);
    EXPECT_TRUE (std::equal (bankBytes.begin(), bankBytes.end(), again->bytes.get()));
}

TEST_F (SharedContents, AFileDamagedAfterTheCheckFailsEveryDeviceAsItFailsOneAlone)
{
    // The archive was opened whole; then the bank's block is overwritten.
    FileContents afterDamage;
    {
        const auto& bank = checked.files[1];
        juce::FileOutputStream out (archive->getFile());
        ASSERT_TRUE (out.openedOk());
        out.setPosition (bank.archiveOffset + bank.dataOffset + 16);
        for (int i = 0; i < 64; ++i)
            out.writeByte ((char) 0xFF);
    }

    // The check itself finds it the same way with and without kept contents.
    UpdateEngine::Trouble alone, kept;
    uint32_t badAlone = 99, badKept = 99;
    EXPECT_FALSE (UpdateEngine::checkArchive (checked, badAlone, alone));
    EXPECT_FALSE (UpdateEngine::checkArchive (checked, badKept, kept, &afterDamage));
    EXPECT_EQ (badAlone, 1u);
    EXPECT_EQ (badKept, badAlone);
    EXPECT_EQ (alone.kind, UpdateEngine::Trouble::Kind::damaged);
    EXPECT_EQ (kept.kind, alone.kind);

    // Devices updated with contents that never held the bank, and alone.
    for (FileContents* shared : { &afterDamage, (FileContents*) nullptr })
    {
        SCOPED_TRACE (shared != nullptr ? "shared contents" : "each decodes");
        const auto runs = update (3, true, shared);
        for (const auto& run : runs)
        {
            ASSERT_TRUE (run->opened);
            EXPECT_EQ (run->outcome, UpdateEngine::Outcome::transferFailed);
            // The firmware went in whole; the bank was not begun.
            using R = UpdateEngine::FileResult;
            EXPECT_EQ (run->listener.results, (std::vector<R> { R::verified, R::notStarted }));
            ASSERT_EQ (run->listener.troubles.size(), 2u);
            EXPECT_EQ (run->listener.troubles[1], UpdateEngine::Trouble::Kind::damaged);
            const auto& memory = run->model->getRangeMemory (0);
            ASSERT_GE (memory.size(), firmwareBytes.size());
            EXPECT_TRUE (std::equal (firmwareBytes.begin(), firmwareBytes.end(), memory.begin()));
            EXPECT_TRUE (run->model->getRangeMemory (1).empty()) << "nothing of the bank reached the device";
        }
    }
}
