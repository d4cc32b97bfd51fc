// What every backend does with the same emulated devices: which devices it
// lists with which identity, a whole image carried byte for byte, a device
// that goes away, and a device that stops answering.

#include "BackendHarness.h"
#include "SampleDeviceDescription.h"
#include "QueuedBlocks.h"
#include "VireoRpcCore.h"
#include "VireoRpcPlatform.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>

using namespace backendtest;

namespace
{

constexpr auto hangGuard = std::chrono::seconds (20); // far beyond any emulated transfer

using Frame = VireoRpcCore::UsbDevice_Core;
// A cancel ends a waiting transfer at once: within a second, which is what a
// person who cancels waits for, and far within the transfer time-out, so that
// it was the cancel, not the time-out, that ended it.
constexpr auto cancelled = std::chrono::seconds (1);
// A device that stopped answering is reported within this...
constexpr auto reportedWithin = std::chrono::seconds (13);
// ...but not given up before this: a healthy device may hold one request for
// seconds (an inline flash sector erase takes up to about 3.5 s).
constexpr auto notGivenUpBefore = std::chrono::seconds (5);

// Deterministic, not too regular content.
std::vector<uint8_t> makeImage (size_t bytes, uint32_t seed)
{
    std::vector<uint8_t> image (bytes);
    uint32_t state = seed;
    for (auto& b : image)
    {
        state = state * 1664525u + 1013904223u;
        b = (uint8_t) (state >> 24);
    }
    return image;
}

class BackendTest : public ::testing::Test
{
protected:
    void TearDown() override { bus().unplugAll(); }
    // Runs after the fixtures' own members, the devices and roots a test kept, are gone.
    ~BackendTest() override { bus().expectNothingLeftOpen(); }

    Held<VireoRpc> makeRoot()
    {
        Held<VireoRpc> root (createPlatformRpc());
        EXPECT_NE (root, nullptr);
        return root;
    }

    // The devices one enumeration lists, each opened, in enumeration order.
    static std::vector<Held<VireoRpc::UsbDevice>> openAll (VireoRpc& root, uint16_t vendorID = 0xFFFF,
                                                           uint16_t productID = 0xFFFF)
    {
        std::vector<Held<VireoRpc::UsbDevice>> devices;
        Held<VireoRpc::Enumerator> enumerator (root.EnumerateCompatibleDevices (vendorID, productID));
        EXPECT_NE (enumerator, nullptr);
        for (; enumerator != nullptr && enumerator->isValid(); enumerator->next())
        {
            Held<VireoRpc::UsbDevice> device (enumerator->getDevice());
            if (device != nullptr)
                devices.push_back (std::move (device));
        }
        return devices;
    }

    static std::set<std::string> serialsOf (const std::vector<Held<VireoRpc::UsbDevice>>& devices)
    {
        std::set<std::string> serials;
        for (const auto& device : devices)
            serials.insert (device->getSerialNumber() != nullptr ? device->getSerialNumber() : "(null)");
        return serials;
    }
};

} // namespace

//==============================================================================
using BackendEnumeration = BackendTest;

TEST_F (BackendEnumeration, NoDeviceGivesAnEmptyButValidEnumerator)
{
    auto root = makeRoot();
    Held<VireoRpc::Enumerator> enumerator (root->EnumerateCompatibleDevices (0xFFFF, 0xFFFF));
    ASSERT_NE (enumerator, nullptr);
    EXPECT_FALSE (enumerator->isValid());
    EXPECT_EQ (enumerator->getDevice(), nullptr);
    EXPECT_FALSE (enumerator->next());
}

TEST_F (BackendEnumeration, VendorAndProductFiltersWithWildcards)
{
    bus().plug (makeDescription (0x1D50, 0x6174, "A"));
    bus().plug (makeDescription (0x1D50, 0x6175, "B"));
    bus().plug (makeDescription (0x1234, 0x6174, "C"));
    auto root = makeRoot();

    struct Case
    {
        uint16_t vendor, product;
        std::set<std::string> expected;
    };
    const Case cases[] = {
        { 0xFFFF, 0xFFFF, { "A", "B", "C" } }, { 0x1D50, 0xFFFF, { "A", "B" } }, { 0xFFFF, 0x6174, { "A", "C" } },
        { 0x1D50, 0x6174, { "A" } },           { 0x1234, 0x6175, {} },           { 0x9999, 0xFFFF, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << std::hex << "filter " << c.vendor << ":" << c.product);
        EXPECT_EQ (serialsOf (openAll (*root, c.vendor, c.product)), c.expected);
    }
}

TEST_F (BackendEnumeration, OnlyRpcInterfacesAreListed)
{
    struct Case
    {
        const char* serial;
        void (*change) (emu::UsbIdentity&);
        bool listed;
    };
    const Case cases[] = {
        { "word-blank-rpc", [] (emu::UsbIdentity&) {}, true },
        { "subclass-ff", [] (emu::UsbIdentity& u) { u.interfaceSubClass = 0xFF; }, true },
        { "protocol-ff", [] (emu::UsbIdentity& u) { u.interfaceProtocol = 0xFF; }, true },
        { "exactly-rpc", [] (emu::UsbIdentity& u) { u.interfaceName = "(RPC)"; }, true },
        { "class-fe", [] (emu::UsbIdentity& u) { u.interfaceClass = 0xFE; }, false },
        { "subclass-45", [] (emu::UsbIdentity& u) { u.interfaceSubClass = 0x45; }, false },
        { "protocol-01", [] (emu::UsbIdentity& u) { u.interfaceProtocol = 0x01; }, false },
        { "three-endpoints", [] (emu::UsbIdentity& u) { u.endpointCount = 3; }, false },
        { "one-endpoint", [] (emu::UsbIdentity& u) { u.endpointCount = 1; }, false },
        { "no-suffix", [] (emu::UsbIdentity& u) { u.interfaceName = "Vireo Update"; }, false },
        { "further-suffix", [] (emu::UsbIdentity& u) { u.interfaceName = "Vireo Update (RPC) (v2)"; }, false },
        { "lower-case", [] (emu::UsbIdentity& u) { u.interfaceName = "Vireo Update (rpc)"; }, false },
        { "no-name", [] (emu::UsbIdentity& u) { u.interfaceName.clear(); }, false },
    };

    std::set<std::string> expected;
    for (const auto& c : cases)
    {
        auto description = makeDescription (0x1D50, 0x6174, c.serial);
        c.change (description.usb);
        bus().plug (description);
        // Where the system chooses the interfaces, every one of the class is listed.
        if (c.listed || bus().systemChoosesTheInterfaces())
            expected.insert (c.serial);
    }

    auto root = makeRoot();
    EXPECT_EQ (serialsOf (openAll (*root)), expected);
}

TEST_F (BackendEnumeration, IdentityIsReadAsEightBitTexts)
{
    auto description = makeDescription (0x0A1B, 0x00C3, "SN\xE9-1");
    description.usb.releaseNumber = 0x0117;
    description.usb.manufacturer.clear(); // no string index: null
    description.usb.product = "Caf\xE9 Synth \xFF";
    description.usb.interfaceName = "Mise \xE0 jour (RPC)";
    bus().plug (description);

    auto root = makeRoot();
    auto devices = openAll (*root);
    ASSERT_EQ (devices.size(), 1u);
    const auto& device = *devices[0];
    EXPECT_EQ (device.getVendorID(), 0x0A1B);
    EXPECT_EQ (device.getProductID(), 0x00C3);
    EXPECT_EQ (device.getDeviceReleaseNumber(), 0x0117);
    EXPECT_EQ (device.getManufacturerName(), nullptr);
    ASSERT_NE (device.getProductName(), nullptr);
    EXPECT_STREQ (device.getProductName(), "Caf\xE9 Synth \xFF");
    ASSERT_NE (device.getSerialNumber(), nullptr);
    EXPECT_STREQ (device.getSerialNumber(), "SN\xE9-1");
    EXPECT_TRUE (device.isValid());
}

TEST_F (BackendEnumeration, StringsAreAskedForInTheDevicesOwnLanguage)
{
    // A device that answers only in the languages it lists refuses a string
    // asked for in language 0; one that lists none answers in any.
    struct Case
    {
        const char* serial;
        std::vector<uint16_t> languages;
        bool onlyListed;
    };
    const Case cases[] = {
        { "german-only", { 0x0407 }, true },
        { "german-then-english", { 0x0407, 0x0409 }, true },
        { "lists-none", {}, false },
    };
    for (const auto& c : cases)
    {
        auto description = makeDescription (0x1D50, 0x6174, c.serial);
        description.usb.languages = c.languages;
        description.usb.onlyListedLanguages = c.onlyListed;
        bus().plug (description);
    }

    auto root = makeRoot();
    const auto devices = openAll (*root);
    ASSERT_EQ (devices.size(), std::size (cases));
    std::set<std::string> serials;
    for (const auto& device : devices)
    {
        ASSERT_NE (device->getSerialNumber(), nullptr);
        serials.insert (device->getSerialNumber());
        SCOPED_TRACE (device->getSerialNumber());
        ASSERT_NE (device->getProductName(), nullptr);
        EXPECT_STREQ (device->getProductName(), "Vireo Sample Device");
        ASSERT_NE (device->getManufacturerName(), nullptr);
        EXPECT_STREQ (device->getManufacturerName(), "Vireo Instruments");
        // Its interface was found by its name: the device answers.
        Held<VireoRpc::VireoProgrammer> programmer (root->discoverProgrammer (device.get()));
        EXPECT_NE (programmer, nullptr);
    }
    EXPECT_EQ (serials, (std::set<std::string> { "german-only", "german-then-english", "lists-none" }));
}

TEST_F (BackendEnumeration, EnumeratorStaysOnItsDeviceUntilNext)
{
    bus().plug (makeDescription (0x1D50, 0x6174, "A"));
    bus().plug (makeDescription (0x1D50, 0x6174, "B"));
    auto root = makeRoot();

    Held<VireoRpc::Enumerator> enumerator (root->EnumerateCompatibleDevices (0xFFFF, 0xFFFF));
    ASSERT_NE (enumerator, nullptr);
    ASSERT_TRUE (enumerator->isValid());
    Held<VireoRpc::UsbDevice> first (enumerator->getDevice());
    ASSERT_NE (first, nullptr);
    EXPECT_EQ (first->getReferenceCount(), 1);
    const std::string firstSerial = first->getSerialNumber();
    // The same device again, once the first opening is given up.
    first.reset();
    Held<VireoRpc::UsbDevice> again (enumerator->getDevice());
    ASSERT_NE (again, nullptr);
    EXPECT_EQ (again->getSerialNumber(), firstSerial);
    again.reset();

    EXPECT_TRUE (enumerator->next());
    Held<VireoRpc::UsbDevice> second (enumerator->getDevice());
    ASSERT_NE (second, nullptr);
    EXPECT_NE (second->getSerialNumber(), firstSerial);
    second.reset();
    EXPECT_FALSE (enumerator->next());
    EXPECT_FALSE (enumerator->isValid());
    EXPECT_EQ (enumerator->getDevice(), nullptr);
}

TEST_F (BackendEnumeration, AnUnpluggedDeviceIsNoLongerListed)
{
    auto first = bus().plug (makeDescription (0x1D50, 0x6174, "A"));
    bus().plug (makeDescription (0x1D50, 0x6174, "B"));
    auto root = makeRoot();
    EXPECT_EQ (serialsOf (openAll (*root)), (std::set<std::string> { "A", "B" }));

    first->unplug();
    EXPECT_EQ (serialsOf (openAll (*root)), std::set<std::string> { "B" });
}

namespace
{

// Where each device of one enumeration sits, by serial number, as the
// enumerator tells it before the device is opened; each device opened is
// expected to give the same place.
std::map<std::string, std::string> placesBySerial (VireoRpc& root)
{
    std::map<std::string, std::string> places;
    Held<VireoRpc::Enumerator> enumerator (root.EnumerateCompatibleDevices (0xFFFF, 0xFFFF));
    EXPECT_NE (enumerator, nullptr);
    for (; enumerator != nullptr && enumerator->isValid(); enumerator->next())
    {
        const std::string place = enumerator->getLocation();
        Held<VireoRpc::UsbDevice> device (enumerator->getDevice());
        if (device == nullptr)
            continue;
        EXPECT_EQ (std::string (device->getLocation()), place) << device->getSerialNumber();
        places[device->getSerialNumber()] = place;
    }
    return places;
}

} // namespace

TEST_F (BackendEnumeration, EachDeviceIsToldAtAPlaceOfItsOwnBeforeItIsOpenedAndKeepsIt)
{
    auto goesLater = bus().plug (makeDescription (0x1D50, 0x6174, "A"));
    bus().plug (makeDescription (0x1D50, 0x6174, "B"));
    bus().plug (makeDescription (0x1D50, 0x6174, "C"));
    auto root = makeRoot();

    const auto places = placesBySerial (*root);
    ASSERT_EQ (places.size(), 3u);
    std::set<std::string> distinct;
    for (const auto& entry : places)
    {
        EXPECT_FALSE (entry.second.empty()) << entry.first;
        distinct.insert (entry.second);
    }
    EXPECT_EQ (distinct.size(), 3u) << "each device at a place of its own";

    // Listed again, and again once one of them is gone, each keeps its place.
    EXPECT_EQ (placesBySerial (*root), places);
    goesLater->unplug();
    auto left = places;
    left.erase ("A");
    EXPECT_EQ (placesBySerial (*makeRoot()), left);
}

TEST_F (BackendEnumeration, ADeviceAnotherHandleHoldsIsListedAtItsPlaceAndSaidToBeBusy)
{
    bus().plug (makeDescription (0x1D50, 0x6174, "held"));
    bus().plug (makeDescription (0x1D50, 0x6174, "free"));
    auto holder = makeRoot();
    const auto places = placesBySerial (*holder);
    ASSERT_EQ (places.size(), 2u);

    // One part of the program holds the device; another lists the devices.
    Held<VireoRpc::UsbDevice> held;
    {
        Held<VireoRpc::Enumerator> enumerator (holder->EnumerateCompatibleDevices (0xFFFF, 0xFFFF));
        for (; enumerator->isValid() && held == nullptr; enumerator->next())
            if (enumerator->getLocation() == places.at ("held"))
                held.reset (enumerator->getDevice());
    }
    ASSERT_NE (held, nullptr);

    auto lister = makeRoot();
    for (int listing = 0; listing < 2; ++listing)
    {
        SCOPED_TRACE (held != nullptr ? "while held" : "once let go");
        std::map<std::string, bool> busyAt;
        Held<VireoRpc::Enumerator> enumerator (lister->EnumerateCompatibleDevices (0xFFFF, 0xFFFF));
        for (; enumerator->isValid(); enumerator->next())
        {
            const std::string place = enumerator->getLocation();
            Held<VireoRpc::UsbDevice> device (enumerator->getDevice());
            EXPECT_EQ (device == nullptr, enumerator->isBusy()) << place;
            busyAt[place] = enumerator->isBusy();
        }
        const bool heldNow = held != nullptr;
        EXPECT_EQ (busyAt,
                   (std::map<std::string, bool> { { places.at ("held"), heldNow }, { places.at ("free"), false } }));
        // The holder's device is not disturbed.
        if (held != nullptr)
        {
            Held<VireoRpc::VireoProgrammer> programmer (holder->discoverProgrammer (held.get()));
            EXPECT_NE (programmer, nullptr);
        }
        held.reset();
    }
}

//==============================================================================
namespace
{

struct Opened
{
    Held<VireoRpc> root;
    Held<VireoRpc::UsbDevice> device;
    Held<VireoRpc::VireoProgrammer> programmer;
};

class BackendTransfer : public BackendTest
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

    // Waits (without a clock) until the model has received a request of this
    // command that it has not answered, or whose reply it holds back.
    static void waitForUnansweredRequest (PluggedDevice& plugged, uint16_t command)
    {
        for (bool seen = false; ! seen; std::this_thread::yield())
            plugged.withModel ([&] (emu::DeviceModel& model) {
                const auto& transcript = model.getTranscript();
                for (const auto& entry : transcript)
                    seen = seen || (entry.command == command && ! entry.replied);
                seen = seen || (! transcript.empty() && transcript.back().command == command && model.isReplyHeld());
            });
    }

    struct Blocked
    {
        Blocked() = default;
        Blocked (Blocked&&) = default;
        // A test that stops early must not leave the transaction waiting.
        ~Blocked()
        {
            if (transaction.valid() && opened.root != nullptr)
                opened.root->cancelTransfers();
        }

        std::shared_ptr<PluggedDevice> plugged;
        Opened opened;
        std::future<bool> transaction; // invalid when the set-up failed
    };

    // A device that answers 0x0F00 but never ProgramEnd, opened, with a
    // ProgramEnd transaction under way in another thread: waiting for its
    // reply where reads wait for the device, already failed where they cannot.
    Blocked openAndBlock()
    {
        auto description = makeDescription();
        description.faults.silentCommand = unansweredCommand;
        return openAndBlock (description);
    }

    // The same with a device of this description, which answers 0x0F00 and
    // leaves ProgramEnd unanswered for long enough.
    Blocked openAndBlock (const emu::DeviceDescription& description)
    {
        Blocked blocked;
        blocked.plugged = bus().plug (description);
        blocked.opened = open (false);
        auto* device = blocked.opened.device.get();
        if (device == nullptr || ! device->UsbTransact (0x0F00, nullptr, 0, nullptr, 0, 0))
            return blocked;

        blocked.transaction = std::async (std::launch::async, [device] {
            return device->UsbTransact (unansweredCommand, nullptr, 0, nullptr, 0, 0);
        });
        if (bus().readsWaitForTheDevice())
            waitForUnansweredRequest (*blocked.plugged, unansweredCommand);
        else
            blocked.transaction.wait();
        return blocked;
    }

    static constexpr uint16_t unansweredCommand = 0x1002; // ProgramEnd

    // The whole image into the range from its start, as an update sends a
    // file: ProgramBegin, chunks of chunkBlocks blocks, ProgramEnd, finalize,
    // ProgrammingDone, verify. True when every request got through.
    static bool programWhole (const VireoRpc::VireoProgrammer::RangeInfo& range, const std::vector<uint8_t>& image,
                              size_t chunkBlocks)
    {
        const unsigned words = range.getFragmentWordSize();
        const size_t blockBytes = words * 2u;
        if (words == 0 || image.size() % blockBytes != 0 || ! range.programBegin (range.start))
            return false;
        for (size_t offset = 0; offset < image.size(); offset += chunkBlocks * blockBytes)
        {
            const auto blocks = (unsigned) std::min (chunkBlocks, (image.size() - offset) / blockBytes);
            if (! range.programBlock (image.data() + offset, words, blocks))
                return false;
        }
        if (! range.programEnd())
            return false;

        VireoRpc::VireoProgrammer::Finalize finalize;
        do
            if (! range.programmingFinalize (finalize))
                return false;
        while (finalize.progress != 0xFFFF);
        if (! range.programmingDone())
            return false;
        VireoRpc::VireoProgrammer::Verify verify;
        do
            if (! range.programmingVerify (verify))
                return false;
        while (verify.progress != 0xFFFF);
        return true;
    }

    static std::vector<uint8_t> rangeMemory (PluggedDevice& plugged, size_t range)
    {
        std::vector<uint8_t> memory;
        plugged.withModel ([&] (emu::DeviceModel& model) { memory = model.getRangeMemory (range); });
        return memory;
    }
};

} // namespace

TEST_F (BackendTransfer, MultiMegabyteImageArrivesByteExact)
{
    auto plugged = bus().plug (makeDescription());
    auto opened = open();
    ASSERT_NE (opened.programmer, nullptr);
    ASSERT_EQ (opened.programmer->getFragmentWordSize(), 2048u);
    ASSERT_EQ (opened.programmer->getNumRanges(), 2u);

    const auto* range = opened.programmer->getRange (0);
    const auto image = makeImage (3 * 1024 * 1024, 7); // 768 blocks of 4 KiB
    ASSERT_TRUE (programWhole (*range, image, 32));
    EXPECT_TRUE (opened.device->isValid());

    const auto memory = rangeMemory (*plugged, 0);
    ASSERT_GE (memory.size(), image.size());
    EXPECT_TRUE (std::equal (image.begin(), image.end(), memory.begin()));
}

TEST_F (BackendTransfer, AfterAStallInADataPhaseTheFileIsSentAgainWithoutAReplug)
{
    // The device refuses a block of the file's data with a stall and keeps
    // both endpoints halted until the host clears them. The request fails and
    // the device latches it, as an unplug does (the file ends FAILED); the
    // backend clears the halts, so that once the device is searched for and
    // opened again (Refresh), the same file goes through (Retry) with the
    // device still plugged in.
    constexpr size_t chunkBlocks = 8;
    auto description = makeDescription();
    description.faults.stallAtBlock = chunkBlocks + 3; // in the second chunk
    auto plugged = bus().plug (description);
    const auto image = makeImage (4 * chunkBlocks * 4096, 23); // four chunks of 4 KiB blocks
    {
        auto opened = open();
        ASSERT_NE (opened.programmer, nullptr);
        const auto* range = opened.programmer->getRange (0);
        EXPECT_FALSE (programWhole (*range, image, chunkBlocks));
        EXPECT_FALSE (opened.device->isValid());
        EXPECT_FALSE (opened.device->stoppedAnswering()) << "a stall is no silence";
        EXPECT_FALSE (range->programEnd()); // at once: the device is latched
        EXPECT_EQ (plugged->countTransfersUnderWay(), 0u);
        EXPECT_TRUE (plugged->isPlugged());
        plugged->withModel ([] (emu::DeviceModel& model) {
            EXPECT_FALSE (model.isHalted (false)) << "the OUT endpoint is left halted";
            EXPECT_FALSE (model.isHalted (true)) << "the IN endpoint is left halted";
        });
        // The blocks before the stalled one reached the device, nothing from it on.
        const size_t written = (description.faults.stallAtBlock - 1) * 4096;
        const auto memory = rangeMemory (*plugged, 0);
        ASSERT_GE (memory.size(), written);
        EXPECT_TRUE (std::equal (image.begin(), image.begin() + (ptrdiff_t) written, memory.begin()));
        EXPECT_TRUE (std::all_of (memory.begin() + (ptrdiff_t) written, memory.end(),
                                  [] (uint8_t b) { return b == 0xFF; }));
    }

    auto again = open();
    ASSERT_NE (again.programmer, nullptr) << "the device does not answer its discovery after the stall";
    ASSERT_TRUE (programWhole (*again.programmer->getRange (0), image, chunkBlocks));
    EXPECT_TRUE (again.device->isValid());
    const auto memory = rangeMemory (*plugged, 0);
    ASSERT_GE (memory.size(), image.size());
    EXPECT_TRUE (std::equal (image.begin(), image.end(), memory.begin()));
}

TEST_F (BackendTransfer, UnplugBetweenBlocksLatchesTheFailure)
{
    auto plugged = bus().plug (makeDescription());
    auto opened = open();
    ASSERT_NE (opened.programmer, nullptr);
    const auto* range = opened.programmer->getRange (0);
    const auto image = makeImage (4 * 4096, 3);

    ASSERT_TRUE (range->programBegin (range->start));
    ASSERT_TRUE (range->programBlock (image.data(), 2048, 2));
    plugged->unplug();

    EXPECT_FALSE (range->programBlock (image.data() + 8192, 2048, 2));
    EXPECT_FALSE (opened.device->isValid());
    EXPECT_EQ (opened.device->getReplyWordCount(), 0u);
    EXPECT_FALSE (range->programEnd()); // at once: the device is latched
}

TEST_F (BackendTransfer, UnplugWhileTheReplyIsOutstandingFailsTheTransfer)
{
    auto blocked = openAndBlock();
    ASSERT_TRUE (blocked.transaction.valid());
    blocked.plugged->unplug();

    auto* device = blocked.opened.device.get();
    ASSERT_EQ (blocked.transaction.wait_for (cancelled), std::future_status::ready) << "only the time-out ended it";
    EXPECT_FALSE (blocked.transaction.get());
    EXPECT_FALSE (device->isValid());
    EXPECT_FALSE (device->UsbTransact (0x0F00, nullptr, 0, nullptr, 0, 0));
}

TEST_F (BackendTransfer, CancellingReleasesATransferWaitingOnASilentDevice)
{
    auto blocked = openAndBlock();
    ASSERT_TRUE (blocked.transaction.valid());

    blocked.opened.root->cancelTransfers();
    ASSERT_EQ (blocked.transaction.wait_for (cancelled), std::future_status::ready) << "only the time-out ended it";
    EXPECT_FALSE (blocked.transaction.get());
    EXPECT_FALSE (blocked.opened.device->isValid());
    // The device is still plugged in: only the transfer was given up.
    EXPECT_TRUE (blocked.plugged->isPlugged());
}

TEST_F (BackendTransfer, ACancelOrAnUnplugEndsARequestWhoseReplyTheDeviceHoldsBack)
{
    for (const bool unplug : { false, true })
    {
        SCOPED_TRACE (unplug ? "the device is unplugged" : "the transfers are cancelled");
        {
            auto description = makeDescription();
            // 0x0F00, then ProgramEnd: carried out, its reply held back far beyond the test.
            description.faults.lateTransaction = 2;
            description.faults.lateByMs = 600000;
            auto blocked = openAndBlock (description);
            ASSERT_TRUE (blocked.transaction.valid());
            if (unplug)
                blocked.plugged->unplug();
            else
                blocked.opened.root->cancelTransfers();

            ASSERT_EQ (blocked.transaction.wait_for (cancelled), std::future_status::ready)
                << "only the time-out ended it";
            EXPECT_FALSE (blocked.transaction.get());
            EXPECT_FALSE (blocked.opened.device->isValid());
            EXPECT_EQ (blocked.plugged->isPlugged(), ! unplug);
            EXPECT_EQ (blocked.plugged->countTransfersUnderWay(), 0u);
        }
        bus().unplugAll();
    }
}

TEST_F (BackendTransfer, CancellingReachesOneRootsDevicesAndNoOther)
{
    // Two roots, each with a device of its own that never answers ProgramEnd.
    struct Side
    {
        const char* serial;
        uint16_t productID;
        std::shared_ptr<PluggedDevice> plugged;
        Held<VireoRpc> root;
        Held<VireoRpc::UsbDevice> device;
        std::future<bool> request; // declared last: a test that stops early waits for it first
    };
    Side a { "A", 0x6174, {}, {}, {}, {} };
    Side b { "B", 0x6175, {}, {}, {}, {} };
    for (auto* side : { &a, &b })
    {
        auto description = makeDescription (0x1D50, side->productID, side->serial);
        description.faults.silentCommand = unansweredCommand;
        side->plugged = bus().plug (description);
        side->root = makeRoot();
        ASSERT_NE (side->root, nullptr);
        // Each root opens its own device only (a device takes one opening at a time on some systems).
        auto devices = openAll (*side->root, 0x1D50, side->productID);
        ASSERT_EQ (devices.size(), 1u) << side->serial;
        side->device = std::move (devices[0]);
        ASSERT_TRUE (side->device->UsbTransact (0x0F00, nullptr, 0, nullptr, 0, 0)) << side->serial;
    }
    if (! bus().readsWaitForTheDevice())
        GTEST_SKIP() << "reads that find no reply fail at once: no request stays under way to be cancelled";

    // B's request first, then A's, so that A's has been waiting the shorter time
    // when B's is cancelled.
    for (auto* side : { &b, &a })
    {
        auto* device = side->device.get();
        side->request = std::async (std::launch::async, [device] {
            return device->UsbTransact (unansweredCommand, nullptr, 0, nullptr, 0, 0);
        });
        waitForUnansweredRequest (*side->plugged, unansweredCommand);
    }
    ASSERT_EQ (b.request.wait_for (std::chrono::seconds (0)), std::future_status::timeout)
        << "B's request ended before it was cancelled";

    b.root->cancelTransfers();
    ASSERT_EQ (b.request.wait_for (cancelled), std::future_status::ready) << "only the time-out ended B's request";
    EXPECT_FALSE (b.request.get());
    EXPECT_EQ (a.request.wait_for (std::chrono::seconds (0)), std::future_status::timeout)
        << "cancelling B's root ended A's request too";

    a.root->cancelTransfers();
    ASSERT_EQ (a.request.wait_for (cancelled), std::future_status::ready) << "only the time-out ended A's request";
    EXPECT_FALSE (a.request.get());
    EXPECT_TRUE (a.plugged->isPlugged());
    EXPECT_TRUE (b.plugged->isPlugged());
}

TEST_F (BackendTransfer, DestroyingTheRootReleasesAWaitingTransfer)
{
    auto blocked = openAndBlock();
    ASSERT_TRUE (blocked.transaction.valid());

    blocked.opened.root.reset();
    ASSERT_EQ (blocked.transaction.wait_for (cancelled), std::future_status::ready) << "only the time-out ended it";
    EXPECT_FALSE (blocked.transaction.get());
    // The device outlived its root; closing it must still work.
    blocked.opened.device.reset();
}

TEST_F (BackendTransfer, LongRepliesTakeASecondRead)
{
    auto description = makeDescription();
    description.extraReplyWords = 600; // replies of 1200+ bytes: two reads each
    bus().plug (description);
    auto opened = open();
    ASSERT_NE (opened.device, nullptr);

    ASSERT_TRUE (opened.device->UsbTransact (0x0F00, nullptr, 0, nullptr, 0, 0));
    EXPECT_GE (opened.device->getReplyWordCount(), 600u);
    ASSERT_NE (opened.programmer, nullptr); // the description reply after padded ones
    EXPECT_EQ (opened.programmer->getNumRanges(), 2u);
}

//==============================================================================
// A request with many small blocks, whose transfers a backend may keep under way
// together: the device must get exactly what it would get if the host waited
// for each one, and a failure anywhere must stop everything behind it.
namespace
{

using testsupport::manyBlocks;
using testsupport::programBlockRequest;
using testsupport::smallBlockBytes;
using testsupport::smallFragmentWords;

class BackendQueuedTransfer : public BackendTransfer
{
protected:
    // A device with small blocks, opened, with a transfer begun at the start of
    // its first range and its OUT transfers recorded from here on.
    const VireoRpc::VireoProgrammer::RangeInfo* begin (const emu::DeviceDescription& description)
    {
        plugged = bus().plug (description);
        opened = open();
        if (opened.programmer == nullptr)
            return nullptr;
        const auto* range = opened.programmer->getRange (0);
        if (! range->programBegin (range->start))
            return nullptr;
        plugged->withModel ([] (emu::DeviceModel& model) { model.recordOutTransfers (true); });
        return range;
    }

    std::vector<emu::DeviceModel::OutTransfer> outTransfers()
    {
        std::vector<emu::DeviceModel::OutTransfer> transfers;
        plugged->withModel ([&transfers] (emu::DeviceModel& model) { transfers = model.getOutTransfers(); });
        return transfers;
    }

    std::vector<uint8_t> firstRangeMemory()
    {
        std::vector<uint8_t> memory;
        plugged->withModel ([&memory] (emu::DeviceModel& model) { memory = model.getRangeMemory (0); });
        return memory;
    }

    static emu::DeviceDescription smallBlockDevice()
    {
        auto description = makeDescription();
        description.fragmentWordSize = smallFragmentWords;
        return description;
    }

    static std::vector<uint8_t> blockOf (const std::vector<uint8_t>& image, size_t index)
    {
        const auto* first = image.data() + index * smallBlockBytes;
        return { first, first + smallBlockBytes };
    }

    std::shared_ptr<PluggedDevice> plugged;
    Opened opened;
};

} // namespace

TEST_F (BackendQueuedTransfer, EveryBlockReachesTheDeviceAsItsOwnTransferInOrder)
{
    const auto* range = begin (smallBlockDevice());
    ASSERT_NE (range, nullptr);
    const auto image = makeImage (2 * manyBlocks * smallBlockBytes, 11);

    ASSERT_TRUE (range->programBlock (image.data(), smallFragmentWords, manyBlocks));
    EXPECT_EQ (opened.device->getReplyStatus(), emu::DeviceModel::Ok);
    ASSERT_TRUE (range->programBlock (image.data() + manyBlocks * smallBlockBytes, smallFragmentWords, manyBlocks));
    EXPECT_EQ (opened.device->getReplyStatus(), emu::DeviceModel::Ok);
    EXPECT_EQ (plugged->countTransfersUnderWay(), 0u);
    // Where the bus counts them, the blocks were under way together, but never
    // the whole request at once.
    if (const auto most = plugged->mostTransfersUnderWay())
    {
        EXPECT_GT (*most, 1u) << "the blocks went one at a time";
        EXPECT_LT (*most, 1 + manyBlocks + 1) << "nothing bounds what is under way";
    }

    const auto transfers = outTransfers();
    ASSERT_EQ (transfers.size(), 2 * (1 + manyBlocks));
    for (size_t request = 0, t = 0; request < 2; ++request)
    {
        EXPECT_EQ (transfers[t++].bytes, programBlockRequest (manyBlocks)) << "request " << request;
        for (size_t block = 0; block < manyBlocks; ++block, ++t)
        {
            EXPECT_EQ (transfers[t].bytes, blockOf (image, request * manyBlocks + block)) << "block " << block;
            EXPECT_TRUE (transfers[t].accepted);
        }
    }

    const auto memory = firstRangeMemory();
    ASSERT_GE (memory.size(), image.size());
    EXPECT_TRUE (std::equal (image.begin(), image.end(), memory.begin()));
    EXPECT_TRUE (range->programEnd());
}

TEST_F (BackendQueuedTransfer, AFailureInsideARequestStopsEverythingBehindIt)
{
    struct Case
    {
        const char* what;
        unsigned failAtBlock; // 1-based
        bool unplugMidway;    // gone at the middle byte of the data phase
        size_t blocksWritten; // whole blocks in memory afterwards
    };
    const Case cases[] = {
        { "the first block fails", 1, false, 0 },
        { "the second block fails", 2, false, 1 },
        { "a block deep in the queue fails", 97, false, 96 },
        { "the last block fails", manyBlocks, false, manyBlocks - 1 },
        { "the device goes away in the middle", 0, true, manyBlocks / 2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto description = smallBlockDevice();
        description.faults.failAtBlock = c.failAtBlock;
        // Identify, the description, ProgramBegin: the request is the fourth.
        description.faults.unplugDuringTransaction = c.unplugMidway ? 4 : 0;
        const auto* range = begin (description);
        ASSERT_NE (range, nullptr);
        plugged->withModel ([] (emu::DeviceModel& model) { ASSERT_EQ (model.getTranscript().size(), 3u); });
        const auto image = makeImage (manyBlocks * smallBlockBytes, 5);

        EXPECT_FALSE (range->programBlock (image.data(), smallFragmentWords, manyBlocks));
        EXPECT_FALSE (opened.device->isValid());
        EXPECT_EQ (opened.device->getReplyWordCount(), 0u);
        EXPECT_EQ (plugged->countTransfersUnderWay(), 0u);

        // The request, the blocks before the failing one, and the failing one: nothing after it.
        const auto transfers = outTransfers();
        ASSERT_EQ (transfers.size(), 1 + c.blocksWritten + 1);
        EXPECT_EQ (transfers[0].bytes, programBlockRequest (manyBlocks));
        for (size_t block = 0; block < c.blocksWritten; ++block)
            EXPECT_TRUE (transfers[1 + block].accepted) << "block " << block;
        EXPECT_FALSE (transfers.back().accepted);

        const auto memory = firstRangeMemory();
        const size_t written = c.blocksWritten * smallBlockBytes;
        ASSERT_GE (memory.size(), written);
        EXPECT_TRUE (std::equal (image.begin(), image.begin() + (ptrdiff_t) written, memory.begin()));
        EXPECT_TRUE (std::all_of (memory.begin() + (ptrdiff_t) written, memory.end(),
                                  [] (uint8_t b) { return b == 0xFF; }));

        EXPECT_FALSE (range->programEnd()); // at once: the device is latched
        EXPECT_EQ (outTransfers().size(), transfers.size());

        opened = {};
        bus().unplugAll();
    }
}

TEST_F (BackendQueuedTransfer, AShortWriteFailsTheRequest)
{
    // The device ends one block's transfer at the block's middle and reports it
    // done. What the host sends after it lands half a block early in the device's
    // memory, so the request must fail there, on every system, although the
    // device is still plugged in and answering.
    for (const unsigned shortBlock : { 1u, 2u, 97u, manyBlocks })
    {
        SCOPED_TRACE ("block " + std::to_string (shortBlock) + " is taken short");
        auto description = smallBlockDevice();
        description.faults.shortWriteAtBlock = shortBlock;
        const auto* range = begin (description);
        ASSERT_NE (range, nullptr);
        const auto image = makeImage (manyBlocks * smallBlockBytes, 3);

        EXPECT_FALSE (range->programBlock (image.data(), smallFragmentWords, manyBlocks));
        EXPECT_FALSE (opened.device->isValid());
        EXPECT_EQ (opened.device->getReplyWordCount(), 0u);
        EXPECT_EQ (plugged->countTransfersUnderWay(), 0u);
        EXPECT_TRUE (plugged->isPlugged());

        // Everything before the short block went whole; the short one took half.
        const auto transfers = outTransfers();
        ASSERT_GE (transfers.size(), 1 + shortBlock);
        EXPECT_EQ (transfers[0].bytes, programBlockRequest (manyBlocks));
        for (size_t block = 1; block < shortBlock; ++block)
            EXPECT_TRUE (transfers[block].accepted) << "block " << block;
        EXPECT_FALSE (transfers[shortBlock].accepted);
        EXPECT_EQ (transfers[shortBlock].taken, smallBlockBytes / 2);

        // The device is latched: nothing more goes out.
        EXPECT_FALSE (range->programEnd());
        EXPECT_EQ (outTransfers().size(), transfers.size());

        opened = {};
        bus().unplugAll();
    }
}

TEST_F (BackendQueuedTransfer, CancellingOrClosingEndsARequestWhoseBlocksAreOut)
{
    for (const bool closeTheRoot : { false, true })
    {
        SCOPED_TRACE (closeTheRoot ? "the root is destroyed" : "the transfers are cancelled");
        auto description = smallBlockDevice();
        description.faults.silentCommand = 0x1003; // programBlock: the blocks go, the reply never comes
        const auto* range = begin (description);
        ASSERT_NE (range, nullptr);
        const auto image = makeImage (manyBlocks * smallBlockBytes, 9);

        auto transaction = std::async (std::launch::async, [range, &image] {
            return range->programBlock (image.data(), smallFragmentWords, manyBlocks);
        });
        // Where reads wait, wait until the last block is in, so that the read is what is cut short.
        if (bus().readsWaitForTheDevice())
            for (bool allIn = false; ! allIn; std::this_thread::yield())
                allIn = outTransfers().size() == 1 + manyBlocks;
        else
            transaction.wait();

        if (closeTheRoot)
            opened.root.reset();
        else
            opened.root->cancelTransfers();
        ASSERT_EQ (transaction.wait_for (cancelled), std::future_status::ready) << "only the time-out ended it";
        EXPECT_FALSE (transaction.get());
        EXPECT_FALSE (opened.device->isValid());
        EXPECT_EQ (plugged->countTransfersUnderWay(), 0u);
        EXPECT_TRUE (plugged->isPlugged());
        EXPECT_EQ (outTransfers().size(), 1 + manyBlocks);

        opened = {}; // the device closes after its root
        bus().unplugAll();
    }
}

TEST_F (BackendQueuedTransfer, ADeviceThatStopsAnsweringFailsTheRequestAfterTheTimeOut)
{
    using Clock = std::chrono::steady_clock;
    struct Case
    {
        const char* what;
        bool data;          // a request with blocks, else ProgramEnd
        size_t blocksTaken; // whole blocks the device took before it stopped
    };
    const Case cases[] = {
        { "a reply that never comes", false, 0 },
        { "blocks the device stops taking", true, manyBlocks / 2 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto description = smallBlockDevice();
        // Identify, the description, ProgramBegin: the request is the fourth.
        description.faults.silentFromTransaction = 4;
        const auto* range = begin (description);
        ASSERT_NE (range, nullptr);
        const auto image = makeImage (manyBlocks * smallBlockBytes, 13);

        const auto started = Clock::now();
        auto transaction = std::async (std::launch::async, [&] {
            return c.data ? range->programBlock (image.data(), smallFragmentWords, manyBlocks) : range->programEnd();
        });
        ASSERT_EQ (transaction.wait_for (hangGuard), std::future_status::ready) << "the request never ended";
        const auto took = Clock::now() - started;
        EXPECT_FALSE (transaction.get());
        // Given up, but not while a healthy device might still have answered.
        EXPECT_GE (took, notGivenUpBefore);
        EXPECT_LE (took, reportedWithin);
        EXPECT_FALSE (opened.device->isValid()) << "the device latches the time-out as a failure";
        EXPECT_FALSE (range->programEnd()); // at once
        EXPECT_EQ (plugged->countTransfersUnderWay(), 0u);
        EXPECT_TRUE (plugged->isPlugged()) << "only the transfers were given up";
        if (c.data)
        {
            const auto memory = firstRangeMemory();
            ASSERT_GE (memory.size(), c.blocksTaken * smallBlockBytes);
            EXPECT_TRUE (std::equal (image.begin(), image.begin() + (ptrdiff_t) (c.blocksTaken * smallBlockBytes),
                                     memory.begin()));
        }

        opened = {};
        bus().unplugAll();
    }
}

TEST_F (BackendQueuedTransfer, ADataRequestTheDeviceAnswersSecondsLateSucceeds)
{
    // A device that erases a flash sector before it answers: it takes the
    // blocks at once and answers 3.5 s later. The host waits for it.
    using Clock = std::chrono::steady_clock;
    constexpr auto erase = std::chrono::milliseconds (3500);
    auto description = smallBlockDevice();
    // Identify, the description, ProgramBegin: the request is the fourth.
    description.faults.lateTransaction = 4;
    description.faults.lateByMs = (unsigned) erase.count();
    const auto* range = begin (description);
    ASSERT_NE (range, nullptr);
    const auto image = makeImage (manyBlocks * smallBlockBytes, 17);

    const auto started = Clock::now();
    auto transaction = std::async (std::launch::async,
                                   [&] { return range->programBlock (image.data(), smallFragmentWords, manyBlocks); });
    ASSERT_EQ (transaction.wait_for (hangGuard), std::future_status::ready) << "the request never ended";
    const auto took = Clock::now() - started;
    EXPECT_TRUE (transaction.get()) << "given up after "
                                    << std::chrono::duration_cast<std::chrono::milliseconds> (took).count() << " ms";
    EXPECT_GE (took, erase) << "the reply came before the device sent it";
    EXPECT_TRUE (opened.device->isValid());
    EXPECT_EQ (opened.device->getReplyStatus(), emu::DeviceModel::Ok);
    EXPECT_EQ (plugged->countTransfersUnderWay(), 0u);

    const auto memory = firstRangeMemory();
    ASSERT_GE (memory.size(), image.size());
    EXPECT_TRUE (std::equal (image.begin(), image.end(), memory.begin()));
    EXPECT_TRUE (range->programEnd()) << "the next request is answered as ever";
}

TEST_F (BackendTransfer, TheDeviceSearchWaitsLessForADeviceThatDoesNotAnswer)
{
    using Clock = std::chrono::steady_clock;
    auto description = makeDescription();
    description.faults.silentFromTransaction = 1;
    auto plugged = bus().plug (description);
    auto opened = open (false);
    ASSERT_NE (opened.device, nullptr);

    const auto started = Clock::now();
    auto programmer = Held<VireoRpc::VireoProgrammer> (opened.root->getProgrammer (opened.device.get()));
    const auto took = Clock::now() - started;
    EXPECT_EQ (programmer, nullptr);
    EXPECT_FALSE (opened.device->isValid());
    EXPECT_GE (took, std::chrono::milliseconds (Frame::discoveryTimeoutMs - 50));
    // The window still appears within about 2 s beside a device that does not answer.
    EXPECT_LT (took, std::chrono::seconds (2)) << "the discovery requests' shorter bound";
    EXPECT_TRUE (plugged->isPlugged());
}
