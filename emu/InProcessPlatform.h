#pragma once

// The link-time seam for the dialog's tests: a test binary that links
// vireo_rpc_inprocess_platform instead of a USB backend gets createPlatformRpc()
// and getDevicesDeniedAccess() (VireoRpcPlatform.h) over this process-wide
// registry of emulated devices. Nothing is chosen at run time: the program links
// its platform's backend, the tests link this.
//
//     auto model = std::make_shared<emu::DeviceModel> (description);
//     emu::InProcessRegistry::setDevices ({ model });     // plugged in
//     ... the dialog refreshes, programs ...
//     EXPECT_EQ (model->getRangeMemory (0), expectedBytes);
//     emu::InProcessRegistry::clear();                    // between tests
//
// Every root made by createPlatformRpc() reads the registry at each enumeration,
// so devices can be plugged in and out between two refreshes of the dialog. To
// unplug a device while it is in use, call unplug() on its model (or give it a
// fault in its description).

#include "InProcessRpc.h"

namespace emu
{

struct InProcessRegistry
{
    // The devices attached from now on, in enumeration order. Thread-safe.
    static void setDevices (std::vector<InProcessDevice> devices);
    static std::vector<InProcessDevice> getDevices();
    static void clear() { setDevices ({}); }
};

} // namespace emu
