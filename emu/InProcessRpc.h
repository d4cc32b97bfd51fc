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

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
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
    // Devices may outlive their root; what they still have under way is cancelled.
    ~VireoRpcInProcess() override;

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

    // Makes every transfer blocked on a device opened through this root fail, and
    // every later one fail at once. Safe to call from any thread.
    void cancelTransfers();

    // Opens a device on a model directly, with one reference for the caller; null
    // when the model is unplugged.
    static UsbDevice* openDevice (std::shared_ptr<emu::DeviceModel> model);

    // The devices opened through a root, which may outlive it: lets the root
    // cancel their transfers.
    class Session
    {
    public:
        void add (UsbDevice_InProcess* device);
        void remove (UsbDevice_InProcess* device);
        void cancelTransfers();

    private:
        std::mutex mutex;
        std::set<UsbDevice_InProcess*> devices;
    };

protected:
    // The devices attached now; the registry-backed root of InProcessPlatform.cpp
    // overrides it.
    virtual std::vector<emu::InProcessDevice> listDevices() const { return devices; }

private:
    std::vector<emu::InProcessDevice> devices;
    unsigned devicesDeniedAccess = 0;
    std::shared_ptr<Session> session = std::make_shared<Session>();
};

// A device whose pipes end in a model. The model answers every request while the
// request is written; a transfer it does not complete (a read with no reply
// pending, or any transfer once the device has stopped answering) holds the
// caller as a real bus does: until the request's time-out passes, the transfer
// is cancelled or the device is unplugged, and then fails. Calls into the model
// hold the model's lock, so a test may read the model meanwhile under it.
class VireoRpcInProcess::UsbDevice_InProcess : public VireoRpcCore::UsbDevice_Core
{
public:
    explicit UsbDevice_InProcess (std::shared_ptr<emu::DeviceModel> modelToUse,
                                  std::shared_ptr<Session> sessionToJoin = nullptr);
    ~UsbDevice_InProcess() override;

    const std::shared_ptr<emu::DeviceModel>& getModel() const { return model; }

    // Makes a transfer blocked in another thread fail, and every later one fail
    // at once. Safe to call from any thread.
    void cancelTransfers();

protected:
    bool pipeWrite (const uint8_t* bytes, uint32_t length) override;
    bool pipeRead (uint8_t* buffer, uint32_t maxLength, uint32_t& received) override;
    // Nothing to discard: the model drops an unsent reply tail when the next request arrives.
    bool pipeFlushRead() override { return true; }

    // Holds the caller until the outstanding transfer is cut (time-out, cancel or
    // unplug); always false.
    bool waitUntilCut();

private:
    std::shared_ptr<emu::DeviceModel> model;
    std::shared_ptr<Session> session;   // null for a device opened without a root
    std::mutex mutex;
    std::condition_variable cancelledSignal;
    bool cancelled = false;
};
