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
#include <string>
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
    class UsbDevice_SimulatedBus; // SimulatedBus.h

    VireoRpcInProcess() = default;
    explicit VireoRpcInProcess (std::vector<emu::InProcessDevice> attached) : devices (std::move (attached)) {}

    // Changes what later enumerations see (plugging and unplugging devices between
    // searches); devices already opened keep their models.
    void setDevices (std::vector<emu::InProcessDevice> attached) { devices = std::move (attached); }

    // Lists, in order, the attached devices that are not unplugged, whose IDs pass
    // the filters (0xFFFF matches any) and whose interface is an RPC interface
    // (isRpcInterface). Never null.
    Enumerator* EnumerateCompatibleDevices (uint16_t vendorID, uint16_t productID) override;

    // Matching devices the most recent enumeration skipped because access was denied.
    unsigned getDevicesDeniedAccess() const override { return devicesDeniedAccess; }

    // Opens a device on a model directly, without a root, with one reference for
    // the caller; null when the model is unplugged.
    static UsbDevice* openDevice (std::shared_ptr<emu::DeviceModel> model);

protected:
    // The devices attached now; the registry-backed root of InProcessPlatform.cpp
    // overrides it.
    virtual std::vector<emu::InProcessDevice> listDevices() const { return devices; }

private:
    std::vector<emu::InProcessDevice> devices;
    unsigned devicesDeniedAccess = 0;
};

// A device whose pipes end in a model. The model answers every request while the
// request is written; a transfer it does not complete (a read with no reply
// pending, or any transfer once the device has stopped answering) stays under
// way as it does on a real bus, until it is aborted or the device is unplugged.
// A read still under way is offered to the model again every few milliseconds
// while the host waits, so that a reply the model held back arrives once due.
// Calls into the model hold the model's lock, so a test may read the model
// meanwhile under it.
class VireoRpcInProcess::UsbDevice_InProcess : public VireoRpcCore::UsbDevice_Core
{
public:
    // where: its getLocation(), as the enumeration told it.
    explicit UsbDevice_InProcess (std::shared_ptr<emu::DeviceModel> modelToUse,
                                  std::shared_ptr<Session> sessionToJoin = nullptr, std::string where = {});
    ~UsbDevice_InProcess() override;

    const std::shared_ptr<emu::DeviceModel>& getModel() const { return model; }

protected:
    bool startTransfer (Transfer& transfer) override;
    Transfer* waitForCompletion (int timeoutMs) override;
    void abortTransfers() override;
    // CLEAR_FEATURE(ENDPOINT_HALT) on both of the model's bulk endpoints.
    void clearHalts() override;

    // Hands a transfer that has come back to the transport.
    void finish (Transfer& transfer, bool completed, uint32_t actual, bool stalled = false);

private:
    // With returned's lock held: the transfers the device has not completed.
    void failOutstanding();
    void retryOutstandingReads(); // takes the model's lock

    std::shared_ptr<emu::DeviceModel> model;
};
