// A compatible device the user may not open is counted, not listed.

#include "LinuxTestbed.h"
#include "VireoRpcPlatform.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace linuxtest;

namespace
{

// Takes away, for the calling thread only, the capabilities that let root
// open any file, so that the node's mode bites as it does for a user.
class WithoutFileOverride
{
public:
    WithoutFileOverride()
    {
        header.version = _LINUX_CAPABILITY_VERSION_3;
        if (syscall (SYS_capget, &header, saved) != 0)
            return;
        __user_cap_data_struct reduced[2] = { saved[0], saved[1] };
        const unsigned mask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
        reduced[0].effective &= ~mask;
        changed = syscall (SYS_capset, &header, reduced) == 0;
    }

    ~WithoutFileOverride()
    {
        if (changed)
            syscall (SYS_capset, &header, saved);
    }

private:
    __user_cap_header_struct header {};
    __user_cap_data_struct saved[2] {};
    bool changed = false;
};

} // namespace

using LinuxAccess = LinuxDeviceTest;

TEST_F (LinuxAccess, DeviceWithoutPermissionIsCountedAsDenied)
{
    const int locked = plug (makeDescription (0x1D50, 0x6174, "locked"));
    plug (makeDescription (0x1D50, 0x6174, "open"));
    auto notOurs = makeDescription (0x1D50, 0x6174, "other");
    notOurs.usb.interfaceClass = 0x08;
    const int other = plug (notOurs);
    ASSERT_EQ (chmod (device (locked).getNodePath().c_str(), 0), 0);
    ASSERT_EQ (chmod (device (other).getNodePath().c_str(), 0), 0);

    auto root = makeRoot();
    std::vector<Held<VireoRpc::UsbDevice>> devices;
    {
        WithoutFileOverride asUser;
        devices = openAll (*root);
    }
    ASSERT_EQ (devices.size(), 1u);
    EXPECT_STREQ (devices[0]->getSerialNumber(), "open");
    // Only the compatible one counts; the other device is not ours anyway.
    EXPECT_EQ (root->getDevicesDeniedAccess(), 1u);

    // The count belongs to the latest enumeration.
    ASSERT_EQ (chmod (device (locked).getNodePath().c_str(), 0666), 0);
    devices.clear();
    {
        WithoutFileOverride asUser;
        devices = openAll (*root);
    }
    EXPECT_EQ (devices.size(), 2u);
    EXPECT_EQ (root->getDevicesDeniedAccess(), 0u);
}

// Vendor-specific interfaces with two bulk endpoints are common (serial
// adapters, debug probes): a locked device counts as ours only when the name
// the kernel shows for its interface says so.
TEST_F (LinuxAccess, OnlyRpcNamedInterfacesCountAsDenied)
{
    struct Case
    {
        const char* what;
        uint8_t subClass, protocol;
        const char* interfaceName; // empty: the interface has no name
        bool counted;
    };
    const Case cases[] = {
        { "serial adapter FF/FF/FF", 0xFF, 0xFF, "USB Serial Converter", false },
        { "vendor interface FF/44/00 named otherwise", 0x44, 0x00, "Vireo Update", false },
        { "interface without a name", 0xFF, 0xFF, "", false },
        { "RPC interface FF/FF/FF", 0xFF, 0xFF, "Vireo Update (RPC)", true },
        { "RPC interface FF/44/FF", 0x44, 0xFF, "Keyboard (RPC)", true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto description = makeDescription (0x0403, 0x6001, c.what);
        description.usb.interfaceSubClass = c.subClass;
        description.usb.interfaceProtocol = c.protocol;
        description.usb.interfaceName = c.interfaceName;
        const int slot = plug (description);
        ASSERT_EQ (chmod (device (slot).getNodePath().c_str(), 0), 0);

        auto root = makeRoot();
        std::vector<Held<VireoRpc::UsbDevice>> devices;
        {
            WithoutFileOverride asUser;
            devices = openAll (*root);
        }
        EXPECT_TRUE (devices.empty());
        EXPECT_EQ (root->getDevicesDeniedAccess(), c.counted ? 1u : 0u);

        // Open to the user, the same device is listed exactly when it is ours.
        ASSERT_EQ (chmod (device (slot).getNodePath().c_str(), 0666), 0);
        {
            WithoutFileOverride asUser;
            devices = openAll (*root);
        }
        EXPECT_EQ (devices.size(), c.counted ? 1u : 0u);
        EXPECT_EQ (root->getDevicesDeniedAccess(), 0u);
        devices.clear();
        unplug (slot);
    }
}
