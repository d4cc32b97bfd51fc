#pragma once

// A USB 2.0 bus in simulated time between the host and one device model, for
// bulk transfers only, so that ways of moving data can be compared without the
// machine's clock.
//
// Time passes in (micro)frames, each with room for a fixed number of bulk
// packets. A transfer of n bytes takes ceil(n / maxPacket) packets, at least
// one (a short or empty packet ends it), placed in the next free packet slots,
// running on into the next frames as they fill. A host that waits for a
// transfer sees it complete only at the start of the next (micro)frame, and only
// then starts its next one; transfers queued together fill frames back to back.
// The device answers at once: a reply is ready for the read that follows the
// request's last byte, and a read that finds none fails, since nothing else
// would ever answer in simulated time.

#include "DeviceModel.h"
#include "InProcessRpc.h"

#include <cstdint>
#include <memory>

namespace emu
{

struct BusSpeed
{
    const char* name;
    uint32_t maxPacketBytes;    // bulk max packet size
    uint32_t packetsPerFrame;   // bulk packets one (micro)frame carries at most
    uint32_t frameNanoseconds;

    uint32_t frameBytes() const { return maxPacketBytes * packetsPerFrame; }
    // What the bus carries a second when every packet slot holds a full packet.
    double capacityBytesPerSecond() const { return frameBytes() * 1e9 / frameNanoseconds; }
};

// Full speed: 64-byte packets, at most 19 bulk transactions in a 1 ms frame once
// the packet overheads are paid: 1216 bytes a frame, 1.216 MB/s.
constexpr BusSpeed fullSpeed { "full speed", 64, 19, 1000000 };
// High speed: 512-byte packets, at most 13 bulk transactions in a 125 us
// microframe: 6656 bytes a microframe, 53.248 MB/s.
constexpr BusSpeed highSpeed { "high speed", 512, 13, 125000 };

class SimulatedBus
{
public:
    SimulatedBus (std::shared_ptr<DeviceModel> model, BusSpeed speed);

    // A transfer put on the bus behind whatever is already on it; the host does
    // not wait for it. False when the device fails it.
    bool out (const uint8_t* bytes, uint32_t length);
    bool in (uint8_t* buffer, uint32_t maxLength, uint32_t& received);
    // The host waits for what it put on the bus: it sees the completion at the
    // start of the next (micro)frame, and its next transfer starts there.
    void hostWaits();

    // Simulated time since the bus started, with everything on it waited for.
    double getElapsedSeconds() const;
    const BusSpeed& getSpeed() const { return speed; }
    const std::shared_ptr<DeviceModel>& getModel() const { return model; }

private:
    void place (uint32_t bytes);

    std::shared_ptr<DeviceModel> model;
    const BusSpeed speed;
    uint64_t frame = 0;         // the frame the next packet goes into
    uint32_t slotsUsed = 0;     // packet slots of that frame already taken
};

} // namespace emu

// A device on a simulated bus. With queuing, the transfers of a request go on the
// bus together (up to as many as the transport keeps under way) and the host
// waits once, at the end of each call; without it, the host waits for every
// transfer in turn, as a backend that keeps one transfer under way does.
class VireoRpcInProcess::UsbDevice_SimulatedBus : public VireoRpcInProcess::UsbDevice_InProcess
{
public:
    UsbDevice_SimulatedBus (std::shared_ptr<emu::DeviceModel> model, emu::BusSpeed speed, bool queued);

    const emu::SimulatedBus& getBus() const { return bus; }

protected:
    // The device answers in simulated time: every transfer comes back at once.
    bool startTransfer (Transfer& transfer) override;
    Transfer* waitForCompletion (int timeoutMs) override;
    void finishTransfers() override;

private:
    emu::SimulatedBus bus;
    const bool queued;
};
