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
    explicit Enumerator_InProcess (std::vector<std::shared_ptr<emu::DeviceModel>> matching)
        : models (std::move (matching))
    {
    }

    UsbDevice* getDevice() override { return isValid() ? openDevice (models[position]) : nullptr; }

    bool next() override
    {
        if (isValid())
            ++position;
        return isValid();
    }

    bool isValid() const override { return position < models.size(); }

private:
    std::vector<std::shared_ptr<emu::DeviceModel>> models;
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
    return new Enumerator_InProcess (std::move (matching));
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

VireoRpcInProcess::UsbDevice_InProcess::UsbDevice_InProcess (std::shared_ptr<emu::DeviceModel> modelToUse)
    : model (std::move (modelToUse))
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

bool VireoRpcInProcess::UsbDevice_InProcess::pipeWrite (const uint8_t* bytes, uint32_t length)
{
    return model->receiveOut (bytes, length);
}

bool VireoRpcInProcess::UsbDevice_InProcess::pipeRead (uint8_t* buffer, uint32_t maxLength, uint32_t& received)
{
    size_t length = 0;
    const auto result = model->sendIn (buffer, maxLength, length);
    received = (uint32_t) length;
    return result == emu::DeviceModel::InResult::Data;
}
