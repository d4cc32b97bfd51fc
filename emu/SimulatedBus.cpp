#include "SimulatedBus.h"

#include <algorithm>

namespace emu
{

SimulatedBus::SimulatedBus (std::shared_ptr<DeviceModel> modelToUse, BusSpeed busSpeed)
    : model (std::move (modelToUse)), speed (busSpeed)
{
}

void SimulatedBus::place (uint32_t bytes)
{
    // A transfer of a whole number of packets ends with its last full one.
    uint64_t packets = bytes == 0 ? 1 : (bytes + speed.maxPacketBytes - 1) / speed.maxPacketBytes;
    while (packets > 0)
    {
        if (slotsUsed == speed.packetsPerFrame)
        {
            ++frame;
            slotsUsed = 0;
        }
        const uint32_t taken = (uint32_t) std::min<uint64_t> (packets, speed.packetsPerFrame - slotsUsed);
        slotsUsed += taken;
        packets -= taken;
    }
}

bool SimulatedBus::out (const uint8_t* bytes, uint32_t length)
{
    place (length);
    // A device that stopped answering fails here: the bus measures time, not hangs.
    return model->receiveOut (bytes, length) == DeviceModel::OutResult::Accepted;
}

bool SimulatedBus::in (uint8_t* buffer, uint32_t maxLength, uint32_t& received)
{
    size_t length = 0;
    const bool delivered = model->sendIn (buffer, maxLength, length) == DeviceModel::InResult::Data;
    received = (uint32_t) length;
    place (received);
    return delivered;
}

void SimulatedBus::hostWaits()
{
    if (slotsUsed == 0)
        return;  // nothing on the bus since the host last looked
    ++frame;
    slotsUsed = 0;
}

double SimulatedBus::getElapsedSeconds() const
{
    const uint64_t frames = frame + (slotsUsed != 0 ? 1 : 0);
    return (double) frames * speed.frameNanoseconds * 1e-9;
}

} // namespace emu

VireoRpcInProcess::UsbDevice_SimulatedBus::UsbDevice_SimulatedBus (std::shared_ptr<emu::DeviceModel> modelToUse,
                                                                   emu::BusSpeed speed, bool queue)
    : UsbDevice_InProcess (modelToUse), bus (std::move (modelToUse), speed), queued (queue)
{
}

bool VireoRpcInProcess::UsbDevice_SimulatedBus::pipeWrite (const uint8_t* bytes, uint32_t length)
{
    const bool written = bus.out (bytes, length);
    bus.hostWaits();
    return written;
}

bool VireoRpcInProcess::UsbDevice_SimulatedBus::pipeRead (uint8_t* buffer, uint32_t maxLength, uint32_t& received)
{
    const bool read = bus.in (buffer, maxLength, received);
    bus.hostWaits();
    return read;
}

bool VireoRpcInProcess::UsbDevice_SimulatedBus::pipeWriteQueued (const uint8_t* request, uint32_t requestBytes,
                                                                 const uint8_t* data, uint32_t blockBytes,
                                                                 uint32_t blockCount, uint8_t* reply,
                                                                 uint32_t replyMax, uint32_t& received)
{
    if (! queued)
        return UsbDevice_InProcess::pipeWriteQueued (request, requestBytes, data, blockBytes, blockCount, reply,
                                                     replyMax, received);

    // The first failure ends the queue: the host cancels the rest.
    received = 0;
    bool ok = bus.out (request, requestBytes);
    for (uint32_t block = 0; ok && block < blockCount; ++block)
        ok = bus.out (data + (size_t) block * blockBytes, blockBytes);
    ok = ok && bus.in (reply, replyMax, received);
    bus.hostWaits();
    return ok;
}
