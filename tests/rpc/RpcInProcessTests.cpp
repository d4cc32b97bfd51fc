// The in-process backend: interface matching, enumeration with filters, opened
// devices and their identity, and the registry behind createPlatformRpc().

#include "RpcEnumeration.h"
#include "RpcTestSupport.h"

#include "InProcessPlatform.h"
#include "VireoRpcMatch.h"
#include "VireoRpcPlatform.h"

using namespace rpctest;

namespace
{

// Each call builds a fresh model with its own transcript and plug state, so two models made from
// the same file share nothing.
std::shared_ptr<emu::DeviceModel> modelOf (const char* file)
{
    return std::make_shared<emu::DeviceModel> (loadShippedDevice (file));
}

// The small device with other IDs. The product ID doubles as a tag: the enumeration test tells its
// devices apart by it alone.
std::shared_ptr<emu::DeviceModel> modelWith (uint16_t vendorID, uint16_t productID)
{
    auto description = smallDevice();
    description.usb.vendorID = vendorID;
    description.usb.productID = productID;
    return std::make_shared<emu::DeviceModel> (description);
}

// The product IDs of the devices one enumeration opens, in order.
std::vector<uint16_t> enumerate (VireoRpc& root, uint16_t vendorID, uint16_t productID)
{
    // Holds only devices that really opened. One that was refused access is absent here and shows
    // up in the root's getDevicesDeniedAccess() instead.
    std::vector<uint16_t> found;
    for (const auto& device : testsupport::openAllDevices (root, vendorID, productID))
        found.push_back (device->getProductID());
    return found;
}

} // namespace

// Two subclass and protocol pairs are accepted, 44/00 and FF/FF, and the name must end in exactly
// "(RPC)".
TEST (RpcMatch, OnlyVendorInterfacesNamedRpcWithTwoEndpointsMatch)
{
    struct Case
    {
        uint8_t interfaceClass, subClass, protocol;
        unsigned endpoints;
        const char* name;
        bool matches;
    };
    // The accepted rows come first. Each refused row differs from the first row in one field, so a
    // failure points at the one rule that broke. Text before the suffix is free, but a trailing
    // blank, a "(2)" after it or lower case is refused, as are an empty and a null name.
    const Case cases[] = {
        { 0xFF, 0x44, 0x00, 2, "Vireo Update (RPC)", true },
        { 0xFF, 0xFF, 0xFF, 2, "Vireo Update (RPC)", true },
        { 0xFF, 0x44, 0x00, 2, "(RPC)", true },
        { 0xFF, 0x44, 0x00, 2, "A (b) (RPC)", true },
        { 0xFF, 0x44, 0x00, 2, "Vireo Update (RPC) (2)", false },
        { 0xFF, 0x44, 0x00, 2, "Vireo Update (RPC) ", false },
        { 0xFF, 0x44, 0x00, 2, "Vireo Update (rpc)", false },
        { 0xFF, 0x44, 0x00, 2, "Vireo Update RPC)", false },
        { 0xFF, 0x44, 0x00, 2, "", false },
        { 0xFF, 0x44, 0x00, 2, nullptr, false },
        { 0xFF, 0x44, 0x00, 3, "Vireo Update (RPC)", false },
        { 0xFF, 0x44, 0x00, 1, "Vireo Update (RPC)", false },
        { 0xFE, 0x44, 0x00, 2, "Vireo Update (RPC)", false },
        { 0xFF, 0x45, 0x00, 2, "Vireo Update (RPC)", false },
        { 0xFF, 0x44, 0x01, 2, "Vireo Update (RPC)", false },
    };

    for (auto& c : cases)
    {
        // The casts to int are needed because uint8_t would be streamed as a character.
        SCOPED_TRACE (testing::Message() << std::hex << (int) c.interfaceClass << "/" << (int) c.subClass << "/"
                                         << (int) c.protocol << ", " << c.endpoints << " endpoints, "
                                         << (c.name != nullptr ? c.name : "(no name)"));
        EXPECT_EQ (isRpcInterface (c.interfaceClass, c.subClass, c.protocol, c.endpoints, c.name), c.matches);
        // With a good name the descriptor rule alone decides.
        if (isRpcInterfaceName (c.name))
        {
            // Rows with a bad name are left out, because their descriptor can be good while the
            // whole match fails: "Vireo Update (rpc)" has the same descriptor as the first row.
            EXPECT_EQ (isRpcInterfaceDescriptor (c.interfaceClass, c.subClass, c.protocol, c.endpoints), c.matches);
        }
    }
}

// One root serves all the searches, so the test also shows that a search leaves nothing behind for
// the next one.
TEST (RpcInProcess, EnumerationHonoursFiltersAndSkipsWhatItCannotUse)
{
    auto unplugged = modelWith (0x1D50, 0x0004);
    unplugged->unplug();
    // The order of this list is the order expected in the results. The entry with true beside its
    // model is a device the user may not open; the unplugged one must simply be passed over.
    VireoRpcInProcess root ({ modelWith (0x1D50, 0x0001),
                              modelOf ("not-rpc-interface.json"),
                              modelWith (0x0A1B, 0x0002),
                              unplugged,
                              { modelWith (0x1D50, 0x0005), true },
                              modelWith (0x1D50, 0x0003) });

    struct Case
    {
        uint16_t vendorID, productID;
        std::vector<uint16_t> found;
        unsigned denied;
    };
    // 0xFFFF matches any ID, and both filters must hold: product 2 exists, but under vendor
    // 0x0A1B, so 0x1D50:0x0002 finds nothing. Product 5 is the refused device and counts as denied
    // only when the filters let it through, which is why 0x1D50:0x0003 expects 0. The unplugged
    // product 4 is neither found nor counted.
    const Case cases[] = {
        { 0xFFFF, 0xFFFF, { 1, 2, 3 }, 1 }, { 0x1D50, 0xFFFF, { 1, 3 }, 1 },
        { 0xFFFF, 0x0002, { 2 }, 0 },       { 0x1D50, 0x0003, { 3 }, 0 },
        { 0x1D50, 0x0002, {}, 0 },          { 0x1D50, 0x6180, {}, 0 }, // the device without an RPC interface
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << std::hex << c.vendorID << ":" << c.productID);
        EXPECT_EQ (enumerate (root, c.vendorID, c.productID), c.found);
        // Must be read after the search, since the count belongs to the latest one: the first two
        // rows each give 1, not 1 and then 2.
        EXPECT_EQ (root.getDevicesDeniedAccess(), c.denied);
    }

    root.setDevices ({});
    EXPECT_TRUE (enumerate (root, 0xFFFF, 0xFFFF).empty());
}

TEST (RpcInProcess, OpenedDevicesCarryTheirIdentityAndReachTheirModel)
{
    // The test keeps its own pointers to the models so that it can read their transcripts and
    // unplug one while the device is open.
    auto sample = modelOf ("sample-device.json");
    auto minimal = modelOf ("minimal-two-ranges.json");
    VireoRpcInProcess root ({ sample, minimal });
    Held<VireoRpc::Enumerator> enumerator (root.EnumerateCompatibleDevices (0xFFFF, 0xFFFF));
    ASSERT_TRUE (enumerator->isValid());

    // A valid enumerator already stands on its first device; next() is called only to move on to
    // the second.
    Held<VireoRpc::UsbDevice> first (enumerator->getDevice());
    ASSERT_NE (first, nullptr);
    EXPECT_EQ (first->getVendorID(), 0x1D50);
    EXPECT_EQ (first->getProductID(), 0x6174);
    EXPECT_EQ (first->getDeviceReleaseNumber(), 0x0204);
    EXPECT_STREQ (first->getManufacturerName(), "Vireo Instruments");
    EXPECT_STREQ (first->getProductName(), "Vireo Sample Device");
    EXPECT_STREQ (first->getSerialNumber(), "VS-000123");
    EXPECT_TRUE (first->isValid());

    ASSERT_TRUE (enumerator->next());
    Held<VireoRpc::UsbDevice> second (enumerator->getDevice());
    ASSERT_NE (second, nullptr);
    EXPECT_EQ (second->getVendorID(), 0x0A1B);
    // A string the device does not have comes back as a null pointer, not as empty text, so
    // callers must check before using it.
    EXPECT_EQ (second->getManufacturerName(), nullptr);
    EXPECT_EQ (second->getProductName(), nullptr);
    EXPECT_EQ (second->getSerialNumber(), nullptr);

    // Requests reach the model the device was opened on.
    Held<VireoRpc::VireoProgrammer> programmer (root.getProgrammer (first.get()));
    ASSERT_NE (programmer, nullptr);
    EXPECT_EQ (programmer->getNumRanges(), 7u);
    // The two requests are the ones getProgrammer() sends, identify and description. The other
    // model is open too and its transcript is empty, so opening alone sends no request.
    EXPECT_EQ (sample->getTranscript().size(), 2u);
    EXPECT_TRUE (minimal->getTranscript().empty());

    // Unplugged: the open device fails its next request, and a new open fails.
    sample->unplug();
    VireoRpc::VireoProgrammer::ProgramState state;
    EXPECT_FALSE (programmer->programState (VireoRpc::VireoProgrammer::RangeCheck, state));
    // The failed request is what turns the device invalid; it was still valid when checked above.
    EXPECT_FALSE (first->isValid());
    EXPECT_EQ (VireoRpcInProcess::openDevice (sample), nullptr);
}

TEST (RpcInProcess, ASilentDeviceFailsTheReadAfterTheTimeOutInsteadOfHanging)
{
    Held<VireoRpc::UsbDevice> device (VireoRpcInProcess::openDevice (modelOf ("fault-silent-verify.json")));
    ASSERT_NE (device, nullptr);
    // This root lists no devices. getProgrammer() works on the device it is handed, wherever that
    // was opened.
    VireoRpcInProcess root;
    Held<VireoRpc::VireoProgrammer> programmer (root.getProgrammer (device.get()));
    ASSERT_NE (programmer, nullptr);

    VireoRpc::VireoProgrammer::Verify verify;
    // Discovery above succeeds, so the silence is met only here, at the verify request. The call
    // returns false and the device is invalid from then on.
    EXPECT_FALSE (programmer->getRange (0)->programmingVerify (verify));
    EXPECT_FALSE (device->isValid());
}

TEST (RpcInProcess, ThePlatformRootListsTheRegistry)
{
    auto sample = modelOf ("sample-device.json");
    // The registry is shared by the whole process, unlike the list given to a VireoRpcInProcess.
    // The flag again marks a device without access, so only the sample device is found.
    emu::InProcessRegistry::setDevices ({ sample, { modelOf ("slow-device.json"), true } });

    Held<VireoRpc> root (createPlatformRpc());
    ASSERT_NE (root, nullptr);
    EXPECT_EQ (enumerate (*root, 0xFFFF, 0xFFFF), (std::vector<uint16_t> { 0x6174 }));
    EXPECT_EQ (root->getDevicesDeniedAccess(), 1u);

    // Plugged in between two searches of the same root.
    emu::InProcessRegistry::setDevices ({ sample, modelOf ("minimal-two-ranges.json") });
    // The root was not created anew: it reads the registry at each search, and the denied count
    // falls back to 0 with it.
    EXPECT_EQ (enumerate (*root, 0xFFFF, 0xFFFF), (std::vector<uint16_t> { 0x6174, 0x00C3 }));
    EXPECT_EQ (root->getDevicesDeniedAccess(), 0u);

    // Besides checking the empty case, this keeps the shared registry from handing these devices
    // to tests that run later.
    emu::InProcessRegistry::clear();
    EXPECT_TRUE (enumerate (*root, 0xFFFF, 0xFFFF).empty());
    EXPECT_GT (root->getTimeStamp(), 0.0);
}
