#include "SimulatedBus.h"

#include <algorithm>
#include <ctime>

namespace emu
{

namespace
{
// Processor time of the calling thread, in seconds.
double threadSeconds()
{
    timespec now {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
    return (double) now.tv_sec + now.tv_nsec * 1e-9;
}

// Adds the processor time answer takes to seconds when counting.
template <typename Answer>
auto timed (bool counting, double& seconds, Answer&& answer)
{
    if (! counting)
        return answer();
    const double before = threadSeconds();
    auto result = answer();
    seconds += threadSeconds() - before;
    return result;
}
} // namespace

BusFrames::BusFrames (BusSpeed busSpeed) : speed (busSpeed)
{
}

uint64_t BusFrames::place (uint64_t from, uint64_t packets, uint32_t bytes)
{
    const std::lock_guard<std::mutex> guard (lock);
    bytesCarried += bytes;
    uint64_t frame = std::max (from, firstOpen);
    for (;;)
    {
        if (taken.size() <= frame)
            taken.resize (std::max<size_t> ((size_t) frame + 1, 2 * taken.size()), 0);
        const uint32_t room = speed.packetsPerFrame - taken[frame];
        const uint32_t here = (uint32_t) std::min<uint64_t> (packets, room);
        taken[frame] = (uint8_t) (taken[frame] + here);
        packets -= here;
        while (firstOpen < taken.size() && taken[firstOpen] == speed.packetsPerFrame)
            ++firstOpen;
        if (packets == 0)
            return frame;
        ++frame;
    }
}

uint64_t BusFrames::getBytesCarried() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return bytesCarried;
}

uint64_t BusFrames::getFramesSpanned() const
{
    const std::lock_guard<std::mutex> guard (lock);
    for (size_t frame = taken.size(); frame > 0; --frame)
        if (taken[frame - 1] != 0)
            return frame;
    return 0;
}

SimulatedBus::SimulatedBus (std::shared_ptr<DeviceModel> modelToUse, BusSpeed busSpeed)
    : SimulatedBus (std::move (modelToUse), std::make_shared<BusFrames> (busSpeed))
{
}

SimulatedBus::SimulatedBus (std::shared_ptr<DeviceModel> modelToUse, std::shared_ptr<BusFrames> sharedFrames)
    : model (std::move (modelToUse)), frames (std::move (sharedFrames))
{
}

void SimulatedBus::place (uint32_t bytes)
{
    // A transfer of a whole number of packets ends with its last full one.
    const uint32_t maxPacket = frames->getSpeed().maxPacketBytes;
    const uint64_t packets = bytes == 0 ? 1 : (bytes + maxPacket - 1) / maxPacket;
    // The next transfer may go on in the frame this one ended in.
    frame = frames->place (frame, packets, bytes);
    placedSinceWait = true;
}

bool SimulatedBus::out (const uint8_t* bytes, uint32_t length)
{
    place (length);
    // A device that stopped answering fails here: the bus measures time, not hangs.
    size_t taken = 0;
    const bool accepted = timed (countingModelTime, modelSeconds, [&] {
        return model->receiveOut (bytes, length, taken) == DeviceModel::OutResult::Accepted;
    });
    return accepted && taken == length;
}

bool SimulatedBus::in (uint8_t* buffer, uint32_t maxLength, uint32_t& received)
{
    size_t length = 0;
    const bool delivered = timed (countingModelTime, modelSeconds, [&] {
        return model->sendIn (buffer, maxLength, length) == DeviceModel::InResult::Data;
    });
    received = (uint32_t) length;
    place (received);
    return delivered;
}

void SimulatedBus::hostWaits()
{
    if (! placedSinceWait)
        return; // nothing on the bus since the host last looked
    ++frame;
    placedSinceWait = false;
}

double SimulatedBus::getElapsedSeconds() const
{
    const uint64_t spanned = frame + (placedSinceWait ? 1 : 0);
    return (double) spanned * getSpeed().frameNanoseconds * 1e-9;
}

} // namespace emu

VireoRpcInProcess::UsbDevice_SimulatedBus::UsbDevice_SimulatedBus (std::shared_ptr<emu::DeviceModel> modelToUse,
                                                                   emu::BusSpeed speed, bool queue)
    : UsbDevice_SimulatedBus (modelToUse, std::make_shared<emu::BusFrames> (speed), queue)
{
}

VireoRpcInProcess::UsbDevice_SimulatedBus::UsbDevice_SimulatedBus (std::shared_ptr<emu::DeviceModel> modelToUse,
                                                                   std::shared_ptr<emu::BusFrames> frames, bool queue)
    : UsbDevice_InProcess (modelToUse), bus (std::move (modelToUse), std::move (frames)), queued (queue)
{
    if (! queued)
        limitTransfersUnderWay (1);
}

bool VireoRpcInProcess::UsbDevice_SimulatedBus::startTransfer (Transfer& transfer)
{
    uint32_t received = 0;
    const bool moved = transfer.in ? bus.in (transfer.buffer, transfer.length, received)
                                   : bus.out (transfer.buffer, transfer.length);
    finish (transfer, moved, transfer.in ? received : (moved ? transfer.length : 0));
    return true;
}

VireoRpcCore::UsbDevice_Core::Transfer* VireoRpcInProcess::UsbDevice_SimulatedBus::waitForCompletion (int timeoutMs)
{
    // One transfer at a time: the host waits for each before it starts the next.
    if (! queued)
        bus.hostWaits();
    return UsbDevice_InProcess::waitForCompletion (timeoutMs);
}

void VireoRpcInProcess::UsbDevice_SimulatedBus::finishTransfers()
{
    // Queued: the host waits once, for what the call put on the bus.
    if (queued)
        bus.hostWaits();
}
