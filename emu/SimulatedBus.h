#pragma once

// A USB 2.0 bus in simulated time between the host and device models, for bulk
// transfers only, so that ways of moving data can be compared without the
// machine's clock.
//
// Time passes in (micro)frames, each with room for a fixed number of bulk
// packets, shared by every device on the bus. A transfer of n bytes takes
// ceil(n / maxPacket) packets, at least one (a short or empty packet ends it),
// placed in the free packet slots from where its device's host may start it on,
// running on into the next frames as they fill: a frame that other devices'
// packets filled carries none of this one's. A host that waits for a transfer
// sees it complete only at the start of the next (micro)frame, and only then
// starts its next one; transfers queued together fill frames back to back.
// The device answers at once: a reply is ready for the read that follows the
// request's last byte, and a read that finds none fails, since nothing else
// would ever answer in simulated time.

#include "DeviceModel.h"
#include "InProcessRpc.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace emu
{

struct BusSpeed
{
    const char* name;
    uint32_t maxPacketBytes;  // bulk max packet size
    uint32_t packetsPerFrame; // bulk packets one (micro)frame carries at most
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

// The packet slots of a bus's (micro)frames, which the devices on it share. Any thread.
class BusFrames
{
public:
    explicit BusFrames (BusSpeed speed);

    // Puts packets into the first free slots from frame from on; the frame the
    // last of them went into. bytes is what they carry.
    uint64_t place (uint64_t from, uint64_t packets, uint32_t bytes);

    const BusSpeed& getSpeed() const { return speed; }
    // Bytes carried, and frames from the first to the last that carries any.
    uint64_t getBytesCarried() const;
    uint64_t getFramesSpanned() const;

private:
    const BusSpeed speed;
    mutable std::mutex lock;
    std::vector<uint8_t> taken; // slots taken in each frame
    uint64_t firstOpen = 0;     // every frame before it is full
    uint64_t bytesCarried = 0;
};

// One device on a bus, seen from its host: where its next transfer may start.
class SimulatedBus
{
public:
    // On a bus of its own.
    SimulatedBus (std::shared_ptr<DeviceModel> model, BusSpeed speed);
    // On a bus it shares with other devices.
    SimulatedBus (std::shared_ptr<DeviceModel> model, std::shared_ptr<BusFrames> frames);

    // A transfer put on the bus behind whatever is already on it; the host does
    // not wait for it. False when the device fails it.
    bool out (const uint8_t* bytes, uint32_t length);
    bool in (uint8_t* buffer, uint32_t maxLength, uint32_t& received);
    // The host waits for what it put on the bus: it sees the completion at the
    // start of the next (micro)frame, and its next transfer starts there.
    void hostWaits();

    // Simulated time since the bus started until everything this device's host
    // put on it is waited for.
    double getElapsedSeconds() const;
    const BusSpeed& getSpeed() const { return frames->getSpeed(); }
    const std::shared_ptr<DeviceModel>& getModel() const { return model; }
    const std::shared_ptr<BusFrames>& getFrames() const { return frames; }
    // Processor time the device model took to answer, once asked to count it
    // (two clock readings a transfer): the device's own work, which a real
    // device does on its own processor.
    void countModelTime() { countingModelTime = true; }
    double getModelSeconds() const { return modelSeconds; }

private:
    void place (uint32_t bytes);

    std::shared_ptr<DeviceModel> model;
    std::shared_ptr<BusFrames> frames;
    uint64_t frame = 0;           // the first frame the next packet may go into
    bool placedSinceWait = false; // the host put something on the bus since it last waited
    bool countingModelTime = false;
    double modelSeconds = 0;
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
    UsbDevice_SimulatedBus (std::shared_ptr<emu::DeviceModel> model, std::shared_ptr<emu::BusFrames> frames,
                            bool queued);

    const emu::SimulatedBus& getBus() const { return bus; }
    emu::SimulatedBus& getBus() { return bus; }

protected:
    // The device answers in simulated time: every transfer comes back at once.
    bool startTransfer (Transfer& transfer) override;
    Transfer* waitForCompletion (int timeoutMs) override;
    void finishTransfers() override;

private:
    emu::SimulatedBus bus;
    const bool queued;
};
