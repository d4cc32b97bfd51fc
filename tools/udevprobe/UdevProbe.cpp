// vireo-udev-probe: tells udev whether a USB device carries the update
// interface, so that the rule opens to the user at the computer only such
// devices and not every device with a vendor-specific interface (serial, CAN
// and network adapters, phones, modems).
//
//     vireo-udev-probe DEVPATH
//
// DEVPATH is the device's path below /sys as the kernel gives it to udev
// ("%p", /devices/.../usb1/1-4). The probe prints "1" when the device has an
// interface the program would take for its update interface, "0" when it has
// none (or cannot be asked), and exits 0; wrong use exits 2 and prints nothing
// on standard output.
//
// It decides as the program's Linux backend does, with the backend's own code:
// the interfaces' descriptors come from the copy the kernel keeps (no device
// I/O; all configurations, since udev may run before the kernel has chosen
// one), and each candidate's name is read from the device itself, because on
// the device's add event the kernel may not have announced its interfaces and
// their names in sysfs yet. udev runs the probe as root for every device with
// such an interface and waits for it: every request has a short time-out and
// all of them together a deadline, and a device that does not answer is not
// taken.

#include "VireoRpcLinux.h"

#include <libusb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

constexpr unsigned requestTimeoutMs = 500;
constexpr auto stringsDeadline = std::chrono::milliseconds (1500);
constexpr size_t maxDevpathLength = 4096;

// A path the kernel gives: below /devices, made of plain names. Anything else
// (a relative path, "..", characters no kernel name has) is refused.
bool isKernelDevpath (const std::string& devpath)
{
    if (devpath.size() > maxDevpathLength || devpath.rfind ("/devices/", 0) != 0)
        return false;
    for (const char c : devpath)
        if (! ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.'
               || c == ':' || c == '-' || c == '_' || c == '+'))
            return false;
    return devpath.find ("/./") == std::string::npos && devpath.find ("/../") == std::string::npos
           && devpath.find ("//") == std::string::npos && devpath.back() != '.' && devpath.back() != '/';
}

// A small decimal number from a sysfs attribute ("3\n"); false when the file
// is missing or holds anything else.
bool readNumberAttribute (const std::string& path, unsigned maximum, unsigned& value)
{
    const int fd = ::open (path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[16] = {};
    const ssize_t length = ::read (fd, text, sizeof (text) - 1);
    ::close (fd);
    if (length <= 0)
        return false;

    char* end = nullptr;
    errno = 0;
    const unsigned long number = std::strtoul (text, &end, 10);
    if (end == text || errno != 0 || number > maximum || (*end != '\n' && *end != 0))
        return false;
    value = (unsigned) number;
    return true;
}

// Whether the device libusb lists at this bus and address carries the update
// interface.
bool carriesUpdateInterface (libusb_device* device)
{
    libusb_device_descriptor descriptor;
    if (libusb_get_device_descriptor (device, &descriptor) != LIBUSB_SUCCESS)
        return false;

    std::vector<VireoRpcLinux::InterfaceLayout> candidates;
    for (uint8_t index = 0; index < descriptor.bNumConfigurations; ++index)
    {
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_config_descriptor (device, index, &config) != LIBUSB_SUCCESS || config == nullptr)
            continue;
        const auto found = VireoRpcLinux::findCandidateInterfaces (device, *config);
        libusb_free_config_descriptor (config);
        std::copy_if (found.begin(), found.end(), std::back_inserter (candidates),
                      [] (const auto& candidate) { return ! VireoRpcLinux::isNamedOtherwise (candidate); });
    }
    if (candidates.empty())
        return false; // no interface to ask for its name: the device is not opened

    libusb_device_handle* handle = nullptr;
    if (libusb_open (device, &handle) != LIBUSB_SUCCESS)
        return false;
    VireoRpcLinux::StringReader_Linux strings (handle, requestTimeoutMs,
                                               std::chrono::steady_clock::now() + stringsDeadline);
    const bool named = strings.findNamed (candidates) != nullptr;
    libusb_close (handle);
    return named;
}

bool probe (unsigned bus, unsigned address)
{
    libusb_context* context = nullptr;
    if (libusb_init (&context) != LIBUSB_SUCCESS)
        return false;

    bool found = false;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list (context, &list);
    for (ssize_t i = 0; i < count; ++i)
        if (libusb_get_bus_number (list[i]) == bus && libusb_get_device_address (list[i]) == address)
        {
            found = carriesUpdateInterface (list[i]);
            break;
        }
    if (count >= 0)
        libusb_free_device_list (list, 1);
    libusb_exit (context);
    return found;
}

} // namespace

int main (int argc, char** argv)
{
    if (argc != 2 || ! isKernelDevpath (argv[1]))
    {
        std::fputs ("usage: vireo-udev-probe DEVPATH (the device's kernel path, /devices/...)\n", stderr);
        return 2;
    }

    const std::string device = std::string ("/sys") + argv[1];
    unsigned bus = 0, address = 0;
    const bool known = readNumberAttribute (device + "/busnum", 255, bus)
                       && readNumberAttribute (device + "/devnum", 127, address);
    std::puts (known && probe (bus, address) ? "1" : "0");
    return 0;
}
