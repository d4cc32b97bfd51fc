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

bool passes (uint16_t filter, uint16_t id) { return filter == 0xFFFF || filter == id; }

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
    return new Enumerator_InProcess (std::move (matching), session);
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

VireoRpcInProcess::~VireoRpcInProcess()
{
    session->cancelTransfers();
}

void VireoRpcInProcess::cancelTransfers()
{
    session->cancelTransfers();
}

void VireoRpcInProcess::Session::add (UsbDevice_InProcess* device)
{
    const std::lock_guard<std::mutex> lock (mutex);
    devices.insert (device);
}

void VireoRpcInProcess::Session::remove (UsbDevice_InProcess* device)
{
    const std::lock_guard<std::mutex> lock (mutex);
    devices.erase (device);
}

void VireoRpcInProcess::Session::cancelTransfers()
{
    // A device leaving its destructor first removes itself under this lock.
    const std::lock_guard<std::mutex> lock (mutex);
    for (auto* device : devices)
        device->cancelTransfers();
}

VireoRpcInProcess::UsbDevice_InProcess::UsbDevice_InProcess (std::shared_ptr<emu::DeviceModel> modelToUse,
                                                             std::shared_ptr<Session> sessionToJoin)
    : model (std::move (modelToUse)), session (std::move (sessionToJoin))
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
    if (session != nullptr)
        session->add (this);
}

VireoRpcInProcess::UsbDevice_InProcess::~UsbDevice_InProcess()
{
    if (session != nullptr)
        session->remove (this);
}

void VireoRpcInProcess::UsbDevice_InProcess::cancelTransfers()
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        cancelled = true;
    }
    cancelledSignal.notify_all();
}

bool VireoRpcInProcess::UsbDevice_InProcess::waitUntilCut()
{
    // An unplug is only a flag on the model: looked at in short turns.
    constexpr auto turn = std::chrono::milliseconds (5);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (getTransferTimeoutMs());
    std::unique_lock<std::mutex> lock (mutex);
    while (! cancelled && ! model->isUnplugged() && std::chrono::steady_clock::now() < deadline)
        cancelledSignal.wait_for (lock, turn);
    return false;
}

bool VireoRpcInProcess::UsbDevice_InProcess::pipeWrite (const uint8_t* bytes, uint32_t length)
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (cancelled)
            return false;
    }
    emu::DeviceModel::OutResult result;
    {
        const std::lock_guard<std::mutex> lock (model->getLock());
        result = model->receiveOut (bytes, length);
    }
    if (result == emu::DeviceModel::OutResult::Pending)
        return waitUntilCut();
    return result == emu::DeviceModel::OutResult::Accepted;
}

bool VireoRpcInProcess::UsbDevice_InProcess::pipeRead (uint8_t* buffer, uint32_t maxLength, uint32_t& received)
{
    received = 0;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (cancelled)
            return false;
    }
    size_t length = 0;
    emu::DeviceModel::InResult result;
    {
        const std::lock_guard<std::mutex> lock (model->getLock());
        result = model->sendIn (buffer, maxLength, length);
    }
    if (result == emu::DeviceModel::InResult::Pending)
        return waitUntilCut();
    received = (uint32_t) length;
    return result == emu::DeviceModel::InResult::Data;
}
