// The scenarios' bus for the in-process backend: the process-wide registry of
// models behind its createPlatformRpc().

#include "BackendHarness.h"
#include "InProcessPlatform.h"

namespace backendtest
{
namespace
{

class InProcessDevice final : public PluggedDevice
{
public:
    explicit InProcessDevice (std::shared_ptr<emu::DeviceModel> m) : model (std::move (m)) {}

    // Under the model's lock, which the backend holds whenever it calls the model.
    void withModel (const std::function<void (emu::DeviceModel&)>& fn) override
    {
        const std::lock_guard<std::mutex> lock (model->getLock());
        fn (*model);
    }
    void unplug() override { model->unplug(); }
    bool isPlugged() const override { return ! model->isUnplugged(); }

    const std::shared_ptr<emu::DeviceModel> model;
};

class InProcessBus final : public Bus
{
public:
    std::shared_ptr<PluggedDevice> plug (const emu::DeviceDescription& description) override
    {
        auto device = std::make_shared<InProcessDevice> (std::make_shared<emu::DeviceModel> (description));
        auto devices = emu::InProcessRegistry::getDevices();
        devices.emplace_back (device->model);
        emu::InProcessRegistry::setDevices (std::move (devices));
        return device;
    }

    void unplugAll() override
    {
        for (auto& device : emu::InProcessRegistry::getDevices())
            device.model->unplug();
        emu::InProcessRegistry::clear();
    }

    bool readsWaitForTheDevice() const override { return true; }
};

} // namespace

Bus& bus()
{
    static InProcessBus instance;
    return instance;
}

} // namespace backendtest
