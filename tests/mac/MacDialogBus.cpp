// The dialog tests' device registry (InProcessPlatform.h) over the emulated
// IOKit instead of the in-process bus: a test program that links this and the
// macOS backend runs the dialog's scenarios through VireoRpcMac. Devices the
// registry lists are plugged into the emulated registry; devices it no longer
// lists are unplugged. A device listed as denying access is one whose interface
// another program holds open.

#include "MacDialogBus.h"

#include "InProcessPlatform.h"
#include "MacUsbBus.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace emu
{
namespace
{

std::mutex registryLock;
std::vector<InProcessDevice> listed;
std::map<const DeviceModel*, std::shared_ptr<mac::PluggedDevice>> plugged;
bool startUnconfigured = false;

} // namespace

void macdialog::setDevicesStartUnconfigured (bool unconfigured)
{
    const std::lock_guard<std::mutex> lock (registryLock);
    startUnconfigured = unconfigured;
}

void InProcessRegistry::setDevices (std::vector<InProcessDevice> devices)
{
    const std::lock_guard<std::mutex> lock (registryLock);
    for (auto entry = plugged.begin(); entry != plugged.end();)
    {
        const bool stays = std::any_of (devices.begin(), devices.end(),
                                        [&entry] (const InProcessDevice& d) { return d.model.get() == entry->first; });
        if (stays)
            ++entry;
        else
        {
            entry->second->unplug();
            entry = plugged.erase (entry);
        }
    }

    for (const auto& device : devices)
    {
        if (device.model == nullptr || plugged.count (device.model.get()) != 0)
            continue;
        mac::DeviceOptions options;
        options.interfaceHeldElsewhere = device.accessDenied;
        options.startsUnconfigured = startUnconfigured;
        plugged[device.model.get()] = mac::Bus::plug (device.model, options);
    }
    listed = std::move (devices);
}

std::vector<InProcessDevice> InProcessRegistry::getDevices()
{
    const std::lock_guard<std::mutex> lock (registryLock);
    return listed;
}

} // namespace emu
