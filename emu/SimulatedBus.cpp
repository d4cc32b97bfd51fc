#include "SimulatedBus.h"

#include <algorithm>
#include <ctime>

namespace emu
{

namespace
{
// Processor time of the calling thread.
uint64_t threadNanoseconds()
{
    timespec now {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
    return (uint64_t) now.tv_sec * 1000000000u + (uint64_t) now.tv_nsec;
}

double threadSeconds()
{
    return (double) threadNanoseconds() * 1e-9;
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

HostProcessors::HostProcessors (unsigned processorCount) : freeAt (std::max (1u, processorCount), 0)
{
}

unsigned HostProcessors::join (uint64_t startNanoseconds)
{
    const std::lock_guard<std::mutex> guard (lock);
    sessions.push_back (std::make_unique<Session>());
    sessions.back()->start = startNanoseconds;
    return (unsigned) sessions.size() - 1;
}

bool HostProcessors::hasTurn (unsigned session) const
{
    if (turnTaken)
        return false;
    const uint64_t start = sessions[session]->start;
    for (unsigned other = 0; other < sessions.size(); ++other)
    {
        const Session& them = *sessions[other];
        if (other != session && them.active && (them.start < start || (them.start == start && other < session)))
            return false;
    }
    return true;
}

void HostProcessors::passTurn()
{
    turnTaken = false;
    // The session with the earliest burst goes next; if it is still at work, it
    // finds the turn free when it comes to place its burst.
    Session* next = nullptr;
    for (const auto& session : sessions)
        if (session->active && (next == nullptr || session->start < next->start))
            next = session.get();
    if (next != nullptr)
        next->turn.notify_one();
}

uint64_t HostProcessors::place (unsigned session, uint64_t cpuNanoseconds, std::unique_lock<std::mutex>& guard)
{
    Session& placing = *sessions[session];
    placing.turn.wait (guard, [&] { return hasTurn (session); });
    turnTaken = true;
    // Bursts come in the order they start, so the processor free first takes each.
    auto processor = std::min_element (freeAt.begin(), freeAt.end());
    *processor = std::max (placing.start, *processor) + cpuNanoseconds;
    placing.worked += cpuNanoseconds;
    return *processor;
}

uint64_t HostProcessors::work (unsigned session, uint64_t cpuNanoseconds)
{
    std::unique_lock<std::mutex> guard (lock);
    return place (session, cpuNanoseconds, guard);
}

void HostProcessors::resume (unsigned session, uint64_t startNanoseconds)
{
    const std::lock_guard<std::mutex> guard (lock);
    sessions[session]->start = startNanoseconds;
    passTurn();
}

uint64_t HostProcessors::leave (unsigned session, uint64_t cpuNanoseconds)
{
    std::unique_lock<std::mutex> guard (lock);
    const uint64_t end = place (session, cpuNanoseconds, guard);
    sessions[session]->active = false;
    passTurn();
    return end;
}

uint64_t HostProcessors::getWorkNanoseconds (unsigned session) const
{
    const std::lock_guard<std::mutex> guard (lock);
    return sessions[session]->worked;
}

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

SimulatedBus::~SimulatedBus()
{
    hostFinished();
}

void SimulatedBus::runHostOn (std::shared_ptr<HostProcessors> processors, unsigned session)
{
    host = std::move (processors);
    hostSession = session;
    hostLeft = false;
    workStarted = threadNanoseconds();
}

void SimulatedBus::hostFinished()
{
    if (host == nullptr || hostLeft)
        return;
    // Called on another thread (the bus let go there), it has no work of the host's to tell.
    const uint64_t now = threadNanoseconds();
    hostReady = std::max (hostReady, host->leave (hostSession, now > workStarted ? now - workStarted : 0));
    hostLeft = true;
}

double SimulatedBus::getHostSeconds() const
{
    return host != nullptr ? (double) host->getWorkNanoseconds (hostSession) * 1e-9 : 0.0;
}

template <typename Step>
auto SimulatedBus::afterHostWork (Step&& step)
{
    if (host == nullptr || hostLeft)
        return step();
    // The host's work since its last step (the device model's answers are not
    // in it: they are taken within the steps).
    hostReady = host->work (hostSession, threadNanoseconds() - workStarted);
    auto result = step();
    host->resume (hostSession, hostReady);
    workStarted = threadNanoseconds();
    return result;
}

void SimulatedBus::place (uint32_t bytes)
{
    // A transfer the host starts within a (micro)frame may still take that
    // frame's free slots.
    frame = std::max (frame, hostReady / frameNanoseconds());
    // A transfer of a whole number of packets ends with its last full one.
    const uint32_t maxPacket = frames->getSpeed().maxPacketBytes;
    const uint64_t packets = bytes == 0 ? 1 : (bytes + maxPacket - 1) / maxPacket;
    // The next transfer may go on in the frame this one ended in.
    frame = frames->place (frame, packets, bytes);
    placedSinceWait = true;
}

bool SimulatedBus::out (const uint8_t* bytes, uint32_t length)
{
    return afterHostWork ([&] {
        place (length);
        // A device that stopped answering fails here: the bus measures time, not hangs.
        size_t taken = 0;
        const bool accepted = timed (countingModelTime, modelSeconds, [&] {
            return model->receiveOut (bytes, length, taken) == DeviceModel::OutResult::Accepted;
        });
        return accepted && taken == length;
    });
}

bool SimulatedBus::in (uint8_t* buffer, uint32_t maxLength, uint32_t& received)
{
    return afterHostWork ([&] {
        size_t length = 0;
        const bool delivered = timed (countingModelTime, modelSeconds, [&] {
            return model->sendIn (buffer, maxLength, length) == DeviceModel::InResult::Data;
        });
        received = (uint32_t) length;
        place (received);
        return delivered;
    });
}

void SimulatedBus::hostWaits()
{
    if (! placedSinceWait)
        return; // nothing on the bus since the host last looked
    afterHostWork ([this] {
        ++frame;
        placedSinceWait = false;
        // The host sees the completion at the start of that frame, or once its
        // own work is done, whichever is later.
        hostReady = std::max (hostReady, frame * frameNanoseconds());
        return true;
    });
}

double SimulatedBus::getElapsedSeconds() const
{
    const uint64_t spanned = frame + (placedSinceWait ? 1 : 0);
    return std::max ((double) spanned * frameNanoseconds(), (double) hostReady) * 1e-9;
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
