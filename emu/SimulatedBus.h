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
//
// The host's own work can take simulated time too (HostProcessors): what its
// thread really spends on the processor between two transfers delays the next
// one, as long as a processor of the host is free for it.

#include "DeviceModel.h"
#include "InProcessRpc.h"

#include <condition_variable>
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

// The processors of a host in simulated time, shared by the sessions it runs,
// each session on a thread of its own with its devices' buses. A session's work
// between two of its transfers (a burst) is measured on its thread's processor
// clock and placed, in the order of the simulated times the bursts start at, on
// the processor of the host that is free first: when more sessions work at once
// than the host has processors, they wait for one another as on a real host.
// The sessions' threads do their work side by side; only placing a burst and
// the transfers behind it takes turns, in simulated time. Any thread.
class HostProcessors
{
public:
    explicit HostProcessors (unsigned processorCount);

    // A session whose first burst starts at startNanoseconds; its number. Every
    // session joins before any of them works.
    unsigned join (uint64_t startNanoseconds);
    // Waits for the session's turn (no other session still has a burst to place
    // that started earlier), then places cpuNanoseconds of work from the burst's
    // start on; the simulated time the work ends. The session keeps the turn
    // until it calls resume.
    uint64_t work (unsigned session, uint64_t cpuNanoseconds);
    // Gives up the turn; the session's next burst starts at startNanoseconds.
    void resume (unsigned session, uint64_t startNanoseconds);
    // Places the session's last burst (as work does) and lets the others go on
    // without it; the simulated time its work ends.
    uint64_t leave (unsigned session, uint64_t cpuNanoseconds);

    // Processor time the session's bursts took so far.
    uint64_t getWorkNanoseconds (unsigned session) const;

private:
    struct Session
    {
        uint64_t start = 0; // of the burst it places next
        bool active = true;
        uint64_t worked = 0;
        std::condition_variable turn;
    };

    bool hasTurn (unsigned session) const; // under lock
    void passTurn();                       // under lock
    uint64_t place (unsigned session, uint64_t cpuNanoseconds, std::unique_lock<std::mutex>& guard);

    mutable std::mutex lock;
    std::vector<uint64_t> freeAt; // each processor's, in simulated nanoseconds
    std::vector<std::unique_ptr<Session>> sessions;
    bool turnTaken = false;
};

// One device on a bus, seen from its host: where its next transfer may start.
class SimulatedBus
{
public:
    // On a bus of its own.
    SimulatedBus (std::shared_ptr<DeviceModel> model, BusSpeed speed);
    // On a bus it shares with other devices.
    SimulatedBus (std::shared_ptr<DeviceModel> model, std::shared_ptr<BusFrames> frames);
    ~SimulatedBus();
    SimulatedBus (const SimulatedBus&) = delete;
    SimulatedBus& operator= (const SimulatedBus&) = delete;

    // A transfer put on the bus behind whatever is already on it; the host does
    // not wait for it. False when the device fails it.
    bool out (const uint8_t* bytes, uint32_t length);
    bool in (uint8_t* buffer, uint32_t maxLength, uint32_t& received);
    // The host waits for what it put on the bus: it sees the completion at the
    // start of the next (micro)frame, and its next transfer starts there.
    void hostWaits();

    // Simulated time since the bus started until everything this device's host
    // put on it is waited for (and the host's work is done, when it runs on
    // HostProcessors).
    double getElapsedSeconds() const;
    const BusSpeed& getSpeed() const { return frames->getSpeed(); }
    const std::shared_ptr<DeviceModel>& getModel() const { return model; }
    const std::shared_ptr<BusFrames>& getFrames() const { return frames; }
    // Processor time the device model took to answer, once asked to count it
    // (two clock readings a transfer): the device's own work, which a real
    // device does on its own processor.
    void countModelTime() { countingModelTime = true; }
    double getModelSeconds() const { return modelSeconds; }

    // From now on the host's work takes simulated time on host's processors,
    // as its session number session: every transfer waits for the work the
    // host did before it, and the bus's time runs on until the host's work
    // ends. The calling thread is the session's: the only one that uses the
    // bus from then on, whose processor clock measures the work.
    void runHostOn (std::shared_ptr<HostProcessors> host, unsigned session);
    // The host's last work after its last transfer: the session leaves the host.
    void hostFinished();
    // Processor time the host's work on this bus took (runHostOn's).
    double getHostSeconds() const;

private:
    void place (uint32_t bytes);
    // Runs one step on the bus behind the host's work since the last one.
    template <typename Step>
    auto afterHostWork (Step&& step);
    uint64_t frameNanoseconds() const { return getSpeed().frameNanoseconds; }

    std::shared_ptr<DeviceModel> model;
    std::shared_ptr<BusFrames> frames;
    uint64_t frame = 0;           // the first frame the next packet may go into
    bool placedSinceWait = false; // the host put something on the bus since it last waited
    bool countingModelTime = false;
    double modelSeconds = 0;

    std::shared_ptr<HostProcessors> host;
    unsigned hostSession = 0;
    uint64_t hostReady = 0;   // simulated time the host is ready for its next step
    uint64_t workStarted = 0; // the thread's processor clock when its work began
    bool hostLeft = false;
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
