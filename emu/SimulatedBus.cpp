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
    size_t taken = 0;
    return model->receiveOut (bytes, length, taken) == DeviceModel::OutResult::Accepted && taken == length;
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
