// Bulk traffic through the backend: a whole programming sequence, a device
// that goes away, and a device that stops answering.

#include "LinuxTestbed.h"
#include "VireoRpcPlatform.h"

#include <chrono>
#include <future>
#include <thread>

using namespace linuxtest;

namespace
{

constexpr auto hangGuard = std::chrono::seconds (20);  // far beyond any emulated transfer

// Deterministic, not too regular content.
std::vector<uint8_t> makeImage (size_t bytes, uint32_t seed)
{
    std::vector<uint8_t> image (bytes);
    uint32_t state = seed;
    for (auto& b : image)
    {
        state = state * 1664525u + 1013904223u;
        b = static_cast<uint8_t> (state >> 24);
    }
    return image;
}

struct Opened
{
    Held<VireoRpcLinux> root;
    Held<VireoRpc::UsbDevice> device;
    Held<VireoRpc::VireoProgrammer> programmer;
};

// Waits (without a clock) until the model has received a request of this
// command that it has not answered.
void waitForUnansweredRequest (emu::EmulatedUsbDevice& device, uint16_t command)
{
    for (;;)
    {
        const bool seen = device.withModel ([command] (emu::DeviceModel& model) {
            for (const auto& entry : model.getTranscript())
                if (entry.command == command && ! entry.replied)
                    return true;
            return false;
        });
        if (seen)
            return;
        std::this_thread::yield();
    }
}

} // namespace

class LinuxTransfer : public LinuxDeviceTest
{
protected:
    // The only device on the bus, opened; with its programmer when asked for
    // (which sends requests of its own).
    Opened open (bool withProgrammer = true)
    {
        Opened opened;
        opened.root = makeRoot();
        auto devices = openAll (*opened.root);
        EXPECT_EQ (devices.size(), 1u);
        if (devices.size() != 1)
            return opened;
        opened.device = std::move (devices[0]);
        if (withProgrammer)
            opened.programmer.reset (opened.root->getProgrammer (opened.device.get()));
        return opened;
    }

    struct Blocked
    {
        Blocked() = default;
        Blocked (Blocked&&) = default;
        // A test that stops early must not leave the transaction waiting.
        ~Blocked()
        {
            if (transaction.valid() && opened.root != nullptr)
                cancelPendingTransfers (*opened.root);
        }

        int slot = -1;
        Opened opened;
        std::future<bool> transaction;  // invalid when the set-up failed
    };

    // A device that answers 0x0F00 but never 0x0F01, opened, with a 0x0F01
    // transaction waiting for its reply in another thread.
    Blocked openAndBlock()
    {
        auto description = makeDescription();
        description.faults.silentCommand = 0x0F01;
        Blocked blocked;
        blocked.slot = plug (description);
        blocked.opened = open (false);
        auto* device = blocked.opened.device.get();
        if (device == nullptr || ! device->UsbTransact (0x0F00, nullptr, 0, nullptr, 0, 0))
            return blocked;

        blocked.transaction = std::async (std::launch::async, [device] {
            return device->UsbTransact (0x0F01, nullptr, 0, nullptr, 0, 0);
        });
        waitForUnansweredRequest (this->device (blocked.slot), 0x0F01);
        return blocked;
    }
};

TEST_F (LinuxTransfer, MultiMegabyteImageArrivesByteExact)
{
    const int slot = plug (makeDescription());
    auto opened = open();
    ASSERT_NE (opened.programmer, nullptr);
    ASSERT_EQ (opened.programmer->getFragmentWordSize(), 2048u);
    ASSERT_EQ (opened.programmer->getNumRanges(), 2u);

    const auto* range = opened.programmer->getRange (0);
    const unsigned words = range->getFragmentWordSize();
    const size_t blockBytes = words * 2;
    const size_t chunkBlocks = 32;
    const auto image = makeImage (3 * 1024 * 1024, 7);  // 768 blocks of 4 KiB
    ASSERT_EQ (image.size() % blockBytes, 0u);

    ASSERT_TRUE (range->programBegin (range->start));
    for (size_t offset = 0; offset < image.size(); offset += chunkBlocks * blockBytes)
    {
        const auto blocks = static_cast<unsigned> (std::min (chunkBlocks, (image.size() - offset) / blockBytes));
        ASSERT_TRUE (range->programBlock (image.data() + offset, words, blocks)) << "at byte " << offset;
    }
    ASSERT_TRUE (range->programEnd());

    VireoRpc::VireoProgrammer::Finalize finalize;
    do
        ASSERT_TRUE (range->programmingFinalize (finalize));
    while (finalize.progress != 0xFFFF);
    ASSERT_TRUE (range->programmingDone());
    VireoRpc::VireoProgrammer::Verify verify;
    do
        ASSERT_TRUE (range->programmingVerify (verify));
    while (verify.progress != 0xFFFF);
    EXPECT_TRUE (opened.device->isValid());

    const auto memory = device (slot).withModel ([] (emu::DeviceModel& model) { return model.getRangeMemory (0); });
    ASSERT_GE (memory.size(), image.size());
    EXPECT_TRUE (std::equal (image.begin(), image.end(), memory.begin()));
}

TEST_F (LinuxTransfer, UnplugBetweenBlocksLatchesTheFailure)
{
    const int slot = plug (makeDescription());
    auto opened = open();
    ASSERT_NE (opened.programmer, nullptr);
    const auto* range = opened.programmer->getRange (0);
    const auto image = makeImage (4 * 4096, 3);

    ASSERT_TRUE (range->programBegin (range->start));
    ASSERT_TRUE (range->programBlock (image.data(), 2048, 2));
    unplug (slot);

    EXPECT_FALSE (range->programBlock (image.data() + 8192, 2048, 2));
    EXPECT_FALSE (opened.device->isValid());
    EXPECT_EQ (opened.device->getReplyWordCount(), 0u);
    EXPECT_FALSE (range->programEnd());  // at once: the device is latched
}

TEST_F (LinuxTransfer, UnplugWhileTheReplyIsOutstandingFailsTheTransfer)
{
    auto blocked = openAndBlock();
    ASSERT_TRUE (blocked.transaction.valid());
    unplug (blocked.slot);

    auto* device = blocked.opened.device.get();
    ASSERT_EQ (blocked.transaction.wait_for (hangGuard), std::future_status::ready);
    EXPECT_FALSE (blocked.transaction.get());
    EXPECT_FALSE (device->isValid());
    EXPECT_FALSE (device->UsbTransact (0x0F00, nullptr, 0, nullptr, 0, 0));
}

TEST_F (LinuxTransfer, CancellingReleasesATransferBlockedOnASilentDevice)
{
    auto blocked = openAndBlock();
    ASSERT_TRUE (blocked.transaction.valid());

    cancelPendingTransfers (*blocked.opened.root);
    ASSERT_EQ (blocked.transaction.wait_for (hangGuard), std::future_status::ready);
    EXPECT_FALSE (blocked.transaction.get());
    EXPECT_FALSE (blocked.opened.device->isValid());
    // The device is still plugged in: only the transfer was given up.
    EXPECT_TRUE (device (blocked.slot).isPlugged());
}

TEST_F (LinuxTransfer, DestroyingTheRootReleasesABlockedTransfer)
{
    auto blocked = openAndBlock();
    ASSERT_TRUE (blocked.transaction.valid());

    blocked.opened.root.reset();
    ASSERT_EQ (blocked.transaction.wait_for (hangGuard), std::future_status::ready);
    EXPECT_FALSE (blocked.transaction.get());
    // The device outlived its root; closing it must still work.
    blocked.opened.device.reset();
}

TEST_F (LinuxTransfer, LongRepliesTakeASecondRead)
{
    auto description = makeDescription();
    description.extraReplyWords = 600;  // replies of 1200+ bytes: two reads each
    plug (description);
    auto opened = open();
    ASSERT_NE (opened.device, nullptr);

    ASSERT_TRUE (opened.device->UsbTransact (0x0F00, nullptr, 0, nullptr, 0, 0));
    EXPECT_GE (opened.device->getReplyWordCount(), 600u);
    ASSERT_NE (opened.programmer, nullptr);  // the description reply after padded ones
    EXPECT_EQ (opened.programmer->getNumRanges(), 2u);
}
