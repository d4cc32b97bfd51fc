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
    EXPECT_EQ (getDevicesDeniedAccess (*root), 1u);

    // The count belongs to the latest enumeration.
    ASSERT_EQ (chmod (device (locked).getNodePath().c_str(), 0666), 0);
    devices.clear();
    {
        WithoutFileOverride asUser;
        devices = openAll (*root);
    }
    EXPECT_EQ (devices.size(), 2u);
    EXPECT_EQ (getDevicesDeniedAccess (*root), 0u);
}
