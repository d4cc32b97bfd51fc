// The checksums an archive carries keep damage from the device: every single
// bit of a small checksummed archive flipped, one at a time, and each flipped
// archive opened and updated as the front ends do it, through the session,
// onto an emulated device.

#include "ArchiveBuilder.h"
#include "Crc32.h"
#include "FileContents.h"
#include "InProcessRpc.h"
#include "SampleDeviceDescription.h"
#include "UpdateSession.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <set>

namespace
{

using Programmer = VireoRpc::VireoProgrammer;

TEST (Crc32, IsZlibsCrc32ForEveryLengthAndAlignment)
{
    const auto bytes = ArchiveBytes::compressibleBytes (4099, 3);
    for (const size_t start : { 0, 1, 3, 7 })
        for (const size_t length : { 0, 1, 7, 8, 9, 15, 16, 17, 63, 1000, 4092 })
        {
            const auto expected = (uint32_t) crc32 (0, bytes.data() + start, (uInt) length);
            EXPECT_EQ (Crc32::of (bytes.data() + start, length), expected) << start << " " << length;
            // In two pieces, continued.
            const auto half = length / 2;
            EXPECT_EQ (Crc32::update (Crc32::of (bytes.data() + start, half), bytes.data() + start + half,
                                      length - half),
                       expected);
        }
}

class IdleEnding : public UpdateSession::Listener
{
public:
    void restartAsked() override { session->answerRestart (false); }
    void updateEnded (UpdateEngine::Outcome, const UpdateEngine::Update::Result& ended) override { result = ended; }

    UpdateSession* session = nullptr;
    UpdateEngine::Update::Result result;
};

struct Delivery
{
    bool opened = false;
    UpdateEngine::Update::Result result;
    std::vector<emu::TranscriptEntry> transcript;
    std::vector<uint8_t> firmware, bank; // the two ranges' memory afterwards
};

// Opens the archive's bytes and, when they open, updates a fresh device with them.
Delivery deliver (const Bytes& archiveBytes)
{
    Delivery delivery;
    const ArchiveFile archive (archiveBytes);
    NoxZip zip;
    delivery.opened = zip.open (archive.getFile(), archive.getOffset(), archive.getSize());
    if (! delivery.opened)
        return delivery;

    auto model = std::make_shared<emu::DeviceModel> (makeDescription());
    VireoRpcHeld<VireoRpc> root { new VireoRpcInProcess() };
    VireoRpcHeld<VireoRpc::UsbDevice> device { VireoRpcInProcess::openDevice (model) };
    VireoRpcHeld<Programmer> programmer { root->discoverProgrammer (device.get()) };
    if (programmer == nullptr)
    {
        ADD_FAILURE() << "the emulated device was not found";
        return delivery;
    }
    FileContents contents;
    IdleEnding ending;
    {
        UpdateSession session (*programmer, *device, ending);
        ending.session = &session;
        EXPECT_TRUE (session.update (zip, &contents, UpdateSession::Preparation::rangeCheckFirst));
        session.waitUntilIdle();
    }
    delivery.result = ending.result;
    delivery.transcript = model->getTranscript();
    delivery.firmware = model->getRangeMemory (0);
    delivery.bank = model->getRangeMemory (1);
    return delivery;
}

// Requests after which the device's memory or state may differ: the
// programming commands (0x1001 to 0x1006) and every state request but the
// range check. The search's requests (0x0Fxx, GetProgrammer) only ask.
int changingRequests (const std::vector<emu::TranscriptEntry>& transcript)
{
    int n = 0;
    for (const auto& entry : transcript)
    {
        const bool programming = entry.command >= 0x1001 && entry.command <= 0x1006;
        const bool state = entry.command == 0x1007
                           && (entry.params.empty() || entry.params[0] != Programmer::RangeCheck);
        n += programming || state ? 1 : 0;
    }
    return n;
}

// Text of a few letters, most of them one: small, and still coded best with
// codes of its own (a dynamic block, the only kind the program decodes).
Bytes skewedText (size_t length)
{
    const char letters[] = "eeeeeeeeetaoinshr";
    Bytes text (length);
    uint32_t state = 1;
    for (auto& c : text)
    {
        state = state * 1103515245u + 12345u;
        c = (uint8_t) letters[(state >> 16) % (sizeof (letters) - 1)];
    }
    return text;
}

// A firmware file stored as it is (an odd size, so a padding byte follows it)
// and a compressed sound bank with a comment.
ArchiveBuilder smallArchive()
{
    ArchiveBuilder builder (NoxZipFormat::newestVersion);
    builder.add (ArchiveEntrySpec::storedFile ("fw.bin", ArchiveBytes::compressibleBytes (61, 9)).withTarget (0x01, 0))
        .add (ArchiveEntrySpec::compressedFile ("bank.bin", skewedText (400))
                  .withTarget (0x10, 0x01000000)
                  .withComment ("Bank"));
    return builder;
}

} // namespace

TEST (ArchiveChecksums, NoSingleBitFlipReachesTheDevice)
{
    const auto good = smallArchive().withChecksums().build();
    const auto clean = deliver (good);
    ASSERT_TRUE (clean.opened);
    ASSERT_EQ (clean.result.kind, UpdateEngine::Update::Result::Kind::verified);
    ASSERT_FALSE (clean.firmware.empty());
    ASSERT_FALSE (clean.bank.empty());

    // The bytes whose value nothing reads: the padding after the stored file,
    // and the compressed block's last byte, whose bits after the block's end
    // code are unused. A flip there changes nothing that is delivered.
    const ArchiveFile goodFile (good);
    NoxZip goodZip;
    ASSERT_TRUE (goodZip.open (goodFile.getFile(), 0, goodFile.getSize()));
    std::set<size_t> meaningless;
    for (uint32_t i = 0; i < goodZip.count; ++i)
    {
        const auto& f = goodZip.files[i];
        const auto end = (size_t) f.dataOffset + f.getStoredLength();
        if (f.storedSize != 0)
            meaningless.insert (end - 1);
        else if (end % 2 != 0)
            meaningless.insert (end);
    }

    int refusedAtOpen = 0, refusedByTheCheck = 0, unchanged = 0;
    for (size_t bit = 0; bit < good.size() * 8; ++bit)
    {
        auto flipped = good;
        flipped[bit / 8] ^= (uint8_t) (1u << (bit % 8));
        const auto delivery = deliver (flipped);
        SCOPED_TRACE ("bit " + std::to_string (bit) + " of byte " + std::to_string (bit / 8));
        if (! delivery.opened)
        {
            ++refusedAtOpen;
            continue;
        }
        if (delivery.result.kind == UpdateEngine::Update::Result::Kind::verified)
        {
            // Only a bit nobody reads may pass, and the device then has the release.
            ++unchanged;
            EXPECT_EQ (meaningless.count (bit / 8), 1u) << "a flipped archive was programmed";
            EXPECT_EQ (delivery.firmware, clean.firmware);
            EXPECT_EQ (delivery.bank, clean.bank);
            continue;
        }
        ++refusedByTheCheck;
        EXPECT_EQ (delivery.result.kind, UpdateEngine::Update::Result::Kind::notStarted);
        EXPECT_TRUE (delivery.result.trouble.isArchiveTrouble());
        EXPECT_EQ (changingRequests (delivery.transcript), 0) << "a request that changes the device was sent";
        EXPECT_TRUE (delivery.firmware.empty());
        EXPECT_TRUE (delivery.bank.empty());
    }
    std::cout << good.size() * 8 << " flips: " << refusedAtOpen << " refused at open, " << refusedByTheCheck
              << " refused by the archive check, " << unchanged << " in bits nothing reads\n";
    EXPECT_GT (refusedByTheCheck, 0);
    EXPECT_LE (unchanged, 16);
}

TEST (ArchiveChecksums, WithoutChecksumsADamagedFileStillReachesTheDevice)
{
    // What the checksums are for: the same flip in the stored file of an
    // archive without them is written as if it were good.
    auto plain = smallArchive().build();
    const ArchiveFile file (plain);
    NoxZip zip;
    ASSERT_TRUE (zip.open (file.getFile(), 0, file.getSize()));
    ASSERT_FALSE (zip.checksummed);
    plain[zip.files[0].dataOffset + 10] ^= 0x04;
    const auto delivery = deliver (plain);
    ASSERT_TRUE (delivery.opened);
    EXPECT_EQ (delivery.result.kind, UpdateEngine::Update::Result::Kind::verified);
}
