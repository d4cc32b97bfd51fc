// The unplug matrix on the in-process bus: every request of the update, before
// it and during it; and the silent-device matrix: every request of the update
// meeting a device that stops answering in its middle.

#include "UnplugMatrix.h"

namespace
{
// The device model plugged straight into the in-process bus; plugged in again it
// keeps what was programmed, as a device's memory does.
class InProcessBus final : public UnplugMatrix::Bus
{
public:
    ~InProcessBus() override { emu::InProcessRegistry::clear(); }

    const char* name() const override { return "in-process"; }

    void plug (const emu::DeviceDescription& description) override
    {
        model = std::make_shared<emu::DeviceModel> (description);
        emu::InProcessRegistry::setDevices ({ emu::InProcessDevice (model) });
    }

    void replug() override { DialogTesting::replug (*model); }
    bool isGone() override { return model->isUnplugged(); }
    std::vector<emu::TranscriptEntry> transcript() override
    {
        const std::lock_guard<std::mutex> lock (model->getLock());
        return model->getTranscript();
    }
    std::vector<uint8_t> memory (size_t rangeIndex) override
    {
        const std::lock_guard<std::mutex> lock (model->getLock());
        return model->getRangeMemory (rangeIndex);
    }

private:
    std::shared_ptr<emu::DeviceModel> model;
};
} // namespace

TEST (DialogUnplugMatrix, EveryRequestOfAnUpdateCanLoseTheDevice)
{
    InProcessBus bus;
    UnplugMatrix::run (bus, [] (const auto&) { return std::vector<size_t>(); });
}

TEST (DialogSilentDeviceMatrix, EveryRequestOfAnUpdateCanMeetADeviceThatStopsAnswering)
{
    InProcessBus bus;
    UnplugMatrix::run (bus, [] (const auto&) { return std::vector<size_t>(); }, { UnplugMatrix::Way::silent });
}
