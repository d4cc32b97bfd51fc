/*
 * Supplies a root whose searches read a process-wide device list guarded by one lock. Setting the
 * devices replaces the whole list, and each search works on its own copy.
 */
#include "InProcessPlatform.h"

#include "VireoRpcPlatform.h"

#include <mutex>

namespace emu
{
namespace
{

std::mutex registryLock;

std::vector<InProcessDevice>& registeredDevices()
{
    // Built on first use, so static initialisers elsewhere can already call this. Callers hold
    // registryLock while they use the reference.
    static std::vector<InProcessDevice> devices;
    return devices;
}

// The root the program gets: its bus is the registry.
class RegistryRpc : public VireoRpcInProcess
{
protected:
    std::vector<InProcessDevice> listDevices() const override { return InProcessRegistry::getDevices(); }
};

} // namespace

void InProcessRegistry::setDevices (std::vector<InProcessDevice> devices)
{
    const std::lock_guard<std::mutex> lock (registryLock);
    registeredDevices() = std::move (devices);
}

std::vector<InProcessDevice> InProcessRegistry::getDevices()
{
    const std::lock_guard<std::mutex> lock (registryLock);
    return registeredDevices();
}

} // namespace emu

VireoRpc* createPlatformRpc()
{
    return new emu::RegistryRpc();
}
