// The scenarios' bus for the macOS backend: the emulated IOKit registry.

#include "BackendHarness.h"
#include "MacUsbBus.h"

namespace backendtest
{
namespace
{

// Adapts the emulated IOKit bus to the interfaces that the scenarios use. MacBus plugs a
// description into that bus and wraps the device it gets back in a MacDevice, which forwards its
// calls there; the pointer to that device is the only state kept here.
class MacDevice final : public PluggedDevice
{
public:
    explicit MacDevice (std::shared_ptr<emu::mac::PluggedDevice> d) : device (std::move (d)) {}

    void withModel (const std::function<void (emu::DeviceModel&)>& fn) override { device->withModel (fn); }
    void unplug() override { device->unplug(); }
    bool isPlugged() const override { return device->isPlugged(); }
    size_t countTransfersUnderWay() const override { return device->countTransfersUnderWay(); }
    std::optional<size_t> mostTransfersUnderWay() const override { return device->mostTransfersUnderWay(); }

private:
    // Shared ownership keeps the emulated device alive for calls made after unplug() or
    // unplugAll().
    const std::shared_ptr<emu::mac::PluggedDevice> device;
};

class MacBus final : public Bus
{
public:
    std::shared_ptr<PluggedDevice> plug (const emu::DeviceDescription& description) override
    {
        return std::make_shared<MacDevice> (emu::mac::Bus::plug (description));
    }

    void unplugAll() override { emu::mac::Bus::unplugAll(); }
    bool readsWaitForTheDevice() const override { return true; }
};

} // namespace

Bus& bus()
{
    static MacBus instance;
    return instance;
}

} // namespace backendtest
