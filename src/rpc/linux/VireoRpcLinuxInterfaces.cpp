// Which devices the Linux backend takes for its own: the candidate interfaces
// of a configuration and the names the device gives them. The udev probe links
// this file alone (with the core's string decoding), not the backend.

#include "VireoRpcLinux.h"

#include "VireoRpcMatch.h"

#include <libusb.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace
{

constexpr uint16_t fallbackLanguage = 0x0409; // US English, when the device lists none
constexpr int maxDescriptorBytes = 255;

// Where the kernel shows what it read of a device's interfaces: one directory
// per interface, named after bus, port path, configuration and interface
// ("1-4.2:1.0"), readable by anyone.
constexpr const char* sysfsUsbDevices = "/sys/bus/usb/devices/";
constexpr int maxPortDepth = 7; // USB allows at most seven tiers

// The interface's name as the kernel read it from the device when it was
// configured (UTF-8), known without opening the device: so also for a device
// the user may not open. Empty when sysfs does not have it (an interface
// without a name, a root hub, a configuration not chosen, an interface the
// kernel has not announced yet, or no sysfs at all).
std::string readSysfsInterfaceName (libusb_device* device, uint8_t configurationValue, int interfaceNumber)
{
    uint8_t ports[maxPortDepth] = {};
    const int depth = libusb_get_port_numbers (device, ports, maxPortDepth);
    if (depth <= 0)
        return {};

    std::string path = sysfsUsbDevices + std::to_string (libusb_get_bus_number (device)) + "-";
    for (int i = 0; i < depth; ++i)
        path += (i == 0 ? "" : ".") + std::to_string (ports[i]);
    path += ":" + std::to_string (configurationValue) + "." + std::to_string (interfaceNumber) + "/interface";

    std::ifstream attribute (path, std::ios::binary);
    std::string name;
    if (! std::getline (attribute, name))
        return {};
    return name;
}

} // namespace

std::vector<VireoRpcLinux::InterfaceLayout>
VireoRpcLinux::findCandidateInterfaces (libusb_device* device, const libusb_config_descriptor& config)
{
    std::vector<InterfaceLayout> candidates;
    for (int i = 0; i < config.bNumInterfaces; ++i)
    {
        const libusb_interface& interface = config.interface[i];
        if (interface.num_altsetting < 1)
            continue;

        const libusb_interface_descriptor& setting = interface.altsetting[0];
        // The name is checked once it is read; here every other part of the rule.
        if (setting.iInterface == 0
            || ! isRpcInterfaceDescriptor (setting.bInterfaceClass, setting.bInterfaceSubClass,
                                           setting.bInterfaceProtocol, setting.bNumEndpoints))
            continue;

        InterfaceLayout layout;
        for (int e = 0; e < setting.bNumEndpoints; ++e)
        {
            const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
            if ((endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK)
                continue;
            if ((endpoint.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN)
                layout.inEndpoint = endpoint.bEndpointAddress;
            else
                layout.outEndpoint = endpoint.bEndpointAddress;
        }
        if (layout.inEndpoint == 0 || layout.outEndpoint == 0)
            continue; // two endpoints, but not one bulk IN and one bulk OUT

        layout.interfaceNumber = setting.bInterfaceNumber;
        layout.stringIndex = setting.iInterface;
        layout.sysfsName = readSysfsInterfaceName (device, config.bConfigurationValue, setting.bInterfaceNumber);
        candidates.push_back (layout);
    }
    return candidates;
}

bool VireoRpcLinux::isNamedOtherwise (const InterfaceLayout& candidate)
{
    return ! candidate.sysfsName.empty() && ! isRpcInterfaceName (candidate.sysfsName.c_str());
}

//==============================================================================
VireoRpcLinux::StringReader_Linux::StringReader_Linux (libusb_device_handle* h, unsigned timeoutMs,
                                                       std::chrono::steady_clock::time_point until)
    : handle (h), requestTimeoutMs (std::max (timeoutMs, 1u)), deadline (until)
{
}

size_t VireoRpcLinux::StringReader_Linux::request (uint8_t index, uint16_t languageID, uint8_t* buffer, size_t size)
{
    if (silent)
        return 0;

    // libusb takes 0 for "no time-out": every request gets at least 1 ms.
    unsigned timeoutMs = requestTimeoutMs;
    if (deadline != std::chrono::steady_clock::time_point::max())
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline
                                                                                 - std::chrono::steady_clock::now());
        if (left.count() < 1)
        {
            silent = true;
            return 0;
        }
        timeoutMs = (unsigned) std::min<long long> (timeoutMs, left.count());
    }

    const int received = libusb_control_transfer (handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                                  (uint16_t) ((LIBUSB_DT_STRING << 8) | index), languageID, buffer,
                                                  (uint16_t) size, timeoutMs);
    if (received == LIBUSB_ERROR_TIMEOUT)
        silent = true;
    return received > 0 ? (size_t) received : 0;
}

std::unique_ptr<char[]> VireoRpcLinux::StringReader_Linux::read (uint8_t index)
{
    if (index == 0)
        return nullptr;

    if (language == 0)
    {
        unsigned char languages[maxDescriptorBytes] = {};
        const size_t length = request (0, 0, languages, sizeof (languages));
        language = UsbDevice_Core::decodeFirstLanguage (languages, length);
        if (language == 0)
            language = fallbackLanguage;
    }

    unsigned char buffer[maxDescriptorBytes] = {};
    const size_t received = request (index, language, buffer, sizeof (buffer));
    return UsbDevice_Core::decodeString (buffer, received);
}

const VireoRpcLinux::InterfaceLayout*
VireoRpcLinux::StringReader_Linux::findNamed (const std::vector<InterfaceLayout>& candidates)
{
    for (const auto& candidate : candidates)
    {
        const auto name = read (candidate.stringIndex);
        if (isRpcInterfaceName (name.get()))
            return &candidate;
        if (silent)
            break;
    }
    return nullptr;
}
