#pragma once

// The in-process backend: an RPC root whose devices are emulated device models in
// the same process. Its devices carry the core's three pipe primitives straight to
// their model, so the core's framing, the programmer and everything above run
// unchanged against the model. Used by the tests and benchmarks of the RPC layer
// and, through InProcessPlatform.h, by the dialog's tests.
//
// Ownership: the root and the enumerator hold their models through shared
// pointers, and so does every device opened from them, so a test can keep a model
// to inspect its memory and transcript, or to unplug it, while the program holds
// the device.

#include "DeviceModel.h"
#include "VireoRpcCore.h"

#include <memory>
#include <vector>

namespace emu
{

// One attached device as the in-process bus lists it.
struct InProcessDevice
{
    InProcessDevice (std::shared_ptr<DeviceModel> modelToList, bool isAccessDenied = false)
        : model (std::move (modelToList)), accessDenied (isAccessDenied)
    {
    }

    std::shared_ptr<DeviceModel> model;
    // The device is there but the user may not open it: it matches, is counted by
    // getDevicesDeniedAccess() and is skipped by the enumeration.
    bool accessDenied = false;
};

} // namespace emu

class VireoRpcInProcess : public VireoRpcCore
{
public:
    class Enumerator_InProcess;
    class UsbDevice_InProcess;
    class UsbDevice_SimulatedBus;  // SimulatedBus.h

    VireoRpcInProcess() = default;
    explicit VireoRpcInProcess (std::vector<emu::InProcessDevice> attached) : devices (std::move (attached)) {}

    // Changes what later enumerations see (plugging and unplugging devices between
    // searches); devices already opened keep their models.
    void setDevices (std::vector<emu::InProcessDevice> attached) { devices = std::move (attached); }

    // Lists, in order, the attached devices that are not unplugged, whose IDs pass
    // the filters (0xFFFF matches any) and whose interface is an RPC interface
    // (isRpcInterface). Never null.
    Enumerator* EnumerateCompatibleDevices (uint16_t vendorID, uint16_t productID) override;
    // Seconds on the steady clock.
    double getTimeStamp() const override;

    // Matching devices the most recent enumeration skipped because access was denied.
    unsigned getDevicesDeniedAccess() const { return devicesDeniedAccess; }

    // Opens a device on a model directly, with one reference for the caller; null
    // when the model is unplugged.
    static UsbDevice* openDevice (std::shared_ptr<emu::DeviceModel> model);

protected:
    // The devices attached now; the registry-backed root of InProcessPlatform.cpp
    // overrides it.
    virtual std::vector<emu::InProcessDevice> listDevices() const { return devices; }

private:
    std::vector<emu::InProcessDevice> devices;
    unsigned devicesDeniedAccess = 0;
};

// A device whose pipes end in a model. A read that finds no reply pending fails:
// the model answers every request synchronously while the request is written, so
// a reply that is not there now will never come (a silent device, or a read
// without a request), and waiting would hang the caller for ever.
class VireoRpcInProcess::UsbDevice_InProcess : public VireoRpcCore::UsbDevice_Core
{
public:
    explicit UsbDevice_InProcess (std::shared_ptr<emu::DeviceModel> modelToUse);

    const std::shared_ptr<emu::DeviceModel>& getModel() const { return model; }

protected:
    bool pipeWrite (const uint8_t* bytes, uint32_t length) override;
    bool pipeRead (uint8_t* buffer, uint32_t maxLength, uint32_t& received) override;
    // Nothing to discard: the model drops an unsent reply tail when the next request arrives.
    bool pipeFlushRead() override { return true; }

private:
    std::shared_ptr<emu::DeviceModel> model;
};
