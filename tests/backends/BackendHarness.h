#pragma once

// One suite of device scenarios that every backend passes: the in-process
// backend, the Linux backend on libusb under umockdev, the macOS backend on
// the emulated IOKit, and the Windows backend on the stand-in WINUSB.DLL and
// SETUPAPI.DLL under Wine. Each test program links the scenarios with one harness,
// which plugs emulated devices into its bus; the roots come from the
// backend's createPlatformRpc(), as the program's do.

#include "DeviceModel.h"
#include "VireoRpc.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace backendtest
{

template <typename Counted>
using Held = VireoRpcHeld<Counted>;

// One device plugged into the harness's bus.
class PluggedDevice
{
public:
    virtual ~PluggedDevice() = default;
    // Runs fn on the device's model, safely against the backend's threads.
    virtual void withModel (const std::function<void (emu::DeviceModel&)>& fn) = 0;
    virtual void unplug() = 0;
    virtual bool isPlugged() const = 0;
    // Transfers the host submitted and has not taken back: 0 whenever no call
    // is in progress. Buses whose transfers are calls that return have none.
    virtual size_t countTransfersUnderWay() const { return 0; }
    // The most transfers the host had submitted and not taken back at once,
    // since the device was plugged; none where the bus does not count them.
    virtual std::optional<size_t> mostTransfersUnderWay() const { return std::nullopt; }
};

class Bus
{
public:
    virtual ~Bus() = default;
    virtual std::shared_ptr<PluggedDevice> plug (const emu::DeviceDescription& description) = 0;
    // Unplugs every device (between tests).
    virtual void unplugAll() = 0;
    // True when a read waits for the device's reply; false when a read that
    // finds no reply fails at once.
    virtual bool readsWaitForTheDevice() const = 0;
    // True where the system, not the backend, decides which interfaces carry the
    // RPC: the Windows driver lists the interfaces of the RPC interface class,
    // and the backend takes every one of them whatever its descriptor says.
    virtual bool systemChoosesTheInterfaces() const { return false; }
    // Called once a test's roots and devices are gone: a bus that keeps a book
    // of what the program holds open fails the test for anything left open.
    virtual void expectNothingLeftOpen() {}
};

// Supplied by the harness the test program links.
Bus& bus();

} // namespace backendtest
