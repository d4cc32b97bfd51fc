#include "InProcessRpc.h"

#include "VireoRpcMatch.h"

#include <chrono>

namespace
{

bool isRpcDevice (const emu::DeviceModel& model)
{
    const auto& usb = model.getDescription().usb;
    return isRpcInterface (usb.interfaceClass, usb.interfaceSubClass, usb.interfaceProtocol, usb.endpointCount,
                           usb.interfaceName.empty() ? nullptr : usb.interfaceName.c_str());
}

bool passes (uint16_t filter, uint16_t id)
{
    return filter == 0xFFFF || filter == id;
}

} // namespace

// A snapshot of the matching devices taken when the search starts.
class VireoRpcInProcess::Enumerator_InProcess : public VireoRpc::Enumerator
{
public:
    Enumerator_InProcess (std::vector<std::shared_ptr<emu::DeviceModel>> matching, std::shared_ptr<Session> s)
        : models (std::move (matching)), session (std::move (s))
    {
    }

    UsbDevice* getDevice() override
    {
        if (! isValid() || models[position]->isUnplugged())
            return nullptr;
        return new UsbDevice_InProcess (models[position], session);
    }

    bool next() override
    {
        if (isValid())
            ++position;
        return isValid();
    }

    bool isValid() const override { return position < models.size(); }

private:
    std::vector<std::shared_ptr<emu::DeviceModel>> models;
    std::shared_ptr<Session> session;
    size_t position = 0;
};

VireoRpc::Enumerator* VireoRpcInProcess::EnumerateCompatibleDevices (uint16_t vendorID, uint16_t productID)
{
    std::vector<std::shared_ptr<emu::DeviceModel>> matching;
    devicesDeniedAccess = 0;

    for (auto& device : listDevices())
    {
        if (device.model == nullptr || device.model->isUnplugged() || ! isRpcDevice (*device.model))
            continue;

        const auto& usb = device.model->getDescription().usb;
        if (! passes (vendorID, usb.vendorID) || ! passes (productID, usb.productID))
            continue;

        if (device.accessDenied)
            ++devicesDeniedAccess;
        else
            matching.push_back (device.model);
    }
    return new Enumerator_InProcess (std::move (matching), getSession());
}

double VireoRpcInProcess::getTimeStamp() const
{
    using namespace std::chrono;
    return duration<double> (steady_clock::now().time_since_epoch()).count();
}

VireoRpc::UsbDevice* VireoRpcInProcess::openDevice (std::shared_ptr<emu::DeviceModel> model)
{
    if (model == nullptr || model->isUnplugged())
        return nullptr;
    return new UsbDevice_InProcess (std::move (model));
}

VireoRpcInProcess::UsbDevice_InProcess::UsbDevice_InProcess (std::shared_ptr<emu::DeviceModel> modelToUse,
                                                             std::shared_ptr<Session> sessionToJoin)
    : UsbDevice_Core (std::move (sessionToJoin)), model (std::move (modelToUse))
{
    const auto& usb = model->getDescription().usb;
    vendorID = usb.vendorID;
    productID = usb.productID;
    deviceReleaseNumber = usb.releaseNumber;
    // A device without a string descriptor has a null name.
    auto text = [] (const std::string& value) { return copyString (value.empty() ? nullptr : value.c_str()); };
    manufacturerName = text (usb.manufacturer);
    productName = text (usb.product);
    serialNumber = text (usb.serial);
}

VireoRpcInProcess::UsbDevice_InProcess::~UsbDevice_InProcess()
{
    endTransfers();
}

void VireoRpcInProcess::UsbDevice_InProcess::finish (Transfer& transfer, bool completed, uint32_t actual, bool stalled)
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        transfer.completed = completed;
        transfer.stalled = stalled;
        transfer.actual = actual;
        finished.push_back (&transfer);
    }
    changed.notify_all();
}

bool VireoRpcInProcess::UsbDevice_InProcess::startTransfer (Transfer& transfer)
{
    enum
    {
        done,
        failed,
        stalled,
        pending
    } outcome = failed;
    uint32_t actual = 0;
    {
        const std::lock_guard<std::mutex> modelLock (model->getLock());
        if (transfer.in)
        {
            size_t length = 0;
            const auto result = model->sendIn (transfer.buffer, transfer.length, length);
            outcome = result == emu::DeviceModel::InResult::Data      ? done
                      : result == emu::DeviceModel::InResult::Pending ? pending
                      : result == emu::DeviceModel::InResult::Stalled ? stalled
                                                                      : failed;
            actual = (uint32_t) length;
        }
        else
        {
            size_t taken = 0;
            const auto result = model->receiveOut (transfer.buffer, transfer.length, taken);
            outcome = result == emu::DeviceModel::OutResult::Accepted  ? done
                      : result == emu::DeviceModel::OutResult::Pending ? pending
                      : result == emu::DeviceModel::OutResult::Stalled ? stalled
                                                                       : failed;
            actual = (uint32_t) taken;
        }
    }
    if (outcome == pending)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        outstanding.push_back (&transfer);
        return true;
    }
    finish (transfer, outcome == done, actual, outcome == stalled);
    return true;
}

void VireoRpcInProcess::UsbDevice_InProcess::clearHalts()
{
    const std::lock_guard<std::mutex> modelLock (model->getLock());
    model->clearHalt (true);
    model->clearHalt (false);
}

VireoRpcCore::UsbDevice_Core::Transfer* VireoRpcInProcess::UsbDevice_InProcess::waitForCompletion (int timeoutMs)
{
    // An unplug is only a flag on the model: looked at in short turns.
    constexpr auto turn = std::chrono::milliseconds (5);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    std::unique_lock<std::mutex> lock (mutex);
    for (;;)
    {
        if (model->isUnplugged())
            failOutstanding(); // as the bus does on a disconnect
        else
            retryOutstandingReads();
        if (! finished.empty())
        {
            auto* transfer = finished.front();
            finished.pop_front();
            return transfer;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return nullptr;
        changed.wait_for (lock, turn);
    }
}

void VireoRpcInProcess::UsbDevice_InProcess::abortTransfers()
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        failOutstanding();
    }
    changed.notify_all();
}

// A read the device had no reply for is offered again at every turn of the
// wait: a reply the device held back may have fallen due.
void VireoRpcInProcess::UsbDevice_InProcess::retryOutstandingReads()
{
    for (auto at = outstanding.begin(); at != outstanding.end();)
    {
        Transfer& transfer = **at;
        if (! transfer.in)
        {
            ++at;
            continue;
        }
        size_t length = 0;
        auto result = emu::DeviceModel::InResult::Pending;
        {
            const std::lock_guard<std::mutex> modelLock (model->getLock());
            result = model->sendIn (transfer.buffer, transfer.length, length);
        }
        if (result == emu::DeviceModel::InResult::Pending)
        {
            ++at;
            continue;
        }
        transfer.completed = result == emu::DeviceModel::InResult::Data;
        transfer.stalled = result == emu::DeviceModel::InResult::Stalled;
        transfer.actual = (uint32_t) length;
        finished.push_back (&transfer);
        at = outstanding.erase (at);
    }
}

void VireoRpcInProcess::UsbDevice_InProcess::failOutstanding()
{
    for (auto* transfer : outstanding)
    {
        transfer->completed = false;
        transfer->actual = 0;
        finished.push_back (transfer);
    }
    outstanding.clear();
}
