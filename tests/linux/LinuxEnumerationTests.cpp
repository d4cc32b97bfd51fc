// Which emulated devices the backend lists, with which identity.

#include "LinuxTestbed.h"

#include <algorithm>
#include <cstring>
#include <set>

using namespace linuxtest;

namespace
{

std::set<std::string> serialsOf (const std::vector<Held<VireoRpc::UsbDevice>>& devices)
{
    std::set<std::string> serials;
    for (const auto& device : devices)
        serials.insert (device->getSerialNumber() != nullptr ? device->getSerialNumber() : "(null)");
    return serials;
}

} // namespace

using LinuxEnumeration = LinuxDeviceTest;

TEST_F (LinuxEnumeration, NoDeviceGivesAnEmptyButValidEnumerator)
{
    auto root = makeRoot();
    Held<VireoRpc::Enumerator> enumerator (root->EnumerateCompatibleDevices (0xFFFF, 0xFFFF));
    ASSERT_NE (enumerator, nullptr);
    EXPECT_FALSE (enumerator->isValid());
    EXPECT_EQ (enumerator->getDevice(), nullptr);
    EXPECT_FALSE (enumerator->next());
    EXPECT_EQ (root->getDevicesDeniedAccess(), 0u);
}

TEST_F (LinuxEnumeration, VendorAndProductFiltersWithWildcards)
{
    plug (makeDescription (0x1D50, 0x6174, "A"));
    plug (makeDescription (0x1D50, 0x6175, "B"));
    plug (makeDescription (0x1234, 0x6174, "C"));
    auto root = makeRoot();

    struct Case
    {
        uint16_t vendor, product;
        std::set<std::string> expected;
    };
    const Case cases[] = {
        { 0xFFFF, 0xFFFF, { "A", "B", "C" } },
        { 0x1D50, 0xFFFF, { "A", "B" } },
        { 0xFFFF, 0x6174, { "A", "C" } },
        { 0x1D50, 0x6174, { "A" } },
        { 0x1234, 0x6175, {} },
        { 0x9999, 0xFFFF, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << std::hex << "filter " << c.vendor << ":" << c.product);
        EXPECT_EQ (serialsOf (openAll (*root, c.vendor, c.product)), c.expected);
    }
}

TEST_F (LinuxEnumeration, OnlyRpcInterfacesAreListed)
{
    struct Case
    {
        const char* serial;
        void (*change) (emu::UsbIdentity&);
        bool listed;
    };
    const Case cases[] = {
        { "plain", [] (emu::UsbIdentity&) {}, true },
        { "subclass-ff", [] (emu::UsbIdentity& u) { u.interfaceSubClass = 0xFF; }, true },
        { "protocol-ff", [] (emu::UsbIdentity& u) { u.interfaceProtocol = 0xFF; }, true },
        { "bare-name", [] (emu::UsbIdentity& u) { u.interfaceName = "(RPC)"; }, true },
        { "class-fe", [] (emu::UsbIdentity& u) { u.interfaceClass = 0xFE; }, false },
        { "subclass-45", [] (emu::UsbIdentity& u) { u.interfaceSubClass = 0x45; }, false },
        { "protocol-01", [] (emu::UsbIdentity& u) { u.interfaceProtocol = 0x01; }, false },
        { "three-endpoints", [] (emu::UsbIdentity& u) { u.endpointCount = 3; }, false },
        { "one-endpoint", [] (emu::UsbIdentity& u) { u.endpointCount = 1; }, false },
        { "no-suffix", [] (emu::UsbIdentity& u) { u.interfaceName = "Vireo Update"; }, false },
        { "later-suffix", [] (emu::UsbIdentity& u) { u.interfaceName = "Vireo Update (RPC) (v2)"; }, false },
        { "lower-case", [] (emu::UsbIdentity& u) { u.interfaceName = "Vireo Update (rpc)"; }, false },
        { "no-name", [] (emu::UsbIdentity& u) { u.interfaceName.clear(); }, false },
    };

    std::set<std::string> expected;
    for (const auto& c : cases)
    {
        auto description = makeDescription (0x1D50, 0x6174, c.serial);
        c.change (description.usb);
        plug (description);
        if (c.listed)
            expected.insert (c.serial);
    }

    auto root = makeRoot();
    EXPECT_EQ (serialsOf (openAll (*root)), expected);
    EXPECT_EQ (root->getDevicesDeniedAccess(), 0u);
}

TEST_F (LinuxEnumeration, IdentityIsReadAsEightBitTexts)
{
    auto description = makeDescription (0x0A1B, 0x00C3, "SN\xE9-1");
    description.usb.releaseNumber = 0x0117;
    description.usb.manufacturer.clear();
    description.usb.product = "Caf\xE9 Synth \xFF";
    description.usb.interfaceName = "Mise \xE0 jour (RPC)";
    plug (description);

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

TEST_F (LinuxEnumeration, EnumeratorStaysOnItsDeviceUntilNext)
{
    plug (makeDescription (0x1D50, 0x6174, "A"));
    plug (makeDescription (0x1D50, 0x6174, "B"));
    auto root = makeRoot();

    Held<VireoRpc::Enumerator> enumerator (root->EnumerateCompatibleDevices (0xFFFF, 0xFFFF));
    ASSERT_NE (enumerator, nullptr);
    ASSERT_TRUE (enumerator->isValid());
    Held<VireoRpc::UsbDevice> first (enumerator->getDevice());
    Held<VireoRpc::UsbDevice> again (enumerator->getDevice());
    ASSERT_NE (first, nullptr);
    ASSERT_NE (again, nullptr);
    EXPECT_NE (first.get(), again.get());
    EXPECT_STREQ (first->getSerialNumber(), again->getSerialNumber());
    EXPECT_EQ (first->getReferenceCount(), 1);

    EXPECT_TRUE (enumerator->next());
    Held<VireoRpc::UsbDevice> second (enumerator->getDevice());
    ASSERT_NE (second, nullptr);
    EXPECT_STRNE (first->getSerialNumber(), second->getSerialNumber());
    EXPECT_FALSE (enumerator->next());
    EXPECT_FALSE (enumerator->isValid());
    EXPECT_EQ (enumerator->getDevice(), nullptr);
}

TEST_F (LinuxEnumeration, UnpluggedAndReplugedDevicesFollowTheBus)
{
    const int slot = plug (makeDescription (0x1D50, 0x6174, "A"));
    auto root = makeRoot();
    EXPECT_EQ (openAll (*root).size(), 1u);

    unplug (slot);
    EXPECT_EQ (openAll (*root).size(), 0u);

    ASSERT_TRUE (testbed().plug (slot));
    EXPECT_EQ (serialsOf (openAll (*root)), std::set<std::string> { "A" });
}
