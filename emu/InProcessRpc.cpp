#include "InProcessRpc.h"

#include "VireoRpcMatch.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace
{

bool isRpcDevice (const emu::DeviceModel& model)
{
    const auto& usb = model.getDescription().usb;
    return isRpcInterface (usb.interfaceClass, usb.interfaceSubClass, usb.interfaceProtocol, usb.endpointCount,
                           usb.interfaceName.empty() ? nullptr : usb.interfaceName.c_str());
}

// The devices of this backend that have a model open, by model: as a system
// hands one device to one holder at a time, an enumeration does not open a
// model that one of them holds.
std::mutex holdersMutex;
std::map<const emu::DeviceModel*, int> holders;

void noteHolder (const emu::DeviceModel* model, int delta)
{
    const std::lock_guard<std::mutex> lock (holdersMutex);
    if ((holders[model] += delta) == 0)
        holders.erase (model);
}

bool isHeld (const emu::DeviceModel* model)
{
    const std::lock_guard<std::mutex> lock (holdersMutex);
    return holders.count (model) != 0;
}

} // namespace

// A snapshot of the matching devices taken when the search starts, each with
// where it sits: "port N" for the N-th device the bus lists.
class VireoRpcInProcess::Enumerator_InProcess : public VireoRpc::Enumerator
{
public:
    struct Match
    {
        std::shared_ptr<emu::DeviceModel> model;
        std::string location;
    };

    Enumerator_InProcess (std::vector<Match> matching, std::shared_ptr<Session> s)
        : matches (std::move (matching)), session (std::move (s))
    {
    }

    UsbDevice* getDevice() override
    {
        busy = false;
        if (! isValid() || matches[position].model->isUnplugged())
            return nullptr;
        busy = isHeld (matches[position].model.get());
        if (busy)
            return nullptr;
        return new UsbDevice_InProcess (matches[position].model, session, matches[position].location);
    }

    const char* getLocation() const override { return isValid() ? matches[position].location.c_str() : ""; }
    bool isBusy() const override { return busy; }

    bool next() override
    {
        busy = false;
        if (isValid())
            ++position;
        return isValid();
    }

    bool isValid() const override { return position < matches.size(); }

private:
    std::vector<Match> matches;
    std::shared_ptr<Session> session;
    size_t position = 0;
    bool busy = false;
};

VireoRpc::Enumerator* VireoRpcInProcess::EnumerateCompatibleDevices (uint16_t vendorID, uint16_t productID)
{
    std::vector<Enumerator_InProcess::Match> matching;
    devicesDeniedAccess = 0;

    const auto attached = listDevices();
    for (size_t port = 1; port <= attached.size(); ++port)
    {
        const auto& device = attached[port - 1];
        if (device.model == nullptr || device.model->isUnplugged() || ! isRpcDevice (*device.model))
            continue;

        const auto& usb = device.model->getDescription().usb;
        if (! passesFilter (vendorID, productID, usb.vendorID, usb.productID))
            continue;

        if (device.accessDenied)
            ++devicesDeniedAccess;
        else
            matching.push_back ({ device.model, "port " + std::to_string (port) });
    }
    return new Enumerator_InProcess (std::move (matching), getSession());
}

VireoRpc::UsbDevice* VireoRpcInProcess::openDevice (std::shared_ptr<emu::DeviceModel> model)
{
    if (model == nullptr || model->isUnplugged())
        return nullptr;
    return new UsbDevice_InProcess (std::move (model));
}

VireoRpcInProcess::UsbDevice_InProcess::UsbDevice_InProcess (std::shared_ptr<emu::DeviceModel> modelToUse,
                                                             std::shared_ptr<Session> sessionToJoin, std::string where)
    : UsbDevice_Core (std::move (sessionToJoin)), model (std::move (modelToUse))
{
    location = std::move (where);
    noteHolder (model.get(), 1);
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
    noteHolder (model.get(), -1);
}

void VireoRpcInProcess::UsbDevice_InProcess::finish (Transfer& transfer, bool completed, uint32_t actual, bool stalled)
{
    const std::lock_guard<std::mutex> lock (returned.lock);
    transfer.completed = completed;
    transfer.stalled = stalled;
    transfer.actual = actual;
    returned.addLocked (transfer);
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
    // One the device does not complete stays outstanding: under way, not come back.
    if (outcome != pending)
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
    const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);
    {
        std::unique_lock<std::mutex> lock (returned.lock);
        for (;;)
        {
            if (model->isUnplugged())
                failOutstanding(); // as the bus does on a disconnect
            else
                retryOutstandingReads();
            if (returned.anyLocked() || Clock::now() >= deadline)
                break;
            returned.arrived.wait_for (lock, turn);
        }
    }
    return returned.take();
}

void VireoRpcInProcess::UsbDevice_InProcess::abortTransfers()
{
    const std::lock_guard<std::mutex> lock (returned.lock);
    failOutstanding();
}

// A read the device had no reply for is offered again at every turn of the
// wait: a reply the device held back may have fallen due.
void VireoRpcInProcess::UsbDevice_InProcess::retryOutstandingReads()
{
    forEachOutstanding ([this] (Transfer& transfer) {
        if (! transfer.in)
            return;
        size_t length = 0;
        auto result = emu::DeviceModel::InResult::Pending;
        {
            const std::lock_guard<std::mutex> modelLock (model->getLock());
            result = model->sendIn (transfer.buffer, transfer.length, length);
        }
        if (result == emu::DeviceModel::InResult::Pending)
            return;
        transfer.completed = result == emu::DeviceModel::InResult::Data;
        transfer.stalled = result == emu::DeviceModel::InResult::Stalled;
        transfer.actual = (uint32_t) length;
        returned.addLocked (transfer);
    });
}

void VireoRpcInProcess::UsbDevice_InProcess::failOutstanding()
{
    forEachOutstanding ([this] (Transfer& transfer) {
        transfer.completed = false;
        transfer.actual = 0;
        returned.addLocked (transfer);
    });
}
