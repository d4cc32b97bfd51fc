// What the Linux backend's enumeration does beyond the scenarios every backend
// passes (tests/backends): two openings of one device at once, and devices
// plugged in again.

#include "LinuxTestbed.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

using namespace linuxtest;

namespace
{

// A null serial is entered as "(null)", because building a std::string from a null pointer is
// undefined. The set drops order and duplicates: two devices with the same serial give one entry,
// so compare sizes separately where the number of devices matters.
std::set<std::string> serialsOf (const std::vector<Held<VireoRpc::UsbDevice>>& devices)
{
    std::set<std::string> serials;
    for (const auto& device : devices)
        serials.insert (device->getSerialNumber() != nullptr ? device->getSerialNumber() : "(null)");
    return serials;
}

} // namespace

using LinuxEnumeration = LinuxDeviceTest;

TEST_F (LinuxEnumeration, EnumeratorStaysOnItsDeviceUntilNext)
{
    plug (makeDescription (0x1D50, 0x6174, "A"));
    plug (makeDescription (0x1D50, 0x6174, "B"));
    auto root = makeRoot();

    Held<VireoRpc::Enumerator> enumerator (root->EnumerateCompatibleDevices (0xFFFF, 0xFFFF));
    ASSERT_NE (enumerator, nullptr);
    ASSERT_TRUE (enumerator->isValid());
    Held<VireoRpc::UsbDevice> first (enumerator->getDevice());
    ASSERT_NE (first, nullptr);
    EXPECT_EQ (first->getReferenceCount(), 1);
    // The kernel gives the interface to one handle at a time: a second opening
    // while the first holds it is refused, as busy.
    EXPECT_EQ (enumerator->getDevice(), nullptr);
    EXPECT_TRUE (enumerator->isBusy());
    // Copied into a string while the device is still held, so the comparisons below do not depend
    // on a pointer got from an object that is released on the next line.
    const std::string firstSerial = first->getSerialNumber();
    // This gives up the one reference counted above. The enumerator has not moved, so its next
    // getDevice() opens the same device again.
    first.reset();
    Held<VireoRpc::UsbDevice> again (enumerator->getDevice());
    ASSERT_NE (again, nullptr);
    EXPECT_FALSE (enumerator->isBusy());
    EXPECT_EQ (again->getSerialNumber(), firstSerial);

    // Which of the two devices comes first is not assumed: the test asks just that the second
    // serial differs from the first.
    EXPECT_TRUE (enumerator->next());
    Held<VireoRpc::UsbDevice> second (enumerator->getDevice());
    ASSERT_NE (second, nullptr);
    EXPECT_NE (second->getSerialNumber(), firstSerial);
    // Two devices allow one successful step; this second one runs past the end and leaves the
    // enumerator invalid.
    EXPECT_FALSE (enumerator->next());
    EXPECT_FALSE (enumerator->isValid());
    EXPECT_EQ (enumerator->getDevice(), nullptr);
}

TEST_F (LinuxEnumeration, UnpluggedAndReplugedDevicesFollowTheBus)
{
    const int slot = plug (makeDescription (0x1D50, 0x6174, "A"));
    auto root = makeRoot();
    // The vector is a temporary, so its devices are released at the end of this statement, before
    // the unplug.
    EXPECT_EQ (openAll (*root).size(), 1u);

    unplug (slot);
    EXPECT_EQ (openAll (*root).size(), 0u);

    // The same slot goes back in and the same root lists it, so the answer has to come from a new
    // look at the bus.
    ASSERT_TRUE (testbed().plug (slot));
    EXPECT_EQ (serialsOf (openAll (*root)), std::set<std::string> { "A" });
}

TEST_F (LinuxEnumeration, EachListedDeviceTellsWhereItSitsBeforeItIsOpenedAndAnewWhenPluggedInAgain)
{
    const int slot = plug (makeDescription (0x1D50, 0x6174, "A"));
    auto root = makeRoot();
    // The checks in here are EXPECT with a plain return, since ASSERT cannot be used in a function
    // that returns a value. On failure the place is an empty string.
    const auto placeListed = [&] {
        Held<VireoRpc::Enumerator> enumerator (root->EnumerateCompatibleDevices (0xFFFF, 0xFFFF));
        EXPECT_TRUE (enumerator != nullptr && enumerator->isValid());
        if (enumerator == nullptr || ! enumerator->isValid())
            return std::string();
        // Copied before next() is called, after which getLocation() gives an empty string.
        const std::string place = enumerator->getLocation();
        // The same the opened device tells, and where the testbed put it.
        Held<VireoRpc::UsbDevice> opened (enumerator->getDevice());
        EXPECT_NE (opened, nullptr);
        if (opened != nullptr)
        {
            EXPECT_EQ (place, std::string (opened->getLocation()));
        }
        // Both numbers are padded to three digits: bus 1, address 2 gives "001:002".
        char expected[16];
        std::snprintf (expected, sizeof (expected), "%03u:%03u", device (slot).getBusNumber(),
                       device (slot).getAddress());
        EXPECT_EQ (place, std::string (expected));
        EXPECT_FALSE (enumerator->next());
        EXPECT_STREQ (enumerator->getLocation(), "") << "past the last device";
        return place;
    };
    const auto first = placeListed();

    unplug (slot);
    ASSERT_TRUE (testbed().plug (slot));
    // If both calls failed they would return equal empty strings, and this check would fail as
    // well.
    EXPECT_NE (placeListed(), first) << "plugged in again, the device has a new address";
}
